// Mixing one voice into a block, organised in runs: between two events (hold, end, loop wrap,
// go-to marker, end fade start, buffer block boundary, fade or ramp end) every frame follows
// the same formula, so the stretch goes to a tight loop that the compiler vectorises.
#include <algorithm>
#include <climits>
#include <cmath>

#include "buffers/buffer.h"
#include "core/core.h"
#include "core/mix_kernel.h"
#include "core/run_queue.h"
#include "core/voice_processing.h"
#include "core/voice_transitions.h"

namespace cv {

namespace {

// Fades or ramps longer than 2^31 frames (half a day) take this frame-by-frame path.
void mix_run_wide(Voice& s, const float* src, float* dst, int32_t stride, int64_t n, float& peak) {
    for (int64_t k = 0; k < n; ++k) {
        float w = 1.0f;
        if (s.fade_in_left > 0) {
            w = 1.0f - float(s.fade_in_left) / float(s.fade_in_total);
            --s.fade_in_left;
        }
        if (s.fade_out_left > 0) {
            w = w * float(s.fade_out_left) / float(s.fade_out_total);
            --s.fade_out_left;
        }
        float g;
        if (s.ramp_left > 0) {
            g = s.gain_from + float(s.ramp_total - s.ramp_left) * (s.gain_target - s.gain_from) /
                                  float(s.ramp_total);
            --s.ramp_left;
            s.gain = s.ramp_left > 0 ? g : s.gain_target;
        } else {
            g = s.gain;
        }
        float l = src[2 * k] * g * w;
        float r = src[2 * k + 1] * g * w;
        if (s.mono)
            l = r = (l + r) * 0.5f;
        dst[k * stride] += l;
        dst[k * stride + 1] += r;
        // The level ignores a NaN sample: max(peak, NaN) keeps peak.
        peak = std::max(std::max(peak, std::fabs(l)), std::fabs(r));
    }
}

// The kernel's counters run up to eight frames past a run's end: keep them clear of overflow.
bool fits32(int64_t v) { return v <= INT32_MAX - 16; }

// One run of n frames; advances the voice's counters exactly as n single frames would. The
// samples may be added later (see RunQueue): nothing in the voice's state depends on them.
void mix_stretch(RunQueue& q, Voice& s, const float* src, float* dst, int32_t stride, int64_t n) {
    if (!fits32(s.fade_in_total) || !fits32(s.fade_out_total) || !fits32(s.ramp_total)) {
        flush_runs(q); // this one writes the block at once, after what waits
        mix_run_wide(s, src, dst, stride, n, s.mix_peak);
        return;
    }
    const bool fi = s.fade_in_left > 0, fo = s.fade_out_left > 0, ra = s.ramp_left > 0;
    RunParams& p = next_run(q);
    p.src = src;
    p.dst = dst;
    p.stride = stride;
    p.frames = int32_t(n);
    p.fade_in_left = int32_t(s.fade_in_left);
    p.fade_in_total = int32_t(s.fade_in_total);
    p.fade_out_left = int32_t(s.fade_out_left);
    p.fade_out_total = int32_t(s.fade_out_total);
    p.ramp_left = int32_t(s.ramp_left);
    p.ramp_total = int32_t(s.ramp_total);
    p.gain_from = s.gain_from;
    p.gain_target = s.gain_target;
    p.gain = s.gain;
    p.peak = 0.0f;
    queue_run(q, s, fi, fo, ra, s.mono);
    if (fi)
        s.fade_in_left -= n;
    if (fo)
        s.fade_out_left -= n;
    if (ra) {
        s.ramp_left -= n;
        // The gain holds the last ramp value while the ramp runs, the target once it ends.
        s.gain = s.ramp_left > 0
                     ? s.gain_from + float(s.ramp_total - s.ramp_left - 1) *
                                         (s.gain_target - s.gain_from) / float(s.ramp_total)
                     : s.gain_target;
    }
}

} // namespace

void mix_voice(RoundContext& ctx, int32_t v, float* block, int64_t n_frames, int32_t channels) {
    Core& e = ctx.core;
    Voice& s = e.voices()[v];
    if (!s.buffer) {
        s.active = false;
        return;
    }
    const Buffer::View view = s.buffer->read();
    const int64_t A = view.frames;
    const bool K = view.complete;
    float* out = block + 2 * e.voices().pair[v].load(std::memory_order_relaxed);
    int64_t i = std::min(n_frames, s.start_offset);
    s.start_offset = 0;
    s.starved = false;
    s.mix_peak = 0.0f;

    while (i < n_frames) {
        if (s.hold_frame >= 0) {
            if (!K && A - s.hold_frame < n_frames - i) // A, hold_frame >= 0: cannot overflow
                break;
            s.position = std::min(A, s.hold_frame);
            s.hold_frame = -1;
        }
        const bool end_known = K || (s.loop_end >= 0 && s.loop_end <= A);
        const int64_t end = s.loop_end < 0 ? A : std::min(s.loop_end, A);
        if (s.position >= end) {
            if (!end_known) {
                s.starved = true;
                ctx.out.stats.starved_frames.fetch_add(n_frames - i, std::memory_order_relaxed);
                break;
            }
            if (!s.loop_on || s.loop_start >= end) {
                end_voice(ctx, v, i);
                break;
            }
            s.position = s.loop_start;
        }
        const bool marker_live = s.goto_armed && !s.goto_fired && s.goto_marker >= 0 &&
                                 s.fade_out_left == 0 && !s.goto_fading &&
                                 !(s.loop_on && end_known);
        if (marker_live && s.position >= s.goto_marker)
            fire_goto(ctx, v, i, true);
        const bool end_fade_live = s.fade_out_left == 0 && s.fade_out_frames > 0 && end_known &&
                                   (!s.loop_on || end <= s.loop_start);
        if (end_fade_live) {
            const int64_t r = end - s.position;
            if (r > 0 && r <= s.fade_out_frames)
                begin_fade_out(s, r, R_END);
        }

        // The longest stretch in which none of the checks above can change its answer.
        int64_t run = std::min<int64_t>(n_frames - i, end - s.position);
        if (marker_live && !s.goto_fired && s.goto_marker > s.position)
            run = std::min(run, s.goto_marker - s.position);
        if (end_fade_live && s.fade_out_left == 0)
            run = std::min(run, end - s.position - s.fade_out_frames);
        run = std::min(run, BLOCK_FRAMES - (s.position & (BLOCK_FRAMES - 1)));
        if (s.fade_in_left > 0)
            run = std::min(run, s.fade_in_left);
        if (s.fade_out_left > 0)
            run = std::min(run, s.fade_out_left);
        if (s.ramp_left > 0)
            run = std::min(run, s.ramp_left);
        run = std::min<int64_t>(run, int64_t(1) << 30);

        const bool fading_out = s.fade_out_left > 0;
        mix_stretch(ctx.runs, s, view.frame(s.position), out + i * channels, channels, run);
        s.position += run;
        i += run;

        if (fading_out && s.fade_out_left == 0) {
            finish_fade(ctx, v, i);
            break;
        }
    }
    publish_level(ctx.runs, s);
}

} // namespace cv
