#!/usr/bin/env bash
# Reliability: many client processes against the echo server loop, faults
# (server killed, clients killed, network cut, port taken), hostile peers,
# short fuzz runs under ASan and UBSan (the API, hostile peers against a
# server, a hostile server against a client), and the console
# programs end to end under Valgrind. The stalled-peer reply loss runs
# again on libzmq with our mend: beside the library, and inside it; the
# attacks on a server port run again on the library with it inside, where
# their memory is held to the library's bounds; the tests our mends add to
# libzmq run in its mended tree.
#
#   bash scripts/tiers/30-reliability.sh           # a few minutes
#   bash scripts/tiers/30-reliability.sh --soak    # or PELORIN_SOAK=1: longer and harder,
#                                                  # fuzzing for PELORIN_FUZZ_SECONDS (1800)
#   PELORIN_FUZZ_SECONDS=N   each fuzz target's time (the server's peers: twice that)
#   PELORIN_FUZZ_ZMQ=PREFIX  the fuzz targets on that libzmq, not the --fuzz build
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
timeout 1800 /usr/bin/python3 -m pytest -p no:cacheprovider -rsx -v "$tests" \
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
  log "reliability: the attacks on a server port, held to the library's bounds (libzmq inside)"
  PELORIN_RELIABILITY_BIN=$BUILD_ROOT/mended/tests/reliability PELORIN_MENDED_INSIDE=1 \
    timeout 900 /usr/bin/python3 -m pytest -p no:cacheprovider -rsx -v \
    "$tests/test_attacks.py" -k attack_on || failed+=("attacks, libzmq inside")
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

# The fuzz targets, linked with a libzmq built with our mends for fuzzing
# (coverage, ASan, UBSan), or with the one PELORIN_FUZZ_ZMQ names (a prefix
# with include/ and lib/: a libzmq to try them on).
log "reliability: the fuzz targets, under ASan and UBSan"
fuzz=$BUILD_ROOT/fuzz
fuzz_zmq=${PELORIN_FUZZ_ZMQ:-}
if [ -z "$fuzz_zmq" ]; then
  fuzz_zmq=$(bash "$REPO/scripts/build-libzmq.sh" --fuzz | tail -n 1)
fi
cmake -S "$REPO/tests/fuzz" -B "$fuzz" -DCMAKE_CXX_COMPILER=clang++ -DPELORIN_ZMQ_ROOT="$fuzz_zmq" >/dev/null
cmake --build "$fuzz" -j "$JOBS" >/dev/null
rm -rf "$fuzz/seeds"
"$fuzz/pelorin_fuzz_seeds" "$fuzz/seeds"

# run_fuzzer TARGET SECONDS [LIBFUZZER ARGUMENTS]: pelorin_TARGET for SECONDS,
# its corpus kept in $fuzz/TARGET/corpus from run to run. In a network
# namespace of its own a fuzzer may hand libzmq any host text and bind any
# port: whatever it resolves or connects to stays inside. A crash or a
# sanitizer report fails the tier and leaves its input in
# $fuzz/TARGET/artifacts; with -fork the run goes on past each one, so that
# one run finds more than the first.
run_fuzzer() {
  local target=$1 seconds=$2
  shift 2
  local dir=$fuzz/$target
  rm -rf "$dir/artifacts"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  local args=(-max_total_time="$seconds" -timeout=25 -artifact_prefix="$dir/artifacts/"
    -print_final_stats=1 "$@")
  log "reliability: fuzzing $target for $seconds s"
  local status=0
  if unshare --net true 2>/dev/null; then
    PELORIN_FUZZ_STATS=1 timeout $((seconds + 300)) unshare --net \
      sh -c 'ip link set lo up && exec "$@"' fuzz "$fuzz/pelorin_$target" "${args[@]}" \
      >"$dir/run.log" 2>&1 || status=$?
  else
    echo "no network namespace here: fuzzing with loopback and refused host texts only"
    PELORIN_FUZZ_STATS=1 PELORIN_FUZZ_LOOPBACK_ONLY=1 timeout $((seconds + 300)) \
      "$fuzz/pelorin_$target" "${args[@]}" >"$dir/run.log" 2>&1 || status=$?
  fi
  grep -E '^(Done|INFO: exiting|#[0-9]+: cov|reached:|stat::number_of_executed_units|stat::new_units_added|stat::peak_rss_mb)' \
    "$dir/run.log" | tail -n 20 || true
  local found
  found=$(find "$dir/artifacts" -type f | wc -l)
  if [ "$status" != 0 ] || [ "$found" != 0 ]; then
    tail -n 60 "$dir/run.log" >&2
    echo "what broke it, and how often:" >&2
    grep -hoE 'Assertion failed: .*|ERROR: AddressSanitizer: [a-z-]+|runtime error: .*|BROKEN PROMISE: .*|MODEL MISMATCH: .*|ERROR: libFuzzer: [a-z -]+' \
      "$dir/run.log" | sort | uniq -c >&2 || true
    echo "$target failed ($status); $found inputs that break it are in $dir/artifacts" >&2
    failed+=("fuzz $target")
  fi
}

run_fuzzer api_fuzzer "$fuzz_seconds" -max_len=2048 -len_control=0 "$fuzz/api_fuzzer/corpus"
# The peer targets' inputs are scripts: up to 4 KiB of them makes a run of
# milliseconds. Two jobs, each a process of its own.
peer_args=(-max_len=4096 -dict="$REPO/tests/fuzz/zmtp.dict" -fork=2 -ignore_crashes=1)
run_fuzzer server_peers_fuzzer $((fuzz_seconds * 2)) "${peer_args[@]}" \
  "$fuzz/server_peers_fuzzer/corpus" "$fuzz/seeds/server"
# A client takes replies of any size: an allocation as large as a hostile
# server announces is no fault of this target.
run_fuzzer client_peer_fuzzer "$fuzz_seconds" "${peer_args[@]}" -malloc_limit_mb=1048576 \
  "$fuzz/client_peer_fuzzer/corpus" "$fuzz/seeds/client"

if [ ${#failed[@]} -gt 0 ]; then
  echo "reliability tier failed: ${failed[*]}" >&2
  exit 1
fi
log "reliability tier passed"
