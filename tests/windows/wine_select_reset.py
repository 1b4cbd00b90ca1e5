"""Reproduces a fault of Wine's server (not run by the tiers): a select()
that lists one socket for reading and for errors ends Wine's server when
the peer resets the connection at the wrong moment, and with it every
socket and program of the prefix. See wine_select_reset.c.

    /usr/bin/python3 wine_select_reset.py EXE PREFIX [both|read]
        [--fillers 300] [--trials 2000] [--seed 1]

EXE is wine_select_reset.c built for 32-bit or 64-bit Windows, PREFIX a
Wine prefix of that bitness; the run works in a copy of it, under a
server of its own whose standard error it shows. Every peer is a native
socket on 127.0.0.1: FILLERS idle connections, then TRIALS connections,
each reset (SO_LINGER 0) within 1.5 ms of the program's cue. Prints whether
Wine's server ended and which of the copy's processes outlived it; ends
them all (they are the run's own) before it returns. Exit status 1 when
Wine's server ended."""

import argparse
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from pelorin_testing import free_ports  # noqa: E402

START_S = 120  # Wine's start on a busy machine
CUE_S = 10
RESET_WITHIN_S = 0.0015


def prefix_processes(prefix):
    """PIDs whose environment names prefix, with their command lines."""
    wanted = b"WINEPREFIX=" + str(prefix).encode()
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if wanted in Path(f"/proc/{entry}/environ").read_bytes().split(b"\0"):
                found[int(entry)] = Path(f"/proc/{entry}/cmdline").read_bytes() \
                    .replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
    return found


def server_running(env):
    try:
        return subprocess.run(["wineserver", "-k0"], env=env, timeout=30).returncode == 0
    except subprocess.TimeoutExpired:
        return None


def connect(port, program, deadline):
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=5)
        except ConnectionRefusedError:
            if time.monotonic() > deadline or program.poll() is not None:
                raise
            time.sleep(0.2)


def run(exe, prefix, layout, fillers, trials, seed, folder):
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all")
    (port,) = free_ports(1)
    server_err = folder / "wineserver.err"
    with open(server_err, "wb") as err:
        server = subprocess.Popen(["wineserver", "-f", "-p"], env=env, stdout=err, stderr=err)
    with open(folder / "program.out", "wb") as out:
        program = subprocess.Popen(["wine", str(exe), str(port), str(fillers), str(trials), layout],
                                   env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
    rng = random.Random(seed)
    idle = []
    outcome = "Wine's server still runs"
    started = time.monotonic()
    resets = 0
    try:
        idle = [connect(port, program, started + START_S) for _ in range(fillers)]
        for _ in range(trials):
            if server.poll() is not None:
                break
            peer = connect(port, program, time.monotonic() + CUE_S)
            peer.settimeout(CUE_S)
            try:
                cue = peer.recv(1)
            except OSError:
                cue = b""
            if cue != b"g":
                peer.close()
                break
            time.sleep(rng.uniform(0, RESET_WITHIN_S))
            peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            peer.close()
            resets += 1
        # The program's select times out within 2 ms of a lost reset.
        deadline = time.monotonic() + 5
        while server.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        if server.poll() is not None:
            outcome = f"Wine's server ended (exit code {server.returncode})"
        outcome += f" after {resets} resets, {time.monotonic() - started:.1f} s into the run"
    finally:
        for sock in idle:
            sock.close()
    print(outcome)
    print("Wine's server said:", server_err.read_text(errors="replace").strip() or "nothing")
    print("wineserver -k0 says a server runs:", server_running(env))
    time.sleep(2)
    left = prefix_processes(prefix)
    print(f"processes of the prefix 2 s later ({len(left)}):")
    for pid, command in sorted(left.items()):
        print(f"  {pid} {command}")
    return server, program, outcome


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("exe", type=Path)
    parser.add_argument("prefix", type=Path)
    parser.add_argument("layout", nargs="?", default="both", choices=("both", "read"))
    parser.add_argument("--fillers", type=int, default=300)
    parser.add_argument("--trials", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=1)
    options = parser.parse_args()
    folder = Path(tempfile.mkdtemp(prefix="wine-select-reset."))
    prefix = folder / "prefix"
    shutil.copytree(options.prefix, prefix, symlinks=True)
    server = program = None
    try:
        server, program, outcome = run(options.exe.resolve(), prefix, options.layout,
                                       options.fillers, options.trials, options.seed, folder)
        return 1 if "ended" in outcome else 0
    finally:
        # Everything under the copy is this run's own: the program, its
        # server, and the services Wine started for it.
        env = dict(os.environ, WINEPREFIX=str(prefix))
        subprocess.run(["wineserver", "-k"], env=env, timeout=60)
        for started in (program, server):
            if started is not None and started.poll() is None:
                started.kill()
                started.wait(10)
        for pid in prefix_processes(prefix):
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        time.sleep(1)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
