#!/usr/bin/env bash
# Installs the Debian packages needed to build and test, if any is missing.
#   scripts/install-deps.sh           build and test
#   scripts/install-deps.sh --fuzz    also fuzz (fuzz/run.sh)
# One dpkg-query call tells what is there, so a machine that has everything
# pays a few milliseconds and never reaches apt-get (or sudo). With
# ZORV_SKIP_DEPS=1 nothing is checked or installed: for machines whose
# build tools come from elsewhere.
set -euo pipefail

if [ "${ZORV_SKIP_DEPS:-}" = 1 ]; then exit 0; fi

packages=(
  build-essential cmake pkg-config
  libssl-dev openssl libcurl4-openssl-dev libidn2-dev ca-certificates
  nlohmann-json3-dev libcli11-dev libcpp-httplib-dev libmicrohttpd-dev libsqlite3-dev
  libgtest-dev googletest
  time curl python3 iproute2 rsync
  lintian
)

# fuzz/run.sh also needs the fuzzing engine.
if [ "${1:-}" = "--fuzz" ]; then packages+=(afl++); fi

# "ii <name>" for each installed package; nothing for one that is not (dpkg
# complains about unknown names on standard error, which is not needed).
declare -A installed=()
while read -r state name; do
  if [ "$state" = ii ]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
