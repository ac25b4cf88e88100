#!/usr/bin/env bash
# The Home page's CPU while ON (repainting every 33 ms), under Xvfb with the software renderer:
# CPU seconds per second of the process, then the page's drawing apart from the GL work.
# Usage: bench/home_on_cpu.sh build/tests/ui/ui_home_shots [SECONDS] [RUNS]
set -euo pipefail
exe="$(realpath "$1")"
secs="${2:-10}"
runs="${3:-3}"
tmp="$(mktemp -d)"
Xvfb -displayfd 9 -screen 0 1600x900x24 -nolisten tcp 9>"$tmp/display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 50); do [ -s "$tmp/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$tmp/display")" LIBGL_ALWAYS_SOFTWARE=1
for i in $(seq "$runs"); do
  echo "run $i:"
  "$exe" --bench-on "$secs"
done
