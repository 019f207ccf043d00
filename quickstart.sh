#!/usr/bin/env bash
# One command from a fresh checkout to a verified round trip on this machine:
# installs missing Debian packages, builds every tool in Release (all that
# `cmake --install build-release` installs), starts a local key service on
# 127.0.0.1:9000 with a fresh key store and application, packages a
# generated sample file with zorv-pkg, then decrypts and verifies it with
# zorv-unpack. Everything lives in .quickstart/ (git-ignored), which is
# made anew on every run. The key service is stopped on every way out.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
zorv_me=quickstart
. scripts/lib.sh

step() { printf '\n==> %s\n' "$*"; }

step "Installing missing Debian packages"
bash scripts/install-deps.sh

step "Building the tools (Release, $(zorv_release_shown))"
zorv_release_build -v
pkg=$(zorv_tool "$zorv_release_dir" zorv-pkg)
keyd=$(zorv_tool "$zorv_release_dir" zorv-keyd)
unpack=$(zorv_tool "$zorv_release_dir" zorv-unpack)

ws="$root/.quickstart"
step "Preparing a fresh workspace in .quickstart/"
rm -rf "$ws"
mkdir -p "$ws"
cd "$ws"

stop_service() {
  if [ -n "$zorv_keyd_pid" ]; then
    zorv_keyd_stop
    echo "==> Key service stopped"
  fi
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
zorv_port_free 9000
zorv_keyd_start "$keyd" "$ws/keys.db" 127.0.0.1:9000 "$ws/keyd.log"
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
