#!/usr/bin/env bash
# The operation verbs against a simulated fleet: `pools` and `reboot` over COUNT simulated typed
# miners with WORKERS workers, each verb on a freshly started fleet, timed with /usr/bin/time.
#   bench/operations_bench.sh BUILD_DIR [COUNT...]      (scripts/bench.sh operations runs it)
# Environment: TARNIX_BENCH_WORKERS (--workers, default 1000), TARNIX_BENCH_OPS_FIRST (first
# simulated address, default 127.65.100.1).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${1:?build folder}
shift
counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(10000)
workers=${TARNIX_BENCH_WORKERS:-1000}
first=${TARNIX_BENCH_OPS_FIRST:-127.65.100.1}
tool=$root/$dir/tarnixtool
sim=$root/$dir/tarnix-minersim
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnix-ops-bench.XXXXXX")
sim_pid=
cleanup() {
  if [[ -n $sim_pid ]]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/bench/bench_lib.sh"
start_fleet() { start_sim --fleet "$1" --first "$first" --mix typed=1; }
stop_fleet() {
  kill "$sim_pid"
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
}

echo "== operation verbs: typed miners, --workers $workers, on $(nproc) cores"
printf '%-8s %-8s %9s %9s %9s %9s %8s %8s\n' verb miners wall_s user_s sys_s peak_MB success other
for count in "${counts[@]}"; do
  home=$work/home
  rm -rf "$home"
  mkdir -p "$home/setting"
  printf '[SETTING]\nMinerTimeout=1000\nMinerConnections=%s\n' "$workers" >"$home/setting/system.ini"
  range="$first-$(last_address "$first" "$count")"
  for verb in pools reboot; do
    case $verb in
      pools) args=(pools --coin BTC --url1 stratum+tcp://pool.example:3333 --worker1 rig --suffix1 ip "$range") ;;
      reboot) args=(reboot "$range") ;;
    esac
    start_fleet "$count"
    status=0
    (cd "$work" && /usr/bin/time -v "$tool" --home "$home" --workers "$workers" --yes "${args[@]}" \
      >"$work/out.txt" 2>"$work/time.txt") || status=$?
    stop_fleet
    if [[ $status -gt 1 ]]; then cat "$work/time.txt"; exit 1; fi
    wall=$(time_field "Elapsed (wall clock) time (h:mm:ss or m:ss)" "$work/time.txt")
    wall_s=$(awk -F: '{ s = 0; for (i = 1; i <= NF; ++i) s = s * 60 + $i; printf "%.2f", s }' <<<"$wall")
    user=$(time_field "User time (seconds)" "$work/time.txt")
    system=$(time_field "System time (seconds)" "$work/time.txt")
    peak=$(time_field "Maximum resident set size (kbytes)" "$work/time.txt")
    success=$(grep -c ' Success$' "$work/out.txt" || true)
    lines=$(wc -l <"$work/out.txt")
    printf '%-8s %-8s %9s %9s %9s %9.1f %8s %8s\n' "$verb" "$count" "$wall_s" "$user" "$system" \
      "$(awk "BEGIN { print $peak / 1024 }")" "$success" "$((lines - success))"
  done
done
