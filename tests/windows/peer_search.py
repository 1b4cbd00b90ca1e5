"""A seeded random search for what a server's peers can do to the DLL in
the terminal stand-in under Wine, where libFuzzer cannot go and where
Windows' (and Wine's) own socket code answers.

A run hosts one server in terminal_host.exe's attacked scenario and plays
rounds against it. Each round draws from its seed waves of raw TCP peers
(the wire of tests/support/attacks.py): a bare connect, part of a
greeting, a whole handshake, a frame cut short, a request of many parts,
whole requests read or left unread, and garbage after a greeting; each
peer may pause between steps and leaves by a reset (SO_LINGER 0), a close,
a half-close, or stays until the round ends. A wave is one peer or a
burst of hundreds at once; peers that keep the I/O thread busy with
requests of 3,002 parts run beside them in some rounds, and a
well-behaved pyzmq client asks throughout. After each round the host must
be alive, serve the client connected before the run and a new one, and
hold its committed memory within the attack tests' allowance; at the end
it must end cleanly.

What a round plays depends only on its seed and number, so giving the
seed again replays the same peers in the same order (the interleaving of
their bytes is the machine's). A run that ends, freezes or fills the host
reports "seed S round R" and the command that replays it.

    PELORIN_WINDOWS_BITS=32 WINEPREFIX=... /usr/bin/python3 peer_search.py \\
        --seed 1 --rounds 8 [--minutes M] [--findings FILE]
"""

import argparse
import errno
import json
import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor, wait
from dataclasses import dataclass, field
from pathlib import Path

import zmq

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "support")]

import attacks  # noqa: E402
import winehost  # noqa: E402
from pelorin_testing import free_ports  # noqa: E402
from test_terminal_attacks import StandIn  # noqa: E402
from test_terminal_host import TERMINAL_HOST  # noqa: E402

# How long one round's waves are spread over, and how many peers act at
# once (the threads of the attack that first met the accept fault: 12).
ROUND_S = 6.0
WORKERS = 16
# A step that the server leaves waiting (a read of its reply, a send into
# a full window) gives up after this; the peer then leaves as drawn.
STEP_TIMEOUT_S = 2.0
# The longest pause a peer makes between two of its steps.
PAUSE_S = 0.3
BURSTS = (1, 1, 2, 5, 20, 50, 100, 200, 400)
BUSY_PARTS = 3002
# A new client after a round: tries of 3 s, each twice as long as the one
# before, for this long in all; a host that serves none in that time is
# taken as frozen.
SERVE_TRY_S = 3
SERVE_TIMEOUT_S = 60
# The client connected before the run, after each round.
EARLY_TIMEOUT_S = 30
CHECK_REQUEST = b"search check"
# The attack tests' allowance for what an attack may cost the host.
ALLOWANCE_KIB = 128 * 1024
# A round's peers that are still running this long after the round's end
# are a fault of the search, not of the host: reported as such.
ROUND_DRAIN_S = 120
# How long `wineserver -k0` may take to say whether the prefix has a server.
SERVER_QUERY_S = 30


# ---- What a peer does -----------------------------------------------------


@dataclass
class Plan:
    """One peer: what it sends (a list of steps), how it leaves, and where
    it connects from."""

    kind: str
    steps: list
    ending: str
    source: int


def _body(rng, least=0, most=2048):
    return bytes(rng.randrange(97, 123) for _ in range(rng.randint(least, most)))


def _cut(rng, data):
    """data cut short at a random byte (never whole)."""
    return data[:rng.randrange(0, len(data))] if len(data) > 1 else b""


def _many_parts(parts):
    body = (attacks.frame_header(1, more=True) + b"m") * (parts - 2) + attacks.frame_header(1) + b"m"
    return attacks.DELIMITER + body


# Each kind draws the steps of one peer: ("send", bytes), ("greeting", n)
# to read the first n bytes of the server's greeting, ("ready",) to read
# the server's greeting and READY, ("reply", body) to read and check
# the reply to a request of body, ("pause", seconds).
def _kind_bare(rng):
    return []


def _kind_greeting_part(rng):
    return [("send", attacks.OPENING[:rng.randint(1, len(attacks.OPENING) - 1)])]


def _kind_server_greeting(rng):
    """Left once the server has greeted it: its signature (10 bytes, all
    it sends before it knows the peer's version) or its whole greeting."""
    steps = [("send", attacks.SIGNATURE[:rng.randint(0, len(attacks.SIGNATURE))])]
    return steps + [("greeting", rng.choice((10, attacks.GREETING_SIZE)))]


def _kind_greeting(rng):
    return [("send", attacks.GREETING)] + ([("ready",)] if rng.random() < 0.5 else [])


def _kind_handshake(rng):
    return [("send", attacks.OPENING), ("ready",)]


def _kind_partial_frame(rng):
    size = rng.choice((10, 300, 70000, attacks.REQUEST_LIMIT, attacks.REQUEST_LIMIT + 1, 1 << 40))
    frame = attacks.DELIMITER + attacks.frame_header(size) + b"p" * min(size, 4096)
    return _kind_handshake(rng) + [("send", _cut(rng, frame))]


def _kind_many_parts(rng):
    data = _many_parts(rng.choice((3, 300, BUSY_PARTS)))
    return _kind_handshake(rng) + [("send", data if rng.random() < 0.5 else _cut(rng, data))]


def _kind_request(rng):
    """A well-behaved REQ's exchange, one or more, each reply read."""
    steps = _kind_handshake(rng)
    for _ in range(rng.randint(1, 3)):
        body = _body(rng, 1, 2048)
        steps += [("send", attacks.request(body + b"\x00")), ("reply", body)]
    return steps


def _kind_unread_requests(rng):
    steps = _kind_handshake(rng)
    return steps + [("send", attacks.request(_body(rng) + b"\x00")) for _ in range(rng.randint(1, 20))]


def _kind_garbage(rng):
    prefix = attacks.GREETING if rng.random() < 0.5 else b""
    return [("send", prefix + bytes(rng.randrange(256) for _ in range(rng.randint(1, 200))))]


KINDS = {
    "bare": (_kind_bare, 4),
    "greeting part": (_kind_greeting_part, 2),
    "greeting": (_kind_greeting, 1),
    "server's greeting": (_kind_server_greeting, 2),
    "handshake": (_kind_handshake, 2),
    "partial frame": (_kind_partial_frame, 2),
    "many parts": (_kind_many_parts, 2),
    "request": (_kind_request, 2),
    "unread requests": (_kind_unread_requests, 1),
    "garbage": (_kind_garbage, 1),
}
# "stay": held until the round ends, then closed or reset, half of them each.
ENDINGS = {"reset": 5, "close": 2, "half-close": 2, "stay": 1}


def _weighted(rng, table):
    names = list(table)
    return rng.choices(names, weights=[table[name] if isinstance(table[name], int)
                                       else table[name][1] for name in names])[0]


def draw_plan(rng, kind=None):
    kind = kind or _weighted(rng, KINDS)
    steps = []
    for step in KINDS[kind][0](rng):
        if rng.random() < 0.2:
            steps.append(("pause", rng.uniform(0, PAUSE_S)))
        steps.append(step)
    return Plan(kind, steps, _weighted(rng, ENDINGS), rng.randrange(250))


@dataclass
class Wave:
    at_s: float
    plans: list


@dataclass
class Round:
    waves: list
    busy_peers: int
    busy_ending: str


def round_rng(seed, number):
    # A string seed is hashed the same way in every Python 3 run.
    return random.Random(f"pelorin peer search {seed}/{number}")


def draw_round(seed, number):
    """What round number of seed plays: a function of both alone."""
    rng = round_rng(seed, number)
    waves = []
    for _ in range(rng.randint(2, 10)):
        count = rng.choice(BURSTS)
        # A burst is mostly of one kind, as an attacker's would be.
        kind = _weighted(rng, KINDS) if rng.random() < 0.7 else None
        waves.append(Wave(rng.uniform(0, ROUND_S), [draw_plan(rng, kind) for _ in range(count)]))
    waves.sort(key=lambda wave: wave.at_s)
    busy = rng.choice((0, 0, 1, 2, 2, 3))
    return Round(waves, busy, rng.choice(("reset", "close")))


# ---- Playing a peer ---------------------------------------------------------


@dataclass
class Tally:
    connections: int = 0
    refused: int = 0
    why_refused: dict = field(default_factory=dict)  # what connect met, by name
    resets: int = 0
    cut: int = 0  # the server ended the connection before the peer left
    replies: int = 0
    kinds: dict = field(default_factory=dict)
    wrong: list = field(default_factory=list)  # replies to another request
    errors: list = field(default_factory=list)  # faults of the search itself
    lock: threading.Lock = field(default_factory=threading.Lock)

    def add(self, name, count=1):
        with self.lock:
            setattr(self, name, getattr(self, name) + count)

    def refuse(self, error):
        name = "timed out" if isinstance(error, socket.timeout) else \
            errno.errorcode.get(error.errno, str(error.errno))
        with self.lock:
            self.refused += 1
            self.why_refused[name] = self.why_refused.get(name, 0) + 1

    def __str__(self):
        why = ", ".join(f"{count} {name}" for name, count in sorted(self.why_refused.items()))
        return (f"{self.connections} connections ({self.refused} not made{': ' + why if why else ''}"
                f"), {self.resets} reset, {self.cut} cut by the server, {self.replies} replies read")


class _Cut(Exception):
    """The server ended the connection."""


def _connect(port, source):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        # The port is chosen at connect, for the whole 4-tuple.
        sock.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24), 1)
    except OSError:
        pass
    sock.bind((f"127.0.0.{2 + source}", 0))
    sock.settimeout(STEP_TIMEOUT_S)
    sock.connect(("127.0.0.1", port))
    return sock


def _reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class _Frames:
    """The frames a ZMTP 3 server sends, after its greeting."""

    def __init__(self, sock):
        self.sock, self.buffer, self.skip = sock, bytearray(), attacks.GREETING_SIZE

    def _fill(self):
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return False
        except OSError:
            raise _Cut() from None
        if not data:
            raise _Cut()
        taken = min(self.skip, len(data))
        self.skip -= taken
        self.buffer += data[taken:]
        return True

    def next(self, deadline):
        """(flags, body) of the next frame; None when none came in time."""
        while time.monotonic() < deadline:
            buffer = self.buffer
            if len(buffer) >= 2:
                head = 9 if buffer[0] & attacks.FLAG_LONG else 2
                if len(buffer) >= head:
                    size = struct.unpack(">Q", buffer[1:9])[0] if head == 9 else buffer[1]
                    if len(buffer) >= head + size:
                        frame = buffer[0], bytes(buffer[head:head + size])
                        del buffer[:head + size]
                        return frame
            if not self._fill():
                return None
        return None

    def greeting(self, size):
        """Whether the first size bytes of the server's greeting came."""
        deadline = time.monotonic() + STEP_TIMEOUT_S
        while attacks.GREETING_SIZE - self.skip < size and time.monotonic() < deadline:
            if not self._fill():
                return False
        return attacks.GREETING_SIZE - self.skip >= size

    def ready(self):
        deadline = time.monotonic() + STEP_TIMEOUT_S
        while (frame := self.next(deadline)) is not None:
            flags, body = frame
            if flags & attacks.FLAG_COMMAND and body[:6] == b"\x05READY":
                return True
        return False

    def message(self):
        """The parts of the next message, commands skipped; None when it
        did not come in time."""
        deadline = time.monotonic() + STEP_TIMEOUT_S
        parts = []
        while (frame := self.next(deadline)) is not None:
            flags, body = frame
            if flags & attacks.FLAG_COMMAND:
                continue
            parts.append(body)
            if not flags & attacks.FLAG_MORE:
                return parts
        return None


def play(port, plan, tally, held):
    """One peer's plan against port, to its ending; a peer that stays goes
    into held, for the round to end."""
    try:
        sock = _connect(port, plan.source)
    except OSError as error:
        tally.refuse(error)
        return
    tally.add("connections")
    frames = _Frames(sock)
    ending = plan.ending
    try:
        for step in plan.steps:
            if step[0] == "send":
                sock.sendall(step[1])
            elif step[0] == "pause":
                time.sleep(step[1])
            elif step[0] == "greeting":
                if not frames.greeting(step[1]):
                    break
            elif step[0] == "ready":
                if not frames.ready():
                    break
            elif step[0] == "reply":
                parts = frames.message()
                if parts is None:
                    break
                tally.add("replies")
                # A REP's reply to a REQ is the delimiter, then the body.
                if parts != [b"", attacks.reply_for(step[1])]:
                    with tally.lock:
                        tally.wrong.append((plan.kind, parts[-1][:80]))
    except (_Cut, OSError):
        tally.add("cut")
        ending = "close"
    try:
        if ending == "stay":
            # Held by the round, so that a burst of peers that stay holds
            # its places at once rather than its workers.
            with tally.lock:
                held.append(sock)
            return
        if ending == "half-close":
            sock.shutdown(socket.SHUT_WR)
            frames.sock.settimeout(0.2)
            deadline = time.monotonic() + STEP_TIMEOUT_S
            while time.monotonic() < deadline and frames.next(deadline) is not None:
                pass
        if ending == "reset":
            tally.add("resets")
            _reset(sock)
        else:
            sock.close()
    except (_Cut, OSError):
        sock.close()


def keep_busy(port, ending, tally, round_over):
    """Requests of 3,002 parts, each from a new connection left at once
    (as ending says) while the I/O thread still reads it, until the round
    is over."""
    opening = attacks.OPENING + _many_parts(BUSY_PARTS)
    source = 0
    while not round_over.is_set():
        source = (source + 1) % 250
        try:
            sock = _connect(port, source)
        except OSError as error:
            tally.refuse(error)
            round_over.wait(0.05)
            continue
        tally.add("connections")
        try:
            sock.sendall(opening)
        except OSError:
            tally.add("cut")
        if ending == "reset":
            tally.add("resets")
            try:
                _reset(sock)
            except OSError:
                sock.close()
        else:
            sock.close()


def play_round(port, drawn, tally, host_alive):
    """Plays a drawn round against port; returns once every peer has left:
    the seconds into the round at which host_alive() first said no, or
    None. A host that ended ends the round."""
    round_over = threading.Event()
    started = time.monotonic()
    ended_at = None
    held = []

    def sleep_until(moment):
        nonlocal ended_at
        while ended_at is None and time.monotonic() < moment:
            if not host_alive():
                ended_at = time.monotonic() - started
                return
            time.sleep(min(0.05, max(0.0, moment - time.monotonic())))

    busy = [threading.Thread(target=keep_busy, args=(port, drawn.busy_ending, tally, round_over),
                             daemon=True) for _ in range(drawn.busy_peers)]
    for thread in busy:
        thread.start()
    futures = []
    with ThreadPoolExecutor(WORKERS) as pool:
        for wave in drawn.waves:
            sleep_until(started + wave.at_s)
            if ended_at is not None:
                break
            for plan in wave.plans:
                with tally.lock:
                    tally.kinds[plan.kind] = tally.kinds.get(plan.kind, 0) + 1
                futures.append(pool.submit(play, port, plan, tally, held))
        sleep_until(started + ROUND_S)
        round_over.set()
        for future in futures:
            if ended_at is not None:
                future.cancel()
        _, pending = wait(futures, ROUND_DRAIN_S)
        for future in futures:
            if future.done() and not future.cancelled() and future.exception() is not None:
                tally.errors.append(repr(future.exception()))
        if pending:
            tally.errors.append(f"{len(pending)} peers still running {ROUND_DRAIN_S} s after the round")
    with tally.lock:
        staying, held[:] = list(held), []
    for number, sock in enumerate(staying):
        try:
            if number % 2:
                tally.add("resets")
                _reset(sock)
            else:
                sock.close()
        except OSError:
            sock.close()
    for thread in busy:
        thread.join(ROUND_DRAIN_S)
        if thread.is_alive():
            tally.errors.append("a busy peer still running after the round")
    if ended_at is None and not host_alive():
        ended_at = time.monotonic() - started
    return ended_at


# ---- A run against a host -----------------------------------------------


def wine_server_running():
    """Whether the run's Wine prefix has a server: True, False, or None
    when the question got no answer. A host under a Wine server that ended
    still runs, but every socket it had lives in that server: what the
    peers see then is Wine's fault, not the DLL's. Wine's server ends on
    its own assertions (it exits, with code 1); one that hangs still counts
    as running."""
    try:
        # Signal 0 to the holder of the prefix's server lock: 0 when one
        # holds it, 1 when none does.
        code = subprocess.run(["wineserver", "-k0"], env=winehost.wine_environment(),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=SERVER_QUERY_S).returncode
    except (OSError, RuntimeError, subprocess.TimeoutExpired):
        return None
    return {0: True, 1: False}.get(code)


def wine_log_tail(lines=3):
    """The last lines of the run's Wine log (PELORIN_WINE_LOG, where the
    tiers send what Wine's server says, its assertions among it), or
    nothing."""
    try:
        text = Path(os.environ["PELORIN_WINE_LOG"]).read_text(errors="replace")
    except (KeyError, OSError):
        return ""
    tail = [line for line in text.splitlines() if line.strip()][-lines:]
    return f"; the Wine log ends: {' | '.join(tail)}" if tail else ""


def wine_server_note():
    """What a finding adds about Wine's server: nothing while it runs."""
    running = wine_server_running()
    if running is False:
        return ("; Wine's server has ended (the prefix has none): a fault of Wine, not of the DLL"
                + wine_log_tail())
    if running is None:
        return "; whether Wine's server still runs is unknown"
    return ""


@dataclass
class Finding:
    seed: int
    round: int
    what: str
    detail: str = ""
    seconds_into_run: float = 0.0  # since the search began on its host

    def __str__(self):
        return f"seed {self.seed} round {self.round}: {self.what}" + \
            (f"\n{self.detail}" if self.detail else "")


@dataclass
class RunResult:
    seed: int
    rounds: int = 0
    seconds: float = 0.0
    findings: list = field(default_factory=list)
    tallies: list = field(default_factory=list)  # one Tally per round
    # Rounds after which the client that asked throughout went unserved
    # for a while, but the host then served a new client: a machine that
    # stalls every process on it for seconds looks the same, so they are
    # reported, with their seeds, and fail nothing.
    stalls: list = field(default_factory=list)
    committed_kib: list = field(default_factory=list)


def search(host, port, seed, rounds, deadline=None, log=print):
    """rounds rounds of seed against host (started, serving port; see
    test_terminal_attacks.StandIn), ended cleanly at the end: a RunResult,
    whose findings say what ended, froze or filled the host, at which
    round. Stops at the first finding, and before any round after the
    first that would start after deadline (time.monotonic())."""
    result = RunResult(seed)
    started = time.monotonic()
    context = zmq.Context()
    ended = False
    try:
        start = host.measure("search0")["committed_private_kib"]
        early = attacks.client(context, port)
        if attacks.timed_exchange(early, CHECK_REQUEST, attacks.BEFORE_TIMEOUT_S) is None:
            result.findings.append(Finding(seed, 0, "the host did not serve before the first round"
                                           + wine_server_note()))
            return result
        for number in range(1, rounds + 1):
            if number > 1 and deadline is not None and time.monotonic() >= deadline:
                break
            drawn = draw_round(seed, number)
            tally = Tally()
            steady = attacks.SteadyClient(context, port, attacks.STEADY_PAUSES_S[0]).start()
            round_started = time.monotonic()
            ended_at = play_round(port, drawn, tally, lambda: host.program.popen.poll() is None)
            steady.stop()
            result.rounds = number
            result.tallies.append(tally)
            finding, stall, early, committed = check_round(host, port, context, early, steady,
                                                           tally, start)
            if finding is None and tally.errors:
                finding = f"the search itself failed: {tally.errors[:3]}"
            if finding is not None:
                if ended_at is not None:
                    finding += f", {ended_at:.1f} s into the round"
                finding += wine_server_note()
            peers = sum(len(wave.plans) for wave in drawn.waves)
            log(f"seed {seed} round {number}: {peers} peers in {len(drawn.waves)} waves, "
                f"{drawn.busy_peers} busy; {time.monotonic() - round_started:.1f} s; {tally}; "
                f"committed {committed} KiB; "
                f"{'FOUND ' + finding if finding else 'STALL ' + stall if stall else 'host well'}")
            if stall and not finding:
                result.stalls.append(Finding(seed, number, stall, "", time.monotonic() - started))
            if finding is not None:
                result.findings.append(Finding(seed, number, finding, host.errors(),
                                               time.monotonic() - started))
                return result
            result.committed_kib.append(committed)
        early.close(0)
        clean, text = host.end()
        ended = True
        if not clean:
            result.findings.append(Finding(seed, result.rounds,
                                           "the host did not end cleanly" + wine_server_note(),
                                           text[-2000:]))
        return result
    except AssertionError as error:
        # The host's own waits (its measurements, its end) failed.
        result.findings.append(Finding(seed, result.rounds + (0 if ended else 1),
                                       f"the host stopped answering: {error}"[:2000]
                                       + wine_server_note(), host.errors()))
        return result
    finally:
        result.seconds = time.monotonic() - started
        context.destroy(0)


def check_round(host, port, context, early, steady, tally, start_kib):
    """What is wrong with the host after a round, as a sentence (None if
    nothing is); a stall (see RunResult.stalls), or None; the client
    connected before (a new one if it lost its reply) and the host's
    committed memory (None when not measured). A host that lives is asked
    by a new client whatever else went wrong, so that a finding says
    whether it still serves."""
    if host.program.popen.poll() is not None:
        return f"the host ended (exit code {host.program.popen.returncode})", None, early, None
    faults = []
    if tally.wrong:
        faults.append(f"a peer got a reply to another request: {tally.wrong[:3]}")
    unserved = steady.faults()
    seconds, attempts = attacks.exchange_rebuilding(context, port, CHECK_REQUEST, SERVE_TRY_S,
                                                    SERVE_TIMEOUT_S, growing=True)
    if seconds is None:
        ended = "" if host.program.popen.poll() is None else "; the host ended"
        if not ended and tally.why_refused.get("ECONNREFUSED"):
            # Under Wine the listening socket lives in Wine's server: a
            # server that ended (its assertion goes to the standard error
            # of the program that started it) leaves the host running
            # without it.
            ended = "; connections refused while the host lives: its listening socket is gone"
        faults += unserved
        faults.append(f"a new client was not served within {SERVE_TIMEOUT_S} s ({attempts} tries)"
                      f"{ended}")
        return "; ".join(faults), None, early, None
    served = f"a new client was served after {seconds:.1f} s ({attempts} tries)"
    # A client that did not end, or failed, is a fault of the search.
    faults += [fault for fault in unserved if "not served in the end" not in fault]
    stall = "; ".join([fault for fault in unserved if "not served in the end" in fault] + [served]) \
        if unserved else None
    if attacks.timed_exchange(early, CHECK_REQUEST, EARLY_TIMEOUT_S) is None:
        early.close(0)
        early = attacks.client(context, port)
        faults.append(f"the client connected before was not served within {EARLY_TIMEOUT_S} s")
    committed = host.measure(f"search{int(time.monotonic() * 1000)}")["committed_private_kib"]
    if committed - start_kib > ALLOWANCE_KIB:
        faults.append(f"the host's committed memory grew by {committed - start_kib} KiB")
    if faults:
        faults.append(served)
    return "; ".join(faults) or None, stall, early, committed


def replay_command(bits, seed, rounds):
    return (f"PELORIN_WINDOWS_BITS={bits} /usr/bin/python3 tests/windows/peer_search.py "
            f"--seed {seed} --rounds {rounds}")


def run_seed(folder, seed, rounds, deadline=None, log=print):
    """seed's rounds against a host of its own, started in folder; the
    host's start is no part of the RunResult's seconds."""
    libraries = winehost.stage(folder / "Libraries", winehost.DLL, TERMINAL_HOST)
    processes = winehost.Processes(folder)
    try:
        (port,) = free_ports(1)
        # Whether the expert answers one request a tick or a hundred.
        host = StandIn(processes, libraries, port, name="searched",
                       per_tick=round_rng(seed, 0).choice((1, 100)))
        return search(host, port, seed, rounds, deadline, log)
    finally:
        processes.end_all()


def search_seeds(folder, first_seed, rounds, minutes, keep_going=False, log=print):
    """first_seed alone, or with minutes, it and the seeds after it until
    that long has passed (the round under way finishes, and its host ends):
    the RunResults. Stops at the first finding unless keep_going."""
    deadline = time.monotonic() + minutes * 60 if minutes else None
    results = []
    seed = first_seed
    while True:
        result = run_seed(folder / f"seed-{seed}", seed, rounds, deadline, log)
        results.append(result)
        log(f"seed {seed}: {result.rounds} rounds in {result.seconds:.0f} s, "
            f"{len(result.findings)} findings, {len(result.stalls)} stalls")
        for finding in result.findings:
            log(f"FOUND {finding}\nreplay: {replay_command(winehost.BITS, seed, finding.round)}")
        seed += 1
        if deadline is None or time.monotonic() >= deadline or \
                (result.findings and not keep_going):
            return results


# ---- From the command line ------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=1, help="the first seed")
    parser.add_argument("--rounds", type=int, default=8, help="rounds per seed")
    parser.add_argument("--minutes", type=float, default=0,
                        help="go on with the next seeds for this long (0: the one seed)")
    parser.add_argument("--findings", type=Path, help="append findings to this file, one JSON a line")
    parser.add_argument("--keep-going", action="store_true", help="search on after a finding")
    parser.add_argument("--folder", type=Path, default=None,
                        help="where the hosts' files go (default: a new temporary folder)")
    options = parser.parse_args()
    folder = options.folder or Path(tempfile.mkdtemp(prefix="peer-search-"))

    def log(line):
        print(time.strftime("%H:%M:%S ", time.gmtime()) + line, flush=True)

    results = search_seeds(folder, options.seed, options.rounds, options.minutes,
                           options.keep_going, log)
    findings = [finding for result in results for finding in result.findings]
    stalls = [stall for result in results for stall in result.stalls]
    if options.findings:
        with open(options.findings, "a") as out:
            for finding in findings + stalls:
                out.write(json.dumps({"bits": winehost.BITS, "seed": finding.seed,
                                      "stall": finding in stalls,
                                      "round": finding.round, "what": finding.what,
                                      "detail": finding.detail[-600:],
                                      "seconds_into_run": round(finding.seconds_into_run, 1)})
                          + "\n")
    searched = sum(result.seconds for result in results)
    rounds = sum(result.rounds for result in results)
    log(f"searched {searched:.0f} s, {rounds} rounds, seeds {options.seed} to "
        f"{results[-1].seed}, {len(findings)} findings, {len(stalls)} stalls")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
