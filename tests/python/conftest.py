import atexit
import gc
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import cvengine
import virtual_drivers as vd
from helpers import terminate, wait_until

# Every test, and every process a test starts, sees only the audio devices the tests set up,
# nothing of the machine's: ALSA reads the tests' own configuration (no PCM, card or sound
# server's plug-in of the machine), HOME starts as an empty folder (so ~/.asoundrc is a test's
# only when a test writes one), and the JACK server is one no machine runs until a test names
# its own.
os.environ["ALSA_CONFIG_PATH"] = str(Path(__file__).resolve().parent.parent / "alsa" / "alsa.conf")
os.environ["HOME"] = tempfile.mkdtemp(prefix="cvengine-home-")
atexit.register(shutil.rmtree, os.environ["HOME"], ignore_errors=True)
os.environ["JACK_DEFAULT_SERVER"] = "cvengine_no_server"
os.environ["JACK_NO_START_SERVER"] = "1"

# A run started in the background by a shell without job control inherits Ctrl-C ignored, and
# so would every program the tests start and then stop with Ctrl-C (the cue player).
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

JACK_SERVER = "cvengine_py_test"  # fixed: jackd frees a name only when it is used again

# PCMs for a test home's .asoundrc: a null card, and a card that records what it plays.
ALSA_CONFIG = """
pcm.cvtest_null {
    type null
    hint { show on description "cvengine test null" }
}
pcm.cvtest_file {
    type file
    slave.pcm "cvtest_null"
    file "/dev/null"
    format "raw"
    hint { show on description "cvengine test file over null" }
}
"""


@pytest.fixture
def engine():
    """A fresh engine, closed (with every output) when the test ends."""
    e = cvengine.Engine()
    yield e
    del e
    gc.collect()


@pytest.fixture
def offline(engine):
    """An offline stereo output at 48 kHz."""
    return engine.open_offline_output(48000.0, 2)


@pytest.fixture
def drivers():
    """The virtual drivers, empty before and after the test (releasing any hang it left)."""
    vd.reset()
    yield vd
    vd.reset()


@pytest.fixture
def jack_env(monkeypatch):
    """Point JACK clients at the test's server name and never let them start one."""
    monkeypatch.setenv("JACK_DEFAULT_SERVER", JACK_SERVER)
    monkeypatch.setenv("JACK_NO_START_SERVER", "1")
    gc.collect()  # no engine of an earlier test may keep PortAudio initialised


def start_jack_server():
    """The tests' JACK server (dummy backend, 48 kHz, 256-frame periods), started, not waited
    for; the caller stops it. It ends with the test process: a run that is killed never leaves a
    server behind to hold the name."""
    with_parent = ["setpriv", "--pdeathsig", "TERM"] if shutil.which("setpriv") else []
    return subprocess.Popen(with_parent + ["jackd", "-n", JACK_SERVER, "--no-realtime",
                                           "-d", "dummy", "-r", "48000", "-p", "256"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def jack_answers(name=JACK_SERVER):
    """Whether the JACK server `name` answers, asked by a process of its own (jack_lsp), so the
    test process never becomes a client of a server it does not use."""
    try:
        return subprocess.run(["jack_lsp", "-s", name], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=5).returncode == 0
    except subprocess.TimeoutExpired:  # frozen
        return False


@pytest.fixture
def jack_server(jack_env):
    """A JACK server with the dummy backend at 48 kHz, 256-frame periods; stopped afterwards."""
    if shutil.which("jackd") is None:
        pytest.skip("jackd is not installed")
    # A server of the name that a killed test left goes within seconds; one that stays is
    # another run's, and ours would exit at once.
    assert wait_until(lambda: not jack_answers(), timeout=10.0, step=0.2), \
        f"a jackd named {JACK_SERVER} already runs (another run, or left over?)"
    def listed():
        e = cvengine.Engine()
        try:
            return bool(e.devices("asio"))
        finally:
            del e
            gc.collect()

    # A server of the name that was killed, or is still leaving, makes the new one exit at
    # once with no other sign: it is started again until one stays, within the 20 s.
    deadline = time.monotonic() + 20.0
    proc = start_jack_server()
    try:
        while True:
            left = deadline - time.monotonic()
            assert left > 0, "jackd does not answer within 20 s"
            if wait_until(lambda: proc.poll() is not None or listed(), timeout=left, step=0.1) \
                    and proc.poll() is None:
                break
            assert proc.poll() is not None, "jackd does not answer within 20 s"
            time.sleep(0.2)
            proc = start_jack_server()
        yield proc
    finally:
        gc.collect()  # engines go before the server
        terminate(proc)
