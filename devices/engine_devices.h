// The device side of one engine: PortAudio's state and its asynchronous restart, the driver
// threads and their time limit, the gate and the engine's device list.
//
// Members run on Python threads, with the interpreter lock held; those taking an Unlock release
// it while they wait. Any number of Python threads may call them at once.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_safety.h"
#include "devices/device_list.h"
#include "devices/driver_thread.h"
#include "devices/pa_gate.h"

namespace cv {

class Unlock;

// What calls hear while a PortAudio restart closes the drivers and starts them again.
inline constexpr const char* REOPENING_TEXT = "audio devices are reopening";

class EngineDevices {
  public:
    // One restart, shared by the engine and the restart thread, which never touches the engine.
    struct RestartState {
        cv::Mutex m;
        std::condition_variable cv;
        bool done CV_GUARDED_BY(m) = false;
        int32_t error_code CV_GUARDED_BY(m) = 0;
        double seconds CV_GUARDED_BY(m) = 0.0;
        int64_t started_ns = 0;                  // set before it starts
        double limit = 0.0;                      // of its driver calls, set before it starts
        bool abandoned CV_GUARDED_BY(m) = false; // the engine closed without waiting for it
    };
    struct RestartOutcome {
        bool ok = false;
        std::string message;
        double seconds = 0.0;
    };

    EngineDevices();
    // Stops the driver threads if close() did not.
    ~EngineDevices();
    EngineDevices(const EngineDevices&) = delete;
    EngineDevices& operator=(const EngineDevices&) = delete;

    // Construction: initialises PortAudio, timing it, and reads the devices. Throws
    // std::runtime_error "Pa_Initialize: " + PortAudio's text, PortAudio left uninitialised.
    void start();
    // Engine close, after the outputs are closed: stops the driver threads, runs
    // `after_threads` (interpreter lock released), waits up to the time limit for a restart
    // under way and gives its reference to PortAudio back (a restart still running gives back
    // its own when it ends), unless `rounds_stuck`: a callback still inside a round keeps
    // PortAudio up for the process's life, as it keeps the engine. Every wait is bounded by the
    // time limit: what a driver still holds is left to it. Runs once.
    void close(Unlock* unlock, const std::function<void()>& after_threads = nullptr,
               bool rounds_stuck = false);

    // Time limit of driver calls, gate waits and restart waits, seconds.
    double driver_time_limit() const;
    // Clamped to >= 0; also the limit of every existing driver thread.
    void set_driver_time_limit(double seconds);
    // The main driver thread exists and is stuck.
    bool driver_stuck() const;
    int spare_driver_threads() const;

    // The main driver thread, created on first use. Throws "audio devices are reopening" during
    // a restart and "audio devices closed" when PortAudio is not initialised.
    std::shared_ptr<DriverThread> main_thread();
    // The thread for a WASAPI opening: the main one unless it is stuck, else a usable spare
    // (at most three are made). The flag tells whether it is the main one. Throws as
    // main_thread(), or "all the driver threads are stuck (...)" when none is usable.
    std::pair<std::shared_ptr<DriverThread>, bool> wasapi_thread();
    // Stops and destroys every driver thread, telling the tasks they drop `reason`; true when
    // one had to be left behind.
    bool stop_all_threads(const std::string& reason = CLOSING_TEXT);

    // Takes in a finished restart, if any.
    void collect_restart();
    // Closes the streams (`close_streams`, given the time limit, once the driver threads are
    // idle), stops the driver threads and terminates PortAudio (interpreter lock released), then
    // initialises it again on a thread of its own. False when a restart is already in progress;
    // throws when the teardown cannot finish.
    bool restart_portaudio_async(bool rounds_stuck, Unlock* unlock,
                                 const std::function<void(double)>& close_streams = nullptr);
    // The main driver thread during a restart's teardown, created if needed; throws as
    // main_thread() would for a restart already started or PortAudio closed.
    std::shared_ptr<DriverThread> main_thread_for_teardown();
    // The last finished restart's outcome, once.
    std::optional<RestartOutcome> restart_result();
    // "reopening", "stuck", "ready" or "closed".
    const char* portaudio_state();
    bool portaudio_ready();
    double init_seconds() const;

    // Re-reads the device list on the main driver thread (interpreter lock released); returns
    // PortAudio's code for the re-read.
    int update_devices(Unlock* unlock);
    // Queues one refresh on the main driver thread; true when queued or already pending.
    bool update_devices_async();
    int64_t device_list_serial() const { return list_->serial(); }
    // Blocks up to `timeout` seconds (interpreter lock released); true once a newer list exists.
    bool wait_device_list(int64_t serial, double timeout, Unlock* unlock);
    // Copies of the entries of one host API ("asio" or "wasapi"), in list order.
    std::vector<DeviceInfo> devices(const std::string& api) const;

    const std::shared_ptr<DeviceList>& list() const { return list_; }
    const std::shared_ptr<PaGate>& gate() const { return gate_; }

  private:
    void collect_locked() CV_REQUIRES(m_);
    // `tearing_down`: asked by the restart's own teardown, which the restart does not refuse.
    std::shared_ptr<DriverThread> main_locked(bool tearing_down = false) CV_REQUIRES(m_);
    // m_ not held, interpreter lock released.
    void teardown_for_restart(double limit, const std::function<void(double)>& close_streams);

    // Guards the fields marked so. Held only briefly, never across a wait or a driver call, so a
    // Python thread blocked on it with the interpreter lock held is never held up for long.
    // Lock order: it is taken before the leaf locks it may take while held (a driver thread's
    // state lock, the restart's lock, the device list's lock), never under one of them.
    mutable Mutex m_;
    double time_limit_ CV_GUARDED_BY(m_) = 3.0;
    double init_seconds_ CV_GUARDED_BY(m_) = 0.0;
    double restart_seconds_ CV_GUARDED_BY(m_) = 0.0;
    bool pa_ready_ CV_GUARDED_BY(m_) = false;
    bool closed_ = false;                         // the owner's thread only
    bool tearing_down_ CV_GUARDED_BY(m_) = false; // a restart is closing streams and threads
    // Shared so that a call still waiting on a thread outlives its removal from the set.
    std::shared_ptr<DriverThread> main_ CV_GUARDED_BY(m_);
    std::vector<std::shared_ptr<DriverThread>> spares_ CV_GUARDED_BY(m_);
    // Set at construction, never replaced.
    const std::shared_ptr<DeviceList> list_;
    const std::shared_ptr<PaGate> gate_;
    std::shared_ptr<RestartState> restart_ CV_GUARDED_BY(m_);
    std::optional<RestartOutcome> outcome_ CV_GUARDED_BY(m_);
};

} // namespace cv
