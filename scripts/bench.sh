#!/usr/bin/env bash
# Builds the benchmarks (Release, build-bench/) and runs every one of them.
#   scripts/bench.sh [extra Google Benchmark flags, e.g. --benchmark_filter=Frame]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-bench
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTARNIX_BUILD_TESTS=OFF -DTARNIX_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j"${TARNIX_JOBS:-2}"
status=0
for bench in "$dir"/bench/*_bench; do
  [[ -x $bench ]] || continue
  echo "== $(basename "$bench")"
  "$bench" "$@" || status=1
done
exit $status
