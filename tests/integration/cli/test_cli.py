"""The talvane program as a user meets it, with no MPD server: the command line, the
profile folder, the options page, what happens without a server or with a server that
never answers, and the live view's terminal handling.

CMake passes TALVANE (the program), LIRVO_PLUGIN (the plug-in library) and
TALVANE_VERSION (the project's version) in the environment.
"""

import functools
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import termios
import threading
import time
import sys
import unicodedata
import unittest

# The loopback helpers are the integration harness's own.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import SilentListener, free_port, start_beside  # noqa: E402
from fake_servers import FakeServer  # noqa: E402
from terminal import Terminal  # noqa: E402

TALVANE = os.environ["TALVANE"]
PLUGIN = os.environ["LIRVO_PLUGIN"]
VERSION = os.environ["TALVANE_VERSION"]

# Bounds that only catch a hang; every run below ends far sooner when it works.
RUN_TIMEOUT = 60
USAGE_EXIT = 64
FAILED_EXIT = 1
NO_CONNECTION_EXIT = 2
NO_REPORT_EXIT = 3

REPORT_MEMBERS = {
    "connected": bool, "state": str, "artist": str, "title": str, "album": str,
    "genre": str, "year": str, "fileName": str, "playerVersion": str, "bitrate": int,
    "sampleRate": int, "trackNumber": int, "totalTime": int, "position": int, "volume": int,
    "nothingQueued": bool,
}

# Why a connection to a port where nothing listens failed, as every output says it.
REFUSED = "the connection was refused (nothing listens there)"


@functools.lru_cache(maxsize=None)
def settings_in_help():
    """The settings that `options` offers a flag for, by the flag's name, as the help's
    usage of it lists them: [--server HOST[:PORT]] [--port N] [--password-stdin]. A flag
    that reads standard input is named without its "-stdin"."""
    lines = subprocess.run([TALVANE, "--help"], capture_output=True, text=True,
                           timeout=RUN_TIMEOUT).stdout.splitlines()
    start = next(i for i, line in enumerate(lines)
                 if line.lstrip().startswith("talvane ") and " options " in line)
    usage = lines[start].split(" options ", 1)[1]
    # The usage goes on in the lines indented deeper than its first.
    for line in lines[start + 1:]:
        if not line.startswith(" " * 4):
            break
        usage += line
    return tuple(flag.removesuffix("-stdin") for flag in re.findall(r"\[--([a-z-]+)", usage))


# What `options` shows for a profile that holds nothing; read once, by CliCase.listing.
DEFAULT_LISTING = {}


class ScriptedServer:
    """Speaks just enough of the MPD protocol for the live view: a greeting, a song whose
    state follows the playback commands (playing at first), and OK to anything else.
    Records every command line it receives."""

    STATE_AFTER = {"pause 1": "pause", "pause 0": "play", "play": "play", "stop": "stop"}

    def __init__(self, title="Scripted Song", greeting_delay=0):
        self.greeting_delay = greeting_delay
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.title = title
        self.received = []
        self.state = "play"
        self.connections = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                peer = self.sock.accept()[0]
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._talk, args=(peer,), daemon=True).start()

    def _talk(self, peer):
        with peer, peer.makefile("rb") as lines:
            try:
                time.sleep(self.greeting_delay)
                peer.sendall(b"OK MPD 0.23.5\n")
                for line in lines:
                    command = line.decode(errors="replace").rstrip("\n")
                    with self.lock:
                        self.received.append(command)
                        self.state = self.STATE_AFTER.get(command, self.state)
                        state = self.state
                    if command == "status":
                        reply = (f"state: {state}\nvolume: 40\ntime: 65:90\nbitrate: 320\n"
                                 "audio: 44100:16:2\n")
                    elif command == "currentsong":
                        reply = (f"file: tones/a.flac\nArtist: Ada Sine\nTitle: {self.title}\n"
                                 "Time: 90\n")
                    else:
                        reply = ""
                    peer.sendall((reply + "OK\n").encode())
            except OSError:
                return

    def commands(self):
        with self.lock:
            return [line for line in self.received if line not in ("status", "currentsong")]

    def close(self):
        self.sock.close()


class CliCase(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="talvane-cli-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.profile = os.path.join(self.root, "profile")
        # A plug-ins folder that holds only the plug-in, whatever else the build makes.
        self.plugins = os.path.join(self.root, "plugins")
        os.makedirs(self.plugins)
        os.symlink(PLUGIN, os.path.join(self.plugins, os.path.basename(PLUGIN)))
        self.outputs = []

    def command_line(self, *args, profile=None):
        return [TALVANE, "--profile", profile or self.profile, "--plugins", self.plugins, *args]

    def run_program(self, command, stdin="", env=None):
        """stdin is text, or bytes to give the program exactly those bytes."""
        data = stdin if isinstance(stdin, bytes) else stdin.encode()
        result = subprocess.run(command, input=data, capture_output=True, env=env,
                                timeout=RUN_TIMEOUT)
        result.stdout = result.stdout.decode(errors="surrogateescape")
        result.stderr = result.stderr.decode(errors="surrogateescape")
        self.outputs += [result.stdout, result.stderr]
        return result

    def talvane(self, *args, stdin="", profile=None):
        return self.run_program(self.command_line(*args, profile=profile), stdin=stdin)

    def assert_ok(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")

    def assert_one_error_line(self, result, code, *mentions):
        self.assertEqual(result.returncode, code, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "")
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("talvane: "), lines[0])
        for mention in mentions:
            self.assertIn(mention, lines[0])

    def shown_options(self, *args, stdin="", profile=None):
        result = self.talvane("options", *args, stdin=stdin, profile=profile)
        self.assert_ok(result)
        shown = dict(line.split(": ", 1) for line in result.stdout.splitlines())
        # One line for each setting, named as its flag names it.
        self.assertEqual(set(shown), set(settings_in_help()), result.stdout)
        return shown

    def listing(self, **changed):
        """The listing of a profile in which only the settings named were changed: every
        other one shows what a profile that holds nothing shows."""
        if not DEFAULT_LISTING:
            DEFAULT_LISTING.update(self.shown_options(profile=os.path.join(self.root, "empty-profile")))
        return {**DEFAULT_LISTING, **changed}

    def configure(self, host, port):
        self.shown_options("--server", host, "--port", str(port))

    def stored_values(self):
        """The settings file's values of the plug-in's settings, as written there (a
        password as its sealed text)."""
        with open(os.path.join(self.profile, "settings.ini"), encoding="utf-8") as handle:
            lines = handle.read().splitlines()
        return {line.split("=", 1)[0]: line.split(":", 1)[1] for line in lines
                if line.split("=", 1)[0] in ("Server", "Port", "Password")}


class CommandLineTest(CliCase):
    def test_bad_command_lines_are_refused_before_anything_runs(self):
        cases = [
            ("no subcommand", [], "subcommand"),
            ("unknown subcommand", ["play"], "'play'"),
            ("unknown global flag", ["--verbose", "now-playing"], "--verbose"),
            ("global flag after the subcommand", ["options", "--profile", "x"], "--profile"),
            ("unknown now-playing flag", ["now-playing", "--loud"], "--loud"),
            ("unknown options flag", ["options", "--host", "x"], "--host"),
            ("port not a number", ["options", "--port", "abc"], "abc"),
            ("port with trailing junk", ["options", "--port", "66o0"], "66o0"),
            ("port beyond any integer", ["options", "--port", "99999999999"], "99999999999"),
            ("empty port", ["options", "--port", ""], "--port"),
            ("port without value", ["options", "--port"], "--port"),
            ("flag value on a switch", ["now-playing", "--once=yes"], "--once"),
            ("interval zero", ["now-playing", "--interval", "0"], "--interval"),
            ("interval not a number", ["now-playing", "--interval", "fast"], "fast"),
            ("negative wait", ["now-playing", "--wait", "-1"], "--wait"),
            ("wait not finite", ["now-playing", "--wait", "inf"], "--wait"),
            ("unknown command", ["command", "rewind"], "rewind"),
            ("command missing", ["command"], "command"),
            ("extra argument", ["command", "next", "now"], "now"),
            ("server with a line break", ["options", "--server", "a\nb"], "server"),
            ("server not UTF-8", ["options", "--server", "caf\udce9"], "UTF-8"),
            # Regression: a server name of any length was stored, and repeated whole in
            # every later message about it.
            ("server longer than a host name", ["options", "--server", "h" * 254], "253"),
            ("socket path longer than its address holds",
             ["options", "--server", "/" + "s" * 107], "107"),
            ("server of 100,000 bytes", ["options", "--server", "h" * 100000], "100000"),
            ("a format naming no member", ["now-playing", "--format", "%artist% - %titel%"], "%titel%"),
            ("a format's group left open", ["command", "next", "--format", "[%title%"], "]"),
            ("the changes of one report", ["now-playing", "--once", "--changes"], "--changes"),
            ("a format beside the JSON", ["now-playing", "--json", "--format", "%title%"], "--json"),
        ]
        for label, args, mention in cases:
            with self.subTest(label):
                result = self.talvane(*args)
                self.assert_one_error_line(result, USAGE_EXIT, mention)
                # Refused before the host started: no profile was made.
                self.assertFalse(os.path.exists(self.profile))

    def test_stray_bytes_of_an_argument_are_shown_escaped(self):
        # Regression: bytes that are not UTF-8, and terminal escapes, of an argument were
        # echoed raw to the terminal in the error about it.
        cases = [
            ("unknown subcommand", ["pl\udcffay\x1b[2J"], "pl\\xFFay\\x1B[2J"),
            ("unknown flag", ["now-playing", "--lo\udcfeud"], "--lo\\xFEud"),
            ("bad port", ["options", "--port", "66\udcc300"], "66\\xC300"),
            ("unknown command", ["command", "re\x07wind\udc80"], "re\\x07wind\\x80"),
            ("a C1 control", ["command", "x\u009by"], "x\\xC2\\x9By"),
        ]
        for label, args, shown in cases:
            with self.subTest(label):
                result = self.talvane(*args)
                self.assert_one_error_line(result, USAGE_EXIT, shown)
                raw = os.fsencode(result.stderr)
                self.assertTrue(all(byte not in raw for byte in (0x07, 0x1B)), raw)
                raw.decode("utf-8")  # every byte left is UTF-8
                self.assertNotIn("\u009b", result.stderr)
        # Far shorter than the argument it speaks of.
        result = self.talvane("options", "--server", "h" * 100000)
        self.assertLess(len(result.stderr), 200)

    def test_help_and_version(self):
        for args in (["--help"], ["options", "--help"], ["now-playing", "--once", "--help"]):
            with self.subTest(args=args):
                result = self.run_program([TALVANE, *args])
                self.assert_ok(result)
                self.assertIn("talvane [--profile DIR] [--plugins DIR] now-playing", result.stdout)
        result = self.run_program([TALVANE, "--version"])
        self.assert_ok(result)
        self.assertEqual(result.stdout, f"talvane {VERSION}\n")

    def test_password_stdin_without_a_line_is_refused_and_changes_nothing(self):
        self.configure("mpd.example.org", 6601)
        for label, stdin, mention in [("nothing on stdin", b"", "standard input"),
                                      ("not UTF-8", b"caf\xe9\n", "UTF-8"),
                                      ("a control character", b"pass\x1bword\n", "control")]:
            with self.subTest(label):
                result = self.talvane("options", "--port", "7000", "--password-stdin",
                                      stdin=stdin)
                self.assert_one_error_line(result, USAGE_EXIT, mention)
                self.assertEqual(self.shown_options(),
                                 self.listing(server="mpd.example.org", port="6601",
                                              password="not set"))

    def test_no_plugin_in_the_plugins_folder(self):
        empty = os.path.join(self.root, "empty")
        os.makedirs(empty)
        result = self.run_program([TALVANE, "--profile", self.profile, "--plugins", empty,
                                   "options"])
        self.assert_one_error_line(result, FAILED_EXIT, empty)


class ProfileTest(CliCase):
    def test_unusable_profile_folder_gets_a_clear_message(self):
        plain_file = os.path.join(self.root, "a-file")
        with open(plain_file, "w") as handle:
            handle.write("not a folder\n")
        cases = [("a file", plain_file), ("below a file", os.path.join(plain_file, "profile"))]
        if os.geteuid() != 0:
            # Root reads any folder, so this case only means something for other users.
            locked = os.path.join(self.root, "locked")
            os.makedirs(locked)
            os.chmod(locked, 0)
            self.addCleanup(os.chmod, locked, 0o700)
            cases.append(("unreadable", locked))
        # Regression: one that cannot be made under a read-only folder was named "cannot
        # use the profile folder ... cannot use the profile folder".
        read_only = os.path.join(self.root, "read-only")
        os.makedirs(read_only)
        make_read_only(self, read_only)
        cases.append(("missing under a read-only folder", os.path.join(read_only, "profile")))
        for label, folder in cases:
            for args in (["options"], ["now-playing", "--once"], ["command", "next"]):
                with self.subTest(label, args=args):
                    result = self.talvane(*args, profile=folder)
                    self.assert_one_error_line(result, FAILED_EXIT, folder)
                    self.assertEqual(result.stderr.count("profile folder"), 1, result.stderr)

    def sealed_line(self):
        with open(os.path.join(self.profile, "settings.ini"), "rb") as handle:
            lines = [line for line in handle.read().split(b"\n") if line.startswith(b"Password=")]
        return lines[0] if lines else None

    def test_a_password_the_key_cannot_open_is_kept_and_reported(self):
        # Regression: with the key file gone or replaced, the listing said "not set", and
        # the next change of any other field wrote an empty password over the sealed
        # one, with exit 0 and not a word.
        key = os.path.join(self.profile, "secret.key")

        def replace_key():
            os.remove(key)
            with open(os.open(key, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as handle:
                handle.write(b"k" * 32)

        for label, break_key in (("key removed", lambda: os.remove(key)),
                                 ("key replaced", replace_key)):
            with self.subTest(label):
                self.shown_options("--server", "mpd.example.org", "--password-stdin",
                                   stdin="hunter two\n")
                sealed = self.sealed_line()
                self.assertTrue(sealed.startswith(b"Password=sealed:"), sealed)
                break_key()
                settings = os.path.join(self.profile, "settings.ini")
                for args in (["options"], ["options", "--port", "1"],
                             ["now-playing", "--once", "--wait", "0"], ["command", "next"]):
                    result = self.talvane(*args)
                    self.assertIn(result.returncode, (0, NO_CONNECTION_EXIT), result.stderr)
                    warning = result.stderr.splitlines()[0]
                    self.assertIn(settings, warning)
                    self.assertIn("cannot open", warning)
                    self.assertIn(f"talvane --profile {self.profile} options --password-stdin",
                                  warning)
                    self.assertEqual(self.sealed_line(), sealed, args)
                listing = self.talvane("options")
                self.assertIn("password: stored but unreadable\n", listing.stdout)
                self.assertIn("port: 1\n", listing.stdout)
                self.assertIn("server: mpd.example.org\n", listing.stdout)

                # A new password replaces it; so does an empty line, on purpose.
                replaced = self.talvane("options", "--password-stdin", stdin="new one\n")
                self.assertEqual(replaced.returncode, 0, replaced.stderr)
                self.assertNotEqual(self.sealed_line(), sealed)
                self.assertEqual(self.shown_options()["password"], "set")
                break_key()
                cleared = self.talvane("options", "--password-stdin", stdin="\n")
                self.assertEqual(cleared.returncode, 0, cleared.stderr)
                self.assertIn("password: not set\n", cleared.stdout)
                self.assertEqual(self.shown_options()["password"], "not set")
                self.assertFalse((self.sealed_line() or b"").startswith(b"Password=sealed:"))

    def test_a_settings_file_cut_short_is_named_by_every_command_and_kept(self):
        # Regression: an empty file, or one that ended inside a line, was read silently as
        # what it still held.
        settings = os.path.join(self.profile, "settings.ini")
        cases = [("empty", b"", "is empty; every setting reads as its default", "6600"),
                 ("inside a line", b"[Lirvo_MPD]\nServer=text:mpd.example.org\nPort=word:66",
                  "ends inside line 3 (no line end after it); that line is read as it stands",
                  "66")]
        for label, contents, said, port in cases:
            with self.subTest(label):
                self.configure("127.0.0.1", 6601)
                with open(settings, "wb") as handle:
                    handle.write(contents)
                for args in (["options"], ["now-playing", "--once", "--wait", "0"],
                             ["command", "next"]):
                    result = self.talvane(*args)
                    self.assertIn(result.returncode, (0, NO_CONNECTION_EXIT), result.stderr)
                    warning = result.stderr.splitlines()[0]
                    self.assertEqual(warning, f"talvane: {settings} {said}, and the file is left "
                                              "as it is until a setting is changed")
                    with open(settings, "rb") as handle:
                        self.assertEqual(handle.read(), contents, args)
                self.assertIn(f"port: {port}\n", self.talvane("options").stdout)
                # A change writes the file whole, and the warning goes.
                changed = self.talvane("options", "--server", "mpd.example.net")
                self.assertEqual(changed.returncode, 0, changed.stderr)
                self.assertEqual(self.shown_options(),
                                 self.listing(server="mpd.example.net", port=port, password="not set"))

    def test_a_key_file_that_others_could_read_is_tightened_and_reported(self):
        # Regression: it was tightened to 0600 without a word, so no one learnt that the
        # passwords sealed with it may have been read.
        self.shown_options("--password-stdin", stdin="hunter two\n")
        key = os.path.join(self.profile, "secret.key")
        os.chmod(key, 0o644)
        result = self.talvane("options")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("password: set\n", result.stdout)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn(key, lines[0])
        self.assertIn("0644", lines[0])
        self.assertIn("may have been read", lines[0])
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        self.assert_ok(self.talvane("options"))  # said once, when it was found

    def test_a_read_only_profile_is_read_and_refuses_writes(self):
        # Regression: a profile folder its user may read but not write was refused whole,
        # so that even showing the settings failed with "cannot write in it".
        # A name the machine resolves itself and a port where nothing listens: the run
        # that reads the profile tries to connect, and nothing leaves the machine.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        self.configure("localhost", port)
        settings = os.path.join(self.profile, "settings.ini")
        with open(settings, "rb") as handle:
            before = handle.read()
        make_read_only(self, self.profile)
        self.assertEqual(self.shown_options(),
                         self.listing(server="localhost", port=str(port), password="not set"))
        result = self.talvane("now-playing", "--once", "--wait", "0")
        self.assert_one_error_line(result, NO_CONNECTION_EXIT, f"localhost:{port}")
        for args, stdin in ((["--port", "7000"], ""), (["--server", "other.host"], ""),
                            (["--password-stdin"], "secret\n")):
            with self.subTest(args=args):
                result = self.talvane("options", *args, stdin=stdin)
                self.assert_one_error_line(result, FAILED_EXIT, self.profile, "cannot write in it")
                with open(settings, "rb") as handle:
                    self.assertEqual(handle.read(), before)

    def test_a_settings_file_its_owner_made_read_only_is_refused_and_kept(self):
        # Regression: a read-only settings.ini was replaced without a word.
        self.configure("mpd.example.org", 6604)
        settings = os.path.join(self.profile, "settings.ini")
        os.chmod(settings, 0o444)
        with open(settings, "rb") as handle:
            before = handle.read()
        result = self.talvane("options", "--server", "other.host", "--port", "7000")
        self.assert_one_error_line(result, FAILED_EXIT, f"{settings} is read-only (mode 0444)",
                                   "chmod u+w")
        with open(settings, "rb") as handle:
            self.assertEqual(handle.read(), before)
        self.assertEqual(os.stat(settings).st_mode & 0o777, 0o444)

    def test_a_full_disk_is_named_as_such(self):
        # Regression: on a full disk, a new profile's first password said "the password
        # could not be sealed", hiding "No space left on device".
        disk = os.path.join(self.root, "disk")
        os.makedirs(disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", disk],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest(f"cannot mount a small file system here: {mounted.stderr!r}")
        self.addCleanup(subprocess.run, ["umount", disk], capture_output=True)
        changed = os.path.join(disk, "changed")
        self.assert_ok(self.talvane("options", "--server", "before.example", profile=changed))
        with open(os.path.join(changed, "settings.ini"), "rb") as handle:
            before = handle.read()
        filler = os.open(os.path.join(disk, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(filler, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass  # full
        finally:
            os.close(filler)
        # {label, profile folder, arguments}
        cases = [("a new profile's first password", os.path.join(disk, "new"), ["--password-stdin"]),
                 ("a change of a profile", changed, ["--server", "after.example"])]
        for label, profile, args in cases:
            with self.subTest(label):
                result = self.talvane("options", *args, stdin="a password\n", profile=profile)
                self.assert_one_error_line(result, FAILED_EXIT, profile, "No space left on device")
        with open(os.path.join(changed, "settings.ini"), "rb") as handle:
            self.assertEqual(handle.read(), before)

    def test_profile_folder_rules(self):
        home = os.path.join(self.root, "home")
        xdg = os.path.join(self.root, "xdg")
        from_env = os.path.join(self.root, "from-env")
        flagged = os.path.join(self.root, "flagged")
        cases = [
            ("--profile beats everything", {"TALVANE_PROFILE": from_env, "XDG_CONFIG_HOME": xdg},
             ["--profile", flagged], flagged),
            ("TALVANE_PROFILE beats XDG", {"TALVANE_PROFILE": from_env, "XDG_CONFIG_HOME": xdg},
             [], from_env),
            ("XDG_CONFIG_HOME", {"XDG_CONFIG_HOME": xdg}, [], os.path.join(xdg, "talvane")),
            ("home", {}, [], os.path.join(home, ".config", "talvane")),
        ]
        for label, extra, args, expected in cases:
            with self.subTest(label):
                env = {key: value for key, value in os.environ.items()
                       if key not in ("TALVANE_PROFILE", "XDG_CONFIG_HOME")}
                env.update(extra, HOME=home)
                command = [TALVANE, *args, "--plugins", self.plugins, "options", "--port", "6611"]
                self.assert_ok(self.run_program(command, env=env))
                # The setting landed in that folder: a run on it alone shows it.
                shown = self.talvane("options", profile=expected)
                self.assert_ok(shown)
                self.assertIn("port: 6611\n", shown.stdout)
                shutil.rmtree(expected)


def make_read_only(case, folder):
    """A folder that the program may read but not write: for root, whom permission bits
    do not bind, an immutable one."""
    if os.geteuid() != 0:
        os.chmod(folder, 0o500)
        case.addCleanup(os.chmod, folder, 0o700)
        return
    made = subprocess.run(["chattr", "+i", folder], capture_output=True)
    if made.returncode != 0:
        case.skipTest(f"cannot make {folder} read-only here: {made.stderr!r}")
    case.addCleanup(subprocess.run, ["chattr", "-i", folder], capture_output=True)


class ConcurrentWritersTest(CliCase):
    def test_two_writers_at_once_both_land(self):
        # Regression: each process rewrote the whole file from what it read at its start,
        # so of two run at once, one undid the other (20 of 20 pairs lost an update).
        pairs = 20
        processes = []
        for pair in range(pairs):
            profile = os.path.join(self.root, f"profile-{pair}")
            for args in (["--server", f"host-{pair}.example"], ["--port", str(7000 + pair)]):
                processes.append(subprocess.Popen(
                    self.command_line("options", *args, profile=profile),
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
        for process in processes:
            _, error = process.communicate(timeout=RUN_TIMEOUT)
            self.assertEqual(process.returncode, 0, error)
        lost = []
        for pair in range(pairs):
            shown = self.talvane("options", profile=os.path.join(self.root, f"profile-{pair}"))
            self.assert_ok(shown)
            if (f"server: host-{pair}.example\n" not in shown.stdout
                    or f"port: {7000 + pair}\n" not in shown.stdout):
                lost.append(shown.stdout)
        self.assertEqual(lost, [], f"{len(lost)} of {pairs} pairs lost an update")

    def test_writers_at_once_never_mix_their_changes(self):
        # Regression: each setting of a run was a write of its own, so that of twenty runs
        # at once the profile was left with the server of one and the port of another, in
        # every one of 6 rounds.
        writers, rounds = 20, 10
        mixed = []
        for round_ in range(rounds):
            # Each value is new to the profile, so that no writer's is the value it was shown.
            wanted = {f"host-{round_}-{writer}.example": str(7000 + round_ * writers + writer)
                      for writer in range(writers)}
            processes = [subprocess.Popen(self.command_line("options", "--server", host, "--port", port),
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.PIPE)
                         for host, port in wanted.items()]
            for process in processes:
                _, error = process.communicate(timeout=RUN_TIMEOUT)
                self.assertEqual(process.returncode, 0, error)
            shown = self.shown_options()
            if wanted.get(shown["server"]) != shown["port"]:
                mixed.append(shown)
        print(f"{writers} writers at once, {rounds} rounds: {len(mixed)} ended mixed")
        self.assertEqual(mixed, [], f"{len(mixed)} of {rounds} rounds ended mixed")

    def test_writers_killed_at_any_moment_leave_their_change_whole_or_not_at_all(self):
        # Regression: 200 writers killed with SIGKILL left 31 files settings.ini.XXXXXX in
        # the profile, and no later run removed them; of 57 killed as they wrote a server
        # and a port, 9 left one setting new and the other old.
        self.shown_options("--password-stdin", stdin="first password\n")
        # Left by writers killed before their rename, as they name them; and files of the
        # user's own, which no writer made and none may remove.
        leftovers = [".settings.ini.Ab3dE9.tmp", ".settings.ini.000000.tmp", ".secret.key.zZ9yY8.tmp"]
        own = ["settings.ini.bak", "settings.ini.backup", "secret.key.backup"]
        for name in leftovers + own:
            with open(os.path.join(self.profile, name), "wb") as handle:
                handle.write(b"[Lirvo_MPD]\nPort=word:1\n")
        # A run takes a few milliseconds; each writer is sent SIGKILL somewhere in it (some
        # finish first). Each writes a server and a port of its own, and half of them a
        # password too, which is sealed on the way and seals anew each time it is written.
        started = time.monotonic()
        self.shown_options("--server", "before.example", "--port", "6000", "--password-stdin",
                           stdin="a password\n")
        run = time.monotonic() - started
        landed, half = 0, []
        for writer in range(200):
            server, port = f"host-{writer}.example", str(7000 + writer)
            args = ["--server", server, "--port", port]
            asked = {"Server", "Port"}
            password = writer % 2 == 0
            if password:
                args.append("--password-stdin")
                asked.add("Password")
            before = self.stored_values()
            # A writer without a password reads no input and may be gone before any is written.
            process = subprocess.Popen(self.command_line("options", *args),
                                       stdin=subprocess.PIPE if password else subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if password:
                process.stdin.write(f"password {writer}\n".encode())
                process.stdin.close()
            time.sleep(random.uniform(0, run))
            process.kill()
            process.wait()
            after = self.stored_values()
            changed = {key for key in after if after[key] != before.get(key)}
            if changed == asked and (after["Server"], after["Port"]) == (server, port):
                landed += 1
            elif changed:
                half.append((writer, sorted(changed), sorted(asked)))
        print(f"200 writers killed: {landed} landed whole, {len(half)} left half of their change")
        self.assertEqual(half, [], f"{len(half)} of 200 killed writers left half of their change")
        self.assertGreater(landed, 0, "no writer landed: the kills all came too early to tell")
        self.assertEqual(self.shown_options("--server", "after.example")["server"], "after.example")
        self.assertEqual(sorted(os.listdir(self.profile)),
                         sorted(["secret.key", "settings.ini", "settings.lock"] + own))
        self.assertEqual(self.shown_options()["password"], "set")


class OptionsTest(CliCase):
    def test_defaults_before_anything_is_stored(self):
        # Each setting's default, as its row in the settings' table gives it.
        self.assertEqual(self.shown_options(),
                         {"server": "127.0.0.1", "port": "6600", "password": "not set"})

    def test_round_trip_through_the_plugin_page(self):
        # {typed port, port stored}
        cases = [("6601", "6601"), ("65535", "65535"), ("0", "0"), ("+07000", "7000")]
        for typed, kept in cases:
            with self.subTest(port=typed):
                shown = self.shown_options("--port", typed)
                self.assertEqual(shown["port"], kept)
                # A new process reads what the first one stored.
                self.assertEqual(self.shown_options()["port"], kept)

    def test_settings_survive_a_restart_and_fields_left_out_keep_theirs(self):
        self.shown_options("--server", "mpd.example.org", "--port", "6602")
        self.shown_options("--password-stdin", stdin="hunter two\n")
        self.assertEqual(self.shown_options(),
                         self.listing(server="mpd.example.org", port="6602", password="set"))
        for server in ("::1", "/run/mpd/socket", "Ünïcödé.example",
                       # The longest host name and socket path that fit.
                       "h" * 253, "/" + "s" * 106):
            with self.subTest(server=server):
                self.shown_options("--server", server)
                self.assertEqual(self.shown_options(),
                                 self.listing(server=server, port="6602", password="set"))
        # An empty line clears the password.
        self.assertEqual(self.shown_options("--password-stdin", stdin="\n")["password"], "not set")

    def test_password_stdin_on_a_terminal_asks_and_reads_without_echo(self):
        # Regression: on a terminal --password-stdin asked nothing and echoed the password
        # as it was typed. Ctrl-C while it asks leaves the echo on and stores nothing.
        INTERRUPTED_EXIT = 130
        # {label, what is typed after the prompt, exit status, what the listing says after}
        cases = [
            ("a password and Enter", b"s3cret pass\r", 0, "set"),
            ("Ctrl-C halfway through", b"s3cr\x03", INTERRUPTED_EXIT, "not set"),
        ]
        for label, typed, exit_status, stored in cases:
            with self.subTest(label):
                shutil.rmtree(self.profile, ignore_errors=True)
                terminal = Terminal(self.command_line("options", "--password-stdin"))
                self.addCleanup(terminal.close)
                terminal.wait_for(b"Password: ")
                mode = termios.tcgetattr(terminal.child_side)
                self.assertFalse(mode[3] & termios.ECHO, "the password is echoed")
                self.assertTrue(mode[3] & termios.ICANON, "the line cannot be edited")
                terminal.type(typed)
                self.assertEqual(terminal.wait(), exit_status, terminal.output)
                self.assertEqual(termios.tcgetattr(terminal.child_side), terminal.mode_before)
                self.assertNotIn(b"s3cr", terminal.output)
                self.assertEqual(self.shown_options()["password"], stored)

    def test_input_that_cannot_work_is_refused_in_one_line_and_changes_nothing(self):
        # Regression: an empty server was stored (and shown as ":4464"), '[::1]:6600' and
        # '[::1' were stored as host names that can never connect, and --port -1 was
        # stored as 65535.
        self.configure("mpd.example.org", 6603)
        settings = os.path.join(self.profile, "settings.ini")
        with open(settings, "rb") as handle:
            before = handle.read()
        # {label, arguments, what the line says}
        cases = [
            ("an empty server", ["--server", ""], "the server is empty"),
            ("IPv6 with no closing bracket", ["--server", "[::1"], "[ADDRESS]:PORT, e.g. [::1]:6600"),
            ("IPv6 with more after its bracket", ["--server", "[::1]6600"], "[ADDRESS]:PORT"),
            ("a port with no host", ["--server", ":6600"], "names no host"),
            ("a negative port", ["--port", "-1"], "from 0 up"),
            ("a negative port in the server", ["--server", "[::1]:-5"], "from 0 up"),
            # Regression: the page kept the low 16 bits of a larger port, another port than
            # the one typed, and one of many digits "wanted a whole number".
            ("a port past 65535", ["--port", "66000"], "--port is too large: a port is at most 65535"),
            ("a port of many digits", ["--port", "99999999999999999999"], "a port is at most 65535"),
            ("a port past 65535 in the server", ["--server", "[::1]:70000"], "a port is at most 65535"),
            ("the port given twice", ["--server", "[::1]:6601", "--port", "6602"], "give it once"),
        ]
        for label, args, said in cases:
            with self.subTest(label):
                result = self.talvane("options", *args)
                self.assert_one_error_line(result, USAGE_EXIT, said)
                with open(settings, "rb") as handle:
                    self.assertEqual(handle.read(), before)

    def test_a_server_with_its_port_is_taken_as_the_demo_takes_it(self):
        # {--server as typed, server stored, port stored}
        cases = [("[::1]", "::1", "6600"), ("[::1]:6601", "::1", "6601"),
                 ("[fe80::1%lo]:6602", "fe80::1%lo", "6602"), ("mpd.lan:6603", "mpd.lan", "6603"),
                 ("::1", "::1", "6603")]
        for typed, host, port in cases:
            with self.subTest(server=typed):
                self.assertEqual(self.shown_options("--server", typed),
                                 self.listing(server=host, port=port, password="not set"))

    def test_a_password_before_the_servers_at_is_sealed_and_never_shown(self):
        # Regression: --server 'secret@127.0.0.1', as MPD_HOST names a password, stored
        # Server=text:secret@127.0.0.1, listed it beside "password: not set", repeated it
        # in every error line and handed it to the name resolver.
        secret = "Wh1sper-at"
        port = free_port()
        # {--server as typed, server stored, port stored}
        cases = [(f"{secret}@127.0.0.1", "127.0.0.1", "6600"),
                 (f"{secret}@[::1]:{port}", "::1", str(port)),
                 (f"{secret}@@abstract", "@abstract", str(port))]
        for typed, host, stored_port in cases:
            with self.subTest(server=typed):
                self.shown_options("--password-stdin", stdin="\n")
                result = self.talvane("options", "--server", typed)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(dict(line.split(": ", 1) for line in result.stdout.splitlines()),
                                 {"server": host, "port": stored_port, "password": "set"})
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertIn("given as PASSWORD@HOST: the password is stored sealed", lines[0])
                self.assertIn(f"the server is {host}.", lines[0])
                with open(os.path.join(self.profile, "settings.ini")) as handle:
                    stored = handle.read()
                self.assertNotIn(secret, stored)
                self.assertIn("\nPassword=sealed:", stored)
        # The same password as --password-stdin stores it: the server sends it.
        server = ScriptedServer()
        self.addCleanup(server.close)
        self.assertEqual(self.talvane("options", "--server", f"{secret}@127.0.0.1:{server.port}").returncode, 0)
        self.assertTrue(self.talvane("now-playing", "--once").stdout.startswith("playing | "))
        self.assertIn(f'password "{secret}"', server.commands())
        # Refused lines and failing runs do not repeat it either.
        self.talvane("options", "--server", f"{secret}@[::1", "--port", "1")
        self.talvane("options", "--server", f"{secret}@h", "--password-stdin", stdin="x\n")
        self.configure("127.0.0.1", free_port())
        self.talvane("now-playing", "--once", "--wait", "0.2")
        for output in self.outputs:
            self.assertNotIn(secret, output)
        for name in os.listdir(self.profile):
            with open(os.path.join(self.profile, name), "rb") as handle:
                content = handle.read()
            for encoding in ("utf-8", "utf-16-le"):
                self.assertNotIn(secret.encode(encoding), content, name)

    def test_a_password_too_short_to_be_sent_is_stored_with_a_warning(self):
        # Regression: a password of one or two bytes was stored without a word, though the
        # plug-in never sends it.
        for label, password, length in (("one byte", "x", "1 byte "), ("two bytes", "ab", "2 bytes"),
                                        ("two bytes of one character", "é", "2 bytes")):
            with self.subTest(label):
                self.shown_options("--password-stdin", stdin="\n")
                result = self.talvane("options", "--password-stdin", stdin=password + "\n")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("password: set\n", result.stdout)
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertIn(f"is {length}", lines[0])
                self.assertIn("shorter than 3 bytes are not sent", lines[0])
        # Three bytes are sent: no warning.
        self.assert_ok(self.talvane("options", "--password-stdin", stdin="abc\n"))

    def test_failed_input_keeps_the_stored_settings(self):
        self.configure("mpd.example.org", 6603)
        for args in (["--port", "abc"], ["--server", "x", "--bogus"]):
            with self.subTest(args=args):
                self.assertEqual(self.talvane("options", *args).returncode, USAGE_EXIT)
                self.assertEqual(self.shown_options()["server"], "mpd.example.org")
                self.assertEqual(self.shown_options()["port"], "6603")

    def test_password_never_appears_in_the_profile_or_any_output(self):
        secret = 'Wh1sper "quoted" \\back\\ tönë\tend'
        port = free_port()
        self.configure("127.0.0.1", port)
        self.assertEqual(self.shown_options("--password-stdin", stdin=secret + "\r\n")["password"],
                         "set")
        self.assertEqual(self.shown_options()["password"], "set")
        # Every subcommand, also the ones that fail for want of a server.
        self.talvane("now-playing", "--once", "--json", "--wait", "0.2")
        self.talvane("now-playing", "--once", "--wait", "0.2")
        self.talvane("command", "next")
        self.talvane("--help")
        pieces = [secret, "Wh1sper", "quoted", "tönë"]
        stored = []
        for folder, _, files in os.walk(self.profile):
            for name in files:
                with open(os.path.join(folder, name), "rb") as handle:
                    stored.append((name, handle.read()))
        self.assertTrue(stored, "the profile folder holds no file")
        for piece in pieces:
            with self.subTest(piece=piece):
                for output in self.outputs:
                    self.assertNotIn(piece, output)
                for name, content in stored:
                    for encoding in ("utf-8", "utf-16-le", "utf-16-be"):
                        self.assertNotIn(piece.encode(encoding), content, name)


class ConnectionTest(CliCase):
    def test_no_server_exits_2_with_one_line_naming_host_and_port(self):
        port = free_port()
        cases = [
            ("IPv4 report", "127.0.0.1", ["now-playing", "--once", "--json", "--wait", "1"],
             f"127.0.0.1:{port}"),
            ("plain report", "127.0.0.1", ["now-playing", "--once", "--wait", "0"],
             f"127.0.0.1:{port}"),
            ("IPv6 command", "::1", ["command", "next"], f"[::1]:{port}"),
        ]
        for label, host, args, address in cases:
            with self.subTest(label):
                self.configure(host, port)
                result = self.talvane(*args)
                self.assert_one_error_line(result, NO_CONNECTION_EXIT, address)

    def test_a_listener_that_never_writes_cannot_hang_the_program(self):
        listener = SilentListener()
        self.addCleanup(listener.close)
        self.configure("127.0.0.1", listener.port)
        for args in (["now-playing", "--once", "--json", "--wait", "1"], ["command", "stop"]):
            with self.subTest(args=args):
                # The run's own time-outs end it; RUN_TIMEOUT only catches a hang. The
                # connection was made, so what failed is the answer, not the connection.
                result = self.talvane(*args)
                self.assert_one_error_line(result, NO_REPORT_EXIT,
                                           f"127.0.0.1:{listener.port} did not answer in time")
        self.assertTrue(listener.accepted, "the program never connected")


    def test_a_report_makes_one_connection(self):
        # The player's first attempt is awaited; a check made before it ends would start
        # a second one beside it.
        server = ScriptedServer()
        self.addCleanup(server.close)
        self.configure("127.0.0.1", server.port)
        runs = 3
        for _ in range(runs):
            result = self.talvane("now-playing", "--once", "--json")
            self.assert_ok(result)
            self.assertEqual(json.loads(result.stdout)["title"], "Scripted Song")
        deadline = time.monotonic() + 5
        while server.connections < runs and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)  # a further connection would have been accepted by now
        self.assertEqual(server.connections, runs)


class LiveViewTest(CliCase):
    def start_view(self, *args):
        return start_beside(self, self.command_line("now-playing", "--interval", "0.2", *args))

    def test_without_a_terminal_one_line_per_tick_until_ctrl_c(self):
        port = free_port()
        self.configure("127.0.0.1", port)
        for label, extra, check in [
            ("lines", [], lambda line: self.assertEqual(
                line, f"none | not connected to 127.0.0.1:{port}: {REFUSED}; trying again")),
            ("json", ["--json"], self.assert_disconnected_report),
        ]:
            with self.subTest(label):
                view = self.start_view(*extra)
                for _ in range(3):
                    check(view.stdout.readline().rstrip("\n"))
                view.send_signal(signal.SIGINT)
                self.assertEqual(view.wait(timeout=RUN_TIMEOUT), 0)
                self.assertEqual(view.stderr.read(), "")

    def assert_disconnected_report(self, line):
        report = json.loads(line)
        # The members of a report, and why the last attempt to connect failed.
        self.assertEqual(set(report), set(REPORT_MEMBERS) | {"connectError"})
        for member, kind in REPORT_MEMBERS.items():
            self.assertIs(type(report[member]), kind, member)
        self.assertIs(report["connected"], False)
        self.assertEqual(report["state"], "none")
        self.assertEqual(report["connectError"], REFUSED)

    def test_terminal_keys_and_the_terminal_mode_is_restored(self):
        server = ScriptedServer()
        self.addCleanup(server.close)
        self.configure("127.0.0.1", server.port)
        # {label, keys pressed, command lines the server must receive, how the view ends}
        cases = [
            ("q quits", b"", [], b"q"),
            ("Ctrl-C quits", b"", [], b"\x03"),
            # After stop, space asks to play.
            ("keys send commands, others nothing", b"x><ns \x1b[A",
             ["next", "previous", "next", "stop", "play"], b"q"),
            # Regression: space sent play/pause, which the player turns into "play" unless
            # the server is paused, so a playing song never paused.
            ("space pauses a playing song and resumes a paused one", b"  ",
             ["pause 1", "pause 0"], b"q"),
            # Regression: p went to the previous song, where MPD's users have it pause.
            ("p pauses and resumes as space does", b"pp", ["pause 1", "pause 0"], b"q"),
            ("the list of the keys sends nothing", b"??", [], b"q"),
        ]
        for label, keys, commands, quit_key in cases:
            with self.subTest(label):
                before = len(server.commands())
                terminal = Terminal(self.command_line("now-playing", "--interval", "0.2"))
                self.addCleanup(terminal.close)
                terminal.wait_for(b"Scripted Song")
                # The key help ends the same frame, which may reach the terminal in pieces.
                terminal.wait_for(b"q quit")
                mode = termios.tcgetattr(terminal.child_side)
                self.assertFalse(mode[3] & (termios.ICANON | termios.ECHO),
                                 "the view reads single keys without echo")
                for key in keys:
                    terminal.type(bytes([key]))
                    time.sleep(0.05)
                deadline = time.monotonic() + 10
                while server.commands()[before:] != commands and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(server.commands()[before:], commands)
                terminal.type(quit_key)
                self.assertEqual(terminal.wait(), 0)
                self.assertEqual(termios.tcgetattr(terminal.child_side), terminal.mode_before)


    def test_space_on_the_first_screen_pauses_a_playing_song(self):
        # Regression: space typed before the first tick had seen the state sent play/pause,
        # which the player turns into "play", so the playing song went on.
        server = ScriptedServer(greeting_delay=0.5)
        self.addCleanup(server.close)
        self.configure("127.0.0.1", server.port)
        terminal = Terminal(self.command_line("now-playing", "--interval", "0.2"))
        self.addCleanup(terminal.close)
        terminal.wait_for(b"connecting to")
        terminal.type(b" ")
        deadline = time.monotonic() + 10
        while not server.commands() and time.monotonic() < deadline:
            terminal.read_some(0.05)
        self.assertEqual(server.commands(), ["pause 1"])
        terminal.type(b"q")
        self.assertEqual(terminal.wait(), 0)

    def test_quitting_during_a_slow_poll_is_at_once(self):
        # Regression: q or Ctrl-C while a poll waited on a slow server ended the program
        # 6 s later: the keys were read on the thread that waited for the server.
        # {label, the server and its gap in seconds, keys typed while the poll waits (a
        # command among them must not hold the keys up either), the key that quits}
        cases = [
            ("q, slow server", "slow", 8, b"", b"q"),
            ("Ctrl-C, slow server", "slow", 8, b"", b"\x03"),
            ("q after n, slow server", "slow", 8, b"n", b"q"),
            ("q, a reply that trickles", "trickle", 4, b"", b"q"),
        ]
        for label, kind, gap, keys, quit_key in cases:
            with self.subTest(label):
                server = FakeServer(kind, gap=gap)
                self.addCleanup(server.close)
                self.configure("127.0.0.1", server.port)
                terminal = Terminal(self.command_line("now-playing", "--interval", "0.2"))
                self.addCleanup(terminal.close)
                # The first poll's status request is in and has waited a while: the
                # view's thread for the tracker is in the middle of a poll.
                deadline = time.monotonic() + 15
                while not server.requests_of("status") or time.monotonic() - server.requests_of("status")[-1] < 0.5:
                    self.assertLess(time.monotonic(), deadline, "the status was never asked")
                    terminal.read_some(0.05)
                terminal.type(keys)
                time.sleep(0.05)
                typed = time.monotonic()
                terminal.type(quit_key)
                code, ended = terminal.wait_timed()
                print(f"{label}: exit {code} {ended - typed:.3f} s after the key")
                self.assertEqual(code, 0)
                self.assertLess(ended - typed, 0.2)
                # The exit status is the unload's too: a player's deinit or an unload out
                # of order would crash or hang the end.
                self.assertEqual(termios.tcgetattr(terminal.child_side), terminal.mode_before)

    def view_that_draws_only_when_asked(self):
        """The scripted server (65 s of 90 played) and the view of it on an 80-column
        terminal, once a whole frame shows the song; its interval is long, so every frame
        after that one is drawn for what the test did."""
        server = ScriptedServer()
        self.addCleanup(server.close)
        self.configure("127.0.0.1", server.port)
        terminal = Terminal(self.command_line("now-playing", "--interval", "30"), columns=80)
        self.addCleanup(terminal.close)
        terminal.wait_for_frame("  Title")
        return server, terminal

    def next_frame(self, terminal, act):
        """The lines of the whole frame drawn after act, of a view that draws no other."""
        frames = terminal.output.count(b"\x1b[J")
        act()
        deadline = time.monotonic() + 10
        while terminal.output.count(b"\x1b[J") == frames or not terminal.output.endswith(b"\x1b[J"):
            self.assertLess(time.monotonic(), deadline, "no new frame")
            terminal.read_some(0.1)
        return terminal.last_frame()

    def test_the_bar_shrinks_so_that_the_clock_shows(self):
        # Regression: at 40 columns the bar kept its 40 cells, and the elapsed time and
        # the length were cut off the line.
        terminal = self.view_that_draws_only_when_asked()[1]
        # {columns, cells of the bar, the frame}: the first is drawn for 80 columns.
        frames = [(80, 40, terminal.last_frame())]
        for columns, cells in ((40, 15), (80, 40)):
            frames.append((columns, cells, self.next_frame(terminal, lambda: terminal.resize(columns))))
        for columns, cells, lines in frames:
            with self.subTest(columns=columns):
                clock = [line for line in lines if line.endswith(" 1:05 / 1:30")]
                self.assertEqual(len(clock), 1, lines)
                filled = int(65 / 90 * cells)
                self.assertEqual(clock[0], " " * 11 + "[" + "#" * filled + "-" * (cells - filled) + "] 1:05 / 1:30")
                for line in lines:
                    self.assertLessEqual(display_columns(line), columns, line)
        terminal.type(b"q")
        self.assertEqual(terminal.wait(), 0)

    def test_a_question_mark_lists_the_keys_and_another_hides_them(self):
        server, terminal = self.view_that_draws_only_when_asked()
        listed = ["  space, p  pauses a playing song, else plays or resumes", "  <         goes to the previous song",
                  "  >, n      goes to the next song", "  s         stops playing",
                  "  q         quits (so do Ctrl-C and Ctrl-D)", "  ?         hides this list"]
        keys = "  space/p toggle   < previous   >/n next   s stop   q quit   ? keys"
        lines = self.next_frame(terminal, lambda: terminal.type(b"?"))
        self.assertIn(keys, lines)
        self.assertEqual(lines[-len(listed):], listed)
        lines = self.next_frame(terminal, lambda: terminal.type(b"?"))
        self.assertEqual(lines[-1], keys)
        terminal.type(b"q")
        self.assertEqual(terminal.wait(), 0)
        self.assertEqual(server.commands(), [])

    def test_lines_fit_the_terminal_as_it_is_now(self):
        # Regression: on an 80-column terminal the view wrote lines of 137 columns.
        title = "Ævintýri — 夜の歌 ♫ 🎵 cafe\u0301 " * 5
        server = ScriptedServer(title=title)
        self.addCleanup(server.close)
        self.configure("127.0.0.1", server.port)
        # A long interval: a frame that comes sooner was drawn for the resize.
        command = self.command_line("now-playing", "--interval", "30")
        terminal = Terminal(command, columns=80)
        self.addCleanup(terminal.close)
        # A whole frame of the song: the first screen, drawn before the first tick, shows
        # the server it connects to.
        terminal.wait_for_frame("  Title")
        for columns in (80, 33, 17):
            with self.subTest(columns=columns):
                if columns != 80:
                    frames = terminal.output.count(b"\x1b[2J")
                    terminal.resize(columns)
                    deadline = time.monotonic() + 10
                    while (terminal.output.count(b"\x1b[2J") == frames
                           or not terminal.output.endswith(b"\x1b[J")):
                        self.assertLess(time.monotonic(), deadline, "no new frame for the new width")
                        terminal.read_some(0.1)
                lines = terminal.last_frame()
                self.assertTrue(any(line.startswith("  Title") for line in lines), lines)
                for line in lines:
                    self.assertLessEqual(display_columns(line), columns, line)
                shown = next(line for line in lines if line.startswith("  Title"))
                self.assertTrue(shown.endswith("…"), shown)
                self.assertTrue(("  Title    " + title).startswith(shown[:-1]), shown)
        terminal.type(b"q")
        self.assertEqual(terminal.wait(), 0)

        # Not a terminal: nothing is cut.
        view = self.start_view()
        line = view.stdout.readline()
        self.assertIn(title.strip(), line)
        view.send_signal(signal.SIGINT)
        self.assertEqual(view.wait(timeout=RUN_TIMEOUT), 0)


def display_columns(text):
    """Columns a terminal gives text: two for wide characters and emoji, none for marks."""
    total = 0
    for character in text:
        if (unicodedata.category(character) in ("Mn", "Me", "Cf")
                or 0x1160 <= ord(character) <= 0x11FF):
            continue
        total += 2 if unicodedata.east_asian_width(character) in ("W", "F") else 1
    return total


if __name__ == "__main__":
    unittest.main()
