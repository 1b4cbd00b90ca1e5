"""PelorinClient as a user meets it: ten requests against PelorinServer,
with the server there, missing, coming late or going away mid-run."""

import signal
import time

import pytest

from console_program import on_terminal
from transcripts import (ANSWERED, CLIENT_BANNER, PRESS_ANY_KEY, SERVER_BANNER, UNANSWERED,
                         client_transcript, server_transcript, total_time_ms)


def start_server(start):
    server = start("server")
    server.read_until(on_terminal(SERVER_BANNER), timeout=10)
    return server


def finish_client(client, lines, timeout):
    """Lets the client run to its closing wait, checks everything it printed
    and that it waits for a key, then presses one; returns its total."""
    client.read_until(on_terminal(PRESS_ANY_KEY), timeout=timeout)
    total = total_time_ms(client.output)
    assert bytes(client.output) == on_terminal(client_transcript(lines, total))
    time.sleep(0.5)
    assert client.is_running(), "the client did not wait for a key"
    client.send(b" ")
    assert client.wait(timeout=10) == 0
    assert bytes(client.output) == on_terminal(client_transcript(lines, total))
    assert client.settings_after() == client.settings_before
    return total


def stop_server(server, requests):
    server.send(b"q")
    assert server.wait(timeout=10) == 0
    assert bytes(server.output) == on_terminal(server_transcript(requests))


def test_client_exchanges_ten_requests_with_the_server(start):
    server = start_server(start)
    client = start("client")
    total = finish_client(client, [ANSWERED] * 10, timeout=30)
    # Ten pauses of 1000 ms, and replies in well under a second.
    assert 10000 <= total < 12000
    stop_server(server, ["client 0"] * 10)


def test_client_without_a_server_reports_each_timeout_and_ends_normally(start):
    client = start("client")
    client.read_until(on_terminal(CLIENT_BANNER) + b"Sending: client 0", timeout=10)
    shown = time.monotonic()
    client.read_until(b" - Error", timeout=5)
    # The request line was on the screen while the request waited its
    # 1500 ms for a reply.
    assert time.monotonic() - shown >= 1.4
    total = finish_client(client, [UNANSWERED] * 10, timeout=60)
    # Ten timeouts of 1500 ms and ten pauses of 1000 ms.
    assert 25000 <= total < 27500


def test_client_gets_replies_from_a_server_started_after_its_first_timeout(start):
    client = start("client")
    client.read_until(on_terminal(CLIENT_BANNER + UNANSWERED), timeout=10)
    server = start_server(start)
    finish_client(client, [UNANSWERED] + [ANSWERED] * 9, timeout=30)
    stop_server(server, ["client 0"] * 9)


def test_client_reports_timeouts_after_the_server_stops_mid_run(start):
    server = start_server(start)
    client = start("client")
    client.read_until(on_terminal(ANSWERED), timeout=15, count=5)
    stop_server(server, ["client 0"] * 5)
    finish_client(client, [ANSWERED] * 5 + [UNANSWERED] * 5, timeout=40)


STOP = {
    "Ctrl+C": (lambda client: client.send(b"\x03"), signal.SIGINT),
    "SIGTERM": (lambda client: client.signal(signal.SIGTERM), signal.SIGTERM),
}


@pytest.mark.parametrize("stop", STOP)
def test_client_ends_at_once_on_and_gives_the_terminal_back(start, stop):
    action, signal_number = STOP[stop]
    client = start("client")
    client.read_until(b"Sending: client 0", timeout=10)
    action(client)
    assert client.wait(timeout=5) == -signal_number
    assert client.settings_after() == client.settings_before
