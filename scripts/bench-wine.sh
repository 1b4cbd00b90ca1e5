#!/usr/bin/env bash
# A sanity check of the Windows DLL under Wine: this checkout's Pelorin.dll
# and the one of git revision REV, each loaded by the same polling server
# program under Wine, in interleaved rounds against a native blocking REQ
# client, unpinned and pinned. Wine runs the DLL's threads under Linux's
# scheduler: the figures show that the DLL gives way, not Windows timings.
#
#   bash scripts/bench-wine.sh REV [--out DIR]
#
#   PELORIN_WINEPREFIX   a Wine prefix of your own (default
#                        ~/.cache/pelorin/wine-bench)
set -euo pipefail
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/wine.sh"

rev=${1:?usage: bench-wine.sh REV [--out DIR]}
shift
out="$REPO/results/bench-wine-$(date +%Y%m%d-%H%M%S)"
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    *) echo "bench-wine.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
CACHE=${PELORIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pelorin}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
  unset PELORIN_APT_UPDATED
fi
need_native_packages
need_packages wine wine32:i386 libbenchmark-dev util-linux

log "native bench peer in $BUILD_ROOT/bench"
cmake -S "$REPO" -B "$BUILD_ROOT/bench" -DCMAKE_BUILD_TYPE=Release -DPELORIN_BUILD_BENCH=ON \
  -DPELORIN_BUILD_TESTS=OFF -DPELORIN_BUILD_PROGRAMS=OFF >/dev/null
cmake --build "$BUILD_ROOT/bench" -j "$JOBS" --target pelorin_bench_peer >/dev/null

bash "$REPO/scripts/build-windows.sh" >/dev/null
ZMQ_ROOT=$(bash "$REPO/third_party/libzmq/build-libzmq.sh" | tail -n 1)
base_src=$BUILD_ROOT/windows-base-src
rm -rf "$base_src" && mkdir -p "$base_src"
git -C "$REPO" archive "$rev" | tar -x -C "$base_src"
log "baseline DLL ($rev) in $BUILD_ROOT/windows-base"
cmake -S "$base_src" -B "$BUILD_ROOT/windows-base" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$base_src/cmake/toolchain-i686-w64-mingw32.cmake" \
  -DPELORIN_ZMQ_ROOT="$ZMQ_ROOT" -DPELORIN_BUILD_TESTS=OFF -DPELORIN_BUILD_PROGRAMS=OFF >/dev/null
cmake --build "$BUILD_ROOT/windows-base" -j "$JOBS" --target Pelorin >/dev/null

# One server program for both DLLs, so that only the DLL differs.
for build in new base; do
  mkdir -p "$out/$build"
done
i686-w64-mingw32-g++-posix -std=c++17 -O2 -Wall -Wextra -Werror -static -s \
  -I "$REPO/tests/windows" "$REPO/bench/wine/dll_spin_server.cpp" \
  "$REPO/tests/windows/pelorin_exports.cpp" -o "$out/new/dll_spin_server.exe"
cp "$out/new/dll_spin_server.exe" "$out/base/"
cp "$BUILD_ROOT/windows/library/Pelorin.dll" "$out/new/"
cp "$BUILD_ROOT/windows-base/library/Pelorin.dll" "$out/base/"

export WINEPREFIX=${PELORIN_WINEPREFIX:-$CACHE/wine-bench}
export WINEARCH=win32
# The persistent server and the prefix's services start unpinned, before
# any measured program, and write to a file, never to a pipe.
start_wine_prefix "$out/wine.log"

log "measuring under Wine; results in $out"
unlocked /usr/bin/python3 "$REPO/bench/wine_ab.py" --new "$out/new" --base "$out/base" \
  --peer "$BUILD_ROOT/bench/bench/pelorin_bench_peer" --out "$out"
