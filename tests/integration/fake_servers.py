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
  late         answers at once, with no volume in its status (a server without a mixer),
               and sends a line nobody asked for ("volume: 99") `gap` seconds after each
               current-song reply, when that poll has ended
  fine         greets and answers at once

Every kind that answers refuses a password as a server without one does.

As a program it prints the port and serves until its standard input closes, for trying
the program by hand:

    fake_servers.py KIND [--gap SECONDS] [--nul-in title|status|end]
"""

import argparse
import sys
import threading
import time

from loopback import LoopbackServer

GREETING = b"OK MPD 0.23.5\n"
STATUS = "state: play\nvolume: 40\nsongid: {song}\ntime: 65:90\nbitrate: 320\naudio: 44100:16:2\n"
SONG = "file: tones/{song}.flac\nArtist: Ada Sine\nTitle: Song {song}\nTime: 90\nId: {song}\n"
# What a server without a password answers to any password.
NO_PASSWORD = "ACK [3@0] {password} incorrect password\n"


class FakeServer(LoopbackServer):
    KINDS = ("silent", "not-mpd", "cut", "changing", "trickle", "slow", "nul", "unasked", "crlf",
             "late", "fine")
    NUL_PLACES = ("title", "status", "end")

    def __init__(self, kind, gap=4.0, first_line=b"SSH-2.0-OpenSSH_9.2p1\r\n", nul_in="title"):
        if kind not in self.KINDS:
            raise ValueError(f"no fake server of kind {kind!r}")
        if nul_in not in self.NUL_PLACES:
            raise ValueError(f"no NUL byte in {nul_in!r}")
        self.kind, self.gap, self.first_line, self.nul_in = kind, gap, first_line, nul_in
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
            peer.sendall(self._lines(GREETING))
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
                    if self.kind == "late" and line == "currentsong":
                        self._send_later(peer, b"volume: 99\n")
        except OSError:
            pass
        finally:
            peer.close()

    def _send_later(self, peer, data):
        def send():
            if self.closing.wait(self.gap):
                return
            try:
                peer.sendall(data)
            except OSError:
                pass
        threading.Thread(target=send, daemon=True).start()

    def _reply(self, line, song):
        """The whole reply to one request line, as bytes."""
        if line.startswith("password "):
            return NO_PASSWORD.encode()
        if line == "status":
            reply = STATUS.format(song=song).encode() + b"OK\n"
            if self.kind == "nul" and self.nul_in == "status":
                reply = reply.replace(b"volume: 40", b"volume: 4\x000")
            if self.kind == "unasked":
                reply = b"changed: player\nOK\n" + reply
            if self.kind == "late":
                reply = reply.replace(b"volume: 40\n", b"")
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

    def _lines(self, reply):
        return reply.replace(b"\n", b"\r\n") if self.kind == "crlf" else reply


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=FakeServer.KINDS)
    parser.add_argument("--gap", type=float, default=4.0)
    parser.add_argument("--nul-in", choices=FakeServer.NUL_PLACES, default="title")
    args = parser.parse_args()
    server = FakeServer(args.kind, gap=args.gap, nul_in=args.nul_in)
    print(server.port, flush=True)
    sys.stdin.read()
    server.close()


if __name__ == "__main__":
    main()
