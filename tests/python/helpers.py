"""Small shared tools for the behaviour tests: buffers with known samples, renders with events."""
import time

import numpy as np

import cvengine

# Frame k of a ramp buffer is (k + 1) / 4096 on the left and -(k + 1) / 8192 on the right:
# every value is exact in float32, distinct per frame, and far below clipping.
LEFT_STEP = 1.0 / 4096
RIGHT_STEP = -1.0 / 8192


def ramp_frames(n, first=0):
    """Stereo float32 frames first..first+n-1 of the ramp pattern, shape (n, 2)."""
    k = np.arange(first, first + n, dtype=np.float64) + 1.0
    return np.stack([k * LEFT_STEP, k * RIGHT_STEP], axis=1).astype(np.float32)


def const_frames(n, left=0.5, right=0.25):
    """n stereo frames of constant values, shape (n, 2)."""
    out = np.empty((n, 2), dtype=np.float32)
    out[:, 0] = left
    out[:, 1] = right
    return out


def make_buffer(frames, complete=True):
    """A Buffer holding the given (n, 2) frames, marked complete unless told otherwise."""
    b = cvengine.Buffer(len(frames))
    if len(frames):
        b.append(np.ascontiguousarray(frames, dtype=np.float32))
    if complete:
        b.mark_complete()
    return b


def voice_with(engine, output, frames, pair=0, complete=True):
    """A new voice on `output` bound to a buffer of `frames`; returns (voice, buffer)."""
    v = engine.new_voice(output, pair)
    b = make_buffer(frames, complete)
    engine.set_buffer(v, b)
    return v, b


def render_events(engine, output, frames):
    """Renders one block and returns (block, events polled right after it)."""
    block = engine.render(output, frames)
    return block, engine.poll_events()


def render_many(engine, output, block_frames, count):
    """Renders `count` blocks and returns them joined, with every event polled on the way."""
    blocks, events = [], []
    for _ in range(count):
        blocks.append(engine.render(output, block_frames))
        events.extend(engine.poll_events())
    return np.concatenate(blocks), events


def kinds(events, voice=None):
    """(kind, value) of each event tuple, optionally only those of one voice."""
    return [(e[2], e[3]) for e in events if voice is None or e[1] == voice]


def wait_until(predicate, timeout=10.0, step=0.005):
    """Polls `predicate` until it is true or `timeout` seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def run_child(code, env=None, timeout=60):
    """Runs `code` in a fresh interpreter (tests/python on its path) and returns its stdout;
    fails the test with the child's stderr if it does not exit cleanly in time."""
    import os
    import subprocess
    import sys

    child_env = dict(os.environ if env is None else env)
    here = os.path.dirname(os.path.abspath(__file__))
    child_env["PYTHONPATH"] = os.pathsep.join(filter(None, [here, child_env.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout, env=child_env)
    assert done.returncode == 0, done.stderr
    return done.stdout


def terminate(proc, timeout=10):
    """Stops a server the tests started: SIGTERM, then SIGKILL if it does not end in time."""
    import signal
    import subprocess

    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def freeze(pid, timeout=5.0):
    """SIGSTOPs a process and waits until every one of its threads shows as stopped (the signal
    takes effect some time after kill() returns, and a call made meanwhile may be answered)."""
    import os
    import signal

    os.kill(pid, signal.SIGSTOP)

    def all_stopped():
        states = []
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/stat") as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            except OSError:
                pass  # the thread ended meanwhile
        return all(s in "Tt" for s in states)

    assert wait_until(all_stopped, timeout=timeout), "the process did not stop"
