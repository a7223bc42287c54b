"""A stand-in for a call server that sends a joining client the recent calls: on each connection
it sends the messages given as arguments, all at once (written in one go, without waiting in
between), then relays every text message to every client, as the call server does. Prints the
port it listens on (any free one on 127.0.0.1)."""
import asyncio
import sys

import websockets

recent = sys.argv[1:]
clients = set()


async def serve_client(socket, *_):
    for message in recent:
        websockets.broadcast([socket], message)  # writes at once; send() would wait for each
    clients.add(socket)
    try:
        async for message in socket:
            websockets.broadcast(clients, message)
    finally:
        clients.discard(socket)


async def main():
    async with websockets.serve(serve_client, "127.0.0.1", 0) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
