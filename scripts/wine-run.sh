#!/bin/sh
# Runs a Windows console program under Wine, quietly and without a display:
# the emulator CTest uses for the cross-built tests (and CI for the tools).
# The Wine prefix (its "C:" drive and registry) lives outside the checkout:
# WINEPREFIX, default ~/.cache/zorv-wine. Making it takes a while the first
# time; a lock keeps parallel tests from making it twice.
: "${WINEPREFIX:=${HOME:-/root}/.cache/zorv-wine}"
WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX WINEDEBUG
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  flock "$(dirname "$WINEPREFIX")/.zorv-wine.lock" \
    sh -c '[ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1; wineserver -w'
fi
exec wine "$@"
