#!/usr/bin/env bash
# What one small file costs zorv-pkg over plain HTTP, against the least any
# program can do for it: a fresh connection for its key request and a write
# of its protected size. The floor is the same work with nothing around it.
#
#   bench/small-files.sh                  500 files of 4 KiB, 11 rounds
#   BENCH_FILES=200 BENCH_RUNS=5 bench/small-files.sh
#   BENCH_BIN=/path/to/build bench/small-files.sh   use that build's
#                                                   tools/zorv-pkg/zorv-pkg and
#                                                   tools/zorv-keyd/zorv-keyd
#   TMPDIR=/mnt/disk bench/small-files.sh           its files on that file system
#
# Without BENCH_BIN it builds zorv-pkg and zorv-keyd in Release
# (build-bench-small/). zorv-keyd serves a fresh key store on 127.0.0.1:9000
# inside a private network namespace (unshare -n, so this needs root), where
# nothing else holds the port and nothing leaves the machine.
#
# Every round runs all three, in rotating order, and the table shows medians:
#   - zorv-pkg:  BENCH_FILES files of 4 KiB with env = local into an empty
#                output folder (one key request per file, its own connection);
#   - replace:   the same run into a folder that already holds every output
#                (a user re-running zorv-pkg over the same files): each
#                existing output is looked at and replaced;
#   - floor:     one curl process making the same key requests, for the same
#                identifiers, each on a new connection ("Connection: close";
#                the script checks that curl connected once per request),
#                then one process writing BENCH_FILES files of 4 KiB + 52
#                bytes (the size of a protected 4 KiB file);
#   - rename floors: one process doing for each file only what the file
#                system sees of an output (a new file, 4148 bytes written,
#                closed, renamed), once to a new name in an empty folder and
#                once over an existing file of that name. Their difference
#                is what replacing costs the file system itself, whoever
#                replaces (on ext4 the rename over a file also starts
#                writing the new one out and frees the old one).
# The keys exist before the first timed round (a checking run stores them),
# so neither side pays for the service storing a new key.
# Targets: zorv-pkg within 1.5x of the floor per file, and replacing within
# 1.10x of writing new outputs; the table shows beside it the rename
# floors' own ratio and how much of replace's extra time per file is
# theirs.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
files=${BENCH_FILES:-500}
runs=${BENCH_RUNS:-11}

if [ -z "${ZORV_BENCH_NETNS:-}" ]; then
  command -v unshare >/dev/null || { echo "bench: 'unshare' is missing (util-linux)" >&2; exit 1; }
  exec unshare -n env ZORV_BENCH_NETNS=1 "$0" "$@"
fi
ip link set lo up 2>/dev/null || { echo "bench: cannot bring up loopback (iproute2, root)" >&2; exit 1; }
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "bench: '$tool' is missing (see scripts/install-deps.sh)" >&2; exit 1; }
done

if [ -n "${BENCH_BIN:-}" ]; then
  bin=$BENCH_BIN
else
  bin="$root/build-bench-small"
  echo "==> Building zorv-pkg and zorv-keyd (Release, build-bench-small/)"
  if ! { cmake -S "$root" -B "$bin" -DCMAKE_BUILD_TYPE=Release -DZORV_BUILD_TESTS=OFF &&
         cmake --build "$bin" -j 2 --target zorv-pkg zorv-keyd; } >/dev/null; then
    echo "bench: the build failed" >&2
    exit 1
  fi
fi
pkg="$bin/tools/zorv-pkg/zorv-pkg"
keyd="$bin/tools/zorv-keyd/zorv-keyd"
[ -x "$pkg" ] && [ -x "$keyd" ] || { echo "bench: no zorv-pkg or zorv-keyd under $bin" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zorv-bench-small-XXXXXX")
keyd_pid=""
cleanup() {
  if [ -n "$keyd_pid" ] && kill -0 "$keyd_pid" 2>/dev/null; then
    kill -TERM "$keyd_pid" 2>/dev/null || true
    wait "$keyd_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "==> Inputs: $files files of 4 KiB"
mkdir -p "$work/in" "$work/out" "$work/out-replace" "$work/floor" "$work/renamed" \
  "$work/renamed-over"
head -c $((files * 4096)) /dev/urandom | split -b 4096 -a 6 -d - "$work/in/f"
inputs=("$work"/in/f*)

echo "==> zorv-keyd on 127.0.0.1:9000, a fresh key store"
api_key=$("$keyd" app add bench --db "$work/keys.db" 2>"$work/keyd.log")
"$keyd" serve --listen 127.0.0.1:9000 --db "$work/keys.db" 2>>"$work/keyd.log" &
keyd_pid=$!
for _ in $(seq 1 100); do
  grep -q "listening" "$work/keyd.log" 2>/dev/null && break
  kill -0 "$keyd_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "listening" "$work/keyd.log" || { cat "$work/keyd.log" >&2; echo "bench: zorv-keyd did not start" >&2; exit 1; }

umask 077
printf '[default]\nid = bench\nkey = %s\nenv = local\n' "$api_key" > "$work/.zorvconfig"
umask 022

# The floor's requests: the identifiers zorv-pkg asks for, SHA-256 of the
# content followed by the application identifier, in base 62. The check
# below compares against a packaged file's header, so a mistake here shows.
python3 - "$work/curl.cfg" "${inputs[@]}" <<'PY'
import hashlib, sys
digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
def base62(raw):
    # A leading 0x01 keeps leading zero bytes; least significant digit first.
    n = int.from_bytes(b"\x01" + raw, "big")
    text = ""
    while n:
        n, r = divmod(n, 62)
        text += digits[r]
    return text
with open(sys.argv[1], "w") as cfg:
    for path in sys.argv[2:]:
        digest = hashlib.sha256(open(path, "rb").read() + b"bench").digest()
        cfg.write('url = "http://127.0.0.1:9000/local/cp/bench/drm/%s"\noutput = "/dev/null"\n'
                  % base62(digest))
PY

now_us() { echo "${EPOCHREALTIME/./}"; }

# run_pkg [replace]: into an empty folder, or over the outputs already there.
run_pkg() {
  local out=out
  if [ "${1:-}" = replace ]; then
    out=out-replace
  else
    rm -rf "$work/out"
    mkdir "$work/out"
  fi
  local start end
  start=$(now_us)
  (cd "$work" && HOME="$work" "$pkg" -o "$out" "${inputs[@]}") >"$work/cmd.out" 2>"$work/cmd.err" || true
  end=$(now_us)
  if ! grep -q "Completed: $files / $files" "$work/cmd.out"; then
    tail -n 5 "$work/cmd.out" "$work/cmd.err" >&2
    echo "bench: zorv-pkg did not package every file" >&2
    exit 1
  fi
  echo $((end - start))
}

run_floor() {
  rm -rf "$work/floor"
  mkdir "$work/floor"
  local start end
  start=$(now_us)
  curl -sS --fail --noproxy '*' -H "X-API-KEY: $api_key" -H "Connection: close" \
    -w '%{num_connects}\n' -K "$work/curl.cfg" >"$work/connects" 2>"$work/cmd.err" || {
    cat "$work/cmd.err" >&2
    echo "bench: curl failed" >&2
    exit 1
  }
  head -c $((files * 4148)) /dev/zero | (cd "$work/floor" && split -b 4148 -a 6 -d - f)
  end=$(now_us)
  local connects
  connects=$(awk '{ s += $1 } END { print s }' "$work/connects")
  if [ "$connects" != "$files" ]; then
    echo "bench: curl made $connects connections for $files requests" >&2
    exit 1
  fi
  echo $((end - start))
}

# run_rename [over]: the rename floor; prints the microseconds of its loop
# alone (not the interpreter's start).
run_rename() {
  local out=renamed
  if [ "${1:-}" = over ]; then
    out=renamed-over
  else
    rm -rf "$work/renamed"
    mkdir "$work/renamed"
  fi
  python3 - "$work/$out" "$files" <<'PY'
import os, sys, time
folder, count = sys.argv[1], int(sys.argv[2])
data = bytes(4148)
start = time.perf_counter()
for i in range(count):
    name = os.path.join(folder, "f%06d" % i)
    tmp = os.path.join(folder, ".f%06d.tmp" % i)
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    os.write(fd, data)
    os.close(fd)
    os.rename(tmp, name)
print(round((time.perf_counter() - start) * 1e6))
PY
}

echo "==> Checking run (stores every key; the floor asks for the same identifiers)"
run_pkg >/dev/null
run_pkg replace >/dev/null
python3 - "$work/out/f000000" "$work/curl.cfg" <<'PY'
import sys
header = open(sys.argv[1], "rb").read()[20:52]
digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
n, text = int.from_bytes(b"\x01" + header, "big"), ""
while n:
    n, r = divmod(n, 62)
    text += digits[r]
first = open(sys.argv[2]).readline()
if "/drm/%s\"" % text not in first:
    sys.exit("bench: the floor asks for another identifier than zorv-pkg's")
PY
run_floor >/dev/null
run_rename over >/dev/null

pkg_t=() replace_t=() floor_t=() ratio=() replace_ratio=() rnew_t=() rover_t=() rename_ratio=()
ways=(pkg replace floor rename_new rename_over)
for i in $(seq 1 "$runs"); do
  # Each round starts one further along the list, so no way always follows
  # the same other.
  for k in 0 1 2 3 4; do
    case ${ways[$(((i + k) % 5))]} in
      pkg) t_pkg=$(run_pkg) ;;
      replace) t_replace=$(run_pkg replace) ;;
      floor) t_floor=$(run_floor) ;;
      rename_new) t_rnew=$(run_rename) ;;
      rename_over) t_rover=$(run_rename over) ;;
    esac
  done
  pkg_t+=("$t_pkg") replace_t+=("$t_replace") floor_t+=("$t_floor")
  rnew_t+=("$t_rnew") rover_t+=("$t_rover")
  ratio+=("$(awk -v a="$t_pkg" -v b="$t_floor" 'BEGIN { print a / b }')")
  replace_ratio+=("$(awk -v a="$t_replace" -v b="$t_pkg" 'BEGIN { print a / b }')")
  rename_ratio+=("$(awk -v a="$t_rover" -v b="$t_rnew" 'BEGIN { print a / b }')")
  printf '    round %d: zorv-pkg %s us, replace %s us, floor %s us, rename new %s us, over %s us\n' \
    "$i" "$t_pkg" "$t_replace" "$t_floor" "$t_rnew" "$t_rover"
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

awk -v p="$(median "${pkg_t[@]}")" -v f="$(median "${floor_t[@]}")" -v r="$(median "${ratio[@]}")" \
    -v q="$(median "${replace_t[@]}")" -v rr="$(median "${replace_ratio[@]}")" \
    -v rn="$(median "${rnew_t[@]}")" -v ro="$(median "${rover_t[@]}")" \
    -v nr="$(median "${rename_ratio[@]}")" -v n="$files" -v runs="$runs" '
BEGIN {
  p /= n * 1000; f /= n * 1000; q /= n * 1000; rn /= n * 1000; ro /= n * 1000
  printf "\n%d files of 4 KiB over plain HTTP, median of %d interleaved rounds\n\n", n, runs
  printf "  %-62s %8s\n", "", "ms/file"
  printf "  %-62s %8.3f\n", "zorv-pkg, env = local (zorv-keyd)", p
  printf "  %-62s %8.3f\n", "zorv-pkg replacing every output (keys stored)", q
  printf "  %-62s %8.3f\n", "floor: curl, fresh connection per request, + 4148-byte write", f
  printf "  %-62s %8.3f\n", "rename floor: 4148-byte file renamed to a new name", rn
  printf "  %-62s %8.3f\n", "rename floor: 4148-byte file renamed over an existing file", ro
  printf "\n  zorv-pkg / floor, median of the ratios per round  %5.2f   target <= 1.50: %s\n",
         r, (r <= 1.50 ? "met" : "MISSED")
  printf "  replace / new outputs, median of the ratios per round %5.2f   target <= 1.10: %s\n",
         rr, (rr <= 1.10 ? "met" : "MISSED")
  printf "  rename floors: over an existing file / to a new name      %5.2f\n", nr
  printf "  replace - new outputs %.3f ms/file, of which the rename floors'\'' difference %.3f\n",
         q - p, ro - rn
}'
