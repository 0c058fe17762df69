"""Buffer: progressively filled stereo float32 storage, read back as bytes."""
import numpy as np
import pytest

import cvengine

BLOCK = cvengine.BLOCK_FRAMES
BLOCK_BYTES = BLOCK * 8


def frames_of(n, start=0):
    """n frames whose left and right samples encode their own index (exact in float32)."""
    idx = np.arange(start, start + n, dtype=np.float32)
    return np.stack([idx, -idx - 0.5], axis=1)


# --- construction and properties ---------------------------------------------------------------

@pytest.mark.parametrize("make", [lambda: cvengine.Buffer(),
                                  lambda: cvengine.Buffer(20 * BLOCK),
                                  lambda: cvengine.Buffer(expected_frames=1)])
def test_new_buffer_is_empty_and_incomplete(make):
    b = make()
    assert (b.frames, b.nbytes, len(b), b.complete) == (0, 0, 0, False)
    assert b[:] == b""


@pytest.mark.parametrize("bad, exc", [(-1, TypeError), (1.5, TypeError), ("8", TypeError),
                                      (2**62, MemoryError)])
def test_bad_expected_frames(bad, exc):
    with pytest.raises(exc):
        cvengine.Buffer(bad)


def test_memory_error_says_what_failed():
    # 2**62 frames need a table of 2**47 + 4 block pointers: more than any memory holds.
    with pytest.raises(MemoryError, match=r"^out of memory for a buffer table of "
                                          r"140737488355332 blocks$"):
        cvengine.Buffer(2**62)


def test_properties_are_read_only():
    b = cvengine.Buffer()
    for name in ("frames", "nbytes", "complete"):
        with pytest.raises(AttributeError):
            setattr(b, name, 1)


# --- append: accepted shapes and casts ---------------------------------------------------------

@pytest.mark.parametrize("samples, expected", [
    # interleaved 1-D and (n, 2) give the same frames
    (np.array([1.0, 2.0, 3.0, 4.0], np.float32), [1.0, 2.0, 3.0, 4.0]),
    (np.array([[1.0, 2.0], [3.0, 4.0]], np.float32), [1.0, 2.0, 3.0, 4.0]),
    # casts from other dtypes, and plain lists
    (np.array([[0.1, -0.7]], np.float64), [0.1, -0.7]),
    (np.array([1000, -32768, 32767, 0], np.int16), [1000.0, -32768.0, 32767.0, 0.0]),
    ([0.25, -0.5], [0.25, -0.5]),
    ([[1, 2], [3, 4]], [1.0, 2.0, 3.0, 4.0]),
    # non-contiguous views are copied in C order
    (np.array([[1.0, 2.0], [3.0, 4.0]], np.float32, order="F"), [1.0, 2.0, 3.0, 4.0]),
    (np.arange(8, dtype=np.float32)[::2], [0.0, 2.0, 4.0, 6.0]),
    (np.arange(8, dtype=np.float32).reshape(2, 4)[:, :2], [0.0, 1.0, 4.0, 5.0]),
    # stored as given: no clipping, scaling or NaN check
    (np.array([5.0, -np.inf, np.nan, 1e30], np.float32), [5.0, -np.inf, np.nan, 1e30]),
    # nothing to append
    (np.zeros((0, 2), np.float32), []),
    (np.zeros(0, np.float64), []),
    ([], []),
], ids=["flat", "pairs", "float64", "int16", "list", "nested-list", "fortran", "strided",
        "column-view", "unclipped", "empty-pairs", "empty-flat", "empty-list"])
def test_append_stores_float32_frames(samples, expected):
    b = cvengine.Buffer()
    b.append(samples)
    want = np.array(expected, np.float32).tobytes()
    assert b.frames == len(expected) // 2
    assert b.nbytes == len(b) == len(want)
    assert b[:] == want


def test_appends_accumulate_in_order():
    b = cvengine.Buffer()
    b.append(frames_of(3))
    b.append(frames_of(5, start=3).ravel())
    assert b.frames == 8
    assert b[:] == frames_of(8).tobytes()


def test_append_does_not_modify_or_keep_the_source():
    src = frames_of(10)
    b = cvengine.Buffer()
    b.append(src)
    src[:] = 0  # the buffer holds its own copy
    assert b[:] == frames_of(10).tobytes()


# --- append: refused input leaves the buffer unchanged -----------------------------------------

@pytest.mark.parametrize("samples, exc, text", [
    (np.zeros((4, 3), np.float32), RuntimeError, "an array (frames, 2) is required"),
    (np.zeros((0, 3), np.float32), RuntimeError, "an array (frames, 2) is required"),
    (np.zeros((2, 1), np.float32), RuntimeError, "an array (frames, 2) is required"),
    (np.zeros(3, np.float32), RuntimeError, "interleaved stereo samples: even number"),
    (np.zeros((2, 2, 2), np.float32), RuntimeError, "interleaved stereo samples: even number"),
    (np.zeros((0, 2, 2), np.float32), RuntimeError, "interleaved stereo samples: even number"),
    (np.float32(1.0), RuntimeError, "interleaved stereo samples: even number"),
    (2.0, RuntimeError, "interleaved stereo samples: even number"),
    ("abc", TypeError, None),
    (object(), TypeError, None),
    (None, TypeError, "append(): incompatible function arguments. The following argument types "
                      "are supported:"),
], ids=["3-cols", "0x3", "1-col", "odd", "3-d", "empty-3-d", "0-d", "scalar", "text", "object",
        "none"])
def test_append_refuses_wrong_shapes(samples, exc, text):
    b = cvengine.Buffer()
    b.append(frames_of(2))
    before = b[:]
    with pytest.raises(exc) as info:
        b.append(samples)
    if text is not None:
        assert str(info.value).splitlines()[0] == text
    assert b.frames == 2 and b[:] == before


# --- blocks and growth -------------------------------------------------------------------------

@pytest.mark.parametrize("chunks", [
    [BLOCK - 1, 2],                 # frame BLOCK lands at offset 0 of the second block
    [BLOCK, 1],                     # a block exactly full, then the next one
    [3 * BLOCK + 5],                # one append spanning several blocks
    [16 * BLOCK, 1],                # the 16 initial slots full, then growth
    [7, 20 * BLOCK, BLOCK + 3],     # growth in the middle of an append, past one doubling
], ids=["cross-boundary", "full-block", "multi-block", "grow", "grow-mid-append"])
def test_frames_read_back_across_blocks_and_growth(chunks):
    b = cvengine.Buffer()
    total = 0
    for n in chunks:
        b.append(frames_of(n, start=total))
        total += n
        assert b.frames == total
    # Every block boundary, the first and the last frame hold their own index.
    for p in sorted({0, total - 1, *range(BLOCK - 1, total, BLOCK), *range(BLOCK, total, BLOCK)}):
        assert b[p * 8:p * 8 + 8] == frames_of(1, start=p).tobytes(), p
    assert b[:] == frames_of(total).tobytes()


def test_growth_keeps_earlier_frames_unchanged():
    b = cvengine.Buffer()
    b.append(frames_of(16 * BLOCK))
    first = b[:]
    b.append(frames_of(1, start=16 * BLOCK))  # outgrows the 16 initial slots
    assert b[:len(first)] == first


# --- slicing to bytes --------------------------------------------------------------------------

@pytest.fixture(scope="module")
def two_blocks():
    """A buffer of two blocks and a bit, and the same bytes held by Python."""
    b = cvengine.Buffer()
    data = frames_of(2 * BLOCK + 3)
    b.append(data)
    return b, data.tobytes()


@pytest.mark.parametrize("key", [
    slice(0, 8), slice(None), slice(3, 13), slice(-8, None), slice(-5, -1), slice(5, 2),
    slice(None, 10**9), slice(-10**9, 8), slice(BLOCK_BYTES - 4, BLOCK_BYTES + 4),
    slice(BLOCK_BYTES - 3, 2 * BLOCK_BYTES + 1), slice(2 * BLOCK_BYTES, None),
    slice(None, None, 1), slice(0, 0),
], ids=repr)
def test_slice_copies_the_stored_bytes(two_blocks, key):
    b, data = two_blocks
    assert b[key] == data[key]


@pytest.mark.parametrize("key", [slice(2 * BLOCK_BYTES + 24, None), slice(10**9, None),
                                 slice(10**9, 10**10)], ids=repr)
def test_slice_at_or_past_the_end_is_empty(two_blocks, key):
    b, _ = two_blocks
    assert b[key] == b""


def test_first_frame_is_left_then_right_little_endian():
    b = cvengine.Buffer()
    b.append([0.25, -0.5])
    assert b[0:8] == bytes.fromhex("0000803e000000bf")


@pytest.mark.parametrize("key", [slice(None, None, 2), slice(None, None, -1), slice(None, None, 0),
                                 slice("a", None), slice(0, 1.5)], ids=repr)
def test_slice_must_be_contiguous(two_blocks, key):
    b, _ = two_blocks
    with pytest.raises(RuntimeError) as info:
        b[key]
    assert str(info.value) == "contiguous slices only (step 1)"


@pytest.mark.parametrize("key", [0, -1, "0", (slice(0, 8),), ...], ids=repr)
def test_only_slices_index_a_buffer(two_blocks, key):
    b, _ = two_blocks
    with pytest.raises(TypeError):
        b[key]


# --- complete and discard ----------------------------------------------------------------------

def test_mark_complete_on_empty_then_append_keeps_complete():
    b = cvengine.Buffer()
    assert b.mark_complete() is None
    assert (b.complete, b.frames) == (True, 0)
    b.append(frames_of(4))
    assert (b.complete, b.frames) == (True, 4)
    assert b[:] == frames_of(4).tobytes()


@pytest.mark.parametrize("frames", [0, 5, 17 * BLOCK], ids=["empty", "some", "grown"])
def test_discard_empties_and_appends_start_again_at_zero(frames):
    b = cvengine.Buffer()
    b.append(frames_of(frames, start=1000))
    b.mark_complete()
    assert b.discard() is None
    assert (b.frames, b.nbytes, len(b), b.complete, b[:]) == (0, 0, 0, False, b"")
    b.append(frames_of(3))
    assert b[:] == frames_of(3).tobytes()
