"""Per-output counters and timing records: what they report, what a reset clears."""
import pytest

import cvengine
from helpers import const_frames, voice_with

KEYS = [
    ("callbacks", int), ("underflows", int), ("max_callback_ms", float), ("slow_callbacks", int),
    ("max_interval_ms", float), ("last_frames", int), ("clipped_buffers", int),
    ("last_clip", float), ("active_voices", int), ("late_callbacks", int),
    ("callback_total_ms", float), ("late_threshold_ms", float), ("events_lost", int),
    ("starved_frames", int), ("queue_full", int), ("sample_rate", float), ("channels", int),
    ("pair_last_clip", list), ("kind", int), ("name", str), ("output_latency", float),
    ("interval_hist_ms", list),
]


def test_keys_in_order_with_their_types(engine, offline):
    stats = engine.output_stats(offline)
    assert list(stats) == [k for k, _ in KEYS]
    for key, typ in KEYS:
        assert type(stats[key]) is typ, key


@pytest.mark.parametrize("channels", [2, 6, 64])
def test_fresh_offline_output(engine, channels):
    o = engine.open_offline_output(44100.0, channels)
    stats = engine.output_stats(o)
    zeros = ["callbacks", "underflows", "slow_callbacks", "last_frames", "clipped_buffers",
             "active_voices", "late_callbacks", "events_lost", "starved_frames", "queue_full"]
    assert all(stats[k] == 0 for k in zeros)
    for k in ("max_callback_ms", "max_interval_ms", "last_clip", "callback_total_ms",
              "late_threshold_ms", "output_latency"):
        assert stats[k] == 0.0
    assert (stats["kind"], stats["name"], stats["sample_rate"], stats["channels"]) == (
        2, "no card", 44100.0, channels)
    assert stats["pair_last_clip"] == [0.0] * (channels // 2)
    assert stats["interval_hist_ms"] == [0] * 32
    assert engine.late_events(o) == [] and engine.latency_records(o) == []


def test_counters_after_renders(engine, offline):
    v, _ = voice_with(engine, offline, const_frames(2000))
    engine.play(v)
    engine.render(offline, 480)
    stats = engine.output_stats(offline)
    assert (stats["callbacks"], stats["last_frames"], stats["active_voices"]) == (1, 480, 1)
    assert stats["max_callback_ms"] > 0.0
    assert stats["callback_total_ms"] == pytest.approx(stats["max_callback_ms"])
    engine.render(offline, 100)
    stats2 = engine.output_stats(offline)
    assert (stats2["callbacks"], stats2["last_frames"]) == (2, 100)
    assert stats2["callback_total_ms"] >= stats["callback_total_ms"]
    assert stats2["max_callback_ms"] >= stats["max_callback_ms"]
    # Offline rounds are never timed against each other.
    assert stats2["max_interval_ms"] == 0.0 and stats2["interval_hist_ms"] == [0] * 32
    assert stats2["late_threshold_ms"] == 0.0 and stats2["late_callbacks"] == 0


@pytest.mark.parametrize("output,exc,text", [
    (-1, IndexError, "output out of range"),
    (64, IndexError, "output out of range"),
    (50, RuntimeError, "output not open"),
])
@pytest.mark.parametrize("method", ["output_stats", "reset_output_stats", "late_events",
                                    "latency_records"])
def test_lookup_errors(engine, method, output, exc, text):
    with pytest.raises(exc, match=f"^{text}$"):
        getattr(engine, method)(output)


def test_another_engines_output_is_not_open(engine):
    other = cvengine.Engine()
    o = other.open_offline_output()
    with pytest.raises(RuntimeError, match="^output not open$"):
        engine.output_stats(o)


def test_reset_clears_counters_and_keeps_the_rest(engine):
    o = engine.open_offline_output(48000.0, 4)
    loud, _ = voice_with(engine, o, const_frames(64, 2.0, 0.0), pair=1)
    starving = engine.new_voice(o)
    b = cvengine.Buffer()
    b.append(const_frames(4))
    engine.set_buffer(starving, b)
    engine.render(o, 0)
    for _ in range(8192):  # overflow the event ring once
        engine.stop(starving, 0)
    engine.render(o, 0)
    engine.poll_events()
    engine.play(loud)
    engine.play(starving)
    for _ in range(8191):  # after the two plays, the last of these is refused
        engine.set_mono(loud, False)
    engine.render(o, 32)
    before = engine.output_stats(o)
    assert before["clipped_buffers"] == 1 and before["starved_frames"] == 28
    assert before["events_lost"] == 1 and before["queue_full"] == 1
    engine.reset_output_stats(o)
    after = engine.output_stats(o)
    for key in ("callbacks", "underflows", "slow_callbacks", "clipped_buffers", "late_callbacks",
                "starved_frames"):
        assert after[key] == 0, key
    for key in ("max_callback_ms", "max_interval_ms", "callback_total_ms"):
        assert after[key] == 0.0, key
    assert after["interval_hist_ms"] == [0] * 32
    for key in ("events_lost", "last_clip", "queue_full", "pair_last_clip", "last_frames",
                "active_voices", "late_threshold_ms"):
        assert after[key] == before[key], key
    assert engine.output_ticks(o) == 3


def test_reset_keeps_latency_records(engine, offline):
    v, _ = voice_with(engine, offline, const_frames(8))
    engine.play(v)
    engine.render(offline, 1)
    engine.reset_output_stats(offline)
    assert len(engine.latency_records(offline)) == 1


def test_latency_record_of_a_play(engine, offline):
    v, _ = voice_with(engine, offline, const_frames(8))
    engine.render(offline, 0)
    t_push = cvengine.Engine.now()
    engine.play(v)
    t_mid = cvengine.Engine.now()
    engine.render(offline, 4)
    t_end = cvengine.Engine.now()
    records = engine.latency_records(offline)
    assert len(records) == 1
    queued, start, delay, voice, origin, sent = records[0]
    assert t_push <= queued <= t_mid <= start <= t_end
    assert (delay, voice, origin, sent) == (-1.0, v, 0, 0.0)
    assert engine.latency_records(offline) == []


def test_latency_records_only_for_applied_plays(engine, offline):
    v, _ = voice_with(engine, offline, const_frames(8))
    w = engine.new_voice(offline)  # no buffer: its play is ignored
    engine.play(v)
    engine.play(w)
    engine.play(v)  # a play of a playing voice is applied too
    engine.render(offline, 1)
    assert [r[3] for r in engine.latency_records(offline)] == [v, v]
    engine.play(v, stop_all_total=0)
    engine.stop_all()
    engine.render(offline, 1)
    assert engine.latency_records(offline) == []


def test_latency_ring_keeps_at_most_4095(engine, offline):
    v, _ = voice_with(engine, offline, const_frames(8))
    for _ in range(5000):
        engine.play(v)
    engine.render(offline, 0)
    assert len(engine.latency_records(offline)) == 4095
    assert engine.output_stats(offline)["events_lost"] == 0


def test_late_events_are_empty_without_a_card(engine, offline):
    m = engine.open_silent_output()
    engine.render(offline, 16)
    engine.render(offline, 16)
    assert engine.late_events(offline) == []
    assert engine.late_events(m) == []
    engine.reset_output_stats(m)
    assert engine.late_events(m) == []


def test_queue_full_is_the_same_on_every_output(engine):
    a = engine.open_offline_output()
    b = engine.open_offline_output()
    m = engine.open_silent_output()
    v = engine.new_voice(a)
    for _ in range(8192 + 3):
        engine.set_position(v, 0)
    assert [engine.output_stats(o)["queue_full"] for o in (a, b, m)] == [3, 3, 3]
    engine.reset_output_stats(b)
    assert engine.output_stats(a)["queue_full"] == 3
    other = cvengine.Engine()
    assert other.output_stats(other.open_offline_output())["queue_full"] == 0
