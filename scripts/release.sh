#!/usr/bin/env bash
# Makes the release a terminal user installs: dist/NAME-windows.zip, laid
# out as a terminal's data folder (MQL4, MQL5) with the console programs,
# the Python peer, an install guide, the reference and every licence; the
# source it was built from, dist/NAME-source.tar.gz (Pelorin's, from git)
# and dist/NAME-libzmq-source.tar (libzmq's upstream tarball, Debian's
# changes and our patches); and dist/SHA256SUMS of the three. NAME is
# Pelorin-VERSION for a commit tagged vVERSION, Pelorin-VERSION-gCOMMIT for
# any other, so that a build between releases is never taken for one. Builds both Windows sets from this checkout in trees of
# their own ($PELORIN_BUILD_ROOT/release/windows, .../windows64; libzmq from
# build-libzmq.sh and its cache) and installs what it needs.
#
# The same commit gives the same archive, byte for byte, whatever the
# clone's folder, the time, time zone, locale or umask of the build, and
# whether libzmq came from the cache or was built afresh: the times are
# the commit's, and the files carry no build path and no link time.
set -euo pipefail
source "$(dirname "$0")/common.sh"

need_packages cmake make patch git python3 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix

# What the build may otherwise pick up from the machine or the moment.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$REPO" log -1 --format=%ct)}
export TZ=UTC LC_ALL=C
umask 022

RELEASE_ROOT=$BUILD_ROOT/release
DIST=$REPO/dist

# build_set TREE TRIPLE [build-libzmq.sh option]: only what ships, Release.
build_set() {
  local tree=$1 triple=$2 zmq_option=${3:-}
  local zmq_root
  zmq_root=$(bash "$REPO/third_party/libzmq/build-libzmq.sh" $zmq_option | tail -n 1)
  log "release tree $tree"
  # Afresh every time: a tree's cache keeps the flags of its first
  # configure, and a release must not depend on what a tree went through.
  rm -rf "$tree"
  cmake -S "$REPO" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DPELORIN_BUILD_TESTS=OFF \
    -U PELORIN_ZMQ_INCLUDE_DIR -U PELORIN_ZMQ_LIBRARY \
    -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-$triple.cmake" \
    -DPELORIN_ZMQ_ROOT="$zmq_root" >/dev/null
  cmake --build "$tree" -j "$JOBS" >/dev/null
  echo "$zmq_root" >"$tree/zmq-root"
}

build_set "$RELEASE_ROOT/windows" i686-w64-mingw32
build_set "$RELEASE_ROOT/windows64" x86_64-w64-mingw32 --windows64

VERSION=$(sed -n 's/^#define PELORIN_VERSION "\(.*\)"$/\1/p' \
  "$RELEASE_ROOT/windows/pelorin_version/pelorin_version.h")
[ -n "$VERSION" ] || { echo "no PELORIN_VERSION in the configured header" >&2; exit 1; }
# The include files carry the version for the terminal's programs; they
# are shipped as they are, so they must already say this one.
for include in mql4/Include/Pelorin.mqh mql5/Include/Pelorin.mqh; do
  grep -qx "#define PELORIN_VERSION \"$VERSION\"" "$REPO/$include" ||
    { echo "$include: PELORIN_VERSION is not \"$VERSION\" (CMakeLists.txt's)" >&2; exit 1; }
done
COMMIT=$(git -C "$REPO" rev-parse HEAD)
if git -C "$REPO" describe --exact-match --tags --match "v$VERSION" HEAD >/dev/null 2>&1; then
  NAME=Pelorin-$VERSION
else
  NAME=Pelorin-$VERSION-g$(git -C "$REPO" rev-parse --short=12 HEAD)
fi
CHANGED=
[ -z "$(git -C "$REPO" status --porcelain --untracked-files=no)" ] || CHANGED=", with changes not committed"
ZMQ_NOTICES=$(cat "$RELEASE_ROOT/windows/zmq-root")/share/pelorin/notices
ZMQ_NOTICES64=$(cat "$RELEASE_ROOT/windows64/zmq-root")/share/pelorin/notices
# Both sets must carry the same libzmq source and mends, or one notice
# would not speak for both.
diff -r "$ZMQ_NOTICES" "$ZMQ_NOTICES64" >/dev/null ||
  { echo "the 32-bit and 64-bit libzmq differ in source or mends" >&2; exit 1; }

# The file reads "zeromq3 VERSION", as build-libzmq.sh found the package.
read -r _ ZMQ_SOURCE_VERSION <"$ZMQ_NOTICES/source"
# libsodium's, which build-libzmq.sh keeps beside libzmq's: "libsodium VERSION".
SODIUM_NOTICES=$ZMQ_NOTICES/libsodium
read -r _ SODIUM_SOURCE_VERSION <"$SODIUM_NOTICES/source"

package_version() {
  dpkg-query -W -f='${Version}' "$1"
}

STAGE=$RELEASE_ROOT/stage
rm -rf "$STAGE"
mkdir -p "$STAGE"

put() { # put SOURCE DESTINATION (relative to the archive's top)
  mkdir -p "$(dirname "$STAGE/$2")"
  cp "$1" "$STAGE/$2"
}

log "Pelorin $VERSION: the archive's files"
for set in "MQL4 mql4 windows mq4" "MQL5 mql5 windows64 mq5"; do
  read -r top source tree suffix <<<"$set"
  put "$RELEASE_ROOT/$tree/library/Pelorin.dll" "$top/Libraries/Pelorin.dll"
  put "$REPO/$source/Include/Pelorin.mqh" "$top/Include/Pelorin.mqh"
  put "$REPO/$source/Experts/PelorinEchoExpert.$suffix" "$top/Experts/PelorinEchoExpert.$suffix"
  put "$REPO/$source/Scripts/PelorinRequestScript.$suffix" "$top/Scripts/PelorinRequestScript.$suffix"
done
for set in "32-bit windows" "64-bit windows64"; do
  read -r bits tree <<<"$set"
  for program in PelorinServer PelorinClient PelorinKeygen; do
    put "$RELEASE_ROOT/$tree/programs/$program.exe" "Programs/$bits/$program.exe"
  done
done
put "$REPO/examples/pelorin_peer.py" "Examples/pelorin_peer.py"
put "$REPO/examples/Pelorin.ini.example" "Examples/Pelorin.ini.example"
put "$REPO/docs/install.md" "INSTALL.md"
/usr/bin/python3 "$REPO/scripts/release_reference.py" "$REPO/docs" "$NAME-source.tar.gz" "$STAGE/REFERENCE.md"
{
  echo "Pelorin $VERSION"
  echo "Commit $COMMIT$CHANGED"
  echo "Committed $(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S UTC')"
  echo "libzmq 4.3.4: Debian's zeromq3 $ZMQ_SOURCE_VERSION with the patches of Source/libzmq-patches"
  echo "libsodium 1.0.18: Debian's libsodium $SODIUM_SOURCE_VERSION, for libzmq's CURVE"
  echo "Source: $NAME-source.tar.gz and $NAME-libzmq-source.tar, published with this archive"
} >"$STAGE/VERSION.txt"
put "$REPO/LICENSE" "LICENSE.txt"
put "$REPO/CHANGELOG.md" "CHANGELOG.md"

# The texts the linked-in libraries' licences ask to come with them.
put "$ZMQ_NOTICES/COPYING" "Licenses/libzmq/COPYING"
put "$ZMQ_NOTICES/COPYING.LESSER" "Licenses/libzmq/COPYING.LESSER"
put "$ZMQ_NOTICES/debian-copyright" "Licenses/libzmq/copyright"
put "$ZMQ_NOTICES/AUTHORS" "Licenses/libzmq/AUTHORS"
put "$SODIUM_NOTICES/LICENSE" "Licenses/libsodium/LICENSE"
put "$SODIUM_NOTICES/debian-copyright" "Licenses/libsodium/copyright"
put "$SODIUM_NOTICES/AUTHORS" "Licenses/libsodium/AUTHORS"
put /usr/share/doc/gcc-mingw-w64-base/copyright "Licenses/gcc-runtime/copyright"
put /usr/share/common-licenses/GPL-3 "Licenses/gcc-runtime/GPL-3"
put /usr/share/doc/mingw-w64-common/copyright "Licenses/mingw-w64/copyright"
# The patches as the libzmq build applied them, in its order, each one
# saying who wrote it and that it is under libzmq's licence.
/usr/bin/python3 "$REPO/scripts/libzmq_patches.py" stamp "$ZMQ_NOTICES/patches" "$STAGE/Source/libzmq-patches"
/usr/bin/python3 "$REPO/scripts/libzmq_patches.py" notices "$ZMQ_NOTICES/patches" >"$RELEASE_ROOT/patch-list"
sed -e "s/@VERSION@/$VERSION/g" \
  -e "s/@ZMQ_SOURCE_VERSION@/$ZMQ_SOURCE_VERSION/g" \
  -e "s/@SODIUM_SOURCE_VERSION@/$SODIUM_SOURCE_VERSION/g" \
  -e "s/@NAME@/$NAME/g" \
  -e "s/@GCC_MINGW_VERSION@/$(package_version gcc-mingw-w64-base)/g" \
  -e "s/@MINGW_W64_VERSION@/$(package_version mingw-w64-common)/g" \
  -e "/@PATCHES@/{r $RELEASE_ROOT/patch-list" -e "d}" \
  "$REPO/release/THIRD-PARTY-NOTICES.md.in" >"$STAGE/THIRD-PARTY-NOTICES.md"
if grep -q '@[A-Z_]*@' "$STAGE/THIRD-PARTY-NOTICES.md"; then
  echo "THIRD-PARTY-NOTICES.md: a placeholder is left" >&2
  exit 1
fi

# The exact libzmq source the DLLs were built from, for as long as the
# release is handed on: the source package as apt fetched it, our patches
# as the archive has them, and the recipe that built it.
ZMQ_SOURCE=$RELEASE_ROOT/$NAME-libzmq-source
rm -rf "$ZMQ_SOURCE"
mkdir -p "$ZMQ_SOURCE/recipe"
cp "$ZMQ_NOTICES"/source-package/* "$ZMQ_SOURCE/"
# libsodium's source package beside it: the same DLLs carry it.
mkdir -p "$ZMQ_SOURCE/libsodium"
cp "$SODIUM_NOTICES"/source-package/* "$ZMQ_SOURCE/libsodium/"
cp -r "$STAGE/Source/libzmq-patches" "$ZMQ_SOURCE/pelorin-patches"
cp "$REPO/third_party/libzmq/build-libzmq.sh" "$REPO/scripts/build-libsodium.sh" "$REPO/cmake/toolchain-i686-w64-mingw32.cmake" \
  "$REPO/cmake/toolchain-x86_64-w64-mingw32.cmake" "$REPO/cmake/toolchain-mingw-common.cmake" \
  "$ZMQ_SOURCE/recipe/"
sed -e "s/@VERSION@/$VERSION/g" -e "s/@ZMQ_SOURCE_VERSION@/$ZMQ_SOURCE_VERSION/g" \
  -e "s/@SODIUM_SOURCE_VERSION@/$SODIUM_SOURCE_VERSION/g" \
  -e "s/@COMMIT@/$COMMIT/g" -e "s/@NAME@/$NAME/g" \
  "$REPO/release/LIBZMQ-SOURCE.txt.in" >"$ZMQ_SOURCE/README.txt"

# Only this build's files, so that SHA256SUMS speaks for all of dist/.
mkdir -p "$DIST"
rm -f "$DIST"/Pelorin-* "$DIST/SHA256SUMS"
/usr/bin/python3 "$REPO/scripts/release_zip.py" "$STAGE" "$DIST/$NAME-windows.zip"
/usr/bin/python3 "$REPO/scripts/release_zip.py" --tar "$ZMQ_SOURCE" "$DIST/$NAME-libzmq-source.tar"
# git's own gzip, which writes no time or name of its own; the tar's times
# are the commit's.
git -C "$REPO" archive --format=tar.gz --prefix="$NAME-source/" -o "$DIST/$NAME-source.tar.gz" "$COMMIT"
(cd "$DIST" && sha256sum "$NAME-windows.zip" "$NAME-source.tar.gz" "$NAME-libzmq-source.tar" >SHA256SUMS)
log "the release"
while read -r hash file; do
  echo "  $DIST/$file: $hash"
done <"$DIST/SHA256SUMS"
