// The operations Python drives voices with, part of the engine (engine/engine.h).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/event.h"
#include "engine/output.h"

namespace cv {

class Buffer;
class Engine;

// Python threads under the interpreter lock, which is kept; none waits for the audio side.
// Each voice method checks the voice ("voice out of range" / "voice not created"), pushes one
// command into its output's ring (fields in engine/command.h) and returns the push's result:
// false when the ring is full (counted in queue_full) or the voice has no output.
class VoiceControl {
  public:
    void set_buffer(int32_t voice, std::shared_ptr<Buffer> buffer, bool keep); // "coda piena"
    bool set_loop(int32_t voice, bool enabled, int64_t start, int64_t end);
    bool set_position(int32_t voice, int64_t frame);
    bool hold_until(int32_t voice, int64_t frame);
    bool set_fades(int32_t voice, int64_t start_frames, int64_t stop_frames);
    bool play(int32_t voice, int64_t seq, int64_t goto_rem, int64_t goto_total, int64_t basis);
    bool stop(int32_t voice, int64_t fade, bool urgent);
    bool pause(int32_t voice, int64_t fade);
    bool cancel_fade(int32_t voice);
    bool set_gain(int32_t voice, float gain, int64_t ramp);
    bool set_mono(int32_t voice, bool on);
    bool set_go_to(int32_t voice, bool armed, int64_t marker, int32_t target, int64_t fade,
                   uint32_t target_gen); // "target voice out of range" above 4095

    // Any thread, lock-free: counters, not commands; each output acts in its next round.
    bool stop_all(int32_t output, int64_t fade);
    StopAllState stop_all_state(int32_t output) const; // (0, 0) for another engine's output
    int64_t stop_all_total_count() const;
    void set_master_gain(float gain); // any thread
    float get_master_gain() const;    // any thread
    // The only reader of the event rings: every event waiting, output by output.
    std::vector<PolledEvent> poll_events();

  private:
    Engine& engine();
    const Engine& engine() const;
};

} // namespace cv
