import gc

import pytest

import cvengine


@pytest.fixture
def engine():
    """A fresh engine, closed (with every output) when the test ends."""
    e = cvengine.Engine()
    yield e
    del e
    gc.collect()


@pytest.fixture
def offline(engine):
    """An offline stereo output at 48 kHz."""
    return engine.open_offline_output(48000.0, 2)
