#!/usr/bin/env bash
# Builds the benchmarks (Release, build-bench/ or $TARNIX_BENCH_DIR) and runs them.
#   scripts/bench.sh [Google Benchmark flags]   every benchmark of bench/, e.g. --benchmark_filter=Frame
#   scripts/bench.sh fleet [SIZES...]           the fleet benchmark: one `tarnixtool --headless --once`
#                                               cycle over simulated fleets (default 1000 and 10000
#                                               miners, typed and mixed), then the "/datatable"
#                                               response for 1,000 and 10,000 records
#   scripts/bench.sh operations [COUNTS...]     the `pools` and `reboot` verbs over simulated typed
#                                               fleets (default 10000 miners) at 1000 workers
#                                               (bench/operations_bench.sh)
#   scripts/bench.sh upgrade                    a 64 MB firmware image to 10 and to 100 simulated
#                                               miners, 10 transfers at a time: throughput and the
#                                               tool's peak memory (TARNIX_BENCH_UPGRADE_FIRST: first
#                                               simulated address, default 127.66.200.1)
#   scripts/bench.sh table [MINERS]             the miner table at 10,000 rows (bench/table_bench: filter
#                                               rebuild, sort, a cycle's updates, the window thread's
#                                               longest tick), then `tarnixtool --headless` monitoring
#                                               MINERS simulated typed miners (default 10000) while a
#                                               client asks for "/datatable" every 0.5 s for 30 s: the
#                                               time of each answer and the tool's resident memory
#                                               (TARNIX_BENCH_TABLE_FIRST: first simulated address,
#                                               default 127.77.100.1; the service on 127.77.99.1)
#   scripts/bench.sh http [Google Benchmark flags]  the HTTP benchmark alone: a well-behaved client's
#                                               "/datatable" (10,000 records) while 1,000 idle,
#                                               slow-sending or never-reading connections are open
# Environment: TARNIX_JOBS (build jobs, default 2), TARNIX_BENCH_CONNECTIONS (MinerConnections,
# default 1000), TARNIX_BENCH_FIRST (first simulated address, default 127.28.0.1).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${TARNIX_BENCH_DIR:-build-bench}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTARNIX_BUILD_TESTS=OFF -DTARNIX_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j"${TARNIX_JOBS:-2}"

if [[ "${1:-}" == "operations" ]]; then
  shift
  exec bench/operations_bench.sh "$dir" "$@"
fi
if [[ "${1:-}" == "upgrade" ]]; then
  shift
  exec "$dir/bench/upgrade_bench" "$@"
fi
if [[ "${1:-}" == "table" ]]; then
  shift
  exec bench/table_bench.sh "$dir" "$@"
fi
if [[ "${1:-}" == "http" ]]; then
  shift
  echo "== http_bench on $(nproc) cores"
  exec "$dir/bench/http_bench" "$@"
fi

if [[ "${1:-}" != "fleet" ]]; then
  status=0
  for bench in "$dir"/bench/*_bench; do
    [[ -x $bench ]] || continue
    echo "== $(basename "$bench")"
    "$bench" "$@" || status=1
  done
  exit $status
fi
shift
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(1000 10000)
connections=${TARNIX_BENCH_CONNECTIONS:-1000}
first=${TARNIX_BENCH_FIRST:-127.28.0.1}
tool=$root/$dir/tarnixtool
sim=$root/$dir/tarnix-minersim
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnix-fleet-bench.XXXXXX")
sim_pid=
cleanup() {
  if [[ -n $sim_pid ]]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The last address of COUNT consecutive ones from FIRST.
last_address() {
  local IFS=.
  read -r a b c d <<<"$1"
  local n=$(( (a << 24 | b << 16 | c << 8 | d) + $2 - 1 ))
  echo "$(( n >> 24 & 255 )).$(( n >> 16 & 255 )).$(( n >> 8 & 255 )).$(( n & 255 ))"
}

# Field of /usr/bin/time -v output.
time_field() { sed -n "s/^[[:space:]]*$1: //p" "$2"; }

echo
echo "== fleet scan: one --headless --once cycle, MinerConnections $connections, on $(nproc) cores"
printf '%-8s %-34s %9s %9s %9s %9s %7s\n' miners mix wall_s user_s sys_s peak_MB rows
for count in "${sizes[@]}"; do
  for mix in "typed=1" "typed=70,legacy=20,v4=10"; do
    home=$work/home-$count
    rm -rf "$home"
    mkdir -p "$home/setting" "$home/data"
    cp data/*.tsv "$home/data/"
    printf '[SETTING]\nMinerConnections=%s\nMinerTimeout=1000\n' "$connections" >"$home/setting/system.ini"
    printf '[IP]\nIPSectionCount=1\nCheckState0=1\nIPSection0=%s ~ %s\nRemark0=bench\n' \
      "$first" "$(last_address "$first" "$count")" >"$home/setting/ip.ini"

    "$sim" --fleet "$count" --first "$first" --mix "$mix" >"$work/sim.out" 2>&1 &
    sim_pid=$!
    for _ in $(seq 600); do
      grep -q "minersim ready" "$work/sim.out" && break
      kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.out"; exit 1; }
      sleep 0.1
    done
    grep -q "minersim ready" "$work/sim.out" || { echo "the simulated fleet did not start"; exit 1; }

    (cd "$work" && /usr/bin/time -v "$tool" --headless --once --home "$home" >"$work/doc.json" 2>"$work/time.txt") ||
      { cat "$work/time.txt"; exit 1; }
    rows=$(grep -o '"DataCount" : "[0-9]*"' "$work/doc.json" | grep -o '[0-9]*' || echo 0)
    wall=$(time_field "Elapsed (wall clock) time (h:mm:ss or m:ss)" "$work/time.txt")
    wall_s=$(awk -F: '{ s = 0; for (i = 1; i <= NF; ++i) s = s * 60 + $i; printf "%.2f", s }' <<<"$wall")
    user=$(time_field "User time (seconds)" "$work/time.txt")
    system=$(time_field "System time (seconds)" "$work/time.txt")
    peak=$(time_field "Maximum resident set size (kbytes)" "$work/time.txt")
    printf '%-8s %-34s %9s %9s %9s %9.1f %7s\n' "$count" "$mix" "$wall_s" "$user" "$system" \
      "$(awk "BEGIN { print $peak / 1024 }")" "$rows"

    kill "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
  done
done

echo
echo "== \"/datatable\" response"
"$root/$dir/bench/fleet_bench" --benchmark_filter='DataTableResponse|SnapshotCopy'
