// The inner loop of the voice mix: one run of frames with no event inside it.
//
// Each frame uses the same float operations in the same order as the frame-by-frame
// description (fade-in, then fade-out, then gain, then mono), so the results are exact;
// only the bookkeeping between frames is hoisted out. Counters are 32-bit so the compiler
// can vectorise the int-to-float conversions; the caller falls back to 64-bit for longer fades.
#pragma once
#include <cmath>
#include <cstdint>

// The mix kernels and the benchmark's yardsticks are built for AVX2 and for the x86-64
// baseline, picked when the program loads. Sanitizer builds keep the baseline only.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define CV_MIX_TARGETS __attribute__((target_clones("avx2", "default")))
#else
#define CV_MIX_TARGETS
#endif

namespace cv {

struct RunParams {
    const float* src; // interleaved left/right frames of the buffer
    float* dst;       // the voice's left channel in the block
    int32_t stride;   // floats per block frame
    int32_t frames;   // length of the run
    // Fade-in: w = 1 - left/total, left counting down from fade_in_left.
    int32_t fade_in_left, fade_in_total;
    // Fade-out: w = w * left / total.
    int32_t fade_out_left, fade_out_total;
    // Gain ramp: g = from + (total - left) * (target - from) / total.
    int32_t ramp_left, ramp_total;
    float gain_from, gain_target;
    float gain; // constant gain when no ramp runs
    float peak; // in: peak so far; out: peak after the run
};

// How many runs `mix_run_group` mixes in one pass over their frames.
inline constexpr int MIX_GROUP = 4;

// Audio thread, both. No allocation, no lock.
void mix_run(RunParams& p, bool fade_in, bool fade_out, bool ramp, bool mono);
// MIX_GROUP runs without fades or ramps, all over the same frames of the block (same `dst`,
// `frames`, `stride`) and all mono or none: one pass, each sample loaded and stored once and
// summed over the runs in their order, so the block is bit for bit what one run after the
// other gives.
void mix_run_group(RunParams* const* ps, bool mono);

} // namespace cv
