"""Commands queued per output: capacity, order, and their ordering against stop-alls."""
import numpy as np
import pytest

import cvengine
from helpers import const_frames, kinds, make_buffer, ramp_frames, voice_with

RING = 8192


def test_full_ring_refuses_one_and_keeps_all_queued_in_order(engine, offline):
    v, _ = voice_with(engine, offline, const_frames(64))
    engine.render(offline, 0)
    # 4096 (play, immediate pause) pairs fill the ring exactly; each pause reports the play's seq.
    for k in range(RING // 2):
        assert engine.play(v, k + 1) is True
        assert engine.pause(v, 0) is True
    before = engine.output_stats(offline)["queue_full"]
    assert engine.set_gain(v, 0.5) is False
    assert engine.output_stats(offline)["queue_full"] == before + 1
    engine.render(offline, 0)
    events = engine.poll_events()
    assert [e[4] for e in events] == list(range(1, RING // 2 + 1))
    assert all(e[2:4] == (cvengine.EV_FADE_DONE, cvengine.R_PAUSE) for e in events)
    # The refused command left nothing behind, and the ring takes commands again.
    assert engine.play(v) is True
    block = engine.render(offline, 4)
    np.testing.assert_array_equal(block, const_frames(4))


def test_full_ring_of_one_output_does_not_block_another(engine):
    a = engine.open_offline_output()
    b = engine.open_offline_output()
    va = engine.new_voice(a)
    vb, _ = voice_with(engine, b, const_frames(8))
    for _ in range(RING):
        assert engine.set_position(va, 0)
    assert engine.set_position(va, 0) is False
    assert engine.play(vb) is True
    np.testing.assert_array_equal(engine.render(b, 8), const_frames(8))


def _stop_all_example(engine, fade_out_frames):
    """Voice A playing; then play B, stop_all(), play C, all before the next round."""
    o = engine.open_offline_output(48000.0, 6)
    a, _ = voice_with(engine, o, const_frames(64), pair=0)
    b, _ = voice_with(engine, o, const_frames(64), pair=1)
    c, _ = voice_with(engine, o, const_frames(64), pair=2)
    engine.set_fades(a, 0, fade_out_frames)
    engine.play(a, 1)
    engine.render(o, 4)
    engine.poll_events()
    engine.play(b, 2)
    assert engine.stop_all() is True
    engine.play(c, 3)
    block = engine.render(o, 8)
    return o, (a, b, c), block, engine.poll_events()


def test_stop_all_between_two_plays_cancels_the_first_and_keeps_the_second(engine):
    o, (a, b, c), block, events = _stop_all_example(engine, 0)
    # B is reported cancelled first, then A is silenced by the stop-all, and C plays.
    assert [(e[1], e[2], e[3]) for e in events] == [
        (b, cvengine.EV_FADE_DONE, cvengine.R_STOP),
        (a, cvengine.EV_FADE_DONE, cvengine.R_STOP),
    ]
    assert not block[:, 0:4].any()
    np.testing.assert_array_equal(block[:, 4:6], const_frames(8))
    assert engine.stop_all_state(o) == (1, 1)
    assert engine.voice_state(c)[2] & cvengine.VF_ACTIVE
    assert not engine.voice_state(b)[2] & cvengine.VF_ACTIVE


def test_stop_all_between_two_plays_fades_the_playing_voice(engine):
    o, (a, b, c), block, events = _stop_all_example(engine, 4)
    np.testing.assert_array_equal(block[:4, 0], np.float32(0.5) * np.array([1, 0.75, 0.5, 0.25], np.float32))
    assert not block[4:, 0:4].any()
    assert kinds(events, a) == [(cvengine.EV_FADE_DONE, cvengine.R_STOP)]
    np.testing.assert_array_equal(block[:, 4:6], const_frames(8))


@pytest.mark.parametrize("basis,plays", [(2, False), (0, False), (3, True), (1000, True), (-1, True)])
def test_play_with_an_older_stop_all_total_is_superseded(engine, offline, basis, plays):
    v, _ = voice_with(engine, offline, const_frames(64))
    for _ in range(3):
        engine.stop_all()
    engine.render(offline, 0)
    assert engine.stop_all_state(offline) == (3, 3)
    engine.play(v, 5, stop_all_total=basis)
    block, events = engine.render(offline, 4), engine.poll_events()
    if plays:
        np.testing.assert_array_equal(block, const_frames(4))
        assert events == []
    else:
        assert not block.any()
        assert [e[1:5] for e in events] == [(v, cvengine.EV_FADE_DONE, cvengine.R_STOP, 5)]
    # A superseded play carries out no further stop-all.
    assert engine.stop_all_state(offline) == (3, 3)


def test_commands_for_a_closed_output_are_refused_without_counting(engine):
    o = engine.open_offline_output()
    v, _ = voice_with(engine, o, const_frames(8))
    before = engine.output_stats(engine.open_offline_output())["queue_full"]
    engine.close_output(o)
    with pytest.raises(RuntimeError, match="^voice not created$"):
        engine.play(v)
    other = engine.open_offline_output()
    assert engine.output_stats(other)["queue_full"] == before


def test_commands_apply_in_push_order_within_a_round(engine, offline):
    v, _ = voice_with(engine, offline, ramp_frames(32))
    engine.set_position(v, 10)
    engine.set_position(v, 20)
    engine.play(v)
    block = engine.render(offline, 2)
    np.testing.assert_array_equal(block, ramp_frames(2, first=20))


@pytest.mark.parametrize("state", ["paused", "idle", "no buffer"])
def test_superseded_play_of_a_voice_that_is_not_playing(engine, offline, state):
    v = engine.new_voice(offline)
    if state != "no buffer":
        engine.set_buffer(v, make_buffer(ramp_frames(64)))
        engine.set_loop(v, False, 3)
    if state == "paused":
        engine.play(v)
        engine.render(offline, 10)
        engine.pause(v, 0)
    engine.render(offline, 0)
    engine.poll_events()
    engine.play(v, 21, stop_all_total=engine.stop_all_total())
    engine.stop_all()
    assert not engine.render(offline, 4).any()
    if state == "no buffer":
        assert engine.poll_events() == []
        return
    # The voice is rewound to its loop start, no longer paused, and reported stopped.
    assert [e[1:5] for e in engine.poll_events()] == [(v, cvengine.EV_FADE_DONE, cvengine.R_STOP, 21)]
    position, _, flags = engine.voice_state(v)
    assert (position, flags) == (3, 0)
