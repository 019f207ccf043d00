#!/usr/bin/env bash
# Packaging speed and memory, measured against the floor of the work every
# packaging run must do: one SHA-256 pass and one AES-128-CTR pass over the
# file, timed with the openssl command line on the same file in the same run.
#
#   bench/run.sh              1 GiB and 16 MiB inputs, best of 3 runs each
#   BENCH_MIB=256 BENCH_RUNS=5 bench/run.sh
#
# Needs only Debian packages: openssl, time (GNU time for peak memory), and
# the build tools for zorv-pkg and zorv-keyd, which it builds in the shared
# Release folder (build-release/, scripts/lib.sh). The key service listens on 127.0.0.1:9000, the address of
# the "local" environment, so nothing else may hold that port meanwhile.
# Inputs and outputs live in a temporary folder (TMPDIR, needs about three
# times BENCH_MIB free), removed with the service stopped on every way out.
#
# Targets: packaging time at most 1.10 times the floor; peak resident memory
# at most 16 MiB, the same for both sizes.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
zorv_me=bench
. "$root/scripts/lib.sh"
big_mib=${BENCH_MIB:-1024}
small_mib=16
runs=${BENCH_RUNS:-3}
gnu_time=/usr/bin/time

for tool in openssl cmake; do
  command -v "$tool" >/dev/null || { echo "bench: '$tool' is missing (see scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$gnu_time" ] || { echo "bench: GNU time is missing (Debian package 'time')" >&2; exit 1; }

echo "==> Building zorv-pkg and zorv-keyd (Release, $(zorv_release_shown))"
zorv_release_build zorv-pkg zorv-keyd
pkg=$(zorv_tool "$zorv_release_dir" zorv-pkg)
keyd=$(zorv_tool "$zorv_release_dir" zorv-keyd)

work=$(mktemp -d "${TMPDIR:-/tmp}/zorv-bench-XXXXXX")
cleanup() {
  zorv_keyd_stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cd "$work"

echo "==> Inputs: ${big_mib} MiB and ${small_mib} MiB of random bytes in $work"
head -c $((big_mib * 1024 * 1024)) /dev/urandom > big.bin
head -c $((small_mib * 1024 * 1024)) /dev/urandom > small.bin

echo "==> Key service on 127.0.0.1:9000"
zorv_port_free 9000
api_key=$("$keyd" app add bench --db "$work/keys.db" 2>>"$work/keyd.log")
umask 077
printf '[default]\nid = bench\nkey = %s\nenv = local\n' "$api_key" > .zorvconfig
umask 022
zorv_keyd_start "$keyd" "$work/keys.db" 127.0.0.1:9000 "$work/keyd.log"

# Runs a command under GNU time; prints "<seconds> <peak KiB>". The command's
# own output goes to cmd.out and cmd.err; its failure ends the benchmark.
measure() {
  if ! "$gnu_time" -f '%e %M' -o "$work/time.out" "$@" >"$work/cmd.out" 2>"$work/cmd.err"; then
    cat "$work/cmd.err" >&2
    echo "bench: failed: $*" >&2
    exit 1
  fi
  cat "$work/time.out"
}

# Packages FILE with zorv-pkg, as a user would in this folder; checks that the
# output is the 52-byte header plus the input.
package() {
  rm -f "$1.drm"
  HOME="$work" measure "$pkg" "$1"
  # zorv-pkg completes its run even when a file fails; its report says why.
  if ! grep -q "Completed: 1 / 1" "$work/cmd.out"; then
    cat "$work/cmd.out" "$work/cmd.err" >&2
    echo "bench: zorv-pkg did not package $1" >&2
    exit 1
  fi
  local want=$(( $(stat -c %s "$1") + 52 ))
  local got
  got=$(stat -c %s "$1.drm")
  [ "$got" -eq "$want" ] || { echo "bench: $1.drm has $got bytes, expected $want" >&2; exit 1; }
  rm -f "$1.drm"
}

# Key and counter block for the floor; any values do, the work is the same.
k=$(openssl rand -hex 16)
iv=$(openssl rand -hex 16)

echo "==> Warming the page cache"
cat big.bin small.bin > /dev/null
cat big.bin small.bin > /dev/null

echo "==> Checking the identifier of one packaged file"
HOME="$work" "$pkg" small.bin >"$work/cmd.out" 2>&1 || true
if ! grep -q "Completed: 1 / 1" "$work/cmd.out"; then
  cat "$work/cmd.out" >&2
  echo "bench: zorv-pkg did not package small.bin" >&2
  exit 1
fi
want_id=$( { cat small.bin; printf 'bench'; } | openssl dgst -sha256 -r | cut -c1-64)
got_id=$(od -An -v -tx1 -j20 -N32 small.bin.drm | tr -d ' \n')
[ "$want_id" = "$got_id" ] || { echo "bench: identifier $got_id, expected $want_id" >&2; exit 1; }
rm -f small.bin.drm

pkg_times=()
floor_times=()
for i in $(seq 1 "$runs"); do
  echo "==> Run $i of $runs (${big_mib} MiB)"
  r_pkg=$(package big.bin)
  r_dgst=$(measure openssl dgst -sha256 big.bin)
  r_enc=$(measure openssl enc -aes-128-ctr -K "$k" -iv "$iv" -in big.bin -out floor.out)
  rm -f floor.out
  read -r t_pkg rss_big <<<"$r_pkg"
  read -r t_dgst _ <<<"$r_dgst"
  read -r t_enc _ <<<"$r_enc"
  t_floor=$(awk -v a="$t_dgst" -v b="$t_enc" 'BEGIN { print a + b }')
  printf '    zorv-pkg %6.2f s   floor %6.2f s (dgst %.2f + enc %.2f)   peak %d KiB\n' \
    "$t_pkg" "$t_floor" "$t_dgst" "$t_enc" "$rss_big"
  pkg_times+=("$t_pkg")
  floor_times+=("$t_floor")
done
r_small=$(package small.bin)
read -r _ rss_small <<<"$r_small"

best() { printf '%s\n' "$@" | sort -g | head -n 1; }
best_pkg=$(best "${pkg_times[@]}")
best_floor=$(best "${floor_times[@]}")

awk -v pkg="$best_pkg" -v floor="$best_floor" -v mib="$big_mib" -v runs="$runs" \
    -v rs="$rss_small" -v rb="$rss_big" -v smib="$small_mib" '
BEGIN {
  ratio = pkg / floor
  printf "\nInput: %d MiB of random bytes, warm page cache, best of %d runs\n\n", mib, runs
  printf "  %-34s %10s %8s\n", "", "seconds", "MiB/s"
  printf "  %-34s %10.2f %8.0f\n", "zorv-pkg (digest + key + encrypt)", pkg, mib / pkg
  printf "  %-34s %10.2f %8.0f\n", "floor (openssl dgst + openssl enc)", floor, mib / floor
  printf "  %-34s %10.3f %8s   target <= 1.10: %s\n", "ratio zorv-pkg / floor", ratio, "",
         (ratio <= 1.10 ? "met" : "MISSED")
  printf "\n  %-34s %10s\n", "peak resident memory of zorv-pkg", "MiB"
  printf "  %-34s %10.1f\n", smib " MiB input", rs / 1024
  printf "  %-34s %10.1f\n", mib " MiB input", rb / 1024
  same = (rb - rs <= 1024 && rs - rb <= 1024)
  ok = (rs <= 16384 && rb <= 16384 && same)
  printf "  target <= 16 MiB, the same (within 1 MiB) for both sizes: %s\n", (ok ? "met" : "MISSED")
}'
