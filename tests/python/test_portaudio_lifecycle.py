"""PortAudio's life inside an engine: initialised with it, restarted on request on a thread of
its own (ready, reopening, stuck, closed), and terminated at close only when nothing can still
be inside it."""
import gc

import pytest

import cvengine
import virtual_drivers as vd
from helpers import run_child, wait_until

PA_INTERNAL_ERROR = -9986


def error_text(code):
    return "Pa_Initialize: " + {PA_INTERNAL_ERROR: "Internal PortAudio error"}[code]


def test_a_fresh_engine_is_ready(engine):
    assert engine.portaudio_state() == "ready"
    assert engine.portaudio_ready() is True
    assert engine.device_list_serial() == 1
    assert engine.restart_result() is None


def test_construction_fails_when_portaudio_does_not_start(drivers):
    vd.host_fault("initialize", code=PA_INTERNAL_ERROR, times=1)
    with pytest.raises(RuntimeError) as err:
        cvengine.Engine()
    assert str(err.value) == error_text(PA_INTERNAL_ERROR)
    e = cvengine.Engine()  # the next one starts
    assert e.portaudio_state() == "ready"


def test_a_restart_runs_once_at_a_time_and_is_collected_once(drivers, engine):
    vd.host_fault("initialize", hang=None, times=1)
    assert engine.restart_portaudio_async() is True
    assert engine.restart_portaudio_async() is False  # the first still runs
    assert wait_until(lambda: vd.host_hanging("initialize") == 1)
    assert engine.portaudio_state() == "reopening"
    assert engine.portaudio_ready() is False
    with pytest.raises(RuntimeError, match="^audio devices are reopening$"):
        engine.update_devices()
    assert engine.update_devices_async() is False

    vd.release_host("initialize")
    assert wait_until(lambda: engine.portaudio_state() == "ready")
    ok, message, seconds = engine.restart_result()
    assert (ok, message) == (True, "")
    assert seconds > 0 and engine.init_seconds == seconds
    assert engine.restart_result() is None
    assert engine.device_list_serial() == 2
    assert engine.update_devices() == 0


def test_a_restart_whose_initialisation_fails_leaves_portaudio_closed(drivers, engine):
    vd.add("Speakers")
    engine.update_devices()
    assert engine.devices()
    vd.host_fault("initialize", code=PA_INTERNAL_ERROR, times=1)
    serial = engine.device_list_serial()
    assert engine.restart_portaudio_async() is True
    assert engine.wait_device_list(serial, 10.0) is True
    assert wait_until(lambda: engine.portaudio_state() == "closed")
    assert engine.restart_result()[:2] == (False, error_text(PA_INTERNAL_ERROR))
    assert engine.portaudio_ready() is False
    assert engine.devices() == []  # nothing is listed while PortAudio is closed
    with pytest.raises(RuntimeError, match="^audio devices closed$"):
        engine.update_devices()

    assert engine.restart_portaudio_async() is True  # a closed PortAudio can be started again
    assert wait_until(lambda: engine.portaudio_state() == "ready")
    assert [d["name"] for d in engine.devices()][-1:] == ["Speakers"]


def test_a_restart_outliving_the_limit_is_reported_stuck_until_it_finishes(drivers, engine):
    engine._set_driver_time_limit(0.2)
    vd.host_fault("initialize", hang=None, times=1)
    assert engine.restart_portaudio_async() is True
    assert wait_until(lambda: engine.portaudio_state() == "stuck")
    vd.release_host("initialize")
    assert wait_until(lambda: engine.portaudio_state() == "ready")
    assert engine.restart_result()[0] is True


def test_a_restart_is_refused_while_the_main_driver_thread_is_stuck(drivers, engine):
    engine._set_driver_time_limit(0.2)
    vd.host_fault("update_device_list", hang=None)
    with pytest.raises(RuntimeError):
        engine.update_devices()
    with pytest.raises(RuntimeError) as err:
        engine.restart_portaudio_async()
    assert str(err.value) == "audio driver stuck (not responding for over 0.2 s): PortAudio not restarted"
    assert engine.portaudio_state() == "ready"
    vd.clear_host_fault("update_device_list")
    vd.release_host("update_device_list")
    assert wait_until(lambda: not engine.driver_stuck())
    assert engine.restart_portaudio_async() is True
    assert wait_until(lambda: engine.portaudio_state() == "ready")


# Run in a child: each leaves a driver call hanging, which would change what later engines of
# this process read at their start.
CLOSE_DURING_RESTART = """
import gc, time
import cvengine, virtual_drivers as vd
from helpers import wait_until
e = cvengine.Engine()
vd.host_fault("initialize", hang=None, times=1)
e._set_driver_time_limit(0.3)
assert e.restart_portaudio_async() is True
t0 = time.monotonic()
del e
gc.collect()
waited = time.monotonic() - t0
assert 0.2 < waited < 5.0, waited
# The restart thread still runs; PortAudio was not terminated under it. Let it finish: it gives
# back the reference of the engine that no longer waits for it.
vd.release_host("initialize")
e2 = cvengine.Engine()
assert e2.portaudio_state() == "ready"
del e2
gc.collect()
# No reference left behind once the restart thread has ended (the device count then says
# "not initialised").
assert wait_until(lambda: vd.lib().cvtest_pa_device_count() < 0)
print("ok")
"""

CLOSE_WITH_A_STUCK_DRIVER_THREAD = """
import gc, time
import cvengine, virtual_drivers as vd
vd.host_fault("update_device_list", hang=None)
e = cvengine.Engine()
e._set_driver_time_limit(0.2)
try:
    e.update_devices()
except RuntimeError:
    pass
assert e.driver_stuck()
t0 = time.monotonic()
del e
gc.collect()
assert time.monotonic() - t0 < 5.0
# The thread was left inside its call, and the engine still gave its reference back.
assert vd.lib().cvtest_pa_terminate() != 0
vd.clear_host_fault("update_device_list")
vd.release_host("update_device_list")
time.sleep(0.2)  # the late call finds PortAudio gone and returns
e2 = cvengine.Engine()
assert e2.portaudio_state() == "ready" and e2.update_devices() == 0
print("ok")
"""


@pytest.mark.parametrize("script", [CLOSE_DURING_RESTART, CLOSE_WITH_A_STUCK_DRIVER_THREAD],
                         ids=["restart running", "driver thread stuck"])
def test_close_gives_portaudio_back_without_waiting_for_a_hung_driver(script):
    assert run_child(script).strip() == "ok"


def test_close_terminates_portaudio_after_a_finished_restart(drivers):
    e = cvengine.Engine()
    assert e.restart_portaudio_async() is True
    assert wait_until(lambda e=e: e.portaudio_state() == "ready")
    del e
    gc.collect()
    assert vd.lib().cvtest_pa_terminate() != 0  # no reference left behind
