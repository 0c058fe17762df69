"""Whatever a Python program does, the process survives and the card gets no wrong sound: exit
with threads inside calls, racing writers of one buffer, infinite gains, fork, bare instances.
The cases that used to kill the interpreter run in child processes with a time limit."""
import json
import math
import subprocess
import sys

import numpy as np
import pytest

from helpers import const_frames, voice_with

FORKED_TEXT = "engine unusable after fork: its threads and devices belong to the parent process"


def run_children(code, count=1, timeout=60):
    """Runs `count` copies of `code` at once; returns their (exit status, stdout, stderr)."""
    procs = [subprocess.Popen([sys.executable, "-W", "ignore::DeprecationWarning", "-c", code],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(count)]
    results = []
    try:
        for p in procs:
            out, err = p.communicate(timeout=timeout)
            results.append((p.returncode, out, err))
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    return results


# --- exit while a daemon thread is inside a call that let the interpreter lock go ------------

# Each script ends while its daemon thread loops on one such call; the thread is seen running
# first. Before the mend this aborted ("terminate called without an active exception") in
# about four runs of five.
EXIT_SCRIPTS = {
    "append": """
chunk = np.zeros((4_000_000, 2), np.float32)
def work():
    cvengine.Buffer().append(chunk)
""",
    "close_output": """
e = cvengine.Engine()
def work():
    e.close_output(e.open_silent_output())
""",
    "fast_lane": """
e = cvengine.Engine()
def work():
    e.start_fast_lane(0)
    e.stop_fast_lane()
""",
    "engine_release": """
def work():
    e = cvengine.Engine()
    e.start_fast_lane(0)
    del e  # the close joins the receive thread with the interpreter lock released
""",
}

EXIT_FRAME = """
import threading, time
import numpy as np
import cvengine
{setup}
started = threading.Event()
def loop():
    while True:
        work()
        started.set()
threading.Thread(target=loop, daemon=True).start()
assert started.wait(30)
time.sleep(0.1)
"""


@pytest.mark.parametrize("name", EXIT_SCRIPTS)
def test_exit_while_a_daemon_thread_is_inside_a_call_that_released_the_lock(name):
    code = EXIT_FRAME.format(setup=EXIT_SCRIPTS[name])
    for status, _, err in run_children(code, count=5):
        assert status == 0, err
        assert "terminate" not in err


# --- racing writers of one buffer -----------------------------------------------------------

SHARED_BUFFER = """
import threading, time
import numpy as np
import cvengine

CHUNK = 20000  # crosses block boundaries; the table grows every few dozen
e = cvengine.Engine()  # its cleanup thread frees retired tables as soon as it may
out = e.open_silent_output()
b = cvengine.Buffer()
v = e.new_voice(out)
e.set_buffer(v, b)
stop = threading.Event()
faults = []

def guarded(body):
    def run():
        try:
            while not stop.is_set():
                body()
        except Exception as x:
            faults.append(repr(x))
    return threading.Thread(target=run)

def appender(tag):
    chunk = np.full((CHUNK, 2), tag, np.float32)
    return lambda: b.append(chunk)

def unloader():
    b.discard()
    b.mark_complete()
    e.play(v)  # the audio side reads the buffer meanwhile
    e.collect()

def reader():
    # Whole chunks only: each append is all there or not at all.
    data = np.frombuffer(b[:], np.float32)
    if data.size % (2 * CHUNK):
        faults.append(f"{data.size // 2} frames")
    rows = data.reshape(-1, 2 * CHUNK)
    if not (rows == rows[:, :1]).all():
        faults.append("a chunk holds two appends")

threads = [guarded(appender(1.0)), guarded(appender(2.0)), guarded(unloader), guarded(reader)]
for t in threads:
    t.start()
time.sleep(2.0)
stop.set()
for t in threads:
    t.join()
print(b.frames % CHUNK, faults)
"""


def test_writers_racing_on_one_buffer_keep_it_whole():
    # Before the mend: "double free or corruption" or a fault freeing a table, within seconds.
    [(status, out, err)] = run_children(SHARED_BUFFER)
    assert status == 0, err
    assert out.split() == ["0", "[]"]


# --- infinite and huge gains ------------------------------------------------------------------

GAIN_CHANGES = {
    "infinite at once": [(math.inf, 0)],
    "a double above the float range": [(1e300, 0)],
    "ramp towards infinity": [(math.inf, 100)],
    "ramp towards the largest float": [(3.4e38, 100)],
    "ramp down from infinity": [(math.inf, 0), (0.0, 100)],
}


@pytest.mark.parametrize("changes", GAIN_CHANGES.values(), ids=GAIN_CHANGES.keys())
def test_huge_gains_keep_silence_silent_and_clip_sound(engine, offline, changes):
    silent, _ = voice_with(engine, offline, np.zeros((4800, 2), np.float32))
    loud, _ = voice_with(engine, offline, const_frames(4800, 0.5, -0.25))
    for gain, ramp in changes:
        assert engine.set_gain(silent, gain, ramp)
    engine.play(silent)
    block = engine.render(offline, 256)
    assert not block.any()
    # Not NaN either, which the master stage would silence but count as a clip.
    assert engine.voice_state(silent)[1] == 0.0
    assert engine.output_stats(offline)["clipped_buffers"] == 0

    for gain, ramp in changes:
        assert engine.set_gain(loud, gain, ramp)
    engine.play(loud)
    block = engine.render(offline, 256)
    # Each channel keeps its sign; wherever the gain is huge it clips, and that is counted.
    assert (block[:, 0] >= 0).all() and (block[:, 1] <= 0).all()
    assert block[1, 0] == 1.0 and block[1, 1] == -1.0
    assert engine.output_stats(offline)["clipped_buffers"] == 1
    assert math.isfinite(engine.voice_state(loud)[1])


# --- fork -------------------------------------------------------------------------------------

FORK = """
import json, os, sys, time
import numpy as np
import cvengine

e = cvengine.Engine()
mute = e.open_silent_output()
off = e.open_offline_output()
e.start_fast_lane(0)
b = cvengine.Buffer()
b.append(np.zeros((48000, 2), np.float32))
v = e.new_voice(mute)
e.set_buffer(v, b)
e.play(v)
calls = [lambda: e.output_ticks(mute), lambda: e.render(off, 64), lambda: e.close_output(mute),
         lambda: e.stop_fast_lane(), lambda: e.set_buffer(v, None), cvengine.Engine]
statuses = []
for _ in range(4):
    pid = os.fork()
    if pid == 0:
        refused = []
        for call in calls:
            try:
                call()
                refused.append(None)
            except RuntimeError as x:
                refused.append(str(x))
        # Buffers are plain memory: they work in the child.
        b.append(np.ones((40000, 2), np.float32))
        b.discard()
        print(json.dumps(refused), flush=True)
        sys.exit(0)  # a normal exit: the child's interpreter releases its copy of the engine
    statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
# The parent's engine never noticed.
ticks = e.output_ticks(mute)
time.sleep(0.1)
print(json.dumps([statuses, e.output_ticks(mute) > ticks, e.render(off, 8).shape]))
"""


def test_forked_child_exits_cleanly_and_refuses_the_parents_engine():
    # Before the mend the child crashed or hung joining threads it does not have.
    [(status, out, err)] = run_children(FORK)
    assert status == 0, err
    lines = [json.loads(line) for line in out.splitlines()]
    assert lines[:4] == [[FORKED_TEXT] * 6] * 4
    assert lines[4] == [[0, 0, 0, 0], True, [8, 2]]


# --- bare instances ---------------------------------------------------------------------------

BARE = """
import numpy as np
import cvengine

e = cvengine.Engine()
v = e.new_voice(e.open_offline_output())
buf = cvengine.Buffer.__new__(cvengine.Buffer)
eng = cvengine.Engine.__new__(cvengine.Engine)
calls = {
    "Buffer.frames": lambda: buf.frames,
    "Buffer.append": lambda: buf.append(np.zeros((4, 2), np.float32)),
    "Buffer.discard": lambda: buf.discard(),
    "Buffer len": lambda: len(buf),
    "Buffer slice": lambda: buf[0:8],
    "Buffer via set_buffer": lambda: e.set_buffer(v, buf),
    "Engine.open_offline_output": lambda: eng.open_offline_output(),
    "Engine.open_silent_output": lambda: eng.open_silent_output(),
    "Engine.rounds_stuck": lambda: eng.rounds_stuck(),
    "Engine.render": lambda: eng.render(0, 8),
    "Engine.start_fast_lane": lambda: eng.start_fast_lane(0),
    "Engine.driver_time_limit": lambda: eng.driver_time_limit,
}
for name, call in calls.items():
    try:
        call()
        print(name, "no error")
    except Exception as x:
        print(name, type(x).__name__, x)
print("next output", e.open_offline_output())  # the bare engine took no slot
del buf, eng
"""


def test_bare_instances_raise_type_error():
    # Before the mend: a method on never-constructed memory, usually a segmentation fault.
    [(status, out, err)] = run_children(BARE)
    assert status == 0, err
    lines = out.splitlines()
    for line in lines[:-1]:
        kind = line.split()[0].split(".")[0]
        assert line.endswith(f"TypeError cvengine.{kind} instance not initialised: "
                             "__init__ was never called"), line
    assert lines[-1] == "next output 1"
