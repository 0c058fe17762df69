"""The shared role for real: an ALSA `file` PCM of the tests' own configuration is a card that
writes what it is given to a file. A show played onto it equals the offline render, sample for
sample, while the configuration is edited and the list read again; an opening that hangs holds
up no other PCM; a broken configuration and a PCM that refuses float32 say so."""
import json
import os
import subprocess
import sys

import numpy as np

from helpers import run_child
from test_card_outputs import from_first_sound, offline_render

RECORDING_CONFIG = """
pcm.cvtest_null {{
    type null
}}
pcm.cvtest_rec {{
    type file
    slave.pcm "cvtest_null"
    file "{path}"
    format "raw"
    hint {{ show on description "cvengine test recording card" }}
}}
"""

PLAY_CHILD = """
import time
import cvengine
from helpers import wait_until
from test_card_outputs import random_show
e = cvengine.Engine()
index = next(d["index"] for d in e.devices() if d["name"] == "cvtest_rec")
out = e.open_output(index)["id"]
assert e.suspend_output(out)
keep = random_show(e, out, seed=3)
e.reset_output_stats(out)  # count the reopened stream's rounds only
e.reopen_output(out, index)
assert wait_until(lambda: e.output_stats(out)["callbacks"] * max(1, e.output_stats(out)[
    "last_frames"]) > {frames} * 2, timeout=30)
e.close_output(out)
print("ok")
"""


def test_a_show_played_on_an_alsa_file_card_equals_the_offline_render(tmp_path):
    recording = tmp_path / "played.raw"
    (tmp_path / ".asoundrc").write_text(RECORDING_CONFIG.format(path=recording))
    env = dict(os.environ, HOME=str(tmp_path), JACK_NO_START_SERVER="1")
    frames = 24_000
    assert run_child(PLAY_CHILD.format(frames=frames), env=env).strip() == "ok"
    played = np.fromfile(recording, dtype="<f4").reshape(-1, 2)
    heard = from_first_sound(played)
    assert len(heard) >= frames
    np.testing.assert_array_equal(heard[:frames], offline_render(3, frames))


LATE_PCM = """
pcm.cvtest_late {
    type null
    hint { show on description "cvengine test card plugged in mid-show" }
}
"""

# Plays a show on the recording card; meanwhile a PCM is added to the configuration and the list
# read again, then it is taken out and the list read again.
LIVE_EDIT_CHILD = """
import json, os
import cvengine
from helpers import wait_until
from test_card_outputs import random_show
def configure(text):
    with open(os.path.join(os.environ["HOME"], ".asoundrc"), "w") as f:
        f.write(text)
def listing():
    return {{d["name"]: d["index"] for d in e.devices()}}
def played():
    s = e.output_stats(out)
    return s["callbacks"] * s["last_frames"]
e = cvengine.Engine()
out = e.open_output(listing()["cvtest_rec"])["id"]
assert e.suspend_output(out)
keep = random_show(e, out, seed=5)
e.reset_output_stats(out)
e.reopen_output(out, listing()["cvtest_rec"])
lists, marks, codes = [listing()], [], []
for config in ({with_late!r}, {without_late!r}):
    assert wait_until(lambda: played() > (len(marks) + 1) * 24_000, timeout=30)
    configure(config)
    marks.append(played())
    codes.append(e.update_devices())
    lists.append(listing())
assert wait_until(lambda: played() > marks[-1] + 24_000, timeout=30)
e.close_output(out)
print(json.dumps({{"lists": lists, "marks": marks, "codes": codes}}))
"""


def test_a_pcm_added_mid_show_appears_at_a_refresh_and_the_recording_has_no_gap(tmp_path):
    recording = tmp_path / "played.raw"
    config = RECORDING_CONFIG.format(path=recording)
    (tmp_path / ".asoundrc").write_text(config)
    env = dict(os.environ, HOME=str(tmp_path), JACK_NO_START_SERVER="1")
    code = LIVE_EDIT_CHILD.format(with_late=config + LATE_PCM, without_late=config)
    outcome = json.loads(run_child(code, env=env))
    before, added, removed = outcome["lists"]
    assert outcome["codes"] == [0, 0]
    print("device lists:", before, added, removed)
    assert set(before) == {"cvtest_null", "cvtest_rec"}
    assert added == dict(before, cvtest_late=max(before.values()) + 1)
    assert removed == before

    # Sample for sample across both refreshes: nothing lost, nothing repeated.
    frames = outcome["marks"][-1] + 12_000
    heard = from_first_sound(np.fromfile(recording, dtype="<f4").reshape(-1, 2))
    assert len(heard) >= frames
    np.testing.assert_array_equal(heard[:frames], offline_render(5, frames))


REFUSALS_CHILD = """
import json, os
import cvengine
def configure(text):
    with open(os.path.join(os.environ["HOME"], ".asoundrc"), "w") as f:
        f.write(text)
def attempt(call):
    try:
        call()
        return "ok"
    except RuntimeError as err:
        return str(err)
def open_and_close(name):
    r = e.open_output(next(d["index"] for d in e.devices() if d["name"] == name))
    e.close_output(r["id"])
seen = {{}}
configure("pcm.cvtest_broken {{\\n")
seen["engine with the configuration broken"] = [d["name"] for d in cvengine.Engine().devices()]
configure({config!r})
e = cvengine.Engine()
seen["integer samples only"] = attempt(lambda: open_and_close("cvtest_s16"))
names = sorted(d["name"] for d in e.devices())
configure("pcm.cvtest_broken {{\\n")
seen["refresh"] = e.update_devices()
seen["kept"] = sorted(d["name"] for d in e.devices()) == names
seen["open with the configuration broken"] = attempt(lambda: open_and_close("cvtest_null"))
configure({config!r})
seen["mended"] = e.update_devices()
seen["open once mended"] = attempt(lambda: open_and_close("cvtest_null"))
print(json.dumps(seen))
"""

S16_CONFIG = """
pcm.cvtest_null {
    type null
}
pcm.cvtest_s16 {
    type linear
    slave { pcm "cvtest_null" format S16_LE }
}
"""


def test_a_broken_configuration_and_a_pcm_without_float32_say_so(tmp_path):
    (tmp_path / ".asoundrc").write_text(S16_CONFIG)
    env = dict(os.environ, HOME=str(tmp_path), JACK_NO_START_SERVER="1")
    seen = json.loads(run_child(REFUSALS_CHILD.format(config=S16_CONFIG), env=env))
    assert seen == {
        "integer samples only": "opening: Sample format not supported",
        "refresh": -9999,  # paUnanticipatedHostError
        "kept": True,
        "open with the configuration broken": "opening: Unanticipated host error",
        "engine with the configuration broken": [],  # built, with no ALSA device
        "mended": 0,
        "open once mended": "ok",
    }


# A `file` PCM whose file is a FIFO: its opening blocks until a reader opens the FIFO.
HUNG_OPEN_CHILD = """
import json, os, threading, time
import cvengine
from helpers import wait_until
fifo = os.path.join(os.environ["HOME"], "card.fifo")
e = cvengine.Engine()
e._set_driver_time_limit(1.0)
index = {{d["name"]: d["index"] for d in e.devices()}}
seen = {{}}
t0 = time.monotonic()
try:
    e.open_output(index["cvtest_fifo"])
except RuntimeError as err:
    seen["hung"] = str(err)
seen["gave up after"] = time.monotonic() - t0
seen["stuck"] = e.driver_stuck()
# Another PCM opens, plays and closes while that opening still hangs.
t0 = time.monotonic()
out = e.open_output(index["cvtest_null"])["id"]
assert wait_until(lambda: e.output_stats(out)["callbacks"] > 5, timeout=30)
e.close_output(out)
seen["other took"] = time.monotonic() - t0
seen["still stuck"] = e.driver_stuck()
# A reader comes: the hung opening returns, and the stream it opened late is closed.
reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
draining = True
def drain():
    while draining:
        try:
            if not os.read(reader, 65536):
                time.sleep(0.001)
        except BlockingIOError:
            time.sleep(0.001)
drainer = threading.Thread(target=drain)
drainer.start()
seen["recovered"] = wait_until(lambda: not e.driver_stuck(), timeout=30)
out = e.open_output(index["cvtest_fifo"])["id"]
seen["plays"] = wait_until(lambda: e.output_stats(out)["callbacks"] > 5, timeout=30)
e.close()
draining = False
drainer.join()
os.close(reader)
print(json.dumps(seen))
"""


def test_an_alsa_opening_that_hangs_holds_up_no_other_pcm(tmp_path):
    fifo = tmp_path / "card.fifo"
    os.mkfifo(fifo)
    (tmp_path / ".asoundrc").write_text(f"""
pcm.cvtest_null {{
    type null
}}
pcm.cvtest_fifo {{
    type file
    slave.pcm "cvtest_null"
    file "{fifo}"
    format "raw"
}}
""")
    env = dict(os.environ, HOME=str(tmp_path), JACK_NO_START_SERVER="1")
    seen = json.loads(run_child(HUNG_OPEN_CHILD.format(), env=env))
    print("hung opening:", seen)
    assert seen["hung"] == "opening: audio driver stuck (not responding for over 1.0 s)"
    assert seen["stuck"] and seen["still stuck"]
    assert seen["other took"] < 1.0  # well inside the limit the hung one was given
    assert seen["recovered"] and seen["plays"]


# A JACK show while ALSA's configuration does not read: the engine starts with no ALSA device and
# says why, the show plays on through a restart, a refresh keeps the empty list, and the ALSA
# devices come back once the configuration is mended.
BROKEN_BESIDE_JACK_CHILD = """
import json, os
import cvengine
from helpers import wait_until
def configure(text):
    with open(os.path.join(os.environ["HOME"], ".asoundrc"), "w") as f:
        f.write(text)
configure("pcm.cvtest_broken {{\\n")
seen = {{}}
e = cvengine.Engine()
seen["alsa"] = [d["name"] for d in e.devices("alsa")]
seen["why"] = e.device_list_error("alsa")
seen["jack why"] = e.device_list_error("jack")
system = next(d["index"] for d in e.devices("jack") if d["name"] == "system")
out = e.open_output(system, api="jack")["id"]
def plays():
    n = e.output_stats(out)["callbacks"]
    return wait_until(lambda: e.output_stats(out)["callbacks"] > n + 10, timeout=10)
seen["plays"] = plays()
seen["restarted"] = e.restart_portaudio_async()
wait_until(lambda: e.portaudio_state() != "reopening", timeout=10)
seen["state"] = e.portaudio_state()
seen["result"] = list(e.restart_result()[:2])
e.reopen_output(out, system)
seen["plays again"] = plays()
seen["refresh"] = e.update_devices()
seen["alsa after refresh"] = [d["name"] for d in e.devices("alsa")]
configure({config!r})
seen["mended"] = e.update_devices()
seen["alsa mended"] = [d["name"] for d in e.devices("alsa")]
seen["why mended"] = e.device_list_error("alsa")
e.close()
print(json.dumps(seen))
"""


def test_a_broken_alsa_configuration_takes_nothing_from_a_jack_show(jack_server, tmp_path):
    from conftest import ALSA_CONFIG

    env = dict(os.environ, HOME=str(tmp_path))
    seen = json.loads(run_child(BROKEN_BESIDE_JACK_CHILD.format(config=ALSA_CONFIG), env=env))
    why = seen.pop("why")
    assert str(tmp_path / ".asoundrc") in why and why.startswith("ALSA configuration: "), why
    assert seen == {
        "alsa": [], "jack why": "", "plays": True,
        "restarted": True, "state": "ready", "result": [True, ""], "plays again": True,
        "refresh": -9999, "alsa after refresh": [],  # paUnanticipatedHostError, list unchanged
        "mended": 0, "alsa mended": ["cvtest_null", "cvtest_file"], "why mended": "",
    }

    # The broken file is named where a user looks first.
    (tmp_path / ".asoundrc").write_text("pcm.cvtest_broken {\n")
    shown = subprocess.run([sys.executable, "-m", "cvengine"], env=env, capture_output=True,
                           text=True, timeout=60)
    assert shown.returncode == 0, shown.stderr
    assert f"not read: {why}" in shown.stdout, shown.stdout
