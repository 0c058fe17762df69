"""The desktop sound server, PipeWire, as most Linux machines that run a show have it: started
headless by the test (a null sink, its session manager, a D-Bus and a runtime folder of its
own), and spoken to by a child process through PipeWire's own libjack, the machine's JACK
library left as it is. The sink is a JACK device, a show recorded from its monitor is the
offline render sample for sample, an output that the server's end killed is reopened when
the server runs again, and a sink added mid-show is listed by a refresh in a place of its own
(kept while it is away) as the show plays on. Skips, saying why, where PipeWire is not installed or cannot start."""
import glob
import os
import select
import shutil
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from helpers import terminate, wait_until

SINK = "cvtest_sink"
TOOLS = ["pipewire", "wireplumber", "dbus-daemon", "pw-record", "pw-link", "jack_lsp"]
PW_JACK = sorted(glob.glob("/usr/lib/*/pipewire-0.3/jack/libjack.so.0"))
# PipeWire's ALSA plug-in, named by path in the test's own ALSA configuration: its package
# (pipewire-alsa) also makes PipeWire the machine's ALSA default, so the set-up leaves it out.
ALSA_PLUGINS = sorted(glob.glob("/usr/lib/*/alsa-lib/libasound_module_pcm_pipewire.so"))

# The null sink, beside what PipeWire's own configuration makes.
PIPEWIRE_CONF = f"""
context.objects = [
    {{ factory = adapter
        args = {{
            factory.name     = support.null-audio-sink
            node.name        = "{SINK}"
            node.description = "{SINK}"
            media.class      = Audio/Sink
            audio.position   = [ FL FR ]
        }}
    }}
]
"""
# The session manager leaves the machine's devices alone: no sound card, Bluetooth or camera
# of the machine enters the test's server.
WIREPLUMBER_MAIN = """
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
"""
WIREPLUMBER_BLUETOOTH = "bluez_monitor.enabled = false\n"


class PipeWire:
    """A headless PipeWire of the test's own: its D-Bus, its runtime and configuration folders,
    the server and its session manager, each a child that ends with the test process."""

    def __init__(self, root):
        self.root = root
        run = root / "run"
        run.mkdir(mode=0o700)
        for path, text in [("pipewire/pipewire.conf.d/50-cvtest.conf", PIPEWIRE_CONF),
                           ("wireplumber/main.lua.d/51-cvtest.lua", WIREPLUMBER_MAIN),
                           ("wireplumber/bluetooth.lua.d/51-cvtest.lua", WIREPLUMBER_BLUETOOTH)]:
            (root / "config" / path).parent.mkdir(parents=True, exist_ok=True)
            (root / "config" / path).write_text(text)
        (root / "home").mkdir()
        env = {k: v for k, v in os.environ.items()
               if k not in ("JACK_DEFAULT_SERVER", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR",
                            "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "LD_LIBRARY_PATH")}
        env.update(XDG_RUNTIME_DIR=str(run), XDG_CONFIG_HOME=str(root / "config"),
                   HOME=str(root / "home"), DBUS_SESSION_BUS_ADDRESS=f"unix:path={run}/bus")
        self.env = env
        # A JACK client of this server: PipeWire's libjack first on the loader's path.
        self.client_env = dict(env, LD_LIBRARY_PATH=os.path.dirname(PW_JACK[0]))
        self.socket = run / "pipewire-0"
        self.bus = self.spawn("dbus", ["dbus-daemon", "--session", f"--address={env[
            'DBUS_SESSION_BUS_ADDRESS']}", "--nofork", "--nopidfile"])
        if not wait_until(lambda: (run / "bus").exists() or self.bus.poll() is not None, 10):
            self.stop_all()
            pytest.skip("dbus-daemon does not start a session bus here")
        self.server = self.manager = None

    def spawn(self, name, cmd):
        with_parent = ["setpriv", "--pdeathsig", "TERM"] if shutil.which("setpriv") else []
        log = open(self.root / f"{name}.log", "ab")
        try:
            return subprocess.Popen(with_parent + cmd, env=self.env, stdout=log, stderr=log,
                                    stdin=subprocess.DEVNULL)
        finally:
            log.close()

    def log(self, name):
        path = self.root / f"{name}.log"
        return path.read_text(errors="replace")[-2000:] if path.exists() else ""

    def start(self):
        """The server and its session manager; True once the sink is a JACK device, False when
        the server did not come up."""
        self.server = self.spawn("pipewire", ["pipewire"])
        if not wait_until(lambda: self.socket.exists() or self.server.poll() is not None, 20,
                          0.05) or self.server.poll() is not None:
            return False
        self.manager = self.spawn("wireplumber", ["wireplumber"])
        assert wait_until(lambda: f"{SINK}:playback_FL" in self.jack_ports(), 20, 0.1), \
            f"the sink is not a JACK port within 20 s:\n{self.log('pipewire')}"
        return True

    def jack_ports(self):
        try:
            done = subprocess.run(["jack_lsp"], env=self.client_env, capture_output=True,
                                  text=True, timeout=10)
        except subprocess.TimeoutExpired:
            return ""
        return done.stdout

    def stop(self):
        """The session manager and the server (the bus stays)."""
        for proc in (self.manager, self.server):
            if proc is not None:
                terminate(proc)
        self.manager = self.server = None
        # The socket goes with a server that exits cleanly; one that was killed leaves it.
        if self.socket.exists():
            self.socket.unlink()

    def stop_all(self):
        self.stop()
        terminate(self.bus)


@pytest.fixture
def pipewire(tmp_path):
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing or not PW_JACK:
        pytest.skip(f"PipeWire is not installed here (missing: {missing or ['pipewire-jack']})")
    pw = PipeWire(tmp_path)
    try:
        if not pw.start():
            pytest.skip(f"PipeWire cannot start here:\n{pw.log('pipewire')}")
        yield pw
    finally:
        pw.stop_all()


class Child:
    """A Python child speaking to the test's server through PipeWire's libjack, taking one
    line at a time from the test and answering with lines."""

    def __init__(self, pw, code, *args):
        here = os.path.dirname(os.path.abspath(__file__))
        env = dict(pw.client_env, PYTHONPATH=os.pathsep.join(
            filter(None, [here, pw.client_env.get("PYTHONPATH")])))
        self.proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *args],
                                     env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)

    def expect(self, what, timeout=30):
        """The child's next line, which must start with `what`."""
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        line = self.proc.stdout.readline() if ready else ""
        if not line.startswith(what):
            self.proc.kill()
            pytest.fail(f"the child did not say {what!r} within {timeout} s (said {line!r}):\n"
                        f"{self.proc.stderr.read()}")
        return line.split(maxsplit=1)[1].strip() if " " in line.strip() else ""

    def tell(self, what):
        self.proc.stdin.write(what + "\n")
        self.proc.stdin.flush()

    def end(self, timeout=30):
        try:
            self.proc.stdin.close()
            assert self.proc.wait(timeout) == 0, f"the child failed:\n{self.proc.stderr.read()}"
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()


# One voice: a tone whose first sample is not silent, a fade-out at the buffer's end, and a
# master gain; played on the sink, then rendered offline the same way.
SHOW = """
import sys
import time
import numpy as np
import cvengine
from helpers import wait_until

def show(e, out):
    n = 24000
    t = np.arange(n) * 2 * np.pi / 48000
    left = (0.5 * np.cos(t * 440)).astype(np.float32)
    right = (0.25 * np.cos(t * 660 + 1.0)).astype(np.float32)
    buf = cvengine.Buffer(n)
    buf.append(np.column_stack([left, right]))
    buf.mark_complete()
    v = e.new_voice(out)
    e.set_buffer(v, buf)
    e.set_fades(v, 0, 4800)
    e.play(v, seq=1)
    return v, n

def ended(e, v):
    return any(ev[1] == v and ev[2] == cvengine.EV_ENDED for ev in e.poll_events())
"""

RECORDED_CHILD = SHOW + """
api, name = sys.argv[2], sys.argv[3]
e = cvengine.Engine()
e.set_master_gain(0.8)
print("library", cvengine.jack_library(), flush=True)
print("devices", [(d["name"], d["channels"], d["is_default"]) for d in e.devices(api)],
      flush=True)
sink = next(d for d in e.devices(api) if d["name"] == name)
out = e.open_output(sink["index"], api=api)
card = out["id"]
assert wait_until(lambda: e.output_stats(card)["callbacks"] >= 4, timeout=10), "no cycles"
print("opened", e.output_stats(card)["underflows"], flush=True)
sys.stdin.readline()
v, n = show(e, card)
assert wait_until(lambda: ended(e, v), timeout=10), "the show did not end on the sink"
stats = e.output_stats(card)
# What the server still holds of it, before the output closes.
time.sleep(2 * stats["output_latency"] + 0.1)
print("played", stats["underflows"], flush=True)
offline = e.open_offline_output(48000.0, 2)
v, n = show(e, offline)
np.save(sys.argv[1], e.render(offline, n + 4800))
e.close()
"""


def record(pw, wav):
    """pw-record on the sink's monitor, float32 as the server mixes it; returned once its ports
    are linked, so that nothing played afterwards is missed."""
    rec = pw.spawn("pw-record", ["pw-record", "--target", SINK, "-P", "stream.capture.sink=true",
                                 "--format", "f32", "--rate", "48000", "--channels", "2",
                                 str(wav)])

    def linked():
        done = subprocess.run(["pw-link", "-l"], env=pw.env, capture_output=True, text=True,
                              timeout=10)
        return done.stdout.count("pw-record") >= 2 or rec.poll() is not None
    if not wait_until(linked, timeout=20, step=0.1) or rec.poll() is not None:
        terminate(rec)
        pytest.fail(f"pw-record is not linked to the sink within 20 s:\n{pw.log('pw-record')}")
    return rec


def play_and_record(pw, tmp_path, api, device):
    """The show played on `device` of `api` by a child and recorded from the sink's monitor,
    and the same show rendered offline: (recording, render, underflows when the output had
    settled, underflows after the show, the devices of `api` as the child listed them)."""
    import soundfile

    render_file = tmp_path / "render.npy"
    child = Child(pw, RECORDED_CHILD, str(render_file), api, device)
    try:
        assert child.expect("library") == PW_JACK[0]
        devices = child.expect("devices")
        assert f"('{device}'," in devices, f"{device} is not listed: {devices}"
        at_start = int(child.expect("opened"))
        rec = record(pw, tmp_path / "sink.wav")
        try:
            child.tell("play")
            after = int(child.expect("played"))
        finally:
            rec.send_signal(signal.SIGINT)  # it writes the file's header as it ends
            try:
                rec.wait(10)
            except subprocess.TimeoutExpired:
                rec.kill()
                rec.wait()
        child.end()
    finally:
        if child.proc.poll() is None:
            child.proc.kill()
            child.proc.wait()
    recorded, rate = soundfile.read(tmp_path / "sink.wav", dtype="float32")
    assert rate == 48000
    return recorded, np.load(render_file), at_start, after, devices


def heard(recorded, render):
    """The recording from the show's first sound on, as long as the render."""
    sounding = np.flatnonzero(np.any(recorded != 0, axis=1))
    assert len(sounding), "nothing of the show reached the sink's monitor"
    start = sounding[0]
    assert len(recorded) - start >= len(render), "the recording ends before the show does"
    assert not recorded[start + len(render):].any(), "sound after the show's end"
    return recorded[start:start + len(render)]


def test_the_sink_is_a_jack_device_and_plays_the_show_as_rendered(pipewire, tmp_path):
    recorded, render, at_start, after, devices = play_and_record(pipewire, tmp_path, "jack",
                                                                 SINK)
    assert devices == f"[('{SINK}', 2, True)]"  # two channels, the default device
    # PipeWire's JACK layer skips a period as a client starts (its frame clock jumps between
    # the first cycles): an underflow before anything plays (two on a machine busy with other
    # work), and none while the show plays.
    assert at_start <= 3 and after == at_start, (at_start, after)
    # The server passes a lone client's float samples through untouched: the same samples.
    np.testing.assert_array_equal(heard(recorded, render), render)


ALSA_PCM = """
pcm_type.pipewire {{ lib "{plugin}" }}
pcm.cvtest_pipewire {{
    type pipewire
    playback_node "{sink}"
    hint {{ show on description "cvengine test sink through PipeWire's ALSA plug-in" }}
}}
"""


def test_the_sink_through_pipewires_alsa_plugin_plays_the_show(pipewire, tmp_path):
    if not ALSA_PLUGINS:
        pytest.skip("PipeWire's ALSA plug-in is not installed (pipewire-alsa, which the set-up "
                    "leaves out: it makes PipeWire the machine's ALSA default)")
    (pipewire.root / "home" / ".asoundrc").write_text(
        ALSA_PCM.format(plugin=ALSA_PLUGINS[0], sink=SINK))
    recorded, render, at_start, after, _ = play_and_record(pipewire, tmp_path, "alsa",
                                                            "cvtest_pipewire")
    assert after == at_start, "the PCM ran dry during the show"
    np.testing.assert_array_equal(heard(recorded, render), render)


# The output plays; on "stopped" the child waits until it is no longer alive, and on
# "started" reopens it on the same device (retrying while the server is not up yet) and plays
# the show there.
RESTART_CHILD = SHOW + """
e = cvengine.Engine()
sink = next(d["index"] for d in e.devices("jack") if d["name"] == sys.argv[1])
card = e.open_output(sink, api="jack")["id"]
print("alive", e.output_alive(card), flush=True)
sys.stdin.readline()
assert wait_until(lambda: not e.output_alive(card), timeout=10), "the output outlived its server"
print("lost", flush=True)
sys.stdin.readline()
def reopened():
    try:
        return e.reopen_output(card, sink)
    except RuntimeError:
        return None  # the server is not up yet
assert wait_until(reopened, timeout=20, step=0.2), "the output is not reopened"
v, n = show(e, card)
assert wait_until(lambda: ended(e, v), timeout=10), "the show did not end after the reopening"
print("reopened", e.output_alive(card), e.output_stats(card)["callbacks"] > 0, flush=True)
# The server that runs again is watched again: a refresh lists the sink in its old place.
assert e.update_devices() == 0
print("listed", [d["index"] for d in e.devices("jack") if d["name"] == sys.argv[1]] == [sink],
      flush=True)
e.close()
"""


def test_the_output_dies_with_the_server_and_is_reopened_when_it_runs_again(pipewire):
    child = Child(pipewire, RESTART_CHILD, SINK)
    try:
        assert child.expect("alive") == "True"
        pipewire.stop()
        child.tell("stopped")
        child.expect("lost")
        assert pipewire.start(), f"PipeWire did not start again:\n{pipewire.log('pipewire')}"
        child.tell("started")
        assert child.expect("reopened") == "True True"
        assert child.expect("listed") == "True", "the sink is not in its place after a refresh"
        child.end()
    finally:
        if child.proc.poll() is None:
            child.proc.kill()
            child.proc.wait()


# On each line the child refreshes its list and answers with the code, whether its output on the
# first sink is alive, its callbacks and underflows so far, and the JACK devices by index.
COME_AND_GO_CHILD = """
import json
import sys
import cvengine
from helpers import wait_until

e = cvengine.Engine()
def listed():
    return {d["index"]: d["name"] for d in e.devices("jack")}
sink = next(i for i, name in listed().items() if name == sys.argv[1])
card = e.open_output(sink, api="jack")["id"]
assert wait_until(lambda: e.output_stats(card)["callbacks"] >= 4, timeout=10), "no cycles"
print("devices", json.dumps(listed()), flush=True)
for line in sys.stdin:
    code = e.update_devices() if line.strip() == "refresh" else 0
    stats = e.output_stats(card)
    print("devices", json.dumps([code, e.output_alive(card), stats["callbacks"],
                                 stats["underflows"], listed()]), flush=True)
e.close()
"""

SECOND_SINK = ("create-node adapter { factory.name = support.null-audio-sink "
               "node.name = cvtest_second media.class = Audio/Sink "
               "audio.position = [ FL FR ] }")


def test_a_sink_added_mid_show_is_listed_after_a_refresh_and_keeps_its_place(pipewire):
    import json
    import time

    def second_sink():
        """A sink that lives as long as the pw-cli that made it, as an interface plugged in."""
        cli = subprocess.Popen(["pw-cli"], env=pipewire.env, stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
        cli.stdin.write(SECOND_SINK + "\n")
        cli.stdin.flush()
        assert wait_until(lambda: "cvtest_second:playback_FL" in pipewire.jack_ports(), 20,
                          0.1), "the second sink is not a JACK port within 20 s"
        return cli

    def gone(cli):
        terminate(cli)
        assert wait_until(lambda: "cvtest_second:" not in pipewire.jack_ports(), 20, 0.1), \
            "the second sink is still a JACK port 20 s after its maker ended"

    child = Child(pipewire, COME_AND_GO_CHILD, SINK)
    cli = None
    try:
        before = {int(k): v for k, v in json.loads(child.expect("devices")).items()}
        print("before:", before)
        assert list(before.values()) == [SINK]
        sink = next(iter(before))

        def answer(how):
            child.tell(how)
            code, alive, callbacks, underflows, listed = json.loads(child.expect("devices"))
            return code, alive, callbacks, underflows, {int(k): v for k, v in listed.items()}

        def refresh(what):
            """The list after a refresh; the show's output must be alive and still running
            a moment later."""
            code, alive, callbacks, underflows, listed = answer("refresh")
            time.sleep(0.3)
            _, still, later, _, _ = answer("stats")
            print(f"{what}: {listed} (output alive {alive}, callbacks {callbacks} then "
                  f"{later}, {underflows} underflows)")
            assert code == 0 and alive and still, f"the show's output died: {what}"
            assert later > callbacks, f"the show's output stopped: {what}"
            return listed

        assert refresh("nothing changed") == before
        cli = second_sink()
        added = refresh("a sink added")
        assert added[sink] == SINK, "the first sink moved"
        new = [i for i, name in added.items() if name == "cvtest_second"]
        assert new and new[0] > sink, f"the new sink is not listed after the first: {added}"
        gone(cli)
        cli = None
        assert refresh("the sink removed") == before, "the removed sink's place is not empty"
        cli = second_sink()
        assert refresh("the sink back") == added, "the sink came back elsewhere"
        child.end()
    finally:
        if cli is not None:
            terminate(cli)
        if child.proc.poll() is None:
            child.proc.kill()
            child.proc.wait()
