"""Loops, positions, holds, starvation on loading buffers, the end of a voice, buffer changes."""
import numpy as np
import pytest

import cvengine
from helpers import const_frames, kinds, make_buffer, ramp_frames, voice_with


def frames_at(indices):
    """Ramp frames at the given buffer positions."""
    return np.concatenate([ramp_frames(1, first=i) for i in indices])


# (loop start, loop end, buffer length, positions played in the first 16 frames)
LOOPS = [
    (2, 6, 10, [0, 1, 2, 3, 4, 5, 2, 3, 4, 5, 2, 3, 4, 5, 2, 3]),
    (0, -1, 5, [0, 1, 2, 3, 4] * 3 + [0]),
    (3, -1, 5, [0, 1, 2, 3, 4, 3, 4, 3, 4, 3, 4, 3, 4, 3, 4, 3]),
    (5, 3, 10, [0, 1, 2, 3, 4, 5] + [5] * 10),   # end below start: a one-frame loop
    (-4, 2, 10, [0, 1] * 8),                     # negative start counts as 0
    (2, 50, 10, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 2, 3, 4, 5, 6, 7]),  # end past the data
]


@pytest.mark.parametrize("start,end,length,played", LOOPS)
def test_loop_positions(engine, offline, start, end, length, played):
    v, _ = voice_with(engine, offline, ramp_frames(length))
    engine.set_loop(v, True, start, end)
    engine.play(v)
    block = engine.render(offline, 16)
    np.testing.assert_array_equal(block, frames_at(played))
    assert engine.voice_state(v)[2] == cvengine.VF_ACTIVE | cvengine.VF_LOOP_ON
    assert engine.poll_events() == []


def test_loop_start_beyond_the_data_ends_the_voice(engine, offline):
    v, _ = voice_with(engine, offline, ramp_frames(4))
    engine.set_loop(v, True, 6)
    engine.play(v)
    block = engine.render(offline, 8)
    np.testing.assert_array_equal(block[:4], ramp_frames(4))
    assert not block[4:].any()
    assert kinds(engine.poll_events()) == [(cvengine.EV_ENDED, 4)]
    assert engine.voice_state(v)[0] == 6


@pytest.mark.parametrize("end,played", [(-1, [4, 5, 6, 7, 8, 9]), (6, [4, 5])])
def test_loop_switched_off_plays_on_to_its_end(engine, offline, end, played):
    """Without looping a voice ends at its loop end when one is set, else at the buffer end."""
    v, _ = voice_with(engine, offline, ramp_frames(10))
    engine.set_loop(v, True, 2, 6)
    engine.play(v, 3)
    engine.render(offline, 8)  # positions 0..5, 2, 3
    engine.set_loop(v, False, 2, end)
    block = engine.render(offline, 8)
    n = len(played)
    np.testing.assert_array_equal(block[:n], frames_at(played))
    assert not block[n:].any()
    assert [e[1:5] for e in engine.poll_events()] == [(v, cvengine.EV_ENDED, played[-1] + 1, 3)]
    # An ended voice is rewound to its loop start.
    position, _, flags = engine.voice_state(v)
    assert (position, flags) == (2, 0)


def test_end_of_a_voice_and_replay(engine, offline):
    v, _ = voice_with(engine, offline, ramp_frames(6))
    engine.play(v, 1)
    block = engine.render(offline, 8)
    np.testing.assert_array_equal(block[:6], ramp_frames(6))
    assert not block[6:].any()
    assert [e[1:] for e in engine.poll_events()] == [(v, cvengine.EV_ENDED, 6, 1, 1)]
    engine.play(v)
    np.testing.assert_array_equal(engine.render(offline, 3), ramp_frames(3))
    assert engine.poll_events() == []


@pytest.mark.parametrize("frame,expected", [(3, 3), (-5, 0), (100, 10), (10, 10)])
def test_set_position_is_limited_to_the_data(engine, offline, frame, expected):
    v, _ = voice_with(engine, offline, ramp_frames(10))
    engine.set_position(v, frame)
    engine.render(offline, 0)
    assert engine.voice_state(v)[0] == expected
    engine.play(v)
    block = engine.render(offline, 2)
    if expected < 10:
        np.testing.assert_array_equal(block, ramp_frames(2, first=expected))
    else:
        assert not block.any()
        assert kinds(engine.poll_events()) == [(cvengine.EV_ENDED, 10)]


def test_set_position_without_a_buffer_is_zero(engine, offline):
    v = engine.new_voice(offline)
    engine.set_position(v, 50)
    engine.render(offline, 0)
    assert engine.voice_state(v)[0] == 0


def test_set_position_while_playing_jumps_in_the_next_block(engine, offline):
    v, _ = voice_with(engine, offline, ramp_frames(64))
    engine.play(v)
    engine.render(offline, 4)
    engine.set_position(v, 40)
    np.testing.assert_array_equal(engine.render(offline, 2), ramp_frames(2, first=40))


# ---- holds and loading buffers ------------------------------------------------------------


def test_hold_waits_for_enough_data_then_plays_from_the_hold_frame(engine, offline):
    data = ramp_frames(2000)
    b = make_buffer(data[:500], complete=False)
    v = engine.new_voice(offline)
    engine.set_buffer(v, b)
    engine.play(v)
    engine.render(offline, 16)
    engine.hold_until(v, 1000)
    block = engine.render(offline, 64)
    assert not block.any()
    assert engine.voice_state(v)[2] == cvengine.VF_ACTIVE | cvengine.VF_HOLDING
    # Loaded up to the hold frame plus one frame short of the block: still holding.
    b.append(data[500:1063])
    assert not engine.render(offline, 64).any()
    assert engine.voice_state(v)[2] & cvengine.VF_HOLDING
    b.append(data[1063:1064])
    block = engine.render(offline, 64)
    np.testing.assert_array_equal(block, data[1000:1064])
    assert engine.voice_state(v) == (1064, pytest.approx(1064 / 4096), cvengine.VF_ACTIVE)
    assert engine.output_stats(offline)["starved_frames"] == 0


def test_hold_past_the_end_of_a_complete_buffer_ends_the_voice(engine, offline):
    v, _ = voice_with(engine, offline, ramp_frames(20))
    engine.play(v)
    engine.render(offline, 4)
    engine.hold_until(v, 1000)
    assert not engine.render(offline, 8).any()
    assert kinds(engine.poll_events()) == [(cvengine.EV_ENDED, 20)]


def test_hold_within_the_data_jumps_there(engine, offline):
    v, _ = voice_with(engine, offline, ramp_frames(40))
    engine.hold_until(v, -3)
    engine.render(offline, 0)
    assert engine.voice_state(v)[2] == cvengine.VF_HOLDING
    engine.hold_until(v, 30)
    engine.play(v)
    np.testing.assert_array_equal(engine.render(offline, 4), ramp_frames(4, first=30))


def test_set_position_cancels_a_hold(engine, offline):
    b = make_buffer(ramp_frames(10), complete=False)
    v = engine.new_voice(offline)
    engine.set_buffer(v, b)
    engine.hold_until(v, 500)
    engine.set_position(v, 2)
    engine.play(v)
    np.testing.assert_array_equal(engine.render(offline, 4), ramp_frames(4, first=2))


def test_starved_voice_waits_for_data_and_ends_when_complete(engine, offline):
    data = ramp_frames(300)
    b = make_buffer(data[:100], complete=False)
    v = engine.new_voice(offline)
    engine.set_buffer(v, b)
    engine.play(v, 6)
    block = engine.render(offline, 150)
    np.testing.assert_array_equal(block[:100], data[:100])
    assert not block[100:].any()
    assert engine.voice_state(v)[2] == cvengine.VF_ACTIVE | cvengine.VF_STARVED
    assert engine.output_stats(offline)["starved_frames"] == 50
    assert engine.poll_events() == []
    b.append(data[100:200])
    block = engine.render(offline, 64)
    np.testing.assert_array_equal(block, data[100:164])
    assert engine.voice_state(v)[2] == cvengine.VF_ACTIVE
    b.append(data[200:])
    b.mark_complete()
    block = engine.render(offline, 200)
    np.testing.assert_array_equal(block[:136], data[164:])
    assert not block[136:].any()
    assert [e[1:5] for e in engine.poll_events()] == [(v, cvengine.EV_ENDED, 300, 6)]
    assert engine.output_stats(offline)["starved_frames"] == 50


def test_loop_end_beyond_the_loaded_data_starves(engine, offline):
    b = make_buffer(ramp_frames(8), complete=False)
    v = engine.new_voice(offline)
    engine.set_buffer(v, b)
    engine.set_loop(v, True, 0, 20)
    engine.play(v)
    engine.render(offline, 12)
    assert engine.voice_state(v)[2] & cvengine.VF_STARVED
    assert engine.output_stats(offline)["starved_frames"] == 4


def test_loop_within_the_loaded_data_plays_while_loading(engine, offline):
    b = make_buffer(ramp_frames(8), complete=False)
    v = engine.new_voice(offline)
    engine.set_buffer(v, b)
    engine.set_loop(v, True, 0, 4)
    engine.play(v)
    np.testing.assert_array_equal(engine.render(offline, 8), frames_at([0, 1, 2, 3] * 2))
    assert engine.output_stats(offline)["starved_frames"] == 0


# ---- buffers ------------------------------------------------------------------------------


def test_set_buffer_without_keep_stops_and_rewinds_silently(engine, offline):
    v, _ = voice_with(engine, offline, ramp_frames(32))
    engine.play(v)
    engine.render(offline, 8)
    engine.set_buffer(v, make_buffer(const_frames(32)))
    assert not engine.render(offline, 4).any()
    assert engine.poll_events() == []
    assert engine.voice_state(v)[0] == 0
    engine.play(v)
    np.testing.assert_array_equal(engine.render(offline, 4), const_frames(4))


def test_set_buffer_with_keep_plays_on_from_the_same_position(engine, offline):
    v, _ = voice_with(engine, offline, const_frames(32))
    engine.play(v)
    engine.render(offline, 8)
    engine.set_buffer(v, make_buffer(ramp_frames(32)), keep=True)
    np.testing.assert_array_equal(engine.render(offline, 4), ramp_frames(4, first=8))


def test_voice_without_a_buffer(engine, offline):
    v, _ = voice_with(engine, offline, const_frames(32))
    engine.play(v)
    engine.render(offline, 4)
    # Removing the buffer but keeping the state: the voice falls silent at its next mix.
    engine.set_buffer(v, None, True)
    assert not engine.render(offline, 4).any()
    assert engine.voice_state(v)[2] == 0
    assert engine.poll_events() == []
    engine.latency_records(offline)
    engine.play(v)
    assert not engine.render(offline, 4).any()
    assert engine.voice_state(v)[2] == 0
    assert engine.latency_records(offline) == []


def test_buffer_that_outlives_its_python_object_keeps_playing(engine, offline):
    v = engine.new_voice(offline)
    engine.set_buffer(v, make_buffer(ramp_frames(16)))
    engine.play(v)
    np.testing.assert_array_equal(engine.render(offline, 16), ramp_frames(16))


def test_hold_at_the_end_of_the_frame_range_keeps_holding(engine, offline):
    """A hold far beyond anything loaded stays silent and holding; it never jumps ahead."""
    v = voice_with(engine, offline, const_frames(1000), complete=False)[0]
    engine.hold_until(v, 2**63 - 1)
    engine.play(v)
    block = engine.render(offline, 64)
    flags = engine.voice_state(v)[2]
    assert flags & cvengine.VF_HOLDING and not flags & cvengine.VF_STARVED
    assert np.all(block == 0.0)
    assert engine.output_stats(offline)["starved_frames"] == 0


def test_loop_starting_at_the_end_of_the_frame_range_keeps_its_end_after_its_start(engine, offline):
    """A loop start at the largest frame: the voice plays its buffer out, not up to frame 5."""
    v = voice_with(engine, offline, const_frames(100))[0]
    engine.set_loop(v, True, 2**63 - 1, 5)
    engine.play(v)
    engine.render(offline, 256)
    ended = [e for e in engine.poll_events() if e[2] == cvengine.EV_ENDED]
    assert [e[3] for e in ended] == [100]
