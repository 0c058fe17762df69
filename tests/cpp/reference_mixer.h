#pragma once
#include <cstdint>

#include "core/master_stage.h"
#include "core/voice_processing.h"

namespace cv {

void reference_mix_voice(RoundContext& ctx, int32_t voice, float* block, int64_t frames,
                         int32_t channels);

// The master gain and the output's gain, sample by sample, with its ramp and the clamp.
uint64_t reference_master_stage(OutputTrim& trim, float master, float* block, uint32_t frames,
                                int32_t channels);

} // namespace cv
