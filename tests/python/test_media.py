"""Media files into buffers: every format read, scaled, made stereo and resampled like a
reference conversion; a buffer played while it loads; cancel, faults and bad files."""
import threading

import numpy as np
import pytest
import soundfile
import soxr

import cvengine
from cvengine import media
from helpers import run_child

RATE = 48000.0


def tone(frames, rate, channels, freq=440.0, level=0.5):
    """A sine per channel (each a little higher than the last), float64 in [-level, level]."""
    t = np.arange(frames) / rate
    return np.column_stack([level * np.sin(2 * np.pi * freq * (1 + c / 8) * t)
                            for c in range(channels)])


def reference(path, rate):
    """What the file should load as: the library's float32 reading, mono duplicated, resampled
    in one piece."""
    data, file_rate = soundfile.read(path, dtype="float32", always_2d=True)
    if data.shape[1] == 1:
        data = np.repeat(data, 2, axis=1)
    if file_rate != rate:
        data = soxr.resample(data, file_rate, rate, quality="HQ")
    return data


def buffer_frames(buffer):
    return np.frombuffer(buffer[:], dtype=np.float32).reshape(-1, 2)


FORMATS = [  # (file name, subtype, channels, file rate)
    ("pcm16.wav", "PCM_16", 1, 44100),
    ("pcm16.wav", "PCM_16", 2, 48000),
    ("pcm24.wav", "PCM_24", 2, 44100),
    ("pcm32.wav", "PCM_32", 1, 48000),
    ("float.wav", "FLOAT", 2, 44100),
    ("float.wav", "FLOAT", 1, 48000),
    ("pcm16.flac", "PCM_16", 1, 48000),
    ("pcm24.flac", "PCM_24", 2, 44100),
    ("vorbis.ogg", "VORBIS", 2, 48000),
    ("vorbis.ogg", "VORBIS", 1, 44100),
]


@pytest.mark.parametrize("name,subtype,channels,file_rate", FORMATS)
def test_each_format_loads_as_a_reference_conversion(tmp_path, name, subtype, channels,
                                                     file_rate):
    path = tmp_path / name
    soundfile.write(path, tone(file_rate // 2, file_rate, channels), file_rate, subtype=subtype)
    want = reference(path, RATE)

    buffer = media.load(path, RATE, chunk_frames=1000)  # many chunks through the resampler
    assert buffer.complete and buffer.frames == len(want) == round(file_rate // 2 * RATE /
                                                                    file_rate)
    np.testing.assert_allclose(buffer_frames(buffer), want, rtol=0, atol=1e-6)
    np.testing.assert_array_equal(media.read(path, RATE), want)


@pytest.mark.parametrize("subtype,bits", [("PCM_16", 16), ("PCM_24", 24), ("PCM_32", 32)])
def test_integer_samples_are_scaled_not_cast(tmp_path, subtype, bits):
    # Full-scale integers become values in [-1, 1] (the top of 32 bits rounds to 1.0 in float32).
    top = 2 ** (bits - 1)
    ints = np.array([-top, -1, 0, 1, top // 2, top - 1], dtype=np.int64)
    stored = (ints << (32 - bits)).astype(np.int32)  # libsndfile's int32 view of any width
    soundfile.write(tmp_path / "steps.wav", np.column_stack([stored, -stored - 1]), 48000,
                    subtype=subtype)
    got = media.read(tmp_path / "steps.wav", RATE)
    np.testing.assert_array_equal(got[:, 0], (ints / top).astype(np.float32))
    assert got.min() >= -1.0 and got.max() <= 1.0


def test_a_resampled_tone_keeps_its_pitch_and_level(tmp_path):
    soundfile.write(tmp_path / "a440.wav", tone(44100, 44100, 1), 44100, subtype="PCM_24")
    got = media.read(tmp_path / "a440.wav", RATE)
    assert got.shape == (48000, 2) and np.array_equal(got[:, 0], got[:, 1])
    middle = got[4800:-4800, 0]
    crossings = np.count_nonzero(np.diff(np.signbit(middle))) / (len(middle) / RATE)
    assert crossings == pytest.approx(880, rel=0.01)  # 440 Hz, not 479 Hz (sharp)
    assert np.abs(middle).max() == pytest.approx(0.5, rel=0.01)


def test_more_than_two_channels_are_refused_or_mixed_down_when_asked(tmp_path):
    path = tmp_path / "surround.wav"
    full = np.ones((1000, 6)) * 0.999  # every channel at full scale
    soundfile.write(path, full, 48000, subtype="FLOAT")
    with pytest.raises(media.MediaError, match="has 6 channels.*mixdown=True"):
        media.read(path, RATE)
    buffer = cvengine.Buffer()
    with pytest.raises(media.MediaError, match="6 channels"):
        media.load_progressive(path, RATE, buffer=buffer)
    assert buffer.frames == 0 and not buffer.complete

    mixed = media.read(path, RATE, mixdown=True)
    assert mixed.shape == (1000, 2) and np.abs(mixed).max() <= 0.999 + 1e-6
    # One channel alone: the first goes left only, the third to both at -3 dB of the same scale.
    one = np.zeros((10, 4))
    one[:, 2] = 0.5
    soundfile.write(path, one, 48000, subtype="FLOAT")
    left, right = media.read(path, RATE, mixdown=True)[0]
    assert left == right == pytest.approx(0.5 * np.sqrt(0.5) / (1 + 2 * np.sqrt(0.5)))


def write_and_cut(tmp_path, name, subtype, keep=0.5):
    """A stereo file of two seconds, cut to `keep` of its bytes."""
    path = tmp_path / name
    soundfile.write(path, tone(96000, 48000, 2), 48000, subtype=subtype)
    data = path.read_bytes()
    path.write_bytes(data[:int(len(data) * keep)])
    return path


@pytest.mark.parametrize("name,subtype,message", [
    ("cut.wav", "PCM_16", "truncated"),
    ("cut.ogg", "VORBIS", "truncated"),
    ("cut.mp3", "MPEG_LAYER_III", "truncated"),
    ("cut.flac", "PCM_16", "decoding failed after"),
])
def test_a_truncated_file_is_an_error_and_load_leaves_nothing(tmp_path, name, subtype, message):
    path = write_and_cut(tmp_path, name, subtype)
    with pytest.raises(media.MediaError, match=message):
        media.load(path, RATE)
    with pytest.raises(media.MediaError, match=message):
        media.read(path, RATE)


@pytest.mark.parametrize("content,error,message", [
    (None, FileNotFoundError, "no such media file"),
    (b"RIFF\0\0\0\0WAVEnot audio at all" * 8, media.MediaError, "not a media file"),
    (b"", media.MediaError, "not a media file"),
])
def test_a_missing_or_unreadable_file_leaves_the_buffer_as_it_was(tmp_path, content, error,
                                                                  message):
    path = tmp_path / "cue.wav"
    if content is not None:
        path.write_bytes(content)
    buffer = cvengine.Buffer()
    buffer.append(np.full((5, 2), 0.25, dtype=np.float32))
    with pytest.raises(error, match=message):
        media.load_progressive(path, RATE, buffer=buffer)
    with pytest.raises(error, match=message):
        media.load(path, RATE)
    assert buffer.frames == 5 and not buffer.complete


@pytest.mark.parametrize("kwargs,message", [
    (dict(rate=0.0), "rate must be a positive"),
    (dict(rate=float("nan")), "rate must be a positive"),
    (dict(rate=float("inf")), "rate must be a positive"),
    (dict(rate=RATE, chunk_frames=0), "chunk_frames must be a positive"),
    (dict(rate=RATE, chunk_frames=1.5), "chunk_frames must be a positive"),
])
def test_bad_arguments_are_refused_before_the_file_is_read(tmp_path, kwargs, message):
    soundfile.write(tmp_path / "ok.wav", tone(100, 48000, 2), 48000)
    for call in (media.read, media.load, media.load_progressive):
        with pytest.raises(ValueError, match=message):
            call(tmp_path / "ok.wav", **kwargs)
    done = cvengine.Buffer()
    done.mark_complete()
    with pytest.raises(ValueError, match="the buffer is complete"):
        media.load_progressive(tmp_path / "ok.wav", RATE, buffer=done)


def test_a_voice_plays_the_buffer_while_it_loads(tmp_path, engine, offline):
    path = tmp_path / "long.flac"
    soundfile.write(path, tone(5 * 44100, 44100, 2), 44100, subtype="PCM_24")
    want = reference(path, RATE)

    loading = media.load_progressive(path, RATE, chunk_frames=4096)
    assert loading.expected_frames == len(want)
    voice = engine.new_voice(offline)
    engine.set_buffer(voice, loading.buffer)
    engine.play(voice)
    played, events = [], []
    while not any(e[1] == voice and e[2] == cvengine.EV_ENDED for e in events):
        rendered = sum(len(block) for block in played)
        # Stay behind the loader so that the voice never starves, as a show would.
        while not loading.done and loading.frames_decoded < rendered + 1024:
            loading.wait(0.001)
        played.append(engine.render(offline, 1024))
        events += engine.poll_events()
    assert loading.wait(0) and not loading.cancelled and loading.frames_decoded == len(want)
    np.testing.assert_allclose(np.concatenate(played)[:len(want)], want, rtol=0, atol=1e-6)


class GatedBuffer(cvengine.Buffer):
    """A buffer whose appends wait for the test's word: the loader can be caught mid-file."""

    def __init__(self):
        super().__init__()
        self.gate, self.reached = threading.Semaphore(0), threading.Event()

    def append(self, samples):
        self.reached.set()
        self.gate.acquire()
        super().append(samples)


def test_cancel_stops_the_loader_and_leaves_what_was_appended(tmp_path):
    soundfile.write(tmp_path / "long.wav", tone(48000, 48000, 2), 48000)
    buffer = GatedBuffer()
    loading = media.load_progressive(tmp_path / "long.wav", RATE, buffer=buffer,
                                     chunk_frames=1000)
    assert buffer.reached.wait(10) and not loading.wait(0.05)
    buffer.gate.release(3)
    assert loading.frames_decoded <= 3000 and not loading.done
    loading.cancel()
    buffer.gate.release(1)  # the append in flight finishes; the loader stops before the next
    assert loading.wait(10) and loading.cancelled
    assert buffer.frames == loading.frames_decoded <= 4000 and not buffer.complete


def test_a_fault_part_way_reaches_the_caller_and_keeps_the_frames_before_it(tmp_path):
    path = write_and_cut(tmp_path, "cut.flac", "PCM_16", keep=0.75)
    loading = media.load_progressive(path, RATE, chunk_frames=4096)
    with pytest.raises(media.MediaError, match="decoding failed after"):
        loading.wait(10)
    with pytest.raises(media.MediaError):  # and again, for whoever asks next
        loading.wait(0)
    assert 0 < loading.buffer.frames == loading.frames_decoded < 96000
    assert not loading.buffer.complete and not loading.cancelled


def test_a_forked_child_does_not_wait_for_the_parents_loader(tmp_path):
    soundfile.write(tmp_path / "long.wav", tone(48000, 48000, 2), 48000)
    out = run_child(f"""
import os, threading
import cvengine
from cvengine import media

class Gated(cvengine.Buffer):
    gate = threading.Event()
    def append(self, samples):
        self.gate.wait()
        super().append(samples)

buffer = Gated()
loading = media.load_progressive({str(tmp_path / 'long.wav')!r}, 48000.0, buffer=buffer)
pid = os.fork()
if pid == 0:
    try:
        loading.wait(30)
        os._exit(3)
    except media.MediaError as fault:
        os._exit(0 if "parent process" in str(fault) else 4)
_, status = os.waitpid(pid, 0)
Gated.gate.set()
print(os.waitstatus_to_exitcode(status), loading.wait(30), buffer.complete)
""", timeout=60)
    assert out.split() == ["0", "True", "True"]
