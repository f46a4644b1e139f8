#!/bin/sh
# The spectrum picture's cost: `tessaleon survey` of a capture of 160000000
# samples on one core (the target is 2 s at most), with and without the
# detection of its occupied bands (--detect), and an extraction on one
# job with and without --spectrum (the window is applied across the block
# spectra the engine computes anyway).
#   survey.sh BUILD_DIR [RUNS]
# The capture (640 MB) is generated in TMPDIR and read once before timing,
# so that the page cache holds it; it is deleted at the end.
set -eu
build=${1:-build}
runs=${2:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaleon-survey-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
capture=$work/capture.iq
"$build/examples/make_capture" "$capture" 160000000 10000000 1000000:8000 -2500000:4000 3200000:20 >/dev/null
cat "$capture" >/dev/null
core=$(taskset -cp $$ | sed 's/.*: *//; s/[,-].*//')

seconds() {
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    awk "BEGIN { printf \"%.3f\", $end - $start }"
}

best() {
    label=$1
    shift
    fastest=
    for run in $(seq "$runs"); do
        t=$(seconds "$@")
        echo "  $label, run $run: $t s"
        if [ -z "$fastest" ] || awk "BEGIN { exit !($t < $fastest) }"; then fastest=$t; fi
    done
    echo "$label: best of $runs $fastest s"
}

echo "survey of 160000000 samples on core $core:"
best "survey" taskset -c "$core" "$build/cli/tessaleon" survey -r 10M -o "$work/s.svg" --csv "$work/s.csv" "$capture" 1M:64
best "survey --detect" taskset -c "$core" "$build/cli/tessaleon" survey -r 10M -o "$work/s.svg" --detect "$work/d.csv" \
    "$capture" 1M:64
echo "extraction of 1M:64, one job:"
best "without --spectrum" "$build/cli/tessaleon" -q -j 1 -r 10M -o "$work/out" "$capture" 1M:64
best "with --spectrum" "$build/cli/tessaleon" -q -j 1 -r 10M -o "$work/out" --spectrum "$work/e.svg" "$capture" 1M:64
