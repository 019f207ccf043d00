#!/usr/bin/env bash
# Installs missing Debian packages, builds everything with warnings as
# errors and runs every test.
#   ./test.sh              build in build/ (Release) and run the tests
#   ./test.sh --sanitize   the same under AddressSanitizer + UBSan, in build-asan/
#   ./test.sh --no-deps    leave the packages alone (also: ZORV_SKIP_DEPS=1)
# The package check is one dpkg-query call (scripts/install-deps.sh); it
# installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")"

build_dir=build
extra=(-DCMAKE_BUILD_TYPE=Release)
for arg in "$@"; do
  case $arg in
    --sanitize)
      build_dir=build-asan
      extra=(-DZORV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
    --no-deps) export ZORV_SKIP_DEPS=1 ;;
    *) echo "usage: ./test.sh [--sanitize] [--no-deps]" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build_dir" -DZORV_WERROR=ON "${extra[@]}"
cmake --build "$build_dir" -j "$jobs"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 300
