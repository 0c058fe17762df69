#include "core/round.h"

#include <algorithm>
#include <cstring>

#include "base/clock.h"
#include "buffers/buffer.h"
#include "core/core.h"
#include "core/master_stage.h"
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

// A command that takes effect now: superseded when a stop-all requested after its push is
// still to come (plays and go-to starts), applied otherwise.
void take_command(RoundContext& ctx, const Command& cmd) {
    const int64_t requested =
        ctx.out.stop_all_count.load(std::memory_order_acquire) + ctx.core.stop_all_total();
    if ((cmd.kind == CommandKind::play || cmd.kind == CommandKind::goto_start) &&
        cmd.stamp < requested)
        supersede_command(ctx, cmd);
    else
        apply_command(ctx, cmd);
}

void raise_max(std::atomic<int64_t>& m, int64_t v) {
    if (v > m.load(std::memory_order_relaxed))
        m.store(v, std::memory_order_relaxed);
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
    // A device with a frame clock of its own sets the output's, so that every output it drives
    // counts the same frames, and frames it skipped are skipped here too. Without one the
    // output counts its own.
    const int64_t counted = out.frame.load(std::memory_order_relaxed);
    const bool device_clock = time && time->device_frame >= 0;
    const int64_t start = device_clock ? time->device_frame : counted;
    RoundContext ctx{e, out, n, t0, delay, start};

    // Commands, in ring order, kept in order with the stop-all counters by their stamps.
    marker_set_stage("commands");
    // Those named for this very frame, or for frames the device skipped, were pushed before
    // anything now in the ring. A clock that went back (a new stream on a restarted server or
    // another device) leaves no frame to wait for: all take effect now.
    if (out.timed.count)
        out.timed.take_until(start < counted ? INT64_MAX : start, [&](const Command& c) {
            marker_set_voice(c.voice);
            take_command(ctx, c);
        });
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
        if (cmd.kind == CommandKind::free_voice)
            out.timed.drop_voice(cmd.voice);
        // One named for a frame still to come waits for it; one whose frame has come or passed
        // (or that finds no room to wait) takes effect now, and its latency record says when.
        if (cmd.at_frame > start && out.timed.put(cmd))
            continue;
        take_command(ctx, cmd);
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
    // Mixes frames [from, to) of the block. A voice started by a go-to during a pass is mixed by
    // the next one, from its start offset.
    auto mix_piece = [&](uint32_t from, uint32_t to) {
        float* const piece = block + size_t(from) * size_t(channels);
        const uint32_t length = to - from;
        for (int pass = 0; pass < 5; ++pass) {
            const int32_t started = ctx.started_in_mix;
            mix_pass(ctx, order, count, pass, piece, length, channels);
            flush_runs(ctx.runs); // every sample of the pass is in before the next or the master
            if (ctx.started_in_mix == started)
                break;
        }
    };
    const int64_t due = out.timed.count ? out.timed.earliest() : INT64_MAX;
    if (due >= start + int64_t(frames)) {
        mix_piece(0, frames);
    } else {
        // The mix stops at each frame named by a waiting command, the commands take effect,
        // and it goes on: as if a round had begun there. A voice's published level is its
        // peak over the whole block.
        for (int32_t i = 0; i < count; ++i)
            out.piece_peak[i] = 0.0f;
        auto keep_peaks = [&] {
            for (int32_t i = 0; i < count; ++i)
                if (e.voices()[order[i]].mixed_round == n)
                    out.piece_peak[i] =
                        std::max(out.piece_peak[i],
                                 e.voices().pub_level[order[i]].load(std::memory_order_relaxed));
        };
        uint32_t done = 0;
        for (int64_t at = due; at < start + int64_t(frames); at = out.timed.earliest()) {
            const uint32_t offset = uint32_t(std::max<int64_t>(at - start, 0));
            if (offset > done) {
                mix_piece(done, offset);
                keep_peaks();
                done = offset;
            }
            marker_set_stage("commands");
            ctx.frame = start + done;
            out.timed.take_due(at, [&](const Command& c) {
                marker_set_voice(c.voice);
                take_command(ctx, c);
            });
            marker_set_stage("voice mix");
            marker_set_voice(-1);
        }
        if (done < frames)
            mix_piece(done, frames);
        keep_peaks();
        for (int32_t i = 0; i < count; ++i)
            if (e.voices()[order[i]].mixed_round == n)
                e.voices().pub_level[order[i]].store(out.piece_peak[i], std::memory_order_relaxed);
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
    take_trim_request(out.trim);
    uint64_t clip_mask;
#ifdef CV_TEST_HOOKS
    if (const Core::MasterHook master_hook = e.master_hook()) {
        clip_mask = master_hook(out.trim, gain, block, frames, channels);
        if (frames)
            measure_levels(out.meter, block, frames, channels, out.sample_rate, t0);
    } else
#endif
        clip_mask = master_stage_metered(out.trim, gain, block, frames, channels, out.meter,
                                         out.sample_rate, t0);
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
    out.frame.store(start + int64_t(frames), std::memory_order_release);
    out.rounds.store(n, std::memory_order_release);
    marker_restore(saved);
    return 0;
}

} // namespace cv
