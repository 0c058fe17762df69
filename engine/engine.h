// The engine: its voice table, its outputs and the control operations Python calls.
#pragma once
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "buffers/reclaim.h"
#include "devices/card_outputs.h"
#include "devices/engine_devices.h"
#include "engine/command.h"
#include "engine/output.h"
#include "engine/voice_control.h"
#include "engine/voice_table.h"
#include "fastlane/fast_lane.h"

namespace cv {

class Unlock;
struct RoundContext;

// Unless said otherwise: Python threads under the interpreter lock, which is kept; never blocks.
// Errors are exceptions: std::out_of_range for indices, std::runtime_error for states.
class Engine : public VoiceControl {
  public:
    Engine(); // initialises PortAudio; "Pa_Initialize: ..." when it fails
    ~Engine();
    // Tears the engine down once (later calls return the first result); releases the lock while
    // it waits for threads to stop. True when no round is stuck: only then may it be freed. In a
    // forked child it does nothing and returns false: the engine's threads are the parent's.
    bool close(Unlock* unlock = nullptr);
    bool closed() const { return closing_; } // close() has begun
    // Any thread, lock-free. False in a forked child, which holds only a copy of the engine.
    bool in_own_process() const;
    static double now(); // any thread
    bool rounds_stuck() const { return cards_.rounds_stuck(); }
    int32_t kept_voices() const { return cards_.kept_voices(); }

    // Outputs. Any index check: "output out of range" / "output not open".
    Output* lookup_output(int32_t index) const;
    int32_t open_silent_output(double sample_rate);
    int32_t open_offline_output(double sample_rate, int32_t channels);
    // Releases the lock while a mute output's thread is joined. The slot is emptied whatever.
    void close_output(int32_t index, Unlock* unlock);
    int64_t output_ticks(int32_t index) const;
    // Runs one round of an offline output into `block` (frames x channels floats).
    void render_into(int32_t index, float* block, uint32_t frames);
    int32_t offline_channels(int32_t index) const; // the errors of render for other kinds
    StatsSnapshot output_stats(int32_t output) const;
    void reset_output_stats(int32_t output);
    std::vector<LateRecord> late_events(int32_t output);
    std::vector<LatencyRecord> latency_records(int32_t output);

    // Card outputs. Python threads; an Unlock is released while a driver call runs, which is
    // waited for at most the driver time limit (an opening also waits for the device list).
    using DriverTimeout = CardOutputs::DriverTimeout;
    using Opened = CardOutputs::Opened;
    using OpenOutcome = CardOutputs::OpenOutcome;
    Opened open_output(int32_t device, bool exclusive, double suggested_latency,
                       uint32_t frames_per_buffer, double sample_rate, const std::string& api,
                       int32_t channels, const std::string& name, Unlock* unlock);
    int32_t open_output_async(const std::string& name, bool exclusive, double suggested_latency,
                              uint32_t frames_per_buffer, double sample_rate);
    bool suspend_output(int32_t index, Unlock* unlock);
    bool output_alive(int32_t index);
    Opened reopen_output(int32_t index, int32_t device, bool exclusive, double suggested_latency,
                         uint32_t frames_per_buffer, const std::string& name, Unlock* unlock);
    bool reopen_output_async(int32_t index, int32_t device, bool exclusive,
                             double suggested_latency, uint32_t frames_per_buffer,
                             const std::string& name, bool reread, bool unique);
    // Each outcome once; nothing while the opening runs (or after it was delivered).
    std::optional<OpenOutcome> reopen_result(int32_t index);
    bool opening(int32_t index);
    bool opening_queued(int32_t index);
    int32_t requeued_opens() const;
    // Closes the card streams (the outputs stay open), then restarts PortAudio.
    bool restart_portaudio_async(Unlock* unlock);

    // ASIO devices. The two driver queries run on the main driver thread, lock released.
    DeviceInfo asio_details(int32_t device) const;
    double asio_current_rate(int32_t device, Unlock* unlock);
    bool show_asio_panel(int32_t device, uint64_t hwnd, Unlock* unlock);

    // Voices. Every voice check: "voice out of range" / "voice not created".
    int32_t new_voice(int32_t output, int32_t pair);
    void free_voice(int32_t voice);
    void check_voice(int32_t voice) const;
    VoiceState voice_state(int32_t voice) const;
    VoiceFade voice_fade(int32_t voice) const;
    uint32_t voice_generation(int32_t voice) const;
    int32_t voices_in_use() const;
    void set_voice_limit(int32_t limit);

    // Any thread, lock-free: the command into its voice's output ring, stamped against
    // stop-alls. False when the ring is full (counted in queue_full) or the voice has no output.
    bool push(Command cmd, int64_t stop_all_basis);

    void collect();                   // takes the reclamation locks briefly
    int64_t pending_reclaims() const; // idem
    // Read by the rounds, the fast lane and the tests.
    VoiceTable voices;
    BufferReleaseList buffer_release; // control threads
    std::atomic<float> master_gain{1.0f};
    // Builds with the C++ tests only: a mixer to run instead of the engine's own.
    void (*mix_override)(RoundContext&, int32_t, float*, int64_t, int32_t) = nullptr;
    std::atomic<int64_t> queue_full{0};
    std::atomic<int64_t> stop_all_total{0};
    FastLane fast_lane; // control threads start and stop it; close stops it first
    // PortAudio, driver threads, gate and device list; close ends them after the outputs.
    EngineDevices devices;
    // Card outputs whose records are not freed yet, given up (tests and diagnostics).
    size_t given_up_outputs() const { return cards_.given_up(); }

  private:
    friend class VoiceControl;
    void push_or_refuse(const Command& cmd); // "coda piena"
    void release_output_voices(const Output& out);
    Output* card_output(int32_t index, const char* refusal) const;
    void cleanup_loop();

    std::thread cleanup_thread_;
    std::atomic<bool> cleanup_stop_{false};
    bool closing_ = false, close_result_ = true;
    // After `devices`, which it uses, and before the threads that call it.
    CardOutputs cards_;
    uint64_t fork_generation_ = 0;
};

} // namespace cv
