"""A stand-in for a server that takes every message and relays none: a station's call to it never
comes back. For each connection it prints one line, the subprotocols the client offered (JSON), so
that a test sees what a page sent it. Prints the port it listens on (any free one on 127.0.0.1)
first."""
import asyncio
import json

import websockets


async def serve_client(socket, *_):
    offered = socket.request_headers.get("Sec-WebSocket-Protocol", "")
    print(json.dumps([p.strip() for p in offered.split(",") if p.strip()]), flush=True)
    async for _ in socket:
        pass


async def main():
    async with websockets.serve(serve_client, "127.0.0.1", 0, select_subprotocol=lambda *_: None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
