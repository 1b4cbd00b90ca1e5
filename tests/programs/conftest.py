"""Fixtures for the console program tests. PelorinServer and PelorinClient
are given by the environment variables PELORIN_SERVER and PELORIN_CLIENT.
Both programs use port 5555 and nothing else, so every test needs it free
and the tests never run in parallel with each other."""

import os
import socket
import time

import pytest

from console_program import ConsoleProgram

PORT = 5555


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        # Like the server's own bind: connections in TIME_WAIT from an
        # earlier test do not count as taken.
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


@pytest.fixture(autouse=True)
def free_port_5555():
    deadline = time.monotonic() + 3
    while not port_is_free(PORT):
        if time.monotonic() > deadline:
            pytest.fail(
                f"port {PORT} is taken by another program; PelorinServer and "
                f"PelorinClient work only on port {PORT}, so free it and run again",
                pytrace=False)
        time.sleep(0.1)


def program_path(variable):
    path = os.environ.get(variable)
    if not path or not os.access(path, os.X_OK):
        pytest.fail(f"{variable} must name the built program (now {path!r})", pytrace=False)
    return path


@pytest.fixture
def start():
    """start("server" or "client", stdin_fd=None) runs a program on a
    terminal of its own; whatever still runs at the end of the test is
    killed."""
    paths = {"server": program_path("PELORIN_SERVER"), "client": program_path("PELORIN_CLIENT")}
    started = []

    def run(name, stdin_fd=None):
        program = ConsoleProgram(paths[name], stdin_fd)
        started.append(program)
        return program

    yield run
    for program in started:
        program.close()
