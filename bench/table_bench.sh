#!/usr/bin/env bash
# The table benchmark (called by scripts/bench.sh table with the benchmark build folder):
# bench/table_bench, then "/datatable" polled every 0.5 s from a headless tool monitoring a
# simulated fleet, with the tool's resident memory at each answer.
set -euo pipefail
dir=$1
shift
count=${1:-10000}
first=${TARNIX_BENCH_TABLE_FIRST:-127.77.100.1}
http_address=127.77.99.1
root=$PWD
tool=$root/$dir/tarnixtool
sim=$root/$dir/tarnix-minersim

echo "== table_bench on $(nproc) cores"
QT_QPA_PLATFORM=offscreen "$dir/bench/table_bench"

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnix-table-bench.XXXXXX")
sim_pid=
tool_pid=
cleanup() {
  for pid in $tool_pid $sim_pid; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/bench/bench_lib.sh"
last=$(last_address "$first" "$count")
command -v curl >/dev/null || { echo "the table benchmark needs curl (apt-get install curl)"; exit 1; }
home=$work/home
mkdir -p "$home/setting" "$home/data"
cp data/*.tsv "$home/data/"
printf '[SETTING]\nMinerConnections=1000\nMinerTimeout=1000\nAutoScanInterval=5\n' >"$home/setting/system.ini"
printf '[IP]\nIPSectionCount=1\nCheckState0=1\nIPSection0=%s ~ %s\nRemark0=bench\n' "$first" "$last" >"$home/setting/ip.ini"

start_sim --fleet "$count" --first "$first" --mix typed=1

(cd "$work" && exec "$tool" --headless --home "$home" --http-bind "$http_address" --http-port 0 >"$work/tool.out" 2>/dev/null) &
tool_pid=$!
url=
for _ in $(seq 300); do
  url=$(grep -o "http://$http_address:[0-9]*" "$work/tool.out" | head -1 || true)
  [[ -n $url ]] && break
  sleep 0.1
done
[[ -n $url ]] || { echo "the tool did not start its HTTP service"; cat "$work/tool.out"; exit 1; }
# The first cycle's snapshot.
for _ in $(seq 600); do
  curl -s --max-time 5 "$url/datatable" | grep -q "\"DataCount\" : \"$count\"" && break
  sleep 0.5
done

rss() { awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
pid=$tool_pid
echo
echo "== \"/datatable\" every 0.5 s for 30 s: $count miners monitored (AutoScanInterval 5 s) on $(nproc) cores"
printf '%-6s %10s %12s %10s\n' poll time_ms bytes rss_MB
times=()
for i in $(seq 60); do
  line=$(curl -s -o /dev/null -w '%{time_total} %{size_download}' --max-time 10 "$url/datatable")
  ms=$(awk '{ printf "%.1f", $1 * 1000 }' <<<"$line")
  times+=("$ms")
  (( i % 10 == 1 || i == 60 )) && printf '%-6s %10s %12s %10s\n' "$i" "$ms" "${line#* }" "$(rss "$pid")"
  sleep 0.5
done
printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "median %.1f ms, slowest %.1f ms over %d answers\n", a[int((NR + 1) / 2)], a[NR], NR }'
echo "peak resident memory of the tool: $(awk '/VmHWM/ { printf "%.1f MB", $2 / 1024 }' "/proc/$pid/status")"
