#!/usr/bin/env bash
# The hunt for flaky tests: runs the tests that talk to real back-ends and drivers (the JACK
# servers, PipeWire, ALSA PCMs, device lists, card outputs and driver threads) N times and stops at the
# first failure, saying which round failed.
#   scripts/test_repeat.sh N [ctest regex]
# C++ tests repeat each on its own (ctest's until-fail), the Python ones as a whole file set.
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-10}
cpp_tests=${2:-'^(AlsaPcms|HostLayer|Faults|EngineDevicesTest|CardOutputs|CardStress|CardRound|DriverThread|PaGate)\.'}
py_tests=(tests/python/test_card_outputs_jack.py tests/python/test_card_outputs_alsa.py
          tests/python/test_card_faults.py tests/python/test_device_list.py
          tests/python/test_bounded_edges.py tests/python/test_driver_threads.py
          tests/python/test_cue_player.py tests/python/test_jack_library.py
          tests/python/test_pipewire.py)
[[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "N must be a positive count, not '$n'" >&2; exit 2; }

scripts/clear_jack_registry.sh
echo "== C++ device tests (JACK servers), each up to $n times"
ctest --test-dir build/cpp -L device --repeat "until-fail:$n" --output-on-failure
echo "== C++ host-layer and card tests, each up to $n times"
ctest --test-dir build/cpp -R "$cpp_tests" --repeat "until-fail:$n" --output-on-failure -j"$(nproc)"
for ((i = 1; i <= n; i++)); do
  echo "== Python back-end tests, round $i of $n"
  .venv/bin/python -m pytest -x -q -p no:cacheprovider "${py_tests[@]}" ||
    { echo "failed in round $i of $n" >&2; exit 1; }
done
echo "all $n rounds passed"
