#!/usr/bin/env bash
# Reliability: many client processes against the echo server loop, faults
# (server killed, clients killed, network cut, port taken), hostile peers,
# a short fuzz run of the API under ASan and UBSan, and the console
# programs end to end under Valgrind. The stalled-peer reply loss runs
# again on libzmq with our mend: beside the library, and inside it; the
# attacks on a server port run again on the library with it inside, where
# their memory is held to the library's bounds; the tests our mends add to
# libzmq run in its mended tree.
#
#   bash scripts/tiers/30-reliability.sh           # a few minutes
#   bash scripts/tiers/30-reliability.sh --soak    # or PELORIN_SOAK=1: longer and harder,
#                                                  # fuzzing for PELORIN_FUZZ_SECONDS (1800)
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
  fuzz_seconds=${PELORIN_FUZZ_SECONDS:-60}
fi

need_native_packages
need_clang_with_runtimes
need_packages valgrind nftables iproute2 util-linux
build_native default

tests=$REPO/tests/reliability
failed=()
export PYTHONDONTWRITEBYTECODE=1

log "reliability: load, faults, hostile peers"
timeout 3600 /usr/bin/python3 -m pytest -p no:cacheprovider -rsx -v "$tests" \
  --ignore="$tests/test_console_valgrind.py" || failed+=("load, faults, hostile peers")

log "reliability: the stalled-peer reply loss, against libzmq with our mend"
mended=$(bash "$REPO/scripts/build-libzmq.sh" --native | tail -n 1)
PELORIN_MENDED_ZMQ=$mended/lib timeout 600 /usr/bin/python3 -m pytest -p no:cacheprovider -rsx -v \
  "$tests/test_hostile.py" -k without_delimiter || failed+=("stalled peer, mended libzmq")

log "reliability: the same, against a libPelorin.so that carries the mended libzmq inside"
if build_native mended -DPELORIN_MENDED_ZMQ=ON; then
  ctest --test-dir "$BUILD_ROOT/mended" --output-on-failure -j "$JOBS" -L library ||
    failed+=("library tests, libzmq inside")
  PELORIN_RELIABILITY_BIN=$BUILD_ROOT/mended/tests/reliability PELORIN_MENDED_INSIDE=1 \
    timeout 600 /usr/bin/python3 -m pytest -p no:cacheprovider -rsx -v \
    "$tests/test_hostile.py" -k without_delimiter || failed+=("stalled peer, libzmq inside")
  log "reliability: the attacks on a server port and on a client, held to the library's bounds (libzmq inside)"
  # An attack is waited for while it makes headway, longer on a busy machine.
  PELORIN_RELIABILITY_BIN=$BUILD_ROOT/mended/tests/reliability PELORIN_MENDED_INSIDE=1 \
    timeout 2400 /usr/bin/python3 -m pytest -p no:cacheprovider -rsx -v \
    "$tests/test_attacks.py" -k "attack_on or hostile_server" || failed+=("attacks, libzmq inside")
else
  failed+=("build with libzmq inside")
fi

log "reliability: libzmq's own tests of our mends, inside the mended tree"
timeout 900 bash "$REPO/scripts/build-libzmq.sh" --run-tests || failed+=("libzmq tests of the mends")

log "reliability: console programs under valgrind (port 5555, lock held)"
status=0
timeout 1200 flock -w 600 -E 75 /tmp/pelorin-5555.lock \
  /usr/bin/python3 -m pytest -p no:cacheprovider -rsx -v "$tests/test_console_valgrind.py" ||
  status=$?
if [ "$status" = 75 ]; then
  echo "port 5555 stayed in use by another run holding /tmp/pelorin-5555.lock for 600 s" >&2
fi
[ "$status" = 0 ] || failed+=("valgrind")

log "reliability: fuzzing the API for $fuzz_seconds s under ASan and UBSan"
fuzz=$BUILD_ROOT/fuzz
cmake -S "$REPO/tests/fuzz" -B "$fuzz" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$fuzz" -j "$JOBS" >/dev/null
mkdir -p "$fuzz/corpus" "$fuzz/artifacts"
fuzz_args=(-max_total_time="$fuzz_seconds" -timeout=25 -max_len=2048 -len_control=0
  -artifact_prefix="$fuzz/artifacts/" -print_final_stats=1 "$fuzz/corpus")
# In a network namespace of its own the fuzzer may hand libzmq any host
# text: whatever it resolves or connects to stays inside.
status=0
if unshare --net true 2>/dev/null; then
  PELORIN_FUZZ_STATS=1 timeout $((fuzz_seconds + 300)) unshare --net \
    sh -c 'ip link set lo up && exec "$@"' fuzz "$fuzz/pelorin_api_fuzzer" "${fuzz_args[@]}" \
    >"$fuzz/run.log" 2>&1 || status=$?
else
  echo "no network namespace here: fuzzing with loopback and refused host texts only"
  PELORIN_FUZZ_STATS=1 PELORIN_FUZZ_LOOPBACK_ONLY=1 timeout $((fuzz_seconds + 300)) \
    "$fuzz/pelorin_api_fuzzer" "${fuzz_args[@]}" >"$fuzz/run.log" 2>&1 || status=$?
fi
grep -E '^(Done|reached:|stat::number_of_executed_units|stat::new_units_added|stat::peak_rss_mb)' \
  "$fuzz/run.log" || true
if [ "$status" != 0 ]; then
  tail -n 60 "$fuzz/run.log" >&2
  echo "fuzzer failed ($status); inputs that break it are in $fuzz/artifacts" >&2
  failed+=("fuzz")
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "reliability tier failed: ${failed[*]}" >&2
  exit 1
fi
log "reliability tier passed"
