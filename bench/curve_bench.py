#!/usr/bin/env python3
"""CURVE costs of a Pelorin server, against pyzmq clients on loopback.

    curve_bench.py native LIBPELORIN.so        the native library, in a child process
    curve_bench.py wine DLL_PEER.exe           the DLL under Wine (dll_peer.exe beside Pelorin.dll)

Prints three figures:
- handshakes per second of the server's processor time: admitted clients
  in other processes connect, ask once and close, as fast as they can;
  the server process's CPU seconds (from /proc) are the divisor, so the
  figure is what one core of the server takes, whatever else runs;
- an admitted client's request latency (median, 99th percentile) with
  the server idle but for it, beside the same client's on a NULL server
  of the same process (natively the server polls as an expert does;
  dll_peer.exe under Wine sleeps 1 ms when idle, which its figures carry);
- the same while 256 connections open CURVE handshakes with keys that are
  not admitted, each starting over as soon as it is refused.
Some 30 s. Not part of the test command: the flood with a wrong server key
opens and closes tens of thousands of loopback connections a second,
which fills the machine's TIME_WAIT table for a minute; run it on a
machine of your own.
"""

import ctypes
import multiprocessing
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import zmq
import zmq.auth

SECONDS = 8


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def tree_cpu_seconds(pid):
    """The process and its children (Wine runs the program in a child of wine)."""
    total = 0.0
    pending = [pid]
    while pending:
        current = pending.pop()
        try:
            total += cpu_seconds(current)
            for task in Path(f"/proc/{current}/task").iterdir():
                children = (task / "children").read_text().split()
                pending.extend(int(child) for child in children)
        except (FileNotFoundError, ProcessLookupError):
            continue
    return total


def cpu_of_io_thread(pid):
    """Natively, libzmq's I/O thread ("ZMQbg/IO/0"), which does every
    handshake; under Wine, whose threads carry no such name, the whole
    process tree (its polling loop sleeps 1 ms when idle)."""
    for task in Path(f"/proc/{pid}/task").iterdir():
        if (task / "comm").read_text().startswith("ZMQbg/IO"):
            fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return tree_cpu_seconds(pid)


NATIVE_SERVER = r"""
import ctypes, sys, time
dll = ctypes.CDLL(sys.argv[1])
dll.Pelorin_server_create.argtypes = [ctypes.c_char_p]
dll.Pelorin_server_get_request.argtypes = [ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32, ctypes.c_int32]
dll.Pelorin_server_send_response.argtypes = [ctypes.c_int32, ctypes.c_char_p]
assert dll.Pelorin_init() == 0
servers = [dll.Pelorin_server_create(port.encode()) for port in sys.argv[2].split(",")]
assert min(servers) >= 0, servers
print("listening", flush=True)
buffer = ctypes.create_string_buffer(200)
deadline = time.monotonic() + float(sys.argv[3])
# Polling as an expert's loop does: the test for a request gives up the
# processor when nothing waits.
while time.monotonic() < deadline:
    for server in servers:
        if dll.Pelorin_server_request_available(server) == 1:
            if dll.Pelorin_server_get_request(server, buffer, 200, 0) >= 0:
                dll.Pelorin_server_send_response(server, b"HELLO " + buffer.value)
"""


def start_server(mode, target, folder, port, seconds):
    if mode == "native":
        env = dict(os.environ, PELORIN_CONFIG=str(folder / "Pelorin.ini"))
        child = subprocess.Popen([sys.executable, "-c", NATIVE_SERVER, target, port, str(seconds)],
                                 stdout=subprocess.PIPE, text=True, env=env)
        assert child.stdout.readline().strip() == "listening"
        return child
    libraries = Path(target).parent
    for name in ("Pelorin.ini", "server.key_secret"):
        shutil.copy(folder / name, libraries / name)
    out = open(folder / "wine.out", "w")
    child = subprocess.Popen(["wine", "dll_peer.exe", "server", port, "100000000"], cwd=libraries,
                             stdout=out, stderr=subprocess.DEVNULL,
                             env=dict(os.environ, WINEDEBUG="-all"))
    deadline = time.monotonic() + 60
    while "listening" not in (folder / "wine.out").read_text():
        assert time.monotonic() < deadline and child.poll() is None, "the DLL's server did not start"
        time.sleep(0.1)
    return child


def ask(context, port, keys, server_public, timeout_ms=5000):
    req = context.socket(zmq.REQ)
    req.setsockopt(zmq.LINGER, 0)
    req.curve_publickey, req.curve_secretkey = keys
    req.curve_serverkey = server_public
    req.connect(f"tcp://127.0.0.1:{port}")
    req.send(b"ping\x00")
    got = req.poll(timeout_ms)
    if got:
        req.recv()
    req.close()
    return bool(got)


def handshaking_client(port, keys, server_public, seconds, results):
    context = zmq.Context()
    done = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done += ask(context, port, keys, server_public)
    context.destroy(linger=0)
    results.put(done)


def flooding_client(port, server_public, connections, stop, wrong_server_key):
    """connections sockets with random keys that are not admitted. With
    the server's key, each one's handshake runs to the ZAP refusal, after
    which libzmq does not retry: a share of them is made anew every turn.
    With a wrong server key the server cannot open the HELLO and closes,
    and each socket retries every 10 ms: a HELLO decryption per try."""
    context = zmq.Context()
    sockets = []
    server_key = zmq.curve_keypair()[0] if wrong_server_key else server_public

    def fresh():
        socket = context.socket(zmq.DEALER)
        socket.setsockopt(zmq.LINGER, 0)
        socket.setsockopt(zmq.RECONNECT_IVL, 10)
        socket.curve_publickey, socket.curve_secretkey = zmq.curve_keypair()
        socket.curve_serverkey = server_key
        socket.connect(f"tcp://127.0.0.1:{port}")
        return socket

    sockets = [fresh() for _ in range(connections)]
    while not stop.is_set():
        time.sleep(0.2)
        # Renew a share every turn so that handshakes keep coming.
        for index in range(0, connections, 8):
            sockets[index].close()
            sockets[index] = fresh()
    for socket in sockets:
        socket.close()
    context.destroy(linger=0)


def latencies(port, keys, server_public, count=1000):
    context = zmq.Context()
    req = context.socket(zmq.REQ)
    req.setsockopt(zmq.LINGER, 0)
    if keys is not None:
        req.curve_publickey, req.curve_secretkey = keys
        req.curve_serverkey = server_public
    req.connect(f"tcp://127.0.0.1:{port}")
    seen = []
    for _ in range(count):
        start = time.perf_counter()
        req.send(b"ping\x00")
        if not req.poll(5000):
            seen.append(5.0)
            break
        req.recv()
        seen.append(time.perf_counter() - start)
    req.close()
    context.destroy(linger=0)
    seen.sort()
    return statistics.median(seen) * 1000, seen[int(len(seen) * 0.99) - 1] * 1000


def main():
    mode, target = sys.argv[1], sys.argv[2]
    folder = Path(tempfile.mkdtemp(prefix="pelorin-curve-bench-"))
    try:
        run(mode, target, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run(mode, target, folder):
    zmq.auth.create_certificates(str(folder), "server")
    zmq.auth.create_certificates(str(folder), "client")
    server_public, _ = zmq.auth.load_certificate(str(folder / "server.key_secret"))
    client_keys = zmq.auth.load_certificate(str(folder / "client.key_secret"))
    with socket.socket() as probe, socket.socket() as other:
        probe.bind(("0.0.0.0", 0))
        other.bind(("0.0.0.0", 0))
        port, null_port = probe.getsockname()[1], other.getsockname()[1]
    (folder / "Pelorin.ini").write_text(
        f"[port {port}]\ncurve-secret-file = server.key_secret\n"
        f'curve-allow = "{client_keys[0].decode()}"\n')
    # dll_peer serves 30 s at most: the whole run fits in that under Wine.
    seconds = SECONDS if mode == "native" else 6
    # A NULL server beside it in the same process, for the same client's
    # latency without CURVE.
    server = start_server(mode, target, folder, f"{port},{null_port}", seconds * 4)
    try:
        results = multiprocessing.Queue()
        workers = [multiprocessing.Process(target=handshaking_client,
                                           args=(port, client_keys, server_public, seconds, results))
                   for _ in range(4)]
        before = cpu_of_io_thread(server.pid)
        for worker in workers:
            worker.start()
        handshakes = sum(results.get(timeout=seconds + 60) for _ in workers)
        for worker in workers:
            worker.join(30)
        used = cpu_of_io_thread(server.pid) - before
        print(f"{mode}: {handshakes} handshakes (each with one request) in {seconds} s, "
              f"{used:.2f} s of the server's processor time (natively its I/O thread, under Wine the whole "
              f"process): {handshakes / used:.0f} per CPU second")
        null = latencies(null_port, None, None)
        print(f"{mode}: the same client without CURVE, NULL server in the same process: "
              f"median {null[0]:.3f} ms, p99 {null[1]:.3f} ms")
        quiet = latencies(port, client_keys, server_public)
        print(f"{mode}: admitted client's request, no flood: median {quiet[0]:.3f} ms, p99 {quiet[1]:.3f} ms")
        for wrong_server_key, what in ((False, "keys not admitted"), (True, "a wrong server key, retrying")):
            stop = multiprocessing.Event()
            flooders = [multiprocessing.Process(target=flooding_client,
                                                args=(port, server_public, 64, stop, wrong_server_key))
                        for _ in range(4)]
            for flooder in flooders:
                flooder.start()
            time.sleep(2)
            busy_before = cpu_of_io_thread(server.pid)
            during = latencies(port, client_keys, server_public)
            busy = cpu_of_io_thread(server.pid) - busy_before
            stop.set()
            for flooder in flooders:
                flooder.join(30)
            print(f"{mode}: admitted client's request, 256 connections flooding with {what}: "
                  f"median {during[0]:.3f} ms, p99 {during[1]:.3f} ms "
                  f"(server I/O CPU meanwhile: {busy:.2f} s)")
    finally:
        server.terminate()
        try:
            server.wait(20)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait(10)


if __name__ == "__main__":
    main()
