"""Clang's thread-safety analysis of connectionLock, with the flags this build compiled
the plug-in's own files with: every piece of state the lock guards, every function that
needs it held and every one that takes it, used the wrong way, fails to build with an
error naming the lock; the same uses the right way build without a word.

CMake passes LIRVO_BUILD (this build's folder, which holds compile_commands.json) in the
environment.
"""

import json
import os
import pathlib
import re
import shlex
import subprocess
import tempfile
import unittest

BUILD = pathlib.Path(os.environ["LIRVO_BUILD"])
# A file of the plug-in that holds the lock; whatever it was built with, these are.
MODEL = "mpd/commands.cpp"

HEADERS = ("mpd/connection.h", "mpd/poll.h", "mpd/server_settings.h", "options/running_settings.h")
HOLD = "std::lock_guard guard(connectionLock); "

# label, a use that needs the lock held. A read is a comparison: a value cast to void is
# never read, and the analysis rightly says nothing of it.
GUARDED = [
    ("the connection", "(void)(connection == nullptr);"),
    ("its receive buffer", "(void)(receiveBuffer == nullptr);"),
    ("the receive state", "receiveState.consumed = 0;"),
    ("whether the greeting was seen", "greetingSeen = 1;"),
    ("the replies still owed", "++pendingReplies;"),
    ("the mark of a reconnect on its way", "(void)!awaitingReconnect;"),
    ("the closes counted when it started", "closesAtReconnect.reset();"),
    ("the snapshot", "(void)(snapshot.title == nullptr);"),
    ("the play state", "(void)(playState == 0);"),
    ("the version kept", "versionKept[0] = 0;"),
    ("the port's running copy", "(void)(serverPort == 0);"),
    ("the server's running copy", "(void)(serverHost == nullptr);"),
    ("the password's running copy", "serverPassword = nullptr;"),
    ("a running copy through its address", "*RunningCopyOf(SettingPort).word = 1;"),
    ("the poll", "PollServer();"),
    ("the reconnect's start", "StartReconnect();"),
    ("the close of what is installed", "CloseInstalledConnection();"),
    ("the snapshot's hand-over", "TrackInfo info{}; HandSnapshotTo(info);"),
    ("the snapshot's release", "ReleaseSnapshotTexts();"),
    ("the settings' read at start-up", 'ReadRunningCopies("m");'),
    ("the running texts' release", "ReleaseRunningTexts();"),
    ("a wait that gives it up", "std::condition_variable c; "
     "connectionLock.WaitFor(c, std::chrono::milliseconds(0), [] { return true; });"),
]
ROWS = [(label, use, HOLD + use) for label, use in GUARDED] + [
    # label, the wrong way, the right way. The lock is never taken by a thread that
    # holds it.
    ("a close while holding it", HOLD + "CloseConnection();", "CloseConnection();"),
    ("an attempt if none while holding it", HOLD + "StartConnectIfNone();", "StartConnectIfNone();"),
]


def model_command():
    """The compiler and its words for the model file, without its input and outputs."""
    entries = json.loads((BUILD / "compile_commands.json").read_text())
    entry = next(e for e in entries if e["file"].endswith("/" + MODEL))
    words = entry.get("arguments") or shlex.split(entry["command"])
    kept, skip = [], False
    for word in words:
        if skip:
            skip = False
        elif word in ("-o", "-c", "-MT", "-MF", "-MQ"):
            skip = True
        elif word not in ("-MD", "-MMD") and not word.endswith(MODEL):
            kept.append(word)
    return entry["directory"], kept


def source(bodies):
    lines = [f'#include "{header}"' for header in HEADERS]
    first = len(lines) + 1
    lines += [f"void Use{i}() {{ {body} }}" for i, body in enumerate(bodies)]
    return "\n".join(lines) + "\n", first


class LockChecked(unittest.TestCase):
    def compile(self, bodies):
        directory, words = model_command()
        text, first = source(bodies)
        with tempfile.TemporaryDirectory(prefix="lirvo-lock-") as folder:
            path = pathlib.Path(folder) / "uses.cpp"
            path.write_text(text)
            result = subprocess.run([*words, "-fsyntax-only", "-ferror-limit=0", str(path)], cwd=directory,
                                    capture_output=True, text=True, timeout=120)
        return result, first

    def test_each_use_without_the_lock_fails_to_build(self):
        result, first = self.compile([wrong for _, wrong, _ in ROWS])
        self.assertNotEqual(result.returncode, 0, "uses without the lock built")
        errors = {}
        for match in re.finditer(r"uses\.cpp:(\d+):\d+: error: (.*)", result.stderr):
            errors.setdefault(int(match.group(1)) - first, []).append(match.group(2))
        for index, (label, wrong, _) in enumerate(ROWS):
            with self.subTest(label, use=wrong):
                said = errors.get(index, [])
                self.assertTrue(any("'connectionLock'" in error for error in said), result.stderr)

    def test_each_use_as_it_must_be_written_builds(self):
        result, _ = self.compile([right for _, _, right in ROWS])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")


if __name__ == "__main__":
    unittest.main()
