"""The shared role for real: an ALSA `file` PCM of the tests' own configuration is a card that
writes what it is given to a file. A show played through the installed PortAudio onto it
equals the offline render, sample for sample."""
import os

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
