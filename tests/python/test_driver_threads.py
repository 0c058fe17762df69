"""Driver calls run on time-limited driver threads: a hung call never holds Python past the
limit, the thread is reported stuck until the call returns, then recovers."""
import threading
import time

import pytest

import virtual_drivers as vd
from helpers import wait_until


def test_a_hung_call_times_out_with_the_lock_released_and_the_thread_recovers(drivers, engine):
    engine._set_driver_time_limit(0.3)
    vd.host_fault("update_device_list", hang=None)
    ticks = 0
    stop = threading.Event()

    def other_python_thread():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.001)

    t = threading.Thread(target=other_python_thread)
    t.start()
    try:
        with pytest.raises(RuntimeError) as err:
            engine.update_devices()
        ticks_during_call = ticks
    finally:
        stop.set()
        t.join()
    assert str(err.value) == "audio driver stuck (not responding for over 0.3 s): device list not read again"
    assert ticks_during_call > 20  # the other thread ran while the call waited
    assert vd.host_hanging("update_device_list") == 1

    assert engine.driver_stuck() is True
    with pytest.raises(RuntimeError, match=r"^audio driver stuck \(not responding for over 0\.3 s\): "
                                           r"device list not read again$"):
        engine.update_devices()
    assert engine.update_devices_async() is False

    vd.clear_host_fault("update_device_list")
    vd.release_host("update_device_list")
    assert wait_until(lambda: not engine.driver_stuck())
    serial = engine.device_list_serial()
    assert engine.update_devices() == 0
    assert engine.device_list_serial() == serial + 1


def test_a_failing_reread_returns_its_code(drivers, engine):
    vd.host_fault("update_device_list", code=-9996, times=1)  # paInvalidDevice
    serial = engine.device_list_serial()
    assert engine.update_devices() == -9996
    assert engine.device_list_serial() == serial + 1  # the list is enumerated all the same
    assert engine.update_devices() == 0


@pytest.mark.parametrize("given, kept", [(-1.0, 0.0), (0.0, 0.0), (float("nan"), 0.0), (0.25, 0.25),
                                         (7.5, 7.5)])
def test_time_limit_is_clamped_at_zero(engine, given, kept):
    engine._set_driver_time_limit(given)
    assert engine.driver_time_limit == kept


def test_time_limit_entries_follow_the_binding_rules(engine):
    assert engine.driver_stuck() is False
    assert engine.spare_driver_threads() == 0
    with pytest.raises(TypeError):
        engine._set_driver_time_limit(seconds=1.0)  # positional only
    with pytest.raises(AttributeError):
        engine.driver_time_limit = 1.0
