"""A server that dies and comes back on the same port: the live view follows it."""

import queue
import signal
import subprocess
import threading
import time

import harness

TICK_SECONDS = 0.2


class LiveView:
    """talvane now-playing without a terminal: one line per tick, read as they come."""

    def __init__(self, program, *args, interval=TICK_SECONDS):
        self.process = subprocess.Popen(
            program.command_line("now-playing", "--interval", str(interval), *args),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put((time.monotonic(), line.rstrip("\n")))

    def wait_for(self, predicate, timeout, what):
        """The arrival time of the first line after now that satisfies predicate."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"no line {what} within {timeout} s; last lines:\n"
                                     + "\n".join(self.seen[-5:]))
            try:
                arrived, line = self.lines.get(timeout=remaining)
            except queue.Empty:
                continue
            self.seen.append(line)
            if predicate(line):
                return arrived

    def drain(self):
        while not self.lines.empty():
            self.seen.append(self.lines.get()[1])

    def quit(self):
        """Ctrl-C; the view must end cleanly."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            return self.process.wait(timeout=15)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()


def connected(line):
    return "not connected" not in line


def playing(line):
    return connected(line) and line.startswith("playing")


class RestartTest(harness.IntegrationCase):
    def test_reports_recover_after_the_server_returns(self):
        mpd = self.server(play=True)
        program = self.talvane()
        program.options(port=mpd.port)
        view = LiveView(program)
        self.addCleanup(view.quit)

        view.wait_for(playing, 10, "playing")
        for cycle in range(2):
            with self.subTest(cycle=cycle):
                mpd.kill()
                view.wait_for(lambda line: not connected(line), 10, "not connected")
                # Down for a few ticks, so that several attempts find no server.
                time.sleep(5 * TICK_SECONDS)
                view.drain()
                mpd.restart(play=True)
                back = time.monotonic()
                recovered = view.wait_for(playing, 10, "playing again") - back
                print(f"cycle {cycle}: playing again {recovered:.2f} s after the restart")
                # About a second: the reconnect pause and a tick or two. The bound only
                # catches a view that stays down; it is not a speed target.
                self.assertLess(recovered, 3.0)

                # Exactly one connection, seen from both ends: no attempt left one behind.
                pid = view.process.pid
                self.wait_until(lambda: harness.connections_of(pid, mpd.port) == 1
                                and len(mpd.established()) == 1, 5, "one connection")
                time.sleep(5 * TICK_SECONDS)
                self.assertEqual(harness.connections_of(pid, mpd.port), 1)
                self.assertEqual(len(mpd.established()), 1)

        self.assertEqual(view.quit(), 0)
        self.assertEqual(view.process.stderr.read(), "")

    def test_view_waits_for_a_server_that_is_not_up_yet(self):
        mpd = self.server(play=True)
        port = mpd.port
        mpd.kill()
        program = self.talvane()
        program.options(port=port)
        view = LiveView(program)
        self.addCleanup(view.quit)
        view.wait_for(lambda line: str(port) in line and not connected(line), 10,
                      "naming the server it cannot reach")
        mpd.restart(play=True)
        view.wait_for(playing, 10, "playing once the server is up")
        self.assertEqual(view.quit(), 0)


if __name__ == "__main__":
    harness.main()
