#include "core/voice_processing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/clock.h"
#include "buffers/buffer.h"
#include "core/core.h"
#include "core/voice_transitions.h"
#include "crash/stage_marker.h"

namespace cv {

namespace {

bool voice_of(const RoundContext& ctx, int32_t v) {
    return v >= 0 && v < MAX_VOICES && ctx.core.voices().bound_to(v, ctx.out.index);
}

void post(RoundContext& ctx, int32_t v, int32_t kind, int64_t value) {
    post_event(ctx.core, ctx.out, v, kind, value);
}

void hard_stop(RoundContext& ctx, int32_t v) {
    come_to_rest(ctx.core.voices()[v]);
    post(ctx, v, EV_FADE_DONE, R_STOP);
}

// Keeps the fade's current level and reaches silence m frames from now.
void shorten_fade(Voice& s, int64_t m) {
    if (!(s.fade_out_left > m && s.fade_out_total > 0))
        return;
    const double r = double(s.fade_out_left) / double(s.fade_out_total);
    s.fade_out_left = std::max<int64_t>(m, 1);
    if (r > 0)
        s.fade_out_total =
            std::max<int64_t>(s.fade_out_left, int64_t(std::llround(double(s.fade_out_left) / r)));
    else
        s.fade_out_total = s.fade_out_left;
}

// A fade-out under way ends m frames from now, or at once when m is 0. A go-to fade that was
// cancelled leaves nothing to shorten: the playing voice then gets a fade of its own, or it
// would outlive the stop.
void cut_fade(RoundContext& ctx, int32_t v, int64_t m) {
    Voice& s = ctx.core.voices()[v];
    s.goto_fading = false;
    if (m <= 0) {
        hard_stop(ctx, v);
    } else if (s.fade_out_left == 0) {
        begin_fade_out(s, m, R_STOP);
    } else {
        shorten_fade(s, m);
        s.fade_reason = R_STOP;
    }
}

void stop_voice(RoundContext& ctx, int32_t v, int64_t m, bool urgent) {
    Voice& s = ctx.core.voices()[v];
    s.plan_left = 0;
    if (m < 0)
        m = s.fade_out_frames;
    if (!s.active) {
        // Nothing is playing, so no fade could ever run: whatever fade or go-to fade a removed
        // buffer left behind is dropped, and the voice is rewound and reported.
        hard_stop(ctx, v);
    } else if ((urgent && s.fade_out_left > 0) || s.goto_fading) {
        cut_fade(ctx, v, m);
    } else if (s.fade_out_left > 0) {
        // a fade-out is already under way
    } else if (m > 0) {
        begin_fade_out(s, m, R_STOP);
    } else {
        hard_stop(ctx, v);
    }
}

} // namespace

void fire_goto(RoundContext& ctx, int32_t src, int64_t frame, bool with_fade) {
    Core& e = ctx.core;
    Voice& s = e.voices()[src];
    s.plan_left = 0;
    s.goto_fired = true;
    if (with_fade && s.goto_fade > 0) {
        begin_fade_out(s, s.goto_fade, R_GOTO);
        s.goto_fading = true;
    }
    const int32_t t = s.goto_target;
    if (t < 0 || t >= MAX_VOICES || t == src) {
        post(ctx, src, EV_GOTO, -1);
        return;
    }
    const int32_t t_out = e.voices().output[t].load(std::memory_order_acquire);
    if (t_out < 0 ||
        (s.goto_target_gen != 0 &&
         uint32_t(s.goto_target_gen) != e.voices().generation[t].load(std::memory_order_acquire))) {
        post(ctx, src, EV_GOTO, -1);
        return;
    }
    if (t_out == ctx.out.index) {
        const Voice& tv = e.voices()[t];
        if (!tv.buffer || tv.paused) {
            post(ctx, src, EV_GOTO, -1);
            return;
        }
        if (tv.active && !(tv.goto_fired && !tv.goto_fading && tv.fade_out_left == 0)) {
            post(ctx, src, EV_GOTO, -1);
            return;
        }
        post(ctx, src, EV_GOTO, t);
    } else {
        const uint32_t f = e.voices().pub_flags[t].load(std::memory_order_acquire);
        const uint32_t fading = f & (VF_FADING_OUT | VF_GOTO_FIRED | VF_GOTO_FADING);
        if ((f & VF_PAUSED) || ((f & VF_ACTIVE) && fading != VF_GOTO_FIRED)) {
            post(ctx, src, EV_GOTO, -1);
            return;
        }
        post(ctx, src, EV_GOTO, t);
    }
    // A stop-all for every output arrived during this round: it wins over the go-to.
    if (e.stop_all_total() != ctx.out.stop_all_seen)
        return;
    if (t_out == ctx.out.index) {
        start_by_goto(ctx, t, frame, src);
        if (e.voices()[t].mixed_round == ctx.round)
            e.voices()[t].mixed_round = 0;
        ++ctx.started_in_mix;
        return;
    }
    Output* other = e.own_output(t_out);
    if (!other)
        return; // closed meanwhile

    Command cmd = Command::goto_start(t, src);
    cmd.queued_ns = now_ns();
    cmd.stamp = e.stop_all_total() + other->stop_all_count.load(std::memory_order_acquire);
    if (!raw_push(other->ring, cmd))
        e.count_queue_full();
}

void end_voice(RoundContext& ctx, int32_t v, int64_t frame) {
    Voice& s = ctx.core.voices()[v];
    if (s.goto_armed && !s.goto_fired && (s.fade_out_left == 0 || s.fade_reason == R_END))
        fire_goto(ctx, v, frame, false);
    const int64_t p = s.position;
    come_to_rest(s);
    post(ctx, v, EV_ENDED, p);
}

void post_event(Core& e, Output& out, int32_t voice, int32_t kind, int64_t value) {
    Event ev{voice, kind, value, 0, 0};
    if (voice >= 0 && voice < MAX_VOICES) {
        ev.seq = e.voices()[voice].seq;
        ev.generation = e.voices().generation[voice].load(std::memory_order_relaxed);
    }
    if (!out.events.put(ev))
        out.stats.events_lost.fetch_add(1, std::memory_order_relaxed);
}

// One function per command kind; each runs on a voice bound to the round's output.
namespace {

void apply_set_buffer(RoundContext&, int32_t, Voice& s, const Command& cmd) {
    s.buffer = cmd.buffer;
    if (cmd.flag)
        return; // keep: the voice goes on from where it is
    s.position = 0;
    s.hold_frame = -1;
    s.active = false;
    s.starved = false;
    s.fade_out_left = s.fade_in_left = 0;
    s.goto_fired = s.goto_fading = false;
}

void apply_set_loop(RoundContext&, int32_t, Voice& s, const Command& cmd) {
    s.loop_on = cmd.flag != 0;
    s.loop_start = std::max<int64_t>(cmd.a, 0);
    // The loop end lies past its start, also for a start at the very end of the range.
    s.loop_end =
        cmd.b < 0 ? -1 : std::max(s.loop_start == INT64_MAX ? INT64_MAX : s.loop_start + 1, cmd.b);
}

void apply_set_position(RoundContext&, int32_t, Voice& s, const Command& cmd) {
    const int64_t loaded = s.buffer ? s.buffer->read().frames : 0;
    s.position = std::max<int64_t>(0, std::min(cmd.a, loaded));
    s.hold_frame = -1;
}

void apply_hold_until(RoundContext&, int32_t, Voice& s, const Command& cmd) {
    s.hold_frame = std::max<int64_t>(cmd.a, 0);
}

void apply_set_fades(RoundContext&, int32_t, Voice& s, const Command& cmd) {
    s.fade_in_frames = std::max<int64_t>(cmd.a, 0);
    s.fade_out_frames = std::max<int64_t>(cmd.b, 0);
}

void apply_play(RoundContext& ctx, int32_t, Voice& s, const Command& cmd) {
    if (!s.buffer)
        return;
    if (cmd.a != 0)
        s.seq = cmd.a;
    if (!s.active) {
        start_voice(s);
    } else {
        drop_fades(s); // a play restarts the envelope of a playing voice
        s.goto_fading = false;
    }
    if (cmd.flag) {
        s.goto_fired = true;
        if (cmd.c > 0 && cmd.b > 0) {
            // Resumes a go-to fade where it stood: the level of a c-frame fade with b to go.
            begin_fade_out(s, cmd.c, R_GOTO);
            s.fade_out_left = std::min(cmd.b, cmd.c);
            s.goto_fading = true;
        }
    }
    LatencyRecord r{cmd.queued_ns,       ctx.t0,      ctx.delay,    cmd.voice,
                    int32_t(cmd.origin), cmd.sent_ns, cmd.at_frame, ctx.frame};
    ctx.out.stats.latency.put(r);
}

void apply_stop(RoundContext& ctx, int32_t v, Voice&, const Command& cmd) {
    stop_voice(ctx, v, cmd.a, cmd.flag != 0);
}

void apply_pause(RoundContext& ctx, int32_t v, Voice& s, const Command& cmd) {
    const int64_t m = cmd.a < 0 ? s.fade_out_frames : cmd.a;
    if (s.fade_out_left > 0 || !s.active)
        return;
    if (m > 0) {
        begin_fade_out(s, m, R_PAUSE);
        return;
    }
    s.fade_out_from = s.position;
    come_to_pause(s);
    post(ctx, v, EV_FADE_DONE, R_PAUSE);
}

void apply_cancel_fade(RoundContext&, int32_t, Voice& s, const Command&) { drop_fades(s); }

void apply_set_gain(RoundContext&, int32_t, Voice& s, const Command& cmd) {
    const float g = std::isnan(cmd.gain) ? 0.0f : std::clamp(cmd.gain, 0.0f, MAX_GAIN);
    if (g == s.gain_target)
        return;
    s.gain_target = g;
    if (cmd.a > 0) {
        s.gain_from = s.gain;
        s.ramp_total = s.ramp_left = cmd.a;
    } else {
        s.gain = g;
        s.ramp_total = s.ramp_left = 0;
    }
}

void apply_set_mono(RoundContext&, int32_t, Voice& s, const Command& cmd) {
    s.mono = cmd.flag != 0;
}

void apply_set_go_to(RoundContext&, int32_t, Voice& s, const Command& cmd) {
    s.goto_armed = cmd.flag != 0;
    s.goto_marker = cmd.a;
    s.goto_target = int32_t(uint32_t(uint64_t(cmd.b)));
    s.goto_target_gen = cmd.target_gen;
    s.goto_fade = std::max<int64_t>(cmd.c, 0);
}

void apply_free_voice(RoundContext& ctx, int32_t v, Voice&, const Command&) {
    ctx.core.voices().release(v);
}

void apply_goto_start(RoundContext& ctx, int32_t v, Voice&, const Command& cmd) {
    start_by_goto(ctx, v, 0, int32_t(cmd.a));
}

// "stop_all" and "crash test" are never queued; they and unknown kinds do nothing.
void apply_nothing(RoundContext&, int32_t, Voice&, const Command&) {}

using Apply = void (*)(RoundContext&, int32_t, Voice&, const Command&);
constexpr Apply APPLY[COMMAND_KINDS] = {
    apply_set_buffer,  apply_set_loop, apply_set_position, apply_hold_until,
    apply_set_fades,   apply_play,     apply_stop,         apply_pause,
    apply_cancel_fade, apply_set_gain, apply_set_mono,     apply_set_go_to,
    apply_free_voice,  apply_nothing,  apply_goto_start,   apply_nothing,
};
static_assert(int32_t(CommandKind::stop_all) == 13 && int32_t(CommandKind::goto_start) == 14 &&
              int32_t(CommandKind::crash_test) == 15);

} // namespace

void apply_command(RoundContext& ctx, const Command& cmd) {
    const int32_t v = cmd.voice;
    const int32_t kind = int32_t(cmd.kind);
    if (!voice_of(ctx, v) || kind < 0 || kind >= COMMAND_KINDS)
        return;
    Voice& s = ctx.core.voices()[v];
    s.plan_left = 0; // whatever the command changes, the next round plans afresh
    APPLY[kind](ctx, v, s, cmd);
}

void supersede_command(RoundContext& ctx, const Command& cmd) {
    const int32_t v = cmd.voice;
    if (!voice_of(ctx, v) || cmd.kind != CommandKind::play)
        return; // a superseded "Go to start" is simply dropped
    Voice& s = ctx.core.voices()[v];
    s.plan_left = 0;
    if (!s.buffer)
        return;
    if (cmd.a != 0)
        s.seq = cmd.a;
    if (s.active)
        stop_voice(ctx, v, ctx.out.stop_all_fade.load(std::memory_order_relaxed), true);
    else
        hard_stop(ctx, v);
}

void stop_all_output(RoundContext& ctx) {
    const int64_t fade = ctx.out.stop_all_fade.load(std::memory_order_relaxed);
    ctx.core.voices().visit_output(ctx.out.index, [&](int32_t v) {
        if (!ctx.core.voices()[v].active)
            return;
        marker_set_voice(v);
        stop_voice(ctx, v, fade, true);
    });
    marker_set_voice(-1);
}

} // namespace cv
