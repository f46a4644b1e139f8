#!/bin/sh
# The tool end to end, from process start to published files: each workload
# (W10, W1, W511 unless WORKLOADS says otherwise; W10R is W10's frequencies
# at 48 kHz) on 160 million samples at 10 MHz, with one job and with all
# cores (JOBS overrides), through the tool of each BUILD_DIR given. RUNS rounds, each running every combination once in
# turn, so that they share the minute's noise (two builds given alternate
# strictly: an A/B comparison). Prints every run's wall time and peak
# resident memory, then per combination the median, the range, the speed-up of
# the most jobs over one job and, with a second build, its ratio to the first.
# Not part of the test suite.
#   sh bench/tool_run.sh RUNS BUILD_DIR [BUILD_DIR...]
#   CAPTURE=FILE  a kept ci16_le capture at 10 MHz instead of a generated one
set -eu
runs=$1
shift
workloads=${WORKLOADS:-W10 W1 W511}
jobs_list=${JOBS:-1 $(nproc)}
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaleon-bench-tool-XXXXXX")
trap 'rm -rf "$work"' EXIT
# Cached FFTW wisdom would change the plans; the runs plan by default.
export XDG_CACHE_HOME="$work/cache" HOME="$work"

capture=${CAPTURE:-$work/capture.iq}
[ -n "${CAPTURE:-}" ] || "$1/examples/make_capture" "$capture" 160000000 10000000 \
    -3900000:3000 420000:3000 1250000:2000 -1000000:2000 2222222:1000 >/dev/null

channels() { # WORKLOAD
    case $1 in
        W10) echo -3.9M:64 -2.7M:64 -1.5M:64 -310k:64 420k:64 1.6M:64 2.8M:64 3.95M:64 -1M:8 1.25M:8 ;;
        # W10's frequencies, each at 48 kHz.
        W10R) echo -3.9M:48k -2.7M:48k -1.5M:48k -310k:48k 420k:48k 1.6M:48k 2.8M:48k 3.95M:48k -1M:48k 1.25M:48k ;;
        W1) echo 1M:64 ;;
        WD1) echo 0:1 ;;
        # 511 bands of a 512-channel bank, k x 10 MHz / 512 to the nearest hertz.
        W511) awk 'BEGIN { for (k = -255; k <= 255; ++k) { f = k * 10e6 / 512;
                  printf "%d:512 ", f < 0 ? -int(-f + 0.5) : int(f + 0.5) } }' ;;
        *) echo "unknown workload $1" >&2; exit 2 ;;
    esac
}

echo "160000000 samples at 10 MHz, $runs rounds, load $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$runs"); do
    for workload in $workloads; do
        for jobs in $jobs_list; do
            build_index=0
            for build in "$@"; do
                build_index=$((build_index + 1))
                rm -rf "$work/out"
                start=$(date +%s.%N)
                # shellcheck disable=SC2046
                /usr/bin/time -f %M -o "$work/peak" "$build/cli/tessaleon" -q --no-metadata -j "$jobs" -r 10M \
                    -o "$work/out" "$capture" $(channels "$workload") >/dev/null
                end=$(date +%s.%N)
                seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
                key="$workload-$jobs-$build_index"
                echo "$seconds" >>"$work/$key.times"
                printf '%s %-4s jobs %2s build %s: %s s, peak %d MB\n' "$round" "$workload" "$jobs" "$build_index" \
                    "$seconds" "$(($(cat "$work/peak") / 1024))"
            done
        done
    done
done
rm -rf "$work/out"

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
for workload in $workloads; do
    build_index=0
    for build in "$@"; do
        build_index=$((build_index + 1))
        first=""
        for jobs in $jobs_list; do
            key="$workload-$jobs-$build_index"
            m=$(median "$work/$key.times")
            [ -n "$first" ] || first=$m
            [ "$build_index" -gt 1 ] && base=$(median "$work/$workload-$jobs-1.times") || base=$m
            printf '%-4s jobs %2s build %s: median %s s (%s to %s), speed-up %.2f, %.2fx build 1\n' \
                "$workload" "$jobs" "$build_index" "$m" "$(sort -n "$work/$key.times" | head -n 1)" \
                "$(sort -n "$work/$key.times" | tail -n 1)" "$(awk -v a="$first" -v b="$m" 'BEGIN { print a / b }')" \
                "$(awk -v a="$m" -v b="$base" 'BEGIN { print a / b }')"
        done
    done
done
