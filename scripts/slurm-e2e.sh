#!/usr/bin/env bash
# The Slurm recipe for real, on a single-node cluster of this machine:
#   1. installs slurm-wlm and munge if missing, starts munged as its user,
#      writes a one-node slurm.conf and starts slurmctld, then slurmd;
#   2. builds zorv-batch, zorv-keyd and zorv-unpack (Release, in the shared
#      build-release/ of scripts/lib.sh);
#   3. starts zorv-keyd on 127.0.0.1:$ZORV_KEYD_PORT (9000, the "local"
#      environment) with a fresh store;
#   4. packages a few hundred files of mixed sizes in nested folders (two of
#      them named alike, one with a line feed in its name) with
#      contrib/slurm/zorv-batch.sbatch as an array of 4 tasks of 1 CPU each
#      plus the dependent merge job, from a NUL-separated manifest (--null);
#      the profile file is named zorvconfig;
#   5. checks the merged summary, each task's --jobs (its CPUs), one key
#      request per file in the service's log, and every output decrypted by
#      zorv-unpack against its input;
#   6. submits the same array again and checks that every entry was skipped
#      without a single key request.
# Every daemon it started is stopped on every way out. Needs root (slurmd,
# slurmctld and munged's set-up) and the host's name; ports 6817, 6818 and
# 9000 on loopback must be free. To keep off ports others use, run it in a
# network namespace of its own, with an address besides loopback (see
# slurm.conf below; a veth pair where the kernel has no dummy interfaces),
# once slurm-wlm and munge are installed (the namespace has no network):
#   unshare -n sh -c 'ip link set lo up && ip link add zv0 type veth peer name zv1 &&
#     ip addr add 10.254.0.1/24 dev zv0 && ip link set zv0 up && ip link set zv1 up &&
#     scripts/slurm-e2e.sh'
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
zorv_me=slurm-e2e
. "$root/scripts/lib.sh"
port=${ZORV_KEYD_PORT:-9000}
files=${ZORV_SLURM_FILES:-300}
tasks=4

say() { echo "==> $*"; }
fail() { echo "slurm-e2e: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "run as root (slurmd and slurmctld run as root here)"

sudo_apt() { DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@"; }
missing=()
for p in slurm-wlm munge; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  say "Installing ${missing[*]}"
  apt-get update
  sudo_apt "${missing[@]}"
fi
bash "$root/scripts/install-deps.sh"

say "Building zorv-batch, zorv-keyd and zorv-unpack (Release, build-release/)"
zorv_release_build zorv-batch zorv-keyd zorv-unpack
batch=$(zorv_tool "$zorv_release_dir" zorv-batch)
keyd=$(zorv_tool "$zorv_release_dir" zorv-keyd)
unpack=$(zorv_tool "$zorv_release_dir" zorv-unpack)

work=$(mktemp -d /tmp/zorv-slurm-XXXXXX)
chmod 755 "$work"
munged_started=""
cleanup() {
  local status=$?
  set +e
  if [ -n "${SLURM_CONF:-}" ] && [ -f "$SLURM_CONF" ]; then
    timeout 10 scancel --quiet --user="$(id -un)" 2>/dev/null
  fi
  zorv_keyd_stop
  for pidfile in "$work/slurmd.pid" "$work/slurmctld.pid"; do
    if [ -s "$pidfile" ]; then
      local pid
      pid=$(cat "$pidfile")
      kill -TERM "$pid" 2>/dev/null
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
  done
  if [ -n "$munged_started" ] && [ -s /run/munge/munged.pid ]; then
    kill -TERM "$(cat /run/munge/munged.pid)" 2>/dev/null
  fi
  if [ "$status" -ne 0 ]; then
    for log in slurmctld.log slurmd.log keyd.log reports-1/merge.log reports-1/task-0.log; do
      [ -f "$work/$log" ] && { echo "--- $log (last lines)"; tail -n 20 "$work/$log"; }
    done
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say "munge"
if ! munge -n 2>/dev/null | unmunge >/dev/null 2>&1; then
  if [ ! -s /etc/munge/munge.key ]; then
    mungekey --create --keyfile=/etc/munge/munge.key
    chown munge:munge /etc/munge/munge.key
    chmod 0400 /etc/munge/munge.key
  fi
  mkdir -p /run/munge /var/log/munge /var/lib/munge
  chown munge:munge /run/munge /var/log/munge /var/lib/munge
  runuser -u munge -- /usr/sbin/munged
  munged_started=1
  for _ in $(seq 1 50); do munge -n 2>/dev/null | unmunge >/dev/null 2>&1 && break; sleep 0.1; done
  munge -n | unmunge >/dev/null || fail "munged does not answer"
fi

say "Single-node cluster"
host=$(hostname -s)
mkdir -p "$work/state" "$work/spool"
export SLURM_CONF="$work/slurm.conf"
# Addresses are given, so the cluster also runs in a namespace that has
# nothing but loopback (Slurm wants some address besides loopback all the
# same: without one its daemons cannot resolve an address to listen on, so
# add a dummy interface or a veth pair there).
cat > "$SLURM_CONF" <<CONF
ClusterName=zorvci
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
MpiDefault=none
NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=ci Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
slurmctld -i
slurmd
node_up() { timeout 5 sinfo -h -o '%T' 2>/dev/null | grep -qE '^(idle|mixed|allocated)'; }
for _ in $(seq 1 100); do node_up && break; sleep 0.2; done
node_up || fail "the node did not come up"

say "Key service on 127.0.0.1:$port"
zorv_port_free "$port"
mkdir -m 700 "$work/profile"
api_key=$("$keyd" app add catalogue --db "$work/keys.db")
(umask 077 && printf '[default]\nid = catalogue\nkey = %s\nenv = local\n' "$api_key" \
   > "$work/profile/zorvconfig")  # the name without the dot is taken too
zorv_keyd_start "$keyd" "$work/keys.db" "127.0.0.1:$port" "$work/keyd.log"
key_requests() { grep -c '/local/cp/' "$work/keyd.log" || true; }

say "$files inputs of mixed sizes in nested folders"
src="$work/src"
for ((i = 0; i < files; i++)); do
  dir="$src/show$((i % 5))/season$((i % 3))"
  [ $((i % 7)) -eq 0 ] && dir="$dir/extras"
  mkdir -p "$dir"
  # 0 bytes to about 600 KiB; every tenth file crosses the 16 KiB chunk.
  size=$(( (i * 7919) % 600000 ))
  [ $((i % 10)) -eq 0 ] && size=$((16384 + i))
  head -c "$size" /dev/urandom > "$dir/clip$i.mp4"
done
# Two files named alike in different folders, and a name only a
# NUL-separated manifest can hold.
head -c 5000 /dev/urandom > "$src/show0/season0/clip.mp4"
head -c 7000 /dev/urandom > "$src/show1/season1/clip.mp4"
head -c 9000 /dev/urandom > "$src/show2/season2/two"$'\n'"lines.mp4"
(cd "$src" && find . -type f -printf '%P\0' | sort -z) > "$work/manifest"
total=$(tr -cd '\0' < "$work/manifest" | wc -c)

submit() {  # REPORT_DIR; waits for the array and the merge job
  local line merge_id state
  line=$(ZORV_TASKS=$tasks ZORV_BATCH="$batch" ZORV_CONFIG_DIR="$work/profile" ZORV_CPUS=1 \
         "$root/contrib/slurm/zorv-batch.sbatch" submit --null "$work/manifest" "$work/out" "$src" "$1")
  echo "    $line"
  merge_id=$(sed -n 's/.*merge job \([0-9]*\).*/\1/p' <<<"$line")
  for _ in $(seq 1 600); do
    state=$(timeout 10 scontrol show job "$merge_id" 2>/dev/null | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p')
    case "$state" in COMPLETED|FAILED|CANCELLED|TIMEOUT|NODE_FAIL|OUT_OF_MEMORY) break ;; esac
    sleep 0.5
  done
  echo "    merge job: $state"
  [ "$state" = COMPLETED ] || { cat "$1/merge.log" >&2 || true; fail "the merge job ended $state"; }
}
count() {  # FIELD SUMMARY_FILE
  sed -n "s/^  \"$1\": \([0-9]*\),\{0,1\}$/\1/p" "$2"
}

say "Array of $tasks over $total files"
start=$(date +%s.%N)
submit "$work/reports-1"
echo "    $(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s from submission to merged summary"
summary="$work/reports-1/summary.json"
[ "$(count entries "$summary")" = "$total" ] || { cat "$summary"; fail "entries != $total"; }
[ "$(count done "$summary")" = "$total" ] || { cat "$summary"; fail "not every entry done"; }
[ "$(count failed "$summary")" = 0 ] && [ "$(count missing "$summary")" = 0 ] || fail "failures"
[ ! -s "$work/reports-1/retry.txt" ] || fail "retry.txt is not empty"
for ((i = 0; i < tasks; i++)); do
  grep -q '"summary"' "$work/reports-1/task-$i.jsonl" || fail "task $i has no summary"
  grep -q '"jobs":1[,}]' "$work/reports-1/task-$i.jsonl" || fail "task $i did not run --jobs 1 on its 1 CPU"
done
requests=$(key_requests)
[ "$requests" = "$total" ] || fail "$requests key requests for $total files"
echo "    $total done, $requests key requests"

say "Every output decrypted and verified by zorv-unpack"
plain="$work/plain"
# zorv-unpack writes a folder's files into one directory, so one call per
# folder keeps the two files named alike apart.
while IFS= read -r dir; do
  mkdir -p "$plain/$dir"
  (cd "$work/profile" && "$unpack" -o "$plain/$dir" "$work/out/$dir"/*.mp4 > "$work/unpack.log") ||
    { cat "$work/unpack.log"; fail "zorv-unpack failed in $dir"; }
  if grep -v -e '(verified)$' -e '^$' -e '^Completed:' "$work/unpack.log" | grep -q .; then
    cat "$work/unpack.log"; fail "an output in $dir was not verified"
  fi
done < <(cd "$work/out" && find . -type f -name '*.mp4' -printf '%h\n' | sed 's|^\./||;s|^\.$||' | sort -u)
checked=0
while IFS= read -r -d '' rel; do
  cmp -s "$src/$rel" "$plain/$rel.out" || fail "${rel@Q} does not decrypt to its input"
  checked=$((checked + 1))
done < "$work/manifest"
[ "$checked" = "$total" ] || fail "checked $checked of $total"
echo "    $checked files byte for byte"

say "The same array again: everything up to date"
before=$(key_requests)
submit "$work/reports-2"
summary="$work/reports-2/summary.json"
[ "$(count skipped "$summary")" = "$total" ] || { cat "$summary"; fail "not every entry skipped"; }
[ "$(count done "$summary")" = 0 ] || fail "entries packaged again"
after=$(key_requests)
[ "$after" = "$before" ] || fail "$((after - before)) key requests on the re-run"
echo "    $total skipped, 0 key requests"

say "Slurm recipe passed"
