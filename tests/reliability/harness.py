"""The drivers and measurements of the reliability tests. Every process is
started through the test's Processes registry (pelorin_testing), which
ends what is still running when the test is over.
"""

import os
import select
import signal
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

from pelorin_testing import BUILD_ROOT, wait_for

BIN = Path(os.environ.get("PELORIN_RELIABILITY_BIN", BUILD_ROOT / "default/tests/reliability"))
ECHO_LOOP = BIN / "pelorin_echo_loop"
LOAD_CLIENT = BIN / "pelorin_load_client"
PACED_SERVER = BIN / "pelorin_paced_server"
ASKING_CLIENT = BIN / "pelorin_asking_client"
NAMING_HOST = BIN / "pelorin_naming_host"

# PELORIN_SOAK=1 makes every test run longer and harder.
SOAK = os.environ.get("PELORIN_SOAK") == "1"

# Codes of the library, as its error queries give them.
NO_RESPONSE = -41
CANT_SEND = -40


def now_ms():
    return int(time.time() * 1000)


def proc_status(pid, field):
    """A kB figure of /proc/PID/status (VmRSS, VmHWM), in kB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def read_line(stream, deadline, what):
    """The next line of a child's pipe, or an AssertionError at the deadline."""
    buffer = b""
    fd = stream.fileno()
    while not buffer.endswith(b"\n"):
        left = deadline - time.monotonic()
        assert left > 0, f"no line from {what} in time (got {buffer!r})"
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 1)
            assert chunk, f"{what} closed its output (got {buffer!r})"
            buffer += chunk
    return buffer.decode(errors="replace").rstrip("\n")


class EchoServer:
    """The echo server loop on a port, optionally inside a network namespace."""

    program = ECHO_LOOP

    def __init__(self, processes, port, netns=None, library_path="", arguments=()):
        self.port = port
        prefix = ["ip", "netns", "exec", netns] if netns else []
        environment = dict(os.environ)
        if library_path:
            # Another libzmq for the server alone (the loop links it dynamically).
            environment["LD_LIBRARY_PATH"] = library_path
        # ip netns exec execs the program, so the PID is the server's own.
        self.process = processes.start(
            prefix + [self.program, port, *arguments], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=environment
        )
        line = read_line(self.process.stdout, time.monotonic() + 30, self.program.name)
        assert line == f"READY {port}", line

    @property
    def pid(self):
        return self.process.pid

    def alive(self):
        return self.process.poll() is None

    def rss_kb(self):
        return proc_status(self.pid, "VmRSS")

    def hwm_kb(self):
        return proc_status(self.pid, "VmHWM")

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=10)

    def stop(self):
        """Ends the loop cleanly; the number of requests it answered."""
        assert self.alive(), f"echo server died with {self.process.returncode}"
        self.process.send_signal(signal.SIGTERM)
        out, _ = self.process.communicate(timeout=10)
        assert self.process.returncode == 0, out
        served, failed = _served(out.decode())
        return served, failed


def _served(text):
    words = text.split()
    index = words.index("SERVED")
    return int(words[index + 1]), int(words[index + 3])


@dataclass
class Record:
    """One request as a client process logged it."""

    start: int
    end: int
    client: str
    seq: int
    result: int
    code: int

    @property
    def ok(self):
        return self.result >= 0


class ClientGroup:
    """Client processes of the load client driver, each with its own log."""

    def __init__(self, processes, workdir, name, count, port, host="127.0.0.1", netns=None,
                 **options):
        self.logs = []
        self.children = []
        prefix = ["ip", "netns", "exec", netns] if netns else []
        for index in range(count):
            tag = f"{name}{index}"
            log = Path(workdir) / f"{tag}.log"
            argv = prefix + [LOAD_CLIENT, "--host", host, "--port", port, "--tag", tag,
                             "--log", log]
            for key, value in options.items():
                argv += ["--" + key.replace("_", "-"), value]
            out = open(Path(workdir) / f"{tag}.out", "w+")
            self.children.append((processes.start(argv, stdout=out, stderr=subprocess.STDOUT),
                                  out, tag))
            self.logs.append((tag, log))

    def stop(self):
        # A process signalled before it has set up its handler would just
        # die, so wait until each one has logged its first request.
        for tag, log in self.logs:
            wait_for(lambda: log.exists() and log.stat().st_size > 0, 20, f"{tag} to start")
        for child, _, _ in self.children:
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)

    def summaries(self, timeout):
        """Waits for every process; their SUMMARY lines as dicts by tag."""
        deadline = time.monotonic() + timeout
        result = {}
        for child, out, tag in self.children:
            child.wait(timeout=max(1, deadline - time.monotonic()))
            out.seek(0)
            text = out.read()
            assert child.returncode == 0, f"{tag} ended with {child.returncode}: {text}"
            lines = [line for line in text.splitlines() if line.startswith("SUMMARY ")]
            assert lines, f"{tag} printed no summary: {text}"
            fields = dict(word.split("=", 1) for word in lines[-1].split()[1:])
            result[tag] = {k: (v if k in ("tag", "teardown") else int(v))
                           for k, v in fields.items()}
            result[tag]["output"] = text
        return result

    def records(self):
        """Every logged request of every process, in no particular order."""
        records = []
        for tag, log in self.logs:
            if not log.exists():
                continue
            for line in log.read_text().splitlines():
                start, end, client, seq, res, code = line.split()
                records.append(Record(int(start), int(end), f"{tag}:{client}", int(seq),
                                      int(res), int(code)))
        return records


def totals(summaries):
    keys = ("requests", "ok", "wrong", "e41", "e40", "other", "interrupted")
    return {key: sum(s[key] for s in summaries.values()) for key in keys}


def by_client(records):
    clients = {}
    for record in sorted(records, key=lambda r: r.start):
        clients.setdefault(record.client, []).append(record)
    return clients
