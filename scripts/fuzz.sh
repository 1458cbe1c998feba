#!/usr/bin/env bash
# Builds the reply-parser fuzz targets with clang (build-fuzz/) and runs each for a while,
# seeded with the reply fixtures. Inputs that crash, leak or hang are kept under
# tests/data/fuzz-regressions/<target>/, where a unit test replays them.
#   FUZZ_SECONDS   seconds per target (default 45)
#   FUZZ_JOBS      parallel build jobs (default 2)
#   FUZZ_TARGETS   space-separated subset of targets (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${FUZZ_SECONDS:-45}
jobs=${FUZZ_JOBS:-2}
dir=build-fuzz

CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNIX_FUZZ=ON -DTARNIX_BUILD_TESTS=OFF -DTARNIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$jobs" --target fuzz_targets

if [[ -n ${FUZZ_TARGETS:-} ]]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for source in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

regressions=tests/data/fuzz-regressions
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
found=0
for target in "${targets[@]}"; do
  binary=$dir/tests/fuzz/$target
  corpus=$dir/fuzz-corpus/$target
  artifacts=$dir/fuzz-artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  cp -n tests/data/replies/* "$corpus"/ 2>/dev/null || true

  # Kept inputs first: they must pass before new ones are looked for.
  kept=()
  if [[ -d $regressions/$target ]]; then
    while IFS= read -r -d '' file; do kept+=("$file"); done < <(find "$regressions/$target" -type f -print0)
  fi
  if ((${#kept[@]})); then
    echo "== $target: replaying ${#kept[@]} kept inputs"
    "$binary" "${kept[@]}" >/dev/null 2>&1 || { echo "!! $target fails on a kept input"; found=1; }
  fi

  echo "== $target: fuzzing for ${seconds}s"
  rm -f "$artifacts"/*
  set +e
  "$binary" "$corpus" -dict=tests/fuzz/replies.dict -max_total_time="$seconds" -max_len=16384 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" >"$dir/fuzz-$target.log" 2>&1
  status=$?
  set -e
  grep -E "^stat::(number_of_executed_units|new_units_added)" "$dir/fuzz-$target.log" | tr '\n' ' '; echo
  shopt -s nullglob
  crashes=("$artifacts"/crash-* "$artifacts"/leak-* "$artifacts"/timeout-* "$artifacts"/oom-* "$artifacts"/slow-unit-*)
  shopt -u nullglob
  if ((status != 0)) || ((${#crashes[@]})); then
    found=1
    mkdir -p "$regressions/$target"
    for crash in "${crashes[@]}"; do
      cp "$crash" "$regressions/$target/"
      echo "!! $target: kept $regressions/$target/$(basename "$crash")"
    done
    tail -n 40 "$dir/fuzz-$target.log"
  fi
done

if ((found)); then
  echo "Fuzzing found problems; the inputs are kept under $regressions" >&2
  exit 1
fi
echo "Fuzzing found nothing."
