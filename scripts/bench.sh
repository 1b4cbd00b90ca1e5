#!/usr/bin/env bash
# The bench command: round-trip latency, throughput against K client
# processes, the reset path, memory over a million requests, allocations per
# request and idle CPU, each of ours beside raw libzmq (and raw TCP), in
# interleaved rounds. Prints Markdown tables; leaves CSV, JSON and a PNG plot
# in the results folder.
#
#   bash scripts/bench.sh [--out DIR] [--smoke] [--ab REV] [--system]
#
# --out DIR  results folder (default: results/bench-DATE-TIME in the checkout)
# --smoke    tiny counts, a few seconds: proves the command works, measures
#            nothing worth reading
# --ab REV   also builds the git revision REV and runs its client and server
#            loop in the same rounds as ours: an A/B of the two builds
# --system   both builds link the system's libzmq (PELORIN_SYSTEM_ZMQ=ON)
#            instead of carrying their own revision's mended libzmq inside,
#            as the Windows DLLs and a default build do
set -euo pipefail
source "$(dirname "$0")/common.sh"

out="$REPO/results/bench-$(date +%Y%m%d-%H%M%S)"
smoke=()
baseline_rev=""
# A revision from before the mended libzmq became the default needs
# PELORIN_MENDED_ZMQ to carry it; later ones ignore that name.
zmq_choice=(-DPELORIN_MENDED_ZMQ=ON)
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    --smoke) smoke=(--smoke); shift ;;
    --ab) baseline_rev=${2:?--ab needs a git revision}; shift 2 ;;
    --system) zmq_choice=(-DPELORIN_MENDED_ZMQ=OFF -DPELORIN_SYSTEM_ZMQ=ON); shift ;;
    -h | --help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
  esac
done
mkdir -p "$out"
out=$(cd "$out" && pwd)

need_native_packages
need_packages libbenchmark-dev gnuplot-nox util-linux binutils
# callgrind's instruction counts are part of the full run only.
[ ${#smoke[@]} -gt 0 ] || need_packages valgrind

log "bench build (Release) in $BUILD_ROOT/bench"
cmake -S "$REPO" -B "$BUILD_ROOT/bench" -DCMAKE_BUILD_TYPE=Release -DPELORIN_BUILD_BENCH=ON \
  -DPELORIN_BUILD_TESTS=OFF -DPELORIN_BUILD_PROGRAMS=OFF "${zmq_choice[@]}" >/dev/null
cmake --build "$BUILD_ROOT/bench" -j "$JOBS" --target pelorin_bench_peer pelorin_bench_calls >/dev/null

baseline=()
if [ -n "$baseline_rev" ]; then
  # The revision's own sources, bench included, so that the baseline's peer
  # is what that revision measured.
  base_src=$BUILD_ROOT/bench-base-src
  rm -rf "$base_src" && mkdir -p "$base_src"
  git -C "$REPO" archive "$baseline_rev" | tar -x -C "$base_src"
  log "baseline build ($baseline_rev, Release) in $BUILD_ROOT/bench-base"
  cmake -S "$base_src" -B "$BUILD_ROOT/bench-base" -DCMAKE_BUILD_TYPE=Release \
    -DPELORIN_BUILD_BENCH=ON -DPELORIN_BUILD_TESTS=OFF -DPELORIN_BUILD_PROGRAMS=OFF \
    "${zmq_choice[@]}" >/dev/null
  cmake --build "$BUILD_ROOT/bench-base" -j "$JOBS" --target pelorin_bench_peer >/dev/null
  baseline=(--baseline "$BUILD_ROOT/bench-base")
fi

log "measuring; results in $out"
/usr/bin/python3 "$REPO/bench/run_bench.py" --build "$BUILD_ROOT/bench" --out "$out" \
  "${smoke[@]}" "${baseline[@]}"
