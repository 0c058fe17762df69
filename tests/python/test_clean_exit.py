"""The interpreter exits cleanly, at once and with status 0, whatever the engine is doing at
the time: each script runs in a child process with a time limit and simply ends."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent

# Each script ends with the state its name says still in place.
EXIT_STATES = {
    "engines alive with voices": """
engines = [cvengine.Engine() for _ in range(3)]
for e in engines:
    o = e.open_offline_output()
    v = e.new_voice(o)
    e.set_buffer(v, tone(4800))
    e.play(v)
    e.render(o, 480)
""",
    "mute outputs playing": """
e = cvengine.Engine()
for _ in range(4):
    o = e.open_silent_output()
    for pair_voice in range(8):
        v = e.new_voice(o)
        e.set_buffer(v, tone(480000))
        e.set_loop(v, True)
        e.play(v)
wait_until(lambda: all(e.output_ticks(o) > 3 for o in range(4)))
""",
    "fast lane running with datagrams arriving": """
import socket
e = cvengine.Engine()
o = e.open_silent_output()
v = e.new_voice(o)
e.set_buffer(v, tone(48000))
port = None
for candidate in range(47000, 47100):
    try:
        e.start_fast_lane(candidate)
        port = candidate
        break
    except RuntimeError:
        pass
sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
def send():
    while True:
        sender.sendto(f"play {v}".encode(), ("127.0.0.1", port))
        time.sleep(0.001)
threading.Thread(target=send, daemon=True).start()
wait_until(lambda: e.fast_lane_received() > 10)
""",
    "PortAudio restart in progress": """
import virtual_drivers as vd
e = cvengine.Engine()
e._set_driver_time_limit(0.5)
vd.host_fault("initialize", hang=None)
assert e.restart_portaudio_async()
wait_until(lambda: vd.host_hanging("initialize") == 1)
assert e.portaudio_state() == "reopening"
""",
    "a driver call hung": """
import virtual_drivers as vd
e = cvengine.Engine()
e._set_driver_time_limit(0.3)
vd.host_fault("update_device_list", hang=None)
try:
    e.update_devices()
except RuntimeError:
    pass
assert e.driver_stuck()
""",
    "card outputs playing": """
import virtual_drivers as vd
for name in ("Front", "Rear"):
    vd.add(name, "wasapi")
vd.add("Pro", "asio", channels=4)
e = cvengine.Engine()
opened = [e.open_output(d["index"], api=api)["id"]
          for api in ("wasapi", "asio") for d in e.devices(api)]
for o in opened:
    v = e.new_voice(o)
    e.set_buffer(v, tone(48000))
    e.set_loop(v, True)
    e.play(v)
wait_until(lambda: all(e.output_stats(o)["callbacks"] > 5 for o in opened))
""",
    "an opening hung in its driver": """
import virtual_drivers as vd
dev = vd.add("Frozen", "wasapi")
e = cvengine.Engine()
e._set_driver_time_limit(0.3)
vd.fault(dev, "open", hang=None)
o = e.open_output_async("Frozen")
assert vd.wait_hanging(dev, "open")
""",
    "an audio callback that never returns": """
import virtual_drivers as vd
vd.add("Held", "wasapi")
e = cvengine.Engine()
e._set_driver_time_limit(0.3)
o = e.open_output(e.devices()[0]["index"])["id"]
v = e.new_voice(o)
e.set_buffer(v, tone(48000))
vd.hold_callback(o)
e.play(v)
wait_until(lambda: vd.callbacks_held() == 1)
""",
    "a thread waiting in a call that released the lock": """
e = cvengine.Engine()
serial = e.device_list_serial()
threading.Thread(target=e.wait_device_list, args=(serial, 1e9), daemon=True).start()
time.sleep(0.2)
""",
    "an engine closed, another left to the exit": """
with cvengine.Engine() as closed:
    closed.open_silent_output()
left = cvengine.Engine()
left.open_silent_output()
""",
    "an engine in a reference cycle": """
class Show:
    pass
show = Show()
show.self = show
show.engine = cvengine.Engine()
show.output = show.engine.open_silent_output()
del show
""",
}

PRELUDE = """
import threading, time
import numpy as np
import cvengine

def tone(frames):
    b = cvengine.Buffer(frames)
    b.append(np.full((frames, 2), 0.1, np.float32))
    b.mark_complete()
    return b

def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "state not reached"
        time.sleep(0.01)
"""


@pytest.mark.parametrize("script", EXIT_STATES.values(), ids=EXIT_STATES.keys())
def test_interpreter_exits_cleanly(script):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        filter(None, [str(HERE), os.environ.get("PYTHONPATH")])))
    done = subprocess.run([sys.executable, "-c", PRELUDE + script], capture_output=True,
                          text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert "Fatal" not in done.stderr and "terminate" not in done.stderr, done.stderr
