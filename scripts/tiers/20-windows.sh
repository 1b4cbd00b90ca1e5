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
source "$REPO/scripts/wine.sh"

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

# One Wine prefix, kept between runs (making one takes a while).
export WINEPREFIX=${PELORIN_WINEPREFIX:-$CACHE/wine}
export WINEARCH=win32
start_wine_prefix "$WINDOWS_BUILD/wine.log"
run_windows_checks 32 "$WINDOWS_BUILD"
