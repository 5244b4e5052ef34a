"""A poll that fails is shown as a failure: through a proxy that cuts connections, every
run of the program is either a whole report of the playing song or a non-zero exit that
says what failed, never a connected player with empty fields."""

import json
import time

import harness
from fault_proxy import FaultProxy
from test_restart import LiveView

NO_CONNECTION_EXIT = 2
NO_REPORT_EXIT = 3


class FailedPollTest(harness.IntegrationCase):
    def setUp(self):
        self.mpd = self.server(play=True)
        # Paused, so that the song every report must show cannot change under the test.
        self.mpd.run("pause 1")
        song = self.mpd.current_song()
        self.expected = {"fileName": song["file"], "artist": song["Artist"],
                         "title": song["Title"], "state": "paused", "connected": True}

    def proxy(self, **faults):
        proxy = FaultProxy(self.mpd.port, **faults)
        proxy.start()
        self.addCleanup(proxy.stop)
        return proxy

    def assert_clean_failure(self, result, *mentions):
        self.assertIn(result.returncode, (NO_CONNECTION_EXIT, NO_REPORT_EXIT), result.stderr)
        self.assertEqual(result.stdout, "")
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        for mention in mentions:
            self.assertIn(mention, lines[0])

    def test_every_report_through_a_cutting_proxy_is_whole_or_a_failure(self):
        # Regression: one run in six printed "connected": true with every field empty,
        # state "unknown", and exit 0.
        proxy = self.proxy(seed=12, cut_chance=0.08)
        program = self.talvane()
        program.options(port=proxy.port)
        outcomes = {"report": 0, "failure": 0}
        for run in range(30):
            with self.subTest(run=run):
                result = program.run("now-playing", "--once", "--json", "--wait", "1.5")
                if result.returncode == 0:
                    report = json.loads(result.stdout)
                    self.assertEqual({key: report[key] for key in self.expected}, self.expected)
                    self.assertGreater(report["totalTime"], 0)
                    self.assertEqual(result.stderr, "")
                    outcomes["report"] += 1
                else:
                    self.assert_clean_failure(result, str(proxy.port))
                    outcomes["failure"] += 1
        print(f"{outcomes}, {proxy.cuts} cuts")
        self.assertGreater(proxy.cuts, 0, "the proxy never cut: the test saw no fault")
        self.assertGreater(outcomes["report"], 0, "no run got through")

    def test_each_failure_says_what_failed(self):
        # {label, faults of the proxy, exit status, what the message says}
        cases = [
            ("every reply cut", {"cut_chance": 1.0}, NO_REPORT_EXIT, "was cut"),
        ]
        for label, faults, code, mention in cases:
            with self.subTest(label):
                proxy = self.proxy(seed=1, **faults)
                program = self.talvane()
                program.options(port=proxy.port)
                for args in (["now-playing", "--once", "--json", "--wait", "1"],
                             ["now-playing", "--once", "--wait", "1"], ["command", "next"]):
                    result = program.run(*args)
                    self.assert_clean_failure(result, f"127.0.0.1:{proxy.port}", mention)
                    self.assertEqual(result.returncode, code)
        self.assertEqual(self.mpd.current_song()["file"], self.expected["fileName"],
                         "a command sent through a failing connection took effect")

    def test_live_view_shows_failed_ticks_as_failures(self):
        proxy = self.proxy(seed=5, cut_chance=0.1)
        program = self.talvane()
        program.options(port=proxy.port)
        view = LiveView(program, "--json")
        self.addCleanup(view.quit)
        seen = {"report": 0, "failure": 0, "not connected": 0}
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline:
            _, line = view.lines.get(timeout=10)
            report = json.loads(line)
            if "error" in report:
                self.assertIs(report["connected"], False, line)
                self.assertIn(f"127.0.0.1:{proxy.port}", report["error"])
                seen["failure"] += 1
            elif report["connected"]:
                self.assertEqual({key: report[key] for key in self.expected}, self.expected)
                seen["report"] += 1
            else:
                self.assertEqual(report["title"], "", line)
                seen["not connected"] += 1
        print(seen)
        self.assertGreater(seen["report"], 0)
        self.assertGreater(seen["failure"], 0, "no tick met a cut")
        self.assertEqual(view.quit(), 0)


if __name__ == "__main__":
    harness.main()
