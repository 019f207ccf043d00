#!/usr/bin/env bash
# Installs the Debian packages needed to build and test, if any is missing.
#   scripts/install-deps.sh           build and test
#   scripts/install-deps.sh --fuzz    also fuzz (fuzz/run.sh)
#   scripts/install-deps.sh --ci      everything .ci/run needs (fuzzing, the
#                                     container, Slurm, the Windows build and
#                                     its deb-src entries, Node.js and npm
#                                     where no npm is there), read from the
#                                     archives with one apt-get update
# The lists live in scripts/lib.sh. One dpkg-query call tells what is
# there, so a machine that has everything pays a few milliseconds and never
# reaches apt-get (or sudo). With ZORV_SKIP_DEPS=1 nothing is checked or
# installed: for machines whose build tools come from elsewhere.
set -euo pipefail
zorv_me=install-deps
. "$(dirname "$0")/lib.sh"

if [ "${ZORV_SKIP_DEPS:-}" = 1 ]; then exit 0; fi

packages=("${zorv_packages_build[@]}")
case ${1:-} in
  "") ;;
  --fuzz) packages+=("${zorv_packages_fuzz[@]}") ;;
  --ci)
    packages+=("${zorv_packages_fuzz[@]}" "${zorv_packages_container[@]}"
               "${zorv_packages_windows[@]}" "${zorv_packages_slurm[@]}")
    if ! command -v npm >/dev/null; then packages+=("${zorv_packages_kubernetes[@]}"); fi
    # A fresh machine's indexes are old or absent, and the Windows build
    # reads the source indexes: read them all once, here.
    zorv_add_deb_src
    zorv_apt_update ;;
  *) echo "usage: $0 [--fuzz | --ci]" >&2; exit 2 ;;
esac
zorv_install_packages "${packages[@]}"
