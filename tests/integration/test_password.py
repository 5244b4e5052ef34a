"""A server that gives unauthenticated clients nothing: the password decides."""

import os
import shutil
import signal
import subprocess
import tempfile

import harness
from harness import AWKWARD_PASSWORD, WINDOWS, start_beside, tag

# A password that no other text of the process holds by chance, and that goes on the wire
# as it stands (no quoting), so that each copy of it in memory is found as it is.
MARKED_PASSWORD = "Marked-Password-for-the-memory-test-7d1c9e"


def copies(data, text):
    """How many times text stands in data, in UTF-8 and in UTF-16 (little-endian, as the
    host keeps its texts)."""
    return {"UTF-8": data.count(text.encode()), "UTF-16": data.count(text.encode("utf-16-le"))}


def core_limit(pid):
    """The soft and hard limits of a process's core files, as /proc shows them."""
    with open(f"/proc/{pid}/limits") as limits:
        for line in limits:
            if line.startswith("Max core file size"):
                return line.split()[4:6]
    raise AssertionError(f"no core file limit in /proc/{pid}/limits")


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


class SecretsInMemoryTest(harness.IntegrationCase):
    """What a dump of the program's memory could give away: a live view that holds the
    password, sent to a server that wants it."""

    def setUp(self):
        if WINDOWS:
            self.skipTest("core files and /proc are Linux's")
        self.mpd = self.server(password=MARKED_PASSWORD, play=True)
        self.program = self.talvane()
        self.program.options(port=self.mpd.port, password=MARKED_PASSWORD)

    def start_view(self, shell_first="", **popen):
        """A live view that has sent the password and shows the song; shell_first, a
        command that the shell runs before it starts the view in its place."""
        command = self.program.command_line("now-playing", "--interval", "0.2")
        if shell_first:
            command = ["sh", "-c", shell_first + ' && exec "$@"', "sh", *command]
        view = start_beside(self, command, **popen)
        # The first ticks may come before the connection; a tick comes every 0.2 s.
        lines = [view.stdout.readline() for _ in range(3)]
        while not lines[-1].startswith("playing | ") and len(lines) < 50:
            lines.append(view.stdout.readline())
        self.assertTrue(lines[-1].startswith("playing | "), lines)
        return view

    def test_a_view_killed_by_a_signal_leaves_no_core_file(self):
        # Regression: a core file of the live view (SIGABRT, ulimit -c unlimited) held the
        # password six times in UTF-16.
        with open("/proc/sys/kernel/core_pattern") as pattern:
            core_pattern = pattern.read().strip()
        folder = tempfile.mkdtemp(prefix="talvane-core-")
        self.addCleanup(shutil.rmtree, folder, True)
        # A sanitizer's runtime takes SIGSEGV for its own and ends the process its own way.
        names = ("SIGABRT",) if os.environ.get("LIRVO_SANITIZED") else ("SIGABRT", "SIGSEGV")
        for name in names:
            with self.subTest(signal=name):
                view = self.start_view("ulimit -c unlimited", cwd=folder)
                # The program turned its own core files off, whatever it was started with.
                self.assertEqual(core_limit(view.pid), ["0", "0"])
                view.send_signal(getattr(signal, name))
                view.wait(timeout=10)
                self.assertEqual(view.returncode, -getattr(signal, name))
                # A core file goes where core_pattern says; a plain name is the process's
                # folder. One piped to a program is not the test's to see.
                if core_pattern.startswith("|") or os.path.isabs(core_pattern):
                    continue
                found = {}
                for entry in os.listdir(folder):
                    with open(os.path.join(folder, entry), "rb") as core:
                        found[entry] = copies(core.read(), MARKED_PASSWORD)
                print(f"{name}: core files {found} (core_pattern {core_pattern!r})")
                self.assertEqual(found, {})

    def test_no_copy_of_the_password_outlives_what_holds_it(self):
        # The runtime wipes a text as it frees it, and so does every holder of a copy, so
        # that once the view has let go of the password, no byte of it is left in memory.
        if shutil.which("gdb") is None:
            self.skipTest("gdb is not installed")
        if os.environ.get("LIRVO_SANITIZED"):
            self.skipTest("the sanitizer's runtime keeps freed memory of its own")
        if os.geteuid() != 0:
            self.skipTest("the program is not dumpable, and only root may trace it")
        folder = tempfile.mkdtemp(prefix="talvane-gcore-")
        self.addCleanup(shutil.rmtree, folder, True)
        view = self.start_view()
        # While it runs, the profile's store, the options page's fields and the plug-in's
        # running copy hold the password: counted, not judged.
        live = os.path.join(folder, "live")
        subprocess.run(["gcore", "-o", live, str(view.pid)], capture_output=True, timeout=60, check=True)
        with open(f"{live}.{view.pid}", "rb") as core:
            held = copies(core.read(), MARKED_PASSWORD)
        # At its very end, after the plug-in's unload and the host's release, as the
        # process leaves.
        last = os.path.join(folder, "last")
        tracer = subprocess.Popen(
            ["gdb", "--batch", "--nx", "-p", str(view.pid), "-ex", "handle SIGTERM nostop noprint pass",
             "-ex", "catch syscall exit_group", "-ex", "continue", "-ex", f"gcore {last}", "-ex", "kill"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: tracer.poll() is None and tracer.kill())

        def traced():
            with open(f"/proc/{view.pid}/status") as status:
                return any(line.startswith("TracerPid:") and line.split()[1] != "0" for line in status)
        self.wait_until(traced, 30, "gdb to attach")
        view.send_signal(signal.SIGTERM)
        said, _ = tracer.communicate(timeout=60)
        self.assertTrue(os.path.exists(last), said)
        with open(last, "rb") as core:
            data = core.read()
        left = copies(data, MARKED_PASSWORD)
        # Not judged: pieces that the processor's registers held as the text was copied,
        # and that a register save (a new thread's, the loader's) left on a stack.
        pieces = copies(data, MARKED_PASSWORD[len(MARKED_PASSWORD) // 2:])
        print(f"copies of the password in the live view's memory: {held}; as it leaves: {left} "
              f"(its second half: {pieces})")
        self.assertEqual(left, {"UTF-8": 0, "UTF-16": 0})


if __name__ == "__main__":
    harness.main()
