"""The Windows DLL and programs under Wine, talking to native Linux peers
over 127.0.0.1: our own programs on the one side, pyzmq on the other."""

import os
import re
import signal
import subprocess
import threading

import pytest
import zmq

import winehost
from winehost import wait_for
from pelorin_testing import free_port

HELLO_0 = "HELLO client 0 !!!"


@pytest.fixture
def libraries(tmp_path):
    """A folder holding the DLL and the programs that load it, as the
    terminal's libraries folder holds it: nothing else beside it."""
    return winehost.stage(
        tmp_path / "Libraries", winehost.DLL, winehost.HOST_STANDIN, winehost.DLL_PEER
    )


@pytest.fixture
def zmq_context():
    context = zmq.Context()
    yield context
    context.destroy(linger=0)


def test_terminal_stand_in(processes, libraries):
    standin = processes.wine(libraries / "host_standin.exe")
    assert standin.wait(120) == 0, standin.text()
    assert "0 failures" in standin.text()


# ---- The DLL as a client ------------------------------------------------


def test_dll_client_of_native_pelorin_server(port_5555, processes, libraries):
    server = processes.native(winehost.NATIVE_SERVER)
    server.wait_for_text("Waiting client requests...")
    client = processes.wine(libraries / "dll_peer.exe", "client", "127.0.0.1", 5555, 3, 5000)
    assert client.wait(60) == 0, client.text()
    assert client.text().splitlines() == [f"reply 19 {HELLO_0}"] * 3 + ["done"]
    server.press_key()
    assert server.wait(10) == 0
    assert server.text().count("Request: client 0 \n") == 3


# Replies of a raw REP peer, and how the DLL reports each: byte count and text.
REPLIES = [
    (b"HELLO client 0 !!!\x00", "reply 19 HELLO client 0 !!!"),
    (b"abc", "reply 3 abc"),
    (b"", "reply 0 "),
    (b"x" * 60, "reply 49 " + "x" * 49),
    (None, "error -41 NO RESPONSE FROM SERVER"),
]


def test_dll_client_of_pyzmq_rep(processes, libraries, zmq_context):
    port = free_port()
    rep = zmq_context.socket(zmq.REP)
    rep.bind(f"tcp://127.0.0.1:{port}")
    requests = []

    def answer():
        for reply, _ in REPLIES:
            if not rep.poll(30000):
                return
            requests.append(rep.recv())
            if reply is not None:
                rep.send(reply)

    peer = threading.Thread(target=answer)
    peer.start()
    client = processes.wine(libraries / "dll_peer.exe", "client", "127.0.0.1", port, len(REPLIES), 1500)
    code = client.wait(60)
    peer.join(35)
    assert code == 0, client.text()
    assert client.text().splitlines() == [shown for _, shown in REPLIES] + ["done"]
    assert requests == [b"client 0\x00"] * len(REPLIES)


# Hosts at the interface's limit of 14 characters, and the way around it
# that the troubleshooting guide (docs/troubleshooting.md) gives: the same address written shorter.
HOSTS = [
    ("127.000.000.001", 1, ["failed client: -31 CANT CREATE CONNECTION"]),
    ("127.1", 0, [f"reply 19 {HELLO_0}", "done"]),
]


@pytest.mark.parametrize("host,exit_code,shown", HOSTS, ids=[h[0] for h in HOSTS])
def test_dll_client_host_of_15_characters_is_refused_and_a_short_form_reaches_it(
    processes, libraries, zmq_context, host, exit_code, shown
):
    port = free_port()
    rep = zmq_context.socket(zmq.REP)
    rep.bind(f"tcp://127.0.0.1:{port}")

    done = threading.Event()

    def answer():
        while not done.is_set():
            if rep.poll(100):
                rep.send(b"HELLO " + rep.recv()[:-1] + b" !!!\x00")
                return

    peer = threading.Thread(target=answer)
    peer.start()
    client = processes.wine(libraries / "dll_peer.exe", "client", host, port, 1, 5000)
    code = client.wait(60)
    done.set()
    peer.join(10)
    assert (code, client.text().splitlines()) == (exit_code, shown)


# ---- The DLL as a server ------------------------------------------------

# Requests of native REQ clients, and the reply each must get.
REQUESTS = [
    (b"client 1\x00", b"HELLO client 1 !!!\x00"),
    (b"abc", b"HELLO abc !!!\x00"),
    (b"y" * 98 + b"\x00", b"HELLO " + b"y" * 98 + b" !!!\x00"),
]


def test_dll_server_answers_native_clients(processes, libraries, zmq_context):
    port = free_port()
    server = processes.wine(libraries / "dll_peer.exe", "server", port, len(REQUESTS))
    server.wait_for_text("listening")
    clients = []
    for request, _ in REQUESTS:
        req = zmq_context.socket(zmq.REQ)
        req.connect(f"tcp://127.0.0.1:{port}")
        req.send(request)
        clients.append(req)
    replies = [req.recv() if req.poll(10000) else None for req in clients]
    assert replies == [reply for _, reply in REQUESTS]
    assert server.wait(30) == 0, server.text()
    shown = sorted(server.text().splitlines()[1:-1])
    assert shown == sorted(["request 9 client 1", "request 3 abc", "request 99 " + "y" * 98])


def test_dll_server_answers_native_pelorin_client(port_5555, processes, libraries):
    server = processes.wine(libraries / "dll_peer.exe", "server", 5555, 10)
    server.wait_for_text("listening")
    client = subprocess.run(
        [str(winehost.NATIVE_CLIENT)], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=90
    )
    assert client.returncode == 0, client.stdout
    assert client.stdout.count(f"Sending: client 0 - Response: {HELLO_0}\n") == 10
    assert server.wait(30) == 0, server.text()


# ---- The console programs -------------------------------------------------


def total_ms(output):
    match = re.search(r"Total time of comms: (-?\d+) ms", output)
    assert match, output
    return int(match.group(1))


def test_windows_server_answers_native_client(port_5555, processes):
    server = processes.wine(winehost.WINDOWS_SERVER)
    server.wait_for_text("Waiting client requests...\n\n")
    client = subprocess.run(
        [str(winehost.NATIVE_CLIENT)], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=90
    )
    assert client.returncode == 0, client.stdout
    assert client.stdout.count(f"Sending: client 0 - Response: {HELLO_0}\n") == 10
    assert 10000 <= total_ms(client.stdout) < 14000
    assert server.popen.poll() is None, "a server without a key must keep serving"
    server.press_key()
    assert server.wait(15) == 0, server.text()
    assert server.text().count("Request: client 0 \n") == 10
    assert server.text().endswith("Pelorin destroy server...OK \nPelorin deinit...OK \n")


def test_windows_client_against_native_server(port_5555, processes):
    server = processes.native(winehost.NATIVE_SERVER)
    server.wait_for_text("Waiting client requests...")
    client = processes.wine(winehost.WINDOWS_CLIENT)
    client.wait_for_text("Press any key... \n", timeout=90)
    text = client.text()
    assert text.count(f"Sending: client 0 - Response: {HELLO_0}\n") == 10
    assert 10000 <= total_ms(text) < 14000
    assert text.endswith("Pelorin deinit...OK \nPress any key... \n")
    # Standard input is an open pipe: the client waits for a key on it, and
    # its end counts as one.
    with pytest.raises(subprocess.TimeoutExpired):
        client.popen.wait(1)
    client.popen.stdin.close()
    assert client.wait(10) == 0
    server.press_key()
    assert server.wait(10) == 0
    assert server.text().count("Request: client 0 \n") == 10


def test_windows_server_keeps_serving_after_its_input_ends_until_ctrl_c(port_5555, processes, zmq_context):
    server = processes.wine(winehost.WINDOWS_SERVER)
    server.wait_for_text("Waiting client requests...")
    server.popen.stdin.close()
    req = zmq_context.socket(zmq.REQ)
    req.connect("tcp://127.0.0.1:5555")
    req.send(b"after the end\x00")
    assert req.poll(10000), server.text()
    assert req.recv() == b"HELLO after the end !!!\x00"
    assert server.popen.poll() is None
    # Ctrl+C, as Wine delivers SIGINT, stops it as a key would.
    server.popen.send_signal(signal.SIGINT)
    assert server.wait(15) == 0, server.text()
    assert server.text().endswith("Pelorin destroy server...OK \nPelorin deinit...OK \n")


def test_windows_server_reports_a_taken_port(port_5555, processes, zmq_context):
    holder = zmq_context.socket(zmq.REP)
    holder.bind("tcp://*:5555")
    server = processes.wine(winehost.WINDOWS_SERVER)
    assert server.wait(30) == winehost.EXIT_MINUS_ONE
    assert server.text().endswith("Pelorin creating server...Error: CANT CREATE SERVER \n")


def console_text(raw):
    """What a console shows, from Wine's terminal output: cursor moves to the
    right become the blanks they stand for, other control sequences go."""
    text = raw.decode(errors="replace")
    text = re.sub(r"\x1b\[(\d*)C", lambda m: " " * int(m.group(1) or 1), text)
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07|\r", "", text)
    return text


class Terminal:
    """A pseudo-terminal whose output is read on a thread as it comes."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.chunks = []
        self.reader = threading.Thread(target=self._read, daemon=True)

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            if not chunk:
                return
            self.chunks.append(chunk)

    def text(self):
        return console_text(b"".join(self.chunks))

    def close(self):
        os.close(self.master)


def test_windows_server_on_a_console_stops_at_a_key_press(port_5555, processes, tmp_path):
    terminal = Terminal()
    try:
        server = processes.start(
            [winehost.WINE, winehost.WINDOWS_SERVER.name],
            "console-server",
            stdin=terminal.slave,
            cwd=winehost.WINDOWS_SERVER.parent,
            env=winehost.wine_environment(),
            stdout=terminal.slave,
        )
        os.close(terminal.slave)
        terminal.reader.start()
        wait_for(lambda: "Waiting client requests..." in terminal.text(), 30, "the server's console")
        key = processes.wine(winehost.INJECT_KEY, winehost.WINDOWS_SERVER.name, "q", stdin=subprocess.DEVNULL)
        assert key.wait(30) == 0, key.text()
        assert server.wait(15) == 0, terminal.text()
        wait_for(lambda: "Pelorin deinit...OK" in terminal.text(), 5, "the last line")
        assert "Pelorin destroy server...OK" in terminal.text()
    finally:
        terminal.close()
