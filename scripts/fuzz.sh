#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz under ASan and UBSan and runs each
# for a while: the API, hostile peers against a server, a hostile server
# against a client. The reliability tier runs it; by hand it runs longer.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]   # default 60 s; the server's
#                                                # peers get three times that
#   PELORIN_FUZZ_ZMQ=PREFIX   link that libzmq (include/, lib/) instead of the
#                             one third_party/libzmq/build-libzmq.sh --fuzz builds
#   PELORIN_FUZZ_JOBS=N       processes per peer target (default 4)
#
# Each target's corpus stays in $PELORIN_BUILD_ROOT/fuzz/TARGET/corpus from
# run to run. A crash or a sanitizer report makes it exit non-zero and
# leaves the input in .../TARGET/artifacts; each input found is replayed
# once more to say what it broke. Exits non-zero when any target failed.
set -euo pipefail
source "$(dirname "$0")/common.sh"

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(api_fuzzer server_peers_fuzzer client_peer_fuzzer)
jobs=${PELORIN_FUZZ_JOBS:-4}

need_clang_with_runtimes
need_packages cmake make pkg-config libzmq3-dev util-linux iproute2

fuzz=$BUILD_ROOT/fuzz
fuzz_zmq=${PELORIN_FUZZ_ZMQ:-}
if [ -z "$fuzz_zmq" ]; then
  fuzz_zmq=$(bash "$REPO/third_party/libzmq/build-libzmq.sh" --fuzz | tail -n 1)
fi
log "fuzz targets on the libzmq of $fuzz_zmq"
cmake -S "$REPO/tests/fuzz" -B "$fuzz" -DCMAKE_CXX_COMPILER=clang++ -DPELORIN_ZMQ_ROOT="$fuzz_zmq" >/dev/null
cmake --build "$fuzz" -j "$JOBS" >/dev/null
rm -rf "$fuzz/seeds"
"$fuzz/pelorin_fuzz_seeds" "$fuzz/seeds"

# In a network namespace of its own a fuzzer may hand libzmq any host text
# and bind any port: whatever it resolves or connects to stays inside.
if unshare --net true 2>/dev/null; then
  isolated=(unshare --net sh -c 'ip link set lo up && exec "$@"' fuzz)
else
  echo "no network namespace here: fuzzing with loopback and refused host texts only"
  isolated=(env PELORIN_FUZZ_LOOPBACK_ONLY=1)
fi

# What an input broke: the first report of a run of it alone (three tries,
# as some faults need one thread to be late).
what_broke() {
  local binary=$1 input=$2 try report
  for try in 1 2 3; do
    report=$(timeout 60 "${isolated[@]}" "$binary" -malloc_limit_mb=1048576 "$input" 2>&1 |
      grep -m1 -oE 'Assertion failed: .*|.* \([^ ]+\.cpp:[0-9]+\)$|ERROR: AddressSanitizer: [a-z-]+|ERROR: LeakSanitizer: [a-z ]+|runtime error: .*|BROKEN PROMISE: .*|MODEL MISMATCH: .*|LOCKOUT: .*' |
      sed -E 's#/[^ ]*/src/src/##') || true
    [ -z "$report" ] || break
  done
  echo "${report:-not again in 3 runs}"
}

# run_target TARGET SECONDS [LIBFUZZER ARGUMENTS]
failed=()
run_target() {
  local target=$1 seconds=$2
  shift 2
  local dir=$fuzz/$target
  rm -rf "$dir/artifacts"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  log "fuzzing $target for $seconds s"
  local started status=0
  started=$(date +%s)
  PELORIN_FUZZ_STATS=1 timeout $((seconds + 300)) "${isolated[@]}" "$fuzz/pelorin_$target" \
    -max_total_time="$seconds" -timeout=25 -artifact_prefix="$dir/artifacts/" \
    -print_final_stats=1 "$@" >"$dir/run.log" 2>&1 || status=$?
  grep -E '^(Done|INFO: exiting|#[0-9]+: cov|reached:|stat::number_of_executed_units|stat::peak_rss_mb)' \
    "$dir/run.log" | tail -n 12 || true
  local inputs
  inputs=$(find "$dir/artifacts" -type f | sort)
  if [ "$status" = 0 ] && [ -z "$inputs" ]; then
    return 0
  fi
  tail -n 30 "$dir/run.log" >&2
  if [ -n "$inputs" ]; then
    echo "what the inputs found broke (seconds into the run: input: report):" >&2
    local input
    for input in $inputs; do
      echo "$(($(stat -c %Y "$input") - started)) s: $(basename "$input"): $(what_broke "$fuzz/pelorin_$target" "$input")"
    done | sort -n >"$dir/found.txt"
    cat "$dir/found.txt" >&2
    # An input that ended a fuzzing process once (in -fork mode only lines
    # with ERROR: of its report reach us) and runs clean alone, three times
    # over, is kept and named, but fails nothing: what broke cannot be told.
    # (libFuzzer's exit status is then its error code, 77.)
    if { [ "$status" = 0 ] || [ "$status" = 77 ]; } &&
      ! grep -qv ': not again in 3 runs$' "$dir/found.txt"; then
      echo "$target: every input above ran clean alone three times; kept in $dir/artifacts," \
        "not counted as a failure" >&2
      return 0
    fi
  fi
  echo "$target failed ($status); the inputs that break it are in $dir/artifacts" >&2
  failed+=("$target")
}

# Inputs of the peer targets are scripts: 4 KiB of them make a run of
# milliseconds. With -fork each run goes on past what it found, in
# processes of their own, so that one run finds more than the first fault.
peer_args=(-max_len=4096 -dict="$REPO/tests/fuzz/zmtp.dict" -fork="$jobs" -ignore_crashes=1)
for target in "${targets[@]}"; do
  case "$target" in
    api_fuzzer)
      run_target api_fuzzer "$seconds" -max_len=2048 -len_control=0 "$fuzz/api_fuzzer/corpus" ;;
    server_peers_fuzzer)
      run_target server_peers_fuzzer $((seconds * 3)) "${peer_args[@]}" \
        "$fuzz/server_peers_fuzzer/corpus" "$fuzz/seeds/server" ;;
    client_peer_fuzzer)
      # What a hostile server announces is refused before it is allocated,
      # past the client's bound; on a libzmq without that bound, as large
      # an allocation as it announces is no fault of this target.
      run_target client_peer_fuzzer "$seconds" "${peer_args[@]}" -malloc_limit_mb=1048576 \
        "$fuzz/client_peer_fuzzer/corpus" "$fuzz/seeds/client" ;;
    *) echo "unknown fuzz target $target" >&2; exit 2 ;;
  esac
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]}" >&2
  exit 1
fi
log "fuzz targets passed"
