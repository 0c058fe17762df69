"""Card outputs on a real JACK server (dummy backend): playing, and the server frozen or killed
under an opening, a suspend or a close. Python always gets its answer within the time limit."""
import gc
import os
import signal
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
