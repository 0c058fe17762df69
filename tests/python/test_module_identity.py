"""What the module looks like to Python: identity, constants, build marker, version check."""
import re
import subprocess
import shutil
from pathlib import Path

import pytest

import cvengine

CONSTANTS = [
    ("MAX_VOICES", 4096), ("VOICE_BYTES", 270), ("MAX_OUTPUTS", 64),
    ("EV_ENDED", 1), ("EV_FADE_DONE", 2), ("EV_GOTO", 3), ("EV_STARTED_BY_GOTO", 4),
    ("R_NONE", 0), ("R_STOP", 1), ("R_PAUSE", 2), ("R_GOTO", 3), ("R_END", 4),
    ("VF_ACTIVE", 1), ("VF_FADING_OUT", 2), ("VF_STARVED", 4), ("VF_GOTO_FIRED", 8),
    ("VF_GOTO_FADING", 16), ("VF_HOLDING", 32), ("VF_LOOP_ON", 64), ("VF_PAUSED", 128),
    ("BLOCK_FRAMES", 32768),
]

MODULE_FILE = Path(cvengine.__file__)


def test_doc_and_classes():
    assert cvengine.__doc__ == "Corvane native audio engine (WASAPI)"
    assert isinstance(cvengine.Buffer, type) and isinstance(cvengine.Engine, type)


@pytest.mark.parametrize("name,value", CONSTANTS)
def test_constant_values(name, value):
    v = getattr(cvengine, name)
    assert type(v) is int and v == value


def test_constants_are_registered_in_table_order():
    names = [n for n in vars(cvengine) if not n.startswith("_")]
    table = [n for n, _ in CONSTANTS[:2]] + ["ENGINE_BYTES"] + [n for n, _ in CONSTANTS[2:]]
    positions = [names.index(n) for n in table + ["HAS_ASIO", "portaudio_version", "BUILD_INFO"]]
    assert positions == sorted(positions)
    assert names.index("Buffer") < names.index("Engine") < names.index("set_crash_log")
    assert names.index("set_crash_log") < names.index("MAX_VOICES")


def test_has_asio_and_patch_flags():
    assert cvengine.HAS_ASIO is True
    assert cvengine.PORTAUDIO_PATCHED is True
    assert cvengine.WASAPI_DEFAULT_PATCHED is True


def test_build_identity_fields_match_the_marker():
    info = cvengine.BUILD_INFO
    m = re.fullmatch(r"CVBUILD1;commit=([0-9a-f]{7});dirty=([01]);time=([^;]+);END", info)
    assert m, info
    assert cvengine.BUILD_COMMIT == m.group(1)
    assert cvengine.BUILD_DIRTY is (m.group(2) == "1")
    assert cvengine.BUILD_TIME == m.group(3)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d", cvengine.BUILD_TIME)


def test_marker_is_stored_whole_in_the_file():
    data = MODULE_FILE.read_bytes()
    found = [m.start() for m in re.finditer(rb"CVBUILD1;", data)]
    assert len(found) == 1
    start = found[0]
    end = data.index(b";END", start) + 4
    assert data[start:end].decode() == cvengine.BUILD_INFO


def test_shared_state_key_carries_the_product_tag():
    data = MODULE_FILE.read_bytes()
    assert re.search(rb"__pybind11_internals_v5_[A-Za-z0-9_]*corvane[A-Za-z0-9_]*__", data)
    assert re.search(rb"__pybind11_module_local_v5_[A-Za-z0-9_]*corvane[A-Za-z0-9_]*__", data)


def test_portaudio_version_is_the_host_layers_own_text():
    # No PortAudio library is linked: the host layer offers PortAudio's calls and says so itself.
    assert cvengine.portaudio_version() == "PortAudio V19.7.0-devel, revision unknown"


def _other_python(version):
    exe = shutil.which(f"python{version}")
    for cand in [exe] + sorted(Path.home().glob(f".pyenv/versions/{version}*/bin/python{version}")):
        if cand and subprocess.run([str(cand), "-c", "pass"], capture_output=True).returncode == 0:
            return str(cand)
    return None


def test_other_interpreter_gets_the_version_mismatch():
    # 3.11 can load the file far enough to run the module's own check.
    version = "3.11"
    exe = _other_python(version)
    if exe is None:
        pytest.skip(f"no python{version} on this machine")
    code = (
        "import importlib.machinery, importlib.util, sys\n"
        f"loader = importlib.machinery.ExtensionFileLoader('cvengine', {str(MODULE_FILE)!r})\n"
        "found = importlib.util.spec_from_loader('cvengine', loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(found)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([exe, "-c", code], capture_output=True, text=True, timeout=60)
    full = subprocess.run([exe, "-c", "import sys; print(sys.version)"],
                          capture_output=True, text=True).stdout.strip()
    assert out.stdout.strip() == (
        "Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {full}."
    )
