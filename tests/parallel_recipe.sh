#!/bin/sh
# The README's recipe for several machines, run on this one: GNU Parallel
# computes the parts, --join puts them together, and the files are the bytes
# of a single run.
#   parallel_recipe.sh TESSALEON MAKE_CAPTURE
set -eu
tool=$1 make_capture=$2
command -v parallel >/dev/null || { echo "GNU Parallel is not installed"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaleon-parallel-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$make_capture" "$work/capture.iq" 20000000 10000000 1000000:8000 -2500000:4000
"$tool" -q -j 1 -r 10M -o "$work/single" "$work/capture.iq" 1M:64 -2.5M:8

parallel --will-cite --halt now,fail=1 \
    "$tool" -q -j 1 --part {}/3 -r 10M -o "$work/parts" "$work/capture.iq" 1M:64 -2.5M:8 ::: 1 2 3
"$tool" --join "$work/parts"

for name in 1000000_64.dat -2500000_8.dat; do
    cmp "$work/single/$name" "$work/parts/$name"
done
echo "GNU Parallel over 3 parts, joined: byte-identical to a single run"
