"""Media files into buffers: whatever libsndfile reads (WAV of every width and float, FLAC,
Ogg/Vorbis, MP3, AIFF...), as the float32 stereo frames at the output's rate that
`Buffer.append` expects.

- Integer formats are scaled to [-1, 1] by libsndfile, never cast.
- Mono is duplicated into both channels. More than two channels are refused, naming the count,
  unless `mixdown=True`: the first channel goes left, the second right, every further one to
  both sides at -3 dB, and the sum is scaled down so that no full-scale file can clip.
- A file at another rate is resampled with soxr (high quality) to the rate asked for.

`load()` returns a complete Buffer. `load_progressive()` returns at once with a `Loading`
whose buffer a voice may play while a background thread decodes into it; wait on it, cancel
it, read its progress. A missing file raises FileNotFoundError and an unreadable, corrupt or
truncated one raises MediaError. Either way the caller's buffer is left as it was, except for
a fault found only part-way through a progressive load: the buffer then keeps the frames
decoded before it, stays incomplete, and `Loading.wait()` raises the error.
"""

from __future__ import annotations

import math
import os
import re
import threading
import weakref
from pathlib import Path
from typing import TypeAlias

import numpy as np
import numpy.typing as npt
import soundfile  # type: ignore[import-untyped]
import soxr  # type: ignore[import-untyped]

from cvengine import Buffer

__all__ = ["MediaError", "Loading", "read", "load", "load_progressive", "CHUNK_FRAMES"]

CHUNK_FRAMES = 65536
"""Frames of the file decoded (and appended) at a time: about 1.4 s at 48 kHz."""

_Frames: TypeAlias = npt.NDArray[np.float32]
_SIDE_GAIN = math.sqrt(0.5)  # -3 dB for the channels beyond the first two
_MP3_LENGTH_SLACK = 0.05
_MAX_FRAMES_HINT = 10**10  # a header's length only sizes the buffer's first table

# libsndfile reads a file cut short without complaint, and says so only in its log: a WAV
# whose data chunk is longer than the file, an Ogg stream without its end-of-stream page.
_TRUNCATED_LOG = re.compile(r"^data\s*:\s*\d+\s*\(should be|lacks an end-of-stream", re.M)


class MediaError(ValueError):
    """A media file that cannot be read: not audio, corrupt, truncated, or with a channel
    count the engine cannot play as it is."""


def _check_rate(rate: float) -> float:
    rate = float(rate)
    if not math.isfinite(rate) or rate <= 0:
        raise ValueError(f"rate must be a positive number of Hz, not {rate!r}")
    return rate


def _check_chunk(chunk_frames: int) -> int:
    if isinstance(chunk_frames, bool) or not isinstance(chunk_frames, int) or chunk_frames < 1:
        raise ValueError(f"chunk_frames must be a positive whole number, not {chunk_frames!r}")
    return chunk_frames


def _open(path: str | os.PathLike[str], mixdown: bool) -> soundfile.SoundFile:
    """The file opened for reading, or the clear error that says why it cannot play."""
    name = os.fspath(path)
    if not os.path.exists(name):
        raise FileNotFoundError(2, "no such media file", name)
    if os.path.isdir(name):
        raise IsADirectoryError(21, "a media file is needed, not a folder", name)
    try:
        sound = soundfile.SoundFile(name)
    except soundfile.LibsndfileError as fault:
        raise MediaError(f"{name}: not a media file that can be read ({fault.error_string})")
    try:
        if _TRUNCATED_LOG.search(sound.extra_info):
            raise MediaError(f"{name}: truncated: the file ends before its audio does")
        if sound.channels > 2 and not mixdown:
            raise MediaError(
                f"{name} has {sound.channels} channels: mono and stereo play as they are; "
                f"pass mixdown=True to mix {sound.channels} channels down to stereo")
        if sound.samplerate <= 0:
            raise MediaError(f"{name}: the file gives no sample rate")
    except BaseException:
        sound.close()
        raise
    return sound


def _mix_to_stereo(block: _Frames) -> _Frames:
    """Frames of three or more channels down to two, without clipping."""
    extra = block[:, 2:].sum(axis=1, dtype=np.float32) * np.float32(_SIDE_GAIN)
    scale = np.float32(1.0 / (1.0 + _SIDE_GAIN * (block.shape[1] - 2)))
    return np.column_stack([(block[:, 0] + extra) * scale, (block[:, 1] + extra) * scale])


class _Decoder:
    """Reads an open file chunk by chunk as float32 stereo frames at the target rate."""

    def __init__(self, sound: soundfile.SoundFile, rate: float, chunk_frames: int) -> None:
        self.sound, self.chunk_frames = sound, chunk_frames
        self.channels_in = 1 if sound.channels == 1 else 2
        self.resampler = None
        if sound.samplerate != rate:
            self.resampler = soxr.ResampleStream(sound.samplerate, rate, self.channels_in,
                                                 dtype="float32", quality="HQ")
        self.file_frames = 0  # frames read from the file so far
        announced = max(int(sound.frames), 0)
        self.expected_frames: int = min(round(announced * rate / sound.samplerate), _MAX_FRAMES_HINT)

    def _stereo(self, block: _Frames) -> _Frames:
        if block.ndim == 1 or block.shape[1] == 1:
            column = block.reshape(-1)
            return np.column_stack([column, column])
        return np.ascontiguousarray(block, dtype=np.float32)

    def next_chunk(self) -> _Frames | None:
        """The next piece of frames x 2 (possibly empty while a resampler fills), or None
        once the file and the resampler are both drained."""
        if self.sound.closed:
            return None
        try:
            block = self.sound.read(self.chunk_frames, dtype="float32", always_2d=True)
        except soundfile.LibsndfileError as fault:
            raise MediaError(f"{self.sound.name}: decoding failed after {self.file_frames} "
                             f"frames ({fault.error_string})")
        self.file_frames += len(block)
        last = len(block) == 0
        if last:
            self._check_length()
            self.sound.close()
        if block.shape[1] > 2:
            block = _mix_to_stereo(block)
        elif block.shape[1] == 1:
            block = block.reshape(-1)
        if self.resampler is not None:
            block = self.resampler.resample_chunk(block, last=last)
        if last and len(block) == 0:
            return None
        return self._stereo(block)

    def _check_length(self) -> None:
        # A decoder that stops short of the length the header announced (an MP3 cut short)
        # raises nothing; the count tells. An MP3's length is an estimate unless the encoder
        # wrote it down, so only a clear shortfall counts there.
        announced = self.sound.frames
        if self.sound.format == "MP3":
            announced = int(announced * (1.0 - _MP3_LENGTH_SLACK))
        if self.file_frames < announced:
            raise MediaError(f"{self.sound.name}: truncated: {self.file_frames} of "
                             f"{self.sound.frames} frames could be decoded")


def read(path: str | os.PathLike[str], rate: float, *, mixdown: bool = False,
         chunk_frames: int = CHUNK_FRAMES) -> _Frames:
    """The whole file as a float32 array of frames x 2 at `rate` Hz."""
    rate, chunk_frames = _check_rate(rate), _check_chunk(chunk_frames)
    with _open(path, mixdown) as sound:
        decoder = _Decoder(sound, rate, chunk_frames)
        pieces = []
        while (piece := decoder.next_chunk()) is not None:
            pieces.append(piece)
    if not pieces:
        return np.zeros((0, 2), dtype=np.float32)
    return np.concatenate(pieces)


class Loading:
    """A file being decoded into a Buffer on a background thread of its own.

    `buffer` can be given to a voice at once: it plays what is there and waits (starved) where
    the decoder has not reached yet. When the decoder is done the buffer is marked complete.
    """

    def __init__(self, sound: soundfile.SoundFile, rate: float, buffer: Buffer | None,
                 chunk_frames: int) -> None:
        self.path = sound.name
        self._decoder = _Decoder(sound, rate, chunk_frames)
        self.buffer = buffer if buffer is not None else Buffer(self._decoder.expected_frames)
        self._frames = 0
        self._error: BaseException | None = None
        self._cancel = threading.Event()
        self._done = threading.Event()

    @property
    def expected_frames(self) -> int:
        """The length the file announces, in frames at the target rate (0 if it does not)."""
        return self._decoder.expected_frames

    @property
    def frames_decoded(self) -> int:
        """Frames appended to the buffer so far."""
        return self._frames

    @property
    def done(self) -> bool:
        """True once the load has ended: complete, failed or cancelled."""
        return self._done.is_set()

    @property
    def cancelled(self) -> bool:
        """True if cancel() was called before the load completed."""
        return self._cancel.is_set() and not self.buffer.complete

    def cancel(self) -> None:
        """Stops the load at its next chunk. The buffer keeps what was appended and stays
        incomplete (a voice on it waits, starved): discard it, or mark it complete to let
        voices end where it stops. Returns at once; wait() tells when the thread is out."""
        self._cancel.set()

    def wait(self, timeout: float | None = None) -> bool:
        """Waits for the load to end; False if `timeout` seconds passed first. Raises the
        error that stopped the load, if one did."""
        if not self._done.wait(timeout):
            return False
        if self._error is not None:
            raise self._error
        return True

    def _run(self) -> None:
        try:
            while not self._cancel.is_set():
                piece = self._decoder.next_chunk()
                if piece is None:
                    self.buffer.mark_complete()
                    break
                if len(piece):
                    self.buffer.append(piece)
                    self._frames += len(piece)
        except BaseException as fault:  # handed to the caller by wait()
            self._error = fault
        finally:
            self._decoder.sound.close()
            _running.discard(self)
            self._done.set()

    def _lost_in_fork(self) -> None:
        # The decoding thread exists only in the parent: a wait in the child must not hang.
        self._error = MediaError(f"{self.path}: the load was running in the parent process "
                                 "when it forked")
        self._done.set()


_running: weakref.WeakSet[Loading] = weakref.WeakSet()


def _forked() -> None:
    for load in list(_running):
        load._lost_in_fork()


os.register_at_fork(after_in_child=_forked)


def _prepare(path: str | os.PathLike[str], rate: float, buffer: Buffer | None, mixdown: bool,
             chunk_frames: int) -> Loading:
    """A load of the file, checked and opened, not started; every refusal raises here."""
    rate, chunk_frames = _check_rate(rate), _check_chunk(chunk_frames)
    if buffer is not None and buffer.complete:
        raise ValueError("the buffer is complete: it takes no more frames")
    sound = _open(path, mixdown)
    try:
        return Loading(sound, rate, buffer, chunk_frames)
    except BaseException:
        sound.close()
        raise


def load_progressive(path: str | os.PathLike[str], rate: float, *, buffer: Buffer | None = None,
                     mixdown: bool = False, chunk_frames: int = CHUNK_FRAMES) -> Loading:
    """Starts decoding the file into `buffer` (a new one sized for the file when None) on a
    background thread, and returns at once. A file that cannot be opened raises here, before
    anything reaches the buffer."""
    loading = _prepare(path, rate, buffer, mixdown, chunk_frames)
    _running.add(loading)
    threading.Thread(target=loading._run, name=f"cvengine load {Path(loading.path).name}",
                     daemon=True).start()
    return loading


def load(path: str | os.PathLike[str], rate: float, *, mixdown: bool = False,
         chunk_frames: int = CHUNK_FRAMES) -> Buffer:
    """The whole file as a complete Buffer at `rate` Hz, decoded on the calling thread."""
    loading = _prepare(path, rate, None, mixdown, chunk_frames)
    loading._run()
    if loading._error is not None:
        loading.buffer.discard()
        raise loading._error
    return loading.buffer
