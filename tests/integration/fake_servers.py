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
  fine         greets and answers at once

As a program it prints the port and serves until its standard input closes, for trying
the program by hand:

    fake_servers.py KIND [--gap SECONDS]
"""

import argparse
import sys
import time

from loopback import LoopbackServer

GREETING = b"OK MPD 0.23.5\n"
STATUS = "state: play\nvolume: 40\nsongid: {song}\ntime: 65:90\nbitrate: 320\naudio: 44100:16:2\n"
SONG = "file: tones/{song}.flac\nArtist: Ada Sine\nTitle: Song {song}\nTime: 90\nId: {song}\n"


class FakeServer(LoopbackServer):
    KINDS = ("silent", "not-mpd", "cut", "changing", "trickle", "slow", "fine")

    def __init__(self, kind, gap=4.0, first_line=b"SSH-2.0-OpenSSH_9.2p1\r\n"):
        if kind not in self.KINDS:
            raise ValueError(f"no fake server of kind {kind!r}")
        self.kind, self.gap, self.first_line = kind, gap, first_line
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
            peer.sendall(GREETING)
            song = 0
            with peer.makefile("rb") as lines:
                for raw in lines:
                    line = raw.decode(errors="replace").rstrip("\n")
                    with self.lock:
                        self.requests.append((time.monotonic(), line))
                    if self.kind == "cut":
                        return
                    if line == "status":
                        song += 1
                        reply = STATUS.format(song=song)
                    elif line == "currentsong":
                        # A song that changed between the two requests, every time.
                        reply = SONG.format(song=song + 1 if self.kind == "changing" else song)
                    else:
                        reply = ""
                    if self.kind == "trickle" and line == "status":
                        for byte in reply.encode():
                            if self.closing.wait(self.gap):
                                return
                            peer.sendall(bytes([byte]))
                        self.closing.wait()  # and the OK never comes
                        return
                    if self.kind == "slow" and self.closing.wait(self.gap):
                        return
                    peer.sendall((reply + "OK\n").encode())
        except OSError:
            pass
        finally:
            peer.close()



def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=FakeServer.KINDS)
    parser.add_argument("--gap", type=float, default=4.0)
    args = parser.parse_args()
    server = FakeServer(args.kind, gap=args.gap)
    print(server.port, flush=True)
    sys.stdin.read()
    server.close()


if __name__ == "__main__":
    main()
