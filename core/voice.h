// One voice: a playing instance of a Buffer on one channel pair of one output.
#pragma once
#include <atomic>
#include <cstdint>

namespace cv {

class Buffer;

// The largest gain a voice takes, 2^64 (+385 dB): every sample louder than about 5e-20 clips
// at it already. Up to it a ramp's arithmetic (frames done x gain difference) stays finite
// for any ramp length, so no gain, not even an infinite one, turns silence into NaN.
inline constexpr float MAX_GAIN = 18446744073709551616.0f;

// Written only by the round of the voice's output (and by construction and output close).
struct Voice {
    Buffer* buffer = nullptr;
    int64_t position = 0;
    int64_t hold_frame = -1;
    bool active = false;
    bool loop_on = false;
    int64_t loop_start = 0;
    int64_t loop_end = -1;
    int64_t fade_in_frames = 0;
    int64_t fade_out_frames = 0;
    int64_t fade_in_left = 0;
    int64_t fade_in_total = 0;
    int64_t fade_out_left = 0;
    int64_t fade_out_total = 0;
    int64_t fade_out_from = 0;
    int32_t fade_reason = 0;
    float gain = 1.0f;
    float gain_target = 1.0f;
    float gain_from = 1.0f;
    int64_t ramp_left = 0;
    int64_t ramp_total = 0;
    bool mono = false;
    bool goto_armed = false;
    bool goto_fired = false;
    bool goto_fading = false;
    int64_t goto_marker = 0;
    int64_t goto_fade = 0;
    int32_t goto_target = -1;
    int32_t goto_target_gen = 0;
    bool paused = false;
    int64_t start_offset = 0;
    int64_t seq = 0;
    int64_t mixed_round = 0;
    bool starved = false;
    float mix_peak = 0.0f; // the level of the mix under way, published when it is over
    // The mix's plan, carried from round to round: for the next plan_left frames from
    // `position` nothing can happen (no end, wrap, marker, fade start or end, ramp end or block
    // boundary), so a round inside them mixes one run from plan_src and checks nothing. Made
    // only on a complete buffer and tied to its table; every change of the voice's state
    // clears it, and a round that finds it short plans again.
    int64_t plan_left = 0;
    const float* plan_src = nullptr;
    const void* plan_table = nullptr;
    // Where the round publishes this voice's state for Python.
    std::atomic<int64_t>* pub_position = nullptr;
    std::atomic<float>* pub_level = nullptr;
    std::atomic<uint32_t>* pub_flags = nullptr;
};

} // namespace cv
