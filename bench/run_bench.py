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
import csv
import json
import os
import random
import re
import select
import shutil
import socket
import statistics
import subprocess
import sys
import time

FULL = dict(
    latency_rounds=21, latency_samples=2500, latency_warmup=300,
    throughput_rounds=4, throughput_window_s=1.0, throughput_ks=[1, 2, 4, 8, 16, 32],
    reset_rounds=20, reset_timeout_ms=100, reset_long_rounds=3,
    memory_requests=1_000_000, memory_clients=8, memory_warmup=2000,
    cpu_idle_s=2.0,
    calls_min_time=0.3, calls_repetitions=5,
    callgrind_requests=2000,
)
SMOKE = dict(
    latency_rounds=1, latency_samples=200, latency_warmup=20,
    throughput_rounds=1, throughput_window_s=0.2, throughput_ks=[1, 2],
    reset_rounds=2, reset_timeout_ms=20, reset_long_rounds=0,
    memory_requests=4000, memory_clients=2, memory_warmup=100,
    cpu_idle_s=0.3,
    calls_min_time=0.01, calls_repetitions=1,
    callgrind_requests=0,
)

# name, server kind, client kind, what it is
LATENCY_MODES = [
    ("ours", "ours", "ours", "our client, our server loop"),
    ("pattern", "pattern", "pattern", "our call pattern written on raw libzmq"),
    ("blocking", "rep", "req", "raw libzmq, blocking REQ and REP"),
    ("ours-client", "rep", "ours", "our client, raw blocking REP"),
    ("ours-server", "ours", "req", "raw blocking REQ, our server loop"),
    ("tcp", "tcp", "tcp", "raw TCP ping-pong, TCP_NODELAY"),
]
THROUGHPUT_SERVERS = [("ours", "our server loop"), ("rep", "raw blocking REP")]
IDLE_SERVERS = [("ours", "our server loop"), ("pattern", "poll 0 loop on raw libzmq"),
                ("rep", "raw blocking REP")]
ALLOCATOR_SYMBOLS = re.compile(
    r"^(malloc|calloc|realloc|free|strdup|strndup|aligned_alloc|posix_memalign|memalign"
    r"|_Znw\w*|_Zna\w*|_Zdl\w*|_Zda\w*)$")
PROCESS_TIMEOUT_S = 120
CONSOLE_TIMEOUT_MS = 1500


def log(text):
    print(f"[bench] {text}", file=sys.stderr, flush=True)


def free_port():
    # Free a moment ago on loopback; the ephemeral range never hands out 5555.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Peers:
    """Starts peer processes and ends each of them, by its own PID."""

    def __init__(self, peer_path):
        self.peer_path = peer_path
        self.live = []

    def command(self, role, cpu, options, prefix=()):
        args = [self.peer_path, role] + [f"{key}={value}" for key, value in options.items()]
        pin = ["taskset", "-c", str(cpu)] if cpu is not None else []
        return list(prefix) + pin + args

    def start(self, role, cpu=None, prefix=(), **options):
        process = subprocess.Popen(self.command(role, cpu, options, prefix),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.live.append(process)
        return process

    def server(self, kind, cpu=None):
        port = free_port()
        process = self.start("server", cpu, kind=kind, port=port)
        ready, _, _ = select.select([process.stdout], [], [], 10)
        line = process.stdout.readline().strip() if ready else ""
        if line != "ready":
            self.stop(process)
            raise RuntimeError(f"{kind} server did not come up: {process.stderr.read()}")
        return process, port

    def finish(self, process, timeout=PROCESS_TIMEOUT_S):
        """Waits for a client to end by itself; returns its 'done' fields."""
        try:
            out, err = process.communicate(timeout=timeout)
        finally:
            self.stop(process)
        if process.returncode != 0:
            raise RuntimeError(f"peer failed ({process.returncode}): {out} {err}")
        return parse_fields(out, "done")

    def stop(self, process):
        """Stops a server (SIGTERM to its PID); returns its 'served' fields."""
        if process.poll() is None:
            process.terminate()
        try:
            out, _ = process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            out, _ = process.communicate()
        except ValueError:
            out = ""
        if process in self.live:
            self.live.remove(process)
        return parse_fields(out or "", "served")

    def stop_all(self):
        for process in list(self.live):
            self.stop(process)


def parse_fields(text, first_key):
    for line in text.splitlines():
        if line.startswith(first_key + "=") or line.startswith(first_key + " "):
            return {key: int(value) for key, value in re.findall(r"(\w+)=(-?\d+)", line)}
    return {}


def percentile(sorted_values, fraction):
    index = min(len(sorted_values) - 1, max(0, int(round(fraction * len(sorted_values))) - 1))
    return sorted_values[index]


def summarize(values):
    ordered = sorted(values)
    return dict(median=statistics.median(ordered), p90=percentile(ordered, 0.90),
                p99=percentile(ordered, 0.99), p999=percentile(ordered, 0.999),
                mean=statistics.fmean(ordered), n=len(ordered))


def thread_switches(pid):
    """Context switches of a server's threads: its main thread, libzmq's I/O
    thread, and the rest, each as [voluntary, involuntary]."""
    totals = {"main": [0, 0], "io": [0, 0], "other": [0, 0]}
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/comm") as handle:
            comm = handle.read().strip()
        role = "main" if task == str(pid) else "io" if comm.startswith("ZMQbg/IO") else "other"
        with open(f"/proc/{pid}/task/{task}/status") as handle:
            for line in handle:
                if line.startswith("voluntary_ctxt_switches"):
                    totals[role][0] += int(line.split()[1])
                elif line.startswith("nonvoluntary_ctxt_switches"):
                    totals[role][1] += int(line.split()[1])
    return totals


def switches_per_request(before, after, requests):
    return {f"{role}_{kind}": (after[role][i] - before[role][i]) / requests
            for role in ("main", "io") for i, kind in enumerate(("voluntary", "involuntary"))}


def pinning_cpus():
    allowed = sorted(os.sched_getaffinity(0))
    return allowed[-1], allowed[-2] if len(allowed) > 1 else allowed[-1]


# ---- Measurements ----

def measure_latency(peers, cfg, out_dir):
    """Per (mode, pinned): a list of rounds, each a list of round trips in us."""
    server_cpu, client_cpu = pinning_cpus()
    samples = {(mode[0], pinned): [] for mode in LATENCY_MODES for pinned in (False, True)}
    switches = {key: [] for key in samples}
    sample_file = os.path.join(out_dir, "latency_run.txt")
    requests = cfg["latency_samples"] + cfg["latency_warmup"]
    for round_index in range(cfg["latency_rounds"]):
        log(f"latency round {round_index + 1}/{cfg['latency_rounds']}")
        for pinned in (False, True):
            for name, server_kind, client_kind, _ in LATENCY_MODES:
                server, port = peers.server(server_kind, server_cpu if pinned else None)
                try:
                    before = thread_switches(server.pid)
                    client = peers.start("client", client_cpu if pinned else None,
                                         kind=client_kind, port=port,
                                         count=cfg["latency_samples"],
                                         warmup=cfg["latency_warmup"], out=sample_file)
                    peers.finish(client)
                    switches[(name, pinned)].append(
                        switches_per_request(before, thread_switches(server.pid), requests))
                finally:
                    peers.stop(server)
                with open(sample_file) as handle:
                    samples[(name, pinned)].append([int(line) / 1000.0 for line in handle])
    os.remove(sample_file)
    with open(os.path.join(out_dir, "latency_samples.csv"), "w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(["mode", "pinned", "round", "rtt_us"])
        for (name, pinned), rounds in samples.items():
            for round_index, values in enumerate(rounds):
                for value in values:
                    writer.writerow([name, int(pinned), round_index, f"{value:.3f}"])
    with open(os.path.join(out_dir, "server_switches.csv"), "w", newline="") as handle:
        writer = csv.writer(handle)
        fields = list(next(iter(switches.values()))[0])
        writer.writerow(["mode", "pinned", "round"] + [f"{f}_per_request" for f in fields])
        for (name, pinned), rounds in switches.items():
            for round_index, row in enumerate(rounds):
                writer.writerow([name, int(pinned), round_index]
                                + [f"{row[f]:.3f}" for f in fields])
    return samples, switches


def measure_throughput(peers, cfg, out_dir):
    """Per (server, k): requests per second of each round."""
    results = {(server, k): [] for server, _ in THROUGHPUT_SERVERS for k in cfg["throughput_ks"]}
    rows = []
    window_ns = int(cfg["throughput_window_s"] * 1e9)
    for round_index in range(cfg["throughput_rounds"]):
        log(f"throughput round {round_index + 1}/{cfg['throughput_rounds']}")
        for k in cfg["throughput_ks"]:
            for server_kind, _ in THROUGHPUT_SERVERS:
                server, port = peers.server(server_kind)
                try:
                    # Room for K processes to start and warm up before the window.
                    start_ns = time.monotonic_ns() + int((0.3 + 0.04 * k) * 1e9)
                    clients = [peers.start("client", kind="ours", port=port, warmup=50,
                                           start_ns=start_ns, end_ns=start_ns + window_ns)
                               for _ in range(k)]
                    done = [peers.finish(client) for client in clients]
                finally:
                    peers.stop(server)
                late = sum(fields.get("late", 0) for fields in done)
                requests = sum(fields["requests"] for fields in done)
                rps = requests / cfg["throughput_window_s"]
                results[(server_kind, k)].append(rps)
                rows.append([round_index, k, server_kind, requests, cfg["throughput_window_s"],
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


def can_run_realtime():
    return shutil.which("chrt") is not None and subprocess.run(
        ["chrt", "-f", "1", "true"], capture_output=True).returncode == 0


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as handle:
        for line in handle:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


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


def cpu_seconds(pid):
    total_ns = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as handle:
            total_ns += int(handle.read().split()[0])
    return total_ns / 1e9


def measure_idle_cpu(peers, cfg, out_dir):
    results = {}
    for kind, _ in IDLE_SERVERS:
        server, _ = peers.server(kind)
        try:
            time.sleep(0.2)
            used, began = cpu_seconds(server.pid), time.monotonic()
            time.sleep(cfg["cpu_idle_s"])
            results[kind] = 100.0 * (cpu_seconds(server.pid) - used) / (time.monotonic() - began)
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


# ---- Report ----

def md_table(headers, rows, left=1):
    """A Markdown table; the first `left` columns are text, the rest numbers."""
    lines = ["| " + " | ".join(headers) + " |",
             "|" + "|".join("---" if i < left else "---:" for i in range(len(headers))) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def ratio_band(numerator_rounds, denominator_rounds):
    """Median of the per-round median ratios, and a 95 % interval for it from
    resampling the rounds (each round's pair ran back to back, so the ratio
    within a round is what drift leaves alone)."""
    ratios = [statistics.median(a) / statistics.median(b)
              for a, b in zip(numerator_rounds, denominator_rounds)]
    generator = random.Random(6)
    resampled = sorted(statistics.median(generator.choices(ratios, k=len(ratios)))
                       for _ in range(2000))
    return statistics.median(ratios), resampled[50], resampled[1949], ratios


def report(cfg, latency, switches, throughput, resets, memory, idle, calls, instructions,
           allocator_refs, out_dir):
    sections = []
    stats = {key: summarize([v for r in rounds for v in r]) for key, rounds in latency.items()}
    notes = {}

    rows = []
    for name, _, _, what in LATENCY_MODES:
        for pinned in (False, True):
            s = stats[(name, pinned)]
            blocking = stats[("blocking", pinned)]["median"]
            tcp = stats[("tcp", pinned)]["median"]
            rows.append([f"{name}", what, "yes" if pinned else "no", f"{s['median']:.1f}",
                         f"{s['p99']:.1f}", f"{s['p999']:.0f}", f"{s['mean']:.1f}",
                         f"{s['median'] / blocking:.2f}", f"{s['median'] / tcp:.2f}", s["n"]])
    sections.append(
        f"### Round trip, two processes on loopback TCP ({cfg['latency_rounds']} interleaved "
        f"rounds of {cfg['latency_samples']} round trips per mode)\n\n"
        + md_table(["mode", "what", "pinned", "median us", "p99 us", "p99.9 us", "mean us",
                    "x blocking (median)", "x TCP (median)", "samples"], rows, left=3)
        + "\n\nPinned: `taskset` puts the server and the client on one processor each, so a "
          "server's loop and its libzmq I/O thread share that processor.")

    band_rows = []
    for pinned in (False, True):
        for name in ("ours", "ours-client", "ours-server"):
            other = {"ours": "pattern", "ours-client": "blocking", "ours-server": "blocking"}[name]
            mid, low, high, ratios = ratio_band(latency[(name, pinned)], latency[(other, pinned)])
            below = sum(1 for r in ratios if r <= 1.0)
            band_rows.append([f"{name} / {other}", "yes" if pinned else "no", f"{mid:.3f}",
                              f"{low:.3f} - {high:.3f}", f"{min(ratios):.3f} - {max(ratios):.3f}",
                              f"{below}/{len(ratios)}"])
            notes[(name, other, pinned)] = (mid, low, high)
    sections.append(
        "### Median ratios within each round (an interval that holds 1.00 means the "
        "difference is noise)\n\n" + md_table(
            ["pair", "pinned", "median of round ratios", "95 % interval", "lowest - highest round",
             "rounds <= 1.00"], band_rows, left=2))

    rows = []
    for name in ("ours", "pattern", "blocking"):
        for pinned in (False, True):
            runs = switches[(name, pinned)]
            med = {key: statistics.median(run[key] for run in runs) for key in runs[0]}
            rows.append([name, "yes" if pinned else "no", f"{med['main_voluntary']:.2f}",
                         f"{med['main_involuntary']:.2f}", f"{med['io_voluntary']:.2f}",
                         f"{med['io_involuntary']:.2f}"])
    sections.append(
        "### Server thread context switches per request (median of rounds)\n\n"
        + md_table(["server mode", "pinned", "main thread, voluntary", "main thread, "
                    "involuntary", "I/O thread, voluntary", "I/O thread, involuntary"], rows,
                   left=2)
        + "\n\nA spinning loop never sleeps: unpinned, its I/O thread sleeps and is woken on "
          "another processor for every message; pinned, the I/O thread has to take the processor "
          "from the spinning thread (involuntary switches of the main thread), and when the "
          "scheduler does not hand it over at once the request waits for the end of the "
          "spinner's time slice, which is the millisecond tail in p99.9.")

    rows = []
    for k in cfg["throughput_ks"]:
        ours = statistics.median(throughput[("ours", k)])
        rep = statistics.median(throughput[("rep", k)])
        rows.append([k, f"{ours:,.0f}", f"{rep:,.0f}", f"{ours / rep:.2f}"])
    sections.append(
        f"### Throughput, K client processes (our client) against one server "
        f"(median of {cfg['throughput_rounds']} interleaved rounds of "
        f"{cfg['throughput_window_s']} s)\n\n"
        + md_table(["K", "our server loop, req/s", "raw blocking REP, req/s", "ours / REP"], rows))

    def column(rows, name):
        return [float(row[name]) for row in rows]
    reset = resets[cfg["reset_timeout_ms"]]
    first = column(reset, "first_after_reset_us")
    rows = []
    for timeout_ms, runs in resets.items():
        for label, name in (("lost reply: return past timeout_ms", "past_timeout_us"),
                            ("raw libzmq send and poll alone, live connection: past timeout_ms",
                             "raw_poll_past_timeout_us"),
                            ("first request after the reset", "first_after_reset_us"),
                            ("second request after the reset", "second_after_reset_us")):
            values = column(runs, name)
            rows.append([timeout_ms, label, len(values), f"{statistics.median(values):.0f}",
                         f"{max(values):.0f}"])
    sections.append(
        "### Reset path (a server that answers every request but the lost one)\n\n"
        + md_table(["timeout_ms", "step", "rounds", "median us", "max us"], rows, left=2)
        + "\n\nOur lateness minus the raw poll's is the cost of the rebuild (disconnect, close, "
          "new socket, connect). The kernel lets a poll of t ms of an ordinary task end up to "
          "t/1000 late (timer slack); SCHED_FIFO rows, where the machine allows them, run the "
          "same client without that slack.")

    rows = [["server resident memory before (connected, warm)", f"{memory['before']} KiB"],
            [f"after {memory['requests']:,} requests", f"{memory['after']} KiB"],
            ["peak while serving", f"{memory['peak']} KiB"],
            ["growth", f"{memory['after'] - memory['before']:+d} KiB"],
            ["requests served by the server", f"{memory['served']:,}"],
            ["client resident memory, start / end (largest)",
             f"{memory['client_rss_start']} / {memory['client_rss_end']} KiB"],
            ["wall time", f"{memory['seconds']:.1f} s"]]
    sections.append(f"### Memory over {memory['requests']:,} requests "
                    f"({cfg['memory_clients']} clients)\n\n" + md_table(["", "value"], rows, left=1))

    rows = []
    for name, what in (("counter_self_check", "allocation counter self-check (one new)"),
                       ("idle_turn_ours", "Pelorin_server_request_available, nothing waiting"),
                       ("idle_turn_raw", "zmq_poll timeout 0, nothing waiting"),
                       ("client_request_ours", "one request, our client"),
                       ("client_request_pattern", "one request, same calls on raw libzmq"),
                       ("served_request_ours", "one served request, our server calls"),
                       ("served_request_pattern", "one served request, same calls on raw libzmq")):
        c = calls[name]
        rows.append([name, what, f"{c['ns'] / 1000:.2f}", f"{c['allocs']:.4f}",
                     f"{c['program_allocs']:.4f}"])
    refs = ", ".join(allocator_refs) if allocator_refs else "none"
    sections.append(
        "### Calls in one process (Google Benchmark, medians; allocations on the calling "
        "thread)\n\n"
        + md_table(["benchmark", "what", "us per call", "allocations per call (all, "
                    "libzmq's included)", "allocations per call by our code"], rows, left=2)
        + f"\n\nAllocator functions referenced by the library's object code (`nm -u`): {refs}.")

    if instructions:
        rows = [[key, f"{value:,.0f}"] for key, value in instructions.items()]
        sections.append("### Instructions per call under callgrind (calling thread only)\n\n"
                        + md_table(["call", "instructions"], rows))

    rows = [[kind, what, f"{idle[kind]:.1f} %"] for kind, what in IDLE_SERVERS]
    sections.append(f"### Idle server CPU ({cfg['cpu_idle_s']} s, no client; % of one "
                    "processor, all threads)\n\n" + md_table(["server", "what", "CPU"], rows, left=2))

    targets = judge_targets(cfg, notes, stats, throughput, resets, first, memory, calls,
                            allocator_refs)
    sections.append("### Targets\n\n" + md_table(["target", "measured", "met"], targets, left=3))
    with open(os.path.join(out_dir, "targets.csv"), "w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(["target", "measured", "met"])
        writer.writerows(targets)
    text = "\n\n".join(sections) + "\n"
    with open(os.path.join(out_dir, "summary.md"), "w") as handle:
        handle.write(text)
    print(text)
    return stats


def verdict(ok):
    return "yes" if ok else "NO"


def judge_targets(cfg, notes, stats, throughput, resets, first, memory, calls, allocator_refs):
    targets = []
    mid, low, high = notes[("ours", "pattern", False)]
    noise = low <= 1.0 <= high
    targets.append(["our pair <= 1.00x same calls on raw libzmq (median, unpinned); above 1.05 "
                    "is extra work",
                    f"{mid:.3f} (95 % interval {low:.3f} - {high:.3f})",
                    verdict(mid <= 1.0 or (mid <= 1.05 and noise))])
    mid_p, low_p, high_p = notes[("ours", "pattern", True)]
    targets.append(["the same, pinned", f"{mid_p:.3f} (95 % interval {low_p:.3f} - {high_p:.3f})",
                    verdict(mid_p <= 1.0 or (mid_p <= 1.05 and low_p <= 1.0 <= high_p))])
    for pinned in (False, True):
        ours = stats[("ours", pinned)]["median"] / stats[("blocking", pinned)]["median"]
        pattern = stats[("pattern", pinned)]["median"] / stats[("blocking", pinned)]["median"]
        targets.append([f"ratio to blocking raw libzmq, {'pinned' if pinned else 'unpinned'} "
                        "(reported)", f"ours {ours:.2f}, raw pattern {pattern:.2f}", "reported"])
    for k, floor in ((4, 1.10), (8, 1.10), (16, 1.00)):
        if k not in cfg["throughput_ks"]:
            continue
        ratio = statistics.median(throughput[("ours", k)]) / statistics.median(
            throughput[("rep", k)])
        targets.append([f"throughput at K={k} >= {floor:.2f}x blocking REP", f"{ratio:.2f}",
                        verdict(ratio >= floor)])
    for timeout_ms, runs in resets.items():
        if not isinstance(timeout_ms, int):
            continue
        late = [float(row["past_timeout_us"]) for row in runs]
        raw = [float(row["raw_poll_past_timeout_us"]) for row in runs]
        targets.append([f"lost reply returns within 1 ms after timeout_ms = {timeout_ms} "
                        "(every round)",
                        f"max {max(late) / 1000:.2f} ms, median {statistics.median(late) / 1000:.2f}"
                        f" ms (raw poll alone: median {statistics.median(raw) / 1000:.2f} ms)",
                        verdict(max(late) <= 1000)])
    targets.append(["first request after a reset <= 2 ms (every round)",
                    f"max {max(first) / 1000:.2f} ms, median {statistics.median(first) / 1000:.2f}"
                    " ms", verdict(max(first) <= 2000)])
    targets.append(["p99 with server and its I/O thread on one processor (reported)",
                    f"p99 ours {stats[('ours', True)]['p99']:.0f} us, blocking "
                    f"{stats[('blocking', True)]['p99']:.0f} us; p99.9 ours "
                    f"{stats[('ours', True)]['p999']:.0f} us, blocking "
                    f"{stats[('blocking', True)]['p999']:.0f} us", "reported"])
    our_allocs = max(calls["client_request_ours"]["program_allocs"],
                     calls["served_request_ours"]["program_allocs"],
                     calls["idle_turn_ours"]["program_allocs"])
    self_check = calls["counter_self_check"]["program_allocs"]
    targets.append(["zero heap allocations by our code per request",
                    f"{our_allocs:.4f} per call (counter self-check reads {self_check:.2f}); "
                    f"allocator references: {len(allocator_refs)}",
                    verdict(our_allocs == 0 and abs(self_check - 1) < 0.01
                            and not allocator_refs)])
    growth = memory["after"] - memory["before"]
    # Flat: no more than a few pages, against ~1 KiB per request were anything kept.
    flat = growth <= 64 and memory["served"] >= memory["requests"]
    targets.append([f"resident memory flat across {memory['requests']:,} requests",
                    f"{memory['before']} -> {memory['after']} KiB ({growth:+d} KiB)",
                    verdict(flat)])
    return targets


PLOT = r"""
set terminal pngcairo size 1600,1100 font ",10"
set output '{png}'
set datafile separator ','
set multiplot layout 2,2 title "Pelorin benchmarks: {title}"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set grid ytics
set ylabel 'round trip, us'
set yrange [0:{lat_max}]
set xtics rotate by -25
set key top left
set title 'Round trip, unpinned (median, p90, p99)'
plot '{lat}' every ::1 using 2:xtic(1) title 'median', '' every ::1 using 3 title 'p90', '' every ::1 using 4 title 'p99'
set title 'Round trip, each process pinned to one processor (median, p90, p99)'
plot '{lat}' every ::1 using 5:xtic(1) title 'median', '' every ::1 using 6 title 'p90', '' every ::1 using 7 title 'p99'
unset style
set style data linespoints
set xtics norotate
set logscale x 2
set xlabel 'client processes K'
set ylabel 'requests per second'
set title 'Throughput against K (median of rounds)'
set yrange [0:*]
set key top left
plot '{thr}' every ::1 using 1:2 title 'our server loop' lw 2 pt 7, '' every ::1 using 1:3 title 'raw blocking REP' lw 2 pt 5
unset logscale x
set xlabel 'seconds'
set ylabel 'server resident memory, KiB'
set title 'Our server over {requests} requests'
set yrange [0:*]
set key bottom right
plot '{mem}' every ::1 using 1:2 title 'VmRSS' with lines lw 2
unset multiplot
"""


def plot(cfg, stats, throughput, memory, out_dir):
    lat = os.path.join(out_dir, "plot_latency.csv")
    with open(lat, "w") as handle:
        handle.write("mode,median,p90,p99,median_pinned,p90_pinned,p99_pinned\n")
        for name, _, _, _ in LATENCY_MODES:
            a, b = stats[(name, False)], stats[(name, True)]
            handle.write(f"{name},{a['median']:.2f},{a['p90']:.2f},{a['p99']:.2f},"
                         f"{b['median']:.2f},{b['p90']:.2f},{b['p99']:.2f}\n")
    thr = os.path.join(out_dir, "plot_throughput.csv")
    with open(thr, "w") as handle:
        handle.write("k,ours,rep\n")
        for k in cfg["throughput_ks"]:
            handle.write(f"{k},{statistics.median(throughput[('ours', k)]):.0f},"
                         f"{statistics.median(throughput[('rep', k)]):.0f}\n")
    png = os.path.join(out_dir, "bench.png")
    script = PLOT.format(png=png, lat=lat, thr=thr, mem=os.path.join(out_dir, "memory.csv"),
                         requests=f"{memory['requests']:,}",
                         lat_max=1.1 * max(s["p99"] for s in stats.values()),
                         title=time.strftime("%Y-%m-%d %H:%M") + f", {os.cpu_count()} processors")
    script_path = os.path.join(out_dir, "bench.gp")
    with open(script_path, "w") as handle:
        handle.write(script)
    subprocess.run(["gnuplot", script_path], check=True, timeout=60)
    return png


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the bench build tree")
    parser.add_argument("--out", required=True, help="results folder")
    parser.add_argument("--smoke", action="store_true", help="tiny counts, for the test command")
    args = parser.parse_args()
    cfg = SMOKE if args.smoke else FULL
    os.makedirs(args.out, exist_ok=True)
    peer = os.path.join(args.build, "bench", "pelorin_bench_peer")
    calls_path = os.path.join(args.build, "bench", "pelorin_bench_calls")
    library = os.path.join(args.build, "library", "libpelorin_static.a")
    peers = Peers(peer)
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
    png = plot(cfg, stats, throughput, memory, args.out)
    print(f"Results in {args.out} (plot: {os.path.basename(png)}), "
          f"{time.monotonic() - began:.0f} s.")


if __name__ == "__main__":
    main()
