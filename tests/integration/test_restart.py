"""A server that dies and comes back on the same port: the live view follows it."""

import os
import queue
import signal
import subprocess
import threading
import time

import harness

TICK_SECONDS = 0.2


class LiveView:
    """talvane now-playing without a terminal: one line per tick, read as they come."""

    def __init__(self, program, *args, interval=TICK_SECONDS, env=None):
        self.process = subprocess.Popen(
            program.command_line("now-playing", "--interval", str(interval), *args),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, env=env)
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
    return "not connected" not in line and not line.startswith("failed")


def playing(line):
    return connected(line) and line.startswith("playing")


def process_status(pid):
    """The Threads and VmRSS (KiB) lines of /proc/PID/status."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value.split()[0] if value.split() else ""
    return int(fields["Threads"]), int(fields["VmRSS"])


class ConnectionWatch:
    """Counts, every 20 ms, the connections a process holds to a port; keeps
    the most seen at once."""

    def __init__(self, pid, port):
        self.pid, self.port = pid, port
        self.most = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        while not self.stopping.is_set():
            try:
                self.most = max(self.most, harness.connections_of(self.pid, self.port))
            except OSError:
                return
            time.sleep(0.02)

    def stop(self):
        self.stopping.set()
        self.thread.join()


class RestartTest(harness.IntegrationCase):
    CYCLES = 30
    # The live view's own interval: a server that comes back is seen by the next tick.
    INTERVAL = 0.5
    # Within a tick and a connection; generous, so that a loaded machine does not fail it.
    RECOVERY_BOUND = 1.5

    def test_reports_recover_after_the_server_returns(self):
        # Stopped and started thirty times under a running live view: one connection at a
        # time, the report back within the bound of each start, threads and memory level.
        mpd = self.server(play=True)
        program = self.talvane()
        program.options(port=mpd.port)
        view = LiveView(program, interval=self.INTERVAL)
        self.addCleanup(view.quit)
        pid = view.process.pid

        view.wait_for(playing, 10, "playing")
        watch = ConnectionWatch(pid, mpd.port)
        self.addCleanup(watch.stop)
        recoveries, levels = [], []
        for cycle in range(self.CYCLES):
            with self.subTest(cycle=cycle):
                mpd.kill()
                view.wait_for(lambda line: not connected(line), 10, "not connected")
                # Down for a few ticks, so that several attempts find no server.
                time.sleep(2 * self.INTERVAL)
                view.drain()
                mpd.restart(play=True)
                back = time.monotonic()
                recoveries.append(view.wait_for(playing, 10, "playing again") - back)
                self.assertLess(recoveries[-1], self.RECOVERY_BOUND)

                # Exactly one connection, seen from both ends: no attempt left one behind.
                self.wait_until(lambda: harness.connections_of(pid, mpd.port) == 1
                                and len(mpd.established()) == 1, 5, "one connection")
                levels.append(process_status(pid))
        watch.stop()
        print(f"back after {min(recoveries):.2f} to {max(recoveries):.2f} s; "
              f"threads and KiB resident after each cycle: {levels}")
        self.assertEqual(watch.most, 1, "two connections at once")
        # Level: no thread left behind, and no growth past the first few cycles' (the
        # allocator's arenas settle in those) beyond a page or two of noise.
        threads = [count for count, _ in levels]
        self.assertEqual(max(threads), threads[0], threads)
        resident = [kib for _, kib in levels]
        if os.environ.get("LIRVO_SANITIZED"):
            print("resident memory not judged: the sanitizer's runtime keeps memory of its own")
        else:
            self.assertLessEqual(max(resident[5:]) - resident[4], 256, resident)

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
