"""The measurements: each runs its modes in interleaved rounds and keeps the raw samples."""
import csv
import json
import os
import re
import select
import shutil
import subprocess
import time

from bench_model import ALLOCATOR_SYMBOLS, CONSOLE_TIMEOUT_MS, PLACEMENTS, modes
from bench_peers import (PROCESS_TIMEOUT_S, can_run_realtime, cpu_seconds, free_port, log,
                         placement_cpus, resident_kib, switches_per_request, thread_switches)


def measure_latency(peers, cfg, out_dir):
    """Per (mode, placement): a list of rounds, each a list of round trips in us."""
    latency_modes, _, _ = modes(cfg)
    samples = {(mode[0], placement): [] for mode in latency_modes for placement in PLACEMENTS}
    switches = {key: [] for key in samples}
    sample_file = os.path.join(out_dir, "latency_run.txt")
    requests = cfg["latency_samples"] + cfg["latency_warmup"]
    for round_index in range(cfg["latency_rounds"]):
        log(f"latency round {round_index + 1}/{cfg['latency_rounds']}")
        for placement in PLACEMENTS:
            server_cpu, client_cpu = placement_cpus(placement)
            for name, server_kind, client_kind, _, build in latency_modes:
                server, port = peers.server(server_kind, server_cpu, build)
                try:
                    before = thread_switches(server.pid)
                    client = peers.start("client", client_cpu, build=build, kind=client_kind,
                                         port=port, count=cfg["latency_samples"],
                                         warmup=cfg["latency_warmup"], out=sample_file)
                    peers.finish(client)
                    switches[(name, placement)].append(
                        switches_per_request(before, thread_switches(server.pid), requests))
                finally:
                    peers.stop(server)
                with open(sample_file) as handle:
                    samples[(name, placement)].append([int(line) / 1000.0 for line in handle])
    os.remove(sample_file)
    with open(os.path.join(out_dir, "latency_samples.csv"), "w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(["mode", "placement", "round", "rtt_us"])
        for (name, placement), rounds in samples.items():
            for round_index, values in enumerate(rounds):
                for value in values:
                    writer.writerow([name, placement, round_index, f"{value:.3f}"])
    with open(os.path.join(out_dir, "server_switches.csv"), "w", newline="") as handle:
        writer = csv.writer(handle)
        fields = list(next(iter(switches.values()))[0])
        writer.writerow(["mode", "placement", "round"] + [f"{f}_per_request" for f in fields])
        for (name, placement), rounds in switches.items():
            for round_index, row in enumerate(rounds):
                writer.writerow([name, placement, round_index]
                                + [f"{row[f]:.3f}" for f in fields])
    return samples, switches


def measure_throughput(peers, cfg, out_dir):
    """Per (server, k): requests per second of each round."""
    _, servers, _ = modes(cfg)
    results = {(server[0], k): [] for server in servers for k in cfg["throughput_ks"]}
    rows = []
    window_ns = int(cfg["throughput_window_s"] * 1e9)
    for round_index in range(cfg["throughput_rounds"]):
        log(f"throughput round {round_index + 1}/{cfg['throughput_rounds']}")
        # Each round starts with another server, so that none always runs
        # first, right after the machine had a pause.
        shift = round_index % len(servers)
        for k in cfg["throughput_ks"]:
            for name, server_kind, _, build in servers[shift:] + servers[:shift]:
                server, port = peers.server(server_kind, build=build)
                try:
                    # Room for K processes to start and warm up before the window.
                    start_ns = time.monotonic_ns() + int((0.3 + 0.04 * k) * 1e9)
                    clients = [peers.start("client", build=build, kind="ours", port=port,
                                           warmup=50, start_ns=start_ns,
                                           end_ns=start_ns + window_ns)
                               for _ in range(k)]
                    done = [peers.finish(client) for client in clients]
                finally:
                    peers.stop(server)
                late = sum(fields.get("late", 0) for fields in done)
                requests = sum(fields["requests"] for fields in done)
                rps = requests / cfg["throughput_window_s"]
                results[(name, k)].append(rps)
                rows.append([round_index, k, name, requests, cfg["throughput_window_s"],
                             f"{rps:.0f}", late])
    with open(os.path.join(out_dir, "throughput.csv"), "w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(["round", "clients", "server", "requests", "window_s", "requests_per_s",
                         "late_clients"])
        writer.writerows(rows)
    return results


def measure_reset(peers, rounds, timeout_ms, path, realtime=False):
    server, port = peers.server("forgetful")
    try:
        # Real-time tasks get no timer slack: the same client under SCHED_FIFO
        # shows how much of the lateness is the kernel's.
        prefix = ["chrt", "-f", "1"] if realtime else []
        client = peers.start("reset", prefix=prefix, port=port, rounds=rounds,
                             timeout_ms=timeout_ms, out=path)
        peers.finish(client)
    finally:
        peers.stop(server)
    with open(path) as handle:
        return list(csv.DictReader(handle))


def measure_resets(peers, cfg, out_dir):
    """The reset path with a short timeout, and a few rounds with the console
    client's 1500 ms: the kernel lets a poll of t ms end up to t/1000 late."""
    log("reset path")
    resets = {cfg["reset_timeout_ms"]: measure_reset(
        peers, cfg["reset_rounds"], cfg["reset_timeout_ms"], os.path.join(out_dir, "reset.csv"))}
    if cfg["reset_long_rounds"]:
        resets[CONSOLE_TIMEOUT_MS] = measure_reset(
            peers, cfg["reset_long_rounds"], CONSOLE_TIMEOUT_MS,
            os.path.join(out_dir, f"reset_{CONSOLE_TIMEOUT_MS}ms.csv"))
        if can_run_realtime():
            resets[f"{CONSOLE_TIMEOUT_MS} SCHED_FIFO"] = measure_reset(
                peers, cfg["reset_long_rounds"], CONSOLE_TIMEOUT_MS,
                os.path.join(out_dir, f"reset_{CONSOLE_TIMEOUT_MS}ms_fifo.csv"), realtime=True)
    return resets


def measure_memory(peers, cfg, out_dir):
    """Our server's resident memory across memory_requests requests."""
    log(f"memory: {cfg['memory_requests']} requests")
    server, port = peers.server("ours")
    clients_n = cfg["memory_clients"]
    per_client = cfg["memory_requests"] // clients_n
    samples = []
    try:
        start_ns = time.monotonic_ns() + int(1.0e9)
        clients = [peers.start("client", kind="ours", port=port, warmup=cfg["memory_warmup"],
                               start_ns=start_ns, count=per_client) for _ in range(clients_n)]
        # "Before" is read once every client is connected and warm, so that
        # connection setup does not count as growth.
        while time.monotonic_ns() < start_ns - 50_000_000:
            time.sleep(0.01)
        before = resident_kib(server.pid)
        began = time.monotonic()
        samples.append((0.0, before))
        deadline = began + PROCESS_TIMEOUT_S * 3
        while any(client.poll() is None for client in clients) and time.monotonic() < deadline:
            time.sleep(0.1)
            samples.append((time.monotonic() - began, resident_kib(server.pid)))
        after = resident_kib(server.pid)
        samples.append((time.monotonic() - began, after))
        done = [peers.finish(client, timeout=10) for client in clients]
        elapsed = time.monotonic() - began
    finally:
        served = peers.stop(server)
    requests = sum(fields["requests"] for fields in done)
    with open(os.path.join(out_dir, "memory.csv"), "w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(["seconds", "server_rss_kib"])
        writer.writerows([(f"{t:.2f}", rss) for t, rss in samples])
    return dict(before=before, after=after, peak=max(rss for _, rss in samples),
                requests=requests, served=served.get("served", -1), seconds=elapsed,
                client_rss_start=max(fields["rss_start_kib"] for fields in done),
                client_rss_end=max(fields["rss_end_kib"] for fields in done))


def measure_idle_cpu(peers, cfg, out_dir):
    results = {}
    _, _, servers = modes(cfg)
    for name, kind, _, build in servers:
        server, _ = peers.server(kind, build=build)
        try:
            time.sleep(0.2)
            used, began = cpu_seconds(server.pid), time.monotonic()
            time.sleep(cfg["cpu_idle_s"])
            results[name] = 100.0 * (cpu_seconds(server.pid) - used) / (time.monotonic() - began)
        finally:
            peers.stop(server)
    with open(os.path.join(out_dir, "idle_cpu.csv"), "w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(["server", "cpu_percent_of_one_processor"])
        writer.writerows([(kind, f"{value:.1f}") for kind, value in results.items()])
    return results


def run_calls(calls_path, cfg, out_dir):
    log("in-process call benchmarks")
    path = os.path.join(out_dir, "calls.json")
    args = [calls_path, f"--benchmark_min_time={cfg['calls_min_time']}",
            f"--benchmark_out={path}", "--benchmark_out_format=json"]
    if cfg["calls_repetitions"] > 1:
        args += [f"--benchmark_repetitions={cfg['calls_repetitions']}",
                 "--benchmark_enable_random_interleaving=true"]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, timeout=600)
    with open(path) as handle:
        runs = json.load(handle)["benchmarks"]
    results = {}
    for run in runs:
        name = run["run_name"].split("/")[0]
        aggregate = run.get("aggregate_name")
        if aggregate not in (None, "median"):
            continue
        if aggregate is None and name in results and cfg["calls_repetitions"] > 1:
            continue
        if "error_occurred" in run and run["error_occurred"]:
            raise RuntimeError(f"call benchmark {name} failed: {run.get('error_message')}")
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6}[run["time_unit"]]
        results[name] = dict(ns=run["real_time"] * scale, allocs=run["allocs_per_call"],
                             program_allocs=run["program_allocs_per_call"])
    return results


def allocator_references(library_path):
    """Allocator functions that our library's object code calls at all."""
    listing = subprocess.run(["nm", "-u", library_path], check=True, capture_output=True,
                             text=True).stdout
    names = {line.split()[-1].split("@")[0] for line in listing.splitlines() if line.strip()
             and not line.endswith(":")}
    return sorted(name for name in names if ALLOCATOR_SYMBOLS.match(name))


def read_inclusive(out_file, functions):
    listing = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100",
                              out_file], check=True, capture_output=True, text=True).stdout
    counts = {}
    for line in listing.splitlines():
        match = re.match(r"^\s*([\d,]+)\s+(?:\([^)]*\)\s+)?\S*?:(\S.*?)(?: \[.*\])?$", line)
        if not match:
            continue
        for function in functions:
            if match.group(2).startswith(function) and function not in counts:
                counts[function] = int(match.group(1).replace(",", ""))
    return counts


def measure_instructions(peers, cfg, out_dir):
    """Instructions per request under callgrind: ours next to the raw calls.

    Instruction counts do not depend on the machine's load, so they tell
    whether our code does extra work per call where timings cannot.
    """
    requests = cfg["callgrind_requests"]
    if requests == 0 or shutil.which("valgrind") is None:
        return {}
    log("instruction counts under callgrind")
    results = {}
    for client_kind, function in (("ours", "bench::our_request"),
                                  ("pattern", "bench::pattern_request"),
                                  ("req", "bench::blocking_request")):
        server, port = peers.server("rep")
        out_file = os.path.join(out_dir, f"callgrind.client-{client_kind}.out")
        try:
            client = subprocess.Popen(
                ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}",
                 peers.peer_path, "client", f"kind={client_kind}", f"port={port}",
                 f"count={requests}", "warmup=0"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            peers.live.append(client)
            peers.finish(client)
        finally:
            peers.stop(server)
        counts = read_inclusive(out_file, [function])
        results[f"client {client_kind}"] = counts.get(function, 0) / requests
    for server_kind, functions in (("ours", ["bench::serve_one_ours",
                                             "Pelorin_server_request_available"]),
                                   ("pattern", ["bench::serve_one_raw",
                                                "bench::raw_readable_now"])):
        port = free_port()
        out_file = os.path.join(out_dir, f"callgrind.server-{server_kind}.out")
        server = subprocess.Popen(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}",
             peers.peer_path, "server", f"kind={server_kind}", f"port={port}"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        peers.live.append(server)
        try:
            ready, _, _ = select.select([server.stdout], [], [], 60)
            if not ready or server.stdout.readline().strip() != "ready":
                raise RuntimeError("server under callgrind did not come up")
            client = peers.start("client", kind="req", port=port, count=requests, warmup=0)
            peers.finish(client)
        finally:
            served = peers.stop(server)
        counts = read_inclusive(out_file, functions)
        results[f"served {server_kind}"] = counts.get(functions[0], 0) / max(1, served["served"])
        results[f"idle turn {server_kind}"] = counts.get(functions[1], 0) / max(1, served["passes"])
    with open(os.path.join(out_dir, "instructions.csv"), "w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(["what", "instructions_per_call"])
        writer.writerows([(key, f"{value:.0f}") for key, value in results.items()])
    return results
