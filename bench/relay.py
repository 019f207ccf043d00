#!/usr/bin/env python3
"""A TCP relay that makes a local service look remote.

    relay.py LISTEN_PORT TARGET_PORT [DELAY_MS]

Listens on 127.0.0.1:LISTEN_PORT and forwards every connection to
127.0.0.1:TARGET_PORT. Each direction is delayed by DELAY_MS (default 10), so
a request and its reply cost one round trip of 2 x DELAY_MS, and a new
connection costs one round trip more before its first byte goes on, as the
TCP handshake with a remote host would. Bytes keep their order; several
requests in flight on one connection are delayed alike, not queued behind
each other. Prints "listening" once it accepts connections.
"""
import asyncio
import sys


async def forward(reader, writer, delay):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def receive():
        while True:
            try:
                data = await reader.read(65536)
            except ConnectionError:
                data = b""
            await queue.put((loop.time() + delay, data))
            if not data:
                return

    async def send():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            try:
                if not data:
                    writer.close()
                    return
                writer.write(data)
                await writer.drain()
            except ConnectionError:
                return

    await asyncio.gather(receive(), send())


async def main():
    listen_port = int(sys.argv[1])
    target_port = int(sys.argv[2])
    delay = (float(sys.argv[3]) if len(sys.argv) > 3 else 10.0) / 1000.0

    async def on_client(client_reader, client_writer):
        # The handshake's round trip: nothing passes before it is over.
        await asyncio.sleep(2 * delay)
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(
            forward(client_reader, server_writer, delay),
            forward(server_reader, client_writer, delay),
            return_exceptions=True,
        )

    server = await asyncio.start_server(on_client, "127.0.0.1", listen_port, backlog=512)
    print("listening", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
