#!/usr/bin/env python3
"""Runs the Pelorin benchmarks and reports them.

Every measurement pits our code against what a user would write instead, in
the same run: the modes take turns round by round (A B C A B C ...), so that
drift on a shared machine hits each of them alike, and the targets are judged
as ratios. Prints Markdown tables on standard output and leaves the raw
samples as CSV, the call benchmarks as JSON and a PNG plot in the results
folder.
"""
import argparse
import os
import time

from bench_measure import (allocator_references, measure_idle_cpu, measure_instructions,
                           measure_latency, measure_memory, measure_resets, measure_throughput,
                           run_calls)
from bench_model import FULL, SMOKE
from bench_peers import Peers, log
from bench_report import plot, report


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the bench build tree")
    parser.add_argument("--out", required=True, help="results folder")
    parser.add_argument("--smoke", action="store_true", help="tiny counts, for the test command")
    parser.add_argument("--baseline", help="a bench build tree of another revision: its client "
                        "and server loop run beside ours, round by round (an A/B)")
    args = parser.parse_args()
    cfg = dict(SMOKE if args.smoke else FULL, baseline=bool(args.baseline))
    os.makedirs(args.out, exist_ok=True)
    peer = os.path.join(args.build, "bench", "pelorin_bench_peer")
    calls_path = os.path.join(args.build, "bench", "pelorin_bench_calls")
    library = os.path.join(args.build, "library", "libpelorin_static.a")
    builds = {"new": peer}
    if args.baseline:
        builds["base"] = os.path.join(args.baseline, "bench", "pelorin_bench_peer")
    peers = Peers(builds)
    began = time.monotonic()
    try:
        calls = run_calls(calls_path, cfg, args.out)
        latency, switches = measure_latency(peers, cfg, args.out)
        throughput = measure_throughput(peers, cfg, args.out)
        resets = measure_resets(peers, cfg, args.out)
        memory = measure_memory(peers, cfg, args.out)
        log("idle CPU")
        idle = measure_idle_cpu(peers, cfg, args.out)
        instructions = measure_instructions(peers, cfg, args.out)
    finally:
        peers.stop_all()
    stats = report(cfg, latency, switches, throughput, resets, memory, idle, calls, instructions,
                   allocator_references(library), args.out)
    png = plot(cfg, stats, throughput, memory, idle, args.out)
    print(f"Results in {args.out} (plot: {os.path.basename(png)}), "
          f"{time.monotonic() - began:.0f} s.")


if __name__ == "__main__":
    main()
