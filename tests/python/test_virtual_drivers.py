"""The module's test interface loads with ctypes and scripts the virtual drivers."""
import ctypes

import pytest

import virtual_drivers as vd


@pytest.fixture
def drivers():
    vd.reset()
    yield vd
    vd.reset()


def test_interface_loads_from_the_module_file():
    assert vd.hanging(123456, "open") == -1  # an unknown device, answered by the module's own code


def test_virtual_devices_appear_in_their_roles(drivers, request):
    asio = vd.add("Py Interface", role="asio", channels=8, rate=44100.0)
    speakers = vd.add("Py Speakers", default=True)
    engine = request.getfixturevalue("engine")  # initialises the host layer
    assert engine is not None

    a = vd.device(vd.device_index(asio))
    s = vd.device(vd.device_index(speakers))
    asio_api, asio_count, _ = vd.host_api(vd.PA_ASIO)
    wasapi_api, wasapi_count, default_out = vd.host_api(vd.PA_WASAPI)
    assert (a["name"], a["host_api"], a["channels"], a["sample_rate"]) == ("Py Interface", asio_api, 8, 44100.0)
    assert (s["name"], s["host_api"]) == ("Py Speakers", wasapi_api)
    assert a["index"] < asio_count <= s["index"]
    assert wasapi_count >= 32
    assert default_out == s["index"]

    phones = vd.add("Py Phones")
    assert vd.device_index(phones) == -1
    vd.make_default(phones)
    assert vd.update_device_list() == 0
    assert vd.device_index(asio) == a["index"]
    assert vd.host_api(vd.PA_WASAPI)[2] == vd.device_index(phones)


def test_nonsense_knobs_are_refused(drivers):
    with pytest.raises(ValueError):
        vd.add("")
    with pytest.raises(ValueError):
        vd.add("No channels", channels=0)
    dev = vd.add("Knobs", role="asio")
    with pytest.raises(ValueError):
        vd.fault(dev, "open", code=7)
    with pytest.raises(ValueError):
        vd.set_asio_buffers(dev, 512, 256, 128, 0)
    with pytest.raises(ValueError):
        vd.set_channel_names(dev, ["a", "b", "c"])
    with pytest.raises(ValueError):
        vd.stat(dev, "no such counter")
    vd.fault(dev, "rate", code=5, hang=None, times=1)
    assert vd.hanging(dev, "rate") == 0


def test_capture_copy_is_told_its_room_and_refuses_nonsense(drivers):
    dev = vd.add("Capture", channels=2)
    room = (ctypes.c_float * 4)(*([7.0] * 4))
    channels = ctypes.c_int(-1)
    # Nothing played yet: nothing written, the guard values stay.
    assert vd.lib().cvtest_captured(dev, room, 2, 100, ctypes.byref(channels)) == 0
    assert list(room) == [7.0] * 4
    assert vd.lib().cvtest_captured(dev, room, -1, 100, None) == -1
    assert vd.lib().cvtest_captured(123456, room, 4, 100, ctypes.byref(channels)) == 0
    assert channels.value == 0
    assert vd.captured(dev, 10).size == 0
