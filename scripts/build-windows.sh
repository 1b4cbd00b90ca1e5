#!/usr/bin/env bash
# Builds the 32-bit Windows files: Pelorin.dll, PelorinServer.exe and
# PelorinClient.exe, each one self-contained, into $PELORIN_BUILD_ROOT/windows
# (default build/windows). Installs the mingw-w64 cross compiler when
# missing and builds libzmq for Windows once (cached, see
# build-libzmq.sh).
set -euo pipefail
source "$(dirname "$0")/common.sh"

WINDOWS_BUILD=$BUILD_ROOT/windows

need_packages cmake make g++-mingw-w64-i686-posix googletest
ZMQ_ROOT=$(bash "$REPO/scripts/build-libzmq.sh" | tail -n 1)

log "Windows tree: $WINDOWS_BUILD"
cmake -S "$REPO" -B "$WINDOWS_BUILD" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-i686-w64-mingw32.cmake" \
  -DPELORIN_ZMQ_ROOT="$ZMQ_ROOT" >/dev/null
cmake --build "$WINDOWS_BUILD" -j "$JOBS" >/dev/null

log "the Windows files for the terminal"
for file in library/Pelorin.dll programs/PelorinServer.exe programs/PelorinClient.exe; do
  echo "  $WINDOWS_BUILD/$file"
done
echo "  $REPO/mql4/Include/Pelorin.mqh"
