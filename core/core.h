// The voices and the outputs that need no card: the state every round reads, and the calls that
// change it. Card outputs, the fast lane and the engine that composes them are built on it.
//
// Unless said otherwise: Python threads under the interpreter lock, which is kept; nothing here
// waits for the audio side. Index errors are std::out_of_range ("output out of range", "voice
// out of range"), state errors std::runtime_error ("output not open", "voice not created").
#pragma once
#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

#include "buffers/reclaim.h"
#include "core/command.h"
#include "core/event.h"
#include "core/output.h"
#include "core/voice_table.h"

namespace cv {

class Buffer;
class Unlock;
struct RoundContext;

class Core {
  public:
    Core();
    // Closes the outputs without a card that are still open. Card outputs are the engine's:
    // it closes them before this runs.
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // --- outputs ---
    Output* lookup_output(int32_t index) const;
    // Any thread, lock-free: this core's record in slot `index` (0 to MAX_OUTPUTS - 1), open
    // or not, or null. Never reads another engine's record, which its own threads may free.
    // Sequentially consistent, as output_at, so that a SlotReadScope taken before it is seen by
    // the freeing side (a plain load on x86).
    Output* own_output(int32_t index) const {
        return outputs_[index].load(std::memory_order_seq_cst);
    }
    int32_t open_silent_output(double sample_rate);
    int32_t open_offline_output(double sample_rate, int32_t channels);
    // A mute or offline output whose close the caller has claimed: its thread joined (lock
    // released meanwhile), its voices let go, its slot emptied. Never throws.
    void close_output_without_card(Output& out, Unlock* unlock);
    int64_t output_ticks(int32_t index) const;
    // The output frame at which its next round begins: the clock that at_frame names.
    int64_t output_frame(int32_t index) const;
    // Runs one round of an offline output into `block` (frames x channels floats).
    void render_into(int32_t index, float* block, uint32_t frames);
    int32_t offline_channels(int32_t index) const; // the errors of render for other kinds
    StatsSnapshot output_stats(int32_t index) const;
    // Any kind of output. The gain asked for is reported at once; the round takes it.
    void set_output_gain(int32_t index, float gain, int64_t ramp);
    float output_gain(int32_t index) const;
    OutputLevels output_levels(int32_t index) const;
    void reset_output_stats(int32_t index);
    std::vector<LateRecord> late_events(int32_t index);
    std::vector<LatencyRecord> latency_records(int32_t index);

    // --- voices ---
    int32_t new_voice(int32_t output, int32_t pair);
    void free_voice(int32_t voice);
    void check_voice(int32_t voice) const;
    VoiceState voice_state(int32_t voice) const;
    VoiceFade voice_fade(int32_t voice) const;
    uint32_t voice_generation(int32_t voice) const;
    int32_t voices_in_use() const;
    void set_voice_limit(int32_t limit);
    // Each pushes one command (fields in core/command.h) into the voice's output ring and
    // returns the push's result. set_buffer and free_voice throw "coda piena" instead.
    void set_buffer(int32_t voice, std::shared_ptr<Buffer> buffer, bool keep);
    bool set_loop(int32_t voice, bool enabled, int64_t start, int64_t end);
    bool set_position(int32_t voice, int64_t frame);
    bool hold_until(int32_t voice, int64_t frame);
    bool set_fades(int32_t voice, int64_t start_frames, int64_t stop_frames);
    // `at_frame`: the output frame at which it takes effect (-1: the next round; a frame that
    // has passed: at once).
    bool play(int32_t voice, int64_t seq, int64_t goto_rem, int64_t goto_total, int64_t basis,
              int64_t at_frame = -1);
    bool stop(int32_t voice, int64_t fade, bool urgent, int64_t at_frame = -1);
    bool pause(int32_t voice, int64_t fade);
    bool cancel_fade(int32_t voice);
    bool set_gain(int32_t voice, float gain, int64_t ramp);
    bool set_mono(int32_t voice, bool on);
    bool set_go_to(int32_t voice, bool armed, int64_t marker, int32_t target, int64_t fade,
                   uint32_t target_gen); // "target voice out of range" above 4095

    // --- stop-alls, master gain and events: any thread, lock-free ---
    bool stop_all(int32_t output, int64_t fade);
    StopAllState stop_all_state(int32_t output) const; // (0, 0) for another engine's output
    int64_t stop_all_total() const { return stop_all_total_.load(std::memory_order_acquire); }
    int64_t queue_full() const { return queue_full_.load(std::memory_order_relaxed); }
    void count_stop_all(); // a stop-all of every output (the fast lane's "stopall")
    void set_master_gain(float gain);
    float master_gain() const { return master_gain_.load(std::memory_order_relaxed); }
    // The only reader of the event rings: every event waiting, output by output.
    std::vector<PolledEvent> poll_events();

    // Any thread, lock-free: the command into its voice's output ring, stamped against
    // stop-alls. False when the ring is full (counted) or the voice has no output.
    bool push(Command cmd, int64_t stop_all_basis);

    // --- what the layers above use ---
    // Lets go of every voice of an output whose rounds have stopped, or takes them out of use
    // while a round may still be inside them (returns how many, marked in `kept`); those are
    // let go by release_kept_voices once that round has left. Control threads.
    void release_output_voices(const Output& out);
    int32_t keep_out_output_voices(const Output& out, std::bitset<MAX_VOICES>& kept);
    void release_kept_voices(const std::bitset<MAX_VOICES>& kept);
    // Control threads: frees the buffer references no round can read any more.
    void collect_buffers() { buffer_release_.collect(); }
    // Engine close, once no round can run: drops every voice's buffer reference.
    void drop_buffer_refs();

    // --- the rounds' view (audio threads of this core's outputs) ---
    VoiceTable& voices() { return voices_; }
    const VoiceTable& voices() const { return voices_; }
    // A command a round could not queue (a go-to's start on a full ring). Any thread.
    void count_queue_full() { queue_full_.fetch_add(1, std::memory_order_relaxed); }
#ifdef CV_TEST_HOOKS
    // Test builds only: a mixer that runs instead of the engine's own, read once per round.
    using MixHook = void (*)(RoundContext&, int32_t, float*, int64_t, int32_t);
    void set_mix_hook(MixHook hook) { mix_hook_.store(hook, std::memory_order_release); }
    MixHook mix_hook() const { return mix_hook_.load(std::memory_order_acquire); }
    // Test builds only: a master stage that runs instead of the engine's own.
    using MasterHook = uint64_t (*)(OutputTrim&, float, float*, uint32_t, int32_t);
    void set_master_hook(MasterHook hook) { master_hook_.store(hook, std::memory_order_release); }
    MasterHook master_hook() const { return master_hook_.load(std::memory_order_acquire); }
#endif

  private:
    void push_or_refuse(const Command& cmd); // "coda piena"
    friend Output* allocate_output(Core*, OutputKind, double, const std::string&, bool);
    friend void empty_slot(Output* out);

    VoiceTable voices_;
    // This core's records by slot: set once a slot is claimed, cleared before it is emptied.
    std::atomic<Output*> outputs_[MAX_OUTPUTS] = {};
    BufferReleaseList buffer_release_; // control threads
    std::atomic<float> master_gain_{1.0f};
    std::atomic<int64_t> queue_full_{0};
    std::atomic<int64_t> stop_all_total_{0};
#ifdef CV_TEST_HOOKS
    std::atomic<MixHook> mix_hook_{nullptr};
    std::atomic<MasterHook> master_hook_{nullptr};
#endif
};

} // namespace cv
