#!/usr/bin/env bash
# The release is the same bytes from every build: makes the archive and the
# two source files of this commit twice, here and in a fresh clone of it,
# and compares their hashes. The
# second build differs in everything that must not matter: the clone's
# folder, the build trees' folder, an empty libzmq cache (so libzmq is
# built afresh in a temporary folder of its own), the time, the time zone,
# the locale and the umask. Takes a few minutes, most of them libzmq's
# builds for both bitnesses.
set -euo pipefail
source "$(dirname "$0")/../common.sh"

need_packages git unzip locales

# The second build's locales must exist, or the C library quietly falls
# back to C and the difference is not tried at all.
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
for wanted in de_DE ja_JP; do
  if ! locale -a 2>/dev/null | grep -qi "^$wanted\.utf-\?8$"; then
    "${sudo[@]}" localedef -i "$wanted" -f UTF-8 "$wanted.UTF-8"
  fi
done

if [ -n "$(git -C "$REPO" status --porcelain --untracked-files=no)" ]; then
  echo "the checkout has changes that are not committed: a clone of HEAD would not build the same" >&2
  git -C "$REPO" status --short --untracked-files=no >&2
  exit 1
fi

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/pelorin-reproducible.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT

log "first build: this checkout, the libzmq cache as it is"
(umask 022 && TZ=UTC LANG=C.UTF-8 bash "$REPO/scripts/release.sh")
first=$(cat "$REPO/dist/SHA256SUMS")

log "second build: a clone elsewhere, an empty libzmq cache, another time zone, locale and umask"
clone=$SCRATCH/second-clone-of-pelorin
git clone --quiet --no-local "$REPO" "$clone"
git -C "$clone" checkout --quiet "$(git -C "$REPO" rev-parse HEAD)"
(
  umask 077
  export TZ=Pacific/Kiritimati LANG=de_DE.UTF-8 LC_TIME=ja_JP.UTF-8
  export PELORIN_BUILD_ROOT=$SCRATCH/trees PELORIN_CACHE=$SCRATCH/empty-cache
  unset SOURCE_DATE_EPOCH
  bash "$clone/scripts/release.sh"
)
second=$(cat "$clone/dist/SHA256SUMS")

log "the two releases"
echo "first:"
echo "$first" | sed 's/^/  /'
echo "second:"
echo "$second" | sed 's/^/  /'
if [ "$first" != "$second" ]; then
  # Which files differ, to start the search from.
  mkdir "$SCRATCH/a" "$SCRATCH/b"
  unzip -q "$REPO/dist/"Pelorin-*-windows.zip -d "$SCRATCH/a"
  unzip -q "$clone/dist/"Pelorin-*-windows.zip -d "$SCRATCH/b"
  diff -rq "$SCRATCH/a" "$SCRATCH/b" || true
  zipinfo -l "$REPO/dist/"Pelorin-*-windows.zip >"$SCRATCH/a.list"
  zipinfo -l "$clone/dist/"Pelorin-*-windows.zip >"$SCRATCH/b.list"
  diff "$SCRATCH/a.list" "$SCRATCH/b.list" || true
  for tar in "$REPO/dist/"Pelorin-*.tar*; do
    diff <(tar tvf "$tar") <(tar tvf "$clone/dist/$(basename "$tar")") || true
  done
  echo "the two builds of one commit differ" >&2
  exit 1
fi
[ "$(wc -l <"$REPO/dist/SHA256SUMS")" -eq 3 ] || { echo "SHA256SUMS should list three files" >&2; exit 1; }
echo "one commit, one release: the archive and both sources"
