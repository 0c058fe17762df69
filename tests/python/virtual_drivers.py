"""Virtual audio drivers for the tests, scripted through the module's test interface.

The functions are plain C exports of the module file itself, loaded with ctypes. Devices
belong to the ASIO or the WASAPI role; faults make a driver call (or one of the host layer's
own calls) fail with a code or hang for a time or until released. `reset()` removes every
device and host fault and releases every hang.
"""
import ctypes
import math

import numpy as np

import cvengine

ASIO, WASAPI = 0, 1
PA_ASIO, PA_WASAPI = 3, 13  # host API type ids
HOST_OPS = {"initialize": 0, "update_device_list": 1}
OPS = {"open": 0, "start": 1, "stop": 2, "close": 3, "panel": 4, "load": 5, "init": 6, "rate": 7}

_c = ctypes
_SIGNATURES = {
    "cvtest_reset": (None, []),
    "cvtest_add_device": (_c.c_int, [_c.c_int, _c.c_char_p, _c.c_int, _c.c_double, _c.c_int]),
    "cvtest_remove_device": (_c.c_int, [_c.c_int]),
    "cvtest_make_default": (_c.c_int, [_c.c_int]),
    "cvtest_set_name": (_c.c_int, [_c.c_int, _c.c_char_p]),
    "cvtest_set_channels": (_c.c_int, [_c.c_int, _c.c_int, _c.c_int]),
    "cvtest_set_rates": (_c.c_int, [_c.c_int, _c.c_double, _c.POINTER(_c.c_double), _c.c_int]),
    "cvtest_set_latency": (_c.c_int, [_c.c_int, _c.c_double, _c.c_double]),
    "cvtest_set_asio_buffers": (_c.c_int, [_c.c_int, _c.c_long, _c.c_long, _c.c_long, _c.c_long]),
    "cvtest_set_channel_names": (_c.c_int, [_c.c_int, _c.POINTER(_c.c_char_p), _c.c_int]),
    "cvtest_set_fault": (_c.c_int, [_c.c_int, _c.c_int, _c.c_int, _c.c_int, _c.c_int, _c.c_long, _c.c_char_p]),
    "cvtest_clear_fault": (_c.c_int, [_c.c_int, _c.c_int]),
    "cvtest_release": (_c.c_int, [_c.c_int, _c.c_int]),
    "cvtest_hanging": (_c.c_int, [_c.c_int, _c.c_int]),
    "cvtest_wait_hanging": (_c.c_int, [_c.c_int, _c.c_int, _c.c_int, _c.c_int]),
    "cvtest_stall_driver": (_c.c_int, [_c.c_int, _c.c_int]),
    "cvtest_lose_stream": (_c.c_int, [_c.c_int]),
    "cvtest_hold_callback": (_c.c_int, [_c.c_int]),
    "cvtest_release_callback": (_c.c_void_p, []),
    "cvtest_callbacks_held": (_c.c_int, []),
    "cvtest_stat": (_c.c_double, [_c.c_int, _c.c_char_p]),
    "cvtest_captured": (_c.c_longlong, [_c.c_int, _c.POINTER(_c.c_float), _c.c_longlong, _c.c_longlong,
                                        _c.POINTER(_c.c_int)]),
    "cvtest_set_capture_seconds": (_c.c_int, [_c.c_int, _c.c_double]),
    "cvtest_device_index": (_c.c_int, [_c.c_int]),
    "cvtest_set_host_fault": (_c.c_int, [_c.c_int, _c.c_int, _c.c_int, _c.c_int]),
    "cvtest_clear_host_fault": (_c.c_int, [_c.c_int]),
    "cvtest_release_host": (_c.c_int, [_c.c_int]),
    "cvtest_host_hanging": (_c.c_int, [_c.c_int]),
    "cvtest_snapshots_alive": (_c.c_longlong, []),
    "cvtest_asio_channel_names": (_c.c_int, [_c.c_int, _c.c_char_p, _c.c_int]),
    "cvtest_pa_initialize": (_c.c_int, []),
    "cvtest_pa_terminate": (_c.c_int, []),
    "cvtest_pa_update_device_list": (_c.c_int, []),
    "cvtest_pa_host_api_index": (_c.c_int, [_c.c_int]),
    "cvtest_pa_device_count": (_c.c_int, []),
    "cvtest_pa_host_api": (_c.c_int, [_c.c_int, _c.POINTER(_c.c_int), _c.POINTER(_c.c_int)]),
    "cvtest_pa_device": (_c.c_int, [_c.c_int, _c.c_char_p, _c.c_int, _c.POINTER(_c.c_int),
                                    _c.POINTER(_c.c_int), _c.POINTER(_c.c_double)]),
}

_lib = None


def lib():
    """The module file as a C library, with the test functions' signatures set."""
    global _lib
    if _lib is None:
        handle = ctypes.CDLL(cvengine.__file__)
        for name, (restype, argtypes) in _SIGNATURES.items():
            fn = getattr(handle, name)
            fn.restype, fn.argtypes = restype, argtypes
        _lib = handle
    return _lib


def _ok(result, what):
    if not result:
        raise ValueError(f"virtual driver refused: {what}")


def _role(role):
    return {"asio": ASIO, "wasapi": WASAPI}[role]


def add(name, role="wasapi", channels=2, rate=48000.0, default=False):
    """A new virtual device; its id. It shows in the list at the next reading."""
    dev = lib().cvtest_add_device(_role(role), name.encode(), channels, rate, int(default))
    if dev < 0:
        raise ValueError(f"virtual driver refused the device {name!r}")
    return dev


def remove(dev):
    _ok(lib().cvtest_remove_device(dev), "remove")


def make_default(dev):
    _ok(lib().cvtest_make_default(dev), "make_default")


def set_name(dev, name):
    _ok(lib().cvtest_set_name(dev, name.encode()), "set_name")


def set_channels(dev, outputs, inputs=0):
    _ok(lib().cvtest_set_channels(dev, outputs, inputs), "set_channels")


def set_rates(dev, rate, accepted=()):
    arr = (ctypes.c_double * len(accepted))(*accepted)
    _ok(lib().cvtest_set_rates(dev, rate, arr, len(accepted)), "set_rates")


def set_latency(dev, low, high):
    _ok(lib().cvtest_set_latency(dev, low, high), "set_latency")


def set_asio_buffers(dev, minimum, maximum, preferred, granularity):
    _ok(lib().cvtest_set_asio_buffers(dev, minimum, maximum, preferred, granularity), "set_asio_buffers")


def set_channel_names(dev, names):
    arr = (ctypes.c_char_p * len(names))(*[n.encode() for n in names])
    _ok(lib().cvtest_set_channel_names(dev, arr, len(names)), "set_channel_names")


def fault(dev, op, code=0, hang=0.0, times=0, host_error=(0, "")):
    """Make `op` hang (seconds; None until released) then fail with `code` (0: go on)."""
    hang_ms = -1 if hang is None else int(round(hang * 1000))
    _ok(lib().cvtest_set_fault(dev, OPS[op], code, hang_ms, times, host_error[0], host_error[1].encode()),
        f"fault on {op}")


def host_fault(op, code=0, hang=0.0, times=0):
    """Make a host-layer call ("initialize": every Pa_Initialize, "update_device_list") hang
    (seconds; None until released) then return `code` (0: go on as usual)."""
    hang_ms = -1 if hang is None else int(round(hang * 1000))
    _ok(lib().cvtest_set_host_fault(HOST_OPS[op], code, hang_ms, times), f"host fault on {op}")


def asio_channel_names(index):
    """The channel names the engine's enumeration reads for an ASIO-role device, or None."""
    out = ctypes.create_string_buffer(8192)
    n = lib().cvtest_asio_channel_names(index, out, len(out))
    return None if n < 0 else out.value.decode().split("\n") if n else []


def clear_host_fault(op):
    _ok(lib().cvtest_clear_host_fault(HOST_OPS[op]), "clear_host_fault")


def release_host(op):
    _ok(lib().cvtest_release_host(HOST_OPS[op]), "release_host")


def host_hanging(op):
    return lib().cvtest_host_hanging(HOST_OPS[op])


def snapshots_alive():
    """Device-list snapshots the host layer holds now."""
    return lib().cvtest_snapshots_alive()


def clear_fault(dev, op):
    _ok(lib().cvtest_clear_fault(dev, OPS[op]), "clear_fault")


def release(dev, op):
    _ok(lib().cvtest_release(dev, OPS[op]), "release")


def hanging(dev, op):
    return lib().cvtest_hanging(dev, OPS[op])


def wait_hanging(dev, op, count=1, timeout=5.0):
    return bool(lib().cvtest_wait_hanging(dev, OPS[op], count, int(timeout * 1000)))


def stall_driver(dev, on=True):
    """Hold the device's stream thread after its next callback returns, as a driver stuck in
    itself would (or let it go). The engine's callback is not held."""
    _ok(lib().cvtest_stall_driver(dev, int(on)), "stall_driver")


def lose_stream(dev):
    """The device is lost while it plays: its stream stops calling back and is inactive."""
    _ok(lib().cvtest_lose_stream(dev), "lose_stream")


def hold_callback(output):
    """The next round of `output` that mixes a voice never returns, until released."""
    _ok(lib().cvtest_hold_callback(output), "hold_callback")


def release_callback():
    lib().cvtest_release_callback()


def callbacks_held():
    return lib().cvtest_callbacks_held()


def stat(dev, field):
    value = lib().cvtest_stat(dev, field.encode())
    if math.isnan(value):
        raise ValueError(f"no statistic {field!r} for device {dev}")
    return value


def captured(dev, frames):
    """The last `frames` frames the device's latest stream delivered, shape (n, channels)."""
    # Should a wider stream open meanwhile, the module fills the room with fewer, newer frames.
    room = frames * max(int(stat(dev, "channels")), 1)
    buf = np.zeros(room, dtype=np.float32)
    channels = ctypes.c_int()
    n = lib().cvtest_captured(dev, buf.ctypes.data_as(ctypes.POINTER(ctypes.c_float)), room, frames,
                              ctypes.byref(channels))
    _ok(n >= 0, "captured")
    return buf[:n].reshape(-1, max(channels.value, 1))


def set_capture_seconds(dev, seconds):
    _ok(lib().cvtest_set_capture_seconds(dev, seconds), "set_capture_seconds")


def device_index(dev):
    """The device's global index in the host layer's current list, or -1."""
    return lib().cvtest_device_index(dev)


def reset():
    lib().cvtest_release_callback()
    lib().cvtest_reset()


def host_api(type_id):
    """(index, device_count, default_output) of a host API type, or None."""
    index = lib().cvtest_pa_host_api_index(type_id)
    if index < 0:
        return None
    count, default = ctypes.c_int(), ctypes.c_int()
    if lib().cvtest_pa_host_api(index, ctypes.byref(count), ctypes.byref(default)) != 0:
        return None
    return index, count.value, default.value


def device(index):
    """The host layer's record of a global device index as a dict, or None."""
    name = ctypes.create_string_buffer(512)
    api, channels, rate = ctypes.c_int(), ctypes.c_int(), ctypes.c_double()
    if lib().cvtest_pa_device(index, name, len(name), ctypes.byref(api), ctypes.byref(channels),
                              ctypes.byref(rate)) != 0:
        return None
    return {"index": index, "name": name.value.decode(), "host_api": api.value,
            "channels": channels.value, "sample_rate": rate.value}


def update_device_list():
    return lib().cvtest_pa_update_device_list()
