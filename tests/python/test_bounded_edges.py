"""The edges of the process when a driver stops answering: an engine's start beside a frozen JACK
server, a close, restart or exit with a stream left on it, daemon threads inside waiting calls at
exit, forks while outputs play or while engines start and close, a driver thread given up on
before its call began, device names that are not UTF-8, and the figures a card output reports. Cases that can hang run in a child
process with a timeout; the child reports how long its calls took."""
import json
import math
import os
import signal
import subprocess
import sys
import time

import pytest

import cvengine
from helpers import run_child, wait_until

LIMIT = 0.5  # driver time limit inside the children, seconds
BOUND = 8.0  # what "returned in time" allows: the default limit of 3 s plus a loaded machine

PRELUDE = f"""
import json, os, sys, threading, time
import cvengine
from helpers import freeze, wait_until
SERVER = int(os.environ.get("CV_TEST_SERVER_PID", "0"))
LIMIT = {LIMIT}

def timed(call):
    t0 = time.monotonic()
    try:
        result = call()
    except RuntimeError as err:
        result = str(err)
    return result, time.monotonic() - t0

def jack_output(e):
    system = next(d["index"] for d in e.devices("asio") if d["name"] == "system")
    out = e.open_output(system, api="asio")["id"]
    assert wait_until(lambda: e.output_stats(out)["callbacks"] > 5)
    return out

def left_over(e):
    # A JACK output closed while the server is frozen: the close is given up and the stream
    # stays open in the host layer.
    out = jack_output(e)
    freeze(SERVER)
    e.close_output(out)

def report(**figures):
    print(json.dumps(figures), flush=True)

def wait_forked(pid, timeout=30):
    # The forked child's exit status, waiting at most `timeout` seconds for it.
    t0 = time.monotonic()
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        assert time.monotonic() - t0 < timeout, "the forked child does not end"
        time.sleep(0.01)
"""


def child(code, env=None, timeout=60):
    """Runs PRELUDE + code in a fresh interpreter; its report and the seconds from the report to
    the child's end (its exit)."""
    out = run_child(PRELUDE + code, env=env, timeout=timeout)
    ended = time.monotonic()
    figures = json.loads(out.strip().splitlines()[-1])
    figures["exit"] = ended - figures.get("at", ended)
    return figures


@pytest.fixture
def frozen_env(jack_server):
    """The JACK server's pid for the child to freeze; the server resumes after the test, so
    that it can be stopped."""
    env = dict(os.environ, CV_TEST_SERVER_PID=str(jack_server.pid))
    yield env
    os.kill(jack_server.pid, signal.SIGCONT)


# An engine's call made with a given-up stream left on the frozen server.
LEFT_OVER_THEN = """
e = cvengine.Engine()
e._set_driver_time_limit(LIMIT)
left_over(e)
_, took = timed({call})
report(took=took, at=time.monotonic())
"""

# Each returns within the limit whatever the frozen server does. "took" is the call's time in
# the child, "exit" the time from its last report to its end (a hang there fails the child).
FROZEN_SERVER = {
    "engine start": """
freeze(SERVER)
e, took = timed(cvengine.Engine)
report(took=took, jack_devices=len(e.devices("asio")), at=time.monotonic())
""",
    "second engine while a restart waits on the server": """
e = cvengine.Engine()
e._set_driver_time_limit(LIMIT)
freeze(SERVER)
assert e.restart_portaudio_async()
e2, took = timed(cvengine.Engine)
assert wait_until(lambda: e.portaudio_state() == "ready")
report(took=took, at=time.monotonic())
""",
    "close with a stream left over": LEFT_OVER_THEN.format(call="e.close"),
    "restart with a stream left over": LEFT_OVER_THEN.format(call="e.restart_portaudio_async"),
    "exit with a stream left over": """
e = cvengine.Engine()
e._set_driver_time_limit(LIMIT)
left_over(e)
report(took=0.0, at=time.monotonic())
""",
    "exit with an engine never released and its stream open": """
e = cvengine.Engine()
e._set_driver_time_limit(LIMIT)
jack_output(e)
threading.Thread(target=lambda e=e: time.sleep(600), daemon=True).start()  # keeps e alive
freeze(SERVER)
report(took=0.0, at=time.monotonic())
""",
    "exit with a daemon thread inside close_output": """
e = cvengine.Engine()
e._set_driver_time_limit(600)
out = jack_output(e)
freeze(SERVER)
inside = threading.Event()
def close():
    inside.set()
    e.close_output(out)
threading.Thread(target=close, daemon=True).start()
inside.wait()
time.sleep(0.2)
report(took=0.0, at=time.monotonic())
""",
}


@pytest.mark.parametrize("case", FROZEN_SERVER)
def test_nothing_waits_on_a_frozen_server_past_the_limit(frozen_env, case):
    figures = child(FROZEN_SERVER[case], env=frozen_env)
    assert figures["took"] < BOUND, figures
    assert figures["exit"] < BOUND, figures
    if case == "engine start":
        assert figures["jack_devices"] == 0  # the server did not answer: no JACK device this time


def test_exit_with_a_daemon_thread_waiting_for_a_device_list():
    figures = child("""
e = cvengine.Engine()
threading.Thread(target=lambda: e.wait_device_list(e.device_list_serial(), 600),
                 daemon=True).start()
time.sleep(0.2)
report(at=time.monotonic())
""")
    assert figures["exit"] < BOUND


# A forked child that ends normally (its interpreter runs every exit handler) while the parent's
# outputs play on a JACK server, a virtual device and an ALSA null PCM.
FORK_WHILE_PLAYING = """
import virtual_drivers as vd
vd.add("Speakers")
e = cvengine.Engine()
def index_of(name):
    return next(d["index"] for d in e.devices() if d["name"] == name)
outs = [jack_output(e), e.open_output(index_of("Speakers"))["id"],
        e.open_output(index_of("cvtest_null"))["id"]]
pid = os.fork()
if pid == 0:
    sys.exit(0)
t0 = time.monotonic()
assert wait_forked(pid) == 0
took = time.monotonic() - t0
before = [e.output_stats(o)["callbacks"] for o in outs]
time.sleep(0.5)
grew = [e.output_stats(o)["callbacks"] - n for n, o in zip(before, outs)]
report(took=took, alive=[e.output_alive(o) for o in outs], grew=grew, at=time.monotonic())
"""


def test_a_forked_child_ends_at_once_and_the_parent_plays_on(jack_server, tmp_path):
    from conftest import ALSA_CONFIG

    (tmp_path / ".asoundrc").write_text(ALSA_CONFIG)
    env = dict(os.environ, HOME=str(tmp_path))
    figures = child(FORK_WHILE_PLAYING, env=env)
    assert figures["took"] < BOUND
    assert figures["alive"] == [True, True, True]
    assert all(n > 0 for n in figures["grew"]), figures


# A child forked after the parent's engine closed may build one of its own: the host layer's
# state it inherits is its own to use.
FORK_AFTER_CLOSE = """
import virtual_drivers as vd
vd.add("Speakers")
def play_once():
    e = cvengine.Engine()
    index = next(d["index"] for d in e.devices() if d["name"] == "Speakers")
    out = e.open_output(index)["id"]
    assert wait_until(lambda: e.output_stats(out)["callbacks"] > 3)
    e.close_output(out)
    e.close()
play_once()
pid = os.fork()
if pid == 0:
    play_once()
    os._exit(0)
t0 = time.monotonic()
assert wait_forked(pid) == 0
play_once()
report(took=time.monotonic() - t0, at=time.monotonic())
"""


def test_a_child_forked_after_the_engine_closed_plays_on_its_own(drivers):
    assert child(FORK_AFTER_CLOSE)["took"] < BOUND


FORKED_TEXT = "engine unusable after fork: its threads and devices belong to the parent process"

# A fork while another thread starts the first engine and is inside ALSA's configuration (the
# .asoundrc a FIFO nobody has written yet, so the reading waits there): the child builds an engine
# of its own in time (it lists no ALSA device: ALSA was busy in the parent at that instant); the
# parent's start ends once its configuration comes.
FORK_WHILE_AN_ENGINE_STARTS = """
rc = os.path.join(os.environ["HOME"], ".asoundrc")
os.mkfifo(rc)
started = {}
starting = threading.Thread(target=lambda: started.update(e=cvengine.Engine()))
starting.start()
while True:  # the reading has begun once the FIFO has a reader
    try:
        writer = os.open(rc, os.O_WRONLY | os.O_NONBLOCK)
        break
    except OSError:
        time.sleep(0.005)
pid = os.fork()
if pid == 0:
    os.environ["HOME"] = os.path.join(os.environ["HOME"], "child")
    os.mkdir(os.environ["HOME"])
    try:
        e, took = timed(cvengine.Engine)
        names = [d["name"] for d in e.devices()] if not isinstance(e, str) else e
        why = e.device_list_error() if not isinstance(e, str) else ""
        print(json.dumps({"took": took, "names": names, "why": why}), flush=True)
    finally:
        os._exit(0)
assert wait_forked(pid) == 0
config = b"pcm.cvtest_late { type null }\\n"
with open(rc + ".new", "wb") as f:
    f.write(config)
os.rename(rc + ".new", rc)  # ALSA looks at the file again once it has read it
os.write(writer, config)
os.close(writer)
starting.join(30)
assert not starting.is_alive(), "the parent's engine did not start once its configuration came"
report(names=[d["name"] for d in started["e"].devices()], at=time.monotonic())
"""


def test_a_child_forked_while_an_engine_starts_builds_one_of_its_own(tmp_path):
    env = dict(os.environ, HOME=str(tmp_path))
    out = run_child(PRELUDE + FORK_WHILE_AN_ENGINE_STARTS, env=env, timeout=60)
    forked, parent = (json.loads(line) for line in out.strip().splitlines()[-2:])
    print("forked child:", forked)
    assert isinstance(forked["names"], list), forked  # an engine, not an error
    assert forked["took"] < BOUND and forked["names"] == [], forked
    assert "fork" in forked["why"], forked
    assert parent["names"] == ["cvtest_late"]


# Forks at random moments while a thread builds and closes engines: each child builds an engine of
# its own in time, or is told at once that the parent's engine lived at that instant; none hangs.
# The children run side by side; each is waited for up to twice the bound.
FORK_AT_ANY_MOMENT = """
import random
random.seed(SEED)
stop = threading.Event()
def build_and_close():
    while not stop.is_set():
        cvengine.Engine().close()
builder = threading.Thread(target=build_and_close)
builder.start()
children = []
for _ in range(FORKS):
    time.sleep(random.uniform(0.0, 0.02))
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            e, took = timed(cvengine.Engine)
            if not isinstance(e, str):
                e.close()
                code = 0 if took < BOUND else 4
            elif e == FORKED_TEXT:
                code = 3
            else:
                os.write(2, e.encode() + b"\\n")
        finally:
            os._exit(code)
    children.append(pid)
stop.set()
builder.join(30)
outcomes = {"built": 0, "refused": 0, "failed": [], "hung": 0}
deadline = time.monotonic() + 2 * BOUND
for pid in children:
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            code = os.waitstatus_to_exitcode(status)
            if code in (0, 3):
                outcomes["built" if code == 0 else "refused"] += 1
            else:
                outcomes["failed"].append(code)
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            outcomes["hung"] += 1
            break
        time.sleep(0.002)
report(at=time.monotonic(), **outcomes)
"""


def test_a_child_forked_at_any_moment_of_engines_starting_and_closing_builds_one():
    seed = int(os.environ.get("CV_FORK_SEED", "1"))
    forks = int(os.environ.get("CV_FORK_COUNT", "60"))
    code = f"SEED, FORKS, BOUND, FORKED_TEXT = {seed}, {forks}, {BOUND}, {FORKED_TEXT!r}\n"
    figures = child(code + FORK_AT_ANY_MOMENT, timeout=forks * 0.02 + 4 * BOUND + 60)
    print(f"seed {seed}:", figures)
    assert figures["failed"] == [] and figures["hung"] == 0, figures
    assert figures["built"] > 0, figures


@pytest.mark.parametrize("limit", [0.0, math.nan, -1.0, 1e-300])
def test_a_call_given_up_before_it_began_leaves_no_stuck_thread(engine, limit):
    engine._set_driver_time_limit(limit)
    with pytest.raises(RuntimeError, match="^audio driver stuck .*: device list not read again$"):
        engine.update_devices()
    engine._set_driver_time_limit(3.0)
    # The abandoned call is dropped unrun; the thread it waited for was never hung.
    assert wait_until(lambda: not engine.driver_stuck(), timeout=BOUND)
    assert engine.update_devices() == 0
    assert engine.restart_portaudio_async() is True
    assert wait_until(lambda: engine.portaudio_state() == "ready", timeout=BOUND)


# PCMs of the test's ALSA configuration: one whose name has a Latin-1 byte, one plain.
LATIN1_CONFIG = b"""
pcm.cvtest_caf\xe9 {
    type null
    hint { show on description "cvengine test null with a Latin-1 name" }
}
pcm.cvtest_plain {
    type null
    hint { show on description "cvengine test null" }
}
"""


def test_an_alsa_name_that_is_not_utf8_hides_no_device_and_still_opens(tmp_path):
    (tmp_path / ".asoundrc").write_bytes(LATIN1_CONFIG)
    env = dict(os.environ, HOME=str(tmp_path), JACK_NO_START_SERVER="1")
    listed = child("""
e = cvengine.Engine()
names = [d["name"] for d in e.devices()]
r = e.open_output(0, name="cvtest_caf\\ufffd")
report(names=names, device=r["device"], alive=e.output_alive(r["id"]))
""", env=env)
    assert {"cvtest_caf\ufffd", "cvtest_plain"} <= set(listed["names"])
    assert listed["device"] == "cvtest_caf\ufffd" and listed["alive"]
    shown = subprocess.run([sys.executable, "-m", "cvengine"], env=env, capture_output=True,
                           text=True, timeout=60)
    assert shown.returncode == 0, shown.stderr
    assert "cvtest_caf\ufffd" in shown.stdout


def test_a_jack_output_reports_the_period_the_server_runs(jack_server):
    e = cvengine.Engine()
    system = next(d["index"] for d in e.devices("asio") if d["name"] == "system")
    period_ms = 256 / 48.0
    for asked in (0, 64, 1024, 4294967295):
        r = e.open_output(system, api="asio", frames_per_buffer=asked)
        stats = e.output_stats(r["id"])
        assert (r["host_frames"], stats["late_threshold_ms"]) == (256, pytest.approx(period_ms))
        e.close_output(r["id"])

    # The server's period changes while the output plays: the figures follow it.
    out = e.open_output(system, api="asio")["id"]
    assert wait_until(lambda: e.output_stats(out)["callbacks"] > 5)
    subprocess.run(["jack_bufsize", "512"], check=True, capture_output=True, timeout=30)
    assert wait_until(lambda: e.output_stats(out)["last_frames"] == 512)
    assert e.output_stats(out)["late_threshold_ms"] == pytest.approx(512 / 48.0)
    e.close()


@pytest.mark.parametrize("latency", [math.nan, math.inf, -math.inf, -0.01])
def test_a_suggested_latency_that_is_no_duration_is_refused(drivers, latency):
    import virtual_drivers as vd

    vd.add("Speakers")
    e = cvengine.Engine()
    speakers = next(d["index"] for d in e.devices() if d["name"] == "Speakers")
    with pytest.raises(RuntimeError, match="^opening: invalid suggested latency$"):
        e.open_output(speakers, suggested_latency=latency)
    with pytest.raises(RuntimeError, match="^opening: invalid suggested latency$"):
        e.open_output_async("Speakers", suggested_latency=latency)
    out = e.open_output(speakers)["id"]
    for reopen in (e.reopen_output, e.reopen_output_async):
        with pytest.raises(RuntimeError, match="^reopening: invalid suggested latency$"):
            reopen(out, speakers, suggested_latency=latency)
    assert e.output_alive(out)  # refused before anything changed
    e.close()
