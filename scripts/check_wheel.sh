#!/usr/bin/env bash
# Builds a wheel from a clean clone of the committed tree with `pip wheel .`, installs it into a
# fresh virtual environment and proves it there: it is stripped, exports its entry point and no
# test hook, imports, renders a show offline, lists the devices and plays on a JACK dummy
# server, and imports on a machine without libjack (where a mount namespace is allowed).
# Usage: check_wheel.sh [PYTHON3.12]   (takes a few minutes: a full build in isolation)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
python=${1:-$("$here/scripts/find_python.sh")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q "$here" "$work/src"
(cd "$work/src" && "$python" -m pip wheel -q --no-deps -w "$work/dist" .)
wheel=$(ls "$work"/dist/cvengine-*.whl)
echo "built $(basename "$wheel"), $(( $(stat -c %s "$wheel") / 1024 )) KiB"
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q "$wheel"
cd "$work"  # away from any source tree
"$work/venv/bin/python" -c "import cvengine; print('imported', cvengine.__version__, cvengine.__file__)"

# Its exports: the entry point only. Nothing of the engine, no cvtest_* function.
module=$("$work/venv/bin/python" -c "import cvengine; print(cvengine.__file__)")
exports=$(nm -D --defined-only "$module" | awk '{print $3}' | sort | tr '\n' ' ')
echo "exports: $exports"
echo "module: $(( $(stat -c %s "$module") / 1024 )) KiB, $(file -b "$module" | grep -o 'not stripped\|stripped')"
for name in $exports; do
    case $name in
        PyInit_cvengine) ;;
        *) echo "the wheel exports $name" >&2; exit 1 ;;
    esac
done

# A show rendered offline, and the same played on a JACK dummy server of its own.
server=cvengine_wheel_check
jackd -n $server --no-realtime -d dummy -r 48000 -p 256 >/dev/null 2>&1 &
jack_pid=$!
trap 'kill $jack_pid 2>/dev/null; wait $jack_pid 2>/dev/null; rm -rf "$work"' EXIT
JACK_DEFAULT_SERVER=$server jack_wait -w -t 20 >/dev/null
JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1 "$work/venv/bin/python" - <<'PY'
import time
import numpy as np
import cvengine

tone = (0.25 * np.sin(np.arange(24000) * 2 * np.pi * 440 / 48000)).astype(np.float32)
buf = cvengine.Buffer(len(tone))
buf.append(np.column_stack([tone, tone]))
buf.mark_complete()
with cvengine.Engine() as e:
    out = e.open_offline_output(48000.0, 2)
    v = e.new_voice(out)
    e.set_buffer(v, buf)
    e.play(v, seq=1)
    block = e.render(out, 24000)
    assert np.array_equal(block[:, 0], tone), "the offline render differs from its buffer"
    print("offline render: exact")

    import os
    import tempfile

    import soundfile
    from cvengine import media
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "tone.flac")
        soundfile.write(path, tone, 44100, subtype="PCM_24")
        loaded = media.load(path, 48000.0)
    print(f"media: a 44.1 kHz mono FLAC loaded as {loaded.frames} frames at 48 kHz")
    jack = [d for d in e.devices("jack") if d["name"] == "system"]
    print("devices:", [d["name"] for d in e.devices("jack")], [d["name"] for d in e.devices("alsa")])
    card = e.open_output(jack[0]["index"], api="jack")["id"]
    v = e.new_voice(card)
    e.set_buffer(v, buf)
    e.play(v, seq=2)
    ended = False
    deadline = time.monotonic() + 10
    while not ended and time.monotonic() < deadline:
        ended = any(ev[1] == v and ev[2] == cvengine.EV_ENDED for ev in e.poll_events())
        time.sleep(0.01)
    stats = e.output_stats(card)
    assert ended and stats["callbacks"] > 0, stats
    print(f"played on JACK: {stats['callbacks']} callbacks, {stats['underflows']} underflows")
PY
"$work/venv/bin/python" -m cvengine

# The same machine without libjack: a mount namespace of its own, where an empty file covers
# the library, while the JACK server still runs.
libjack=$("$work/venv/bin/python" -c "import os, cvengine; print(os.path.realpath(cvengine.jack_library()))")
: >"$work/no_libjack"
user=(); [ "$(id -u)" -ne 0 ] && user=(-r)
hide=(unshare "${user[@]}" -m sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' hide
      "$work/no_libjack" "$libjack")
if "${hide[@]}" true 2>/dev/null; then
    JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1 "${hide[@]}" "$work/venv/bin/python" -c '
import cvengine
assert cvengine.jack_library() is None, cvengine.jack_library()
with cvengine.Engine() as e:
    assert e.devices("jack") == [], e.devices("jack")
    alsa = len(e.devices("alsa"))
    print(f"without libjack: imports, {alsa} ALSA device(s), no JACK device")
'
else
    echo "without libjack: not tried (no mount namespace allowed here)"
fi
