"""Soak: a few minutes of random traffic on every kind of output the machine offers, then a
check that nothing leaked and that the rounds kept time. Not part of CI.

    .venv/bin/python tests/soak/soak.py [--seconds 180] [--seed N]

Outputs: mute outputs always; virtual card outputs (WASAPI and ASIO roles) and a JACK server
with its dummy backend when the engine can open card outputs and jackd is installed. Traffic:
voice commands from several threads, buffers loaded while they play, device-list refreshes,
reopenings, fast-lane datagrams. At the end: every output closed, pending_reclaims() back to 0,
resident memory flat over the second half, and each output's late rounds set against the
lateness of a plain sleeping thread measured meanwhile (what the machine itself explains).
"""
import argparse
import os
import random
import resource
import shutil
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

import cvengine  # noqa: E402
import virtual_drivers as vd  # noqa: E402
from helpers import terminate  # noqa: E402

JACK_SERVER = "cvengine_soak"  # fixed: jackd frees a name only when it is used again
RATE = 48000.0


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20


def start_jack():
    if shutil.which("jackd") is None:
        return None
    proc = subprocess.Popen(["jackd", "-n", JACK_SERVER, "--no-realtime", "-d", "dummy",
                             "-r", "48000", "-p", "256"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    return proc if proc.poll() is None else None




class Soak:
    def __init__(self, seconds, seed):
        self.seconds, self.rng = seconds, random.Random(seed)
        self.stop = threading.Event()
        self.errors = {}  # unexpected exception text -> count
        self.counts = {}  # what ran -> count
        self.lock = threading.Lock()
        self.engine = cvengine.Engine()
        self.outputs = {}  # output -> kind text
        self.voices = []  # (voice, output)
        self.rss = []  # (seconds since start, MB)
        self.sleep_late_ms = []  # a plain thread's lateness over a 10 ms sleep

    def count(self, what, n=1):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + n

    def fault(self, error):
        text = f"{type(error).__name__}: {error}"
        with self.lock:
            self.errors[text] = self.errors.get(text, 0) + 1

    # --- set-up -----------------------------------------------------------------------------

    def open_outputs(self):
        e = self.engine
        for _ in range(3):
            self.outputs[e.open_silent_output(RATE)] = "mute"
        if not hasattr(e, "open_output"):
            return "card outputs: skipped (open_output is not bound in this build)"
        opened = []
        for api in ("wasapi", "asio"):
            for device in e.devices(api):
                if device["name"].startswith("soak") or device["name"] == "system":
                    info = e.open_output(device["index"], api=api, name="")
                    self.outputs[info["id"]] = f"card {api} {device['name']}"
                    opened.append(device["name"])
        return f"card outputs: {', '.join(opened) or 'none found'}"

    def new_buffer(self, frames, complete=True):
        b = cvengine.Buffer(frames)
        t = np.arange(frames) / RATE
        tone = (0.05 * np.sin(2 * np.pi * self.rng.choice([220, 330, 440]) * t)).astype(
            np.float32)
        b.append(np.column_stack([tone, tone]))
        if complete:
            b.mark_complete()
        return b

    # --- workers ----------------------------------------------------------------------------

    def run(self, name, body, pause):
        def loop():
            rng = random.Random(self.rng.random())
            while not self.stop.is_set():
                try:
                    body(rng)
                    self.count(name)
                except (RuntimeError, IndexError) as expected:
                    # Refusals the surface documents (a full queue, a freed voice) count as
                    # traffic; anything else is a fault.
                    if str(expected) in ("coda piena", "voice not created"):
                        self.count(f"{name} refused")
                    else:
                        self.fault(expected)
                except Exception as error:
                    self.fault(error)
                time.sleep(pause)
        thread = threading.Thread(target=loop, name=name, daemon=True)
        thread.start()
        return thread

    def voice_commands(self, rng):
        e = self.engine
        voice, _ = rng.choice(self.voices)
        action = rng.randrange(9)
        if action == 0:
            e.play(voice, seq=rng.randrange(1, 1000))
        elif action == 1:
            e.stop(voice, rng.choice([-1, 0, 480, 4800]))
        elif action == 2:
            e.pause(voice, rng.choice([-1, 0, 480]))
        elif action == 3:
            e.set_gain(voice, rng.random(), rng.choice([0, 480]))
        elif action == 4:
            target, _ = rng.choice(self.voices)
            e.set_go_to(voice, True, marker=rng.randrange(0, 48000), target=target,
                        fade=rng.choice([0, 2400]))
        elif action == 5:
            e.set_loop(voice, rng.random() < 0.5, 0, -1)
        elif action == 6:
            e.set_position(voice, rng.randrange(0, 48000))
        elif action == 7:
            e.stop_all(rng.choice([-1, *self.outputs]), rng.choice([-1, 480]))
        else:
            e.set_fades(voice, rng.choice([0, 480]), rng.choice([0, 4800]))

    def buffer_swaps(self, rng):
        # A new buffer, loaded while its voice already plays it; the old one is retired.
        e = self.engine
        voice, _ = rng.choice(self.voices)
        b = self.new_buffer(4800, complete=False)
        e.set_buffer(voice, b)
        e.play(voice)
        for _ in range(rng.randrange(1, 6)):
            b.append(np.full((rng.randrange(1, 40000), 2), 0.01, np.float32))
        b.mark_complete()
        if rng.random() < 0.2:
            b.discard()

    def polls(self, rng):
        e = self.engine
        self.count("events", len(e.poll_events()))
        for o in self.outputs:
            e.output_stats(o)
            e.latency_records(o)
        e.voice_state(rng.choice(self.voices)[0])

    def refreshes(self, rng):
        e = self.engine
        if rng.random() < 0.5:
            e.update_devices()
        else:
            e.update_devices_async()
        cards = [o for o, kind in self.outputs.items() if kind.startswith("card")]
        if cards and rng.random() < 0.3 and hasattr(e, "reopen_output_async"):
            o = rng.choice(cards)
            name = self.outputs[o].split(" ", 2)[2]
            e.reopen_output_async(o, -1, name=name)
            self.count("reopens")
            while e.reopen_result(o) is None and e.opening(o):
                time.sleep(0.01)

    def fast_lane(self, port):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

        def send(rng):
            voice, _ = rng.choice(self.voices)
            word = rng.choice(["play", "play", "stop", "stopall", "nonsense"])
            sock.sendto(f"{word} {voice} {time.monotonic_ns()}".encode(), ("127.0.0.1", port))
        return send

    def sleep_probe(self, rng):
        start = time.monotonic()
        time.sleep(0.01)
        self.sleep_late_ms.append((time.monotonic() - start - 0.01) * 1000)

    # --- the run ----------------------------------------------------------------------------

    def go(self):
        e = self.engine
        start_reclaims = e.pending_reclaims()
        card_note = self.open_outputs()
        for o in self.outputs:
            for pair_voice in range(16):
                v = e.new_voice(o)
                e.set_buffer(v, self.new_buffer(self.rng.choice([4800, 48000])))
                self.voices.append((v, o))
        port = 47000 + self.rng.randrange(1000)
        while True:
            try:
                e.start_fast_lane(port)
                break
            except RuntimeError:
                port += 1
        for o in self.outputs:
            e.reset_output_stats(o)
        threads = [self.run(f"commands {k}", self.voice_commands, 0.001) for k in range(3)]
        threads += [self.run("buffers", self.buffer_swaps, 0.01),
                    self.run("polls", self.polls, 0.02),
                    self.run("refreshes", self.refreshes, 0.5),
                    self.run("sleep probe", self.sleep_probe, 0.0)]
        threads += [self.run(f"fast lane {k}", self.fast_lane(port), 0.002) for k in range(2)]

        t0 = time.monotonic()
        while time.monotonic() - t0 < self.seconds:
            time.sleep(1.0)
            e.collect()
            self.rss.append((time.monotonic() - t0, rss_mb()))
            if len(self.rss) % 30 == 0:
                print(f"{self.rss[-1][0]:5.0f} s  rss {self.rss[-1][1]:6.1f} MB  "
                      f"pending reclaims {e.pending_reclaims()}", flush=True)
        self.stop.set()
        for t in threads:
            t.join(10)

        stats = {o: e.output_stats(o) for o in self.outputs}
        late = {o: e.late_events(o) for o in self.outputs}
        received = e.fast_lane_received()
        e.stop_fast_lane()
        for o in list(self.outputs):
            e.close_output(o)
        deadline = time.monotonic() + 10
        while e.pending_reclaims() > start_reclaims and time.monotonic() < deadline:
            e.collect()
            time.sleep(0.05)
        reclaims_left = e.pending_reclaims() - start_reclaims
        e.close()
        return self.summary(card_note, stats, late, received, reclaims_left)

    def summary(self, card_note, stats, late, received, reclaims_left):
        half = [mb for t, mb in self.rss if t >= self.seconds / 2]
        growth = (max(half) - min(half)) if half else 0.0
        probe = sorted(self.sleep_late_ms) or [0.0]
        probe_p99 = probe[int(len(probe) * 0.99) - 1 if len(probe) > 1 else 0]
        lines = [f"soak: {self.seconds:.0f} s, {len(self.outputs)} outputs, "
                 f"{len(self.voices)} voices", card_note]
        lines.append("traffic: " + ", ".join(f"{k} {v}" for k, v in sorted(self.counts.items())
                                              if k != "sleep probe"))
        lines.append(f"fast lane datagrams received: {received}")
        lines.append("output   kind                      rounds  late* max interval  "
                     "underflows  events lost  queue full")
        # Card rounds are timed by the engine (late rounds, the longest interval); a mute
        # output's thread makes up for a late wake-up in its next round, so it has no lateness.
        worst_ms = 0.0
        for o, s in stats.items():
            if self.outputs[o] != "mute":
                expected_ms = 1000.0 * s["last_frames"] / s["sample_rate"]
                worst_ms = max(worst_ms, s["max_interval_ms"] - expected_ms)
            lines.append(f"{o:>6}   {self.outputs[o]:<24}{s['callbacks']:>8}{s['late_callbacks']:>6}"
                         f"{s['max_interval_ms']:>11.1f} ms{s['underflows']:>11}"
                         f"{s['events_lost']:>13}{s['queue_full']:>12}")
        lines.append("* rounds whose interval passed one host buffer (jitter included)")
        lines.append(f"a sleeping thread's lateness meanwhile: median "
                     f"{probe[len(probe) // 2]:.2f} ms, p99 {probe_p99:.2f} ms, max "
                     f"{probe[-1]:.2f} ms")
        verdicts = {
            "pending_reclaims back to 0": reclaims_left == 0,
            f"RSS flat over the second half (moved {growth:.1f} MB, allowed 8)": growth <= 8.0,
            "no unexpected errors": not self.errors,
            f"card rounds at most {worst_ms:.1f} ms late: within the sleeping thread's worst "
            f"+ 20 ms": worst_ms <= probe[-1] + 20.0,
        }
        for text, count in sorted(self.errors.items())[:5]:
            lines.append(f"  error x{count}: {text}")
        for text, ok in verdicts.items():
            lines.append(f"{'PASS' if ok else 'FAIL'}  {text}")
        print("\n".join(lines))
        return all(verdicts.values())


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=180.0)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args(argv[1:])
    os.environ["JACK_DEFAULT_SERVER"] = JACK_SERVER
    os.environ["JACK_NO_START_SERVER"] = "1"
    cards = hasattr(cvengine.Engine, "open_output")
    jack = start_jack() if cards else None
    if cards:  # listed when the engine starts PortAudio
        vd.add("soak shared", "wasapi", channels=2, rate=RATE)
        vd.add("soak pro", "asio", channels=4, rate=RATE)
    print(f"seed {args.seed}; JACK server: {'running' if jack else 'not used'}")
    try:
        ok = Soak(args.seconds, args.seed).go()
    finally:
        vd.reset()
        if jack is not None:
            terminate(jack)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
