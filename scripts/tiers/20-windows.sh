#!/usr/bin/env bash
# The 32-bit Windows build, proven under Wine: builds the 32-bit Windows
# files (scripts/build-windows.sh 32), runs the library's suite under Wine,
# then checks the PE files, the terminal stand-in, the include files and
# the examples (their logic on the native library against the Python
# peer), and the DLL and the programs against native Linux peers. Installs
# what it needs.
#
#   PELORIN_CACHE        libzmq and the Wine prefix (default ~/.cache/pelorin)
#   PELORIN_WINEPREFIX   a Wine prefix of your own instead
set -euo pipefail
source "$(dirname "$0")/../common.sh"

CACHE=${PELORIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pelorin}
WINDOWS_BUILD=$BUILD_ROOT/windows

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# wine32 is an i386 package: the architecture must be known to apt before
# the package lists are read.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  log "adding the i386 architecture for wine32"
  as_root dpkg --add-architecture i386
  unset PELORIN_APT_UPDATED
fi
need_native_packages
need_packages wine wine32:i386

log "native tree (the Linux peers)"
build_native default

bash "$REPO/scripts/build-windows.sh" 32

# One Wine prefix, kept between runs (making one takes a while); runs that
# share it take turns, since each one stops the prefix's server at its end.
export WINEPREFIX=${PELORIN_WINEPREFIX:-$CACHE/wine}
export WINEDEBUG=-all WINEARCH=win32
mkdir -p "$WINEPREFIX"
exec 9>"$WINEPREFIX.lock"
flock -w 1200 9
wine_log=$WINDOWS_BUILD/wine.log
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
# A persistent server first, then the prefix's services, which start with
# the first program and outlive it: they get a file for their output, never
# the pipe of a test.
wineserver -p
log "Wine prefix $WINEPREFIX"
WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >"$wine_log" 2>&1

log "library tests under Wine"
ctest --test-dir "$WINDOWS_BUILD" --output-on-failure -j "$JOBS" -L library

log "Windows files, terminal stand-in, include files, examples, peers across systems"
PELORIN_WINDOWS_BUILD=$WINDOWS_BUILD PELORIN_NATIVE_BUILD=$BUILD_ROOT/default \
  PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 -m pytest -p no:cacheprovider -v "$REPO/tests/windows"

