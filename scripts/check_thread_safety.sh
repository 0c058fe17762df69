#!/usr/bin/env bash
# Clang's thread-safety analysis over every C++ file that sees the lock annotations of
# base/thread_safety.h, directly or through another project header: a guarded field used
# without its lock, or a function called without the lock it requires, fails the check.
# g++ still builds everything; clang only reads the files, with the include paths and
# definitions that the build gave each of them.
# Usage: check_thread_safety.sh BUILD_DIR   (a CMake build tree with compile_commands.json)
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
db=$build/compile_commands.json
[[ -f $db ]] || { echo "no $db: configure that build first" >&2; exit 2; }
command -v clang++ >/dev/null || { echo "clang++ not found (scripts/setup_apt.sh installs it)" >&2; exit 2; }
cd "$root"

# The files that include the header, then those that include them, until none is added.
# Project includes are spelt from the source root, or from the including file's folder.
mapfile -t all < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' \
                   ':!build/**' ':!.venv/**')
declare -A seen=([base/thread_safety.h]=1)
pending=(base/thread_safety.h)
while ((${#pending[@]})); do
    header=${pending[0]}
    pending=("${pending[@]:1}")
    while IFS= read -r f; do
        [[ -n ${seen[$f]:-} ]] && continue
        seen[$f]=1
        [[ $f == *.h ]] && pending+=("$f")
    done < <(grep -slF "#include \"$header\"" "${all[@]}" || true
             dir=$(dirname "$header")
             grep -slF "#include \"$(basename "$header")\"" "${all[@]}" | grep "^$dir/[^/]*$" || true)
done
sources=()
for f in "${!seen[@]}"; do
    [[ $f == *.cpp ]] && sources+=("$root/$f")
done
((${#sources[@]})) || { echo "no file uses base/thread_safety.h" >&2; exit 2; }

# One argument file per source, from its compile command: only the preprocessor's options and
# the language standard are kept, so no g++-only flag reaches clang.
args=$(mktemp -d)
trap 'rm -rf "$args"' EXIT
python3 - "$db" "$args" "${sources[@]}" <<'EOF'
import json, os, shlex, sys

db, out, wanted = sys.argv[1], sys.argv[2], set(sys.argv[3:])
paths = ("-I", "-isystem", "-iquote", "-idirafter", "-include")
done = set()
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path not in wanted or path in done:
        continue
    done.add(path)
    words = entry.get("arguments") or shlex.split(entry["command"])
    kept, i = [], 1
    while i < len(words):
        w, i = words[i], i + 1
        if w in paths + ("-D", "-U") and i < len(words):
            w, i = w + words[i], i + 1  # clang takes every one of these joined too
        flag = next((p for p in paths if w.startswith(p) and w != "-include-pch"), None)
        if flag:
            kept.append(flag + os.path.join(entry["directory"], w[len(flag):]))
        elif w.startswith(("-D", "-U", "-std=")) or w == "-pthread":
            kept.append(w)
    with open(os.path.join(out, f"{len(done)}.rsp"), "w") as f:
        f.write(" ".join(shlex.quote(a) for a in kept + [path]) + "\n")
for path in sorted(wanted - done):
    print(f"not in {db}, not checked: {os.path.relpath(path)}", file=sys.stderr)
EOF

# The beta group adds the lock order checks (CV_ACQUIRED_BEFORE/AFTER), which the plain one
# skips.
echo "thread-safety analysis: $(find "$args" -name '*.rsp' | wc -l) files"
if ! find "$args" -name '*.rsp' -print0 |
    xargs -0 -P "$(nproc)" -I{} clang++ -fsyntax-only -Wthread-safety -Wthread-safety-beta -Werror @{}; then
    echo "thread-safety analysis failed" >&2
    exit 1
fi
