"""A console's view of a card output on the virtual drivers: meters against what reached the
card, and the events of a card lost, stalled, suspended and back."""
import time

import numpy as np

import cvengine
import virtual_drivers as vd
from helpers import make_buffer, wait_until
from test_card_outputs import card_engine, index_of

PERIOD = 480  # the virtual card's host buffer: one round


def status_events(e, into):
    into.extend(ev for ev in e.poll_events() if ev[1] == -1)
    return into


def test_each_metered_peak_is_that_of_a_round_the_card_received(drivers):
    e, ids = card_engine("Speakers")
    out = e.open_output(index_of(e, "Speakers"))["id"]
    rng = np.random.default_rng(5)
    for k in range(3):
        v = e.new_voice(out)
        e.set_buffer(v, make_buffer(rng.uniform(-0.3, 0.3, (96_000, 2)).astype(np.float32)))
        e.set_fades(v, 30_000, 0)
        e.set_gain(v, 0.5 + 0.5 * k, ramp=48_000)
        e.play(v)
    e.set_output_gain(out, 0.8, ramp=24_000)
    seen = []
    deadline = time.monotonic() + 1.0
    while time.monotonic() < deadline:
        peak, rms, hold = e.output_levels(out)
        if peak.any():
            seen.append((peak.copy(), rms.copy()))
        time.sleep(0.013)
    heard = vd.captured(ids["Speakers"], 96_000).astype(np.float64)
    assert len(seen) > 20 and len(heard) > 40_000, "the card heard too little of the show"
    # The rounds' edges in the recording, found as the shift at which every reading matches.
    best = 0
    for shift in range(PERIOD):
        rounds = heard[shift:][:(len(heard) - shift) // PERIOD * PERIOD].reshape(-1, PERIOD, 2)
        peaks = np.abs(rounds).max(axis=1).astype(np.float32)
        rmss = np.sqrt((rounds ** 2).mean(axis=1))
        found = sum(bool(np.any(np.all(peaks == p, axis=1) &
                                np.all(np.abs(rmss - r) <= 1e-5 * np.maximum(r, 1e-3), axis=1)))
                    for p, r in seen)
        best = max(best, found)
    # The last readings may come from rounds after the recording was taken.
    assert best >= len(seen) - 3, f"{best} of {len(seen)} readings match a round of the card"


def test_a_lost_card_is_reported_once_and_its_return_once(drivers):
    e, ids = card_engine("Speakers")
    out = e.open_output(index_of(e, "Speakers"))["id"]
    v = e.new_voice(out)
    e.set_buffer(v, make_buffer(np.full((48_000, 2), 0.5, np.float32)))
    e.set_loop(v, True)
    e.play(v)
    assert wait_until(lambda: e.output_levels(out)[0].tolist() == [0.5, 0.5])
    events = []
    vd.lose_stream(ids["Speakers"])
    assert wait_until(lambda: status_events(e, events)), "no event for the lost card"
    assert wait_until(lambda: not e.output_levels(out)[2].any()), "its meters stayed up"
    e.reopen_output(out, index_of(e, "Speakers"))
    assert wait_until(lambda: len(status_events(e, events)) > 1), "no event on its return"
    time.sleep(0.3)
    assert status_events(e, events) == [(out, -1, cvengine.EV_OUTPUT_LOST, cvengine.LOST_STOPPED,
                                         0, 0), (out, -1, cvengine.EV_OUTPUT_RESTORED, 0, 0, 0)]


def test_a_stalled_driver_then_a_suspend_then_a_reopening(drivers):
    e, ids = card_engine("Speakers")
    dev = index_of(e, "Speakers")
    out = e.open_output(dev)["id"]
    assert wait_until(lambda: e.output_ticks(out) > 3)
    events = []
    vd.stall_driver(ids["Speakers"])
    assert wait_until(lambda: status_events(e, events)), "no event for the stalled driver"
    assert events == [(out, -1, cvengine.EV_OUTPUT_LOST, cvengine.LOST_STALLED, 0, 0)]
    vd.stall_driver(ids["Speakers"], False)
    assert wait_until(lambda: len(status_events(e, events)) == 2), "no event once it ran again"
    assert events[1][2] == cvengine.EV_OUTPUT_RESTORED
    assert e.suspend_output(out)
    assert wait_until(lambda: len(status_events(e, events)) == 3), "no event for the suspend"
    assert events[2] == (out, -1, cvengine.EV_OUTPUT_LOST, cvengine.LOST_NO_STREAM, 0, 0)
    e.reopen_output(out, dev)
    assert wait_until(lambda: len(status_events(e, events)) == 4), "no event for the reopening"
    assert events[3] == (out, -1, cvengine.EV_OUTPUT_RESTORED, 0, 0, 0)
