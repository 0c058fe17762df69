"""Fade-ins, fade-outs (stop, pause, end of buffer), shortened fades, gain ramps and mono."""
import math

import numpy as np
import pytest

import cvengine
from helpers import const_frames, kinds, ramp_frames, render_many, voice_with

F32 = np.float32
HALF = const_frames(4096, 0.5, 0.25)


def fade_in_gains(total, count=None):
    """Per-frame factors of a fade-in of `total` frames, then 1."""
    count = total + 2 if count is None else count
    return np.array([F32(1) - F32(total - k) / F32(total) if k < total else F32(1)
                     for k in range(count)], dtype=np.float32)


def fade_out_gains(total, left):
    """Per-frame factors of a fade-out with `left` of `total` frames still to play."""
    return np.array([F32(1) * F32(n) / F32(total) for n in range(left, 0, -1)], dtype=np.float32)


def scaled(frames, gains):
    return frames[:len(gains)] * gains[:, None]


@pytest.mark.parametrize("total", [1, 3, 4, 100])
def test_fade_in_runs_from_zero(engine, offline, total):
    v, _ = voice_with(engine, offline, HALF)
    engine.set_fades(v, total, 0)
    engine.play(v)
    block = engine.render(offline, total + 8)
    np.testing.assert_array_equal(block, scaled(HALF, fade_in_gains(total, total + 8)))
    if total == 4:
        np.testing.assert_array_equal(block[:5, 0], F32(0.5) * np.array([0, .25, .5, .75, 1], F32))


def test_fade_in_again_at_every_start(engine, offline):
    v, _ = voice_with(engine, offline, HALF)
    engine.set_fades(v, 4, 0)
    engine.play(v)
    engine.render(offline, 8)
    engine.stop(v, 0)
    engine.play(v)
    block = engine.render(offline, 6)
    np.testing.assert_array_equal(block, scaled(HALF, fade_in_gains(4, 6)))


@pytest.mark.parametrize("total", [1, 3, 4, 7])
def test_stop_fade_then_rewind_to_loop_start(engine, offline, total):
    v, _ = voice_with(engine, offline, ramp_frames(64))
    engine.set_loop(v, False, 5)
    engine.play(v, 2)
    engine.render(offline, 10)
    engine.stop(v, total)
    block, events = render_many(engine, offline, 1, total + 3)
    np.testing.assert_array_equal(block[:total], scaled(ramp_frames(total, first=10),
                                                        fade_out_gains(total, total)))
    assert not block[total:].any()
    assert [e[1:5] for e in events] == [(v, cvengine.EV_FADE_DONE, cvengine.R_STOP, 2)]
    assert engine.voice_state(v) == (5, 0.0, 0)
    if total == 4:
        np.testing.assert_array_equal(block[:4, 0], ramp_frames(4, 10)[:, 0] * np.array([1, .75, .5, .25], F32))


def test_fade_done_is_reported_in_the_round_of_the_last_fade_frame(engine, offline):
    v, _ = voice_with(engine, offline, HALF)
    engine.play(v)
    engine.render(offline, 4)
    engine.stop(v, 6)
    engine.render(offline, 5)
    assert engine.poll_events() == []
    assert engine.voice_fade(v) == (1, 6, cvengine.R_STOP)
    engine.render(offline, 1)
    assert kinds(engine.poll_events()) == [(cvengine.EV_FADE_DONE, cvengine.R_STOP)]
    assert engine.voice_fade(v) == (0, 0, 0)


@pytest.mark.parametrize("fade,uses_own", [(-1, True), (0, False), (2, False)])
def test_stop_fade_argument(engine, offline, fade, uses_own):
    v, _ = voice_with(engine, offline, HALF)
    engine.set_fades(v, 0, 4)
    engine.play(v)
    engine.render(offline, 4)
    engine.stop(v, fade) if fade != -1 else engine.stop(v)
    length = 4 if uses_own else fade
    block = engine.render(offline, 8)
    np.testing.assert_array_equal(block[:length], scaled(HALF, fade_out_gains(length, length)))
    assert not block[length:].any()


def test_stop_of_an_idle_or_paused_voice_reports_and_rewinds(engine, offline):
    v, _ = voice_with(engine, offline, ramp_frames(64))
    engine.render(offline, 0)
    engine.stop(v, 8)
    engine.render(offline, 0)
    assert kinds(engine.poll_events()) == [(cvengine.EV_FADE_DONE, cvengine.R_STOP)]
    engine.play(v)
    engine.render(offline, 6)
    engine.pause(v, 0)
    engine.render(offline, 0)
    assert engine.voice_state(v) == (6, 0.0, cvengine.VF_PAUSED)
    engine.stop(v)
    engine.render(offline, 0)
    assert engine.voice_state(v) == (0, 0.0, 0)
    engine.play(v)
    np.testing.assert_array_equal(engine.render(offline, 2), ramp_frames(2))


def test_pause_with_fade_resumes_where_the_pause_began(engine, offline):
    v, _ = voice_with(engine, offline, ramp_frames(64))
    engine.play(v, 8)
    engine.render(offline, 10)
    engine.pause(v, 4)
    block, events = engine.render(offline, 8), engine.poll_events()
    np.testing.assert_array_equal(block[:4], scaled(ramp_frames(4, 10), fade_out_gains(4, 4)))
    assert not block[4:].any()
    assert [e[1:5] for e in events] == [(v, cvengine.EV_FADE_DONE, cvengine.R_PAUSE, 8)]
    position, _, flags = engine.voice_state(v)
    assert (position, flags) == (10, cvengine.VF_PAUSED)
    engine.play(v)
    np.testing.assert_array_equal(engine.render(offline, 4), ramp_frames(4, 10))


def test_pause_without_fade_is_immediate(engine, offline):
    v, _ = voice_with(engine, offline, ramp_frames(64))
    engine.set_fades(v, 0, 16)
    engine.play(v)
    engine.render(offline, 3)
    engine.pause(v, 0)
    block, events = engine.render(offline, 4), engine.poll_events()
    assert not block.any()
    assert kinds(events) == [(cvengine.EV_FADE_DONE, cvengine.R_PAUSE)]
    assert engine.voice_state(v)[0] == 3


def test_pause_default_uses_the_voice_fade(engine, offline):
    v, _ = voice_with(engine, offline, HALF)
    engine.set_fades(v, 0, 4)
    engine.play(v)
    engine.render(offline, 3)
    engine.pause(v)
    block = engine.render(offline, 6)
    np.testing.assert_array_equal(block[:4], scaled(HALF, fade_out_gains(4, 4)))
    assert not block[4:].any()


def test_pause_is_ignored_when_idle_or_already_fading(engine, offline):
    v, _ = voice_with(engine, offline, HALF)
    engine.render(offline, 0)
    engine.pause(v, 0)
    engine.render(offline, 0)
    assert engine.poll_events() == [] and engine.voice_state(v)[2] == 0
    engine.play(v)
    engine.render(offline, 2)
    engine.stop(v, 8)
    engine.pause(v, 2)
    engine.render(offline, 2)
    assert engine.voice_fade(v) == (6, 8, cvengine.R_STOP)


def test_urgent_stop_shortens_a_long_fade_from_its_current_level(engine, offline):
    v, _ = voice_with(engine, offline, HALF)
    engine.play(v)
    engine.render(offline, 4)
    engine.stop(v, 1000)
    engine.render(offline, 200)
    assert engine.voice_fade(v) == (800, 1000, cvengine.R_STOP)
    engine.stop(v, 100)  # not urgent: the fade under way is kept
    engine.render(offline, 0)
    assert engine.voice_fade(v) == (800, 1000, cvengine.R_STOP)
    engine.stop(v, 100, urgent=True)
    engine.render(offline, 0)
    assert engine.voice_fade(v) == (100, 125, cvengine.R_STOP)
    block, events = engine.render(offline, 104), engine.poll_events()
    np.testing.assert_array_equal(block[:100], scaled(HALF, fade_out_gains(125, 100)))
    assert not block[100:].any()
    assert kinds(events) == [(cvengine.EV_FADE_DONE, cvengine.R_STOP)]


def test_urgent_stop_turns_a_short_pause_fade_into_a_stop(engine, offline):
    v, _ = voice_with(engine, offline, ramp_frames(64))
    engine.play(v)
    engine.render(offline, 10)
    engine.pause(v, 4)
    engine.render(offline, 1)
    engine.stop(v, 100, urgent=True)
    engine.render(offline, 0)
    assert engine.voice_fade(v) == (3, 4, cvengine.R_STOP)
    engine.render(offline, 4)
    assert kinds(engine.poll_events()) == [(cvengine.EV_FADE_DONE, cvengine.R_STOP)]
    position, _, flags = engine.voice_state(v)
    assert (position, flags) == (0, 0)


def test_urgent_stop_without_fade_during_a_fade_is_immediate(engine, offline):
    v, _ = voice_with(engine, offline, HALF)
    engine.play(v)
    engine.render(offline, 2)
    engine.stop(v, 50)
    engine.render(offline, 2)
    engine.stop(v, 0, True)
    assert not engine.render(offline, 4).any()
    assert kinds(engine.poll_events()) == [(cvengine.EV_FADE_DONE, cvengine.R_STOP)]


@pytest.mark.parametrize("length,fade", [(300, 100), (300, 1000), (50, 1)])
def test_end_fade_of_a_non_looping_voice(engine, offline, length, fade):
    v, _ = voice_with(engine, offline, HALF[:length])
    engine.set_fades(v, 0, fade)
    engine.play(v, 4)
    block, events = engine.render(offline, length + 10), engine.poll_events()
    n = min(fade, length)
    np.testing.assert_array_equal(block[:length - n], HALF[:length - n])
    np.testing.assert_array_equal(block[length - n:length],
                                  scaled(HALF, fade_out_gains(n, n)))
    assert not block[length:].any()
    assert [e[1:5] for e in events] == [(v, cvengine.EV_ENDED, length, 4)]


def test_no_end_fade_while_looping(engine, offline):
    v, _ = voice_with(engine, offline, HALF[:8])
    engine.set_fades(v, 0, 4)
    engine.set_loop(v, True)
    engine.play(v)
    np.testing.assert_array_equal(engine.render(offline, 20), HALF[:20])


def test_fade_in_and_fade_out_multiply(engine, offline):
    v, _ = voice_with(engine, offline, HALF)
    engine.set_fades(v, 4, 0)
    engine.play(v)
    engine.stop(v, 4)
    block = engine.render(offline, 6)
    w = [F32(F32(1) - F32(4 - k) / F32(4)) * F32(4 - k) / F32(4) for k in range(4)]
    np.testing.assert_array_equal(block[:4], scaled(HALF, np.array(w, F32)))
    assert not block[4:].any()


def test_cancel_fade_restores_full_level(engine, offline):
    v, _ = voice_with(engine, offline, HALF)
    engine.set_fades(v, 8, 0)
    engine.play(v)
    engine.render(offline, 2)
    engine.stop(v, 8)
    engine.render(offline, 2)
    engine.cancel_fade(v)
    np.testing.assert_array_equal(engine.render(offline, 4), HALF[:4])
    assert engine.voice_fade(v) == (0, 0, 0)
    assert engine.poll_events() == []


def test_play_during_a_fade_out_cancels_it(engine, offline):
    v, _ = voice_with(engine, offline, ramp_frames(64))
    engine.set_fades(v, 4, 0)
    engine.play(v, 1)
    engine.render(offline, 8)
    engine.stop(v, 8)
    engine.render(offline, 2)
    engine.play(v, 2)
    # Already playing: no new fade-in, the position goes on.
    np.testing.assert_array_equal(engine.render(offline, 4), ramp_frames(4, 10))
    assert engine.poll_events() == []


def test_play_as_a_go_to_continues_its_fade(engine, offline):
    v, _ = voice_with(engine, offline, HALF)
    engine.play(v, 5, goto_rem=3, goto_total=8)
    engine.render(offline, 0)
    assert engine.voice_fade(v) == (3, 8, cvengine.R_GOTO)
    flags = engine.voice_state(v)[2]
    assert flags == cvengine.VF_ACTIVE | cvengine.VF_FADING_OUT | cvengine.VF_GOTO_FIRED | cvengine.VF_GOTO_FADING
    block = engine.render(offline, 5)
    np.testing.assert_array_equal(block[:3], scaled(HALF, fade_out_gains(8, 3)))
    assert not block[3:].any()
    assert [e[1:5] for e in engine.poll_events()] == [(v, cvengine.EV_FADE_DONE, cvengine.R_GOTO, 5)]


@pytest.mark.parametrize("rem,total", [(0, 8), (3, 0), (0, 0), (5, -4)])
def test_play_as_a_go_to_without_fade_only_marks_it_fired(engine, offline, rem, total):
    v, _ = voice_with(engine, offline, HALF)
    engine.play(v, goto_rem=rem, goto_total=total)
    np.testing.assert_array_equal(engine.render(offline, 4), HALF[:4])
    assert engine.voice_state(v)[2] == cvengine.VF_ACTIVE | cvengine.VF_GOTO_FIRED


def test_go_to_fade_remainder_longer_than_total_plays_the_whole_fade(engine, offline):
    v, _ = voice_with(engine, offline, HALF)
    engine.play(v, goto_rem=50, goto_total=4)
    block = engine.render(offline, 6)
    np.testing.assert_array_equal(block[:4], scaled(HALF, fade_out_gains(4, 4)))


# ---- gain and mono ------------------------------------------------------------------------


def test_gain_ramp_is_linear_and_lands_on_target(engine, offline):
    v, _ = voice_with(engine, offline, HALF)
    engine.play(v)
    engine.render(offline, 1)
    engine.set_gain(v, 0.5, 4)
    block = engine.render(offline, 6)
    np.testing.assert_array_equal(block[:, 0], F32(0.5) * np.array([1, .875, .75, .625, .5, .5], F32))


def test_gain_ramp_of_odd_length_matches_the_formula(engine, offline):
    v, _ = voice_with(engine, offline, HALF)
    engine.set_gain(v, 0.25)
    engine.play(v)
    engine.render(offline, 1)
    engine.set_gain(v, 1.0, 3)
    block = engine.render(offline, 4)
    g0, g1 = F32(0.25), F32(1.0)
    g = [g0 + F32(k) * (g1 - g0) / F32(3) for k in range(3)] + [g1]
    np.testing.assert_array_equal(block[:, 0], F32(0.5) * np.array(g, F32))


@pytest.mark.parametrize("gain,effective", [(0.5, 0.5), (2.0, 2.0), (-1.0, 0.0), (math.nan, 0.0), (0.0, 0.0)])
def test_set_gain_at_once(engine, offline, gain, effective):
    v, _ = voice_with(engine, offline, const_frames(8, 0.25, 0.125))
    engine.set_gain(v, gain)
    engine.play(v)
    np.testing.assert_array_equal(engine.render(offline, 4), const_frames(4, 0.25, 0.125) * F32(effective))


def test_same_gain_target_again_does_nothing(engine, offline):
    v, _ = voice_with(engine, offline, HALF)
    engine.set_gain(v, 0.5, 0)
    engine.set_gain(v, 0.5, 100)
    engine.play(v)
    np.testing.assert_array_equal(engine.render(offline, 4), HALF[:4] * F32(0.5))


def test_gain_ramp_during_a_ramp_starts_from_the_current_gain(engine, offline):
    v, _ = voice_with(engine, offline, HALF)
    engine.play(v)
    engine.set_gain(v, 0.0, 4)
    engine.render(offline, 2)  # gains 1, 0.75; current gain 0.75
    engine.set_gain(v, 1.0, 2)
    block = engine.render(offline, 3)
    np.testing.assert_array_equal(block[:, 0], F32(0.5) * np.array([0.75, 0.875, 1.0], F32))


@pytest.mark.parametrize("on", [True, False])
def test_mono_averages_the_channels(engine, offline, on):
    v, _ = voice_with(engine, offline, ramp_frames(8))
    engine.set_mono(v, on)
    engine.set_gain(v, 0.5)
    engine.play(v)
    block = engine.render(offline, 8)
    src = ramp_frames(8) * F32(0.5)
    if on:
        mid = (src[:, 0] + src[:, 1]) * F32(0.5)
        np.testing.assert_array_equal(block, np.stack([mid, mid], axis=1))
    else:
        np.testing.assert_array_equal(block, src)


def test_level_is_published_per_round(engine, offline):
    v, _ = voice_with(engine, offline, const_frames(16, 0.25, -0.5))
    engine.play(v)
    engine.render(offline, 4)
    assert engine.voice_state(v) == (4, 0.5, cvengine.VF_ACTIVE)
    engine.stop(v, 0)
    engine.render(offline, 4)
    assert engine.voice_state(v) == (0, 0.0, 0)


def reference_mix(frames, fade_in, fade_out, gain_from, gain_to, ramp, mono):
    """Frame by frame, the factors of one voice combined in the engine's float32 order."""
    out = np.zeros_like(frames)
    in_left, out_left, ramp_left = fade_in, fade_out, ramp
    gain = F32(gain_from)
    for k, (left, right) in enumerate(frames):
        w = F32(1)
        if in_left > 0:
            w = F32(1) - F32(in_left) / F32(fade_in)
            in_left -= 1
        if out_left > 0:
            w = w * F32(out_left) / F32(fade_out)
            out_left -= 1
        if ramp_left > 0:
            g = F32(gain_from) + F32(ramp - ramp_left) * (F32(gain_to) - F32(gain_from)) / F32(ramp)
            ramp_left -= 1
            gain = g if ramp_left > 0 else F32(gain_to)
        else:
            g = gain
        left, right = left * g * w, right * g * w
        if mono:
            left = right = (left + right) * F32(0.5)
        out[k] = (left, right)
        if fade_out and out_left == 0:
            break
    return out


@pytest.mark.parametrize("mono", [False, True])
@pytest.mark.parametrize("fade_in,fade_out,ramp", [(3, 7, 5), (7, 3, 11), (5, 13, 9)])
def test_fades_gain_ramp_and_mono_combine_exactly(engine, offline, mono, fade_in, fade_out, ramp):
    rng = np.random.default_rng(fade_in * 100 + fade_out)
    frames = rng.uniform(-0.45, 0.45, size=(32, 2)).astype(np.float32)
    v, _ = voice_with(engine, offline, frames)
    engine.set_fades(v, fade_in, 0)
    engine.set_gain(v, 0.3)
    engine.set_gain(v, 0.9, ramp)
    engine.set_mono(v, mono)
    engine.play(v)
    engine.stop(v, fade_out)
    block = engine.render(offline, 32)
    expected = reference_mix(frames, fade_in, fade_out, 0.3, 0.9, ramp, mono)
    np.testing.assert_array_equal(block, expected)


def test_negative_lengths_mean_none(engine, offline):
    v, _ = voice_with(engine, offline, HALF[:8])
    engine.set_fades(v, -5, -5)
    engine.set_gain(v, 0.5, -10)
    engine.play(v)
    block = engine.render(offline, 10)
    np.testing.assert_array_equal(block[:8], HALF[:8] * F32(0.5))
    assert kinds(engine.poll_events()) == [(cvengine.EV_ENDED, 8)]
