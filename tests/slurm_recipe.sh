#!/usr/bin/env bash
# The README's Slurm recipe on a one-node cluster started here from Debian's
# packages, with its configuration, munge key, state and logs in a temporary
# folder: tessaleon-slurm submits the parts and the join, and the joined files
# are the bytes of a single run. Then one part is killed: the join does not
# run, the status names the part, and rerunning only it gives the same bytes.
#   slurm_recipe.sh TESSALEON MAKE_CAPTURE TESSALEON_SLURM
# Skipped (exit 77) where the daemons cannot run; with CI=true that is a failure.
set -euo pipefail
tool=$(realpath "$1") make_capture=$2 slurm_script=$(realpath "$3")

skip() {
    if [ "${CI:-}" = true ]; then
        echo "Slurm cannot start, which CI does not allow: $*" >&2
        exit 1
    fi
    echo "skipped: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "slurmd and slurmctld need root"
for program in munged slurmctld slurmd sbatch squeue scontrol scancel; do
    command -v "$program" >/dev/null ||
        skip "$program not found (Debian packages of the 'slurm' group in scripts/debian-packages.txt)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaleon-slurm-XXXXXX")
cluster=$work/cluster
data="$work/data with spaces"
mkdir -m 0700 "$cluster" "$cluster/munge"
mkdir "$cluster/state" "$cluster/spool" "$data"
pids=()
controller=
stop_cluster() {
    set +e
    [ -z "$controller" ] || scancel --user=root >/dev/null 2>&1
    # Daemons first, munged last: slurmctld and slurmd use it while they stop.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null
        for _ in $(seq 50); do kill -0 "${pids[i]}" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "${pids[i]}" 2>/dev/null
        wait "${pids[i]}" 2>/dev/null
    done
    rm -rf "$work"
}
trap stop_cluster EXIT
# Each daemon also stops if this script is killed outright (a CTest timeout).
start() {
    local log=$1
    shift
    setpriv --pdeathsig TERM "$@" >>"$log" 2>&1 &
    pids+=($!)
}
logs() {
    tail -n 20 "$cluster"/*.log >&2 || true
}

# munged only accepts a key and folders that nobody else may read.
head -c 1024 /dev/urandom >"$cluster/munge/key"
chmod 0400 "$cluster/munge/key"
socket=$cluster/munge/socket
start "$cluster/munged.log" munged --foreground --force --socket="$socket" --key-file="$cluster/munge/key" \
    --pid-file="$cluster/munge/pid" --seed-file="$cluster/munge/seed" --log-file="$cluster/munged.log"
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || { logs; skip "munged did not start"; }

# This machine as it is, with a modest memory; ports of its own so that a
# cluster already on this machine is left alone.
host=$(hostname -s)
node=$(slurmd -C | sed -n "1s/ RealMemory=[0-9]*/ RealMemory=2000/p")
case $node in "NodeName=$host "*) ;; *) skip "slurmd -C does not describe $host: $node" ;; esac
port=$((20000 + RANDOM % 20000))
export SLURM_CONF=$cluster/slurm.conf
: >"$cluster/plugstack.conf"
cat >"$SLURM_CONF" <<EOF
ClusterName=tessaleon
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$cluster/state
SlurmdSpoolDir=$cluster/spool
SlurmctldPidFile=$cluster/slurmctld.pid
SlurmdPidFile=$cluster/slurmd.pid
SlurmctldLogFile=$cluster/slurmctld.log
SlurmdLogFile=$cluster/slurmd.log
PlugStackConfig=$cluster/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
ReturnToService=2
$node NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=main Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
start "$cluster/slurmctld.log" slurmctld -D -c
controller=$!
start "$cluster/slurmd.log" slurmd -D
state=
for _ in $(seq 150); do
    state=$(scontrol show node "$host" 2>/dev/null | sed -n 's/.*State=\([A-Z+_]*\).*/\1/p' | head -n 1)
    [ "$state" = IDLE ] && break
    sleep 0.2
done
[ "$state" = IDLE ] || { logs; skip "the node did not become idle (state '$state')"; }

# Waits (at most a minute) until tessaleon-slurm status no longer says 3,
# and checks that it then says $1.
wait_for() {
    local expected=$1 status
    shift
    for _ in $(seq 300); do
        status=0
        "$slurm_script" status "$@" >"$work/status" || status=$?
        [ "$status" -eq 3 ] || break
        sleep 0.2
    done
    cat "$work/status"
    [ "$status" -eq "$expected" ] || {
        logs
        echo "status of $*: $status, expected $expected" >&2
        exit 1
    }
}
# Submits from the data folder (the job logs go there) and leaves the job
# ids in $array and $join.
submit() {
    (cd "$data" && "$slurm_script" --time 5 --mem 500 --cpus-per-task 1 "$@") | tee "$work/submitted"
    read -r _ _ _ array join < <(grep '^status: ' "$work/submitted")
}
channels=(1000000_64.dat -2500000_8.dat)
same_as_single() {
    for name in "${channels[@]}"; do
        cmp "$data/single/$name" "$1/$name"
    done
}

"$make_capture" "$data/capture.iq" 20000000 10000000 1000000:8000 -2500000:4000 >/dev/null
"$tool" -q -j 1 -r 10M -o "$data/single" "$data/capture.iq" 1M:64 -2.5M:8 >/dev/null
arguments=(-q -r 10M "$data/capture.iq" 1M:64 -2.5M:8)

submit --tool "$tool" 3 -o "$data/parts" "${arguments[@]}"
wait_for 0 "$array" "$join"
same_as_single "$data/parts"
echo "== 3 parts as a job array, joined by a dependent job: byte-identical to a single run"

# The README's two sbatch commands, as written but for the tool's path.
quoted_tool=$(printf %q "$tool")
array=$(cd "$data" && sbatch --parsable --array=1-3 --wrap \
    "$quoted_tool -q -j 1 --part \$SLURM_ARRAY_TASK_ID/\$SLURM_ARRAY_TASK_COUNT -r 10M -o by-hand capture.iq 1M:64 -2.5M:8")
join=$(cd "$data" && sbatch --parsable --dependency="afterok:$array" --wrap "$quoted_tool --join by-hand")
wait_for 0 "$array" "$join"
same_as_single "$data/by-hand"
echo "== the same by hand with sbatch --array and --dependency=afterok: byte-identical"

# Part 2 is killed as it starts, by a tool that does so.
killer="$work/kills part 2.sh"
cat >"$killer" <<'EOF'
#!/bin/sh
case " $* " in *" --part 2/3 "*) kill -KILL $$ ;; esac
exec "$REAL_TESSALEON" "$@"
EOF
chmod +x "$killer"
export REAL_TESSALEON=$tool
submit --tool "$killer" 3 -o "$data/rerun" "${arguments[@]}"
wait_for 1 "$array" "$join"
grep -q '^part 1: COMPLETED' "$work/status"
grep -qxF "part 2: FAILED (exit 0:9), log: $data/slurm-${array}_2.out" "$work/status"
grep -q '^part 3: COMPLETED' "$work/status"
grep -q -- "--only 2 before PARTS" "$work/status"
grep -q "^join job $join will never run" "$work/status"
# The controller gives up on the join's dependency at its next scheduling pass.
for _ in $(seq 150); do
    reason=$(squeue -h -j "$join" -o %r)
    [ "$reason" = DependencyNeverSatisfied ] && break
    sleep 0.2
done
[ "$reason" = DependencyNeverSatisfied ] || { echo "join job: '$reason'" >&2; exit 1; }
for name in "${channels[@]}"; do
    [ ! -e "$data/rerun/$name" ] || { echo "the join ran although part 2 failed" >&2; exit 1; }
done
scancel "$join"
submit --tool "$tool" --only 2 3 -o "$data/rerun" "${arguments[@]}"
wait_for 0 "$array" "$join"
same_as_single "$data/rerun"
echo "== part 2 killed: the join waited; part 2 rerun alone, then joined: byte-identical"
