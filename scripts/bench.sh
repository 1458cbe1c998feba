#!/usr/bin/env bash
# Builds the benchmarks (Release, build-bench/ or $TARNIX_BENCH_DIR) and runs them.
#   scripts/bench.sh [Google Benchmark flags]   every benchmark of bench/, e.g. --benchmark_filter=Frame
#   scripts/bench.sh fleet [SIZES...]           the fleet benchmark: `tarnixtool --headless --once`
#                                               cycles over simulated fleets (default 1000, 10000 and
#                                               30000 miners, typed and mixed; the median of
#                                               TARNIX_BENCH_RUNS, default 3; the simulator splits
#                                               itself over processes where one lacks descriptors);
#                                               for typed fleets the floor (bench/fleet_floor: a
#                                               minimal epoll client making the tool's two exchanges
#                                               per miner with the project's frame code) and nmap's
#                                               connect scan of the same fleet in the same run
#                                               (installed when missing), and the ratios; then the
#                                               "/datatable" response for 1,000 and 10,000 records
#   scripts/bench.sh matrix [MINERS]            `--headless --once` cycles (median of TARNIX_BENCH_RUNS) over MINERS simulated
#                                               typed miners (default 10000) for every MinerConnections
#                                               in {1, 100, 1000, 5000} and MinerTimeout in {100, 200,
#                                               1000}: miners found and wall clock per cell, and each
#                                               cell against the 100/1000 one
#   scripts/bench.sh sweep [ADDRESSES [ANSWERING]]  one `--headless --once` cycle over 131,072
#                                               addresses (127.128.0.0/15) of which 1,000 answer at
#                                               the default MinerConnections and MinerTimeout; the
#                                               rest drop the connection attempt (a packet-filter
#                                               rule in a network namespace of its own, gone with
#                                               it; skipped with a message where that is refused).
#                                               TARNIX_BENCH_SWEEP_NMAP=1 times nmap's connect scan
#                                               of the same sweep too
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
#   scripts/bench.sh window [MINERS [SECONDS]]   the real window under Xvfb (scripts/install-deps.sh
#                                               --tests) started with --monitor over MINERS simulated
#                                               typed miners (default 10000): the window manager's
#                                               ping (_NET_WM_PING) every 100 ms for SECONDS (default
#                                               60), first fill and cycle ends included: median, 99th
#                                               percentile and longest answer (bench/window_bench.sh;
#                                               TARNIX_BENCH_WINDOW_FIRST, default 127.148.0.1)
#   scripts/bench.sh history [Google Benchmark flags]  the history store alone (bench/history_bench): one
#                                               cycle of 1,000 and 10,000 miners appended, the hourly
#                                               upkeep, a month of 1,000 miners at a 60 s cycle written
#                                               through the fake clock (the file's size), one miner's 7
#                                               days and the fleet's 30 days read; then (window
#                                               builds) bench/history_charts: the longest wait of
#                                               the window thread while a chart of 30 days is drawn
#   scripts/bench.sh automation [Google Benchmark flags]  the automation's work per monitoring cycle
#                                               over 10,000 miners when nothing trips (facts from the
#                                               records, the watchdog's rules, the curtailment)
#   scripts/bench.sh http [Google Benchmark flags]  the HTTP benchmark alone: a well-behaved client's
#                                               "/datatable" (10,000 records) while 1,000 idle,
#                                               slow-sending or never-reading connections are open
# Environment: TARNIX_JOBS (build jobs, default 2), TARNIX_BENCH_CONNECTIONS (MinerConnections,
# default 1000), TARNIX_BENCH_FIRST (first simulated address, default 127.28.0.1),
# TARNIX_BENCH_PREBUILT=1 (run the binaries already built in the build folder, build nothing).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${TARNIX_BENCH_DIR:-build-bench}
if [[ "${1:-}" != "sweep-inside" && ${TARNIX_BENCH_PREBUILT:-0} != 1 ]]; then
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTARNIX_BUILD_TESTS=OFF -DTARNIX_BUILD_BENCH=ON >/dev/null
  cmake --build "$dir" -j"${TARNIX_JOBS:-2}"
fi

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
if [[ "${1:-}" == "window" ]]; then
  shift
  exec bench/window_bench.sh "$dir" "$@"
fi
if [[ "${1:-}" == "history" ]]; then
  shift
  echo "== history_bench on $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  status=0
  "$dir/bench/history_bench" "$@" || status=1
  if [[ -x $dir/bench/history_charts ]]; then
    echo "== history_charts (the window's charts of 30 days, offscreen)"
    "$dir/bench/history_charts" || status=1
  fi
  exit $status
fi
if [[ "${1:-}" == "automation" ]]; then
  shift
  echo "== automation_bench on $(nproc) cores"
  exec "$dir/bench/automation_bench" "$@"
fi
if [[ "${1:-}" == "http" ]]; then
  shift
  echo "== http_bench on $(nproc) cores"
  exec "$dir/bench/http_bench" "$@"
fi

source "$root/bench/bench_lib.sh"
wall_seconds() {
  awk -F: '{ s = 0; for (i = 1; i <= NF; ++i) s = s * 60 + $i; printf "%.2f", s }' \
    <<<"$(time_field "Elapsed (wall clock) time (h:mm:ss or m:ss)" "$1")"
}

# Installs Debian packages the comparison needs (as root, or through sudo without a password);
# false when that is not possible.
ensure_packages() {
  local missing=() sudo=
  for pair in "$@"; do command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}"); done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null && sudo -n true 2>/dev/null || return 1
    sudo=sudo
  fi
  echo "installing ${missing[*]} for the comparison"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null 2>&1 ||
    { $sudo apt-get update -qq >/dev/null 2>&1 &&
      DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null 2>&1; }
}

# COUNT consecutive addresses from FIRST, every STRIDE-th (default 1), one a line.
address_list() {
  awk -v first="$1" -v count="$2" -v stride="${3:-1}" 'BEGIN {
    split(first, q, "."); n = ((q[1] * 256 + q[2]) * 256 + q[3]) * 256 + q[4]
    for (i = 0; i < count; ++i) { a = n + i * stride
      printf "%d.%d.%d.%d\n", int(a / 16777216) % 256, int(a / 65536) % 256, int(a / 256) % 256, a % 256 } }'
}

stop_sim() {
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
}

# The median of the lines given (ordered by their first number).
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }

# One --headless --once cycle: prints "wall_s user_s sys_s peak_MB rows".
run_cycle() {
  local home=$1
  (cd "$work" && /usr/bin/time -v "$tool" --headless --once --home "$home" >"$work/doc.json" 2>"$work/time.txt") ||
    { cat "$work/time.txt"; exit 1; }
  local rows
  rows=$(grep -o '"DataCount" : "[0-9]*"' "$work/doc.json" | grep -o '[0-9]*' || echo 0)
  printf '%s %s %s %.1f %s\n' "$(wall_seconds "$work/time.txt")" "$(time_field "User time (seconds)" "$work/time.txt")" \
    "$(time_field "System time (seconds)" "$work/time.txt")" \
    "$(awk "BEGIN { print $(time_field "Maximum resident set size (kbytes)" "$work/time.txt") / 1024 }")" "$rows"
}

# nmap's connect scan of the addresses in FILE on port 8889: prints "wall_s open_ports".
run_nmap() {
  /usr/bin/time -v nmap -sT -Pn -n -p 8889 -iL "$1" -oG "$work/nmap.txt" >/dev/null 2>"$work/nmap-time.txt" ||
    { echo "nmap failed: $(tail -1 "$work/nmap-time.txt")" >&2; return 1; }
  echo "$(wall_seconds "$work/nmap-time.txt") $(grep -c '8889/open' "$work/nmap.txt" || true)"
}

tool=$root/$dir/tarnixtool
sim=$root/$dir/tarnix-minersim
work=
sim_pid=
cleanup() {
  if [[ -n $sim_pid ]]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  [[ -z $work ]] || rm -rf "$work"
}
trap cleanup EXIT

# The sweep, inside a network namespace of its own (called by the script itself through unshare).
if [[ "${1:-}" == "sweep-inside" ]]; then
  shift
  work=$1 addresses=$2 answering=$3 stride=$4
  ip link set lo up
  nft -f - <<NFT
table ip tarnix_sweep {
  set answering { type ipv4_addr; flags interval; elements = { $(paste -sd, "$work/answering.txt") } }
  chain output {
    type filter hook output priority 0; policy accept;
    ip daddr 127.128.0.0/15 ip daddr != @answering drop
  }
}
NFT
  home=$work/home
  start_sim --config "$work/fleet.json"
  read -r wall user system peak rows < <(run_cycle "$home")
  printf '%-10s %-10s %-8s %9s %9s %9s %9s %7s\n' addresses answering workers wall_s user_s sys_s peak_MB found
  printf '%-10s %-10s %-8s %9s %9s %9s %9s %7s\n' "$addresses" "$answering" 100 "$wall" "$user" "$system" "$peak" "$rows"
  if [[ ${TARNIX_BENCH_SWEEP_NMAP:-0} == 1 ]] && command -v nmap >/dev/null; then
    nwall= nopen=
    read -r nwall nopen < <(run_nmap "$work/all.txt") || true
    [[ -n $nwall ]] &&
      echo "nmap -sT -Pn -n -p 8889 over the same addresses: ${nwall} s, ${nopen} open; tool/nmap $(awk "BEGIN { printf \"%.2f\", $wall / $nwall }")"
  fi
  stop_sim
  nft delete table ip tarnix_sweep
  [[ $rows == "$answering" ]] || { echo "found $rows of $answering answering miners"; exit 1; }
  exit 0
fi

if [[ "${1:-}" == "sweep" ]]; then
  addresses=${2:-131072}
  answering=${3:-1000}
  stride=$(( addresses / answering ))
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarnix-sweep-bench.XXXXXX")
  echo
  echo "== sweep: one --headless --once cycle over $addresses addresses from 127.128.0.0, $answering answering" \
    "(one in $stride), the rest dropped; default MinerConnections and MinerTimeout; on $(nproc) cores," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
  ensure_packages nft:nftables || true
  if ! command -v nft >/dev/null; then
    echo "sweep skipped: nft (nftables) is not installed and cannot be installed here"; exit 0
  fi
  if ! unshare -rn sh -c 'ip link set lo up && nft add table ip tarnix_probe' 2>/dev/null; then
    echo "sweep skipped: this machine allows no network namespace with a packet filter (unshare -rn, nft)"; exit 0
  fi
  [[ ${TARNIX_BENCH_SWEEP_NMAP:-0} == 1 ]] && ensure_packages nmap:nmap || true
  # The answering miners, one in STRIDE from 127.128.0.1, typed and legacy generations mixed.
  address_list 127.128.0.1 "$answering" "$stride" >"$work/answering.txt"
  awk 'BEGIN { print "{\"miners\": [" }
       { v = NR % 5 == 0 ? 1 + NR % 3 : 5 + NR % 10
         printf "%s{\"address\": \"%s\", \"version\": %d}\n", (NR > 1 ? "," : ""), $1, v }
       END { print "]}" }' "$work/answering.txt" >"$work/fleet.json"
  last=$(last_address 127.128.0.0 "$addresses")
  [[ ${TARNIX_BENCH_SWEEP_NMAP:-0} == 1 ]] && address_list 127.128.0.0 "$addresses" >"$work/all.txt"
  home=$work/home
  mkdir -p "$home/setting" "$home/data"
  cp data/*.tsv "$home/data/"
  printf '[SETTING]\n' >"$home/setting/system.ini"
  printf '[IP]\nIPSectionCount=1\nCheckState0=1\nIPSection0=127.128.0.0 ~ %s\nRemark0=sweep\n' "$last" \
    >"$home/setting/ip.ini"
  unshare -rn "$0" sweep-inside "$work" "$addresses" "$answering" "$stride"
  exit $?
fi

if [[ "${1:-}" == "matrix" ]]; then
  count=${2:-10000}
  runs=${TARNIX_BENCH_RUNS:-3}
  first=${TARNIX_BENCH_FIRST:-127.28.0.1}
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarnix-matrix-bench.XXXXXX")
  echo
  echo "== settings matrix: --headless --once cycles over $count typed miners, the median of $runs per cell, on $(nproc) cores;"
  echo "   load average before: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the same cores slows every cell)"
  start_sim --fleet "$count" --first "$first" --mix typed=1
  declare -A cell_wall
  printf '%-12s %-10s %9s %9s %9s %9s %7s %9s\n' connections timeout_ms wall_s user_s sys_s peak_MB found load1
  status=0
  for connections in 1 100 1000 5000; do
    for timeout in 100 200 1000; do
      home=$work/home-$connections-$timeout
      mkdir -p "$home/setting" "$home/data"
      cp data/*.tsv "$home/data/"
      printf '[SETTING]\nMinerConnections=%s\nMinerTimeout=%s\n' "$connections" "$timeout" >"$home/setting/system.ini"
      printf '[IP]\nIPSectionCount=1\nCheckState0=1\nIPSection0=%s ~ %s\nRemark0=bench\n' \
        "$first" "$(last_address "$first" "$count")" >"$home/setting/ip.ini"
      # The median of $runs cycles (the fewest rows of any of them).
      lines=() fewest=
      for ((run = 0; run < runs; run++)); do
        line=$(run_cycle "$home")
        lines+=("$line")
        read -r _ _ _ _ rows <<<"$line"
        [[ -z $fewest || $rows -lt $fewest ]] && fewest=$rows
      done
      read -r wall user system peak _ <<<"$(median "${lines[@]}")"
      rows=$fewest
      cell_wall[$connections/$timeout]=$wall
      printf '%-12s %-10s %9s %9s %9s %9s %7s %9s\n' "$connections" "$timeout" "$wall" "$user" "$system" "$peak" \
        "$rows" "$(cut -d' ' -f1 /proc/loadavg)"
      [[ $rows == "$count" ]] || { echo "   found $rows of $count"; status=1; }
      rm -rf "$home"
    done
  done
  stop_sim
  reference=${cell_wall[100/1000]}
  echo "slowest cell against 100/1000 ($reference s):" \
    "$(for k in "${!cell_wall[@]}"; do echo "${cell_wall[$k]} $k"; done | sort -rn | head -1 |
       awk -v r="$reference" '{ printf "%s at %s s, %.2fx", $2, $1, $1 / r }')"
  exit $status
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
[[ ${#sizes[@]} -gt 0 ]] || sizes=(1000 10000 30000)
connections=${TARNIX_BENCH_CONNECTIONS:-1000}
first=${TARNIX_BENCH_FIRST:-127.28.0.1}
runs=${TARNIX_BENCH_RUNS:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnix-fleet-bench.XXXXXX")
nmap_ok=1
ensure_packages nmap:nmap || true
command -v nmap >/dev/null || { nmap_ok=0; echo "nmap is not installed and cannot be installed here: no comparison"; }

echo
echo "== fleet scan: --headless --once cycles, MinerConnections $connections, on $(nproc) cores, the median of $runs runs;"
echo "   typed fleets: the floor (bench/fleet_floor, $connections miners in flight) and"
echo "   nmap -sT -Pn -n -p 8889 over the same fleet right after, tool/floor and tool/nmap (wall clock);"
echo "   load average before: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the same cores slows both)"
printf '%-8s %-26s %8s %8s %8s %8s %7s %8s %10s %8s %9s %6s\n' miners mix wall_s user_s sys_s peak_MB rows floor_s tool/floor nmap_s tool/nmap load1
for count in "${sizes[@]}"; do
  for mix in "typed=1" "typed=70,legacy=20,v4=10"; do
    home=$work/home-$count
    rm -rf "$home"
    mkdir -p "$home/setting" "$home/data"
    cp data/*.tsv "$home/data/"
    printf '[SETTING]\nMinerConnections=%s\nMinerTimeout=1000\n' "$connections" >"$home/setting/system.ini"
    printf '[IP]\nIPSectionCount=1\nCheckState0=1\nIPSection0=%s ~ %s\nRemark0=bench\n' \
      "$first" "$(last_address "$first" "$count")" >"$home/setting/ip.ini"
    address_list "$first" "$count" >"$work/targets.txt"

    start_sim --fleet "$count" --first "$first" --mix "$mix"
    # Each measured $runs times, the three interleaved; the median of each is shown (the fewest
    # rows of any cycle, so that a miner missed once shows).
    tool_lines=() floor_walls=() nmap_walls=() fewest=
    for ((run = 0; run < runs; run++)); do
      line=$(run_cycle "$home")
      tool_lines+=("$line")
      read -r _ _ _ _ rows <<<"$line"
      [[ -z $fewest || $rows -lt $fewest ]] && fewest=$rows
      if [[ $mix == "typed=1" ]]; then
        floor_line=$("$root/$dir/bench/fleet_floor" "$first" "$count" "$connections" || true)
        fanswered=$(sed -n 's/.*answered=\([0-9]*\).*/\1/p' <<<"$floor_line")
        [[ $fanswered == "$count" ]] || echo "the floor client had $fanswered of $count answers"
        fwall=$(sed -n 's/.*wall_s=//p' <<<"$floor_line")
        [[ -n $fwall ]] && floor_walls+=("$fwall")
      fi
      if [[ $nmap_ok == 1 ]]; then
        nwall= nopen=
        read -r nwall nopen < <(run_nmap "$work/targets.txt") || true
        if [[ -n $nwall ]]; then
          [[ $nopen == "$count" ]] || echo "nmap found $nopen of $count open ports"
          nmap_walls+=("$nwall")
        fi
      fi
    done
    read -r wall user system peak _ <<<"$(median "${tool_lines[@]}")"
    rows=$fewest
    fwall=- fratio=-
    if [[ ${#floor_walls[@]} -gt 0 ]]; then
      fwall=$(median "${floor_walls[@]}")
      fratio=$(awk "BEGIN { printf \"%.2f\", $wall / $fwall }")
    fi
    nwall=- ratio=-
    if [[ ${#nmap_walls[@]} -gt 0 ]]; then
      nwall=$(median "${nmap_walls[@]}")
      ratio=$(awk "BEGIN { printf \"%.2f\", $wall / $nwall }")
    fi
    printf '%-8s %-26s %8s %8s %8s %8s %7s %8s %10s %8s %9s %6s\n' "$count" "$mix" "$wall" "$user" "$system" \
      "$peak" "$rows" "$fwall" "$fratio" "$nwall" "$ratio" "$(cut -d' ' -f1 /proc/loadavg)"
    stop_sim
  done
done

echo
echo "== \"/datatable\" response"
"$root/$dir/bench/fleet_bench" --benchmark_filter='DataTableResponse|SnapshotCopy'
