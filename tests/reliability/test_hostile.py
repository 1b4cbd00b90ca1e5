"""Hostile peers against a running echo server loop while legitimate
clients keep exchanging: after each, the server is alive, answers a fresh
peer, and no legitimate request has failed or waited past its timeout."""

import os
import socket
import struct
import time

import pytest
import zmq

from harness import ECHO_LOOP, NO_RESPONSE, SOAK, ClientGroup, EchoServer, by_client, now_ms, totals
from pelorin_testing import Processes, free_port, wait_for

LEGIT_TIMEOUT_MS = 1500  # the console client's

# libzmq 4.3.4 (router.cpp, router_t::rollback): when a REP socket reads a
# message without the empty delimiter from a peer whose pipe cannot be
# written (the peer is gone, or reads nothing and its pipe is full), the
# rollback leaves _more_out set, so the labels of the next request and then
# its reply are dropped. The server's send reports success; the client times
# out (-41) and recovers through its rebuild. Moving "_more_out = false" out
# of the "if (_current_out)" block mends it (tried: 0 of 300 lost, against
# 15 of 300 without); the Windows DLL's libzmq carries that mend
# (third_party/libzmq/patches). PELORIN_MENDED_ZMQ names the lib folder of a native
# libzmq built with it: the echo server then runs on that one, and the test
# must pass instead of failing. PELORIN_MENDED_INSIDE=1 says instead that
# the echo server comes from a tree configured with -DPELORIN_MENDED_ZMQ=ON,
# whose libPelorin.so carries the mended libzmq inside it.
MENDED_ZMQ = os.environ.get("PELORIN_MENDED_ZMQ", "")
MENDED_INSIDE = os.environ.get("PELORIN_MENDED_INSIDE") == "1"
ROUTER_DEFECT = ("libzmq 4.3.4 router_t::rollback keeps _more_out after a malformed request "
                 "from a peer that cannot be written to, and the next reply is dropped")
ZMTP_GREETING = (b"\xff" + b"\x00" * 8 + b"\x7f" + bytes([3, 0]) + b"NULL".ljust(20, b"\x00")
                 + b"\x00" + b"\x00" * 31)


def zmtp_command(name, body=b""):
    payload = bytes([len(name)]) + name + body
    return bytes([0x04, len(payload)]) + payload


ZMTP_READY_REQ = zmtp_command(b"READY", b"\x0bSocket-Type" + struct.pack(">I", 3) + b"REQ")


def long_frame_header(size, more=False):
    return bytes([0x02 | (0x01 if more else 0)]) + struct.pack(">Q", size)


class Arena:
    """One echo server, legitimate clients busy against it, and a probe."""

    def __init__(self, processes, workdir):
        self.port = str(free_port())
        self.server = EchoServer(processes, self.port)
        self.rss_start = self.server.rss_kb()
        self.legit = ClientGroup(processes, workdir, "legit", 4, self.port, clients=2,
                                 duration_ms=3600000, timeout_ms=LEGIT_TIMEOUT_MS, pause_ms=5)
        self.context = zmq.Context()
        self.held = []  # peers kept open to the end of the module
        self.probes = 0
        # Legitimate requests lost to ROUTER_DEFECT, as (client, seq).
        self.lost_to_defect = set()

    @property
    def endpoint(self):
        return f"tcp://127.0.0.1:{self.port}"

    def raw(self):
        return socket.create_connection(("127.0.0.1", int(self.port)), timeout=5)

    def zsocket(self, kind):
        sock = self.context.socket(kind)
        sock.setsockopt(zmq.LINGER, 0)
        sock.connect(self.endpoint)
        return sock

    def exchange(self, payload, timeout_ms=LEGIT_TIMEOUT_MS):
        """Sends payload from a fresh REQ; the reply, or None when none came."""
        req = self.zsocket(zmq.REQ)
        try:
            req.send(payload)
            return req.recv() if req.poll(timeout_ms) else None
        finally:
            req.close(0)

    def assert_healthy(self, since_ms, garbage_may_hit_defect=False):
        """Checks the server and the legitimate clients after an attack
        that began at since_ms. An attack that feeds the server garbage
        may form messages without a delimiter and so lose replies to
        ROUTER_DEFECT: those losses must be -41 and must heal, and their
        number is returned."""
        attack_end = now_ms()
        assert self.server.alive(), f"server died with {self.server.process.returncode}"
        # A fresh peer is answered; after garbage its first request may be
        # the one that the defect costs its reply, so it may ask twice.
        attempts = 2 if garbage_may_hit_defect else 1
        replies = []
        for _ in range(attempts):
            self.probes += 1
            token = f"probe-{self.probes}".encode()
            replies.append(self.exchange(token))
            if replies[-1] is not None:
                break
        assert replies[-1] == b"HELLO " + token + b" !!!\x00", replies
        # Every legitimate client got going again after the attack, and
        # none of their requests failed at any time.
        def all_served():
            clients = by_client(self.legit.records())
            return len(clients) == 8 and all(
                any(r.start > since_ms and r.ok for r in own) for own in clients.values())

        wait_for(all_served, 5, "every legitimate client to be served after the attack")
        records = self.legit.records()
        failed = [r for r in records if not r.ok and (r.client, r.seq) not in self.lost_to_defect]
        lost = []
        if garbage_may_hit_defect:
            lost = [r for r in failed if r.code == NO_RESPONSE
                    and since_ms - LEGIT_TIMEOUT_MS <= r.start <= attack_end]
            clients = by_client(records)
            for record in lost:
                assert any(r.ok and r.start > record.end for r in clients[record.client])
            self.lost_to_defect |= {(r.client, r.seq) for r in lost}
            failed = [r for r in failed if r not in lost]
        assert not failed, f"legitimate requests failed: {failed[:5]}"
        return len(lost) + len(replies) - 1

    def close(self):
        for peer in self.held:
            peer.close()
        self.context.destroy(0)


@pytest.fixture(scope="module")
def arena(tmp_path_factory, figure):
    processes = Processes()
    arena = Arena(processes, tmp_path_factory.mktemp("hostile"))
    try:
        yield arena
        arena.legit.stop()
        sums = totals(arena.legit.summaries(timeout=30))
        assert sums["requests"] > 0
        assert sums["ok"] + sums["e41"] == sums["requests"], sums
        records = arena.legit.records()
        assert {(r.client, r.seq) for r in records if not r.ok} == arena.lost_to_defect
        slowest = max(r.end - r.start for r in records if r.ok)
        rss_end = arena.server.rss_kb()
        served, _ = arena.server.stop()
        assert served >= sums["ok"]
        figure("hostile: legitimate clients throughout",
               f"8 clients, {sums['requests']} requests, {sums['e41']} lost to the libzmq "
               f"defect, all others answered, slowest {slowest} ms")
        figure("hostile: server VmRSS start -> end (kB)", f"{arena.rss_start} -> {rss_end}")
    finally:
        arena.close()
        processes.end_all()


def random_bytes(count):
    return os.urandom(count)


def send_and_close(arena, data):
    try:
        with arena.raw() as peer:
            peer.sendall(data)
    except (ConnectionResetError, BrokenPipeError):
        pass  # the server may hang up while we still write: that is its right


def attack_random_bytes(arena):
    sizes = [1, 7, 10, 64, 100, 4096, 65536, 1 << 20] * (5 if SOAK else 1)
    for size in sizes:
        send_and_close(arena, random_bytes(size))
        # The same, but with the first byte of a ZMTP signature.
        send_and_close(arena, b"\xff" + random_bytes(size))
    return f"{2 * len(sizes)} connections of 1 B to 1 MiB random bytes"


def attack_greeting_then_garbage(arena):
    cases = [
        ZMTP_GREETING + random_bytes(4096),
        ZMTP_GREETING + ZMTP_READY_REQ + random_bytes(4096),
        ZMTP_GREETING + zmtp_command(b"READY", random_bytes(200)),
        ZMTP_GREETING + zmtp_command(b"ERROR", b"\x05oops!"),
        ZMTP_GREETING + ZMTP_READY_REQ + long_frame_header(1 << 62) + b"x" * 64,
        ZMTP_GREETING + ZMTP_READY_REQ + long_frame_header(1 << 31) + b"x" * (4 << 20),
        ZMTP_GREETING + ZMTP_READY_REQ + bytes([0x01, 0]) + long_frame_header(1 << 40),
        ZMTP_GREETING[:10] + bytes([1]) + ZMTP_GREETING[11:] + random_bytes(512),
    ]
    for data in cases:
        send_and_close(arena, data)
    return (f"{len(cases)} ZMTP 3 greetings followed by garbage: random bytes, bad READY, "
            "ERROR, frames announcing 4 EiB, 2 GiB (4 MiB sent), 1 TiB, an old version")


def attack_silent_peers(arena):
    for _ in range(50):
        arena.held.append(arena.raw())
    for _ in range(10):
        peer = arena.raw()
        peer.sendall(ZMTP_GREETING[:10])
        arena.held.append(peer)
    return "50 peers connected and silent, 10 stalled half way through the greeting"


@pytest.mark.parametrize("kind", ["DEALER", "PUB", "PUSH", "PAIR", "ROUTER"])
def test_peer_of_another_socket_type(arena, kind):
    since = now_ms()
    sock = arena.zsocket(getattr(zmq, kind))
    try:
        for index in range(200):
            try:
                if kind == "ROUTER":
                    sock.send_multipart([b"nobody", b"", b"r%d" % index], zmq.NOBLOCK)
                else:
                    sock.send(b"junk %d" % index, zmq.NOBLOCK)
            except zmq.Again:
                break
        time.sleep(0.3)
    finally:
        sock.close(0)
    arena.assert_healthy(since)


def test_dealer_is_answered_only_with_a_request_envelope(arena):
    since = now_ms()
    dealer = arena.zsocket(zmq.DEALER)
    try:
        # A frame without the empty delimiter is no request: dropped.
        dealer.send(b"no envelope")
        # The delimiter and one part: an ordinary request.
        dealer.send_multipart([b"", b"dealer-1"])
        assert dealer.poll(LEGIT_TIMEOUT_MS)
        assert dealer.recv_multipart() == [b"", b"HELLO dealer-1 !!!\x00"]
        # Two parts: the loop gets the first, the rest is dropped, and the
        # one reply answers it.
        dealer.send_multipart([b"", b"first", b"last"])
        assert dealer.poll(LEGIT_TIMEOUT_MS)
        assert dealer.recv_multipart() == [b"", b"HELLO first !!!\x00"]
        assert not dealer.poll(300)
    finally:
        dealer.close(0)
    arena.assert_healthy(since)


def attack_connect_flood(arena):
    raw, zmq_peers = (5000, 1000) if SOAK else (1000, 200)
    for _ in range(raw):
        arena.raw().close()
    for index in range(zmq_peers):
        req = arena.zsocket(zmq.REQ)
        req.send(b"gone %d" % index)
        req.close(0)
    return f"{raw} TCP connect/close, {zmq_peers} REQ peers sending then vanishing"


def attack_unread_replies(arena):
    dealer = arena.zsocket(zmq.DEALER)
    dealer.setsockopt(zmq.RCVHWM, 10)
    dealer.setsockopt(zmq.RCVBUF, 4096)
    sent = 0
    for index in range(20000):
        try:
            dealer.send_multipart([b"", b"unread %d" % index], zmq.NOBLOCK)
            sent += 1
        except zmq.Again:
            break
    time.sleep(1.0)
    dealer.close(0)
    return f"a DEALER sent {sent} requests and never read a reply"


def attack_unanswered_req_peers(arena):
    for index in range(100):
        req = arena.zsocket(zmq.REQ)
        req.send(b"never read %d" % index)
        arena.held.append(req)
    return "100 REQ peers sent a request and never read the reply"


# name: (attack, whether its garbage can form requests without a delimiter)
ATTACKS = {
    "random bytes": (attack_random_bytes, True),
    "greeting then garbage": (attack_greeting_then_garbage, True),
    "silent peers": (attack_silent_peers, False),
    "connect and disconnect flood": (attack_connect_flood, False),
    "replies never read": (attack_unread_replies, False),
    "requests never collected": (attack_unanswered_req_peers, False),
}


@pytest.mark.parametrize("name", ATTACKS)
def test_server_survives_and_keeps_serving(arena, figure, name):
    attack, garbage = ATTACKS[name]
    since = now_ms()
    what = attack(arena)
    lost = arena.assert_healthy(since, garbage_may_hit_defect=garbage)
    note = f"; legitimate replies lost to the libzmq defect: {lost}" if garbage else ""
    figure(f"hostile: {name}", f"{what}; server VmRSS {arena.server.rss_kb()} kB{note}")


def test_empty_message_is_answered(arena):
    since = now_ms()
    assert arena.exchange(b"") == b"HELLO  !!!\x00"
    arena.assert_healthy(since)


def test_requests_over_the_limit_cost_only_their_own_connection(arena, figure):
    since = now_ms()
    limit = 1 << 20
    # The limit itself still arrives; the loop's 100-byte buffer keeps its
    # first 99 bytes and a NUL.
    payload = random_bytes(limit).replace(b"\x00", b"\x01")
    assert arena.exchange(payload, timeout_ms=30000) == b"HELLO " + payload[:99] + b" !!!\x00"
    hwm_before, rss_before = arena.server.hwm_kb(), arena.server.rss_kb()
    # 64 MiB: the server drops the sender, and holds none of it.
    assert arena.exchange(random_bytes(64 << 20), timeout_ms=3000) is None
    hwm_after, rss_after = arena.server.hwm_kb(), arena.server.rss_kb()
    arena.assert_healthy(since)
    figure("hostile: 64 MiB request, server VmHWM before -> after (kB)",
           f"{hwm_before} -> {hwm_after} (+{hwm_after - hwm_before}); "
           f"VmRSS {rss_before} -> {rss_after}")
    assert hwm_after - hwm_before < 4 << 10


def test_frames_announcing_more_than_the_limit_are_refused_at_once(arena, figure):
    since = now_ms()
    rss_before = arena.server.rss_kb()
    peers = []
    try:
        for _ in range(64):
            peer = arena.raw()
            peer.sendall(ZMTP_GREETING + ZMTP_READY_REQ + long_frame_header(250_000_000))
            peers.append(peer)
        # Each connection is closed by the server once the header is read:
        # the next read sees the end (or a reset), never a stall.
        closed = 0
        for peer in peers:
            peer.settimeout(5)
            try:
                while peer.recv(4096):
                    pass
                closed += 1
            except ConnectionResetError:
                closed += 1
        rss_after = arena.server.rss_kb()
        arena.assert_healthy(since)
    finally:
        for peer in peers:
            peer.close()
    figure("hostile: 64 connections announcing 250,000,000-byte frames",
           f"{closed} of 64 dropped by the server; VmRSS {rss_before} -> {rss_after} kB")
    assert closed == 64
    assert rss_after - rss_before < 4 << 10


def mapped_libraries(pid):
    """The shared objects a process has mapped, by file name, as real paths."""
    found = {}
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            fields = line.split()
            if len(fields) >= 6 and ".so" in os.path.basename(fields[5]):
                path = os.path.realpath(fields[5])
                found.setdefault(os.path.basename(path).split(".so")[0], set()).add(path)
    return found


def assert_runs_on_the_mended_libzmq(pid):
    """A pass proves the mend only if the server runs on the libzmq meant."""
    libraries = mapped_libraries(pid)
    if MENDED_INSIDE:
        assert "libzmq" not in libraries, libraries.get("libzmq")
        tree = os.path.realpath(ECHO_LOOP.parents[2])
        assert [os.path.dirname(path) for path in libraries["libPelorin"]] == \
            [os.path.join(tree, "library")], libraries["libPelorin"]
    elif MENDED_ZMQ:
        assert [os.path.dirname(path) for path in libraries["libzmq"]] == \
            [os.path.realpath(MENDED_ZMQ)], libraries["libzmq"]


@pytest.mark.xfail(not (MENDED_ZMQ or MENDED_INSIDE), strict=True, reason=ROUTER_DEFECT)
def test_request_without_delimiter_from_a_stalled_peer_costs_nobody_a_reply(processes):
    port = str(free_port())
    server = EchoServer(processes, port, library_path=MENDED_ZMQ)
    assert_runs_on_the_mended_libzmq(server.pid)
    context = zmq.Context()
    try:
        stalled = context.socket(zmq.DEALER)
        for option, value in ((zmq.LINGER, 0), (zmq.RCVHWM, 1), (zmq.RCVBUF, 1024),
                              (zmq.SNDHWM, 0)):
            stalled.setsockopt(option, value)
        stalled.connect(f"tcp://127.0.0.1:{port}")
        # Requests whose replies it never reads, until the server's pipe
        # to it is full: from then on it cannot be written to.
        for _ in range(20000):
            stalled.send_multipart([b"", b"f" * 99])
        client = context.socket(zmq.REQ)
        client.setsockopt(zmq.LINGER, 0)
        client.connect(f"tcp://127.0.0.1:{port}")
        for round_ in range(10):
            time.sleep(0.5)
            stalled.send(b"no delimiter")
            time.sleep(0.05)
            client.send(b"round %d" % round_)
            assert client.poll(LEGIT_TIMEOUT_MS), f"reply of round {round_} lost"
            assert client.recv() == b"HELLO round %d !!!\x00" % round_
        assert server.alive()
    finally:
        context.destroy(0)
