// The engine: every table the audio rounds read, and the control operations Python calls.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "buffers/reclaim.h"
#include "devices/engine_devices.h"
#include "engine/command.h"
#include "engine/limits.h"
#include "engine/output.h"
#include "engine/voice.h"
#include "fastlane/fast_lane.h"

namespace cv {

class Buffer;
class Unlock;
struct RoundContext;

// Control methods run on Python threads under the interpreter lock unless said otherwise.
// Errors are exceptions: std::out_of_range for indices, std::runtime_error for states.
class Engine {
  public:
    // Builds the engine and initialises PortAudio; throws "Pa_Initialize: ..." on failure.
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Tears the engine down; runs once, later calls return the first result.
    // True when no audio round is stuck (only then may the engine be freed). In a forked
    // child it does nothing and returns false: the engine's threads are the parent's.
    bool close(Unlock* unlock = nullptr);

    // Any thread, lock-free. False in a forked child, which holds only a copy of the engine.
    bool in_own_process() const;

    static double now();
    bool rounds_stuck() const { return rounds_stuck_; }
    int32_t kept_voices() const { return kept_voices_; }

    // Outputs.
    Output* lookup_output(int32_t index) const; // "output out of range" / "output not open"
    int32_t open_silent_output(double sample_rate);
    int32_t open_offline_output(double sample_rate, int32_t channels);
    void close_output(int32_t index, Unlock* unlock);
    int64_t output_ticks(int32_t index) const;
    // Runs one round of an offline output into `block` (frames x channels floats).
    void render_into(int32_t index, float* block, uint32_t frames);
    // The channel count of an offline output; the errors of render otherwise.
    int32_t offline_channels(int32_t index) const;

    // Voice table.
    int32_t new_voice(int32_t output, int32_t pair);
    void free_voice(int32_t voice);
    struct VoiceState {
        int64_t position;
        float level;
        uint32_t flags;
    };
    VoiceState voice_state(int32_t voice) const;
    struct VoiceFade {
        int64_t remaining;
        int64_t total;
        int32_t reason;
    };
    VoiceFade voice_fade(int32_t voice) const;
    uint32_t voice_generation(int32_t voice) const;
    int32_t voices_in_use() const;
    void set_voice_limit(int32_t limit);
    void check_voice(int32_t voice) const; // "voice out of range" / "voice not created"

    // Commands. Any thread: routes to the voice's output ring with a stop-all stamp.
    bool push(Command cmd, int64_t stop_all_basis);

    // Voice control: each builds one command for the voice's output ring; false when the ring
    // is full (counted in queue_full) or the voice has no output.
    void set_buffer(int32_t voice, std::shared_ptr<Buffer> buffer, bool keep); // "coda piena"
    bool set_loop(int32_t voice, bool enabled, int64_t start, int64_t end);
    bool set_position(int32_t voice, int64_t frame);
    bool hold_until(int32_t voice, int64_t frame);
    bool set_fades(int32_t voice, int64_t start_frames, int64_t stop_frames);
    bool play(int32_t voice, int64_t seq, int64_t goto_rem, int64_t goto_total,
              int64_t stop_all_basis);
    bool stop(int32_t voice, int64_t fade, bool urgent);
    bool pause(int32_t voice, int64_t fade);
    bool cancel_fade(int32_t voice);
    bool set_gain(int32_t voice, float gain, int64_t ramp);
    bool set_mono(int32_t voice, bool on);
    bool set_go_to(int32_t voice, bool armed, int64_t marker, int32_t target, int64_t fade,
                   uint32_t target_gen);
    // Any thread: counters, not commands; each output carries it out in its next round.
    bool stop_all(int32_t output, int64_t fade);
    struct StopAllState {
        int64_t requested;
        int64_t done;
    };
    StopAllState stop_all_state(int32_t output) const;
    int64_t stop_all_total_count() const { return stop_all_total.load(std::memory_order_acquire); }
    void set_master_gain(float gain);
    float get_master_gain() const { return master_gain.load(std::memory_order_relaxed); }
    struct PolledEvent {
        int32_t output;
        Event event;
    };
    // Python thread: the only reader of the event rings.
    std::vector<PolledEvent> poll_events();

    // Statistics.
    struct StatsSnapshot {
        int64_t callbacks, underflows, max_callback, slow_callbacks, max_interval;
        int64_t last_frames, clipped_buffers, last_clip, active_voices, late_callbacks;
        int64_t callback_total, late_threshold, events_lost, starved_frames, queue_full;
        double sample_rate;
        int32_t channels;
        std::vector<int64_t> pair_last_clip;
        int32_t kind;
        std::string name;
        double output_latency;
        std::vector<int64_t> interval_hist;
    };
    StatsSnapshot output_stats(int32_t output) const;
    void reset_output_stats(int32_t output);
    std::vector<LateRecord> late_events(int32_t output);
    std::vector<LatencyRecord> latency_records(int32_t output);

    // Audio thread of the voice's output: the round's "free_voice", making the slot reusable.
    void release_voice_slot(int32_t voice);

    // Reclamation.
    void collect();
    int64_t pending_reclaims() const;

    // Read by the rounds: fixed per-voice tables. Public for the round and the tests.
    std::atomic<int32_t> voice_limit{MAX_VOICES};
    std::atomic<uint32_t> generation[MAX_VOICES];
    Voice voices[MAX_VOICES];
    std::atomic<int64_t> pub_position[MAX_VOICES];
    std::atomic<float> pub_level[MAX_VOICES];
    std::atomic<uint32_t> pub_flags[MAX_VOICES];
    std::atomic<int64_t> pub_fade_remaining[MAX_VOICES];
    std::atomic<int64_t> pub_fade_total[MAX_VOICES];
    std::atomic<int32_t> pub_fade_reason[MAX_VOICES];
    std::atomic<int32_t> voice_output[MAX_VOICES];
    std::atomic<int32_t> voice_pair[MAX_VOICES];
    std::atomic<uint8_t> reusable[MAX_VOICES];
    std::atomic<int32_t> voice_span{0};
    std::atomic<uint64_t> created[MAX_VOICES / 64];
    std::vector<std::shared_ptr<Buffer>> buffer_refs;
    BufferReleaseList buffer_release;
    std::atomic<float> master_gain{1.0f};
    // Tests only: a mixer to run instead of the engine's own, to compare the two.
    void (*mix_override)(RoundContext&, int32_t, float*, int64_t, int32_t) = nullptr;
    std::atomic<int64_t> queue_full{0};
    std::atomic<int64_t> stop_all_total{0};
    // Control threads start and stop it; close stops it first.
    FastLane fast_lane;
    // PortAudio, driver threads, gate and device list; close ends them after the outputs.
    EngineDevices devices;

  private:
    void reset_voice(int32_t v);
    void release_output_voices(Output* out);
    void cleanup_loop();
    bool is_created(int32_t v) const;

    std::thread cleanup_thread_;
    std::atomic<bool> cleanup_stop_{false};
    bool rounds_stuck_ = false;
    int32_t kept_voices_ = 0;
    bool closing_ = false;
    bool close_result_ = true;
    uint64_t fork_generation_ = 0;
};

} // namespace cv
