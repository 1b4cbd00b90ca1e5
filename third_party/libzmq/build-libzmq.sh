#!/usr/bin/env bash
# Builds libzmq as a static library for Windows, from Debian's own zeromq3
# source package (the version the native build links) with our mends in
# patches/ beside it applied in the order of its series file, and prints
# the install prefix on its last line.
# The result is cached outside the checkout under a key made of the
# version, the target and a hash of this recipe, the toolchain files and
# the patches, so only the first run after a change pays for the build.
#
#   (no option)     32-bit Windows (i686), for the 32-bit terminal
#   --windows64     64-bit Windows (x86-64), for the 64-bit terminal
#   --native        a shared libzmq for this machine instead, with the
#                   same mends, for tests that show what they change
#   --native-static a static, position-independent libzmq for this
#                   machine, with the same mends, for a Linux libPelorin.so
#                   that carries it inside (the default CMake build)
#   --fuzz          a static libzmq for this machine, with the same mends,
#                   built by clang with libFuzzer's coverage and ASan and
#                   UBSan, for the fuzz targets in tests/fuzz
#   --run-tests     builds, in the mended tree, the libzmq tests our mends
#                   add (MENDED_TESTS) and runs them: exits non-zero if any
#                   fails; nothing is cached or printed on standard output
#   PELORIN_CACHE   cache folder (default: ~/.cache/pelorin)
set -euo pipefail
source "$(dirname "$0")/../../scripts/common.sh"

ZMQ_VERSION=4.3.4
MODE=${1:-}
case "$MODE" in
  "") TRIPLE=i686-w64-mingw32 COMPILER=g++-mingw-w64-i686-posix ;;
  --windows64) TRIPLE=x86_64-w64-mingw32 COMPILER=g++-mingw-w64-x86-64-posix ;;
  --native) TRIPLE=native COMPILER=g++ ;;
  --native-static) TRIPLE=native-static COMPILER=g++ ;;
  --fuzz) TRIPLE=native-fuzz COMPILER=clang ;;
  --run-tests) TRIPLE=native-tests COMPILER=g++ ;;
  *) echo "usage: build-libzmq.sh [--windows64 | --native | --native-static | --fuzz | --run-tests]" >&2; exit 2 ;;
esac
NATIVE=no
case "$TRIPLE" in native*) NATIVE=yes ;; esac

# CURVE on libsodium, built from Debian's source package as libzmq is and
# linked in: never libzmq's bundled tweetnacl, which is not meant for
# production and takes some hundred times longer for a handshake.
SODIUM_MODE=--native
[ "$NATIVE" = yes ] || SODIUM_MODE=$MODE
SODIUM=$(bash "$REPO/scripts/build-libsodium.sh" $SODIUM_MODE | tail -n 1)
SODIUM_LIBRARY=$SODIUM/lib/libsodium.a
[ -f "$SODIUM_LIBRARY" ] || { echo "build-libsodium.sh gave no $SODIUM_LIBRARY" >&2; exit 1; }

PATCHES=$REPO/third_party/libzmq/patches

# Our mends, in the order the series file gives (as debian/patches/series
# does: one name a line, # for comments).
mends() {
  local name
  for name in $(sed -e 's/#.*//' "$PATCHES/series" | awk 'NF { print $1 }'); do
    echo "$PATCHES/$name"
  done
}

# Everything that shapes the result goes into the key: a change to any of
# these files builds anew, and an unchanged recipe keeps its cache.
recipe_hash() {
  local toolchains=()
  [ "$NATIVE" = yes ] || toolchains=("$REPO/cmake/toolchain-$TRIPLE.cmake" "$REPO/cmake/toolchain-mingw-common.cmake")
  local patches
  mapfile -t patches < <(mends)
  { cat "${BASH_SOURCE[0]}" "${toolchains[@]}" "$PATCHES/series" "${patches[@]}"; echo "$SODIUM"; } |
    sha256sum | cut -c1-12
}
CACHE=${PELORIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pelorin}
PREFIX=$CACHE/zmq-$ZMQ_VERSION-$TRIPLE-$(recipe_hash)
STAMP=$PREFIX/.complete

# Progress goes to standard error; standard output carries only the prefix.
exec 3>&1 1>&2
if [ -f "$STAMP" ]; then
  echo "$PREFIX" >&3
  exit 0
fi

need_packages cmake make patch "$COMPILER" dpkg-dev gpgv debian-archive-keyring

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pelorin-zmq.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

fetch_source() {
  fetch_debian_source "$WORK" zeromq3
  if ! ls "$WORK"/zeromq3_"$ZMQ_VERSION"-*.dsc >/dev/null 2>&1; then
    echo "the archive's zeromq3 is not $ZMQ_VERSION:" "$(ls "$WORK"/*.dsc)" >&2
    return 1
  fi
}

# libzmq's CMake falls back to tweetnacl, with a warning only, when it finds
# no libsodium: it is named here, and the configure log must say it was used.
CURVE_OPTIONS=(-DENABLE_CURVE=ON -DWITH_LIBSODIUM=ON -DWITH_LIBSODIUM_STATIC=ON
  -DSODIUM_INCLUDE_DIRS="$SODIUM/include" -DSODIUM_LIBRARIES="$SODIUM_LIBRARY")
check_libsodium_used() {
  grep -q 'Using libsodium for CURVE security' "$1" ||
    { echo "libzmq's configure did not take libsodium ($1)" >&2; return 1; }
}

unpack_source() {
  local dsc
  dsc=$(ls "$WORK"/zeromq3_"$ZMQ_VERSION"-*.dsc)
  # Unpacks and applies Debian's patches, as the native library has them.
  # apt has checked the files against the archive's signed index; the
  # maintainer's own signature on the .dsc would need a keyring of
  # maintainers that a Debian system does not carry.
  (cd "$WORK" && dpkg-source --no-check -x "$dsc" src >/dev/null)
  # Our own mends on top, each file saying what it mends and why.
  local mend
  for mend in $(mends); do
    log "applying $(basename "$mend")"
    patch -d "$WORK/src" -p1 --forward --quiet <"$mend"
  done
}

build() {
  log "building libzmq $ZMQ_VERSION for $TRIPLE"
  rm -rf "$PREFIX"
  # The host's pkg-config must not offer Linux libraries (libbsd) to the
  # cross build.
  local target=(-DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-$TRIPLE.cmake"
    -DCMAKE_SYSTEM_VERSION=6.1 -DBUILD_SHARED=OFF -DBUILD_STATIC=ON)
  [ "$TRIPLE" = native ] && target=(-DBUILD_SHARED=ON -DBUILD_STATIC=OFF -DCMAKE_INSTALL_LIBDIR=lib)
  # Position-independent, so that it can go into a shared library.
  [ "$TRIPLE" = native-static ] && target=(-DBUILD_SHARED=OFF -DBUILD_STATIC=ON
    -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POSITION_INDEPENDENT_CODE=ON)
  # Instrumented for the fuzz targets: libFuzzer sees libzmq's branches, and
  # the sanitizers stop at the first fault inside it as in our own code; all
  # but UBSan's nonnull-attribute check, as libzmq copies an empty routing id
  # with memcpy (dst, NULL, 0) for every anonymous peer (mechanism.cpp).
  local fuzz_flags="-g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=nonnull-attribute"
  fuzz_flags+=" -fno-sanitize-recover=all -fno-omit-frame-pointer"
  [ "$TRIPLE" = native-fuzz ] && target=(-DBUILD_SHARED=OFF -DBUILD_STATIC=ON -DCMAKE_INSTALL_LIBDIR=lib
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    -DCMAKE_C_FLAGS="$fuzz_flags" -DCMAKE_CXX_FLAGS="$fuzz_flags")
  PKG_CONFIG_LIBDIR=/nonexistent PKG_CONFIG_PATH= cmake -S "$WORK/src" -B "$WORK/build" \
    "${target[@]}" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DBUILD_TESTS=OFF -DWITH_PERF_TOOL=OFF \
    "${CURVE_OPTIONS[@]}" -DWITH_DOCS=OFF -DENABLE_DRAFTS=ON \
    -DWITH_LIBBSD=OFF -DENABLE_WS=OFF -DZMQ_HAVE_IPC=OFF -DENABLE_CPACK=OFF >"$WORK/configure.log" 2>&1 ||
    { tail -40 "$WORK/configure.log" >&2; return 1; }
  check_libsodium_used "$WORK/configure.log"
  cmake --build "$WORK/build" -j "$JOBS" >"$WORK/build.log" 2>&1 ||
    { tail -40 "$WORK/build.log" >&2; return 1; }
  cmake --install "$WORK/build" >/dev/null
  # A static libzmq needs libsodium at every link that takes it: beside it,
  # where PelorinZmq.cmake looks. Its notices go with libzmq's.
  cp "$SODIUM_LIBRARY" "$PREFIX/lib/"
  cp -r "$SODIUM/include/sodium.h" "$SODIUM/include/sodium" "$PREFIX/include/"
  mkdir -p "$PREFIX/share/pelorin"
  cp "$WORK/configure.log" "$WORK/build.log" "$PREFIX/share/pelorin/"
  # What a release ships beside the files that carry this libzmq: its
  # licence texts, and which source it was built from.
  local notices=$PREFIX/share/pelorin/notices
  mkdir -p "$notices/patches"
  cp "$WORK/src/COPYING" "$WORK/src/COPYING.LESSER" "$WORK/src/AUTHORS" "$notices/"
  cp "$WORK/src/debian/copyright" "$notices/debian-copyright"
  cp -r "$SODIUM/share/pelorin/notices" "$notices/libsodium"
  basename "$(ls "$WORK"/zeromq3_"$ZMQ_VERSION"-*.dsc)" .dsc | sed 's/^zeromq3_/zeromq3 /' >"$notices/source"
  # The source package as apt fetched it (upstream tarball, Debian's
  # changes, the .dsc naming both), so that a release can hand on the exact
  # source for as long as it is distributed, whatever Debian keeps.
  mkdir -p "$notices/source-package"
  cp "$WORK"/zeromq3_"$ZMQ_VERSION"* "$notices/source-package/"
  # Our mends in the order they were applied: the series file's, or the
  # files' names.
  local mend
  cp "$PATCHES/series" "$notices/patches/"
  for mend in $(mends); do
    cp "$mend" "$notices/patches/"
  done
  touch "$STAMP"
}

# Each patch carries its test in libzmq's own form; the rest of libzmq's
# suite is not ours to run on every change.
MENDED_TESTS=(test_rep_malformed_unwritable test_routing_id_collision test_maxmsgsize_message
  test_connections_max test_inbound_budget test_pipe_nodelay_message test_routing_id_length
  test_pipe_unfinished_message test_zmtp_short_command test_fq_pipe_ends_mid_message
  test_inbound_share test_connections_give_way test_inbound_stall test_accept_reset test_outbound_budget
  test_connections_stall_give_way test_lb_pipe_ends_mid_message
  test_connections_dropped_request)
# libzmq's own tests of the CURVE mechanism and of ZAP, on the libsodium it
# is built with.
MENDED_TESTS+=(test_security_curve test_security_zap)

run_tests() {
  log "building libzmq $ZMQ_VERSION with the tests of our mends"
  # The switches of build(), so that the tests exercise the library the
  # other modes ship.
  PKG_CONFIG_LIBDIR=/nonexistent PKG_CONFIG_PATH='' cmake -S "$WORK/src" -B "$WORK/build" \
    -DBUILD_SHARED=ON -DBUILD_STATIC=OFF -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTS=ON -DWITH_PERF_TOOL=OFF \
    "${CURVE_OPTIONS[@]}" -DWITH_DOCS=OFF -DENABLE_DRAFTS=ON \
    -DWITH_LIBBSD=OFF -DENABLE_WS=OFF -DZMQ_HAVE_IPC=OFF -DENABLE_CPACK=OFF >"$WORK/configure.log" 2>&1 ||
    { tail -40 "$WORK/configure.log" >&2; return 1; }
  check_libsodium_used "$WORK/configure.log"
  cmake --build "$WORK/build" -j "$JOBS" --target "${MENDED_TESTS[@]}" >"$WORK/build.log" 2>&1 ||
    { tail -40 "$WORK/build.log" >&2; return 1; }
  local test failed=()
  for test in "${MENDED_TESTS[@]}"; do
    log "running $test"
    (cd "$WORK/build" && timeout 300 "bin/$test") || failed+=("$test")
  done
  if [ ${#failed[@]} -gt 0 ]; then
    echo "libzmq tests of our mends failed: ${failed[*]}" >&2
    return 1
  fi
}

mkdir -p "$CACHE"
fetch_source
unpack_source
if [ "$MODE" = --run-tests ]; then
  run_tests
  exit 0
fi
build
echo "$PREFIX" >&3
