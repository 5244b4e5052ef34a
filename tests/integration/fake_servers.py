#!/usr/bin/env python3
"""Small peers on loopback that speak MPD badly, each in its own way, for the tests of
what the program says when a poll fails.

    server = FakeServer("trickle")     # listens on 127.0.0.1:server.port
    ...
    server.close()

The kinds:
  silent       accepts and never writes a byte
  not-mpd      greets with a line of another protocol
  cut          greets, then closes the connection on the first request
  changing     greets; every status names another song than the current song that follows
  trickle      greets, then answers status with one byte every `gap` seconds, never ending
  slow         greets, then answers every request whole, but only `gap` seconds after it
  nul          answers at once, with a NUL byte where `nul_in` says: inside the title,
               inside the status, or just before the current song's closing OK
  unasked      answers at once, but puts an unasked "changed: player" and OK before
               each status reply, as a reply of "idle" would come
  crlf         answers at once, ending every line with CR LF
  controls     greets with a version that holds controls, and puts CONTROLS where
               `controls_in` says: in every field of a song, in a station's name and
               title, or in the error line that refuses the status
  fine         greets and answers at once

Every kind that answers refuses a password as a server without one does.

As a program it prints the port and serves until its standard input closes, for trying
the program by hand:

    fake_servers.py KIND [--gap SECONDS] [--nul-in title|status|end]
                         [--controls-in song|station|refusal]
"""

import argparse
import sys
import time

from loopback import LoopbackServer

GREETING = b"OK MPD 0.23.5\n"
STATUS = "state: play\nvolume: 40\nsongid: {song}\ntime: 65:90\nbitrate: 320\naudio: 44100:16:2\n"
SONG = "file: tones/{song}.flac\nArtist: Ada Sine\nTitle: Song {song}\nTime: 90\nId: {song}\n"
# What a server without a password answers to any password.
NO_PASSWORD = "ACK [3@0] {password} incorrect password\n"

# Every character that a terminal obeys and a line of a reply can hold: the C0 controls
# but NUL (which fails the poll) and the line feed (which ends the line), DEL, the C1
# controls as UTF-8 (C2 80 to C2 9F), and one as a bare byte, as a Latin-1 terminal
# takes it; the sequences that set a window's title and write the clipboard whole.
CONTROLS = (bytes(range(0x01, 0x0A)) + bytes(range(0x0B, 0x20)) + b"\x7f"
            + "".join(chr(code) for code in range(0x80, 0xA0)).encode() + b"\x9b"
            + b"\x1b]0;title\x07\x1b]52;c;aGk=\x07")
# A version that clears the screen, moves the cursor back and deletes.
CONTROLS_GREETING = b"OK MPD 0.2\x1b[2J\xc2\x9b\x08\x7f\n"
CONTROLS_SONG = (b"file: tones/%s.flac\nArtist: A%s\nTitle: T%s\nAlbum: B%s\nDate: 2%s\n"
                 b"Genre: G%s\nTime: 90\nId: 1\n") % ((CONTROLS,) * 6)
# A station: its title of the moment is split at " - ", its name stands in for the album.
CONTROLS_STATION = (b"file: http://radio.invalid/%s\nTitle: A%s - T%s\nName: N%s\nId: 1\n"
                    % ((CONTROLS,) * 4))


class FakeServer(LoopbackServer):
    KINDS = ("silent", "not-mpd", "cut", "changing", "trickle", "slow", "nul", "unasked", "crlf",
             "controls", "fine")
    NUL_PLACES = ("title", "status", "end")
    CONTROL_PLACES = ("song", "station", "refusal")

    def __init__(self, kind, gap=4.0, first_line=b"SSH-2.0-OpenSSH_9.2p1\r\n", nul_in="title",
                 controls_in="song"):
        if kind not in self.KINDS:
            raise ValueError(f"no fake server of kind {kind!r}")
        if nul_in not in self.NUL_PLACES:
            raise ValueError(f"no NUL byte in {nul_in!r}")
        if controls_in not in self.CONTROL_PLACES:
            raise ValueError(f"no controls in {controls_in!r}")
        self.kind, self.gap, self.first_line, self.nul_in = kind, gap, first_line, nul_in
        self.controls_in = controls_in
        # When each request line arrived, for tests that time what follows it.
        self.requests = []
        super().__init__()

    def requests_of(self, name):
        with self.lock:
            return [when for when, line in self.requests if line.split(" ")[0] == name]

    def talk(self, peer):
        try:
            if self.kind == "silent":
                self.closing.wait()
                return
            if self.kind == "not-mpd":
                peer.sendall(self.first_line)
                self.closing.wait()
                return
            peer.sendall(self._lines(CONTROLS_GREETING if self.kind == "controls" else GREETING))
            song = 0
            with peer.makefile("rb") as lines:
                for raw in lines:
                    line = raw.decode(errors="replace").rstrip("\n")
                    with self.lock:
                        self.requests.append((time.monotonic(), line))
                    if self.kind == "cut":
                        return
                    if self.kind == "trickle" and line == "status":
                        for byte in STATUS.format(song=song + 1).encode():
                            if self.closing.wait(self.gap):
                                return
                            peer.sendall(bytes([byte]))
                        self.closing.wait()  # and the OK never comes
                        return
                    if line == "status":
                        song += 1
                    reply = self._reply(line, song)
                    if self.kind == "slow" and self.closing.wait(self.gap):
                        return
                    peer.sendall(self._lines(reply))
        except OSError:
            pass
        finally:
            peer.close()

    def _reply(self, line, song):
        """The whole reply to one request line, as bytes."""
        if line.startswith("password "):
            return NO_PASSWORD.encode()
        if self.kind == "controls":
            return self._controls_reply(line)
        if line == "status":
            reply = STATUS.format(song=song).encode() + b"OK\n"
            if self.kind == "nul" and self.nul_in == "status":
                reply = reply.replace(b"volume: 40", b"volume: 4\x000")
            if self.kind == "unasked":
                reply = b"changed: player\nOK\n" + reply
            return reply
        if line == "currentsong":
            # A song that changed between the two requests, every time.
            reply = SONG.format(song=song + 1 if self.kind == "changing" else song).encode() + b"OK\n"
            if self.kind == "nul" and self.nul_in == "title":
                reply = reply.replace(b"Title: Song", b"Title: So\x00ng")
            if self.kind == "nul" and self.nul_in == "end":
                reply = reply[:-len(b"OK\n")] + b"\x00OK\n"
            return reply
        return b"OK\n"

    def _controls_reply(self, line):
        if line == "status":
            if self.controls_in == "refusal":
                return b"ACK [4@0] {status} %s\n" % CONTROLS
            return STATUS.format(song=1).encode() + b"OK\n"
        if line == "currentsong":
            return (CONTROLS_STATION if self.controls_in == "station" else CONTROLS_SONG) + b"OK\n"
        return b"OK\n"

    def _lines(self, reply):
        return reply.replace(b"\n", b"\r\n") if self.kind == "crlf" else reply


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=FakeServer.KINDS)
    parser.add_argument("--gap", type=float, default=4.0)
    parser.add_argument("--nul-in", choices=FakeServer.NUL_PLACES, default="title")
    parser.add_argument("--controls-in", choices=FakeServer.CONTROL_PLACES, default="song")
    args = parser.parse_args()
    server = FakeServer(args.kind, gap=args.gap, nul_in=args.nul_in, controls_in=args.controls_in)
    print(server.port, flush=True)
    sys.stdin.read()
    server.close()


if __name__ == "__main__":
    main()
