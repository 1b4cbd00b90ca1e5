"""The README's main-job command, run as CI runs it: no terminal, no key."""

import os
import signal
import socket
import subprocess
from pathlib import Path

from transcripts import ANSWERED, client_transcript, server_transcript, total_time_ms

DEMO = Path(__file__).resolve().parents[2] / "scripts" / "run-demo.sh"


def run_demo(timeout=900):
    demo = subprocess.Popen(["bash", str(DEMO)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True)
    try:
        output, _ = demo.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        # The demo and the programs it started are alone in their group.
        os.killpg(demo.pid, signal.SIGKILL)
        output, _ = demo.communicate()
        raise AssertionError(f"the demo did not end by itself: {output.decode()!r}")
    return demo.returncode, output.decode()


def test_main_job_shows_the_ten_exchanges_and_ends_by_itself():
    status, output = run_demo()
    assert status == 0, output
    total = total_time_ms(output)
    assert client_transcript([ANSWERED] * 10, total) in output
    assert server_transcript(["client 0"] * 10) in output


def test_main_job_fails_clearly_when_port_5555_is_taken():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        # Reusing the address only passes over connections in TIME_WAIT; a
        # listening socket keeps the port from every other bind.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", 5555))
        holder.listen()
        status, output = run_demo()
    assert status != 0, output
    assert "Pelorin creating server...Error: CANT CREATE SERVER \n" in output
    assert "is port 5555 taken by another program?" in output
