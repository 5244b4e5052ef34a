"""What a peer writes that a terminal would obey reaches no output as it came: a tag, a
station's name and title, the version in the greeting, an error line and a first line
that is no greeting are shown with their controls written out (\\x1B), on the line
report, `command`, the live view's screen and its piped lines, the JSON and every error
line; the JSON keeps each value exact."""

import json
import re
import signal
import subprocess

import harness
from fake_servers import CONTROLS, FakeServer
from terminal import Terminal

NO_REPORT_EXIT = 3
# The view's own drawing, which begins each line it draws: home, clear the screen, clear
# the line, and the clear below the last line.
OWN_DRAWING = re.compile(rb"^(?:\x1b\[H|\x1b\[2J|\x1b\[2K|\x1b\[J)*", re.M)


def controls_shown(bare_byte):
    """CONTROLS as a person is shown them: each byte of a control as \\xHH, and the bare
    C1 byte, which is no UTF-8, as bare_byte shows it."""
    return (b"".join(b"\\x%02X" % byte for byte in [*range(0x01, 0x0A), *range(0x0B, 0x20), 0x7F])
            + b"".join(b"\\xC2\\x%02X" % code for code in range(0x80, 0xA0))
            + bare_byte + b"\\x1B]0;title\\x07\\x1B]52;c;aGk=\\x07")


# A tag reaches the program through the host's texts, which hold the bare byte as U+FFFD;
# an error line is the wire's bytes, and shows it written out.
CONTROLS_SHOWN = controls_shown("\ufffd".encode())
CONTROLS_SHOWN_IN_ERRORS = controls_shown(b"\\x9B")
# The greeting's version, "0.2 ESC [2J CSI BS DEL".
VERSION_SHOWN = b"MPD 0.2\\x1B[2J\\xC2\\x9B\\x08\\x7F"
# In JSON: the same controls in JSON's escapes, U+0080 to U+009F and DEL among them.
CONTROLS_IN_JSON = (b"\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\u000b\\f\\r\\u000e\\u000f"
                    b"\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b"
                    b"\\u001c\\u001d\\u001e\\u001f\\u007f"
                    + b"".join(b"\\u%04x" % code for code in range(0x80, 0xA0)))
# Each field exactly as the peer sent it, but for the bare C1 byte.
SENT = CONTROLS.decode("utf-8", errors="replace")


def stray_controls(output, screen=False):
    """The bytes of output that a terminal would obey and the program did not write for
    itself: below 0x20 but the line feed, DEL, and C1 controls in UTF-8 (C2 80 to C2 9F).
    The CR before each line feed is the line's own on a screen (the terminal's) and on
    Windows (its C runtime's), and so is the view's drawing at the start of each line."""
    if screen or harness.WINDOWS:
        output = output.replace(b"\r\n", b"\n")
    if screen:
        output = OWN_DRAWING.sub(b"", output)
    count = sum(1 for byte in output if (byte < 0x20 and byte != 0x0A) or byte == 0x7F)
    return count + len(re.findall(rb"\xc2[\x80-\x9f]", output))


class TerminalControlsTest(harness.IntegrationCase):
    def setUp(self):
        self.program = self.talvane()

    def peer(self, kind, **options):
        server = FakeServer(kind, **options)
        self.addCleanup(server.close)
        self.program.options(port=server.port)
        return server

    def piped(self, *arguments):
        """What one run wrote on standard output and standard error, and its exit status."""
        process = subprocess.run(self.program.command_line(*arguments), stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=60)
        return process.stdout + process.stderr, process.returncode

    def live_piped(self, *arguments, lines=2):
        """The first lines of a live view whose output is a pipe, and all it wrote until
        Ctrl-C ended it."""
        process = subprocess.Popen(self.program.command_line("now-playing", "--interval", "0.2", *arguments),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            shown = b"".join(process.stdout.readline() for _ in range(lines))
            process.send_signal(signal.SIGINT)
            rest, errors = process.communicate(timeout=30)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        return shown + rest + errors, process.returncode

    def on_terminal(self, arguments, until=None):
        """What a run wrote on a terminal: until it ended, or until a frame that shows
        `until` was drawn whole and q ended it."""
        terminal = Terminal(self.program.command_line(*arguments), columns=1000)
        self.addCleanup(terminal.close)
        if until is not None:
            terminal.wait_for_frame(until.decode())
            terminal.type(b"q")
        code = terminal.wait()
        return terminal.output, code

    def check_outputs(self, outputs):
        """outputs: {label, how to run it, on a screen or not, the exit status it ends
        with, what it must show}."""
        for label, run, screen, exit_status, shown in outputs:
            with self.subTest(label):
                if screen and harness.WINDOWS:
                    # Wine's console draws on the terminal with controls of its own.
                    self.skipTest("a screen is counted on Linux")
                output, code = run()
                strays = stray_controls(output, screen)
                print(f"{label}: {strays} bytes that a terminal would obey")
                self.assertEqual(code, exit_status, output)
                self.assertEqual(strays, 0, output)
                output.decode("utf-8")  # no stray byte that a Latin-1 terminal takes for C1
                for text in shown:
                    self.assertIn(text, output)

    def test_a_songs_every_field_and_the_version(self):
        self.peer("controls", controls_in="song")
        line = ([letter + CONTROLS_SHOWN for letter in (b"A", b"T", b"B", b"(2")]
                + [VERSION_SHOWN, CONTROLS_SHOWN + b".flac"])
        screen = [b"  Artist   A" + CONTROLS_SHOWN, b"  Title    T" + CONTROLS_SHOWN,
                  b"  Album    B" + CONTROLS_SHOWN, b"  Year     2" + CONTROLS_SHOWN,
                  b"  File     " + CONTROLS_SHOWN + b".flac", b"  Server   " + VERSION_SHOWN]
        form = "%artist% - %title% | %album% (%year%) | MPD %playerVersion% | %fileName%"
        self.check_outputs([
            ("--once", lambda: self.piped("now-playing", "--once"), False, 0, line),
            ("--once in a form", lambda: self.piped("now-playing", "--once", "--format", form), False, 0, line),
            ("command in a form", lambda: self.piped("command", "next", "--format", form), False, 0, line),
            ("the live view's changes in a form",
             lambda: self.live_piped("--changes", "--format", form, lines=1), False, 0, line),
            ("--once on a terminal", lambda: self.on_terminal(("now-playing", "--once")), True, 0, line),
            ("command", lambda: self.piped("command", "next"), False, 0, line),
            ("the live view's lines", self.live_piped, False, 0, line),
            ("the live view's screen", lambda: self.on_terminal(("now-playing",), b"Album"), True, 0, screen),
            ("the live view's JSON", lambda: self.live_piped("--json"), False, 0,
             [b'"artist":"A' + CONTROLS_IN_JSON]),
        ])

    def test_a_stations_name_and_title(self):
        self.peer("controls", controls_in="station")
        # The title of the moment split into artist and title, the name as the album.
        line = [b"| A" + CONTROLS_SHOWN + b" - T" + CONTROLS_SHOWN + b" | N" + CONTROLS_SHOWN]
        screen = [b"  Artist   A" + CONTROLS_SHOWN, b"  Title    T" + CONTROLS_SHOWN,
                  b"  Album    N" + CONTROLS_SHOWN]
        self.check_outputs([
            ("--once", lambda: self.piped("now-playing", "--once"), False, 0, line),
            ("command", lambda: self.piped("command", "next"), False, 0, line),
            ("the live view's lines", self.live_piped, False, 0, line),
            ("the live view's screen", lambda: self.on_terminal(("now-playing",), b"Album"), True, 0, screen),
        ])

    def test_the_json_is_inert_and_keeps_every_value_exact(self):
        for label, place, expected in [
            ("a song", "song", {"artist": "A" + SENT, "title": "T" + SENT, "album": "B" + SENT,
                                "year": "2" + SENT, "genre": "G" + SENT,
                                "fileName": "tones/" + SENT + ".flac"}),
            ("a station", "station", {"artist": "A" + SENT, "title": "T" + SENT, "album": "N" + SENT,
                                      "fileName": "http://radio.invalid/" + SENT}),
        ]:
            with self.subTest(label):
                self.peer("controls", controls_in=place)
                output, code = self.piped("now-playing", "--once", "--json")
                print(f"--once --json, {label}: {stray_controls(output)} bytes that a terminal would obey")
                self.assertEqual(code, 0, output)
                self.assertEqual(stray_controls(output), 0, output)
                report = json.loads(output)
                self.assertEqual({key: report[key] for key in expected}, expected)
                self.assertEqual(report["playerVersion"], "0.2\x1b[2J\x9b\x08\x7f")

    def test_an_error_line_and_a_first_line_that_is_no_greeting(self):
        for label, kind, options, words in [
            ("an error line", "controls", {"controls_in": "refusal"}, b"refused the status (no permission): ACK [4@0] {status} "),
            ("a first line that is no greeting", "not-mpd", {"first_line": b"SSH-2.0-" + CONTROLS + b"\r\n"},
             b'its first line was "SSH-2.0-'),
        ]:
            with self.subTest(label):
                self.peer(kind, **options)
                said = [words + CONTROLS_SHOWN_IN_ERRORS]
                # JSON writes each backslash of the line as two.
                said_in_json = [words.replace(b'"', b'\\"') + CONTROLS_SHOWN_IN_ERRORS.replace(b"\\", b"\\\\")]
                self.check_outputs([
                    ("--once", lambda: self.piped("now-playing", "--once", "--wait", "1"), False,
                     NO_REPORT_EXIT, said),
                    ("--once --json", lambda: self.piped("now-playing", "--once", "--json", "--wait", "1"),
                     False, NO_REPORT_EXIT, said),
                    ("command", lambda: self.piped("command", "next"), False, NO_REPORT_EXIT, said),
                    ("the live view's lines", self.live_piped, False, 0, said),
                    ("the live view's JSON", lambda: self.live_piped("--json"), False, 0, said_in_json),
                    ("the live view's screen", lambda: self.on_terminal(("now-playing",), b"trying again"),
                     True, 0, said),
                ])


if __name__ == "__main__":
    harness.main()
