#!/usr/bin/env bash
# Fails when an object of the engine or the module, outside pahost/, calls the installed
# PortAudio directly. Such a call (an unqualified Pa_* in place of pahost::Pa_*) compiles, since
# the core sees <portaudio.h> for its types, but it would bypass the host layer: its registry,
# its device numbering and the virtual drivers.
# Usage: check_pa_calls.sh BUILD_DIR   (the CMake build tree of cvcore and, if built, cvengine)
set -euo pipefail
build=${1:?build directory}
found=0
while IFS= read -r -d '' obj; do
    calls=$(nm -u "$obj" | awk '{print $2}' | grep -E '^Pa(Wasapi|Asio|Util|Jack|Alsa)?_' || true)
    if [[ -n $calls ]]; then
        echo "direct PortAudio call outside pahost/ in ${obj#"$build"/}:" $calls >&2
        found=1
    fi
done < <(find "$build/CMakeFiles/cvcore.dir" "$build/CMakeFiles/cvengine.dir" -name '*.o' \
            -not -path '*/pahost/*' -print0 2>/dev/null)
exit $found
