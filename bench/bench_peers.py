"""The bench's peer processes: starting, stopping and looking into them."""
import os
import re
import shutil
import select
import socket
import subprocess
import sys

PROCESS_TIMEOUT_S = 120
SERVER_TRIES = 5


def log(text):
    print(f"[bench] {text}", file=sys.stderr, flush=True)


def free_port():
    # Free a moment ago on loopback; the ephemeral range never hands out 5555.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Peers:
    """Starts peer processes and ends each of them, by its own PID."""

    def __init__(self, peer_paths):
        """peer_paths: the peer executable of each build, by build name; the
        build under test is "new", the one it is compared with "base"."""
        self.peer_paths = peer_paths
        self.peer_path = peer_paths["new"]
        self.live = []

    def command(self, role, cpu, options, prefix=(), build="new"):
        args = [self.peer_paths[build], role] + [f"{key}={value}"
                                                 for key, value in options.items()]
        pin = ["taskset", "-c", str(cpu)] if cpu is not None else []
        return list(prefix) + pin + args

    def start(self, role, cpu=None, prefix=(), build="new", **options):
        process = subprocess.Popen(self.command(role, cpu, options, prefix, build),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.live.append(process)
        return process

    def server(self, kind, cpu=None, build="new"):
        # A port free a moment ago may be taken meanwhile, as the source port
        # of another program's connection on a busy machine: try another.
        for _ in range(SERVER_TRIES):
            process, port, why = self.try_server(kind, cpu, build)
            if process:
                return process, port
            log(f"{kind} server did not come up on port {port}: {why}")
        raise RuntimeError(f"{kind} server did not come up in {SERVER_TRIES} tries: {why}")

    def try_server(self, kind, cpu, build):
        port = free_port()
        process = self.start("server", cpu, build=build, kind=kind, port=port)
        ready, _, _ = select.select([process.stdout], [], [], 10)
        line = process.stdout.readline().strip() if ready else ""
        if line == "ready":
            return process, port, ""
        try:
            process.wait(timeout=5 if line else 0)
        except subprocess.TimeoutExpired:
            pass
        said = process.stderr.read() if process.poll() is not None else "no answer in 10 s"
        self.stop(process)
        return None, port, f"{line} {said}".strip()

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


def placement_cpus(placement):
    """(server processor, client processor) of a placement; None: anywhere.
    The last processors of the allowed set, where desktop and build load
    tends to arrive last."""
    allowed = sorted(os.sched_getaffinity(0))
    server, client = allowed[-1], allowed[-2] if len(allowed) > 1 else allowed[-1]
    return {"unpinned": (None, None), "pinned": (server, client),
            "one processor": (server, server)}[placement]


def can_run_realtime():
    return shutil.which("chrt") is not None and subprocess.run(
        ["chrt", "-f", "1", "true"], capture_output=True).returncode == 0


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as handle:
        for line in handle:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def cpu_seconds(pid):
    total_ns = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as handle:
            total_ns += int(handle.read().split()[0])
    return total_ns / 1e9
