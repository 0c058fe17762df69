#include "core/round.h"

#include <algorithm>
#include <cstring>

#include "base/clock.h"
#include "buffers/buffer.h"
#include "core/core.h"
#include "core/voice_processing.h"
#include "crash/stage_marker.h"

namespace cv {

namespace {

const char* round_label(OutputKind kind) {
    if (kind == OutputKind::card)
        return "audio round of the card";
    if (kind == OutputKind::mute)
        return "audio round of the mute output";
    return "audio round without a card (render)";
}

void carry_out_stop_all(RoundContext& ctx, int64_t level) {
    marker_set_stage("STOP ALL");
    stop_all_output(ctx);
    ctx.out.stop_all_applied = level;
    ctx.out.stop_all_done.store(level, std::memory_order_release);
}

void raise_max(std::atomic<int64_t>& m, int64_t v) {
    if (v > m.load(std::memory_order_relaxed))
        m.store(v, std::memory_order_relaxed);
}

inline uint64_t clamp_sample(float& sample, float gain, size_t channel) {
    float v = sample * gain;
    uint64_t clipped = 0;
    if (v > 1.0f) {
        v = 1.0f;
        clipped = uint64_t(1) << (channel / 2);
    } else if (v < -1.0f) {
        v = -1.0f;
        clipped = uint64_t(1) << (channel / 2);
    } else if (v != v) {
        // A NaN (a decoder fault, infinity times zero) leaves as silence, never as full-scale
        // DC to the loudspeakers; it still counts as a clip, so it shows in the counters.
        v = 0.0f;
        clipped = uint64_t(1) << (channel / 2);
    }
    sample = v;
    return clipped;
}

// Scales every sample, clamps to -1..1 (NaN becomes 0, counted as a clip) and returns the pairs
// that clipped.
// Chunks without a clip take a vectorised path; a chunk that clips is redone sample by sample.
uint64_t apply_master_gain(float* block, size_t samples, size_t channels, float gain) {
    typedef float v4sf __attribute__((vector_size(16))); // the baseline width of every x86-64
    constexpr size_t CHUNK = 32;
    const v4sf g = {gain, gain, gain, gain};
    const v4sf hi = {1, 1, 1, 1}, lo = {-1, -1, -1, -1};
    uint64_t mask = 0;
    size_t k = 0;
    for (; k + CHUNK <= samples; k += CHUNK) {
        v4sf x[CHUNK / 4];
        std::memcpy(x, block + k, sizeof x);
        auto inside = (x[0] * g <= hi) & (x[0] * g >= lo);
        for (size_t j = 0; j < CHUNK / 4; ++j) {
            x[j] = x[j] * g;
            inside &= (x[j] <= hi) & (x[j] >= lo);
        }
        bool all_inside = true;
        for (int lane = 0; lane < 4; ++lane)
            all_inside &= inside[lane] != 0;
        if (all_inside) {
            std::memcpy(block + k, x, sizeof x);
            continue;
        }
        for (size_t j = 0; j < CHUNK; ++j)
            mask |= clamp_sample(block[k + j], gain, (k + j) % channels);
    }
    for (; k < samples; ++k)
        mask |= clamp_sample(block[k], gain, k % channels);
    return mask;
}

} // namespace

int run_round(Core& e, Output& out, float* block, uint32_t frames, const RoundTime* time,
              unsigned long status_flags) {
    const int64_t t0 = now_ns();
    const StageMarker saved = marker_save();
    marker_set(round_label(out.kind), out.index, "start of the round", -1);
    OutputStats& st = out.stats;

    if (status_flags & OUTPUT_UNDERFLOW_FLAG)
        st.underflows.fetch_add(1, std::memory_order_relaxed);
    if (out.reset_interval.exchange(false, std::memory_order_acq_rel))
        out.prev_callback_start = 0;
    if (st.late_threshold.load(std::memory_order_relaxed) == 0 && frames > 0 &&
        out.kind == OutputKind::card)
        st.late_threshold.store(int64_t(double(frames) * 1e9 / out.sample_rate),
                                std::memory_order_relaxed);
    if (out.kind == OutputKind::card && out.prev_callback_start != 0) {
        const int64_t interval = t0 - out.prev_callback_start;
        raise_max(st.max_interval, interval);
        st.interval_hist[std::min<int64_t>(interval / 1000000, HIST_BINS - 1)].fetch_add(
            1, std::memory_order_relaxed);
        const int64_t late = st.late_threshold.load(std::memory_order_relaxed);
        if (late > 0 && interval > late) {
            st.late_callbacks.fetch_add(1, std::memory_order_relaxed);
            st.late.put(LateRecord{t0, interval});
        }
    }
    out.prev_callback_start = t0;
    const double delay = (time && time->dac_time > 0) ? time->dac_time - time->current_time : -1.0;
    const int64_t n = out.rounds.load(std::memory_order_relaxed) + 1;
    RoundContext ctx{e, out, n, t0, delay};

    // Commands, in ring order, kept in order with the stop-all counters by their stamps.
    marker_set_stage("commands");
    Command cmd;
    while (ring_take(out.ring, cmd)) {
        out.last_command_kind.store(int32_t(cmd.kind), std::memory_order_relaxed);
        out.last_command_voice.store(cmd.voice, std::memory_order_relaxed);
        marker_set_voice(cmd.voice);
        if (uint64_t(cmd.stamp) > uint64_t(out.stop_all_applied)) {
            carry_out_stop_all(ctx, cmd.stamp);
            marker_set_stage("commands");
            marker_set_voice(cmd.voice);
        }
        const int64_t requested =
            out.stop_all_count.load(std::memory_order_acquire) + e.stop_all_total();
        if ((cmd.kind == CommandKind::play || cmd.kind == CommandKind::goto_start) &&
            cmd.stamp < requested)
            supersede_command(ctx, cmd);
        else
            apply_command(ctx, cmd);
    }
    out.stop_all_seen = e.stop_all_total();
    const int64_t level = out.stop_all_count.load(std::memory_order_acquire) + out.stop_all_seen;
    if (level > out.stop_all_applied)
        carry_out_stop_all(ctx, level);

    // The voice mix.
    marker_set_stage("voice mix");
    marker_set_voice(-1);
    const int32_t channels = out.channels;
    const size_t samples = size_t(frames) * size_t(channels);
    if (samples)
        std::memset(block, 0, samples * sizeof(float));
    const int32_t me = out.index;
    int32_t* const order = out.mix_order;
    int32_t count = 0;
    e.voices().visit_output(me, [&](int32_t v) { order[count++] = v; });
    // A voice started by a go-to during a pass is mixed by the next one, from its start offset.
    for (int pass = 0; pass < 5; ++pass) {
        const int32_t started = ctx.started_in_mix;
        mix_pass(ctx, order, count, pass, block, frames, channels);
        flush_runs(ctx.runs); // every sample of the pass is in before the next pass or the master
        if (ctx.started_in_mix == started)
            break;
    }

    // Publish each voice's state for Python.
    int32_t active = 0;
    for (int32_t i = 0; i < count; ++i) {
        active += e.voices()[order[i]].active ? 1 : 0;
        e.voices().publish(order[i], n);
    }

    // Master gain and clipping.
    marker_set_stage("master volume");
    marker_set_voice(-1);
    const float gain = e.master_gain();
    const uint64_t clip_mask = apply_master_gain(block, samples, size_t(channels), gain);
    if (clip_mask) {
        for (int p = 0; p < PAIR_CLIP_SLOTS; ++p)
            if (clip_mask & (uint64_t(1) << p))
                st.pair_last_clip[p].store(t0, std::memory_order_relaxed);
        st.clipped_buffers.fetch_add(1, std::memory_order_relaxed);
        st.last_clip.store(t0, std::memory_order_relaxed);
    }
    st.active_voices.store(active, std::memory_order_relaxed);
    st.last_frames.store(int32_t(frames), std::memory_order_relaxed);

    const int64_t d = now_ns() - t0;
    raise_max(st.max_callback, d);
    st.callback_total.fetch_add(d, std::memory_order_relaxed);
    if (double(d) > double(frames) * 5e8 / out.sample_rate)
        st.slow_callbacks.fetch_add(1, std::memory_order_relaxed);
    st.callbacks.fetch_add(1, std::memory_order_relaxed);
    out.rounds.store(n, std::memory_order_release);
    marker_restore(saved);
    return 0;
}

} // namespace cv
