#!/usr/bin/env bash
# The window as an operator feels it: the real window under Xvfb, started with --monitor over
# MINERS simulated typed miners (default 10000, AutoScanInterval 10 s), is sent the window
# manager's ping (_NET_WM_PING) every 100 ms for SECONDS (default 60) by bench/window_ping_probe.c;
# the time of each answer is the longest the window thread kept the operator waiting then. Prints
# the median, the 99th percentile and the longest wait, first fill and cycle ends included.
# Usage: bench/window_bench.sh BUILD_DIR [MINERS [SECONDS]]
# Environment: TARNIX_BENCH_WINDOW_FIRST (first simulated address, default 127.148.0.1).
set -euo pipefail
dir=$1
count=${2:-10000}
seconds=${3:-60}
first=${TARNIX_BENCH_WINDOW_FIRST:-127.148.0.1}
root=$PWD
tool=$root/$dir/tarnixtool
sim=$root/$dir/tarnix-minersim
command -v Xvfb >/dev/null || { echo "the window benchmark needs Xvfb (scripts/install-deps.sh --tests)"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnix-window-bench.XXXXXX")
sim_pid=
tool_pid=
xvfb_pid=
cleanup() {
  for pid in $tool_pid $sim_pid $xvfb_pid; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -o "$work/probe" bench/window_ping_probe.c -lxcb

source "$root/bench/bench_lib.sh"
last=$(last_address "$first" "$count")
home=$work/home
mkdir -p "$home/setting" "$home/data"
cp data/*.tsv "$home/data/"
printf '[SETTING]\nLangTypeSel=1\nMinerConnections=1000\nMinerTimeout=1000\nAutoScanInterval=10\n' >"$home/setting/system.ini"
printf '[IP]\nIPSectionCount=1\nCheckState0=1\nIPSection0=%s ~ %s\nRemark0=bench\n' "$first" "$last" >"$home/setting/ip.ini"

start_sim --fleet "$count" --first "$first" --mix typed=1

# A display of its own: the first free number from 140.
display=140
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.out" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X$display ]] && break; sleep 0.1; done
export DISPLAY=:$display
unset QT_QPA_PLATFORM

(cd "$work" && exec "$tool" --home "$home" --monitor --http-port 0 >"$work/tool.out" 2>&1) &
tool_pid=$!

echo "== the window's answers to _NET_WM_PING every 100 ms for $seconds s: $count miners monitored (AutoScanInterval 10 s) on $(nproc) cores, load average $(cut -d" " -f1-3 /proc/loadavg)"
"$work/probe" "$tool_pid" "$seconds" 100 >"$work/ping.txt"
rows=$(grep -o 'Online:[0-9]*' "$work/tool.out" | tail -1 || true)
sort -n "$work/ping.txt" | awk '{ a[NR] = $1 } END {
  if (NR == 0) { print "no answer measured"; exit 1 }
  p99 = a[int(NR * 0.99 + 0.999)]; if (p99 == "") p99 = a[NR];
  printf "%d pings: median %.1f ms, 99th percentile %.1f ms, longest %.1f ms\n", NR, a[int((NR + 1) / 2)], p99, a[NR] }'
echo "peak resident memory of the tool: $(awk '/VmHWM/ { printf "%.1f MB", $2 / 1024 }' "/proc/$tool_pid/status")"
