#!/usr/bin/env bash
# The Home page's CPU while ON (repainting every 33 ms), under Xvfb with the software renderer,
# of two picture programs side by side: each run measures both, one after the other, the order
# turning each run, so a machine loaded by others weighs on both alike. Prints each program's
# CPU seconds per second, the page's drawing apart from the GL work, and the second's share of
# the first's.
# Usage: bench/home_on_cpu.sh BEFORE/ui_home_shots AFTER/ui_home_shots [SECONDS] [RUNS]
#        bench/home_on_cpu.sh build/tests/ui/ui_home_shots            (one program alone)
set -euo pipefail
before="$(realpath "$1")"
after=""
if [ $# -ge 2 ] && [ -x "$2" ]; then after="$(realpath "$2")"; shift; fi
secs="${2:-10}"
runs="${3:-3}"
tmp="$(mktemp -d)"
Xvfb -displayfd 9 -noreset -screen 0 1600x900x24 -nolisten tcp -nolisten unix 9>"$tmp/display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 50); do [ -s "$tmp/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$tmp/display")" LIBGL_ALWAYS_SOFTWARE=1

# CPU seconds per second of one program's plain run (its first line), its output kept in $tmp/$2.
measure() {
  "$1" --bench-on "$secs" >"$tmp/$2"
  sed -n 's/.*CPU \([0-9.]*\) s per second.*/\1/p' "$tmp/$2" | head -n1
}

ratios=()
for i in $(seq "$runs"); do
  echo "run $i:"
  if [ -z "$after" ]; then
    measure "$before" one >/dev/null
    cat "$tmp/one"
    continue
  fi
  if [ $((i % 2)) -eq 1 ]; then
    a=$(measure "$before" before); b=$(measure "$after" after)
  else
    b=$(measure "$after" after); a=$(measure "$before" before)
  fi
  sed 's/^/  before: /' "$tmp/before"
  sed 's/^/  after:  /' "$tmp/after"
  r=$(echo "scale=3; $b / $a" | bc)
  ratios+=("$r")
  echo "  after / before: $b / $a = $r"
done
if [ -n "$after" ]; then
  echo "ratios: ${ratios[*]}; median $(printf '%s\n' "${ratios[@]}" | sort -n | sed -n "$(( (${#ratios[@]} + 1) / 2 ))p")"
fi
