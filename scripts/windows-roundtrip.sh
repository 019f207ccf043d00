#!/usr/bin/env bash
# Round trip across the platforms: zorv-pkg.exe under Wine packages files
# against a Linux zorv-keyd on 127.0.0.1:9000 (the "local" environment), the
# Linux zorv-unpack decrypts them, and zorv-unpack.exe under Wine does the
# same; every result must equal its original byte for byte, and zorv-pkg.exe's
# output must hold plain line feeds.
#
#   scripts/windows-roundtrip.sh WINDOWS_BUILD_DIR [LINUX_BUILD_DIR]
#
# LINUX_BUILD_DIR defaults to the shared Release build (build-release/),
# which is built here if zorv-keyd or zorv-unpack is missing or stale.
#
# Runs itself in a private network namespace (port 9000 is fixed; Wine uses
# that namespace's loopback like any other process in it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
zorv_me=windows-roundtrip
. "$root/scripts/lib.sh"
win=$(cd "$1" && pwd)
if [ -n "${2:-}" ]; then
  linux=$(cd "$2" && pwd)
else
  zorv_release_build zorv-keyd zorv-unpack
  linux=$zorv_release_dir
fi

if [ "${ZORV_IN_NETNS:-}" != 1 ]; then
  exec env ZORV_IN_NETNS=1 unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' \
    bash "$0" "$win" "$linux"
fi

# Wine makes its sockets in its server process. A server still running from
# an earlier Wine program (the unit tests) lives in another network
# namespace, where nothing of this one can be reached: start with none of
# ours running, and leave none behind. The prefix is wine-run.sh's.
export WINEPREFIX="${WINEPREFIX:-${HOME:-/root}/.cache/zorv-wine}"
wineserver -k >/dev/null 2>&1 || true
wine_run="$root/scripts/wine-run.sh"
pkg_exe="$win/tools/zorv-pkg/zorv-pkg.exe"
unpack_exe="$win/tools/zorv-unpack/zorv-unpack.exe"
keyd=$(zorv_tool "$linux" zorv-keyd)
unpack=$(zorv_tool "$linux" zorv-unpack)

ws=$(mktemp -d)
cleanup() {
  zorv_keyd_stop
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$ws"
}
trap cleanup EXIT
fail() { zorv_fail "$@" || exit 1; }

api_key=$("$keyd" app add roundtrip --db "$ws/keys.db")
mkdir -p "$ws/work"
printf '[default]\nid = roundtrip\nkey = %s\nenv = local\n' "$api_key" >"$ws/work/.zorvconfig"
zorv_keyd_start "$keyd" "$ws/keys.db" 127.0.0.1:9000 "$ws/keyd.log"

cd "$ws/work"
# A plain name, a non-ASCII one (Wine hands it over as UTF-16), an empty
# file and one spanning several buffers.
head -c 3145739 /dev/urandom >clip.bin
head -c 1000 /dev/urandom >"café.bin"
: >empty.bin

"$wine_run" "$pkg_exe" -o out clip.bin café.bin empty.bin >stdout.txt 2>stderr.txt ||
  fail "zorv-pkg.exe failed ($?): $(cat stderr.txt)"
expected=$'\nclip.bin ...Done\ncafé.bin ...Done\nempty.bin ...Done\n\nCompleted: 3 / 3\n\n'
if [ "$(cat stdout.txt; echo x)" != "${expected}x" ]; then
  echo "--- expected"; printf '%s' "$expected" | od -c | head -20
  echo "--- got"; od -c stdout.txt | head -20
  fail "zorv-pkg.exe printed something else; its standard error: $(cat stderr.txt)"
fi
[ ! -s stderr.txt ] || fail "zorv-pkg.exe wrote to standard error: $(cat stderr.txt)"

# The Linux tool fetches the key through the same profile and verifies the
# content identifier; then the original bytes must come back.
"$unpack" -o linux-out out/clip.bin out/café.bin out/empty.bin >unpack.txt ||
  fail "zorv-unpack failed: $(cat unpack.txt)"
for f in clip.bin café.bin empty.bin; do
  cmp "$f" "linux-out/$f.out" || fail "$f differs after the Linux round trip"
done

# And the Windows zorv-unpack.exe on the same files.
"$wine_run" "$unpack_exe" -o win-out out/clip.bin out/café.bin >unpack-win.txt 2>&1 ||
  fail "zorv-unpack.exe failed: $(cat unpack-win.txt)"
for f in clip.bin café.bin; do
  cmp "$f" "win-out/$f.out" || fail "$f differs after the Windows round trip"
done
grep -q $'\r' unpack-win.txt && fail "zorv-unpack.exe wrote CR LF line ends"

echo "windows-roundtrip: zorv-pkg.exe and zorv-unpack.exe under Wine agree with Linux byte for byte"
