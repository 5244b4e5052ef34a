"""The program on a pseudo-terminal, as a user runs the live view: what it draws, the
keys typed, the window's size and the terminal's mode afterwards."""

import errno
import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import termios
import threading
import time

# A bound that only catches a hang; a view that works ends far sooner.
RUN_TIMEOUT = 60


class Terminal:
    """The program on a pseudo-terminal that is its controlling terminal, so that
    Ctrl-C typed there reaches it as a signal."""

    def __init__(self, command, columns=None, env=None):
        self.parent_side, self.child_side = pty.openpty()
        if columns is not None:
            self.resize(columns)
        termios_mode = termios.tcgetattr(self.child_side)
        self.mode_before = termios_mode
        self.output = b""

        def take_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen(command, stdin=self.child_side, stdout=self.child_side,
                                        stderr=self.child_side, preexec_fn=take_terminal,
                                        close_fds=True, env={**os.environ, **env} if env else None)

    def read_some(self, timeout):
        ready, _, _ = select.select([self.parent_side], [], [], timeout)
        if not ready:
            return
        try:
            self.output += os.read(self.parent_side, 65536)
        except OSError as error:
            if error.errno != errno.EIO:
                raise

    def wait_for(self, text, timeout=15):
        deadline = time.monotonic() + timeout
        while text not in self.output:
            if time.monotonic() > deadline:
                raise AssertionError(f"{text!r} never shown; the terminal shows:\n"
                                     + self.output[-2000:].decode(errors="replace"))
            self.read_some(0.1)

    def wait_for_drawn(self, text, timeout=15):
        """As wait_for, for text that a console may draw in pieces: wine's console writes
        each character between sequences of its own and moves the cursor over each blank,
        so only the characters drawn count, without the blanks."""
        wanted = text.replace(b" ", b"")
        deadline = time.monotonic() + timeout
        while wanted not in re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|[ \r\n]", b"", self.output):
            if time.monotonic() > deadline:
                raise AssertionError(f"{text!r} never drawn; the terminal shows:\n"
                                     + self.output[-2000:].decode(errors="replace"))
            self.read_some(0.1)

    def type(self, data):
        os.write(self.parent_side, data)

    def resize(self, columns, rows=24):
        """As a terminal window does: the program is told by SIGWINCH."""
        fcntl.ioctl(self.parent_side, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))

    def last_frame(self):
        """The lines of the last whole frame drawn, without the drawing sequences; a frame
        still being drawn after it is not yet one."""
        end = self.output.rindex(b"\x1b[J")
        begin = self.output.rindex(b"\x1b[H", 0, end)
        frame = self.output[begin:end].decode("utf-8")  # strict: no character was cut apart
        for sequence in ("\x1b[H", "\x1b[2J", "\x1b[2K", "\r"):
            frame = frame.replace(sequence, "")
        self.assert_no_escape(frame)
        return frame.split("\n")[:-1]

    def wait_for_frame(self, text, timeout=15):
        """The lines of the first whole frame that shows text, of a view that keeps drawing."""
        deadline = time.monotonic() + timeout
        while True:
            if b"\x1b[J" in self.output and b"\x1b[H" in self.output:
                lines = self.last_frame()
                if any(text in line for line in lines):
                    return lines
            if time.monotonic() > deadline:
                raise AssertionError(f"{text!r} never shown in a whole frame; the terminal shows:\n"
                                     + self.output[-2000:].decode(errors="replace"))
            self.read_some(0.1)

    @staticmethod
    def assert_no_escape(frame):
        if "\x1b" in frame:
            raise AssertionError(f"an escape sequence of the view's text: {frame!r}")

    def wait(self, timeout=RUN_TIMEOUT):
        deadline = time.monotonic() + timeout
        while self.process.poll() is None and time.monotonic() < deadline:
            self.read_some(0.1)
        return self.process.wait(timeout=1)

    def wait_timed(self, timeout=RUN_TIMEOUT):
        """The exit status and when the process ended, seen by a thread that waits for
        nothing else, while this one drains the terminal so that no write blocks."""
        ended = []
        waiter = threading.Thread(target=lambda: ended.append((self.process.wait(), time.monotonic())))
        waiter.start()
        deadline = time.monotonic() + timeout
        while waiter.is_alive() and time.monotonic() < deadline:
            self.read_some(0.01)
        waiter.join(timeout=1)
        return ended[0]

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for side in (self.parent_side, self.child_side):
            try:
                os.close(side)
            except OSError:
                pass

