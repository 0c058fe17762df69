#!/usr/bin/env bash
# Prints the path of a Python 3.12 interpreter: python3.12 on PATH, else one under pyenv.
# The module refuses every other version, so nothing else will do.
for p in "$(command -v python3.12 2>/dev/null)" "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3.12; do
  [ -n "$p" ] && [ -x "$p" ] || continue
  if "$p" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
    echo "$p"; exit 0
  fi
done
echo "No Python 3.12 found: install python3.12 (for example 'pyenv install 3.12') and run make again." >&2
exit 1
