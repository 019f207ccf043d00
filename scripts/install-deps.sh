#!/usr/bin/env bash
# Installs the Debian packages needed to build and test, if any is missing.
#   scripts/install-deps.sh           build and test
#   scripts/install-deps.sh --fuzz    also fuzz (fuzz/run.sh)
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libssl-dev openssl libcurl4-openssl-dev libidn2-dev ca-certificates
  nlohmann-json3-dev libcli11-dev libcpp-httplib-dev libmicrohttpd-dev libsqlite3-dev
  libgtest-dev googletest
  time curl python3 iproute2
  lintian
)

# fuzz/run.sh also needs the fuzzing engine.
if [ "${1:-}" = "--fuzz" ]; then packages+=(afl++); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
