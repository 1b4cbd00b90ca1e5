"""What the Python tests of every tier share: free ports, a port check,
bounded waits, and a registry of the processes a test starts.

The registry ends whatever is still running when the test is over, each
process by its own PID, so that no test leaves a server or a client
behind, even when it fails half way. pytest finds this module through
tests/pytest.ini.
"""

import ctypes
import os
import random
import signal
import socket
import subprocess
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
BUILD_ROOT = Path(os.environ.get("PELORIN_BUILD_ROOT", REPO / "build"))


# Ports below the range the system hands out as the source ports of
# connections (32768 and up on Linux, which Wine uses too; 49152 and up on
# Windows): a port from that range, free when probed, can be taken by
# another program's connection before the server binds it, and on a busy
# machine (the attack tests open thousands) it is.
FIRST_TEST_PORT = 20000
TEST_PORTS = 12000
_chooser = random.Random(os.getpid() ^ time.monotonic_ns())


def free_ports(count):
    """count distinct TCP ports on which nothing listens on any interface
    right now, held open together while they are chosen."""
    probes = []
    try:
        for _ in range(200):
            if len(probes) == count:
                break
            probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                probe.bind(("0.0.0.0", FIRST_TEST_PORT + _chooser.randrange(TEST_PORTS)))
            except OSError:
                probe.close()
                continue
            probes.append(probe)
        if len(probes) < count:
            raise RuntimeError(f"found {len(probes)} free ports of {count} in 200 tries")
        return [probe.getsockname()[1] for probe in probes]
    finally:
        for probe in probes:
            probe.close()


def free_port():
    """A TCP port on which nothing listens on any interface right now."""
    return free_ports(1)[0]


def port_is_free(port):
    """Whether a server could bind port on every interface now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        # Like the servers' own bind: connections in TIME_WAIT from an
        # earlier test do not count as taken.
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


def wait_for(predicate, timeout, what):
    """Polls predicate until it holds; an AssertionError naming what after
    timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


class Processes:
    """The child processes of one test. end_all gives each one still
    running the stop signals in turn, grace seconds apart, until it ends."""

    def __init__(self, stop_signals=(signal.SIGKILL,), grace=10):
        self.stop_signals = stop_signals
        self.grace = grace
        self.started = []

    def start(self, argv, **popen_options):
        child = subprocess.Popen([str(arg) for arg in argv], **popen_options)
        self.started.append(child)
        return child

    def end_all(self):
        for child in self.started:
            for stop in self.stop_signals:
                if child.poll() is not None:
                    break
                child.send_signal(stop)
                try:
                    child.wait(self.grace)
                except subprocess.TimeoutExpired:
                    pass
            if child.stdin:
                child.stdin.close()


class NativeLibrary:
    """The thirteen functions of a native libPelorin.so, through ctypes, by
    their names without the Pelorin_ prefix."""

    def __init__(self, path):
        self.dll = ctypes.CDLL(str(path))
        i32, text = ctypes.c_int32, ctypes.c_char_p
        for name, args in {
            "init": [], "deinit": [], "errno": [], "client_create": [],
            "client_connect": [i32, text, text], "client_request": [i32, text, text, i32, i32],
            "client_destroy": [i32], "server_create": [text], "server_request_available": [i32],
            "server_get_request": [i32, text, i32, i32], "server_send_response": [i32, text],
            "server_destroy": [i32],
        }.items():
            function = getattr(self.dll, "Pelorin_" + name)
            function.argtypes, function.restype = args, i32
            setattr(self, name, function)
        self.dll.Pelorin_errdesc.restype = ctypes.c_char_p

    def error_text(self):
        return self.dll.Pelorin_errdesc().decode()
