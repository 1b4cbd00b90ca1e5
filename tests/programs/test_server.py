"""PelorinServer as a user meets it: its banner, the requests it serves,
the ways to stop it and its failure when the port is taken."""

import os
import signal
import socket

import pytest
import zmq

from console_program import on_terminal
from transcripts import SERVER_BANNER, server_transcript

STOP_ON_TERMINAL = {
    "a key": lambda server: server.send(b"x"),
    "Ctrl+C": lambda server: server.send(b"\x03"),
    "SIGTERM": lambda server: server.signal(signal.SIGTERM),
}


@pytest.mark.parametrize("stop", STOP_ON_TERMINAL)
def test_server_on_a_terminal_ends_cleanly_on(start, stop):
    server = start("server")
    server.read_until(on_terminal(SERVER_BANNER), timeout=10)
    STOP_ON_TERMINAL[stop](server)
    assert server.wait(timeout=10) == 0
    # Exact bytes: the key is not echoed, and nothing but the teardown follows.
    assert bytes(server.output) == on_terminal(server_transcript([]))
    assert server.settings_after() == server.settings_before


def test_server_answers_every_request_of_a_peer_in_full(start):
    server = start("server")
    server.read_until(on_terminal(SERVER_BANNER), timeout=10)
    # 98 characters: with its NUL the most the server's buffer takes whole.
    longest = "".join(chr(ord("!") + i % 94) for i in range(98))
    # The empty message (no NUL either) is answered too, and the server
    # keeps taking requests after it.
    requests = [longest, "", "client 0"]
    payloads = [longest.encode() + b"\0", b"", b"client 0\0"]
    with zmq.Context() as context, context.socket(zmq.REQ) as peer:
        peer.setsockopt(zmq.LINGER, 0)
        peer.setsockopt(zmq.RCVTIMEO, 5000)
        peer.connect("tcp://127.0.0.1:5555")
        replies = []
        for payload in payloads:
            peer.send(payload)
            replies.append(peer.recv())
    assert replies == [b"HELLO " + text.encode() + b" !!!\0" for text in requests]
    assert len(replies[0]) == 108 + 1
    server.send(b"q")
    assert server.wait(timeout=10) == 0
    assert bytes(server.output) == on_terminal(server_transcript(requests))


def test_server_reading_a_pipe_ends_on_the_first_byte(start):
    read_end, write_end = os.pipe()
    server = start("server", stdin_fd=read_end)
    os.close(read_end)
    try:
        server.read_until(on_terminal(SERVER_BANNER), timeout=10)
        assert server.is_running()
        os.write(write_end, b"\n")
        assert server.wait(timeout=10) == 0
    finally:
        os.close(write_end)
    assert bytes(server.output) == on_terminal(server_transcript([]))


def test_server_keeps_serving_after_its_input_ends_until_sigterm(start):
    with open(os.devnull, "rb") as nothing:
        server = start("server", stdin_fd=nothing.fileno())
    server.read_until(on_terminal(SERVER_BANNER), timeout=10)
    with zmq.Context() as context, context.socket(zmq.REQ) as peer:
        peer.setsockopt(zmq.LINGER, 0)
        peer.setsockopt(zmq.RCVTIMEO, 5000)
        peer.connect("tcp://127.0.0.1:5555")
        peer.send(b"client 0\0")
        assert peer.recv() == b"HELLO client 0 !!!\0"
    server.read_until(b"Request: client 0 \r\n", timeout=5)
    assert server.is_running()
    server.signal(signal.SIGTERM)
    assert server.wait(timeout=10) == 0
    assert bytes(server.output) == on_terminal(server_transcript(["client 0"]))


def test_server_fails_with_status_255_when_port_5555_is_taken(start):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        # Reusing the address only passes over connections in TIME_WAIT; a
        # listening socket keeps the port from every other bind.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", 5555))
        holder.listen()
        server = start("server")
        assert server.wait(timeout=10) == 255
    assert bytes(server.output) == on_terminal("--- Pelorin Server ---\n"
                                               "Pelorin init...OK \n"
                                               "Pelorin creating server..."
                                               "Error: CANT CREATE SERVER \n")
    assert server.settings_after() == server.settings_before
