"""Command latency to the audio round: a fast-lane datagram beside a play() call from Python.

On a mute output (a round about every 10 ms) one voice is played again and again, the two
ways alternating sample by sample in one run so that both see the same machine load:

  fast lane  round start - sent_ns    (the sender's clock reading just before sendto)
  play()     round start - queued_ns  (stamped by the push inside play())

Both are taken from the output's latency records (origin 1 and 0). A random pause before
each sample spreads the sends over the round period. Figures only; nothing passes or fails.
Run: python bench/bench_fast_lane.py [--samples N] [--runs R]
"""
import argparse
import os
import random
import socket
import statistics
import sys
import time

import numpy as np

import cvengine


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q / 100.0 * (len(ordered) - 1))))]


def receive_thread_policy():
    """Scheduling policy of the engine's threads that run under SCHED_FIFO (Linux only)."""
    fifo = 0
    try:
        for tid in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            fifo += fields[38] == "1"  # field 41 of stat: policy; 1 is SCHED_FIFO
    except OSError:
        return "unknown"
    return "SCHED_FIFO" if fifo else "default (real-time refused)"


def wait_record(engine, out, origin, deadline=5.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        records = [r for r in engine.latency_records(out) if r[4] == origin]
        if records:
            return records[-1]
        time.sleep(0.0002)
    raise RuntimeError("no latency record arrived")


def one_run(engine, out, voice, port, samples, rng):
    lane_ms, play_ms = [], []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        for _ in range(samples):
            time.sleep(rng.uniform(0.0, 0.012))
            sent = time.monotonic_ns()
            sock.sendto(f"play {voice} {sent}".encode(), ("127.0.0.1", port))
            r = wait_record(engine, out, 1)
            lane_ms.append((r[1] - r[5]) * 1e3)

            time.sleep(rng.uniform(0.0, 0.012))
            engine.play(voice)
            r = wait_record(engine, out, 0)
            play_ms.append((r[1] - r[0]) * 1e3)
    return lane_ms, play_ms


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=100, help="samples per way per run")
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    engine = cvengine.Engine()
    out = engine.open_silent_output(48000.0)
    buf = cvengine.Buffer()
    buf.append(np.zeros((48000, 2), dtype=np.float32))
    buf.mark_complete()
    voice = engine.new_voice(out)
    engine.set_buffer(voice, buf)
    engine.set_loop(voice, True)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    engine.start_fast_lane(port)
    time.sleep(0.05)
    policy = receive_thread_policy()

    rng = random.Random(1)
    lane_all, play_all, lane_medians, play_medians = [], [], [], []
    for _ in range(args.runs):
        engine.latency_records(out)  # start each run with an empty record ring
        lane, play = one_run(engine, out, voice, port, args.samples, rng)
        lane_all += lane
        play_all += play
        lane_medians.append(statistics.median(lane))
        play_medians.append(statistics.median(play))
    engine.stop_fast_lane()

    print(f"command latency to the round, mute output at 48 kHz, {args.runs} runs x "
          f"{args.samples} samples per way; fast lane receive thread: {policy}")
    print(f"{'':28}{'median ms':>10}{'p99 ms':>9}{'run medians min..max':>24}")
    for name, values, medians in (("fast lane (round - sent)", lane_all, lane_medians),
                                  ("play() (round - queued)", play_all, play_medians)):
        print(f"{name:28}{statistics.median(values):10.3f}{percentile(values, 99):9.3f}"
              f"{min(medians):13.3f} .. {max(medians):.3f}")
    ratio = statistics.median(lane_all) / statistics.median(play_all)
    print(f"ratio of medians fast lane / play(): {ratio:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
