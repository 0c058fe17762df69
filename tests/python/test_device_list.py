"""The engine's device list: listing by host API from a snapshot, refreshing it synchronously
or in the background, waiting for a newer one; real JACK and ALSA devices beside the virtual
ones; what several engines share."""
import os
import textwrap
import threading
import time

import pytest

import cvengine
import virtual_drivers as vd
from conftest import ALSA_CONFIG
from helpers import run_child, wait_until

KEYS = ["index", "name", "channels", "sample_rate", "low_latency", "high_latency", "is_default"]


def by_name(engine, name, api="wasapi"):
    found = [d for d in engine.devices(api) if d["name"] == name]
    return found[0] if found else None


def test_devices_of_each_host_api_with_their_keys_in_order(drivers):
    vd.add("Studio", role="asio", channels=8, rate=44100.0)
    speakers = vd.add("Speakers", channels=2, default=True)
    mic = vd.add("Microphone")
    vd.set_channels(mic, 0, 2)  # input only: never listed
    vd.set_latency(speakers, 0.005, 0.05)
    e = cvengine.Engine()
    studio = by_name(e, "Studio", "asio")
    wasapi = e.devices()
    assert list(studio) == KEYS and list(wasapi[0]) == KEYS
    assert (studio["channels"], studio["sample_rate"], studio["is_default"]) == (8, 44100.0, True)
    s = by_name(e, "Speakers")
    assert (s["channels"], s["low_latency"], s["high_latency"], s["is_default"]) == (2, 0.005, 0.05, True)
    assert s["index"] == vd.device_index(speakers)
    assert by_name(e, "Microphone") is None
    assert by_name(e, "Studio") is None and by_name(e, "Speakers", "asio") is None
    assert all(d["name"] for d in wasapi)  # the host layer's empty padding slots are skipped


def test_each_role_answers_to_its_linux_name_too(drivers):
    vd.add("Studio", role="asio")
    vd.add("Speakers")
    e = cvengine.Engine()
    assert e.devices("jack") == e.devices("asio") and by_name(e, "Studio", "jack")
    assert e.devices("alsa") == e.devices("wasapi") and by_name(e, "Speakers", "alsa")
    # Whichever name the call takes, every result names the role by one word.
    for api, name, word in (("jack", "Studio", "asio"), ("alsa", "Speakers", "wasapi"),
                            ("asio", "Studio", "asio"), ("wasapi", "Speakers", "wasapi")):
        index = by_name(e, name, api)["index"]
        r = e.open_output(index, api=api)
        assert (r["driver"], r["device"]) == (word, name), api
        assert e.reopen_output(r["id"], index)["driver"] == word, api
        e.close_output(r["id"])
    e.close()


@pytest.mark.parametrize("api", ["ASIO", "Wasapi", "", "JACK", "pulse"])
def test_unknown_host_api_names_are_refused_exactly(engine, api):
    with pytest.raises(RuntimeError) as err:
        engine.devices(api)
    assert str(err.value) == "driver not available in this version: " + api


# Bytes a driver may give as a name: Latin-1, a stray byte, a cut-off character, a surrogate,
# an overlong form, and valid text for comparison.
ODD_NAMES = [b"Caf\xe9 stage", b"Bad \xff name", b"Cut \xe2\x82", b"Sur \xed\xa0\x80",
             b"Long \xc0\xaf", b"Gr\xc3\xbcn \xe2\x82\xac"]


def test_names_that_are_not_utf8_are_listed_replaced_and_open_by_that_name(drivers):
    ids = [vd.lib().cvtest_add_device(vd.WASAPI, raw, 2, 48000.0, 0) for raw in ODD_NAMES]
    assert all(dev > 0 for dev in ids)
    vd.add("Plain")
    e = cvengine.Engine()
    listed = [d["name"] for d in e.devices()]
    shown = [raw.decode("utf-8", "replace") for raw in ODD_NAMES]
    # One bad name hides no device, and each shows as Python's own "replace" decoding would.
    assert set(shown + ["Plain"]) <= set(listed)
    for name in shown:
        r = e.open_output(0, name=name)
        assert r["device"] == name and e.output_stats(r["id"])["name"] == name
        e.close_output(r["id"])
    e.close()


def test_a_refresh_shows_new_endpoints_and_keeps_the_others_in_place(drivers, engine):
    first = vd.add("First")
    engine.update_devices()
    index = by_name(engine, "First")["index"]
    late = vd.add("Late", default=True)
    assert by_name(engine, "Late") is None
    serial = engine.device_list_serial()
    assert engine.update_devices() == 0
    assert engine.device_list_serial() == serial + 1
    assert by_name(engine, "First")["index"] == index == vd.device_index(first)
    assert by_name(engine, "Late")["is_default"] is True
    assert by_name(engine, "Late")["index"] == vd.device_index(late)


def test_waiting_for_a_newer_list(engine):
    serial = engine.device_list_serial()
    t0 = time.monotonic()
    assert engine.wait_device_list(serial, 0.3) is False
    assert time.monotonic() - t0 >= 0.25
    assert engine.wait_device_list(serial, 0.0) is False
    assert engine.wait_device_list(serial, -1.0) is False
    assert engine.wait_device_list(serial, float("nan")) is False
    assert engine.wait_device_list(serial - 1, 0.0) is True
    assert engine.wait_device_list(2**64 - 1, 0.0) is False

    got = []
    # A huge timeout is just a long one.
    waiter = threading.Thread(target=lambda: got.append(engine.wait_device_list(serial, 1e300)))
    waiter.start()
    time.sleep(0.05)  # the waiter holds no interpreter lock while it waits
    assert engine.update_devices_async() is True
    waiter.join(30.0)
    assert got == [True]


def test_background_refreshes_asked_for_while_one_waits_are_queued_once(drivers, engine):
    vd.host_fault("update_device_list", hang=None, times=1)
    serial = engine.device_list_serial()
    assert engine.update_devices_async() is True
    assert wait_until(lambda: vd.host_hanging("update_device_list") == 1)
    # The first refresh runs (hung); these two ask for one more, queued behind it.
    assert engine.update_devices_async() is True
    assert engine.update_devices_async() is True
    vd.release_host("update_device_list")
    assert wait_until(lambda: engine.device_list_serial() == serial + 2)
    time.sleep(0.2)
    assert engine.device_list_serial() == serial + 2


def test_two_engines_see_one_numbering(drivers):
    first = vd.add("First")
    vd.add("Victim")
    a, b = cvengine.Engine(), cvengine.Engine()
    before = by_name(b, "Victim")["index"]
    b_serial = b.device_list_serial()
    vd.remove(first)
    assert a.update_devices() == 0
    # b's list follows the host layer's new numbering at once: its indices stay truthful.
    assert b.device_list_serial() == b_serial + 1
    assert by_name(a, "Victim")["index"] == by_name(b, "Victim")["index"] == before - 1
    assert by_name(b, "First") is None


def test_ten_thousand_refreshes_leave_memory_flat(drivers, engine):
    vd.add("Studio", role="asio")
    vd.add("Speakers")
    engine.update_devices()
    alive = vd.snapshots_alive()
    for _ in range(10_000):
        engine.update_devices()
    assert vd.snapshots_alive() <= alive
    assert engine.device_list_serial() >= 10_002


# ---- real devices: a JACK server and ALSA PCMs the tests start and write themselves ----


def test_no_asio_device_without_a_jack_server(jack_env, drivers):
    e = cvengine.Engine()
    assert e.devices("asio") == []


def test_the_jack_server_is_listed_as_an_asio_device_with_its_ports(jack_server, drivers):
    e = cvengine.Engine()
    asio = e.devices("asio")
    assert [d["name"] for d in asio] == ["system"]
    system = asio[0]
    assert system["sample_rate"] == 48000.0 and system["channels"] >= 1
    ports = vd.asio_channel_names(system["index"])
    assert ports == [f"system:playback_{k + 1}" for k in range(system["channels"])]
    # A refresh with nothing new on the JACK side: the ASIO index does not move.
    vd.add("Late endpoint")
    assert e.update_devices() == 0
    assert by_name(e, "system", "asio")["index"] == system["index"]



ALSA_LISTING = """
import json
import cvengine, virtual_drivers as vd
e = cvengine.Engine()
before = {d["name"]: d["index"] for d in e.devices()}
vd.add("Late endpoint")
assert e.update_devices() == 0
after = {d["name"]: d["index"] for d in e.devices()}
print(json.dumps([before, after]))
"""


def test_alsa_pcms_of_a_test_home_are_listed_and_kept_across_refreshes(tmp_path):
    (tmp_path / ".asoundrc").write_text(textwrap.dedent(ALSA_CONFIG))
    env = dict(os.environ, HOME=str(tmp_path), JACK_NO_START_SERVER="1")
    import json
    before, after = json.loads(run_child(ALSA_LISTING, env=env))
    assert "cvtest_file" in before and "cvtest_null" in before
    for name in ("cvtest_file", "cvtest_null"):
        assert after[name] == before[name]
    assert "Late endpoint" in after and "Late endpoint" not in before
