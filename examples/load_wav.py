"""Loads a WAV file into a cvengine.Buffer the way the engine needs it, and plays it.

Buffer.append takes float32 frames x 2 channels with values in [-1, 1], at the sample rate of
the output that plays them. A WAV file usually holds something else: integer samples (int16
is the common case), often one channel, often 44.1 kHz. Handed over as they are, int16 values
are cast without scaling and clip hard, a mono array is read as interleaved stereo (twice the
speed, half the length) and a 44.1 kHz file on a 48 kHz output plays fast and sharp. This
example converts each of these, and refuses a rate it cannot play rather than play it wrong.

    python examples/load_wav.py [FILE.wav]   (without a file it writes and loads a test tone)
"""
import sys
import tempfile
import wave
from pathlib import Path

import numpy as np
import numpy.typing as npt

import cvengine

OUTPUT_RATE = 48000.0
CHUNK_FRAMES = 65536  # appended piece by piece, as a loader thread would while decoding


def pcm_to_float(raw: bytes, sample_width: int) -> npt.NDArray[np.float32]:
    """Integer PCM bytes to float32 values in [-1, 1)."""
    if sample_width == 1:  # 8-bit WAV is unsigned, centred on 128
        return (np.frombuffer(raw, dtype=np.uint8).astype(np.float32) - 128.0) / 128.0
    if sample_width == 2:
        return np.frombuffer(raw, dtype="<i2").astype(np.float32) / 32768.0
    if sample_width == 3:  # 24-bit: widen each little-endian triple to a 32-bit integer
        triples = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
        values = triples[:, 0] | (triples[:, 1] << 8) | (triples[:, 2] << 16)
        values = np.where(values >= 1 << 23, values - (1 << 24), values)
        return (values / float(1 << 23)).astype(np.float32)
    if sample_width == 4:
        return (np.frombuffer(raw, dtype="<i4") / float(1 << 31)).astype(np.float32)
    raise ValueError(f"unsupported sample width: {sample_width} bytes")


def to_stereo(values: npt.NDArray[np.float32], channels: int) -> npt.NDArray[np.float32]:
    """Interleaved samples of `channels` channels to frames x 2: mono is duplicated into both
    columns, more than two channels keep the first two."""
    frames = values.reshape(-1, channels)
    if channels == 1:
        return np.ascontiguousarray(np.repeat(frames, 2, axis=1))
    return np.ascontiguousarray(frames[:, :2])


def load_wav(path: Path, output_rate: float) -> cvengine.Buffer:
    """The file as a complete Buffer ready to play on an output running at output_rate."""
    with wave.open(str(path), "rb") as wav:
        rate = wav.getframerate()
        if rate != output_rate:
            raise ValueError(f"{path.name} is at {rate} Hz but the output runs at "
                             f"{output_rate:g} Hz: resample it first (or open the output at "
                             f"{rate} Hz)")
        channels, width = wav.getnchannels(), wav.getsampwidth()
        buffer = cvengine.Buffer(wav.getnframes())
        while chunk := wav.readframes(CHUNK_FRAMES):
            buffer.append(to_stereo(pcm_to_float(chunk, width), channels))
    buffer.mark_complete()
    return buffer


def write_test_tone(path: Path, rate: int, seconds: float) -> None:
    """A mono 16-bit WAV file with a 440 Hz tone at half scale."""
    t = np.arange(int(rate * seconds)) / rate
    samples = (np.sin(2 * np.pi * 440 * t) * 16384).astype("<i2")
    with wave.open(str(path), "wb") as wav:
        wav.setnchannels(1)
        wav.setsampwidth(2)
        wav.setframerate(rate)
        wav.writeframes(samples.tobytes())


def main(argv: list[str]) -> int:
    with tempfile.TemporaryDirectory() as scratch:
        path = Path(argv[1]) if len(argv) > 1 else Path(scratch) / "tone.wav"
        if len(argv) <= 1:
            write_test_tone(path, int(OUTPUT_RATE), 0.5)
        try:
            buffer = load_wav(path, OUTPUT_RATE)
        except ValueError as refused:
            print(refused, file=sys.stderr)
            return 1
    with cvengine.Engine() as engine:
        output = engine.open_offline_output(OUTPUT_RATE, 2)
        voice = engine.new_voice(output)
        engine.set_buffer(voice, buffer)
        engine.play(voice, seq=1)
        block = engine.render(output, buffer.frames)
        peak = float(np.abs(block).max()) if len(block) else 0.0
        print(f"{path.name}: {buffer.frames} frames, peak {peak:.3f}, "
              f"events {engine.poll_events()}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
