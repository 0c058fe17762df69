"""Bad input at every entry: wrong types, None, out-of-range and huge integers, NaN and
infinities, unusable arrays, a freed voice, a closed output, a closed engine. Each gives a
clear exception, and the engine is left as it was."""
import math
import threading
import time

import numpy as np
import pytest

import cvengine
from helpers import const_frames, make_buffer

I32, I64, U32, U64 = 2**31, 2**63, 2**32, 2**64
OUT_RANGE = (IndexError, "output out of range")
NOT_OPEN = (RuntimeError, "output not open")
VOICE_RANGE = (IndexError, "voice out of range")
NOT_CREATED = (RuntimeError, "voice not created")
CONVERSION = (TypeError, "incompatible function arguments")
CONSTRUCTION = (TypeError, "incompatible constructor arguments")


class Show:
    """An offline output with a playing voice, a freed voice and a closed output."""

    def __init__(self, engine):
        self.e = engine
        self.o = engine.open_offline_output()
        self.buf = make_buffer(const_frames(4800, 0.5, 0.25))
        self.v = engine.new_voice(self.o)
        engine.set_buffer(self.v, self.buf)
        engine.play(self.v, seq=7)
        self.freed = engine.new_voice(self.o)
        engine.free_voice(self.freed)
        self.closed = engine.open_offline_output()
        engine.close_output(self.closed)
        engine.render(self.o, 64)
        engine.poll_events()

    def state(self):
        e = self.e
        return (e.voices_in_use(), e.voice_state(self.v), e.voice_fade(self.v),
                e.master_gain(), e.stop_all_total(), e.output_ticks(self.o),
                self.buf.frames, self.buf.complete, e.fast_lane_received(),
                e.driver_time_limit, e.device_list_serial(), e.poll_events(), repr(e))


# (id, call on a Show, expected exception type, text the message starts with)
BAD_CALLS = [
    # wrong types
    ("new_voice str", lambda s: s.e.new_voice("0"), *CONVERSION),
    ("new_voice float", lambda s: s.e.new_voice(float(s.o)), *CONVERSION),
    ("pair float", lambda s: s.e.new_voice(s.o, 0.0), *CONVERSION),
    ("play seq float", lambda s: s.e.play(s.v, seq=1.5), *CONVERSION),
    ("set_gain str", lambda s: s.e.set_gain(s.v, "1"), *CONVERSION),
    ("output gain str", lambda s: s.e.set_output_gain(s.o, "1"), *CONVERSION),
    ("play at_frame float", lambda s: s.e.play(s.v, at_frame=10.5), *CONVERSION),
    ("set_buffer array", lambda s: s.e.set_buffer(s.v, np.zeros((4, 2), np.float32)),
     *CONVERSION),
    ("set_buffer engine", lambda s: s.e.set_buffer(s.v, s.e), *CONVERSION),
    ("devices int", lambda s: s.e.devices(3), *CONVERSION),
    ("devices unknown", lambda s: s.e.devices("pulse"), RuntimeError,
     "driver not available in this version: pulse"),
    ("render frames float", lambda s: s.e.render(s.o, 64.0), *CONVERSION),
    ("wait serial str", lambda s: s.e.wait_device_list("1", 0.0), *CONVERSION),
    ("fast lane port str", lambda s: s.e.start_fast_lane("9000"), *CONVERSION),
    ("master gain str", lambda s: s.e.set_master_gain("1"), *CONVERSION),
    ("append text", lambda s: s.buf.append("abc"), *CONVERSION),
    ("append objects", lambda s: s.buf.append(np.array([["a", "b"]], dtype=object)),
     *CONVERSION),
    ("getitem int", lambda s: s.buf[3], *CONVERSION),
    ("getitem step", lambda s: s.buf[::2], RuntimeError, "contiguous slices only (step 1)"),
    ("crash log bytes", lambda s: cvengine.set_crash_log(b"x.log"), *CONVERSION),
    # None, refused for numbers and text
    ("voice None", lambda s: s.e.play(None), *CONVERSION),
    ("output None", lambda s: s.e.new_voice(None), *CONVERSION),
    ("gain None", lambda s: s.e.set_gain(s.v, None), *CONVERSION),
    ("fade None", lambda s: s.e.stop(s.v, None), *CONVERSION),
    ("api None", lambda s: s.e.devices(None), *CONVERSION),
    ("rate None", lambda s: s.e.open_offline_output(None), *CONVERSION),
    ("timeout None", lambda s: s.e.wait_device_list(0, None), *CONVERSION),
    ("crash log None", lambda s: cvengine.set_crash_log(None), *CONVERSION),
    # out of range and huge integers
    ("voice 4096", lambda s: s.e.play(4096), *VOICE_RANGE),
    ("voice -1", lambda s: s.e.stop(-1), *VOICE_RANGE),
    ("voice i32 overflow", lambda s: s.e.play(I32), *CONVERSION),
    ("voice huge", lambda s: s.e.voice_state(10**30), *CONVERSION),
    ("output 64", lambda s: s.e.new_voice(64), *OUT_RANGE),
    ("output -1", lambda s: s.e.output_stats(-1), *OUT_RANGE),
    ("output i32 overflow", lambda s: s.e.render(-I32 - 1, 4), *CONVERSION),
    ("pair missing", lambda s: s.e.new_voice(s.o, 1), IndexError,
     "channel pair the output does not have"),
    ("seq i64 overflow", lambda s: s.e.play(s.v, seq=I64), *CONVERSION),
    ("position huge", lambda s: s.e.set_position(s.v, -I64 - 1), *CONVERSION),
    ("render negative", lambda s: s.e.render(s.o, -1), *CONVERSION),
    ("render u32 overflow", lambda s: s.e.render(s.o, U32), *CONVERSION),
    ("target 4096", lambda s: s.e.set_go_to(s.v, True, target=4096), IndexError,
     "target voice out of range"),
    ("target_gen negative", lambda s: s.e.set_go_to(s.v, True, target_gen=-1), *CONVERSION),
    ("serial negative", lambda s: s.e.wait_device_list(-1, 0.0), *CONVERSION),
    ("serial u64 overflow", lambda s: s.e.wait_device_list(U64, 0.0), *CONVERSION),
    ("expected_frames negative", lambda s: cvengine.Buffer(-1), *CONSTRUCTION),
    ("expected_frames u64 overflow", lambda s: cvengine.Buffer(U64), *CONSTRUCTION),
    ("channels odd", lambda s: s.e.open_offline_output(48000.0, 3), RuntimeError,
     "output channels: an even number from 2 to 64"),
    ("channels 66", lambda s: s.e.open_offline_output(48000.0, 66), RuntimeError,
     "output channels: an even number from 2 to 64"),
    ("voice limit overflow", lambda s: s.e._set_voice_limit(I32), *CONVERSION),
    # NaN and infinities where a number must make sense
    ("offline rate NaN", lambda s: s.e.open_offline_output(math.nan), RuntimeError,
     "invalid sample rate"),
    ("offline rate inf", lambda s: s.e.open_offline_output(math.inf), RuntimeError,
     "invalid sample rate"),
    ("mute rate inf", lambda s: s.e.open_silent_output(math.inf), RuntimeError,
     "invalid sample rate"),
    ("mute rate NaN", lambda s: s.e.open_silent_output(math.nan), RuntimeError,
     "invalid sample rate"),
    # arrays that cannot be frames
    ("append 3 columns", lambda s: s.buf.append(np.zeros((4, 3), np.float32)), RuntimeError,
     "an array (frames, 2) is required"),
    ("append 3-D", lambda s: s.buf.append(np.zeros((2, 2, 2), np.float32)), RuntimeError,
     "interleaved stereo samples: even number"),
    ("append odd flat", lambda s: s.buf.append(np.zeros(3, np.float32)), RuntimeError,
     "interleaved stereo samples: even number"),
    ("append scalar", lambda s: s.buf.append(np.float32(0.5)), RuntimeError,
     "interleaved stereo samples: even number"),
    # a freed voice, a closed output
    ("freed play", lambda s: s.e.play(s.freed), *NOT_CREATED),
    ("freed state", lambda s: s.e.voice_state(s.freed), *NOT_CREATED),
    ("freed set_buffer", lambda s: s.e.set_buffer(s.freed, s.buf), *NOT_CREATED),
    ("freed go-to", lambda s: s.e.set_go_to(s.freed, True), *NOT_CREATED),
    ("freed free", lambda s: s.e.free_voice(s.freed), *NOT_CREATED),
    ("closed new_voice", lambda s: s.e.new_voice(s.closed), *NOT_OPEN),
    ("closed render", lambda s: s.e.render(s.closed, 64), *NOT_OPEN),
    ("closed stats", lambda s: s.e.output_stats(s.closed), *NOT_OPEN),
    ("closed close", lambda s: s.e.close_output(s.closed), *NOT_OPEN),
    ("closed ticks", lambda s: s.e.output_ticks(s.closed), *NOT_OPEN),
    ("closed frame", lambda s: s.e.output_frame(s.closed), *NOT_OPEN),
    ("closed levels", lambda s: s.e.output_levels(s.closed), *NOT_OPEN),
    ("closed output gain", lambda s: s.e.set_output_gain(s.closed, 0.5), *NOT_OPEN),
    ("closed reopen_result", lambda s: s.e.reopen_result(s.closed), *NOT_OPEN),
    # card outputs: refused before any slot is taken or any driver is asked
    ("open channels 3", lambda s: s.e.open_output(0, channels=3), RuntimeError,
     "output channels: an even number from 2 to 64"),
    ("open no such device", lambda s: s.e.open_output(9999), RuntimeError,
     "opening: dispositivo inesistente"),
    ("open api unknown", lambda s: s.e.open_output(0, api="mme"), RuntimeError,
     "driver not available in this version: mme"),
    ("open frames_per_buffer -1", lambda s: s.e.open_output(0, frames_per_buffer=-1),
     *CONVERSION),
    ("open name None", lambda s: s.e.open_output(-1, name=None), *CONVERSION),
    ("open_async name None", lambda s: s.e.open_output_async(None), *CONVERSION),
    ("opening out of range", lambda s: s.e.opening(64), *OUT_RANGE),
    ("suspend offline", lambda s: s.e.suspend_output(s.o), RuntimeError,
     "only for a card output"),
    ("reopen offline", lambda s: s.e.reopen_output(s.o, 0), RuntimeError,
     "reopening: only for a card output"),
    ("reopen_async offline", lambda s: s.e.reopen_output_async(s.o, 0), RuntimeError,
     "reopening: only for a card output"),
    ("asio details of no device", lambda s: s.e.asio_details(9999), RuntimeError,
     "not an ASIO device"),
    ("asio rate of no device", lambda s: s.e.asio_current_rate(9999), RuntimeError,
     "not an ASIO device"),
    ("panel hwnd negative", lambda s: s.e.show_asio_panel(0, -1), *CONVERSION),
]


@pytest.mark.parametrize("call,error,text", [c[1:] for c in BAD_CALLS],
                         ids=[c[0] for c in BAD_CALLS])
def test_bad_call_raises_and_changes_nothing(engine, call, error, text):
    show = Show(engine)
    before = show.state()
    with pytest.raises(error) as raised:
        call(show)
    assert text in str(raised.value)
    assert show.state() == before
    # And the engine still plays.
    assert engine.render(show.o, 64)[:, 0].max() == np.float32(0.5)


# Inputs that look wrong but have a meaning, accepted as the binding's rules say.
ACCEPTED = [
    ("bool None", lambda s: s.e.stop(s.v, 0, None)),
    ("bool 0 and 1", lambda s: s.e.set_loop(s.v, 0) and s.e.set_mono(s.v, 1)),
    ("bool numpy", lambda s: s.e.set_mono(s.v, np.bool_(False))),
    ("no buffer", lambda s: s.e.set_buffer(s.v, None)),
    ("index protocol", lambda s: s.e.voice_state(np.int64(s.v))),
    ("api bytes", lambda s: s.e.devices(b"asio")),
    ("gain NaN", lambda s: s.e.set_gain(s.v, math.nan)),
    ("master gain inf", lambda s: s.e.set_master_gain(math.inf)),
    ("time limit NaN", lambda s: s.e._set_driver_time_limit(math.nan)),
    ("wait NaN", lambda s: s.e.wait_device_list(0, math.nan)),
    ("append strided", lambda s: s.buf.append(np.zeros((4, 4), np.float32)[:, ::2])),
    ("append empty", lambda s: s.buf.append(np.zeros((0, 2), np.float32))),
    ("slice past the end", lambda s: s.buf[U64:]),
]


@pytest.mark.parametrize("call", [c[1] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_odd_but_meaningful_input_is_accepted(engine, call):
    show = Show(engine)
    call(show)
    assert np.isfinite(engine.render(show.o, 64)).all()


def test_read_only_array_is_appended():
    samples = np.full((8, 2), 0.25, np.float32)
    samples.setflags(write=False)
    b = cvengine.Buffer()
    b.append(samples)
    assert b.frames == 8 and b[:16] == samples.tobytes()[:16]


# --- a closed engine ----------------------------------------------------------------------

# Plausible arguments for every entry of the engine (those not listed take none).
ARGS = {
    "devices": ("wasapi",), "wait_device_list": (0, 0.0), "open_silent_output": (),
    "open_offline_output": (), "close_output": (0,), "_set_driver_time_limit": (1.0,),
    "output_ticks": (0,), "render": (0, 16), "output_stats": (0,), "reset_output_stats": (0,),
    "late_events": (0,), "latency_records": (0,), "set_master_gain": (0.5,),
    "new_voice": (0,), "free_voice": (0,), "set_buffer": (0, None), "set_loop": (0, True),
    "set_position": (0, 0), "hold_until": (0, 0), "set_fades": (0, 1, 1), "play": (0,),
    "voice_fade": (0,), "stop": (0,), "pause": (0,), "cancel_fade": (0,), "set_gain": (0, 1.0),
    "set_mono": (0, True), "set_go_to": (0, True), "stop_all": (), "stop_all_state": (0,),
    "voice_state": (0,), "start_fast_lane": (0,), "voice_generation": (0,),
    "_set_voice_limit": (8,), "open_output": (0,), "open_output_async": ("x",),
    "opening": (0,), "opening_queued": (0,), "reopen_output": (0, 0),
    "reopen_output_async": (0, 0), "reopen_result": (0,), "suspend_output": (0,),
    "output_alive": (0,), "asio_details": (0,), "asio_current_rate": (0,),
    "show_asio_panel": (0,), "output_frame": (0,), "set_output_gain": (0, 0.5),
    "output_gain": (0,), "output_levels": (0,),
}
# What still works on a closed engine: the clock, closing again, leaving a with block, repr.
STILL_WORKS = {"now", "close", "__exit__", "__repr__"}


def engine_entries():
    for name, entry in cvengine.Engine.__dict__.items():
        if name.startswith("_pybind11") or (name.startswith("__") and name != "__enter__"):
            continue
        if name not in STILL_WORKS:
            yield name, isinstance(entry, property)


def test_a_closed_engine_refuses_every_call_and_keeps_its_outputs_closed():
    e = cvengine.Engine()
    o = e.open_silent_output()
    e.new_voice(o)
    e.close()
    e.close()  # again: nothing
    for name, is_property in engine_entries():
        with pytest.raises(RuntimeError, match="^engine closed$"):
            if is_property:
                getattr(e, name)
            else:
                getattr(e, name)(*ARGS.get(name, ()))
    assert repr(e) == "<cvengine.Engine closed>"
    assert isinstance(cvengine.Engine.now(), float)
    # Its output went with it: another engine gets the slot back.
    other = cvengine.Engine()
    assert other.open_offline_output() == o
    other.close()


def test_with_block_closes_also_on_an_exception():
    with pytest.raises(KeyError):
        with cvengine.Engine() as e:
            e.open_silent_output()
            raise KeyError("the show's own error")
    with pytest.raises(RuntimeError, match="^engine closed$"):
        e.voices_in_use()
    with pytest.raises(RuntimeError, match="^engine closed$"):
        with e:
            pass


def test_close_refuses_while_another_thread_waits_in_a_call(engine):
    serial = engine.device_list_serial()
    waiter = threading.Thread(target=engine.wait_device_list, args=(serial, 1.5))
    waiter.start()
    try:
        time.sleep(0.3)  # the waiter is inside its wait by now, without the lock
        with pytest.raises(RuntimeError,
                           match="^engine in use: another thread is inside one of its calls$"):
            engine.close()
        assert waiter.is_alive()
    finally:
        waiter.join()
    engine.close()
    with pytest.raises(RuntimeError, match="^engine closed$"):
        engine.device_list_serial()
