"""Each playback command changes the server's state as mpc reports it."""

import re
import subprocess

import harness


def mpc(port, *args):
    return subprocess.run(["mpc", "-h", "127.0.0.1", "-p", str(port), *args],
                          capture_output=True, text=True, timeout=20,
                          stdin=subprocess.DEVNULL).stdout


def mpc_state(port):
    """mpc's state word ("playing", "paused", "stopped") and its 1-based song position.

    mpc prints "[playing] #2/6 ..." or "[paused] ..." on the line after the song; a
    stopped server gets no such line."""
    for line in mpc(port, "status").splitlines():
        found = re.match(r"\[(\w+)\]\s+#(\d+)/", line)
        if found:
            return found.group(1), int(found.group(2))
    return "stopped", None


class CommandTest(harness.IntegrationCase):
    def setUp(self):
        self.mpd = self.server()
        self.program = self.talvane()
        self.program.options(port=self.mpd.port)
        self.songs = [song["file"] for song in harness.library()]

    def prepare(self, state, position):
        """Brings the server to state ("play", "pause", "stop") at a playlist position."""
        self.mpd.run(f"play {position}")
        if state == "pause":
            self.mpd.run("pause 1")
        elif state == "stop":
            self.mpd.run("stop")
        self.assertEqual(self.mpd.status()["state"], state)

    def test_commands(self):
        # {command, state before, position before, mpc's state after, mpc position after}
        cases = [
            ("playpause", "stop", 0, "playing", 1),
            ("playpause", "pause", 2, "playing", 3),
            ("playpause", "play", 1, "playing", 2),
            ("pause", "play", 0, "paused", 1),
            ("stop", "play", 3, "stopped", None),
            ("next", "play", 0, "playing", 2),
            ("previous", "play", 2, "playing", 2),
            # The view's space key: pauses what plays, plays or resumes anything else.
            ("toggle", "play", 1, "paused", 2),
            ("toggle", "pause", 2, "playing", 3),
            ("toggle", "stop", 0, "playing", 1),
        ]
        for command, before, position, after, after_position in cases:
            with self.subTest(command=command, before=before):
                self.prepare(before, position)
                result = self.program.run("command", command)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(mpc_state(self.mpd.port), (after, after_position))

    def play_from(self, position, seconds):
        """Plays the playlist's song at position from seconds in: one request, so that no
        seek reaches the server before the song's decoder runs, which it refuses ("Decoder
        is dead") on a busy machine."""
        self.mpd.run(f"seek {position} {seconds}")
        self.assertEqual(self.mpd.status()["state"], "play")

    def test_playpause_resumes_where_it_paused(self):
        for command in ("playpause", "toggle"):
            with self.subTest(command=command):
                self.play_from(1, 12)
                self.mpd.run("pause 1")
                self.assertEqual(self.program.run("command", command).returncode, 0)
                status = self.mpd.status()
                self.assertEqual(status["state"], "play")
                # Resumed, not restarted from the beginning of the song.
                self.assertGreaterEqual(float(status["elapsed"]), 12.0)

    def test_toggle_pauses_where_it_plays(self):
        self.play_from(1, 12)
        result = self.program.run("command", "--format", "%state% %title% %position%", "toggle")
        self.assertEqual(result.returncode, 0, result.stderr)
        status = self.mpd.status()
        self.assertEqual(status["state"], "pause")
        self.assertGreaterEqual(float(status["elapsed"]), 12.0)
        # What it prints is the state it left, in the form asked for.
        self.assertEqual(result.stdout, f"paused Original Date First {int(float(status['elapsed']))}\n")

    def test_command_prints_the_new_state(self):
        self.prepare("play", 0)
        result = self.program.run("command", "pause")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("paused", result.stdout.lower())

    def test_command_without_a_server_fails_with_exit_2(self):
        program = self.talvane()
        port = harness.free_port()
        program.options(port=port)
        result = program.run("command", "next")
        self.assertEqual(result.returncode, 2)
        self.assertIn(str(port), result.stderr)


if __name__ == "__main__":
    harness.main()
