"""PelorinServer and PelorinClient sent to the background of their terminal
as a shell's job control does it (Ctrl+Z, then bg), and then asked to end
with a signal: they end as they would in the foreground, and leave the
terminal settings of the shell that now owns the terminal alone, instead of
being stopped (SIGTTOU) for changing a terminal that is no longer theirs.

The shell is a forked process of this test: the leader of a session whose
controlling terminal is a fresh pseudo-terminal, starting the program as a
job in a process group of its own. It reports what it saw through a pipe.
"""

import fcntl
import json
import os
import select
import signal
import termios
import time

import pytest

from console_program import on_terminal
from transcripts import SERVER_BANNER, SERVER_TEARDOWN

CLIENT_STARTED = "Pelorin creating connection...OK \n"
# ISIG stays on: the programs' key mode clears only these.
KEY_MODE_OFF = termios.ICANON | termios.ECHO
# Above the sum of the shell's own bounded waits.
REPORT_SECONDS = 60


class Shell:
    """The shell side of one job: runs inside the forked session leader."""

    def __init__(self, path):
        self.output = bytearray()
        self.master, slave = os.openpty()
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        self.terminal = slave
        # A shell ignores SIGTTOU, so that it can take its terminal back.
        signal.signal(signal.SIGTTOU, signal.SIG_IGN)
        self.settings_at_start = termios.tcgetattr(slave)
        self.pid = os.fork()
        if self.pid == 0:
            self._exec_job(path)

    def _exec_job(self, path):
        try:
            os.close(self.master)
            os.setpgid(0, 0)
            os.tcsetpgrp(self.terminal, os.getpid())
            for number in (signal.SIGTTOU, signal.SIGTTIN, signal.SIGTSTP, signal.SIGINT,
                           signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
                signal.signal(number, signal.SIG_DFL)
            for fd in (0, 1, 2):
                os.dup2(self.terminal, fd)
            os.execv(path, [path])
        finally:
            os._exit(127)

    def drain(self, seconds):
        """Collects the job's output for up to seconds."""
        ready, _, _ = select.select([self.master], [], [], max(seconds, 0))
        if ready:
            try:
                self.output += os.read(self.master, 4096)
            except OSError:
                pass

    def wait_for(self, condition, seconds, what):
        deadline = time.monotonic() + seconds
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError(f"no {what} within {seconds} s")
            self.drain(0.02)

    def job_status(self, seconds):
        """The job's next change (exited, killed or stopped) within seconds."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG | os.WUNTRACED)
            if pid != 0:
                return status
            self.drain(0.02)
        return None

    def suspend_and_background(self):
        """Ctrl+Z, then bg: the job is stopped, the shell takes the terminal
        back and puts its own line editing settings in force, and the job
        goes on running in the background."""
        os.killpg(self.pid, signal.SIGTSTP)
        status = self.job_status(10)
        assert status is not None and os.WIFSTOPPED(status), f"Ctrl+Z: status {status}"
        os.tcsetpgrp(self.terminal, os.getpgrp())
        editing = termios.tcgetattr(self.terminal)
        editing[3] &= ~KEY_MODE_OFF
        termios.tcsetattr(self.terminal, termios.TCSADRAIN, editing)
        self.shell_settings = termios.tcgetattr(self.terminal)
        os.killpg(self.pid, signal.SIGCONT)

    def end_with(self, signal_number):
        """What became of the job after the signal."""
        os.kill(self.pid, signal_number)
        status = self.job_status(10)
        if status is None:
            return "still running"
        if os.WIFSTOPPED(status):
            return f"stopped by {signal.Signals(os.WSTOPSIG(status)).name}"
        self.pid = None
        if os.WIFSIGNALED(status):
            return f"ended by {signal.Signals(os.WTERMSIG(status)).name}"
        return f"exit {os.WEXITSTATUS(status)}"

    def close(self):
        if self.pid is not None:
            os.kill(self.pid, signal.SIGKILL)
            os.kill(self.pid, signal.SIGCONT)
            os.waitpid(self.pid, 0)
        self.drain(0.05)


def run_job(path, started_marker, signal_number, tell):
    """Runs in the forked session leader; returns the report."""
    shell = Shell(path)
    tell(f"{shell.pid}\n".encode())
    report = {"job": shell.pid}
    try:
        shell.wait_for(lambda: started_marker in shell.output, 10, "start-up lines")
        shell.wait_for(lambda: (termios.tcgetattr(shell.terminal)[3] & KEY_MODE_OFF) == 0, 10,
                       "key mode")
        shell.suspend_and_background()
        # Long enough for the job to pass through its key tests while in
        # the background.
        shell.drain(0.3)
        report["outcome"] = shell.end_with(signal_number)
        report["shell_settings_kept"] = (
            termios.tcgetattr(shell.terminal) == shell.shell_settings)
    except Exception as error:  # reported to the test, which fails on it
        report["error"] = repr(error)
    finally:
        shell.close()
    report["output"] = shell.output.decode(errors="replace")
    return report


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def end_shell(shell_pid, data):
    """Ends a shell that did not report in time, and its job while that is
    still the shell's own child (so never a process that took its PID)."""
    first_line = data.split(b"\n", 1)[0]
    if first_line.isdigit() and parent_of(int(first_line)) == shell_pid:
        os.kill(int(first_line), signal.SIGKILL)
    os.kill(shell_pid, signal.SIGKILL)


def in_a_session_of_its_own(path, started_marker, signal_number):
    """Forks the shell, and collects its report within a bounded time: the
    job's PID on a first line, then the report."""
    reading, writing = os.pipe()
    shell_pid = os.fork()
    if shell_pid == 0:
        try:
            os.close(reading)
            report = run_job(path, started_marker, signal_number,
                             lambda data: os.write(writing, data))
            os.write(writing, json.dumps(report).encode())
        finally:
            os._exit(0)
    os.close(writing)
    data = b""
    deadline = time.monotonic() + REPORT_SECONDS
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([reading], [], [], 0.5)
            if ready:
                chunk = os.read(reading, 65536)
                if not chunk:
                    break
                data += chunk
    finally:
        os.close(reading)
        if not data.endswith(b"}"):
            end_shell(shell_pid, data)
        os.waitpid(shell_pid, 0)
    assert data.endswith(b"}"), f"no report from the shell within {REPORT_SECONDS} s: {data!r}"
    report = json.loads(data.split(b"\n", 1)[1])
    assert "error" not in report, report
    return report


def program(variable):
    path = os.environ.get(variable)
    if not path or not os.access(path, os.X_OK):
        pytest.fail(f"{variable} must name the built program (now {path!r})", pytrace=False)
    return path


# What each program does in the foreground on the signal, and so must do in
# the background too: the server tears down on SIGTERM, dies of SIGHUP; the
# client dies of SIGTERM.
JOBS = {
    "server on SIGTERM": ("PELORIN_SERVER", SERVER_BANNER, signal.SIGTERM, "exit 0"),
    "server on SIGHUP": ("PELORIN_SERVER", SERVER_BANNER, signal.SIGHUP, "ended by SIGHUP"),
    "client on SIGTERM": ("PELORIN_CLIENT", CLIENT_STARTED, signal.SIGTERM, "ended by SIGTERM"),
}


@pytest.mark.parametrize("job", JOBS)
def test_program_in_the_background_ends_on_a_signal_as_in_the_foreground(job):
    variable, started, signal_number, expected = JOBS[job]
    report = in_a_session_of_its_own(program(variable), on_terminal(started), signal_number)
    assert report["outcome"] == expected, report
    assert report["shell_settings_kept"], report
    if expected == "exit 0":
        assert report["output"].endswith(on_terminal(SERVER_TEARDOWN).decode()), report
