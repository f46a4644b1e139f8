#!/usr/bin/env bash
# tessaleon-slurm checks the tool's arguments before it queues anything: a bad
# channel or a missing capture exits 2 with the tool's message and never calls
# sbatch (a stub here, which records each call); good arguments reach it.
#   slurm_check.sh TESSALEON MAKE_CAPTURE TESSALEON_SLURM
set -euo pipefail
tool=$(realpath "$1") make_capture=$2 slurm_script=$(realpath "$3")
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaleon-slurm-check-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/sbatch" <<STUB
#!/bin/sh
echo "\$*" >>"$work/sbatch-calls"
echo 41
STUB
chmod +x "$work/bin/sbatch"
"$make_capture" "$work/capture.iq" 400000 10000000 1000000:8000 >/dev/null
cd "$work"
failures=0
expect_refused() {  # WORDS ARGUMENTS...
    local words=$1 status=0 output
    shift
    output=$(PATH="$work/bin:$PATH" bash "$slurm_script" --tool "$tool" 3 "$@" 2>&1) || status=$?
    if [ "$status" -ne 2 ] || [[ $output != *"$words"* ]] || [ -e "$work/sbatch-calls" ]; then
        echo "FAIL: $* gave status $status and '$output' (sbatch calls: $(cat "$work/sbatch-calls" 2>/dev/null))"
        failures=$((failures + 1))
    fi
}
expect_refused "decimation 6 is not a power of two" -r 10M -o out capture.iq 1M:6
expect_refused "lies outside the capture's band" -r 10M -o out capture.iq 6M:8
expect_refused "missing.iq" -r 10M -o out missing.iq 1M:64
expect_refused "no sample rate" -o out capture.iq 1M:64
[ ! -e out ] || { echo "FAIL: the check created the output folder"; failures=$((failures + 1)); }
PATH="$work/bin:$PATH" bash "$slurm_script" --tool "$tool" 3 -r 10M -o out capture.iq 1M:64 >/dev/null
calls=$(wc -l <"$work/sbatch-calls")
[ "$calls" -eq 2 ] || { echo "FAIL: good arguments made $calls sbatch calls, not 2"; failures=$((failures + 1)); }
echo "$((5 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
