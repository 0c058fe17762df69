"""Card outputs when drivers fail them: a stop held by a callback that never returns, openings
queued behind a busy driver thread or timed out, every driver thread stuck, the device-list
gate held by another engine, closes from other threads while an opening runs, and the records
of outputs that had to be given up."""
import gc
import threading

import pytest

import cvengine
import virtual_drivers as vd
from helpers import run_child, wait_until

LIMIT = 0.3  # driver time limit of these tests, seconds
STUCK = "audio driver stuck (not responding for over 0.3 s)"
ALL_STUCK = "all the driver threads are stuck (not responding for over 0.3 s)"
NOT_OPEN = "output not open"


@pytest.fixture
def card_engine(drivers):
    """Makes virtual devices of one role, then an engine that lists them: (engine, {name: id}).
    At the end every hang is released and each engine closed: a failed test keeps its engine
    alive in the traceback, and a stale engine holding PortAudio would hide the next test's
    devices from it."""
    made = []

    def make(*names, role="wasapi", limit=LIMIT):
        ids = {name: vd.add(name, role=role) for name in names}
        e = cvengine.Engine()
        e._set_driver_time_limit(limit)
        made.append(e)
        return e, ids

    yield make
    vd.reset()
    for e in made:
        try:
            wait_until(lambda: not e.driver_stuck(), timeout=5)
            e.close()
        except RuntimeError:
            pass  # closed by the test already


def index_of(engine, name, api="wasapi"):
    return next(d["index"] for d in engine.devices(api) if d["name"] == name)


def first_free_slot(engine):
    """The slot the next output would take (the probe is closed again)."""
    probe = engine.open_silent_output()
    engine.close_output(probe)
    return probe


def error_of(call):
    """The text of the RuntimeError that `call` raises."""
    with pytest.raises(RuntimeError) as err:
        call()
    return str(err.value)


def hang_refresh(engine):
    """Keeps the main driver thread busy in a device-list refresh (holding the device-list gate)
    until vd.release_host("update_device_list")."""
    vd.host_fault("update_device_list", hang=None, times=1)
    assert engine.update_devices_async()
    assert wait_until(lambda: vd.host_hanging("update_device_list") == 1)


def streams_closed(dev):
    return wait_until(lambda: vd.stat(dev, "streams_open") == 0)


def wait_result(engine, out):
    """The outcome of the output's asynchronous opening, once there is one (None if never)."""
    seen = []
    wait_until(lambda: seen.append(engine.reopen_result(out)) or seen[-1] is not None)
    return seen[-1]


HELD_STOP_CHILD = """
import time
import cvengine, virtual_drivers as vd
from helpers import const_frames, make_buffer, wait_until

def error_of(what, call):
    try:
        call()
    except RuntimeError as err:
        return str(err)
    raise SystemExit(what + " did not raise")

dev = vd.add("Speakers")
e = cvengine.Engine()
e._set_driver_time_limit(0.3)
index = [d["index"] for d in e.devices() if d["name"] == "Speakers"][0]
out = e.open_output(index)["id"]
v = e.new_voice(out)
sound = make_buffer(const_frames(48000 * 30))
e.set_buffer(v, sound)
e.play(v, seq=1)
vd.hold_callback(out)
assert wait_until(lambda: vd.callbacks_held() == 1, timeout=10)

assert e.suspend_output(out) is False           # the stop waits for the held callback
# Until that stop returns, no second stream may run the same output's rounds.
text = error_of("reopen_output", lambda: e.reopen_output(out, index))
assert text.startswith("reopening: "), text
assert e.opening(out) is False
t0 = time.monotonic()
e.close_output(out)
assert time.monotonic() - t0 < 5
assert error_of("output_stats", lambda: e.output_stats(out)) == "output not open"
silent = e.open_silent_output()
assert silent != out                            # the held round still uses that slot
assert vd.callbacks_held() == 1

assert e.rounds_stuck() and e.kept_voices() == 1
vd.release_callback()
# Once the round has left, what the output kept comes back.
assert wait_until(lambda: not e.rounds_stuck() and e.kept_voices() == 0, timeout=10)
assert wait_until(lambda: vd.stat(dev, "streams_open") == 0, timeout=10)
e.close_output(silent)
del e
print("ok")
"""


def test_a_stop_held_by_a_callback_blocks_a_second_stream_and_the_close_gives_up():
    assert run_child(HELD_STOP_CHILD, timeout=30).strip() == "ok"


@pytest.mark.parametrize("form", ["async", "sync"])
def test_an_asio_reopening_dropped_behind_a_busy_thread_leaves_the_output_usable(card_engine,
                                                                                form):
    e, ids = card_engine("Interface", role="asio")
    dev_index = index_of(e, "Interface", "asio")
    out = e.open_output(dev_index, api="asio")["id"]
    hang_refresh(e)
    if form == "async":
        assert e.reopen_output_async(out, dev_index) is True  # queued behind the refresh
        # ASIO openings stay on the main driver thread: past the limit it is reported, not moved.
        assert wait_result(e, out) == (False, "the device did not respond in 0.3 s")
    else:
        assert error_of(lambda: e.reopen_output(out, dev_index)) == "reopening: " + STUCK
    vd.release_host("update_device_list")
    assert wait_until(lambda: not e.driver_stuck())

    if form == "async":
        assert e.opening(out) is False
    else:
        # The reopening behind the refresh ran late (or was dropped) and is over now.
        assert wait_until(lambda: not e.opening(out)), "the timed-out reopening still counts"
    assert e.reopen_output_async(out, dev_index) is True
    ok, r = wait_result(e, out)
    assert ok and r["id"] == out and r["driver"] == "asio"
    r = e.reopen_output(out, dev_index)
    assert r["id"] == out and r["driver"] == "asio" and e.output_alive(out)
    e.close_output(out)
    assert not e.rounds_stuck()
    assert streams_closed(ids["Interface"])


def test_a_reopening_while_the_streams_stop_hangs_says_why_in_both_forms(card_engine):
    e, ids = card_engine("Speakers")
    index = index_of(e, "Speakers")
    out = e.open_output(index)["id"]
    vd.fault(ids["Speakers"], "stop", hang=None, times=1)
    assert e.suspend_output(out) is False  # the stop has not come back
    assert e.opening(out) is False
    for reopen in (e.reopen_output, e.reopen_output_async):
        assert error_of(lambda: reopen(out, index)) == "reopening: " + STUCK
    vd.release(ids["Speakers"], "stop")
    assert wait_until(lambda: not e.driver_stuck())
    assert e.reopen_output_async(out, index) is True
    ok, r = wait_result(e, out)
    assert ok and r["id"] == out and e.output_alive(out)
    e.close_output(out)
    assert streams_closed(ids["Speakers"])


def test_with_every_driver_thread_stuck_outputs_are_given_up_and_closed_later(card_engine):
    e, ids = card_engine("Hang", "Speakers")
    speakers = e.open_output(index_of(e, "Speakers"))["id"]
    vd.fault(ids["Hang"], "open", hang=None)
    hang = index_of(e, "Hang")
    # The main thread, then the three spares, each hang in an opening.
    texts = [error_of(lambda: e.open_output(hang)) for _ in range(5)]
    assert texts == ["opening: " + STUCK] * 4 + ["opening: " + ALL_STUCK]

    assert error_of(lambda: e.suspend_output(speakers)) == ALL_STUCK
    e.close_output(speakers)  # no thread to stop the stream on: given up at once
    assert error_of(lambda: e.output_stats(speakers)) == NOT_OPEN

    vd.release(ids["Hang"], "open")
    assert streams_closed(ids["Speakers"])  # once a driver thread is free again
    assert streams_closed(ids["Hang"])  # the streams the late openings got
    assert not e.rounds_stuck() and e.kept_voices() == 0
    e.close()
    assert error_of(e.rounds_stuck) == "engine closed"


def test_a_timed_out_reopening_stays_in_progress_until_the_driver_returns(card_engine):
    e, ids = card_engine("Speakers")
    index = index_of(e, "Speakers")
    out = e.open_output(index)["id"]
    vd.fault(ids["Speakers"], "open", hang=1.5, times=1)
    assert error_of(lambda: e.reopen_output(out, index)) == "reopening: " + STUCK
    # The driver task has not returned: nothing else may open on this output meanwhile.
    assert e.opening(out) is True
    assert error_of(lambda: e.reopen_output(out, index)) == \
        "reopening: an opening is already in progress"
    assert e.reopen_output_async(out, index) is False

    assert wait_until(lambda: not e.opening(out), timeout=15)
    assert e.reopen_output(out, index)["id"] == out
    assert wait_until(lambda: e.output_alive(out))


def test_an_opening_held_only_by_the_device_list_gate_says_so_and_frees_its_slot(card_engine):
    a, ids = card_engine("Speakers", limit=5.0)
    b, _ = card_engine()
    index = index_of(b, "Speakers")
    free = first_free_slot(b)
    hang_refresh(a)  # the gate is shared by every engine of the process
    try:
        # The gate wait and the caller's wait must not end together: a few tries, all alike.
        for _ in range(5):
            assert error_of(lambda: b.open_output(index)) == \
                "opening: the device list is being read and does not finish"
            assert b.driver_stuck() is False
            assert first_free_slot(b) == free
    finally:
        vd.release_host("update_device_list")
    assert wait_until(lambda: not a.driver_stuck())
    out = b.open_output(index)["id"]
    assert b.output_alive(out)


def test_an_opening_output_is_out_of_reach_of_other_threads_closes(card_engine):
    e, ids = card_engine("Interface", role="asio", limit=3.0)
    vd.fault(ids["Interface"], "open", hang=1.0, times=1)
    index = index_of(e, "Interface", "asio")
    got = []

    def open_it():
        try:
            got.append(e.open_output(index, api="asio"))
        except RuntimeError as err:
            got.append(str(err))

    opener = threading.Thread(target=open_it)
    opener.start()
    assert vd.wait_hanging(ids["Interface"], "open")
    closed = []
    # Only while the driver still opens: once open_output returns, its index is the caller's.
    while vd.hanging(ids["Interface"], "open"):
        for k in range(64):
            try:
                e.close_output(k)
                closed.append(k)
            except RuntimeError:
                pass
    opener.join()
    assert closed == []
    assert isinstance(got[0], dict) and e.output_alive(got[0]["id"])


def test_closing_during_a_reopening_returns_at_once_and_the_late_stream_is_closed(card_engine):
    e, ids = card_engine("Speakers", limit=3.0)
    index = index_of(e, "Speakers")
    out = e.open_output(index)["id"]
    vd.fault(ids["Speakers"], "open", hang=1.0, times=1)
    errors = []

    def reopen():
        try:
            e.reopen_output(out, index)
        except RuntimeError as err:
            errors.append(str(err))

    reopener = threading.Thread(target=reopen)
    reopener.start()
    try:
        assert vd.wait_hanging(ids["Speakers"], "open")
        e.close_output(out)
        assert vd.hanging(ids["Speakers"], "open") == 1  # it did not wait for the opening
    finally:
        reopener.join(timeout=20)
    assert errors == ["reopening: " + NOT_OPEN]
    assert streams_closed(ids["Speakers"])


LEFT_BEHIND_CHILD = """
import cvengine, virtual_drivers as vd
from helpers import wait_until

dev = vd.add("Speakers")
e = cvengine.Engine()
e._set_driver_time_limit(0.3)
index = [d["index"] for d in e.devices() if d["name"] == "Speakers"][0]
vd.fault(dev, "open", hang=None, times=1)
try:
    e.open_output(index)
    raise SystemExit("open_output did not raise")
except RuntimeError as err:
    assert str(err).startswith("opening: audio driver stuck"), err
e.close()  # the hung driver thread is left behind
# The opening comes back after the engine closed: the stream it got must not play on.
vd.release(dev, "open")
assert wait_until(lambda: vd.stat(dev, "opens") == 1, timeout=10)
assert wait_until(lambda: vd.stat(dev, "streams_open") == 0, timeout=10), "the late stream plays on"
print("ok")
"""


def test_an_opening_that_returns_after_the_engine_closed_closes_its_stream():
    assert run_child(LEFT_BEHIND_CHILD, timeout=30).strip() == "ok"


GIVEN_UP_CHILD = """
import os
import cvengine, virtual_drivers as vd
from helpers import wait_until

MB = 1 << 20

def rss():
    return int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def error_of(what, call):
    try:
        call()
    except RuntimeError as err:
        return str(err)
    raise SystemExit(what + " did not raise")

dev = vd.add("Speakers")
e = cvengine.Engine()
e._set_driver_time_limit(0.3)
index = [d["index"] for d in e.devices() if d["name"] == "Speakers"][0]
streams_left = lambda: f"{vd.stat(dev, 'streams_open'):.0f} streams still open"
grown = lambda: f"the process grew by {(rss() - before) // MB} MB"

if CASE != "closed behind a hung refresh":
    if CASE == "closed while a slow driver opens":
        vd.fault(dev, "open", hang=0.02)  # far below the limit: every close meets an opening
    before = rss()
    for _ in range(300):
        e.close_output(e.open_output_async("Speakers"))
    assert wait_until(lambda: vd.stat(dev, "streams_open") == 0, timeout=10), streams_left()
    # A record is about 1.3 MB: keeping all 300 would be some 400 MB.
    assert wait_until(lambda: rss() - before < 100 * MB, timeout=5), grown()
else:
    outs = [e.open_output(index)["id"] for _ in range(40)]
    before = rss()
    vd.host_fault("update_device_list", hang=None, times=1)
    assert e.update_devices_async()
    assert wait_until(lambda: vd.host_hanging("update_device_list") == 1)
    for out in outs:
        e.close_output(out)  # the stream cannot be closed now: the output is given up
        assert error_of("output_stats", lambda: e.output_stats(out)) == "output not open"
    vd.release_host("update_device_list")
    assert wait_until(lambda: vd.stat(dev, "streams_open") == 0, timeout=5), streams_left()
    assert wait_until(lambda: not e.driver_stuck() and e.pending_reclaims() == 0, timeout=5)
    # Forty new records fit where the given-up ones were, if those were freed.
    outs = [e.open_output(index)["id"] for _ in range(40)]
    assert rss() - before < 26 * MB, grown()
    for out in outs:
        e.close_output(out)

assert not e.rounds_stuck()
outs = [e.open_silent_output() for _ in range(64)]  # no slot was lost
for out in outs:
    e.close_output(out)
del e
print("ok")
"""


@pytest.mark.parametrize("case", ["closed while opening", "closed while a slow driver opens",
                                  "closed behind a hung refresh"])
def test_given_up_outputs_are_freed_and_their_streams_closed(case):
    code = f"CASE = {case!r}\n" + GIVEN_UP_CHILD
    assert run_child(code, timeout=30).strip() == "ok"


@pytest.fixture(autouse=True)
def _collect():
    yield
    gc.collect()
