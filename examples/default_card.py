"""The system's default sound card for the examples: JACK when a server runs, else the default
ALSA device, else a mute output (rounds in real time, no sound) so that a show still runs."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Literal

import cvengine

Api = Literal["jack", "alsa"]

# What to do when no card answered: a JACK server of its own on the dummy backend runs in real
# time without hardware, and jack_rec records the engine's ports from it.
HEAR_WITHOUT_A_CARD = """\
To hear it without a sound card, give it a JACK server with the dummy backend and record the
engine's ports:
    jackd -n cvdemo --no-realtime -d dummy -r 48000 -p 256 &
    export JACK_DEFAULT_SERVER=cvdemo
    make demo
    # while it plays, in another shell with the same JACK_DEFAULT_SERVER:
    jack_rec -f heard.wav -d 10 cvengine:out_1 cvengine:out_2
(docs/api.md, "Hear it without a sound card")"""


@dataclass
class Card:
    """An opened output and what it takes to open it again after the device was lost."""
    output: int
    rate: float
    description: str
    api: Api | None = None  # None: a mute output, nothing to reopen
    device: int = -1


def open_default_output(engine: cvengine.Engine, rate: float | None = None,
                        report: bool = True) -> Card:
    """Tries JACK's default device, then ALSA's, then a mute output, at `rate` (None: the
    JACK server's own rate, else 48 kHz). `report` prints each card that did not open."""
    candidates: list[tuple[cvengine._DeviceInfo, Api]]
    candidates = [(d, "jack") for d in engine.devices("jack") if d["is_default"]]
    alsa = engine.devices("alsa")
    candidates += [(d, "alsa") for d in alsa if d["is_default"]]
    candidates += [(d, "alsa") for d in alsa if d["name"] == "default" and not d["is_default"]]
    for device, api in candidates:
        # A JACK server runs at one rate: ask for it rather than be refused.
        want = rate or (device["sample_rate"] if api == "jack" else 48000.0)
        try:
            opened = engine.open_output(device["index"], api=api, sample_rate=want)
        except RuntimeError as err:
            if report:
                print(f"  {device['name']} ({api}) did not open: {err}")
            continue
        return Card(opened["id"], opened["sample_rate"],
                    f"sound card {opened['device']!r} ({api}, {opened['channels']} channels, "
                    f"{opened['output_latency'] * 1000:.1f} ms latency)", api, device["index"])
    rate = rate or 48000.0
    return Card(engine.open_silent_output(rate), rate, "a mute output: no sound card answered")
