"""Prints the engine's benchmark figures, each beside a baseline measured in the same run.

Method (these machines are shared and noisy): the process pins itself to one core, every
section alternates the engine and its baseline block by block within each run, and the table
shows the median of at least 7 runs with min and max, and the median of the per-run ratios.

To add a figure, write a function that returns a list of Result and add it to SECTIONS.
Usage: run_bench.py [section ...] [--runs N]
"""
import argparse
import gc
import json
import os
import re
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
CPP_BENCH = ROOT / "build" / "cpp" / "bench"
CORE = 1


@dataclass
class Result:
    name: str
    engine_label: str
    baseline_label: str
    engine: list      # per-run value of the engine, one per run
    baseline: list    # per-run value of the baseline, same runs
    unit: str = "ns"
    note: str = ""


def alternate(runs, blocks, iters, engine, baseline):
    """Per-run mean ns per call of engine() and baseline(), alternating block by block."""
    engine(), baseline()  # first-use paths out of the figures
    e_runs, b_runs = [], []
    for _ in range(runs):
        e = b = 0.0
        for _ in range(blocks):
            t0 = time.perf_counter_ns()
            for _ in range(iters):
                engine()
            t1 = time.perf_counter_ns()
            for _ in range(iters):
                baseline()
            t2 = time.perf_counter_ns()
            e += (t1 - t0) / iters
            b += (t2 - t1) / iters
        e_runs.append(e / blocks)
        b_runs.append(b / blocks)
    return e_runs, b_runs


def run_cpp(name, runs):
    """Runs build/cpp/bench/<name> and reads its JSON result lines."""
    exe = CPP_BENCH / name
    if not exe.exists():
        raise SystemExit(f"{exe} is missing: run `make bench` (it builds the C++ benchmarks)")
    out = subprocess.run(["taskset", "-c", str(CORE), str(exe), str(runs)], check=True,
                         capture_output=True, text=True).stdout
    results = []
    for line in out.splitlines():
        if line.startswith("{"):
            d = json.loads(line)
            results.append(Result(d["name"], d["engine_label"], d["baseline_label"],
                                  d["engine"], d["baseline"]))
    return results


# --- sections ----------------------------------------------------------------------------------

def section_round(runs):
    return run_cpp("bench_round", runs)


def section_append(runs):
    import cvengine

    frames = 480000  # 10 s at 48 kHz
    src = (np.arange(frames * 2, dtype=np.float32) % 1000).reshape(frames, 2) * 0.001
    mb = src.nbytes / 1e6

    def append():
        cvengine.Buffer(frames).append(src)

    def copy():
        # A new destination each time, as the buffer's blocks are new: both pay first touch.
        np.copyto(np.empty_like(src), src)

    def to_mbs(ns_per_call):
        return [mb / (t * 1e-9) for t in ns_per_call]

    e, b = alternate(runs, 3, 10, append, copy)
    results = [Result("Buffer.append 10 s stereo (fresh memory)", "Buffer.append", "numpy copy",
                      e, b)]
    # The C++ figures leave out the binding: what the storage itself costs against memcpy.
    results += run_cpp("bench_append", runs)
    for r in results:
        r.engine, r.baseline, r.unit = to_mbs(r.engine), to_mbs(r.baseline), "MB/s"
        r.note = "throughput: ratio = append / copy, aim >= 0.8"
    return results


def section_render(runs):
    import cvengine

    eng = cvengine.Engine()
    out = eng.open_offline_output()
    results = []
    for frames in (1, 64):
        e, b = alternate(runs, 5, 2000, lambda: eng.render(out, frames),
                         lambda: np.empty((frames, 2), np.float32))
        results.append(Result(f"render({frames} frame{'s' * (frames > 1)}) per call", "render",
                              "np.empty of the same shape", e, b))
    e, b = alternate(runs, 5, 2000, lambda: eng.render(out, 1), lambda: eng.output_ticks(out))
    results.append(Result("render(1 frame) per call", "render", "output_ticks (a bound call)",
                          e, b))
    eng = None
    gc.collect()
    return results


def verdict(value, limit):
    return "met" if value <= limit else "missed"


def section_mix(runs):
    """The mix per voice-frame beside the memory floor, each with the target it is held to."""
    results = run_cpp("bench_mix", runs)
    period_ns = 1e9 * 256 / 48000
    for r in results:
        ratio = statistics.median([e / b for e, b in zip(r.engine, r.baseline)])
        voices = int(r.name.split(",")[1].split()[0])
        per_round = statistics.median(r.engine) * 256 * voices
        notes = ["ns per voice-frame, 256-frame rounds at 48 kHz"]
        if r.baseline_label == "memory floor":
            if "fades" in r.name and voices >= 1024:
                notes.append(f"target <= 1.2 x floor: {verdict(ratio, 1.2)}")
            elif voices == 1024:
                notes.append(f"target <= 1.0 x floor (moonshot 0.7): {verdict(ratio, 1.0)}")
            if "fades" in r.name and voices == 4096:
                share = 100 * per_round / period_ns
                notes.append(f"a round takes {share:.0f} % of the period (target <= 30 %: "
                             f"{verdict(share, 30)})")
            if voices >= 1024:
                kind = ("such voices" if "fades" in r.name or "quarter" in r.name
                        else "steady voices")
                notes.append(f"one core mixes {period_ns / (per_round / voices):.0f} {kind} "
                             "in real time")
        elif "4 voices per pass" in r.baseline_label:
            notes.append("the floor that adds four voices per pass, for scale")
        else:
            notes.append("the reference is the frame-by-frame mixer of the tests")
        r.note = "; ".join(notes)
    return results + section_numpy_mix(runs)


def section_numpy_mix(runs):
    """The engine's render from Python against a NumPy mixer of the same buffers and gains."""
    import cvengine

    results = []
    for voices in (64, 1024):
        rng = np.random.default_rng(3)
        loop = 4096
        data = [(rng.uniform(-1, 1, (loop, 2)) * (0.5 / voices)).astype(np.float32)
                for _ in range(voices)]
        eng = cvengine.Engine()
        out = eng.open_offline_output()
        for i, d in enumerate(data):
            b = cvengine.Buffer(loop)
            b.append(d)
            b.mark_complete()
            v = eng.new_voice(out)
            eng.set_buffer(v, b)
            eng.set_loop(v, True)
            eng.set_gain(v, 0.5)
            eng.play(v)
            if i % 512 == 511:
                eng.render(out, 0)
        eng.render(out, 256)
        gains = np.full(voices, 0.5, np.float32)
        pos = [0]

        def numpy_mix():
            block = np.zeros((256, 2), np.float32)
            p = pos[0]
            for d, g in zip(data, gains):
                block += d[p:p + 256] * g
            np.clip(block, -1.0, 1.0, out=block)
            pos[0] = (p + 256) % loop

        e, b = alternate(runs, 3, max(2, 4000 // voices), lambda: eng.render(out, 256), numpy_mix)
        scale = 1.0 / (voices * 256)
        results.append(Result(f"mix from Python, {voices} voices, steady", "engine render",
                              "NumPy mixer", [x * scale for x in e], [x * scale for x in b],
                              note="ns per voice-frame, binding included"))
        eng = None  # freed before the next size is built
        gc.collect()
    return results


def kernel_instructions(dump):
    """The instructions a callgrind dump counts in the mix kernels themselves."""
    import shutil

    if not shutil.which("callgrind_annotate"):
        return 0
    text = subprocess.run(["callgrind_annotate", "--auto=no", "--inclusive=no", str(dump)],
                          capture_output=True, text=True).stdout
    total = 0
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+)\s(?!.*=>).*::run_(?:group_)?kernel<", line)
        if m:
            total += int(m.group(1).replace(",", ""))
    return total


def section_callgrind(runs):
    """Instructions per voice-frame under callgrind: they do not drift with machine load."""
    import shutil
    import tempfile

    exe = CPP_BENCH / "bench_mix"
    if not shutil.which("valgrind"):
        print("\n(callgrind: valgrind is not installed; skipped)")
        return []
    results = []
    for mode in ("fades", "mixed", "steady"):
        with tempfile.TemporaryDirectory() as tmp:
            out = subprocess.run(["valgrind", "--tool=callgrind", "--instr-atstart=no",
                                  f"--callgrind-out-file={tmp}/cg.%p", str(exe), "--callgrind",
                                  "64", mode], capture_output=True, text=True, check=True)
            vf = int(next(line.split()[1] for line in out.stdout.splitlines()
                          if line.startswith("voice-frames")))
            totals = {}
            for f in Path(tmp).iterdir():
                text = f.read_text(errors="replace")
                lines = text.splitlines()
                label = next((line.split(":", 1)[1].strip() for line in lines
                              if line.startswith(("trigger:", "desc: Trigger"))), "")
                total = next((int(line.split()[1]) for line in lines
                              if line.startswith("totals:")), 0)
                for key in ("engine", "floor4", "floor"):
                    if key in label:
                        totals[key] = total
                        kernels = kernel_instructions(f) if key == "engine" else 0
                        if kernels:  # 0 without callgrind_annotate: the split is left out
                            totals["kernels"] = kernels
                        break
        per_vf = {k: v / vf for k, v in totals.items()}
        note = (f"callgrind, one run (counts are exact); four voices per pass: "
                f"{per_vf.get('floor4', 0):.2f} instr")
        if "kernels" in per_vf:
            note += (f"; of the engine's, the mix kernels {per_vf['kernels']:.2f} and the round's "
                     f"work around them (events, prefetching, publishing, dispatch) "
                     f"{per_vf['engine'] - per_vf['kernels']:.2f}")
        if mode == "fades":
            note += f"; target <= 5 with fades: {verdict(per_vf.get('engine', 0), 5)}"
        results.append(Result(f"instructions per voice-frame, 64 voices, {mode}", "engine mix",
                              "memory floor", [per_vf.get("engine", 0)],
                              [per_vf.get("floor", 0)], unit="instr", note=note))
    return results


def section_latency(runs):
    """Command latency to the round on a mute output: play() and a fast-lane datagram."""
    sys.path.insert(0, str(ROOT / "bench"))
    import bench_fast_lane

    argv = sys.argv
    try:
        sys.argv = ["bench_fast_lane.py", "--runs", str(runs), "--samples", "60"]
        bench_fast_lane.main()
    finally:
        sys.argv = argv
    return []


def section_media(runs):
    """cvengine.media.load (decode, make stereo, resample to 48 kHz, append) against decoding
    alone with soundfile, as multiples of real time, for each format."""
    import tempfile

    import soundfile

    from cvengine import media

    seconds = 20
    formats = [("WAV 16-bit 44.1 kHz mono", "a.wav", "PCM_16", 44100, 1),
               ("WAV float 48 kHz stereo", "b.wav", "FLOAT", 48000, 2),
               ("FLAC 24-bit 44.1 kHz stereo", "c.flac", "PCM_24", 44100, 2),
               ("Ogg/Vorbis 48 kHz stereo", "d.ogg", "VORBIS", 48000, 2),
               ("MP3 44.1 kHz stereo", "e.mp3", "MPEG_LAYER_III", 44100, 2)]
    results = []
    with tempfile.TemporaryDirectory() as scratch:
        for label, name, subtype, rate, channels in formats:
            t = np.arange(seconds * rate) / rate
            tone = np.column_stack([0.3 * np.sin(2 * np.pi * (440 + 110 * c) * t)
                                    for c in range(channels)])
            path = Path(scratch) / name
            soundfile.write(path, tone, rate, subtype=subtype)
            e, b = alternate(runs, 1, 3, lambda: media.load(path, 48000.0),
                             lambda: soundfile.read(path, dtype="float32"))
            results.append(Result(f"media.load: {label}, {seconds} s", "media.load to 48 kHz",
                                  "soundfile.read alone", [seconds / (v * 1e-9) for v in e],
                                  [seconds / (v * 1e-9) for v in b], "x real time",
                                  "speed as a multiple of real time: ratio = load / decode"))
    return results


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q / 100.0 * (len(ordered) - 1))))]


def other_core():
    """A core other than the one the rounds are measured on, for the callers; None on one core."""
    return next((c for c in range(os.cpu_count() or 1) if c != CORE), None)


def run_card(periods, trials):
    """Runs bench_card, which starts a JACK server of its own, runs the periods in turn on it and
    stops it, and reads its JSON lines."""
    exe = CPP_BENCH / "bench_card"
    if not exe.exists():
        raise SystemExit(f"{exe} is missing: run `make cpp` (it builds the C++ benchmarks)")
    # The rounds run on CORE; bench_card puts the callers on another core itself.
    done = subprocess.run(["taskset", "-c", str(CORE), str(exe),
                           ",".join(str(p) for p in periods), str(trials)],
                          stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise SystemExit(f"bench_card failed ({done.returncode})")
    return [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]


CARD_TRIALS = 200
CARD_PERIODS = (256, 64)
# Fading voices within 30 % of the period by period, engine and floor: the run's last lines.
CAPACITY = {}


def print_card_latency(lines, period):
    """play(), fast lane and stop() to the port, beside the bare client, with their targets."""
    cycles = {d["voices"]: d for d in lines if d["kind"] == "cycles"}
    for voices in sorted({d["voices"] for d in lines if d["kind"] == "latency"}):
        series = {d["what"]: d for d in lines if d["kind"] == "latency" and d["voices"] == voices}
        load = ("the measured voice alone" if voices == 1 else
                f"{voices} voices playing: {voices - 1} quiet voices (silent buffers of their "
                "own) fading with gain ramps, and the measured one")
        c = cycles.get(voices, {})
        print(f"\ncard output, JACK dummy server at 48 kHz, {period}-frame periods "
              f"({'real-time' if c.get('realtime') else 'not real-time'}); {load}")
        rt = "real-time" if c.get("callers_realtime") else "not real-time"
        print("  from the call's return to the first frame at the port, in periods of the "
              "server's frame clock, two ways. By cycles: the frame at the call placed between "
              "the starts of the two cycles around it (each cycle's frame, jack_last_frame_time, "
              "at its start on the steady clock). By the clock estimate: jack_frame_time read "
              "just after the call (for a datagram just before its sendto); a trial with a late "
              "cycle between its call and its arrival is set aside there ('aside'). The estimate "
              "strays from the cycles at small periods on this server, for the bare client as "
              f"for the engine. The thread calling play() and stop() is {rt} at the lowest "
              "priority, so that nothing comes between a call and its clock reading; the lane's "
              "sender is an ordinary process")
        wake, lead = c.get("wake", [0, 0, 0]), c.get("lead", [0, 0, 0])
        print(f"  the server meanwhile: {c.get('cycles', '?')} cycles, {c.get('late_cycles', '?')} "
              f"late (a gap in the frames); its wake-ups late by {wake[0]:.2f} / {wake[1]:.2f} / "
              f"{wake[2]:.2f} periods against a steady line (median / p99 / max); its clock "
              f"estimate stood {lead[0]:.2f} / {lead[1]:.2f} / {lead[2]:.2f} periods into the "
              "cycle when the probe ran, after the engine's round")
        print(f"  {'':36}{'by cycles':^28}|{'by the clock estimate':^35}|")
        print(f"  {'':36}{'median':>7}{'p99':>7}{'max':>7}{'min':>7}|{'median':>7}{'p99':>7}"
              f"{'max':>7}{'min':>7}{'aside':>7}|{'exact':>9}{'same cycle':>12}")

        def stats(values):
            values = values or [float("nan")]
            return (statistics.median(values), percentile(values, 99), max(values), min(values))
        base = {}
        for what, bases in (("bare client", ()), ("bare client, datagram", ()),
                            ("play", ("bare client",)),
                            ("fast lane", ("bare client", "bare client, datagram")),
                            ("bare client stop", ()), ("stop", ("bare client stop",))):
            d = series[what]
            by_cycles = stats([x / period for x in d["by_cycles"]])
            kept = [x / period for x, late in zip(d["latency"], d["late"]) if not late]
            by_clock = stats(kept)
            label = {"bare client": "bare libjack client (baseline)",
                     "bare client, datagram": "the same, on a datagram* (baseline)",
                     "play": "play()",
                     "fast lane": "fast-lane datagram (other process)*",
                     "bare client stop": "bare client's stop (baseline)",
                     "stop": "stop(), no fade"}[what]
            exact = (f"{d['exact']}/{len(d['latency'])}" if "stop" not in what else "")
            same = f"{d['same_cycle']}/{d['checked']}" if d["checked"] else ""
            missed = f", {d['missed']} never came" if d["missed"] else ""
            if d.get("inexact_late"):
                missed += f" ({d['inexact_late']} not exact with a late cycle meanwhile)"
            print(f"  {label:36}" + "".join(f"{x:7.2f}" for x in by_cycles) + "|" +
                  "".join(f"{x:7.2f}" for x in by_clock) +
                  f"{len(d['latency']) - len(kept):7d}|{exact:>9}{same:>12}{missed}")
            base[what] = (by_cycles, by_clock)
            for view, figures in (("by cycles", by_cycles), ("by the clock estimate", by_clock)):
                if not bases:
                    continue
                med, p99 = figures[0], figures[1]
                notes = [f"median <= 0.6: {verdict(med, 0.6)}", f"p99 <= 1: {verdict(p99, 1.0)}"]
                for base_what in bases:
                    b = base[base_what][0 if view == "by cycles" else 1]
                    which = "on a datagram" if "datagram" in base_what else "on a flag"
                    # A ratio to a figure near zero says little: below a quarter of a period,
                    # the bare client's figure plus a tenth of a quarter stands in for 1.1 times.
                    ratios, verdicts = [], []
                    for e, bb in ((med, b[0]), (p99, b[1])):
                        ratios.append(f"{e / bb:.2f}x" if bb > 0 else f"{e - bb:+.2f}")
                        verdicts.append(verdict(e, max(1.1 * bb, bb + 0.025)))
                    notes.append(f"median {ratios[0]}, p99 {ratios[1]} the bare client's {which}"
                                 f" (<= 1.1x: {verdicts[0]}, {verdicts[1]})")
                print(f"    {view}: {'; '.join(notes)}")

        def spread(what, key):
            v = series[what][key]
            if not v:
                return "-"
            return f"{statistics.median(v) / period:.2f} / {percentile(v, 99) / period:.2f}"
        print("  where the time goes, in periods by cycles (median / p99):")
        print(f"    play(): the call {spread('play', 'call')}; queued to the start of the round "
              f"that took it {spread('play', 'ring')}; that round's start after its cycle's "
              f"start {spread('play', 'in_cycle')}")
        print(f"    fast lane: sendto to queued by the receive thread {spread('fast lane', 'sent')};"
              f" queued to the round {spread('fast lane', 'ring')}; the round's start after its "
              f"cycle's start {spread('fast lane', 'in_cycle')}")
        print(f"    bare client: its callback's start after its cycle's start "
              f"{spread('bare client', 'in_cycle')}")
        print(f"    the probe's run in the arrival's cycle, after its start: play() "
              f"{spread('play', 'probe')}, bare client {spread('bare client', 'probe')}")
        print("  (* from just before the sender's sendto; the bare client's datagram goes to a "
              "receive thread of the benchmark made like the lane's. exact: the 512 frames after the arrival are "
              "the voice's first ones, sample for sample. same cycle: the arrival came in the "
              "cycle whose processing the round that took the command (the bare client's callback "
              "that saw the flag) ran in, on the steady clock. by cycles: the frame at the call "
              "placed between the starts of the two cycles around it, by the steady clock, in "
              "place of the clock's estimate, which a late wake-up moves)")
        phases = series["play"]["phase"]
        quarters = [sum(1 for p in phases if q / 4 <= p < (q + 1) / 4) for q in range(4)]
        print(f"  play() calls per quarter of the period: {quarters}")


def print_card_capacity(lines, period):
    """Round time of the card's callback with N fading voices, beside the floor for N voices."""
    period_ms = 1e3 * period / 48000
    rows = sorted((d for d in lines if d["kind"] == "capacity"), key=lambda d: d["voices"])
    if not rows:
        return
    print(f"\ncapacity: voices all fading with a gain ramp, each with its buffer, mixed on the "
          f"card's callback thread ({period}-frame period = {period_ms:.3f} ms)")
    print("  round time as a share of the period: median of 6 windows of 0.25 s [largest round]."
          " Windows alternate: the engine's round alone on its core, and the engine's round "
          "followed in the same cycles by the floor's (one voice per pass, buffers of its own) on "
          "a JACK callback thread of the benchmark")
    print(f"  {'voices':>8}{'engine alone':>20}{'engine, floor after':>22}{'floor':>18}"
          f"{'engine / floor':>16}{'late cycles':>13}")
    share = {}
    for d in rows:
        a = 100 * statistics.median(d["alone_ms"]) / period_ms
        e = 100 * statistics.median(d["engine_ms"]) / period_ms
        f = 100 * statistics.median(d["floor_ms"]) / period_ms
        share[d["voices"]] = (a, f)
        print(f"  {d['voices']:>8}{a:11.1f} % [{100 * d['alone_max_ms'] / period_ms:3.0f} %]"
              f"{e:13.1f} % [{100 * d['engine_max_ms'] / period_ms:3.0f} %]"
              f"{f:9.1f} % [{100 * d['floor_max_ms'] / period_ms:3.0f} %]{e / f:16.2f}"
              f"{d['late_cycles']:>13}")

    def within(which):
        """Voices that fit 30 % of the period, interpolated between the counts measured."""
        points = sorted((n, s[which]) for n, s in share.items())
        if points[-1][1] <= 30:
            # Beyond the voice limit, the two largest counts' slope says how far it would go.
            (n0, s0), (n1, s1) = points[-2] if len(points) > 1 else (0, 0.0), points[-1]
            more = (f"; about {int(n1 + (30 - s1) * (n1 - n0) / (s1 - s0))} by the slope of the "
                    "largest counts" if s1 > s0 else "")
            return f"all {n1} (the engine's limit{more})"
        prev = (0, 0.0)
        for n, s in points:
            if s > 30:
                n0, s0 = prev
                return f"about {int(n0 + (30 - s0) * (n - n0) / (s - s0))}"
            prev = (n, s)
    print(f"  largest count within 30 %: engine {within(0)}, floor {within(1)}")
    CAPACITY[period] = (within(0), within(1))
    top = max(share)
    print(f"  ({top} fading voices within 30 % of the period: "
          f"{verdict(share[top][0], 30)} at {share[top][0]:.1f} %)")


def section_card(runs):
    """From GO to the loudspeaker on a card output, and the voices one core mixes there."""
    if subprocess.run(["which", "jackd"], capture_output=True).returncode != 0:
        print("\n(card: jackd is not installed; skipped)")
        return []
    core = other_core()
    print(f"\ncard: rounds on core {CORE}, callers (play(), the lane's sender and receive "
          f"thread) on core {core if core is not None else CORE}; load average "
          f"{os.getloadavg()[0]:.2f}")
    lines = run_card(CARD_PERIODS, CARD_TRIALS)
    for period in CARD_PERIODS:
        mine = [d for d in lines if d["period"] == period]
        print_card_latency(mine, period)
        print_card_capacity(mine, period)
    print(f"  load average after: {os.getloadavg()[0]:.2f}")
    return []


SECTIONS = {
    "round": section_round,
    "append": section_append,
    "render": section_render,
    "mix": section_mix,
    "callgrind": section_callgrind,
    "latency": section_latency,
    "media": section_media,
    "card": section_card,
}


# --- table -------------------------------------------------------------------------------------

def fmt(v, unit):
    if unit == "instr":
        return f"{v:.2f} instr"
    if unit == "ns" and v < 100:
        return f"{v:.3f} ns"
    if unit == "ns":
        return f"{v / 1000:.2f} us" if v >= 10000 else f"{v:.0f} ns"
    return f"{v:.0f} {unit}"


def spread(values, unit):
    return (f"{fmt(statistics.median(values), unit)} "
            f"[{fmt(min(values), unit)} .. {fmt(max(values), unit)}]")


def print_results(results):
    for r in results:
        ratios = [e / b for e, b in zip(r.engine, r.baseline)]
        print(f"\n{r.name}  ({len(r.engine)} runs: median [min .. max])")
        print(f"  {r.engine_label:<28} {spread(r.engine, r.unit)}")
        print(f"  {r.baseline_label:<28} {spread(r.baseline, r.unit)}")
        print(f"  {'ratio engine / baseline':<28} {statistics.median(ratios):.3f} "
              f"[{min(ratios):.3f} .. {max(ratios):.3f}]")
        if r.note:
            print(f"  ({r.note})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("sections", nargs="*", help=f"any of {', '.join(SECTIONS)} (all by default)")
    ap.add_argument("--runs", type=int, default=9, help="runs per figure (at least 7)")
    args = ap.parse_args()
    unknown = set(args.sections) - set(SECTIONS)
    if unknown:
        ap.error(f"unknown sections: {', '.join(sorted(unknown))}")
    runs = max(7, args.runs)
    os.sched_setaffinity(0, {CORE})  # as `taskset -c 1`; the C++ benchmarks are pinned too
    print(f"cvengine benchmarks, pinned to core {CORE}, {runs} runs each")
    for name in args.sections or SECTIONS:
        print_results(SECTIONS[name](runs))
    print()
    for period in sorted(CAPACITY):
        engine, floor = CAPACITY[period]
        print(f"capacity at {period} frames: fading voices within 30 % of the period on the "
              f"card's thread: engine {engine}, floor {floor}")


if __name__ == "__main__":
    sys.exit(main())
