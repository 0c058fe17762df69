// The engine Python holds: the voices and outputs core, the card outputs with the drivers they
// play through, the fast lane, and the thread that frees what the rounds no longer read.
#pragma once
#include <atomic>
#include <cstdint>
#include <thread>

#include "core/core.h"
#include "devices/card_outputs.h"
#include "devices/engine_devices.h"
#include "fastlane/fast_lane.h"

namespace cv {

class Unlock;

// Errors are exceptions: std::out_of_range for indices, std::runtime_error for states.
class Engine {
  public:
    Engine(); // starts PortAudio; "Pa_Initialize: ..." when it fails
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Life. Python threads. close() tears the engine down once (later calls return the first
    // result), releasing the lock while threads stop; true when no round is stuck: only then
    // may the engine be freed. In a forked child it does nothing and returns false.
    bool close(Unlock* unlock = nullptr);
    bool closed() const { return closing_; } // close() has begun
    bool in_own_process() const;             // any thread, lock-free
    static double now();                     // any thread

    // Voices, stop-alls, events and outputs without a card. Python threads, lock kept, never
    // waiting for the audio side; stop-alls and the push from any thread.
    Core& core() { return core_; }
    const Core& core() const { return core_; }

    // Card outputs and ASIO details. Python threads; a driver call runs with the lock released
    // and is waited for at most the driver time limit.
    CardOutputs& cards() { return cards_; }
    const CardOutputs& cards() const { return cards_; }

    // PortAudio, the device list and the driver threads. Same rule as card outputs.
    EngineDevices& devices() { return devices_; }
    const EngineDevices& devices() const { return devices_; }

    // The loopback UDP lane. Python threads start and stop it (a stop waits up to about 0.1 s
    // for its thread, lock released); the count is read from any thread.
    void start_fast_lane(int32_t port, Unlock* unlock) { fast_lane_.start(core_, port, unlock); }
    void stop_fast_lane(Unlock* unlock) { fast_lane_.stop(unlock); }
    uint64_t fast_lane_received() const { return fast_lane_.received(); }

    // Outputs of every kind. Python threads. A close releases the lock while a mute output's
    // thread is joined or a card's stream closes; the slot is emptied whatever happens.
    void close_output(int32_t index, Unlock* unlock);
    bool output_alive(int32_t index); // true for outputs without a card

    // Memory. Python threads; the reclamation locks are taken briefly.
    void collect();
    int64_t pending_reclaims() const;

  private:
    void cleanup_loop();

    Core core_;
    // PortAudio, driver threads, gate and device list; close ends them after the outputs.
    EngineDevices devices_;
    // After the two it uses, and before the threads that call it.
    CardOutputs cards_{core_, devices_};
    FastLane fast_lane_; // close stops it first
    std::thread cleanup_thread_;
    std::atomic<bool> cleanup_stop_{false};
    bool closing_ = false, close_result_ = true;
    uint64_t fork_generation_ = 0;
};

} // namespace cv
