#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and only those that are missing.
# liblo-tools: oscsend, an OSC sender of its own that the fast lane tests drive it with.
# pipewire, wireplumber, pipewire-jack, dbus-daemon: the desktop sound server, its session
# manager and its libjack, which a test starts headless on a bus of its own. pipewire-jack keeps
# its libjack in a folder of its own (pipewire-0.3/jack, reached through LD_LIBRARY_PATH): JACK's
# stays the machine's, and pipewire-alsa (which would make PipeWire ALSA's default) is not
# installed.
set -euo pipefail
pkgs=(g++ cmake make git valgrind jackd2 libjack-jackd2-dev libasound2-dev libunwind-dev libgtest-dev clang-format clang ccache liblo-tools
      pipewire wireplumber pipewire-jack dbus-daemon)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# jackd2 asks about real-time priority at install; answer no without a prompt.
echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections 2>/dev/null || true
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
