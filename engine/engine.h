// The engine: every table the audio rounds read, and the control operations Python calls.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "buffers/reclaim.h"
#include "engine/command.h"
#include "engine/limits.h"
#include "engine/output.h"
#include "engine/voice.h"

namespace cv {

class Buffer;
class Unlock;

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
    // True when no audio round is stuck (only then may the engine be freed).
    bool close(Unlock* unlock = nullptr);

    static double now();
    bool rounds_stuck() const { return rounds_stuck_; }
    int32_t kept_voices() const { return kept_voices_; }
    double init_seconds() const { return init_seconds_; }
    double driver_time_limit() const { return driver_time_limit_; }

    // Outputs.
    Output* lookup_output(int32_t index) const; // "output out of range" / "output not open"
    int32_t open_silent_output(double sample_rate);
    int32_t open_offline_output(double sample_rate, int32_t channels);
    void close_output(int32_t index, Unlock* unlock);
    int64_t output_ticks(int32_t index) const;
    // Runs one round of an offline output into `block` (frames x channels floats).
    void render_into(int32_t index, float* block, uint32_t frames);
    int32_t output_channels(int32_t index) const;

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
    std::atomic<int64_t> queue_full{0};
    std::atomic<int64_t> stop_all_total{0};

  private:
    void reset_voice(int32_t v);
    void release_output_voices(Output* out);
    void cleanup_loop();
    bool is_created(int32_t v) const;

    std::thread cleanup_thread_;
    std::atomic<bool> cleanup_stop_{false};
    double driver_time_limit_ = 3.0;
    double init_seconds_ = 0.0;
    bool pa_ready_ = false;
    bool rounds_stuck_ = false;
    int32_t kept_voices_ = 0;
    bool closing_ = false;
    bool close_result_ = true;
};

} // namespace cv
