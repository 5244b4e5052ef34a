#!/usr/bin/env python3
"""A peer of the benchmarks that speaks enough of MPD's protocol for a poll, and writes
each current-song reply, whose title is --title-bytes long, in pieces of --piece bytes:
what a slow link or a server's small writes make of one long line.

    pieces_peer.py --title-bytes 80000 [--piece 1400]

It prints its loopback port, serves every connection until its standard input closes,
and answers "status" with a paused server's status and "currentsong" with the song it
names. Each piece is a send of its own, with Nagle's algorithm off, so that the bytes
leave as they are written; a reader that is slower than the writer may still get
several pieces in one receive.
"""

import argparse
import socket
import sys
import threading

GREETING = b"OK MPD 0.23.5\n"
STATUS = (b"volume: 100\nrepeat: 0\nrandom: 0\nsingle: 0\nconsume: 0\nplaylist: 2\nplaylistlength: 1\n"
          b"state: pause\nsong: 0\nsongid: 1\ntime: 12:345\nelapsed: 12.345\nbitrate: 320\n"
          b"duration: 345.000\naudio: 44100:16:2\nOK\n")


def song(title_bytes):
    return (b"file: tones/long.flac\nArtist: Ada Sine\nTitle: " + b"x" * title_bytes +
            b"\nAlbum: Fixture Tones\nTime: 345\nduration: 345.000\nPos: 0\nId: 1\nOK\n")


def serve(peer, current_song, piece):
    peer.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        peer.sendall(GREETING)
        with peer.makefile("rb") as lines:
            for line in lines:
                request = line.rstrip(b"\n")
                if request == b"status":
                    peer.sendall(STATUS)
                elif request == b"currentsong":
                    for at in range(0, len(current_song), piece):
                        peer.sendall(current_song[at:at + piece])
                else:
                    peer.sendall(b"OK\n")
    except OSError:
        pass
    finally:
        peer.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--title-bytes", type=int, required=True)
    parser.add_argument("--piece", type=int, default=1400)
    args = parser.parse_args()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    current_song = song(args.title_bytes)

    def accept():
        while True:
            try:
                peer = listener.accept()[0]
            except OSError:
                return
            threading.Thread(target=serve, args=(peer, current_song, args.piece), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    print(listener.getsockname()[1], flush=True)
    sys.stdin.read()
    listener.close()


if __name__ == "__main__":
    main()
