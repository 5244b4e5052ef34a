"""The program under valgrind's memcheck, as a user's tools check it: a report, the live
view on a terminal and through a pipe (following a change of the profile), a command,
the options, and a run that finds no server. Every memory error and every block left at
exit, of any kind (definitely, indirectly or possibly lost, and still reachable), fails
the run with exit status 9: the host empties its own tables at its end.

Not a ctest suite: memcheck makes each run some twenty times slower, so it is a stage of
scripts/test of its own (scripts/test.d/15-valgrind.sh), which passes the paths as the
other suites get them from CMake.
"""

import os
import pty
import select
import signal
import subprocess
import time

import harness

VALGRIND = ["valgrind", "--quiet", "--leak-check=full", "--error-exitcode=9",
            "--errors-for-leak-kinds=all", "--show-leak-kinds=all"]
MEMCHECK_ERRORS = 9
# Bounds that only catch a hang: memcheck runs each of these in a few seconds.
RUN_TIMEOUT = 120


class MemcheckTest(harness.IntegrationCase):
    def setUp(self):
        self.mpd = self.server(play=True)
        self.program = self.talvane()
        self.program.options(port=self.mpd.port)

    def memcheck(self, *args, stdin=subprocess.DEVNULL, env=None):
        return subprocess.run(VALGRIND + self.program.command_line(*args), stdin=stdin,
                              capture_output=True, text=True, timeout=RUN_TIMEOUT,
                              env={**os.environ, **env} if env else None)

    def assert_clean(self, result, code=0):
        # Memcheck's findings go to standard error; with --quiet nothing else of its own.
        self.assertEqual(result.returncode, code, result.stderr)
        self.assertNotIn("==", result.stderr)

    def test_report_command_and_options(self):
        # Regression: 16 blocks (864 bytes) of host texts were "possibly lost" at exit,
        # which made memcheck's exit status 9; and 23 to 29 blocks of the runtime's own
        # tables were still reachable, which did with every leak kind counted.
        # The server, port and password of MPD_HOST and MPD_PORT, which the run's settings
        # hold beside the profile's (this server refuses the password, and answers).
        environment = {"MPD_HOST": "a password@localhost", "MPD_PORT": str(self.mpd.port)}
        # {label, arguments, what the output begins with, the environment}
        for label, args, output, env in [
            ("report", ["now-playing", "--once", "--json"], '{"connected":true,"state":"playing"', None),
            ("plain report", ["now-playing", "--once"], "playing | ", None),
            ("command", ["command", "pause"], "paused | ", None),
            ("report from the environment", ["now-playing", "--once"], "paused | ", environment),
            # Paused by the rows before: the toggle resumes, and its line is the template's.
            ("toggle in a form", ["command", "--format", "%state%: [%artist% - ]%title%", "toggle"], "playing: ",
             None),
            ("options", ["options"], "server: 127.0.0.1\n", None),
            ("options changed", ["options", "--server", "localhost"], "server: localhost\n", None),
        ]:
            with self.subTest(label):
                result = self.memcheck(*args, env=env)
                self.assert_clean(result)
                self.assertTrue(result.stdout.startswith(output), result.stdout)

    def test_no_server(self):
        self.mpd.kill()
        for args in (["now-playing", "--once", "--json", "--wait", "1"], ["command", "stop"]):
            with self.subTest(args=args):
                self.assert_clean(self.memcheck(*args), 2)

    def test_live_view_through_a_pipe(self):
        other = self.server()
        view = subprocess.Popen(VALGRIND + self.program.command_line("now-playing", "--interval", "0.2"),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            for _ in range(5):
                self.assertTrue(view.stdout.readline().startswith("playing"))
            # The profile changed by another process: the page applied anew, the player
            # restarted on the other server.
            self.program.options(port=other.port)
            deadline = time.monotonic() + RUN_TIMEOUT
            while not view.stdout.readline().startswith("stopped"):
                self.assertLess(time.monotonic(), deadline, "the view never moved to the other server")
            view.send_signal(signal.SIGINT)
            _, errors = view.communicate(timeout=RUN_TIMEOUT)
        finally:
            if view.poll() is None:
                view.kill()
                view.wait()
        self.assertEqual(view.returncode, 0, errors)

    def test_live_view_on_a_terminal_with_keys(self):
        parent, child = pty.openpty()
        self.addCleanup(os.close, parent)
        view = subprocess.Popen(VALGRIND + self.program.command_line("now-playing", "--interval", "0.2"),
                                stdin=child, stdout=child, stderr=subprocess.PIPE,
                                preexec_fn=os.setsid, close_fds=True)
        os.close(child)
        shown = b""

        def wait_for(text):
            nonlocal shown
            deadline = time.monotonic() + RUN_TIMEOUT
            while text not in shown:
                self.assertLess(time.monotonic(), deadline, f"{text!r} never shown")
                if select.select([parent], [], [], 0.1)[0]:
                    shown += os.read(parent, 65536)

        try:
            # The state the space key acts on: the first screen, drawn at once, shows none.
            # The state's own line, since the view's title holds "playing" too.
            wait_for(b"State    playing")
            for key, state in ((b" ", b"State    paused"), (b" ", b"State    playing"), (b"n", b"State    playing")):
                # Each key's frame: the state it left.
                shown = b""
                os.write(parent, key)
                wait_for(state)
            os.write(parent, b"q")
            errors = view.communicate(timeout=RUN_TIMEOUT)[1].decode(errors="replace")
        finally:
            if view.poll() is None:
                view.kill()
                view.wait()
        self.assertEqual(view.returncode, 0, errors)
        self.assertNotIn("==", errors)


if __name__ == "__main__":
    harness.main()
