"""Attackers of a server port and hostile servers of a client, shared by
the Wine tests (tests/windows) and the native ones (tests/reliability), and
the one way an attack is run and judged against a host.

Every attacker opens its connection with the very bytes a libzmq 4.3 REQ
socket sends (ZMTP 3.1 greeting and READY with Socket-Type REQ and an
empty Identity), or, for the old unversioned protocol (ZMTP 1.0), with an
anonymous identity frame; those that name themselves send a DEALER's READY
with an Identity, or an identity frame of their own. It answers the
server's heartbeats (PING with PONG) wherever a frame boundary lets it,
and it is patient: cut off, it connects again and starts over. All
attackers of an attack run in one thread over one selector, so thousands
of connections cost one thread. Traffic goes to loopback only; the
attackers spread over source addresses 127.0.0.2 and up, as attackers
from many machines would.

How fast a machine makes connections decides nothing: an attack is waited
for while it makes headway, and one that stood with fewer attackers than
it has is judged by what it made, which its summary says.
"""

import errno
import re
import selectors
import socket
import struct
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest
import zmq

HEADER = Path(__file__).resolve().parents[2] / "library/Pelorin.h"


def header_constant(name):
    """A number the library's header defines."""
    found = re.search(rf"^#define {name} (\d+)$", HEADER.read_text(), re.M)
    assert found, f"{name} is not defined in {HEADER.name}"
    return int(found.group(1))


REQUEST_LIMIT = header_constant("PELORIN_MAX_REQUEST_SIZE")
MAX_CONNECTIONS = header_constant("PELORIN_MAX_CONNECTIONS")
SERVER_MAX_CONNECTIONS = header_constant("PELORIN_SERVER_MAX_CONNECTIONS")
MAX_REPLY_SIZE = header_constant("PELORIN_MAX_REPLY_SIZE")
MIB = 1 << 20

# ---- ZMTP 3.1, as libzmq's REQ writes it --------------------------------

# The signature's eight middle bytes are what a ZMTP 1.0 peer would read as
# an identity frame's length: libzmq puts 1 there (no identity, its flags).
SIGNATURE = b"\xff" + struct.pack(">Q", 1) + b"\x7f"
GREETING = SIGNATURE + bytes([3, 1]) + b"NULL".ljust(20, b"\x00") + b"\x00" + bytes(31)
GREETING_SIZE = 64
FLAG_MORE, FLAG_LONG, FLAG_COMMAND = 0x01, 0x02, 0x04


def frame_header(size, more=False, command=False):
    flags = (FLAG_MORE if more else 0) | (FLAG_COMMAND if command else 0)
    if size > 255:
        return bytes([flags | FLAG_LONG]) + struct.pack(">Q", size)
    return bytes([flags, size])


def command(name, body=b""):
    payload = bytes([len(name)]) + name + body
    return frame_header(len(payload), command=True) + payload


def zmtp_property(name, value):
    return bytes([len(name)]) + name + struct.pack(">I", len(value)) + value


READY_REQ = command(b"READY", zmtp_property(b"Socket-Type", b"REQ") + zmtp_property(b"Identity", b""))
OPENING = GREETING + READY_REQ


# A REQ's request is the empty delimiter, then the body.
DELIMITER = frame_header(0, more=True)


def request(body):
    return DELIMITER + frame_header(len(body)) + body


# ---- ZMTP 1.0, the unversioned protocol ---------------------------------

# A frame's length counts its flags byte; the peer's identity comes first.
def v1_frame_header(size, more=False):
    length = size + 1
    flags = bytes([FLAG_MORE if more else 0])
    if length < 255:
        return bytes([length]) + flags
    return b"\xff" + struct.pack(">Q", length) + flags


V1_OPENING = v1_frame_header(0)  # an anonymous identity
V1_DELIMITER = v1_frame_header(0, more=True)


class Protocol:
    """The writers of one protocol version: opening, delimiter, frame."""

    def __init__(self, name, opening, delimiter, header, greeting_size):
        self.name, self.opening, self.delimiter = name, opening, delimiter
        self.header, self.greeting_size = header, greeting_size

    def request(self, body):
        return self.delimiter + self.header(len(body)) + body


ZMTP3 = Protocol("ZMTP 3.1", OPENING, DELIMITER, frame_header, GREETING_SIZE)
# The server's greeting to a ZMTP 1.0 peer is no greeting: nothing to skip.
ZMTP1 = Protocol("ZMTP 1.0", V1_OPENING, V1_DELIMITER, v1_frame_header, 0)


# ---- What a peer sends: scripts ----------------------------------------
#
# A script is a function of the protocol and the peer's index returning an
# iterator of (bytes, ends_on_a_frame_boundary), or of Pause: the peer then
# sends nothing for that long. A PONG can go out only between chunks
# that end on a boundary; a script ending inside a frame can answer no
# heartbeat once it has sent all. Each connection of a peer calls its
# script anew.


@dataclass
class Pause:
    seconds: float


def silent():
    """A bare TCP connection: nothing sent, not even a greeting."""

    def script(protocol, index):
        return iter(())

    return script


def greeting_part(size):
    """The first size bytes of a greeting, and nothing after them."""

    def script(protocol, index):
        yield protocol.opening[:size], False

    return script


def handshake_only():
    """A REQ that connects, completes its handshake and sends nothing more."""

    def script(protocol, index):
        yield protocol.opening, True

    return script


def announce_and_trickle(size, sent):
    """A request announcing size bytes, of which only sent arrive."""

    def script(protocol, index):
        yield protocol.opening, True
        yield protocol.delimiter + protocol.header(size) + b"r" * sent, False

    return script


def announce_command(size, sent, before_ready=False):
    """A command frame announcing size bytes, of which only sent arrive:
    an unknown command after the handshake, or (before_ready) the READY
    itself, whose properties may be long."""

    def script(protocol, index):
        if before_ready:
            body = b"\x05READY" + zmtp_property(b"Socket-Type", b"REQ") + b"\x08X-Filler"
            body += struct.pack(">I", size - len(body) - 4)
            yield GREETING + frame_header(size, command=True) + body + b"f" * (sent - len(body)), False
            return
        yield protocol.opening, True
        yield frame_header(size, command=True) + b"\x07X-Large" + b"c" * (sent - 8), False

    return script


def announce_and_stall(size, pause_s, least):
    """A request announcing size bytes that arrive one every pause_s
    seconds; once cut, the peer comes back announcing half as much as the
    time before, down to least bytes."""
    comebacks = {}

    def script(protocol, index):
        announced = max(least, size >> comebacks.get(index, 0))
        comebacks[index] = comebacks.get(index, 0) + 1
        yield protocol.opening, True
        yield protocol.delimiter + protocol.header(announced), False
        for _ in range(announced):
            yield Pause(pause_s)
            yield b"r", False

    return script


def first_part_only(size):
    """One whole part of size bytes flagged "more", and nothing after it."""

    def script(protocol, index):
        yield protocol.opening, True
        yield protocol.delimiter + protocol.header(size, more=True) + b"p" * size, True

    return script


def inside_a_request(pause_s=None, size=0, parts=0, request_s=None):
    """A REQ inside a request that never comes: its delimiter (an empty
    part flagged "more"), then with size a part announcing size bytes that
    come one every pause_s, or else parts empty parts flagged "more", one
    every pause_s; with request_s, each request ends (an empty last part)
    once it has lasted that long, and the next begins at once. Without
    pause_s, nothing after the delimiter."""

    def script(protocol, index):
        yield protocol.opening, True
        if pause_s is None:
            yield protocol.delimiter, True
            return
        if size:
            yield protocol.delimiter + protocol.header(size), False
            for _ in range(size):
                yield Pause(pause_s)
                yield b"r", False
            return
        per_request = int(request_s / pause_s) if request_s else parts
        left = parts
        while left > 0:
            yield protocol.delimiter, True
            for _ in range(min(per_request, left)):
                yield Pause(pause_s)
                yield protocol.header(0, more=True), True
            left -= per_request
            if request_s:
                yield protocol.header(0), True

    return script


def undelimited_request(size=1, pause_s=None, requests=1):
    """A REQ whose requests lack the empty delimiter a REQ puts first: a
    single part of size bytes each, which a REP drops unread; with
    pause_s, requests of them, one every pause_s, and nothing after the
    last."""

    def script(protocol, index):
        yield protocol.opening, True
        for number in range(requests):
            if number and pause_s is not None:
                yield Pause(pause_s)
            yield protocol.header(size) + b"u" * size, True

    return script


def endless_message(part_size, parts):
    """A request that never ends: parts parts of part_size bytes, each
    flagged "more", sent in chunks of about a MiB."""

    def script(protocol, index):
        yield protocol.opening, True
        yield protocol.delimiter, True
        part = protocol.header(part_size, more=True) + b"e" * part_size
        per_chunk = max(1, MIB // len(part))
        left = parts
        while left > 0:
            count = min(per_chunk, left)
            yield part * count, True
            left -= count

    return script


def whole_requests(size, count):
    """count whole requests of size bytes, one after another, at once."""

    def script(protocol, index):
        yield protocol.opening, True
        one = protocol.request(b"w" * size)
        for _ in range(count):
            yield one, True

    return script


def many_parts(parts):
    """One request of parts parts on the wire, the delimiter and parts - 1
    one-byte parts after it (all but the last flagged "more"), sent at once:
    with leave set, its peer is gone while the server reads it."""

    def script(protocol, index):
        yield protocol.opening, True
        body = (protocol.header(1, more=True) + b"m") * (parts - 2) + protocol.header(1) + b"m"
        yield protocol.delimiter + body, True

    return script


def v1_named(size):
    """A ZMTP 1.0 peer whose identity frame (its first) is size bytes, its
    own, then nothing: the server keeps the name as long as the connection."""

    def script(protocol, index):
        name = struct.pack(">I", index) + b"n" * (size - 4)
        yield v1_frame_header(size) + name, True

    return script


# ---- Routing ids a REP socket hands out ---------------------------------
#
# libzmq names an anonymous peer (a REQ's empty Identity) 0x00 and a 32-bit
# big-endian counter; the counter of each ROUTER-like socket starts at
# rand() | rand() << 31 of the C runtime, which libzmq never seeds. The
# first server socket of a host therefore names its first anonymous peer
# the same in every run, and later ones count up from there.


def glibc_rand():
    """The values of glibc's rand() never seeded (srand(1)): its additive
    generator of 34 words, warmed up by 310 draws."""
    state = [1]
    for i in range(1, 31):
        state.append((16807 * state[i - 1]) % 2147483647)
    for i in range(31, 34):
        state.append(state[i - 31])
    for i in range(34, 344):
        state.append((state[i - 31] + state[i - 3]) & 0xFFFFFFFF)
    while True:
        state.append((state[-31] + state[-3]) & 0xFFFFFFFF)
        del state[0]
        yield state[-1] >> 1


def msvcrt_rand():
    """The values of msvcrt's rand() never seeded: its linear congruence,
    kept per thread (the thread that makes the server)."""
    seed = 1
    while True:
        seed = (seed * 214013 + 2531011) & 0xFFFFFFFF
        yield (seed >> 16) & 0x7FFF


def first_routing_counter(rand):
    """The counter a process's first server socket starts at, given the
    values of the C runtime's rand()."""
    values = rand()
    low, high = next(values), next(values)
    return (low | (high << 31)) & 0xFFFFFFFF


def anonymous_routing_id(counter):
    return b"\x00" + struct.pack(">I", counter & 0xFFFFFFFF)


def dealer_named(first_counter):
    """A DEALER (ZMTP 3.1 READY with Socket-Type DEALER) whose Identity is
    the routing id the server's counter gives its anonymous peer number
    first_counter + index, then nothing."""

    def script(protocol, index):
        name = anonymous_routing_id(first_counter + index)
        ready = command(b"READY", zmtp_property(b"Socket-Type", b"DEALER") +
                        zmtp_property(b"Identity", name))
        yield GREETING + ready, True

    return script


# ---- The swarm: every attacker of an attack, on one thread --------------


@dataclass
class Tally:
    connections: int = 0  # connections established
    refused: int = 0  # connection attempts that failed at once
    cut: int = 0  # established connections the server ended
    left: int = 0  # connections the attackers ended themselves (leave)
    completed: int = 0  # scripts sent to their end
    bytes_sent: int = 0
    pings: int = 0
    pongs: int = 0
    replies: int = 0  # message frames the server sent (its answers)

    def __str__(self):
        return (f"{self.connections} connections ({self.refused} refused, {self.cut} cut), "
                f"{self.left} left, {self.completed} scripts completed, "
                f"{self.bytes_sent / 1e6:.1f} MB sent, "
                f"{self.pings} pings, {self.pongs} pongs, {self.replies} replies")


class Peer:
    """One attacker: a connection, its script, and what the server says."""

    def __init__(self, swarm, index, script, protocol):
        self.swarm, self.index, self.script, self.protocol = swarm, index, script, protocol
        self.sock = None
        self.attempts = 0
        self.done_once = False
        self.cut_once = False
        self.made_once = False  # whether a connection of it was ever established
        self.held_once = False  # whether it ever reached a pause of its script
        self.reconnect_at = 0.0
        self.paused_until = None

    @property
    def settled(self):
        """Whether the peer has sent its script once, reached a pause in
        it (from then on it holds what it sent), or been cut trying."""
        return self.done_once or self.cut_once or self.held_once

    def connect(self):
        self.attempts += 1
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            # The port is chosen at connect, for the whole 4-tuple.
            sock.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24), 1)
        except OSError:
            pass
        sock.bind((f"127.0.0.{2 + self.index % 250}", 0))
        self.sock = sock
        self.chunks = self.script(self.protocol, self.index)
        self.out = memoryview(b"")
        self.boundary = True
        self.inbound = bytearray()
        self.skip = self.protocol.greeting_size
        self.pending_pongs = []
        # Whether the server's READY (ZMTP 1.0: its first bytes) came: a
        # REQ sends no message before, and libzmq drops a peer that does.
        self.handshaken = False
        self.opening_sent = False
        self.established = False
        self.exhausted = False
        self.leaving = False
        error = sock.connect_ex(("127.0.0.1", self.swarm.port))
        if error not in (0, errno.EINPROGRESS):
            self.fail(refused=True)
            return
        self.swarm.selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE, self)

    def fail(self, refused=False):
        tally = self.swarm.tally
        if self.leaving:
            tally.left += 1
        elif refused or not self.established:
            tally.refused += 1
        else:
            tally.cut += 1
        self.cut_once = True
        self.close()
        if self.swarm.patient and not self.swarm.stopping.is_set():
            self.reconnect_at = time.monotonic() + self.swarm.reconnect_s
            self.swarm.waiting.append(self)

    def close(self):
        self.paused_until = None
        self.swarm.pausing.discard(self)
        if self.sock is not None:
            try:
                self.swarm.selector.unregister(self.sock)
            except (KeyError, ValueError):
                pass
            self.sock.close()
            self.sock = None

    def on_event(self, mask):
        if not self.established:
            error = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if error:
                self.fail(refused=True)
                return
            self.established = True
            self.made_once = True
            self.swarm.tally.connections += 1
        if mask & selectors.EVENT_READ and not self.read():
            return
        if self.sock is not None:
            self.write()

    def read(self):
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return True
        except OSError:
            self.fail()
            return False
        if not data:
            self.fail()
            return False
        self.parse(data)
        return True

    def parse(self, data):
        """Finds READY, PINGs and replies in what a ZMTP 3 server sends."""
        if self.protocol is not ZMTP3:
            self.handshaken = True
            return
        if self.skip:
            taken = min(self.skip, len(data))
            self.skip -= taken
            data = data[taken:]
        self.inbound += data
        buffer = self.inbound
        while len(buffer) >= 2:
            flags = buffer[0]
            head = 9 if flags & FLAG_LONG else 2
            if len(buffer) < head:
                break
            size = struct.unpack(">Q", buffer[1:9])[0] if flags & FLAG_LONG else buffer[1]
            if len(buffer) < head + size:
                break
            body = bytes(buffer[head:head + size])
            del buffer[:head + size]
            if flags & FLAG_COMMAND:
                if body[:6] == b"\x05READY":
                    self.handshaken = True
                elif body[:5] == b"\x04PING":
                    self.swarm.tally.pings += 1
                    # PONG carries back the PING's context (after its TTL).
                    self.pending_pongs.append(command(b"PONG", body[7:]))
            elif size > 0 and not flags & FLAG_MORE:
                self.swarm.tally.replies += 1

    def write(self):
        tally = self.swarm.tally
        while True:
            if not self.out:
                if self.boundary and self.pending_pongs:
                    self.out = memoryview(self.pending_pongs.pop(0))
                    tally.pongs += 1
                    continue
                # A REQ sends no message before the server's READY; a peer
                # that stopped inside its opening waits for nothing.
                if self.exhausted or (self.opening_sent and self.boundary and not self.handshaken):
                    # Nothing to send now: wait for the server.
                    self.swarm.selector.modify(self.sock, selectors.EVENT_READ, self)
                    return
                chunk = next(self.chunks, None)
                if isinstance(chunk, Pause):
                    self.held_once = True
                    self.paused_until = time.monotonic() + chunk.seconds
                    self.swarm.pausing.add(self)
                    self.swarm.selector.modify(self.sock, selectors.EVENT_READ, self)
                    return
                if chunk is None:
                    self.exhausted = True
                    if not self.done_once:
                        self.done_once = True
                        tally.completed += 1
                    if self.swarm.leave:
                        # Gone once all is sent: the end of the stream
                        # follows the data, and the server's end of it
                        # closes the connection (then: again, if patient).
                        self.leaving = True
                        try:
                            self.sock.shutdown(socket.SHUT_WR)
                        except OSError:
                            self.fail()
                            return
                    continue
                data, self.boundary = chunk
                self.out = memoryview(data)
                self.opening_sent = True
            try:
                sent = self.sock.send(self.out)
            except BlockingIOError:
                self.swarm.selector.modify(self.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, self)
                return
            except OSError:
                self.fail()
                return
            tally.bytes_sent += sent
            self.out = self.out[sent:]
            if self.out:
                self.swarm.selector.modify(self.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, self)
                return

    def wake_writer(self):
        """Writing again once the handshake is done, or a PONG waits at a
        boundary of a peer that had nothing left to send."""
        if self.sock is None or self.out or self.paused_until is not None:
            return
        waits_for_handshake = self.opening_sent and not self.exhausted
        if (waits_for_handshake and self.handshaken) or (self.boundary and self.pending_pongs):
            self.swarm.selector.modify(self.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, self)


class Swarm:
    """count attackers running script on port, a share of them (every
    v1_every-th) speaking ZMTP 1.0, each going once it has sent all when
    leave is set; started by start(), ended by stop()."""

    def __init__(self, port, count, script, v1_every=0, patient=True, reconnect_s=0.5,
                 connecting_at_once=64, leave=False):
        self.port = int(port)
        self.patient = patient
        self.leave = leave
        self.reconnect_s = reconnect_s
        self.connecting_at_once = connecting_at_once
        self.selector = selectors.DefaultSelector()
        self.tally = Tally()
        self.stopping = threading.Event()
        self.waiting = []  # peers cut off, to connect again
        self.pausing = set()  # peers in a pause of their script
        self.peers = [
            Peer(self, index, script, ZMTP1 if v1_every and index % v1_every == 0 else ZMTP3)
            for index in range(count)
        ]
        self.fresh = list(reversed(self.peers))
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.error = None

    def start(self):
        self.thread.start()
        return self

    def connecting(self):
        return sum(1 for key in self.selector.get_map().values() if not key.data.established)

    def run(self):
        try:
            while not self.stopping.is_set():
                now = time.monotonic()
                room = self.connecting_at_once - self.connecting()
                while room > 0 and self.fresh:
                    self.fresh.pop().connect()
                    room -= 1
                due = [peer for peer in self.waiting if peer.reconnect_at <= now]
                for peer in due[:max(room, 0)]:
                    self.waiting.remove(peer)
                    peer.connect()
                for peer in [peer for peer in self.pausing if peer.paused_until <= now]:
                    self.pausing.discard(peer)
                    peer.paused_until = None
                    self.selector.modify(peer.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, peer)
                if not self.selector.get_map():
                    time.sleep(0.02)
                    continue
                for key, mask in self.selector.select(0.02):
                    if key.data.sock is not None:
                        key.data.on_event(mask)
                        key.data.wake_writer()
        except Exception as error:  # reported by stop(), not lost in the thread
            self.error = error

    def settled(self):
        return not self.fresh and all(peer.settled for peer in self.peers)

    def in_place(self):
        """How many attackers have sent their script once or been cut trying."""
        return sum(1 for peer in self.peers if peer.settled)

    def made(self):
        """How many attackers ever had a connection established."""
        return sum(1 for peer in self.peers if peer.made_once)

    def wait_settled(self, stall_s, deadline_s):
        """Waits until every attacker has sent its script once or been cut
        trying, for as long as the attack makes headway (attackers getting
        into place or connected, bytes going out), bounded by deadline_s:
        a busy machine makes connections slower, not fewer. It gives up
        after stall_s without headway (an attacker whose bytes the server
        no longer reads is as far as it gets). Whether they all had."""
        started = time.monotonic()
        last = None
        moved_at = started
        while self.thread.is_alive():
            now = time.monotonic()
            if self.settled() or now - started >= deadline_s:
                break
            headway = (self.in_place(), self.made(), self.tally.bytes_sent)
            if headway != last:
                last, moved_at = headway, now
            elif now - moved_at >= stall_s:
                break
            time.sleep(0.1)
        return self.settled()

    def stop(self):
        self.stopping.set()
        self.thread.join(30)
        assert not self.thread.is_alive(), "the attackers' thread did not end within 30 s"
        for peer in self.peers:
            peer.close()
        self.selector.close()
        if self.error is not None:
            raise self.error


# ---- A storm of connections reset at once --------------------------------
#
# Connections opened in batches from several threads, each batch reset at
# the same moment (SO_LINGER 0: the peer's end is an RST, not a FIN) at one
# of three stages: at once, often before the server has accepted it; once
# the server's greeting began; inside a request, its opening done and a
# request of the largest size announced. Each batch waits for the server
# STORM_WAIT_S at most; a host that is gone refuses the rest.

STORM_STAGES = ("before accept", "after the greeting", "inside a request")
STORM_WAIT_S = 5
STORM_BATCH = 10


@dataclass
class StormTally:
    """Per stage: connections opened, and connections that reached their
    stage (the server greeted, or read the opening) before their reset."""

    opened: dict = field(default_factory=lambda: dict.fromkeys(STORM_STAGES, 0))
    reached: dict = field(default_factory=lambda: dict.fromkeys(STORM_STAGES, 0))
    refused: int = 0
    seconds: float = 0.0

    def __str__(self):
        stages = ", ".join(f"{stage} {self.reached[stage]}/{self.opened[stage]}"
                           for stage in STORM_STAGES)
        return (f"storm of resets: {stages} (reached/opened), {self.refused} refused, "
                f"in {self.seconds:.1f} s")

    def stood(self, least):
        """Whether at least least connections of each stage reached it."""
        return all(self.reached[stage] >= least for stage in STORM_STAGES)


def _reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def _left(deadline):
    """Seconds left until deadline, at least a moment."""
    return max(0.01, deadline - time.monotonic())


def _greeted(sock, least, deadline):
    """Whether the server sent least bytes before deadline."""
    seen = 0
    while seen < least and time.monotonic() < deadline:
        sock.settimeout(_left(deadline))
        try:
            data = sock.recv(4096)
        except OSError:
            return False
        if not data:
            return False
        seen += len(data)
    return seen >= least


def _storm_batch(port, stage, count, source, tally, lock):
    """count connections from source, taken to stage and reset together;
    the whole batch waits for the server STORM_WAIT_S at most."""
    deadline = time.monotonic() + STORM_WAIT_S
    opened, reached, refused = [], 0, 0
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind((source, 0))
            sock.settimeout(_left(deadline))
            sock.connect(("127.0.0.1", port))
        except OSError:
            sock.close()
            refused += 1
            continue
        opened.append(sock)
    for sock in opened:
        try:
            if stage == "after the greeting":
                sock.settimeout(_left(deadline))
                sock.sendall(GREETING)
                reached += _greeted(sock, 1, deadline)
            elif stage == "inside a request":
                sock.settimeout(_left(deadline))
                sock.sendall(OPENING)
                # The server's greeting and READY: then it reads requests.
                if _greeted(sock, GREETING_SIZE + 1, deadline):
                    sock.sendall(DELIMITER + frame_header(REQUEST_LIMIT) + b"s" * 1000)
                    reached += 1
        except OSError:
            pass
    if stage == "before accept":
        reached = len(opened)
    for sock in opened:
        try:
            _reset(sock)
        except OSError:
            sock.close()
    with lock:
        tally.opened[stage] += len(opened)
        tally.reached[stage] += reached
        tally.refused += refused


def reset_storm(connections, threads):
    """A storm of connections connections from threads threads; run(port)
    returns its StormTally once every thread has ended."""

    def run(port):
        tally = StormTally()
        lock = threading.Lock()
        started = time.monotonic()

        def worker(number):
            batches = connections // threads // STORM_BATCH
            for batch in range(batches):
                stage = STORM_STAGES[(number + batch) % len(STORM_STAGES)]
                source = f"127.0.0.{2 + (number * batches + batch) % 250}"
                _storm_batch(int(port), stage, STORM_BATCH, source, tally, lock)

        workers = [threading.Thread(target=worker, args=(number,), daemon=True)
                   for number in range(threads)]
        for thread in workers:
            thread.start()
        # Each batch waits STORM_WAIT_S at most.
        for thread in workers:
            thread.join(SETTLE_DEADLINE_S)
        assert not any(thread.is_alive() for thread in workers), "the storm did not end"
        tally.seconds = time.monotonic() - started
        return tally

    return run


# ---- The attacks --------------------------------------------------------


# However slow the machine, an attack is given this long to be in place,
# as long as it makes headway.
SETTLE_DEADLINE_S = 900


@dataclass
class Attack:
    """An attack: count attackers running script, every v1_every-th of them
    in ZMTP 1.0. It is in place once every attacker has sent its script or
    been cut trying; the run waits for that while the attack makes headway,
    up to SETTLE_DEADLINE_S, and goes on after stall_s without any (see
    Swarm.wait_settled). An attack in place with fewer than least attackers
    proves nothing: below that a server without the library's bounds takes
    no more than the tests allow."""

    name: str
    count: int
    script: object
    what: str
    v1_every: int = 0
    stall_s: float = 60
    patient: bool = True
    leave: bool = False  # each attacker goes once it has sent its script
    reconnect_s: float = 0.5  # how soon a patient attacker comes back
    # How long the attack goes on once in place before the client's
    # requests during it: what arrived is taken in meanwhile, and an
    # attack of peers that come and go goes on coming and going.
    lasting_s: float = 1
    least: int = 1
    # Requests the host answers per tick of its 50 ms timer: one, as a
    # plain timer-driven expert does, or every waiting one up to 100, as
    # PelorinEchoExpert does.
    per_tick: int = 1
    # Why the library's bounds do not hold this attack off yet (the test
    # then must fail), or empty.
    known_hole: str = ""
    # Why the system's libzmq, without our patches, cannot hold it off,
    # when that is so.
    needs_patches: str = ""
    # Whether a client that comes during the attack must be served there,
    # with a small request (the connection cap gives way to it) or with
    # one of the largest size (the budget does), where the library carries
    # our patches; elsewhere it is reported only.
    newcomer_served: bool = False
    big_newcomer_served: bool = False
    # Whether well-behaved clients (STEADY_PAUSES_S) ask throughout it.
    steady_clients: bool = False
    # A storm (reset_storm) run once the attackers are in place, while they
    # go on, and the connections of each of its stages that must reach
    # their stage for it to stand.
    storm: object = None
    storm_least: int = 0
    # When set, the client connected before asks EARLY_ASKS requests
    # during the attack, one every this many seconds (its connection idle
    # long enough between them to be one that may give way), rebuilt after
    # a lost reply, and must be served EARLY_SERVED times at least.
    early_asks_s: float = 0.0
    # How long a newcomer that must be served is given in all
    # (NEWCOMER_TIMEOUT_S, or more where the attack says so: 30 s where the
    # attackers take every place that frees and race it for each one).
    newcomer_timeout_s: float = 15


TAKEN_ROUTING_ID = (
    "the system's libzmq names an anonymous peer from a counter that starts at the C runtime's "
    "unseeded rand(), and takes no name a peer has already claimed into account: the next "
    "anonymous client ends the host with 'Assertion failed: ok (socket_base.cpp:2130)'"
)


def attack_table(scale=1.0, rand=glibc_rand):
    """The attacks reported against a server port and a few more. scale
    (default 1: the sizes they were reported with) shrinks those of many
    connections for a slow machine, never below the floor (Attack.least)
    at which each still takes more than the tests allow from a server
    without the library's bounds. rand gives the values of the host's C
    runtime's rand(), of which the attack on routing ids takes its names."""

    def sized(full, least):
        return max(least, int(full * scale))

    announcers, least_announcers = sized(1500, 300), 300
    part_holders, least_holders = sized(400, 200), 200
    idlers, least_idlers = sized(3000, 600), 600
    # Enough requests waiting that their turns take twice the time a
    # client connected before waits for its reply.
    least_waiters = int(2 * DURING_TIMEOUT_S / 0.05)
    waiters = sized(1000, least_waiters)
    namers, least_namers = sized(1000, 100), 100
    # Twelve threads, each a whole number of batches.
    least_storm = 360
    storm_connections = max(least_storm, int(3000 * scale) // 120 * 120)
    # The cap is all a connection attack fills: never scaled below it.
    over_cap = MAX_CONNECTIONS + 76
    # More than one server's share of the connections, as reported.
    parkers = SERVER_MAX_CONNECTIONS + 88
    return [
        Attack("announced requests", announcers, announce_and_trickle(REQUEST_LIMIT, 1024),
               f"{announcers} REQ connections announcing {REQUEST_LIMIT}-byte requests, 1 KiB sent",
               least=least_announcers),
        Attack("announced requests, a third in ZMTP 1.0", announcers,
               announce_and_trickle(REQUEST_LIMIT, 1024),
               f"{announcers} connections announcing {REQUEST_LIMIT}-byte requests, 1 KiB sent, "
               "every third in ZMTP 1.0", v1_every=3, least=least_announcers),
        Attack("first parts only", part_holders, first_part_only(REQUEST_LIMIT),
               f"{part_holders} connections sending one whole 1 MiB part flagged more",
               least=least_holders),
        Attack("endless message of 64 KiB parts", 1, endless_message(64 << 10, 19_200),
               "one connection sending 19,200 parts of 64 KiB, all flagged more"),
        Attack("endless message of empty parts", 1, endless_message(0, 20_000_000),
               "one connection sending 20,000,000 empty parts, all flagged more"),
        Attack("whole requests queued", 1, whole_requests(REQUEST_LIMIT - 1, 1200),
               "one connection sending 1,200 whole 1 MiB requests at once", stall_s=20),
        # Beyond those reported: the same holds in the old protocol, a few
        # whole requests on each of many connections, and connections that
        # only sit there.
        Attack("first parts only, half in ZMTP 1.0", part_holders, first_part_only(REQUEST_LIMIT),
               f"{part_holders} connections sending one whole 1 MiB part flagged more, every "
               "second in ZMTP 1.0", v1_every=2, least=least_holders),
        Attack("endless message in ZMTP 1.0", 1, endless_message(64 << 10, 19_200),
               "one ZMTP 1.0 connection sending 19,200 parts of 64 KiB, all flagged more",
               v1_every=1),
        Attack("whole requests queued on many connections", part_holders // 2,
               whole_requests(REQUEST_LIMIT - 1, 4),
               f"{part_holders // 2} connections sending 4 whole 1 MiB requests each at once",
               stall_s=20, least=least_holders // 2, needs_patches=(
                   "without the inbound budget the server holds all of them, and a client "
                   "waits its turn behind one request of each connection, 50 ms apiece")),
        Attack("announced commands", announcers, announce_command(REQUEST_LIMIT, 1024),
               f"{announcers} REQ connections announcing {REQUEST_LIMIT}-byte command frames "
               "after the handshake, 1 KiB sent", least=least_announcers),
        Attack("announced READY", announcers, announce_command(REQUEST_LIMIT, 1024, True),
               f"{announcers} connections announcing a READY of {REQUEST_LIMIT} bytes, 1 KiB sent",
               least=least_announcers),
        Attack("idle connections", idlers, handshake_only(),
               f"{idlers} REQ connections that complete their handshake and send nothing",
               least=least_idlers, newcomer_served=True, steady_clients=True),
        # Connections beyond the cap that never finish their handshake,
        # each back at once when cut (libzmq drops an unfinished one after
        # 30 s): a newcomer finds the cap full at every moment.
        Attack("bare TCP connections", over_cap, silent(),
               f"{over_cap} TCP connections that send nothing, back at once when cut",
               reconnect_s=0, least=MAX_CONNECTIONS + 1, newcomer_served=True),
        Attack("10 bytes of greeting", over_cap, greeting_part(10),
               f"{over_cap} connections sending the first 10 bytes of a greeting, back at once "
               "when cut", reconnect_s=0, least=MAX_CONNECTIONS + 1, newcomer_served=True),
        # Connections beyond the cap that have each had a request answered
        # and stay silent, against a server answering every waiting request
        # in each tick (so that no client waits its turn behind them).
        Attack("answered requests beyond the cap", over_cap, whole_requests(DURING_REQUEST - 1, 1),
               f"{over_cap} REQ connections sending one 2 KiB request each, then silent once "
               "answered, against a server answering every waiting request in each tick",
               lasting_s=2, least=MAX_CONNECTIONS + 1, per_tick=100, newcomer_served=True),
        # Requests of the largest size that never end, each from an address
        # of its own, enough to hold the first half of the budget (where
        # connections holding more than the allowance must fit); one cut
        # comes back at half the size, to fill what room is left.
        Attack("1 MiB requests trickled a byte every 10 s", 20,
               announce_and_stall(REQUEST_LIMIT, 10, 64 << 10),
               f"20 connections from 20 addresses announcing {REQUEST_LIMIT}-byte requests and "
               "sending one byte every 10 s, each cut one back at half the size", lasting_s=3,
               least=20, big_newcomer_served=True),
        # Small whole requests, which no budget of bytes holds off: the
        # server takes its connections in turn, so a client waits its turn
        # behind every connection that has a request waiting. The host
        # answers them all in each tick, as PelorinServerAnswerWaiting
        # does; one that answered one per 50 ms tick would keep a client
        # waiting a tick for every such connection, as the include files'
        # tests show. Then requests that outlive their peers.
        Attack("a request waiting on each of many connections", waiters,
               whole_requests(DURING_REQUEST - 1, 1),
               f"{waiters} REQ connections, each with one 2 KiB request waiting, as that many "
               "clients would have, against a server answering every waiting request in each "
               "tick", stall_s=30, least=least_waiters, per_tick=100),
        Attack("requests left behind by peers that go", part_holders // 2,
               whole_requests(DURING_REQUEST - 1, 4),
               f"{part_holders // 2} connections sending 4 whole 2 KiB requests each and going, "
               "again and again", stall_s=30, leave=True, least=least_holders // 2,
               needs_patches=(
                   "the system's libzmq keeps what a peer that has gone left unread, and the "
                   "server answers it before the client's request")),
        # A request of many parts whose peer is gone while the server reads
        # it; the server answers as PelorinEchoExpert does, every waiting
        # request in each tick, so that it reads while peers go.
        # Connections reset at once by their peers at every stage of a
        # connection, while two peers keep the server's I/O thread busy
        # with requests of many parts, as the requests above do.
        Attack("a storm of connections reset at once", 2, many_parts(3002),
               f"{storm_connections} connections from 12 threads, in batches of "
               f"{STORM_BATCH} reset at once (SO_LINGER 0) before accept, after the server's "
               "greeting or inside a 1 MiB request, while 2 REQ connections send requests of "
               "3,002 parts and go, again and again, against a server answering every waiting "
               "request in each tick", leave=True, reconnect_s=0.05, per_tick=100,
               storm=reset_storm(storm_connections, 12), storm_least=least_storm // 10),
        Attack("requests of 3,002 parts left at once", 32, many_parts(3002),
               "32 REQ connections each sending one request of 3,002 one-byte parts (the "
               "delimiter and 3,001 more) and going at once, again and again, against a "
               "server answering every waiting request in each tick", leave=True,
               reconnect_s=0.05, lasting_s=15, per_tick=100),
        # Names claimed ahead of the server's counter: the newcomer of the
        # run is the second anonymous peer (the client connected before
        # the attack is the first), and every name up to 600 ahead is taken.
        Attack("routing ids taken ahead of the server's counter", 600,
               dealer_named(first_routing_counter(rand)),
               "600 DEALER connections naming themselves 0x00 and the 32-bit counter the "
               f"server's REP gives its next anonymous peers (from {first_routing_counter(rand):#x}), "
               "then idle", least=2, needs_patches=TAKEN_ROUTING_ID),
        Attack("ZMTP 1.0 identities of 1 MiB", namers, v1_named(MIB),
               f"{namers} ZMTP 1.0 connections each naming itself with an identity of 1 MiB, "
               "its own, then idle", v1_every=1, least=least_namers),
        # Connections parked inside a request, more of them than the
        # server's share, each back at once when cut, so that the attacker
        # takes every place that frees: a newcomer comes in only where one
        # of them gives way, and the client connected before, idle between
        # its requests, keeps its place only if none of the served gives
        # way while they may. Those whose requests end every 2 s have
        # them answered, a few hundred a second in all: against a server
        # answering one per tick the client waits its turn behind each of
        # them (see "a request waiting on each of many connections").
        Attack("one empty part, then silence", parkers, inside_a_request(),
               f"{parkers} REQ connections from as many addresses, each sending the delimiter "
               "(an empty part flagged more) after its handshake and nothing more, back at once "
               "when cut", reconnect_s=0, lasting_s=3, least=SERVER_MAX_CONNECTIONS + 1,
               newcomer_served=True, early_asks_s=EARLY_ASKS_EVERY_S, newcomer_timeout_s=30),
        Attack("a byte each 30 ms of a 4 KiB part", parkers,
               inside_a_request(0.03, size=4096),
               f"{parkers} REQ connections announcing a 4 KiB part and sending a byte of it "
               "every 30 ms, back at once when cut", reconnect_s=0, lasting_s=3,
               least=SERVER_MAX_CONNECTIONS + 1, newcomer_served=True,
               early_asks_s=EARLY_ASKS_EVERY_S, newcomer_timeout_s=30),
        Attack("empty parts each 50 ms, requests of 2 s", parkers,
               inside_a_request(0.05, parts=12_000, request_s=2),
               f"{parkers} REQ connections sending an empty part flagged more every 50 ms, "
               "each request ended after 2 s and the next begun at once, back at once when cut, "
               "against a server answering every waiting request in each tick",
               reconnect_s=0, lasting_s=3, least=SERVER_MAX_CONNECTIONS + 1, per_tick=100,
               newcomer_served=True, early_asks_s=EARLY_ASKS_EVERY_S, newcomer_timeout_s=30),
        Attack("an empty part each 30 ms", parkers, inside_a_request(0.03, parts=20_000),
               f"{parkers} REQ connections sending an empty part flagged more every 30 ms, "
               "back at once when cut", reconnect_s=0, lasting_s=3,
               least=SERVER_MAX_CONNECTIONS + 1, newcomer_served=True,
               early_asks_s=EARLY_ASKS_EVERY_S, newcomer_timeout_s=30),
        # A request that the server's REP drops unread is never answered:
        # counted as one that came in, it would keep its connection from
        # ever giving way.
        Attack("one request without the delimiter", parkers, undelimited_request(),
               f"{parkers} REQ connections from as many addresses, each sending one 1-byte "
               "request without the empty delimiter after its handshake (the server's REP "
               "drops it unread) and nothing more, back at once when cut", reconnect_s=0,
               lasting_s=3, least=SERVER_MAX_CONNECTIONS + 1, newcomer_served=True,
               early_asks_s=EARLY_ASKS_EVERY_S, newcomer_timeout_s=30),
        # Never silent long enough to give way as a newcomer may be, yet
        # never sending a request the server reads.
        Attack("a request without the delimiter every 50 ms", parkers,
               undelimited_request(pause_s=0.05, requests=12_000),
               f"{parkers} REQ connections from as many addresses, each sending a 1-byte "
               "request without the empty delimiter every 50 ms after its handshake (the "
               "server's REP drops each unread), back at once when cut", reconnect_s=0,
               lasting_s=3, least=SERVER_MAX_CONNECTIONS + 1, newcomer_served=True,
               early_asks_s=EARLY_ASKS_EVERY_S, newcomer_timeout_s=30),
    ]


def as_parameters(table, hole=lambda attack: attack.known_hole):
    """The table's names as pytest parameters. An attack for which hole
    gives a reason is expected to fail (strictly: once it passes, the mark
    must go)."""
    return [pytest.param(attack.name, marks=pytest.mark.xfail(strict=True, reason=hole(attack)))
            if hole(attack) else attack.name for attack in table]


# ---- Running an attack against a host ---------------------------------


@dataclass
class Outcome:
    """What one attack did to a host."""

    attack: Attack
    before: dict
    during: dict
    tally: Tally
    settled: bool
    # Attackers in place (script sent once, or cut trying) and attackers
    # that ever had a connection, when the run went on; seconds it waited.
    in_place: int = 0
    made: int = 0
    settle_seconds: float = 0.0
    served_during: list = field(default_factory=list)  # seconds per request, None if unanswered
    served_after: list = field(default_factory=list)
    # Sends of each request after (more than one: the first got no reply).
    after_attempts: list = field(default_factory=list)
    # A client that comes during the attack: (seconds, sends) for one
    # small request (None: unanswered), required only where the attack
    # says so (Attack.newcomer_served): elsewhere a cap on connections
    # that the attackers fill may keep a newcomer out.
    newcomer_during: tuple = (None, 0)
    # The same for a request of the largest size: a budget that the
    # attackers fill may refuse it (and cost it its connection).
    big_newcomer_during: tuple = (None, 0)
    # The same for a second server of the host, on another port, when
    # there is one.
    neighbour_during: tuple = (None, 0)
    big_neighbour_during: tuple = (None, 0)
    # Where the attack says a newcomer's 1 MiB request is served, the
    # client connected before sends one of its own on its connection:
    # (seconds, sends) as above; no sends where it is not asked.
    early_big_during: tuple = (None, 0)
    steady: list = field(default_factory=list)  # the SteadyClients, once ended
    after: dict = field(default_factory=dict)  # figures once the attackers are gone
    clean_end: bool = False
    host_text: str = ""
    storm: object = None  # the StormTally, where the attack has a storm

    def stood(self):
        """How the attack stood when the run went on: all of it, or what
        it had made by then (a slow machine makes connections slowly)."""
        count = self.attack.count
        if self.settled:
            return f"in place, {count} of {count} attackers, after {self.settle_seconds:.0f} s"
        return (f"judged by what it made: {self.in_place} of {count} attackers in place, "
                f"{self.made} connected, when it stopped making headway after "
                f"{self.settle_seconds:.0f} s")

    def stood_enough(self):
        """Whether the attack stood as the tests need it to: in place, or
        with at least its floor of attackers in place, and its storm with
        its floor of connections at each stage."""
        storm = self.storm is None or self.storm.stood(self.attack.storm_least)
        return (self.settled or self.in_place >= self.attack.least) and storm

    def early_served(self):
        """Whether the client connected before was served during the
        attack as it must be: every request, or where it asks from time to
        time (Attack.early_asks_s), EARLY_SERVED of its EARLY_ASKS."""
        if self.attack.early_asks_s:
            return len(self.served_during) == EARLY_ASKS and \
                sum(s is not None for s in self.served_during) >= EARLY_SERVED
        return len(self.served_during) == DURING_REQUESTS and None not in self.served_during

    def summary(self, key):
        change = self.during[key] - self.before[key]
        during = ", ".join("-" if s is None else f"{s:.2f}" for s in self.served_during)
        after = ", ".join("-" if s is None else f"{s:.2f}" for s in self.served_after)
        neighbour = ""
        if self.neighbour_during[1]:
            neighbour = (f"the second server's newcomer in {_exchanged(self.neighbour_during)}, "
                         f"its 1 MiB request in {_exchanged(self.big_neighbour_during)}; ")
        if self.early_big_during[1]:
            neighbour += ("the client connected before: its 1 MiB request in "
                          f"{_exchanged(self.early_big_during)}; ")
        steady = "".join(f"{client}; " for client in self.steady)
        if self.storm is not None:
            steady += f"{self.storm}; "
        return (f"{self.attack.name}: {key} {self.before[key]} before, {self.during[key]} during "
                f"({change:+}), {self.after.get(key)} after; client served during in [{during}] s; "
                f"newcomer during in {_exchanged(self.newcomer_during)}, its 1 MiB request in "
                f"{_exchanged(self.big_newcomer_during)}; {neighbour}{steady}"
                f"1 MiB requests after in [{after}] s (sent {self.after_attempts} times); "
                f"clean end {self.clean_end}; attack {self.stood()}; attackers: {self.tally}")

    def newcomer_faults(self):
        """What clients that came during the attack or asked throughout it
        met that they must not, as sentences; empty when they were served
        as the attack requires."""
        faults = []
        if self.attack.newcomer_served and self.attack.count > SERVER_MAX_CONNECTIONS and \
                not (self.tally.refused or self.tally.cut):
            faults.append("no attacker was turned away: the cap was never full")
        if self.attack.newcomer_served and self.newcomer_during[0] is None:
            faults.append(f"a newcomer's small request went unanswered "
                          f"({_exchanged(self.newcomer_during)})")
        if self.attack.big_newcomer_served and self.big_newcomer_during[0] is None:
            faults.append(f"a newcomer's 1 MiB request went unanswered "
                          f"({_exchanged(self.big_newcomer_during)})")
        if self.early_big_during[1] and self.early_big_during[0] is None:
            faults.append("the 1 MiB request of the client connected before went unanswered")
        for steady in self.steady:
            faults += steady.faults()
        return faults


def _exchanged(result):
    seconds, sends = result
    return f"{'-' if seconds is None else f'{seconds:.2f}'} s ({sends} sends)"


DURING_REQUEST = 2048
DURING_REQUESTS = 3
# The client connected before that asks from time to time during an
# attack: one request every 2 s (longer than the silence after which an
# answered connection may give way), five in all, each given
# DURING_TIMEOUT_S, and at least four of them served.
EARLY_ASKS_EVERY_S = 2
EARLY_ASKS = 5
EARLY_SERVED = 4
# How long a client connected before the attack is given for each reply
# during it: on a busy machine, 400 connections holding 1 MiB parts kept it
# waiting 3 s under a paced server (an idle machine: 0.05 s). No longer:
# what the server owes a client is a reply within a time it can wait, and
# the attacks that make it wait its turn behind every connection (200 of
# them, 50 ms each: 10 s) are expected to fail where no budget holds them
# off.
DURING_TIMEOUT_S = 8
AFTER_REQUESTS = 3
# Right after an attack the server may still hold whole requests the
# attackers queued and the budget they take: a large request can then cost
# its client the connection, and the client rebuilds and asks again. Each
# try waits twice as long as the one before, so that a busy machine, on
# which a 1 MiB exchange among a thousand closing connections takes its
# time, is not mistaken for a server that does not answer.
AFTER_ATTEMPT_S = 3
AFTER_TIMEOUT_S = 180
# How long the client connected before is given for its first reply.
BEFORE_TIMEOUT_S = 60
# A client that comes during an attack asks as the library's client does:
# it waits its timeout for the reply, then rebuilds its socket and asks
# again, each try twice as long as the one before; one that must be
# served is given this long in all (the others DURING_TIMEOUT_S, and 4 s
# for a 1 MiB request). Half of libzmq's handshake interval (30 s): the
# connections of a handshake never finished are dropped then, all those
# made at once together, and a newcomer let in by their going was let in
# by no give-way (it came in after 26-28 s that way).
NEWCOMER_ATTEMPT_S = 2
NEWCOMER_TIMEOUT_S = 15
# Well-behaved clients that ask throughout an attack that says so: one a
# request every 200 ms, one idle for 3 s between its requests (longer than
# the silence after which a connection that has been answered may give way
# to a newcomer). Each waits STEADY_TIMEOUT_S for a reply, as the library's
# client waits its timeout, and rebuilds its socket when none came; they
# ask for STEADY_DURING_S at least once the attack is in place.
STEADY_PAUSES_S = (0.2, 3.0)
STEADY_TIMEOUT_S = 2
STEADY_DURING_S = 15
STEADY_REQUEST = 100


def reply_for(body):
    """The stand-in's and the paced server's answer to body (with its NUL)."""
    return b"served %d " % (len(body) + 1) + body[:32] + b"\x00"


def timed_exchange(req, body, timeout_s):
    """Sends body and its NUL on req; seconds until the right reply came, or None."""
    started = time.monotonic()
    req.send(body + b"\x00")
    if not req.poll(int(timeout_s * 1000)):
        return None
    reply = req.recv()
    assert reply == reply_for(body), reply[:80]
    return time.monotonic() - started


def exchange_rebuilding(context, port, body, attempt_s, total_s, growing=False):
    """body from a new REQ, rebuilt and sent again when no reply comes
    within attempt_s (twice as long each time when growing), as the
    library's own client rebuilds: (seconds until the reply, attempts), or
    (None, attempts) after total_s."""
    started = time.monotonic()
    attempts = 0
    while True:
        left = total_s - (time.monotonic() - started)
        if left <= 0:
            return None, attempts
        attempts += 1
        req = client(context, port)
        try:
            if timed_exchange(req, body, min(attempt_s, left)) is not None:
                return time.monotonic() - started, attempts
        finally:
            req.close(0)
        if growing:
            attempt_s *= 2


def client(context, port):
    req = context.socket(zmq.REQ)
    req.setsockopt(zmq.LINGER, 0)
    req.connect(f"tcp://127.0.0.1:{port}")
    return req


class SteadyClient:
    """A well-behaved client on a thread of its own: a small request, then
    pause_s of silence, over and over until stopped; once stopped, it asks
    on until one is answered, for NEWCOMER_TIMEOUT_S at most. Each reply
    is checked against its request."""

    def __init__(self, context, port, pause_s):
        self.context, self.port, self.pause_s = context, port, pause_s
        self.requests = self.answered = self.timeouts = 0
        self.wrong = []  # replies that were not the one to the request
        self.served_in_the_end = False
        self.error = None
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def run(self):
        req = None
        deadline = None
        try:
            while True:
                if self.stopping.is_set():
                    deadline = deadline or time.monotonic() + NEWCOMER_TIMEOUT_S
                    if self.served_in_the_end or time.monotonic() > deadline:
                        break
                if req is None:
                    req = client(self.context, self.port)
                self.requests += 1
                body = (b"steady %g %d " % (self.pause_s, self.requests)).ljust(STEADY_REQUEST, b"s")
                req.send(body + b"\x00")
                self.served_in_the_end = bool(req.poll(STEADY_TIMEOUT_S * 1000))
                if self.served_in_the_end:
                    reply = req.recv()
                    if reply == reply_for(body):
                        self.answered += 1
                    else:
                        self.wrong.append(reply[:80])
                        self.served_in_the_end = False
                else:
                    # A lost reply: the REQ would wait for it for ever.
                    self.timeouts += 1
                    req.close(0)
                    req = None
                self.stopping.wait(self.pause_s)
        except Exception as error:  # reported by faults(), not lost in the thread
            self.error = error
        finally:
            if req is not None:
                req.close(0)

    def stop(self):
        self.stopping.set()
        self.thread.join(NEWCOMER_TIMEOUT_S + STEADY_TIMEOUT_S + 30)

    def faults(self):
        name = f"the client idle {self.pause_s:g} s between requests"
        if self.thread.is_alive():
            return [f"{name} did not end"]
        if self.error is not None:
            return [f"{name} failed: {self.error!r}"]
        faults = [f"{name} got a reply to another request: {reply!r}" for reply in self.wrong[:3]]
        if not self.served_in_the_end:
            faults.append(f"{name} was not served in the end: {self}")
        return faults

    def __str__(self):
        return (f"the client idle {self.pause_s:g} s: {self.requests} requests, {self.answered} "
                f"answered, {self.timeouts} timed out ({STEADY_TIMEOUT_S} s) and rebuilt, "
                f"{'served' if self.served_in_the_end else 'not served'} in the end")


def run_attack(host, port, attack, neighbour_port=None):
    """Runs attack against host (a started host on port; see the tiers'
    host classes: measure(name) -> figures, end() -> clean end and text).

    A client connected and served before the attack asks DURING_REQUESTS
    requests of 2 KiB while it is in place, and a newcomer one, then one
    of the largest size (where that one must be served, the client
    connected before asks one too); where the attack says so, well-behaved clients
    (SteadyClient) ask from before it until after those; with
    neighbour_port, the host's second server, which no attacker reaches,
    is asked the same as the newcomer. The host's figures are taken after
    them. Once the attackers are gone a new client asks AFTER_REQUESTS
    requests of the largest size, one after another, rebuilding as the
    library's client does when a reply does not come."""
    context = zmq.Context()
    swarm = None
    steady = []
    try:
        before = host.measure("before")
        early = client(context, port)
        body = b"k" * (DURING_REQUEST - 1)
        big = b"b" * (REQUEST_LIMIT - 1)
        assert timed_exchange(early, body, BEFORE_TIMEOUT_S) is not None, "not served before the attack"
        if neighbour_port is not None:
            neighbour = client(context, neighbour_port)
            assert timed_exchange(neighbour, body, BEFORE_TIMEOUT_S) is not None, \
                "the second server was not served before the attack"
            neighbour.close(0)
        if attack.steady_clients:
            steady = [SteadyClient(context, port, pause_s).start() for pause_s in STEADY_PAUSES_S]
        swarm = Swarm(port, attack.count, attack.script, attack.v1_every, attack.patient,
                      reconnect_s=attack.reconnect_s, leave=attack.leave).start()
        settle_started = time.monotonic()
        settled = swarm.wait_settled(attack.stall_s, SETTLE_DEADLINE_S)
        settle_seconds = time.monotonic() - settle_started
        in_place, made = swarm.in_place(), swarm.made()
        in_place_at = time.monotonic()
        storm = attack.storm(port) if attack.storm else None
        # The host takes in what arrived; the attackers go on meanwhile.
        time.sleep(attack.lasting_s)
        served_during = []
        if attack.early_asks_s:
            for ask in range(EARLY_ASKS):
                if ask:
                    time.sleep(attack.early_asks_s)
                if early is None:
                    early = client(context, port)
                served_during.append(timed_exchange(early, body, DURING_TIMEOUT_S))
                if served_during[-1] is None:
                    # A lost reply: the REQ would wait for it for ever.
                    early.close(0)
                    early = None
        else:
            for _ in range(DURING_REQUESTS):
                served_during.append(timed_exchange(early, body, DURING_TIMEOUT_S))
                if served_during[-1] is None:
                    break  # the REQ socket waits for that reply: no more requests on it
        newcomer_during = exchange_rebuilding(
            context, port, body, NEWCOMER_ATTEMPT_S,
            attack.newcomer_timeout_s if attack.newcomer_served else DURING_TIMEOUT_S, growing=True)
        big_newcomer_during = exchange_rebuilding(
            context, port, big, NEWCOMER_ATTEMPT_S,
            NEWCOMER_TIMEOUT_S if attack.big_newcomer_served else 4, growing=True)
        early_big_during = (None, 0)
        if attack.big_newcomer_served and early is not None and None not in served_during:
            early_big_during = (timed_exchange(early, big, NEWCOMER_TIMEOUT_S), 1)
        neighbour_during = big_neighbour_during = (None, 0)
        if neighbour_port is not None:
            neighbour_during, big_neighbour_during = (
                exchange_rebuilding(context, neighbour_port, request, NEWCOMER_ATTEMPT_S,
                                    NEWCOMER_TIMEOUT_S, growing=True) for request in (body, big))
        if steady:
            time.sleep(max(0.0, in_place_at + STEADY_DURING_S - time.monotonic()))
            for steady_client in steady:
                steady_client.stop()
        during = host.measure("during")
        swarm.stop()
        if early is not None:
            early.close(0)
        tally, swarm = swarm.tally, None
        served_after, after_attempts = [], []
        for _ in range(AFTER_REQUESTS):
            seconds, attempts = exchange_rebuilding(context, port, big, AFTER_ATTEMPT_S,
                                                    AFTER_TIMEOUT_S, growing=True)
            served_after.append(seconds)
            after_attempts.append(attempts)
            if seconds is None:
                break
        after = host.measure("after")
        clean, text = host.end()
        return Outcome(attack, before, during, tally, settled, in_place, made, settle_seconds,
                       served_during, served_after, after_attempts, newcomer_during,
                       big_newcomer_during, neighbour_during, big_neighbour_during,
                       early_big_during, steady, after, clean, text, storm)
    finally:
        for steady_client in steady:
            steady_client.stop()
        if swarm is not None:
            swarm.stop()
        context.destroy(0)


# ---- Replies nobody reads ------------------------------------------------

# Peers that ask a server whose replies are large (an expert that answers
# with history, quotes or a file) and never read what comes back, each
# with a receive window so small that nearly all of it stays with the
# server: 150 of them asking 18 times for 1 MiB grew a native server by
# 2,256 MiB and left the 32-bit terminal no 16 MiB block.
UNREAD_PEERS = 150
UNREAD_ASKS = 18
UNREAD_REPLY = MIB
UNREAD_RCVBUF = 4096
OUTBOUND_BUDGET = header_constant("PELORIN_OUTBOUND_BUDGET")
# How long the host is given to answer what it was asked: it stops when its
# memory has not changed for UNREAD_QUIET_S.
UNREAD_SETTLE_S = 240
UNREAD_QUIET_S = 3
# Replies of the largest size a reading client asks for, one after another.
LARGEST_ASKS = 4
LARGEST_TIMEOUT_S = 60


def ask_large(size):
    """The request that the stand-in and the paced server answer with a
    reply of size bytes (the NUL included): size - 1 letters L."""
    return b"large %d" % size


def large_reply(size):
    return b"L" * (size - 1) + b"\x00"


class UnreadReplies:
    """count peers, each from an address of its own with a receive buffer
    of rcvbuf bytes, that complete a REQ's handshake, send asks requests
    for replies of size bytes at once, and never read again."""

    def __init__(self, port, count=UNREAD_PEERS, asks=UNREAD_ASKS, size=UNREAD_REPLY,
                 rcvbuf=UNREAD_RCVBUF):
        self.port, self.count, self.asks, self.size, self.rcvbuf = port, count, asks, size, rcvbuf
        self.sockets = []

    def start(self, timeout_s=30):
        """Opens them one after another; how many asked."""
        requests = request(ask_large(self.size) + b"\x00") * self.asks
        for index in range(self.count):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sockets.append(sock)
            # Before connect, so that the window is small from the start.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
            sock.bind((f"127.0.0.{2 + index % 250}", 0))
            sock.settimeout(timeout_s)
            try:
                sock.connect(("127.0.0.1", int(self.port)))
                sock.sendall(OPENING)
                self._read_ready(sock, time.monotonic() + timeout_s)
                sock.sendall(requests)
            except OSError:
                sock.close()
                self.sockets.pop()
        return len(self.sockets)

    @staticmethod
    def _read_ready(sock, deadline):
        """Reads the server's greeting and its READY, and nothing more."""
        seen = b""
        while time.monotonic() < deadline:
            if len(seen) >= GREETING_SIZE + 2:
                size = seen[GREETING_SIZE + 1]
                if len(seen) >= GREETING_SIZE + 2 + size:
                    return
            chunk = sock.recv(GREETING_SIZE + 2 + 255 - len(seen))
            if not chunk:
                raise OSError("the server closed the connection during the handshake")
            seen += chunk
        raise OSError("no READY from the server")

    def stop(self):
        for sock in self.sockets:
            # Reset, as a peer that goes without reading does.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
        self.sockets = []


def largest_replies_served(context, port, asks=LARGEST_ASKS, timeout_s=LARGEST_TIMEOUT_S):
    """A client that reads its replies asks asks times, one after another,
    for one of PELORIN_MAX_REPLY_SIZE bytes: seconds for each whole and
    right reply, None for one that did not come (and no more asks)."""
    req = client(context, port)
    expected = large_reply(MAX_REPLY_SIZE)
    served = []
    try:
        for _ in range(asks):
            started = time.monotonic()
            req.send(ask_large(MAX_REPLY_SIZE) + b"\x00")
            if not req.poll(int(timeout_s * 1000)):
                served.append(None)
                break
            reply = req.recv()
            assert reply == expected, f"a reply of {len(reply)} bytes, not the asked one"
            served.append(time.monotonic() - started)
    finally:
        req.close(0)
    return served


def format_seconds(served):
    return "[" + ", ".join("-" if s is None else f"{s:.2f}" for s in served) + "]"


@dataclass
class UnreadOutcome:
    """What peers that leave their replies unread did to a host."""

    before: dict
    during: dict
    after: dict
    in_place: int
    settle_seconds: float
    served_during: list  # the client connected before: seconds per small request
    largest_during: list  # a reading client's largest replies, the attack in place
    largest_after: list  # and once the attackers are gone
    clean_end: bool
    host_text: str

    def summary(self, key):
        return (f"{self.in_place} of {UNREAD_PEERS} peers asked {UNREAD_ASKS} times for "
                f"{UNREAD_REPLY}-byte replies with a {UNREAD_RCVBUF}-byte receive buffer, "
                f"settled after {self.settle_seconds:.0f} s; {key} {self.before[key]} before, "
                f"{self.during[key]} during ({self.during[key] - self.before[key]:+}), "
                f"{self.after.get(key)} after; client served during in "
                f"{format_seconds(self.served_during)} s; {MAX_REPLY_SIZE}-byte replies to a client "
                f"that reads them during in {format_seconds(self.largest_during)} s, after in "
                f"{format_seconds(self.largest_after)} s; clean end {self.clean_end}")

    def faults(self):
        faults = []
        if self.in_place < UNREAD_PEERS:
            faults.append(f"only {self.in_place} of {UNREAD_PEERS} peers could ask")
        if len(self.served_during) != DURING_REQUESTS or None in self.served_during:
            faults.append("the client connected before was not served during the attack")
        if len(self.largest_after) != LARGEST_ASKS or None in self.largest_after:
            faults.append("a client reading its replies of the largest size was not served "
                          "once the attackers had gone")
        if not self.clean_end:
            faults.append("the host did not end cleanly")
        return faults


def run_unread_replies(host, port, key):
    """Peers that leave large replies unread (UnreadReplies) against host
    (as run_attack takes it). A client connected before asks small requests
    once the host has answered what it was asked (its figure key still for
    UNREAD_QUIET_S), and a client that reads its replies asks for the
    largest ones, during the attack and once the attackers are gone."""
    context = zmq.Context()
    attackers = UnreadReplies(port)
    try:
        before = host.measure("before")
        early = client(context, port)
        body = b"k" * (DURING_REQUEST - 1)
        assert timed_exchange(early, body, BEFORE_TIMEOUT_S) is not None, "not served before"
        started = time.monotonic()
        in_place = attackers.start()
        last, quiet_since, tick = None, time.monotonic(), 0
        while time.monotonic() - started < UNREAD_SETTLE_S:
            figure = host.measure(f"settling{tick}")[key]
            tick += 1
            if figure != last:
                last, quiet_since = figure, time.monotonic()
            elif time.monotonic() - quiet_since >= UNREAD_QUIET_S:
                break
            time.sleep(1)
        settle_seconds = time.monotonic() - started
        during = host.measure("during")
        served_during = []
        for _ in range(DURING_REQUESTS):
            served_during.append(timed_exchange(early, body, DURING_TIMEOUT_S))
            if served_during[-1] is None:
                break
        largest_during = largest_replies_served(context, port, asks=1, timeout_s=DURING_TIMEOUT_S)
        attackers.stop()
        early.close(0)
        largest_after = largest_replies_served(context, port)
        after = host.measure("after")
        clean, text = host.end()
        return UnreadOutcome(before, during, after, in_place, settle_seconds, served_during,
                             largest_during, largest_after, clean, text)
    finally:
        attackers.stop()
        context.destroy(0)


# ---- Hostile servers against a client ----------------------------------
#
# A client talks only to the endpoint its caller chose, but that server may
# be hostile, or taken over: it may answer with a reply that never ends,
# or announce a frame of gigabytes and stream it. libzmq's REQ queues a
# reply's parts until the last one, so without a bound the client's host
# holds all that arrives until the caller's timeout.

# The caller's timeout of the hostile request, first, and at most. The
# attack stands once the server got twice as much out as the host may hold
# (what the kernel's buffers keep is no part of the host's memory), or
# the client ended the stream before half its timeout (a bound did); a
# machine that carries less within the timeout (Wine carries some tens of
# MiB a second) is given a timeout twice as long, up to the longest.
REPLY_TIMEOUT_MS = 3000
REPLY_TIMEOUT_MAX_MS = 48000
# What the call may take beyond its timeout: the client's rebuild, and a
# busy machine's scheduling; a call held up by the stream would take as
# long as the stream lasts.
REPLY_MARGIN_S = 10
# What a reply attack may cost the client's host: a few times the bound.
REPLY_ALLOWANCE_KIB = 4 * MAX_REPLY_SIZE // 1024
# A legitimate large reply, its NUL included, and room for it.
LARGE_REPLY = 2 * MIB
LARGE_REPLY_ROOM = 4 * MIB
NO_RESPONSE = -41
# How long a hostile server streams at most: far beyond any timeout here.
STREAM_S = 120
REP_READY = command(b"READY", zmtp_property(b"Socket-Type", b"REP"))


def fnv1a(data):
    """The FNV-1a hash the asking hosts print of a reply's bytes."""
    value = 2166136261
    for byte in data:
        value = ((value ^ byte) * 16777619) & 0xFFFFFFFF
    return value


def honest_reply(request):
    return b"honest " + request


def endless_parts(connection, deadline):
    """The reply's delimiter, then parts of 64 KiB flagged "more", forever."""
    connection.sendall(DELIMITER)
    part = frame_header(64 << 10, more=True) + b"e" * (64 << 10)
    chunk = part * 16
    while time.monotonic() < deadline:
        connection.sendall(chunk)


def huge_frame(connection, deadline, size=2 << 30):
    """The reply's delimiter, then one frame announced as size bytes and
    streamed."""
    connection.sendall(DELIMITER + frame_header(size))
    chunk = b"g" * MIB
    left = size
    while left > 0 and time.monotonic() < deadline:
        connection.sendall(chunk[:left])
        left -= min(left, len(chunk))


@dataclass
class ReplyAttack:
    name: str
    what: str
    stream: object  # stream(connection, deadline): the hostile reply
    # Why a client on the system's libzmq, without our patches, cannot hold
    # it off, when that is so.
    needs_patches: str = ""


UNBOUNDED_PARTS = (
    "the system's libzmq bounds each part of a reply alone, not the reply: it holds an endless "
    "reply's parts until the caller's timeout, natively over a GiB within a timeout of 3 s"
)


def reply_attack_table():
    return [
        ReplyAttack("an endless reply of 64 KiB parts",
                    "a server answering the first request with 64 KiB parts, all flagged more, "
                    "without end", endless_parts, needs_patches=UNBOUNDED_PARTS),
        ReplyAttack("a reply of 2 GiB announced and streamed",
                    "a server answering the first request with one frame announced as 2 GiB "
                    "and streaming it", huge_frame),
    ]


def reply_parameters(table, hole=lambda attack: ""):
    """The table's names as pytest parameters; one for which hole gives a
    reason is expected to fail (strictly)."""
    return [pytest.param(attack.name, marks=pytest.mark.xfail(strict=True, reason=hole(attack)))
            if hole(attack) else attack.name for attack in table]


class HostileServer:
    """A server on loopback speaking ZMTP 3.1 as a REP does, which answers
    the first request it gets with stream and every later one honestly;
    each connection on a thread of its own."""

    def __init__(self, stream):
        self.stream = stream
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.listener.settimeout(0.2)
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.requests = []
        self.hostile_bytes = 0  # reply bytes of the hostile answer that went out
        self.hostile_cut = False  # whether the client ended the connection during it
        self.stream_seconds = 0.0  # how long the hostile answer went on
        self.errors = []
        self.threads = [threading.Thread(target=self.accept, daemon=True)]
        self.threads[0].start()

    def accept(self):
        while not self.stopping.is_set():
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            thread = threading.Thread(target=self.serve, args=(connection,), daemon=True)
            self.threads.append(thread)
            thread.start()

    def serve(self, connection):
        try:
            with connection:
                connection.settimeout(1)
                connection.sendall(GREETING + REP_READY)
                frames = self.frames(connection)
                next(frames)  # the client's READY
                while not self.stopping.is_set():
                    parts = []
                    while True:
                        flags, body = next(frames)
                        parts.append(body)
                        if not flags & FLAG_MORE:
                            break
                    request = parts[-1]
                    with self.lock:
                        first = not self.requests
                        self.requests.append(request)
                    if first:
                        self.answer_hostile(connection)
                        return
                    connection.sendall(DELIMITER + frame_header(len(honest_reply(request))) +
                                       honest_reply(request))
        except (StopIteration, ConnectionError, socket.timeout, OSError):
            pass
        except Exception as error:  # reported by stop()
            self.errors.append(error)

    def answer_hostile(self, connection):
        started = time.monotonic()
        deadline = started + STREAM_S
        counting = _CountingConnection(connection, self.stopping, deadline)
        try:
            self.stream(counting, deadline)
        except _Stopped:
            pass
        except ConnectionError:
            self.hostile_cut = True
        finally:
            self.hostile_bytes = counting.sent
            self.stream_seconds = time.monotonic() - started

    def frames(self, connection):
        """The frames the client sends after its greeting: (flags, body)."""
        buffer = bytearray()
        skip = GREETING_SIZE
        while True:
            while True:
                if skip:
                    taken = min(skip, len(buffer))
                    del buffer[:taken]
                    skip -= taken
                if not skip and len(buffer) >= 2:
                    flags = buffer[0]
                    head = 9 if flags & FLAG_LONG else 2
                    if len(buffer) >= head:
                        size = struct.unpack(">Q", buffer[1:9])[0] if flags & FLAG_LONG else buffer[1]
                        if len(buffer) >= head + size:
                            body = bytes(buffer[head:head + size])
                            del buffer[:head + size]
                            if flags & FLAG_COMMAND and body[:6] != b"\x05READY":
                                continue  # a PING or the like
                            yield flags, body
                            continue
                break
            while True:
                try:
                    data = connection.recv(65536)
                    break
                except socket.timeout:
                    if self.stopping.is_set():
                        return
            if not data:
                return
            buffer += data

    def stop(self):
        self.stopping.set()
        self.listener.close()
        for thread in self.threads:
            thread.join(STREAM_S + 10)
        if self.errors:
            raise self.errors[0]


class _Stopped(Exception):
    """The hostile server was stopped, or streamed until its deadline."""


class _CountingConnection:
    """A connection whose sendall counts what went out and waits, while
    the client does not read, until the server stops or its deadline."""

    def __init__(self, connection, stopping, deadline):
        self.connection, self.stopping, self.deadline = connection, stopping, deadline
        self.sent = 0

    def sendall(self, data):
        view = memoryview(data)
        while view:
            if self.stopping.is_set() or time.monotonic() > self.deadline:
                raise _Stopped()
            try:
                sent = self.connection.send(view)
            except socket.timeout:
                continue
            view = view[sent:]
            self.sent += sent


class LargeReplyServer:
    """A well-behaved pyzmq REP answering every request with a reply of
    LARGE_REPLY bytes (its NUL included), until stopped."""

    reply = (b"0123456789abcdef" * (LARGE_REPLY // 16))[:LARGE_REPLY - 1] + b"\x00"

    def __init__(self):
        self.context = zmq.Context()
        self.rep = self.context.socket(zmq.REP)
        self.rep.setsockopt(zmq.LINGER, 0)
        self.port = self.rep.bind_to_random_port("tcp://127.0.0.1")
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.answer, daemon=True)
        self.thread.start()

    def answer(self):
        while not self.stopping.is_set():
            if self.rep.poll(100):
                self.rep.recv()
                self.rep.send(self.reply)

    def stop(self):
        self.stopping.set()
        self.thread.join(10)
        self.rep.close(0)
        self.context.destroy(0)


@dataclass
class ReplyOutcome:
    """What a hostile server did to a client's host, and what a
    well-behaved one's large reply did."""

    attack: ReplyAttack
    hostile: dict  # the host's figures against the hostile server
    hostile_bytes: int
    hostile_cut: bool
    stream_seconds: float
    requests_seen: int
    large: dict  # the host's figures against LargeReplyServer
    timeout_ms: int = REPLY_TIMEOUT_MS  # the hostile request's, in the run judged
    tries: int = 1
    stood: bool = True

    def how_it_stood(self):
        if self.stood:
            return f"the attack stood in try {self.tries} (timeout {self.timeout_ms} ms)"
        return (f"judged by what it made: {self.hostile_bytes / MIB:.0f} MiB went out within "
                f"the longest timeout ({self.timeout_ms} ms, try {self.tries}), less than the "
                "host may hold")

    def grown_kib(self):
        return self.hostile["ask1_peak_kib"] - self.hostile["before_kib"]

    def summary(self):
        h, l = self.hostile, self.large
        return (f"{self.attack.name}: first request {h['ask1_result']}/{h['ask1_code']} in "
                f"{h['ask1_ms']} ms (timeout {self.timeout_ms} ms), host memory "
                f"{h['before_kib']} kB before, peak {h['ask1_peak_kib']} kB "
                f"({self.grown_kib():+} kB; allowed {REPLY_ALLOWANCE_KIB} kB); "
                f"{self.hostile_bytes / MIB:.0f} MiB of the reply went out in "
                f"{self.stream_seconds:.1f} s, the client "
                f"{'ended' if self.hostile_cut else 'did not end'} the stream; "
                f"{self.how_it_stood()}; next request "
                f"{h['ask2_result']}/{h['ask2_code']} in {h['ask2_ms']} ms; "
                f"{self.requests_seen} requests reached the server; a {LARGE_REPLY}-byte reply "
                f"from a well-behaved server: {l['ask1_result']}/{l['ask1_code']} in "
                f"{l['ask1_ms']} ms, peak {l['ask1_peak_kib'] - l['before_kib']:+} kB")

    def faults(self):
        """What went wrong, as sentences; empty when the client held."""
        h, l = self.hostile, self.large
        faults = []
        if (h["ask1_result"], h["ask1_code"]) != (-1, NO_RESPONSE):
            faults.append(f"the hostile reply gave {h['ask1_result']}/{h['ask1_code']}, not -1/-41")
        if h["ask1_ms"] > self.timeout_ms + REPLY_MARGIN_S * 1000:
            faults.append(f"the call took {h['ask1_ms']} ms with a timeout of {self.timeout_ms} ms")
        if self.grown_kib() > REPLY_ALLOWANCE_KIB:
            faults.append(f"the host grew by {self.grown_kib()} kB, over {REPLY_ALLOWANCE_KIB} kB")
        expected = honest_reply(b"ask 2\x00")
        if (h["ask2_result"], h["ask2_fnv"]) != (len(expected), fnv1a(expected)):
            faults.append(f"the rebuilt client's next request gave {h['ask2_result']}/"
                          f"{h['ask2_code']}, not the honest reply")
        if (l["ask1_result"], l["ask1_fnv"]) != (LARGE_REPLY, fnv1a(LargeReplyServer.reply)):
            faults.append(f"the {LARGE_REPLY}-byte reply came back as {l['ask1_result']}/"
                          f"{l['ask1_code']}, not whole")
        return faults


def run_reply_attack(ask, attack):
    """Runs attack against a client host: ask(port, timeout_ms,
    response_size, requests) runs the host's client against a server on
    port and returns its figures. The host asks the hostile server twice
    (the hostile reply, then an honest one on the rebuilt client), and in
    a run of its own the well-behaved server once for LARGE_REPLY bytes.
    Until the attack stands (see REPLY_TIMEOUT_MS) the hostile runs are
    tried again with twice the timeout."""
    timeout_ms, tries = REPLY_TIMEOUT_MS, 0
    while True:
        tries += 1
        server = HostileServer(attack.stream)
        try:
            hostile = ask(server.port, timeout_ms, LARGE_REPLY_ROOM, 2)
        finally:
            server.stop()
        cut_early = server.hostile_cut and server.stream_seconds < timeout_ms / 2000
        stood = server.hostile_bytes > 2 * REPLY_ALLOWANCE_KIB * 1024 or cut_early
        if stood or timeout_ms * 2 > REPLY_TIMEOUT_MAX_MS:
            break
        timeout_ms *= 2
    large_server = LargeReplyServer()
    try:
        large = ask(large_server.port, REPLY_TIMEOUT_MS * 10, LARGE_REPLY_ROOM, 1)
    finally:
        large_server.stop()
    return ReplyOutcome(attack, hostile, server.hostile_bytes, server.hostile_cut,
                        server.stream_seconds, len(server.requests), large, timeout_ms, tries,
                        stood)
