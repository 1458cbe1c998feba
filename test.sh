#!/usr/bin/env bash
# Installs what the build and the tests need, builds the tool and its tests, and runs every test
# (the package test among them: the Debian packages of the build, checked with lintian).
#   ./test.sh             Release build in build/, then ctest
#   ./test.sh --sanitize  the same with AddressSanitizer and UndefinedBehaviorSanitizer (build-sanitize/)
#   ./test.sh --fuzz      builds the fuzz targets with clang (build-fuzz/) and runs each for a while
set -euo pipefail
cd "$(dirname "$0")"

mode=release
for arg in "$@"; do
  case "$arg" in
    --sanitize) mode=sanitize ;;
    --fuzz) mode=fuzz ;;
    *) echo "usage: $0 [--sanitize|--fuzz]" >&2; exit 2 ;;
  esac
done

if [[ $mode == fuzz ]]; then
  TARNIX_WITH_CLANG=1 ./scripts/install-deps.sh --tests
  exec ./scripts/fuzz.sh
fi

./scripts/install-deps.sh --tests
jobs=$(nproc)
# A compiler cache, where the machine has one, makes rebuilds and fresh checkouts cheap.
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
fi
case $mode in
  release)
    dir=build
    # The benchmarks are built too (not run: scripts/bench.sh does that), so a change that
    # breaks one fails here rather than at the next benchmark session.
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTARNIX_BUILD_TESTS=ON -DTARNIX_BUILD_BENCH=ON \
      -DTARNIX_WERROR=ON >/dev/null ;;
  sanitize)
    dir=build-sanitize
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNIX_BUILD_TESTS=ON -DTARNIX_SANITIZE=ON -DTARNIX_WERROR=ON >/dev/null
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ;;
esac
cmake --build "$dir" -j"$jobs"
export QT_QPA_PLATFORM=offscreen
cd "$dir"
ctest --output-on-failure -j"$jobs" --timeout 600
