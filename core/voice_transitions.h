// The changes of a voice's playback state, each written once and used wherever it happens.
#pragma once
#include <cstdint>

#include "core/voice.h"

namespace cv {

struct RoundContext;

// All below: the audio thread of the voice's output only (or its close). No lock, no allocation.

// A play of an inactive voice: active from where it stands, with its fade-in. No event.
void start_voice(Voice& s);
// Another voice's go-to starts voice `v` at block frame `offset`: from its loop start, with its
// fade-in; posts EV_STARTED_BY_GOTO with `source`. Nothing for a voice without a buffer.
void start_by_goto(RoundContext& ctx, int32_t v, int64_t offset, int32_t source);
// A fade-out over `frames` frames from the current position, for `reason` (R_*).
void begin_fade_out(Voice& s, int64_t frames, int32_t reason);
// No fade-in or fade-out under way any more.
void drop_fades(Voice& s);
// Inactive and rewound to the loop start, with no fade, hold, pause or go-to fade left.
void come_to_rest(Voice& s);
// Inactive where its pause began, to resume from there; a hold stays set.
void come_to_pause(Voice& s);
// The fade-out reached silence at block frame `frame`: an end fade ends the voice there;
// any other comes to rest (or to its pause) and posts EV_FADE_DONE with its reason.
void finish_fade(RoundContext& ctx, int32_t v, int64_t frame);

} // namespace cv
