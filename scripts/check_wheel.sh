#!/usr/bin/env bash
# Builds a wheel from a clean clone of the committed tree with `pip wheel .`, installs it into a
# fresh virtual environment and imports it there, then runs `python -m cvengine`.
# Usage: check_wheel.sh [PYTHON3.12]   (takes a few minutes: a full build in isolation)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
python=${1:-$("$here/scripts/find_python.sh")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q "$here" "$work/src"
(cd "$work/src" && "$python" -m pip wheel -q --no-deps -w "$work/dist" .)
wheel=$(ls "$work"/dist/cvengine-*.whl)
echo "built $(basename "$wheel")"
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q "$wheel"
cd "$work"  # away from any source tree
"$work/venv/bin/python" -c "import cvengine; print('imported', cvengine.__version__, cvengine.__file__)"
"$work/venv/bin/python" -m cvengine
