"""A peer that accepts the connection and never says a word: nothing hangs."""

import time

import harness


class SilentServerTest(harness.IntegrationCase):
    def setUp(self):
        self.listener = harness.SilentListener()
        self.addCleanup(self.listener.close)
        self.program = self.talvane()
        self.program.options(port=self.listener.port)

    def test_program_gives_up_in_bounded_time(self):
        # {label, arguments}: each must end on its own, reporting that the server did not
        # answer (a connection was made, so it is no longer told as "no connection").
        cases = [
            ("report", ("now-playing", "--once", "--json", "--wait", "1")),
            ("view once", ("now-playing", "--once", "--wait", "1")),
            ("command", ("command", "next")),
        ]
        for label, arguments in cases:
            with self.subTest(label):
                started = time.monotonic()
                result = self.program.run(*arguments, timeout=60)
                elapsed = time.monotonic() - started
                print(f"{label}: exit {result.returncode} after {elapsed:.1f} s")
                self.assertEqual(result.returncode, 3, result.stdout + result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertIn(str(self.listener.port), result.stderr)
                self.assertIn("did not answer in time", result.stderr)
                # The wait, plus at most a couple of receive time-outs of 5 s.
                self.assertLess(elapsed, 20)
        self.assertTrue(self.listener.accepted)


if __name__ == "__main__":
    harness.main()
