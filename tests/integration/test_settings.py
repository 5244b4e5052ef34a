"""The options page's settings outlive the program that wrote them."""

import harness
from harness import AWKWARD_PASSWORD


class SettingsTest(harness.IntegrationCase):
    def test_settings_survive_a_restart(self):
        mpd = self.server(password=AWKWARD_PASSWORD, play=True)
        program = self.talvane()
        program.options(server="localhost", port=mpd.port, password=AWKWARD_PASSWORD)

        # Every run below is a new process that knows only the profile folder.
        listing = program.run("options")
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertIn("localhost", listing.stdout)
        self.assertIn(str(mpd.port), listing.stdout)
        report = program.report()
        self.assertEqual(report["state"], "playing")
        self.assertEqual(report["fileName"], mpd.current_song()["file"])

    def test_fields_left_out_keep_their_stored_values(self):
        first = self.server(play=True)
        second = self.server()
        program = self.talvane()
        program.options(port=first.port)
        self.assertEqual(program.report()["state"], "playing")
        # Only the port changes: the server host stays, and the new port is used.
        result = program.run("options", "--port", str(second.port))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(program.report()["state"], "stopped")
        self.assertIn("127.0.0.1", program.run("options").stdout)

    def test_defaults_before_anything_is_stored(self):
        listing = self.talvane().run("options")
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertIn("127.0.0.1", listing.stdout)
        self.assertIn("6600", listing.stdout)


if __name__ == "__main__":
    harness.main()
