"""The fast lane: voices played, stopped and stopped-all by UDP datagrams from this machine."""
import errno
import gc
import importlib.util
import random
import shutil
import socket
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest
from pythonosc import osc_bundle_builder, osc_message_builder, udp_client

import cvengine

DEADLINE = 60.0  # seconds; generous, the machine may be loaded


def _load_client():
    path = Path(__file__).resolve().parents[2] / "examples" / "fast_lane_client.py"
    found = importlib.util.spec_from_file_location("fast_lane_client", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


client = _load_client()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError as e:
            assert e.errno == errno.EADDRINUSE
            return False
        return True


def start_lane(engine):
    """Starts the lane on a free port (retrying if another process takes it first)."""
    for _ in range(20):
        port = free_port()
        try:
            engine.start_fast_lane(port)
            return port
        except RuntimeError:
            continue
    pytest.fail("no free UDP port")


def wait_until(condition, what):
    deadline = time.monotonic() + DEADLINE
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.0005)


def wait_received(engine, count):
    wait_until(lambda: engine.fast_lane_received() >= count, f"{count} datagrams received")
    assert engine.fast_lane_received() == count


class Sender:
    """Raw datagrams to one port, paced so the receiver's socket buffer never overflows:
    at most `burst` datagrams are in flight before waiting for the received count."""

    def __init__(self, engine, port, burst=64):
        self.engine, self.address, self.burst = engine, ("127.0.0.1", port), burst
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.expected = engine.fast_lane_received()
        self.in_flight = 0

    def send(self, data):
        self.sock.sendto(data, self.address)
        if 1 <= len(data) <= 255:
            self.expected += 1
        self.in_flight += 1
        if self.in_flight >= self.burst:
            self.settle()

    def settle(self):
        self.in_flight = 0
        wait_received(self.engine, self.expected)

    def close(self):
        self.sock.close()


@pytest.fixture
def sender(engine):
    s = Sender(engine, start_lane(engine))
    yield s
    s.close()


def make_voice(engine, output, fade_out=0):
    """A voice on `output` with a looping one-second buffer, so a play keeps it active."""
    buf = cvengine.Buffer()
    buf.append(np.full((48000, 2), 0.25, dtype=np.float32))
    buf.mark_complete()
    v = engine.new_voice(output)
    engine.set_buffer(v, buf)
    engine.set_loop(v, True)
    engine.set_fades(v, 0, fade_out)
    return v


def active(engine, voice):
    return bool(engine.voice_state(voice)[2] & cvengine.VF_ACTIVE)


def fast_lane_plays(records):
    return [r for r in records if r[4] == 1]


# ---- commands -------------------------------------------------------------------------


def test_play_and_stop_act_like_python_calls_with_seq_minus_one(engine, offline, sender):
    v = make_voice(engine, offline)
    sender.send(f"play {v} 123456789".encode())
    sender.settle()
    engine.render(offline, 64)
    assert active(engine, v)
    (rec,) = engine.latency_records(offline)
    assert rec[3] == v and rec[4] == 1
    assert rec[5] == pytest.approx(0.123456789, abs=1e-12)

    sender.send(f"stop {v}".encode())  # the voice's own fade-out: 0 frames, at once
    sender.settle()
    engine.render(offline, 64)
    assert not active(engine, v)
    assert engine.poll_events() == [
        (offline, v, cvengine.EV_FADE_DONE, cvengine.R_STOP, -1, engine.voice_generation(v))
    ]

    # Without a sent time the record carries 0.
    sender.send(f"play {v}".encode())
    sender.settle()
    engine.render(offline, 64)
    assert [r[5] for r in engine.latency_records(offline)] == [0.0]


def test_client_stamps_sends_with_the_engine_clock(engine, offline):
    port = start_lane(engine)
    v = make_voice(engine, offline)
    before = cvengine.Engine.now()
    with client.FastLaneClient(port) as lane:
        sent_ns = lane.play(v)
    wait_received(engine, 1)
    engine.render(offline, 64)
    after = cvengine.Engine.now()
    (rec,) = engine.latency_records(offline)
    assert rec[5] == pytest.approx(sent_ns * 1e-9, abs=1e-6)
    assert before <= rec[5] <= rec[0] <= rec[1] <= after  # sent, queued, round start
    with pytest.raises(ValueError):
        client.command_text("pause", 1)
    assert client.command_text("stopall") == b"stopall"
    assert client.command_text("stop", 3, 42) == b"stop 3 42"


def test_commands_for_a_voice_whose_output_closed_do_nothing(engine, sender):
    out = engine.open_offline_output()
    v = make_voice(engine, out)
    engine.close_output(out)
    assert engine.open_offline_output() == out  # the same slot, a new output
    sender.send(f"play {v}".encode())
    sender.send(f"stop {v}".encode())
    sender.settle()
    engine.render(out, 16)
    assert engine.latency_records(out) == []
    assert engine.poll_events() == []


# ---- OSC ------------------------------------------------------------------------------


def oscsend(port, address, types="", *values):
    """liblo's own sender, to 127.0.0.1 (its "localhost" may mean IPv6, where no lane listens)."""
    tool = shutil.which("oscsend")
    assert tool, "oscsend is missing: `make setup` installs liblo-tools"
    subprocess.run([tool, "127.0.0.1", str(port), address, types, *map(str, values)],
                   check=True, timeout=30, capture_output=True)


def test_oscsend_plays_stops_and_stops_all(engine, offline):
    port = start_lane(engine)
    v = make_voice(engine, offline)
    before = time.monotonic_ns()
    oscsend(port, "/cvengine/play", "ih", v, before)
    wait_received(engine, 1)
    engine.render(offline, 64)
    assert active(engine, v)
    (rec,) = engine.latency_records(offline)
    print(f"\noscsend play {v}: latency record {rec}")
    assert rec[3] == v and rec[4] == 1
    assert rec[5] == pytest.approx(before * 1e-9, abs=1e-9)
    assert rec[5] <= rec[0] <= rec[1]  # sent, queued, round start

    oscsend(port, "/cvengine/stop", "i", v)  # the voice's own fade-out: 0 frames
    wait_received(engine, 2)
    engine.render(offline, 64)
    assert not active(engine, v)
    assert engine.poll_events() == [
        (offline, v, cvengine.EV_FADE_DONE, cvengine.R_STOP, -1, engine.voice_generation(v))
    ]

    oscsend(port, "/cvengine/play", "i", v)
    wait_received(engine, 3)
    engine.render(offline, 64)
    assert [r[5] for r in engine.latency_records(offline)] == [0.0]
    oscsend(port, "/cvengine/stopall")
    wait_received(engine, 4)
    engine.render(offline, 64)
    assert engine.stop_all_total() == 1
    assert engine.voice_fade(v)[1:] == (480, cvengine.R_STOP)

    # Another address, the voice as a float or a text: counted, nothing else.
    oscsend(port, "/cue/1/go")
    oscsend(port, "/cvengine/play", "f", float(v))
    oscsend(port, "/cvengine/play", "s", str(v))
    wait_received(engine, 7)
    engine.render(offline, 64)
    assert engine.latency_records(offline) == []
    assert engine.stop_all_total() == 1


def test_python_osc_messages_and_bundles_fire_voices(engine):
    """python-osc on a running mute output: a message with the sender's time, then a bundle
    whose time tag lies in the future, which the lane ignores (it acts on arrival)."""
    out = engine.open_silent_output(48000.0)
    port = start_lane(engine)
    voices = [make_voice(engine, out) for _ in range(3)]
    osc = udp_client.SimpleUDPClient("127.0.0.1", port)
    sent = time.monotonic_ns()
    osc.send_message("/cvengine/play", [voices[0], sent])  # python-osc picks ",ih"
    wait_received(engine, 1)
    wait_until(lambda: active(engine, voices[0]), "the OSC play to start the voice")

    later = time.time() + 10  # ten seconds from now
    bundle = osc_bundle_builder.OscBundleBuilder(later)
    for v in voices[1:]:
        msg = osc_message_builder.OscMessageBuilder("/cvengine/play")
        msg.add_arg(v)
        bundle.add_content(msg.build())
    other = osc_message_builder.OscMessageBuilder("/cvengine/pause")
    other.add_arg(voices[0])
    bundle.add_content(other.build())
    osc.send(bundle.build())
    wait_received(engine, 2)
    wait_until(lambda: all(active(engine, v) for v in voices), "the bundle's plays to start")

    records = []
    wait_until(lambda: records.extend(engine.latency_records(out)) or len(records) >= 3,
               "three latency records")
    for r in records:
        print(f"python-osc play {r[3]}: latency record {r} "
              f"(datagram to round start {(r[1] - r[5]) * 1e6:.0f} us)" if r[5] else
              f"python-osc play {r[3]} (bundle): latency record {r}")
    assert sorted(r[3] for r in records) == voices and all(r[4] == 1 for r in records)
    first = next(r for r in records if r[3] == voices[0])
    assert first[5] == pytest.approx(sent * 1e-9, abs=1e-9) and first[5] <= first[1]
    assert engine.poll_events() == []  # the unknown /cvengine/pause did nothing to voice 0

    osc.send_message("/cvengine/stopall", [])
    wait_until(lambda: not any(active(engine, v) for v in voices), "the OSC stop-all")
    assert engine.stop_all_total() == 1


def test_a_damaged_osc_bundle_never_acts_in_part(engine, offline, sender):
    """Every cut of a good python-osc bundle, and its element sizes pointing past the end:
    none of them plays either voice. Cuts between two elements are left out: they are smaller
    bundles, well formed."""
    v, w = make_voice(engine, offline), make_voice(engine, offline)
    bundle = osc_bundle_builder.OscBundleBuilder(osc_bundle_builder.IMMEDIATELY)
    for voice in (v, w):
        msg = osc_message_builder.OscMessageBuilder("/cvengine/play")
        msg.add_arg(voice)
        msg.add_arg(2**40 + voice, "h")
        bundle.add_content(msg.build())
    good = bundle.build().dgram
    first = int.from_bytes(good[16:20], "big")
    between = {16, 20 + first}
    damaged = [good[:n] for n in range(1, len(good)) if n not in between]
    for at in (16, 20 + first):
        for size in (first + 4, 2**31 - 4, 2**32 - 4, 0, first - 1):
            damaged.append(good[:at] + size.to_bytes(4, "big") + good[at + 4:])
    for data in damaged:
        sender.send(data)
    sender.settle()
    engine.render(offline, 16)
    assert engine.latency_records(offline) == []

    sender.send(good)
    sender.settle()
    engine.render(offline, 16)
    assert [(r[3], round(r[5] * 1e9)) for r in engine.latency_records(offline)] == [
        (v, 2**40 + v), (w, 2**40 + w)]


# ---- stop-all -------------------------------------------------------------------------


@pytest.mark.parametrize("text", [b"stopall", b"stopall 7 99"])
def test_stopall_fades_this_engines_outputs_at_their_rates_only(engine, sender, text):
    rates = {engine.open_offline_output(rate): frames
             for rate, frames in [(48000.0, 480), (22050.0, 221), (11025.0, 110)]}
    voices = {out: make_voice(engine, out, fade_out=100000) for out in rates}
    other = cvengine.Engine()
    other_out = other.open_offline_output(44100.0)
    other_voice = make_voice(other, other_out)
    other.play(other_voice)
    for out, v in voices.items():
        engine.play(v)
        engine.render(out, 16)
    other.render(other_out, 16)

    sender.send(text)
    sender.settle()
    assert engine.stop_all_total() == 1
    for out, frames in rates.items():
        engine.render(out, 16)
        remaining, total, reason = engine.voice_fade(voices[out])
        assert (total, reason) == (frames, cvengine.R_STOP)
        assert engine.stop_all_state(out) == (1, 1)

    other.render(other_out, 16)
    assert other.stop_all_total() == 0
    assert active(other, other_voice)
    assert other.voice_fade(other_voice)[1] == 0


def test_play_sent_after_stopall_is_not_superseded(engine, offline, sender):
    v = make_voice(engine, offline)
    sender.send(b"stopall")
    sender.send(f"play {v}".encode())
    sender.settle()
    engine.render(offline, 16)
    assert active(engine, v)


# ---- starting and stopping ------------------------------------------------------------


def test_restart_moves_the_lane_and_the_count_survives(engine, offline):
    v = make_voice(engine, offline)
    first = start_lane(engine)
    assert not port_is_free(first)
    second = start_lane(engine)
    assert port_is_free(first) and not port_is_free(second)

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(f"play {v}".encode(), ("127.0.0.1", second))
        wait_received(engine, 1)
        engine.stop_fast_lane()
        assert port_is_free(second)
        engine.stop_fast_lane()  # off already: nothing
        s.sendto(f"play {v}".encode(), ("127.0.0.1", second))
        third = start_lane(engine)
        s.sendto(f"play {v}".encode(), ("127.0.0.1", third))
        wait_received(engine, 2)
    engine.render(offline, 16)
    assert len(engine.latency_records(offline)) == 2


@pytest.mark.parametrize("offset", [0, 65536, -65536, 7 * 65536])
def test_port_is_the_low_sixteen_bits(engine, offset):
    port = free_port()
    engine.start_fast_lane(port + offset)
    assert not port_is_free(port)


def test_port_held_by_another_socket_fails_and_leaves_the_lane_off(engine, offline):
    v = make_voice(engine, offline)
    running = start_lane(engine)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
        holder.bind(("127.0.0.1", 0))
        with pytest.raises(RuntimeError, match="^porta UDP occupata$"):
            engine.start_fast_lane(holder.getsockname()[1])
    assert port_is_free(running)  # the running lane was stopped before the bind failed
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(f"play {v}".encode(), ("127.0.0.1", running))
    time.sleep(0.2)
    assert engine.fast_lane_received() == 0


@pytest.mark.parametrize("args, kwargs", [((1.0,), {}), (("1",), {}), ((2**31,), {}),
                                          ((), {"port": 9000}), ((), {})])
def test_start_takes_one_positional_int32(engine, args, kwargs):
    with pytest.raises(TypeError):
        engine.start_fast_lane(*args, **kwargs)


def test_releasing_the_engine_closes_the_lane():
    e = cvengine.Engine()
    port = start_lane(e)
    del e
    gc.collect()
    assert port_is_free(port)


# ---- who may act ----------------------------------------------------------------------


def non_loopback_address():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.200", 9))  # no datagram leaves: this only picks a route
        except OSError:
            return None
        addr = s.getsockname()[0]
    return None if addr.startswith("127.") else addr


def test_datagrams_from_a_non_loopback_address_only_count(engine, offline):
    source = non_loopback_address()
    if source is None:
        pytest.skip("this machine has no non-loopback IPv4 address")
    v = make_voice(engine, offline)
    port = start_lane(engine)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        for text in (f"play {v}", "stopall"):
            s.sendto(text.encode(), ("127.0.0.1", port))
    wait_received(engine, 2)
    engine.render(offline, 16)
    assert engine.latency_records(offline) == []
    assert engine.stop_all_total() == 0
    assert not active(engine, v)


# ---- robustness -----------------------------------------------------------------------


def test_fuzzed_datagrams_never_act_and_count_by_size(engine, offline, sender):
    v = make_voice(engine, offline)
    rng = random.Random(2024)
    crafted = [
        b"", b"x" * 255, b"x" * 256, b"play " + b"9" * 250, b"stop" + b" " * 250,
        bytes(range(256))[:200], b"\x00play 0", b"play\x00 0", b"\xff\xfe" * 100,
        b"play 99999999999999999999", b"play 4294967296", b"play -1", b"play -2147483648",
        b"stop 4096", b"Play 0", b"PLAY 0", b"play", b"stop", b"playing 0", b"start 0",
        b"stopall" + b"x" * 10, b"stop all", b"play x0", b"\n\t \r", b"-5 play", b"x" * 1000,
    ]
    # Well-formed plays among the garbage must still act, each exactly once.
    good = [f"play {v} {i} extra fields".encode() for i in range(1, 201)]
    stream = crafted + [bytes(rng.randbytes(rng.randrange(0, 300))) for _ in range(3000)]
    stream += good
    rng.shuffle(stream)
    for data in stream:
        sender.send(data)
    sender.settle()
    assert engine.fast_lane_received() == sum(1 <= len(d) <= 255 for d in stream)

    engine.render(offline, 16)
    records = engine.latency_records(offline)
    assert sorted(round(r[5] * 1e9) for r in records) == list(range(1, 201))
    assert all(r[3] == v and r[4] == 1 for r in records)
    assert engine.stop_all_total() == 0
    assert engine.poll_events() == []
    assert engine.output_stats(offline)["queue_full"] == 0


def test_flood_on_a_running_mute_output_loses_nothing(engine, sender):
    """100 000 plays and stops while the output's rounds run. The sender is paced by the
    received count (so the socket buffer never drops) and every 2048 datagrams waits two
    rounds, so the ring never holds more than that: every datagram must be applied, a play
    as one latency record and a stop (fade 0) as one EV_FADE_DONE event."""
    out = engine.open_silent_output(48000.0)
    v = make_voice(engine, out)
    plays = stops = 0
    expected_stop = (out, v, cvengine.EV_FADE_DONE, cvengine.R_STOP, -1,
                     engine.voice_generation(v))

    def drain():
        nonlocal plays, stops
        plays += len(fast_lane_plays(engine.latency_records(out)))
        events = engine.poll_events()
        assert all(e == expected_stop for e in events)
        stops += len(events)

    for i in range(100_000):
        sender.send(f"play {v} {i}".encode() if i % 2 == 0 else f"stop {v}".encode())
        if i % 2048 == 2047:
            sender.settle()
            ticks = engine.output_ticks(out)
            wait_until(lambda: engine.output_ticks(out) >= ticks + 2, "two mute rounds")
            drain()
    sender.settle()
    ticks = engine.output_ticks(out)
    wait_until(lambda: engine.output_ticks(out) >= ticks + 2, "two mute rounds")
    drain()

    assert engine.fast_lane_received() == 100_000
    assert engine.output_stats(out)["queue_full"] == 0
    assert (plays, stops) == (50_000, 50_000)
    assert not active(engine, v)


def test_full_ring_applies_what_fits_and_counts_the_rest(engine, offline, sender):
    """No round runs on an offline output until render: the ring takes 8192 commands."""
    v = make_voice(engine, offline)
    engine.render(offline, 16)  # apply the voice's set-up so the ring starts empty
    stream = [f"play {v} {i + 1}".encode() for i in range(4000)]
    stream += [f"stop {v}".encode() for _ in range(8192 - 4000 + 100)]
    for data in stream:
        sender.send(data)
    sender.settle()
    assert engine.output_stats(offline)["queue_full"] == 100
    engine.render(offline, 16)
    records = engine.latency_records(offline)
    assert [round(r[5] * 1e9) for r in records] == list(range(1, 4001))
    events = engine.poll_events()
    assert len(events) == 8192 - 4000
    assert not active(engine, v)


CONCURRENT_CONTROL = r"""
import socket, sys, threading
import cvengine

def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

e = cvengine.Engine()
for _ in range(5):
    # Two starts at once while a lane runs: each stops the running lane first.
    e.start_fast_lane(free_port())
    ports = [free_port(), free_port()]
    barrier = threading.Barrier(2)
    def starter(p):
        barrier.wait()
        e.start_fast_lane(p)
    threads = [threading.Thread(target=starter, args=(p,)) for p in ports]
    for t in threads: t.start()
    for t in threads: t.join()
    # A stop racing another stop still joining: once it returns, the port is free again.
    barrier = threading.Barrier(2)
    def stopper():
        barrier.wait()
        e.stop_fast_lane()
    threads = [threading.Thread(target=stopper) for _ in range(2)]
    for t in threads: t.start()
    for t in threads: t.join()
    for p in ports:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", p))
print("ok")
"""


def test_concurrent_starts_and_stops_from_python_threads_are_serialised():
    # In a process of its own: a fault here would otherwise take the whole test run down.
    import subprocess
    import sys
    done = subprocess.run([sys.executable, "-c", CONCURRENT_CONTROL], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip().endswith("ok")
