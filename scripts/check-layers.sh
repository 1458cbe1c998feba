#!/bin/sh
# Every #include "FOLDER/..." of a file in src/LAYER/ names LAYER or a layer below it.
# Usage: check-layers.sh SOURCE_DIR LAYER... (lowest first, as in cmake/Layers.cmake).
# Every folder of src/ must be a layer, and docs/HACKING.md's map (when SOURCE_DIR has one) must
# have a line for each layer.
# The layer include paths already stop a source file from compiling with a higher header; this
# also catches a header that only higher layers include. src/main.cpp is the program: above all.
set -eu
src="$1/src"
shift
order=" $* "
status=0
rank() {  # position of a layer in the order, or nothing for a folder that is no layer
    i=0
    for l in $order; do
        [ "$l" = "$1" ] && { echo $i; return; }
        i=$((i + 1))
    done
}
for layer in "$@"; do
    mine=$(rank "$layer")
    [ -d "$src/$layer" ] || continue
    for file in $(find "$src/$layer" -name '*.h' -o -name '*.cpp' | sort); do
        for used in $(sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_]*\)/.*|\1|p' "$file" | sort -u); do
            theirs=$(rank "$used")
            if [ -z "$theirs" ]; then
                echo "${file#$1/}: includes \"$used/...\", which is no layer" >&2
                status=1
            elif [ "$theirs" -gt "$mine" ]; then
                echo "${file#$1/}: layer $layer includes \"$used/...\", a layer above it" >&2
                status=1
            fi
        done
    done
done
for dir in "$src"/*/; do
    folder=$(basename "$dir")
    if [ -z "$(rank "$folder")" ]; then
        echo "src/$folder is no layer: add it to TARNIX_LAYERS (cmake/Layers.cmake) and to docs/HACKING.md" >&2
        status=1
    fi
done
if [ -f "$1/docs/HACKING.md" ]; then
    for layer in "$@"; do
        if ! grep -q "^$layer/" "$1/docs/HACKING.md"; then
            echo "docs/HACKING.md: the map has no line for the layer $layer/" >&2
            status=1
        fi
    done
fi
[ $status -eq 0 ] && echo "layers: every include goes down ($*)"
exit $status
