"""A server that gives unauthenticated clients nothing: the password decides."""

import harness
from harness import AWKWARD_PASSWORD, tag


class PasswordTest(harness.IntegrationCase):
    def setUp(self):
        self.mpd = self.server(password=AWKWARD_PASSWORD, play=True)
        self.playing = self.mpd.current_song()["file"]

    def song(self, file_name):
        return next(song for song in harness.library() if song["file"] == file_name)

    def test_right_password_gives_the_playing_song(self):
        # {label, password}: the one that needs quoting, and a plain one on its own server.
        plain = self.server(password="plainpass", play=True)
        for label, server, password in (("quoted", self.mpd, AWKWARD_PASSWORD),
                                        ("plain", plain, "plainpass")):
            with self.subTest(password=label):
                program = self.talvane()
                program.options(port=server.port, password=password)
                report = program.report()
                song = self.song(server.current_song()["file"])
                self.assertIs(report["connected"], True)
                self.assertEqual(report["state"], "playing")
                self.assertEqual(report["artist"], tag(song, "ARTIST"))
                self.assertEqual(report["fileName"], song["file"])
                self.assertGreater(report["volume"], 0)

    def test_wrong_or_missing_password_gives_no_report(self):
        # Regression: a refused password was reported as a connected player with the
        # default texts and exit 0, and then as no connection at all.
        # {label, password, what the line says was refused and the server's words}
        refused_password = "the password: ACK [3@0] {password} incorrect password"
        no_permission = 'the status (no permission): ACK [4@0] {status} you don\'t have permission for "status"'
        for label, password, words in (("wrong", "not the password", refused_password),
                                       ("none", None, no_permission),
                                       ("prefix", AWKWARD_PASSWORD[:-1], refused_password)):
            for args in (["now-playing", "--once", "--json", "--wait", "2"],
                         ["command", "pause"]):
                with self.subTest(password=label, args=args[0]):
                    program = self.talvane()
                    program.options(port=self.mpd.port, password=password)
                    result = program.run(*args)
                    self.assertEqual(result.returncode, 3, result.stderr)
                    self.assertEqual(result.stdout, "")
                    self.assertEqual(result.stderr.splitlines(), [
                        f"talvane: the MPD server at 127.0.0.1:{self.mpd.port} refused {words}"])
        self.assertEqual(self.mpd.status()["state"], "play", "no refused command took effect")

    def test_commands_are_authenticated(self):
        program = self.talvane()
        program.options(port=self.mpd.port, password=AWKWARD_PASSWORD)
        result = program.run("command", "pause")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.mpd.status()["state"], "pause")

    def test_password_is_never_shown_or_stored_in_the_clear(self):
        program = self.talvane()
        program.options(port=self.mpd.port, password=AWKWARD_PASSWORD)
        listing = program.run("options")
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertIn(str(self.mpd.port), listing.stdout)
        program.report()
        program.run("command", "next")
        program.run("now-playing", "--once")
        for secret in (AWKWARD_PASSWORD, AWKWARD_PASSWORD.replace(" ", "")[:6], "cr\"et"):
            with self.subTest(secret=secret):
                for output in program.outputs:
                    self.assertNotIn(secret, output)
                for path, content in program.profile_bytes():
                    self.assertNotIn(secret.encode(), content, path)
                    self.assertNotIn(secret.encode("utf-16-le"), content, path)


if __name__ == "__main__":
    harness.main()
