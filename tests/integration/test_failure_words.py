"""Each failure is named for what it is, in one line, with the server's own words where it
gave some, and within the bound the README gives: small peers that misbehave each in one
way, real servers that refuse, and connections that cannot be made."""

import json
import os
import tempfile
import time

import harness
from fake_servers import FakeServer
from terminal import Terminal
from test_restart import LiveView

NO_CONNECTION_EXIT = 2
NO_REPORT_EXIT = 3
WAIT = 1
# A run ends within its wait and one poll's bound of 5 s; the rest is start-up and slack.
ONCE_BOUND = WAIT + 5 + 1.5


# A peer that fails the poll at once fails every poll of the wait, and no more: the run
# ends with the wait, never after a poll's 5 s.
QUICK_BOUND = WAIT + 2.5

# What asking again at once would not change (a refused connection, a name or a socket
# path that does not exist, a refused password) ends a run at once, however long its wait:
# within a second of the program's own start-up, with a wait of 5 s. Regression: each
# took the whole wait, 5.0 s where mpc answers in a millisecond.
LONG_WAIT = 5
CERTAIN_BOUND = 1.0


class PeerCase(harness.IntegrationCase):
    def setUp(self):
        self.program = self.talvane()

    def fake(self, kind, **options):
        server = FakeServer(kind, **options)
        self.addCleanup(server.close)
        return server

    def once(self, *extra, wait=WAIT):
        result = self.program.run("now-playing", "--once", "--wait", str(wait), *extra)
        return result, result.seconds

    def assert_says(self, result, code, line):
        self.assertEqual(result.returncode, code, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr.splitlines(), ["talvane: " + line])

    def startup_seconds(self):
        """How long the program takes to start and end with nothing to wait for: a run
        that ends at once ends within this and the bound above (under wine, its start-up
        is most of a run)."""
        return min(self.program.run("--version").seconds for _ in range(3))

    def assert_ends_at_once(self, result, label):
        bound = self.startup_seconds() + CERTAIN_BOUND
        print(f"{label}: exit {result.returncode} after {result.seconds:.3f} s (bound {bound:.2f} s): "
              f"{result.stderr.strip()}")
        self.assertLess(result.seconds, bound, label)


class PeerWordsTest(PeerCase):
    """Small peers that misbehave each in one way, and a port where nothing listens: the
    Linux build and, under wine, the Windows build must say the same within the same
    bounds."""

    def test_a_peer_that_misbehaves_is_named_for_how(self):
        nul = "the MPD server at {at} sent a NUL byte in a reply"
        # {label, kind, its options, a password set, the words after "talvane: ", bound}
        cases = [
            ("silent", "silent", {}, None, "the MPD server at {at} did not answer in time", ONCE_BOUND),
            # The whole reply, but only after the poll's bound.
            ("slow, past the poll's bound", "slow", {"gap": 8}, None,
             "the MPD server at {at} did not answer in time", ONCE_BOUND),
            # Each poll ends well within its bound (two replies 1.5 s late each, where each
            # receive may wait the whole seconds left of 5), but the wait is over before a
            # whole report: no request starts after it. Regression: the run went on asking,
            # and ended after 12 s with a report.
            ("slow, past the wait", "slow", {"gap": 1.5}, None,
             f"no whole report from the MPD server at {{at}} within {WAIT} s: the wait ended while it was asked",
             ONCE_BOUND),
            ("cut", "cut", {}, None, "the connection to the MPD server at {at} was cut", QUICK_BOUND),
            ("not MPD", "not-mpd", {}, None,
             'the server at {at} is no MPD server: its first line was "SSH-2.0-OpenSSH_9.2p1"', QUICK_BOUND),
            ("changing", "changing", {}, None,
             "the song on the MPD server at {at} kept changing while it was asked", QUICK_BOUND),
            # Regression: on a server that needs no password and refuses every one, the
            # line named the refused password instead of what failed.
            ("changing, with a password the server refuses", "changing", {}, "not needed",
             "the song on the MPD server at {at} kept changing while it was asked", QUICK_BOUND),
            # Regressions: exit 0 with the title cut at the NUL; state "unknown" and nothing
            # else; "did not answer in time" after 4 to 9 s, though the reply came whole.
            ("a NUL byte in a title", "nul", {"nul_in": "title"}, None, nul, QUICK_BOUND),
            ("a NUL byte in the status", "nul", {"nul_in": "status"}, None, nul, QUICK_BOUND),
            ("a NUL byte before the last OK", "nul", {"nul_in": "end"}, None, nul, QUICK_BOUND),
            # Regression: every report was wrong (state unknown, numbers 0), with exit 0.
            ("an unasked reply before each status", "unasked", {}, None,
             "the replies of the MPD server at {at} were out of step: a status reply without a state", QUICK_BOUND),
        ]
        for label, kind, options, password, words, bound in cases:
            with self.subTest(label):
                server = self.fake(kind, **options)
                self.program.options(port=server.port, password=password)
                line = words.format(at=f"127.0.0.1:{server.port}")
                result, took = self.once()
                print(f"{label}: exit {result.returncode} after {took:.2f} s: {result.stderr.strip()}")
                self.assert_says(result, NO_REPORT_EXIT, line)
                self.assertLess(took, bound)

    def test_a_reply_that_never_ends_fails_within_the_polls_bound(self):
        # A byte every 4 s: every receive gets something well within its wait, yet the
        # reply never ends. Regression: the run took 8.5 s, a byte every 4.5 s 10.1 s.
        server = self.fake("trickle", gap=4)
        self.program.options(port=server.port)
        started = time.monotonic()
        result, took = self.once()
        ended = started + took
        self.assert_says(result, NO_REPORT_EXIT, "a reply of the MPD server at "
                         f"127.0.0.1:{server.port} had not ended when the poll gave up")
        asked = server.requests_of("status")
        self.assertTrue(asked, "the status was never asked")
        print(f"trickle: exit {result.returncode} after {took:.2f} s, "
              f"{ended - asked[0]:.2f} s after the status request")
        self.assertLess(ended - asked[0], 5.5)

    def test_a_peer_that_ends_its_lines_with_cr_lf_is_read_whole(self):
        # Regression: "OK\r" ended no reply, so every poll failed "did not answer in time".
        server = self.fake("crlf")
        self.program.options(port=server.port)
        report = self.program.report(wait=WAIT)
        print(f"crlf: exit 0 after {self.program.last_seconds:.2f} s: {report}")
        # Each status asked names the next song, so which one depends on how many were asked.
        song = report["title"].removeprefix("Song ")
        self.assertEqual(
            {key: report[key] for key in ("state", "artist", "title", "fileName", "playerVersion", "volume",
                                          "bitrate", "sampleRate", "totalTime", "position")},
            {"state": "playing", "artist": "Ada Sine", "title": f"Song {song}", "fileName": f"tones/{song}.flac",
             "playerVersion": "0.23.5", "volume": 40, "bitrate": 320, "sampleRate": 44100, "totalTime": 90,
             "position": 65})
        self.assertTrue(song.isdigit(), report)
        self.assertEqual([key for key, value in report.items() if "\r" in str(value)], [])

    def test_a_port_where_nothing_listens_says_so_at_once(self):
        port = harness.free_port()
        self.program.options(port=port)
        line = f"no connection to the MPD server at 127.0.0.1:{port}: the connection was refused (nothing listens there)"
        for arguments in (("now-playing", "--once", "--wait", str(LONG_WAIT)), ("command", "next")):
            with self.subTest(arguments[0]):
                result = self.program.run(*arguments)
                self.assert_says(result, NO_CONNECTION_EXIT, line)
                self.assert_ends_at_once(result, f"refused port, {arguments[0]}")


class FailureWordsTest(PeerCase):
    """The live view's failed ticks, real servers that refuse, and socket paths and names
    that cannot be connected to (a refused port is PeerWordsTest's)."""

    def ticks_until_failed_twice(self, server, failed, seconds):
        """The live view's lines, every half second, until `failed` has shown twice or
        the seconds are over."""
        self.program.options(port=server.port)
        view = LiveView(self.program, interval=0.5)
        self.addCleanup(view.quit)
        shown = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and shown.count(failed) < 2:
            shown.append(view.lines.get(timeout=10)[1])
        self.assertGreaterEqual(shown.count(failed), 2, shown)
        self.assertEqual(view.quit(), 0)
        return shown

    def test_the_live_view_shows_each_failed_poll_as_what_failed(self):
        # Regression: against a server whose every poll failed, the view showed only
        # "not connected": the poll of each new connection failed in a check whose answer
        # the tick passed over.
        server = self.fake("changing")
        failed = f"failed | the song on the MPD server at 127.0.0.1:{server.port} kept changing while it was asked"
        not_connected = f"none | not connected to 127.0.0.1:{server.port}"
        shown = self.ticks_until_failed_twice(server, failed, 5)
        self.assertEqual([line for line in shown if line not in (failed, not_connected)], [], shown)

    def test_a_line_that_comes_between_polls_fails_the_next_one(self):
        # Regression: a peer without a mixer that sends "volume: 99" 50 ms after each
        # current-song reply, when that poll is over, had the line read as the first of the
        # next poll's status reply, and no tick failed.
        server = self.fake("late", gap=0.05)
        failed = (f"failed | the replies of the MPD server at 127.0.0.1:{server.port} were out of step: "
                  "bytes that no request asked for")
        shown = self.ticks_until_failed_twice(server, failed, 6)
        self.assertEqual([line for line in shown if "vol 99" in line], [], shown)
        self.assertTrue([line for line in shown if line.startswith("playing | Ada Sine")], shown)

    def test_the_live_view_says_why_it_is_not_connected_and_tries_again(self):
        # Regression: the screen said "connecting to 127.0.0.1:PORT ..." for as long as
        # the server was down, the lines "none | not connected to ..." and the JSON ticks
        # carried no error.
        port = harness.free_port()
        self.program.options(port=port)
        refused = "the connection was refused (nothing listens there)"
        started = time.monotonic()
        screen = Terminal(self.program.command_line("now-playing", "--interval", "0.2"), columns=80)
        self.addCleanup(screen.close)
        frame = screen.wait_for_frame("Why      " + refused, timeout=10)
        print(f"the screen's first words of a refused port, after {time.monotonic() - started:.3f} s: {frame}")
        self.assertIn("  State    not connected", frame)
        self.assertIn(f"  Server   127.0.0.1:{port}, trying again", frame)

        lines = LiveView(self.program, interval=0.2)
        self.addCleanup(lines.quit)
        json_ticks = LiveView(self.program, "--json", interval=0.2)
        self.addCleanup(json_ticks.quit)
        _, line = lines.lines.get(timeout=10)
        self.assertEqual(line, f"none | not connected to 127.0.0.1:{port}: {refused}; trying again")
        _, tick = json_ticks.lines.get(timeout=10)
        self.assertEqual({key: value for key, value in json.loads(tick).items() if key in ("connected", "connectError")},
                         {"connected": False, "connectError": refused})

        # Trying again is what it does: a server that comes up on that port is shown.
        folder = harness.fixture("start", "--port", str(port), "--play").stdout.split("\n")[1]
        self.addCleanup(harness.fixture, "stop", folder, check=False)
        lines.wait_for(lambda shown: shown.startswith("playing | "), 10, "playing")
        json_ticks.wait_for(lambda shown: json.loads(shown)["connected"] and "connectError" not in shown, 10,
                            "connected")
        screen.wait_for_frame("  State    playing")
        self.assertEqual((lines.quit(), json_ticks.quit()), (0, 0))

    def test_a_server_that_refuses_is_quoted(self):
        mpd = self.server(password="rightpass", play=True)
        self.program.options(port=mpd.port)
        at = f"127.0.0.1:{mpd.port}"
        # {label, password set, what the line says was refused and the server's words}
        cases = [
            ("no password", None, 'the status (no permission): ACK [4@0] {status} you don\'t have permission for "status"'),
            ("wrong password", "wrongpass", "the password: ACK [3@0] {password} incorrect password"),
        ]
        for label, password, words in cases:
            with self.subTest(label):
                self.program.run("options", "--password-stdin", stdin=(password or "") + "\n")
                for arguments in (("now-playing", "--once", "--wait", str(LONG_WAIT)), ("command", "next")):
                    result = self.program.run(*arguments)
                    self.assert_says(result, NO_REPORT_EXIT, f"the MPD server at {at} refused {words}")
                    self.assert_ends_at_once(result, f"{label}, {arguments[0]}")

    def test_a_command_the_server_refuses_exits_3_with_its_words(self):
        # Regression: on a server that may only be read, `command next` exited 0 and
        # printed the unchanged state as if it had worked.
        mpd = self.server(play=True, read_only=True)
        self.program.options(port=mpd.port)
        playing = mpd.current_song()["file"]
        result = self.program.run("command", "next")
        self.assert_says(result, NO_REPORT_EXIT, f"the MPD server at 127.0.0.1:{mpd.port} refused the command "
                         'next (no permission): ACK [4@0] {next} you don\'t have permission for "next"')
        self.assertEqual(mpd.current_song()["file"], playing)
        # What it may do, it still does.
        report = self.program.report(wait=WAIT)
        self.assertEqual(report["fileName"], playing)

    def test_a_connection_that_cannot_be_made_says_why(self):
        folder = tempfile.mkdtemp(prefix="talvane-paths-")
        self.addCleanup(os.rmdir, folder)
        no_socket = os.path.join(folder, "plain-file")
        with open(no_socket, "w"):
            pass
        self.addCleanup(os.unlink, no_socket)
        # A label longer than 63 bytes is refused by the C library's resolver itself,
        # with no query sent: no name server is asked.
        long_label = "a" * 64 + ".invalid"
        nobody = f"@talvane-test-nobody-{os.getpid()}"
        # {label, server, port, where the line says, why}
        cases = [
            ("no such socket", os.path.join(folder, "missing.sock"), 6600,
             os.path.join(folder, "missing.sock"), "the socket path does not exist"),
            ("no socket at the path", no_socket, 6600, no_socket, "the path is no socket"),
            ("a name that does not resolve", long_label, 6600, f"{long_label}:6600",
             "the name does not resolve ("),
            ("nothing listens on the abstract socket", nobody, 6600, nobody,
             "the connection was refused (nothing listens there)"),
        ]
        for label, host, server_port, at, why in cases:
            with self.subTest(label):
                self.program.options(server=host, port=server_port)
                result, took = self.once(wait=LONG_WAIT)
                self.assertEqual(result.returncode, NO_CONNECTION_EXIT, result.stderr)
                self.assertEqual(result.stdout, "")
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith(
                    f"talvane: no connection to the MPD server at {at}: {why}"),
                    lines[0])
                self.assert_ends_at_once(result, label)


if __name__ == "__main__":
    harness.main()
