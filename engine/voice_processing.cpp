/*
 * Changes the state of the voices bound to one output during that output's audio round, and posts
 * an event for what Python must learn of. Queued commands come in through apply_command, or
 * through supersede_command when a stop-all has overtaken them. Stops, go-tos and natural ends
 * share the same fade fields, so fade_reason and goto_fading tell which of them owns the fade
 * under way. A voice on another output is never written here: its published flags are read and a
 * command is pushed into that output's ring.
 */
#include "engine/voice_processing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "buffers/buffer.h"
#include "crash/stage_marker.h"
#include "engine/clock.h"
#include "engine/engine.h"

namespace cv {

namespace {

// The range test comes first because v indexes the array. A voice freed or moved since its command
// was queued no longer matches this output, so the command is dropped. The acquire load pairs with
// the release store that binds the voice in new_voice.
bool voice_of(const RoundContext& ctx, int32_t v) {
    return v >= 0 && v < MAX_VOICES &&
           ctx.engine.voice_output[v].load(std::memory_order_acquire) == ctx.out.index;
}

void post(RoundContext& ctx, int32_t v, int32_t kind, int64_t value) {
    post_event(ctx.engine, ctx.out, v, kind, value);
}

// Leaves position and hold_frame alone, so playing a paused voice resumes where it stopped. With
// fade_in_frames at 480 both fade-in counters become 480; with 0 they stay 0 and there is no
// fade-in.
void start(Voice& s) {
    s.active = true;
    s.fade_in_left = s.fade_in_total = 0;
    s.fade_out_left = s.fade_out_total = 0;
    s.fade_reason = 0;
    s.goto_fired = s.goto_fading = false;
    s.paused = false;
    s.start_offset = 0;
    if (s.fade_in_frames > 0)
        s.fade_in_total = s.fade_in_left = s.fade_in_frames;
}

// Unlike start, this rewinds to loop_start and drops any hold. A target without a buffer is left
// untouched and no event is posted. The offset is the frame given to fire_goto when both voices
// share an output, and 0 when the start came through the ring.
void start_by_goto(RoundContext& ctx, int32_t t, int64_t offset, int32_t source) {
    Voice& s = ctx.engine.voices[t];
    if (!s.buffer)
        return;
    s.position = s.loop_start;
    s.fade_in_left = s.fade_in_total = 0;
    s.fade_out_left = s.fade_out_total = 0;
    s.fade_reason = 0;
    s.goto_fired = s.goto_fading = false;
    s.paused = false;
    s.hold_frame = -1;
    if (s.fade_in_frames > 0)
        s.fade_in_total = s.fade_in_left = s.fade_in_frames;
    s.start_offset = offset;
    s.active = true;
    post(ctx, t, EV_STARTED_BY_GOTO, source);
}

// Posts the event even for a voice that was already idle, so a stop is answered either way. It
// does not touch goto_fading, which its callers clear first.
void hard_stop(RoundContext& ctx, int32_t v) {
    Voice& s = ctx.engine.voices[v];
    s.position = s.loop_start;
    s.fade_out_left = s.fade_in_left = 0;
    s.paused = false;
    s.hold_frame = -1;
    s.active = false;
    post(ctx, v, EV_FADE_DONE, R_STOP);
}

// Keeps the fade's current level and reaches silence m frames from now.
void shorten_fade(Voice& s, int64_t m) {
    // A fade that already ends within m frames is kept, so a stop never lengthens it. The test on
    // the total also guards the division below.
    if (!(s.fade_out_left > m && s.fade_out_total > 0))
        return;
    // The ratio left/total is what must not jump. With 600 of 1000 frames left and m = 100, r is
    // 0.6, left becomes 100 and total 167, which is again about 0.6.
    const double r = double(s.fade_out_left) / double(s.fade_out_total);
    s.fade_out_left = std::max<int64_t>(m, 1);
    if (r > 0)
        s.fade_out_total =
            std::max<int64_t>(s.fade_out_left, int64_t(std::llround(double(s.fade_out_left) / r)));
    else
        s.fade_out_total = s.fade_out_left;
}

// A fade-out under way ends m frames from now, or at once when m is 0. A go-to fade that was
// cancelled leaves nothing to shorten: the voice then gets a fade of its own, or it would
// outlive the stop.
void cut_fade(RoundContext& ctx, int32_t v, int64_t m) {
    Voice& s = ctx.engine.voices[v];
    s.goto_fading = false;
    if (m <= 0) {
        hard_stop(ctx, v);
        return;
    }
    if (s.fade_out_left == 0) {
        s.fade_out_total = s.fade_out_left = m;
        s.fade_out_from = s.position;
    } else {
        shorten_fade(s, m);
    }
    // Set even when the fade kept its length, so that its end counts as a stop and no longer as a
    // go-to or a pause.
    s.fade_reason = R_STOP;
}

// A negative m means the voice's own fade-out length. An urgent stop shortens whatever fade-out is
// under way; an ordinary one cuts only a go-to fade and lets any other run on, so repeated stops
// do not restart it.
void stop_voice(RoundContext& ctx, int32_t v, int64_t m, bool urgent) {
    Voice& s = ctx.engine.voices[v];
    if (m < 0)
        m = s.fade_out_frames;
    if (urgent && s.active && s.fade_out_left > 0) {
        cut_fade(ctx, v, m);
    } else if (s.goto_fading) {
        cut_fade(ctx, v, m);
    } else if (s.fade_out_left > 0) {
        // a fade-out is already under way
    } else if (s.active && m > 0) {
        s.fade_out_total = s.fade_out_left = m;
        s.fade_out_from = s.position;
        s.fade_reason = R_STOP;
    } else {
        // Reached by an idle voice or a zero-length fade: nothing is left to fade, so the voice is
        // rewound and reported at once.
        s.goto_fading = false;
        hard_stop(ctx, v);
    }
}

} // namespace

// Marks the source as fired, starts its fade-out if asked, then checks the target. EV_GOTO carries
// the target's number, or -1 when the target is refused; the source's own fade goes ahead in both
// cases.
void fire_goto(RoundContext& ctx, int32_t src, int64_t frame, bool with_fade) {
    Engine& e = ctx.engine;
    Voice& s = e.voices[src];
    // Set before anything can return, so end_voice does not fire the same go-to a second time.
    s.goto_fired = true;
    if (with_fade && s.goto_fade > 0) {
        s.fade_out_total = s.fade_out_left = s.goto_fade;
        s.fade_out_from = s.position;
        s.fade_reason = R_GOTO;
        s.goto_fading = true;
    }
    const int32_t t = s.goto_target;
    if (t < 0 || t >= MAX_VOICES || t == src) {
        post(ctx, src, EV_GOTO, -1);
        return;
    }
    // new_voice raises the generation each time it hands out a slot. A go-to armed for generation
    // 3 is therefore refused once the slot has been freed and reused as generation 4. A stored
    // generation of 0 skips the check.
    const int32_t t_out = e.voice_output[t].load(std::memory_order_acquire);
    if (t_out < 0 || (s.goto_target_gen != 0 &&
                      uint32_t(s.goto_target_gen) != e.generation[t].load(std::memory_order_acquire))) {
        post(ctx, src, EV_GOTO, -1);
        return;
    }
    if (t_out == ctx.out.index) {
        const Voice& tv = e.voices[t];
        if (!tv.buffer || tv.paused) {
            post(ctx, src, EV_GOTO, -1);
            return;
        }
        // A playing target is refused, except one whose own go-to has fired without a fade and
        // which is only playing on. That lets two voices hand over to each other in turn.
        if (tv.active && !(tv.goto_fired && !tv.goto_fading && tv.fade_out_left == 0)) {
            post(ctx, src, EV_GOTO, -1);
            return;
        }
        post(ctx, src, EV_GOTO, t);
    } else {
        // The target belongs to another output's round, so only its published flags are read. The
        // test mirrors the one above: among the three masked flags, VF_GOTO_FIRED must stand
        // alone. A missing buffer is noticed later, by start_by_goto.
        const uint32_t f = e.pub_flags[t].load(std::memory_order_acquire);
        const uint32_t fading = f & (VF_FADING_OUT | VF_GOTO_FIRED | VF_GOTO_FADING);
        if ((f & VF_PAUSED) || ((f & VF_ACTIVE) && fading != VF_GOTO_FIRED)) {
            post(ctx, src, EV_GOTO, -1);
            return;
        }
        post(ctx, src, EV_GOTO, t);
    }
    // A stop-all for every output arrived during this round: it wins over the go-to.
    if (e.stop_all_total.load(std::memory_order_acquire) != ctx.out.stop_all_seen)
        return;
    if (t_out == ctx.out.index) {
        start_by_goto(ctx, t, frame, src);
        // The target may already bear this round's number; clearing it keeps a voice that has only
        // just started from counting as mixed.
        if (e.voices[t].mixed_round == ctx.round)
            e.voices[t].mixed_round = 0;
        return;
    }
    Output* other = output_at(t_out);
    if (!other || other->engine != &e)
        return; // closed meanwhile, perhaps reopened by another engine

    Command cmd;
    cmd.kind = CMD_GOTO_START;
    cmd.voice = t;
    cmd.a = src;
    cmd.queued_ns = now_ns();
    cmd.origin = ORIGIN_GOTO_RELAY;
    // The sum of both stop-all counts dates the command: with 2 for the engine and 3 for the
    // output the stamp is 5, and any later stop-all raises the sum above it.
    cmd.stamp = e.stop_all_total.load(std::memory_order_acquire) +
                other->stop_all_count.load(std::memory_order_acquire);
    if (!raw_push(other->ring, cmd))
        e.queue_full.fetch_add(1, std::memory_order_relaxed);
}

// An armed go-to that has not fired yet fires here, without a fade since the source is ending
// anyway. A voice fading out for a stop or a pause does not start its target. EV_GOTO is thus
// posted before EV_ENDED.
void end_voice(RoundContext& ctx, int32_t v, int64_t frame) {
    Voice& s = ctx.engine.voices[v];
    if (s.goto_armed && !s.goto_fired && (s.fade_out_left == 0 || s.fade_reason == R_END))
        fire_goto(ctx, v, frame, false);
    // Read before the rewind below, so that EV_ENDED reports where the voice ended.
    const int64_t p = s.position;
    s.fade_out_left = s.fade_in_left = 0;
    s.fade_reason = 0;
    s.goto_fading = false;
    s.paused = false;
    s.position = s.loop_start;
    s.active = false;
    s.hold_frame = -1;
    post(ctx, v, EV_ENDED, p);
}

namespace {

// Called for plays only, and not for one that found no buffer.
void append_latency(RoundContext& ctx, const Command& cmd) {
    LatencyRecord r{cmd.queued_ns, ctx.t0, ctx.delay, cmd.voice, cmd.origin, cmd.sent_ns};
    ctx.out.stats.latency.put(r);
}

} // namespace

// Stamps the event with the voice's current seq and generation, so a reader can tell it from
// events of an earlier play or an earlier owner of the slot. A voice out of range gets zeros. When
// the ring is full the event is lost and counted; the round does not wait.
void post_event(Engine& e, Output& out, int32_t voice, int32_t kind, int64_t value) {
    Event ev{voice, kind, value, 0, 0};
    if (voice >= 0 && voice < MAX_VOICES) {
        ev.seq = e.voices[voice].seq;
        ev.generation = e.generation[voice].load(std::memory_order_relaxed);
    }
    if (!out.events.put(ev))
        out.stats.events_lost.fetch_add(1, std::memory_order_relaxed);
}

void apply_command(RoundContext& ctx, const Command& cmd) {
    const int32_t v = cmd.voice;
    if (!voice_of(ctx, v))
        return;
    Engine& e = ctx.engine;
    Voice& s = e.voices[v];
    switch (cmd.kind) {
    case CMD_SET_BUFFER:
        s.buffer = cmd.buffer;
        // Without the flag the voice goes to frame 0, not to loop_start, and falls idle without an
        // event. With it, playback carries on in the new buffer at the same position.
        if (!cmd.flag) {
            s.position = 0;
            s.hold_frame = -1;
            s.active = false;
            s.starved = false;
            s.fade_out_left = s.fade_in_left = 0;
            s.goto_fired = s.goto_fading = false;
        }
        break;
    case CMD_SET_LOOP:
        s.loop_on = cmd.flag != 0;
        // With a = 100 and b = 40 the end becomes 101; a negative b is stored as -1. A start of
        // INT64_MAX cannot be raised by one without overflow, so there the end equals the start.
        s.loop_start = std::max<int64_t>(cmd.a, 0);
        // The loop end lies past its start, also for a start at the very end of the range.
        s.loop_end = cmd.b < 0 ? -1
                               : std::max(s.loop_start == INT64_MAX ? INT64_MAX : s.loop_start + 1,
                                          cmd.b);
        break;
    case CMD_SET_POSITION: {
        const int64_t loaded = s.buffer ? s.buffer->read().frames : 0;
        // With 10000 frames, a request for 12000 gives 10000 and one for -5 gives 0; without a
        // buffer it is always 0. The hold is cleared too, so a hold must be queued after the
        // position it belongs to.
        s.position = std::max<int64_t>(0, std::min(cmd.a, loaded));
        s.hold_frame = -1;
        break;
    }
    case CMD_HOLD_UNTIL:
        s.hold_frame = std::max<int64_t>(cmd.a, 0);
        break;
    case CMD_SET_FADES:
        s.fade_in_frames = std::max<int64_t>(cmd.a, 0);
        s.fade_out_frames = std::max<int64_t>(cmd.b, 0);
        break;
    case CMD_PLAY:
        if (!s.buffer)
            break;
        if (cmd.a != 0)
            s.seq = cmd.a;
        if (!s.active) {
            start(s);
        } else {
            // A play on a sounding voice cancels its fades and carries on from the current
            // position; goto_fired is kept.
            s.fade_out_left = s.fade_in_left = 0;
            s.fade_reason = 0;
            s.goto_fading = false;
        }
        if (cmd.flag) {
            // Takes up a go-to that has already fired: marking it keeps it from firing again. With
            // b = 300 and c = 1000 the fade resumes with 300 of 1000 frames left; a b above c is
            // cut to c.
            s.goto_fired = true;
            if (cmd.c > 0 && cmd.b > 0) {
                s.fade_out_total = cmd.c;
                s.fade_out_left = std::min(cmd.b, cmd.c);
                s.fade_out_from = s.position;
                s.fade_reason = R_GOTO;
                s.goto_fading = true;
            }
        }
        append_latency(ctx, cmd);
        break;
    case CMD_STOP:
        stop_voice(ctx, v, cmd.a, cmd.flag != 0);
        break;
    case CMD_PAUSE: {
        const int64_t m = cmd.a < 0 ? s.fade_out_frames : cmd.a;
        // A pause does not replace a fade-out under way, and an idle voice has nothing to pause.
        if (s.fade_out_left > 0 || !s.active)
            break;
        s.fade_out_from = s.position;
        if (m > 0) {
            s.fade_out_total = s.fade_out_left = m;
            s.fade_reason = R_PAUSE;
        } else {
            // An immediate pause keeps the position, where hard_stop would rewind it.
            s.fade_out_left = s.fade_in_left = 0;
            s.goto_fading = false;
            s.active = false;
            s.paused = true;
            post(ctx, v, EV_FADE_DONE, R_PAUSE);
        }
        break;
    }
    case CMD_CANCEL_FADE:
        // Leaves goto_fading as it is, so a later stop still goes through cut_fade, which then
        // starts a fresh fade.
        s.fade_out_left = s.fade_in_left = 0;
        s.fade_reason = 0;
        break;
    case CMD_SET_GAIN: {
        // clamp would hand a NaN straight through, as every comparison with it is false.
        const float g = std::isnan(cmd.gain) ? 0.0f : std::clamp(cmd.gain, 0.0f, MAX_GAIN);
        // Repeating the current target does not restart its ramp.
        if (g == s.gain_target)
            break;
        s.gain_target = g;
        if (cmd.a > 0) {
            // Starts from the gain reached so far, so a change in mid-ramp does not jump.
            s.gain_from = s.gain;
            s.ramp_total = s.ramp_left = cmd.a;
        } else {
            s.gain = g;
            s.ramp_total = s.ramp_left = 0;
        }
        break;
    }
    case CMD_SET_MONO:
        s.mono = cmd.flag != 0;
        break;
    case CMD_SET_GO_TO:
        s.goto_armed = cmd.flag != 0;
        s.goto_marker = cmd.a;
        // Keeps the low 32 bits, sign included: -1 stays -1, which fire_goto refuses.
        s.goto_target = int32_t(uint32_t(uint64_t(cmd.b)));
        s.goto_target_gen = cmd.target_gen;
        s.goto_fade = std::max<int64_t>(cmd.c, 0);
        break;
    case CMD_FREE_VOICE:
        e.release_voice_slot(v);
        break;
    case CMD_GOTO_START:
        start_by_goto(ctx, v, 0, int32_t(cmd.a));
        break;
    default: // "stop_all", "crash test" and anything unknown do nothing
        break;
    }
}

// Handles a command that a stop-all has overtaken. A play must not sound, yet it is still answered
// with its own seq, so Python does not wait for it in vain.
void supersede_command(RoundContext& ctx, const Command& cmd) {
    const int32_t v = cmd.voice;
    if (!voice_of(ctx, v) || cmd.kind != CMD_PLAY)
        return; // a superseded "Go to start" is simply dropped
    Voice& s = ctx.engine.voices[v];
    if (!s.buffer)
        return;
    if (cmd.a != 0)
        s.seq = cmd.a;
    if (s.active) {
        stop_voice(ctx, v, ctx.out.stop_all_fade.load(std::memory_order_relaxed), true);
    } else {
        // Noted before the rewind on the next line overwrites the position.
        s.fade_out_from = s.position;
        s.position = s.loop_start;
        s.active = false;
        s.fade_out_left = s.fade_in_left = 0;
        s.goto_fading = false;
        s.paused = false;
        s.hold_frame = -1;
        post(ctx, v, EV_FADE_DONE, R_STOP);
    }
}

// Stops the sounding voices of this output, shortening fades under way. Idle and paused voices are
// skipped and post nothing. The span bounds the scan to slots that have been handed out at some
// time.
void stop_all_output(RoundContext& ctx) {
    Engine& e = ctx.engine;
    const int64_t fade = ctx.out.stop_all_fade.load(std::memory_order_relaxed);
    const int32_t span = e.voice_span.load(std::memory_order_acquire);
    for (int32_t v = 0; v < span; ++v) {
        if (e.voice_output[v].load(std::memory_order_acquire) != ctx.out.index ||
            !e.voices[v].active)
            continue;
        marker_set_voice(v);
        stop_voice(ctx, v, fade, true);
    }
    marker_set_voice(-1);
}

} // namespace cv
