#!/usr/bin/env bash
#SBATCH --job-name=zorv-batch
#SBATCH --ntasks=1
#
# A catalogue packaged by a Slurm job array: each array task runs
# `zorv-batch run --shard $SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT` over
# the same manifest with a report of its own, and a job that depends on the
# whole array (afterany, so it runs even when tasks fail) merges the
# reports. Every path must be visible on every node (a shared file system).
#
# Submit from a login node (this script submits itself twice):
#
#   contrib/slurm/zorv-batch.sbatch submit [--null] MANIFEST OUT_DIR ROOT REPORT_DIR
#
# MANIFEST   one input path per line, relative to ROOT; with --null, each
#            path ends in a NUL instead (find -print0), so any name can be
#            given, one with a line feed too
# OUT_DIR    where the protected tree is written (mirrors ROOT)
# REPORT_DIR gets task-<i>.jsonl, task-<i>.log, summary.json (the merged
#            summary), retry.txt (a manifest of what failed or was missing,
#            the entries of a task lost for good included; NUL-separated
#            with --null), merge.log and jobs (the job ids of the
#            submission). A folder whose jobs are still queued or running is
#            refused: two submissions would overwrite each other's files.
#
# The array asks Slurm to requeue a task whose node fails (--requeue,
# whatever the site's JobRequeue says): the task runs again elsewhere,
# skips what the lost attempt finished and packages the rest. Its log is
# appended to (--open-mode=append), so the lost attempt's lines stay.
#
# Environment (read at submission):
#   ZORV_TASKS       number of array tasks (default 4)
#   ZORV_CPUS        CPUs per task (default 2); each task runs zorv-batch
#                    with as many --jobs
#   ZORV_JOBS        --jobs of each task instead (more than its CPUs pays
#                    when the key service is far away)
#   ZORV_BATCH       the zorv-batch binary (default: zorv-batch on PATH)
#   ZORV_PROFILE     profile name (default "default")
#   ZORV_CONFIG_DIR  directory holding the .zorvconfig (or zorvconfig, as
#                    zorv-pkg takes it) to use (default $HOME)
#   ZORV_SBATCH_ARGS extra sbatch options for the array and the merge job,
#                    e.g. "--partition=media --account=studio"
#   ZORV_KEY_SERVICE base address of the key service when it is not where
#                    the profile's environment says, e.g.
#                    "http://keys.example:9000/local" for a zorv-keyd on
#                    another machine; the tasks inherit it like the rest of
#                    the environment (--export=ALL)
#
# ZORV_CPUS must fit on one node of the partition (sinfo says how many
# CPUs each has): a task that fits nowhere would wait for ever.
#
# The profile holds the API key: the file must belong to you and be
# readable by nobody else (chmod 600), or nothing is submitted. The tasks
# run as you and read it where it lies; it is never copied.
#
# A re-run with the same arguments skips every output that is already up to
# date (no key request), so after a partial failure just submit again, or
# submit REPORT_DIR/retry.txt as the manifest.
set -euo pipefail

die() { echo "zorv-batch.sbatch: $*" >&2; exit 2; }

mode=${1:-}
case "$mode" in
  submit)
    shift
    null=""
    if [ "${1:-}" = --null ]; then null=--null; shift; fi
    [ $# -eq 4 ] || die "usage: $0 submit [--null] MANIFEST OUT_DIR ROOT REPORT_DIR"
    tasks=${ZORV_TASKS:-4}
    [[ "$tasks" =~ ^[1-9][0-9]*$ ]] || die "ZORV_TASKS must be a positive number"
    cpus=${ZORV_CPUS:-2}
    [[ "$cpus" =~ ^[1-9][0-9]*$ ]] || die "ZORV_CPUS must be a positive number"
    [[ "${ZORV_JOBS:-1}" =~ ^[1-9][0-9]*$ ]] || die "ZORV_JOBS must be a positive number"
    batch=${ZORV_BATCH:-$(command -v zorv-batch || true)}
    [ -n "$batch" ] && [ -x "$batch" ] || die "zorv-batch not found (set ZORV_BATCH)"
    config_dir=${ZORV_CONFIG_DIR:-$HOME}
    # The file zorv-batch will read there, in zorv-pkg's order.
    profile_file="$config_dir/.zorvconfig"
    [ -f "$profile_file" ] || profile_file="$config_dir/zorvconfig"
    [ -f "$profile_file" ] || die "no profile file $config_dir/.zorvconfig or $config_dir/zorvconfig"
    [ "$(stat -c %u "$profile_file")" = "$(id -u)" ] || die "$profile_file does not belong to you"
    mode_bits=$(stat -c %a "$profile_file")
    (( (8#$mode_bits & 8#077) == 0 )) || die "$profile_file is readable by others (chmod 600 it)"

    # shellcheck disable=SC2206 # ZORV_SBATCH_ARGS is a list of options
    extra=(${ZORV_SBATCH_ARGS:-})
    # The partition the jobs go to, as sbatch reads it (the last one given).
    partition=()
    for ((i = 0; i < ${#extra[@]}; i++)); do
      case "${extra[i]}" in
        --partition=*) partition=(-p "${extra[i]#--partition=}") ;;
        -p?*) partition=(-p "${extra[i]#-p}") ;;
        --partition|-p) partition=(-p "${extra[i + 1]:-}") ;;
      esac
    done
    # Without one, the default partition (sinfo marks it with a "*").
    if ((${#partition[@]} == 0)); then
      default=$(sinfo -h -o '%P' 2>/dev/null | sed -n 's/\*$//p' | head -n 1 || true)
      if [ -n "$default" ]; then partition=(-p "$default"); fi
    fi
    # A task asking more CPUs than any node has pends for ever.
    if most=$(sinfo -h -o '%c' "${partition[@]}" 2>/dev/null | tr -cd '0-9\n' | sort -n | tail -n 1) &&
       [ -n "$most" ] && [ "$cpus" -gt "$most" ]; then
      die "ZORV_CPUS=$cpus but no node of the partition has more than $most CPUs"
    fi

    # Absolute paths: the jobs start in another directory on another node.
    manifest=$(realpath -e "$1")
    out=$(realpath -m "$2")
    root=$(realpath -e "$3")
    reports=$(realpath -m "$4")
    mkdir -p "$reports"
    self=$(realpath -e "$0")

    # One submission per report folder at a time: the lock covers the
    # check and the submission, the jobs file says which jobs hold it.
    exec 9>>"$reports/jobs"
    flock -n 9 || die "$reports is being submitted to right now"
    if [ -s "$reports/jobs" ]; then
      read -r used_array used_merge < "$reports/jobs" || true
      if [ -n "${used_array:-}" ] &&
         [ -n "$(squeue -h -o %i -j "$used_array${used_merge:+,$used_merge}" 2>/dev/null)" ]; then
        die "$reports is in use by job $used_array (still queued or running); give another REPORT_DIR"
      fi
    fi
    export ZORV_BATCH_BIN=$(realpath -e "$batch") ZORV_PROFILE_NAME=${ZORV_PROFILE:-default}
    export ZORV_CONFIG_PATH=$(realpath -e "$config_dir")
    # With ZORV_TASK_JOBS empty, each task runs as many jobs as it has CPUs.
    export ZORV_NULL=$null ZORV_TASK_JOBS=${ZORV_JOBS:-}

    array_id=$(sbatch --parsable --array=0-$((tasks - 1)) --cpus-per-task="$cpus" "${extra[@]}" \
                      --requeue --open-mode=append \
                      --output="$reports/task-%a.log" --export=ALL \
                      "$self" task "$manifest" "$out" "$root" "$reports")
    array_id=${array_id%%;*}
    merge_id=$(sbatch --parsable --dependency=afterany:"$array_id" --job-name=zorv-batch-merge \
                      --cpus-per-task=1 "${extra[@]}" --output="$reports/merge.log" --export=ALL \
                      "$self" merge "$reports" "$tasks" "$manifest")
    merge_id=${merge_id%%;*}
    echo "$array_id $merge_id" > "$reports/jobs"
    echo "array job $array_id ($tasks tasks), merge job $merge_id; reports in $reports"
    ;;

  task)
    [ $# -eq 5 ] || die "task: wrong arguments"
    : "${SLURM_ARRAY_TASK_ID:?not an array task}" "${SLURM_ARRAY_TASK_COUNT:?not an array task}"
    # Shard I of N needs the indices 0 .. N-1 exactly.
    [ "${SLURM_ARRAY_TASK_MIN:-0}" = 0 ] && \
      [ "${SLURM_ARRAY_TASK_MAX:-}" = $((SLURM_ARRAY_TASK_COUNT - 1)) ] || \
      die "the array must be --array=0-N (got ${SLURM_ARRAY_TASK_MIN:-?}-${SLURM_ARRAY_TASK_MAX:-?})"
    # As many files in flight as the task has CPUs (ZORV_SBATCH_ARGS may
    # have changed the number), unless ZORV_JOBS said otherwise.
    jobs=()
    per_task=${ZORV_TASK_JOBS:-${SLURM_CPUS_PER_TASK:-}}
    if [ -n "$per_task" ]; then jobs=(--jobs "$per_task"); fi
    null=()
    if [ -n "${ZORV_NULL:-}" ]; then null=(--null); fi
    # One line per attempt: a requeued task's log shows each.
    echo "zorv-batch.sbatch: task $SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT on $(hostname)," \
         "restart ${SLURM_RESTART_COUNT:-0}" >&2
    # The profile is looked for in the current directory first.
    cd "$ZORV_CONFIG_PATH"
    exec "$ZORV_BATCH_BIN" run "$2" --out "$3" --root "$4" \
      --shard "$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT" "${jobs[@]}" \
      --report "$5/task-$SLURM_ARRAY_TASK_ID.jsonl" -p "$ZORV_PROFILE_NAME" "${null[@]}"
    ;;

  merge)
    [ $# -eq 4 ] || die "merge: wrong arguments"
    reports=$2
    # With the manifest, what a task lost for good held is counted and
    # listed to run again.
    lost=(--manifest "$4" --shards "$3")
    status=0
    files=()
    for ((i = 0; i < $3; i++)); do
      if [ -f "$reports/task-$i.jsonl" ]; then
        files+=("$reports/task-$i.jsonl")
      else
        echo "zorv-batch.sbatch: task $i left no report (see $reports/task-$i.log)" >&2
        status=1
      fi
    done
    null=()
    if [ -n "${ZORV_NULL:-}" ]; then null=(--null); fi
    "$ZORV_BATCH_BIN" merge "${lost[@]}" "${null[@]}" "${files[@]}" > "$reports/summary.json" ||
      status=1
    "$ZORV_BATCH_BIN" merge --failed "${lost[@]}" "${null[@]}" "${files[@]}" \
      > "$reports/retry.txt" || true
    cat "$reports/summary.json"
    exit "$status"
    ;;

  *)
    die "usage: $0 submit [--null] MANIFEST OUT_DIR ROOT REPORT_DIR"
    ;;
esac
