"""A running live view follows its profile: what another `talvane options` changes
reaches it through the plug-in's options page, as the host's dialog would, within a
bound a user can see (the view's own interval, one second, plus a reconnect)."""

import time

import harness
from harness import AWKWARD_PASSWORD
from test_restart import LiveView

# The view ticks once a second, as a user runs it; what changes must show by the tick after.
INTERVAL = 1
SHOWN_WITHIN = 2.0


def playing(line):
    return line.startswith("playing | ")


def reloaded_lines(errors):
    return [line for line in errors.splitlines() if "settings reloaded" in line]


class FollowProfileTest(harness.IntegrationCase):
    def start_view(self, program):
        view = LiveView(program, interval=INTERVAL)
        self.addCleanup(view.quit)
        return view

    def test_a_corrected_password_brings_the_song_back(self):
        # Regression: the view went on failing for 70 s after the right password was set
        # in another terminal, until it was restarted.
        mpd = self.server(password=AWKWARD_PASSWORD, play=True)
        program = self.talvane()
        program.options(port=mpd.port, password="not the password")
        view = self.start_view(program)
        view.wait_for(lambda line: "refused" in line, 10, "saying that the server refused")

        program.options(port=mpd.port, password=AWKWARD_PASSWORD)
        corrected = time.monotonic()
        shown = view.wait_for(playing, 10, "with the song")
        self.assertLess(shown - corrected, SHOWN_WITHIN)
        song = next(song for song in harness.library() if song["file"] == mpd.current_song()["file"])
        self.assertIn(f"{harness.tag(song, 'ARTIST')} - {harness.tag(song, 'TITLE')}", view.seen[-1])
        self.assertEqual(view.quit(), 0)
        errors = view.process.stderr.read()
        self.assertEqual(len(reloaded_lines(errors)), 1, errors)
        self.assertIn("a new password, sent from the next connection on", errors)
        self.assertNotIn(AWKWARD_PASSWORD, errors)

    def test_a_new_server_moves_the_running_view_and_closes_the_old_connection(self):
        first = self.server(play=True)
        second = self.server()  # stopped: its lines tell it from the first
        program = self.talvane()
        program.options(port=first.port)
        view = self.start_view(program)
        view.wait_for(lambda line: playing(line) and f":{first.port}" in line, 10,
                      "with the first server's song")

        program.run("options", "--port", str(second.port))
        changed = time.monotonic()
        shown = view.wait_for(lambda line: line.startswith("stopped | ")
                              and f"127.0.0.1:{second.port}" in line, 10,
                              "from the second server")
        self.assertLess(shown - changed, SHOWN_WITHIN)
        # The player was ended and started again: nothing of it is left on the first.
        self.wait_until(lambda: harness.connections_of(view.process.pid, first.port) == 0, 5,
                        "the connection to the first server to close")
        self.assertEqual(harness.connections_of(view.process.pid, second.port), 1)

        # A page that shows the same server again, with a new password, keeps the
        # connection that works: the password goes on the next one.
        socket_before = set(second.established())
        program.options(port=second.port, password="unused here")
        time.sleep(INTERVAL * 2.5)
        view.drain()
        self.assertTrue(view.seen[-1].startswith("stopped | "), view.seen[-1])
        self.assertEqual(set(second.established()), socket_before)
        self.assertEqual(view.quit(), 0)
        errors = view.process.stderr.read()
        lines = reloaded_lines(errors)
        self.assertEqual(len(lines), 2, errors)
        self.assertIn(f"connecting to 127.0.0.1:{second.port} now", lines[0])
        self.assertIn("a new password", lines[1])

    def test_a_change_that_the_page_does_not_show_is_no_reload(self):
        mpd = self.server(play=True)
        program = self.talvane()
        program.options(port=mpd.port)
        view = self.start_view(program)
        view.wait_for(playing, 10, "with the song")
        sockets = set(mpd.established())
        # The same values written again: the file is written anew, nothing the page shows
        # changed, so the player keeps its connection and the user hears nothing.
        settings = program.profile + "/settings.ini"
        with open(settings, "rb") as handle:
            contents = handle.read()
        with open(settings, "wb") as handle:
            handle.write(contents + b"\n[Another_Module]\nKey=word:1\n")
        time.sleep(INTERVAL * 2.5)
        view.drain()
        self.assertTrue(playing(view.seen[-1]), view.seen[-1])
        self.assertEqual(set(mpd.established()), sockets)
        self.assertEqual(view.quit(), 0)
        self.assertEqual(view.process.stderr.read(), "")


if __name__ == "__main__":
    harness.main()
