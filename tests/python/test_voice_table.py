"""Handing out, checking and releasing voice slots; generations and the voice limit."""
import pytest

import cvengine
from helpers import const_frames, make_buffer, voice_with

BAD_VOICES = [-1, 4096, 2**31 - 1, -(2**31)]


def test_new_voice_starts_idle_with_generation_one(engine, offline):
    v = engine.new_voice(offline)
    assert v == 0
    assert engine.voice_generation(v) == 1
    assert engine.voice_state(v) == (0, 0.0, 0)
    assert engine.voice_fade(v) == (0, 0, 0)
    assert engine.voices_in_use() == 1
    assert engine.new_voice(offline, pair=0) == 1


@pytest.mark.parametrize("pair,ok", [(0, True), (1, True), (2, False), (-1, False)])
def test_new_voice_pairs_of_a_four_channel_output(engine, pair, ok):
    o = engine.open_offline_output(48000.0, 4)
    if ok:
        engine.new_voice(o, pair)
    else:
        with pytest.raises(IndexError, match="^channel pair the output does not have$"):
            engine.new_voice(o, pair)
        assert engine.voices_in_use() == 0


@pytest.mark.parametrize("output,exc,text", [
    (-1, IndexError, "output out of range"),
    (64, IndexError, "output out of range"),
    (63, RuntimeError, "output not open"),
])
def test_new_voice_output_errors(engine, output, exc, text):
    with pytest.raises(exc, match=f"^{text}$"):
        engine.new_voice(output)
    assert engine.voices_in_use() == 0


def test_new_voice_on_another_engines_output_is_refused(engine):
    other = cvengine.Engine()
    o = other.open_offline_output()
    with pytest.raises(RuntimeError, match="^output not open$"):
        engine.new_voice(o)


@pytest.mark.parametrize("limit,allowed", [(1, 1), (3, 3), (0, 1), (-5, 1)])
def test_voice_limit(engine, offline, limit, allowed):
    engine._set_voice_limit(limit)
    assert [engine.new_voice(offline) for _ in range(allowed)] == list(range(allowed))
    with pytest.raises(RuntimeError, match="^too many voices$"):
        engine.new_voice(offline)
    assert engine.voices_in_use() == allowed


def test_voice_limit_above_the_table_means_the_whole_table(engine, offline):
    engine._set_voice_limit(5000)
    voices = [engine.new_voice(offline) for _ in range(cvengine.MAX_VOICES)]
    assert voices == list(range(cvengine.MAX_VOICES))
    assert engine.voices_in_use() == cvengine.MAX_VOICES
    with pytest.raises(RuntimeError, match="^too many voices$"):
        engine.new_voice(offline)


def test_freed_voice_is_handed_out_again_after_one_round(engine, offline):
    v = engine.new_voice(offline)
    engine.free_voice(v)
    assert engine.voices_in_use() == 0
    w = engine.new_voice(offline)
    assert w != v
    engine.render(offline, 0)
    assert engine.new_voice(offline) == v
    assert engine.voice_generation(v) == 2
    assert engine.voice_generation(w) == 1


def test_freed_voice_keeps_its_generation_but_is_not_created(engine, offline):
    v = engine.new_voice(offline)
    engine.free_voice(v)
    assert engine.voice_generation(v) == 1
    for call in (engine.voice_state, engine.voice_fade, engine.free_voice, engine.play):
        with pytest.raises(RuntimeError, match="^voice not created$"):
            call(v)


def test_freed_voice_comes_back_reset(engine, offline):
    v, _ = voice_with(engine, offline, const_frames(64))
    engine.set_loop(v, True, 3, 9)
    engine.set_gain(v, 0.5)
    engine.set_mono(v, True)
    engine.set_fades(v, 8, 8)
    engine.play(v, 9)
    engine.render(offline, 16)
    engine.free_voice(v)
    engine.render(offline, 0)
    assert engine.poll_events() == []
    assert engine.new_voice(offline) == v
    assert engine.voice_state(v) == (0, 0.0, 0)
    # A new buffer on the reused slot plays from frame 0, unlooped, at full gain, in stereo.
    engine.set_buffer(v, make_buffer(const_frames(4)))
    engine.play(v)
    block = engine.render(offline, 6)
    assert block[:4].tolist() == const_frames(4).tolist()
    assert not block[4:].any()
    assert [e[1:] for e in engine.poll_events()] == [(v, cvengine.EV_ENDED, 4, 0, 2)]


@pytest.mark.parametrize("voice", BAD_VOICES)
@pytest.mark.parametrize("method", ["voice_state", "voice_fade", "voice_generation", "free_voice"])
def test_voice_range_errors(engine, method, voice):
    with pytest.raises(IndexError, match="^voice out of range$"):
        getattr(engine, method)(voice)


def test_voice_generation_needs_no_created_voice(engine):
    assert engine.voice_generation(17) == 0
    with pytest.raises(RuntimeError, match="^voice not created$"):
        engine.voice_state(17)


def test_closing_an_output_releases_its_voices_at_once(engine):
    a = engine.open_offline_output()
    b = engine.open_offline_output()
    va = [engine.new_voice(a) for _ in range(3)]
    vb = engine.new_voice(b)
    engine.close_output(a)
    assert engine.voices_in_use() == 1
    for v in va:
        with pytest.raises(RuntimeError, match="^voice not created$"):
            engine.voice_state(v)
    # No round is needed before the slots are handed out again.
    assert engine.new_voice(b) == va[0]
    assert engine.voice_generation(va[0]) == 2
    assert engine.voice_state(vb) == (0, 0.0, 0)
    assert engine.kept_voices() == 0


def test_free_voice_on_a_full_ring_keeps_the_voice(engine, offline):
    v = engine.new_voice(offline)
    for _ in range(8192):
        engine.set_position(v, 0)
    with pytest.raises(RuntimeError, match="^coda piena$"):
        engine.free_voice(v)
    assert engine.voices_in_use() == 1
    engine.voice_state(v)
    engine.render(offline, 0)
    engine.free_voice(v)
    assert engine.voices_in_use() == 0
