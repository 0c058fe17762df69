"""Writes the table of the Python surface in docs/api.md from the installed module's
docstrings (the texts help() shows), or with --check fails when the page differs from them.

    .venv/bin/python scripts/api_table.py [--check]
"""
import sys
from pathlib import Path

import cvengine

PAGE = Path(__file__).resolve().parent.parent / "docs" / "api.md"
BEGIN = "<!-- surface table: written by scripts/api_table.py from the docstrings -->"
END = "<!-- end of the surface table -->"


def entries():
    """(qualified name, signature line, docstring text) of every entry in registration order."""
    for cls in (cvengine.Buffer, cvengine.Engine):
        for name, entry in cls.__dict__.items():
            if isinstance(entry, property):
                signature = f"{name}{entry.fget.__doc__.split('(', 1)[1].split(')', 1)[1]}"
                yield f"{cls.__name__}.{name}", signature.strip(), entry.__doc__
                continue
            doc = getattr(cls, name).__doc__ or ""
            if name.startswith("__") and name not in ("__init__", "__len__", "__getitem__",
                                                      "__enter__", "__exit__", "__repr__"):
                continue
            if "Interpreter lock:" not in doc:
                continue  # pybind11's own members
            first, _, text = doc.partition("\n")
            yield f"{cls.__name__}.{name}", first, text.strip()
    for name in ("set_crash_log", "portaudio_version", "jack_library"):
        first, _, text = getattr(cvengine, name).__doc__.partition("\n")
        yield name, first, text.strip()


def cell(text):
    return text.replace("|", "\\|").replace("\n", " ")


def table():
    lines = ["| Entry | Signature | Interpreter lock | What it does |", "|---|---|---|---|"]
    for name, signature, text in entries():
        body, _, lock = text.partition("Interpreter lock: ")
        lock = lock or "held; returns at once."  # set_crash_log's one line says no more
        signature = signature.replace("self: cvengine.Engine, ", "").replace(
            "self: cvengine.Engine", "").replace("self: cvengine.Buffer, ", "").replace(
            "self: cvengine.Buffer", "")
        lines.append(f"| `{name}` | `{cell(signature)}` | {cell(lock)} | "
                     f"{cell(body.strip())} |")
    return "\n".join(lines)


def main(argv):
    page = PAGE.read_text()
    head, rest = page.split(BEGIN + "\n", 1)
    _, tail = rest.split(END, 1)
    new = f"{head}{BEGIN}\n{table()}\n{END}{tail}"
    if "--check" in argv:
        if new != page:
            print(f"{PAGE} differs from the docstrings: run "
                  f".venv/bin/python scripts/api_table.py (make api-docs)")
            return 1
        return 0
    PAGE.write_text(new)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
