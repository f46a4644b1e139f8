#!/bin/sh
# Runs the micro-benchmarks and the end-to-end throughput workloads.
#   run_benchmarks.sh BUILD_DIR
set -eu
build=${1:-build}
"$build/bench/tessaleon_microbench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
"$build/bench/tessaleon_throughput" --runs 3
