"""The DLL in a stand-in for a live terminal, under Wine: expert threads
calling at once, a slot destroyed under a call waiting on it, an unload
with the context alive, hostile peers on a server port, and thousands of
threads that come and go. The stand-in (terminal_host.exe) prints
"figure NAME VALUE" lines; the checks here are on those figures and on
what native pyzmq peers saw."""

import re
import select
import socket
import threading
import time
from contextlib import ExitStack, contextmanager

import pytest
import zmq
from zmq.utils.monitor import recv_monitor_message

import winehost

TERMINAL_HOST = winehost.WINDOWS_BUILD / "tests/windows/terminal_host.exe"


@pytest.fixture
def libraries(tmp_path):
    assert TERMINAL_HOST.exists(), f"build the Windows tree first: {TERMINAL_HOST} is missing"
    return winehost.stage(tmp_path / "Libraries", winehost.DLL, TERMINAL_HOST)


@pytest.fixture
def zmq_context():
    context = zmq.Context()
    yield context
    context.destroy(linger=0)


def free_ports(count):
    """count distinct free ports, held open together while they are chosen."""
    with ExitStack() as stack:
        probes = [stack.enter_context(socket.socket()) for _ in range(count)]
        for probe in probes:
            probe.bind(("0.0.0.0", 0))
        return [probe.getsockname()[1] for probe in probes]


def figures(text):
    return {name: int(value) for name, value in re.findall(r"^figure (\S+) (-?\d+)\r?$", text, re.M)}


def start_host(processes, libraries, *args, name=None):
    return processes.wine(libraries / "terminal_host.exe", *args, name=name)


def ended_cleanly(host, code):
    return code == 0 and "\n0 failures" in host.text()


# ---- Expert threads at once ---------------------------------------------


@contextmanager
def echo_rep(context, port):
    """A native REP peer answering "echo:" + request until the block ends;
    yields the list of requests it answered."""
    rep = context.socket(zmq.REP)
    rep.bind(f"tcp://127.0.0.1:{port}")
    answered = []
    stop = threading.Event()

    def answer():
        while not stop.is_set():
            if rep.poll(100):
                request = rep.recv()
                rep.send(b"echo:" + request)
                answered.append(request)

    peer = threading.Thread(target=answer)
    peer.start()
    try:
        yield answered
    finally:
        stop.set()
        peer.join(5)
        rep.close(linger=0)


def test_experts_on_their_own_threads_each_get_their_own_replies_and_codes(
    processes, libraries, zmq_context
):
    port_a, port_b, rep_port = free_ports(3)
    with echo_rep(zmq_context, rep_port) as answered_by_pyzmq:
        host = start_host(processes, libraries, "experts", port_a, port_b, rep_port)
        code = host.wait(180)
    shown = figures(host.text())
    assert ended_cleanly(host, code), host.text()
    # Eight askers of 40 requests: six on their own clients (two of them of
    # the pyzmq peer), two sharing one client.
    assert shown["replies_expected"] == 320
    assert shown["replies_ok"] == 320, shown
    assert shown["requests_served"] == 240, shown
    assert len(answered_by_pyzmq) == 80
    for name in ("wrong_replies", "failed_calls", "foreign_codes", "shared_ids"):
        assert shown[name] == 0, shown


# ---- An expert removed while another waits on its slot -----------------


def test_a_destroy_on_another_thread_ends_a_call_waiting_on_that_slot(processes, libraries):
    (port,) = free_ports(1)
    host = start_host(processes, libraries, "destroy-waiting", port)
    code = host.wait(60)
    shown = figures(host.text())
    assert ended_cleanly(host, code), host.text()
    # The library waits in 50 ms slices; a second is far from "never".
    for call in ("get_request", "request"):
        assert shown[f"{call}_destroy_ms"] < 1000 and shown[f"{call}_gave_up_ms"] < 1000, shown


# ---- Unloading with the context alive -----------------------------------


def wait_for_handshake(monitor, timeout):
    """True once the peer's ZMTP handshake succeeded: its I/O thread works."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if monitor.poll(100) and recv_monitor_message(monitor)["event"] == zmq.EVENT_HANDSHAKE_SUCCEEDED:
            return True
    return False


def test_unloading_with_a_live_context_keeps_the_dll_and_its_server(
    processes, libraries, zmq_context
):
    (port,) = free_ports(1)
    gap_over = libraries / "gap-over"
    host = start_host(processes, libraries, "unload", port, gap_over.name)
    host.wait_for_text("unloaded", 60)

    req = zmq_context.socket(zmq.REQ)
    monitor = req.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED)
    req.connect(f"tcp://127.0.0.1:{port}")
    req.send(b"during the gap\x00")
    handshake_in_gap = wait_for_handshake(monitor, 10)
    alive_after_gap = host.popen.poll() is None
    gap_over.touch()

    reply = req.recv() if req.poll(20000) else None
    code = host.wait(60)
    req.disable_monitor()
    monitor.close(linger=0)
    req.close(linger=0)
    shown = figures(host.text())
    assert alive_after_gap, f"the host died during the gap:\n{host.text()}"
    assert handshake_in_gap, "the unloaded server's port did not complete a handshake"
    assert reply == b"echo:during the gap\x00"
    assert ended_cleanly(host, code), host.text()
    assert shown["mapped_after_free"] == 1 and shown["same_module_after_reload"] == 1
    assert shown["new_client_id"] != shown["client_id"]
    assert shown["requests_answered_after_reload"] == 2


# ---- Hostile peers on a server port -------------------------------------

HOSTILE_PEERS = 64
ANNOUNCED_SIZE = 250_000_000
# What 64 refused connections may still cost the host: Wine's and libzmq's
# bookkeeping per connection, and the spread between two runs.
ALLOWANCE_MIB = 64

# ZMTP 3.0, written by hand: the greeting (signature, version 3.0, the NULL
# mechanism, as-server 0, filler), a READY command naming a REQ socket,
# then the header of a long frame announcing ANNOUNCED_SIZE bytes.
GREETING = b"\xff" + bytes(8) + b"\x7f" + bytes([3, 0]) + b"NULL".ljust(20, b"\x00") + bytes(32)
READY_BODY = b"\x05READY" + b"\x0bSocket-Type" + (3).to_bytes(4, "big") + b"REQ"
READY = bytes([0x04, len(READY_BODY)]) + READY_BODY
LONG_FRAME_HEADER = b"\x02" + ANNOUNCED_SIZE.to_bytes(8, "big")


def announce_huge_message(port):
    peer = socket.create_connection(("127.0.0.1", port), timeout=5)
    peer.sendall(GREETING + READY + LONG_FRAME_HEADER)
    peer.setblocking(False)
    return peer


def count_closed_by_server(peers, timeout):
    """How many of peers the server closed within timeout, reading (and
    dropping) its greeting meanwhile."""
    open_peers = set(peers)
    deadline = time.monotonic() + timeout
    while open_peers and time.monotonic() < deadline:
        readable, _, _ = select.select(list(open_peers), [], [], 0.1)
        for peer in readable:
            try:
                if peer.recv(4096) == b"":
                    open_peers.discard(peer)
            except ConnectionError:
                open_peers.discard(peer)
    return len(peers) - len(open_peers)


def allocatable_with_peers(processes, libraries, zmq_context, hostile_count):
    """The host's allocatable MiB with hostile_count peers announcing huge
    messages, whether a proper request still got its reply, how many
    hostile peers the server closed, and the host's run."""
    (port,) = free_ports(1)
    go = libraries / f"go-{hostile_count}"
    host = start_host(processes, libraries, "hostile", port, go.name, name=f"hostile-{hostile_count}")
    host.wait_for_text("listening", 60)
    peers = [announce_huge_message(port) for _ in range(hostile_count)]
    try:
        closed = count_closed_by_server(peers, 10)
        req = zmq_context.socket(zmq.REQ)
        req.connect(f"tcp://127.0.0.1:{port}")
        req.send(b"proper\x00")
        go.touch()
        reply = req.recv() if req.poll(30000) else None
        req.close(linger=0)
        code = host.wait(60)
    finally:
        for peer in peers:
            peer.close()
    return figures(host.text()).get("allocatable_mib"), reply, closed, (host, code)


def test_hostile_peers_announcing_huge_messages_leave_the_host_its_memory(
    processes, libraries, zmq_context
):
    baseline, reply, _, run = allocatable_with_peers(processes, libraries, zmq_context, 0)
    assert ended_cleanly(*run), run[0].text()
    assert reply == b"echo:proper\x00"
    hostile, reply, closed, run = allocatable_with_peers(
        processes, libraries, zmq_context, HOSTILE_PEERS
    )
    print(f"allocatable: {baseline} MiB alone, {hostile} MiB with {HOSTILE_PEERS} hostile peers")
    assert ended_cleanly(*run), run[0].text()
    assert hostile >= baseline - ALLOWANCE_MIB, f"{hostile} MiB with hostile peers, {baseline} MiB alone"
    assert reply == b"echo:proper\x00"
    assert closed == HOSTILE_PEERS, f"the server closed {closed} of {HOSTILE_PEERS} hostile peers"


# ---- Threads that come and go -------------------------------------------

THREADS = 5000
WARM_UP_THREADS = 500
GROWTH_ALLOWANCE_KIB = 2048
MEASURES = ("commit_charge_kib", "committed_private_kib", "working_set_kib")


def run_short_lived_threads(processes, libraries, *leak_bytes):
    """The stand-in's run and figures after THREADS threads of one call each."""
    host = start_host(processes, libraries, "threads", THREADS, WARM_UP_THREADS, *leak_bytes)
    code = host.wait(300)
    shown = figures(host.text())
    assert shown.get("threads") == THREADS + WARM_UP_THREADS, host.text()
    for measure in MEASURES:
        assert shown[f"{measure}_before"] > 0, f"{measure} was not measured"
    return host, code, shown


def growth_kib(shown, measure):
    return shown[f"{measure}_after"] - shown[f"{measure}_before"]


def test_thousands_of_short_lived_threads_read_their_own_codes_and_leave_no_memory(
    processes, libraries
):
    host, code, shown = run_short_lived_threads(processes, libraries)
    assert ended_cleanly(host, code), host.text()
    assert shown["fresh_threads_not_reading_zero"] == 0
    assert shown["threads_reading_a_wrong_code"] == 0
    for measure in MEASURES:
        print(f"{measure}: {shown[f'{measure}_before']} KiB before {THREADS} threads, "
              f"{shown[f'{measure}_after']} KiB after")
        assert growth_kib(shown, measure) < GROWTH_ALLOWANCE_KIB, shown


def test_the_memory_measure_sees_a_kib_left_behind_per_thread(processes, libraries):
    _, _, shown = run_short_lived_threads(processes, libraries, 1024)
    for measure in MEASURES:
        assert growth_kib(shown, measure) > GROWTH_ALLOWANCE_KIB, shown
