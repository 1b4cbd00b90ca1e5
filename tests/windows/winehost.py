"""Windows programs under Wine and native Linux peers, for the Windows tests.

Wine's own output goes to files, never to a pipe the test reads: the
services of a Wine session may inherit a pipe and keep it open long after
the program ends. Every process is started through a Processes registry,
which ends what is still running by its own PID when the test is over.
"""

import fcntl
import os
import shutil
import signal
import socket
import subprocess
import time
from contextlib import contextmanager
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
BUILD_ROOT = Path(os.environ.get("PELORIN_BUILD_ROOT", REPO / "build"))
# Which Windows set the tests run on: 32 (tier 20-windows) or 64 (tier
# 21-windows64, for the 64-bit terminal).
BITS = int(os.environ.get("PELORIN_WINDOWS_BITS", "32"))
WINDOWS_BUILD = Path(
    os.environ.get("PELORIN_WINDOWS_BUILD", BUILD_ROOT / ("windows64" if BITS == 64 else "windows"))
)
NATIVE_BUILD = Path(os.environ.get("PELORIN_NATIVE_BUILD", BUILD_ROOT / "default"))

DLL = WINDOWS_BUILD / "library/Pelorin.dll"
WINDOWS_SERVER = WINDOWS_BUILD / "programs/PelorinServer.exe"
WINDOWS_CLIENT = WINDOWS_BUILD / "programs/PelorinClient.exe"
HOST_STANDIN = WINDOWS_BUILD / "tests/windows/host_standin.exe"
DLL_PEER = WINDOWS_BUILD / "tests/windows/dll_peer.exe"
INJECT_KEY = WINDOWS_BUILD / "tests/windows/inject_key.exe"
NATIVE_SERVER = NATIVE_BUILD / "programs/PelorinServer"
NATIVE_CLIENT = NATIVE_BUILD / "programs/PelorinClient"
OBJDUMP = "x86_64-w64-mingw32-objdump" if BITS == 64 else "i686-w64-mingw32-objdump"
# /usr/bin/wine runs the 32-bit loader, which starts a 64-bit program as a
# process of its own and waits for it: a signal sent to the PID we started
# would reach only that stand-by, never the program. The 64-bit loader runs
# the program in the process we start.
WINE = "/usr/lib/wine/wine64" if BITS == 64 else "wine"

PORT_5555_LOCK = "/tmp/pelorin-5555.lock"

# What a Windows program's exit code -1 reads as on the Linux side.
EXIT_MINUS_ONE = 255


def wine_environment():
    env = dict(os.environ)
    env.setdefault("WINEDEBUG", "-all")
    if "WINEPREFIX" not in env:
        raise RuntimeError("WINEPREFIX is not set: run scripts/tiers/20-windows.sh")
    return env


def stage(folder, *files):
    """Copies files into folder, the way a user puts them side by side."""
    folder.mkdir(parents=True, exist_ok=True)
    for file in files:
        shutil.copy2(file, folder / Path(file).name)
    return folder


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"{what} within {timeout} s")


class Program:
    """A started process whose standard output goes to a file."""

    def __init__(self, popen, output):
        self.popen = popen
        self.output = output

    def text(self):
        return self.output.read_text(errors="replace") if self.output.exists() else ""

    def wait_for_text(self, needle, timeout=30):
        wait_for(
            lambda: needle in self.text() or self.popen.poll() is not None,
            timeout,
            f"{needle!r} from {self.output.name}",
        )
        assert needle in self.text(), f"ended without {needle!r}:\n{self.text()}"

    def press_key(self, key=b"q"):
        self.popen.stdin.write(key)
        self.popen.stdin.flush()

    def wait(self, timeout):
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.output.name} still running after {timeout} s:\n{self.text()}")


class Processes:
    def __init__(self, folder):
        self.folder = folder
        self.started = []

    def start(self, command, name, stdin=subprocess.PIPE, cwd=None, env=None, stdout=None):
        output = self.folder / f"{name}.out"
        with open(output, "wb") as out, open(self.folder / f"{name}.err", "wb") as err:
            popen = subprocess.Popen(
                command, stdin=stdin, stdout=stdout or out, stderr=err, cwd=cwd, env=env
            )
        self.started.append(popen)
        return Program(popen, output)

    def wine(self, exe, *args, name=None, stdin=subprocess.PIPE, cwd=None):
        """exe under Wine, started in cwd (default: its own folder)."""
        exe = Path(exe)
        return self.start(
            [WINE, exe.name, *map(str, args)],
            name or exe.stem,
            stdin=stdin,
            cwd=cwd or exe.parent,
            env=wine_environment(),
        )

    def native(self, exe, *args, name=None, stdin=subprocess.PIPE):
        return self.start([str(exe), *map(str, args)], name or Path(exe).name, stdin=stdin)

    def end_all(self):
        for popen in self.started:
            # SIGINT first: Wine delivers it as Ctrl+C, which the server
            # takes as its key and the client as the end. A Windows program
            # killed outright under Wine can leave its listening socket
            # behind in the Wine server, holding the port until the server
            # stops.
            for stop in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL):
                if popen.poll() is not None:
                    break
                popen.send_signal(stop)
                try:
                    popen.wait(5)
                except subprocess.TimeoutExpired:
                    pass
            if popen.stdin:
                popen.stdin.close()


def port_is_free(port):
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("0.0.0.0", port))
        except OSError:
            return False
        return True


@contextmanager
def port_5555(before_release=lambda: None):
    """Holds the machine-wide lock of port 5555 (600 s to get it)."""
    with open(PORT_5555_LOCK, "a") as lock:
        deadline = time.monotonic() + 600
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                assert time.monotonic() < deadline, "port 5555 stayed locked for 600 s"
                time.sleep(0.2)
        try:
            yield
            before_release()
            # A test leaves the port as it found it, so that the next user
            # of the lock gets it free.
            wait_for(lambda: port_is_free(5555), 10, "port 5555 free again after the test")
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)
