# Shared pieces of the scripts that build the tools and run them against a
# local zorv-keyd: quickstart.sh, bench/*.sh, scripts/slurm-e2e.sh and
# scripts/windows-roundtrip.sh. Sourced, never run:
#   . "$root/scripts/lib.sh"
# The callers run under `set -euo pipefail`; a function that fails prints
# why and returns non-zero, which ends them.

zorv_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The Release build without tests. The quick start, the Slurm recipe, the
# Windows round trip and the benchmarks that need nothing else all use this
# one folder, so a CI run (or a user) builds it once.
zorv_release_dir=${ZORV_RELEASE_BUILD:-$zorv_root/build-release}

# What a script prints its messages under.
zorv_me=${zorv_me:-$(basename "$0" .sh)}

zorv_fail() {
  echo "$zorv_me: $*" >&2
  return 1
}

# zorv_build [-v] DIR [CMAKE_OPTION...] [-- TARGET...]
# Configures DIR from the checkout with the options and builds the targets
# (everything the configuration builds by default when none are named). The
# output goes to a log shown only on failure, or to the terminal with -v.
zorv_build() {
  local verbose=""
  if [ "$1" = -v ]; then verbose=1; shift; fi
  local dir=$1
  shift
  local options=() targets=()
  while (($#)) && [ "$1" != -- ]; do options+=("$1"); shift; done
  if (($#)); then shift; targets=("$@"); fi
  local build=(cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)")
  if ((${#targets[@]})); then build+=(--target "${targets[@]}"); fi
  if [ -n "$verbose" ]; then
    cmake -S "$zorv_root" -B "$dir" "${options[@]}" >/dev/null
    "${build[@]}"
    return
  fi
  local log
  log=$(mktemp "${TMPDIR:-/tmp}/zorv-build-XXXXXX")
  if ! { cmake -S "$zorv_root" -B "$dir" "${options[@]}" && "${build[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    zorv_fail "the build in $dir failed"
    return 1
  fi
  rm -f "$log"
}

# zorv_release_build [-v] [TARGET...]: the targets in the shared Release
# build (every installed tool when none are named).
zorv_release_build() {
  local verbose=()
  if [ "${1:-}" = -v ]; then verbose=(-v); shift; fi
  zorv_build "${verbose[@]}" "$zorv_release_dir" -DCMAKE_BUILD_TYPE=Release -DZORV_BUILD_TESTS=OFF \
    -- "$@"
}

# zorv_tool DIR NAME: the path of the tool NAME in the build folder DIR.
zorv_tool() { echo "$1/tools/$2/$2"; }

# zorv_port_free PORT: fails when something on 127.0.0.1 answers at PORT,
# which would take our requests in place of our service.
zorv_port_free() {
  if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
    zorv_fail "something already listens on 127.0.0.1:$1; stop it first"
    return 1
  fi
}

# zorv_keyd_start KEYD DB LISTEN LOG: runs `KEYD serve --listen LISTEN --db
# DB` in the background, its standard error into LOG, and waits (up to
# 10 s) until it says it listens. Sets zorv_keyd_pid. When it does not
# start, prints its log and fails. zorv_keyd_stop ends it; call that from
# the script's EXIT trap.
zorv_keyd_pid=""
zorv_keyd_start() {
  local keyd=$1 db=$2 listen=$3 log=$4
  "$keyd" serve --listen "$listen" --db "$db" 2>"$log" &
  zorv_keyd_pid=$!
  local _
  for _ in $(seq 1 100); do
    grep -q "listening" "$log" 2>/dev/null && return 0
    kill -0 "$zorv_keyd_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$log" >&2
  zorv_fail "zorv-keyd did not start on $listen"
}

# zorv_keyd_port LOG: the port zorv-keyd reported in LOG ("listening on
# http://127.0.0.1:PORT"), for services started on port 0.
zorv_keyd_port() {
  local port
  port=$(sed -n 's/^zorv-keyd: listening on https\{0,1\}:\/\/127\.0\.0\.1:\([0-9]*\)$/\1/p' "$1")
  [ -n "$port" ] || { cat "$1" >&2; zorv_fail "no port in zorv-keyd's log"; return 1; }
  echo "$port"
}

# zorv_keyd_stop: stops the service zorv_keyd_start started, if it still
# runs, and waits for it. Safe to call more than once.
zorv_keyd_stop() {
  if [ -n "$zorv_keyd_pid" ] && kill -0 "$zorv_keyd_pid" 2>/dev/null; then
    kill -TERM "$zorv_keyd_pid" 2>/dev/null || true
    wait "$zorv_keyd_pid" 2>/dev/null || true
  fi
  zorv_keyd_pid=""
}
