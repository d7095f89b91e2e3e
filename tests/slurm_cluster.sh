# A one-node Slurm cluster of a test's own: munged, slurmctld and slurmd on this machine, run
# as root with a configuration, a munge key and every state, spool, pid and log file in one
# temporary directory, on ports chosen free at start. Nothing outside that directory is
# written, and cluster_stop (run by the EXIT trap that cluster_start sets) ends every process
# the cluster started, by pid, and removes the directory, however the test ends.
#
# Source it, then:
#   cluster_require            skip (77) with the reason unless root and Slurm and munge exist
#   cluster_start              start the daemons, wait for the node to be idle; sets cluster_dir
#   array_run DIR COUNT FILE   submit job script FILE from DIR as an array of COUNT tasks, wait
#   array_submit / array_wait / array_wait_busy / array_signal / array_requeue
#                              the same in steps, for cases that stop tasks mid-run
#   array_task_states          "TASK STATE EXIT_STATUS" per task of the last array
# Every Slurm command sees the cluster through SLURM_CONF, which cluster_start exports; so do
# the jobs, which inherit the submitting environment (PATH too).
# shellcheck shell=bash

cluster_name=${cluster_name:-slurm_test}
# Bounded waits, in seconds. Loaded machines are slow, so these are generous; a test that hits
# one prints the daemons' logs.
cluster_start_timeout=${cluster_start_timeout:-60}
array_timeout=${array_timeout:-240}
# No wait runs past this many seconds after cluster_start, so that the test fails, with the
# logs and its cleanup, before CTest's TIMEOUT (600 s) kills it with no chance to clean up.
cluster_deadline=${cluster_deadline:-540}

cluster_dir=
cluster_node=
cluster_started_at=$SECONDS
array_job_id=
array_count=

cluster_log() { echo "$cluster_name: $*"; }

# bounded_wait SECONDS: SECONDS, or less if the deadline comes first.
bounded_wait() {
  local left=$((cluster_started_at + cluster_deadline - SECONDS))
  ((left < 1)) && left=1
  echo $(($1 < left ? $1 : left))
}

cluster_fail() {
  echo "$cluster_name: FAILED: $*" >&2
  exit 1
}

cluster_skip() {
  echo "$cluster_name: SKIPPED: $*"
  exit 77
}

# cluster_require: exits 77, saying why, where a cluster cannot be started.
cluster_require() {
  [ "$(id -u)" -eq 0 ] ||
    cluster_skip "not root: the test starts slurmctld, slurmd and munged as root"
  local command missing=()
  for command in munged munge unmunge slurmctld slurmd sbatch squeue scontrol scancel sinfo; do
    command -v "$command" >/dev/null 2>&1 || missing+=("$command")
  done
  [ ${#missing[@]} -eq 0 ] || cluster_skip "${missing[*]} not installed (Debian packages" \
    "slurm-wlm and munge; scripts/test installs them when run as root)"
}

# free_tcp_port: a port in 20000-59999 on which nothing on this machine listens.
free_tcp_port() {
  local listening port tries
  # Column 2 of /proc/net/tcp{,6} is ADDRESS:PORT in hex, column 4 the state (0A: listening).
  listening=$(awk 'FNR > 1 && $4 == "0A" { split($2, a, ":"); print strtonum("0x" a[2]) }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null | sort -u)
  for ((tries = 0; tries < 100; ++tries)); do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    if ! grep -qx "$port" <<<"$listening" && [[ " ${cluster_ports_taken:-} " != *" $port "* ]]; then
      cluster_ports_taken="${cluster_ports_taken:-} $port"
      echo "$port"
      return 0
    fi
  done
  return 1
}

# cluster_logs: the daemons' logs, for a failure message.
cluster_logs() {
  local log
  for log in "$cluster_dir"/log/*.log; do
    [ -f "$log" ] || continue
    echo "----- $(basename "$log") (last 60 lines)"
    tail -n 60 "$log"
  done
  echo "----- squeue"
  squeue 2>&1 | head -n 40 || true
  echo "----- sinfo"
  sinfo 2>&1 || true
}

# cluster_pids: every process of this cluster: the daemons, the job steps (slurmstepd) and the
# jobs' own processes. All of them carry the cluster's SLURM_CONF in their environment (the
# daemons are started with it, slurmstepd inherits slurmd's, jobs inherit the submitter's), and
# that path is unique to this run.
cluster_pids() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" = "$$" ] || [ "$pid" = "$BASHPID" ] && continue
    { tr '\0' '\n' <"$environ" | grep -qxF "SLURM_CONF=$cluster_dir/slurm.conf"; } 2>/dev/null &&
      echo "$pid"
  done
  return 0
}

# stop_pid_files FILE...: SIGTERM to the pids in the FILEs, all at once (each daemon takes about
# 2 s to exit), and SIGKILL to those still there 10 s later.
stop_pid_files() {
  local file pid pids=() tries
  for file in "$@"; do
    [ -s "$file" ] || continue
    pid=$(cat "$file")
    kill -TERM "$pid" 2>/dev/null && pids+=("$pid")
  done
  for ((tries = 0; tries < 100; ++tries)); do
    for pid in "${pids[@]}"; do
      kill -0 "$pid" 2>/dev/null && break
      pid=
    done
    [ -z "${pid:-}" ] && return 0
    sleep 0.1
  done
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
  done
}

# cluster_stop: cancels the jobs, stops the daemons and whatever else the cluster started, and
# removes the directory. Safe to run twice and after a start that failed halfway.
cluster_stop() {
  local status=$? pid tries stop_start=$SECONDS
  trap - EXIT
  if [ -n "$cluster_dir" ] && [ -d "$cluster_dir" ]; then
    if [ -s "$cluster_dir/run/slurmctld.pid" ]; then
      scancel --full --quiet --user=root >/dev/null 2>&1 || true
      for ((tries = 0; tries < 50; ++tries)); do
        [ -z "$(squeue -h -o %i 2>/dev/null)" ] && break
        sleep 0.2
      done
    fi
    stop_pid_files "$cluster_dir"/run/{slurmd,slurmctld,munged}.pid
    # Job steps outlive slurmd; anything of this cluster still running goes now.
    for pid in $(cluster_pids); do
      kill -KILL "$pid" 2>/dev/null || true
    done
    rm -rf "$cluster_dir"
    cluster_log "cluster stopped and removed in $((SECONDS - stop_start)) s"
  fi
  cluster_dir=
  exit "$status"
}

# cluster_write_conf CTLD_PORT SLURMD_PORT: the slurm.conf; the comments say why each choice.
cluster_write_conf() {
  local cpus memory_mib
  cpus=$(nproc)
  # Half of the machine's memory: the node must not claim more than slurmd finds, or it is
  # drained as "Low RealMemory".
  memory_mib=$(awk '/^MemTotal:/ { m = int($2 / 2048); print (m > 0 ? m : 1) }' /proc/meminfo)
  cat >"$cluster_dir/slurm.conf" <<EOF
ClusterName=dmchecktest
SlurmctldHost=$cluster_node(127.0.0.1)
SlurmctldPort=$1
SlurmdPort=$2
# Root runs everything: no slurm user is needed, and the jobs run as the test's own user.
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
# cred_expire is also how long a requeued job waits before it may start again: 120 s by
# default, 10 s here.
AuthInfo=socket=$cluster_dir/munge/munge.socket,cred_expire=10
# No systemd and no cgroups here: processes are tracked by parent pid, tasks are not bound.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
# Array tasks share the node, one CPU at a time.
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/backfill
# A scheduling pass every 2 s instead of every 60 s, so that a requeued task, once eligible,
# starts at once.
SchedulerParameters=sched_interval=2
# No database: jobs are followed with squeue and scontrol.
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
MailProg=/bin/true
StateSaveLocation=$cluster_dir/state
SlurmdSpoolDir=$cluster_dir/spool
SlurmctldPidFile=$cluster_dir/run/slurmctld.pid
SlurmdPidFile=$cluster_dir/run/slurmd.pid
SlurmctldLogFile=$cluster_dir/log/slurmctld.log
SlurmdLogFile=$cluster_dir/log/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
# The node comes up idle, whatever state it had.
ReturnToService=2
# SIGTERM then SIGKILL 5 s later when a job is cancelled or reaches its limit: long enough for
# dmcheck to finish what it has read, short enough for a test.
KillWait=5
# A finished job's record stays 5 minutes (the default), so that its state and exit code can be
# read with scontrol (there is no sacct without accounting) and it can be requeued.
MinJobAge=300
InactiveLimit=0
NodeName=$cluster_node CPUs=$cpus RealMemory=$memory_mib State=UNKNOWN
# Up to four tasks may share a CPU, so that four tasks run at once on a machine of fewer CPUs.
PartitionName=test Nodes=$cluster_node Default=YES MaxTime=INFINITE State=UP OverSubscribe=FORCE:4
EOF
}

# cluster_start: munged, slurmctld, slurmd; returns once sinfo shows the node idle. Exits 77
# with the logs where the daemons do not come up: this machine cannot run the test.
cluster_start() {
  local ctld_port slurmd_port tries state socket
  cluster_started_at=$SECONDS
  cluster_dir=$(mktemp -d /tmp/dmcheck-slurm.XXXXXX)
  trap cluster_stop EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  chmod 0700 "$cluster_dir"
  mkdir -m 0700 "$cluster_dir"/{state,spool,run,log}
  # munged wants its socket's directory searchable by everyone.
  mkdir -m 0711 "$cluster_dir/munge"
  export SLURM_CONF=$cluster_dir/slurm.conf
  cluster_node=$(hostname -s)
  socket=$cluster_dir/munge/munge.socket

  # A key of this cluster's own, read by its own munged on its own socket: nothing of a munged
  # the machine may already run is used or disturbed.
  head -c 1024 /dev/urandom >"$cluster_dir/munge/munge.key"
  chmod 0400 "$cluster_dir/munge/munge.key"
  munged --force --socket="$socket" --key-file="$cluster_dir/munge/munge.key" \
    --pid-file="$cluster_dir/run/munged.pid" --log-file="$cluster_dir/log/munged.log" \
    --seed-file="$cluster_dir/munge/munged.seed" 2>"$cluster_dir/log/munged.stderr.log" ||
    { cluster_logs; cluster_skip "munged did not start (log above)"; }
  for ((tries = 0; tries < 50; ++tries)); do
    munge -S "$socket" -n 2>/dev/null | unmunge -S "$socket" 2>/dev/null | grep -q 'STATUS: *Success' &&
      break
    sleep 0.2
  done
  [ "$tries" -lt 50 ] || { cluster_logs; cluster_skip "munged does not answer on $socket"; }

  ctld_port=$(free_tcp_port) && slurmd_port=$(free_tcp_port) ||
    cluster_skip "found no free TCP port for slurmctld and slurmd"
  cluster_write_conf "$ctld_port" "$slurmd_port"
  slurmctld -f "$SLURM_CONF" 2>"$cluster_dir/log/slurmctld.stderr.log" ||
    { cluster_logs; cluster_skip "slurmctld did not start (log above)"; }
  slurmd -f "$SLURM_CONF" 2>"$cluster_dir/log/slurmd.stderr.log" ||
    { cluster_logs; cluster_skip "slurmd did not start (log above)"; }

  for ((tries = 0; tries < cluster_start_timeout * 5; ++tries)); do
    state=$(sinfo -h -n "$cluster_node" -o %T 2>/dev/null || true)
    [ "$state" = idle ] && break
    sleep 0.2
  done
  if [ "$state" != idle ]; then
    cluster_logs
    cluster_skip "the node $cluster_node is '${state:-not known}', not idle, after" \
      "${cluster_start_timeout} s (logs above)"
  fi
  cluster_log "one-node Slurm up: node $cluster_node, $(nproc) CPUs, slurmctld on port" \
    "$ctld_port, slurmd on $slurmd_port, in $cluster_dir"
}

# job_script_set FILE OPTION VALUE: sets `#SBATCH --OPTION=VALUE` in job script FILE, in place
# of the line that sets OPTION, or as a new line after the first.
job_script_set() {
  if grep -q "^#SBATCH --$2=" "$1"; then
    sed -i "s|^#SBATCH --$2=.*|#SBATCH --$2=$3|" "$1"
  else
    sed -i "1a #SBATCH --$2=$3" "$1"
  fi
}

# array_submit DIR COUNT FILE: submits job script FILE with sbatch from DIR as an array of
# COUNT tasks (its `#SBATCH --array=` line is set to 0-(COUNT-1), or one is added); sets
# array_job_id and array_count.
array_submit() {
  local dir=$1 count=$2 script=$3 output
  job_script_set "$script" array "0-$((count - 1))"
  output=$(cd "$dir" && sbatch --parsable "$script" 2>&1) ||
    cluster_fail "sbatch $script from $dir failed: $output"
  array_job_id=${output%%;*}
  array_count=$count
}

# array_wait [TIMEOUT]: returns once no task of the last array is pending, running or
# completing; fails with the daemons' logs after TIMEOUT seconds (default array_timeout).
array_wait() {
  local timeout start=$SECONDS
  timeout=$(bounded_wait "${1:-$array_timeout}")
  while [ -n "$(squeue -h -j "$array_job_id" -o %i 2>/dev/null)" ]; do
    if ((SECONDS - start >= timeout)); then
      cluster_logs >&2
      scontrol show job "$array_job_id" >&2 2>&1 || true
      cluster_fail "job array $array_job_id has not finished after $timeout s (logs above)"
    fi
    sleep 0.3
  done
}

# array_task_states: one line "TASK STATE EXIT_STATUS" per task of the last array, in task
# order, e.g. "0 COMPLETED 0" or "2 FAILED 143".
array_task_states() {
  scontrol -o show job "$array_job_id" 2>/dev/null |
    sed -n 's/.* ArrayTaskId=\([0-9]*\) .* JobState=\([A-Z_]*\) .* ExitCode=\([0-9]*\):\([0-9]*\).*/\1 \2 \3 \4/p' |
    awk '{ print $1, $2, ($4 != 0 ? 128 + $4 : $3) }' | sort -n
}

# array_expect_states STATE STATUS: every task of the last array ended in STATE with STATUS.
array_expect_states() {
  local states expected
  states=$(array_task_states)
  expected=$(for ((i = 0; i < array_count; ++i)); do echo "$i $1 $2"; done)
  [ "$states" = "$expected" ] ||
    cluster_fail "the tasks of job array $array_job_id ended as"$'\n'"$states"$'\n'"not as" \
      "$1 with status $2 each"
}

# array_run DIR COUNT FILE [TIMEOUT]: array_submit, then array_wait.
array_run() {
  array_submit "$1" "$2" "$3"
  array_wait "${4:-}"
}

# array_task_pids TASK PROGRAM: the pids of PROGRAM (a command name) in task TASK of the last
# array. The names are read first, without a process per entry, since this runs in a loop.
array_task_pids() {
  local comm pid name environment
  for comm in /proc/[0-9]*/comm; do
    read -r name 2>/dev/null <"$comm" || continue
    [ "$name" = "$2" ] || continue
    pid=${comm#/proc/}
    pid=${pid%/comm}
    environment=$({ tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null) || continue
    grep -qxF "SLURM_CONF=$cluster_dir/slurm.conf" <<<"$environment" &&
      grep -qxF "SLURM_ARRAY_JOB_ID=$array_job_id" <<<"$environment" &&
      grep -qxF "SLURM_ARRAY_TASK_ID=$1" <<<"$environment" && echo "$pid"
  done
  return 0
}

# array_wait_busy PROGRAM SIGNAL_NUMBER CPU_SECONDS [TIMEOUT]: returns once every task of the
# last array runs PROGRAM, PROGRAM has its handler for the signal installed (so that the signal
# sent now is handled, not fatal), and it has used CPU_SECONDS of processor time (so that it
# is past its start and into its work). Output redirected to a file is buffered, so the
# processor time is what shows progress. Fails after TIMEOUT seconds (default 60).
array_wait_busy() {
  local program=$1 bit=$((1 << ($2 - 1))) timeout start=$SECONDS task pid ready stat
  local caught ticks_needed
  timeout=$(bounded_wait "${4:-60}")
  ticks_needed=$(awk -v s="$3" -v hz="$(getconf CLK_TCK)" 'BEGIN { print int(s * hz + 0.999) }')
  local busy=()
  while :; do
    ready=0
    for ((task = 0; task < array_count; ++task)); do
      # A task seen busy once stays counted: the tasks need not all be seen in one pass.
      [ -n "${busy[$task]:-}" ] && { ready=$((ready + 1)); continue; }
      for pid in $(array_task_pids "$task" "$program"); do
        caught=$({ awk '/^SigCgt:/ { print $2 }' "/proc/$pid/status"; } 2>/dev/null) || continue
        [ -n "$caught" ] && (((16#$caught & bit) != 0)) || continue
        # Fields 14 and 15 of /proc/PID/stat, after the parenthesised name: user and system
        # time in clock ticks, of all the process's threads.
        stat=$({ sed 's/^.*) //' "/proc/$pid/stat"; } 2>/dev/null) || continue
        read -r -a stat <<<"$stat"
        ((stat[11] + stat[12] >= ticks_needed)) && { busy[task]=1; ready=$((ready + 1)); break; }
      done
    done
    [ "$ready" -eq "$array_count" ] && return 0
    if ((SECONDS - start >= timeout)) || [ -z "$(squeue -h -j "$array_job_id" -o %i)" ]; then
      cluster_logs >&2
      cluster_fail "only $ready of the $array_count tasks of job array $array_job_id were seen" \
        "running $program with its signal handler in place and $3 s of processor time used" \
        "before $( ((SECONDS - start >= timeout)) && echo "$timeout s passed" ||
          echo "the array ended")" "(logs above)"
    fi
    sleep 0.1
  done
}

# array_signal SIGNAL: sends SIGNAL (a name such as TERM) to every task of the last array, as a
# batch system does at a time limit. --batch: a job script's own processes form the batch step,
# which scancel --signal leaves alone unless asked.
array_signal() {
  local output
  output=$(scancel --batch --signal="$1" "$array_job_id" 2>&1) ||
    cluster_fail "scancel --batch --signal=$1 $array_job_id failed: $output"
}

# array_requeue: puts every finished task of the last array back in the queue, to run its job
# script again from the start in the same directories.
array_requeue() {
  local output
  output=$(scontrol requeue "$array_job_id" 2>&1) ||
    cluster_fail "scontrol requeue $array_job_id failed: $output"
}
