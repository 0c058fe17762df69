"""The native crash log: each fault is provoked in a child process, and the report it leaves is
read back line by line."""
import os
import re
import signal
import subprocess
import sys
import textwrap

import pytest

import cvengine

MODULE_FILE = os.path.basename(cvengine.__file__)
ENGINE_TITLE = "CRASH IN THE NATIVE AUDIO ENGINE (cvengine)"
OUTSIDE_TITLE = "NATIVE CRASH (outside the engine)"
ENGINE_END = "--- end of the engine report; faulthandler follows (Python stacks) ---"
OUTSIDE_END = "--- end of the report (the Python stacks from faulthandler are above) ---"
CANNOT_OPEN = "crash log cannot be opened"

# Fault kinds of the module's test interface.
WRITE_NULL, STACK_OVERFLOW, HEAP_CHECK, DIVIDE_BY_ZERO, ILLEGAL, ABORT = range(6)

# Runs at the start of every child: the module, its test interface and the log's path.
PRELUDE = """
import ctypes, faulthandler, sys, threading, time
import cvengine
lib = ctypes.CDLL(cvengine.__file__)
lib.cvtest_fault_in_mix.argtypes = [ctypes.c_int] * 3
LOG = sys.argv[1]
"""

# A mute output (slot 0) with voices 0..17, voice 17 ready to play, an offline output (slot 1)
# whose last command was a stop of its voice 18, and a fresh mute output (slot 2).
OUTPUTS = """
import numpy as np
e = cvengine.Engine()
mute = e.open_silent_output(48000.0)
offline = e.open_offline_output(48000.0, 2)
voices = [e.new_voice(mute, 0) for _ in range(18)]
e.stop(e.new_voice(offline, 0))
e.render(offline, 16)
buf = cvengine.Buffer(48000)
buf.append(np.full((48000, 2), 0.25, dtype=np.float32))
buf.mark_complete()
ticks = e.output_ticks(mute)
e.set_buffer(17, buf)
while e.output_ticks(mute) < ticks + 2:  # the mute round has taken the command
    time.sleep(0.005)
fresh = e.open_silent_output(48000.0)
"""

HEADER = re.compile(r"\n--- (.+) (\d\d)/(\d\d)/(\d{4}) (\d\d):(\d\d):(\d\d)\.(\d{3}) ---\n")


def run_child(body, log, timeout=60, outputs=False):
    """Runs PRELUDE (and OUTPUTS) and the body in a fresh interpreter; returns (the finished
    process, the log's text)."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONFAULTHANDLER"}
    script = PRELUDE + (OUTPUTS if outputs else "") + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", script, str(log)],
                          capture_output=True, text=True, timeout=timeout, env=env)
    return proc, log.read_text() if log.exists() else ""


def reports(text):
    """Each report in the log, as its list of lines (header first, closing line last)."""
    found = []
    for m in HEADER.finditer(text):
        lines = text[m.start() + 1:].split("\n")
        ends = [i for i, line in enumerate(lines) if line.startswith("--- end of")]
        end = ends[0] if ends else len(lines) - 1
        found.append(lines[:end + 1])
    return found


def only_report(text):
    found = reports(text)
    assert len(found) == 1, text
    return found[0]


def stack_frames(report):
    start = report.index("Call stack (module+offset, the first is the crash point):") + 1
    frames = []
    for i, line in enumerate(report[start:]):
        m = re.fullmatch(r"  ([ \d]\d)  (.+)", line)
        if not m:
            break
        assert int(m.group(1)) == i
        frames.append(m.group(2))
    return frames


def output_lines(report):
    start = report.index("Engine outputs:") + 1
    return report[start:-1]


def in_module(location):
    return re.fullmatch(re.escape(MODULE_FILE) + r"\+0x[0-9A-F]+", location) is not None


def check_engine_report(report, error, thread):
    """The lines every in-engine report shares, and its error and thread lines."""
    assert report[0].startswith(f"--- {ENGINE_TITLE} ")
    assert report[1] == error
    thread_line = next(line for line in report if line.startswith("Thread: "))
    assert re.fullmatch(thread, thread_line), report
    assert report[-1] == ENGINE_END
    frames = stack_frames(report)
    assert 1 <= len(frames) <= 32
    return frames


def symbol_range(name):
    """Start and end offset of an exported function of the module file."""
    nm = subprocess.run(["nm", "-D", "-S", cvengine.__file__], capture_output=True, text=True)
    out = nm.stdout
    for line in out.splitlines():
        parts = line.split(maxsplit=3)
        if len(parts) == 4 and parts[3] == name:
            return int(parts[0], 16), int(parts[0], 16) + int(parts[1], 16)
    pytest.skip(f"no symbol {name} in the module file")


def test_write_at_zero_in_engine_code_on_the_python_thread(tmp_path):
    log = tmp_path / "crash_nativi.log"
    proc, text = run_child("""
        faulthandler.enable(open(LOG, "a"))
        cvengine.set_crash_log(LOG)
        print(threading.get_native_id(), flush=True)
        lib.cvtest_fault(0)
    """, log, outputs=True)
    assert proc.returncode == -signal.SIGSEGV
    report = only_report(text)
    header = HEADER.search(text)
    assert 1 <= int(header.group(2)) <= 31 and 1 <= int(header.group(3)) <= 12
    assert report[2] == "  writing at address 0x0000000000000000"
    location = report[3].removeprefix("Code location: ")
    assert in_module(location)
    start, end = symbol_range("cvtest_fault")
    assert start <= int(location.split("+")[1], 16) < end
    frames = check_engine_report(report, "Error: invalid memory access (code 0xC0000005)",
                                 rf"Thread: not an engine thread \(id {proc.stdout.strip()}\)")
    assert frames[0] == location
    mute, offline, fresh = output_lines(report)
    assert re.fullmatch(r'  0 "no output" \(mute\): rounds [1-9]\d*, active voices 0, gaps 0, '
                        r"last command set_buffer \(voice 17\)", mute)
    assert re.fullmatch(r'  2 "no output" \(mute\): rounds \d+, active voices 0, gaps 0, '
                        r"last command none", fresh)
    assert offline == ('  1 "no card" (no card): rounds 1, active voices 0, gaps 0, '
                       "last command stop (voice 18)")
    # faulthandler, given the same file, writes its Python stacks after the report.
    after = text[text.index(ENGINE_END):]
    assert "Fatal Python error: Segmentation fault" in after
    assert 'File "<string>"' in after


ROUND_FAULTS = [
    # (where the round runs, fault kind, error line, access line or None)
    ("mute", WRITE_NULL, "Error: invalid memory access (code 0xC0000005)",
     "  writing at address 0x0000000000000000"),
    ("render", WRITE_NULL, "Error: invalid memory access (code 0xC0000005)",
     "  writing at address 0x0000000000000000"),
    ("mute", STACK_OVERFLOW, "Error: stack overflow (code 0xC00000FD)", None),
    ("mute", HEAP_CHECK, "Error: corrupted heap memory (code 0xC0000374)", None),
    ("mute", DIVIDE_BY_ZERO, "Error: integer division by zero (code 0xC0000094)", None),
    ("render", ILLEGAL, "Error: illegal instruction (code 0xC000001D)", None),
]


@pytest.mark.parametrize("where,kind,error,access", ROUND_FAULTS)
def test_fault_in_a_round_while_it_mixes_a_voice(tmp_path, where, kind, error, access):
    log = tmp_path / "crash.log"
    if where == "mute":
        body = f"""
        lib.cvtest_fault_in_mix(mute, 17, {kind})
        e.play(17)
        time.sleep(30)
        """
        label, output, voice = "audio round of the mute output", 0, 17
    else:
        body = f"""
        v = e.new_voice(offline, 0)
        e.set_buffer(v, buf)
        lib.cvtest_fault_in_mix(offline, v, {kind})
        e.play(v)
        e.render(offline, 64)
        """
        label, output, voice = "audio round without a card (render)", 1, 19
    proc, text = run_child("""
        faulthandler.enable(open(LOG, "a"))
        cvengine.set_crash_log(LOG, every_crash=False)
        """ + body, log, outputs=True)
    assert proc.returncode < 0
    report = only_report(text)
    frames = check_engine_report(
        report, error,
        rf"Thread: {re.escape(label)} \(id \d+\), output {output}, stage: voice mix, voice {voice}")
    assert (report[2] == access) if access else not report[2].startswith("  ")
    location = report[2 + bool(access)].removeprefix("Code location: ")
    assert frames[0] == location
    if kind == HEAP_CHECK:
        # The C library's check aborts; the engine's frames are further down the stack.
        assert location.startswith("libc.so.6+0x")
        assert any(in_module(f) for f in frames[1:])
    else:
        assert in_module(location)
    assert "Fatal Python error" in text[text.index(ENGINE_END):]


def test_faulthandler_enabled_after_the_log_runs_first_and_the_report_says_so(tmp_path):
    log = tmp_path / "crash.log"
    proc, text = run_child("""
        cvengine.set_crash_log(LOG)
        faulthandler.enable(open(LOG, "a"))
        lib.cvtest_fault_in_mix(mute, 17, 0)
        e.play(17)
        time.sleep(30)
    """, log, outputs=True)
    assert proc.returncode == -signal.SIGSEGV
    report = only_report(text)
    assert report[0].startswith(f"--- {ENGINE_TITLE} ")
    assert report[-1] == OUTSIDE_END
    assert text.index("Fatal Python error") < text.index(ENGINE_TITLE)
    assert any(line.startswith("Thread: audio round of the mute output (id ") for line in report)


@pytest.mark.parametrize("every_crash", [True, False])
def test_fault_in_another_library_is_reported_only_for_every_crash(tmp_path, every_crash):
    log = tmp_path / "crash.log"
    proc, text = run_child(f"""
        faulthandler.enable(open(LOG, "a"))
        cvengine.set_crash_log(LOG, every_crash={every_crash})
        ctypes.string_at(0)
    """, log)
    assert proc.returncode == -signal.SIGSEGV
    assert "Fatal Python error: Segmentation fault" in text
    if not every_crash:
        assert reports(text) == []
        return
    report = only_report(text)
    assert report[0].startswith(f"--- {OUTSIDE_TITLE} ")
    assert report[1] == "Error: invalid memory access (code 0xC0000005)"
    assert report[2] == "  reading at address 0x0000000000000000"
    assert report[3].startswith("Code location: libc.so.6+0x")
    assert re.fullmatch(r"Thread: not an engine thread \(id \d+\)", report[4])
    assert stack_frames(report)[0] == report[3].removeprefix("Code location: ")
    assert output_lines(report) == []
    assert report[-1] == OUTSIDE_END
    # Here the interpreter's handler ran first.
    assert text.index("Fatal Python error") < text.index(OUTSIDE_TITLE)


def test_a_later_every_crash_false_keeps_the_top_level_role(tmp_path):
    log = tmp_path / "crash.log"
    proc, text = run_child("""
        cvengine.set_crash_log(LOG, True)
        cvengine.set_crash_log(LOG, False)
        lib.cvtest_fault(5)
    """, log)
    assert proc.returncode == -signal.SIGABRT
    report = only_report(text)
    assert report[0].startswith(f"--- {OUTSIDE_TITLE} ")
    assert report[1] == "Error: unhandled exception (code 0x40000015)"
    assert report[-1] == OUTSIDE_END


def test_one_report_per_opening(tmp_path):
    log, other = tmp_path / "crash.log", tmp_path / "other.log"
    proc, text = run_child(f"""
        lib.cvtest_recover_faults()
        cvengine.set_crash_log(LOG)
        assert lib.cvtest_fault_recovered() == 1
        assert lib.cvtest_fault_recovered() == 1
        cvengine.set_crash_log(LOG)
        assert lib.cvtest_fault_recovered() == 1
        cvengine.set_crash_log({str(other)!r})
        assert lib.cvtest_fault_recovered() == 1
        assert lib.cvtest_fault_recovered() == 1
    """, log)
    assert proc.returncode == 0
    assert len(reports(text)) == 2
    assert len(reports(other.read_text())) == 1
    for report in reports(text) + reports(other.read_text()):
        check_engine_report(report, "Error: invalid memory access (code 0xC0000005)",
                            r"Thread: not an engine thread \(id \d+\)")


def test_log_turned_off_writes_nothing(tmp_path):
    log = tmp_path / "crash.log"
    proc, text = run_child("""
        cvengine.set_crash_log(LOG)
        cvengine.set_crash_log("")
        lib.cvtest_fault(0)
    """, log)
    assert proc.returncode == -signal.SIGSEGV
    assert text == ""


def test_errors_the_engine_raises_and_catches_leave_no_report(tmp_path):
    log = tmp_path / "crash.log"
    proc, text = run_child("""
        cvengine.set_crash_log(LOG)
        e = cvengine.Engine()
        for call in (lambda: e.stop(99999), lambda: e.close_output(3),
                     lambda: e.open_offline_output(0.0, 2)):
            try:
                call()
            except (IndexError, RuntimeError):
                pass
    """, log)
    assert proc.returncode == 0, proc.stderr
    assert text == ""


def test_log_is_appended_to(tmp_path):
    log = tmp_path / "crash.log"
    log.write_text("earlier lines\n")
    proc, text = run_child("""
        cvengine.set_crash_log(LOG)
        lib.cvtest_fault(3)
    """, log)
    assert proc.returncode == -signal.SIGFPE
    assert text.startswith("earlier lines\n\n--- ")
    check_engine_report(only_report(text), "Error: integer division by zero (code 0xC0000094)",
                        r"Thread: not an engine thread \(id \d+\)")


def test_two_threads_faulting_at_once_leave_one_whole_report(tmp_path):
    log = tmp_path / "crash.log"
    proc, text = run_child("""
        cvengine.set_crash_log(LOG)
        lib.cvtest_fault_on_two_threads(0)
    """, log)
    assert proc.returncode == -signal.SIGSEGV
    assert text.count(ENGINE_TITLE) == 1
    check_engine_report(only_report(text), "Error: invalid memory access (code 0xC0000005)",
                        r"Thread: not an engine thread \(id \d+\)")


def test_fault_inside_the_writer_ends_the_process(tmp_path):
    log = tmp_path / "crash.log"
    proc, text = run_child("""
        faulthandler.enable(open(LOG, "a"))
        cvengine.set_crash_log(LOG)
        lib.cvtest_fault_in_crash_writer()
        lib.cvtest_fault(0)
    """, log, timeout=30)
    assert proc.returncode == -signal.SIGSEGV
    # The report stops where the writer faulted; its fault adds no report of its own.
    assert text.count(ENGINE_TITLE) == 1
    assert "Thread: not an engine thread" in text
    assert "Call stack" not in text and ENGINE_END not in text


def test_forked_child_reports_after_opening_its_own_log(tmp_path):
    log, child_log = tmp_path / "crash.log", tmp_path / "child.log"
    proc, text = run_child(f"""
        import os
        cvengine.set_crash_log(LOG)
        statuses = []
        for reopen in (False, True):
            pid = os.fork()
            if pid == 0:
                if reopen:
                    cvengine.set_crash_log({str(child_log)!r})
                lib.cvtest_fault(0)
            statuses.append(os.waitpid(pid, 0)[1])
        print([os.WTERMSIG(s) for s in statuses])
    """, log)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == f"[{signal.SIGSEGV}, {signal.SIGSEGV}]"
    assert text == ""  # a child without a writer of its own writes nothing
    check_engine_report(only_report(child_log.read_text()),
                        "Error: invalid memory access (code 0xC0000005)",
                        r"Thread: not an engine thread \(id \d+\)")


def test_bad_paths_leave_the_log_as_it_was(tmp_path):
    log = tmp_path / "crash.log"
    proc, text = run_child(f"""
        import pathlib
        cvengine.set_crash_log(LOG)
        bad = [{str(tmp_path / "missing" / "x.log")!r}, {str(tmp_path)!r}, "a\\0b", "\\ud800",
               b"bytes.log", 7, None, pathlib.Path(LOG)]
        for path in bad:
            try:
                cvengine.set_crash_log(path)
            except Exception as exc:
                print(type(exc).__name__, str(exc).split("\\n")[0], file=sys.stderr)
        lib.cvtest_fault(0)
    """, log)
    assert proc.returncode == -signal.SIGSEGV
    refused = ("TypeError set_crash_log(): incompatible function arguments. "
               "The following argument types are supported:")
    errors = proc.stderr.strip().split("\n")[-8:]
    assert errors == [f"RuntimeError {CANNOT_OPEN}"] * 4 + [refused] * 4
    check_engine_report(only_report(text), "Error: invalid memory access (code 0xC0000005)",
                        r"Thread: not an engine thread \(id \d+\)")


def test_signature_and_docstring():
    doc = cvengine.set_crash_log.__doc__
    assert doc.startswith("set_crash_log(path: str, every_crash: bool = True) -> None\n")
    text = doc.split("\n", 1)[1].strip()
    assert "\n" not in text and "crash_nativi.log" in text and "empty string" in text


@pytest.mark.parametrize("every_crash", [True, False, None, 0, 1, 2.5])
def test_every_crash_takes_any_truth_value(tmp_path, every_crash):
    # The path fails to open, so nothing is installed in the test process.
    with pytest.raises(RuntimeError, match=f"^{CANNOT_OPEN}$"):
        cvengine.set_crash_log(str(tmp_path / "missing" / "x.log"), every_crash)


def test_every_crash_refuses_a_text_and_an_empty_path_turns_the_log_off():
    with pytest.raises(TypeError):
        cvengine.set_crash_log("", "yes")
    assert cvengine.set_crash_log(path="", every_crash=False) is None


def test_module_leaves_the_cpp_runtimes_unwinder_alone():
    # The generic libunwind defines _Unwind_* too; linked directly it took them over from
    # libgcc_s and exceptions unwinding through cleanups aborted the process.
    dynamic = subprocess.run(["readelf", "-d", cvengine.__file__], capture_output=True, text=True)
    assert "[libunwind.so" not in dynamic.stdout
