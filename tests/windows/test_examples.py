"""The terminal's example programs (mql4/, mql5/) and the Python peer
(examples/pelorin_peer.py).

No terminal runs here, so the examples are proven in two halves: their
text against the include files (every call names a declared function,
with the right number and kinds of arguments), and their logic, step for
step the calls they make, on the native library against the Python peer,
which runs as its own process as a user would start it."""

import ctypes
import threading
import time

import pytest

import mql_agreement
import winehost
from pelorin_testing import free_port, free_ports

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


class Pelorin:
    """The thirteen functions of the native library, through ctypes."""

    def __init__(self):
        self.dll = ctypes.CDLL(str(LIBRARY))
        i32, text = ctypes.c_int32, ctypes.c_char_p
        for name, args in {
            "init": [], "deinit": [], "errno": [], "client_create": [],
            "client_connect": [i32, text, text], "client_request": [i32, text, text, i32, i32],
            "client_destroy": [i32], "server_create": [text], "server_request_available": [i32],
            "server_get_request": [i32, text, i32, i32], "server_send_response": [i32, text],
            "server_destroy": [i32],
        }.items():
            function = getattr(self.dll, "Pelorin_" + name)
            function.argtypes, function.restype = args, i32
            setattr(self, name, function)
        self.dll.Pelorin_errdesc.restype = ctypes.c_char_p

    def error_text(self):
        return self.dll.Pelorin_errdesc().decode()


@pytest.fixture(scope="module")
def pelorin():
    return Pelorin()


def port_valid(port):
    """PelorinPortValid of the include files."""
    return 1 <= len(port) <= 10 and port.isdigit() and port.isascii() and 1 <= int(port) <= 65535


class EchoExpert:
    """PelorinEchoExpert's OnInit, OnTimer and OnDeinit, call for call, on
    one thread as the terminal runs an expert; dlls_allowed stands for
    MQLInfoInteger(MQL_DLLS_ALLOWED)."""

    def __init__(self, pelorin, port, dlls_allowed=True):
        self.p, self.port, self.server_id = pelorin, str(port).encode(), -1
        self.dlls_allowed, self.initialised = dlls_allowed, False
        self.create_attempts = []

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
        for _ in range(100):
            if self.p.server_request_available(self.server_id) != 1:
                return
            request = ctypes.create_string_buffer(1024)
            if self.p.server_get_request(self.server_id, request, 1024, 0) < 0:
                return
            self.p.server_send_response(self.server_id, b"HELLO " + request.value + b" !!!")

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
    """The terminal's side: OnInit, timer events every timer_ms, a chart
    change (OnDeinit then OnInit at once) whenever restarts has one."""
    assert expert.on_init(), expert.p.error_text()
    while not stop.is_set():
        if restarts and restarts[0] <= time.monotonic():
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
    start = time.monotonic()
    restarts = [start + 0.3 + 0.25 * n for n in range(6)]
    terminal = in_thread(run_expert, expert, stop, restarts)
    try:
        client = peer_client(processes, port, 300, timeout_ms=300)
        client.wait(120)
        changes_left = len(restarts)
    finally:
        stop.set()
        terminal.join(10)
    assert changes_left == 0, "every chart change happened while the peer was asking"
    assert expert.on_deinit() == -1 and pelorin.errno() == -70, "the other program's client keeps the context"
    assert pelorin.client_destroy(other_program) == 0 and pelorin.deinit() == 0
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
