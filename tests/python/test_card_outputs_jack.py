"""Card outputs on a real JACK server (dummy backend): playing, and the server frozen or killed
under an opening, a suspend or a close. Python always gets its answer within the time limit."""
import gc
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

import cvengine
from helpers import const_frames, make_buffer, wait_until

LIMIT = 0.5
STUCK = "audio driver stuck (not responding for over 0.5 s)"


def jack_engine():
    e = cvengine.Engine()
    e._set_driver_time_limit(LIMIT)
    system = next(d for d in e.devices("asio") if d["name"] == "system")
    return e, system["index"]


def timed(call):
    """(result or exception, seconds taken)."""
    t0 = time.monotonic()
    try:
        result = call()
    except RuntimeError as err:
        result = err
    return result, time.monotonic() - t0


def test_a_voice_plays_to_its_end_on_the_jack_device(jack_server):
    e, system = jack_engine()
    r = e.open_output(system, api="asio")
    assert r["driver"] == "asio" and r["device"] == "system" and r["channels"] == 2
    out = r["id"]
    assert e.output_alive(out)
    v = e.new_voice(out)
    b = make_buffer(const_frames(4_800))
    e.set_buffer(v, b)
    e.play(v, seq=5)
    events = []
    assert wait_until(lambda: events.extend(e.poll_events()) or
                      any(ev[1] == v and ev[2] == cvengine.EV_ENDED for ev in events))
    assert e.output_stats(out)["callbacks"] > 0
    assert e.asio_details(system)["channel_names"][:2] == ["system:playback_1",
                                                            "system:playback_2"]
    e.close_output(out)
    assert not e.rounds_stuck()


def test_an_opening_at_another_rate_names_the_servers_rate(jack_server):
    e, system = jack_engine()
    free = e.open_offline_output()
    e.close_output(free)
    with pytest.raises(RuntimeError) as err:
        e.open_output(system, api="jack", sample_rate=44100.0)
    assert str(err.value) == "opening: Invalid sample rate (the JACK server runs at 48000 Hz)"
    assert e.open_offline_output() == free  # the refused opening kept no slot
    # The next refusal on that thread is not given this one's text.
    with pytest.raises(RuntimeError, match="^opening: Invalid sample rate$"):
        e.open_output(system, api="jack", sample_rate=float("nan"))


@pytest.mark.parametrize("call", ["open", "suspend", "close"])
def test_a_frozen_server_never_holds_python_past_the_limit(jack_server, call):
    e, system = jack_engine()
    out = None if call == "open" else e.open_output(system, api="asio")["id"]
    os.kill(jack_server.pid, signal.SIGSTOP)
    try:
        if call == "open":
            result, took = timed(lambda: e.open_output(system, api="asio"))
            assert isinstance(result, RuntimeError) and str(result) == "opening: " + STUCK
        elif call == "suspend":
            result, took = timed(lambda: e.suspend_output(out))
            assert result is False
        else:
            result, took = timed(lambda: e.close_output(out))
            assert result is None
            with pytest.raises(RuntimeError, match="^output not open$"):
                e.output_alive(out)
        assert took < LIMIT + 3.0
        assert e.driver_stuck()
    finally:
        os.kill(jack_server.pid, signal.SIGCONT)
    assert wait_until(lambda: not e.driver_stuck(), timeout=20)
    e = None  # released: its close runs now
    gc.collect()


def test_a_killed_server_leaves_an_inactive_output_and_the_engine_releasable(jack_server):
    e, system = jack_engine()
    out = e.open_output(system, api="asio")["id"]
    jack_server.send_signal(signal.SIGKILL)
    jack_server.wait()
    assert wait_until(lambda: not e.output_alive(out), timeout=10)
    result, took = timed(lambda: e.close_output(out))
    assert took < LIMIT + 3.0
    t0 = time.monotonic()
    e = None  # released: its close runs now
    gc.collect()
    assert time.monotonic() - t0 < LIMIT + 5.0


def test_a_lost_server_comes_back_and_the_reopened_output_plays_on(jack_server):
    """The recipe of the docs for a lost device: the server is killed while a voice plays, the
    output stops counting as alive, the server starts again, the output is reopened on the same
    device, and the voice goes on from where it stopped."""
    from conftest import start_jack_server
    from helpers import terminate

    e, system = jack_engine()
    out = e.open_output(system, api="jack")["id"]
    v = e.new_voice(out)
    e.set_buffer(v, make_buffer(const_frames(48000 * 30, 0.25, -0.25)))
    e.play(v)
    assert wait_until(lambda: e.voice_state(v)[0] > 4800)
    jack_server.send_signal(signal.SIGKILL)
    jack_server.wait()
    assert wait_until(lambda: not e.output_alive(out), timeout=10)
    stopped_at = e.voice_state(v)[0]
    assert e.portaudio_state() == "ready"  # PortAudio itself is fine: only the device went

    again = start_jack_server()
    try:
        def reopened():
            try:
                return e.reopen_output(out, system)
            except RuntimeError:
                return None  # the server is not up yet
        assert wait_until(reopened, timeout=20, step=0.2)
        assert e.output_alive(out)
        assert wait_until(lambda: e.voice_state(v)[0] > stopped_at + 4800)
        e.close()
    finally:
        terminate(again)


# Three outputs play; on "killed" the child waits until none is alive, says "lost", and on
# "started" reopens each in turn (retrying while the new server is not up yet).
RESTART_CHILD = """
import sys
import cvengine
from helpers import wait_until

e = cvengine.Engine()
e._set_driver_time_limit(3.0)
system = next(d["index"] for d in e.devices("asio") if d["name"] == "system")
outs = [e.open_output(system, api="asio")["id"] for _ in range(3)]
print("playing", flush=True)
sys.stdin.readline()
assert wait_until(lambda: not any(e.output_alive(o) for o in outs), timeout=10)
print("lost", flush=True)
sys.stdin.readline()
for o in outs:
    def reopened():
        try:
            return e.reopen_output(o, system)
        except RuntimeError:
            return None  # the server is not up yet
    assert wait_until(reopened, timeout=20, step=0.2), f"output {o} is not reopened"
    print("reopened", o, e.output_alive(o), flush=True)
e.close()
print("closed", flush=True)
"""


def test_a_server_restarted_under_three_outputs_takes_each_reopening(jack_server):
    """The server is killed under three playing outputs and started again under its name; each
    output is reopened in turn. Closing a lost server's client after a new client was opened
    would crash the process, so the engine lives in a child process."""
    from conftest import start_jack_server
    from helpers import terminate

    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [here, env.get("PYTHONPATH")]))
    child = subprocess.Popen([sys.executable, "-c", RESTART_CHILD], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    lines: queue.Queue = queue.Queue()

    def read():
        for line in child.stdout:
            lines.put(line.strip())
        lines.put(None)  # the child ended

    threading.Thread(target=read, daemon=True).start()

    def expect(word, timeout=30):
        try:
            line = lines.get(timeout=timeout)
        except queue.Empty:
            line = None
        assert line is not None and line.startswith(word), (
            f"the child did not say {word!r} (said {line!r}, exit {child.poll()})")
        return line

    def tell(word):
        child.stdin.write(word + "\n")
        child.stdin.flush()

    again = None
    try:
        expect("playing")
        jack_server.send_signal(signal.SIGKILL)
        jack_server.wait()
        tell("killed")
        expect("lost")
        again = start_jack_server()
        tell("started")
        reopened = [expect("reopened") for _ in range(3)]
        assert all(line.endswith("True") for line in reopened), reopened
        expect("closed")
        assert child.wait(timeout=30) == 0
    finally:
        if child.poll() is None:
            child.kill()
        child.wait()
        if child.returncode != 0:
            print(child.stderr.read())
        if again is not None:
            terminate(again)


# A JACK output whose round is held when its close begins and let go `held` seconds later. The
# close returns within the limit, the output's record and voices come back once the round has
# left, and the JACK role stays usable: an opening, a reopening, a refresh and a restart.
HELD_AT_CLOSE_CHILD = """
import sys
import threading
import time
import cvengine
import virtual_drivers as vd
from helpers import const_frames, make_buffer, wait_until

held = float(sys.argv[1])
e = cvengine.Engine()
e._set_driver_time_limit(1.0)
system = next(d["index"] for d in e.devices("jack") if d["name"] == "system")
out = e.open_output(system, api="jack")["id"]
v = e.new_voice(out)
e.set_buffer(v, make_buffer(const_frames(48000 * 30)))
e.play(v)
vd.hold_callback(out)
assert wait_until(lambda: vd.callbacks_held() == 1, timeout=10), "the round is not held"
threading.Timer(held, vd.release_callback).start()
t0 = time.monotonic()
e.close_output(out)
assert time.monotonic() - t0 < 1.0 + 3.0, "the close took past the limit"
assert wait_until(lambda: vd.callbacks_held() == 0, timeout=10), "the held round never left"
assert wait_until(lambda: not e.rounds_stuck() and e.kept_voices() == 0, timeout=10), (
    "the output is still kept once its round has left", e.rounds_stuck(), e.kept_voices())
again = e.open_output(system, api="jack")["id"]
assert e.output_alive(again)
assert e.reopen_output(again, system)["id"] == again and e.output_alive(again)
assert e.suspend_output(again) is True
e.update_devices()
assert e.restart_portaudio_async() is True
assert wait_until(lambda: e.restart_result() is not None, timeout=10), "the restart never ends"
e.close()
print("ok")
"""


@pytest.mark.parametrize("held", [0.02, 0.1, 0.3, 1.5])
def test_a_round_held_at_close_leaves_the_jack_role_usable(jack_server, held):
    from helpers import run_child

    out = run_child(HELD_AT_CLOSE_CHILD.replace("sys.argv[1]", repr(str(held))), timeout=60)
    assert out.strip() == "ok"


def status_events(e, into):
    """Takes the engine's events and keeps those of outputs (voice -1)."""
    into.extend(ev for ev in e.poll_events() if ev[1] == -1)
    return into


def playing_engine():
    e, system = jack_engine()
    out = e.open_output(system, api="asio")["id"]
    v = e.new_voice(out)
    e.set_buffer(v, make_buffer(const_frames(48_000)))
    e.set_loop(v, True)
    e.play(v)
    assert wait_until(lambda: e.output_levels(out)[0].tolist() == [0.5, 0.25]), \
        "the output's meters never showed the voice"
    return e, system, out


def test_a_killed_server_is_reported_once_and_its_return_once(jack_server):
    from conftest import start_jack_server
    from helpers import terminate

    e, system, out = playing_engine()
    events = []
    jack_server.send_signal(signal.SIGKILL)
    jack_server.wait()
    assert wait_until(lambda: status_events(e, events)), "no event after the server was killed"
    assert wait_until(lambda: e.output_levels(out)[2].max() == 0.0), \
        "the meters of the lost output still show the last round"
    time.sleep(0.5)
    assert status_events(e, events) == [(out, -1, cvengine.EV_OUTPUT_LOST,
                                         cvengine.LOST_STOPPED, 0, 0)]
    print("\nserver killed:", events)
    again = start_jack_server()
    try:
        def reopened():
            try:
                e.reopen_output(out, system)
                return True
            except RuntimeError:
                return False
        assert wait_until(reopened, timeout=20, step=0.2), "the output never reopened"
        assert wait_until(lambda: len(status_events(e, events)) > 1), "no event on its return"
        time.sleep(0.5)
        assert status_events(e, events)[1:] == [(out, -1, cvengine.EV_OUTPUT_RESTORED, 0, 0, 0)]
        assert wait_until(lambda: e.output_levels(out)[0].tolist() == [0.5, 0.25])
        print("server started again, output reopened:", events)
        e.close_output(out)
        assert not e.rounds_stuck()
    finally:
        e.close()  # before the server goes
        terminate(again)


def test_a_frozen_server_stalls_the_output_and_its_thaw_restores_it(jack_server):
    e, _, out = playing_engine()
    events = []
    os.kill(jack_server.pid, signal.SIGSTOP)
    try:
        assert wait_until(lambda: status_events(e, events)), "no event while the server froze"
        assert events == [(out, -1, cvengine.EV_OUTPUT_LOST, cvengine.LOST_STALLED, 0, 0)]
    finally:
        os.kill(jack_server.pid, signal.SIGCONT)
    assert wait_until(lambda: len(status_events(e, events)) > 1), "no event once it thawed"
    assert events[1:] == [(out, -1, cvengine.EV_OUTPUT_RESTORED, 0, 0, 0)]
    print("\nserver frozen and thawed:", events)
    e.close_output(out)
