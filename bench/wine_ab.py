#!/usr/bin/env python3
"""A/B of two Pelorin.dll builds under Wine: a sanity check of the DLL's yield.

The same polling server program (wine/dll_spin_server.cpp) loads each DLL in
turn under Wine; a native blocking REQ client measures round trips against
it. Rounds interleave the two DLLs and two placements (unpinned; the Wine
server on one processor, the client on another). Wine's threads are Linux
threads under Linux's scheduler, so this shows that the DLL's yield reaches
the scheduler, not what Windows would measure.
"""
import argparse
import csv
import os
import statistics
import subprocess
import sys
import time

from bench_model import p99, percentile, ratio_band, summarize
from bench_peers import free_port, log, placement_cpus
from bench_report import md_table

PLACEMENTS = ["unpinned", "pinned"]
SERVER_LIFETIME_S = 120


def wait_for_line(path, text, process, timeout_s):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        with open(path) as handle:
            if text in handle.read():
                return True
        time.sleep(0.05)
    return False


def stop(process):
    if process.poll() is None:
        process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=10)


def one_run(args, folder, placement, sample_file):
    """Round trips of one server run, in us."""
    server_cpu, client_cpu = placement_cpus(placement)
    pin = (lambda cpu: ["taskset", "-c", str(cpu)] if cpu is not None else [])
    port = free_port()
    # Wine's output goes to a file: its services may keep a pipe open.
    server_log = os.path.join(args.out, "wine-server.log")
    with open(server_log, "w") as output:
        server = subprocess.Popen(
            pin(server_cpu) + ["wine", os.path.join(folder, "dll_spin_server.exe"), str(port),
                               str(SERVER_LIFETIME_S)],
            cwd=folder, stdout=output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        if not wait_for_line(server_log, "ready", server, 60):
            raise RuntimeError(f"Wine server did not come up: {open(server_log).read()}")
        subprocess.run(pin(client_cpu) + [args.peer, "client", "kind=req", f"port={port}",
                                          f"count={args.samples}", f"warmup={args.warmup}",
                                          f"out={sample_file}", "lifetime=120"],
                       check=True, timeout=120, stdout=subprocess.DEVNULL)
    finally:
        stop(server)
    with open(sample_file) as handle:
        return [int(line) / 1000.0 for line in handle]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--new", required=True, help="folder with this build's DLL and server")
    parser.add_argument("--base", required=True, help="the same with the baseline's DLL")
    parser.add_argument("--peer", required=True, help="the native bench peer")
    parser.add_argument("--out", required=True, help="results folder")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--samples", type=int, default=2000)
    parser.add_argument("--warmup", type=int, default=200)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    builds = {"new": args.new, "base": args.base}
    samples = {(build, placement): [] for build in builds for placement in PLACEMENTS}
    sample_file = os.path.join(args.out, "wine_run.txt")
    for round_index in range(args.rounds):
        log(f"Wine A/B round {round_index + 1}/{args.rounds}")
        for placement in PLACEMENTS:
            for build, folder in builds.items():
                samples[(build, placement)].append(
                    one_run(args, folder, placement, sample_file))
    os.remove(sample_file)
    with open(os.path.join(args.out, "wine_ab_samples.csv"), "w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(["build", "placement", "round", "rtt_us"])
        for (build, placement), rounds in samples.items():
            for round_index, values in enumerate(rounds):
                writer.writerows([build, placement, round_index, f"{v:.3f}"] for v in values)
    rows = []
    for placement in PLACEMENTS:
        for build in builds:
            s = summarize([v for r in samples[(build, placement)] for v in r])
            rows.append([build, placement, f"{s['median']:.1f}", f"{s['p99']:.1f}",
                         f"{s['p999']:.0f}", s["n"]])
    ratio_rows = []
    for placement in PLACEMENTS:
        for label, statistic in (("median", statistics.median), ("p99", p99),
                                 ("p99.9", lambda v: percentile(sorted(v), 0.999))):
            mid, low, high, _ = ratio_band(samples[("new", placement)],
                                           samples[("base", placement)], statistic)
            ratio_rows.append([placement, label, f"{mid:.3f}", f"{low:.3f} - {high:.3f}"])
    text = (f"### Under Wine: Pelorin.dll, this build (new) and the baseline (base), "
            f"{args.rounds} interleaved rounds of {args.samples} round trips, native blocking "
            "REQ client\n\n"
            + md_table(["DLL", "placement", "median us", "p99 us", "p99.9 us", "samples"], rows,
                       left=2)
            + "\n\n" + md_table(["placement", "statistic", "new / base, median of round ratios",
                                 "95 % interval"], ratio_rows, left=2)
            + "\n\nA sanity check, not a Windows figure: Wine runs the DLL's threads as Linux "
              "threads under Linux's scheduler.\n")
    with open(os.path.join(args.out, "wine_ab.md"), "w") as handle:
        handle.write(text)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
