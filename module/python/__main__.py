"""`python -m cvengine`: which build this is, which PortAudio it runs on, which JACK library it
found and which devices it sees in each role. The first thing to run when no sound comes out."""
from __future__ import annotations

import sys
from typing import Literal

import cvengine

# Each role, the name that devices() and open_output take for it here (its Windows driver's name
# works too), and what stands behind it.
ROLES: list[tuple[Literal["jack", "alsa"], str, str]] = [
    ("jack", "professional role (ASIO)", "a JACK server, or none when no server runs"),
    ("alsa", "shared role (WASAPI)", "the system's ALSA outputs"),
]


def device_line(device: cvengine._DeviceInfo) -> str:
    mark = "  (default)" if device["is_default"] else ""
    return (f"  {device['index']:>3}  {device['name']}  {device['channels']} ch, "
            f"{device['sample_rate']:g} Hz, latency {device['low_latency'] * 1000:.1f}-"
            f"{device['high_latency'] * 1000:.1f} ms{mark}")


def main() -> int:
    print(f"cvengine {cvengine.__version__}  commit {cvengine.BUILD_COMMIT}"
          f"{' (modified)' if cvengine.BUILD_DIRTY else ''}  built {cvengine.BUILD_TIME}")
    print(f"build marker: {cvengine.BUILD_INFO}")
    print(f"PortAudio: {cvengine.portaudio_version()}")
    jack = cvengine.jack_library()
    print(f"JACK library: {jack}" if jack else
          "JACK library: none found (libjack.so.0), so the professional role lists no device: "
          "install the sound server's (pipewire-jack) or JACK's own (libjack-jackd2-0)")
    try:
        engine = cvengine.Engine()
    except RuntimeError as error:
        print(f"no engine: {error}")
        return 1
    with engine:
        print(f"PortAudio state: {engine.portaudio_state()}, "
              f"started in {engine.init_seconds:.3f} s")
        for api, role, behind in ROLES:
            devices = engine.devices(api)
            print(f"\n{role}, open_output(..., api=\"{api}\"): {len(devices)} device(s) "
                  f"[{behind}]")
            if why := engine.device_list_error(api):
                print(f"  not read: {why}")
            for device in devices:
                print(device_line(device))
    return 0


if __name__ == "__main__":
    sys.exit(main())
