#!/usr/bin/env bash
# `reboot` over ANSWERING simulated typed miners plus SILENT hosts that accept a connection and
# never answer, with the default workers (MinerConnections): when the last result line is printed,
# and how the lines split. Each silent host costs one detection attempt (a typed and a legacy
# probe wait), not ten, so the verb ends about two reply-wait rounds after it started.
#   bench/silent_hosts_bench.sh BUILD_DIR [ANSWERING [SILENT]]     (defaults 1000 and 100)
# Run it inside a private network namespace (unshare -n) on a shared machine.
# Environment: TARNIX_BENCH_SILENT_FIRST (first address, default 127.81.0.1; the silent hosts
# follow the answering miners on the next /24 boundary plus one block).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${1:?build folder}
answering=${2:-1000}
silent=${3:-100}
first=${TARNIX_BENCH_SILENT_FIRST:-127.81.0.1}
tool=$root/$dir/tarnixtool
sim=$root/$dir/tarnix-minersim
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnix-silent-bench.XXXXXX")
sim_pid=
cleanup() {
  if [[ -n $sim_pid ]]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

to_number() { local IFS=.; read -r a b c d <<<"$1"; echo $(( a << 24 | b << 16 | c << 8 | d )); }
to_address() { echo "$(( $1 >> 24 & 255 )).$(( $1 >> 16 & 255 )).$(( $1 >> 8 & 255 )).$(( $1 & 255 ))"; }

start=$(to_number "$first")
last_answering=$(to_address $(( start + answering - 1 )))
silent_start=$(( ((start + answering) / 256 + 1) * 256 + 1 ))
silent_first=$(to_address "$silent_start")
silent_last=$(to_address $(( silent_start + silent - 1 )))

cat >"$work/fleet.json" <<JSON
{"miners": [
  {"address": "$first", "count": $answering, "version": 12, "rebootMs": 0},
  {"address": "$silent_first", "count": $silent, "version": 12, "fault": "silent"}
]}
JSON
"$sim" --config "$work/fleet.json" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 600); do
  grep -q "minersim ready" "$work/sim.out" && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.out"; exit 1; }
  sleep 0.1
done
grep -q "minersim ready" "$work/sim.out" || { echo "the simulated fleet did not start"; exit 1; }

home=$work/home
mkdir -p "$home/setting"
printf '[SETTING]\nMinerTimeout=1000\n' >"$home/setting/system.ini"

echo "== reboot: $answering answering miners ($first-$last_answering), $silent silent hosts ($silent_first-$silent_last), default workers, $(nproc) cores"
begin=$(date +%s.%N)
set +e
"$tool" --home "$home" --yes reboot "$first-$last_answering" "$silent_first-$silent_last" 2>"$work/err" |
  while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done >"$work/lines"
set -e
end=$(date +%s.%N)
awk -v begin="$begin" -v end="$end" '
  { t = $1 - begin; if (t > last) last = t; $1 = ""; sub(/^ /, ""); result = $2; if ($3 != "") result = $0; sub(/^[^ ]+ /, "", result); n[result]++ }
  END {
    printf "lines %d, last line after %.1f s, verb ended after %.1f s\n", NR, last, end - begin
    for (r in n) printf "  %6d  %s\n", n[r], r
  }' "$work/lines"
