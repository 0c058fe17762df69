"""One audio round: command drain, mixing, master gain with clipping, events, counters."""
import math

import numpy as np
import pytest

import cvengine
from helpers import const_frames, ramp_frames, voice_with

# (master gain, sample value, expected output, clips)
MASTER_CASES = [
    (0.5, 1.6, 0.8, False),
    (0.5, 3.0, 1.0, True),
    (0.5, -3.0, -1.0, True),
    (1.0, 1.0, 1.0, False),
    (1.0, -1.0, -1.0, False),
    (0.25, -4.0, -1.0, False),
    # A NaN leaves as silence, never as full-scale DC, and still counts as a clip.
    (1.0, math.nan, 0.0, True),
    (0.0, math.inf, 0.0, True),  # inf times 0 is NaN
    (1.0, -math.nan, 0.0, True),
]


@pytest.mark.parametrize("gain,sample,expected,clips", MASTER_CASES)
def test_master_gain_and_clipping(engine, offline, gain, sample, expected, clips):
    v, _ = voice_with(engine, offline, const_frames(4, sample, 0.0))
    engine.set_master_gain(gain)
    engine.play(v)
    block = engine.render(offline, 4)
    assert block.dtype == np.float32
    np.testing.assert_array_equal(block[:, 0], np.float32(expected))
    assert not block[:, 1].any()
    stats = engine.output_stats(offline)
    assert stats["clipped_buffers"] == (1 if clips else 0)
    assert (stats["last_clip"] > 0.0) == clips
    assert (stats["pair_last_clip"][0] > 0.0) == clips


def test_clipping_marks_only_the_pair_that_clipped(engine):
    o = engine.open_offline_output(48000.0, 4)
    loud, _ = voice_with(engine, o, const_frames(8, 0.25, 2.0), pair=1)
    quiet, _ = voice_with(engine, o, const_frames(8, 0.5, 0.5), pair=0)
    engine.play(loud)
    engine.play(quiet)
    t_before = cvengine.Engine.now()
    block = engine.render(o, 8)
    t_after = cvengine.Engine.now()
    np.testing.assert_array_equal(block[:, 3], np.float32(1.0))
    np.testing.assert_array_equal(block[:, 2], np.float32(0.25))
    stats = engine.output_stats(o)
    assert stats["pair_last_clip"][0] == 0.0
    assert t_before <= stats["pair_last_clip"][1] <= t_after
    assert stats["pair_last_clip"][1] == stats["last_clip"]
    assert stats["clipped_buffers"] == 1
    # A second round that clips again counts again; one that does not leaves the times alone.
    engine.stop(loud, 0)
    engine.render(o, 8)
    assert engine.output_stats(o)["clipped_buffers"] == 1
    assert engine.output_stats(o)["pair_last_clip"][1] == stats["pair_last_clip"][1]


def test_voices_on_one_pair_add_up(engine, offline):
    a, _ = voice_with(engine, offline, ramp_frames(16))
    b, _ = voice_with(engine, offline, const_frames(16, 0.5, 0.25))
    engine.play(a)
    engine.play(b)
    block = engine.render(offline, 16)
    np.testing.assert_array_equal(block, ramp_frames(16) + const_frames(16, 0.5, 0.25))
    assert engine.output_stats(offline)["active_voices"] == 2


def test_master_gain_change_applies_to_the_whole_next_block(engine, offline):
    v, _ = voice_with(engine, offline, const_frames(16))
    engine.play(v)
    engine.render(offline, 8)
    engine.set_master_gain(0.5)
    block = engine.render(offline, 8)
    np.testing.assert_array_equal(block, const_frames(8) * np.float32(0.5))


def test_zero_frame_round_drains_commands_and_counts(engine, offline):
    v, _ = voice_with(engine, offline, ramp_frames(16))
    engine.play(v, 4)
    block = engine.render(offline, 0)
    assert block.shape == (0, 2)
    assert engine.output_ticks(offline) == 1
    assert engine.voice_state(v) == (0, 0.0, cvengine.VF_ACTIVE)
    stats = engine.output_stats(offline)
    assert (stats["callbacks"], stats["last_frames"], stats["active_voices"]) == (1, 0, 1)
    # The voice has not moved: the next block starts at its first frame.
    np.testing.assert_array_equal(engine.render(offline, 4), ramp_frames(4))


def test_commands_wait_for_the_next_round(engine, offline):
    v, _ = voice_with(engine, offline, ramp_frames(16))
    engine.play(v)
    assert engine.voice_state(v)[2] == 0
    engine.render(offline, 4)
    assert engine.voice_state(v) == (4, pytest.approx(4 / 4096), cvengine.VF_ACTIVE)


def test_event_ring_holds_8191_and_counts_the_rest(engine, offline):
    v, _ = voice_with(engine, offline, const_frames(4))
    engine.render(offline, 0)
    # Stopping a voice that is not playing reports it each time: 8192 events in one round.
    for _ in range(8192):
        assert engine.stop(v, 0)
    engine.render(offline, 0)
    assert engine.output_stats(offline)["events_lost"] == 1
    events = engine.poll_events()
    assert len(events) == 8191
    assert events[0] == (offline, v, cvengine.EV_FADE_DONE, cvengine.R_STOP, 0, 1)
    assert engine.poll_events() == []
    engine.stop(v, 0)
    engine.render(offline, 0)
    assert len(engine.poll_events()) == 1
    assert engine.output_stats(offline)["events_lost"] == 1


def test_goto_target_with_a_lower_index_is_mixed_in_the_same_round(engine):
    o = engine.open_offline_output(48000.0, 4)
    target, _ = voice_with(engine, o, ramp_frames(64), pair=1)
    source, _ = voice_with(engine, o, const_frames(64), pair=0)
    assert target < source
    engine.set_go_to(source, True, 10, target)
    engine.play(source, 3)
    block = engine.render(o, 32)
    np.testing.assert_array_equal(block[:, 0:2], const_frames(32))
    assert not block[:10, 2:4].any()
    np.testing.assert_array_equal(block[10:, 2:4], ramp_frames(22))
    assert [e[1:4] for e in engine.poll_events()] == [
        (source, cvengine.EV_GOTO, target),
        (target, cvengine.EV_STARTED_BY_GOTO, source),
    ]
    assert engine.voice_state(target)[0] == 22


def test_goto_chain_through_lower_indices_is_mixed_in_the_same_round(engine):
    # Each voice starts the one below it at frame 4 of its own play: 3 -> 2 -> 1 -> 0.
    o = engine.open_offline_output(48000.0, 8)
    voices = [voice_with(engine, o, const_frames(64, 0.5, 0.5), pair=p)[0] for p in range(4)]
    for hi, lo in zip(voices[1:], voices[:-1]):
        engine.set_go_to(hi, True, 4, lo)
    engine.play(voices[3])
    block = engine.render(o, 32)
    for p, start in zip(range(3, -1, -1), (0, 4, 8, 12)):
        assert not block[:start, 2 * p].any()
        np.testing.assert_array_equal(block[start:, 2 * p], np.float32(0.5))
