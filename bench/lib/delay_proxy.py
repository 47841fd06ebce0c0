#!/usr/bin/env python3
"""An emulated link on loopback, for benchmarks where tc netem is missing.

Usage: delay_proxy.py LISTEN_PORT TARGET_PORT RTT_MS MBIT

Every byte from client to server and back is held for half the round trip, a
new connection waits one round trip more before its first byte goes on (the
TCP handshake), and everything towards the clients shares one link of MBIT
megabits a second, as one access line would. Prints "ready" once it listens.
"""
import asyncio
import sys
import time


class Link:
    """The downstream line shared by every connection: a byte leaves no
    earlier than its turn at the line's rate."""

    def __init__(self, bytes_per_second):
        self.rate = bytes_per_second
        self.free_at = 0.0

    def departure(self, size):
        now = time.monotonic()
        start = max(now, self.free_at)
        self.free_at = start + size / self.rate
        return self.free_at


async def pump(reader, writer, delay, link, first_extra):
    """Forwards bytes, each piece released at its arrival time plus `delay`
    (and the link's pace), in order."""
    queue = asyncio.Queue()

    async def release():
        while True:
            due, data = await queue.get()
            if data is None:
                break
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        try:
            writer.write_eof()
        except (OSError, RuntimeError):
            pass

    task = asyncio.create_task(release())
    extra = first_extra
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            due = time.monotonic() + delay + extra
            extra = 0.0
            if link is not None:
                due = max(due, link.departure(len(data)) + delay)
            queue.put_nowait((due, data))
    except (ConnectionError, OSError):
        pass
    queue.put_nowait((0.0, None))
    try:
        await task
    except (ConnectionError, OSError):
        pass


async def main():
    listen_port, target_port = int(sys.argv[1]), int(sys.argv[2])
    half = float(sys.argv[3]) / 2000.0
    link = Link(float(sys.argv[4]) * 1e6 / 8)

    async def serve(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        up = pump(client_reader, server_writer, half, None, 2 * half)
        down = pump(server_reader, client_writer, half, link, 0.0)
        await asyncio.gather(up, down, return_exceptions=True)
        for w in (client_writer, server_writer):
            w.close()

    server = await asyncio.start_server(serve, "127.0.0.1", listen_port, backlog=256)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
