#!/usr/bin/env bash
# Installs what the build needs, builds Release into build/ and starts the tool.
#   ./run.sh [ARGS]     start build/tarnixtool ARGS
#   ./run.sh --demo     start the tool against a simulated fleet
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh
# A compiler cache, where the machine has one, makes rebuilds and fresh checkouts cheap.
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=(tarnixtool)
[[ "${1:-}" == "--demo" ]] && targets+=(tarnix-minersim)
cmake --build build -j"$(nproc)" --target "${targets[@]}"
# The power tables go beside the executable, the default program folder (kept when present).
mkdir -p build/data
for table in data/*.tsv; do
  [[ -e build/data/$(basename "$table") ]] || cp "$table" build/data/
done

if [[ "${1:-}" == "--demo" ]]; then
  shift
  exec ./scripts/demo.sh "$@"
fi
exec ./build/tarnixtool "$@"
