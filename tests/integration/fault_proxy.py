#!/usr/bin/env python3
"""A TCP proxy between a client and a real MPD server that makes the network unkind.

What the client sends reaches the server as it was sent. What the server sends comes
back in pieces of min_piece to max_piece bytes; before a piece, now and then, a delay of
up to max_delay seconds; now and then a piece trickles a byte at a time, trickle_gap
seconds apart; and now and then, in the middle of what the server sent, the proxy closes
both ends. With trickle_chance 1 every byte trickles: a slow but live server.

    proxy = FaultProxy(server_port, seed=7, cut_chance=0.02)
    proxy.start()            # listens on 127.0.0.1:proxy.port
    ...
    proxy.stop()

As a program it prints the port it listens on and runs until its standard input closes
or it is sent SIGTERM:

    fault_proxy.py SERVER_PORT [--seed N] [--cut-chance P] [--trickle-chance P] ...
"""

import argparse
import random
import signal
import socket
import sys
import threading
import time


class FaultProxy:
    def __init__(self, target_port, seed=0, min_piece=1, max_piece=16, delay_chance=0.05,
                 max_delay=0.05, trickle_chance=0.02, trickle_gap=0.001, cut_chance=0.0,
                 target_host="127.0.0.1"):
        self.target = (target_host, target_port)
        self.random = random.Random(seed)
        self.random_lock = threading.Lock()
        self.min_piece, self.max_piece = min_piece, max_piece
        self.delay_chance, self.max_delay = delay_chance, max_delay
        self.trickle_chance, self.trickle_gap = trickle_chance, trickle_gap
        self.cut_chance = cut_chance
        self.listener = None
        self.port = None
        self.threads = []
        self.sockets = set()
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        # What a test may read: connections accepted, connections open now, cuts made.
        self.accepted = 0
        self.open = 0
        self.most_open = 0
        self.cuts = 0

    def start(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self._spawn(self._accept)
        return self

    def stop(self):
        self.stopping.set()
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self.lock:
            for sock in list(self.sockets):
                self._close(sock)
        for thread in self.threads:
            thread.join(timeout=5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # --- inner workings

    def _spawn(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        thread.start()
        self.threads.append(thread)

    def _chance(self, probability):
        with self.random_lock:
            return self.random.random() < probability

    def _uniform(self, low, high):
        with self.random_lock:
            return self.random.uniform(low, high)

    def _randint(self, low, high):
        with self.random_lock:
            return self.random.randint(low, high)

    def _close(self, sock):
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.target, timeout=5)
                server.settimeout(None)
            except OSError:
                self._close(client)
                continue
            for sock in (client, server):
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            pair = {"closed": False}
            with self.lock:
                self.sockets.update((client, server))
                self.accepted += 1
                self.open += 1
                self.most_open = max(self.most_open, self.open)
            self._spawn(self._forward, client, server, pair)
            self._spawn(self._deliver, server, client, pair)

    def _end(self, pair, *socks):
        with self.lock:
            if pair["closed"]:
                return
            pair["closed"] = True
            self.open -= 1
            for sock in socks:
                self.sockets.discard(sock)
        for sock in socks:
            self._close(sock)

    def _forward(self, client, server, pair):
        """The client's requests, untouched."""
        try:
            while True:
                data = client.recv(4096)
                if not data:
                    break
                server.sendall(data)
        except OSError:
            pass
        self._end(pair, client, server)

    def _deliver(self, server, client, pair):
        """The server's bytes, in pieces, late, trickled or cut."""
        try:
            while True:
                data = server.recv(4096)
                if not data:
                    break
                cut_at = self._randint(0, len(data) - 1) if self._chance(self.cut_chance) else None
                if cut_at is not None:
                    data = data[:cut_at]
                while data:
                    size = self._randint(self.min_piece, self.max_piece)
                    piece, data = data[:size], data[size:]
                    if self._chance(self.delay_chance):
                        time.sleep(self._uniform(0, self.max_delay))
                    if self._chance(self.trickle_chance):
                        for byte in piece:
                            client.sendall(bytes([byte]))
                            time.sleep(self.trickle_gap)
                    else:
                        client.sendall(piece)
                if cut_at is not None:
                    with self.lock:
                        self.cuts += 1
                    break
        except OSError:
            pass
        self._end(pair, client, server)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("target_port", type=int)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--min-piece", type=int, default=1)
    parser.add_argument("--max-piece", type=int, default=16)
    parser.add_argument("--delay-chance", type=float, default=0.05)
    parser.add_argument("--max-delay", type=float, default=0.05)
    parser.add_argument("--trickle-chance", type=float, default=0.02)
    parser.add_argument("--trickle-gap", type=float, default=0.001)
    parser.add_argument("--cut-chance", type=float, default=0.0)
    args = parser.parse_args()
    proxy = FaultProxy(args.target_port, seed=args.seed, min_piece=args.min_piece,
                       max_piece=args.max_piece, delay_chance=args.delay_chance,
                       max_delay=args.max_delay, trickle_chance=args.trickle_chance,
                       trickle_gap=args.trickle_gap, cut_chance=args.cut_chance)
    proxy.start()
    print(proxy.port, flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    done.wait()
    proxy.stop()


if __name__ == "__main__":
    main()
