#!/usr/bin/python3
"""Peers with keys nobody trusts that finish their Noise XX handshake with the
receiver and then say nothing, each connecting again as soon as it is closed.

    silent-peers.py HOST PORT FROM...

One peer for each FROM address (given once per peer, so "127.0.0.2
127.0.0.2" is two peers from one computer); runs until it is killed and
prints how many handshakes each finished when it is.
"""

import os
import signal
import socket
import struct
import sys
import threading
import time

from dissononce.cipher.aesgcm import AESGCMCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

PROLOGUE = b"Quorvel/2"
HANDSHAKE = 4
done = [0]


def read_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def frame(body):
    return struct.pack(">BI", HANDSHAKE, len(body)) + body


def handshake(s):
    dh = X25519DH()
    state = HandshakeState(SymmetricState(CipherState(AESGCMCipher()), SHA256Hash()), dh)
    state.initialize(XXHandshakePattern(), True, PROLOGUE, s=dh.generate_keypair())
    message = bytearray()
    state.write_message(b"", message)
    s.sendall(frame(bytes(message)))
    kind, length = struct.unpack(">BI", read_exactly(s, 5))
    if kind != HANDSHAKE:
        raise ConnectionError("no handshake")
    state.read_message(read_exactly(s, length), bytearray())
    message = bytearray()
    state.write_message(b"", message)
    s.sendall(frame(bytes(message)))


def peer(host, port, source):
    while True:
        try:
            with socket.create_connection((host, port), source_address=(source, 0)) as s:
                handshake(s)
                done[0] += 1
                # Silent until the receiver closes; whatever it sends is dropped.
                while s.recv(4096):
                    pass
        except OSError:
            time.sleep(0.05)


def main():
    host, port, sources = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    signal.signal(signal.SIGTERM, lambda *_: (print("handshakes %d" % done[0], flush=True), os._exit(0)))
    for source in sources:
        threading.Thread(target=peer, args=(host, port, source), daemon=True).start()
    signal.pause()


if __name__ == "__main__":
    main()
