/*
 * Mixes one voice's round into interleaved `block`, adding to what it holds.
 */
#pragma once
#include <cstdint>

#include "core/voice_processing.h"

namespace cv {

void reference_mix_voice(RoundContext& ctx, int32_t voice, float* block, int64_t frames,
                         int32_t channels);

} // namespace cv
