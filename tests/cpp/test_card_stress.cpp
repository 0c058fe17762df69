// Card outputs under random traffic: two engines, each driven by three caller threads that share
// one lock as Python threads share the interpreter lock, while virtual drivers hang, fail, lose
// their streams or stall, and rounds are held inside the audio callback. After every call: no call
// waited much beyond the driver time limit, no output ran two rounds at once, and every
// asynchronous opening got its outcome in time. After each sequence, with every hang released and
// both engines closed: no output slot left taken (except the slots of rounds that never came
// back) and no virtual stream left open once the late driver tasks have run.
//
// CV_STRESS_SEEDS picks the sequences: "1-200", "5,9" or a mix of both. CV_STRESS_VERBOSE=1 also
// prints what the calls were refused with.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "base/limits.h"
#include "base/unlock.h"
#include "buffers/buffer.h"
#include "buffers/reclaim.h"
#include "core/output.h"
#include "core/voice_processing.h"
#include "engine/engine.h"
#include "tests/cpp/pahost_support.h"
#include "tests/cpp/stress_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CV_STRESS_SLOW_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CV_STRESS_SLOW_BUILD 1
#endif
#endif

namespace {

using namespace pahost_test;
using stress::CallerLock;
using stress::Clock;
using stress::g_watch;
using stress::KeptRecords;
using stress::RoundWatch;
using stress::seconds_since;
using stress::slots_retired;
using stress::slots_taken;
using stress::steady_ns;
using stress::watched_mix;

constexpr double kLimit = 0.15; // driver time limit, seconds
#ifdef CV_STRESS_SLOW_BUILD
constexpr double kSlack = 3.0;
constexpr int kActionsPerThread = 50;
#else
constexpr double kSlack = 1.5;
constexpr int kActionsPerThread = 80;
#endif
constexpr int kEngines = 2;
constexpr int kThreadsPerEngine = 3;
constexpr size_t kMaxOutputsPerEngine = 4;
// How long a given-up output's close waits for its callback to leave.
constexpr double kCallbackLeave = 0.2;

// Any call: the limit for a driver call, a gate wait and a second driver call, and some room.
double call_bound() { return kLimit * 3 + kSlack; }
// An engine's close closes each of its outputs in turn, then its devices.
double engine_close_bound(size_t outputs) {
    return call_bound() + double(outputs) * (2 * kLimit + kCallbackLeave);
}
// An asynchronous opening may be queued again once on a spare thread: two limits, then an
// outcome.
double opening_resolve_bound() { return 2 * call_bound() + 4 * kLimit; }

// --- The callers -----------------------------------------------------------------------------

// The interpreter lock of the process, shared by every caller of both engines.
std::mutex g_caller;

// Engines whose close reported a round that never came back: never freed, as the module keeps
// them. Reachable from here so that the leak checker does not count them.
std::vector<cv::Engine*>* g_kept_engines = new std::vector<cv::Engine*>;

struct EngineSlot {
    cv::Engine* e = nullptr;      // null only while a closed engine is replaced
    int released = 0;             // calls of `e` under way with the caller lock let go
    std::vector<int32_t> outputs; // card outputs the callers opened and have not closed
    std::set<int32_t> awaited;    // outputs with an asynchronous opening whose outcome is due
};

struct Device {
    int id;
    std::string name;
    virt::Role role;
};

enum class Action {
    open_sync,
    open_async,
    reopen_sync,
    reopen_async,
    poll_result,
    await_opening,
    suspend,
    alive,
    close_output,
    restart,
    update_devices,
    update_devices_async,
    close_engine,
    fault_hang,
    fault_hang_forever,
    fault_fail,
    lose_stream,
    stall,
    hold_round,
    release,
    count_
};

constexpr const char* kActionNames[] = {
    "open_output",
    "open_output_async",
    "reopen_output",
    "reopen_output_async",
    "reopen_result",
    "opening",
    "suspend_output",
    "output_alive",
    "close_output",
    "restart",
    "update_devices",
    "update_devices_async",
    "engine close",
    "fault: hang",
    "fault: hang until released",
    "fault: fail",
    "fault: lose stream",
    "fault: driver stall",
    "fault: hold round",
    "release",
};
static_assert(std::size(kActionNames) == size_t(Action::count_));

constexpr int kWeights[] = {10, 6, 10, 10, 8, 4, 3, 6, 6, 1, 3, 3, 1, 4, 1, 4, 2, 1, 8, 8};
static_assert(std::size(kWeights) == size_t(Action::count_));

constexpr int kFailCodes[] = {paDeviceUnavailable, paInternalError,      paUnanticipatedHostError,
                              paInvalidDevice,     paInsufficientMemory, paTimedOut};

struct TraceLine {
    int64_t start_ns, end_ns;
    int caller;
    int32_t out;
    std::string text;
};

// One random sequence: its engines, its callers and what they found.
class Sequence {
  public:
    Sequence(uint64_t seed, const std::vector<Device>& devices, std::shared_ptr<cv::Buffer> buffer,
             bool holds_forever)
        : seed_(seed), devices_(devices), buffer_(std::move(buffer)),
          holds_forever_(holds_forever) {
        for (auto& k : current_)
            k.store(-1);
    }

    void run() {
        start_ns_ = steady_ns();
        g_watch.reset();
        {
            std::lock_guard lock(g_caller);
            for (auto& s : slots_) {
                s.e = new_engine();
                open_first_outputs(s);
            }
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < kEngines * kThreadsPerEngine; ++t)
            threads.emplace_back([this, t] { caller(t); });
        watchdog_ = std::thread([this] { watch(); });
        for (auto& t : threads)
            t.join();
        finish();
        done_.store(true);
        watchdog_.join();
    }

    const std::vector<std::string>& findings() const { return findings_; }
    const std::map<std::string, double>& slowest() const { return slowest_; }
    bool stuck() const { return stuck_; }
    int64_t calls() const { return calls_.load(); }
    int64_t refused() const { return refused_.load(); }
    // Closes, suspends, reopens and restarts begun while a round was held, or a driver hung.
    int64_t during_held_round() const { return during_held_round_.load(); }
    int64_t during_hang() const { return during_hang_.load(); }
    bool portaudio_kept() const { return portaudio_kept_; }

  private:
    cv::Engine* new_engine() {
        const auto t0 = Clock::now();
        auto* e = new cv::Engine();
        e->devices().set_driver_time_limit(kLimit);
        e->core().set_mix_hook(&watched_mix);
        // Its initialisation may wait up to the default limit for a JACK server to answer, and
        // libjack, asked with no server, starts and ends a thread of its own each time: on a
        // loaded machine that alone can take seconds.
        note_duration("new engine", seconds_since(t0), pahost::kDefaultCallLimit + kSlack);
        return e;
    }

    // Caller lock held. Each engine starts with one output of each role, so that the first faults
    // meet running streams.
    void open_first_outputs(EngineSlot& s) {
        CallerLock unlock(g_caller, &s.released);
        for (const virt::Role role : {virt::Role::wasapi, virt::Role::asio}) {
            const Device& d = *std::find_if(devices_.begin(), devices_.end(),
                                            [&](const Device& x) { return x.role == role; });
            const bool asio = role == virt::Role::asio;
            try {
                cv::CardOutputs::Opened r;
                {
                    KeptRecords kept;
                    r = s.e->cards().open_output(-1, false, 0.01, 0, 48000.0,
                                                 asio ? "asio" : "wasapi", 2, d.name, &unlock);
                }
                s.outputs.push_back(r.index);
                give_voice(*s.e, r.index);
            } catch (const std::runtime_error& x) {
                find(std::string("the first outputs did not open: ") + x.what());
            }
        }
    }

    // The last calls and faults that named a device, and every engine close.
    void print_device_trace(const std::string& device) {
        std::lock_guard lock(findings_m_);
        std::vector<const TraceLine*> lines;
        for (const TraceLine& l : trace_)
            if (l.text.find(device) != std::string::npos ||
                l.text.find("engine close") != std::string::npos)
                lines.push_back(&l);
        std::printf("  seed %" PRIu64 ", trace of %s:\n", seed_, device.c_str());
        for (size_t k = lines.size() > 80 ? lines.size() - 80 : 0; k < lines.size(); ++k)
            std::printf("  %8.1f-%8.1f ms  caller %d  output %2d  %s\n",
                        double(lines[k]->start_ns - start_ns_) * 1e-6,
                        double(lines[k]->end_ns - start_ns_) * 1e-6, lines[k]->caller,
                        lines[k]->out, lines[k]->text.c_str());
    }

    void trace(int caller, int64_t start, const std::string& text, int32_t out) {
        std::lock_guard lock(findings_m_);
        if (trace_.size() < 20000)
            trace_.push_back({start, steady_ns(), caller, out, text});
    }

    void find(const std::string& what) {
        std::lock_guard lock(findings_m_);
        if (findings_.size() < 20)
            findings_.push_back(what);
    }

    void note_duration(const std::string& what, double seconds, double bound) {
        {
            std::lock_guard lock(findings_m_);
            double& worst = slowest_[what];
            worst = std::max(worst, seconds);
        }
        if (seconds > bound) {
            char text[200];
            std::snprintf(text, sizeof text, "%s took %.3f s (bound %.3f s)", what.c_str(), seconds,
                          bound);
            find(text);
        }
    }

    // Refusals are expected; their texts, counted, show what the sequence ran into.
    void refused(const char* action, const std::string& what) {
        refused_.fetch_add(1);
        std::string key = std::string(action) + ": " + what;
        if (key.size() > 90)
            key.resize(90);
        std::lock_guard lock(findings_m_);
        ++refusals_[key];
    }

    void check_rounds() {
        if (g_watch.overlaps.load() && !overlap_reported_.exchange(true)) {
            int32_t slot;
            int64_t when;
            {
                std::lock_guard lock(g_watch.m);
                find(g_watch.first_overlap);
                slot = g_watch.first_overlap_slot;
                when = g_watch.first_overlap_ns;
            }
            print_trace(slot, when);
        }
    }

    // What the callers did to one slot, and the faults of the 300 ms before `when`.
    void print_trace(int32_t slot, int64_t when) {
        std::lock_guard lock(findings_m_);
        std::printf("  seed %" PRIu64 ", trace of output %d up to %.1f ms:\n", seed_, slot,
                    double(when - start_ns_) * 1e-6);
        for (const TraceLine& l : trace_)
            if (l.out == slot || (l.out < 0 && l.end_ns > when - 300000000LL && l.start_ns < when))
                std::printf("  %8.1f-%8.1f ms  caller %d  output %2d  %s\n",
                            double(l.start_ns - start_ns_) * 1e-6,
                            double(l.end_ns - start_ns_) * 1e-6, l.caller, l.out, l.text.c_str());
    }

    // --- One caller thread ---

    struct Caller {
        int index = 0;
        EngineSlot* slot = nullptr;
        std::mt19937_64 rng;
        int32_t out = -1; // the output the action is about, for the trace
        std::string dev;  // the device it names
        int pick(int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng)); }
        bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
    };

    void caller(int t) {
        Caller c;
        c.index = t;
        c.slot = &slots_[t / kThreadsPerEngine];
        c.rng.seed(seed_ * 1000003u + uint64_t(t) * 7919u + 17u);
        int total = 0;
        for (int w : kWeights)
            total += w;
        for (int n = 0; n < kActionsPerThread; ++n) {
            int r = c.pick(total), k = 0;
            while (r >= kWeights[k])
                r -= kWeights[k++];
            const Action s = Action(k);
            current_[t].store(k);
            current_since_[t].store(steady_ns());
            one_action(c, s);
            current_[t].store(-1);
            check_rounds();
            // A little air between calls, so that streams run rounds the faults can meet.
            std::this_thread::sleep_for(std::chrono::microseconds(c.pick(4000)));
        }
    }

    const Device& any_device(Caller& c) {
        const Device& d = devices_[size_t(c.pick(int(devices_.size())))];
        c.dev = d.name;
        return d;
    }

    const Device& device_of(Caller& c, virt::Role role) {
        for (;;) {
            const Device& d = any_device(c);
            if (d.role == role)
                return d;
        }
    }

    // The device's index in the engine's list; -1 (unknown) when it is not listed.
    static int32_t index_in(cv::Engine& e, const Device& d) {
        const char* api = d.role == virt::Role::asio ? "asio" : "wasapi";
        for (const auto& info : e.devices().devices(api))
            if (info.name == d.name)
                return info.index;
        return -1;
    }

    bool driver_hanging() const {
        for (const Device& d : devices_)
            for (int o = 0; o < int(virt::Op::count_); ++o)
                if (virt::hanging(d.id, virt::Op(o)) > 0)
                    return true;
        return false;
    }

    // An output of the caller's engine as far as the callers know, or a guessed slot.
    int32_t some_output(Caller& c) {
        auto& outs = c.slot->outputs;
        if (outs.empty() || c.chance(0.15))
            return c.out = c.pick(12);
        return c.out = outs[size_t(c.pick(int(outs.size())))];
    }

    void forget(EngineSlot& s, int32_t out) {
        s.outputs.erase(std::remove(s.outputs.begin(), s.outputs.end(), out), s.outputs.end());
        s.awaited.erase(out);
    }

    // A voice that plays for as long as its output lives, so that each round reaches the watch.
    void give_voice(cv::Engine& e, int32_t out) {
        const int32_t v = e.core().new_voice(out, 0);
        e.core().set_buffer(v, buffer_, false);
        e.core().play(v, 0, -1, 0, -1);
    }

    void one_action(Caller& c, Action s) {
        switch (s) {
        case Action::fault_hang:
        case Action::fault_hang_forever:
        case Action::fault_fail:
        case Action::lose_stream:
        case Action::stall:
        case Action::hold_round:
        case Action::release:
            driver_action(c, s);
            return;
        default:
            break;
        }
        if (s == Action::close_output || s == Action::close_engine || s == Action::suspend ||
            s == Action::reopen_sync || s == Action::restart) {
            if (g_watch.held.load() > 0)
                during_held_round_.fetch_add(1);
            if (driver_hanging())
                during_hang_.fetch_add(1);
        }
        std::unique_lock lock(g_caller);
        EngineSlot& slot = *c.slot;
        // An engine with enough outputs closes one instead of opening another.
        if ((s == Action::open_sync || s == Action::open_async) &&
            slot.outputs.size() >= kMaxOutputsPerEngine)
            s = Action::close_output;
        const char* name = kActionNames[int(s)];
        const auto t0 = Clock::now();
        const int64_t start = steady_ns();
        double bound = call_bound();
        c.out = -1;
        c.dev.clear();
        std::string outcome = "ok";
        calls_.fetch_add(1);
        try {
            // As the module refuses every call of a closed engine.
            if (!slot.e || slot.e->closed())
                throw std::runtime_error("engine closed");
            cv::Engine& e = *slot.e;
            CallerLock unlock(g_caller, &slot.released);
            switch (s) {
            case Action::open_sync: {
                const bool asio = c.chance(0.4);
                const Device& d = device_of(c, asio ? virt::Role::asio : virt::Role::wasapi);
                const bool by_name = c.chance(0.3);
                const int32_t device = by_name ? -1 : index_in(e, d);
                const bool exclusive = !asio && c.chance(0.3);
                const uint32_t frames = c.chance(0.5) ? 0 : 256;
                const int32_t channels = asio && c.chance(0.5) ? 0 : 2;
                cv::CardOutputs::Opened r;
                {
                    KeptRecords kept;
                    r = e.cards().open_output(device, exclusive, 0.01, frames, 48000.0,
                                              asio ? "asio" : "wasapi", channels,
                                              by_name ? d.name : "", &unlock);
                }
                slot.outputs.push_back(r.index);
                c.out = r.index;
                give_voice(e, r.index);
                break;
            }
            case Action::open_async: {
                const std::string name =
                    c.chance(0.1) ? "Nowhere" : device_of(c, virt::Role::wasapi).name;
                const bool exclusive = c.chance(0.3);
                const uint32_t frames = c.chance(0.5) ? 0 : 256;
                int32_t out;
                {
                    KeptRecords kept;
                    out = e.cards().open_output_async(name, exclusive, 0.01, frames, 48000.0);
                }
                slot.outputs.push_back(out);
                slot.awaited.insert(out);
                c.out = out;
                give_voice(e, out);
                break;
            }
            case Action::reopen_sync: {
                const int32_t out = some_output(c);
                const Device& d = any_device(c);
                const bool by_name = c.chance(0.3);
                (void)e.cards().reopen_output(out, by_name ? -1 : index_in(e, d), c.chance(0.2),
                                              0.01, c.chance(0.5) ? 0 : 512, by_name ? d.name : "",
                                              &unlock);
                break;
            }
            case Action::reopen_async: {
                const int32_t out = some_output(c);
                const Device& d = any_device(c);
                const bool by_name = c.chance(0.5);
                if (e.cards().reopen_output_async(out, by_name ? -1 : index_in(e, d), c.chance(0.2),
                                                  0.01, 0, by_name ? d.name : "", c.chance(0.3),
                                                  c.chance(0.3)))
                    slot.awaited.insert(out);
                else
                    outcome = "false";
                break;
            }
            case Action::poll_result: {
                const int32_t out = some_output(c);
                const auto r = e.cards().reopen_result(out);
                if (r) {
                    slot.awaited.erase(out);
                    outcome = r->ok ? "opened " + r->opened.device : r->message;
                } else
                    outcome = e.cards().opening(out) ? "pending" : "none";
                break;
            }
            case Action::await_opening:
                lock.unlock(); // each poll takes the lock of its own
                await_opening(c);
                return;
            case Action::suspend:
                if (!e.cards().suspend_output(some_output(c), &unlock))
                    outcome = "false";
                break;
            case Action::alive:
                outcome = e.output_alive(some_output(c)) ? "alive" : "not alive";
                break;
            case Action::close_output: {
                const int32_t out = some_output(c);
                forget(slot, out);
                e.close_output(out, &unlock);
                break;
            }
            case Action::restart:
                if (e.cards().restart_portaudio_async(&unlock)) {
                    note_duration(name, seconds_since(t0), bound);
                    trace(c.index, start, "restart -> under way", -1);
                    lock.unlock();
                    await_restart(c);
                    return;
                }
                break;
            case Action::update_devices:
                (void)e.devices().update_devices(&unlock);
                break;
            case Action::update_devices_async:
                (void)e.devices().update_devices_async();
                break;
            case Action::close_engine:
                bound = engine_close_bound(slot.outputs.size());
                close_engine(slot);
                break;
            default:
                break;
            }
        } catch (const std::runtime_error& x) {
            refused(name, x.what());
            outcome = x.what();
        } catch (const std::out_of_range& x) {
            refused(name, x.what());
            outcome = x.what();
        } catch (const std::exception& x) {
            find(std::string(name) + " threw an unexpected " + typeid(x).name() + ": " + x.what());
            outcome = x.what();
        }
        note_duration(name, seconds_since(t0), bound);
        trace(c.index, start, std::string(name) + " " + c.dev + " -> " + outcome,
              s == Action::close_engine ? -1 : c.out);
    }

    // Caller lock held. The module's close: refused while another call of the engine waits with
    // the lock let go; the engine is freed only when no round is stuck.
    void close_engine(EngineSlot& slot) {
        if (slot.released > 0)
            throw std::runtime_error("engine in use: another thread is inside one of its calls");
        cv::Engine* e = slot.e;
        CallerLock unlock(g_caller, nullptr); // this call does not count against its own close
        const bool ok = e->close(&unlock);
        slot.e = nullptr;
        slot.outputs.clear();
        slot.awaited.clear();
        if (ok) {
            unlock.release();
            delete e;
            unlock.reacquire();
        } else {
            g_kept_engines->push_back(e);
            stuck_ = true;
        }
        slot.e = new_engine();
    }

    // Polls an asynchronous opening until its outcome is known, the lock let go between polls. The
    // outcome is due within the limit, or twice that when the opening is queued again on a spare
    // thread (opening() itself may stay true longer, while a cancelled driver call hangs).
    void await_opening(Caller& c) {
        int32_t out;
        {
            std::lock_guard lock(g_caller);
            const auto& awaited = c.slot->awaited;
            if (awaited.empty())
                return;
            out = *std::next(awaited.begin(), c.pick(int(awaited.size())));
            c.out = out;
        }
        const double waited = poll(c, "reopen_result", [&](cv::Engine& e) {
            bool pending = false;
            try {
                const auto r = e.cards().reopen_result(out);
                if (r) {
                    c.slot->awaited.erase(out);
                    trace(c.index, steady_ns(),
                          "awaited reopen_result -> " +
                              (r->ok ? "opened " + r->opened.device : r->message),
                          out);
                }
                pending = c.slot->awaited.count(out) != 0; // or another caller took it
            } catch (const std::runtime_error&) {
                refused_.fetch_add(1);
            } catch (const std::out_of_range&) {
                refused_.fetch_add(1);
            } catch (const std::exception& x) {
                find(std::string("reopen_result threw an unexpected ") + typeid(x).name());
            }
            return !pending;
        });
        if (waited > 0) {
            char text[160];
            std::snprintf(text, sizeof text, "the opening of output %d had no outcome after %.1f s",
                          out, waited);
            find(text);
            print_trace(out, steady_ns());
        }
    }

    // Polls the restart's outcome until it is known, the lock let go between polls.
    void await_restart(Caller& c) {
        const double waited = poll(c, "restart_result", [&](cv::Engine& e) {
            try {
                return e.devices().restart_result().has_value() ||
                       std::string(e.devices().portaudio_state()) == "ready";
            } catch (const std::exception& x) {
                find(std::string("restart_result threw: ") + x.what());
                return true;
            }
        });
        if (waited > 0) {
            char text[120];
            std::snprintf(text, sizeof text, "a restart had no outcome after %.1f s", waited);
            find(text);
        }
    }

    // Calls `known` on the caller's engine under the callers' lock, letting it go between calls,
    // until it says the outcome is known or the engine is gone. 0 then; else, once the time for
    // an outcome has passed, the seconds waited.
    double poll(Caller& c, const char* call, const std::function<bool(cv::Engine&)>& known) {
        const auto start = Clock::now();
        for (;;) {
            {
                std::lock_guard lock(g_caller);
                cv::Engine* e = c.slot->e;
                if (!e || e->closed())
                    return 0.0;
                const auto t0 = Clock::now();
                calls_.fetch_add(1);
                const bool done = known(*e);
                note_duration(call, seconds_since(t0), call_bound());
                if (done)
                    return 0.0;
            }
            if (seconds_since(start) > opening_resolve_bound())
                return seconds_since(start);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    }

    // Faults and releases: the drivers' own controls and the round watch, no engine lock.
    void driver_action(Caller& c, Action s) {
        const int64_t start = steady_ns();
        const Device& d = any_device(c);
        constexpr virt::Op wasapi_ops[] = {virt::Op::open, virt::Op::start, virt::Op::stop,
                                           virt::Op::close};
        constexpr virt::Op asio_ops[] = {virt::Op::open,  virt::Op::start, virt::Op::stop,
                                         virt::Op::close, virt::Op::load,  virt::Op::init};
        const virt::Op op =
            d.role == virt::Role::asio ? asio_ops[c.pick(6)] : wasapi_ops[c.pick(4)];
        virt::Fault f;
        f.times = 1;
        switch (s) {
        case Action::fault_hang:
            f.hang_ms = 50 + c.pick(351);
            virt::set_fault(d.id, op, f);
            break;
        case Action::fault_hang_forever:
            f.hang_ms = -1;
            virt::set_fault(d.id, op, f);
            break;
        case Action::fault_fail:
            // A refused close leaves the driver's count of open streams up for good, whatever
            // the engine does: closes hang instead.
            if (op == virt::Op::close)
                f.hang_ms = 50 + c.pick(351);
            else
                f.code = kFailCodes[c.pick(int(std::size(kFailCodes)))];
            virt::set_fault(d.id, op, f);
            break;
        case Action::lose_stream:
            virt::lose_stream(d.id);
            break;
        case Action::stall:
            virt::stall_driver(d.id, true);
            break;
        case Action::hold_round: {
            int32_t out;
            {
                std::lock_guard lock(g_caller);
                out = some_output(c);
            }
            // Short holds end before a close gives up on the callback; long ones outlast it.
            const bool forever = holds_forever_ && c.chance(0.3);
            const int ms = 20 + c.pick(130);
            g_watch.hold_until_ns[out].store(forever ? RoundWatch::kForever
                                                     : steady_ns() + ms * 1000000LL);
            trace(c.index, start,
                  forever ? "hold round until released"
                          : "hold round " + std::to_string(ms) + " ms",
                  out);
            return;
        }
        case Action::release:
            for (int o = 0; o < int(virt::Op::count_); ++o)
                virt::release(d.id, virt::Op(o));
            virt::stall_driver(d.id, false);
            if (c.chance(0.3))
                for (auto& h : g_watch.hold_until_ns)
                    if (h.load() == RoundWatch::kForever)
                        h.store(0);
            break;
        default:
            break;
        }
        constexpr const char* op_names[] = {"open",  "start", "stop", "close",
                                            "panel", "load",  "init", "rate"};
        std::string text = std::string(kActionNames[int(s)]) + " " + d.name;
        if (s == Action::fault_hang || s == Action::fault_hang_forever || s == Action::fault_fail)
            text += std::string(" on ") + op_names[int(op)] + ": hang " +
                    std::to_string(f.hang_ms) + " ms, code " + std::to_string(f.code);
        trace(c.index, start, text, -1);
    }

    // --- The end of the sequence ---

    void release_everything() {
        g_watch.release_all.store(true);
        for (auto& h : g_watch.hold_until_ns)
            h.store(0);
        for (const Device& d : devices_) {
            for (int o = 0; o < int(virt::Op::count_); ++o) {
                virt::clear_fault(d.id, virt::Op(o));
                virt::release(d.id, virt::Op(o));
            }
            virt::stall_driver(d.id, false);
        }
    }

    void finish() {
        release_everything();
        {
            std::lock_guard lock(g_caller);
            for (auto& slot : slots_) {
                const auto t0 = Clock::now();
                const double bound = engine_close_bound(slot.outputs.size());
                cv::Engine* e = slot.e;
                slot.e = nullptr;
                CallerLock unlock(g_caller, nullptr);
                if (e->close(&unlock)) {
                    delete e;
                } else {
                    g_kept_engines->push_back(e);
                    stuck_ = true;
                }
                note_duration("engine close", seconds_since(t0), bound);
            }
        }
        check_rounds();

        // What the closes leave behind, once late driver tasks have run.
        auto streams_open = [&](std::string* where) {
            int64_t n = 0;
            for (const Device& d : devices_) {
                virt::Stats st;
                if (virt::stats(d.id, &st) && st.streams_open) {
                    n += st.streams_open;
                    if (where)
                        *where += " " + d.name + "=" + std::to_string(st.streams_open);
                }
            }
            return n;
        };
        auto portaudio_initialised = [] { return pahost::Pa_GetDeviceCount() >= 0; };
        // A stuck engine keeps PortAudio, and with it the streams of its given-up outputs.
        eventually([&] { return slots_taken() == 0; }, 10000);
        // Late driver tasks close what they opened meanwhile: wait while they make progress.
        if (!stuck_) {
            int64_t last = streams_open(nullptr);
            auto changed = Clock::now();
            const auto start = Clock::now();
            while (seconds_since(start) < 10 && seconds_since(changed) < 2 &&
                   !(last == 0 && seconds_since(changed) > 0.3)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                const int64_t now = streams_open(nullptr);
                if (now != last)
                    last = now, changed = Clock::now();
            }
        }
        if (slots_taken() != 0)
            find(std::to_string(slots_taken()) + " output slots still taken after both closes");
        if (slots_retired() != 0 && !stuck_)
            find(std::to_string(slots_retired()) +
                 " output slots retired although no engine reported a stuck round");
        std::string where;
        const int64_t left = streams_open(&where);
        if (!stuck_ && left != 0) {
            find(std::to_string(left) + " virtual streams open after both engines closed" + where);
            for (const Device& d : devices_) {
                virt::Stats st;
                if (virt::stats(d.id, &st) && st.streams_open)
                    print_device_trace(d.name);
            }
        }
        // A close that may leave something inside a driver keeps PortAudio up on purpose.
        portaudio_kept_ = portaudio_initialised();
        if (std::getenv("CV_STRESS_VERBOSE")) {
            std::lock_guard lock(findings_m_);
            for (const auto& [text, n] : refusals_)
                std::printf("  refused %4d x %s\n", n, text.c_str());
        }

        // Whatever a close kept, the next sequence starts afresh: the last reference of
        // PortAudio closes every stream still registered with it.
        while (pahost::Pa_Terminate() == paNoError) {
        }
        where.clear();
        if (!eventually([&] { return streams_open(nullptr) == 0; }, 2000)) {
            const int64_t n = streams_open(&where);
            find(std::to_string(n) + " virtual streams open even after PortAudio was terminated" +
                 where);
        }
        // The held rounds have left: the slots may be used again.
        for (auto& r : cv::g_slot_retired)
            r.store(false);
        g_watch.release_all.store(false);
    }

    // Turns a hang of the test into a report: which action each caller is in, and since when.
    // A caller held far beyond every bound is reported, then let go by releasing every fault, so
    // that the sequence can end and report the rest.
    void watch() {
        const auto start = Clock::now();
        const double action_limit =
            std::max(opening_resolve_bound(), engine_close_bound(2 * kMaxOutputsPerEngine)) + 2.0;
        bool reported[kEngines * kThreadsPerEngine] = {};
        while (!done_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            for (int t = 0; t < kEngines * kThreadsPerEngine; ++t) {
                const int k = current_[t].load();
                const double in_action = double(steady_ns() - current_since_[t].load()) * 1e-9;
                if (k < 0 || reported[t] || in_action < action_limit)
                    continue;
                reported[t] = true;
                char text[160];
                std::snprintf(text, sizeof text,
                              "caller %d held in %s for over %.1f s; every fault released", t,
                              kActionNames[k], action_limit);
                find(text);
                release_everything();
            }
            if (seconds_since(start) < 240)
                continue;
            std::fprintf(stderr, "CardStress seed %" PRIu64 ": no end after 240 s\n", seed_);
            for (int t = 0; t < kEngines * kThreadsPerEngine; ++t) {
                const int k = current_[t].load();
                if (k >= 0)
                    std::fprintf(stderr, "  caller %d in %s for %.1f s\n", t, kActionNames[k],
                                 double(steady_ns() - current_since_[t].load()) * 1e-9);
            }
            std::abort();
        }
    }

  private:
    uint64_t seed_;
    const std::vector<Device>& devices_;
    std::shared_ptr<cv::Buffer> buffer_;
    bool holds_forever_;
    EngineSlot slots_[kEngines];
    bool stuck_ = false; // under the caller lock
    bool portaudio_kept_ = false;
    std::atomic<int64_t> calls_{0}, refused_{0}, during_held_round_{0}, during_hang_{0};
    std::atomic<bool> overlap_reported_{false};
    std::atomic<bool> done_{false};
    std::atomic<int> current_[kEngines * kThreadsPerEngine];
    std::atomic<int64_t> current_since_[kEngines * kThreadsPerEngine] = {};
    std::thread watchdog_;
    std::mutex findings_m_;
    std::vector<std::string> findings_;
    std::map<std::string, double> slowest_;
    std::map<std::string, int> refusals_;
    std::vector<TraceLine> trace_;
    int64_t start_ns_ = 0;
};

// Rounds held until released may outlast a close and leave an engine stuck for good, which skips
// the check of the streams left open: only some sequences hold rounds that long.
bool holds_forever(uint64_t seed) { return seed % 3 == 0; }

class CardStress : public HostLayer {};

TEST_F(CardStress, RandomCallsFaultsAndClosesOnTwoEngines) {
    std::vector<Device> devices;
    for (const char* name : {"Speakers", "Headphones", "Monitors"})
        devices.push_back({add(virt::Role::wasapi, name), name, virt::Role::wasapi});
    for (const char* name : {"Interface", "Stagebox"})
        devices.push_back({add(virt::Role::asio, name), name, virt::Role::asio});
    for (const Device& d : devices)
        ASSERT_GT(d.id, 0);

    auto buffer = std::make_shared<cv::Buffer>(0);
    std::vector<float> samples(2 * 4800, 0.1f);
    buffer->append(samples.data(), 4800);
    buffer->mark_complete();

    const std::vector<uint64_t> seeds = stress::seeds_from("CV_STRESS_SEEDS", {1, 2, 3, 4, 5, 6});
    const char* chosen = std::getenv("CV_STRESS_SEEDS");
    const std::string ran = chosen && *chosen ? chosen : "1-6";
    const auto all = Clock::now();
    for (uint64_t seed : seeds) {
        const auto t0 = Clock::now();
        Sequence seq(seed, devices, buffer, holds_forever(seed));
        seq.run();
        const double took = seconds_since(t0);
        std::string slowest;
        for (const auto& [what, s] : seq.slowest())
            if (s > kLimit) {
                char part[80];
                std::snprintf(part, sizeof part, " %s=%.2f", what.c_str(), s);
                slowest += part;
            }
        std::printf(
            "CardStress seed %" PRIu64 ": %.2f s, %" PRId64 " calls (%" PRId64 " refused), %" PRId64
            " rounds (%" PRId64 " held), %" PRId64 " closing calls during a held round, %" PRId64
            " during a driver hang%s%s; slowest over the limit:%s\n",
            seed, took, seq.calls(), seq.refused(), g_watch.rounds.load(), g_watch.holds_met.load(),
            seq.during_held_round(), seq.during_hang(), seq.stuck() ? ", an engine stuck" : "",
            seq.portaudio_kept() ? ", PortAudio kept up after the closes" : "",
            slowest.empty() ? " none" : slowest.c_str());
        std::fflush(stdout);
        for (const std::string& f : seq.findings())
            ADD_FAILURE() << "seed " << seed << ": " << f;
    }
    const double total = seconds_since(all);
    std::printf("CardStress: seeds %s (%zu sequences) in %.2f s\n", ran.c_str(), seeds.size(),
                total);
    RecordProperty("seeds", ran);
    RecordProperty("seconds", std::to_string(total));

    virt::reset();
    for (auto& r : cv::g_slot_retired)
        r.store(false);
    // What the held rounds' outputs kept from reclamation can go now that they have left, so
    // later tests start with an empty queue.
    for (auto& id : cv::g_retired_output_id)
        id.store(0);
    cv::collect_queue();
}

} // namespace
