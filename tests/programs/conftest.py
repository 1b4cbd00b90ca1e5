"""Fixtures for the console program tests. PelorinServer and PelorinClient
are given by the environment variables PELORIN_SERVER and PELORIN_CLIENT.
Both programs use port 5555 and nothing else, so every test needs it free
and the tests never run in parallel with each other."""

import os
import time

import pytest

from console_program import ConsoleProgram
from pelorin_testing import Processes, port_is_free

PORT = 5555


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
    processes = Processes()
    programs = []

    def run(name, stdin_fd=None):
        program = ConsoleProgram(paths[name], processes, stdin_fd)
        programs.append(program)
        return program

    yield run
    processes.end_all()
    for program in programs:
        program.close_terminal()
