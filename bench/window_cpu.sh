#!/usr/bin/env bash
# The window's CPU use while idle on the signed-out screen, under Xvfb with the software
# renderer: CPU seconds from /proc/<pid>/stat over 10 s, and per frame from the frame count the
# window logs when it closes.  Usage: bench/window_cpu.sh build/trelvo
set -euo pipefail
exe="$(realpath "$1")"
home="$(mktemp -d)"
Xvfb -displayfd 9 -noreset -screen 0 1600x900x24 -nolisten tcp -nolisten unix 9>"$home/display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 50); do [ -s "$home/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$home/display")"
HOME="$home" XDG_DATA_HOME="$home" LIBGL_ALWAYS_SOFTWARE=1 "$exe" &
pid=$!
sleep 3
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
sleep 10
after=$(ticks)
wid=$(xdotool search --class TrelvoHQ | head -n1)
xdotool mousemove --window "$wid" 1257 16 click 1
wait $pid || true
frames=$(grep -rho "window closed after [0-9]* frames" "$home" --include=trelvo.log | grep -o '[0-9]*' || echo 0)
cpu=$(echo "scale=3; ($after - $before) / $hz" | bc)
echo "idle CPU over 10 s: ${cpu} s ($(echo "scale=2; $cpu * 10" | bc) % of one core)"
echo "frames in the whole run (about 13 s): $frames"
[ "$frames" -gt 0 ] && echo "per frame (idle share): $(echo "scale=2; $cpu * 1000 / ($frames * 10 / 13)" | bc) ms"
