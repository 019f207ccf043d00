#!/usr/bin/env bash
# zorv-keyd under load and under hostile clients: 1000 simultaneous requests,
# 200 clients sending one byte a second while a normal client measures its
# latency, a header flood with the service's memory sampled, one client
# holding 600 keep-alive connections (a request on each every 3 s), 1100
# connections sending a byte a second, SIGTERM in the middle of a load;
# and the rate of first issues (new keys a second) for 1 to 8 clients at
# once. bench/keyd_load.py does the work and prints the table.
#
#   bench/keyd-load.sh [--phases fresh,burst,...] [--fresh-keys N]
#
# The options go to bench/keyd_load.py: --phases runs only the phases named
# (the idle measurement and SIGTERM always run).
#
# Needs only Debian packages: the build tools and python3. Builds zorv-keyd
# in the shared Release folder (build-release/, or the folder in
# ZORV_RELEASE_BUILD; scripts/lib.sh). The service listens on a free loopback port it
# picks itself, so nothing else needs to be stopped; the store lives in a
# temporary folder, removed with the service stopped on every way out. Takes
# about two and a half minutes. The attacking clients need some 1200
# descriptors; the script raises its limit to the hard one.
#
# Targets: every normal request answered and right; median latency under
# the slow-client siege at most twice the idle median; resident memory under
# the flood below 64 MiB and flat; under the keep-alive hog and the trickle,
# every normal request answered and the worst within 2 s; exit within 6 s of
# SIGTERM.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
zorv_me=bench
. "$root/scripts/lib.sh"

for tool in python3 cmake; do
  command -v "$tool" >/dev/null || { echo "bench: '$tool' is missing (see scripts/install-deps.sh)" >&2; exit 1; }
done

echo "==> Building zorv-keyd (Release, $(zorv_release_shown))"
zorv_release_build zorv-keyd
keyd=$(zorv_tool "$zorv_release_dir" zorv-keyd)

work=$(mktemp -d "${TMPDIR:-/tmp}/zorv-keyd-load-XXXXXX")
cleanup() {
  zorv_keyd_stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

api_key=$("$keyd" app add bench --db "$work/keys.db" 2>/dev/null)
# The service needs as many descriptors as connections it may hold, and the
# attacking clients more than the usual 1024.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt 4096 ]; then
  echo "bench: only $(ulimit -n) descriptors allowed; the hog and trickle phases need some 1200" >&2
fi
zorv_keyd_start "$keyd" "$work/keys.db" 127.0.0.1:0 "$work/keyd.log"
keyd_pid=$zorv_keyd_pid
port=$(zorv_keyd_port "$work/keyd.log")

# The identifier text of 32 bytes of zeros: base 62 of 0x01 and the bytes,
# least significant digit first.
id=$(python3 -c '
alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
n, text = 1 << 256, ""
while n:
    n, d = divmod(n, 62)
    text += alphabet[d]
print(text)')

echo "==> Load against zorv-keyd on 127.0.0.1:$port (pid $keyd_pid)"
status=0
python3 "$root/bench/keyd_load.py" --pid "$keyd_pid" --port "$port" --app bench \
  --key "$api_key" --id "$id" "$@" || status=$?
wait "$keyd_pid" 2>/dev/null && code=0 || code=$?
zorv_keyd_pid=""
echo "zorv-keyd exit status after SIGTERM: $code (target 0)"
echo "zorv-keyd log lines: $(wc -l < "$work/keyd.log"); last: $(tail -1 "$work/keyd.log")"
[ "$code" -eq 0 ] || status=1
exit "$status"
