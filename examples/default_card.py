"""The system's default sound card for the examples: JACK when a server runs, else the default
ALSA device, else a mute output (rounds in real time, no sound) so that a show still runs."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Literal

import cvengine

Api = Literal["jack", "alsa"]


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
