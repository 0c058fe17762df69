/*
 * Runs PortAudio for one engine: initialises it, hands out the main and spare driver threads,
 * restarts it in the background and shuts it down. pa_ready_, set by start() or by a finished
 * restart, decides whether main_locked() gives out a thread at all. A restart tears down on the
 * calling thread, then a detached thread initialises again and leaves its result in a shared
 * RestartState. Nothing pushes that result into the engine: collect_locked() picks it up when a
 * later call asks. close() either waits for a running restart or leaves the final terminate to it.
 */
#include "devices/engine_devices.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/clock.h"
#include "base/unlock.h"
#include "crash/alt_stack.h"
#include "crash/stage_marker.h"
#include "devices/deadline.h"
#include "pahost/pahost.h"

namespace cv {

namespace {

std::string initialize_error(PaError code) {
    return std::string("Pa_Initialize: ") + pahost::Pa_GetErrorText(code);
}

// The restart thread holds only these shared references: the engine may be gone meanwhile.
void restart_body(std::shared_ptr<EngineDevices::RestartState> state,
                  std::shared_ptr<DeviceList> list) {
    PaError code;
    {
        StageScope marker("PortAudio restart thread", -1, "Pa_Initialize", -1);
        code = pahost::Pa_InitializeWithin(state->limit);
        // Also after a failure: the list then becomes empty and its serial still moves.
        enumerate_devices(*list);
    }
    bool abandoned;
    {
        // close() sets abandoned only while done is still false, under this same lock. So the two
        // sides never both terminate PortAudio for one restart.
        cv::MutexLock lock(state->m);
        state->error_code = code;
        state->seconds = double(now_ns() - state->started_ns) * 1e-9;
        state->done = true;
        abandoned = state->abandoned;
    }
    // Notifying after the lock is released is fine here: this thread's own reference keeps the
    // state alive even if the engine has dropped its one.
    state->cv.notify_all();
    // The engine closed without waiting for this restart: the reference it took is given back.
    if (abandoned && code == paNoError) {
        // A failed Pa_Initialize takes no reference, so only a successful one is matched by a
        // terminate.
        StageScope marker("PortAudio restart thread", -1, "Pa_Terminate", -1);
        pahost::Pa_TerminateWithin(state->limit);
    }
}

} // namespace

EngineDevices::EngineDevices() : list_(DeviceList::create()), gate_(PaGate::shared()) {}

EngineDevices::~EngineDevices() {
    if (!closed_)
        stop_all_threads();
}

void EngineDevices::start() {
    // A fault in a round must find a stack to report from on every audio thread; it is set up
    // when the thread starts, never inside a callback.
    pahost::set_audio_thread_start(ensure_alt_signal_stack);
    const int64_t t0 = now_ns();
    const PaError code = pahost::Pa_InitializeWithin(driver_time_limit());
    {
        MutexLock lock(m_);
        // Stored before the throw below, so init_seconds() also tells how long a failed
        // initialisation took.
        init_seconds_ = double(now_ns() - t0) * 1e-9;
        if (code == paNoError)
            pa_ready_ = true;
    }
    if (code != paNoError)
        throw std::runtime_error(initialize_error(code));
    enumerate_devices(*list_);
}

void EngineDevices::close(Unlock* unlock, const std::function<void()>& after_threads,
                          bool rounds_stuck) {
    if (closed_)
        return;
    // Set before the waits below, which let other Python threads run. The destructor then skips
    // stop_all_threads() as well.
    closed_ = true;
    std::shared_ptr<RestartState> restart;
    double limit;
    bool handed_over = false; // a restart still running gives the reference back itself
    {
        UnlockScope released(unlock);
        stop_all_threads();
        if (after_threads)
            after_threads();
        {
            // Copied out so that the wait below runs without m_. The restart thread never takes
            // m_, but other callers of this class do.
            MutexLock lock(m_);
            restart = restart_;
            limit = time_limit_;
        }
        if (restart) {
            cv::UniqueLock lock(restart->m);
            if (!wait_until_deadline(restart->cv, lock.native(), deadline_after(limit),
                                     [&]()
                                         CV_NO_THREAD_SAFETY_ANALYSIS { return restart->done; })) {
                // The wait returns with the restart's lock held, so done cannot turn true between
                // the failed test and this mark.
                restart->abandoned = true;
                handed_over = true;
            }
        }
    }
    bool terminate;
    {
        MutexLock lock(m_);
        // Collecting first turns a restart that ended during the wait into pa_ready_. For example,
        // one that ended with paNoError clears restart_ and sets pa_ready_, so terminate becomes
        // true unless rounds_stuck. If it was handed over, terminate stays false even when it has
        // finished by now.
        collect_locked();
        terminate = !handed_over && !restart_ && pa_ready_ && !rounds_stuck;
        // From here on main_locked() answers "audio devices closed".
        pa_ready_ = false;
    }
    // Within the limit whatever a driver still does: a stream that a driver thread left behind,
    // or whose callback never came back, is left to that driver, never waited for.
    if (terminate) {
        UnlockScope released(unlock);
        pahost::Pa_TerminateWithin(limit);
    }
}

double EngineDevices::driver_time_limit() const {
    MutexLock lock(m_);
    return time_limit_;
}

void EngineDevices::set_driver_time_limit(double seconds) {
    const double limit = seconds > 0 ? seconds : 0.0; // NaN too
    MutexLock lock(m_);
    time_limit_ = limit;
    // Each driver thread keeps its own limit, given when it is created, so those already running
    // must be told of the new one.
    if (main_)
        main_->set_time_limit(limit);
    for (auto& t : spares_)
        t->set_time_limit(limit);
}

bool EngineDevices::driver_stuck() const {
    MutexLock lock(m_);
    return main_ && main_->is_stuck();
}

int EngineDevices::spare_driver_threads() const {
    MutexLock lock(m_);
    return int(spares_.size());
}

double EngineDevices::init_seconds() const {
    MutexLock lock(m_);
    return init_seconds_;
}

std::shared_ptr<DriverThread> EngineDevices::main_locked(bool tearing_down) {
    // Must come before the tests: a restart that has finished but was not yet collected would
    // otherwise still refuse the caller.
    collect_locked();
    if (restart_ || (tearing_down_ && !tearing_down))
        throw std::runtime_error(REOPENING_TEXT);
    if (!pa_ready_)
        throw std::runtime_error("audio devices closed");
    // Created lazily because stop_all_threads() empties main_: after a restart, the first caller
    // gets a fresh thread.
    if (!main_)
        main_ = std::make_shared<DriverThread>(time_limit_);
    return main_;
}

std::shared_ptr<DriverThread> EngineDevices::main_thread() {
    MutexLock lock(m_);
    return main_locked();
}

std::pair<std::shared_ptr<DriverThread>, bool> EngineDevices::wasapi_thread() {
    MutexLock lock(m_);
    auto main = main_locked();
    // The flag returned here becomes allow_reread in queue_open(), so it is false for an opening
    // sent to a spare.
    if (!main->is_stuck())
        return {main, true};
    for (const auto& t : spares_)
        if (!t->stuck_flag() && !t->overdue())
            return {t, false};
    // Stuck spares stay in the vector and count towards the limit. With two stuck spares a third
    // is made; with three stuck ones the call throws, until stop_all_threads() empties the vector.
    if (spares_.size() < 3) {
        spares_.push_back(std::make_shared<DriverThread>(time_limit_));
        return {spares_.back(), false};
    }
    throw std::runtime_error("all the driver threads are stuck (not responding for over " +
                             limit_text(time_limit_) + ")");
}

bool EngineDevices::stop_all_threads(const std::string& reason) {
    std::shared_ptr<DriverThread> main;
    std::vector<std::shared_ptr<DriverThread>> spares;
    {
        // Taken out under the lock but stopped outside it, since stopping may wait for a driver.
        // Callers that arrive meanwhile no longer find these threads.
        MutexLock lock(m_);
        main = std::move(main_);
        spares.swap(spares_);
    }
    bool left = main && main->stop(reason);
    // The call to stop() stands first on purpose: with the operands swapped, || would skip the
    // remaining threads once one was left behind.
    for (auto& t : spares)
        left = t->stop(reason) || left;
    return left;
}

void EngineDevices::collect_locked() {
    if (!restart_)
        return;
    int32_t code;
    double seconds;
    {
        // This inner lock ends before restart_ is reset, because the mutex lives in the state that
        // the reset may destroy.
        MutexLock lock(restart_->m);
        if (!restart_->done)
            return;
        code = restart_->error_code;
        seconds = restart_->seconds;
    }
    restart_.reset();
    pa_ready_ = code == paNoError;
    init_seconds_ = seconds;
    restart_seconds_ = seconds;
    // Replaces an outcome nobody has read yet, so restart_result() reports the latest restart.
    outcome_ = RestartOutcome{pa_ready_, pa_ready_ ? "" : initialize_error(code), seconds};
}

void EngineDevices::collect_restart() {
    MutexLock lock(m_);
    collect_locked();
}

std::shared_ptr<DriverThread> EngineDevices::main_thread_for_teardown() {
    MutexLock lock(m_);
    // Passing true gets past tearing_down_, which is set at this point; a restart whose thread has
    // already started is still refused.
    return main_locked(true);
}

void EngineDevices::teardown_for_restart(double limit,
                                         const std::function<void(double)>& close_streams) {
    const std::string stuck = stuck_text(limit) + ": PortAudio not restarted";
    std::vector<std::shared_ptr<DriverThread>> threads;
    {
        MutexLock lock(m_);
        if (main_)
            threads.push_back(main_);
        threads.insert(threads.end(), spares_.begin(), spares_.end());
    }
    // Nothing may be inside a driver while PortAudio goes away.
    const int64_t deadline = deadline_after(limit);
    // Polls every 5 ms. Idleness is tested before the deadline, so a limit of 0 still succeeds
    // when every thread is idle on the first pass.
    for (;;) {
        bool idle = true;
        for (const auto& t : threads)
            idle = idle && t->idle();
        if (idle)
            break;
        if (now_ns() >= deadline)
            throw std::runtime_error(stuck);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Runs before the threads are stopped, as closing streams may ask main_thread_for_teardown()
    // for one.
    if (close_streams)
        close_streams(limit);
    // A thread left behind may still be inside a driver, so this throws before PortAudio is
    // terminated. Dropped tasks hear the reopening text as their reason.
    if (stop_all_threads(REOPENING_TEXT))
        throw std::runtime_error(stuck);
    pahost::Pa_TerminateWithin(limit);
}

bool EngineDevices::restart_portaudio_async(bool rounds_stuck, Unlock* unlock,
                                            const std::function<void(double)>& close_streams) {
    double limit;
    bool terminate;
    {
        MutexLock lock(m_);
        collect_locked();
        if (restart_ || tearing_down_)
            return false;
        limit = time_limit_;
        if (main_ && main_->is_stuck())
            throw std::runtime_error(stuck_text(limit) + ": PortAudio not restarted");
        if (rounds_stuck)
            throw std::runtime_error(
                "an audio callback did not come back: PortAudio not restarted");
        // After a failed restart pa_ready_ is false: there is nothing to tear down, and the call
        // goes straight to a new initialisation. This is how a failure can be retried.
        terminate = pa_ready_;
        // Keeps main_locked() from making a new driver thread while m_ is released for the
        // teardown.
        tearing_down_ = terminate;
    }
    if (terminate) {
        try {
            UnlockScope released(unlock);
            teardown_for_restart(limit, close_streams);
        } catch (...) {
            // The interpreter lock is already back here, as the UnlockScope ended with the try
            // block; m_ is never held while waiting for it.
            MutexLock lock(m_);
            tearing_down_ = false;
            throw;
        }
    }
    // tearing_down_ is cleared and restart_ set under one hold of the lock, so no caller slips in
    // between and gets a driver thread.
    MutexLock lock(m_);
    if (terminate) {
        tearing_down_ = false;
        pa_ready_ = false;
    }
    auto state = std::make_shared<RestartState>();
    state->started_ns = now_ns();
    state->limit = limit;
    // Started before restart_ is set: if the thread cannot be created, no restart is recorded that
    // would never finish.
    std::thread(restart_body, state, list_).detach();
    restart_ = std::move(state);
    return true;
}

std::optional<EngineDevices::RestartOutcome> EngineDevices::restart_result() {
    MutexLock lock(m_);
    collect_locked();
    return std::exchange(outcome_, std::nullopt);
}

const char* EngineDevices::portaudio_state() {
    MutexLock lock(m_);
    collect_locked();
    // With a limit of 3 s, a restart begun 2 s ago is "reopening" and one begun 4 s ago is
    // "stuck". It can still finish and be collected later.
    if (restart_)
        return seconds_to_ns(time_limit_) < now_ns() - restart_->started_ns ? "stuck" : "reopening";
    return pa_ready_ ? "ready" : "closed";
}

bool EngineDevices::portaudio_ready() {
    MutexLock lock(m_);
    collect_locked();
    return !restart_ && pa_ready_;
}

int EngineDevices::update_devices(Unlock* unlock) {
    std::shared_ptr<DriverThread> main;
    double limit;
    {
        MutexLock lock(m_);
        limit = time_limit_;
        if (main_ && main_->is_stuck())
            throw std::runtime_error(stuck_text(limit) + ": device list not read again");
        main = main_locked();
    }
    // The gate gives up a little before the caller does, so an opening that holds it is
    // reported as such rather than as a stuck driver.
    const double gate_limit = limit - std::min(0.25, limit / 4);
    // Shared rather than on the stack: after a timeout this call returns while the task may still
    // run and write its code.
    auto code = std::make_shared<int>(0);
    bool finished;
    {
        UnlockScope released(unlock);
        finished = main->call([code, list = list_, gate = gate_,
                               gate_limit] { *code = refresh_devices(*list, *gate, gate_limit); },
                              nullptr, limit);
    }
    if (!finished)
        throw std::runtime_error(stuck_text(limit) + ": device list not read again");
    return *code;
}

bool EngineDevices::update_devices_async() {
    MutexLock lock(m_);
    if (main_ && main_->is_stuck())
        return false;
    // Already pending means a queued refresh has not begun yet, and it will read the list late
    // enough for this request too.
    if (list_->set_refresh_pending())
        return true;
    try {
        auto main = main_locked();
        main->post(
            [list = list_, gate = gate_, limit = time_limit_] {
                // Cleared before the refresh, not after, so that a request arriving while the list
                // is being read queues another one.
                list->clear_refresh_pending();
                refresh_devices(*list, *gate, limit);
            },
            [list = list_](const std::string&) { list->clear_refresh_pending(); });
    } catch (const std::runtime_error&) {
        // Without this the flag would stay set with no task behind it, and later calls would
        // report a refresh that never comes.
        list_->clear_refresh_pending();
        return false;
    }
    return true;
}

bool EngineDevices::wait_device_list(int64_t serial, double timeout, Unlock* unlock) {
    UnlockScope released(unlock);
    return list_->wait_newer(serial, timeout);
}

std::vector<DeviceInfo> EngineDevices::devices(const std::string& api) const {
    const bool asio = host_api_type(api) != paWASAPI;
    std::vector<DeviceInfo> all = list_->copy();
    // Filters the copy, so the shared list stays whole for other readers.
    std::erase_if(all, [&](const DeviceInfo& d) { return d.is_asio != asio; });
    return all;
}

} // namespace cv
