"""scripts/check-seams on a small tree of the same layers, built by the compiler: the
clean tree passes, and each way of reaching across a seam fails, named as it happened.

Each case changes the tree, runs the check (which rebuilds what changed, so the
dependency lists are the compiler's of that tree), and puts the tree back.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-seams"

HEADER = "#pragma once\n"
TREE = {
    "host/services.h": HEADER + "#include <cstdint>\n",
    "lirvo/records.h": HEADER + '#include "host/services.h"\n',
    "tracker/player.h": HEADER + '#include "mpd/poll.h"\n',
    "tracker/player.cpp": '#include "tracker/player.h"\n',
    "wire/lines.h": HEADER + "#include <cstddef>\n",
    "mpd/poll.h": HEADER + '#include "host/services.h"\n#include "lirvo/records.h"\n#include "wire/lines.h"\n',
    "mpd/poll.cpp": '#include "mpd/poll.h"\n',
    "options/options_ids.h": HEADER,
    "options/page.cpp": '#include "mpd/poll.h"\n#include "options/options_ids.h"\n',
    "plugin/plugin.cpp": '#include "tracker/player.h"\n',
    "platform/talvane/runtime.h": HEADER + '#include "host/services.h"\n',
    "platform/talvane/runtime.cpp": '#include "platform/talvane/runtime.h"\n',
    "platform/talvane/dialog/dialog.cpp": '#include "platform/talvane/runtime.h"\n',
    "platform/lirvo/tracker.h": HEADER + '#include "platform/talvane/runtime.h"\n#include "lirvo/records.h"\n',
    "platform/lirvo/tracker.cpp": '#include "platform/lirvo/tracker.h"\n#include "wire/lines.h"\n',
    "platform/talvane/program/cli.h": HEADER + '#include "platform/lirvo/tracker.h"\n',
    "platform/talvane/program/main.cpp": '#include "platform/talvane/program/cli.h"\n'
                                          '#include "options/options_ids.h"\n',
    "tests/everything.cpp": '#include "plugin/../tracker/player.h"\n#include "platform/talvane/program/cli.h"\n',
}
CMAKE = """cmake_minimum_required(VERSION 3.20)
project(seams CXX)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
include_directories(${CMAKE_SOURCE_DIR})
file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/*.cpp)
list(FILTER sources EXCLUDE REGEX "/CMakeFiles/")
add_library(tree STATIC ${sources})
"""

# label, files written (appended to when they exist; a text that starts with "=" is the
# whole file, one with "->" a symbolic link to the rest),
# lines added to CMakeLists.txt, what the check must name.
BYPASSES = (
    ("an angle include of the tracker from mpd/",
     {"mpd/poll.cpp": "#include <tracker/player.h>\n"}, "",
     "mpd/poll.cpp (mpd) reads tracker/player.h (tracker)"),
    ("the runtime's header from mpd/, in angles",
     {"mpd/poll.cpp": "#include <platform/talvane/runtime.h>\n"}, "",
     "mpd/poll.cpp (mpd) reads platform/talvane/runtime.h (runtime)"),
    ("the runtime includes the program",
     {"platform/talvane/runtime.cpp": '#include "platform/talvane/program/cli.h"\n'}, "",
     "platform/talvane/runtime.cpp (runtime) reads platform/talvane/program/cli.h (program)"),
    ("the runtime's dialog framework includes the stand-in tracker",
     {"platform/talvane/dialog/dialog.cpp": '#include "platform/lirvo/tracker.h"\n'}, "",
     "platform/talvane/dialog/dialog.cpp (runtime) reads platform/lirvo/tracker.h (stand-in tracker)"),
    ("the runtime's sockets include the rules of the server's lines",
     {"platform/talvane/runtime.cpp": '#include "wire/lines.h"\n'}, "",
     "platform/talvane/runtime.cpp (runtime) reads wire/lines.h (wire)"),
    ("the rules of the server's lines include the host",
     {"wire/lines.h": '#include "host/services.h"\n'}, "",
     "wire/lines.h (wire) reads host/services.h (host)"),
    ("the stand-in tracker includes the program",
     {"platform/lirvo/tracker.cpp": '#include "platform/talvane/program/cli.h"\n'}, "",
     "platform/lirvo/tracker.cpp (stand-in tracker) reads platform/talvane/program/cli.h (program)"),
    ("an include without a folder, found on an include path",
     {"mpd/poll.cpp": '#include "player.h"\n'},
     "target_include_directories(tree PRIVATE ${CMAKE_SOURCE_DIR}/tracker)\n",
     "mpd/poll.cpp (mpd) reads tracker/player.h (tracker)"),
    ("a header not added to git that reaches into the platform",
     {"mpd/helper.h": "=" + HEADER + '#include "platform/talvane/runtime.h"\n',
      "mpd/poll.cpp": '#include "mpd/helper.h"\n'}, "",
     "mpd/poll.cpp (mpd) reads platform/talvane/runtime.h (runtime), through mpd/helper.h"),
    ("a host header that reaches up, included only from above",
     {"host/extra.h": "=" + HEADER + '#include "tracker/player.h"\n',
      "plugin/plugin.cpp": '#include "host/extra.h"\n'}, "",
     "host/extra.h (host) reads tracker/player.h (tracker)"),
    ("a header in mpd/ that is a link to the tracker's",
     {"mpd/player.h": "->../tracker/player.h", "mpd/poll.cpp": '#include "player.h"\n'}, "",
     "mpd/poll.cpp (mpd) reads tracker/player.h (tracker)"),
    ("a header that the build generated, which includes the tracker",
     {"mpd/poll.cpp": '#include "generated.h"\n'},
     'file(WRITE ${CMAKE_BINARY_DIR}/gen/generated.h "#include <tracker/player.h>\\n")\n'
     "target_include_directories(tree PRIVATE ${CMAKE_BINARY_DIR}/gen)\n",
     "mpd/poll.cpp (mpd) reads tracker/player.h (tracker)"),
    ("a folder that no layer holds",
     {"extras/util.h": "=" + HEADER, "options/page.cpp": '#include "extras/util.h"\n'}, "",
     "options/page.cpp (options) reads extras/util.h (no layer)"),
    ("the plug-in includes the tests",
     {"tests/fake.h": "=" + HEADER, "plugin/plugin.cpp": '#include "tests/fake.h"\n'}, "",
     "plugin/plugin.cpp (plugin) reads tests/fake.h (tests)"),
)


def named(name, text):
    """A file's text headed by its name: g++ takes two headers under #pragma once for one
    when their bytes are the same, and would leave the second out of the dependencies."""
    return text if name == "CMakeLists.txt" else f"// {name}\n{text}"


@unittest.skipUnless(shutil.which("ninja") and shutil.which("cmake"), "needs cmake and ninja")
class CheckSeams(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = pathlib.Path(tempfile.mkdtemp(prefix="lirvo-seams-"))
        for name, text in {**TREE, "CMakeLists.txt": CMAKE}.items():
            (cls.root / name).parent.mkdir(parents=True, exist_ok=True)
            (cls.root / name).write_text(named(name, text))
        if shutil.which("git"):
            subprocess.run(["git", "init", "-q"], cwd=cls.root, check=True)
            subprocess.run(["git", "add", "."], cwd=cls.root, check=True)
        subprocess.run(["cmake", "-S", cls.root, "-B", cls.root / "build", "-G", "Ninja"],
                       check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def check(self, build=None):
        return subprocess.run([sys.executable, CHECK, "--root", self.root, build or self.root / "build"],
                              capture_output=True, text=True)

    def change(self, files, cmake):
        """Writes a case's changes and returns what puts the tree back."""
        saved = {}
        for name, text in {**files, "CMakeLists.txt": cmake}.items():
            path = self.root / name
            saved[path] = path.read_text() if path.exists() else None
            path.parent.mkdir(parents=True, exist_ok=True)
            if text.startswith("->"):
                path.symlink_to(text[2:])
                continue
            path.write_text(named(name, text[1:]) if text.startswith("=") else (saved[path] or "") + text)

        def restore():
            for path, text in saved.items():
                if text is None:
                    path.unlink()
                else:
                    path.write_text(text)
        return restore

    def test_the_clean_tree_passes(self):
        result = self.check()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("every include runs one way", result.stdout)

    def test_each_bypass_fails_naming_the_file_and_the_header(self):
        for label, files, cmake, expected in BYPASSES:
            with self.subTest(label):
                restore = self.change(files, cmake)
                try:
                    result = self.check()
                finally:
                    restore()
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(expected, result.stderr)
        # Put back, the tree passes again: no case's failure outlived its change.
        result = self.check()
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_folder_configured_but_not_built_is_built_and_then_checked(self):
        unbuilt = self.root / "unbuilt"
        subprocess.run(["cmake", "-S", self.root, "-B", unbuilt, "-G", "Ninja"], check=True,
                       stdout=subprocess.DEVNULL)
        restore = self.change(*BYPASSES[0][1:3])
        try:
            result = self.check(unbuilt)
        finally:
            restore()
            shutil.rmtree(unbuilt)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(BYPASSES[0][3], result.stderr)


if __name__ == "__main__":
    unittest.main()
