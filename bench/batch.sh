#!/usr/bin/env bash
# Many small files: zorv-batch against zorv-pkg, with a local key service.
#
#   bench/batch.sh                       2,000 files of 64 KiB, 5 rounds
#   BENCH_FILES=500 BENCH_ROUNDS=5 bench/batch.sh
#
# Every round runs each way once, interleaved so that load from elsewhere
# on the machine falls on all of them alike; the table shows medians:
#   zorv-pkg          one process, the files one after another
#   xargs -P 2        two zorv-pkg processes of 100 files at a time
#   two halves        two zorv-pkg processes side by side, half the files
#                     each: what two processors give this work when
#                     nothing is shared but the machine, a reference for
#                     what --jobs 2 can reach here
#   zorv-batch -j J   one process, J files in flight (J = 1, 2, 4, 8)
#   up to date        zorv-batch --jobs 2 again over its own finished output
# Each run starts with an empty output folder (but the up-to-date one). The
# key service has issued every content key before the first round, so all
# runs do the same work: a key lookup, not a new key, per file.
#
# Targets: zorv-batch --jobs 2 at least 1.6 times the files per second of
# zorv-pkg; the up-to-date run at least 3 times faster than the run that
# packaged the files.
#
# Builds in the shared Release folder (build-release/). The key service listens on
# 127.0.0.1:9000, the address of the "local" environment: run it where that
# port is free, e.g. unshare -n sh -c 'ip link set lo up && bench/batch.sh'.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
zorv_me=bench
. "$root/scripts/lib.sh"
files=${BENCH_FILES:-2000}
rounds=${BENCH_ROUNDS:-5}

echo "==> Building zorv-pkg, zorv-batch and zorv-keyd (Release, build-release/)"
zorv_release_build zorv-pkg zorv-batch zorv-keyd
pkg=$(zorv_tool "$zorv_release_dir" zorv-pkg)
batch=$(zorv_tool "$zorv_release_dir" zorv-batch)
keyd=$(zorv_tool "$zorv_release_dir" zorv-keyd)

work=$(mktemp -d "${TMPDIR:-/tmp}/zorv-bench-batch-XXXXXX")
cleanup() {
  zorv_keyd_stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cd "$work"

echo "==> $files files of 64 KiB in $work"
mkdir src
for ((i = 0; i < files; i++)); do
  mkdir -p "src/d$((i % 20))"
done
head -c $((files * 65536)) /dev/urandom | split -b 65536 -a 6 -d - src/chunk.
i=0
for f in src/chunk.*; do
  mv "$f" "src/d$((i % 20))/f$i.bin"
  i=$((i + 1))
done
(cd src && find . -type f | sed 's|^\./||' | sort) > manifest
(cd src && find . -type f -print0 | sort -z) > manifest0
half=$((files / 2))
head -n "$half" manifest > manifest.a
tail -n +"$((half + 1))" manifest > manifest.b

echo "==> Key service on 127.0.0.1:9000"
zorv_port_free 9000
api_key=$("$keyd" app add bench --db keys.db 2>/dev/null)
(umask 077 && printf '[default]\nid = bench\nkey = %s\nenv = local\n' "$api_key" > .zorvconfig)
zorv_keyd_start "$keyd" keys.db 127.0.0.1:9000 keyd.log

now() { date +%s.%N; }
# Runs a way of packaging into a fresh out/; prints its seconds. Checks
# that every file was packaged.
timed() {
  local start end
  start=$(now)
  "$@" >run.out 2>run.err || true
  end=$(now)
  local made
  made=$(find out -type f | wc -l)
  if [ "$made" -ne "$files" ]; then
    tail -n 5 run.out run.err >&2
    echo "bench: $* made $made of $files outputs" >&2
    exit 1
  fi
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
way_pkg() { (cd src && HOME="$work" "$pkg" -o ../out $(cat ../manifest)); }
way_xargs() { (cd src && HOME="$work" xargs -0 -n 100 -P 2 "$pkg" -o ../out < ../manifest0); }
way_halves() {
  (cd src && HOME="$work" "$pkg" -o ../out $(cat ../manifest.a)) &
  local first=$!
  (cd src && HOME="$work" "$pkg" -o ../out $(cat ../manifest.b))
  local second=$?
  wait "$first" && return "$second"
}
way_batch() { "$batch" run manifest --root src --out out --jobs "$1" --report report.jsonl; }
fresh() { rm -rf out; mkdir out; }

echo "==> Warm-up: every content key issued once, page cache filled"
fresh
timed way_batch 2 >/dev/null
grep -q '"done":'"$files" report.jsonl || { tail -n 1 report.jsonl; echo "bench: warm-up failed" >&2; exit 1; }

declare -A times
names=("pkg" "xargs" "halves" "batch1" "batch2" "batch4" "batch8" "uptodate")
for ((r = 1; r <= rounds; r++)); do
  echo "==> Round $r of $rounds"
  fresh; times[pkg]+=" $(timed way_pkg)"
  fresh; times[xargs]+=" $(timed way_xargs)"
  fresh; times[halves]+=" $(timed way_halves)"
  for j in 1 2 4 8; do
    fresh; times[batch$j]+=" $(timed way_batch "$j")"
  done
  # Right after the --jobs 8 run out/ is complete: everything is up to date.
  times[uptodate]+=" $(timed way_batch 2)"
  grep -q '"skipped":'"$files" report.jsonl || { echo "bench: the re-run packaged files" >&2; exit 1; }
  for n in "${names[@]}"; do printf '    %-9s %s\n' "$n" "${times[$n]}"; done | tail -n 8
done

median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
declare -A med
for n in "${names[@]}"; do med[$n]=$(median "${times[$n]}"); done

awk -v n="$files" -v rounds="$rounds" -v cpus="$(nproc)" \
    -v pkg="${med[pkg]}" -v xa="${med[xargs]}" -v hv="${med[halves]}" -v b1="${med[batch1]}" -v b2="${med[batch2]}" \
    -v b4="${med[batch4]}" -v b8="${med[batch8]}" -v up="${med[uptodate]}" '
function row(name, t) { printf "  %-28s %8.2f %10.0f %8.2fx\n", name, t, n / t, pkg / t }
BEGIN {
  printf "\n%d files of 64 KiB, %d CPUs, median of %d rounds (the machine may be shared:\n", n, cpus, rounds
  printf "figures are noisy; the rounds above show the spread)\n\n"
  printf "  %-28s %8s %10s %9s\n", "", "seconds", "files/s", "vs pkg"
  row("zorv-pkg, one process", pkg)
  row("xargs -P 2 zorv-pkg", xa)
  row("two zorv-pkg, half each", hv)
  row("zorv-batch --jobs 1", b1)
  row("zorv-batch --jobs 2", b2)
  row("zorv-batch --jobs 4", b4)
  row("zorv-batch --jobs 8", b8)
  row("zorv-batch, all up to date", up)
  printf "\n  --jobs 2 / zorv-pkg: %.2fx, target >= 1.6: %s\n", pkg / b2, (pkg / b2 >= 1.6 ? "met" : "MISSED")
  printf "  --jobs 2 / two zorv-pkg, half each: %.2fx (above 1: better than two separate processes)\n", hv / b2
  printf "  up to date vs --jobs 2 first run: %.2fx faster, target >= 3: %s\n", b2 / up, (b2 / up >= 3 ? "met" : "MISSED")
}'
