#!/usr/bin/env bash
# zorv-batch against zorv-pkg run over the same files one after another,
# with zorv-keyd on loopback, on three shapes of catalogue:
#
#   large   6 files of 96 MiB          zorv-pkg; zorv-batch --jobs 2, 4, 8;
#                                      bench/floor.cpp, the two passes alone
#                                      (1 MiB chunks, no key request), as
#                                      one process and as two side by side
#                                      on half the files each
#   small   1,500 files of 16 KiB      zorv-pkg; zorv-batch --jobs 2, 4, 8;
#                                      and --jobs 4 against keys already stored
#   relay   300 files of 16 KiB, the key service behind bench/relay.py
#           (10 ms each way, so 20 ms a round trip, one more per new
#           connection)                zorv-pkg; zorv-batch --jobs 8
#   scale   100,000 files of 64 bytes, 100 per folder, packaged once:
#           the re-run of the unchanged tree against rsync -a --dry-run
#           between two copies of it (rsync's quick check), status on it,
#           verify against a run into an empty folder (per entry), and the
#           peak RSS of run, status and verify. Not among the default
#           cases; skipped with a message when rsync is absent.
#
#   BENCH_ROUNDS=3 BENCH_CASES="large small relay" bench/batch.sh
#   BENCH_LARGE_FILES, BENCH_LARGE_MIB, BENCH_SMALL_FILES, BENCH_RELAY_FILES,
#   BENCH_SCALE_FILES
#   BENCH_BUILD=DIR    Release build folder (default build-bench/)
#
# Every run packages under an application of its own, so every run makes
# the key service store a new key for each file, as a new catalogue does
# (the identifier covers the application). The "keys stored" run repeats
# the application of that round's --jobs 4 run: the service only looks the
# keys up, which shows how much of the small-file time is its durable
# inserts. The ways of a case run interleaved, once each per round, and the
# table shows medians; each run starts with an empty output folder.
#
# For every run: wall time, user and system CPU of the packaging process
# (zorv-pkg or zorv-batch), CPU of zorv-keyd (from /proc), and peak RSS.
# The floor's processor time per file is the least any packaging of those
# files costs here, and the two floors side by side are the most that two
# parallel workers can gain on zorv-pkg on this machine.
#
# Targets: large --jobs 2 >= 2.8x zorv-pkg; small --jobs 4 >= 2.5x;
# relay --jobs 8 >= 12x; peak RSS of zorv-batch <= 24 MiB; scale: re-run
# <= 1.5x rsync, peak RSS <= 40 MiB for 100,000 entries and 64 bytes more
# for each entry beyond.
#
# The key service listens on 127.0.0.1:9000, the address of the "local"
# environment: run it where that port is free, e.g.
#   unshare -n sh -c 'ip link set lo up && bench/batch.sh'
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${BENCH_ROUNDS:-3}
cases=${BENCH_CASES:-"large small relay"}
large_files=${BENCH_LARGE_FILES:-6}
large_mib=${BENCH_LARGE_MIB:-96}
small_files=${BENCH_SMALL_FILES:-1500}
relay_files=${BENCH_RELAY_FILES:-300}
scale_files=${BENCH_SCALE_FILES:-100000}
if [[ " $cases " == *" scale "* ]] && ! command -v rsync >/dev/null; then
  echo "bench: rsync is not installed; the scale case is skipped" >&2
  cases=$(printf '%s\n' $cases | grep -vx scale | tr '\n' ' ')
fi
build=${BENCH_BUILD:-"$root/build-bench"}

echo "==> Building zorv-pkg, zorv-batch and zorv-keyd (Release, $build)"
build_log=$(mktemp "${TMPDIR:-/tmp}/zorv-bench-build-XXXXXX")
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZORV_BUILD_TESTS=OFF &&
       cmake --build "$build" -j 2 --target zorv-pkg zorv-batch zorv-keyd; } >"$build_log" 2>&1; then
  cat "$build_log" >&2
  rm -f "$build_log"
  echo "bench: the build failed" >&2
  exit 1
fi
rm -f "$build_log"
mkdir -p "$build/bench"
floor="$build/bench/floor"
if [[ " $cases " == *" large "* ]]; then
  c++ -std=c++20 -O2 -Wall -Wextra -o "$floor" "$root/bench/floor.cpp" -lcrypto
fi
pkg="$build/tools/zorv-pkg/zorv-pkg"
batch="$build/tools/zorv-batch/zorv-batch"
keyd="$build/tools/zorv-keyd/zorv-keyd"

work=$(mktemp -d "${TMPDIR:-/tmp}/zorv-bench-batch-XXXXXX")
keyd_pid=""
relay_pid=""
stop_services() {
  for pid in $relay_pid $keyd_pid; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  keyd_pid=""
  relay_pid=""
}
cleanup() {
  stop_services
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cd "$work"

if (exec 3<>/dev/tcp/127.0.0.1/9000) 2>/dev/null; then
  echo "bench: something already listens on 127.0.0.1:9000; stop it first" >&2
  exit 1
fi

# Input trees: <case>/src, with a manifest of relative paths.
make_tree() {  # case, files, bytes each
  local dir=$1 n=$2 size=$3 i=0
  mkdir -p "$dir/src"
  for ((d = 0; d < 20 && d < n; d++)); do mkdir -p "$dir/src/d$d"; done
  head -c $((n * size)) /dev/urandom | split -b "$size" -a 6 -d - "$dir/src/chunk."
  for f in "$dir"/src/chunk.*; do
    mv "$f" "$dir/src/d$((i % 20))/f$i.bin"
    i=$((i + 1))
  done
  (cd "$dir/src" && find . -type f | sed 's|^\./||' | sort) > "$dir/manifest"
}

# The ways of each case; "stored" reuses the application of "b4".
declare -A ways files_of
ways[large]="pkg floor floor2 b2 b4 b8"
ways[small]="pkg b2 b4 b8 stored"
ways[relay]="pkg b8"
files_of[large]=$large_files
files_of[small]=$small_files
files_of[relay]=$relay_files

echo "==> Inputs and applications in $work"
for c in $cases; do
  case $c in
    large) make_tree large "$large_files" $((large_mib * 1024 * 1024)) ;;
    small) make_tree small "$small_files" 16384 ;;
    relay) make_tree relay "$relay_files" 16384 ;;
    scale)
      # 100 files a folder; written by one process, as a shell loop would
      # take minutes.
      python3 - "$scale_files" <<'PY'
import os, sys
n = int(sys.argv[1])
os.makedirs("scale/src", exist_ok=True)
with open("scale/manifest", "w") as manifest:
    for i in range(n):
        folder = "d%d" % (i // 100)
        if i % 100 == 0:
            os.makedirs("scale/src/" + folder, exist_ok=True)
        with open("scale/src/%s/f%d.bin" % (folder, i), "wb") as f:
            f.write(os.urandom(64))
        manifest.write("%s/f%d.bin\n" % (folder, i))
PY
      cp -a scale/src scale/copy ;;
    *) echo "bench: unknown case $c" >&2; exit 2 ;;
  esac
done
# One application per case, way and round, all registered before the
# service starts. Profiles named after them.
: > .zorvconfig
chmod 600 .zorvconfig
ways[scale]="fresh"
for c in $cases; do
  for ((r = 1; r <= rounds; r++)); do
    for w in ${ways[$c]}; do
      case $w in stored | floor*) continue ;; esac
      app="$c-$w-$r"
      key=$("$keyd" app add "$app" --db keys.db 2>/dev/null)
      printf '[%s]\nid = %s\nkey = %s\nenv = local\n' "$app" "$app" "$key" >> .zorvconfig
    done
  done
done

start_keyd() {  # port
  "$keyd" serve --listen "127.0.0.1:$1" --db keys.db 2>keyd.log &
  keyd_pid=$!
  for _ in $(seq 1 100); do grep -q listening keyd.log 2>/dev/null && break; sleep 0.1; done
  grep -q listening keyd.log || { cat keyd.log >&2; echo "bench: zorv-keyd did not start" >&2; exit 1; }
}
start_relay() {
  python3 "$root/bench/relay.py" 9000 9001 10 >relay.log 2>&1 &
  relay_pid=$!
  for _ in $(seq 1 100); do grep -q listening relay.log 2>/dev/null && break; sleep 0.1; done
  grep -q listening relay.log || { cat relay.log >&2; echo "bench: the relay did not start" >&2; exit 1; }
}

ticks=$(getconf CLK_TCK)
keyd_cpu() { awk '{ print $14 + $15 }' "/proc/$keyd_pid/stat"; }  # user + system ticks

# Runs one way of a case into a fresh out/ and prints
# "wall user sys keyd_cpu rss_kib" (seconds, KiB). Checks every output.
timed() {  # case, way, round
  local c=$1 w=$2 r=$3 app n=${files_of[$1]}
  app="$c-$w-$r"
  [ "$w" = stored ] && app="$c-b4-$r"
  rm -rf "$c/out"
  mkdir "$c/out"
  local cmd
  case $w in
    pkg) cmd=(sh -c 'cd "$1/src" && exec "$2" -p "$3" -o ../out $(cat ../manifest)' sh "$c" "$pkg" "$app") ;;
    floor) cmd=(sh -c 'cd "$1/src" && exec "$2" 1048576 ../out $(cat ../manifest)' sh "$c" "$floor") ;;
    floor2)
      cmd=(bash -c 'cd "$1/src" && mapfile -t m < ../manifest && h=$((${#m[@]} / 2)) &&
                    { "$2" 1048576 ../out "${m[@]:0:h}" & first=$!
                      "$2" 1048576 ../out "${m[@]:h}" && wait "$first"; }' bash "$c" "$floor") ;;
    b*) cmd=("$batch" run "$c/manifest" --root "$c/src" --out "$c/out" -p "$app" --jobs "${w#b}" --report report.jsonl) ;;
    stored) cmd=("$batch" run "$c/manifest" --root "$c/src" --out "$c/out" -p "$app" --jobs 4 --report report.jsonl) ;;
  esac
  local k0 k1 start end
  k0=$(keyd_cpu)
  start=$(date +%s.%N)
  HOME="$work" /usr/bin/time -f '%U %S %M' -o time.out "${cmd[@]}" >run.out 2>run.err || true
  end=$(date +%s.%N)
  k1=$(keyd_cpu)
  local made
  made=$(find "$c/out" -type f -name '*.bin' | wc -l)
  if [ "$made" -ne "$n" ]; then
    tail -n 5 run.out run.err >&2
    echo "bench: $c $w made $made of $n outputs" >&2
    exit 1
  fi
  read -r user sys rss < <(tail -n 1 time.out)
  awk -v a="$start" -v b="$end" -v u="$user" -v s="$sys" -v k=$((k1 - k0)) -v t="$ticks" -v m="$rss" \
    'BEGIN { printf "%.3f %.2f %.2f %.2f %d", b - a, u, s, k / t, m }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A results  # "case way" -> lines of "wall user sys keyd rss"
for c in $cases; do
  [ "$c" = scale ] && continue
  stop_services
  if [ "$c" = relay ]; then
    start_keyd 9001
    start_relay
  else
    start_keyd 9000
  fi
  for ((r = 1; r <= rounds; r++)); do
    echo "==> $c, round $r of $rounds"
    for w in ${ways[$c]}; do
      line=$(timed "$c" "$w" "$r")
      results["$c $w"]+="$line"$'\n'
      printf '    %-7s %s\n' "$w" "$line"
    done
  done
done
stop_services

name_of() {
  case $1 in
    pkg) echo "zorv-pkg, one process" ;;
    floor) echo "floor: the two passes alone" ;;
    floor2) echo "floor, two side by side" ;;
    stored) echo "zorv-batch -j 4, keys stored" ;;
    *) echo "zorv-batch --jobs ${1#b}" ;;
  esac
}
target_of() {
  case "$1 $2" in
    "large b2") echo 2.8 ;;
    "small b4") echo 2.5 ;;
    "relay b8") echo 12 ;;
    *) echo "" ;;
  esac
}

if [ -n "$(printf '%s\n' $cases | grep -vx scale)" ]; then
  echo
  echo "$(nproc) CPUs, median of $rounds rounds (the machine may be shared: the rounds above show the spread)"
  echo "CPU and wall per file in ms; keyd = zorv-keyd's CPU; RSS = peak of the packaging process"
fi
max_rss=0
for c in $cases; do
  [ "$c" = scale ] && continue
  n=${files_of[$c]}
  case $c in
    large) echo; echo "large: $n files of $large_mib MiB" ;;
    small) echo; echo "small: $n files of 16 KiB" ;;
    relay) echo; echo "relay: $n files of 16 KiB, key service 20 ms round trip away" ;;
  esac
  printf '  %-30s %8s %8s %8s %8s %8s %8s %8s %s\n' "" seconds "vs pkg" wall/f user/f sys/f keyd/f "RSS MiB" target
  base=""
  for w in ${ways[$c]}; do
    lines=${results["$c $w"]}
    wall=$(median $(awk '{ print $1 }' <<<"$lines"))
    user=$(median $(awk '{ print $2 }' <<<"$lines"))
    sys=$(median $(awk '{ print $3 }' <<<"$lines"))
    kcpu=$(median $(awk '{ print $4 }' <<<"$lines"))
    rss=$(awk 'NF { if ($5 > m) m = $5 } END { print m + 0 }' <<<"$lines")
    [ "$w" = pkg ] && base=$wall
    case $w in
      pkg | floor*) ;;
      *) if [ "$rss" -gt "$max_rss" ]; then max_rss=$rss; fi ;;
    esac
    target=$(target_of "$c" "$w")
    awk -v name="$(name_of "$w")" -v t="$wall" -v b="$base" -v n="$n" -v u="$user" -v s="$sys" \
        -v k="$kcpu" -v m="$rss" -v goal="$target" '
      BEGIN {
        verdict = ""
        if (goal != "") verdict = sprintf(">= %sx: %s", goal, (b / t >= goal ? "met" : "MISSED"))
        printf "  %-30s %8.2f %7.2fx %8.2f %8.3f %8.3f %8.3f %8.1f %s\n", name, t, b / t,
               1000 * t / n, 1000 * u / n, 1000 * s / n, 1000 * k / n, m / 1024, verdict
      }'
  done
done
echo
if [ "$max_rss" -gt 0 ]; then
  awk -v m="$max_rss" 'BEGIN { printf "peak RSS of zorv-batch: %.1f MiB, target <= 24: %s\n", m / 1024, (m <= 24 * 1024 ? "met" : "MISSED") }'
fi

# The scale case: one tree packaged once, then the ways interleaved in each
# round. "rerun" is run over the finished tree (every entry skipped by its
# record), "rsync" rsync's quick check between two copies of the inputs,
# "fresh" a run into an empty folder under an application of the round's
# own, "verify" a verify of the finished tree.
if [[ " $cases " == *" scale "* ]]; then
  stop_services
  start_keyd 9000
  n=$scale_files
  scale_run() {  # label, command...
    local label=$1 start end
    shift
    # What the run before wrote (a fresh run's 100,000 outputs) goes to disk
    # first: its writeback would otherwise slow whichever run comes next.
    sync
    start=$(date +%s.%N)
    HOME="$work" /usr/bin/time -f '%M' -o time.out "$@" >run.out 2>run.err || true
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" -v m="$(tail -n 1 time.out)" 'BEGIN { printf "%.3f %d", b - a, m }'
  }
  echo "==> scale: packaging $n files once"
  scale_run first "$batch" run scale/manifest --root scale/src --out scale/out -p scale-fresh-1 \
    --jobs 2 --report report.jsonl >/dev/null
  grep -q '"failed":0' report.jsonl || { tail -n 3 report.jsonl run.err >&2; echo "bench: scale: the first run failed" >&2; exit 1; }
  declare -A scale
  for ((r = 1; r <= rounds; r++)); do
    echo "==> scale, round $r of $rounds"
    for w in rerun rsync status fresh verify; do
      case $w in
        rerun) cmd=("$batch" run scale/manifest --root scale/src --out scale/out -p scale-fresh-1 --jobs 2 --report report.jsonl) ;;
        rsync) cmd=(rsync -a --dry-run scale/src/ scale/copy/) ;;
        status) cmd=("$batch" status scale/manifest --root scale/src --out scale/out -p scale-fresh-1 --jobs 2 --report report.jsonl) ;;
        fresh) rm -rf scale/fresh
               cmd=("$batch" run scale/manifest --root scale/src --out scale/fresh -p "scale-fresh-$r" --jobs 2 --report report.jsonl) ;;
        verify) cmd=("$batch" verify scale/manifest --root scale/src --out scale/out -p scale-fresh-1 --jobs 2 --report report.jsonl) ;;
      esac
      line=$(scale_run "$w" "${cmd[@]}")
      if [ "$w" != rsync ] && ! grep -q '"failed":0' report.jsonl; then
        tail -n 2 report.jsonl run.err >&2
        echo "bench: scale: $w failed" >&2
        exit 1
      fi
      scale[$w]+="$line"$'\n'
      printf '    %-7s %s\n' "$w" "$line"
    done
  done
  stop_services
  echo
  echo "scale: $n files of 64 bytes, 100 a folder, --jobs 2; median of $rounds rounds, peak RSS the largest"
  printf '  %-34s %8s %10s %8s %s\n' "" seconds "us/entry" "RSS MiB" ""
  med() { median $(awk '{ print $1 }' <<<"${scale[$1]}"); }
  peak() { awk 'NF { if ($2 > m) m = $2 } END { print m + 0 }' <<<"${scale[$1]}"; }
  rsync_wall=$(med rsync)
  fresh_wall=$(med fresh)
  for w in rerun rsync status fresh verify; do
    wall=$(med "$w")
    case $w in
      rerun) name="re-run, unchanged tree"; note=$(awk -v t="$wall" -v b="$rsync_wall" 'BEGIN { printf "%.2fx rsync (target <= 1.5x: %s)", t / b, (t / b <= 1.5 ? "met" : "MISSED") }') ;;
      rsync) name="rsync -a --dry-run"; note="" ;;
      status) name="status, unchanged tree"; note=$(awk -v t="$wall" -v b="$rsync_wall" 'BEGIN { printf "%.2fx rsync", t / b }') ;;
      fresh) name="run into an empty folder"; note="" ;;
      verify) name="verify"; note=$(awk -v t="$wall" -v b="$fresh_wall" 'BEGIN { printf "%.2fx run per entry", t / b }') ;;
    esac
    awk -v name="$name" -v t="$wall" -v n="$n" -v m="$(peak "$w")" -v note="$note" -v w="$w" '
      BEGIN {
        rss = (w == "rsync") ? "" : sprintf("%.1f", m / 1024)
        # 40 MiB for 100,000 entries, 64 bytes for each one more (KiB).
        limit = 40 * 1024 + (n > 100000 ? (n - 100000) * 64 / 1024 : 0)
        if (w != "rsync") note = note (m <= limit ? "" : " RSS over target")
        printf "  %-34s %8.2f %10.1f %8s %s\n", name, t, 1e6 * t / n, rss, note
      }'
  done
fi
