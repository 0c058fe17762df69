"""Deferred freeing: retired storage waits for two rounds of every open output."""
import gc
import time

import numpy as np
import pytest

import cvengine

BLOCK = cvengine.BLOCK_FRAMES

# Real-time waits: generous, since the machines are shared and slow under load.
DEADLINE_S = 10.0


def wait_until(cond):
    end = time.monotonic() + DEADLINE_S
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.005)
    return cond()


def settled(engine):
    """The process-wide count once everything collectable is collected."""
    engine.collect()
    return engine.pending_reclaims()


# The ways a buffer retires a block table.
def retire_by_discard(buf):
    buf.append(np.zeros((10, 2), np.float32))
    buf.discard()


def retire_by_growth(buf):
    buf.append(np.zeros((16 * BLOCK + 1, 2), np.float32))


RETIREMENTS = pytest.mark.parametrize("retire", [retire_by_discard, retire_by_growth],
                                      ids=["discard", "growth"])


def test_collect_and_pending_reclaims_signatures(engine):
    assert engine.collect() is None
    assert isinstance(engine.pending_reclaims(), int)


@RETIREMENTS
def test_without_outputs_the_next_collection_frees(engine, retire):
    base = settled(engine)
    buf = cvengine.Buffer()
    retire(buf)
    engine.collect()
    assert engine.pending_reclaims() == base


@RETIREMENTS
def test_offline_output_holds_items_until_two_renders(engine, offline, retire):
    base = settled(engine)
    buf = cvengine.Buffer()
    retire(buf)
    assert engine.pending_reclaims() == base + 1
    engine.collect()
    assert engine.pending_reclaims() == base + 1
    engine.render(offline, 0)  # a round of 0 frames still counts
    engine.collect()
    assert engine.pending_reclaims() == base + 1
    engine.render(offline, 64)
    engine.collect()
    assert engine.pending_reclaims() == base


def test_offline_output_never_rendered_keeps_items_pending(engine, offline):
    base = settled(engine)
    cvengine.Buffer().discard()
    time.sleep(0.1)  # several passes of the cleanup thread
    engine.collect()
    assert engine.pending_reclaims() == base + 1
    # The buffer itself is gone; the retired table does not depend on it.
    gc.collect()
    assert settled(engine) == base + 1


def test_closing_the_output_releases_its_items(engine, offline):
    base = settled(engine)
    cvengine.Buffer().discard()
    assert settled(engine) == base + 1
    engine.close_output(offline)
    # The closed output's record itself is retired too; with no output left, all of it goes.
    assert settled(engine) == base


def test_every_open_output_must_advance(engine):
    a = engine.open_offline_output()
    b = engine.open_offline_output()
    base = settled(engine)
    cvengine.Buffer().discard()
    for _ in range(3):
        engine.render(a, 16)
    assert settled(engine) == base + 1  # b has not run a round
    engine.render(b, 16)
    assert settled(engine) == base + 1
    engine.render(b, 16)
    assert settled(engine) == base


def test_mute_output_frees_within_rounds_and_a_cleanup_pass(engine):
    out = engine.open_silent_output()
    base = settled(engine)
    ticks_before = engine.output_ticks(out)
    cvengine.Buffer().discard()
    # No collect from Python: the cleanup thread does it once the mute rounds have run.
    assert wait_until(lambda: engine.pending_reclaims() <= base), engine.pending_reclaims()
    assert engine.output_ticks(out) >= ticks_before + 2


def test_another_engines_cleanup_thread_frees_what_one_engine_retired():
    keeper = cvengine.Engine()
    held = keeper.open_offline_output()  # holds every item until it renders
    base = settled(keeper)

    other = cvengine.Engine()
    closed = other.open_offline_output()
    other.close_output(closed)  # retires the output record
    assert keeper.pending_reclaims() == base + 1
    del other
    gc.collect()  # its close collected once, too early; its cleanup thread is gone
    assert keeper.pending_reclaims() == base + 1

    keeper.render(held, 8)
    keeper.render(held, 8)
    # Only the keeper's cleanup thread is left to collect.
    assert wait_until(lambda: keeper.pending_reclaims() <= base), keeper.pending_reclaims()
    keeper = None
    gc.collect()


def test_pending_reclaims_counts_items_of_every_engine(engine, offline):
    base = settled(engine)
    other = cvengine.Engine()
    assert settled(other) == base
    cvengine.Buffer().discard()
    assert engine.pending_reclaims() == other.pending_reclaims() == base + 1
    engine.render(offline, 1)
    engine.render(offline, 1)
    other.collect()  # any engine's collect runs the process-wide queue
    assert engine.pending_reclaims() == base
    del other
    gc.collect()
