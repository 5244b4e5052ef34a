"""The one-shot JSON report shows the tags of the song that plays, as the files hold them."""

import harness
from harness import DEFAULT_TEXTS, cut_utf8, tag
from terminal import Terminal


def leading_number(text):
    if text is None:
        return 0
    digits = ""
    for character in text:
        if not character.isdigit():
            break
        digits += character
    return int(digits)


class ReportTest(harness.IntegrationCase):
    def setUp(self):
        self.mpd = self.server()
        self.program = self.talvane()
        self.program.options(port=self.mpd.port)

    def test_report_equals_the_tags_of_each_song(self):
        with self.mpd.client() as client:
            version = client.greeting.removeprefix("OK MPD ")
        for song in harness.library():
            with self.subTest(song=song["file"]):
                # Paused at a known second, so that the position the report gives is
                # the server's and not a moment later.
                self.mpd.play_file(song["file"], seek=7, pause=True)
                status = self.mpd.status()
                report = self.program.report()

                self.assertIs(report["connected"], True)
                self.assertEqual(report["state"], "paused")
                # The artist is the Artist tag even where AlbumArtist comes first, the
                # year the Date tag even where OriginalDate comes first.
                self.assertEqual(report["artist"], tag(song, "ARTIST"))
                self.assertEqual(report["title"], cut_utf8(tag(song, "TITLE")))
                self.assertLessEqual(len(report["title"].encode()), 255)
                self.assertEqual(report["album"], tag(song, "ALBUM"))
                self.assertEqual(report["genre"], tag(song, "GENRE"))
                self.assertEqual(report["year"], tag(song, "DATE"))
                self.assertEqual(report["fileName"], song["file"])
                self.assertEqual(report["trackNumber"], leading_number(tag(song, "TRACKNUMBER")))
                self.assertEqual(report["totalTime"], song["seconds"])
                self.assertEqual(report["position"], int(status["time"].split(":")[0]))
                self.assertEqual(report["sampleRate"], song["rate"])
                self.assertEqual(report["bitrate"], int(status["bitrate"]))
                self.assertEqual(report["volume"], int(status["volume"]))
                # A title that holds MPD never stands in for the server's version.
                self.assertEqual(report["playerVersion"], version)

    def test_long_title_is_cut_inside_the_limit_at_a_character_boundary(self):
        song = next(s for s in harness.library() if len(tag(s, "TITLE").encode()) > 255)
        self.mpd.play_file(song["file"])
        title = self.program.report()["title"]
        full = tag(song, "TITLE")
        self.assertTrue(full.startswith(title))
        self.assertLessEqual(len(title.encode()), 255)
        # The next character would no longer fit: nothing was given away needlessly.
        self.assertGreater(len(title.encode()) + len(full[len(title)].encode()), 255)

    def test_playing_and_stopped_states(self):
        first = harness.library()[0]
        self.mpd.play_file(first["file"])
        self.assertEqual(self.program.report()["state"], "playing")
        self.mpd.run("stop")
        report = self.program.report()
        self.assertEqual(report["state"], "stopped")
        # The stopped-on song is still the current one.
        self.assertEqual(report["fileName"], self.mpd.current_song()["file"])

    def test_no_current_song_gives_the_default_texts(self):
        self.mpd.run("stop", "clear")
        report = self.program.report()
        self.assertIs(report["connected"], True)
        self.assertEqual(report["state"], "stopped")
        for field, text in DEFAULT_TEXTS.items():
            with self.subTest(field=field):
                self.assertEqual(report[field], text)

    def test_an_empty_queue_is_nothing_queued_and_no_song(self):
        # Regression: a stopped server with an empty queue was shown as a song:
        # "stopped | Unknown artist - Unknown track | Unknown album (Unknown year) |
        # 0:00/0:00 | 0 Hz 0 kbps vol 100 | ...".
        self.mpd.run("stop", "clear")
        self.assertIs(self.program.report()["nothingQueued"], True)
        version = self.program.report()["playerVersion"]
        volume = self.mpd.status()["volume"]
        result = self.program.run("now-playing", "--once")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, f"stopped | nothing queued | vol {volume} | MPD {version} at "
                                        f"127.0.0.1:{self.mpd.port}\n")
        terminal = Terminal(self.program.command_line("now-playing"), columns=80)
        self.addCleanup(terminal.close)
        lines = terminal.wait_for_frame("nothing queued")
        terminal.type(b"q")
        self.assertEqual(terminal.wait(), 0)
        self.assertIn("  Song     nothing queued", lines)
        self.assertFalse([line for line in lines if "Unknown" in line or "Hz" in line], lines)

    def test_a_stopped_song_is_shown_without_rates(self):
        first = harness.library()[0]
        self.mpd.play_file(first["file"])
        self.mpd.run("stop")
        self.assertIs(self.program.report()["nothingQueued"], False)
        result = self.program.run("now-playing", "--once")
        self.assertEqual(result.returncode, 0, result.stderr)
        line = result.stdout
        self.assertTrue(line.startswith(f"stopped | {tag(first, 'ARTIST')} - {tag(first, 'TITLE')} | "), line)
        self.assertIn(f" | {first['file']} | 0:00/0:{first['seconds']} | vol ", line)
        self.assertNotIn(" Hz ", line)

    def test_unreachable_server_names_host_and_port(self):
        port = harness.free_port()
        program = self.talvane()
        program.options(port=port)
        result = program.run("now-playing", "--once", "--json", "--wait", "1")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, "")
        self.assertIn("127.0.0.1", result.stderr)
        self.assertIn(str(port), result.stderr)


if __name__ == "__main__":
    harness.main()
