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
#include "crash/stage_marker.h"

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

bool fits_kernels(const Voice& s) {
    return fits32(s.fade_in_total) && fits32(s.fade_out_total) && fits32(s.ramp_total);
}

// One run of n frames for the 32-bit kernels; advances the voice's counters exactly as n single
// frames would. The samples may be added later (see RunQueue): nothing in the voice's state
// depends on them.
[[gnu::always_inline]] inline void queue_stretch(RunQueue& q, Voice& s, const float* src,
                                                 float* dst, int32_t stride, int64_t n) {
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

void mix_stretch(RunQueue& q, Voice& s, const float* src, float* dst, int32_t stride, int64_t n) {
    if (!fits_kernels(s)) {
        flush_runs(q); // this one writes the block at once, after what waits
        mix_run_wide(s, src, dst, stride, n, s.mix_peak);
        return;
    }
    queue_stretch(q, s, src, dst, stride, n);
}

// The whole round inside the voice's plan: one run, nothing to check. Plans are made only for
// the 32-bit kernels.
[[gnu::always_inline]] inline void mix_planned(RoundContext& ctx, int32_t v, Voice& s, float* out,
                                               int64_t n, int32_t channels) {
    s.starved = false;
    s.mix_peak = 0.0f;
    const bool fading_out = s.fade_out_left > 0;
    queue_stretch(ctx.runs, s, s.plan_src, out, channels, n);
    s.position += n;
    s.plan_left -= n;
    s.plan_src += 2 * n;
    if (fading_out && s.fade_out_left == 0) // the plan ended with the fade: left is 0 now
        finish_fade(ctx, v, n);
    publish_level(ctx.runs, s);
}

// The round of a voice outside its plan: every check, run by run, and a new plan.
[[gnu::noinline]] void plan_and_mix(RoundContext& ctx, int32_t v, Voice& s, float* out,
                                    int64_t n_frames, int32_t channels) {
    s.plan_left = 0;
    const Buffer::View view = s.buffer->read();
    const int64_t A = view.frames;
    const bool K = view.complete;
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

        // The longest stretch in which none of the checks above can change its answer; what
        // this round leaves of it is the plan of the rounds after it.
        int64_t span = end - s.position;
        if (marker_live && !s.goto_fired && s.goto_marker > s.position)
            span = std::min(span, s.goto_marker - s.position);
        if (end_fade_live && s.fade_out_left == 0)
            span = std::min(span, end - s.position - s.fade_out_frames);
        span = std::min(span, BLOCK_FRAMES - (s.position & (BLOCK_FRAMES - 1)));
        if (s.fade_in_left > 0)
            span = std::min(span, s.fade_in_left);
        if (s.fade_out_left > 0)
            span = std::min(span, s.fade_out_left);
        if (s.ramp_left > 0)
            span = std::min(span, s.ramp_left);
        span = std::min<int64_t>(span, int64_t(1) << 30);
        const int64_t run = std::min(n_frames - i, span);

        const bool fading_out = s.fade_out_left > 0;
        const float* src = view.frame(s.position);
        mix_stretch(ctx.runs, s, src, out + i * channels, channels, run);
        s.position += run;
        i += run;
        // Only a complete buffer's frames stay put: a growing one plans every round.
        s.plan_left = K && fits_kernels(s) ? span - run : 0;
        s.plan_src = src + 2 * run;
        s.plan_table = view.table;

        if (fading_out && s.fade_out_left == 0) {
            finish_fade(ctx, v, i);
            break;
        }
    }
    publish_level(ctx.runs, s);
}

// Fetches the samples of frames [p, p + n) of the voice's buffer, as lines of 64 bytes: a
// stream prefetcher only joins after a few misses, and a round with many voices would then wait
// on memory for each one in turn.
[[gnu::always_inline]] inline void warm_samples(const float* src, int64_t n) {
    const char* line = reinterpret_cast<const char*>(src);
    const char* const last = line + 8 * n;
    for (; line + 448 < last; line += 512)
        for (int k = 0; k < 512; k += 64) // unrolled by the compiler: a prefetch per line
            __builtin_prefetch(line + k);
    for (; line < last; line += 64)
        __builtin_prefetch(line);
}

} // namespace

// The record, the buffer and the samples of the voices a few places ahead form a chain of
// pointers that no hardware prefetcher can follow, so each step reads only what an earlier step
// fetched. A planned voice holds the address of its samples; one without a plan needs its
// buffer's table and block pointer first. The list holds only this output's voices, whose
// records this round alone writes.
[[gnu::always_inline]] inline void warm_ahead(const Core& e, const int32_t* order, int32_t i,
                                              int32_t count, uint32_t frames) {
    // As far ahead as a short period's voices need to cover a miss to memory each.
    if (i + 10 < count) {
        const char* rec = reinterpret_cast<const char*>(&e.voices()[order[i + 10]]);
        for (size_t off = 0; off < sizeof(Voice); off += 64)
            __builtin_prefetch(rec + off);
    }
    if (i + 6 < count) {
        const Voice& s = e.voices()[order[i + 6]];
        if (s.buffer) {
            __builtin_prefetch(s.buffer);
            if (s.plan_left == 0)
                __builtin_prefetch(s.buffer->peek_table());
        }
    }
    if (i + 2 >= count)
        return;
    const Voice& s = e.voices()[order[i + 2]];
    if (!s.active || !s.buffer)
        return;
    if (s.plan_left > 0) {
        warm_samples(s.plan_src, std::min<int64_t>(frames, s.plan_left));
        return;
    }
    const Buffer::View view = s.buffer->read();
    const int64_t p = s.position;
    if (p >= 0 && p < view.frames)
        warm_samples(view.frame(p), std::min({int64_t(frames), view.frames - p,
                                              BLOCK_FRAMES - (p & (BLOCK_FRAMES - 1))}));
}

[[gnu::always_inline]] inline void mix_one(RoundContext& ctx, int32_t v, Voice& s, float* block,
                                           int64_t n_frames, int32_t channels) {
    if (!s.buffer) {
        s.active = false;
        return;
    }
    float* out = block + 2 * ctx.core.voices().pair[v].load(std::memory_order_relaxed);
    if (s.plan_left >= n_frames && n_frames > 0 && s.buffer->complete_table() == s.plan_table)
        mix_planned(ctx, v, s, out, n_frames, channels);
    else
        plan_and_mix(ctx, v, s, out, n_frames, channels);
}

void mix_voice(RoundContext& ctx, int32_t v, float* block, int64_t n_frames, int32_t channels) {
    mix_one(ctx, v, ctx.core.voices()[v], block, n_frames, channels);
}

void mix_pass(RoundContext& ctx, const int32_t* order, int32_t count, int pass, float* block,
              uint32_t frames, int32_t channels) {
    Core& e = ctx.core;
    const int64_t n = ctx.round;
#ifdef CV_TEST_HOOKS
    const Core::MixHook mix_hook = e.mix_hook(); // the tests' reference mixer, when set
#endif
    for (int32_t i = 0; i < count; ++i) {
        const int32_t v = order[i];
        Voice& s = e.voices()[v];
        if (!s.active || (pass > 0 && s.mixed_round == n))
            continue;
        if (pass == 0)
            warm_ahead(e, order, i, count, frames);
        s.mixed_round = n;
        marker_set_voice(v);
#ifdef CV_TEST_HOOKS
        if (mix_hook) {
            s.plan_left = 0; // the reference mixer moves the voice without a plan
            mix_hook(ctx, v, block, frames, channels);
            continue;
        }
#endif
        mix_one(ctx, v, s, block, frames, channels);
    }
}

} // namespace cv
