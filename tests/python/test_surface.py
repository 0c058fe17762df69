"""The whole Python surface against one table: every entry in registration order, its
signature as the binding stores it, its parameter names and defaults, and what its docstring
says about the interpreter lock. Also help() texts, the stubs and docs/api.md."""
import ast
import re
import subprocess
import sys
from pathlib import Path

import pytest

import cvengine

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "module" / "python" / "cvengine.pyi"

# Entries still being bound: their rows are skipped until they exist.
PENDING: set[str] = set()

HELD, RELEASED, PARTLY = "held", "released", "partly"

# (name, kind, parameters as help() shows them, result, lock). Positional-only parameters
# have no name: they show as arg0, arg1, ...
BUFFER = [
    ("__init__", "constructor", "expected_frames: int = 0", "None", HELD),
    ("append", "method", "samples: numpy.ndarray[numpy.float32], /", "None", RELEASED),
    # Both wait without the lock only for an append under way on another thread, which would
    # otherwise need the lock back to finish.
    ("mark_complete", "method", "", "None", PARTLY),
    ("discard", "method", "", "None", PARTLY),
    ("frames", "property", "", "int", HELD),
    ("complete", "property", "", "bool", HELD),
    ("nbytes", "property", "", "int", HELD),
    ("__len__", "method", "", "int", HELD),
    ("__getitem__", "method", "arg0: slice", "bytes", PARTLY),
]
BUFFER_SIGS = ["({%}, {int}) -> None", "({%}, {numpy.ndarray[numpy.float32]}) -> None",
               "({%}) -> None", "({%}) -> None", "({%}) -> int", "({%}) -> bool",
               "({%}) -> int", "({%}) -> int", "({%}, {slice}) -> bytes"]

ENGINE = [
    ("__init__", "constructor", "", "None", RELEASED),
    ("rounds_stuck", "method", "", "bool", HELD),
    ("kept_voices", "method", "", "int", HELD),
    ("devices", "method", "api: str = 'wasapi'", "list", HELD),
    ("update_devices", "method", "", "int", RELEASED),
    ("update_devices_async", "method", "", "bool", HELD),
    ("device_list_serial", "method", "", "int", HELD),
    ("wait_device_list", "method", "serial: int, timeout: float", "bool", RELEASED),
    ("open_output", "method", "device: int, exclusive: bool = False, suggested_latency: float = "
     "0.01, frames_per_buffer: int = 0, sample_rate: float = 48000.0, api: str = 'wasapi', "
     "channels: int = 2, name: str = ''", "dict", RELEASED),
    ("open_output_async", "method", "name: str, exclusive: bool = False, suggested_latency: "
     "float = 0.01, frames_per_buffer: int = 0, sample_rate: float = 48000.0", "int", HELD),
    ("opening", "method", "arg0: int", "bool", HELD),
    ("opening_queued", "method", "arg0: int", "bool", HELD),
    ("requeued_opens", "method", "", "int", HELD),
    ("spare_driver_threads", "method", "", "int", HELD),
    ("open_silent_output", "method", "sample_rate: float = 48000.0", "int", HELD),
    ("open_offline_output", "method", "sample_rate: float = 48000.0, channels: int = 2", "int",
     HELD),
    ("close_output", "method", "arg0: int", "None", RELEASED),
    ("reopen_output", "method", "output: int, device: int, exclusive: bool = False, "
     "suggested_latency: float = 0.01, frames_per_buffer: int = 0, name: str = ''", "dict",
     RELEASED),
    ("reopen_output_async", "method", "output: int, device: int, exclusive: bool = False, "
     "suggested_latency: float = 0.01, frames_per_buffer: int = 0, name: str = '', reread: "
     "bool = False, unique: bool = False", "bool", HELD),
    ("reopen_result", "method", "arg0: int", "object", HELD),
    ("suspend_output", "method", "arg0: int", "bool", RELEASED),
    ("output_alive", "method", "arg0: int", "bool", HELD),
    ("asio_details", "method", "arg0: int", "dict", HELD),
    ("asio_current_rate", "method", "arg0: int", "float", RELEASED),
    ("show_asio_panel", "method", "device: int, hwnd: int = 0", "bool", RELEASED),
    ("driver_stuck", "method", "", "bool", HELD),
    ("init_seconds", "property", "", "float", HELD),
    ("restart_portaudio_async", "method", "", "bool", RELEASED),
    ("restart_result", "method", "", "object", HELD),
    ("portaudio_state", "method", "", "str", HELD),
    ("portaudio_ready", "method", "", "bool", HELD),
    ("driver_time_limit", "property", "", "float", HELD),
    ("_set_driver_time_limit", "method", "arg0: float", "None", HELD),
    ("output_ticks", "method", "arg0: int", "int", HELD),
    ("output_frame", "method", "arg0: int", "int", HELD),
    ("render", "method", "output: int, frames: int", "numpy.ndarray[numpy.float32]", HELD),
    ("output_stats", "method", "arg0: int", "dict", HELD),
    ("reset_output_stats", "method", "arg0: int", "None", HELD),
    ("late_events", "method", "arg0: int", "list", HELD),
    ("latency_records", "method", "output: int, /, frames: bool = False", "list", HELD),
    ("set_master_gain", "method", "arg0: float", "None", HELD),
    ("master_gain", "method", "", "float", HELD),
    ("set_output_gain", "method", "output: int, gain: float, ramp: int = 0", "None", HELD),
    ("output_gain", "method", "arg0: int", "float", HELD),
    ("output_levels", "method", "arg0: int", "tuple", HELD),
    ("new_voice", "method", "output: int, pair: int = 0", "int", HELD),
    ("free_voice", "method", "arg0: int", "None", HELD),
    ("set_buffer", "method", "voice: int, buffer: cvengine.Buffer, keep: bool = False", "None",
     HELD),
    ("set_loop", "method", "voice: int, enabled: bool, start: int = 0, end: int = -1", "bool",
     HELD),
    ("set_position", "method", "arg0: int, arg1: int", "bool", HELD),
    ("hold_until", "method", "arg0: int, arg1: int", "bool", HELD),
    ("set_fades", "method", "voice: int, start_frames: int, stop_frames: int", "bool", HELD),
    ("play", "method", "voice: int, seq: int = 0, goto_rem: int = -1, goto_total: int = 0, "
     "stop_all_total: int = -1, at_frame: int = -1", "bool", HELD),
    ("stop_all_total", "method", "", "int", HELD),
    ("voice_fade", "method", "arg0: int", "tuple", HELD),
    ("stop", "method", "voice: int, fade: int = -1, urgent: bool = False, at_frame: int = -1",
     "bool", HELD),
    ("pause", "method", "voice: int, fade: int = -1", "bool", HELD),
    ("cancel_fade", "method", "arg0: int", "bool", HELD),
    ("set_gain", "method", "voice: int, gain: float, ramp: int = 0", "bool", HELD),
    ("set_mono", "method", "arg0: int, arg1: bool", "bool", HELD),
    ("set_go_to", "method", "voice: int, armed: bool, marker: int = -1, target: int = -1, "
     "fade: int = 0, target_gen: int = 0", "bool", HELD),
    ("stop_all", "method", "output: int = -1, fade: int = -1", "bool", HELD),
    ("stop_all_state", "method", "arg0: int", "tuple", HELD),
    ("voice_state", "method", "arg0: int", "tuple", HELD),
    ("poll_events", "method", "", "list", HELD),
    ("pending_reclaims", "method", "", "int", HELD),
    ("collect", "method", "", "None", HELD),
    ("start_fast_lane", "method", "arg0: int", "None", PARTLY),
    ("stop_fast_lane", "method", "", "None", RELEASED),
    ("fast_lane_received", "method", "", "int", HELD),
    ("voices_in_use", "method", "", "int", HELD),
    ("voice_generation", "method", "arg0: int", "int", HELD),
    ("_set_voice_limit", "method", "arg0: int", "None", HELD),
    ("now", "static", "", "float", HELD),
]
ENGINE_SIGS = [
    "({%}) -> None", "({%}) -> bool", "({%}) -> int", "({%}, {str}) -> list", "({%}) -> int",
    "({%}) -> bool", "({%}) -> int", "({%}, {int}, {float}) -> bool",
    "({%}, {int}, {bool}, {float}, {int}, {float}, {str}, {int}, {str}) -> dict",
    "({%}, {str}, {bool}, {float}, {int}, {float}) -> int", "({%}, {int}) -> bool",
    "({%}, {int}) -> bool", "({%}) -> int", "({%}) -> int", "({%}, {float}) -> int",
    "({%}, {float}, {int}) -> int", "({%}, {int}) -> None",
    "({%}, {int}, {int}, {bool}, {float}, {int}, {str}) -> dict",
    "({%}, {int}, {int}, {bool}, {float}, {int}, {str}, {bool}, {bool}) -> bool",
    "({%}, {int}) -> object", "({%}, {int}) -> bool", "({%}, {int}) -> bool",
    "({%}, {int}) -> dict", "({%}, {int}) -> float", "({%}, {int}, {int}) -> bool",
    "({%}) -> bool", "({%}) -> float", "({%}) -> bool", "({%}) -> object", "({%}) -> str",
    "({%}) -> bool", "({%}) -> float", "({%}, {float}) -> None", "({%}, {int}) -> int",
    "({%}, {int}) -> int", "({%}, {int}, {int}) -> numpy.ndarray[numpy.float32]",
    "({%}, {int}) -> dict", "({%}, {int}) -> None", "({%}, {int}) -> list",
    "({%}, {int}, {bool}) -> list", "({%}, {float}) -> None", "({%}) -> float",
    "({%}, {int}, {float}, {int}) -> None", "({%}, {int}) -> float", "({%}, {int}) -> tuple",
    "({%}, {int}, {int}) -> int",
    "({%}, {int}) -> None", "({%}, {int}, {%}, {bool}) -> None",
    "({%}, {int}, {bool}, {int}, {int}) -> bool", "({%}, {int}, {int}) -> bool",
    "({%}, {int}, {int}) -> bool", "({%}, {int}, {int}, {int}) -> bool",
    "({%}, {int}, {int}, {int}, {int}, {int}, {int}) -> bool", "({%}) -> int",
    "({%}, {int}) -> tuple", "({%}, {int}, {int}, {bool}, {int}) -> bool", "({%}, {int}, {int}) -> bool",
    "({%}, {int}) -> bool", "({%}, {int}, {float}, {int}) -> bool",
    "({%}, {int}, {bool}) -> bool", "({%}, {int}, {bool}, {int}, {int}, {int}, {int}) -> bool",
    "({%}, {int}, {int}) -> bool", "({%}, {int}) -> tuple", "({%}, {int}) -> tuple",
    "({%}) -> list", "({%}) -> int", "({%}) -> None", "({%}, {int}) -> None", "({%}) -> None",
    "({%}) -> int", "({%}) -> int", "({%}, {int}) -> int", "({%}, {int}) -> None",
    "() -> float",
]

# Beyond the Part's own entries, after them: why a role lists no device, closing before release,
# and the reprs.
ENGINE_EXTRAS = [
    ("device_list_error", "method", "api: str = 'wasapi'", "str", HELD),
    ("close", "method", "", "None", RELEASED),
    ("__enter__", "method", "", "cvengine.Engine", HELD),
    ("__exit__", "method", "exc_type: object, exc_value: object, traceback: object", "None",
     RELEASED),
    ("__repr__", "method", "", "str", HELD),
]
BUFFER_EXTRAS = [("__repr__", "method", "", "str", HELD)]

MODULE_FUNCTIONS = [
    ("set_crash_log", "path: str, every_crash: bool = True", "None", "({str}, {bool}) -> None"),
    ("portaudio_version", "", "str", "() -> str"),
    ("jack_library", "", "Optional[str]", "() -> Optional[str]"),
]


def rows(cls, table, sigs=None):
    sigs = sigs or [None] * len(table)
    return [pytest.param(cls, *row, sig, id=f"{cls.__name__}.{row[0]}",
                         marks=[pytest.mark.skip("being bound")] if row[0] in PENDING else [])
            for row, sig in zip(table, sigs, strict=True)]


ALL_ROWS = (rows(cvengine.Buffer, BUFFER, BUFFER_SIGS) + rows(cvengine.Buffer, BUFFER_EXTRAS)
            + rows(cvengine.Engine, ENGINE, ENGINE_SIGS) + rows(cvengine.Engine, ENGINE_EXTRAS))


def function_doc(cls, name, kind):
    entry = cls.__dict__[name]
    if kind == "property":
        return entry.fget.__doc__, entry.__doc__
    doc = getattr(cls, name).__doc__
    first, _, text = doc.partition("\n")
    return first + "\n", text.strip()


def signature_text(signature_line, cls):
    """The binding's stored signature text of a help() line: types only, the class as {%}."""
    params, result = re.fullmatch(r"[\w]*\((.*)\) -> (.+)\n", signature_line).groups()
    types = []
    for param in filter(None, params.split(", ")):
        if param == "/":  # the end of the positional-only parameters
            continue
        kind = param.split(": ", 1)[1].split(" = ")[0]
        types.append("{%}" if kind.startswith("cvengine.") else "{" + kind + "}")
    return f"({', '.join(types)}) -> {result}"


def lock_statement(text):
    """The closing statement on the interpreter lock, which every docstring ends with."""
    assert text.count("Interpreter lock: ") == 1, text
    said = text.split("Interpreter lock: ")[1]
    assert text.endswith(said) and said.endswith("."), text
    return " ".join(said.split())


@pytest.mark.parametrize("cls,name,kind,params,result,lock,sig", ALL_ROWS)
def test_entry(cls, name, kind, params, result, lock, sig):
    signature_line, text = function_doc(cls, name, kind)
    self_param = "" if kind == "static" else f"{'arg0' if kind == 'property' else 'self'}: " \
        f"cvengine.{cls.__name__}"
    listed = ", ".join(filter(None, [self_param, params]))
    shown_name = "" if kind == "property" else name
    assert signature_line == f"{shown_name}({listed}) -> {result}\n"
    if sig is not None:
        assert signature_text(signature_line, cls) == sig
    assert isinstance(cls.__dict__[name], property) == (kind == "property")
    assert isinstance(cls.__dict__[name], staticmethod) == (kind == "static")
    # A sentence on what it does, then the lock statement.
    said = lock_statement(text)
    assert len(text) - len(said) > 40
    expected = {HELD: "held", RELEASED: "released", PARTLY: "held, except"}[lock]
    assert said.startswith(expected) and (lock == PARTLY or "except" not in said), said


def test_registration_order():
    def order(cls, tables):
        names = [n for n in cls.__dict__ if n in {row[0] for t in tables for row in t}]
        expected = [row[0] for t in tables for row in t if row[0] in cls.__dict__]
        return names, expected

    for cls, tables in [(cvengine.Buffer, [BUFFER, BUFFER_EXTRAS]),
                        (cvengine.Engine, [ENGINE, ENGINE_EXTRAS])]:
        names, expected = order(cls, tables)
        assert names == expected
    # Nothing public beyond the table (pybind11's own attributes aside).
    known = {row[0] for t in (ENGINE, ENGINE_EXTRAS) for row in t}
    assert {n for n in cvengine.Engine.__dict__
            if not n.startswith(("__", "_pybind11"))} <= known


def test_no_entry_is_missing_but_the_ones_being_bound():
    missing = {row[0] for row in ENGINE if row[0] not in cvengine.Engine.__dict__}
    assert missing <= PENDING


@pytest.mark.parametrize("name,params,result,sig", MODULE_FUNCTIONS)
def test_module_function(name, params, result, sig):
    first, _, text = getattr(cvengine, name).__doc__.partition("\n")
    assert first == f"{name}({params}) -> {result}"
    assert signature_text(first + "\n", None) == sig
    assert text.strip()


def test_help_shows_units_events_and_what_append_expects():
    engine_help = cvengine.Engine.__doc__ or ""
    assert "Builds" not in engine_help  # the class itself has no docstring of its own
    append = cvengine.Buffer.append.__doc__
    for phrase in ["float32", "(n, 2)", "[-1, 1]", "int16", "32768", "mono", "sample rate"]:
        assert phrase in append, phrase
    events = cvengine.Engine.poll_events.__doc__
    assert "(output, voice, kind, value, seq, generation)" in events
    assert "frames" in cvengine.Engine.stop.__doc__
    for name in ["marker", "target", "fade", "target_gen"]:
        assert name in cvengine.Engine.set_go_to.__doc__


def test_version_and_reprs():
    assert re.fullmatch(r"\d+\.\d+\.\d+", cvengine.__version__)
    b = cvengine.Buffer()
    assert repr(b) == "<cvengine.Buffer frames=0 loading nbytes=0>"
    e = cvengine.Engine()
    out = e.open_offline_output()
    e.new_voice(out)
    assert repr(e) == "<cvengine.Engine outputs=1 voices=1 portaudio=ready>"
    e.close()
    assert repr(e) == "<cvengine.Engine closed>"


def test_python_dash_m_prints_build_portaudio_and_each_role():
    done = subprocess.run([sys.executable, "-m", "cvengine"], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith(f"cvengine {cvengine.__version__}  commit {cvengine.BUILD_COMMIT}")
    assert f"build marker: {cvengine.BUILD_INFO}" in lines
    assert f"PortAudio: {cvengine.portaudio_version()}" in lines
    roles = [line for line in lines if "device(s)" in line]
    assert [r.split(",")[0] for r in roles] == ["professional role (ASIO)", "shared role (WASAPI)"]
    assert ['api="jack"' in roles[0], 'api="alsa"' in roles[1]] == [True, True]


# --- stubs ------------------------------------------------------------------------------

def stub_classes():
    tree = ast.parse(STUB.read_text())
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    functions = [node.name for node in tree.body if isinstance(node, ast.FunctionDef)]
    return classes, functions


@pytest.mark.parametrize("cls,table", [("Buffer", BUFFER), ("Engine", ENGINE)])
def test_stubs_hold_every_entry_in_order_with_positional_only_names(cls, table):
    classes, _ = stub_classes()
    defs = [n for n in classes[cls].body if isinstance(n, ast.FunctionDef)]
    # The overloads of one entry (typing.overload) stand together and count once.
    names = [d.name for i, d in enumerate(defs) if d.name in {row[0] for row in table}
             and (i == 0 or defs[i - 1].name != d.name)]
    assert names == [row[0] for row in table]
    for d in defs:
        row = next((r for r in table if r[0] == d.name), None)
        if row is None or row[1] == "property":
            continue
        params = row[2].split(", ")
        unnamed = (params[:params.index("/")] if "/" in params
                   else [p for p in params if p.startswith("arg")])
        # Parameters without a name at run time, or marked positional-only, are positional-only
        # in the stubs (self with them), under a name that says what they are.
        positional_only = [a.arg for a in d.args.posonlyargs if a.arg != "self"]
        assert len(positional_only) == len(unnamed), d.name
        assert not any(a.startswith("arg") for a in positional_only)


def test_stub_module_functions_and_constants():
    _, functions = stub_classes()
    assert functions == ["set_crash_log", "portaudio_version", "jack_library"]


# --- reference page -----------------------------------------------------------------------

def test_reference_page_matches_the_docstrings():
    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "api_table.py"), "--check"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
