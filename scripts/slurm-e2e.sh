#!/usr/bin/env bash
# The Slurm recipe for real, on a three-node cluster of this machine that
# loses a node in the middle of the array:
#   1. installs slurm-wlm and munge if missing and builds zorv-batch,
#      zorv-keyd and zorv-unpack (Release, in the shared build of
#      scripts/lib.sh: build-release/, or ZORV_RELEASE_BUILD as in CI);
#   2. goes into namespaces of its own: one process-ID namespace (when the
#      script ends, the kernel ends everything it started), one mount
#      namespace and one private network namespace, in which a bridge joins
#      the controller (10.77.0.1: munged, slurmctld, zorv-keyd, the
#      submission) and three compute nodes of 1 CPU each, each with a
#      network and host-name namespace of its own joined to the bridge by a
#      veth pair, running its own slurmd;
#   3. packages a few hundred files (a dozen of 20-50 MiB, the rest small, in
#      nested folders, two named alike, one with a line feed in its name)
#      with contrib/slurm/zorv-batch.sbatch as shipped, from a NUL-separated
#      manifest, the key service named by ZORV_KEY_SERVICE;
#   4. while a node writes an output, freezes every process of that
#      node and kills them (SIGSTOP, then SIGKILL, by process ID): Slurm marks
#      the node down after SlurmdTimeout and requeues its task (the recipe
#      asks for it; the site's JobRequeue is 0 here) on the other nodes;
#   5. checks: every array task COMPLETED, each file exactly once in the
#      merged summary, done + skipped == files, key requests == files + the
#      keys the lost node asked for and never reported (0 or 1 with --jobs
#      1), the lost node's temporary outputs reported removed by the task
#      that ran again, no temporary file left under the output
#      or report folder, every output verified by `zorv-batch verify` and
#      decrypted by zorv-unpack to its input byte for byte;
#   6. brings the lost node back (slurmd again, then `scontrol update
#      state=resume`, as ReturnToService=0 wants) and submits the same array
#      again: every entry skipped, not one key request; the report folder of
#      a submission still running is refused.
# Slurm holds a requeued task for the credential lifetime (cred_expire,
# 120 s unless set) before it starts again; it is set to 10 s here.
# Needs root (namespaces, slurmd). Touches nothing of the host's network,
# munge or Slurm: everything it starts lives in its namespaces and under a
# folder in /tmp, removed at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
zorv_me=slurm-e2e
. "$root/scripts/lib.sh"
files=${ZORV_SLURM_FILES:-300}  # the small ones; a dozen large come on top
nodes=3
tasks=6
ctl_addr=10.77.0.1
port=9000

say() { echo "==> $*"; }
fail() { echo "slurm-e2e: $*" >&2; exit 1; }

if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" -eq 0 ] || fail "run as root (namespaces, slurmd and slurmctld)"
  zorv_install_packages "${zorv_packages_slurm[@]}"
  say "Building zorv-batch, zorv-keyd and zorv-unpack (Release, $(zorv_release_shown))"
  zorv_release_build zorv-batch zorv-keyd zorv-unpack
  start=$(date +%s)
  status=0
  unshare --pid --fork --mount-proc --mount --net --uts bash "$0" --inside || status=$?
  echo "    $(($(date +%s) - start)) s in the cluster"
  exit "$status"
fi

# From here on: process 1 of a process-ID namespace of our own.
batch=$(zorv_tool "$zorv_release_dir" zorv-batch)
keyd=$(zorv_tool "$zorv_release_dir" zorv-keyd)
unpack=$(zorv_tool "$zorv_release_dir" zorv-unpack)
recipe="$root/contrib/slurm/zorv-batch.sbatch"

work=$(mktemp -d /tmp/zorv-slurm-XXXXXX)
chmod 755 "$work"
cleanup() {
  local status=$?
  set +e
  if [ "$status" -ne 0 ]; then
    for log in slurmctld.log slurmd-zn1.log slurmd-zn2.log slurmd-zn3.log \
               reports-1/merge.log reports-1/task-0.log; do
      [ -f "$work/$log" ] && { echo "--- $log (last lines)"; tail -n 25 "$work/$log"; }
    done
  fi
  # Every process of the namespace ends with this one; the files go here.
  zorv_keyd_stop
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say "Network: a bridge, the controller at $ctl_addr and $nodes nodes"
hostname ctl
ip link set lo up
# The nodes' namespaces are named in a folder of this mount namespace alone.
mkdir -p /run/netns
mount -t tmpfs -o mode=755 zorv-netns /run/netns
ip link add zbr0 type bridge
ip addr add "$ctl_addr/24" dev zbr0
ip link set zbr0 up
for ((i = 1; i <= nodes; i++)); do
  ip netns add "zn$i"
  ip link add "zv$i" type veth peer name eth0 netns "zn$i"
  ip link set "zv$i" master zbr0 up
  ip netns exec "zn$i" ip link set lo up
  ip netns exec "zn$i" ip addr add "10.77.0.1$i/24" dev eth0
  ip netns exec "zn$i" ip link set eth0 up
done
# The names resolve in this mount namespace alone.
{
  echo "127.0.0.1 localhost"
  echo "$ctl_addr ctl"
  for ((i = 1; i <= nodes; i++)); do echo "10.77.0.1$i zn$i"; done
} > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts

say "munge (a key and a socket of its own)"
mkdir -m 700 "$work/munge"
mungekey --create --keyfile="$work/munge/munge.key" >/dev/null
chown -R munge:munge "$work/munge"
chmod 400 "$work/munge/munge.key"
chmod 711 "$work/munge"  # the socket is reached by everyone
runuser -u munge -- /usr/sbin/munged --key-file="$work/munge/munge.key" --origin="$ctl_addr" \
  --socket="$work/munge/munge.sock" --pid-file="$work/munge/munged.pid" \
  --log-file="$work/munge/munged.log" --seed-file="$work/munge/munged.seed"
for _ in $(seq 1 50); do munge -S "$work/munge/munge.sock" -n 2>/dev/null | unmunge -S "$work/munge/munge.sock" >/dev/null 2>&1 && break; sleep 0.1; done

say "Slurm: slurmctld on ctl, one slurmd per node"
mkdir -p "$work/state" "$work/spool"
export SLURM_CONF="$work/slurm.conf"
{
  cat <<CONF
ClusterName=zorvci
SlurmctldHost=ctl($ctl_addr)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge/munge.sock,cred_expire=10
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool/%n
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd-%n.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd-%n.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
SlurmdTimeout=10
ReturnToService=0
JobRequeue=0
MinJobAge=600
CONF
  for ((i = 1; i <= nodes; i++)); do
    echo "NodeName=zn$i NodeAddr=10.77.0.1$i CPUs=1 State=UNKNOWN"
  done
  echo "PartitionName=ci Nodes=zn[1-$nodes] Default=YES MaxTime=INFINITE State=UP"
  # Not the default: the recipe's ZORV_SBATCH_ARGS must take both jobs here.
  echo "PartitionName=media Nodes=zn[1-$nodes] MaxTime=INFINITE State=UP"
} > "$SLURM_CONF"
slurmctld -i
start_node() {  # I: slurmd in the node's network namespace, under its host name
  # nsenter, not `ip netns exec`: that one mounts a /sys of its own, which
  # hides the control groups slurmd reads.
  mkdir -p "$work/spool/zn$1"
  nsenter --net="/run/netns/zn$1" unshare --uts sh -c "hostname zn$1 && exec slurmd"
}
for ((i = 1; i <= nodes; i++)); do start_node "$i"; done
node_state() { timeout 5 sinfo -h -n "$1" -o '%T' 2>/dev/null || true; }
idle_nodes() { timeout 5 sinfo -h -o '%T %D' -t idle 2>/dev/null | awk '{ n += $2 } END { print n + 0 }'; }
for _ in $(seq 1 150); do [ "$(idle_nodes)" = "$nodes" ] && break; sleep 0.2; done
[ "$(idle_nodes)" = "$nodes" ] || { sinfo; fail "the nodes did not come up"; }

say "Key service on ctl, port $port"
mkdir -m 700 "$work/profile"
api_key=$("$keyd" app add catalogue --db "$work/keys.db")
(umask 077 && printf '[default]\nid = catalogue\nkey = %s\nenv = local\n' "$api_key" \
   > "$work/profile/zorvconfig")  # the name without the dot is taken too
zorv_keyd_start "$keyd" "$work/keys.db" "0.0.0.0:$port" "$work/keyd.log"
# The "local" environment is localhost:9000, which on a node is the node
# itself: only the setting sends the requests (and the API key) to ctl.
export ZORV_KEY_SERVICE="http://$ctl_addr:$port/local"
key_requests() { grep -c '/local/cp/' "$work/keyd.log" || true; }

say "$files small inputs in nested folders and 12 of 20-50 MiB"
src="$work/src"
for ((i = 0; i < files; i++)); do
  dir="$src/show$((i % 5))/season$((i % 3))"
  [ $((i % 7)) -eq 0 ] && dir="$dir/extras"
  mkdir -p "$dir"
  # 0 bytes to about 300 KiB; every tenth file crosses the 16 KiB chunk.
  size=$(( (i * 7919) % 300000 ))
  [ $((i % 10)) -eq 0 ] && size=$((16384 + i))
  head -c "$size" /dev/urandom > "$dir/clip$i.mp4"
done
mkdir -p "$src/films"
for ((i = 0; i < 12; i++)); do
  head -c $(( (20 + (i * 7) % 31) * 1024 * 1024 + i )) /dev/urandom > "$src/films/film$i.mp4"
done
# Two files named alike in different folders, and a name only a
# NUL-separated manifest can hold.
head -c 5000 /dev/urandom > "$src/show0/season0/clip.mp4"
head -c 7000 /dev/urandom > "$src/show1/season1/clip.mp4"
head -c 9000 /dev/urandom > "$src/show2/season2/two"$'\n'"lines.mp4"
(cd "$src" && find . -type f -printf '%P\0' | sort -z) > "$work/manifest"
total=$(tr -cd '\0' < "$work/manifest" | wc -c)

recipe_submit() {  # ZORV_CPUS OUT_DIR REPORT_DIR
  ZORV_TASKS=$tasks ZORV_BATCH="$batch" ZORV_CONFIG_DIR="$work/profile" ZORV_CPUS=$1 \
    ZORV_SBATCH_ARGS="--partition=media" "$recipe" submit --null "$work/manifest" "$2" "$src" "$3"
}
submit() {  # REPORT_DIR: submits; sets array_id and merge_id
  local line
  line=$(recipe_submit 1 "$work/out" "$1")
  echo "    $line"
  array_id=$(sed -n 's/^array job \([0-9]*\) .*/\1/p' <<<"$line")
  merge_id=$(sed -n 's/.*merge job \([0-9]*\).*/\1/p' <<<"$line")
  [ -n "$array_id" ] && [ -n "$merge_id" ] || fail "no job ids in: $line"
}
job_state() { timeout 10 scontrol show job "$1" 2>/dev/null | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p' | head -n 1; }
wait_merge() {  # REPORT_DIR
  local state=""
  for _ in $(seq 1 1200); do
    state=$(job_state "$merge_id")
    case "$state" in COMPLETED|FAILED|CANCELLED|TIMEOUT|NODE_FAIL|OUT_OF_MEMORY) break ;; esac
    sleep 0.25
  done
  echo "    merge job: $state"
  [ "$state" = COMPLETED ] || { cat "$1/merge.log" >&2 || true; fail "the merge job ended ${state:-nowhere}"; }
}
count() {  # FIELD SUMMARY_FILE
  sed -n "s/^  \"$1\": \([0-9]*\),\{0,1\}$/\1/p" "$2"
}
temporaries() {  # DIR...: the temporary files of writers under the folders
  find "$@" -name '.*.tmp' -printf '%P\n'
}
node_pids() { ip netns pids "zn$1"; }

# More CPUs per task than a node has: refused at once, not pending for ever.
if recipe_submit 2 "$work/out2" "$work/reports-x" 2> "$work/cpus.err"; then
  fail "ZORV_CPUS=2 on nodes of 1 CPU was taken"
fi
grep -q "no node of the partition has more than 1 CPUs" "$work/cpus.err" || { cat "$work/cpus.err"; fail "no word of the CPUs"; }

say "Array of $tasks tasks over $total files; one node lost while it writes"
t0=$(date +%s.%N)
submit "$work/reports-1"
reports1="$work/reports-1"

open_outputs() {  # MIN_BYTES: "PID PATH" of each temporary output held open
  local fd
  # One find over every process: the window of a large file is short.
  find /proc/[0-9]*/fd -lname "$work/out/*.tmp" 2>/dev/null | while IFS= read -r fd; do
    if [ "$(stat -L -c %s "$fd" 2>/dev/null || echo -1)" -ge "$1" ]; then
      echo "$(cut -d/ -f3 <<<"$fd") $(readlink "$fd")"
    fi
  done
}
node_of() {  # PID: the node whose network namespace it runs in
  local i
  for ((i = 1; i <= nodes; i++)); do
    if grep -qx "$1" <<<"$(node_pids "$i")"; then echo "$i"; return 0; fi
  done
  return 0
}
batch_pids() {  # every zorv-batch process
  local comm
  for comm in /proc/[0-9]*/comm; do
    if [ "$(cat "$comm" 2>/dev/null)" = zorv-batch ]; then comm=${comm#/proc/}; echo "${comm%/comm}"; fi
  done
}
# A node caught while its zorv-batch writes an output. A whole file can
# take a tenth of a second, less than one look over /proc, so the look is
# made on a frozen node: every node running zorv-batch is frozen in turn,
# kept frozen when it holds a temporary output open, and let go otherwise.
victim=""
in_flight=0
keyed=0
deadline=$((SECONDS + 120))
while [ -z "$victim" ] && ((SECONDS < deadline)); do
  for writer in $(batch_pids); do
    candidate=$(node_of "$writer")
    [ -n "$candidate" ] || continue
    # Frozen first, so that nothing it runs can start anything new; then
    # killed. Freezing again until no process is new catches the ones
    # started meanwhile.
    frozen=""
    for _ in $(seq 1 20); do
      pids=$(node_pids "$candidate" | sort -n | tr '\n' ' ')
      [ "$pids" = "$frozen" ] && break
      # shellcheck disable=SC2086
      kill -STOP $pids 2>/dev/null || true
      frozen=$pids
    done
    # What it has in flight, counted while it cannot change.
    # An output with bytes in it has its key: the header, written first,
    # follows the key request, while the temporary file comes before the
    # digest pass.
    in_flight=0 keyed=0
    while read -r pid path; do
      if [ "$(node_of "$pid")" = "$candidate" ]; then
        in_flight=$((in_flight + 1))
        if [ "$(stat -c %s "$path" 2>/dev/null || echo 0)" -gt 0 ]; then keyed=$((keyed + 1)); fi
      fi
    done < <(open_outputs 0)
    if ((in_flight > 0)); then victim=$candidate; break; fi
    # shellcheck disable=SC2086
    kill -CONT $frozen 2>/dev/null || true
  done
done
[ -n "$victim" ] || fail "no node was caught writing an output"
# shellcheck disable=SC2086
kill -KILL $frozen 2>/dev/null || true
echo "    node zn$victim killed while writing $in_flight output(s), $keyed with bytes (processes: $frozen)"

# A second submission into the same report folder while the first runs is
# refused.
if recipe_submit 1 "$work/out2" "$reports1" 2> "$work/second.err"; then
  fail "a second submission into a report folder in use was taken"
fi
grep -q "in use by job $array_id" "$work/second.err" || { cat "$work/second.err"; fail "no word of the job using it"; }
# Both jobs in the partition ZORV_SBATCH_ARGS names.
for id in "$array_id" "$merge_id"; do
  shown=$(timeout 10 scontrol -o show job "$id")
  grep -q 'Partition=media ' <<<"$shown" || fail "job $id is not in the partition asked"
done

# Slurm marks the node down after SlurmdTimeout and requeues its task.
for _ in $(seq 1 240); do
  case "$(node_state "zn$victim")" in down*) break ;; esac
  sleep 0.25
done
case "$(node_state "zn$victim")" in down*) ;; *) fail "zn$victim was not marked down" ;; esac
echo "    zn$victim down after $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"
wait_merge "$reports1"
echo "    $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s from submission to merged summary"

say "Checks"
states=$(timeout 10 scontrol show job "$array_id" | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p' | sort | uniq -c)
echo "    array tasks: $(echo $states)"
[ "$(timeout 10 scontrol show job "$array_id" | grep -c 'JobState=COMPLETED')" = "$tasks" ] ||
  fail "not every array task COMPLETED: $states"
shown=$(timeout 10 scontrol -o show job "$array_id")
grep -q 'Restarts=[1-9]' <<<"$shown" || fail "no task was requeued"
summary="$reports1/summary.json"
[ "$(count entries "$summary")" = "$total" ] || { cat "$summary"; fail "entries != $total"; }
done_=$(count done "$summary") skipped=$(count skipped "$summary")
[ $((done_ + skipped)) = "$total" ] || { cat "$summary"; fail "done + skipped != $total"; }
[ "$(count failed "$summary")" = 0 ] && [ "$(count missing "$summary")" = 0 ] &&
  [ "$(count cancelled "$summary")" = 0 ] || { cat "$summary"; fail "failures"; }
grep -q '"incomplete": \[\]' "$summary" || { cat "$summary"; fail "an incomplete report"; }
[ ! -s "$reports1/retry.txt" ] || fail "retry.txt is not empty"
# Each file exactly once over all reports (the summary counts distinct ones);
# the lost attempt's temporary outputs are listed apart, as removed by the
# task that ran again (a line with "temporary": true each).
reported=$(cat "$reports1"/task-*.jsonl | grep '"status"' | grep -vc '"temporary":true' || true)
[ "$reported" = "$total" ] || fail "$reported entry lines in the reports for $total files"
removed=$(cat "$reports1"/task-*.jsonl | grep '"status":"deleted"' | grep -c '"temporary":true' || true)
[ "$removed" = "$in_flight" ] ||
  fail "$removed leftover temporary files removed for $in_flight in flight on the lost node"
requests=$(key_requests)
# The lost attempt asked for keys it never reported: at least one for each
# output it was seen writing bytes into, at most one per --jobs of its task
# (1 CPU, --jobs 1); an output it had only just created (its input still
# being hashed) may have cost a request or not.
extra=$((requests - total))
[ "$extra" -ge "$keyed" ] && [ "$extra" -le 1 ] ||
  fail "$requests key requests for $total files; $in_flight output(s) in flight, $keyed with bytes"
echo "    $done_ done + $skipped skipped = $total; $requests key requests; $removed leftover(s) removed"
# The requeued task's log holds both attempts.
requeued=$(timeout 10 scontrol -o show job "$array_id" | grep 'Restarts=[1-9]' |
           sed -n 's/.*ArrayTaskId=\([0-9]*\).*/\1/p' | head -n 1)
[ "$(grep -c '^zorv-batch.sbatch: task ' "$reports1/task-$requeued.log")" = 2 ] ||
  { cat "$reports1/task-$requeued.log"; fail "task $requeued's log lost an attempt"; }
# Checked last, after the other checks have had their say.
left=$(temporaries "$work/out" "$reports1")

say "zorv-batch verify and zorv-unpack on every output"
(cd "$work/profile" && "$batch" verify --null "$work/manifest" --root "$src" --out "$work/out" \
   --report "$work/verify.jsonl" 2> "$work/verify.log") || { cat "$work/verify.log"; fail "verify failed"; }
verified=$(grep -c '"status":"verified"' "$work/verify.jsonl")
[ "$verified" = "$total" ] || fail "$verified of $total verified"
plain="$work/plain"
# zorv-unpack writes a folder's files into one directory, so one call per
# folder keeps the two files named alike apart.
while IFS= read -r dir; do
  mkdir -p "$plain/$dir"
  (cd "$work/profile" && "$unpack" -o "$plain/$dir" "$work/out/$dir"/*.mp4 > "$work/unpack.log") ||
    { cat "$work/unpack.log"; fail "zorv-unpack failed in $dir"; }
done < <(cd "$work/out" && find . -type f -name '*.mp4' -printf '%h\n' | sed 's|^\./||;s|^\.$||' | sort -u)
checked=0
while IFS= read -r -d '' rel; do
  cmp -s "$src/$rel" "$plain/$rel.out" || fail "${rel@Q} does not decrypt to its input"
  checked=$((checked + 1))
done < "$work/manifest"
[ "$checked" = "$total" ] || fail "checked $checked of $total"
echo "    $verified verified, $checked decrypted byte for byte"

say "zn$victim back: slurmd again, then resumed"
start_node "$victim"
timeout 10 scontrol update nodename="zn$victim" state=resume
for _ in $(seq 1 100); do [ "$(node_state "zn$victim")" = idle ] && break; sleep 0.2; done
[ "$(node_state "zn$victim")" = idle ] || fail "zn$victim did not come back: $(node_state "zn$victim")"

say "The same array again: everything up to date"
before=$(key_requests)
submit "$work/reports-2"
wait_merge "$work/reports-2"
summary="$work/reports-2/summary.json"
[ "$(count skipped "$summary")" = "$total" ] || { cat "$summary"; fail "not every entry skipped"; }
after=$(key_requests)
[ "$after" = "$before" ] || fail "$((after - before)) key requests on the re-run"
echo "    $total skipped, 0 key requests"

# The lost attempt's temporary files: the next run that writes into a
# folder removes the ones whose writer is dead.
[ -z "$left" ] || fail "temporary files left behind by the lost node: $(echo $left)"
echo "    no temporary file under the output and report folders"

say "Slurm recipe passed"
