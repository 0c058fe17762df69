"""Card outputs on virtual drivers: opening with its result, what reaches the card, closing,
suspending, reopening without losing a playing voice, asynchronous openings and their re-queue,
and every way a driver or a callback can fail to come back."""
import gc
import threading

import numpy as np
import pytest

import cvengine
import virtual_drivers as vd
from helpers import make_buffer, ramp_frames, run_child, wait_until

RESULT_KEYS = ["id", "driver", "output_latency", "sample_rate", "host_frames", "channels",
               "exclusive", "device"]
LIMIT = 0.3  # driver time limit of these tests, seconds
STUCK = "audio driver stuck (not responding for over 0.3 s)"


def card_engine(*names, role="wasapi", limit=LIMIT):
    """Virtual devices of one role, then an engine that lists them; (engine, {name: id})."""
    ids = {name: vd.add(name, role=role) for name in names}
    e = cvengine.Engine()
    e._set_driver_time_limit(limit)
    return e, ids


def index_of(engine, name, api="wasapi"):
    return next(d["index"] for d in engine.devices(api) if d["name"] == name)


def first_free_slot(engine):
    """The slot the next output would take (the probe is closed again)."""
    probe = engine.open_silent_output()
    engine.close_output(probe)
    return probe


def random_show(engine, output, seed):
    """Voices with random sounds and commands, all queued at once; the first voice starts at
    full level so the show's first frame is not silent."""
    rng = np.random.default_rng(seed)
    buffers = []
    for k in range(6):
        frames = int(rng.integers(2_000, 30_000))
        samples = rng.uniform(-0.3, 0.3, (frames, 2)).astype(np.float32)
        if k == 0:
            samples[0] = (0.5, -0.25)
        b = make_buffer(samples)
        buffers.append(b)
        v = engine.new_voice(output)
        engine.set_buffer(v, b)
        if k > 0:
            engine.set_fades(v, int(rng.integers(0, 4_000)), int(rng.integers(0, 4_000)))
            engine.set_gain(v, float(rng.uniform(0.2, 1.5)), int(rng.integers(0, 20_000)))
        if k % 3 == 2:
            engine.set_loop(v, True, 100, int(frames // 2))
        engine.play(v, seq=k + 1)
        if k % 4 == 3:
            engine.stop(v, int(rng.integers(1, 10_000)))
    return buffers


def offline_render(seed, frames):
    e = cvengine.Engine()
    out = e.open_offline_output(48000.0, 2)
    keep = random_show(e, out, seed)
    block = e.render(out, frames)
    del keep
    return block


def from_first_sound(frames):
    nonzero = np.flatnonzero(np.any(frames != 0.0, axis=1))
    assert len(nonzero), "nothing reached the card"
    return frames[nonzero[0]:]


def test_the_card_hears_exactly_what_the_engine_mixes(drivers):
    e, ids = card_engine("Speakers")
    r = e.open_output(index_of(e, "Speakers"))
    assert list(r) == RESULT_KEYS
    assert r["driver"] == "wasapi" and r["device"] == "Speakers" and r["channels"] == 2
    assert r["sample_rate"] == 48000.0 and r["exclusive"] is False and r["host_frames"] == 480
    assert r["output_latency"] > 0
    out = r["id"]
    assert e.output_stats(out)["name"] == "Speakers"
    assert e.output_alive(out)
    # The show is queued while the output has no stream; the new stream's first round takes it.
    assert e.suspend_output(out) and not e.output_alive(out)
    keep = random_show(e, out, seed=7)
    vd.set_capture_seconds(ids["Speakers"], 8.0)
    e.reopen_output(out, index_of(e, "Speakers"))
    frames = 48_000
    assert wait_until(lambda: len(vd.captured(ids["Speakers"], 10 * frames)) >= frames + 2_000)
    heard = from_first_sound(vd.captured(ids["Speakers"], 10 * frames))[:frames]
    np.testing.assert_array_equal(heard, offline_render(7, frames))
    del keep


@pytest.mark.parametrize("kwargs, message", [
    (dict(channels=3), "output channels: an even number from 2 to 64"),
    (dict(channels=66), "output channels: an even number from 2 to 64"),
    (dict(api="coreaudio"), "driver not available in this version: coreaudio"),
    (dict(device=-1), "opening: dispositivo inesistente"),
    (dict(device=-1, name="Nowhere"), "opening: device not found by the engine"),
    (dict(device=-1, name="Twin"), None),  # not unique: the first of the two opens
    (dict(api="asio"), "opening: the device does not belong to the driver asio"),
    (dict(sample_rate=44100.0), "opening: Invalid sample rate"),
    (dict(sample_rate=0.0), "opening: Invalid sample rate"),
    (dict(sample_rate=float("nan")), "opening: Invalid sample rate"),
    (dict(frames_per_buffer=1 << 20), "opening: Buffer too big"),
    (dict(channels=8), "opening: the device does not have that many channels"),
])
def test_bad_openings_take_no_slot(drivers, kwargs, message):
    e, ids = card_engine("Speakers", "Twin", "Twin")
    vd.set_rates(ids["Speakers"], 48000.0, [48000.0])
    kwargs = dict(dict(device=index_of(e, "Speakers")), **kwargs)
    free = first_free_slot(e)
    if message is None:
        assert e.open_output(**kwargs)["device"] == "Twin"
        return
    with pytest.raises(RuntimeError) as err:
        e.open_output(**kwargs)
    assert str(err.value) == message
    assert first_free_slot(e) == free
    assert vd.stat(ids["Speakers"], "streams_open") == 0


def test_driver_refusals_are_reported_with_portaudio_text_and_the_slot_freed(drivers):
    e, ids = card_engine("Speakers")
    free = first_free_slot(e)
    for op in ("open", "start"):
        vd.fault(ids["Speakers"], op, code=-9985)  # paDeviceUnavailable
        with pytest.raises(RuntimeError, match="^opening: Device unavailable$"):
            e.open_output(index_of(e, "Speakers"))
        vd.clear_fault(ids["Speakers"], op)
        assert first_free_slot(e) == free
    assert vd.stat(ids["Speakers"], "streams_open") == 0


def test_a_stereo_opening_on_a_mono_device_opens_two_channels(drivers):
    e, ids = card_engine("Mono")
    vd.set_channels(ids["Mono"], 1)
    e.update_devices()
    r = e.open_output(index_of(e, "Mono"))
    assert r["channels"] == 2 and vd.stat(ids["Mono"], "channels") == 2


def test_channels_zero_takes_the_device_width_and_by_name_works(drivers):
    e, ids = card_engine("Wide")
    vd.set_channels(ids["Wide"], 7)
    e.update_devices()
    r = e.open_output(-1, name="Wide", channels=0, frames_per_buffer=256)
    assert r["channels"] == 6 and r["host_frames"] == 256
    assert vd.stat(ids["Wide"], "channels") == 6 and vd.stat(ids["Wide"], "host_frames") == 256


def test_stream_parameters_reach_the_driver(drivers):
    e, ids = card_engine("Speakers", "Other")
    r = e.open_output(index_of(e, "Speakers"), exclusive=True, suggested_latency=0.02)
    assert r["exclusive"] is True
    assert vd.stat(ids["Speakers"], "wasapi_flags") == 17
    assert vd.stat(ids["Speakers"], "thread_priority") == 6
    assert vd.stat(ids["Speakers"], "suggested_latency") == 0.02
    e.open_output(index_of(e, "Other"))
    assert vd.stat(ids["Other"], "wasapi_flags") == 80


def test_sixty_four_outputs_then_the_next_is_refused(drivers):
    e, ids = card_engine("Speakers")
    silent = [e.open_silent_output() for _ in range(63)]
    card = e.open_output(index_of(e, "Speakers"))["id"]
    with pytest.raises(RuntimeError, match="^too many open outputs$"):
        e.open_output(index_of(e, "Speakers"))
    assert vd.stat(ids["Speakers"], "streams_open") == 1
    e.close_output(card)
    for out in silent:
        e.close_output(out)


def test_an_opening_that_hangs_gives_the_output_up_and_closes_the_late_stream(drivers):
    e, ids = card_engine("Speakers")
    free = first_free_slot(e)
    vd.fault(ids["Speakers"], "open", hang=None)
    with pytest.raises(RuntimeError) as err:
        e.open_output(index_of(e, "Speakers"))
    assert str(err.value) == "opening: " + STUCK
    assert e.driver_stuck()
    with pytest.raises(RuntimeError, match="^output not open$"):
        e.output_stats(free)
    vd.release(ids["Speakers"], "open")
    assert wait_until(lambda: not e.driver_stuck())
    assert wait_until(lambda: vd.stat(ids["Speakers"], "opens") == 1
                      and vd.stat(ids["Speakers"], "streams_open") == 0)
    assert not e.rounds_stuck()


def test_suspended_output_keeps_its_voices_and_a_reopening_continues_them(drivers):
    e, ids = card_engine("Speakers", "Headphones")
    out = e.open_output(index_of(e, "Speakers"))["id"]
    v = e.new_voice(out)
    b = make_buffer(ramp_frames(48_000 * 20))
    e.set_buffer(v, b)
    e.play(v, seq=1)
    assert wait_until(lambda: e.voice_state(v)[0] > 4_800)
    assert e.suspend_output(out) and not e.output_alive(out)
    before = e.voice_state(v)[0]
    assert e.set_gain(v, 0.5)  # commands are still accepted
    r = e.reopen_output(out, index_of(e, "Headphones"))
    assert r["id"] == out and r["device"] == "Headphones" and r["channels"] == 2
    assert e.output_alive(out) and e.output_stats(out)["name"] == "Headphones"
    assert wait_until(lambda: e.voice_state(v)[0] > before + 4_800)
    assert e.voice_state(v)[0] < before + 48_000 * 5  # it went on from where it was
    assert vd.stat(ids["Speakers"], "streams_open") == 0
    assert vd.stat(ids["Headphones"], "streams_open") == 1


def test_reopen_errors(drivers):
    e, ids = card_engine("Speakers")
    out = e.open_output(index_of(e, "Speakers"))["id"]
    mute = e.open_silent_output()
    for call in (lambda: e.reopen_output(mute, 0), lambda: e.reopen_output_async(mute, 0)):
        with pytest.raises(RuntimeError, match="^reopening: only for a card output$"):
            call()
    with pytest.raises(RuntimeError, match="^only for a card output$"):
        e.suspend_output(mute)
    assert e.output_alive(mute)
    # A name that is not listed fails without touching the current stream.
    with pytest.raises(RuntimeError, match="^reopening: device not found by the engine$"):
        e.reopen_output(out, -1, name="Nowhere")
    assert e.output_alive(out)
    # A driver that refuses leaves the output open without a stream.
    vd.fault(ids["Speakers"], "open", code=-9985)
    with pytest.raises(RuntimeError, match="^reopening: Device unavailable$"):
        e.reopen_output(out, index_of(e, "Speakers"))
    assert not e.output_alive(out)
    vd.clear_fault(ids["Speakers"], "open")
    assert e.reopen_output(out, index_of(e, "Speakers"))["device"] == "Speakers"


def test_a_lost_device_stops_the_stream_without_a_suspend(drivers):
    e, ids = card_engine("Speakers")
    out = e.open_output(index_of(e, "Speakers"))["id"]
    vd.lose_stream(ids["Speakers"])
    assert wait_until(lambda: not e.output_alive(out))
    assert e.reopen_output(out, index_of(e, "Speakers"))["id"] == out
    assert e.output_alive(out)


def test_asynchronous_opening_delivers_its_outcome_once(drivers):
    e, ids = card_engine("Speakers")
    e._set_driver_time_limit(5.0)
    vd.fault(ids["Speakers"], "open", hang=None, times=1)
    out = e.open_output_async("Speakers", exclusive=True)
    assert vd.wait_hanging(ids["Speakers"], "open")
    assert e.opening(out) and not e.opening_queued(out)
    assert e.reopen_result(out) is None
    assert e.reopen_output_async(out, -1, name="Speakers") is False
    with pytest.raises(RuntimeError, match="^reopening: an opening is already in progress$"):
        e.reopen_output(out, -1, name="Speakers")
    vd.release(ids["Speakers"], "open")
    assert wait_until(lambda: not e.opening(out))
    ok, r = e.reopen_result(out)
    assert ok and list(r) == RESULT_KEYS and r["id"] == out and r["exclusive"] is False
    assert r["device"] == "Speakers" and e.output_alive(out)
    assert e.reopen_result(out) is None


def test_asynchronous_failures_carry_their_prefix(drivers):
    e, ids = card_engine("Speakers", "Twin", "Twin")
    out = e.open_output_async("Nowhere")
    assert wait_until(lambda: not e.opening(out))
    assert e.reopen_result(out) == (False, "opening: device not found by the engine")
    assert e.reopen_output_async(out, -1, name="Elsewhere") is True
    assert wait_until(lambda: not e.opening(out))
    assert e.reopen_result(out) == (False, "reopening: device not found by the engine")
    assert e.reopen_output_async(out, -1, name="Twin", unique=True)
    assert wait_until(lambda: not e.opening(out))
    assert e.reopen_result(out) == (False, "reopening: two devices with this name")
    assert e.reopen_output_async(out, -1, name="Speakers")
    assert wait_until(lambda: not e.opening(out))
    assert e.reopen_result(out)[0] is True


def test_a_queued_opening_behind_a_hung_driver_is_requeued_onto_a_spare_thread(drivers):
    panel = vd.add("Panel", role="asio")
    e, ids = card_engine("Speakers")
    vd.fault(panel, "panel", hang=None)
    # The main driver thread hangs in a control panel; the opening queues behind it.
    shown = threading.Thread(target=e.show_asio_panel, args=(index_of(e, "Panel", "asio"),))
    shown.start()
    assert vd.wait_hanging(panel, "panel")
    out = e.open_output_async("Speakers")
    assert e.opening_queued(out)
    # Past the deadline the next look re-queues it onto a spare thread (and says nothing yet).
    assert wait_until(lambda: e.reopen_result(out) is not None or e.requeued_opens() == 1)
    assert e.requeued_opens() == 1 and e.spare_driver_threads() == 1
    assert wait_until(lambda: not e.opening(out))
    ok, r = e.reopen_result(out)
    assert ok and r["device"] == "Speakers" and e.output_alive(out)
    vd.release(panel, "panel")
    shown.join()


def test_an_opening_that_never_answers_is_reported_after_twice_the_limit(drivers):
    e, ids = card_engine("Speakers")
    vd.fault(ids["Speakers"], "open", hang=None)
    out = e.open_output_async("Speakers")
    assert vd.wait_hanging(ids["Speakers"], "open")
    # Opening (not queued): past the deadline the worker is asked to give up.
    results = []
    assert wait_until(lambda: results.append(e.reopen_result(out)) or results[-1] is not None)
    assert results[-1] == (False, "the device did not respond in 0.3 s")
    assert e.opening(out)  # until the driver returns
    vd.release(ids["Speakers"], "open")
    assert wait_until(lambda: not e.opening(out))
    assert wait_until(lambda: vd.stat(ids["Speakers"], "streams_open") == 0)
    assert not e.output_alive(out)


def test_closing_an_output_whose_opening_is_queued_cancels_it(drivers):
    e, ids = card_engine("Speakers")
    e._set_driver_time_limit(5.0)
    vd.host_fault("update_device_list", hang=None, times=1)
    assert e.update_devices_async()
    assert wait_until(lambda: vd.host_hanging("update_device_list") == 1)
    out = e.open_output_async("Speakers")
    assert e.opening_queued(out)
    e.close_output(out)
    with pytest.raises(RuntimeError, match="^output not open$"):
        e.opening(out)
    vd.release_host("update_device_list")
    assert wait_until(lambda: not e.driver_stuck())
    assert vd.stat(ids["Speakers"], "opens") == 0


CALLBACK_STUCK_CHILD = """
import time
import cvengine, virtual_drivers as vd
from helpers import make_buffer, const_frames, wait_until
dev = vd.add("Speakers")
STUCK = "audio driver stuck (not responding for over 0.3 s): PortAudio not restarted"

def held_engine():
    e = cvengine.Engine()
    e._set_driver_time_limit(0.3)
    index = [d["index"] for d in e.devices() if d["name"] == "Speakers"][0]
    out = e.open_output(index)["id"]
    v = e.new_voice(out)
    e.set_buffer(v, make_buffer(const_frames(48000 * 30)))
    e.play(v, seq=1)
    vd.hold_callback(out)
    assert wait_until(lambda: vd.callbacks_held() == 1)
    t0 = time.monotonic()
    e.close_output(out)                    # the stream's stop waits for the held callback
    assert time.monotonic() - t0 < 5
    assert e.rounds_stuck() and e.kept_voices() == 1
    return e

def restart_refusal(e):
    try:
        e.restart_portaudio_async()
    except RuntimeError as err:
        return str(err)
    raise SystemExit("restart allowed")

e = held_engine()
assert restart_refusal(e) == STUCK         # the close task is still inside the driver
t0 = time.monotonic()
del e                                      # close skips what a stuck round forbids
assert time.monotonic() - t0 < 5
vd.release_callback()

e = held_engine()
vd.release_callback()
assert wait_until(lambda: not e.driver_stuck())
# Once the round has left, the output's voices and slot come back, and the role is whole again.
assert wait_until(lambda: not e.rounds_stuck() and e.kept_voices() == 0), "still kept"
assert e.restart_portaudio_async() is True
assert wait_until(lambda: e.restart_result() is not None)
del e
print("ok")
"""


def test_a_stuck_callback_at_close_sets_rounds_stuck_until_it_leaves_and_close_never_hangs():
    assert run_child(CALLBACK_STUCK_CHILD, timeout=60).strip() == "ok"


def test_restart_closes_card_streams_and_keeps_the_outputs(drivers):
    e, ids = card_engine("Speakers")
    out = e.open_output(index_of(e, "Speakers"))["id"]
    assert e.restart_portaudio_async()
    assert wait_until(lambda: e.restart_result() is not None or e.portaudio_ready())
    assert not e.output_alive(out)
    assert e.reopen_output(out, index_of(e, "Speakers"))["id"] == out
    assert e.output_alive(out)


def test_asio_details_rate_and_panel(drivers):
    e, ids = card_engine("Interface", "Bare", role="asio")
    vd.set_channel_names(ids["Interface"], ["Main L", "Main R"])
    wasapi = vd.add("Speakers")
    e.update_devices()
    iface, bare = index_of(e, "Interface", "asio"), index_of(e, "Bare", "asio")
    assert e.asio_details(iface) == {"buffer_min": 64, "buffer_max": 2048,
                                     "buffer_preferred": 256, "buffer_granularity": -1,
                                     "channel_names": ["Main L", "Main R"]}
    assert e.asio_details(bare)["channel_names"] == ["Out 1", "Out 2"]
    speakers = index_of(e, "Speakers")
    for call in (e.asio_details, e.asio_current_rate):
        with pytest.raises(RuntimeError, match="^not an ASIO device$"):
            call(speakers)
    assert e.asio_current_rate(iface) == 48000.0
    vd.fault(ids["Bare"], "rate", code=1)
    with pytest.raises(RuntimeError,
                       match="^sample rate: the driver does not report its sample rate$"):
        e.asio_current_rate(bare)
    vd.fault(ids["Bare"], "init", code=1)
    with pytest.raises(RuntimeError, match="^sample rate: the driver does not start$"):
        e.asio_current_rate(bare)
    assert e.show_asio_panel(iface) is True
    with pytest.raises(RuntimeError, match="^control panel: Invalid device$"):
        e.show_asio_panel(speakers)
    vd.fault(ids["Interface"], "panel", code=-9999, host_error=(-1000, "no panel today"))
    with pytest.raises(RuntimeError) as err:
        e.show_asio_panel(iface)
    assert str(err.value) == ("control panel: Unanticipated host error "
                              "(driver: no panel today, code -1000)")
    del wasapi


def test_asio_rate_is_refused_while_an_asio_output_of_this_engine_is_open(drivers):
    e, ids = card_engine("Interface", "Other", role="asio")
    other_engine = cvengine.Engine()
    r = e.open_output(index_of(e, "Interface", "asio"), api="asio")
    # The driver chose its buffer: the output reports what it runs.
    assert r["driver"] == "asio" and r["host_frames"] == vd.stat(ids["Interface"], "host_frames")
    other = index_of(e, "Other", "asio")
    with pytest.raises(RuntimeError, match="^sample rate: an ASIO device is open$"):
        e.asio_current_rate(other)
    assert other_engine.asio_current_rate(other) == 48000.0
    with pytest.raises(RuntimeError, match="^control panel: Device unavailable$"):
        e.show_asio_panel(other)
    e.close_output(r["id"])
    assert e.asio_current_rate(other) == 48000.0


def test_a_hung_control_panel_returns_false_and_the_driver_counts_as_stuck(drivers):
    e, ids = card_engine("Interface", role="asio")
    iface = index_of(e, "Interface", "asio")
    vd.fault(ids["Interface"], "panel", hang=None)
    assert e.show_asio_panel(iface) is False
    with pytest.raises(RuntimeError, match="^" + STUCK.replace("(", r"\(").replace(")", r"\)")):
        e.asio_current_rate(iface)
    vd.release(ids["Interface"], "panel")
    assert wait_until(lambda: not e.driver_stuck())
    assert e.asio_current_rate(iface) == 48000.0


@pytest.fixture(autouse=True)
def _collect():
    yield
    gc.collect()
