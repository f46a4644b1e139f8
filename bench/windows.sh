#!/bin/sh
# A workload (W10 unless WORKLOAD says otherwise) on 160 million samples at
# 10 MHz through the Linux library of LINUX_BUILD_DIR and through both Windows
# DLLs (FFTW, built-in) under Wine, on this machine in one run: RUNS rounds,
# each running the three one after the other, so that they share the hour's
# noise. Prints every time, the medians, each median's ratio to the Linux
# library's, and the median of the rounds' own ratios. Not part of the test suite.
#   sh bench/windows.sh [LINUX_BUILD_DIR [RUNS]]
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
runs=${2:-5}
workload=${WORKLOAD:-W10}
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaleon-bench-windows-XXXXXX")
. "$source_dir/scripts/wine-prefix.sh"
trap 'wine_stop; rm -rf "$work"' EXIT

sh "$source_dir/scripts/windows-dlls.sh" "$build/mingw-fftw" "$work" >/dev/null
g++ -O2 -std=c++20 -I"$source_dir/bench" -o "$work/library_run" "$source_dir/bench/library_run.cpp" -ldl
x86_64-w64-mingw32-g++ -O2 -std=c++20 -static -I"$source_dir/bench" -o "$work/library_run.exe" \
    "$source_dir/bench/library_run.cpp"

wine_start "$work"
"$build/examples/make_capture" "$work/capture.iq" 160000000 10000000 \
    -3900000:3000 420000:3000 1250000:2000 -1000000:2000 2222222:1000 >/dev/null

run() { # VARIANT
    rm -rf "$work/out" && mkdir "$work/out"
    case $1 in
        linux) "$work/library_run" "$build/src/libtessaleon.so" "$work/capture.iq" "$work/out" "$workload" ;;
        *) "$wine" "$work/library_run.exe" "$work/$1/src/tessaleon.dll" "$work/capture.iq" "$work/out" "$workload" ;;
    esac
}
echo "$workload, 160000000 samples at 10 MHz, $runs rounds (seconds from InitKZW to FreeKZW)"
for round in $(seq "$runs"); do
    for variant in linux fftw builtin; do
        seconds=$(run $variant)
        echo "$seconds" >>"$work/$variant.times"
        printf '%s %-8s %s s\n' "$round" "$variant" "$seconds"
        [ $variant = linux ] && linux_seconds=$seconds
        awk -v a="$seconds" -v b="$linux_seconds" 'BEGIN { print a / b }' >>"$work/$variant.ratios"
    done
done
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
linux=$(median "$work/linux.times")
for variant in linux fftw builtin; do
    m=$(median "$work/$variant.times")
    printf '%-8s median %s s (%s to %s), %s the Linux library; median ratio within a round %.2f\n' \
        "$variant" "$m" "$(sort -n "$work/$variant.times" | head -n 1)" "$(sort -n "$work/$variant.times" | tail -n 1)" \
        "$(awk -v a="$m" -v b="$linux" 'BEGIN { printf "%.2fx", a / b }')" "$(median "$work/$variant.ratios")"
done
