"""A server of the tests on a free loopback port that talks to each peer on a thread of
its own, until it is closed: the base of the small peers and the test radio."""

import socket
import threading


class LoopbackServer:
    """Listens on 127.0.0.1:self.port; a subclass's talk(peer) serves each connection and
    should end when self.closing is set. close() ends every connection at once."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.peers = []
        self.closing = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def talk(self, peer):
        raise NotImplementedError

    def _serve(self):
        while not self.closing.is_set():
            try:
                peer = self.sock.accept()[0]
            except OSError:
                return
            with self.lock:
                self.peers.append(peer)
            threading.Thread(target=self.talk, args=(peer,), daemon=True).start()

    def close(self):
        self.closing.set()
        self.sock.close()
        with self.lock:
            for peer in self.peers:
                try:
                    peer.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
