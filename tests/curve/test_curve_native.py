"""CurveZMQ from Pelorin.ini on the native library (libPelorin.so through
ctypes, in this process), against pyzmq peers over loopback: who is
served, who is refused, and what a wrong file costs.

The library reads PELORIN_CONFIG at every server create and client
connect; each test points it at a file of its own.
"""

import ctypes
import os
import threading
import time
from pathlib import Path

import pytest
import zmq
import zmq.auth

from curve_peers import CurveServer, Keys, authenticator, quoted_list, request_once, z85
from pelorin_testing import NativeLibrary, free_port, free_ports, wait_for

LIBRARY = Path(os.environ["PELORIN_SHARED_LIBRARY"])
KEYGEN = Path(os.environ.get("PELORIN_KEYGEN", ""))


class Pelorin(NativeLibrary):
    def __init__(self):
        super().__init__(LIBRARY)

    def request(self, client, text, timeout_ms):
        """The reply's text, or the error code."""
        buffer = ctypes.create_string_buffer(200)
        got = self.client_request(client, text, buffer, 200, timeout_ms)
        return buffer.value if got >= 0 else self.errno()


@pytest.fixture(scope="module")
def pelorin():
    return Pelorin()


@pytest.fixture
def context():
    ctx = zmq.Context()
    yield ctx
    ctx.destroy(linger=0)


@pytest.fixture
def settings(tmp_path, pelorin, monkeypatch):
    """Writes Pelorin.ini in tmp_path; the library is initialised for the
    test and left with no client, no server and no context."""
    path = tmp_path / "Pelorin.ini"
    monkeypatch.setenv("PELORIN_CONFIG", str(path))
    assert pelorin.init() == 0
    yield path
    for slot in range(10):
        pelorin.client_destroy(slot)
        pelorin.server_destroy(slot)
    assert pelorin.deinit() == 0


class Answering:
    """Answers requests to a Pelorin server on a thread of its own, as an
    expert's timer loop does."""

    def __init__(self, pelorin, server):
        self.pelorin, self.server = pelorin, server
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._loop)
        self.thread.start()

    def _loop(self):
        buffer = ctypes.create_string_buffer(200)
        while not self.stop.is_set():
            if self.pelorin.server_request_available(self.server) != 1:
                time.sleep(0.005)
                continue
            got = self.pelorin.server_get_request(self.server, buffer, 200, 0)
            if got >= 0:
                self.pelorin.server_send_response(self.server, b"HELLO " + buffer.value)

    def close(self):
        self.stop.set()
        self.thread.join(10)


@pytest.fixture
def answering(pelorin):
    made = []

    def start(server):
        made.append(Answering(pelorin, server))

    yield start
    for loop in made:
        loop.close()


def curve_server_section(port, secret_file, allowed_keys=(), folder=None):
    lines = [f"[port {port}]", f"curve-secret-file = {secret_file}"]
    if allowed_keys:
        lines.append(f"curve-allow = {quoted_list(allowed_keys)}")
    if folder:
        lines.append(f"curve-allow-folder = {folder}")
    return "\n".join(lines) + "\n"


# ---- A Pelorin CURVE server and pyzmq clients ---------------------------


def test_curve_server_serves_only_the_keys_it_admits(pelorin, settings, answering, context, tmp_path):
    keys = Keys(tmp_path)
    keys.make("server")
    keys.make("listed")
    keys.make("in_folder", into=tmp_path / "clients")
    keys.make("stranger")
    port = free_port()
    settings.write_text(
        "; the keys hold # and =: quoted, they are taken whole\n"
        + curve_server_section(port, "server.key_secret", [keys.public("listed")], "clients")
    )
    server = pelorin.server_create(str(port).encode())
    assert server >= 0, pelorin.errno()
    answering(server)
    server_public = keys.public("server")
    cases = [
        ("a listed key", keys.pair("listed"), server_public, b"HELLO ping"),
        ("a key from the folder", keys.pair("in_folder", tmp_path / "clients"), server_public, b"HELLO ping"),
        ("a key not admitted", keys.pair("stranger"), server_public, None),
        ("an admitted key, the wrong server key", keys.pair("listed"), keys.public("stranger"), None),
        ("no CURVE at all", None, None, None),
    ]
    seen = [
        (name, request_once(context, port, pair, public, timeout_ms=1500 if expected is None else 5000))
        for name, pair, public, expected in cases
    ]
    assert seen == [(name, expected) for name, _, _, expected in cases]
    assert not Path(str(settings) + ".error").exists()


def test_keys_admitted_on_one_port_are_refused_on_another(pelorin, settings, answering, context, tmp_path):
    keys = Keys(tmp_path)
    for name in ("server", "alice", "bob"):
        keys.make(name)
    first, second, plain = free_ports(3)
    settings.write_text(
        curve_server_section(first, "server.key_secret", [keys.public("alice")])
        + curve_server_section(second, "server.key_secret", [keys.public("bob")])
    )
    for port in (first, second, plain):
        server = pelorin.server_create(str(port).encode())
        assert server >= 0, (port, pelorin.errno())
        answering(server)
    server_public = keys.public("server")
    served = {
        (who, port): request_once(context, port, keys.pair(who), server_public, timeout_ms=2000) is not None
        for who in ("alice", "bob")
        for port in (first, second)
    }
    assert served == {("alice", first): True, ("alice", second): False,
                      ("bob", first): False, ("bob", second): True}
    # The plain server beside them serves a NULL client as before.
    assert request_once(context, plain) == b"HELLO ping"


# ---- A Pelorin CURVE client and a pyzmq CURVE server ---------------------


def test_client_with_the_server_key_is_served_and_with_a_wrong_one_gets_41(
    pelorin, settings, context, tmp_path
):
    keys = Keys(tmp_path)
    keys.make("service")
    keys.make("impostor")
    keys.make("terminal", into=tmp_path / "admitted")
    good, wrong = free_ports(2)
    settings.write_text(
        f'[server 127.0.0.1:{good}]\ncurve-server-key = "{z85(keys.public("service"))}"\n'
        f"curve-secret-file = terminal.key_secret\n"
        f'[server 127.0.0.1:{wrong}]\ncurve-server-key = "{z85(keys.public("impostor"))}"\n'
        f"curve-secret-file = admitted/terminal.key_secret\n"
    )
    # terminal.key_secret beside the settings file, as a user copies it.
    (tmp_path / "terminal.key_secret").write_bytes((tmp_path / "admitted/terminal.key_secret").read_bytes())
    auth = authenticator(context, tmp_path / "admitted")
    servers = [CurveServer(context, port, tmp_path / "service.key_secret") for port in (good, wrong)]
    try:
        outcomes = []
        for port in (good, wrong):
            client = pelorin.client_create()
            assert pelorin.client_connect(client, b"127.0.0.1", str(port).encode()) == 0, pelorin.errno()
            # Twice: the socket rebuilt after a lost reply keeps the keys.
            outcomes.append([pelorin.request(client, b"expert", 2000) for _ in range(2)])
            pelorin.client_destroy(client)
        assert outcomes == [[b"HELLO expert", b"HELLO expert"], [-41, -41]]
        assert servers[1].served == []
        # The reason goes into the report beside the file, once.
        report = Path(str(settings) + ".error").read_text().splitlines()
        assert report == [f"A client connecting to 127.0.0.1:{wrong} was refused: the server closed the "
                          "connection during the CURVE handshake: a wrong curve-server-key, or a server "
                          "that speaks no CURVE"]
    finally:
        for server in servers:
            server.close()
        auth.stop()


def test_pelorin_client_and_pelorin_server_speak_curve(pelorin, settings, answering, tmp_path):
    keys = Keys(tmp_path)
    keys.make("server")
    keys.make("client")
    port = free_port()
    settings.write_text(
        curve_server_section(port, "server.key_secret", [keys.public("client")])
        + f'[server 127.0.0.1:{port}]\ncurve-server-key = "{z85(keys.public("server"))}" ; the service\n'
        + "curve-secret-file = client.key_secret\n"
    )
    server = pelorin.server_create(str(port).encode())
    answering(server)
    client = pelorin.client_create()
    assert pelorin.client_connect(client, b"127.0.0.1", str(port).encode()) == 0
    assert pelorin.request(client, b"over curve", 5000) == b"HELLO over curve"
    # The same server refuses the same host under another name: "localhost"
    # has no section, so this client speaks NULL.
    other = pelorin.client_create()
    assert pelorin.client_connect(other, b"localhost", str(port).encode()) == 0
    assert pelorin.request(other, b"in clear", 1000) == -41
    # A key the server does not admit: refused, and the report says so.
    keys.make("stranger")
    settings.write_text(
        curve_server_section(port + 1, "server.key_secret", [keys.public("client")])
        + f'[server 127.0.0.1:{port}]\ncurve-server-key = "{z85(keys.public("server"))}"\n'
        + "curve-secret-file = stranger.key_secret\n"
    )
    stranger = pelorin.client_create()
    assert pelorin.client_connect(stranger, b"127.0.0.1", str(port).encode()) == 0
    assert [pelorin.request(stranger, b"let me in", 1500) for _ in range(2)] == [-41, -41]
    assert Path(str(settings) + ".error").read_text() == (
        f"A client connecting to 127.0.0.1:{port} was refused: the server does not admit this "
        "client's key (its curve-secret-file)\n")


# ---- A wrong file ---------------------------------------------------------


def test_a_wrong_file_refuses_servers_and_clients_and_keeps_secrets_out(pelorin, settings, tmp_path):
    keys = Keys(tmp_path)
    keys.make("server")
    keys.make("other")
    _, secret = keys.pair("server")
    port = free_port()
    # The other pair's public key with this secret: a mismatched file.
    mismatched = tmp_path / "mismatched.key_secret"
    mismatched.write_text(
        "curve\n"
        f'    public-key = "{z85(keys.public("other"))}"\n'
        f'    secret-key = "{z85(secret)}"\n'
    )
    report = Path(str(settings) + ".error")
    cases = [
        ("a secret key pasted unquoted as a client key",
         f"[port {port}]\ncurve-secret-file = server.key_secret\ncurve-allow = {z85(secret)}\n", 3),
        ("a secret key cut short", f"[port {port}]\ncurve-secret-file = server.key_secret\n"
         f'curve-allow = "{z85(secret)[:39]}"\n', 3),
        ("a mismatched pair", curve_server_section(port, "mismatched.key_secret", [keys.public("other")]), 2),
        ("a missing certificate", curve_server_section(port, "absent.key_secret", [keys.public("other")]), 2),
        ("a public file as the secret", curve_server_section(port, "server.key", [keys.public("other")]), 2),
        ("a missing folder", curve_server_section(port, "server.key_secret", folder="nowhere"), 3),
        ("a server with no keys", f"[port {port}]\ncurve-secret-file = server.key_secret\n", 1),
    ]
    for name, text, line in cases:
        settings.write_text(text)
        assert pelorin.server_create(str(port).encode()) == -1, name
        assert pelorin.errno() == -50, name
        client = pelorin.client_create()
        assert pelorin.client_connect(client, b"10.9.8.7", b"5556") == -1, name
        assert pelorin.errno() == -31, name
        pelorin.client_destroy(client)
        written = report.read_text()
        assert f"Line {line}:" in written, (name, written)
        # Neither the secret key nor any part of it of five characters.
        text_secret = z85(secret)
        assert not any(text_secret[i:i + 5] in written for i in range(len(text_secret) - 4)), name
    settings.write_text(curve_server_section(port, "server.key_secret", [keys.public("other")]))
    server = pelorin.server_create(str(port).encode())
    assert server >= 0
    assert not report.exists()


# ---- The handler's thread -------------------------------------------------


def threads():
    return sorted(os.listdir("/proc/self/task"))


def test_servers_made_and_destroyed_leave_no_thread_behind(pelorin, tmp_path, monkeypatch, context):
    keys = Keys(tmp_path)
    keys.make("server")
    keys.make("client")
    port, plain = free_ports(2)
    ini = tmp_path / "Pelorin.ini"
    ini.write_text(curve_server_section(port, "server.key_secret", [keys.public("client")]))
    monkeypatch.setenv("PELORIN_CONFIG", str(ini))
    # pyzmq's own threads start with its first socket.
    context.socket(zmq.REQ).close()
    before = threads()
    for _ in range(30):
        assert pelorin.init() == 0
        curve = pelorin.server_create(str(port).encode())
        null = pelorin.server_create(str(plain).encode())
        assert (curve >= 0, null >= 0) == (True, True)
        assert pelorin.server_destroy(curve) == 0
        assert pelorin.server_destroy(null) == 0
        assert pelorin.deinit() == 0
    wait_for(lambda: threads() == before, 10, "the threads of the library to end")
    # And once more with a handshake answered, so that the handler had work.
    assert pelorin.init() == 0
    server = pelorin.server_create(str(port).encode())
    loop = Answering(pelorin, server)
    try:
        assert request_once(context, port, keys.pair("client"), keys.public("server")) == b"HELLO ping"
    finally:
        loop.close()
    assert pelorin.server_destroy(server) == 0
    assert pelorin.deinit() == 0
    wait_for(lambda: threads() == before, 10, "the threads of the library to end")


# ---- PelorinKeygen ----------------------------------------------------------


def test_keygen_writes_a_pair_pyzmq_reads_and_refuses_to_overwrite(pelorin, settings, answering, context, tmp_path):
    import subprocess

    made = subprocess.run([str(KEYGEN), "service"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert made.returncode == 0
    public, secret = zmq.auth.load_certificate(str(tmp_path / "service.key_secret"))
    assert zmq.auth.load_certificate(str(tmp_path / "service.key")) == (public, None)
    assert zmq.curve_public(secret) == public
    assert made.stdout == z85(public) + "\n"
    assert z85(secret) not in made.stdout + made.stderr
    assert (tmp_path / "service.key_secret").stat().st_mode & 0o077 == 0
    before = {name: (tmp_path / name).read_bytes() for name in ("service.key", "service.key_secret")}
    again = subprocess.run([str(KEYGEN), "service"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert again.returncode == 1 and "exists already" in again.stderr
    assert {name: (tmp_path / name).read_bytes() for name in before} == before
    # The pair serves: a Pelorin CURVE server with it admits a pyzmq client.
    client_public, client_secret = zmq.curve_keypair()
    port = free_port()
    settings.write_text(curve_server_section(port, "service.key_secret", [client_public]))
    server = pelorin.server_create(str(port).encode())
    assert server >= 0
    answering(server)
    assert request_once(context, port, (client_public, client_secret), public) == b"HELLO ping"


# ---- The example peer's --curve mode -----------------------------------------

PEER = Path(__file__).resolve().parents[2] / "examples/pelorin_peer.py"


def test_the_example_peer_speaks_curve_with_the_files_both_ways(pelorin, settings, answering, tmp_path):
    import subprocess

    keys = Keys(tmp_path)
    keys.make("terminal")
    keys.make("peer", into=tmp_path / "clients")
    keys.make("service")
    (tmp_path / "admitted").mkdir()
    (tmp_path / "admitted/terminal.key").write_bytes((tmp_path / "terminal.key").read_bytes())
    serve_port, ask_port = free_ports(2)
    settings.write_text(
        curve_server_section(ask_port, "terminal.key_secret", folder="clients")
        + f'[server 127.0.0.1:{serve_port}]\ncurve-server-key = "{z85(keys.public("service"))}"\n'
        + "curve-secret-file = terminal.key_secret\n"
    )
    # The peer as the server, a Pelorin client asking it.
    peer_server = subprocess.Popen(
        ["/usr/bin/python3", str(PEER), "server", "--port", str(serve_port), "--count", "1",
         "--curve", str(tmp_path / "service.key_secret"), "--allow-folder", str(tmp_path / "admitted")],
        stdout=subprocess.PIPE, text=True)
    try:
        client = pelorin.client_create()
        assert pelorin.client_connect(client, b"127.0.0.1", str(serve_port).encode()) == 0
        assert pelorin.request(client, b"terminal", 10000) == b"HELLO terminal !!!"
        assert peer_server.wait(30) == 0
    finally:
        if peer_server.poll() is None:
            peer_server.kill()
            peer_server.wait(10)
    # The peer as the client of a Pelorin CURVE server.
    server = pelorin.server_create(str(ask_port).encode())
    assert server >= 0
    answering(server)
    asked = subprocess.run(
        ["/usr/bin/python3", str(PEER), "client", "--port", str(ask_port), "--count", "2", "--timeout-ms", "5000",
         "--curve", str(tmp_path / "clients/peer.key_secret"), "--peer-key", str(tmp_path / "terminal.key")],
        capture_output=True, text=True, timeout=60)
    assert (asked.returncode, asked.stdout) == (0, "peer 0 -> HELLO peer 0\npeer 1 -> HELLO peer 1\n")
