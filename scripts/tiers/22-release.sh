#!/usr/bin/env bash
# The release archive, proven as a terminal user would use it: makes it
# (scripts/release.sh), checks its layout, version resources, exports,
# reference, licences and patches, the sources beside it (the libzmq one
# unpacked and patched as the README.txt in it says) and SHA256SUMS, then, unpacked into a folder laid out as a
# terminal's data folder, runs the 32-bit DLL from MQL4/Libraries under
# 32-bit Wine and the 64-bit DLL from MQL5/Libraries under 64-bit Wine in
# the terminal stand-ins against a pyzmq peer, and the packaged console
# programs of each bitness against each other. The stand-ins come from the
# Windows tiers' trees (scripts/build-windows.sh). Installs what it needs.
#
#   PELORIN_CACHE          libzmq and the Wine prefixes (default ~/.cache/pelorin)
#   PELORIN_WINEPREFIX     a 32-bit Wine prefix of your own instead
#   PELORIN_WINEPREFIX64   a 64-bit Wine prefix of your own instead
set -euo pipefail
source "$(dirname "$0")/../common.sh"
source "$REPO/scripts/wine.sh"

CACHE=${PELORIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pelorin}

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  log "adding the i386 architecture for wine32"
  if [ "$(id -u)" -eq 0 ]; then dpkg --add-architecture i386; else sudo dpkg --add-architecture i386; fi
  unset PELORIN_APT_UPDATED
fi
need_native_packages
need_packages wine wine32:i386 wine64 binutils dpkg-dev patch

bash "$REPO/scripts/release.sh"
bash "$REPO/scripts/build-windows.sh" >/dev/null

run_pytest() {
  PYTHONDONTWRITEBYTECODE=1 unlocked /usr/bin/python3 -m pytest -p no:cacheprovider -v "$@"
}

log "the archive and its sources: layout, version resources, exports, reference, licences, patches, SHA256SUMS"
(cd "$REPO/dist" && sha256sum -c SHA256SUMS)
run_pytest "$REPO/tests/release/test_archive.py" "$REPO/tests/release/test_libzmq_patches.py"

# One Wine prefix per bitness, the Windows tiers' own; each subshell stops
# its prefix's server when it ends.
(
  export WINEPREFIX=${PELORIN_WINEPREFIX:-$CACHE/wine} WINEARCH=win32
  start_wine_prefix "$BUILD_ROOT/windows/wine.log"
  log "the archive's MQL4 and 32-bit programs under 32-bit Wine"
  PELORIN_WINDOWS_BITS=32 PELORIN_WINDOWS_BUILD=$BUILD_ROOT/windows \
    run_pytest "$REPO/tests/release/test_archive_under_wine.py"
)
(
  export WINEPREFIX=${PELORIN_WINEPREFIX64:-$CACHE/wine64} WINEARCH=win64
  start_wine_prefix "$BUILD_ROOT/windows64/wine.log"
  log "the archive's MQL5 and 64-bit programs under 64-bit Wine"
  PELORIN_WINDOWS_BITS=64 PELORIN_WINDOWS_BUILD=$BUILD_ROOT/windows64 \
    run_pytest "$REPO/tests/release/test_archive_under_wine.py"
)
