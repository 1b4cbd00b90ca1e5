"""The terminal's example programs (mql4/, mql5/), the include files'
serving helper PelorinServerAnswerWaiting, and the Python peer
(examples/pelorin_peer.py).

No terminal runs here, so the examples are proven in two halves: their
text against the include files (every call names a declared function,
with the right number and kinds of arguments), and their logic, step for
step the calls they make, on the native library against the Python peer,
which runs as its own process as a user would start it. The helper's
logic runs the same way, against pyzmq peers, its calls in the order the
include files' text makes them."""

import ctypes
import re
import threading
import time

import zmq

import pytest

import mql_agreement
import winehost
from pelorin_testing import NativeLibrary, free_port, free_ports

pytestmark = pytest.mark.skipif(
    winehost.BITS != 32, reason="bitness plays no part: runs once, in the 20-windows tier"
)

PEER = winehost.REPO / "examples/pelorin_peer.py"
LIBRARY = winehost.NATIVE_BUILD / "library/libPelorin.so"
PYTHON = "/usr/bin/python3"

TERMINALS = {
    32: ("mql4", "mq4"),
    64: ("mql5", "mq5"),
}
EXAMPLES = ["Experts/PelorinEchoExpert", "Scripts/PelorinRequestScript"]


def read(bits, name):
    folder, extension = TERMINALS[bits]
    suffix = "" if name.startswith("Include/") else "." + extension
    return (winehost.REPO / folder / (name + suffix)).read_text()


# ---- The examples' text -------------------------------------------------


@pytest.mark.parametrize("bits", [32, 64])
@pytest.mark.parametrize("example", EXAMPLES)
def test_example_calls_fit_the_include_file(bits, example):
    program = read(bits, example)
    assert "#include <Pelorin.mqh>" in program
    assert mql_agreement.program_disagreements(read(bits, "Include/Pelorin.mqh"), program, bits) == []


def test_the_two_terminals_examples_differ_only_in_their_properties():
    for example in EXAMPLES:
        lines = [set(read(bits, example).splitlines()) for bits in (32, 64)]
        differing = sorted((lines[0] ^ lines[1]))
        assert all(line.startswith(("#property", "//")) for line in differing), differing


# Mistakes the check must catch in an example: (example, what, text, replacement).
MISTAKES = [
    ("Experts/PelorinEchoExpert", "an import misspelt", "Pelorin_server_destroy(server_id)", "Pelorin_server_close(server_id)"),
    ("Experts/PelorinEchoExpert", "a helper called short of an argument", "PelorinServerAnswerWaiting(server_id, answerer, 1024)", "PelorinServerAnswerWaiting(server_id, answerer)"),
    ("Experts/PelorinEchoExpert", "a helper called with one argument too many", "PelorinServerAnswerWaiting(server_id, answerer, 1024)", "PelorinServerAnswerWaiting(server_id, answerer, 1024, 100, 0)"),
    ("Experts/PelorinEchoExpert", "a number for a port", "int id = PelorinServerCreate(port);", "int id = PelorinServerCreate(5555);"),
    ("Experts/PelorinEchoExpert", "the program's own function with an int", "ShowAnswered(request, response)", "ShowAnswered(sent, response)"),
    # An answer that overrides nothing is never called: the include file's
    # own answers with an empty text.
    ("Experts/PelorinEchoExpert", "an answer taking the request by reference", "virtual string    Answer(string request)", "virtual string    Answer(string &request)"),
    ("Experts/PelorinEchoExpert", "an answer misspelt", "virtual string    Answer(string request)", "virtual string    Reply(string request)"),
    ("Experts/PelorinEchoExpert", "a report short of the count sent", "Answered(string request, string response, int sent)", "Answered(string request, string response)"),
    ("Experts/PelorinEchoExpert", "an answerer derived from nothing", "class EchoAnswerer : public PelorinAnswerer", "class EchoAnswerer"),
    ("Scripts/PelorinRequestScript", "a literal for a reply variable", "request, reply, 256", 'request, "reply", 256'),
    ("Scripts/PelorinRequestScript", "a text for an id", "Pelorin_client_destroy(client_id)", "Pelorin_client_destroy(Host)"),
    ("Scripts/PelorinRequestScript", "an import called with an extra argument", "Pelorin_client_create()", "Pelorin_client_create(0)"),
]


@pytest.mark.parametrize("bits", [32, 64])
@pytest.mark.parametrize("example,what,text,replacement", MISTAKES, ids=[m[1] for m in MISTAKES])
def test_check_catches_in_an_example(bits, example, what, text, replacement):
    program = read(bits, example)
    assert program.count(text) == 1, f"{example} no longer holds {text!r}"
    include = read(bits, "Include/Pelorin.mqh")
    assert mql_agreement.program_disagreements(include, program.replace(text, replacement), bits) != []


# ---- The examples' logic on the native library ---------------------------


@pytest.fixture(scope="module")
def pelorin():
    return NativeLibrary(LIBRARY)


def port_valid(port):
    """PelorinPortValid of the include files."""
    return 1 <= len(port) <= 10 and port.isdigit() and port.isascii() and 1 <= int(port) <= 65535


def include_number(name):
    """The value both include files #define for name."""
    values = {
        int(re.search(rf"^#define {name} (\d+)$", read(bits, "Include/Pelorin.mqh"), re.M).group(1))
        for bits in TERMINALS
    }
    assert len(values) == 1, f"the include files define {name} differently: {values}"
    return values.pop()


ANSWER_LIMIT = include_number("PELORIN_ANSWER_LIMIT")


class Answerer:
    """PelorinAnswerer: its own answer is an empty text, and it is told
    nothing."""

    def answer(self, request):
        return b""

    def answered(self, request, response, sent):
        pass


class EchoAnswerer(Answerer):
    """PelorinEchoExpert's EchoAnswerer; told keeps what Answered is told,
    and calls, when given, the names of its methods as they are called."""

    def __init__(self, calls=None):
        self.calls, self.told = calls, []

    def answer(self, request):
        if self.calls is not None:
            self.calls.append("Answer")
        return b"HELLO " + request + b" !!!"

    def answered(self, request, response, sent):
        if self.calls is not None:
            self.calls.append("Answered")
        self.told.append((request, response, sent))


def answer_waiting(p, server_id, answerer, request_size, limit=ANSWER_LIMIT):
    """PelorinServerAnswerWaiting of the include files, call for call."""
    answered = 0
    for _ in range(limit):
        if p.server_request_available(server_id) != 1:
            break
        request = ctypes.create_string_buffer(max(request_size, 1))
        if p.server_get_request(server_id, request, request_size, 0) < 0:
            return -1
        response = answerer.answer(request.value)
        sent = p.server_send_response(server_id, response)
        answerer.answered(request.value, response, sent)
        if sent >= 0:
            answered += 1
    return answered


class EchoExpert:
    """PelorinEchoExpert's OnInit, OnTimer and OnDeinit, call for call, on
    one thread as the terminal runs an expert; dlls_allowed stands for
    MQLInfoInteger(MQL_DLLS_ALLOWED)."""

    def __init__(self, pelorin, port, dlls_allowed=True):
        self.p, self.port, self.server_id = pelorin, str(port).encode(), -1
        self.dlls_allowed, self.initialised = dlls_allowed, False
        self.create_attempts = []
        self.answered = 0  # requests answered by its timer, over all its inits

    def on_init(self):
        if not port_valid(self.port.decode()):
            return False
        if not self.dlls_allowed:
            return False
        if self.p.init() != 0:
            return False
        self.initialised = True
        self.server_id = self.create_server_retrying()
        if self.server_id < 0:
            self.release()
            return False
        return True

    def create_server_retrying(self):
        attempts, server_id = 1, self.p.server_create(self.port)
        while server_id < 0 and self.p.errno() == -50 and attempts <= 50:
            time.sleep(0.01)
            attempts, server_id = attempts + 1, self.p.server_create(self.port)
        self.create_attempts.append(attempts)
        return server_id

    def on_timer(self):
        self.answered += max(0, answer_waiting(self.p, self.server_id, EchoAnswerer(), 1024))

    def release(self):
        deinit = None
        if self.server_id >= 0:
            self.p.server_destroy(self.server_id)
        self.server_id = -1
        if self.initialised:
            deinit = self.p.deinit()
        self.initialised = False
        return deinit

    def on_deinit(self):
        return self.release()


def run_expert(expert, stop, restarts, timer_ms=10):
    """The terminal's side: OnInit, timer events every timer_ms, and a
    chart change (OnDeinit then OnInit at once) each time the expert has
    answered as many requests in all as the first of restarts says. Counted
    in answers, not seconds, the changes fall among the peer's requests
    however fast the machine serves them."""
    assert expert.on_init(), expert.p.error_text()
    while not stop.is_set():
        if restarts and expert.answered >= restarts[0]:
            restarts.pop(0)
            expert.on_deinit()
            assert expert.on_init(), f"re-init after a chart change: {expert.p.error_text()}"
        expert.on_timer()
        time.sleep(timer_ms / 1000)


def peer_client(processes, port, count, timeout_ms=1000, name="peer"):
    return processes.start(
        [PYTHON, str(PEER), "client", "--port", str(port), "--count", str(count), "--timeout-ms", str(timeout_ms)],
        name,
    )


def replies(output):
    """{request number: reply} of the peer client's lines."""
    shown = {}
    for line in output.splitlines():
        request, _, reply = line.partition(" -> ")
        if reply:
            shown[int(request.split()[1])] = reply
    return shown


def in_thread(target, *args):
    thread = threading.Thread(target=target, args=args)
    thread.start()
    return thread


def test_echo_expert_answers_the_peer_from_its_timer(pelorin, processes):
    port, stop = free_port(), threading.Event()
    expert = EchoExpert(pelorin, port)
    terminal = in_thread(run_expert, expert, stop, [])
    try:
        client = peer_client(processes, port, 20)
        assert client.wait(60) == 0, client.text()
    finally:
        stop.set()
        terminal.join(10)
    assert expert.on_deinit() == 0, "every slot given back, the context destroyed"
    assert replies(client.text()) == {n: f"HELLO peer {n} !!!" for n in range(20)}


class CallLog:
    """The library with every call of it written down by name."""

    def __init__(self, pelorin):
        self.pelorin, self.calls = pelorin, []

    def __getattr__(self, name):
        function = getattr(self.pelorin, name)

        def logged(*args):
            self.calls.append(name)
            return function(*args)

        return logged


def test_echo_expert_whose_init_failed_calls_nothing_in_deinit_that_init_did_not_make(pelorin, processes):
    """The terminal runs OnDeinit after a failed OnInit as well; a DLL call
    there, when DLL calls are not allowed, stops the expert with a critical
    error. Each way OnInit can fail leaves OnDeinit nothing to call, and a
    port that can never be served is tried once, not for half a second."""
    held_port = free_port()
    assert pelorin.init() == 0
    holder = pelorin.server_create(str(held_port).encode())
    assert holder >= 0
    others = []
    try:
        cases = {
            "DLL calls not allowed": (free_port(), False, []),
            "a port text that is no port": ("55x5", True, []),
            "a port out of range": ("65536", True, []),
            "a port another server holds": (held_port, True, ["init"] + ["server_create", "errno"] * 51 + ["deinit"]),
        }
        for what, (port, allowed, init_calls) in cases.items():
            log = CallLog(pelorin)
            expert = EchoExpert(log, port, dlls_allowed=allowed)
            assert not expert.on_init(), what
            assert log.calls == init_calls, what
            log.calls.clear()
            expert.on_deinit()
            assert log.calls == [], what
        # All ten server slots in use: no retry helps, so none is made.
        others = [pelorin.server_create(str(port).encode()) for port in free_ports(9)]
        assert min(others) >= 0
        log = CallLog(pelorin)
        expert = EchoExpert(log, free_port())
        assert not expert.on_init()
        assert pelorin.errno() == -71, "its deinit is refused: the other servers keep the context"
        assert log.calls == ["init", "server_create", "errno", "deinit"], log.calls
        assert expert.create_attempts == [1]
    finally:
        for server in [holder, *others]:
            pelorin.server_destroy(server)
        assert pelorin.deinit() == 0


def test_echo_expert_survives_chart_changes_while_another_program_keeps_the_context(pelorin, processes):
    """With another program's client alive, Pelorin_deinit is refused, so
    the re-created server binds a port that its predecessor's socket is
    still giving back: the retry in OnInit covers that. The peer may lose a
    request per change, never gets a reply to another request, and the last
    ones are answered."""
    port, stop = free_port(), threading.Event()
    assert pelorin.init() == 0
    other_program = pelorin.client_create()
    assert other_program >= 0
    expert = EchoExpert(pelorin, port)
    # Six changes while the peer asks 300 times, losing a request at most
    # at each.
    restarts = [30 + 40 * n for n in range(6)]
    terminal = in_thread(run_expert, expert, stop, restarts)
    try:
        client = peer_client(processes, port, 300, timeout_ms=300)
        client.wait(120)
        changes_left = len(restarts)
    finally:
        stop.set()
        terminal.join(10)
        # Whatever failed, the context is given back for the tests after.
        expert_deinit, deinit_code = expert.on_deinit(), pelorin.errno()
        other_destroyed = pelorin.client_destroy(other_program)
        last_deinit = pelorin.deinit()
    assert changes_left == 0, "every chart change happened while the peer was asking"
    assert expert_deinit == -1 and deinit_code == -70, "the other program's client keeps the context"
    assert other_destroyed == 0 and last_deinit == 0
    got = replies(client.text())
    assert all(reply == f"HELLO peer {n} !!!" for n, reply in got.items()), got
    assert len(got) >= 300 - 2 * 6, client.text()
    assert {297, 298, 299} <= set(got), client.text()
    print("server created after attempts:", expert.create_attempts, "answered", len(got), "of 300")
    assert len(expert.create_attempts) == 7 and max(expert.create_attempts) <= 51


class RequestScript:
    """PelorinRequestScript's OnStart, call for call; stopped() stands for
    IsStopped()."""

    def __init__(self, pelorin, port, stopped, timeout_ms=1000, pause_ms=500):
        self.p, self.port, self.stopped = pelorin, str(port).encode(), stopped
        self.timeout_ms, self.pause_ms = timeout_ms, pause_ms
        self.lines, self.deinit_result = [], None

    def on_start(self):
        assert self.p.init() == 0
        client_id = self.p.client_create()
        assert client_id >= 0
        if self.p.client_connect(client_id, b"127.0.0.1", self.port) == 0:
            self.send_until_stopped(client_id)
        self.p.client_destroy(client_id)
        self.deinit_result = self.p.deinit()

    def send_until_stopped(self, client_id):
        sent = 0
        while not self.stopped():
            request = f"script {sent}".encode()
            reply = ctypes.create_string_buffer(256)
            if self.p.client_request(client_id, request, reply, 256, self.timeout_ms) < 0:
                self.lines.append(f"script {sent}: no reply ({self.p.error_text()})")
            else:
                self.lines.append(f"script {sent} -> {reply.value.decode()}")
            sent += 1
            time.sleep(self.pause_ms / 1000)


def test_request_script_talks_to_the_peer_and_stops_in_time_when_the_peer_is_gone(pelorin, processes):
    """The terminal ends a script that has not stopped within 3 s of being
    asked; with the peer gone every request waits its full timeout, and the
    script still stops well within that."""
    port, stop = free_port(), threading.Event()
    server = processes.start([PYTHON, str(PEER), "server", "--port", str(port)], "peer-server")
    server.wait_for_text(f"serving port {port}")
    script = RequestScript(pelorin, port, stop.is_set, timeout_ms=1000, pause_ms=100)
    runner = in_thread(script.on_start)
    winehost.wait_for(lambda: len(script.lines) >= 5, 30, "five replies")
    server.popen.terminate()
    assert server.wait(10) is not None
    winehost.wait_for(lambda: "no reply" in " ".join(script.lines), 10, "a lost reply after the peer ended")
    asked = time.monotonic()
    stop.set()
    runner.join(5)
    stopped_after = time.monotonic() - asked
    assert not runner.is_alive()
    assert stopped_after < 3, f"the script took {stopped_after:.1f} s to stop"
    assert script.deinit_result == 0
    answered = [line for line in script.lines if "->" in line]
    assert answered[:5] == [f"script {n} -> HELLO script {n} !!!" for n in range(5)]
    assert script.lines[-1].endswith("no reply (NO RESPONSE FROM SERVER)"), script.lines


# ---- PelorinServerAnswerWaiting on the native library --------------------


@pytest.fixture
def zmq_context():
    context = zmq.Context()
    yield context
    context.destroy(linger=0)


def dll_calls(mqh_text, function):
    """The DLL's functions and the answerer's methods that function calls,
    in the include file's order, each helper on the way taken for the
    imports it calls."""
    found = []
    for name in mql_agreement.calls_of(mqh_text, function):
        if name.startswith("Pelorin_"):
            found.append(name[len("Pelorin_"):])
        elif name in ("Answer", "Answered"):
            found.append(name)
        else:
            found += dll_calls(mqh_text, name)
    return found


def requesters(zmq_context, port, count):
    """count REQ sockets on port, each with its request "peer N" sent."""
    sockets = []
    for number in range(count):
        req = zmq_context.socket(zmq.REQ)
        req.setsockopt(zmq.LINGER, 0)
        req.connect(f"tcp://127.0.0.1:{port}")
        req.send(b"peer %d\0" % number)
        sockets.append(req)
    return sockets


def replied(sockets, numbers, timeout_s):
    """{number: reply} of those of sockets given by numbers, each waited for
    up to timeout_s in all."""
    deadline, got = time.monotonic() + timeout_s, {}
    for number in numbers:
        left_ms = max(0, int((deadline - time.monotonic()) * 1000))
        if sockets[number].poll(left_ms):
            got[number] = sockets[number].recv()
    return got


def peer_number(request):
    return int(request.decode().split()[1])


# Requests waiting, the limit, and how many the first call and the next
# one answer.
LIMIT_CASES = [
    (0, ANSWER_LIMIT, 0, 0),
    (3, ANSWER_LIMIT, 3, 0),
    (ANSWER_LIMIT, ANSWER_LIMIT, ANSWER_LIMIT, 0),
    (ANSWER_LIMIT + 50, ANSWER_LIMIT, ANSWER_LIMIT, 50),
    (5, 1, 1, 1),
    (5, 0, 0, 0),
]
# How long the requests are given to arrive before the first call; the
# next, longer one when a call answered fewer than it should, since on a
# busy machine some may not have arrived yet. Answering more never passes.
SETTLE_S = [0.25, 1, 4]


def answer_twice(pelorin, zmq_context, waiting, limit, settle_s):
    """Two calls with limit on a server with waiting requests sent to it,
    the second once every reply of the first has come back: ([the two
    results], [what each told its answerer], {peer: reply} of the peers
    answered, the peers that got a reply nobody sent)."""
    port = free_port()
    assert pelorin.init() == 0
    server_id = pelorin.server_create(str(port).encode())
    assert server_id >= 0, pelorin.error_text()
    sockets = requesters(zmq_context, port, waiting)
    try:
        time.sleep(settle_s)
        results, told, replies_ = [], [], {}
        for _ in range(2):
            answerer = EchoAnswerer()
            results.append(answer_waiting(pelorin, server_id, answerer, 1024, limit))
            told.append(answerer.told)
            replies_.update(replied(sockets, [peer_number(r) for r, _, _ in answerer.told], 30))
        unsent = replied(sockets, [n for n in range(waiting) if n not in replies_], 0.2)
        return results, told, replies_, unsent
    finally:
        for req in sockets:
            req.close(0)
        assert pelorin.server_destroy(server_id) == 0
        assert pelorin.deinit() == 0, "every slot given back"


@pytest.mark.parametrize("waiting,limit,first,second", LIMIT_CASES,
                         ids=[f"{c[0]} waiting, limit {c[1]}" for c in LIMIT_CASES])
def test_answer_waiting_answers_every_waiting_request_up_to_its_limit_in_one_call(
    pelorin, zmq_context, waiting, limit, first, second
):
    tries = []
    for settle_s in SETTLE_S:
        results, told, replies_, unsent = answer_twice(pelorin, zmq_context, waiting, limit, settle_s)
        tries.append(results)
        assert results[0] <= first and results[1] <= second, f"answered more than it may: {tries}"
        if results == [first, second]:
            break
    assert results == [first, second], f"answered by the two calls, try by try: {tries}"
    for call in told:
        assert all(sent == len(response) + 1 for _, response, sent in call), call
    answered = [peer_number(request) for call in told for request, _, _ in call]
    assert len(set(answered)) == len(answered) == first + second, answered
    assert replies_ == {n: b"HELLO peer %d !!!\0" % n for n in answered}
    assert unsent == {}, "a peer had a reply that no call sent"


def test_answer_waiting_makes_its_calls_in_the_include_files_order(pelorin, zmq_context):
    """The translation above against the text it stands for: one request
    waiting, the calls of one pass and the test that finds none left."""
    expected = {bits: dll_calls(read(bits, "Include/Pelorin.mqh"), "PelorinServerAnswerWaiting")
                for bits in TERMINALS}
    assert expected[32] == expected[64]
    port = free_port()
    assert pelorin.init() == 0
    server_id = pelorin.server_create(str(port).encode())
    (req,) = requesters(zmq_context, port, 1)
    try:
        log = CallLog(pelorin)
        winehost.wait_for(lambda: pelorin.server_request_available(server_id) == 1, 30, "the request")
        assert answer_waiting(log, server_id, EchoAnswerer(log.calls), 1024) == 1
        assert log.calls == expected[32] + ["server_request_available"]
        assert req.poll(30_000) and req.recv() == b"HELLO peer 0 !!!\0"
    finally:
        req.close(0)
        assert pelorin.server_destroy(server_id) == 0
        assert pelorin.deinit() == 0


TICK_S = 0.05
CROWD = 300
CLIENT_REQUESTS = 4
CLIENT_TIMEOUT_MS = 1500


class Crowd:
    """CROWD REQ connections on their own thread, each sending its next
    request as soon as its reply is in, so that every one of them has a
    request waiting at the server nearly all the time."""

    def __init__(self, zmq_context, port):
        self.context, self.port = zmq_context, port
        self.replies = [0] * CROWD
        self.wrong = []
        self.stop = threading.Event()
        self.thread = in_thread(self.run)

    def run(self):
        sockets = requesters(self.context, self.port, CROWD)
        poller = zmq.Poller()
        for req in sockets:
            poller.register(req, zmq.POLLIN)
        index = {req: number for number, req in enumerate(sockets)}
        try:
            while not self.stop.is_set():
                for req, _ in poller.poll(100):
                    number = index[req]
                    reply = req.recv()
                    if reply != b"HELLO peer %d !!!\0" % number:
                        self.wrong.append(reply)
                    self.replies[number] += 1
                    req.send(b"peer %d\0" % number)
        finally:
            for req in sockets:
                req.close(0)

    def end(self):
        self.stop.set()
        self.thread.join(30)
        assert not self.thread.is_alive()


class TimerServer:
    """A server answered from a 50 ms timer by PelorinServerAnswerWaiting
    with limit, on its own thread as an expert is; the limit may change."""

    def __init__(self, pelorin, server_id, limit):
        self.p, self.server_id, self.limit = pelorin, server_id, limit
        self.answered, self.failed_reads = [], 0
        self.stop = threading.Event()
        self.thread = in_thread(self.run)

    def run(self):
        while not self.stop.is_set():
            answered = answer_waiting(self.p, self.server_id, EchoAnswerer(), 1024, self.limit)
            if answered < 0:
                self.failed_reads += 1
            else:
                self.answered.append(answered)
            time.sleep(TICK_S)

    def end(self):
        self.stop.set()
        self.thread.join(30)
        assert not self.thread.is_alive()


@pytest.mark.parametrize("limit,served", [(ANSWER_LIMIT, True), (1, False)],
                         ids=["every waiting request in each tick", "one request per tick"])
def test_a_client_behind_many_waiting_connections_is_served_when_each_tick_answers_them_all(
    pelorin, zmq_context, figure, limit, served
):
    """Each request of the library's client that times out rebuilds it on a
    new connection, at the end of the server's line. Behind CROWD
    connections that each keep a request waiting, a server that answers one
    per tick would take CROWD ticks (15 s) to reach it, ten times its
    timeout; one that answers every waiting request in each tick serves it
    within a tick or two. The crowd is in place first: every connection has
    had a reply, under a server answering them all."""
    port = free_port()
    assert pelorin.init() == 0
    server_id = pelorin.server_create(str(port).encode())
    assert server_id >= 0, pelorin.error_text()
    client_id = pelorin.client_create()
    crowd = Crowd(zmq_context, port)
    server = TimerServer(pelorin, server_id, ANSWER_LIMIT)
    results = []
    try:
        winehost.wait_for(lambda: min(crowd.replies) > 0, 120, "a reply to every one of the crowd")
        assert max(server.answered) == ANSWER_LIMIT, "ticks that found the limit's worth waiting"
        server.limit = limit
        assert pelorin.client_connect(client_id, b"127.0.0.1", str(port).encode()) == 0
        for number in range(CLIENT_REQUESTS):
            reply = ctypes.create_string_buffer(256)
            started = time.monotonic()
            count = pelorin.client_request(client_id, b"client %d" % number, reply, 256, CLIENT_TIMEOUT_MS)
            results.append((count, reply.value if count >= 0 else pelorin.errno(),
                            round(time.monotonic() - started, 2)))
    finally:
        server.end()
        crowd.end()
        assert pelorin.client_destroy(client_id) == 0
        assert pelorin.server_destroy(server_id) == 0
        assert pelorin.deinit() == 0
    figure(f"a client behind {CROWD} waiting connections, {limit} answered per tick",
           f"(byte count, reply or code, seconds) {results}")
    assert crowd.wrong == [] and server.failed_reads == 0
    answered = [reply for count, reply, _ in results if count >= 0]
    if served:
        assert answered == [b"HELLO client %d !!!" % n for n in range(CLIENT_REQUESTS)], results
    else:
        assert len(answered) < CLIENT_REQUESTS, f"one request per tick served the client: {results}"
        assert all(reply == -41 for count, reply, _ in results if count < 0), results
