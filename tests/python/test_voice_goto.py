"""Go-tos: one voice starting another at a marker or at its end, on the same or another output."""
import numpy as np
import pytest

import cvengine
from helpers import const_frames, ramp_frames, voice_with

F32 = np.float32
HALF = const_frames(256, 0.5, 0.25)
EV = cvengine


@pytest.fixture
def quad(engine):
    """An offline output with two channel pairs: sources on pair 0, targets on pair 1."""
    return engine.open_offline_output(48000.0, 4)


def pair_voice(engine, output, frames, pair):
    return voice_with(engine, output, frames, pair=pair)[0]


def events_of(engine):
    return [e[1:4] for e in engine.poll_events()]


@pytest.mark.parametrize("target_first", [False, True])
def test_marker_starts_the_target_at_that_frame_and_fades_the_source(engine, quad, target_first):
    if target_first:
        tgt = pair_voice(engine, quad, ramp_frames(64), 1)
        src = pair_voice(engine, quad, HALF, 0)
    else:
        src = pair_voice(engine, quad, HALF, 0)
        tgt = pair_voice(engine, quad, ramp_frames(64), 1)
    engine.set_go_to(src, True, 8, tgt, 4)
    engine.play(src, 3)
    block = engine.render(quad, 16)
    np.testing.assert_array_equal(block[:8, 0:2], HALF[:8])
    gains = np.array([1, .75, .5, .25], F32)
    np.testing.assert_array_equal(block[8:12, 0:2], HALF[8:12] * gains[:, None])
    assert not block[12:, 0:2].any()
    assert not block[:8, 2:4].any()
    np.testing.assert_array_equal(block[8:, 2:4], ramp_frames(8))
    events = engine.poll_events()
    assert [e[1:5] for e in events] == [
        (src, EV.EV_GOTO, tgt, 3),
        (tgt, EV.EV_STARTED_BY_GOTO, src, 0),
        (src, EV.EV_FADE_DONE, EV.R_GOTO, 3),
    ]
    assert engine.voice_state(tgt)[2] == EV.VF_ACTIVE
    assert engine.voice_state(src)[2] == EV.VF_GOTO_FIRED


def test_marker_go_to_without_fade_keeps_the_source_playing(engine, quad):
    src = pair_voice(engine, quad, HALF, 0)
    tgt = pair_voice(engine, quad, HALF, 1)
    engine.set_go_to(src, True, 5, tgt)
    engine.play(src)
    block = engine.render(quad, 12)
    np.testing.assert_array_equal(block[:, 0:2], HALF[:12])
    np.testing.assert_array_equal(block[5:, 2:4], HALF[:7])
    assert engine.voice_state(src)[2] == EV.VF_ACTIVE | EV.VF_GOTO_FIRED


@pytest.mark.parametrize("marker", [-1, 100])
@pytest.mark.parametrize("target_first", [False, True])
def test_go_to_at_the_end_starts_the_target_on_the_next_frame(engine, quad, marker, target_first):
    if target_first:
        tgt = pair_voice(engine, quad, ramp_frames(64), 1)
        src = pair_voice(engine, quad, HALF[:10], 0)
    else:
        src = pair_voice(engine, quad, HALF[:10], 0)
        tgt = pair_voice(engine, quad, ramp_frames(64), 1)
    engine.set_go_to(src, True, marker, tgt, 50)
    engine.play(src, 2)
    block = engine.render(quad, 16)
    # The go-to fade is not applied at the end: the source plays whole.
    np.testing.assert_array_equal(block[:10, 0:2], HALF[:10])
    assert not block[10:, 0:2].any()
    assert not block[:10, 2:4].any()
    np.testing.assert_array_equal(block[10:, 2:4], ramp_frames(6))
    assert events_of(engine) == [
        (src, EV.EV_GOTO, tgt),
        (tgt, EV.EV_STARTED_BY_GOTO, src),
        (src, EV.EV_ENDED, 10),
    ]


def test_go_to_at_the_end_after_an_end_fade(engine, quad):
    src = pair_voice(engine, quad, HALF[:10], 0)
    tgt = pair_voice(engine, quad, HALF, 1)
    engine.set_fades(src, 0, 4)
    engine.set_go_to(src, True, -1, tgt)
    engine.play(src)
    block = engine.render(quad, 12)
    np.testing.assert_array_equal(block[6:10, 0:2], HALF[6:10] * np.array([1, .75, .5, .25], F32)[:, None])
    np.testing.assert_array_equal(block[10:, 2:4], HALF[:2])
    assert [k for _, k, _ in events_of(engine)] == [EV.EV_GOTO, EV.EV_STARTED_BY_GOTO, EV.EV_ENDED]


def test_go_to_across_outputs_starts_at_the_next_block_of_the_other_output(engine):
    a = engine.open_offline_output()
    b = engine.open_offline_output()
    src, _ = voice_with(engine, a, HALF)
    tgt, _ = voice_with(engine, b, ramp_frames(64))
    engine.play(tgt, 9)
    engine.stop(tgt, 0)
    engine.render(b, 0)
    engine.poll_events()
    engine.set_go_to(src, True, 4, tgt)
    engine.play(src, 1)
    engine.render(a, 8)
    assert engine.poll_events() == [(a, src, EV.EV_GOTO, tgt, 1, 1)]
    assert engine.voice_state(tgt)[2] == 0
    block = engine.render(b, 8)
    np.testing.assert_array_equal(block, ramp_frames(8))
    assert engine.poll_events() == [(b, tgt, EV.EV_STARTED_BY_GOTO, src, 9, 1)]


def test_go_to_across_outputs_is_checked_on_the_published_flags(engine):
    a = engine.open_offline_output()
    b = engine.open_offline_output()
    src, _ = voice_with(engine, a, HALF)
    tgt, _ = voice_with(engine, b, HALF)
    engine.play(tgt)
    engine.render(b, 4)  # the target is published as playing
    engine.set_go_to(src, True, 2, tgt)
    engine.play(src)
    engine.render(a, 4)
    assert events_of(engine) == [(src, EV.EV_GOTO, -1)]
    np.testing.assert_array_equal(engine.render(b, 2), HALF[4:6])


@pytest.mark.parametrize("case", ["default", "negative", "self", "not created", "paused",
                                  "playing", "generation", "no buffer"])
def test_go_to_that_cannot_start_its_target_reports_minus_one(engine, quad, case):
    src = pair_voice(engine, quad, HALF, 0)
    tgt = pair_voice(engine, quad, ramp_frames(64), 1)
    target, gen = tgt, 0
    if case == "default":
        target = None
    elif case == "negative":
        target = -7
    elif case == "self":
        target = src
    elif case == "not created":
        target = 300
    elif case == "paused":
        engine.play(tgt)
        engine.render(quad, 3)
        engine.pause(tgt, 0)
    elif case == "playing":
        engine.play(tgt)
    elif case == "generation":
        gen = engine.voice_generation(tgt) + 1
    elif case == "no buffer":
        engine.set_buffer(tgt, None)
    engine.render(quad, 0)
    engine.poll_events()
    if target is None:
        engine.set_go_to(src, True, 4, fade=2)
    else:
        engine.set_go_to(src, True, 4, target, 2, gen)
    engine.play(src)
    block = engine.render(quad, 12)
    # The go-to still counts as fired and its fade still runs.
    assert events_of(engine) == [(src, EV.EV_GOTO, -1), (src, EV.EV_FADE_DONE, EV.R_GOTO)]
    np.testing.assert_array_equal(block[4:6, 0:2], HALF[4:6] * np.array([1, .5], F32)[:, None])
    assert not block[6:, 0:2].any()
    if case == "playing":
        np.testing.assert_array_equal(block[:, 2:4], ramp_frames(12))
    elif case != "paused":
        assert not block[:, 2:4].any()


def test_go_to_requires_the_generation_when_one_is_given(engine, quad):
    src = pair_voice(engine, quad, HALF, 0)
    old = pair_voice(engine, quad, HALF, 1)
    gen = engine.voice_generation(old)
    engine.free_voice(old)
    engine.render(quad, 0)
    new = pair_voice(engine, quad, HALF, 1)
    assert new == old and engine.voice_generation(new) == gen + 1
    engine.set_go_to(src, True, 2, new, 0, gen)
    engine.play(src)
    engine.render(quad, 4)
    assert events_of(engine) == [(src, EV.EV_GOTO, -1)]
    engine.stop(src, 0)
    engine.set_go_to(src, True, 2, new, 0, gen + 1)
    engine.play(src)
    engine.render(quad, 4)
    assert events_of(engine)[-2:] == [(src, EV.EV_GOTO, new), (new, EV.EV_STARTED_BY_GOTO, src)]


def test_go_to_may_restart_a_target_that_was_itself_started_by_a_go_to(engine, quad):
    src = pair_voice(engine, quad, HALF, 0)
    tgt = pair_voice(engine, quad, ramp_frames(64), 1)
    engine.play(tgt, goto_rem=0)
    engine.render(quad, 6)
    engine.set_go_to(src, True, 2, tgt)
    engine.play(src)
    block = engine.render(quad, 6)
    np.testing.assert_array_equal(block[2:, 2:4], ramp_frames(4))
    assert events_of(engine) == [(src, EV.EV_GOTO, tgt), (tgt, EV.EV_STARTED_BY_GOTO, src)]


def test_go_to_fires_once_per_start(engine, quad):
    src = pair_voice(engine, quad, HALF, 0)
    pair_voice(engine, quad, HALF, 1)
    engine.set_go_to(src, True, 2, -1)
    engine.play(src)
    engine.render(quad, 4)
    engine.set_position(src, 0)
    engine.render(quad, 4)
    assert events_of(engine) == [(src, EV.EV_GOTO, -1)]
    engine.stop(src, 0)
    engine.play(src)
    engine.render(quad, 4)
    assert events_of(engine) == [(src, EV.EV_FADE_DONE, EV.R_STOP), (src, EV.EV_GOTO, -1)]


def test_marker_does_not_fire_on_a_loop_with_a_known_end(engine, quad):
    src = pair_voice(engine, quad, HALF[:8], 0)
    engine.set_loop(src, True)
    engine.set_go_to(src, True, 3, -1)
    engine.play(src)
    engine.render(quad, 20)
    assert engine.poll_events() == []


def test_disarmed_go_to_does_nothing(engine, quad):
    src = pair_voice(engine, quad, HALF[:8], 0)
    tgt = pair_voice(engine, quad, HALF, 1)
    engine.set_go_to(src, True, 3, tgt)
    engine.set_go_to(src, False, 3, tgt)
    engine.play(src)
    block = engine.render(quad, 12)
    assert not block[:, 2:4].any()
    assert events_of(engine) == [(src, EV.EV_ENDED, 8)]


def test_target_fade_in_starts_at_its_start_frame(engine, quad):
    src = pair_voice(engine, quad, HALF, 0)
    tgt = pair_voice(engine, quad, HALF, 1)
    engine.set_fades(tgt, 4, 0)
    engine.set_go_to(src, True, 3, tgt)
    engine.play(src)
    block = engine.render(quad, 9)
    np.testing.assert_array_equal(block[3:9, 2:4], HALF[:6] * np.array([0, .25, .5, .75, 1, 1], F32)[:, None])


@pytest.mark.parametrize("target", [4096, 2**31 - 1])
def test_target_above_the_voice_table_is_refused(engine, quad, target):
    src = pair_voice(engine, quad, HALF, 0)
    with pytest.raises(IndexError, match="^target voice out of range$"):
        engine.set_go_to(src, True, 0, target)


def test_stop_during_a_go_to_fade_takes_it_over(engine, quad):
    src = pair_voice(engine, quad, HALF, 0)
    engine.set_go_to(src, True, 0, -1, 100)
    engine.play(src)
    engine.render(quad, 20)
    assert engine.voice_fade(src) == (80, 100, EV.R_GOTO)
    engine.stop(src, 40)  # not urgent, yet it shortens a go-to fade
    engine.render(quad, 0)
    assert engine.voice_fade(src) == (40, 50, EV.R_STOP)
    assert engine.voice_state(src)[2] == EV.VF_ACTIVE | EV.VF_FADING_OUT | EV.VF_GOTO_FIRED
    # Now an ordinary stop fade: a second plain stop leaves it alone.
    engine.stop(src)
    engine.render(quad, 4)
    assert engine.voice_fade(src) == (36, 50, EV.R_STOP)
    assert events_of(engine) == [(src, EV.EV_GOTO, -1)]


def test_stop_without_fade_during_a_go_to_fade_is_immediate(engine, quad):
    src = pair_voice(engine, quad, HALF, 0)
    engine.set_go_to(src, True, 0, -1, 100)
    engine.play(src)
    engine.render(quad, 20)
    engine.stop(src)
    assert not engine.render(quad, 4).any()
    assert events_of(engine) == [(src, EV.EV_GOTO, -1), (src, EV.EV_FADE_DONE, EV.R_STOP)]


def test_marker_already_passed_fires_at_the_first_frame(engine, quad):
    src = pair_voice(engine, quad, HALF, 0)
    tgt = pair_voice(engine, quad, ramp_frames(8), 1)
    engine.set_position(src, 10)
    engine.set_go_to(src, True, 5, tgt)
    engine.play(src)
    block = engine.render(quad, 4)
    np.testing.assert_array_equal(block[:, 2:4], ramp_frames(4))


def test_marker_does_not_fire_while_fading_out(engine, quad):
    src = pair_voice(engine, quad, HALF, 0)
    engine.play(src)
    engine.render(quad, 2)
    engine.stop(src, 8)
    engine.set_go_to(src, True, 4, -1)
    engine.render(quad, 10)
    assert events_of(engine) == [(src, EV.EV_FADE_DONE, EV.R_STOP)]


def test_end_reached_during_a_stop_fade_does_not_fire_the_go_to(engine, quad):
    src = pair_voice(engine, quad, HALF[:10], 0)
    tgt = pair_voice(engine, quad, HALF, 1)
    engine.set_go_to(src, True, -1, tgt)
    engine.play(src)
    engine.render(quad, 6)
    engine.stop(src, 100)
    block = engine.render(quad, 8)
    assert not block[:, 2:4].any()
    assert events_of(engine) == [(src, EV.EV_ENDED, 10)]


def test_relayed_go_to_lost_on_a_full_ring_is_counted(engine):
    a = engine.open_offline_output()
    b = engine.open_offline_output()
    src, _ = voice_with(engine, a, HALF)
    tgt, _ = voice_with(engine, b, HALF)
    engine.render(b, 0)
    for _ in range(8192):
        engine.set_position(tgt, 0)
    engine.set_go_to(src, True, 2, tgt)
    engine.play(src)
    engine.render(a, 4)
    assert events_of(engine) == [(src, EV.EV_GOTO, tgt)]
    assert engine.output_stats(a)["queue_full"] == 1
    assert not engine.render(b, 4).any()
    assert engine.poll_events() == []


def test_relayed_go_to_is_dropped_by_a_later_stop_all_of_its_output(engine):
    a = engine.open_offline_output()
    b = engine.open_offline_output()
    src, _ = voice_with(engine, a, HALF)
    tgt, _ = voice_with(engine, b, HALF)
    engine.render(b, 0)
    engine.set_go_to(src, True, 2, tgt)
    engine.play(src)
    engine.render(a, 4)
    engine.poll_events()
    engine.stop_all(b)
    assert not engine.render(b, 4).any()
    assert engine.poll_events() == []
    assert engine.voice_state(tgt)[2] == 0


def test_go_to_chain_longer_than_the_extra_passes(engine):
    # 5 -> 4 -> 3 -> 2 -> 1 -> 0, each two frames after its own start: the round mixes the first
    # voice and four more passes, so voice 0 is started but not heard in this block.
    o = engine.open_offline_output(48000.0, 12)
    voices = [voice_with(engine, o, const_frames(64, 0.5, 0.5), pair=p)[0] for p in range(6)]
    for hi, lo in zip(voices[1:], voices[:-1]):
        engine.set_go_to(hi, True, 2, lo)
    engine.play(voices[5])
    block = engine.render(o, 16)
    for p in range(1, 6):
        start = 2 * (5 - p)
        assert not block[:start, 2 * p].any()
        np.testing.assert_array_equal(block[start:, 2 * p], np.float32(0.5))
    assert not block[:, 0:2].any()
    assert engine.voice_state(voices[0])[2] & EV.VF_ACTIVE


@pytest.mark.parametrize("fade", [100, 0])
def test_stop_all_silences_a_voice_whose_go_to_fade_was_cancelled(engine, offline, fade):
    """A cancelled go-to fade leaves nothing to shorten: the stop-all must still silence it."""
    src = voice_with(engine, offline, const_frames(4000))[0]
    tgt = voice_with(engine, offline, const_frames(4000))[0]
    engine.set_go_to(src, True, marker=10, target=tgt, fade=1000)
    engine.play(src)
    engine.render(offline, 64)
    engine.cancel_fade(src)
    engine.render(offline, 64)
    engine.poll_events()
    engine.stop_all(-1, fade)
    block = engine.render(offline, 256)
    done = [e[1] for e in engine.poll_events() if e[2] == cvengine.EV_FADE_DONE]
    assert sorted(done) == sorted([src, tgt])
    assert not engine.voice_state(src)[2] & cvengine.VF_ACTIVE
    assert np.all(block[max(fade, 1):] == 0.0)


# Urgent or not, with or without a fade: a stop of a voice that no longer plays starts no fade.
@pytest.mark.parametrize("fade,urgent", [(100, False), (100, True), (0, False), (0, True)])
def test_stop_of_a_voice_whose_buffer_went_during_a_cancelled_go_to_fade(engine, offline, fade,
                                                                         urgent):
    """Still marked as fading for its go-to but no longer active: rewound and reported at once."""
    src = voice_with(engine, offline, const_frames(4000))[0]
    engine.set_go_to(src, True, marker=10, target=-1, fade=1000)
    engine.play(src, 5)
    engine.render(offline, 64)
    engine.cancel_fade(src)
    engine.set_buffer(src, None, keep=True)
    engine.render(offline, 16)
    assert engine.voice_state(src)[2] & cvengine.VF_GOTO_FADING
    engine.poll_events()
    engine.stop(src, fade, urgent)
    engine.render(offline, 16)
    flags = engine.voice_state(src)[2]
    assert not flags & (cvengine.VF_ACTIVE | cvengine.VF_FADING_OUT | cvengine.VF_GOTO_FADING)
    assert engine.voice_state(src)[0] == 0
    assert engine.voice_fade(src) == (0, 0, 0)
    assert events_of(engine) == [(src, cvengine.EV_FADE_DONE, cvengine.R_STOP)]
    # A later urgent stop without fade is reported the same way.
    engine.stop(src, 0, True)
    engine.render(offline, 16)
    assert events_of(engine) == [(src, cvengine.EV_FADE_DONE, cvengine.R_STOP)]
