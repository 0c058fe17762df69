"""A small cue player on cvengine: a cue list, GO on Enter, a live status line.

    python examples/cue_player.py SHOW.toml [--osc PORT] [--fast-lane PORT] [--mute]

The cue list is a TOML file; every key of a cue but `file` may be left out:

    stop_all_fade = 1.0       # seconds: Ctrl-C and "s" stop everything with this fade

    [[cue]]
    name = "Preshow"
    file = "preshow.flac"     # any format libsndfile reads; relative to the cue list
    channels = [1, 2]         # the output channels it plays on: a pair, 1-2, 3-4...
    mixdown = true            # a file of more than two channels, folded down to stereo
    gain_db = -6.0
    fade_in = 2.0             # seconds
    fade_out = 3.0            # seconds: when it is stopped, and at its end
    loop = true
    go_to = "Scene 1"         # starts that cue when this one ends (or at go_to_at)...
    go_to_at = 12.0           # ...seconds into this one
    go_to_fade = 2.0          # and fades this one out over that many seconds

Enter is GO: it plays the standby cue and moves standby to the next cue that has not started.
"s" then Enter stops everything with the show's fade; "q" then Enter, or Ctrl-C, does the same
and quits once the fade is over.

With --osc PORT a lighting desk or a bridge on this machine sends OSC messages to 127.0.0.1:PORT:

    /go              GO, as Enter
    /stop            stop everything with the show's fade, as "s"
    /cue/<n>/go      GO cue n (numbered from 1 in the list's order), whatever is standby
    /cue/<n>/stop    stop cue n with its fade-out

Arguments are not needed and are ignored, except that a message whose only argument is a zero
(a button let go) does nothing. Bundles are taken apart; their time tags are ignored. The player
reads these itself, not through the engine's fast lane: a GO is the player's to carry out (its
standby, the show's fade, the log), and the queue wakes the player at once, well within a round.

With --fast-lane PORT another process can play a cue's voice through the engine's fast lane,
without the interpreter: `python examples/fast_lane_client.py PORT play V`, or the OSC message
`/cvengine/play ,i V`, V being the voice printed for the cue at start; the player sees the cue
start and moves standby on as for Enter. --mute plays on a mute output (no sound card): a
rehearsal of the cue list's timing.

The media load in the background while the show opens (a cue can be played before its file is
fully read). A cue whose file fails part-way plays what could be read, then ends there; the log
says so when the fault is found and again when the cue ends, and its status says "starved" while
it waits for frames the loader has not reached. The player opens JACK's default device, else
ALSA's, else a mute output. When the card goes away (a JACK server killed) the engine says so
with an event: the player tells the operator, shows its cues as held, and reopens the same
device until it is back; the cues go on from where they stopped, and the engine's next event
says they play again. A card that stalls (a frozen server) is only waited for. The status line
ends with the output's meters (held peaks, in dBFS); underflows count from the first GO.
"""
from __future__ import annotations

import argparse
import math
import queue
import re
import socket
import struct
import sys
import threading
import time
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

import cvengine
from cvengine import media
from default_card import HEAR_WITHOUT_A_CARD, Card, open_default_output

TICK = 0.05  # seconds between two looks at the engine
REOPEN_EVERY = 1.0  # seconds between two tries to reopen a lost card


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
    mixdown: bool = False
    voice: int = -1
    fault: str | None = None  # why the cue stops short of its file's announced length
    starved: bool = False  # waiting, silent, for frames the loader has not appended yet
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
             "go_to_at", "go_to_fade", "mixdown"}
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
    mixdown = table.get("mixdown", False)
    if not isinstance(mixdown, bool):
        raise CueListError(f"{where}: mixdown must be true or false")
    go_to = table.get("go_to")
    if go_to is not None and not isinstance(go_to, str):
        raise CueListError(f"{where}: go_to must be the name of a cue")
    return Cue(number, name, folder / file, pair=(channels[0] - 1) // 2,
               gain_db=_number(table, "gain_db", where, 0.0, minimum=None),
               fade_in=_number(table, "fade_in", where, 0.0),
               fade_out=_number(table, "fade_out", where, 0.0),
               loop=loop, go_to=go_to, mixdown=mixdown,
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


OscArgument = int | float | str | bool | None


def _osc_string(data: bytes, pos: int, end: int) -> tuple[str, int]:
    zero = data.find(b"\0", pos, end)
    after = (zero | 3) + 1
    if zero < 0 or after > end or any(data[zero:after]):
        raise ValueError("OSC string unterminated or badly padded")
    return data[pos:zero].decode("ascii"), after


def osc_messages(data: bytes, pos: int = 0, end: int | None = None,
                 ) -> list[tuple[str, list[OscArgument]]]:
    """The (address, arguments) of each message in an OSC 1.0 packet, bundles taken apart and
    their time tags ignored. Raises ValueError for a packet that is not well formed, or that
    carries an argument type this player does not read."""
    end = len(data) if end is None else end
    if (end - pos) % 4 or end <= pos:
        raise ValueError("OSC packet size not a multiple of 4")
    if data.startswith(b"#bundle\0", pos):
        found: list[tuple[str, list[OscArgument]]] = []
        p = pos + 16
        while p < end:
            (size,) = struct.unpack_from(">i", data, p) if p + 4 <= end else (0,)
            if size <= 0 or p + 4 + size > end:
                raise ValueError("OSC bundle element size out of its bundle")
            found += osc_messages(data, p + 4, p + 4 + size)
            p += 4 + size
        if p != end:
            raise ValueError("OSC bundle cut short")
        return found
    address, p = _osc_string(data, pos, end)
    tags = ","
    if p < end:  # senders older than OSC 1.0 may leave the type tags out
        tags, p = _osc_string(data, p, end)
    if not address.startswith("/") or not tags.startswith(","):
        raise ValueError("not an OSC message")
    args: list[OscArgument] = []
    for tag in tags[1:]:
        if tag in "ifhd":
            fmt = {"i": ">i", "f": ">f", "h": ">q", "d": ">d"}[tag]
            if p + struct.calcsize(fmt) > end:
                raise ValueError("OSC argument cut short")
            args.append(struct.unpack_from(fmt, data, p)[0])
            p += struct.calcsize(fmt)
        elif tag in "sS":
            text, p = _osc_string(data, p, end)
            args.append(text)
        elif tag in "TFN":
            args.append({"T": True, "F": False, "N": None}[tag])
        else:
            raise ValueError(f"OSC argument type {tag!r} not read here")
    if p != end:
        raise ValueError("OSC message longer than its arguments")
    return [(address, args)]


OSC_CUE = re.compile(r"/cue/(\d+)/(go|stop)")


def read_osc(sock: socket.socket, keys: queue.Queue[str]) -> None:
    """OSC messages on the player's socket, each put in the key queue as a command."""
    while True:
        try:
            data = sock.recv(65536)
        except OSError:
            return  # the socket was closed: the show is over
        try:
            messages = osc_messages(data)
        except (ValueError, struct.error):
            keys.put("osc ?malformed packet")
            continue
        for address, args in messages:
            if len(args) == 1 and not isinstance(args[0], str) and not args[0]:
                continue  # a button let go
            if address == "/go":
                keys.put("")
            elif address == "/stop":
                keys.put("s")
            elif match := OSC_CUE.fullmatch(address):
                keys.put(f"osc {match.group(2)} {match.group(1)}")
            else:
                keys.put(f"osc ?{address}")


class CuePlayer:
    """The show on an engine: voices prepared, GO, the card watched and reopened."""

    def __init__(self, engine: cvengine.Engine, card: Card, show: Show) -> None:
        self.e, self.card, self.show = engine, card, show
        self.standby = 0
        self.underflows = 0
        self.underflows_before: int | None = None  # at the first GO; None until then
        self.card_state = "playing"  # "lost" and "frozen" from the engine's events
        self.next_reopen = 0.0
        channels = engine.output_stats(card.output)["channels"]
        for cue in show.cues:
            if 2 * cue.pair + 2 > channels:
                raise CueListError(f"cue {cue.number} {cue.name!r}: channels {2 * cue.pair + 1}"
                                   f"-{2 * cue.pair + 2}, but the output has {channels}")
            cue.loading = media.load_progressive(cue.file, card.rate, mixdown=cue.mixdown)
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

    def go(self, number: int | None = None, origin: str = "GO") -> None:
        """GO of the standby cue, or of cue `number` (from 1)."""
        if number is None and self.standby >= len(self.show.cues):
            self.say("GO: the cue list is over")
            return
        if number is not None and not 1 <= number <= len(self.show.cues):
            self.say(f"{origin}: there is no cue {number}")
            return
        cue = self.show.cues[self.standby if number is None else number - 1]
        if self.e.play(cue.voice, seq=cue.number):
            self._started(cue, origin)
        else:
            self.say(f"{origin} {cue.number} {cue.name}: refused (command queue full), try again")

    def stop(self, number: int, origin: str) -> None:
        """Stops cue `number` (from 1) with its fade-out."""
        if not 1 <= number <= len(self.show.cues):
            self.say(f"{origin}: there is no cue {number}")
            return
        cue = self.show.cues[number - 1]
        self.e.stop(cue.voice)
        self.say(f"{origin} stop {cue.number} {cue.name}")

    def _started(self, cue: Cue, origin: str) -> None:
        cue.started = True
        if self.underflows_before is None:
            self.underflows_before = self.e.output_stats(self.card.output)["underflows"]
        note = f" ({cue.fault}: it ends there)" if cue.fault else ""
        self.say(f"{origin} {cue.number} {cue.name}{note}")
        while self.standby < len(self.show.cues) and self.show.cues[self.standby].started:
            self.standby += 1

    def stop_all(self) -> None:
        self.e.stop_all(-1, self.frames(self.show.stop_all_fade))
        self.say(f"stop all ({self.show.stop_all_fade:g} s fade)")

    def tick(self) -> None:
        """Events, cues started elsewhere, loading faults and the card, once per TICK."""
        by_voice = {cue.voice: cue for cue in self.show.cues}
        for output, voice, kind, value, _, _ in self.e.poll_events():
            if output == self.card.output and kind in (cvengine.EV_OUTPUT_LOST,
                                                       cvengine.EV_OUTPUT_RESTORED):
                self._card_event(kind, value)
                continue
            cue = by_voice.get(voice)
            if cue is None:
                continue
            if kind == cvengine.EV_STARTED_BY_GOTO and not cue.started:
                self._started(cue, "go-to")
            elif kind == cvengine.EV_ENDED and cue.fault:
                self.say(f"{cue.number} {cue.name} ended early at {value / self.card.rate:.1f} s: "
                         f"{cue.fault}")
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
                self._loaded(cue, cue.loading)
                cue.loading = None
            position, _, flags = self.e.voice_state(cue.voice)
            starved = bool(flags & cvengine.VF_ACTIVE and flags & cvengine.VF_STARVED)
            if starved and not cue.starved:
                self.say(f"{cue.number} {cue.name} starved at {position / self.card.rate:.1f} s: "
                         "its file is not loaded that far yet, it waits in silence")
            elif cue.starved and not starved and flags & cvengine.VF_ACTIVE:
                self.say(f"{cue.number} {cue.name} plays again")
            cue.starved = starved
        if self.underflows_before is not None:
            total = self.e.output_stats(self.card.output)["underflows"]
            self.underflows = total - self.underflows_before
        self._watch_card()

    def _loaded(self, cue: Cue, loading: media.Loading) -> None:
        """A load that ended: one that failed part-way leaves the cue its frames, and ends it
        there rather than have it wait, silent, for frames that never come."""
        try:
            loading.wait(0)
            return
        except Exception as err:
            fault = str(err)
        rate = self.card.rate
        cue.fault = (f"its file failed after {loading.frames_decoded / rate:.1f} s of "
                     f"{loading.expected_frames / rate:.1f} s")
        self.say(f"{cue.number} {cue.name}: {cue.fault}, the cue will end there: {fault}")
        loading.buffer.mark_complete()

    def _card_event(self, kind: int, cause: int) -> None:
        """The engine found the card lost, or playing again."""
        if kind == cvengine.EV_OUTPUT_RESTORED:
            text = ("the card answers again" if self.card_state == "frozen"
                    else "the card is back: the show goes on")
            self.card_state = "playing"
            self.say(text)
        elif cause == cvengine.LOST_STALLED:
            self.card_state = "frozen"
            self.say("the card does not answer")
        else:
            self.card_state = "lost"
            self.next_reopen = 0.0
            self.say("the card is gone: the show is held, reopening it when it is back")

    def _watch_card(self) -> None:
        """While the card is lost, tries to reopen it; its return comes as an event."""
        if self.card.api is None or self.card_state != "lost":
            return
        now = time.monotonic()
        if now >= self.next_reopen:
            self.next_reopen = now + REOPEN_EVERY
            try:
                self.e.reopen_output(self.card.output, self.card.device)
            except RuntimeError:
                pass  # not back yet

    def meters(self) -> str:
        """The output's held peaks, channel by channel, in dBFS."""
        _, _, hold = self.e.output_levels(self.card.output)
        return " ".join(decibels(float(level)) for level in hold)

    def status(self) -> str:
        playing = []
        for cue in self.show.cues:
            position, level, flags = self.e.voice_state(cue.voice)
            if cue.started and flags & cvengine.VF_ACTIVE:
                state = "starved" if flags & cvengine.VF_STARVED else decibels(level)
                if self.card_state != "playing":
                    state = "held"
                playing.append(f"{cue.number} {cue.name} {position / self.card.rate:6.1f} s "
                               f"{state}")
        loading = [f"{c.number} {c.loaded_percent()}%" for c in self.show.cues
                   if c.loading is not None]
        standby = (f"{self.show.cues[self.standby].number} {self.show.cues[self.standby].name}"
                   if self.standby < len(self.show.cues) else "-")
        underflows = "-" if self.underflows_before is None else str(self.underflows)
        heading = "playing " if self.card_state == "playing" else "held (no card) "
        parts = [f"standby {standby}", heading + (", ".join(playing) or "-"),
                 f"underflows {underflows}", f"card {self.card_state}",
                 f"out {self.meters()}"]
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


def run(player: CuePlayer, keys: queue.Queue[str]) -> None:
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
            elif key is not None and key.startswith("osc ?"):
                player.say(f"OSC: {key[5:]} ignored; expected /go, /stop, /cue/<n>/go or "
                           "/cue/<n>/stop")
            elif key is not None and key.startswith("osc "):
                _, what, number = key.split()
                if what == "go":
                    player.go(int(number), "OSC GO")
                else:
                    player.stop(int(number), "OSC")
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
    parser.add_argument("--osc", type=int, metavar="PORT",
                        help="takes OSC messages (/go, /stop, /cue/<n>/go, /cue/<n>/stop) on "
                             "127.0.0.1:PORT")
    parser.add_argument("--fast-lane", type=int, metavar="PORT",
                        help="lets another process GO a cue through the engine's fast lane")
    parser.add_argument("--mute", action="store_true",
                        help="plays on a mute output, not a sound card")
    args = parser.parse_args(argv[1:])
    try:
        show = read_cue_list(args.cue_list)
    except (OSError, CueListError) as err:
        print(f"cue list: {err}", file=sys.stderr)
        return 2
    keys: queue.Queue[str] = queue.Queue()
    osc: socket.socket | None = None
    if args.osc is not None:
        osc = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            osc.bind(("127.0.0.1", args.osc))
        except OSError as err:
            print(f"--osc {args.osc}: {err.strerror}", file=sys.stderr)
            return 2
        threading.Thread(target=read_osc, args=(osc, keys), daemon=True).start()
    with cvengine.Engine() as engine:
        card = (Card(engine.open_silent_output(48000.0), 48000.0, "a mute output (--mute)")
                if args.mute else open_default_output(engine))
        print(f"on {card.description} at {card.rate:g} Hz", flush=True)
        if card.api is None and not args.mute:
            print(HEAR_WITHOUT_A_CARD.replace("make demo", "python examples/cue_player.py ..."),
                  flush=True)
        try:
            player = CuePlayer(engine, card, show)
        except (OSError, media.MediaError, CueListError) as err:
            print(f"cue list: {err}", file=sys.stderr)
            return 2
        if args.fast_lane is not None:
            engine.start_fast_lane(args.fast_lane)
        if osc is not None:
            print(f"OSC on 127.0.0.1:{args.osc}: /go GO, /stop stop all "
                  f"({show.stop_all_fade:g} s fade)", flush=True)
        for cue in show.cues:
            where = f", OSC /cue/{cue.number}/go and /stop" if osc is not None else ""
            if args.fast_lane is not None:
                where += f", fast lane: play {cue.voice} (OSC /cvengine/play ,i {cue.voice})"
            print(f"  cue {cue.number} {cue.name}: {cue.file.name}, channels "
                  f"{2 * cue.pair + 1}-{2 * cue.pair + 2}{where}", flush=True)
        print("ready: Enter is GO, s stop all, q or Ctrl-C quit", flush=True)
        run(player, keys)
    if osc is not None:
        osc.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
