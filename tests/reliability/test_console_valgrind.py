"""PelorinServer and PelorinClient end to end, both under Valgrind's
memcheck: the whole run of the client and the server's serve-and-stop with
no memory error and no definite leak.

Both programs use port 5555; run this holding /tmp/pelorin-5555.lock (the
reliability tier does)."""

import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from harness import read_line
from pelorin_testing import BUILD_ROOT

PROGRAMS = Path(os.environ.get("PELORIN_PROGRAMS", BUILD_ROOT / "default/programs"))
MEMCHECK = ["valgrind", "--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
            "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite",
            "--track-origins=yes"]


def memcheck(log):
    return MEMCHECK + [f"--log-file={log}"]


def assert_clean(log):
    text = Path(log).read_text()
    assert "ERROR SUMMARY: 0 errors from 0 contexts" in text, text
    assert "definitely lost: 0 bytes" in text or "no leaks are possible" in text, text


def test_console_programs_under_memcheck(processes, tmp_path, figure):
    if shutil.which("valgrind") is None:
        pytest.skip("valgrind is not installed")
    server_log, client_log = tmp_path / "server.memcheck", tmp_path / "client.memcheck"
    server = processes.start(memcheck(server_log) + [PROGRAMS / "PelorinServer"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    deadline = time.monotonic() + 120
    banner = [read_line(server.stdout, deadline, "PelorinServer") for _ in range(3)]
    assert banner == ["--- Pelorin Server ---", "Pelorin init...OK ",
                      "Pelorin creating server...OK - Server ID: 0 "], banner

    started = time.monotonic()
    client = subprocess.run(memcheck(client_log) + [PROGRAMS / "PelorinClient"],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=180)
    client_seconds = time.monotonic() - started
    output = client.stdout.decode()
    assert client.returncode == 0, (client.returncode, output, client.stderr)
    assert output.count("Sending: client 0 - Response: HELLO client 0 !!!\n") == 10, output
    assert "Pelorin destroy client...OK \nPelorin deinit...OK \n" in output

    # A key for the server: it stops, destroys its server and deinits.
    rest, _ = server.communicate(input=b"q", timeout=120)
    assert server.returncode == 0, (server.returncode, rest)
    rest = rest.decode()
    assert rest.count("Request: client 0 \n") == 10, rest
    assert rest.endswith("Pelorin destroy server...OK \nPelorin deinit...OK \n"), rest

    assert_clean(server_log)
    assert_clean(client_log)
    figure("valgrind: PelorinServer + PelorinClient end to end",
           f"10 requests answered, 0 memcheck errors, 0 bytes definitely lost "
           f"(client run {client_seconds:.1f} s under memcheck)")
