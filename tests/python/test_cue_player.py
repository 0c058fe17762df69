"""The example cue player run as an operator would, without a terminal: a three-cue show on the
JACK dummy server, GO from its standard input and from the fast lane, a go-to, Ctrl-C; the
server's ports recorded and each cue's level measured against the plan."""
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest
import soundfile

from helpers import terminate

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
RATE = 48000
WINDOW = 4800  # 0.1 s: a whole number of cycles of every cue's tone, so the tones part cleanly

# Each cue is a tone of its own; its planned level is the file's level times the cue's gain.
PLAN = {"Music": (440, 0.5 * 10 ** (-6 / 20)), "Door": (660, 0.4), "Wind": (880,
                                                                        0.3 * 10 ** (-3 / 20))}
CUE_LIST = """
    stop_all_fade = 0.5

    [[cue]]
    name = "Music"
    file = "music.wav"
    gain_db = -6.0
    loop = true

    [[cue]]
    name = "Door"
    file = "door.flac"
    go_to = "Wind"

    [[cue]]
    name = "Wind"
    file = "wind.ogg"
    gain_db = -3.0
    fade_in = 0.5
"""


def sine(freq, seconds, rate, level):
    t = np.arange(int(seconds * rate)) / rate
    return level * np.sin(2 * np.pi * freq * t)


MUSIC_SECONDS = 3.0  # the music cue loops


def write_show(folder):
    soundfile.write(folder / "music.wav", sine(440, MUSIC_SECONDS, 44100, 0.5), 44100,
                    subtype="PCM_16")
    door = sine(660, 1.0, RATE, 0.4)
    soundfile.write(folder / "door.flac", np.column_stack([door, door]), RATE, subtype="PCM_24")
    wind = sine(880, 4.0, RATE, 0.3)
    soundfile.write(folder / "wind.ogg", np.column_stack([wind, wind]), RATE)
    (folder / "show.toml").write_text(textwrap.dedent(CUE_LIST))


def levels(recording, freq):
    """The tone's amplitude in each window of the left channel."""
    n = len(recording) // WINDOW
    x = recording[:n * WINDOW, 0].reshape(n, WINDOW)
    t = np.arange(WINDOW) / RATE
    return 2 / WINDOW * np.abs(x @ np.exp(-2j * np.pi * freq * t))


class Lines:
    """The player's standard output, line by line, waited on by pattern."""

    def __init__(self, stream):
        self.lines, self.seen = queue.Queue(), []
        threading.Thread(target=lambda: [self.lines.put(line) for line in stream],
                         daemon=True).start()

    def wait_for(self, pattern, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.05)
            except queue.Empty:
                continue
            self.seen.append(line)
            if match := re.search(pattern, line):
                return match
        raise AssertionError(f"no line matched {pattern!r}; the player said:\n" +
                             "".join(self.seen))


# No JACK server for these runs, whatever the machine runs.
NO_JACK = dict(os.environ, JACK_NO_START_SERVER="1", JACK_DEFAULT_SERVER="cvengine_none")


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_player(*args, env=None):
    return subprocess.Popen([sys.executable, str(EXAMPLES / "cue_player.py"), *map(str, args)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, bufsize=1, env=env)


def wait_recorded(ports, limit=10.0):
    """Until every port is connected to a client other than the card's (the recorder)."""
    deadline = time.monotonic() + limit
    while True:
        listing = subprocess.run(["jack_lsp", "-c"], capture_output=True, text=True).stdout
        peers, port = {}, None
        for line in listing.splitlines():
            if line[:1].isspace():
                peers.setdefault(port, []).append(line.strip())
            else:
                port = line.strip()
        if all(any(not p.startswith("system:") for p in peers.get(q, [])) for q in ports):
            return
        assert time.monotonic() < deadline, f"the recorder did not connect to {ports}: {listing}"
        time.sleep(0.05)


def go(player):
    player.stdin.write("\n")
    player.stdin.flush()


def test_a_three_cue_show_plays_to_plan_on_the_jack_server(jack_server, tmp_path):
    write_show(tmp_path)
    port = free_udp_port()
    player = start_player(tmp_path / "show.toml", "--fast-lane", port)
    recorder = None
    try:
        out = Lines(player.stdout)
        assert "JACK" in out.wait_for(r"^on sound card .*\(jack").string.upper()
        door_voice = out.wait_for(r"cue 2 Door: door.flac, channels 1-2, fast lane: play (\d+)")
        out.wait_for(r"^ready")
        ports = subprocess.run(["jack_lsp"], capture_output=True, text=True).stdout.split()
        ours = sorted(p for p in ports if re.match(r"cvengine[^:]*:out_[12]$", p))
        assert len(ours) == 2, ports
        # A buffer for the whole recording: jack_rec drops samples one channel at a time when
        # its writer falls behind (a loaded machine), which would set the channels apart.
        recorder = subprocess.Popen(["jack_rec", "-f", str(tmp_path / "show.wav"), "-d", "10",
                                     "-b", "24", "-B", str(10 * RATE), *ours],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        wait_recorded(ours)

        go(player)  # Music
        out.wait_for(r"GO 1 Music")
        time.sleep(1.5)
        subprocess.run([sys.executable, str(EXAMPLES / "fast_lane_client.py"), str(port),
                        "play", door_voice.group(1)], check=True, timeout=30)
        out.wait_for(r"fast lane 2 Door")
        out.wait_for(r"go-to 3 Wind")  # at the door's end
        time.sleep(1.5)
        player.send_signal(signal.SIGINT)  # Ctrl-C: stop all with the show's fade
        out.wait_for(r"show closed")
        assert player.wait(20) == 0, player.stderr.read()
        assert recorder.wait(30) == 0
        assert "overrun" not in recorder.stderr.read()
    finally:
        for proc in (player, recorder):
            if proc is not None and proc.poll() is None:
                terminate(proc)

    print("\nThe player said:\n" + "".join(out.seen))
    recording, rate = soundfile.read(tmp_path / "show.wav", always_2d=True)
    # Both channels carry the same show. A period the card ran late in (a busy machine) may be
    # read by the recorder between the engine's writing of one port and of the other, so a
    # few periods may differ; a fault of the channels would set them apart throughout.
    apart = np.mean(recording[:, 0] != recording[:, 1])
    assert rate == RATE and apart < 0.01, f"the channels differ in {apart:.1%} of the samples"
    table = {}
    for name, (freq, planned) in PLAN.items():
        level = levels(recording, freq)
        playing = np.flatnonzero(level > planned / 2)
        steady = level[playing[1:-1]]  # the first and last windows hold a start or an end
        # The upper quartile: a cycle the server skipped on a busy machine leaves a gap that
        # lowers the window it falls in, while a wrong gain moves every window.
        table[name] = (planned, float(np.percentile(steady, 75)), playing[0], playing[-1])
    print("\ncue     planned  recorded (upper quartile of steady 0.1 s windows)  from  to (s)")
    for name, (planned, recorded, first, last) in table.items():
        print(f"{name:6} {planned:8.4f} {recorded:9.4f} ({20 * np.log10(recorded / planned):+.2f} "
              f"dB)  {first * WINDOW / RATE:5.1f} {(last + 1) * WINDOW / RATE:5.1f}")
    for name, (planned, recorded, first, last) in table.items():
        assert 20 * abs(np.log10(recorded / planned)) < 0.3, table
    music, door, wind = (table[name][2:] for name in PLAN)
    assert music[0] < door[0] and 9 <= door[1] - door[0] + 1 <= 11  # the door lasts 1 s
    assert abs(wind[0] - (door[1] + 1)) <= 5  # the go-to starts the wind as the door ends
    assert abs(music[1] - wind[1]) <= 1  # stopped together by the stop-all
    tail = recording[(music[1] + 6) * WINDOW:]
    assert len(tail) and np.abs(tail).max() < 1e-3  # faded out, then silence


def test_the_player_reopens_the_card_when_the_server_comes_back(jack_server, tmp_path):
    from conftest import start_jack_server

    write_show(tmp_path)
    player = start_player(tmp_path / "show.toml")
    again = None
    try:
        out = Lines(player.stdout)
        out.wait_for(r"^ready")
        go(player)
        out.wait_for(r"GO 1 Music")
        out.wait_for(r"playing 1 Music +[\d.]+ s")
        jack_server.send_signal(signal.SIGKILL)
        jack_server.wait()
        out.wait_for(r"the card is gone")
        # Not "playing" while no sound can come out.
        out.wait_for(r"held \(no card\) 1 Music +[\d.]+ s held")
        again = start_jack_server()
        out.wait_for(r"the card is back")
        # The music goes on from where it stopped: its position moves on between two status
        # lines (around its loop, if it came back late in it).
        first = float(out.wait_for(r"playing 1 Music +([\d.]+) s").group(1))
        second = float(out.wait_for(r"playing 1 Music +([\d.]+) s").group(1))
        assert round((second - first) % MUSIC_SECONDS, 1) not in (0.0, MUSIC_SECONDS), \
            (first, second)
        player.send_signal(signal.SIGINT)
        out.wait_for(r"show closed")
        assert player.wait(20) == 0, player.stderr.read()
    finally:
        for proc in (player, again):
            if proc is not None and proc.poll() is None:
                terminate(proc)


@pytest.mark.parametrize("text,message", [
    ("[[cue]]\nname = 'A'\n", "cue 1 'A': file is missing"),
    ("[[cue]]\nfile = 'a.wav'\nchannels = [2, 3]\n", "channels must be a pair"),
    ("[[cue]]\nfile = 'a.wav'\ngo_to = 'Nowhere'\n", "go_to names no cue: 'Nowhere'"),
    ("[[cue]]\nfile = 'a.wav'\nfade_in = -1\n", "fade_in must be at least 0"),
    ("[[cue]]\nfile = 'a.wav'\nvolume = 3\n", "unknown keys volume"),
    ("[[cue]]\nfile = 'a.wav'\nmixdown = 1\n", "mixdown must be true or false"),
    ("[[cue]]\nfile = 'missing.wav'\n", "no such media file"),
    ("cue = [", "show.toml"),
])
def test_a_bad_cue_list_is_refused_with_what_is_wrong(tmp_path, text, message):
    soundfile.write(tmp_path / "a.wav", np.zeros((10, 2)), RATE)
    (tmp_path / "show.toml").write_text(text)
    done = subprocess.run([sys.executable, str(EXAMPLES / "cue_player.py"),
                           str(tmp_path / "show.toml")], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60, env=NO_JACK)
    assert done.returncode == 2 and message in done.stderr, done.stderr


FAULTY_SHOW = """
    stop_all_fade = 0.2

    [[cue]]
    name = "Six"
    file = "six.wav"
    mixdown = true

    [[cue]]
    name = "Broken"
    file = "broken.flac"

    [[cue]]
    name = "Short"
    file = "short.mp3"
"""


def write_faulty_show(folder):
    """A six-channel file, a FLAC cut in the middle and an MP3 cut at 42 % of its bytes."""
    t = np.arange(RATE) / RATE
    soundfile.write(folder / "six.wav", np.column_stack([0.3 * np.sin(2 * np.pi * 440 * t)] * 6),
                    RATE, subtype="PCM_16")
    tone = 0.3 * np.sin(2 * np.pi * 660 * np.arange(3 * RATE) / RATE)
    for name, fmt, keep in (("broken.flac", "FLAC", 0.5), ("short.mp3", "MP3", 0.42)):
        soundfile.write(folder / f"whole.{fmt.lower()}", np.column_stack([tone, tone]), RATE,
                        format=fmt)
        whole = (folder / f"whole.{fmt.lower()}").read_bytes()
        (folder / name).write_bytes(whole[:int(len(whole) * keep)])
    (folder / "show.toml").write_text(textwrap.dedent(FAULTY_SHOW))


def test_cues_whose_files_fail_say_so_and_end_there_on_osc_gos(tmp_path):
    """On a mute output, driven by python-osc: the map printed at start, a six-channel file
    mixed down, a FLAC failing part-way and a short MP3 each reported when found, at their GO and
    at their early end, never shown as playing silently; underflows counted from the first GO."""
    from pythonosc import osc_bundle_builder, osc_message_builder, udp_client

    write_faulty_show(tmp_path)
    port = free_udp_port()
    player = start_player(tmp_path / "show.toml", "--mute", "--osc", port, env=NO_JACK)
    try:
        out = Lines(player.stdout)
        out.wait_for(rf"^OSC on 127.0.0.1:{port}: /go GO, /stop stop all \(0.2 s fade\)")
        for number, name in ((1, "Six"), (2, "Broken"), (3, "Short")):
            out.wait_for(rf"cue {number} {name}: .*, OSC /cue/{number}/go and /stop")
        out.wait_for(r"^ready")
        # Each fault is in the log as soon as its load ends, in either order.
        found = {}
        for _ in range(2):
            line = out.wait_for(r"(2 Broken|3 Short): its file failed after ([\d.]+) s of 3.0 s, "
                                r"the cue will end there: (.*)")
            found[line.group(1)] = (float(line.group(2)), line.group(3))
        assert found.keys() == {"2 Broken", "3 Short"}
        assert found["2 Broken"][0] < 2.0 and "broken.flac" in found["2 Broken"][1]
        assert found["3 Short"][0] < 2.0 and "short.mp3: truncated" in found["3 Short"][1]
        out.wait_for(r"^standby 1 Six \| playing - \| underflows - \|")

        osc = udp_client.SimpleUDPClient("127.0.0.1", port)
        osc.send_message("/go", 1.0)  # a button pressed...
        osc.send_message("/go", 0.0)  # ...and let go: one GO
        out.wait_for(r"GO 1 Six$")
        out.wait_for(r"1 Six ended")
        out.wait_for(r"underflows 0 \| card playing")

        bundle = osc_bundle_builder.OscBundleBuilder(osc_bundle_builder.IMMEDIATELY)
        bundle.add_content(osc_message_builder.OscMessageBuilder("/cue/2/go").build())
        bundle.add_content(osc_message_builder.OscMessageBuilder("/lights/1").build())
        osc.send(bundle.build())
        out.wait_for(r"OSC GO 2 Broken \(its file failed after [\d.]+ s of 3.0 s: it ends there\)")
        out.wait_for(r"OSC: /lights/1 ignored")
        out.wait_for(r"2 Broken ended early at [\d.]+ s: its file failed after [\d.]+ s of 3.0 s")
        osc.send_message("/cue/3/go", [])
        out.wait_for(r"OSC GO 3 Short \(its file failed")
        out.wait_for(r"3 Short ended early at 1.\d s: its file failed")
        osc.send_message("/cue/9/go", [])
        out.wait_for(r"OSC GO: there is no cue 9")
        osc.send_message("/stop", [])
        out.wait_for(r"stop all \(0.2 s fade\)")
        player.stdin.write("q\n")
        player.stdin.flush()
        out.wait_for(r"show closed")
        assert player.wait(20) == 0, player.stderr.read()
    finally:
        if player.poll() is None:
            terminate(player)
    print("\nThe player said:\n" + "".join(out.seen))
    assert not any(re.search(r"playing [^|]*(Broken|Short) [^|]*-inf", line) for line in out.seen)


def test_a_starved_cue_is_shown_and_logged_as_starved_until_it_plays_again(tmp_path, capsys,
                                                                          monkeypatch):
    """A cue whose load is behind, on an offline output rendered by hand: the log says when it
    starves and when it plays again, and its status line never shows it as playing silence."""
    monkeypatch.syspath_prepend(str(EXAMPLES))
    import cvengine
    import cue_player
    from default_card import Card

    soundfile.write(tmp_path / "a.wav", np.zeros((10, 2)), RATE)
    (tmp_path / "show.toml").write_text("[[cue]]\nname = 'Rain'\nfile = 'a.wav'\n")
    show = cue_player.read_cue_list(tmp_path / "show.toml")
    with cvengine.Engine() as e:
        out = e.open_offline_output(float(RATE))
        player = cue_player.CuePlayer(e, Card(out, float(RATE), "offline"), show)
        (cue,) = show.cues
        cue.loading.wait(30)
        player.tick()
        behind = cvengine.Buffer()  # half a second loaded, the rest still to come
        behind.append(np.full((RATE // 2, 2), 0.1, np.float32))
        e.set_buffer(cue.voice, behind)
        player.go()
        e.render(out, RATE)
        player.tick()
        assert re.search(r"playing 1 Rain +0.5 s starved \|", player.status())
        behind.append(np.full((RATE // 2, 2), 0.1, np.float32))
        behind.mark_complete()
        e.render(out, RATE // 5)
        player.tick()
        assert re.search(r"playing 1 Rain +0.7 s +-20.0 dB \|", player.status())
        e.render(out, RATE)
        player.tick()
    said = capsys.readouterr().out
    assert re.search(r"GO 1 Rain\n.*1 Rain starved at 0.5 s: its file is not loaded that far "
                     r"yet, it waits in silence\n.*1 Rain plays again\n.*1 Rain ended\n", said), said
