#!/usr/bin/env python3
"""A small internet radio on loopback for the tests: an HTTP server that streams a
generated MP3 file in a loop, at the pace it plays, with the metadata that stations send
inside the stream (ICY: the station's name in an `icy-name` header, and a
`StreamTitle` every `icy-metaint` bytes of audio for a client that asks for it).

    station = TestRadio(["Artist One - First Song", "Artist Two - Second Song"], seconds=3)
    station.url        # http://127.0.0.1:PORT/radio.mp3
    station.close()

Each connection hears the titles in turn from its own start, each for `seconds`
seconds, and again from the first after the last. As a program it prints the URL and
serves until its standard input closes, for trying a player by hand:

    radio_station.py [--seconds N] [TITLE ...]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

from loopback import LoopbackServer

STATION = "Test Radio FM"
TITLES = ["Artist One - First Song", "Artist Two - Second Song", "Artist Three - Third Song"]
# Audio bytes between two metadata blocks. Small, so that a new title goes out within a
# fraction of a second of its time.
META_INTERVAL = 2048
# Sent at once to each new listener, as stations do, so that a player starts without
# waiting for its buffer to fill at the stream's own pace.
HEAD_START_SECONDS = 1.0
# The file played in a loop: a tone, as the fixture's library is made.
TONE_SECONDS = 5
SAMPLE_RATE = 44100
BITRATE_KBPS = 64


def make_tone(folder):
    """A short MP3 tone made with sox; its bytes, and how many of them play per second."""
    if shutil.which("sox") is None:
        raise RuntimeError("sox is missing (scripts/install-deps installs it)")
    path = os.path.join(folder, "tone.mp3")
    result = subprocess.run(
        ["sox", "-n", "-r", str(SAMPLE_RATE), "-c", "2", "-C", str(BITRATE_KBPS), path,
         "synth", str(TONE_SECONDS), "sine", "440"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("sox cannot write MP3 (scripts/install-deps installs its MP3 "
                           f"format, libsox-fmt-mp3): {result.stderr.strip()}")
    with open(path, "rb") as tone:
        audio = tone.read()
    return audio, len(audio) / TONE_SECONDS


def metadata_block(title):
    """One ICY metadata block: a length byte in 16-byte units, then the text padded."""
    if title is None:
        return b"\0"
    text = f"StreamTitle='{title}';".encode()
    units = (len(text) + 15) // 16
    if units > 255:
        raise ValueError("a title too long for one metadata block")
    return bytes([units]) + text.ljust(units * 16, b"\0")


class TestRadio(LoopbackServer):
    def __init__(self, titles=TITLES, seconds=3.0, station=STATION):
        self.titles, self.seconds, self.station = list(titles), seconds, station
        self.folder = tempfile.mkdtemp(prefix="test-radio-")
        try:
            self.audio, self.bytes_per_second = make_tone(self.folder)
        except Exception:
            shutil.rmtree(self.folder, ignore_errors=True)
            raise
        super().__init__()
        self.url = f"http://127.0.0.1:{self.port}/radio.mp3"

    def title_at(self, elapsed):
        return self.titles[int(elapsed / self.seconds) % len(self.titles)]

    def talk(self, peer):
        try:
            request = b""
            while b"\r\n\r\n" not in request:
                piece = peer.recv(4096)
                if not piece:
                    return
                request += piece
            lines = request.split(b"\r\n\r\n")[0].decode(errors="replace").split("\r\n")
            headers = {name.strip().lower(): value.strip()
                       for name, _, value in (line.partition(":") for line in lines[1:])}
            with_metadata = headers.get("icy-metadata") == "1"
            head = ["HTTP/1.0 200 OK", "Content-Type: audio/mpeg", f"icy-name: {self.station}",
                    "Cache-Control: no-cache"]
            if with_metadata:
                head.append(f"icy-metaint: {META_INTERVAL}")
            peer.sendall(("\r\n".join(head) + "\r\n\r\n").encode())
            self._play(peer, with_metadata)
        except OSError:
            pass
        finally:
            peer.close()

    def _play(self, peer, with_metadata):
        start = time.monotonic()
        sent = 0          # audio bytes sent to this listener
        at = 0            # where in the file the next audio byte comes from
        shown = None      # the title this listener was last sent
        while not self.closing.is_set():
            piece = bytearray()
            while len(piece) < META_INTERVAL:
                taken = self.audio[at:at + META_INTERVAL - len(piece)]
                piece += taken
                at = (at + len(taken)) % len(self.audio)
            peer.sendall(piece)
            sent += len(piece)
            if with_metadata:
                title = self.title_at(time.monotonic() - start)
                # A block of length 0 says that the title has not changed.
                peer.sendall(metadata_block(title if title != shown else None))
                shown = title
            # At the pace the stream plays, after the head start.
            due = start + sent / self.bytes_per_second - HEAD_START_SECONDS
            pause = due - time.monotonic()
            if pause > 0:
                self.closing.wait(pause)

    def close(self):
        super().close()
        shutil.rmtree(self.folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("titles", nargs="*", default=TITLES)
    args = parser.parse_args()
    station = TestRadio(args.titles, args.seconds)
    print(station.url, flush=True)
    sys.stdin.read()
    station.close()


if __name__ == "__main__":
    main()
