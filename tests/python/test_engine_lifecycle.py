"""Building and releasing engines; the clock; what two engines share."""
import gc
import time

import pytest

import cvengine


def test_engine_starts_ready(engine):
    assert engine.rounds_stuck() is False
    assert engine.kept_voices() == 0
    assert isinstance(engine.init_seconds, float) and engine.init_seconds >= 0.0
    assert engine.driver_time_limit == 3.0
    with pytest.raises(AttributeError):
        engine.init_seconds = 1.0


def test_engine_bytes_is_the_size_of_this_build():
    assert isinstance(cvengine.ENGINE_BYTES, int)
    # Fixed per-voice arrays dominate: at least 4096 voice records of their fields.
    assert cvengine.ENGINE_BYTES > 4096 * 200


def test_now_is_static_monotonic_seconds():
    a = cvengine.Engine.now()
    time.sleep(0.01)
    b = cvengine.Engine.now()
    assert isinstance(a, float) and 0.005 < b - a < 5.0
    assert abs(b - time.monotonic()) < 1.0  # same steady clock as Python's monotonic


def test_release_closes_outputs_and_frees_slots():
    e = cvengine.Engine()
    outs = [e.open_offline_output() for _ in range(3)] + [e.open_silent_output()]
    del e
    gc.collect()
    e2 = cvengine.Engine()
    assert e2.open_offline_output() == min(outs)


def test_two_engines_share_the_64_slots():
    a, b = cvengine.Engine(), cvengine.Engine()
    oa = [a.open_offline_output() for _ in range(40)]
    ob = [b.open_offline_output() for _ in range(24)]
    assert sorted(oa + ob) == list(range(64))
    with pytest.raises(RuntimeError, match="^too many open outputs$"):
        a.open_offline_output()
    with pytest.raises(RuntimeError, match="^too many open outputs$"):
        b.open_silent_output()
    # Each engine sees the other's outputs as not open.
    with pytest.raises(RuntimeError, match="^output not open$"):
        a.output_ticks(ob[0])
    with pytest.raises(RuntimeError, match="^output not open$"):
        b.close_output(oa[0])
    b.close_output(ob[5])
    assert a.open_offline_output() == ob[5]


@pytest.mark.parametrize("bad", [1.0, "1", None])
def test_integer_parameters_refuse_other_types(engine, bad):
    with pytest.raises(TypeError):
        engine.output_ticks(bad)


def test_unsigned_parameters_refuse_negative_values():
    with pytest.raises(TypeError):
        cvengine.Buffer(-1)
    with pytest.raises(TypeError):
        cvengine.Buffer(expected_frames=-1)
