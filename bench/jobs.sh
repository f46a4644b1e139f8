#!/bin/sh
# Wall time of the W10 workload with 1, 2, 4, 8 jobs and all cores, three runs each.
#   jobs.sh TESSALEON CAPTURE   (a capture of 160000000 samples at 10 MHz)
set -eu
tool=$1 capture=$2
out=$(mktemp -d "${TMPDIR:-/tmp}/tessaleon-jobs-XXXXXX")
trap 'rm -rf "$out"' EXIT
for jobs in 1 2 4 8 $(nproc); do
    for run in 1 2 3; do
        start=$(date +%s.%N)
        "$tool" -q --no-metadata -j "$jobs" -r 10M -o "$out" "$capture" \
            -3.9M:64 -2.7M:64 -1.5M:64 -310k:64 420k:64 1.6M:64 2.8M:64 3.95M:64 -1M:8 1.25M:8 >/dev/null
        end=$(date +%s.%N)
        awk -v a="$start" -v b="$end" -v j="$jobs" -v r="$run" 'BEGIN { printf "jobs %s run %s: %.2f s\n", j, r, b - a }'
    done
done
