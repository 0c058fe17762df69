#!/usr/bin/env python3
"""Fails on an include that runs up the engine's stack of layers (scripts/layers.txt)."""
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.M)


def read_layers(path):
    allowed = {}
    for line in path.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            folder, _, below = line.partition(":")
            allowed[folder.strip()] = set(below.split()) | {folder.strip()}
    return allowed


def main():
    allowed = read_layers(ROOT / "scripts" / "layers.txt")
    files = subprocess.run(["git", "ls-files", "*.cpp", "*.h"], cwd=ROOT, check=True,
                           capture_output=True, text=True).stdout.split()
    faults = []
    for name in files:
        folder = name.split("/", 1)[0]
        if folder in ("tests", "bench"):
            continue
        if folder not in allowed:
            faults.append(f"{name}: its folder {folder}/ is not in scripts/layers.txt")
            continue
        text = (ROOT / name).read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            target = match.group(1)
            if target in allowed and target not in allowed[folder]:
                line = text.count("\n", 0, match.start()) + 1
                faults.append(f"{name}:{line}: {folder}/ may not include {target}/ "
                              f"(#include \"{match.group(0).split('\"')[1]}\")")
    for fault in faults:
        print(fault, file=sys.stderr)
    if not faults:
        print(f"layers: {len(files)} files, every include runs down the stack")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
