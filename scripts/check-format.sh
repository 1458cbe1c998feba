#!/bin/sh
# The sources keep the style of .clang-format: clang-format --dry-run -Werror over every C++ file of
# src/, tests/, tools/ and bench/. `scripts/check-format.sh --fix` rewrites them in place instead.
# Run by ./test.sh as the test `format.check`; scripts/install-deps.sh --tests installs clang-format.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if ! command -v clang-format >/dev/null 2>&1; then
    echo "clang-format is not installed (scripts/install-deps.sh --tests installs it)" >&2
    exit 1
fi
files=$(find src tests tools bench -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
if [ "${1:-}" = "--fix" ]; then
    echo "$files" | xargs clang-format -i
    exit 0
fi
if echo "$files" | xargs clang-format --dry-run -Werror; then
    echo "format: $(echo "$files" | wc -l) files in the style of .clang-format ($(clang-format --version))"
else
    echo "format: files above differ from .clang-format; scripts/check-format.sh --fix rewrites them" >&2
    exit 1
fi
