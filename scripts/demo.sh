#!/usr/bin/env bash
# The tool against a simulated fleet, for a look around without miners.
#   scripts/demo.sh [--headless] [--count N] [--first ADDR] [TOOL ARGS...]
# Starts tarnix-minersim with N (default 300) mixed miners from ADDR (default 127.27.0.1) in the
# background, prepares the program folder build/demo-home (its ip.ini covers the fleet, the power
# tables of data/ in its data/, a short AutoScanInterval) and starts the tool on it: the window
# when a display is available, otherwise (or with --headless) the headless monitor with its HTTP
# data table on 127.0.0.1. The fleet ends when the tool does.
# Environment: TARNIX_BUILD_DIR (default build), TARNIX_DEMO_HOME (default build/demo-home).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TARNIX_BUILD_DIR:-build}
home=${TARNIX_DEMO_HOME:-$build/demo-home}
count=300
first=127.27.0.1
headless=0
tool_args=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --headless) headless=1 ;;
    --count) count=$2; shift ;;
    --first) first=$2; shift ;;
    *) tool_args+=("$1") ;;
  esac
  shift
done
build=$(realpath -m "$build")
home=$(realpath -m "$home")
for binary in tarnixtool tarnix-minersim; do
  [[ -x $build/$binary ]] || { echo "demo: $build/$binary is missing; build first (./run.sh --demo does)" >&2; exit 1; }
done

# The last of COUNT consecutive addresses from FIRST.
IFS=. read -r a b c d <<<"$first"
n=$(( (a << 24 | b << 16 | c << 8 | d) + count - 1 ))
last="$(( n >> 24 & 255 )).$(( n >> 16 & 255 )).$(( n >> 8 & 255 )).$(( n & 255 ))"

mkdir -p "$home/setting" "$home/data"
for table in data/*.tsv; do
  [[ -e $home/data/$(basename "$table") ]] || cp "$table" "$home/data/"
done
# Settings are created once; what the operator changes afterwards is kept.
if [[ ! -e $home/setting/system.ini ]]; then
  printf '[SETTING]\nAutoScanInterval=10\nMinerTimeout=1000\nMinerConnections=100\nLangTypeSel=1\n' \
    >"$home/setting/system.ini"
fi
printf '[IP]\nIPSectionCount=1\nCheckState0=1\nIPSection0=%s ~ %s\nRemark0=simulated fleet\n' "$first" "$last" \
  >"$home/setting/ip.ini"

# Every generation, a few miners faulty, powered off or without boards, one in a hundred
# with a blank MAC and one refusing connections. The simulator reads its keys from the demo home.
sim_log=$home/minersim.log
"$build/tarnix-minersim" --home "$home" --fleet "$count" --first "$first" \
  --mix "type22=45,type19=15,v4=10,legacy=25,v15=5" \
  --states "running=86,fault=4,off=5,noEdevs=3,zeroMac=1,refuse=1" >"$sim_log" 2>&1 &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT
for _ in $(seq 300); do
  grep -q "minersim ready" "$sim_log" && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$sim_log" >&2; exit 1; }
  sleep 0.1
done
grep -q "minersim ready" "$sim_log" || { echo "demo: the simulated fleet did not start" >&2; exit 1; }
echo "Simulated fleet: $count miners on $first - $last (log: $sim_log)"
echo "Program folder:  $home"

# The log configuration and log files go below the working folder: the demo home's.
cd "$home"
if [[ $headless == 0 && ( -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ) ]]; then
  "$build/tarnixtool" --home "$home" "${tool_args[@]}"
else
  echo "No display: the headless monitor (Ctrl-C ends it); the data table is at the address below."
  "$build/tarnixtool" --headless --home "$home" --http-bind 127.0.0.1 "${tool_args[@]}"
fi
