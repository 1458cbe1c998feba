#!/usr/bin/env bash
# Installs what the build needs, builds Release into build/ and starts the tool.
#   ./run.sh [ARGS]     start build/tarnixtool ARGS
#   ./run.sh --demo     start the tool against a simulated fleet
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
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
