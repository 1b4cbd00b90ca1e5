#!/usr/bin/env bash
# Builds libsodium as a static library, from Debian's own libsodium source
# package, for libzmq's CURVE mechanism (build-libzmq.sh links it in), and
# prints the install prefix on its last line. Cached outside the checkout
# under a key made of the target and a hash of this recipe, as libzmq is.
#
#   (no option)     32-bit Windows (i686)
#   --windows64     64-bit Windows (x86-64)
#   --native        this machine, position-independent, so that it can go
#                   into a shared library (every native libzmq build)
#   PELORIN_CACHE   cache folder (default: ~/.cache/pelorin)
set -euo pipefail
source "$(dirname "$0")/common.sh"

SODIUM_VERSION=1.0.18
MODE=${1:-}
case "$MODE" in
  "") TRIPLE=i686-w64-mingw32 COMPILER=gcc-mingw-w64-i686-posix ;;
  --windows64) TRIPLE=x86_64-w64-mingw32 COMPILER=gcc-mingw-w64-x86-64-posix ;;
  --native) TRIPLE=native COMPILER=gcc ;;
  *) echo "usage: build-libsodium.sh [--windows64 | --native]" >&2; exit 2 ;;
esac

CACHE=${PELORIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pelorin}
PREFIX=$CACHE/sodium-$SODIUM_VERSION-$TRIPLE-$(sha256sum "${BASH_SOURCE[0]}" | cut -c1-12)
STAMP=$PREFIX/.complete

exec 3>&1 1>&2
if [ -f "$STAMP" ]; then
  echo "$PREFIX" >&3
  exit 0
fi

need_packages make autoconf automake libtool "$COMPILER" dpkg-dev gpgv debian-archive-keyring

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pelorin-sodium.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

mkdir -p "$CACHE"
fetch_debian_source "$WORK" libsodium
DSC=$(ls "$WORK"/libsodium_"$SODIUM_VERSION"-*.dsc 2>/dev/null) ||
  { echo "the archive's libsodium is not $SODIUM_VERSION:" "$(ls "$WORK"/*.dsc)" >&2; exit 1; }
(cd "$WORK" && dpkg-source --no-check -x "$DSC" src >/dev/null)
# The source package carries no configure script: Debian's own build makes
# it with autoreconf, as here.
(cd "$WORK/src" && autoreconf -fi >"$WORK/autoreconf.log" 2>&1) || { tail -40 "$WORK/autoreconf.log" >&2; exit 1; }

log "building libsodium $SODIUM_VERSION for $TRIPLE"
rm -rf "$PREFIX"
# No stack protector: with mingw-w64 it would need libssp's DLL beside
# ours. The build folder's path stays out of the objects (asserts record
# __FILE__), so that a release is the same from every build.
cflags="-O2 -ffile-prefix-map=$WORK/src=src"
host=()
case "$TRIPLE" in
  native) cflags+=" -fPIC" ;;
  *) host=(--host="$TRIPLE") CC=$TRIPLE-gcc-posix ;;
esac
(cd "$WORK/src" && CC=${CC:-gcc} CFLAGS="$cflags" ./configure "${host[@]}" --prefix="$PREFIX" \
  --disable-shared --enable-static --with-pic --disable-ssp --disable-debug \
  >"$WORK/configure.log" 2>&1) || { tail -40 "$WORK/configure.log" >&2; exit 1; }
make -C "$WORK/src" -j "$JOBS" >"$WORK/build.log" 2>&1 || { tail -40 "$WORK/build.log" >&2; exit 1; }
make -C "$WORK/src" install >/dev/null
rm -f "$PREFIX"/lib/*.la
# What a release ships beside the files that carry this libsodium: its
# licence, and the source package as apt fetched it.
notices=$PREFIX/share/pelorin/notices
mkdir -p "$notices/source-package"
cp "$WORK/src/LICENSE" "$WORK/src/AUTHORS" "$notices/"
cp "$WORK/src/debian/copyright" "$notices/debian-copyright"
basename "$DSC" .dsc | sed 's/^libsodium_/libsodium /' >"$notices/source"
cp "$WORK"/libsodium_"$SODIUM_VERSION"* "$notices/source-package/"
touch "$STAMP"
echo "$PREFIX" >&3
