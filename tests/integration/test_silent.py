"""A peer that accepts the connection and never says a word, or one that never even
accepts it: nothing hangs, and Ctrl-C ends a run that waits for either at once."""

import signal
import socket
import termios
import time

import harness
from terminal import Terminal

INTERRUPTED_EXIT = 130


class UnansweringListener:
    """A port whose queue of connections is full, so that a connect to it waits for an
    answer that never comes: the kernel drops the attempt's every SYN."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        # The queue holds one connection more than its backlog, and this one is never
        # accepted.
        self.filler = socket.create_connection(("127.0.0.1", self.port))

    def close(self):
        self.filler.close()
        self.sock.close()


class SilentServerTest(harness.IntegrationCase):
    def setUp(self):
        self.listener = harness.SilentListener()
        self.addCleanup(self.listener.close)
        self.program = self.talvane()
        self.program.options(port=self.listener.port)

    def test_program_gives_up_in_bounded_time(self):
        # {label, arguments}: each must end on its own, reporting that the server did not
        # answer (a connection was made, so it is no longer told as "no connection").
        cases = [
            ("report", ("now-playing", "--once", "--json", "--wait", "1")),
            ("view once", ("now-playing", "--once", "--wait", "1")),
            ("command", ("command", "next")),
        ]
        for label, arguments in cases:
            with self.subTest(label):
                result = self.program.run(*arguments, timeout=60)
                print(f"{label}: exit {result.returncode} after {result.seconds:.1f} s")
                self.assertEqual(result.returncode, 3, result.stdout + result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertIn(str(self.listener.port), result.stderr)
                self.assertIn("did not answer in time", result.stderr)
                # The wait, plus at most a couple of receive time-outs of 5 s.
                self.assertLess(result.seconds, 20)
        self.assertTrue(self.listener.accepted)


class InterruptTest(harness.IntegrationCase):
    def test_ctrl_c_ends_a_run_that_waits_within_a_fifth_of_a_second(self):
        # Regression: Ctrl-C of --once and command on a silent server took effect only
        # after 3 to 4 s, where the live view quit in 2 ms: their poll waited on the thread
        # that the interrupt only marked.
        program = self.talvane()
        silent = harness.SilentListener()
        self.addCleanup(silent.close)
        unanswering = UnansweringListener()
        self.addCleanup(unanswering.close)
        once = ("now-playing", "--once", "--wait", "5")
        # {label, the peer, the run}
        cases = [
            ("--once, while a poll waits", silent, once),
            ("command, while a poll waits", silent, ("command", "next")),
            ("--once, while an attempt to connect waits", unanswering, once),
            ("command, while an attempt to connect waits", unanswering, ("command", "next")),
        ]
        for label, peer, arguments in cases:
            with self.subTest(label):
                program.options(port=peer.port)
                accepted = len(getattr(peer, "accepted", []))
                process = harness.start_beside(self, program.command_line(*arguments))
                if peer is silent:
                    self.wait_until(lambda: len(silent.accepted) > accepted, 10, "the connection")
                # Long enough for the run to be well inside its wait for the server.
                time.sleep(1.0)
                self.assertIsNone(process.poll(), "the run ended before the interrupt")
                sent = time.monotonic()
                process.send_signal(signal.SIGINT)
                code = process.wait(timeout=15)
                took = time.monotonic() - sent
                output, errors = process.communicate()
                print(f"{label}: exit {code} {took:.3f} s after Ctrl-C")
                self.assertEqual(code, INTERRUPTED_EXIT, errors)
                self.assertEqual(output, "")
                self.assertLess(took, 0.2)

    def test_ctrl_c_typed_on_the_terminal_ends_the_live_view_within_a_fifth_of_a_second(self):
        # Typed on the terminal, Ctrl-C is the terminal's signal to the view (under wine, a
        # console's control event): like q, it ends the view, while a poll waits on a server
        # that never answers, and leaves the terminal in the mode it found.
        program = self.talvane()
        silent = harness.SilentListener()
        self.addCleanup(silent.close)
        program.options(port=silent.port)
        terminal = Terminal(program.command_line("now-playing"))
        self.addCleanup(terminal.close)
        # Read while waiting: a console under wine draws a few bytes for every character,
        # and a view whose terminal is full waits to write.
        deadline = time.monotonic() + 10
        while not silent.accepted:
            self.assertLess(time.monotonic(), deadline, "no connection within 10 s")
            terminal.read_some(0.1)
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            terminal.read_some(0.1)
        self.assertIsNone(terminal.process.poll(), "the view ended before the interrupt")
        sent = time.monotonic()
        terminal.type(b"\x03")
        code, ended = terminal.wait_timed()
        print(f"live view: exit {code} {ended - sent:.3f} s after Ctrl-C")
        self.assertEqual(code, 0)
        self.assertLess(ended - sent, 0.2)
        self.assertEqual(termios.tcgetattr(terminal.child_side), terminal.mode_before)

    def test_the_live_view_draws_at_once_and_a_key_before_the_first_poll_ends_it(self):
        # Regression: against a silent server the view drew nothing until its first poll
        # had waited its 5 s, and under wine on a loaded machine q or Ctrl-C typed then took
        # 3.7 to 7.8 s in 4 of 36 tries. The first screen names the server it connects to;
        # a key typed as the connection is taken, or once that screen shows, ends the view.
        program = self.talvane()
        silent = harness.SilentListener()
        self.addCleanup(silent.close)
        program.options(port=silent.port)
        connecting = f"connecting to 127.0.0.1:{silent.port}".encode()
        # {label, the key, typed once the screen shows it (else as the connection is taken)}
        cases = [
            ("q as the connection is taken", b"q", False),
            ("Ctrl-C as the connection is taken", b"\x03", False),
            ("q on the first screen", b"q", True),
            ("Ctrl-C on the first screen", b"\x03", True),
        ]
        for label, key, on_first_screen in cases:
            with self.subTest(label):
                accepted = len(silent.accepted)
                terminal = Terminal(program.command_line("now-playing"))
                self.addCleanup(terminal.close)
                deadline = time.monotonic() + 10
                while len(silent.accepted) == accepted:
                    self.assertLess(time.monotonic(), deadline, "no connection within 10 s")
                    terminal.read_some(0.005)
                taken = time.monotonic()
                if on_first_screen:
                    # Well before the first poll could end: its bound is 5 s.
                    terminal.wait_for_drawn(connecting, timeout=3)
                    print(f"{label}: first screen {time.monotonic() - taken:.3f} s after the connection")
                self.assertIsNone(terminal.process.poll(), "the view ended before the key")
                sent = time.monotonic()
                terminal.type(key)
                code, ended = terminal.wait_timed()
                print(f"{label}: exit {code} {ended - sent:.3f} s after the key")
                self.assertEqual(code, 0)
                self.assertLess(ended - sent, 0.2)
                # Under wine the console's own process puts the terminal's mode back as it
                # ends, which on a loaded machine may be a moment after the program.
                deadline = time.monotonic() + 1
                while (termios.tcgetattr(terminal.child_side) != terminal.mode_before
                       and time.monotonic() < deadline):
                    time.sleep(0.01)
                self.assertEqual(termios.tcgetattr(terminal.child_side), terminal.mode_before)


if __name__ == "__main__":
    harness.main()
