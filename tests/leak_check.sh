#!/bin/sh
# The typical run under valgrind's memcheck: no invalid access, no leak, and
# no file left open when the program ends. It runs through the tool, which
# holds the engine itself: a host that unloads the shared library would make
# FFTW's process-wide planner state, which lives until the process ends,
# look lost.
#   leak_check.sh BUILD_DIR
set -eu
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaleon-memcheck-XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
"$build/examples/make_capture" "$work/capture.iq" 20000000 10000000 1000000:8000 -2500000:4000
mkdir "$work/out"
valgrind --quiet --error-exitcode=3 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --track-fds=yes --log-file="$work/valgrind.log" \
    "$build/cli/tessaleon" --quiet --no-metadata --jobs 1 --rate 10000000 --output "$work/out" "$work/capture.iq" \
    1000000:64 -2500000:64 || status=$?
if [ "$status" -ne 0 ]; then cat "$work/valgrind.log" >&2; echo "the typical run failed under valgrind (status $status)" >&2; exit 1; fi
# Only the three standard descriptors (and valgrind's log) may remain open.
if grep -q 'Open file descriptor [0-9]*: .*\.dat' "$work/valgrind.log"; then
    cat "$work/valgrind.log" >&2
    echo "an output file was left open" >&2
    exit 1
fi
if grep -q 'ERROR SUMMARY: [1-9]' "$work/valgrind.log"; then
    cat "$work/valgrind.log" >&2
    exit 1
fi
echo "memcheck: typical run clean (no errors, no leaks, every output closed)"
