"""A server port of the DLL under the attacks of tests/support/attacks.py,
in the terminal stand-in under Wine, a fresh host for each attack. The host
serves as a timer-driven expert does (one request every 50 ms) and reports
how much it can still malloc in 16 MiB blocks (32-bit) and how much memory
it has committed (both bitnesses), before the attack and while it is in
place. A client connected before the attack must be served during it, a
new one with requests of the largest size after it, and the host must end
cleanly; a newcomer during the attack must be served where the attack
says so, and well-behaved clients that ask throughout some attacks in the
end. The connection attacks and one on the budget also run against one of
two servers of the host: the other one's newcomers must be served, and the
host stay within the same bounds.

Peers that ask for 1 MiB replies and never read them must leave the host
within the outbound budget, serving its other clients; a client that reads
its replies gets every one of PELORIN_MAX_REPLY_SIZE.

The stand-in's client then asks hostile native servers, which answer with
endless or huge replies; its call must end as a lost reply does and the
host's committed memory at its peak stay within a few times
PELORIN_MAX_REPLY_SIZE.

The attacks run at the sizes they were reported with (1,500 connections,
1.2 GB in one message); PELORIN_ATTACK_SCALE below 1 shrinks those of many
connections for a slow machine."""

import os

import pytest

import attacks
import winehost
from pelorin_testing import free_ports
from test_terminal_host import TERMINAL_HOST, ended_cleanly, figures, start_host

SCALE = float(os.environ.get("PELORIN_ATTACK_SCALE", "1"))
# The DLLs' C runtime is msvcrt, whose rand() names the host's peers.
ATTACKS = {attack.name: attack for attack in attacks.attack_table(SCALE, attacks.msvcrt_rand)}

# What an attack may cost the host: the library's inbound budget (32 MiB),
# what Wine and libzmq keep per open connection (up to the library's 1,024)
# and the spread between runs. The 32-bit terminal has about 1.8 GiB for
# everything; before the library's bounds an attack took well over 1 GiB.
ALLOWANCE_MIB = 128


class StandIn:
    """terminal_host.exe's attacked scenario on port, asked for its figures
    through files in its folder."""

    def __init__(self, processes, libraries, port, name, per_tick=1, second_port=None):
        self.folder = libraries
        self.name = name
        second = [second_port] if second_port else []
        self.program = start_host(processes, libraries, "attacked", port, "stop", per_tick,
                                  *second, name=name)
        # Wine starts slowly on a busy machine.
        self.program.wait_for_text("listening", 180)

    def errors(self):
        """What the host wrote to its standard error (libzmq's assertions)."""
        err = self.folder.parent / f"{self.name}.err"
        return err.read_text(errors="replace")[-2000:] if err.exists() else ""

    def measure(self, name):
        (self.folder / f"measure-{name}").touch()
        try:
            self.program.wait_for_text(f"measured {name}", 300)
        except AssertionError as error:
            raise AssertionError(f"{error}\nstandard error: {self.errors()}") from None
        prefix = name + "_"
        return {key[len(prefix):]: value for key, value in figures(self.program.text()).items()
                if key.startswith(prefix)}

    def end(self):
        (self.folder / "stop").touch()
        code = self.program.wait(180)
        return ended_cleanly(self.program, code), self.program.text() + self.errors()


@pytest.fixture
def libraries(tmp_path):
    assert TERMINAL_HOST.exists(), f"build the Windows tree first: {TERMINAL_HOST} is missing"
    return winehost.stage(tmp_path / "Libraries", winehost.DLL, TERMINAL_HOST)


@pytest.mark.parametrize("name", attacks.as_parameters(ATTACKS.values()))
def test_an_attack_on_a_server_port_leaves_the_host_its_memory_and_its_clients(
    processes, libraries, figure, name
):
    attack = ATTACKS[name]
    (port,) = free_ports(1)
    host = StandIn(processes, libraries, port, name="attacked", per_tick=attack.per_tick)
    outcome = attacks.run_attack(host, port, attack)
    key = "allocatable_mib" if winehost.BITS == 32 else "committed_private_kib"
    figure(f"attack: {name}", f"{attack.what}; {outcome.summary(key)}")
    if key != "committed_private_kib":
        figure(f"attack: {name}, committed", outcome.summary("committed_private_kib"))
    assert outcome.stood_enough(), f"the attack did not stand: {outcome.stood()}; {outcome.tally}"
    assert outcome.clean_end, outcome.host_text
    assert outcome.early_served(), \
        f"the client connected before was not served during: {outcome.summary(key)}"
    assert all(s is not None for s in outcome.served_after) and len(outcome.served_after) == \
        attacks.AFTER_REQUESTS, f"a new client was not served after: {outcome.summary(key)}"
    if winehost.BITS == 32:
        lost = outcome.before["allocatable_mib"] - outcome.during["allocatable_mib"]
        assert lost <= ALLOWANCE_MIB, outcome.summary(key)
    grown = outcome.during["committed_private_kib"] - outcome.before["committed_private_kib"]
    assert grown <= ALLOWANCE_MIB * 1024, outcome.summary("committed_private_kib")
    faults = outcome.newcomer_faults()
    assert not faults, f"{'; '.join(faults)}: {outcome.summary(key)}"


# As in tests/reliability/test_attacks.py: connections beyond the cap, and
# requests that hold a budget, on one server of two.
NEIGHBOUR_ATTACKS = ["idle connections", "bare TCP connections", "10 bytes of greeting",
                     "answered requests beyond the cap", "announced requests"]


@pytest.mark.parametrize("name", NEIGHBOUR_ATTACKS)
def test_an_attack_on_one_server_leaves_another_server_of_the_host_to_its_clients(
    processes, libraries, figure, name
):
    attack = ATTACKS[name]
    port, second_port = free_ports(2)
    host = StandIn(processes, libraries, port, name="attacked", per_tick=attack.per_tick,
                   second_port=second_port)
    outcome = attacks.run_attack(host, port, attack, neighbour_port=second_port)
    summary = outcome.summary("committed_private_kib")
    figure(f"attack on one of two servers: {name}", f"{attack.what}; {summary}")
    assert outcome.stood_enough(), f"the attack did not stand: {outcome.stood()}; {outcome.tally}"
    assert outcome.clean_end, outcome.host_text
    assert outcome.neighbour_during[0] is not None, \
        f"the second server's newcomer was not served: {summary}"
    assert outcome.big_neighbour_during[0] is not None, \
        f"the second server's newcomer's 1 MiB request was not served: {summary}"
    if winehost.BITS == 32:
        lost = outcome.before["allocatable_mib"] - outcome.during["allocatable_mib"]
        assert lost <= ALLOWANCE_MIB, outcome.summary("allocatable_mib")
    grown = outcome.during["committed_private_kib"] - outcome.before["committed_private_kib"]
    assert grown <= ALLOWANCE_MIB * 1024, summary


# ---- Replies nobody reads -------------------------------------------------

# As in tests/reliability/test_attacks.py: what the host may lose to peers
# that leave its replies unread, the outbound budget (40 MiB) and what Wine
# and libzmq keep for 150 connections. Before the bound, 150 such peers left
# the 32-bit host no 16 MiB block at all.
UNREAD_ALLOWANCE_MIB = (attacks.OUTBOUND_BUDGET >> 20) + 32


def test_replies_nobody_reads_leave_the_host_its_memory_and_its_clients(
    processes, libraries, figure
):
    (port,) = free_ports(1)
    # Every waiting request answered in each tick, as PelorinEchoExpert does.
    host = StandIn(processes, libraries, port, name="attacked", per_tick=100)
    outcome = attacks.run_unread_replies(host, port, "committed_private_kib")
    summary = outcome.summary("committed_private_kib")
    if winehost.BITS == 32:
        summary += "; " + outcome.summary("allocatable_mib")
    figure("attack: replies nobody reads", summary)
    faults = outcome.faults()
    assert not faults, f"{'; '.join(faults)}: {summary}"
    if winehost.BITS == 32:
        lost = outcome.before["allocatable_mib"] - outcome.during["allocatable_mib"]
        assert lost <= UNREAD_ALLOWANCE_MIB, summary
    grown = outcome.during["committed_private_kib"] - outcome.before["committed_private_kib"]
    assert grown <= UNREAD_ALLOWANCE_MIB * 1024, summary


def test_a_client_that_reads_its_replies_gets_every_one_of_the_largest_size(
    processes, libraries, figure
):
    (port,) = free_ports(1)
    host = StandIn(processes, libraries, port, name="attacked")
    context = attacks.zmq.Context()
    try:
        served = attacks.largest_replies_served(context, port, asks=8)
    finally:
        context.destroy(0)
    clean, text = host.end()
    figure("largest replies to a client that reads them",
           f"{attacks.MAX_REPLY_SIZE}-byte replies in {attacks.format_seconds(served)} s")
    assert len(served) == 8 and None not in served, f"served in {attacks.format_seconds(served)} s"
    assert clean, text


# ---- Hostile servers against the DLL's client ----------------------------

REPLY_ATTACKS = {attack.name: attack for attack in attacks.reply_attack_table()}


@pytest.mark.parametrize("name", attacks.reply_parameters(REPLY_ATTACKS.values()))
def test_a_hostile_server_costs_the_hosts_client_a_lost_reply_and_no_more(
    processes, libraries, figure, name
):
    attack = REPLY_ATTACKS[name]
    runs = []

    def ask(port, timeout_ms, response_size, requests):
        """The stand-in's asking client against port: its figures."""
        run_name = f"asking-{len(runs)}"
        host = start_host(processes, libraries, "asking", port, timeout_ms, response_size,
                          requests, name=run_name)
        runs.append(host)
        code = host.wait(300)
        err = libraries.parent / f"{run_name}.err"
        errors = err.read_text(errors="replace")[-2000:] if err.exists() else ""
        assert ended_cleanly(host, code), f"the host ended with {code}: {host.text()}{errors}"
        return figures(host.text())

    outcome = attacks.run_reply_attack(ask, attack)
    figure(f"reply attack: {name}", f"{attack.what}; committed_private_kib: {outcome.summary()}")
    faults = outcome.faults()
    assert not faults, f"{'; '.join(faults)}: {outcome.summary()}"
