"""Offline outputs rendered on demand and mute outputs that follow real time."""
import math
import time

import numpy as np
import pytest

import cvengine
from helpers import const_frames, ramp_frames, voice_with, wait_until

RATE = 48000.0


@pytest.mark.parametrize("channels", [2, 4, 64])
@pytest.mark.parametrize("frames", [0, 1, 257])
def test_render_shape_and_type(engine, channels, frames):
    o = engine.open_offline_output(RATE, channels)
    block = engine.render(o, frames)
    assert isinstance(block, np.ndarray)
    assert block.dtype == np.float32
    assert block.shape == (frames, channels)
    assert block.flags["C_CONTIGUOUS"]
    assert not block.any()
    assert engine.output_ticks(o) == 1


def test_each_render_returns_a_new_array(engine, offline):
    v, _ = voice_with(engine, offline, ramp_frames(8))
    engine.play(v)
    first = engine.render(offline, 4)
    second = engine.render(offline, 4)
    assert not np.shares_memory(first, second)
    np.testing.assert_array_equal(first, ramp_frames(4))
    np.testing.assert_array_equal(second, ramp_frames(4, first=4))


def test_render_by_keyword(engine, offline):
    assert engine.render(output=offline, frames=3).shape == (3, 2)


def test_voice_lands_on_its_pair_of_a_wide_output(engine):
    o = engine.open_offline_output(RATE, 8)
    v, _ = voice_with(engine, o, ramp_frames(4), pair=3)
    engine.play(v)
    block = engine.render(o, 4)
    np.testing.assert_array_equal(block[:, 6:8], ramp_frames(4))
    assert not block[:, :6].any()


@pytest.mark.parametrize("args,text", [
    ((RATE, 3), "output channels: an even number from 2 to 64"),
    ((RATE, 66), "output channels: an even number from 2 to 64"),
    ((RATE, 0), "output channels: an even number from 2 to 64"),
    ((RATE, -2), "output channels: an even number from 2 to 64"),
    ((0.0,), "invalid sample rate"),
    ((-48000.0,), "invalid sample rate"),
    ((math.nan,), "invalid sample rate"),
    ((0.0, 3), "invalid sample rate"),
])
def test_open_offline_output_errors(engine, args, text):
    with pytest.raises(RuntimeError, match=f"^{text}$"):
        engine.open_offline_output(*args)
    # Nothing was left behind: the first slot is still free.
    o = engine.open_offline_output()
    assert engine.output_stats(o)["channels"] == 2


def test_open_offline_output_defaults(engine):
    o = engine.open_offline_output()
    stats = engine.output_stats(o)
    assert (stats["sample_rate"], stats["channels"], stats["kind"], stats["name"]) == (
        48000.0, 2, 2, "no card")


@pytest.mark.parametrize("output,exc,text", [
    (-1, IndexError, "output out of range"),
    (64, IndexError, "output out of range"),
    (40, RuntimeError, "output not open"),
])
def test_render_and_ticks_lookup_errors(engine, output, exc, text):
    with pytest.raises(exc, match=f"^{text}$"):
        engine.render(output, 4)
    with pytest.raises(exc, match=f"^{text}$"):
        engine.output_ticks(output)


def test_render_refuses_a_mute_output(engine):
    m = engine.open_silent_output()
    with pytest.raises(RuntimeError, match="^render: only for an output without a card$"):
        engine.render(m, 4)


def test_render_refuses_negative_frames(engine, offline):
    with pytest.raises(TypeError):
        engine.render(offline, -1)
    assert engine.output_ticks(offline) == 0


def test_output_ticks_counts_renders_and_is_positional(engine, offline):
    for n in (0, 5, 0):
        engine.render(offline, n)
    assert engine.output_ticks(offline) == 3
    with pytest.raises(TypeError):
        engine.output_ticks(output=offline)


def test_closed_output_is_gone_and_its_slot_reused(engine):
    o = engine.open_offline_output()
    v = engine.new_voice(o)
    engine.close_output(o)
    with pytest.raises(RuntimeError, match="^output not open$"):
        engine.output_ticks(o)
    with pytest.raises(RuntimeError, match="^output not open$"):
        engine.close_output(o)
    with pytest.raises(RuntimeError, match="^voice not created$"):
        engine.voice_state(v)
    assert engine.open_offline_output() == o
    assert engine.output_ticks(o) == 0


def test_fade_spans_two_renders(engine, offline):
    v, _ = voice_with(engine, offline, const_frames(1000, 1.0, 1.0))
    engine.play(v)
    engine.render(offline, 8)
    engine.stop(v, 100)
    engine.render(offline, 64)
    assert engine.voice_fade(v) == (36, 100, cvengine.R_STOP)
    assert engine.voice_state(v)[2] & cvengine.VF_FADING_OUT
    assert engine.poll_events() == []
    block = engine.render(offline, 64)
    assert block[35, 0] > 0 and not block[36:].any()
    assert [e[2:4] for e in engine.poll_events()] == [(cvengine.EV_FADE_DONE, cvengine.R_STOP)]


# ---- mute outputs -------------------------------------------------------------------------


def test_mute_output_identity(engine):
    m = engine.open_silent_output()
    stats = engine.output_stats(m)
    assert (stats["kind"], stats["name"], stats["channels"], stats["sample_rate"]) == (
        1, "no output", 2, 48000.0)
    assert stats["late_threshold_ms"] == 0.0


def test_mute_output_follows_real_time(engine):
    m = engine.open_silent_output(RATE)
    v, _ = voice_with(engine, m, const_frames(48000))
    t0 = time.monotonic()
    engine.play(v, 11)
    events = []

    def ended():
        events.extend(engine.poll_events())
        return any(e[2] == cvengine.EV_ENDED for e in events)

    assert wait_until(ended, timeout=15.0)
    elapsed = time.monotonic() - t0
    # One second of audio takes about one second: never much less (a late round may catch up
    # at most 0.2 s at once), and not wildly more.
    assert 0.7 <= elapsed <= 10.0
    assert [e[1:5] for e in events] == [(v, cvengine.EV_ENDED, 48000, 11)]
    stats = engine.output_stats(m)
    assert stats["callbacks"] == engine.output_ticks(m)
    assert 0 < stats["last_frames"] <= 9600
    # Only card outputs time their rounds against each other.
    assert stats["interval_hist_ms"] == [0] * 32
    assert stats["max_interval_ms"] == 0.0 and stats["late_callbacks"] == 0


def test_mute_output_rounds_are_at_least_10_ms_apart(engine):
    t0 = time.monotonic()
    m = engine.open_silent_output()
    assert wait_until(lambda: engine.output_ticks(m) >= 5)
    time.sleep(0.1)
    ticks = engine.output_ticks(m)
    elapsed = time.monotonic() - t0
    assert ticks <= elapsed / 0.010 + 1


def test_mute_voice_position_never_runs_ahead_of_real_time(engine):
    m = engine.open_silent_output(RATE)
    v, _ = voice_with(engine, m, const_frames(96000))
    t0 = time.monotonic()
    engine.play(v)
    assert wait_until(lambda: engine.voice_state(v)[0] > 0)
    time.sleep(0.2)
    pos = engine.voice_state(v)[0]
    elapsed = time.monotonic() - t0
    assert pos <= elapsed * RATE + 9600


def test_closing_a_mute_output_stops_its_rounds(engine):
    m = engine.open_silent_output()
    v, _ = voice_with(engine, m, const_frames(48000))
    engine.play(v)
    assert wait_until(lambda: engine.output_ticks(m) >= 2)
    engine.close_output(m)
    with pytest.raises(RuntimeError, match="^output not open$"):
        engine.output_ticks(m)
    assert engine.voices_in_use() == 0
    # The slot is free again for any kind of output.
    assert engine.open_offline_output() == m
    time.sleep(0.05)
    assert engine.output_ticks(m) == 0


def test_mute_output_carries_out_stop_all_and_commands(engine):
    m = engine.open_silent_output()
    v, _ = voice_with(engine, m, const_frames(480000))
    engine.play(v, 5)
    assert wait_until(lambda: engine.voice_state(v)[2] & cvengine.VF_ACTIVE)
    engine.stop_all(m, 0)
    assert wait_until(lambda: engine.stop_all_state(m) == (1, 1))
    events = []
    assert wait_until(lambda: events.extend(engine.poll_events()) or events)
    assert [e[:5] for e in events] == [(m, v, cvengine.EV_FADE_DONE, cvengine.R_STOP, 5)]
    assert wait_until(lambda: engine.voice_state(v)[2] == 0)
    assert engine.stop_all_total() == 0


def test_render_of_another_kind_is_refused_before_anything_is_allocated(engine):
    mute = engine.open_silent_output()
    with pytest.raises(RuntimeError, match="^render: only for an output without a card$"):
        engine.render(mute, 2**32 - 1)


@pytest.mark.parametrize("rate", [math.inf, -math.inf, math.nan, -48000.0, 0.0])
def test_mute_output_at_a_rate_that_cannot_run_is_refused(engine, rate):
    with pytest.raises(RuntimeError, match="^invalid sample rate$"):
        engine.open_silent_output(rate)
    assert engine.open_offline_output() == 0  # nothing left behind


def test_mute_output_at_a_rate_no_memory_can_serve_is_refused(engine):
    with pytest.raises(MemoryError, match=r"^out of memory for a mute output's 0\.2 s block "
                                          r"at 1e\+30 Hz$"):
        engine.open_silent_output(1e30)
    assert engine.open_offline_output() == 0  # nothing left behind


CONCURRENT_CLOSE = r"""
import threading
import cvengine
e = cvengine.Engine()
results = []
for _ in range(5):
    out = e.open_silent_output()
    barrier = threading.Barrier(2)
    def closer():
        barrier.wait()
        try:
            e.close_output(out)
            results.append("closed")
        except RuntimeError as err:
            results.append(str(err))
    threads = [threading.Thread(target=closer) for _ in range(2)]
    for t in threads: t.start()
    for t in threads: t.join()
print(sorted(results))
"""


def test_two_threads_closing_one_mute_output_close_it_once():
    # In a process of its own: a hang or a double free must not take the test run with it.
    import subprocess
    import sys
    done = subprocess.run([sys.executable, "-c", CONCURRENT_CLOSE], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == str(["closed"] * 5 + ["output not open"] * 5)
