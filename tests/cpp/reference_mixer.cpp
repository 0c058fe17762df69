// The voice mix written frame by frame, exactly as the behaviour is described: the yardstick the
// engine's run-based mixer must match bit for bit. Every change of this voice's state is written
// out here again rather than borrowed from the engine; only the go-to's effect on its target
// (checks, start by go-to, relay) and event posting are the engine's.
#include "tests/cpp/reference_mixer.h"

#include <algorithm>
#include <cmath>

#include "buffers/buffer.h"
#include "core/core.h"

namespace cv {

namespace {

// The go-to still waiting fires here unless a stop or pause fade is in progress: a voice that runs
// out of frames during such a fade ends without it. This test reads the fade fields, so it has to
// come before they are cleared.
void end_here(RoundContext& ctx, int32_t v, Voice& s, int64_t frame) {
    if (s.goto_armed && !s.goto_fired && (s.fade_out_left == 0 || s.fade_reason == R_END))
        fire_goto(ctx, v, frame, false);
    // Kept before the rewind to loop_start, so the event reports where the voice ended.
    const int64_t p = s.position;
    s.fade_out_left = s.fade_in_left = 0;
    s.fade_reason = 0;
    s.goto_fading = false;
    s.paused = false;
    s.position = s.loop_start;
    s.active = false;
    s.hold_frame = -1;
    post_event(ctx.core, ctx.out, v, EV_ENDED, p);
}

} // namespace

// Adds one voice into the block. Each pass settles the position first (hold, then end or loop,
// then go-to, then end fade) and only then mixes one frame, so every decision falls on an exact
// frame.
void reference_mix_voice(RoundContext& ctx, int32_t v, float* block, int64_t n_frames,
                         int32_t channels) {
    Core& e = ctx.core;
    Voice& s = e.voices()[v];
    if (!s.buffer) {
        s.active = false;
        return;
    }
    // Read once: the frame count and completeness stay fixed for the block, even if frames are
    // appended meanwhile.
    const Buffer::View view = s.buffer->read();
    const int64_t A = view.frames;
    const bool K = view.complete;
    const int32_t P = e.voices().pair[v].load(std::memory_order_relaxed);
    // With pair 1 in a 4-channel block, frame i lands on samples 4i + 2 and 4i + 3.
    float* out = block + 2 * P;
    int64_t i = std::min(n_frames, s.start_offset);
    s.start_offset = 0;
    s.starved = false;
    float peak = 0.0f;

    while (i < n_frames) {
        if (s.hold_frame >= 0) {
            // A held voice waits until the written frames cover the rest of the block. With 1000
            // written, a hold at 900 and 256 to mix, 100 < 256 keeps it held. A complete buffer
            // lifts the hold regardless.
            if (!K && A - s.hold_frame < n_frames - i) // A, hold_frame >= 0: cannot overflow
                break;
            s.position = std::min(A, s.hold_frame);
            s.hold_frame = -1;
        }
        // A loop end inside the written frames is final even while the buffer still grows.
        const bool end_known = K || (s.loop_end >= 0 && s.loop_end <= A);
        const int64_t end = s.loop_end < 0 ? A : std::min(s.loop_end, A);
        if (s.position >= end) {
            // Running dry is not an end: the voice stays active at its position and tries again
            // next block.
            if (!end_known) {
                s.starved = true;
                ctx.out.stats.starved_frames.fetch_add(n_frames - i, std::memory_order_relaxed);
                break;
            }
            // A loop with no frames before its end counts as no loop; wrapping would land at or
            // past the end.
            if (!s.loop_on || s.loop_start >= end) {
                end_here(ctx, v, s, i);
                break;
            }
            s.position = s.loop_start;
        }
        if (s.goto_armed && !s.goto_fired && s.goto_marker >= 0 && s.position >= s.goto_marker &&
            s.fade_out_left == 0 && !s.goto_fading && !(s.loop_on && end_known)) {
            // The source's own side of the go-to, then the engine's for the target.
            s.goto_fired = true;
            if (s.goto_fade > 0) {
                s.fade_out_total = s.fade_out_left = s.goto_fade;
                s.fade_out_from = s.position;
                s.fade_reason = R_GOTO;
                s.goto_fading = true;
            }
            fire_goto(ctx, v, i, false);
        }
        // Comes after the go-to, whose fade therefore wins. The length is what remains: with an
        // end at 1000 and 100 fade frames it starts at 900, but a voice entering at 970 fades over
        // 30.
        if (s.fade_out_left == 0 && s.fade_out_frames > 0 && end_known &&
            (!s.loop_on || end <= s.loop_start)) {
            const int64_t r = end - s.position;
            if (r > 0 && r <= s.fade_out_frames) {
                s.fade_out_total = s.fade_out_left = r;
                s.fade_out_from = s.position;
                s.fade_reason = R_END;
            }
        }
        const float* fr = view.frame(s.position);
        float L = fr[0], R = fr[1];
        float w = 1.0f;
        if (s.fade_in_left > 0) {
            // Over 4 frames the fade-in weighs 0, 0.25, 0.5, 0.75, the fade-out below 1, 0.75,
            // 0.5, 0.25. Both may run at once and multiply.
            w = 1.0f - float(s.fade_in_left) / float(s.fade_in_total);
            --s.fade_in_left;
        }
        bool fade_done = false;
        if (s.fade_out_left > 0) {
            w = w * float(s.fade_out_left) / float(s.fade_out_total);
            --s.fade_out_left;
            fade_done = s.fade_out_left == 0;
        }
        float g;
        if (s.ramp_left > 0) {
            g = s.gain_from + float(s.ramp_total - s.ramp_left) * (s.gain_target - s.gain_from) /
                                  float(s.ramp_total);
            --s.ramp_left;
            // The last step stores the target itself, so no rounding error stays in the gain.
            s.gain = s.ramp_left > 0 ? g : s.gain_target;
        } else {
            g = s.gain;
        }
        L = L * g * w;
        R = R * g * w;
        if (s.mono)
            L = R = (L + R) * 0.5f;
        out[i * channels] += L;
        out[i * channels + 1] += R;
        ++s.position;
        peak =
            std::max(std::max(peak, std::fabs(L)), std::fabs(R)); // a NaN sample counts for nothing
        ++i;
        // i already points past the last mixed frame, so the end is stamped there, possibly at
        // n_frames.
        if (fade_done) {
            if (s.fade_reason == R_END) {
                end_here(ctx, v, s, i);
                break;
            }
            s.active = false;
            s.fade_out_left = s.fade_in_left = 0;
            s.goto_fading = false;
            s.paused = s.fade_reason == R_PAUSE;
            if (s.fade_reason == R_PAUSE) {
                // A pause returns to where its fade began, so the faded frames play again on
                // resuming.
                s.position = s.fade_out_from;
            } else {
                s.hold_frame = -1;
                s.position = s.loop_start;
            }
            post_event(ctx.core, ctx.out, v, EV_FADE_DONE,
                       s.fade_reason == 0 ? R_STOP : s.fade_reason);
            break;
        }
    }
    s.pub_level->store(peak, std::memory_order_relaxed);
}

// Returns a mask with one bit per channel pair that had a sample out of range or NaN: channel 5
// sets bit 2. The ramp steps once per frame, so all channels of a frame share one gain.
uint64_t reference_master_stage(OutputTrim& trim, float master, float* block, uint32_t frames,
                                int32_t channels) {
    uint64_t mask = 0;
    for (uint32_t f = 0; f < frames; ++f) {
        float t;
        if (trim.ramp_left > 0) {
            t = trim.from + float(trim.ramp_total - trim.ramp_left) * (trim.target - trim.from) /
                                float(trim.ramp_total);
            --trim.ramp_left;
            trim.gain = trim.ramp_left > 0 ? t : trim.target;
        } else {
            t = trim.gain;
        }
        const float g = master * t;
        for (int32_t c = 0; c < channels; ++c) {
            float& x = block[size_t(f) * size_t(channels) + size_t(c)];
            const float v = x * g;
            // Exactly 1.0 or -1.0 passes unmarked; v != v holds only for NaN, which becomes
            // silence.
            if (v > 1.0f || v < -1.0f || v != v) {
                x = v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : 0.0f;
                mask |= uint64_t(1) << (c / 2);
            } else {
                x = v;
            }
        }
    }
    return mask;
}

} // namespace cv
