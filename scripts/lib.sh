# Shared pieces of the scripts that install packages, build the tools and
# run them against a local zorv-keyd: quickstart.sh, bench/*.sh,
# scripts/install-deps.sh, scripts/build-windows.sh, scripts/slurm-e2e.sh,
# scripts/windows-roundtrip.sh and contrib/container/build.sh. Sourced,
# never run:
#   . "$root/scripts/lib.sh"
# The callers run under `set -euo pipefail`; a function that fails prints
# why and returns non-zero, which ends them.

zorv_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The Release build without tests. The quick start, the Slurm recipe, the
# Windows round trip and the benchmarks that need nothing else all use this
# one folder, so a CI run (or a user) builds it once. CI points
# ZORV_RELEASE_BUILD at the Release build of ./test.sh (build/ of a clone of
# the checkout), which holds the tests as well, so that the tools are
# compiled once.
zorv_release_dir=${ZORV_RELEASE_BUILD:-$zorv_root/build-release}

# zorv_release_shown: the Release build's folder as messages name it:
# relative to the checkout when inside it ("build-release/"), else whole
# (CI's build/ of a clone elsewhere).
zorv_release_shown() {
  case $zorv_release_dir in
    "$zorv_root"/*) echo "${zorv_release_dir#"$zorv_root"/}/" ;;
    *) echo "${zorv_release_dir%/}/" ;;
  esac
}

# What a script prints its messages under.
zorv_me=${zorv_me:-$(basename "$0" .sh)}

zorv_fail() {
  echo "$zorv_me: $*" >&2
  return 1
}

# --- Debian packages ---------------------------------------------------------
# Every Debian package any script needs, in one place. A script installs its
# own list with zorv_install_packages; CI installs them all at once first
# (scripts/install-deps.sh --ci), so that a run reads the archive indexes
# once and every later check finds its packages there.

# Building and testing (./test.sh, quickstart.sh), and the Debian package.
zorv_packages_build=(
  build-essential cmake pkg-config
  libssl-dev openssl libcurl4-openssl-dev libidn2-dev ca-certificates
  nlohmann-json3-dev libcli11-dev libcpp-httplib-dev libmicrohttpd-dev libsqlite3-dev
  libgtest-dev googletest
  time curl python3 iproute2 rsync
  e2fsprogs mount
  lintian
)
# fuzz/run.sh: the fuzzing engine.
zorv_packages_fuzz=(afl++)
# contrib/container/build.sh and scripts/container-e2e.sh: the root file
# system and the OCI image.
zorv_packages_container=(mmdebstrap umoci)
# scripts/build-windows.sh: the cross compiler, Wine for the tests, and
# what building the static libraries from Debian's sources takes.
zorv_packages_windows=(
  g++-mingw-w64-x86-64-posix
  wine wine64
  dpkg-dev cmake make perl pkg-config ca-certificates
  googletest nlohmann-json3-dev
)
# scripts/slurm-e2e.sh: the cluster.
zorv_packages_slurm=(slurm-wlm munge)
# contrib/kubernetes/check (CI's kubernetes stage): Node.js and npm, which
# scripts/install-deps.sh --ci takes from Debian only where no npm is there:
# Debian's would replace a newer Node.js.
zorv_packages_kubernetes=(nodejs npm)

# zorv_apt ARG...: apt-get, through sudo when not root, never asking, and
# waiting for another apt to finish rather than failing.
zorv_apt() {
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"
}

# zorv_apt_update: reads the archive indexes, once per process tree: the
# first call exports ZORV_APT_UPDATED=1, which every later call (and every
# script started after it) takes as done. zorv_add_deb_src clears it.
zorv_apt_update() {
  if [ "${ZORV_APT_UPDATED:-}" = 1 ]; then return 0; fi
  echo "$zorv_me: apt-get update"
  zorv_apt update
  export ZORV_APT_UPDATED=1
}

# zorv_install_packages PACKAGE...: installs those that are missing. One
# dpkg-query call tells what is there, so a machine that has everything
# pays a few milliseconds and never reaches apt-get (or sudo). With
# ZORV_SKIP_DEPS=1 nothing is checked or installed: for machines whose
# build tools come from elsewhere.
zorv_install_packages() {
  if [ "${ZORV_SKIP_DEPS:-}" = 1 ] || (($# == 0)); then return 0; fi
  # "ii <name>" for each installed package; nothing for one that is not
  # (dpkg complains about unknown names on standard error, not needed).
  local -A installed=()
  local state name p
  local missing=()
  while read -r state name; do
    if [ "$state" = ii ]; then installed[$name]=1; fi
  done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "$@" 2>/dev/null || true)
  for p in "$@"; do
    if [ -z "${installed[$p]:-}" ] && [[ " ${missing[*]} " != *" $p "* ]]; then missing+=("$p"); fi
  done
  if ((${#missing[@]} == 0)); then return 0; fi
  echo "$zorv_me: installing ${missing[*]}"
  zorv_apt_update
  zorv_apt install -y --no-install-recommends "${missing[@]}"
}

# zorv_add_deb_src: a deb-src entry for every archive this machine already
# takes binaries from (scripts/build-windows.sh builds static libraries
# from Debian's sources), in a file of our own so that the machine's own
# entries stay as they are. When it adds one, the indexes must be read
# again: it clears ZORV_APT_UPDATED.
zorv_add_deb_src() {
  if grep -rqsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' \
      /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null; then
    return 0
  fi
  local sudo=() tmp
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  echo "$zorv_me: adding deb-src entries for the archives in use"
  tmp=$(mktemp)
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # deb822: the same stanzas with "Types: deb-src".
    sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$tmp"
    "${sudo[@]}" install -m 0644 "$tmp" /etc/apt/sources.list.d/zorv-deb-src.sources
  elif [ -f /etc/apt/sources.list ]; then
    # One-line form: every "deb" line again as "deb-src".
    sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' /etc/apt/sources.list >"$tmp"
    "${sudo[@]}" install -m 0644 "$tmp" /etc/apt/sources.list.d/zorv-deb-src.list
  else
    rm -f "$tmp"
    zorv_fail "no Debian archive entry found to add deb-src for"
    return 1
  fi
  rm -f "$tmp"
  unset ZORV_APT_UPDATED
}

# zorv_build [-v] DIR [CMAKE_OPTION...] [-- TARGET...]
# Configures DIR with the options and builds the targets (everything the
# configuration builds by default when none are named). DIR is configured
# from this checkout, or, when it is configured already, from the source
# tree it was made from (CI's build/ is that of a clone of the checkout).
# The output goes to a log shown only on failure, or to the terminal with -v.
zorv_build() {
  local verbose=""
  if [ "$1" = -v ]; then verbose=1; shift; fi
  local dir=$1
  shift
  local options=() targets=()
  while (($#)) && [ "$1" != -- ]; do options+=("$1"); shift; done
  if (($#)); then shift; targets=("$@"); fi
  local source=$zorv_root
  if [ -f "$dir/CMakeCache.txt" ]; then
    source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$dir/CMakeCache.txt")
    [ -n "$source" ] || { zorv_fail "$dir/CMakeCache.txt names no source tree"; return 1; }
  fi
  local build=(cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)")
  if ((${#targets[@]})); then build+=(--target "${targets[@]}"); fi
  if [ -n "$verbose" ]; then
    cmake -S "$source" -B "$dir" "${options[@]}" >/dev/null
    "${build[@]}"
    return
  fi
  local log
  log=$(mktemp "${TMPDIR:-/tmp}/zorv-build-XXXXXX")
  if ! { cmake -S "$source" -B "$dir" "${options[@]}" && "${build[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    zorv_fail "the build in $dir failed"
    return 1
  fi
  rm -f "$log"
}

# zorv_release_build [-v] [TARGET...]: the targets in the shared Release
# build (every installed tool when none are named). A new folder is
# configured without tests; one configured already keeps its choice, so the
# Release build of ./test.sh serves as well.
zorv_release_build() {
  local verbose=() tests=()
  if [ "${1:-}" = -v ]; then verbose=(-v); shift; fi
  if [ ! -f "$zorv_release_dir/CMakeCache.txt" ]; then tests=(-DZORV_BUILD_TESTS=OFF); fi
  zorv_build "${verbose[@]}" "$zorv_release_dir" -DCMAKE_BUILD_TYPE=Release "${tests[@]}" -- "$@"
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
