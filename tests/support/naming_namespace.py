"""The inside of the host name tests: naming.py starts it with
`unshare -n -m`, in a network and mount namespace of its own, for
tests/reliability/test_names.py and tests/windows/test_terminal_names.py.

It brings up the namespace's loopback, binds a hosts file (naming only
localhost and SERVED_NAME), an nsswitch.conf (hosts from files, then DNS)
and a resolv.conf (naming 127.0.0.1, one attempt of 30 s) over the
system's, and runs a DNS on 127.0.0.1 port 53, UDP and TCP, that reads
every query and never answers. Then it runs COMMAND, the steps of
naming_scenario.h: once the command prints "serving", a pyzmq client asks
the command's server once, and once it prints "asking", eight times. At the end it prints one JSON
object: the command's lines, the queries the DNS saw, what the pyzmq
client got, and how the command ended.

With --wine, COMMAND runs under a Wine server of its own, started in the
namespace: Wine makes a program's sockets in its server's process, and
the server of the prefix outside would make them in the system's network.
The outside server's folder is hidden under a tmpfs, and the inside one
is ended (wineserver -k) before the report.

Usage: naming_namespace.py WORKDIR PORT SERVED_NAME [--wine] -- COMMAND...
"""

import ctypes
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import zmq

PEER_REQUESTS = 8
PEER_WINDOW_S = 3.0
# Long enough that a lookup of the mute name is still hung when the
# command deinits and exits.
RESOLVER_OPTIONS = "options timeout:30 attempts:1"


def bind_over(workdir, name, text, target):
    path = os.path.join(workdir, name)
    with open(path, "w") as file:
        file.write(text)
    subprocess.run(["mount", "--bind", path, target], check=True)


def set_up_namespace(workdir, served_name, wine):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # The machine's own name too: Wine looks it up as it starts.
    names = f"localhost {served_name} {socket.gethostname()}"
    bind_over(workdir, "hosts", f"127.0.0.1 {names}\n::1 localhost\n", "/etc/hosts")
    with open("/etc/nsswitch.conf") as system:
        lines = [line for line in system if not line.startswith("hosts:")]
    bind_over(workdir, "nsswitch.conf", "".join(lines) + "hosts: files dns\n", "/etc/nsswitch.conf")
    bind_over(workdir, "resolv.conf", f"nameserver 127.0.0.1\n{RESOLVER_OPTIONS}\n", "/etc/resolv.conf")
    if wine:
        for servers in wine_server_folders():
            os.makedirs(servers, mode=0o700, exist_ok=True)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0700", "tmpfs", servers],
                           check=True)


def wine_server_folders():
    """Where a Wine server of the prefix keeps its socket: upstream's folder
    per user, and the one Debian's Wine names in the prefix's file
    "wineserver"."""
    folders = [f"/tmp/.wine-{os.getuid()}"]
    try:
        with open(os.path.join(os.environ["WINEPREFIX"], "wineserver")) as named:
            name = named.read().strip()
    except OSError:
        name = ""
    if re.fullmatch(r"wine-[A-Za-z0-9]+", name):
        folders.append(f"/tmp/{name}")
    return folders


def end_wine_server():
    """Ends the namespace's own Wine server of the prefix, and waits (bounded)."""
    for argument in ("-k", "-w"):
        try:
            subprocess.run(["wineserver", argument], capture_output=True, timeout=30)
        except subprocess.TimeoutExpired:
            pass


def question(packet):
    """(name, type) of a DNS query, or None for something else."""
    labels, at = [], 12
    while at < len(packet) and packet[at] != 0:
        size = packet[at]
        labels.append(packet[at + 1 : at + 1 + size].decode(errors="replace"))
        at += 1 + size
    if at + 3 > len(packet):
        return None
    return ".".join(labels), int.from_bytes(packet[at + 1 : at + 3], "big")


class MuteDns:
    """Reads every query on 127.0.0.1:53 and never answers."""

    def __init__(self):
        self.queries = []
        self.started = time.monotonic()
        self.lock = threading.Lock()
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 53))
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.bind(("127.0.0.1", 53))
        self.tcp.listen(16)
        self.held = []
        threading.Thread(target=self.read_udp, daemon=True).start()
        threading.Thread(target=self.hold_tcp, daemon=True).start()

    def record(self, packet, transport):
        asked = question(packet)
        if asked:
            with self.lock:
                self.queries.append({"name": asked[0], "type": asked[1], "transport": transport,
                                     "at": round(time.monotonic() - self.started, 3)})

    def read_udp(self):
        while True:
            packet, _ = self.udp.recvfrom(4096)
            self.record(packet, "udp")

    def hold_tcp(self):
        while True:
            connection, _ = self.tcp.accept()
            self.held.append(connection)
            connection.settimeout(5)
            try:
                data = connection.recv(4096)
                self.record(data[2:], "tcp")
            except OSError:
                pass


def ask_server(port, asking, outcome):
    """One request to warm the connection up, then, once the command is
    asking for the hung name, PEER_REQUESTS requests one after another, all
    within PEER_WINDOW_S."""
    context = zmq.Context()
    peer = context.socket(zmq.REQ)
    peer.setsockopt(zmq.LINGER, 0)
    peer.connect(f"tcp://127.0.0.1:{port}")
    try:
        peer.send(b"warm up\0")
        # Wine may take its time with a first connection on a busy machine.
        if not peer.poll(60000, zmq.POLLIN):
            outcome.update(answered=0, seconds=None, warm_up="no reply")
            return
        peer.recv()
        if not asking.wait(60):
            outcome.update(answered=0, seconds=None, warm_up="never asking")
            return
        start = time.monotonic()
        deadline = start + PEER_WINDOW_S
        answered = 0
        for n in range(PEER_REQUESTS):
            text = f"peer {n}".encode() + b"\0"
            peer.send(text)
            left_ms = max(0, int((deadline - time.monotonic()) * 1000))
            if not peer.poll(left_ms, zmq.POLLIN):
                break
            if peer.recv() == text:
                answered += 1
        outcome.update(answered=answered, seconds=round(time.monotonic() - start, 3))
    finally:
        peer.close()
        context.term()


def lines_until(path, child, deadline):
    """The lines the child writes to path, until it ends or the deadline."""
    offset, buffer = 0, b""
    while time.monotonic() < deadline:
        ended = child.poll() is not None
        with open(path, "rb") as output:
            output.seek(offset)
            chunk = output.read()
        offset += len(chunk)
        buffer += chunk
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            yield line.decode(errors="replace").rstrip("\r")
        if ended:
            return
        time.sleep(0.02)


def end_with_parent():
    # The command ends with this script, whatever ends it.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def main():
    workdir, port, served_name = sys.argv[1:4]
    rest = sys.argv[4:]
    wine = rest[0] == "--wine"
    if wine:
        rest = rest[1:]
    assert rest[0] == "--"
    command = rest[1:]
    set_up_namespace(workdir, served_name, wine)
    dns = MuteDns()
    started = time.monotonic()
    # The command's output goes to a file, never a pipe: the services of a
    # Wine session may inherit a pipe and hold it open.
    output_path = os.path.join(workdir, "command.out")
    with open(output_path, "wb") as output:
        child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output,
                                 stderr=subprocess.STDOUT, preexec_fn=end_with_parent)
    lines, lines_at, peer, peer_thread = [], [], {}, None
    asking = threading.Event()
    done_at = None
    # Every step of the command is bounded; the whole of it by this.
    deadline = started + 180
    for line in lines_until(output_path, child, deadline):
        lines.append(line)
        lines_at.append(round(time.monotonic() - started, 3))
        if line == "serving":
            peer_thread = threading.Thread(target=ask_server, args=(port, asking, peer),
                                           daemon=True)
            peer_thread.start()
        if line == "asking":
            asking.set()
        if line == "done":
            done_at = time.monotonic()
            break
    asking.set()
    if peer_thread:
        peer_thread.join(PEER_WINDOW_S + 5)
    try:
        code = child.wait(timeout=10)
        exit_s = round(time.monotonic() - (done_at or started), 3)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait(timeout=10)
        code, exit_s = None, None
    if wine:
        end_wine_server()
    with dns.lock:
        queries = list(dns.queries)
    print(json.dumps({"lines": lines, "lines_at": lines_at, "queries": queries, "peer": peer, "exit_code": code,
                      "exit_seconds_after_done": exit_s}))


if __name__ == "__main__":
    main()
