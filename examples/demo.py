"""A short show on cvengine, built from synthetic material.

The show: a looping rhythm that fades in; a pad whose go-to marker crossfades into a second
cue on the other channel pair; a pause and resume; a cue that plays while it is still being
loaded, starves and recovers; a stop-all with a fade. It is rendered offline to out/demo.wav
and out/demo.png (the waveform of each pair with the events marked), then played in real time
on the system's default output (JACK when a server runs, else the default ALSA device; a mute
output when no card answers) with a one-line progress display.
"""
import sys
import time
import wave
from collections.abc import Callable
from pathlib import Path

import numpy as np
import numpy.typing as npt

import cvengine
from default_card import HEAR_WITHOUT_A_CARD, open_default_output

RATE = 48000
BLOCK = 480  # 10 ms per render, like a sound card's buffer
LENGTH = 12.0
OUT = Path(__file__).resolve().parent.parent / "out"

EVENT_NAMES = {cvengine.EV_ENDED: "ended", cvengine.EV_FADE_DONE: "fade done",
               cvengine.EV_GOTO: "go-to fired", cvengine.EV_STARTED_BY_GOTO: "started by go-to"}
# A rendered or synthetic block: frames x channels float32.
Block = npt.NDArray[np.float32]

REASONS = {cvengine.R_NONE: "", cvengine.R_STOP: "stop", cvengine.R_PAUSE: "pause",
           cvengine.R_GOTO: "go-to", cvengine.R_END: "end"}


def tone(freqs: list[float], seconds: float, level: float = 0.2,
         pulse: float | None = None) -> Block:
    t = np.arange(int(seconds * RATE)) / RATE
    mono = np.sum([np.sin(2 * np.pi * f * t) for f in freqs], axis=0) / len(freqs)
    if pulse:
        mono *= (np.sin(2 * np.pi * pulse * t) > 0.6).astype(float)
    left, right = mono * level, np.roll(mono, 240) * level  # a little width
    return np.column_stack([left, right]).astype(np.float32)


def frames(seconds: float) -> int:
    return int(seconds * RATE)


class Show:
    """The cues and the cue list, ready to run against an output at a given time."""

    def __init__(self, engine: cvengine.Engine, output: int) -> None:
        self.e, self.o = engine, output
        self.rhythm = self.cue(tone([440, 660], 0.5, 0.15, pulse=4), pair=0)
        self.pad = self.cue(tone([220, 277, 330], 5.0), pair=0)
        self.bells = self.cue(tone([523, 784], 4.0, 0.18), pair=1)
        self.stream_data = tone([330, 392, 494], 3.0, 0.2)
        self.stream_buf = cvengine.Buffer(len(self.stream_data))
        self.stream_buf.append(self.stream_data[:frames(0.3)])
        self.stream_loaded = frames(0.3)
        self.stream = self.voice(self.stream_buf, pair=1)
        self.labels = {self.rhythm: "rhythm", self.pad: "pad", self.bells: "bells",
                       self.stream: "stream"}
        e = self.e
        e.set_loop(self.rhythm, True)
        e.set_fades(self.rhythm, frames(1.5), frames(0.5))
        e.set_fades(self.pad, frames(0.5), frames(0.3))
        e.set_fades(self.bells, frames(1.0), frames(0.3))
        e.set_fades(self.stream, 0, frames(0.05))
        # The pad's marker at 2.5 s starts the bells and fades the pad out over a second.
        e.set_go_to(self.pad, True, marker=frames(2.5), target=self.bells, fade=frames(1.0))
        self.cues: list[tuple[float, str, Callable[[], object]]] = [
            (0.0, "GO rhythm", lambda: e.play(self.rhythm, seq=1)),
            (0.5, "GO pad", lambda: e.play(self.pad, seq=2)),
            (5.0, "pause bells", lambda: e.pause(self.bells, frames(0.2))),
            (6.0, "resume bells", lambda: e.play(self.bells)),
            (7.0, "GO stream (still loading)", lambda: e.play(self.stream, seq=4)),
            (10.5, "STOP ALL (1 s fade)", lambda: e.stop_all(-1, frames(1.0))),
        ]

    def cue(self, samples: Block, pair: int) -> int:
        buf = cvengine.Buffer(len(samples))
        buf.append(samples)
        buf.mark_complete()
        return self.voice(buf, pair)

    def voice(self, buf: cvengine.Buffer, pair: int) -> int:
        # A stereo output has only pair 0: the cues then share it.
        pair = min(pair, self.e.output_stats(self.o)["channels"] // 2 - 1)
        v = self.e.new_voice(self.o, pair)
        self.e.set_buffer(v, buf)
        return v

    def feed(self, now: float) -> None:
        """The loader: stalls after the first 0.3 s, then from 8 s catches up 0.5 s at a time."""
        due = frames(0.3) + frames(0.5) * max(0, int((now - 8.0) / 0.25) + 1)
        if due > self.stream_loaded and self.stream_loaded < len(self.stream_data):
            self.stream_buf.append(self.stream_data[self.stream_loaded:due])
            self.stream_loaded = min(due, len(self.stream_data))
            if self.stream_loaded >= len(self.stream_data):
                self.stream_buf.mark_complete()

    def describe(self, ev: tuple[int, int, int, int, int, int]) -> str:
        out, voice, kind, value, seq, gen = ev
        name = EVENT_NAMES.get(kind, str(kind))
        label = self.labels.get(voice, f"voice {voice}")
        if kind == cvengine.EV_FADE_DONE:
            detail = REASONS.get(value, str(value))
        elif kind == cvengine.EV_GOTO:
            detail = "-> " + self.labels.get(value, str(value))
        elif kind == cvengine.EV_STARTED_BY_GOTO:
            detail = "by " + self.labels.get(value, str(value))
        else:
            detail = f"at frame {value}"
        return f"{label}: {name} {detail}".rstrip()


def render_offline() -> tuple[Block, list[tuple[float, str]]]:
    engine = cvengine.Engine()
    out = engine.open_offline_output(RATE, 4)
    show = Show(engine, out)
    cues = list(show.cues)
    blocks: list[Block] = []
    marks: list[tuple[float, str]] = []
    print("Offline render:")
    for n in range(int(LENGTH * RATE / BLOCK)):
        now = n * BLOCK / RATE
        show.feed(now)
        while cues and cues[0][0] <= now:
            _, label, action = cues.pop(0)
            action()
            marks.append((now, label))
            print(f"  {now:6.2f} s  {label}")
        blocks.append(engine.render(out, BLOCK))
        for ev in engine.poll_events():
            text = show.describe(ev)
            marks.append((now, text))
            print(f"  {now:6.2f} s    event: {text}")
    starved = engine.output_stats(out)["starved_frames"]
    print(f"  starved frames while loading: {starved}")
    return np.concatenate(blocks), marks


def write_wav(path: Path, block: Block) -> None:
    pcm = (np.clip(block, -1, 1) * 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(block.shape[1])
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def plot(path: Path, block: Block, marks: list[tuple[float, str]]) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    t = np.arange(len(block)) / RATE
    fig, axes = plt.subplots(2, 1, figsize=(13, 6.5), sharex=True)
    for pair, ax in enumerate(axes):
        ax.plot(t, block[:, 2 * pair], lw=0.4, color="tab:blue", label="left")
        ax.plot(t, block[:, 2 * pair + 1], lw=0.4, color="tab:orange", alpha=0.6, label="right")
        ax.set_ylabel(f"pair {pair}")
        ax.set_ylim(-0.45, 0.45)
        for when, label in marks:
            ax.axvline(when, color="grey", lw=0.6, ls="--")
    for i, (when, label) in enumerate(marks):
        axes[0].annotate(label, (when, 0.43 - 0.085 * (i % 10)), fontsize=6.5, rotation=0,
                         va="top", ha="left", color="black")
    axes[0].legend(loc="lower right", fontsize=7)
    axes[1].set_xlabel("seconds")
    fig.suptitle("cvengine demo show: offline render with events")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def play_live() -> None:
    engine = cvengine.Engine()
    engine._set_driver_time_limit(3.0)
    card = open_default_output(engine, float(RATE))
    out, where = card.output, card.description
    show = Show(engine, out)
    cues = list(show.cues)
    print(f"Real time on {where}.")
    if card.api is None:
        print(HEAR_WITHOUT_A_CARD)
    start = cvengine.Engine.now()
    events = 0
    while True:
        now = cvengine.Engine.now() - start
        if now > LENGTH:
            break
        show.feed(now)
        while cues and cues[0][0] <= now:
            cues.pop(0)[2]()
        events += len(engine.poll_events())
        stats = engine.output_stats(out)
        sys.stdout.write(f"\r  {now:5.2f} s  rounds {engine.output_ticks(out):5d}  "
                         f"active voices {stats['active_voices']}  events {events:3d}  "
                         f"starved frames {stats['starved_frames']:6d}  "
                         f"underflows {stats['underflows']}")
        sys.stdout.flush()
        time.sleep(0.05)
    print()
    engine.close_output(out)


def main() -> None:
    print(f"cvengine {cvengine.BUILD_INFO}")
    print(f"{cvengine.portaudio_version()}")
    OUT.mkdir(exist_ok=True)
    block, marks = render_offline()
    write_wav(OUT / "demo.wav", block)
    plot(OUT / "demo.png", block, marks)
    print(f"Wrote {OUT / 'demo.wav'} ({len(block) / RATE:.1f} s, 4 channels) and {OUT / 'demo.png'}")
    play_live()


if __name__ == "__main__":
    main()
