#!/usr/bin/env bash
# zorv-batch merge over many entries: 200,000 distinct entries in shuffled
# order, spread over 4 reports, plus a fifth report that repeats a quarter
# of them (later outcomes replace earlier ones).
#
#   bench/merge.sh                             200,000 entries, 5 rounds
#   BENCH_ENTRIES=50000 BENCH_ROUNDS=3 bench/merge.sh
#   ZORV_BATCH=/path/to/zorv-batch bench/merge.sh   (skips the build)
#
# Prints each round's wall and processor time of `merge` and of
# `merge --failed`, then the medians. Target: 200,000 entries well under 5 s. No network is used.
#
# Builds Release in build-bench/ unless ZORV_BATCH names a binary.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
entries=${BENCH_ENTRIES:-200000}
rounds=${BENCH_ROUNDS:-5}

if [[ -n "${ZORV_BATCH:-}" ]]; then
  batch=$ZORV_BATCH
else
  build="$root/build-bench"
  echo "==> Building zorv-batch (Release, build-bench/)"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZORV_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j 2 --target zorv-batch >/dev/null
  batch="$build/tools/zorv-batch/zorv-batch"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zorv-bench-merge-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "==> Writing $entries shuffled entries into 5 reports"
seq 1 "$entries" | shuf --random-source=<(yes) |
  awk -v dir="$work" -v n="$entries" '{
    status = ($1 % 10 == 0) ? "failed" : "done"
    line = sprintf("{\"path\":\"d%d/f%08d.mp4\",\"status\":\"%s\",\"bytes\":%d,\"seconds\":0.%03d}",
                   $1 % 97, $1, status, $1 * 7, $1 % 1000)
    print line > (dir "/r" (NR % 4) ".jsonl")
    if (NR % 4 == 0) print line > (dir "/r4.jsonl")
  }'
for i in 0 1 2 3 4; do
  echo '{"summary":{}}' >>"$work/r$i.jsonl"
done
reports=("$work"/r0.jsonl "$work"/r1.jsonl "$work"/r2.jsonl "$work"/r3.jsonl "$work"/r4.jsonl)

# Wall and processor seconds (user + system) of one run: on a busy machine
# the second shows the work itself.
seconds() {
  local TIMEFORMAT='%R %U %S' t
  t=$( { time "$@" >/dev/null 2>&1; } 2>&1 ) || true
  awk '{ printf "%s %.3f\n", $1, $2 + $3 }' <<<"$t"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

wall=()
cpu=()
fwall=()
fcpu=()
printf '%-8s %10s %10s %14s %14s\n' round "merge s" "merge cpu" "--failed s" "--failed cpu"
for ((r = 1; r <= rounds; r++)); do
  read -r a b < <(seconds "$batch" merge "${reports[@]}")
  read -r c d < <(seconds "$batch" merge --failed "${reports[@]}")
  wall+=("$a") cpu+=("$b") fwall+=("$c") fcpu+=("$d")
  printf '%-8s %10.3f %10.3f %14.3f %14.3f\n' "$r" "$a" "$b" "$c" "$d"
done
m() { printf '%s\n' "$@" | median; }
printf '%-8s %10.3f %10.3f %14.3f %14.3f\n' median "$(m "${wall[@]}")" "$(m "${cpu[@]}")" \
  "$(m "${fwall[@]}")" "$(m "${fcpu[@]}")"
