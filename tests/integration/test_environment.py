"""MPD_HOST and MPD_PORT, read as every MPD client reads them, give now-playing and command
their server, port and password for that run in place of the profile's, and the profile
stays byte for byte as it was."""

import os
import socket
import tempfile

import harness
from harness import AWKWARD_PASSWORD
from terminal import Terminal
from test_restart import LiveView

USAGE_EXIT = 64
NO_REPORT_EXIT = 3


def loopback_v6():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


class EnvironmentCase(harness.IntegrationCase):
    def setUp(self):
        self.program = self.talvane()
        # The profile names a port where nothing listens, and a password of its own: a
        # run that took either would fail, or send it to another server.
        self.profile_port = harness.free_port()
        self.program.options(port=self.profile_port, password="the profile's own")
        self.profile = self.program.profile_bytes()
        self.addCleanup(lambda: self.assertEqual(self.program.profile_bytes(), self.profile,
                                                 "the profile changed"))

    def run_with(self, env, *args):
        return self.program.run(*args, env=env)


class EnvironmentTest(EnvironmentCase):
    def test_mpd_host_with_a_password_reaches_a_server_that_needs_one(self):
        mpd = self.server(password=AWKWARD_PASSWORD, play=True)
        playing = mpd.current_song()["file"]
        env = {"MPD_HOST": f"{AWKWARD_PASSWORD}@127.0.0.1", "MPD_PORT": str(mpd.port)}
        report = self.run_with(env, "now-playing", "--once")
        self.assertEqual(report.returncode, 0, report.stderr)
        self.assertTrue(report.stdout.startswith("playing | "), report.stdout)
        self.assertIn(f" at 127.0.0.1:{mpd.port}", report.stdout)
        self.assertEqual(report.stderr, "")
        command = self.run_with(env, "command", "pause")
        self.assertEqual(command.returncode, 0, command.stderr)
        self.assertEqual(mpd.status()["state"], "pause")

        view = LiveView(self.program, env={**os.environ, **env})
        self.addCleanup(view.quit)
        _, line = view.lines.get(timeout=10)
        self.assertTrue(line.startswith("paused | "), line)
        self.assertEqual(view.quit(), 0)
        errors = view.process.stderr.read()
        self.assertEqual(errors.splitlines(), [
            "talvane: this run takes the server, port and password from MPD_HOST and MPD_PORT, in place of "
            f"those of {self.program.profile}/settings.ini"])
        self.assertEqual(mpd.current_song()["file"], playing)
        for output in self.program.outputs + [errors]:
            self.assertNotIn(AWKWARD_PASSWORD, output)

    def test_the_password_is_mpd_hosts_alone(self):
        # The profile holds the right password here: a host named without one must send
        # none, and one named with another must send that one.
        mpd = self.server(password="rightpass", play=True)
        self.program.run("options", "--password-stdin", stdin="rightpass\n")
        self.profile = self.program.profile_bytes()
        # {label, MPD_HOST, what the line says was refused}
        for label, host, refused in [
            ("no password", "127.0.0.1", 'the status (no permission): ACK [4@0] {status} you don\'t have '
                                         'permission for "status"'),
            ("another password", "wrongpass@127.0.0.1", "the password: ACK [3@0] {password} incorrect password"),
        ]:
            with self.subTest(label):
                result = self.run_with({"MPD_HOST": host, "MPD_PORT": str(mpd.port)}, "now-playing", "--once")
                self.assertEqual(result.returncode, NO_REPORT_EXIT, result.stdout + result.stderr)
                self.assertEqual(result.stderr.splitlines(),
                                 [f"talvane: the MPD server at 127.0.0.1:{mpd.port} refused {refused}"])

    def test_mpd_port_alone_gives_the_port_and_the_profile_the_rest(self):
        mpd = self.server(play=True)
        env = {"MPD_PORT": str(mpd.port)}
        result = self.run_with(env, "now-playing", "--once")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f" at 127.0.0.1:{mpd.port}", result.stdout)

        # A live view follows what another process changes of the rest: it applies the
        # page, which writes every field it shows, the port among them, and the profile
        # keeps its own port.
        view = LiveView(self.program, env={**os.environ, **env})
        self.addCleanup(view.quit)
        view.wait_for(lambda line: line.startswith("playing | ") and f" at 127.0.0.1:{mpd.port}" in line, 10,
                      "playing")
        self.program.options(server="localhost")
        self.profile = self.program.profile_bytes()
        view.wait_for(lambda line: line.startswith("playing | ") and f" at localhost:{mpd.port}" in line, 10,
                      "playing from localhost")
        self.assertEqual(self.program.profile_bytes(), self.profile)
        self.assertEqual(view.quit(), 0)
        self.assertIn(f"connecting to localhost:{mpd.port} now", view.process.stderr.read())

    def test_what_cannot_name_a_server_is_refused_without_its_password(self):
        # {label, the environment, what the line says after "talvane: "}
        cases = [
            # Regression: 66000 reached the page, which kept its low 16 bits: port 464.
            ("a port past 65535", {"MPD_PORT": "66000"}, "MPD_PORT is too large: a port is at most 65535, not '66000'"),
            ("a port that is no number", {"MPD_PORT": "66o0"}, "MPD_PORT wants a whole number, not '66o0'"),
            ("a password and no host", {"MPD_HOST": "hunter2@"},
             "MPD_HOST: the server is empty; give a host name, an IP address or a socket path"),
            ("a port in the host", {"MPD_HOST": "hunter2@mpd.lan:6601"},
             "MPD_HOST names the port '6601'; give it in MPD_PORT"),
            ("a bracket left open", {"MPD_HOST": "hunter2@[::1"},
             "MPD_HOST: the server '[::1' has no closing ']'; write an IPv6 address as [ADDRESS] or "
             "[ADDRESS]:PORT, e.g. [::1]:6600"),
            ("a control character in the host", {"MPD_HOST": "hunter2@mpd\x1b.lan"},
             "MPD_HOST: the server holds a control character"),
        ]
        for label, env, line in cases:
            for args in (("now-playing", "--once"), ("command", "next")):
                with self.subTest(label, command=args[0]):
                    result = self.run_with(env, *args)
                    self.assertEqual(result.returncode, USAGE_EXIT, result.stderr)
                    self.assertEqual(result.stdout, "")
                    self.assertEqual(result.stderr.splitlines(), [f"talvane: {line}"])
                    self.assertNotIn("hunter2", result.stderr)

    def test_options_lists_the_profile_and_says_what_the_environment_gives_instead(self):
        listing = self.program.run("options")
        self.assertEqual(listing.stderr, "")
        # {label, the environment, what options says of it}
        for label, env, note in [
            ("a host with a password and a port", {"MPD_HOST": "hunter2@::1", "MPD_PORT": "6601"},
             "now-playing and command take the server, port and password from MPD_HOST and MPD_PORT "
             "([::1]:6601, with a password) in place of those above"),
            ("a host alone", {"MPD_HOST": "mpd.lan"},
             "now-playing and command take the server, port and password from MPD_HOST (mpd.lan:6600) in place "
             "of those above"),
            ("a port alone", {"MPD_PORT": "6601"},
             "now-playing and command take the port from MPD_PORT (6601) in place of the one above"),
        ]:
            with self.subTest(label):
                result = self.run_with(env, "options")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, listing.stdout, "the profile's settings")
                self.assertEqual(result.stderr.splitlines(), [
                    f"talvane: {note}, of {self.program.profile}/settings.ini"])
                self.assertNotIn("hunter2", result.stdout + result.stderr)


class KindsOfHostTest(EnvironmentCase):
    """Each way MPD_HOST names a server, against a real MPD that listens there."""

    def test_each_kind_of_host(self):
        folder = tempfile.mkdtemp(prefix="talvane-env-")
        self.addCleanup(os.rmdir, folder)
        path = os.path.join(folder, "mpd.socket")
        self.addCleanup(lambda: os.path.exists(path) and os.unlink(path))
        abstract = f"@talvane-env-test-{os.getpid()}"
        binds = [path, abstract] + (["::1"] if loopback_v6() else [])
        mpd = self.server(play=True, binds=binds)
        port = str(mpd.port)
        # {label, MPD_HOST, MPD_PORT, where the line says it is}
        cases = [
            ("a host name", "localhost", port, f"localhost:{port}"),
            ("a socket path", path, None, path),
            ("an abstract socket", abstract, None, abstract),
            ("a password and a socket path", f"{AWKWARD_PASSWORD}@{path}", None, path),
        ]
        if loopback_v6():
            cases += [("an IPv6 address", "::1", port, f"[::1]:{port}"),
                      ("an IPv6 address in brackets", "[::1]", port, f"[::1]:{port}")]
        else:
            print("no IPv6 loopback here: the IPv6 cases are left out")
        for label, host, server_port, at in cases:
            with self.subTest(label):
                env = {"MPD_HOST": host, **({"MPD_PORT": server_port} if server_port else {})}
                result = self.run_with(env, "now-playing", "--once")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith("playing | "), result.stdout)
                self.assertTrue(result.stdout.rstrip("\n").endswith(f" at {at}"), result.stdout)


class ViewSaysWhereTest(EnvironmentCase):
    def test_the_screens_first_line_says_where_its_server_came_from(self):
        mpd = self.server(play=True)
        # {label, the environment, what the first line says}
        for label, env, first in [
            ("the profile", None, f"Talvane now playing, the server from {self.program.profile}/settings.ini"),
            ("the environment", {"MPD_HOST": "127.0.0.1", "MPD_PORT": str(mpd.port)},
             "Talvane now playing, the server from MPD_HOST and MPD_PORT"),
        ]:
            with self.subTest(label):
                screen = Terminal(self.program.command_line("now-playing"), columns=120, env=env)
                self.addCleanup(screen.close)
                frame = screen.wait_for_frame("Talvane now playing")
                self.assertEqual(frame[0], first)
                screen.type(b"q")
                self.assertEqual(screen.wait(), 0)


if __name__ == "__main__":
    harness.main()
