/*
 * Moves a voice between playing, fading, paused and resting by rewriting its record in place. The
 * reason stored by begin_fade_out later decides in finish_fade whether the voice ends, pauses or
 * rests. Events are posted after the record has changed.
 */
#include "core/voice_transitions.h"

#include "core/core.h"
#include "core/voice_processing.h"

namespace cv {

// Leaves position and hold_frame alone, so a paused voice resumes where it stood.
void start_voice(Voice& s) {
    s.plan_left = 0;
    s.active = true;
    s.fade_in_left = s.fade_in_total = 0;
    s.fade_out_left = s.fade_out_total = 0;
    s.fade_reason = R_NONE;
    s.goto_fired = s.goto_fading = false;
    s.paused = false;
    s.start_offset = 0;
    if (s.fade_in_frames > 0)
        s.fade_in_total = s.fade_in_left = s.fade_in_frames;
}

void start_by_goto(RoundContext& ctx, int32_t v, int64_t offset, int32_t source) {
    Voice& s = ctx.core.voices()[v];
    if (!s.buffer)
        return;
    s.position = s.loop_start;
    s.hold_frame = -1;
    start_voice(s);
    // Set after start_voice, which zeroes it.
    s.start_offset = offset;
    post_event(ctx.core, ctx.out, v, EV_STARTED_BY_GOTO, source);
}

void begin_fade_out(Voice& s, int64_t frames, int32_t reason) {
    s.plan_left = 0;
    s.fade_out_total = s.fade_out_left = frames;
    s.fade_out_from = s.position;
    s.fade_reason = reason;
}

void drop_fades(Voice& s) {
    s.plan_left = 0;
    s.fade_out_left = s.fade_in_left = 0;
    s.fade_reason = R_NONE;
}

void come_to_rest(Voice& s) {
    s.plan_left = 0;
    drop_fades(s);
    s.active = false;
    s.goto_fading = false;
    s.paused = false;
    s.hold_frame = -1;
    s.position = s.loop_start;
}

void come_to_pause(Voice& s) {
    s.plan_left = 0;
    drop_fades(s);
    s.active = false;
    s.goto_fading = false;
    s.paused = true;
    // Rewinds over the fade: a 480-frame pause fade begun at 1000 resumes at 1000. drop_fades
    // keeps fade_out_from, so it is still valid here.
    s.position = s.fade_out_from;
}

void finish_fade(RoundContext& ctx, int32_t v, int64_t frame) {
    Voice& s = ctx.core.voices()[v];
    if (s.fade_reason == R_END) {
        end_voice(ctx, v, frame);
        return;
    }
    // Copied first because both branches reset fade_reason to R_NONE; a fade without a reason
    // counts as R_STOP.
    const int32_t reason = s.fade_reason == R_NONE ? R_STOP : s.fade_reason;
    if (reason == R_PAUSE)
        come_to_pause(s);
    else
        come_to_rest(s);
    post_event(ctx.core, ctx.out, v, EV_FADE_DONE, reason);
}

} // namespace cv
