"""Loads a media file into a cvengine.Buffer with cvengine.media and plays it offline.

    python examples/load_media.py [FILE]   (without a file it writes and loads a test tone)

Any format libsndfile reads (WAV of every width and float, FLAC, Ogg/Vorbis, MP3...) comes in
as the float32 stereo frames at the output's rate that Buffer.append expects: integer samples
scaled, mono duplicated, other rates resampled. The file loads in the background while a voice
already plays it; the render below waits for the loader where it would otherwise starve.
"""
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import soundfile  # type: ignore[import-untyped]

import cvengine
from cvengine import media

OUTPUT_RATE = 48000.0
BLOCK = 4800


def write_test_tone(path: Path) -> None:
    """Half a second of a 440 Hz tone at half scale: mono, 16-bit, 44.1 kHz."""
    t = np.arange(22050) / 44100
    soundfile.write(path, 0.5 * np.sin(2 * np.pi * 440 * t), 44100, subtype="PCM_16")


def main(argv: list[str]) -> int:
    with tempfile.TemporaryDirectory() as scratch:
        path = Path(argv[1]) if len(argv) > 1 else Path(scratch) / "tone.wav"
        if len(argv) <= 1:
            write_test_tone(path)
        started = time.perf_counter()
        try:
            loading = media.load_progressive(path, OUTPUT_RATE)
        except (OSError, media.MediaError) as refused:
            print(refused, file=sys.stderr)
            return 1
        with cvengine.Engine() as engine:
            output = engine.open_offline_output(OUTPUT_RATE, 2)
            voice = engine.new_voice(output)
            engine.set_buffer(voice, loading.buffer)
            engine.play(voice, seq=1)
            peak, rendered, ended = 0.0, 0, False
            while not ended:
                while not loading.done and loading.frames_decoded < rendered + BLOCK:
                    loading.wait(0.01)
                try:
                    loading.wait(0)
                except media.MediaError as fault:  # a fault part-way through the file
                    print(fault, file=sys.stderr)
                    return 1
                block = engine.render(output, BLOCK)
                rendered += BLOCK
                peak = max(peak, float(np.abs(block).max()))
                ended = any(e[2] == cvengine.EV_ENDED for e in engine.poll_events())
        seconds = loading.frames_decoded / OUTPUT_RATE
        print(f"{path.name}: {loading.frames_decoded} frames ({seconds:.1f} s) at "
              f"{OUTPUT_RATE:g} Hz, peak {peak:.3f}, loaded and played in "
              f"{time.perf_counter() - started:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
