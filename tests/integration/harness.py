"""What the integration tests share: private MPD servers, a small MPD client for
checking the server's side, and the talvane program with a private profile.

CMake passes the paths in the environment: TALVANE (the program), LIRVO_PLUGIN (the
built plug-in library), MPD_FIXTURE (scripts/mpd-fixture) and FIXTURE_BASE (where the
servers' folders go, so that a cleanup step can stop whatever a crashed test left).
TALVANE may be the Windows build's talvane.exe: it then runs under wine, with the
plug-ins of its own folder, so that the same tests check the Windows build.
"""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

# The program takes its server from these where they are set, as every MPD client does; a
# test names its server in the profile, or sets them itself for the run that reads them.
for variable in ("MPD_HOST", "MPD_PORT"):
    os.environ.pop(variable, None)

TALVANE = os.environ.get("TALVANE", "")
WINDOWS = TALVANE.endswith(".exe")
PLUGIN = os.environ.get("LIRVO_PLUGIN", "")
FIXTURE = os.environ.get("MPD_FIXTURE", "")
FIXTURE_BASE = os.environ.get("FIXTURE_BASE") or None

# A password that needs quoting on the wire: a blank, a double quote and a backslash.
AWKWARD_PASSWORD = 'se cr"et\\pass'

DEFAULT_TEXTS = {
    "artist": "Unknown artist",
    "title": "Unknown track",
    "album": "Unknown album",
    "genre": "Unknown genre",
    "year": "Unknown year",
    "fileName": "",
}


def quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def fixture(*args, check=True):
    command = [FIXTURE, *args]
    if FIXTURE_BASE and args[0] in ("start", "stop-all"):
        command += ["--base", FIXTURE_BASE]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, timeout=120)
    if check and result.returncode != 0:
        raise AssertionError(f"mpd-fixture {' '.join(args)} failed:\n{result.stderr}")
    return result


def library():
    return json.loads(fixture("library").stdout)["songs"]


class Server:
    """One private mpd; stopped by stop() or at the end of the test class."""

    def __init__(self, password=None, play=False, read_only=False, binds=()):
        args = ["start", *(f"--bind={address}" for address in binds)]
        if password is not None:
            args += ["--password", password]
        if read_only:
            args.append("--read-only")
        if play:
            args.append("--play")
        port, folder = fixture(*args).stdout.split("\n")[:2]
        self.port = int(port)
        self.folder = folder
        if read_only and password is None:
            # The one the fixture made up for itself, so that the test may still play.
            with open(os.path.join(folder, "password")) as record:
                password = record.read()
        self.password = password

    def client(self, authenticate=True):
        return Client(self.port, self.password if authenticate else None)

    def run(self, *lines):
        """Sends each line on a fresh connection; the last reply's pairs."""
        with self.client() as client:
            result = []
            for line in lines:
                result = client.command(line)
            return result

    def status(self):
        return dict(self.run("status"))

    def current_song(self):
        return dict(self.run("currentsong"))

    def play_file(self, file_name, seek=None, pause=False):
        with self.client() as client:
            for song in client.records("playlistinfo"):
                if song["file"] == file_name:
                    client.command(f"play {song['Pos']}")
                    break
            else:
                raise AssertionError(f"{file_name} is not in the playlist")
            if seek is not None:
                client.command(f"seekcur {seek}")
            if pause:
                client.command("pause 1")
            wanted = "pause" if pause else "play"
            deadline = time.monotonic() + 5
            while dict(client.command("status")).get("state") != wanted:
                if time.monotonic() > deadline:
                    raise AssertionError(f"the server did not reach {wanted}")
                time.sleep(0.01)

    def kill(self):
        fixture("kill", self.folder)

    def restart(self, play=False):
        fixture("restart", self.folder, *(["--play"] if play else []))

    def established(self):
        """The server's end of every established connection to its port."""
        return established_sockets(local_port=self.port)

    def stop(self):
        if self.folder:
            fixture("stop", self.folder, check=False)
            self.folder = None


def established_sockets(local_port=None, remote_port=None):
    rows = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as lines:
                for row in lines.readlines()[1:]:
                    fields = row.split()
                    local = int(fields[1].rsplit(":", 1)[1], 16)
                    remote = int(fields[2].rsplit(":", 1)[1], 16)
                    if fields[3] != "01":
                        continue
                    if local_port is not None and local != local_port:
                        continue
                    if remote_port is not None and remote != remote_port:
                        continue
                    rows.append(fields[9])
        except FileNotFoundError:
            pass
    return rows


def connections_of(pid, port):
    """How many established connections process pid holds to port."""
    inodes = {f"socket:[{inode}]" for inode in established_sockets(remote_port=port)}
    count = 0
    for descriptor in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{descriptor}") in inodes:
                count += 1
        except OSError:
            pass
    return count


class Client:
    def __init__(self, port, password=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.stream = self.sock.makefile("rb")
        self.greeting = self.stream.readline().decode().rstrip("\n")
        if password is not None:
            self.command("password " + quote(password))

    def command(self, line):
        self.sock.sendall(line.encode() + b"\n")
        pairs = []
        while True:
            reply = self.stream.readline()
            if not reply:
                raise AssertionError(f"the server closed the connection on {line!r}")
            if reply == b"OK\n":
                return pairs
            if reply.startswith(b"ACK"):
                raise AssertionError(f"{line!r}: {reply.decode(errors='replace').strip()}")
            key, _, value = reply.decode().rstrip("\n").partition(": ")
            pairs.append((key, value))

    def records(self, line):
        """Splits a listing into one dict per song (each begins with file)."""
        songs = []
        for key, value in self.command(line):
            if key == "file":
                songs.append({})
            songs[-1][key] = value
        return songs

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stream.close()
        self.sock.close()


class SilentListener:
    """Accepts connections and never writes a byte."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self.closing = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.closing:
            try:
                peer, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(peer)

    def close(self):
        self.closing = True
        self.sock.close()
        for peer in self.accepted:
            peer.close()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def windows_path(path):
    """The path as a program under wine names it: every prefix maps drive Z: to /. Not
    asked of winepath, a wine program of its own, which would start the prefix's
    services with this process's pipes if they were not running yet."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Talvane:
    """The program with a private profile and a plug-in folder holding only the plug-in
    (the Windows build: the plug-ins beside it, which its build put there)."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="talvane-it-")
        self.profile = os.path.join(self.root, "profile")
        self.plugins = os.path.join(self.root, "plugins")
        if WINDOWS:
            self.arguments = ["wine", TALVANE, "--profile", windows_path(self.profile)]
        else:
            os.makedirs(self.plugins)
            os.symlink(PLUGIN, os.path.join(self.plugins, os.path.basename(PLUGIN)))
            self.arguments = [TALVANE, "--profile", self.profile, "--plugins", self.plugins]
        self.outputs = []

    def command_line(self, *args):
        return [*self.arguments, *args]

    def run(self, *args, stdin=None, timeout=60, env=None):
        """The run's result; its `seconds` are those until the program itself ended. Under
        wine, the helper that its first window starts holds the program's output open for
        a second or so after that. env adds variables to the run's environment."""
        started = time.monotonic()
        process = subprocess.Popen(self.command_line(*args), text=True, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE,
                                   stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                                   env={**os.environ, **env} if env else None)
        outputs = []
        reader = threading.Thread(target=lambda: outputs.extend(process.communicate(stdin)))
        reader.start()
        try:
            process.wait(timeout=timeout)
            seconds = time.monotonic() - started
        finally:
            if process.poll() is None:
                process.kill()
            reader.join(timeout=timeout)
        result = subprocess.CompletedProcess(process.args, process.returncode, *(outputs or ["", ""]))
        result.seconds = self.last_seconds = seconds
        self.outputs.append(result.stdout + result.stderr)
        return result

    def options(self, server="127.0.0.1", port=None, password=None):
        args = ["options", "--server", server]
        if port is not None:
            args += ["--port", str(port)]
        if password is not None:
            args.append("--password-stdin")
        result = self.run(*args, stdin=None if password is None else password + "\n")
        if result.returncode != 0:
            raise AssertionError(f"talvane options failed: {result.stderr}")
        return result

    def report(self, wait=5):
        result = self.run("now-playing", "--once", "--json", "--wait", str(wait))
        if result.returncode != 0:
            raise AssertionError(f"talvane now-playing failed ({result.returncode}): "
                                 f"{result.stderr}")
        return json.loads(result.stdout)

    def profile_bytes(self):
        """Every byte of every file in the profile folder, for secrets checks."""
        contents = []
        for folder, _, files in os.walk(self.profile):
            for name in files:
                with open(os.path.join(folder, name), "rb") as stored:
                    contents.append((os.path.join(folder, name), stored.read()))
        return contents

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def start_beside(case, command, **popen):
    """A program that runs beside the test, such as a live view whose lines it reads, with
    its output in pipes; killed at the end of the test if it still runs. popen holds more
    of subprocess.Popen's arguments (its folder, say)."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, **popen)

    def stop():
        if process.poll() is None:
            process.kill()
        process.wait()
        process.stdout.close()
        process.stderr.close()
    case.addCleanup(stop)
    return process


def cut_utf8(text, limit=255):
    """The longest prefix of text that fits limit bytes without splitting a character."""
    return text.encode()[:limit].decode(errors="ignore")


def tag(song, key):
    for name, value in song["tags"]:
        if name == key:
            return value
    return None


class IntegrationCase(unittest.TestCase):
    """Stops every server and removes every profile the test made, also on failure."""

    def server(self, **kwargs):
        server = Server(**kwargs)
        self.addCleanup(server.stop)
        return server

    def talvane(self):
        program = Talvane()
        self.addCleanup(program.close)
        return program

    def wait_until(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                self.fail(f"timed out after {timeout} s waiting for {what}")
            time.sleep(0.02)


def main():
    missing = [name for name, value in (("TALVANE", TALVANE), ("LIRVO_PLUGIN", PLUGIN),
                                        ("MPD_FIXTURE", FIXTURE)) if not value]
    if missing:
        raise SystemExit(f"set {', '.join(missing)} (ctest does)")
    unittest.main(verbosity=2)
