"""CurveZMQ in the DLL under Wine: Pelorin.ini and the key files beside
Pelorin.dll, as a terminal's Libraries folder holds them, against pyzmq
peers on the Linux side over 127.0.0.1."""

import pytest
import zmq
import zmq.auth

import winehost
from curve_peers import CurveServer, Keys, authenticator, quoted_list, request_once, z85
from pelorin_testing import free_ports


@pytest.fixture
def libraries(tmp_path):
    return winehost.stage(tmp_path / "Libraries", winehost.DLL, winehost.DLL_PEER)


@pytest.fixture
def zmq_context():
    context = zmq.Context()
    yield context
    context.destroy(linger=0)


def test_dll_curve_server_admits_its_keys_only_and_serves_a_plain_server_beside(
    processes, libraries, zmq_context
):
    keys = Keys(libraries)
    keys.make("server")
    keys.make("listed")
    keys.make("in_folder", into=libraries / "clients")
    keys.make("other_port")
    keys.make("stranger")
    curve, other, plain = free_ports(3)
    (libraries / "Pelorin.ini").write_text(
        f"[port {curve}]\r\ncurve-secret-file = server.key_secret\r\n"
        f"curve-allow = {quoted_list([keys.public('listed')])} ; # and = inside quotes\r\n"
        "curve-allow-folder = clients\r\n"
        f"[port {other}]\r\ncurve-secret-file = server.key_secret\r\n"
        f"curve-allow = {quoted_list([keys.public('other_port')])}\r\n"
    )
    server = processes.wine(libraries / "dll_peer.exe", "server", f"{curve},{other},{plain}", 4)
    server.wait_for_text("listening", timeout=60)
    assert "failed" not in server.text()
    server_public = keys.public("server")
    cases = [
        ("a listed key", curve, keys.pair("listed"), True),
        ("a key from the folder", curve, keys.pair("in_folder", libraries / "clients"), True),
        ("a key not admitted", curve, keys.pair("stranger"), False),
        ("a key admitted on another port", curve, keys.pair("other_port"), False),
        ("that key on its own port", other, keys.pair("other_port"), True),
        ("no CURVE at all", curve, None, False),
    ]
    seen = [
        (name, request_once(zmq_context, port, pair, server_public if pair else None,
                            timeout_ms=5000 if served else 2000) is not None)
        for name, port, pair, served in cases
    ]
    # The plain server in the same process serves a NULL client as before.
    seen.append(("the plain server", request_once(zmq_context, plain, timeout_ms=5000) is not None))
    assert seen == [(name, served) for name, _, _, served in cases] + [("the plain server", True)]
    assert server.wait(60) == 0, server.text()
    assert server.text().splitlines()[-1] == "done"


def test_dll_curve_client_is_served_with_the_server_key_and_gets_41_with_a_wrong_one(
    processes, libraries, zmq_context
):
    keys = Keys(libraries)
    keys.make("service")
    keys.make("impostor")
    keys.make("terminal", into=libraries / "admitted")
    good, wrong = free_ports(2)
    (libraries / "Pelorin.ini").write_text(
        f'[server 127.0.0.1:{good}]\r\ncurve-server-key = "{z85(keys.public("service"))}"\r\n'
        "curve-secret-file = admitted\\terminal.key_secret\r\n"
        f'[server 127.0.0.1:{wrong}]\r\ncurve-server-key = "{z85(keys.public("impostor"))}"\r\n'
        "curve-secret-file = admitted/terminal.key_secret\r\n"
    )
    auth = authenticator(zmq_context, libraries / "admitted")
    servers = [CurveServer(zmq_context, port, libraries / "service.key_secret") for port in (good, wrong)]
    try:
        outcomes = []
        for port in (good, wrong):
            client = processes.wine(libraries / "dll_peer.exe", "client", "127.0.0.1", port, 2, 3000,
                                    name=f"client-{port}")
            assert client.wait(90) == 0, client.text()
            # "reply BYTES TEXT" without the count, which is the DLL's to say.
            outcomes.append([" ".join(line.split()[:1] + line.split()[2:]) for line in client.text().splitlines()])
    finally:
        for server in servers:
            server.close()
        auth.stop()
    # Twice each: the socket rebuilt after a lost reply keeps its keys.
    assert outcomes == [
        ["reply HELLO client 0", "reply HELLO client 0", "done"],
        ["error NO RESPONSE FROM SERVER"] * 2 + ["done"],
    ]


def test_a_wrong_file_beside_the_dll_refuses_the_server_and_the_client_and_names_the_line(
    processes, libraries
):
    keys = Keys(libraries)
    keys.make("server")
    _, secret = keys.pair("server")
    port, = free_ports(1)
    ini = libraries / "Pelorin.ini"
    ini.write_text(f"[port {port}]\r\ncurve-secret-file = server.key_secret\r\ncurve-allow = {z85(secret)}\r\n")
    server = processes.wine(libraries / "dll_peer.exe", "server", port, 1, name="server")
    assert server.wait(60) == 1
    client = processes.wine(libraries / "dll_peer.exe", "client", "10.9.8.7", 5556, 1, 100, name="client")
    assert client.wait(60) == 1
    report = (libraries / "Pelorin.ini.error").read_text()
    assert (server.text().split(":")[1].split()[0], client.text().split(":")[1].split()[0]) == ("-50", "-31")
    assert "Line 3: the 1st key is not in quotes" in report
    text = z85(secret)
    assert not any(text[i:i + 5] in report for i in range(len(text) - 4))


def test_keygen_under_wine_writes_a_pair_that_pyzmq_reads_and_the_dll_serves(processes, libraries, zmq_context):
    keygen = winehost.stage(libraries, winehost.WINDOWS_BUILD / "programs/PelorinKeygen.exe") / "PelorinKeygen.exe"
    made = processes.wine(keygen, "service", name="keygen")
    assert made.wait(60) == 0
    public, secret = zmq.auth.load_certificate(str(libraries / "service.key_secret"))
    assert zmq.auth.load_certificate(str(libraries / "service.key")) == (public, None)
    assert zmq.curve_public(secret) == public
    assert made.text().strip() == z85(public)
    before = (libraries / "service.key_secret").read_bytes()
    again = processes.wine(keygen, "service", name="keygen-again")
    assert again.wait(60) == 1
    assert (libraries / "service.key_secret").read_bytes() == before
    client_public, client_secret = zmq.curve_keypair()
    port, = free_ports(1)
    (libraries / "Pelorin.ini").write_text(
        f"[port {port}]\r\ncurve-secret-file = service.key_secret\r\ncurve-allow = {quoted_list([client_public])}\r\n"
    )
    server = processes.wine(libraries / "dll_peer.exe", "server", port, 1, name="server")
    server.wait_for_text("listening", timeout=60)
    assert request_once(zmq_context, port, (client_public, client_secret), public, timeout_ms=10000) is not None
    assert server.wait(60) == 0, server.text()


def test_curve_and_plain_servers_made_and_destroyed_many_times_leave_no_thread_after_deinit(processes, libraries):
    keys = Keys(libraries)
    keys.make("server")
    keys.make("client")
    curve, plain = free_ports(2)
    (libraries / "Pelorin.ini").write_text(
        f"[port {curve}]\r\ncurve-secret-file = server.key_secret\r\n"
        f"curve-allow = {quoted_list([keys.public('client')])}\r\n"
    )
    cycles = processes.wine(libraries / "dll_peer.exe", "cycles", f"{curve},{plain}", 25, name="cycles")
    assert cycles.wait(120) == 0, cycles.text()
    lines = cycles.text().split()
    assert lines[0] == "threads" and lines[-1] == "done", lines
    before, after = int(lines[1]), int(lines[2])
    assert after == before, (before, after)
