"""PelorinServer and PelorinClient run as from an interactive shell: each on
a pseudo-terminal of its own that is its controlling terminal, with its exact
output bytes collected and every wait bounded."""

import fcntl
import os
import select
import signal
import termios
import time


def on_terminal(text):
    """The bytes a terminal shows for text: its output processing turns each
    line feed into carriage return and line feed."""
    return text.replace("\n", "\r\n").encode()


def _take_terminal():
    """In the child: its output terminal becomes the controlling terminal of
    the new session, so that the terminal's Ctrl+C reaches it, with Ctrl+C
    and Ctrl+\\ in their default effect, as an interactive shell starts a
    program (a run started in the background of a script has them ignored,
    and a program keeps a signal it was started with ignored)."""
    for number in (signal.SIGINT, signal.SIGQUIT):
        signal.signal(number, signal.SIG_DFL)
    fcntl.ioctl(1, termios.TIOCSCTTY, 0)


class ConsoleProgram:
    """One run of a program, started through processes (the test's
    registry, which ends it). Its output always goes to the pseudo-terminal;
    its input is the terminal too, unless stdin_fd gives another source (a
    pipe end or /dev/null), as with `program < file` typed at a shell."""

    def __init__(self, path, processes, stdin_fd=None):
        self.output = bytearray()
        self._master, self._slave = os.openpty()
        self.settings_before = termios.tcgetattr(self._slave)
        self._process = processes.start(
            [path], stdin=self._slave if stdin_fd is None else stdin_fd, stdout=self._slave,
            stderr=self._slave, start_new_session=True, preexec_fn=_take_terminal)

    @property
    def status(self):
        return self._process.returncode

    def send(self, data):
        """Types data on the program's terminal."""
        os.write(self._master, data)

    def signal(self, signal_number):
        self._process.send_signal(signal_number)

    def _read_some(self, timeout):
        ready, _, _ = select.select([self._master], [], [], max(timeout, 0))
        if not ready:
            return False
        try:
            chunk = os.read(self._master, 4096)
        except OSError:
            return False
        self.output += chunk
        return bool(chunk)

    def read_until(self, marker, timeout, count=1):
        """Collects output until marker has appeared count times; fails after
        timeout seconds with what was collected."""
        deadline = time.monotonic() + timeout
        while self.output.count(marker) < count:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(
                    f"no {marker!r} (x{count}) within {timeout} s; output so far: "
                    f"{bytes(self.output)!r}")
            self._read_some(min(remaining, 0.2))
        return bytes(self.output)

    def is_running(self):
        return self._process.poll() is None

    def wait(self, timeout):
        """Waits for the end of the program; its exit code as the shell
        shows it (0-255), or minus the signal that ended it."""
        deadline = time.monotonic() + timeout
        while self.is_running():
            if time.monotonic() > deadline:
                raise AssertionError(
                    f"still running after {timeout} s; output: {bytes(self.output)!r}")
            self._read_some(0.05)
        # Everything it wrote is in the terminal's buffer by now.
        while self._read_some(0.05):
            pass
        return self.status

    def settings_after(self):
        return termios.tcgetattr(self._slave)

    def close_terminal(self):
        os.close(self._master)
        os.close(self._slave)
