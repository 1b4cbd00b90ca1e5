#!/usr/bin/env bash
# Builds the Windows files: Pelorin.dll, PelorinServer.exe and
# PelorinClient.exe, each one self-contained, for 32-bit Windows into
# $PELORIN_BUILD_ROOT/windows (default build/windows) and for 64-bit Windows
# into $PELORIN_BUILD_ROOT/windows64. Installs the mingw-w64 cross compilers
# when missing and builds libzmq for each once (cached, see build-libzmq.sh).
#
#   build-windows.sh        both sets
#   build-windows.sh 32     only the 32-bit set (for the 32-bit terminal)
#   build-windows.sh 64     only the 64-bit set (for the 64-bit terminal)
set -euo pipefail
source "$(dirname "$0")/common.sh"

# build_set BITS TREE TOOLCHAIN_TRIPLE COMPILER_PACKAGE [build-libzmq.sh option]
build_set() {
  local bits=$1 tree=$2 triple=$3 compiler=$4 zmq_option=${5:-}
  need_packages cmake make "$compiler" googletest
  local zmq_root
  zmq_root=$(bash "$REPO/third_party/libzmq/build-libzmq.sh" $zmq_option | tail -n 1)
  log "Windows $bits-bit tree: $tree"
  # A changed libzmq recipe means a new prefix: what CMake found under the
  # old one must be looked for again.
  cmake -S "$REPO" -B "$tree" -DCMAKE_BUILD_TYPE=Release \
    -U PELORIN_ZMQ_INCLUDE_DIR -U PELORIN_ZMQ_LIBRARY \
    -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-$triple.cmake" \
    -DPELORIN_ZMQ_ROOT="$zmq_root" >/dev/null
  cmake --build "$tree" -j "$JOBS" >/dev/null
  log "the $bits-bit Windows files for the terminal"
  local file
  for file in library/Pelorin.dll programs/PelorinServer.exe programs/PelorinClient.exe; do
    echo "  $tree/$file"
  done
}

case "${1:-both}" in
  32 | 64 | both) ;;
  *) echo "usage: build-windows.sh [32 | 64]" >&2; exit 2 ;;
esac
if [ "${1:-both}" != 64 ]; then
  build_set 32 "$BUILD_ROOT/windows" i686-w64-mingw32 g++-mingw-w64-i686-posix
  echo "  $REPO/mql4/Include/Pelorin.mqh"
fi
if [ "${1:-both}" != 32 ]; then
  build_set 64 "$BUILD_ROOT/windows64" x86_64-w64-mingw32 g++-mingw-w64-x86-64-posix --windows64
  echo "  $REPO/mql5/Include/Pelorin.mqh"
fi
