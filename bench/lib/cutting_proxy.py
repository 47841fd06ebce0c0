#!/usr/bin/env python3
"""A link that keeps breaking, on loopback.

Usage: cutting_proxy.py LISTEN_PORT TARGET_PORT CUT_BYTES COUNT_FILE

Forwards every connection to TARGET_PORT and cuts it, both ways, once
CUT_BYTES have gone towards the client: what a player sees on a line that
drops every few megabytes. Each connection's bytes towards the client
(headers included) are appended to COUNT_FILE, one number a line, when it
ends. Prints "ready" once it listens.
"""
import asyncio
import sys


async def main():
    listen_port, target_port = int(sys.argv[1]), int(sys.argv[2])
    cut = int(sys.argv[3])
    count_file = sys.argv[4]

    async def serve(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        sent = 0

        async def up():
            try:
                while data := await client_reader.read(65536):
                    server_writer.write(data)
                    await server_writer.drain()
            except (ConnectionError, OSError):
                pass

        async def down():
            nonlocal sent
            try:
                while sent < cut and (data := await server_reader.read(65536)):
                    data = data[: cut - sent]
                    client_writer.write(data)
                    await client_writer.drain()
                    sent += len(data)
            except (ConnectionError, OSError):
                pass

        # Ends at the cut, or when either side has gone: a closed client
        # would otherwise hold the count until the server's keep-alive ends.
        tasks = [asyncio.create_task(up()), asyncio.create_task(down())]
        await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        for task in tasks:
            task.cancel()
        # No orderly end, as when the line drops.
        for writer in (client_writer, server_writer):
            writer.transport.abort()
        with open(count_file, "a") as counts:
            counts.write(f"{sent}\n")

    server = await asyncio.start_server(serve, "127.0.0.1", listen_port, backlog=256)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
