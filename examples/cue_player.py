"""A small cue player on cvengine: a cue list, GO on Enter, a live status line.

    python examples/cue_player.py SHOW.toml [--fast-lane PORT]

The cue list is a TOML file; every key of a cue but `file` may be left out:

    stop_all_fade = 1.0       # seconds: Ctrl-C and "s" stop everything with this fade

    [[cue]]
    name = "Preshow"
    file = "preshow.flac"     # any format libsndfile reads; relative to the cue list
    channels = [1, 2]         # the output channels it plays on: a pair, 1-2, 3-4...
    gain_db = -6.0
    fade_in = 2.0             # seconds
    fade_out = 3.0            # seconds: when it is stopped, and at its end
    loop = true
    go_to = "Scene 1"         # starts that cue when this one ends (or at go_to_at)...
    go_to_at = 12.0           # ...seconds into this one
    go_to_fade = 2.0          # and fades this one out over that many seconds

Enter is GO: it plays the standby cue and moves standby to the next cue that has not started.
"s" then Enter stops everything with the show's fade; "q" then Enter, or Ctrl-C, does the same
and quits once the fade is over. With --fast-lane PORT another process can GO a cue through the
engine's fast lane: `python examples/fast_lane_client.py PORT play V`, V being the voice printed
for the cue at start; the player sees the cue start and moves standby on as for Enter.

The media load in the background while the show opens (a cue can be played before its file is
fully read). The player opens JACK's default device, else ALSA's, else a mute output. When the
card goes away (a JACK server killed) it says so and reopens the same device once it is back;
the cues go on from where they stopped.
"""
from __future__ import annotations

import argparse
import math
import queue
import sys
import threading
import time
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

import cvengine
from cvengine import media
from default_card import Card, open_default_output

TICK = 0.05  # seconds between two looks at the engine
REOPEN_EVERY = 1.0  # seconds between two tries to reopen a lost card
FROZEN_AFTER = 0.5  # seconds without a round before a card counts as not answering


class CueListError(ValueError):
    """A cue list that cannot be played as written."""


@dataclass
class Cue:
    number: int
    name: str
    file: Path
    pair: int = 0
    gain_db: float = 0.0
    fade_in: float = 0.0
    fade_out: float = 0.0
    loop: bool = False
    go_to: str | None = None
    go_to_at: float | None = None
    go_to_fade: float = 0.0
    voice: int = -1
    loading: media.Loading | None = None
    started: bool = False
    seen_active: bool = False  # playing, but not started here nor by a go-to seen yet

    def loaded_percent(self) -> int:
        if self.loading is None:
            return 100
        return self.loading.frames_decoded * 100 // max(self.loading.expected_frames, 1)


@dataclass
class Show:
    cues: list[Cue]
    stop_all_fade: float = 1.0
    by_name: dict[str, Cue] = field(default_factory=dict)


def _number(table: dict[str, object], key: str, where: str, default: float,
            minimum: float | None = 0.0) -> float:
    value = table.get(key, default)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise CueListError(f"{where}: {key} must be a number, not {value!r}")
    if minimum is not None and value < minimum:
        raise CueListError(f"{where}: {key} must be at least {minimum:g}, not {value!r}")
    return float(value)


def _cue(number: int, table: dict[str, object], folder: Path) -> Cue:
    where = f"cue {number}"
    known = {"name", "file", "channels", "gain_db", "fade_in", "fade_out", "loop", "go_to",
             "go_to_at", "go_to_fade"}
    if unknown := sorted(set(table) - known):
        raise CueListError(f"{where}: unknown keys {', '.join(unknown)}")
    name = table.get("name", f"Cue {number}")
    if not isinstance(name, str) or not name:
        raise CueListError(f"{where}: name must be a text")
    where = f"cue {number} {name!r}"
    file = table.get("file")
    if not isinstance(file, str) or not file:
        raise CueListError(f"{where}: file is missing")
    channels = table.get("channels", [1, 2])
    if (not isinstance(channels, list) or len(channels) != 2 or
            not all(isinstance(c, int) and not isinstance(c, bool) for c in channels) or
            channels[0] < 1 or channels[0] % 2 != 1 or channels[1] != channels[0] + 1):
        raise CueListError(f"{where}: channels must be a pair such as [1, 2] or [3, 4], "
                           f"not {channels!r}")
    loop = table.get("loop", False)
    if not isinstance(loop, bool):
        raise CueListError(f"{where}: loop must be true or false")
    go_to = table.get("go_to")
    if go_to is not None and not isinstance(go_to, str):
        raise CueListError(f"{where}: go_to must be the name of a cue")
    return Cue(number, name, folder / file, pair=(channels[0] - 1) // 2,
               gain_db=_number(table, "gain_db", where, 0.0, minimum=None),
               fade_in=_number(table, "fade_in", where, 0.0),
               fade_out=_number(table, "fade_out", where, 0.0),
               loop=loop, go_to=go_to,
               go_to_at=(_number(table, "go_to_at", where, 0.0) if "go_to_at" in table
                         else None),
               go_to_fade=_number(table, "go_to_fade", where, 0.0))


def read_cue_list(path: Path) -> Show:
    """The show of a cue list file, every reference checked; CueListError says what is wrong."""
    try:
        data = tomllib.loads(path.read_text(encoding="utf-8"))
    except tomllib.TOMLDecodeError as err:
        raise CueListError(f"{path}: {err}") from None
    unknown = sorted(set(data) - {"cue", "stop_all_fade"})
    if unknown:
        raise CueListError(f"{path}: unknown keys {', '.join(unknown)}")
    tables = data.get("cue", [])
    if not isinstance(tables, list) or not tables:
        raise CueListError(f"{path}: no [[cue]] in the list")
    cues = [_cue(n, table, path.parent) for n, table in enumerate(tables, start=1)]
    show = Show(cues, _number(data, "stop_all_fade", str(path), 1.0))
    for cue in cues:
        if cue.name in show.by_name:
            raise CueListError(f"cue {cue.number}: a second cue named {cue.name!r}")
        show.by_name[cue.name] = cue
    for cue in cues:
        if cue.go_to is not None and cue.go_to not in show.by_name:
            raise CueListError(f"cue {cue.number} {cue.name!r}: go_to names no cue: "
                               f"{cue.go_to!r}")
    return show


def decibels(level: float) -> str:
    return f"{20 * math.log10(level):6.1f} dB" if level > 1e-5 else "  -inf dB"


class CuePlayer:
    """The show on an engine: voices prepared, GO, the card watched and reopened."""

    def __init__(self, engine: cvengine.Engine, card: Card, show: Show) -> None:
        self.e, self.card, self.show = engine, card, show
        self.standby = 0
        self.underflows = 0
        self.card_state = "playing"
        self.last_ticks, self.ticks_moved = engine.output_ticks(card.output), time.monotonic()
        self.next_reopen = 0.0
        channels = engine.output_stats(card.output)["channels"]
        for cue in show.cues:
            if 2 * cue.pair + 2 > channels:
                raise CueListError(f"cue {cue.number} {cue.name!r}: channels {2 * cue.pair + 1}"
                                   f"-{2 * cue.pair + 2}, but the output has {channels}")
            cue.loading = media.load_progressive(cue.file, card.rate)
            cue.voice = engine.new_voice(card.output, cue.pair)
            engine.set_buffer(cue.voice, cue.loading.buffer)
        for cue in show.cues:
            self._arm(cue)

    def frames(self, seconds: float) -> int:
        return int(round(seconds * self.card.rate))

    def _arm(self, cue: Cue) -> None:
        e, v = self.e, cue.voice
        e.set_fades(v, self.frames(cue.fade_in), self.frames(cue.fade_out))
        e.set_gain(v, 10 ** (cue.gain_db / 20))
        e.set_loop(v, cue.loop)
        if cue.go_to is not None:
            target = self.show.by_name[cue.go_to]
            marker = -1 if cue.go_to_at is None else self.frames(cue.go_to_at)
            e.set_go_to(v, True, marker=marker, target=target.voice,
                        fade=self.frames(cue.go_to_fade),
                        target_gen=e.voice_generation(target.voice))

    def say(self, text: str) -> None:
        clear = "\r\033[K" if sys.stdout.isatty() else ""
        print(f"{clear}{time.strftime('%H:%M:%S')}  {text}", flush=True)

    def go(self) -> None:
        if self.standby >= len(self.show.cues):
            self.say("GO: the cue list is over")
            return
        cue = self.show.cues[self.standby]
        if self.e.play(cue.voice, seq=cue.number):
            self._started(cue, "GO")
        else:
            self.say(f"GO {cue.number} {cue.name}: refused (command queue full), try again")

    def _started(self, cue: Cue, origin: str) -> None:
        cue.started = True
        self.say(f"{origin} {cue.number} {cue.name}")
        while self.standby < len(self.show.cues) and self.show.cues[self.standby].started:
            self.standby += 1

    def stop_all(self) -> None:
        self.e.stop_all(-1, self.frames(self.show.stop_all_fade))
        self.say(f"stop all ({self.show.stop_all_fade:g} s fade)")

    def tick(self) -> None:
        """Events, cues started elsewhere, loading faults and the card, once per TICK."""
        by_voice = {cue.voice: cue for cue in self.show.cues}
        for _, voice, kind, value, _, _ in self.e.poll_events():
            cue = by_voice.get(voice)
            if cue is None:
                continue
            if kind == cvengine.EV_STARTED_BY_GOTO and not cue.started:
                self._started(cue, "go-to")
            elif kind == cvengine.EV_ENDED:
                self.say(f"{cue.number} {cue.name} ended")
        for cue in self.show.cues:
            if not cue.started:
                # A go-to's event may come a round after its target shows as playing: a cue
                # counts as started from outside only once a look later.
                if cue.seen_active:
                    self._started(cue, "fast lane")
                cue.seen_active = bool(self.e.voice_state(cue.voice)[2] & cvengine.VF_ACTIVE)
            if cue.loading is not None and cue.loading.done:
                try:
                    cue.loading.wait(0)
                except Exception as err:
                    self.say(f"{cue.number} {cue.name}: loading stopped: {err}")
                cue.loading = None
        self.underflows = self.e.output_stats(self.card.output)["underflows"]
        self._watch_card()

    def _watch_card(self) -> None:
        if self.card.api is None:
            return
        now = time.monotonic()
        ticks = self.e.output_ticks(self.card.output)
        if ticks != self.last_ticks:
            self.last_ticks, self.ticks_moved = ticks, now
        if not self.e.output_alive(self.card.output):
            if self.card_state != "lost":
                self.card_state = "lost"
                self.say("the card is gone: the show is held, reopening it when it is back")
            if now >= self.next_reopen:
                self.next_reopen = now + REOPEN_EVERY
                try:
                    self.e.reopen_output(self.card.output, self.card.device)
                except RuntimeError:
                    return  # not back yet
                self.card_state = "playing"
                self.ticks_moved = now
                self.say("the card is back: the show goes on")
        elif now - self.ticks_moved > FROZEN_AFTER:
            if self.card_state != "frozen":
                self.card_state = "frozen"
                self.say("the card does not answer")
        elif self.card_state == "frozen":
            self.card_state = "playing"
            self.say("the card answers again")

    def status(self) -> str:
        playing = []
        for cue in self.show.cues:
            position, level, flags = self.e.voice_state(cue.voice)
            if cue.started and flags & cvengine.VF_ACTIVE:
                playing.append(f"{cue.number} {cue.name} {position / self.card.rate:6.1f} s "
                               f"{decibels(level)}")
        loading = [f"{c.number} {c.loaded_percent()}%" for c in self.show.cues
                   if c.loading is not None]
        standby = (f"{self.show.cues[self.standby].number} {self.show.cues[self.standby].name}"
                   if self.standby < len(self.show.cues) else "-")
        parts = [f"standby {standby}", "playing " + (", ".join(playing) or "-"),
                 f"underflows {self.underflows}", f"card {self.card_state}"]
        if loading:
            parts.append("loading " + ", ".join(loading))
        return " | ".join(parts)

    def quiet(self) -> bool:
        return not any(self.e.voice_state(c.voice)[2] & cvengine.VF_ACTIVE
                       for c in self.show.cues)


def read_keys(keys: queue.Queue[str]) -> None:
    """Lines typed on the terminal (or written to stdin), one command each."""
    for line in sys.stdin:
        keys.put(line.strip().lower())


def run(player: CuePlayer) -> None:
    keys: queue.Queue[str] = queue.Queue()
    threading.Thread(target=read_keys, args=(keys,), daemon=True).start()
    live = sys.stdout.isatty()
    last_status = 0.0
    quitting = False
    try:
        while True:
            try:
                key = keys.get(timeout=TICK)
            except queue.Empty:
                key = None
            if key == "":
                player.go()
            elif key == "s":
                player.stop_all()
            elif key == "q":
                quitting = True
                break
            elif key is not None:
                player.say(f"keys: Enter GO, s stop all, q quit (not {key!r})")
            player.tick()
            now = time.monotonic()
            if live:
                sys.stdout.write("\r\033[K" + player.status())
                sys.stdout.flush()
            elif now - last_status >= 1.0:
                print(player.status(), flush=True)
                last_status = now
    except KeyboardInterrupt:
        quitting = True
    if quitting:
        player.stop_all()
        deadline = time.monotonic() + player.show.stop_all_fade + 1.0
        while not player.quiet() and time.monotonic() < deadline:
            time.sleep(TICK)
            player.tick()
        player.say("show closed")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="Plays a cue list on the default sound card.")
    parser.add_argument("cue_list", type=Path)
    parser.add_argument("--fast-lane", type=int, metavar="PORT",
                        help="lets another process GO a cue through the engine's fast lane")
    args = parser.parse_args(argv[1:])
    try:
        show = read_cue_list(args.cue_list)
    except (OSError, CueListError) as err:
        print(f"cue list: {err}", file=sys.stderr)
        return 2
    with cvengine.Engine() as engine:
        card = open_default_output(engine)
        print(f"on {card.description} at {card.rate:g} Hz", flush=True)
        try:
            player = CuePlayer(engine, card, show)
        except (OSError, media.MediaError, CueListError) as err:
            print(f"cue list: {err}", file=sys.stderr)
            return 2
        if args.fast_lane is not None:
            engine.start_fast_lane(args.fast_lane)
        for cue in show.cues:
            lane = f", fast lane: play {cue.voice}" if args.fast_lane is not None else ""
            print(f"  cue {cue.number} {cue.name}: {cue.file.name}, channels "
                  f"{2 * cue.pair + 1}-{2 * cue.pair + 2}{lane}", flush=True)
        print("ready: Enter is GO, s stop all, q or Ctrl-C quit", flush=True)
        run(player)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
