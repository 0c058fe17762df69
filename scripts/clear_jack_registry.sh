#!/usr/bin/env bash
# JACK keeps a registry of its servers in shared memory, and a server that was killed outright
# stays in it under its name: after eight such names no new server starts ("Too many servers
# already active"). With no JACK server running, nothing in it is worth keeping.
if ! pgrep -x jackd >/dev/null && ! pgrep -x jackdbus >/dev/null; then
    rm -f /dev/shm/jack-shm-registry
fi
