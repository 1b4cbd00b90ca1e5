"""Faults a deployment meets: the server killed and started again, a client
killed in the middle of a request, the network cut between client and
server, and the port taken by another process."""

import os
import random
import select
import shutil
import signal
import socket
import subprocess
import time

import pytest
import zmq

from harness import (ECHO_LOOP, LOAD_CLIENT, NO_RESPONSE, SOAK, ClientGroup, EchoServer, by_client,
                     now_ms, read_line, totals)
from pelorin_testing import free_port

# Short, so that outages are over quickly; recovery must come from the
# library's rebuild of the client, never from making the client again.
TIMEOUT_MS = 500
# How long after the server is back (or the network restored) a request
# may still fail: a timeout plus the transport's reconnect interval.
RECOVERY_MS = TIMEOUT_MS + 1000
RUN_FOR_EVER_MS = 600000


def assert_only_timeouts(summaries, records):
    sums = totals(summaries)
    assert (sums["wrong"], sums["e40"], sums["other"]) == (0, 0, 0), sums
    assert all(s["teardown"] == "ok" for s in summaries.values()), summaries
    assert {r.code for r in records if not r.ok} <= {NO_RESPONSE}
    return sums


def assert_outages_explain_failures(records, outages):
    """Failures happen only around an outage, and nothing that started and
    ended inside one succeeded. outages: (begin_ms, end_ms) pairs."""
    for record in records:
        inside = any(begin + 5 <= record.start and record.end <= end for begin, end in outages)
        near = any(record.end >= begin and record.start <= end + RECOVERY_MS
                   for begin, end in outages)
        assert not (inside and record.ok), f"answered while the server was out: {record}"
        assert record.ok or near, f"failed outside an outage: {record}"


def recovery_ms(records, back_ms):
    """Each client's first success after back_ms; asserts every client
    recovered and ended with successes. The slowest recovery in ms."""
    worst = 0
    for client, own in by_client(records).items():
        after = [r for r in own if r.start >= back_ms]
        assert any(r.ok for r in after), f"{client} never recovered"
        assert all(r.ok for r in own[-3:]), f"{client} ended in failures: {own[-3:]}"
        worst = max(worst, next(r.end for r in after if r.ok) - back_ms)
    return worst


def through_outages(group, count, take_down, down_s, bring_back):
    """Lets the clients of group get going, takes the server away from them
    count times for down_s each, then stops them and checks that only
    timeouts failed, and only around an outage. An outage begins when
    take_down returns, once the kill has been reaped or the cut is in
    place, so that a request answered just before it never reads as a
    failure. Returns the totals, the records and the outages."""
    time.sleep(1.5)
    outages = []
    for _ in range(count):
        take_down()
        begin = now_ms()
        time.sleep(down_s)
        end = now_ms()
        bring_back()
        outages.append((begin, end))
        time.sleep(2.5)
    group.stop()
    summaries = group.summaries(timeout=30)
    records = group.records()
    sums = assert_only_timeouts(summaries, records)
    assert_outages_explain_failures(records, outages)
    return sums, records, outages


def test_server_killed_and_started_again(processes, tmp_path, figure):
    cycles = 6 if SOAK else 2
    port = str(free_port())
    servers = [EchoServer(processes, port)]
    group = ClientGroup(processes, tmp_path, "k", 4, port, clients=3,
                        duration_ms=RUN_FOR_EVER_MS, timeout_ms=TIMEOUT_MS, pause_ms=10)
    sums, records, outages = through_outages(
        group, cycles, take_down=lambda: servers[-1].kill(), down_s=2.0,
        bring_back=lambda: servers.append(EchoServer(processes, port)))
    assert sums["e41"] >= 4 * cycles, sums
    worst = recovery_ms(records, outages[-1][1])
    assert servers[-1].alive()
    figure("faults: server SIGKILLed and restarted", f"{cycles} times under 12 clients")
    figure("faults: requests during kill/restart",
           f"{sums['requests']}, failures {sums['e41']} all -41, slowest recovery {worst} ms")


def drain_until_quiet(stream, quiet_s, last):
    """Reads a child's pipe until it has been silent for quiet_s; the last
    line it printed (last when it printed nothing more)."""
    fd, data = stream.fileno(), last.encode() + b"\n"
    while select.select([fd], [], [], quiet_s)[0]:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        data += chunk
    lines = data.decode().splitlines()
    return lines[-1] if lines else ""


def kill_inside_a_request(processes, server, port, tag):
    """Starts a client process, freezes the server so that the client's
    request cannot finish, kills the client, and lets the server go on."""
    victim = processes.start([LOAD_CLIENT, "--port", port, "--clients", "3", "--tag", tag,
                              "--duration-ms", RUN_FOR_EVER_MS, "--timeout-ms", "1500",
                              "--announce"], stdout=subprocess.PIPE)
    first = read_line(victim.stdout, time.monotonic() + 10, tag)
    os.kill(server.pid, signal.SIGSTOP)
    try:
        last = drain_until_quiet(victim.stdout, 0.2, first)
        assert victim.poll() is None and last.startswith("REQ "), last
        victim.kill()
        victim.wait(timeout=10)
    finally:
        os.kill(server.pid, signal.SIGCONT)


def test_client_killed_in_a_request_leaves_the_others_served(processes, tmp_path, figure):
    port = str(free_port())
    server = EchoServer(processes, port)
    legit = ClientGroup(processes, tmp_path, "l", 4, port, clients=2,
                        duration_ms=RUN_FOR_EVER_MS, timeout_ms=1500, pause_ms=5)
    frozen, at_random = (10, 40) if SOAK else (3, 10)
    for round_ in range(frozen):
        kill_inside_a_request(processes, server, port, f"v{round_}")
        time.sleep(0.2)
    for round_ in range(at_random):
        victim = processes.start([LOAD_CLIENT, "--port", port, "--clients", "2", "--tag",
                                  f"r{round_}", "--duration-ms", RUN_FOR_EVER_MS],
                                 stdout=subprocess.DEVNULL)
        time.sleep(random.uniform(0.05, 0.4))
        victim.kill()
        victim.wait(timeout=10)
    last_kill = now_ms()
    time.sleep(1.0)
    legit.stop()
    summaries = legit.summaries(timeout=30)
    records = legit.records()

    sums = totals(summaries)
    assert sums["ok"] == sums["requests"] > 0, sums
    for client, own in by_client(records).items():
        assert any(r.start > last_kill for r in own), f"{client} was not served after the kills"
    served, failed = server.stop()
    figure("faults: client processes SIGKILLed",
           f"{frozen} inside a request (server frozen), {at_random} at random moments; "
           f"legit requests {sums['requests']} all answered; server served {served}, "
           f"failed sends/receives {failed}")


def run(*argv, ns=None):
    prefix = ["ip", "netns", "exec", ns] if ns else []
    return subprocess.run(prefix + list(argv), check=True, capture_output=True, text=True,
                          timeout=30)


@pytest.fixture
def netns_pair():
    """A server namespace and a client namespace joined by a veth pair:
    (server namespace, client namespace, server address)."""
    if shutil.which("ip") is None or shutil.which("nft") is None:
        pytest.skip("network cut test needs ip (iproute2) and nft (nftables)")
    suffix = os.getpid() % 100000
    server_ns, client_ns = f"pelrel-s{suffix}", f"pelrel-c{suffix}"
    made = []
    try:
        for ns in (server_ns, client_ns):
            run("ip", "netns", "add", ns)
            made.append(ns)
        run("ip", "link", "add", f"prs{suffix}", "netns", server_ns, "type", "veth", "peer",
            "name", f"prc{suffix}", "netns", client_ns)
        for ns, dev, address in ((server_ns, f"prs{suffix}", "10.200.5.1/24"),
                                 (client_ns, f"prc{suffix}", "10.200.5.2/24")):
            run("ip", "addr", "add", address, "dev", dev, ns=ns)
            run("ip", "link", "set", dev, "up", ns=ns)
            run("ip", "link", "set", "lo", "up", ns=ns)
    except (subprocess.CalledProcessError, OSError) as error:
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)
        detail = getattr(error, "stderr", "") or str(error)
        pytest.skip(f"network namespaces cannot be made on this machine: {detail.strip()}")
    try:
        yield server_ns, client_ns, "10.200.5.1"
    finally:
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)


CUT_RULES = """table inet pelorin_cut {{
  chain input {{ type filter hook input priority 0; policy accept; tcp dport {port} drop; }}
  chain output {{ type filter hook output priority 0; policy accept; tcp sport {port} drop; }}
}}
"""


def test_network_cut_times_out_and_heals(processes, tmp_path, netns_pair, figure):
    server_ns, client_ns, address = netns_pair
    port = "5555"  # the namespaces are ours alone
    cuts = 3 if SOAK else 1
    server = EchoServer(processes, port, netns=server_ns)
    group = ClientGroup(processes, tmp_path, "n", 3, port, host=address, netns=client_ns,
                        clients=2, duration_ms=RUN_FOR_EVER_MS, timeout_ms=TIMEOUT_MS,
                        pause_ms=10)

    def cut():
        subprocess.run(["ip", "netns", "exec", server_ns, "nft", "-f", "-"], check=True,
                       input=CUT_RULES.format(port=port), text=True, timeout=30)

    def restore():
        run("nft", "delete", "table", "inet", "pelorin_cut", ns=server_ns)

    sums, records, outages = through_outages(group, cuts, take_down=cut, down_s=2.5,
                                             bring_back=restore)
    assert sums["e41"] >= 3 * cuts, sums
    for client, own in by_client(records).items():
        assert any(r.ok and r.end < outages[0][0] for r in own), f"{client} never got going"
    worst = recovery_ms(records, outages[-1][1])
    assert server.alive()
    figure("faults: network cut (veth between two namespaces, nft drop)",
           f"{cuts} cuts; {sums['requests']} requests, failures {sums['e41']} all -41, "
           f"slowest recovery {worst} ms")


class TcpListener:
    def __init__(self, port):
        self.sock = socket.create_server(("0.0.0.0", int(port)))

    def still_works(self):
        with socket.create_connection(("127.0.0.1", self.sock.getsockname()[1]), 5) as peer:
            accepted, _ = self.sock.accept()
            with accepted:
                peer.sendall(b"ping")
                accepted.settimeout(5)
                return accepted.recv(4) == b"ping"

    def close(self):
        self.sock.close()


class LoopbackListener(TcpListener):
    def __init__(self, port):
        self.sock = socket.create_server(("127.0.0.1", int(port)))


class ZmqRouter:
    def __init__(self, port):
        self.context = zmq.Context()
        self.router = self.context.socket(zmq.ROUTER)
        self.router.bind(f"tcp://*:{port}")
        self.port = port

    def still_works(self):
        dealer = self.context.socket(zmq.DEALER)
        dealer.connect(f"tcp://127.0.0.1:{self.port}")
        dealer.send(b"ping")
        ready = self.router.poll(5000)
        got = self.router.recv_multipart() if ready else []
        dealer.close(0)
        return got[-1:] == [b"ping"]

    def close(self):
        self.router.close(0)
        self.context.term()


class EchoTaker:
    def __init__(self, port, processes, tmp_path):
        self.server = EchoServer(processes, port)
        self.port, self.processes, self.tmp_path = port, processes, tmp_path

    def still_works(self):
        group = ClientGroup(self.processes, self.tmp_path, "t", 1, self.port, requests=20)
        return totals(group.summaries(timeout=30))["ok"] == 20

    def close(self):
        self.server.stop()


TAKERS = {
    "tcp listener on all interfaces": lambda port, *_: TcpListener(port),
    "tcp listener on loopback only": lambda port, *_: LoopbackListener(port),
    "zeromq router": lambda port, *_: ZmqRouter(port),
    "another echo server": lambda port, processes, tmp_path: EchoTaker(port, processes,
                                                                      tmp_path),
}


@pytest.mark.parametrize("taker", TAKERS)
def test_taken_port_fails_clearly_and_disturbs_nothing(processes, tmp_path, taker):
    bystander_port = str(free_port())
    bystander = EchoServer(processes, bystander_port)
    legit = ClientGroup(processes, tmp_path, "b", 2, bystander_port, clients=2,
                        duration_ms=RUN_FOR_EVER_MS, timeout_ms=1500, pause_ms=5)
    port = str(free_port())
    holder = TAKERS[taker](port, processes, tmp_path)
    try:
        second = subprocess.run([str(ECHO_LOOP), port], capture_output=True,
                                timeout=20)
        assert second.returncode == 255, second
        assert second.stdout == b"Error: CANT CREATE SERVER \n", second.stdout
        assert holder.still_works()
    finally:
        holder.close()
    legit.stop()
    sums = totals(legit.summaries(timeout=30))
    assert sums["ok"] == sums["requests"] > 0, sums
    assert bystander.stop()[1] == 0

