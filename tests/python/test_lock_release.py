"""Entries that release the interpreter lock while they wait: another Python thread runs
during the call. Each case makes the call wait (a virtual driver hang, a long wait, a large
copy) on a worker thread and checks that this thread ran Python code well inside it."""
import threading
import time
from functools import partial

import numpy as np
import pytest

import cvengine
import virtual_drivers as vd
from helpers import make_buffer, wait_until

MARGIN = 0.005  # seconds kept clear of both ends of a call


def timed(call):
    start = time.monotonic()
    call()
    return start, time.monotonic()


def ran_inside(one_try, tries=3):
    """Runs `one_try` (which returns the start and end of the call it makes) on a worker thread
    while this thread notes the time every millisecond; true when a note falls inside the
    call, away from its ends (a call that keeps the lock lets no note in until it returns)."""
    for _ in range(tries):
        span, notes = [], []
        worker = threading.Thread(target=lambda: span.extend(one_try()))
        worker.start()
        while worker.is_alive():
            notes.append(time.monotonic())
            time.sleep(0.001)
        worker.join()
        start, end = span
        if end - start > 4 * MARGIN:
            return any(start + MARGIN < t < end - MARGIN for t in notes)
    raise AssertionError("the call never lasted long enough to tell")


@pytest.fixture
def drivers():
    vd.reset()
    yield vd
    vd.reset()


def hung_refresh(engine):
    vd.host_fault("update_device_list", hang=0.4, times=1)
    return timed(engine.update_devices)


def long_wait(engine):
    serial = engine.device_list_serial()
    return timed(lambda: engine.wait_device_list(serial, 0.4))


def restart_behind_a_busy_driver_thread(engine):
    # A refresh busy (not stuck) on the main driver thread: the restart waits for it to end.
    vd.host_fault("update_device_list", hang=0.4, times=1)
    assert engine.update_devices_async()
    assert wait_until(lambda: vd.host_hanging("update_device_list") == 1)
    span = timed(engine.restart_portaudio_async)
    assert wait_until(lambda: engine.restart_result() is not None)
    return span


def slow_start(engine):
    vd.host_fault("initialize", hang=0.4, times=1)
    made = []
    span = timed(lambda: made.append(cvengine.Engine()))
    made[0].close()
    return span


APPEND_FRAMES = [4_000_000]  # 32 MB at first: the copy takes tens of ms on most machines


def large_append(engine):
    samples = np.ones((APPEND_FRAMES[0], 2), np.float32)
    # A machine that copies it too fast to tell gets twice as much on its next try (at most 1 GB).
    APPEND_FRAMES[0] = min(APPEND_FRAMES[0] * 2, 128_000_000)
    return timed(lambda: cvengine.Buffer().append(samples))


def stop_with_receiver_joined(engine):
    engine.start_fast_lane(0)
    time.sleep(0.05)  # the receiver sits in its 100 ms receive
    return timed(engine.stop_fast_lane)


def close_with_receiver_joined(engine):
    other = cvengine.Engine()
    other.start_fast_lane(0)
    time.sleep(0.05)
    return timed(other.close)


def card(role, name):
    """A fresh engine that lists one new virtual device: (engine, device index, device id)."""
    dev = vd.add(name, role=role)
    e = cvengine.Engine()
    e._set_driver_time_limit(2.0)
    api = "asio" if role == "asio" else "wasapi"
    return e, next(d["index"] for d in e.devices(api) if d["name"] == name), dev


def with_card(role, op, prepare):
    """One try on a card: `prepare(engine, index)` gives the call to time, which then meets
    the driver's `op` hanging for 0.3 s once."""
    def one_try(_):
        e, index, dev = card(role, f"slow {op}")
        with e:
            call = prepare(e, index)
            vd.fault(dev, op, hang=0.3, times=1)
            span = timed(call)
        vd.remove(dev)
        return span
    return one_try


def opened(e, index):
    return e.open_output(index)["id"]


def closing_with_an_output(api):
    def prepare(e, index):
        e.open_output(index, api=api)
        return e.close
    return prepare


# (entry, one try: a call made to wait, timed). stop_fast_lane and close wait at most one
# receive time-out of the fast lane, so their runs are short and may need a few tries.
RELEASING = [
    ("update_devices", hung_refresh),
    ("wait_device_list", long_wait),
    ("restart_portaudio_async", restart_behind_a_busy_driver_thread),
    ("Engine.__init__", slow_start),
    ("Buffer.append", large_append),
    ("stop_fast_lane", stop_with_receiver_joined),
    ("close", close_with_receiver_joined),
]

# Driver calls of card outputs, each on a fresh engine (ASIO devices are read when PortAudio
# starts, so no other engine may hold it).
DRIVER_CALLS = [
    ("open_output", with_card("wasapi", "open", lambda e, i: lambda: e.open_output(i))),
    ("close_output", with_card("wasapi", "stop", lambda e, i: partial(e.close_output,
                                                                      opened(e, i)))),
    ("suspend_output", with_card("wasapi", "stop", lambda e, i: partial(e.suspend_output,
                                                                        opened(e, i)))),
    ("reopen_output", with_card("wasapi", "open", lambda e, i: partial(e.reopen_output,
                                                                       opened(e, i), i))),
    ("asio_current_rate", with_card("asio", "rate", lambda e, i: partial(e.asio_current_rate,
                                                                          i))),
    ("show_asio_panel", with_card("asio", "panel", lambda e, i: partial(e.show_asio_panel, i))),
    # The engine's close stops each card output's stream.
    ("close_wasapi_output", with_card("wasapi", "stop", closing_with_an_output("wasapi"))),
    ("close_asio_output", with_card("asio", "stop", closing_with_an_output("asio"))),
]


@pytest.mark.parametrize("one_try", [r[1] for r in RELEASING], ids=[r[0] for r in RELEASING])
def test_other_threads_run_during_the_call(drivers, engine, one_try):
    engine._set_driver_time_limit(2.0)
    assert ran_inside(lambda: one_try(engine), tries=8)


@pytest.mark.parametrize("one_try", [r[1] for r in DRIVER_CALLS], ids=[r[0] for r in DRIVER_CALLS])
def test_other_threads_run_during_a_driver_call(drivers, one_try):
    assert ran_inside(lambda: one_try(None))


def test_a_call_that_keeps_the_lock_lets_no_thread_in(engine):
    # The check itself: render keeps the lock for the whole render.
    o = engine.open_offline_output()
    buffer = make_buffer(np.zeros((48000, 2), np.float32))
    for _ in range(64):
        v = engine.new_voice(o)
        engine.set_buffer(v, buffer)
        engine.set_loop(v, True)
        engine.play(v)
    frames = [960_000]

    def render_more():
        # A machine that renders it too fast to tell renders twice as much on its next try.
        n, frames[0] = frames[0], frames[0] * 2
        return timed(lambda: engine.render(o, n))
    assert not ran_inside(render_more, tries=6)
