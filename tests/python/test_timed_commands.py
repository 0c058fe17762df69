"""Plays and stops named for an output frame: to the sample, also inside a round and on two
outputs at once; late ones take effect at once and say so. Offline outputs only."""
import numpy as np
import pytest

import cvengine
from helpers import const_frames, make_buffer


def first_sound(block):
    loud = np.flatnonzero(np.abs(block).max(axis=1) > 0)
    return int(loud[0]) if len(loud) else None


def test_two_outputs_rendered_together_start_on_the_frame_they_were_given(engine):
    a, b = engine.open_offline_output(), engine.open_offline_output(48000.0, 4)
    va, vb = engine.new_voice(a), engine.new_voice(b, pair=1)
    for v in (va, vb):
        engine.set_buffer(v, make_buffer(const_frames(2_000)))
    engine.render(a, 100)
    engine.render(b, 100)
    assert engine.output_frame(a) == engine.output_frame(b) == 100
    assert engine.play(va, at_frame=1_234) and engine.play(vb, at_frame=1_234)
    ra = np.concatenate([engine.render(a, 256) for _ in range(8)])
    rb = np.concatenate([engine.render(b, 333) for _ in range(7)])[:len(ra)]
    assert first_sound(ra) == first_sound(rb[:, 2:]) == 1_234 - 100
    assert np.array_equal(ra, rb[:, 2:])
    assert engine.latency_records(a, frames=True)[0][6:] == (1_234, 1_234)
    assert len(engine.latency_records(b)[0]) == 6  # the records as they always were


def test_a_stop_at_a_frame_cuts_inside_a_round(engine, offline):
    v = engine.new_voice(offline)
    engine.set_buffer(v, make_buffer(const_frames(10_000)))
    engine.play(v)
    engine.stop(v, fade=0, at_frame=300)
    block = engine.render(offline, 512)
    assert np.abs(block[:300]).min() > 0 and not block[300:].any()
    events = engine.poll_events()
    assert (offline, v, cvengine.EV_FADE_DONE, cvengine.R_STOP) in [ev[:4] for ev in events]


def test_a_frame_that_has_passed_takes_effect_at_once_and_its_record_says_so(engine, offline):
    v = engine.new_voice(offline)
    engine.set_buffer(v, make_buffer(const_frames(1_000)))
    engine.render(offline, 500)
    engine.play(v, seq=3, at_frame=20)
    assert first_sound(engine.render(offline, 64)) == 0
    record = engine.latency_records(offline, frames=True)[0]
    assert record[3] == v and record[6:] == (20, 500)


def test_a_stop_all_cancels_a_play_waiting_for_its_frame(engine, offline):
    v = engine.new_voice(offline)
    engine.set_buffer(v, make_buffer(const_frames(1_000)))
    engine.play(v, at_frame=600)
    engine.render(offline, 256)
    engine.stop_all(fade=0)
    assert not engine.render(offline, 1_024).any()
    assert (offline, v, cvengine.EV_FADE_DONE, cvengine.R_STOP) in \
        [ev[:4] for ev in engine.poll_events()]


def test_a_freed_voice_takes_its_waiting_play_with_it(engine, offline):
    v = engine.new_voice(offline)
    engine.set_buffer(v, make_buffer(const_frames(1_000)))
    engine.play(v, at_frame=700)
    engine.render(offline, 100)
    engine.free_voice(v)
    engine.render(offline, 100)  # the round lets the slot go
    again = engine.new_voice(offline)
    assert again == v
    engine.set_buffer(again, make_buffer(const_frames(1_000)))
    assert not engine.render(offline, 2_000).any()  # the old life's play never reached it


@pytest.mark.parametrize("call", ["play", "stop"])
def test_timed_commands_check_the_voice(engine, call):
    with pytest.raises(IndexError, match="^voice out of range$"):
        getattr(engine, call)(4096, at_frame=10)
    with pytest.raises(RuntimeError, match="^voice not created$"):
        getattr(engine, call)(5, at_frame=10)
