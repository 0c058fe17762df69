// The audio round: one block of interleaved float samples for one output.
#pragma once
#include <cstdint>

namespace cv {

class Core;
struct Output;

// Timing that a sound card hands its callback; absent for outputs without a card.
struct RoundTime {
    double current_time;
    double dac_time;
    // The device's frame clock at the block's first frame, shared by every output the device
    // drives; -1 when the device keeps none (the output then counts its own frames).
    int64_t device_frame = -1;
};

inline constexpr unsigned long OUTPUT_UNDERFLOW_FLAG = 4;

// Audio thread of the output (one round at a time per output). No lock, no allocation,
// no Python. `block` holds frames x channels floats. Returns 0.
int run_round(Core& engine, Output& out, float* block, uint32_t frames, const RoundTime* time,
              unsigned long status_flags);

} // namespace cv
