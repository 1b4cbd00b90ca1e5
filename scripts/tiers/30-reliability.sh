#!/usr/bin/env bash
# Reliability: many client processes against the echo server loop, faults
# (server killed, clients killed, network cut, port taken), hostile peers
# and the attacks on a server port (their memory held to the library's
# bounds), on the default tree, whose library carries the mended libzmq;
# short fuzz runs under ASan and UBSan (the API, hostile peers against a
# server, a hostile server against a client), and the console programs
# end to end under Valgrind. A tree on the system's libzmq
# (PELORIN_SYSTEM_ZMQ) runs the library's suite and shows the stalled-peer
# reply loss that our mend takes away, also with the mended libzmq beside
# it; the tests our mends add to libzmq run in its mended tree, and the
# fixes we would send upstream are checked on libzmq's master
# (third_party/libzmq/upstream/check.sh) when its snapshot is beside the
# checkout.
#
#   bash scripts/tiers/30-reliability.sh           # a few minutes
#   bash scripts/tiers/30-reliability.sh --soak    # or PELORIN_SOAK=1: longer and harder,
#                                                  # fuzzing for PELORIN_FUZZ_SECONDS (1800)
#   PELORIN_FUZZ_SECONDS=N   each fuzz target's time (the server's peers: three times that)
#   PELORIN_FUZZ_ZMQ=PREFIX  the fuzz targets on that libzmq (see scripts/fuzz.sh)
#   PELORIN_VENDOR=DIR       where the libzmq master snapshot is (default: ../shared/vendor)
set -euo pipefail
source "$(dirname "$0")/../common.sh"

soak=${PELORIN_SOAK:-0}
if [ "${1:-}" = "--soak" ]; then
  soak=1
fi
export PELORIN_SOAK=$soak
if [ "$soak" = 1 ]; then
  fuzz_seconds=${PELORIN_FUZZ_SECONDS:-1800}
else
  fuzz_seconds=${PELORIN_FUZZ_SECONDS:-30}
fi

need_native_packages
need_clang_with_runtimes
need_packages valgrind nftables iproute2 util-linux
build_native default

tests=$REPO/tests/reliability
failed=()
export PYTHONDONTWRITEBYTECODE=1

log "reliability: load, faults, hostile peers, attacks (libzmq inside)"
PELORIN_MENDED_INSIDE=1 timeout 3600 /usr/bin/python3 -m pytest -p no:cacheprovider -rsx -v "$tests" \
  --ignore="$tests/test_console_valgrind.py" || failed+=("load, faults, hostile peers, attacks")

log "reliability: a tree on the system's libzmq, and its stalled-peer reply loss"
if build_native system -DPELORIN_SYSTEM_ZMQ=ON 2>/dev/null; then
  ctest --test-dir "$BUILD_ROOT/system" --output-on-failure -j "$JOBS" -L library ||
    failed+=("library tests, system libzmq")
  PELORIN_RELIABILITY_BIN=$BUILD_ROOT/system/tests/reliability \
    timeout 600 /usr/bin/python3 -m pytest -p no:cacheprovider -rsx -v \
    "$tests/test_hostile.py" -k without_delimiter || failed+=("stalled peer, system libzmq")
  log "reliability: the same, with the system's libzmq swapped for a mended one"
  mended=$(bash "$REPO/third_party/libzmq/build-libzmq.sh" --native | tail -n 1)
  PELORIN_RELIABILITY_BIN=$BUILD_ROOT/system/tests/reliability PELORIN_MENDED_ZMQ=$mended/lib \
    timeout 600 /usr/bin/python3 -m pytest -p no:cacheprovider -rsx -v \
    "$tests/test_hostile.py" -k without_delimiter || failed+=("stalled peer, mended libzmq")
else
  failed+=("build on the system's libzmq")
fi

log "reliability: libzmq's own tests of our mends, inside the mended tree"
timeout 900 bash "$REPO/third_party/libzmq/build-libzmq.sh" --run-tests || failed+=("libzmq tests of the mends")

log "reliability: the fixes we would send upstream, on libzmq's master"
need_packages git clang-format ninja-build
status=0
timeout 2400 bash "$REPO/third_party/libzmq/upstream/check.sh" || status=$?
case "$status" in
  0) ;;
  77) log "skipped: the upstream series check, as the libzmq master snapshot is absent" ;;
  *) failed+=("upstream series on libzmq's master") ;;
esac

log "reliability: console programs under valgrind (port 5555, lock held)"
status=0
timeout 1200 flock -w 600 -E 75 /tmp/pelorin-5555.lock \
  /usr/bin/python3 -m pytest -p no:cacheprovider -rsx -v "$tests/test_console_valgrind.py" ||
  status=$?
if [ "$status" = 75 ]; then
  echo "port 5555 stayed in use by another run holding /tmp/pelorin-5555.lock for 600 s" >&2
fi
[ "$status" = 0 ] || failed+=("valgrind")

log "reliability: the fuzz targets, $fuzz_seconds s each, under ASan and UBSan"
timeout $((fuzz_seconds * 4 + 1800)) bash "$REPO/scripts/fuzz.sh" "$fuzz_seconds" || failed+=("fuzz")

if [ ${#failed[@]} -gt 0 ]; then
  echo "reliability tier failed: ${failed[*]}" >&2
  exit 1
fi
log "reliability tier passed"
