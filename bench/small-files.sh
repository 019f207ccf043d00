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
#                bytes (the size of a protected 4 KiB file).
# The keys exist before the first timed round (a checking run stores them),
# so neither side pays for the service storing a new key.
# Targets: zorv-pkg within 1.5x of the floor per file, and replacing within
# 1.10x of writing new outputs.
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
mkdir -p "$work/in" "$work/out" "$work/out-replace" "$work/floor"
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

pkg_t=() replace_t=() floor_t=() ratio=() replace_ratio=()
for i in $(seq 1 "$runs"); do
  case $((i % 3)) in
    1) t_pkg=$(run_pkg); t_replace=$(run_pkg replace); t_floor=$(run_floor) ;;
    2) t_replace=$(run_pkg replace); t_floor=$(run_floor); t_pkg=$(run_pkg) ;;
    0) t_floor=$(run_floor); t_pkg=$(run_pkg); t_replace=$(run_pkg replace) ;;
  esac
  pkg_t+=("$t_pkg") replace_t+=("$t_replace") floor_t+=("$t_floor")
  ratio+=("$(awk -v a="$t_pkg" -v b="$t_floor" 'BEGIN { print a / b }')")
  replace_ratio+=("$(awk -v a="$t_replace" -v b="$t_pkg" 'BEGIN { print a / b }')")
  printf '    round %d: zorv-pkg %s us, replace %s us, floor %s us\n' "$i" "$t_pkg" "$t_replace" "$t_floor"
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

awk -v p="$(median "${pkg_t[@]}")" -v f="$(median "${floor_t[@]}")" -v r="$(median "${ratio[@]}")" \
    -v q="$(median "${replace_t[@]}")" -v rr="$(median "${replace_ratio[@]}")" \
    -v n="$files" -v runs="$runs" '
BEGIN {
  p /= n * 1000; f /= n * 1000; q /= n * 1000
  printf "\n%d files of 4 KiB over plain HTTP, median of %d interleaved rounds\n\n", n, runs
  printf "  %-62s %8s\n", "", "ms/file"
  printf "  %-62s %8.3f\n", "zorv-pkg, env = local (zorv-keyd)", p
  printf "  %-62s %8.3f\n", "zorv-pkg replacing every output (keys stored)", q
  printf "  %-62s %8.3f\n", "floor: curl, fresh connection per request, + 4148-byte write", f
  printf "\n  zorv-pkg / floor, median of the ratios per round  %5.2f   target <= 1.50: %s\n",
         r, (r <= 1.50 ? "met" : "MISSED")
  printf "  replace / new outputs, median of the ratios per round %5.2f   target <= 1.10: %s\n",
         rr, (rr <= 1.10 ? "met" : "MISSED")
}'
