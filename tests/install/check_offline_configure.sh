#!/usr/bin/env bash
# Usage: check_offline_configure.sh SOURCE_DIR
# A plain configure on a machine that cannot reach Debian's archive, with
# no mended libzmq cached, fails with one message that says what to run,
# and nothing of the failure's own output on the screen.
set -uo pipefail
source_dir=$1
if ! unshare --net true 2>/dev/null; then
  echo "no network namespace here (needs root): nothing checked"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/pelorin-offline.XXXXXX")
trap 'rm -rf "$work"' EXIT
PELORIN_CACHE=$work/cache timeout 600 unshare --net \
  cmake -S "$source_dir" -B "$work/build" >"$work/out" 2>&1
status=$?
fail() {
  echo "offline configure: $*"
  cat "$work/out"
  exit 1
}
[ "$status" -ne 0 ] || fail "succeeded"
[ "$(grep -c 'CMake Error' "$work/out")" -eq 1 ] || fail "not exactly one CMake error"
grep -q 'bash third_party/libzmq/build-libzmq.sh --native-static' "$work/out" || fail "does not say what to run"
grep -q 'PELORIN_SYSTEM_ZMQ=ON' "$work/out" || fail "does not name the way without the mends"
grep -qE '^(E|W|Err|Ign):|^==>|dpkg-source' "$work/out" && fail "shows the failure's own output"
[ -s "$work/build/pelorin-libzmq.log" ] || fail "kept no log of what the build printed"
echo "offline configure fails with one message:"
sed -n '/CMake Error/,/^$/p' "$work/out" | head -20
