"""The voice methods Python calls: parameters, defaults, errors, stop-alls, master gain, events."""
import math

import numpy as np
import pytest

import cvengine
from helpers import const_frames, kinds, make_buffer, ramp_frames, voice_with

EV = cvengine
HALF = const_frames(256, 0.5, 0.25)

# Calls that pass a positional-only parameter by keyword.
BY_KEYWORD = [
    ("free_voice", {"voice": 0}), ("voice_state", {"voice": 0}), ("voice_fade", {"voice": 0}),
    ("voice_generation", {"voice": 0}), ("_set_voice_limit", {"limit": 4}),
    ("set_position", {"voice": 0, "frame": 1}), ("hold_until", {"voice": 0, "frame": 1}),
    ("cancel_fade", {"voice": 0}), ("set_mono", {"voice": 0, "on": True}),
    ("stop_all_state", {"output": 0}), ("set_master_gain", {"gain": 0.5}),
    ("output_stats", {"output": 0}), ("reset_output_stats", {"output": 0}),
    ("late_events", {"output": 0}), ("latency_records", {"output": 0}),
    ("close_output", {"output": 0}), ("output_ticks", {"output": 0}),
    ("output_frame", {"output": 0}), ("output_gain", {"output": 0}),
    ("output_levels", {"output": 0}),
]


@pytest.mark.parametrize("name,kwargs", BY_KEYWORD)
def test_positional_parameters_refuse_keywords(engine, offline, name, kwargs):
    engine.new_voice(offline)
    with pytest.raises(TypeError):
        getattr(engine, name)(**kwargs)
    assert engine.voices_in_use() == 1
    assert engine.master_gain() == 1.0


# Every voice method with otherwise valid arguments.
VOICE_CALLS = [
    ("set_buffer", (None,)), ("set_loop", (True,)), ("set_position", (0,)), ("hold_until", (0,)),
    ("set_fades", (0, 0)), ("play", ()), ("stop", ()), ("pause", ()), ("cancel_fade", ()),
    ("set_gain", (0.5,)), ("set_mono", (True,)), ("set_go_to", (True,)), ("free_voice", ()),
    ("voice_state", ()), ("voice_fade", ()),
]


@pytest.mark.parametrize("name,args", VOICE_CALLS)
@pytest.mark.parametrize("voice", [-1, 4096])
def test_voice_out_of_range(engine, name, args, voice):
    with pytest.raises(IndexError, match="^voice out of range$"):
        getattr(engine, name)(voice, *args)


@pytest.mark.parametrize("name,args", VOICE_CALLS)
def test_voice_not_created(engine, offline, name, args):
    engine.new_voice(offline)
    with pytest.raises(RuntimeError, match="^voice not created$"):
        getattr(engine, name)(1, *args)
    engine.render(offline, 0)
    assert engine.poll_events() == []


@pytest.mark.parametrize("name,args", [c for c in VOICE_CALLS
                                       if c[0] not in ("set_buffer", "free_voice", "voice_state",
                                                       "voice_fade")])
def test_full_ring_answers_false(engine, offline, name, args):
    v = engine.new_voice(offline)
    for _ in range(8191):
        engine.set_position(v, 0)
    assert getattr(engine, name)(v, *args) is True
    before = engine.output_stats(offline)["queue_full"]
    assert getattr(engine, name)(v, *args) is False
    assert engine.output_stats(offline)["queue_full"] == before + 1


def test_set_buffer_on_a_full_ring_keeps_the_old_buffer(engine, offline):
    v, _ = voice_with(engine, offline, const_frames(16))
    for _ in range(8190):  # with the set_buffer and the play: 8192 queued
        engine.set_fades(v, 0, 0)
    assert engine.play(v)
    before = engine.output_stats(offline)["queue_full"]
    with pytest.raises(RuntimeError, match="^coda piena$"):
        engine.set_buffer(v, make_buffer(ramp_frames(16)))
    assert engine.output_stats(offline)["queue_full"] == before + 1
    np.testing.assert_array_equal(engine.render(offline, 4), const_frames(4))
    # And the old buffer stays bound for later starts too.
    engine.stop(v, 0)
    engine.play(v)
    np.testing.assert_array_equal(engine.render(offline, 4), const_frames(4))


def test_bool_parameters_take_none_and_numbers(engine, offline):
    v, _ = voice_with(engine, offline, ramp_frames(16))
    assert engine.set_loop(v, 1, 0, 4)
    assert engine.set_mono(v, None)
    assert engine.stop(v, 0, None)
    with pytest.raises(TypeError):
        engine.set_fades(v, None, 0)
    with pytest.raises(TypeError):
        engine.play(v, 1.0)


def test_defaults_of_set_loop_and_play(engine, offline):
    v, _ = voice_with(engine, offline, ramp_frames(3))
    engine.set_loop(v, True)
    engine.play(v)
    np.testing.assert_array_equal(engine.render(offline, 7), ramp_frames(3)[[0, 1, 2, 0, 1, 2, 0]])
    assert engine.voice_state(v)[2] == EV.VF_ACTIVE | EV.VF_LOOP_ON


def test_seq_zero_keeps_the_previous_seq(engine, offline):
    v, _ = voice_with(engine, offline, HALF[:4])
    engine.play(v, 7)
    engine.render(offline, 8)
    engine.play(v)
    engine.play(v)
    engine.render(offline, 8)
    engine.play(v, 8)
    engine.render(offline, 8)
    assert [e[4] for e in engine.poll_events()] == [7, 7, 8]


# ---- stop-all -----------------------------------------------------------------------------


@pytest.fixture
def two_outputs(engine):
    """Two offline outputs, each with a playing voice, a paused voice and an idle voice."""
    setup = []
    for _ in range(2):
        o = engine.open_offline_output()
        playing, _ = voice_with(engine, o, HALF)
        paused, _ = voice_with(engine, o, ramp_frames(64))
        idle, _ = voice_with(engine, o, HALF)
        engine.set_fades(playing, 0, 4)
        engine.play(playing)
        engine.play(paused)
        engine.render(o, 5)
        engine.pause(paused, 0)
        engine.render(o, 0)
        setup.append((o, playing, paused, idle))
    engine.poll_events()
    return setup


def test_stop_all_without_fade_silences_every_output(engine, two_outputs):
    assert engine.stop_all(fade=0) is True
    assert engine.stop_all_total() == 1
    for o, playing, paused, idle in two_outputs:
        assert engine.stop_all_state(o) == (1, 0)
        assert not engine.render(o, 8).any()
        assert engine.stop_all_state(o) == (1, 1)
        assert engine.voice_state(paused)[:3:2] == (5, EV.VF_PAUSED)
        assert engine.voice_state(idle)[2] == 0
    assert [e[:4] for e in engine.poll_events()] == [
        (o, playing, EV.EV_FADE_DONE, EV.R_STOP) for o, playing, _, _ in two_outputs]


def test_stop_all_default_fade_is_each_voices_own(engine, two_outputs):
    engine.stop_all()
    for o, playing, paused, idle in two_outputs:
        block = engine.render(o, 8)
        np.testing.assert_array_equal(block[:4], HALF[:4] * np.array([1, .75, .5, .25], np.float32)[:, None])
        assert not block[4:].any()


def test_stop_all_of_one_output(engine, two_outputs):
    (a, pa, _, _), (b, pb, _, _) = two_outputs
    assert engine.stop_all(b, 2) is True
    assert engine.stop_all_total() == 0
    assert engine.stop_all_state(a) == (0, 0)
    assert engine.stop_all_state(b) == (1, 0)
    np.testing.assert_array_equal(engine.render(a, 4), HALF[:4])
    block = engine.render(b, 4)
    np.testing.assert_array_equal(block[:2], HALF[:2] * np.array([1, .5], np.float32)[:, None])
    assert not block[2:].any()
    assert engine.stop_all_state(b) == (1, 1)


@pytest.mark.parametrize("output", [3, 63, 64, 1000, -5])
def test_stop_all_of_an_output_that_is_not_open(engine, offline, output):
    v, _ = voice_with(engine, offline, HALF)
    engine.play(v)
    engine.render(offline, 1)
    assert engine.stop_all(output) is True
    expected_total = 1 if output < 0 else 0
    assert engine.stop_all_total() == expected_total
    if output >= 0:
        np.testing.assert_array_equal(engine.render(offline, 4), HALF[1:5])
        assert engine.stop_all_state(offline) == (0, 0)


def test_stop_all_of_another_engines_output_changes_nothing(engine):
    other = cvengine.Engine()
    o = other.open_offline_output()
    assert engine.stop_all(o) is True
    assert other.stop_all_state(o) == (0, 0)
    assert engine.stop_all_state(o) == (0, 0)
    # A stop-all for all outputs of one engine leaves another engine alone.
    engine.stop_all()
    assert other.stop_all_state(o) == (0, 0)
    assert other.stop_all_total() == 0


@pytest.mark.parametrize("output", [-1, 64, 2**31 - 1, 20])
def test_stop_all_state_of_an_unknown_output(engine, output):
    assert engine.stop_all_state(output) == (0, 0)


def test_stop_all_levels_add_up(engine, offline):
    engine.stop_all()
    engine.stop_all(offline)
    engine.stop_all()
    assert engine.stop_all_state(offline) == (3, 0)
    engine.render(offline, 0)
    assert engine.stop_all_state(offline) == (3, 3)
    assert engine.stop_all_total() == 2


def test_play_with_the_seen_total_then_stop_all_does_not_start(engine, offline):
    v, _ = voice_with(engine, offline, HALF)
    engine.play(v, 4, stop_all_total=engine.stop_all_total())
    engine.stop_all()
    assert not engine.render(offline, 8).any()
    assert engine.poll_events() == [(offline, v, EV.EV_FADE_DONE, EV.R_STOP, 4, 1)]
    assert engine.voice_state(v)[2] == 0
    assert engine.latency_records(offline) == []


def test_cancelled_play_of_a_playing_voice_fades_it_with_the_stop_all_fade(engine, offline):
    v, _ = voice_with(engine, offline, HALF)
    engine.play(v)
    engine.render(offline, 2)
    engine.play(v, stop_all_total=engine.stop_all_total())
    engine.stop_all(offline, 4)
    block = engine.render(offline, 6)
    np.testing.assert_array_equal(block[:4], HALF[:4] * np.array([1, .75, .5, .25], np.float32)[:, None])
    assert not block[4:].any()


# ---- master gain --------------------------------------------------------------------------


@pytest.mark.parametrize("gain,stored", [
    (0.25, 0.25), (1.0, 1.0), (0.0, 0.0), (2.0, 1.0), (-1.0, 0.0), (math.nan, 1.0),
    (math.inf, 1.0), (-math.inf, 0.0), (1, 1.0),
])
def test_master_gain_is_limited(engine, gain, stored):
    assert engine.master_gain() == 1.0
    assert engine.set_master_gain(gain) is None
    assert engine.master_gain() == stored


def test_master_gain_is_per_engine(engine):
    other = cvengine.Engine()
    engine.set_master_gain(0.5)
    assert other.master_gain() == 1.0


# ---- events -------------------------------------------------------------------------------


def test_poll_events_tuple_shape(engine, offline):
    assert engine.poll_events() == []
    v, _ = voice_with(engine, offline, HALF)
    engine.play(v, 12)
    engine.render(offline, 1)
    engine.stop(v, 0)
    engine.render(offline, 1)
    events = engine.poll_events()
    assert events == [(offline, v, EV.EV_FADE_DONE, EV.R_STOP, 12, 1)]
    assert isinstance(events, list) and all(type(x) is int for x in events[0])
    assert engine.poll_events() == []


def test_poll_events_by_output_index_then_age(engine):
    outs = [engine.open_offline_output() for _ in range(3)]
    voices = [voice_with(engine, o, HALF)[0] for o in outs]
    for o, v in zip(reversed(outs), reversed(voices)):
        engine.stop(v, 0)
        engine.render(o, 0)
        engine.stop(v, 0)
        engine.render(o, 0)
    events = engine.poll_events()
    assert [(e[0], e[1]) for e in events] == [(o, v) for o, v in zip(outs, voices) for _ in range(2)]


def test_events_of_a_closed_output_are_lost(engine):
    o = engine.open_offline_output()
    _kept = engine.open_offline_output()
    v, _ = voice_with(engine, o, HALF)
    engine.stop(v, 0)
    engine.render(o, 0)
    engine.close_output(o)
    assert engine.poll_events() == []


def test_events_carry_the_generation_of_the_slot(engine, offline):
    v = engine.new_voice(offline)
    engine.free_voice(v)
    engine.render(offline, 0)
    assert engine.new_voice(offline) == v
    engine.set_buffer(v, make_buffer(HALF[:2]))
    engine.play(v, 1)
    engine.render(offline, 4)
    assert engine.poll_events() == [(offline, v, EV.EV_ENDED, 2, 1, 2)]


def test_other_engines_events_are_not_polled(engine, offline):
    other = cvengine.Engine()
    o = other.open_offline_output()
    v, _ = voice_with(other, o, HALF)
    other.stop(v, 0)
    other.render(o, 0)
    assert engine.poll_events() == []
    assert kinds(other.poll_events()) == [(EV.EV_FADE_DONE, EV.R_STOP)]
