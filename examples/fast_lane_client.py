"""Trigger cvengine voices from another process through the engine's fast lane.

The process that owns the engine opens the lane with ``engine.start_fast_lane(port)``;
the engine then listens on 127.0.0.1 at that port. Any process on the same machine can
then send one UDP datagram per command, plain ASCII text of at most 255 bytes:

    play <voice> <sent_ns>      start a voice (its events carry seq -1)
    stop <voice> <sent_ns>      stop a voice with its own fade-out length
    stopall                     stop every voice of every output of that engine (10 ms fade)

``sent_ns`` is the moment of sending in nanoseconds on the engine's clock: on Linux
``time.monotonic_ns()`` reads the same steady clock as ``cvengine.Engine.now()`` (in
seconds), so the play's latency record (``Engine.latency_records``) shows how long the
datagram took to reach the audio round. The engine only accepts datagrams from loopback
addresses and never answers: ``Engine.fast_lane_received()`` counts what arrived.

As a library::

    from fast_lane_client import FastLaneClient
    with FastLaneClient(9000) as lane:
        lane.play(12)
        lane.stop(12)
        lane.stop_all()

From a shell::

    python fast_lane_client.py 9000 play 12
    python fast_lane_client.py 9000 stopall
"""
from __future__ import annotations

import argparse
import socket
import time

COMMANDS = ("play", "stop", "stopall")


def command_text(command: str, voice: int | None = None, sent_ns: int | None = None) -> bytes:
    """The datagram for one command; sent_ns defaults to now on the engine's clock."""
    if command not in COMMANDS:
        raise ValueError(f"unknown fast lane command {command!r}; expected one of {COMMANDS}")
    if command == "stopall":
        return b"stopall"
    if voice is None:
        raise ValueError(f"{command} needs a voice")
    if sent_ns is None:
        sent_ns = time.monotonic_ns()
    return f"{command} {int(voice)} {int(sent_ns)}".encode("ascii")


class FastLaneClient:
    """A sender for one engine's fast lane; keeps one socket for many commands."""

    def __init__(self, port: int, host: str = "127.0.0.1"):
        self.address = (host, port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def send(self, command: str, voice: int | None = None) -> int:
        """Sends one command stamped with the current time; returns that time (ns)."""
        sent_ns = time.monotonic_ns()
        self.sock.sendto(command_text(command, voice, sent_ns), self.address)
        return sent_ns

    def play(self, voice: int) -> int:
        return self.send("play", voice)

    def stop(self, voice: int) -> int:
        return self.send("stop", voice)

    def stop_all(self) -> int:
        return self.send("stopall")

    def close(self) -> None:
        self.sock.close()

    def __enter__(self) -> FastLaneClient:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="Send one command to a cvengine fast lane.")
    parser.add_argument("port", type=int, help="the port given to Engine.start_fast_lane")
    parser.add_argument("command", choices=COMMANDS)
    parser.add_argument("voice", type=int, nargs="?", help="voice index (play and stop)")
    args = parser.parse_args(argv)
    if args.command != "stopall" and args.voice is None:
        parser.error(f"{args.command} needs a voice")
    with FastLaneClient(args.port) as lane:
        lane.send(args.command, args.voice)


if __name__ == "__main__":
    main()
