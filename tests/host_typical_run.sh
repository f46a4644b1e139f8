#!/bin/sh
# The C host program loads the library by name and does the typical run:
# 20000000 samples at 10 MHz, two signals with decimation 64.
set -eu
make_capture=$1 typical_run=$2 library=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaleon-host-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$make_capture" "$work/capture.iq" 20000000 10000000 1000000:8000 -2500000:4000
mkdir "$work/out"
"$typical_run" "$library" "$work/capture.iq" "$work/out"
test "$(wc -c < "$work/out/1000000_64.dat")" -eq 1250000
test "$(wc -c < "$work/out/-2500000_64.dat")" -eq 1250000
