"""libjack is loaded when the module is imported, not linked: a machine without it imports the
module, lists its ALSA devices and no JACK device, and `python -m cvengine` says what to
install. The machine without it is a child process in a mount namespace of its own, where an
empty file covers the library (the machine itself is not touched)."""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import cvengine
from conftest import ALSA_CONFIG

pytestmark = pytest.mark.skipif(shutil.which("unshare") is None, reason="no unshare command")


def hiding(target, empty):
    """The command prefix that runs a program with `target` covered by the file `empty`, or
    None when this machine does not let the tests make a mount namespace."""
    user = [] if os.geteuid() == 0 else ["-r"]  # a user namespace of its own when not root
    prefix = ["unshare", *user, "-m", "sh", "-c",
              f'mount --bind "{empty}" "{target}" && exec "$@"', "hide"]
    try:
        done = subprocess.run(prefix + ["true"], capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        return None
    return prefix if done.returncode == 0 else None


@pytest.fixture
def without_libjack(tmp_path):
    found = cvengine.jack_library()
    if found is None:
        pytest.skip("this machine has no libjack to hide")
    empty = tmp_path / "no_libjack"
    empty.write_bytes(b"")
    prefix = hiding(os.path.realpath(found), empty)
    if prefix is None:
        pytest.skip("no mount namespace allowed here (unshare -m failed)")
    home = tmp_path / "home"
    home.mkdir()
    (home / ".asoundrc").write_text(ALSA_CONFIG)
    env = dict(os.environ, HOME=str(home))

    def run(*args):
        done = subprocess.run(prefix + [sys.executable, *args], capture_output=True, text=True,
                              timeout=60, env=env)
        assert done.returncode == 0, f"the child without libjack failed:\n{done.stderr}"
        return done.stdout
    return run


def test_without_libjack_the_module_imports_and_lists_alsa_only(jack_server, without_libjack):
    # The JACK server runs: with libjack its device would be listed (the fixture saw it).
    out = without_libjack("-c", textwrap.dedent("""
        import cvengine
        print("library:", cvengine.jack_library())
        with cvengine.Engine() as e:
            print("jack:", [d["name"] for d in e.devices("jack")])
            alsa = [d for d in e.devices("alsa") if d["name"] == "cvtest_null"]
            print("alsa:", [d["name"] for d in alsa])
            out = e.open_output(alsa[0]["index"], api="alsa")["id"]
            print("alive:", e.output_alive(out))
    """))
    assert out.splitlines() == ["library: None", "jack: []", "alsa: ['cvtest_null']",
                                "alive: True"]


def test_python_dash_m_names_the_packages_that_bring_libjack(jack_server, without_libjack):
    out = without_libjack("-m", "cvengine")
    assert ("JACK library: none found (libjack.so.0), so the professional role lists no device: "
            "install the sound server's (pipewire-jack) or JACK's own (libjack-jackd2-0)") in out
    assert 'professional role (ASIO), open_output(..., api="jack"): 0 device(s)' in out
    assert "cvtest_null" in out
