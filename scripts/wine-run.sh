#!/bin/sh
# Runs a Windows console program under Wine, quietly and without a display:
# the emulator CTest uses for the cross-built tests (and CI for the tools).
#   scripts/wine-run.sh PROGRAM [ARG...]
#   scripts/wine-run.sh --start-server   one wineserver kept for what follows
#   scripts/wine-run.sh --stop-server    ends it
# The Wine prefix (its "C:" drive and registry) lives outside the checkout:
# WINEPREFIX, default ~/.cache/zorv-wine. Making it takes a while the first
# time; a lock keeps parallel tests from making it twice.
#
# Without a kept server, the first program starts one and it ends as soon as
# the last program has exited; a program started while it is ending can fail
# at once, with no output. CI runs the tests between --start-server and
# --stop-server, so every test finds the same server up.
: "${WINEPREFIX:=${HOME:-/root}/.cache/zorv-wine}"
WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX WINEDEBUG
unset DISPLAY WAYLAND_DISPLAY

make_prefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    flock "$(dirname "$WINEPREFIX")/.zorv-wine.lock" \
      sh -c '[ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1; wineserver -w'
  fi
}

case ${1:-} in
  --start-server)
    make_prefix
    # A server of the prefix still running (one that would end by itself)
    # makes way for one that stays. Standard streams closed: the server
    # outlives this script and must not hold a log pipe open.
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w
    if ! wineserver -p </dev/null >/dev/null 2>&1; then
      echo "wine-run: cannot start a wineserver for $WINEPREFIX" >&2
      exit 1
    fi
    # The first program a server runs starts the prefix's services, which
    # live as long as the server and keep that program's standard streams:
    # started here with none, so that no test's output pipe is held open.
    wine wineboot </dev/null >/dev/null 2>&1 || true
    exit 0 ;;
  --stop-server)
    wineserver -k >/dev/null 2>&1 || true
    exec wineserver -w ;;
esac
make_prefix
exec wine "$@"
