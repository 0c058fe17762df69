#!/usr/bin/env bash
# Fails when an object of the engine or the module, outside pahost/, calls an audio driver
# directly: libasound (snd_*), libjack (jack_*) or a PortAudio call of its own (an unqualified
# Pa_* in place of pahost::Pa_*). Such a call would bypass the host layer: its registry, its
# device numbering, its time limits and the virtual drivers.
# Usage: check_pa_calls.sh BUILD_DIR   (the CMake build tree of cvcore and, if built, cvengine)
set -euo pipefail
build=${1:?build directory}
found=0
while IFS= read -r -d '' obj; do
    calls=$(nm -u "$obj" | awk '{print $2}' |
            grep -E '^(Pa(Wasapi|Asio|Util|Jack|Alsa)?_|snd_|jack_)' || true)
    if [[ -n $calls ]]; then
        echo "direct driver call outside pahost/ in ${obj#"$build"/}:" $calls >&2
        found=1
    fi
done < <(find "$build/CMakeFiles/cvcore.dir" "$build/CMakeFiles/cvengine.dir" -name '*.o' \
            -not -path '*/pahost/*' -print0 2>/dev/null)
exit $found
