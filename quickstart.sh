#!/usr/bin/env bash
# One command from a fresh checkout to a verified round trip on this machine:
# installs missing Debian packages, builds the tools in Release, starts a local
# key service on 127.0.0.1:9000 with a fresh key store and application,
# packages a generated sample file with zorv-pkg, then decrypts and verifies it
# with zorv-unpack. Everything lives in .quickstart/ (git-ignored), which is
# made anew on every run. The key service is stopped on every way out.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)

step() { printf '\n==> %s\n' "$*"; }

step "Installing missing Debian packages"
bash scripts/install-deps.sh

step "Building zorv-pkg, zorv-keyd and zorv-unpack (Release, build-release/)"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DZORV_BUILD_TESTS=OFF >/dev/null
cmake --build build-release -j "$(nproc 2>/dev/null || echo 2)" --target zorv-pkg zorv-keyd zorv-unpack
bin="$root/build-release/tools"
pkg="$bin/zorv-pkg/zorv-pkg"
keyd="$bin/zorv-keyd/zorv-keyd"
unpack="$bin/zorv-unpack/zorv-unpack"

ws="$root/.quickstart"
step "Preparing a fresh workspace in .quickstart/"
rm -rf "$ws"
mkdir -p "$ws"
cd "$ws"

keyd_pid=""
stop_service() {
  if [ -n "$keyd_pid" ] && kill -0 "$keyd_pid" 2>/dev/null; then
    kill -TERM "$keyd_pid" 2>/dev/null || true
    wait "$keyd_pid" 2>/dev/null || true
    echo "==> Key service stopped"
  fi
  keyd_pid=""
}
trap stop_service EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step "Creating a key store and the application 'quickstart'"
api_key=$("$keyd" app add quickstart --db "$ws/keys.db")
umask 077
cat > "$ws/.zorvconfig" <<CONFIG
[default]
id = quickstart
key = $api_key
env = local
CONFIG
umask 022
echo "Wrote .zorvconfig (profile 'default', env = local)"

step "Starting zorv-keyd on 127.0.0.1:9000"
"$keyd" serve --listen 127.0.0.1:9000 --db "$ws/keys.db" 2>"$ws/keyd.log" &
keyd_pid=$!
for _ in $(seq 1 100); do
  if grep -q "listening" "$ws/keyd.log" 2>/dev/null; then break; fi
  if ! kill -0 "$keyd_pid" 2>/dev/null; then
    cat "$ws/keyd.log" >&2
    echo "zorv-keyd did not start (is port 9000 already in use?)" >&2
    exit 1
  fi
  sleep 0.1
done
grep -q "listening" "$ws/keyd.log" || { echo "zorv-keyd did not report listening" >&2; exit 1; }
cat "$ws/keyd.log"

step "Generating a 48 MiB sample file"
head -c $((48 * 1024 * 1024)) /dev/urandom > sample.bin
ls -l sample.bin

step "Packaging with zorv-pkg"
HOME="$ws" "$pkg" sample.bin
ls -l sample.bin.drm

step "Inspecting the protected file"
"$unpack" --info sample.bin.drm

step "Decrypting and verifying with zorv-unpack"
HOME="$ws" "$unpack" -o restored sample.bin.drm

step "Comparing the restored file with the original"
cmp sample.bin restored/sample.bin
echo "restored/sample.bin is identical to sample.bin"

stop_service
step "Round trip verified. Workspace: .quickstart/"
