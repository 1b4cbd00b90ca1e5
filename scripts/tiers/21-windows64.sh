#!/usr/bin/env bash
# The 64-bit Windows build, for the 64-bit terminal, proven under 64-bit
# Wine as 20-windows.sh proves the 32-bit one: builds the 64-bit files
# (scripts/build-windows.sh 64), runs the library's suite under Wine, then
# checks the PE files, the terminal stand-in (the x64 convention, and
# Pelorin_errdesc's address whole), the include files, and the DLL and the
# programs against native Linux peers. Installs what it needs.
#
#   PELORIN_CACHE          libzmq and the Wine prefix (default ~/.cache/pelorin)
#   PELORIN_WINEPREFIX64   a 64-bit Wine prefix of your own instead
set -euo pipefail
source "$(dirname "$0")/../common.sh"
source "$REPO/scripts/wine.sh"

CACHE=${PELORIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pelorin}
WINDOWS_BUILD=$BUILD_ROOT/windows64

need_native_packages
# wine64 brings the 64-bit loader, which /usr/bin/wine hands 64-bit
# programs to.
need_packages wine wine64

log "native tree (the Linux peers)"
build_native default

bash "$REPO/scripts/build-windows.sh" 64

# A 64-bit program needs a prefix made as win64; a win32 prefix refuses it
# with "Bad EXE format". Kept between runs, as in 20-windows.
export WINEPREFIX=${PELORIN_WINEPREFIX64:-$CACHE/wine64}
export WINEARCH=win64
start_wine_prefix "$WINDOWS_BUILD/wine.log"
run_windows_checks 64 "$WINDOWS_BUILD"
