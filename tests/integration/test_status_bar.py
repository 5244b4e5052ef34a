"""What a status bar reads, against a real server whose song changes: now-playing
--changes prints a line (or a JSON object) only when it differs from the one before, and
--format gives the line in mpc's %name% form."""

import json
import time

import harness
from harness import tag
from test_restart import LiveView

# The view ticks five times a second; a line that is no change would come within a tick.
QUIET_SECONDS = 1.2


class StatusBarTest(harness.IntegrationCase):
    def setUp(self):
        self.mpd = self.server()
        self.program = self.talvane()
        self.program.options(port=self.mpd.port)
        self.songs = harness.library()

    def test_changes_print_a_line_only_when_it_differs_from_the_one_before(self):
        first, second = self.songs[0], self.songs[1]

        def song_line(song, state="playing"):
            return f"{state}: {tag(song, 'ARTIST')} - {tag(song, 'TITLE')}"

        def position(line):
            return json.loads(line)["position"]

        # {label, flags, how the server is before, what the first line is, what changes
        # the server, what the line is then}
        cases = [
            ("a format without the time, while the song plays", ["--format", "%state%: [%artist% - ]%title%"],
             lambda: self.mpd.play_file(first["file"]), lambda line: line == song_line(first),
             lambda: self.mpd.run("next"), lambda line: line == song_line(second)),
            ("the format, paused", ["--format", "%state%: [%artist% - ]%title%"],
             lambda: self.mpd.play_file(first["file"]), lambda line: line == song_line(first),
             lambda: self.mpd.run("pause 1"), lambda line: line == song_line(first, "paused")),
            ("the line, paused", [], lambda: self.mpd.play_file(first["file"], seek=7, pause=True),
             lambda line: "| 0:07/0:30 |" in line, lambda: self.mpd.run("seekcur 12"),
             lambda line: "| 0:12/0:30 |" in line),
            ("JSON, paused", ["--json"], lambda: self.mpd.play_file(first["file"], seek=7, pause=True),
             lambda line: position(line) == 7, lambda: self.mpd.run("seekcur 12"),
             lambda line: position(line) == 12),
        ]
        for label, flags, before, first_line, change, changed_line in cases:
            with self.subTest(label):
                before()
                view = LiveView(self.program, "--changes", *flags)
                self.addCleanup(view.quit)
                view.wait_for(lambda line: True, 10, "at all")
                self.assertTrue(first_line(view.seen[-1]), view.seen)
                time.sleep(QUIET_SECONDS)
                view.drain()
                self.assertEqual(len(view.seen), 1, view.seen)
                change()
                view.wait_for(lambda line: True, 10, "after the change")
                self.assertTrue(changed_line(view.seen[-1]), view.seen)
                time.sleep(QUIET_SECONDS)
                view.drain()
                self.assertEqual(len(view.seen), 2, view.seen)
                self.assertEqual(view.quit(), 0)

    def test_a_format_for_one_report_and_for_a_command(self):
        song = self.songs[2]
        self.mpd.play_file(song["file"], seek=7, pause=True)
        # {label, arguments, the line}
        cases = [
            ("one report", ["now-playing", "--once", "--format", "%artist% - %title% [#%trackNumber%] (%fileName%)"],
             f"{tag(song, 'ARTIST')} - {tag(song, 'TITLE')} #3 ({song['file']})"),
            ("a group with an empty member dropped", ["now-playing", "--once", "--format", "%title%[ (%error%)]"],
             tag(song, "TITLE")),
            ("a command", ["command", "--format", "%state% at %position% of %totalTime%", "toggle"],
             f"playing at 7 of {song['seconds']}"),
        ]
        for label, args, line in cases:
            with self.subTest(label):
                result = self.program.run(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, line + "\n")

    def test_a_format_with_nothing_queued_has_no_song(self):
        self.mpd.run("stop", "clear")
        result = self.program.run("now-playing", "--once", "--format", "[%artist% - %title%]|%state%|%nothingQueued%")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "|stopped|true\n")


if __name__ == "__main__":
    harness.main()
