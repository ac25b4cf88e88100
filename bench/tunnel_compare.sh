#!/usr/bin/env bash
# Measures, in one run inside a throwaway topology T, the round-trip time to a game server
# through its game route (median and 99th percentile of 1,000 pings, idle and beside a
# 10,000/s stream of game datagrams), how many of a back-to-back burst of 5,000 datagrams
# reach the relay, and the packets per second of 200-byte UDP datagrams through our tunnel
# and through a wireguard-go client tunnel to the same relay, and prints the ratios; for
# ours also the CPU per datagram with the address translation rule in place.
# Needs root. Options: --pings N, --seconds S, --rounds R. Build folder: $TRELVO_BUILD_DIR.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TRELVO_BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target tunnel_compare >/dev/null
exec "$root/tests/netns/with-topo.sh" --no-forwarder -- "$build/bench/tunnel_compare" "$@"
