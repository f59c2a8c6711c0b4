#!/usr/bin/python3
"""A relay that gives the connections through it a round trip.

    delay-proxy.py TARGET_HOST TARGET_PORT ONE_WAY_MS

Listens on a free port of 127.0.0.1, which it prints ("port N"), and relays
each connection to
TARGET_HOST:TARGET_PORT, holding every byte ONE_WAY_MS in each direction,
so that the round trip through it is twice that while everything else on
loopback has none. Runs until it is killed.
"""

import asyncio
import sys


async def pipe(reader, writer, delay):
    loop = asyncio.get_running_loop()
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            # call_later keeps the order: every chunk waits the same time.
            loop.call_later(delay, writer.write, data)
    except OSError:
        pass
    loop.call_later(delay, writer.close)


async def relay(target_host, target_port, delay, client_reader, client_writer):
    try:
        reader, writer = await asyncio.open_connection(target_host, target_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pipe(client_reader, writer, delay), pipe(reader, client_writer, delay))


async def main():
    target_host, target_port = sys.argv[1], int(sys.argv[2])
    delay = float(sys.argv[3]) / 1000
    server = await asyncio.start_server(lambda r, w: relay(target_host, target_port, delay, r, w), "127.0.0.1", 0)
    print("port %d" % server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
