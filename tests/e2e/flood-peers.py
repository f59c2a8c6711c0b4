#!/usr/bin/python3
"""Strangers flooding the receiver with connections at a steady rate.

    flood-peers.py HOST PORT RATE FROM...

RATE new connections a second, taken in turn from the FROM addresses; every
other one never sends a byte, the rest send the first Noise XX handshake
message (an ephemeral key) and then nothing. Each stays open until the
receiver closes it. Runs until it is killed and then prints how many it
opened and how many the receiver closed.
"""

import errno
import os
import select
import signal
import socket
import sys
import time


def main():
    host, port, rate, sources = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4:]
    try:
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ImportError, ValueError, OSError):
        pass
    counts = {"opened": 0, "closed": 0, "refused": 0}

    def report(*_):
        print("opened %(opened)d closed %(closed)d refused %(refused)d" % counts, flush=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, report)
    poller = select.epoll()
    sockets = {}  # fd: (socket, sends the first message)
    first = bytes([4, 0, 0, 0, 32])
    begun = time.monotonic()
    made = 0
    while True:
        due = int((time.monotonic() - begun) * rate)
        while made < due:
            stopper = made % 2 == 1
            source = sources[made % len(sources)]
            made += 1
            try:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                s.bind((source, 0))
            except OSError:
                counts["refused"] += 1
                continue
            code = s.connect_ex((host, port))
            if code not in (0, errno.EINPROGRESS):
                s.close()
                counts["refused"] += 1
                continue
            mask = select.EPOLLIN | select.EPOLLRDHUP | (select.EPOLLOUT if stopper else 0)
            poller.register(s.fileno(), mask)
            sockets[s.fileno()] = (s, stopper)
            counts["opened"] += 1
        for fd, events in poller.poll(0.002):
            s, stopper = sockets[fd]
            if events & select.EPOLLOUT:
                try:
                    s.send(first + os.urandom(32))
                except OSError:
                    pass
                poller.modify(fd, select.EPOLLIN | select.EPOLLRDHUP)
            if events & (select.EPOLLIN | select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR):
                ended = False
                try:
                    while True:
                        data = s.recv(4096)
                        if not data:
                            ended = True
                            break
                except BlockingIOError:
                    pass
                except OSError:
                    ended = True
                if ended:
                    poller.unregister(fd)
                    del sockets[fd]
                    s.close()
                    counts["closed"] += 1


if __name__ == "__main__":
    main()
