#!/usr/bin/env bash
# Window idle benchmark: the launcher window must use no CPU while nothing on it changes.
#
#   bench/window_idle.sh [SECONDS]        SECONDS of idle sampling, default 10
#
# Starts Xvfb (-noreset) with openbox on a free display, runs `VexaDownloader --demo --speed 6000` (the simulated
# engine, so no server is needed) until the window shows "ready" and its animations have settled, then counts the
# CPU time the process uses over SECONDS while nothing changes, with its threads' context switches. Environment:
# VX_BUILD_DIR (default build/release; configured and built here unless NO_BUILD=1).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
build=${VX_BUILD_DIR:-$here/build/release}
for tool in Xvfb openbox; do
  command -v "$tool" > /dev/null || { echo "window_idle: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
if [ "${NO_BUILD:-0}" != 1 ]; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-/work}
  [ -f "$build/build.ninja" ] || cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build "$build" -j2 --target VexaDownloader > /dev/null
fi

work=$(mktemp -d /tmp/vx-window-idle.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

display=
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=:$n; break; fi
done
[ -n "$display" ] || { echo "window_idle: no free display number" >&2; exit 1; }
Xvfb "$display" -noreset -screen 0 1920x1080x24 > "$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
DISPLAY=$display openbox > "$work/openbox.log" 2>&1 &
pids+=($!)
sleep 1

trace="$work/trace"
mkdir -p "$work/run" "$work/home" && chmod 700 "$work/run"
HOME="$work/home" XDG_RUNTIME_DIR="$work/run" DISPLAY=$display VX_WINDOW_TRACE=$trace \
  "$build/app/VexaDownloader" --demo --speed 6000 > "$work/launcher.log" 2>&1 &
launcher=$!
pids=("$launcher" "${pids[@]}")

# "view 6 ..." is the ready state; give the progress bar's spring and the colour fades time to settle.
for _ in $(seq 600); do
  grep -q '^view 6 ' "$trace" 2> /dev/null && break
  kill -0 "$launcher" 2> /dev/null || { echo "window_idle: the launcher ended early" >&2; cat "$work/launcher.log" >&2; exit 1; }
  sleep 0.1
done
grep -q '^view 6 ' "$trace" || { echo "window_idle: the window never showed ready" >&2; exit 1; }
sleep 2

ticks() { awk '{ print $14 + $15 }' "/proc/$launcher/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
wakeups_before=$(awk '/^(voluntary|nonvoluntary)_ctxt_switches/ { s += $2 } END { print s }' /proc/"$launcher"/task/*/status)
sleep "$seconds"
after=$(ticks)
wakeups_after=$(awk '/^(voluntary|nonvoluntary)_ctxt_switches/ { s += $2 } END { print s }' /proc/"$launcher"/task/*/status)
cpu_ms=$(( (after - before) * 1000 / hz ))
echo "Window idle benchmark: VexaDownloader --demo on Xvfb $display (openbox), window ready and settled"
printf '%-34s %-24s %s\n' measure figure goal
printf '%-34s %-24s %s\n' "CPU time over ${seconds} s idle" "${cpu_ms} ms" "0 (no redraw without a change)"
printf '%-34s %-24s %s\n' "context switches (all threads)" "$(( wakeups_after - wakeups_before ))" ""
