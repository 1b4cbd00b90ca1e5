"""The attackers of tests/support/attacks.py, first proven to speak what a
real libzmq speaks, then run against the native library's server
(pelorin_paced_server, paced like an expert's timer), a fresh server for
each attack: a client connected before is served during the attack, a new
one with requests of the largest size after it, and the server ends
cleanly. A newcomer during the attack is required to be served where the
attack says so (the cap's give-way lets it in), and well-behaved clients
that ask throughout some attacks must be served in the end. Its memory
(VmRSS growth) is measured and reported; it and the newcomers are held to
the library's bounds only where the library carries the libzmq with our
patches (PELORIN_MENDED_INSIDE=1, the tree built with
-DPELORIN_MENDED_ZMQ=ON): on the system's libzmq the library can set its
per-connection queue limit, but nothing that bounds what a peer's unfinished
messages hold, and an attack that only the inbound budget holds off is
expected to fail there.

The connection attacks and one on the budget also run against one of two
servers of one process: the other one's newcomers must be served, and the
process stay within the same bounds.

Peers that ask for 1 MiB replies and never read them must leave the server
within the outbound budget, serving its other clients; a client that reads
its replies gets every one of PELORIN_MAX_REPLY_SIZE.

Hostile servers then answer the library's client (pelorin_asking_client)
with endless or huge replies; its call must end as a lost reply does and
its process hold no more than a few times PELORIN_MAX_REPLY_SIZE.

The attacks run at the sizes they were reported with;
PELORIN_ATTACK_SCALE below 1 shrinks those of many connections."""

import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest
import zmq

import attacks
from harness import ASKING_CLIENT, PACED_SERVER, EchoServer, proc_status
from pelorin_testing import free_port, free_ports

MENDED_INSIDE = os.environ.get("PELORIN_MENDED_INSIDE") == "1"
SCALE = float(os.environ.get("PELORIN_ATTACK_SCALE", "1"))
# The host is a Linux process: glibc's rand() names its peers.
ATTACKS = {attack.name: attack for attack in attacks.attack_table(SCALE, attacks.glibc_rand)}
# As in tests/windows/test_terminal_attacks.py: the inbound budget, what
# libzmq keeps per open connection (up to 1,024) and the spread.
ALLOWANCE_KIB = 128 << 10
# Connections a server may hold beyond its share for a moment: those that
# gave way to a newcomer and are still being closed.
CLOSING_SOCKETS = 32


# ---- The attackers speak real ZMTP --------------------------------------

# What these tests wait for happens within milliseconds on an idle machine;
# they wait for it, bounded by this, and judge by what happened.
BOUND_S = 60


def capture_opening(kind_name, peer_greeting, peer_ready, body):
    """The bytes a real libzmq socket of kind_name sends to a hand-written
    server that greets it with peer_greeting and peer_ready, then body as
    one message."""
    listener = socket.create_server(("127.0.0.1", 0))
    context = zmq.Context()
    try:
        sock = context.socket(getattr(zmq, kind_name))
        sock.setsockopt(zmq.LINGER, 0)
        sock.connect(f"tcp://127.0.0.1:{listener.getsockname()[1]}")
        listener.settimeout(BOUND_S)
        conn, _ = listener.accept()
        conn.sendall(peer_greeting + peer_ready)
        sock.send(body)
        expected = len(attacks.OPENING) + len(attacks.request(body))
        conn.settimeout(BOUND_S)
        seen = b""
        deadline = time.monotonic() + BOUND_S
        while len(seen) < expected and time.monotonic() < deadline:
            seen += conn.recv(65536)
        conn.close()
        return seen
    finally:
        context.destroy(0)
        listener.close()


REP_READY = attacks.command(b"READY", attacks.zmtp_property(b"Socket-Type", b"REP"))


@pytest.mark.parametrize("size", [10, 300, attacks.REQUEST_LIMIT])
def test_the_attackers_write_what_a_real_req_socket_writes(size):
    body = b"q" * size
    seen = capture_opening("REQ", attacks.GREETING, REP_READY, body)
    assert seen == attacks.OPENING + attacks.request(body)


def answered_by_a_real_rep(v1_every, heartbeat_ms=0):
    """Replies a real REP socket gives to two attackers sending five small
    requests each, and the attackers' tally."""
    context = zmq.Context()
    try:
        rep = context.socket(zmq.REP)
        rep.setsockopt(zmq.LINGER, 0)
        if heartbeat_ms:
            rep.setsockopt(zmq.HEARTBEAT_IVL, heartbeat_ms)
            rep.setsockopt(zmq.HEARTBEAT_TIMEOUT, 5 * heartbeat_ms)
        port = rep.bind_to_random_port("tcp://127.0.0.1")
        swarm = attacks.Swarm(port, 2, attacks.whole_requests(300, 5), v1_every=v1_every).start()
        answered = 0
        deadline = time.monotonic() + BOUND_S
        try:
            while answered < 10 and time.monotonic() < deadline:
                if rep.poll(100):
                    assert rep.recv() == b"w" * 300
                    rep.send(b"reply")
                    answered += 1
            # The attackers count the replies they read (ZMTP 1.0 peers
            # parse none).
            while v1_every == 0 and swarm.tally.replies < answered and \
                    time.monotonic() < deadline:
                time.sleep(0.05)
        finally:
            swarm.stop()
        return answered, swarm.tally
    finally:
        context.destroy(0)


@pytest.mark.parametrize("v1_every", [0, 1], ids=["ZMTP 3.1", "ZMTP 1.0"])
def test_a_real_rep_socket_answers_the_attackers_requests(v1_every):
    answered, tally = answered_by_a_real_rep(v1_every)
    assert answered == 10, tally
    assert tally.cut == 0, tally
    if not v1_every:
        assert tally.replies == 10, tally


def test_a_real_rep_socket_drops_the_attackers_requests_without_delimiter():
    # What the attack of such requests relies on: the REP reads them and
    # drops them, answering nobody, while a client beside them is served.
    context = zmq.Context()
    try:
        rep = context.socket(zmq.REP)
        rep.setsockopt(zmq.LINGER, 0)
        port = rep.bind_to_random_port("tcp://127.0.0.1")
        swarm = attacks.Swarm(port, 4, attacks.undelimited_request()).start()
        try:
            deadline = time.monotonic() + BOUND_S
            while swarm.tally.completed < 4 and time.monotonic() < deadline:
                time.sleep(0.05)
            assert swarm.tally.completed == 4, swarm.tally
            req = context.socket(zmq.REQ)
            req.setsockopt(zmq.LINGER, 0)
            req.connect(f"tcp://127.0.0.1:{port}")
            # The REP takes its peers in turn: within a few requests it
            # has read every attacker's.
            for turn in range(3):
                req.send(b"honest %d" % turn)
                assert rep.poll(BOUND_S * 1000), swarm.tally
                assert rep.recv() == b"honest %d" % turn
                rep.send(b"reply")
                assert req.poll(BOUND_S * 1000) and req.recv() == b"reply"
            assert swarm.tally.replies == 0 and swarm.tally.cut == 0, swarm.tally
        finally:
            swarm.stop()
    finally:
        context.destroy(0)


def held_under_heartbeats(script, timeout_ms, until, at_least_s=0.0):
    """The tally of one patient attacker running script against a REP that
    sends a PING every 100 ms and drops a peer silent for timeout_ms, once
    until(tally) holds and at_least_s have passed (bounded by BOUND_S)."""
    context = zmq.Context()
    try:
        rep = context.socket(zmq.REP)
        rep.setsockopt(zmq.LINGER, 0)
        rep.setsockopt(zmq.HEARTBEAT_IVL, 100)
        rep.setsockopt(zmq.HEARTBEAT_TIMEOUT, timeout_ms)
        port = rep.bind_to_random_port("tcp://127.0.0.1")
        swarm = attacks.Swarm(port, 1, script, reconnect_s=0.1).start()
        started = time.monotonic()
        while time.monotonic() - started < BOUND_S:
            if until(swarm.tally) and time.monotonic() - started >= at_least_s:
                break
            time.sleep(0.05)
        swarm.stop()
        return swarm.tally
    finally:
        context.destroy(0)


def test_an_attacker_at_a_frame_boundary_answers_pings_and_keeps_its_connection():
    # Twice the heartbeat timeout at least, so that an attacker that did
    # not answer would have been dropped; a timeout of seconds, so that a
    # busy machine that keeps the attackers' thread waiting is not taken
    # for an attacker that does not answer.
    tally = held_under_heartbeats(attacks.first_part_only(1000), 2000,
                                  lambda tally: tally.pongs >= 20, at_least_s=4)
    assert tally.pings >= 20 and tally.pongs == tally.pings, tally
    assert tally.connections == 1 and tally.cut == 0, tally


def test_an_attacker_cut_off_inside_a_frame_comes_back():
    # Inside a frame no PONG can go out: the server drops it, again and again.
    # On a busy machine a PING may come while the attacker is still at the
    # boundary after its opening, and is answered there; those after are not.
    tally = held_under_heartbeats(attacks.announce_and_trickle(100_000, 1000), 500,
                                  lambda tally: tally.cut >= 2 and tally.connections > tally.cut)
    assert tally.pings >= 1 and tally.pongs < tally.pings, tally
    assert tally.cut >= 2 and tally.connections >= tally.cut, tally


# ---- The attacks against the library's server ---------------------------


class PacedServer(EchoServer):
    """pelorin_paced_server on a port, measured from outside."""

    program = PACED_SERVER

    def __init__(self, processes, port, per_tick, second_port=None):
        super().__init__(processes, port,
                         arguments=[per_tick] + ([second_port] if second_port else []))

    def measure(self, name):
        # VmData counts what libzmq set aside and has not touched yet (an
        # announced frame), which VmRSS does not.
        assert self.alive(), f"the server ended during the attack: {self.ended_early()}"
        figures = {field: proc_status(self.pid, status) for field, status in
                   (("rss_kib", "VmRSS"), ("hwm_kib", "VmHWM"), ("data_kib", "VmData"))}
        figures["sockets"] = self.sockets()
        return figures

    def sockets(self):
        """How many sockets the server holds: its listeners and connections."""
        count = 0
        for descriptor in (Path("/proc") / str(self.pid) / "fd").iterdir():
            try:
                count += os.readlink(descriptor).startswith("socket:")
            except OSError:
                pass  # closed meanwhile
        return count

    def ended_early(self):
        out, _ = self.process.communicate(timeout=20)
        return f"status {self.process.returncode}, output: {out.decode(errors='replace')[-2000:]}"

    def end(self):
        if not self.alive():
            return False, f"ended early: {self.ended_early()}"
        self.process.send_signal(signal.SIGTERM)
        out, _ = self.process.communicate(timeout=20)
        text = out.decode(errors="replace")
        return self.process.returncode == 0 and "SERVED" in text, text


def unheld(attack):
    """Why this build cannot hold attack off, or empty."""
    return attack.known_hole or ("" if MENDED_INSIDE else attack.needs_patches)


@pytest.mark.parametrize("name", attacks.as_parameters(ATTACKS.values(), unheld))
def test_an_attack_on_a_server_port_leaves_the_server_to_its_clients(processes, figure, name):
    attack = ATTACKS[name]
    port = str(free_port())
    server = PacedServer(processes, port, attack.per_tick)
    outcome = attacks.run_attack(server, port, attack)
    grown = {key: outcome.during[key] - outcome.before[key] for key in ("rss_kib", "data_kib")}
    summary = outcome.summary("rss_kib")
    figure(f"attack ({'patched libzmq inside' if MENDED_INSIDE else 'system libzmq'}): {name}",
           f"{attack.what}; VmRSS +{grown['rss_kib']} kB, VmData +{grown['data_kib']} kB "
           f"(VmHWM {outcome.during['hwm_kib']} kB), {outcome.during['sockets']} sockets; {summary}")
    print(summary)
    assert outcome.stood_enough(), f"the attack did not stand: {outcome.stood()}; {outcome.tally}"
    assert outcome.clean_end, outcome.host_text
    assert outcome.early_served(), f"the client connected before was not served during: {summary}"
    assert len(outcome.served_after) == attacks.AFTER_REQUESTS and None not in \
        outcome.served_after, f"a new client was not served after: {summary}"
    if MENDED_INSIDE:
        assert grown["rss_kib"] <= ALLOWANCE_KIB, summary
        assert grown["data_kib"] <= ALLOWANCE_KIB, outcome.summary("data_kib")
        faults = outcome.newcomer_faults()
        assert not faults, f"{'; '.join(faults)}: {summary}"
        # Its listener, and at most its share of the connections.
        assert outcome.during["sockets"] <= 1 + attacks.SERVER_MAX_CONNECTIONS + CLOSING_SOCKETS, \
            f"the server held {outcome.during['sockets']} sockets: {summary}"
    else:
        faults = [fault for steady in outcome.steady for fault in steady.faults()]
        assert not faults, f"{'; '.join(faults)}: {summary}"


# Attacks on one server of a process that another one's clients must not
# feel: connections beyond the cap, and requests that hold a budget.
NEIGHBOUR_ATTACKS = ["idle connections", "bare TCP connections", "10 bytes of greeting",
                     "answered requests beyond the cap", "announced requests"]


@pytest.mark.skipif(not MENDED_INSIDE, reason="the system's libzmq has no cap or budget to share")
@pytest.mark.parametrize("name", NEIGHBOUR_ATTACKS)
def test_an_attack_on_one_server_leaves_another_server_of_the_process_to_its_clients(
        processes, figure, name):
    attack = ATTACKS[name]
    port, second_port = (str(number) for number in free_ports(2))
    server = PacedServer(processes, port, attack.per_tick, second_port)
    outcome = attacks.run_attack(server, port, attack, neighbour_port=second_port)
    grown = {key: outcome.during[key] - outcome.before[key] for key in ("rss_kib", "data_kib")}
    summary = outcome.summary("rss_kib")
    figure(f"attack on one of two servers: {name}",
           f"{attack.what}; VmRSS +{grown['rss_kib']} kB, VmData +{grown['data_kib']} kB, "
           f"{outcome.during['sockets']} sockets; {summary}")
    print(summary)
    assert outcome.stood_enough(), f"the attack did not stand: {outcome.stood()}; {outcome.tally}"
    assert outcome.clean_end, outcome.host_text
    assert outcome.neighbour_during[0] is not None, \
        f"the second server's newcomer was not served: {summary}"
    assert outcome.big_neighbour_during[0] is not None, \
        f"the second server's newcomer's 1 MiB request was not served: {summary}"
    assert grown["rss_kib"] <= ALLOWANCE_KIB, summary
    assert grown["data_kib"] <= ALLOWANCE_KIB, outcome.summary("data_kib")
    # Two listeners, and the process's connections.
    assert outcome.during["sockets"] <= 2 + attacks.MAX_CONNECTIONS + CLOSING_SOCKETS, \
        f"the process held {outcome.during['sockets']} sockets: {summary}"


# ---- Replies nobody reads -------------------------------------------------

# What the server may grow by under peers that leave its replies unread:
# the outbound budget, what libzmq and the allocator keep for 150
# connections, and the spread between runs.
UNREAD_ALLOWANCE_KIB = (attacks.OUTBOUND_BUDGET >> 10) + (24 << 10)


@pytest.mark.skipif(not MENDED_INSIDE, reason="the system's libzmq bounds what goes out in count "
                    "only: the attack grows the server by gigabytes")
def test_replies_nobody_reads_hold_the_server_to_the_outbound_budget(processes, figure):
    port = str(free_port())
    # Every waiting request answered in each tick, as PelorinEchoExpert does,
    # so that all that is asked is answered within seconds.
    server = PacedServer(processes, port, 100)
    outcome = attacks.run_unread_replies(server, port, "rss_kib")
    grown = {key: outcome.during[key] - outcome.before[key] for key in ("rss_kib", "data_kib")}
    summary = outcome.summary("rss_kib")
    figure("attack: replies nobody reads",
           f"VmRSS +{grown['rss_kib']} kB, VmData +{grown['data_kib']} kB (VmHWM "
           f"{outcome.during['hwm_kib']} kB, {outcome.before['hwm_kib']} kB before); {summary}")
    print(summary)
    faults = outcome.faults()
    assert not faults, f"{'; '.join(faults)}: {summary}"
    assert grown["rss_kib"] <= UNREAD_ALLOWANCE_KIB, summary
    assert outcome.during["hwm_kib"] - outcome.before["hwm_kib"] <= UNREAD_ALLOWANCE_KIB, summary


def test_a_client_that_reads_its_replies_gets_every_one_of_the_largest_size(processes, figure):
    port = str(free_port())
    server = PacedServer(processes, port, 1)
    context = zmq.Context()
    try:
        served = attacks.largest_replies_served(context, port, asks=8)
    finally:
        context.destroy(0)
    clean, text = server.end()
    figure("largest replies to a client that reads them",
           f"{attacks.MAX_REPLY_SIZE}-byte replies in {attacks.format_seconds(served)} s")
    assert len(served) == 8 and None not in served, f"served in {attacks.format_seconds(served)} s"
    assert clean, text


# ---- Hostile servers against the library's client -----------------------


def ask_natively(port, timeout_ms, response_size, requests):
    """pelorin_asking_client against port: its figures, once it has ended."""
    run = subprocess.run([str(ASKING_CLIENT), str(port), str(timeout_ms), str(response_size),
                          str(requests)], capture_output=True, timeout=300)
    text = run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
    assert run.returncode == 0 and "done" in text, f"the client ended with {run.returncode}: {text}"
    return {name: int(value) for name, value in re.findall(r"^figure (\S+) (-?\d+)$", text, re.M)}


REPLY_ATTACKS = {attack.name: attack for attack in attacks.reply_attack_table()}


@pytest.mark.parametrize("name", attacks.reply_parameters(
    REPLY_ATTACKS.values(), lambda attack: "" if MENDED_INSIDE else attack.needs_patches))
def test_a_hostile_server_costs_its_client_a_lost_reply_and_no_more(figure, name):
    attack = REPLY_ATTACKS[name]
    outcome = attacks.run_reply_attack(ask_natively, attack)
    build = "patched libzmq inside" if MENDED_INSIDE else "system libzmq"
    figure(f"reply attack ({build}): {name}", f"{attack.what}; {outcome.summary()}")
    print(outcome.summary())
    faults = outcome.faults()
    assert not faults, f"{'; '.join(faults)}: {outcome.summary()}"
