"""Internet radio as a listener meets it: a real MPD plays the test radio on loopback
(radio_station.py, an HTTP stream with ICY metadata), and the program shows the station's
artist, title and name, the elapsed time as live, and each new title within two ticks
of the server taking it."""

import json
import queue
import re
import threading
import time

import harness
from radio_station import STATION, TestRadio
from terminal import Terminal

# What the JSON report holds, in its order, for a stream as for a file.
REPORT_MEMBERS = ["connected", "state", "artist", "title", "album", "genre", "year", "fileName",
                  "playerVersion", "bitrate", "sampleRate", "trackNumber", "totalTime", "position",
                  "volume", "nothingQueued"]
# How long MPD may take to start the stream, or to take a title the station sent.
SERVER_WAIT = 20


class RadioTest(harness.IntegrationCase):
    def tune_in(self, seconds):
        """The station on the air, a server playing it, and a program pointed at the server."""
        station = TestRadio(seconds=seconds)
        self.addCleanup(station.close)
        server = self.server()
        with server.client() as client:
            song = dict(client.command(f"addid {harness.quote(station.url)}"))["Id"]
            client.command(f"playid {song}")
        program = self.talvane()
        program.options(port=server.port)
        return station, server, program

    def wait_for_title(self, server, title):
        # Asked as the plug-in asks, status first: MPD moves a stream's new title into its
        # queue when a client asks for the status, so that a current song asked alone can
        # still hold the title before it.
        return self.wait_until(lambda: dict(server.run("status", "currentsong")).get("Title") == title,
                               SERVER_WAIT, f"the server to play {title!r}")

    def test_the_station_shows_its_artist_title_and_name(self):
        # Each title long on the air, so that every look below meets the first one.
        station, server, program = self.tune_in(seconds=120)
        self.wait_for_title(server, station.titles[0])

        report = program.report()
        self.assertEqual(list(report), REPORT_MEMBERS)
        self.assertEqual(report["state"], "playing")
        self.assertEqual(report["artist"], "Artist One")
        self.assertEqual(report["title"], "First Song")
        self.assertEqual(report["album"], STATION)
        self.assertEqual(report["fileName"], station.url)
        # What no station sends keeps its default.
        self.assertEqual(report["genre"], harness.DEFAULT_TEXTS["genre"])
        self.assertEqual(report["year"], harness.DEFAULT_TEXTS["year"])
        self.assertEqual(report["totalTime"], 0)

        result = program.run("now-playing", "--once")
        self.assertEqual(result.returncode, 0, result.stderr)
        line = result.stdout.rstrip("\n")
        self.assertTrue(line.startswith(f"playing | Artist One - First Song | {STATION} "), line)
        self.assertRegex(line, r" \| live \d+:\d\d \| ")
        self.assertNotIn("/0:00", line)

        terminal = Terminal(program.command_line("now-playing", "--interval", "0.2"))
        self.addCleanup(terminal.close)
        frame = terminal.wait_for_frame(STATION)
        self.assertIn("  Artist   Artist One", frame)
        self.assertIn("  Title    First Song", frame)
        self.assertIn(f"  Album    {STATION}", frame)
        clock = [row for row in frame if re.fullmatch(r" +live \d+:\d\d", row)]
        self.assertEqual(len(clock), 1, frame)
        self.assertFalse([row for row in frame if "[" in row and "]" in row], frame)
        terminal.type(b"q")
        self.assertEqual(terminal.wait(), 0)

    def test_the_next_title_is_shown_within_two_ticks_of_the_server_taking_it(self):
        # The song, and with it its id, stays the same while the station's title changes.
        station, server, program = self.tune_in(seconds=6)
        self.wait_for_title(server, station.titles[0])
        song = server.current_song()["Id"]

        view = harness.start_beside(self, program.command_line("now-playing", "--json", "--interval", "0.5"))
        ticks = queue.Queue()
        threading.Thread(target=lambda: [ticks.put((time.monotonic(), json.loads(line)))
                                         for line in view.stdout], daemon=True).start()

        # When the server took the next title, as its own client sees it.
        self.wait_for_title(server, station.titles[1])
        taken = time.monotonic()
        self.assertEqual(server.current_song()["Id"], song)

        shown = []
        ticks_since = 0
        while True:
            when, tick = ticks.get(timeout=SERVER_WAIT)
            heard = f"{tick['artist']} - {tick['title']}"
            shown.append(heard)
            # Every tick shows one of the station's titles, split, beside the station.
            self.assertIn(heard, station.titles, shown)
            self.assertEqual(tick["album"], STATION, shown)
            if when > taken:
                ticks_since += 1
            if heard == station.titles[1]:
                break
            self.assertLess(ticks_since, 2, f"two ticks after the server took the next title: {shown}")
        self.assertEqual(shown[0], station.titles[0], shown)


if __name__ == "__main__":
    harness.main()
