"""What a console shows of an output: its meters against the samples it sent, and its own gain
with a ramp. Offline and mute outputs only (no card, no lock needed)."""
import numpy as np
import pytest

from helpers import make_buffer, wait_until

RATE = 48000.0
HOLD_FRAMES = int(1.5 * RATE)


def noise(frames, seed, scale=0.5):
    rng = np.random.default_rng(seed)
    return (rng.uniform(-scale, scale, (frames, 2))).astype(np.float32)


def show(engine, out, channels):
    """Cues on every pair of the output: fades in and out, gains, one stopped half-way."""
    voices = []
    for pair in range(channels // 2):
        v = engine.new_voice(out, pair)
        engine.set_buffer(v, make_buffer(noise(30_000, pair, 0.3 + 0.2 * pair)))
        engine.set_fades(v, 2_000 * (pair + 1), 3_000)
        engine.set_gain(v, 1.0 + 0.4 * pair, ramp=5_000)
        engine.play(v)
        voices.append(v)
    return voices


@pytest.mark.parametrize("channels", [2, 4, 6, 10])
def test_the_meters_are_those_of_the_recorded_blocks(engine, channels):
    out = engine.open_offline_output(RATE, channels)
    voices = show(engine, out, channels)
    engine.set_master_gain(0.8)
    held = np.zeros(channels)
    held_at = np.zeros(channels)
    done = 0
    for n, frames in enumerate([256, 1, 333, 480, 7, 1024, 256, 4096, 256, 17] * 4):
        if n == 12:
            engine.stop(voices[0], fade=500)
        block = engine.render(out, frames).astype(np.float64)
        done += frames
        peak, rms, hold = engine.output_levels(out)
        assert peak.dtype == np.float32 and peak.shape == rms.shape == hold.shape == (channels,)
        want_peak = np.abs(block).max(axis=0)
        want_rms = np.sqrt((block ** 2).mean(axis=0))
        np.testing.assert_allclose(peak, want_peak, rtol=1e-6, atol=1e-9, err_msg=f"block {n}")
        np.testing.assert_allclose(rms, want_rms, rtol=2e-5, atol=1e-7, err_msg=f"block {n}")
        renew = (want_peak >= held) | (done - held_at > HOLD_FRAMES)
        held = np.where(renew, want_peak, held)
        held_at = np.where(renew, done, held_at)
        np.testing.assert_allclose(hold, held, rtol=1e-6, atol=1e-9, err_msg=f"block {n}")


def test_a_held_peak_stays_for_a_second_and_a_half_of_frames_then_falls(engine, offline):
    loud, quiet = np.full((480, 2), 0.9, np.float32), np.full((HOLD_FRAMES, 2), 0.1, np.float32)
    v = engine.new_voice(offline)
    engine.set_buffer(v, make_buffer(np.concatenate([loud, quiet, quiet])))
    engine.play(v)
    engine.render(offline, 480)
    for _ in range(HOLD_FRAMES // 480):
        engine.render(offline, 480)
        peak, _, hold = engine.output_levels(offline)
        assert peak[0] == pytest.approx(0.1) and hold[0] == pytest.approx(0.9)
    engine.render(offline, 480)  # now more than 1.5 s after the loud round
    peak, _, hold = engine.output_levels(offline)
    assert hold[0] == pytest.approx(0.1) and hold[1] == pytest.approx(0.1)


def test_meters_before_any_round_and_of_a_mute_output(engine):
    off = engine.open_offline_output(RATE, 4)
    for values in engine.output_levels(off):
        assert values.tolist() == [0.0] * 4
    mute = engine.open_silent_output(RATE)
    v = engine.new_voice(mute)
    engine.set_buffer(v, make_buffer(np.full((int(RATE) * 5, 2), 0.25, np.float32)))
    engine.play(v)
    assert wait_until(lambda: engine.output_levels(mute)[0][0] > 0), "the mute output's " \
        "meters never moved"
    peak, rms, _ = engine.output_levels(mute)
    assert peak.tolist() == [0.25, 0.25] and rms[0] == pytest.approx(0.25)


def test_an_output_gain_scales_with_the_master_gain_and_ramps_like_a_voice(engine):
    a = engine.open_offline_output(RATE, 2)
    b = engine.open_offline_output(RATE, 2)
    frames = noise(4_000, 7, 0.4)
    for out in (a, b):
        v = engine.new_voice(out)
        engine.set_buffer(v, make_buffer(frames))
        engine.play(v)
    engine.set_master_gain(0.5)
    assert engine.output_gain(a) == 1.0
    engine.set_output_gain(a, 0.25)
    assert engine.output_gain(a) == 0.25
    first = engine.render(a, 100)
    assert np.array_equal(first, frames[:100] * np.float32(0.5 * 0.25))
    assert np.array_equal(engine.render(b, 100), frames[:100] * np.float32(0.5))  # b untouched
    engine.set_output_gain(a, 1.0, ramp=300)
    ramped = engine.render(a, 400)
    k = np.arange(300, dtype=np.float32)
    trim = np.float32(0.25) + k * np.float32(0.75) / np.float32(300)
    want = np.concatenate([frames[100:400] * (np.float32(0.5) * trim)[:, None],
                           frames[400:500] * np.float32(0.5)])
    assert np.array_equal(ramped, want.astype(np.float32))


@pytest.mark.parametrize("gain,kept", [(-1.0, 0.0), (9.0, 4.0), (float("nan"), 1.0), (2.0, 2.0)])
def test_output_gains_out_of_range_are_limited(engine, offline, gain, kept):
    engine.set_output_gain(offline, gain, ramp=-5)
    assert engine.output_gain(offline) == kept
    v = engine.new_voice(offline)
    engine.set_buffer(v, make_buffer(np.full((64, 2), 0.2, np.float32)))
    engine.play(v)
    block = engine.render(offline, 64)
    assert np.array_equal(block, np.full((64, 2), min(np.float32(0.2) * np.float32(kept), 1.0),
                                         np.float32))


def test_a_boost_clips_and_counts_as_the_master_stage_does(engine, offline):
    v = engine.new_voice(offline)
    engine.set_buffer(v, make_buffer(np.full((64, 2), 0.4, np.float32)))
    engine.play(v)
    engine.set_output_gain(offline, 3.0)
    assert engine.render(offline, 64).max() == 1.0
    assert engine.output_stats(offline)["clipped_buffers"] == 1
    assert engine.output_levels(offline)[0].tolist() == [1.0, 1.0]


@pytest.mark.parametrize("call", [lambda e, o: e.set_output_gain(o, 0.5),
                                  lambda e, o: e.output_gain(o),
                                  lambda e, o: e.output_levels(o)])
def test_output_calls_check_the_output(engine, call):
    with pytest.raises(IndexError, match="^output out of range$"):
        call(engine, 64)
    with pytest.raises(IndexError, match="^output out of range$"):
        call(engine, -1)
    out = engine.open_offline_output()
    engine.close_output(out)
    with pytest.raises(RuntimeError, match="^output not open$"):
        call(engine, out)
