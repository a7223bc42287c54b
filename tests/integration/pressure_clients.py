"""The clients of the pressure test, each run as a process of its own so that none of them waits
for another's turn at the interpreter: a flooder on a raw socket, and readers that keep up (Python
websockets), some of which send numbered messages at a steady pace.

Run as `pressure_clients.py ROLE ARGS...`. A role reports on standard output, one JSON object a
line: {"event": "ready"} once connected, {"event": "steady-done"} (readers) once every numbered
message of every steady sender has arrived, and {"event": "result", ...} when the server has
closed it. Senders start sending when a line arrives on standard input.

Every message starts with its sender's name and its number: "<sender> <n> ", then padding."""

import asyncio
import json
import socket
import struct
import sys
import threading
import time

def upgrade_request(path="/"):
    return (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()

FLOOD_SIZE = 1024  # bytes of each flood message


def report(event, **fields):
    print(json.dumps({"event": event, **fields}), flush=True)


def masked_text(payload):
    """A client text frame; a zero mask key leaves the payload as it is, so frames cost no work."""
    n = len(payload)
    if n <= 125:
        head = bytes([0x81, 0x80 | n])
    elif n <= 0xFFFF:
        head = bytes([0x81, 0x80 | 126]) + struct.pack(">H", n)
    else:
        head = bytes([0x81, 0x80 | 127]) + struct.pack(">Q", n)
    return head + b"\0\0\0\0" + payload


def numbered(sender, n, size):
    head = f"{sender} {n} "
    return head + "x" * (size - len(head))


def upgraded_socket(port, receive_buffer=None, timeout=None, path="/", wrap=None):
    """A raw client after its 101 (in the room `path` names, rooms on): nothing of what follows
    the head has been read. `wrap` turns the connected socket into another (TLS) first."""
    sock = socket.socket()
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(timeout)
    sock.connect(("127.0.0.1", port))
    if wrap:
        sock = wrap(sock)
    sock.sendall(upgrade_request(path))
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        byte = sock.recv(1)
        if not byte:
            raise ConnectionError(f"closed during the handshake after {head!r}")
        head += byte
    if not head.startswith(b"HTTP/1.1 101 "):
        raise ConnectionError(f"not upgraded: {head!r}")
    return sock


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise AssertionError(f"closed after {data!r}")
        data += chunk
    return data


def read_frame(sock):
    """Opcode and payload of the next frame from the server (unmasked, unfragmented)."""
    b0, b1 = read_exact(sock, 2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", read_exact(sock, 2))[0]
    elif n == 127:
        n = struct.unpack(">Q", read_exact(sock, 8))[0]
    return b0 & 0x0F, read_exact(sock, n)


def close_code_at_end(stream_tail):
    """The status code of the close frame that ends a server's stream, or None when the stream
    does not end with one. Server frames are unmasked; a close frame's payload is at most 125."""
    for start in range(len(stream_tail) - 4, max(-1, len(stream_tail) - 130), -1):
        if stream_tail[start] == 0x88 and stream_tail[start + 1] == len(stream_tail) - start - 2:
            return struct.unpack(">H", stream_tail[start + 2:start + 4])[0]
    return None


def flooder(port, name, path="/"):
    """Sends 1 KiB messages as fast as the server takes them, and reads all that comes back."""
    sock = upgraded_socket(int(port), path=path)
    report("ready")
    sys.stdin.readline()
    sent = 0
    received = 0
    tail = b""

    def send():
        nonlocal sent
        try:
            while True:
                batch = b"".join(masked_text(numbered(name, sent + i, FLOOD_SIZE).encode()) for i in range(64))
                sock.sendall(batch)
                sent += 64
        except OSError:
            pass  # closed by the server: the stop, or a drop

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    try:
        while chunk := sock.recv(1 << 20):
            received += len(chunk)
            tail = (tail + chunk)[-256:]
    except OSError:
        pass
    report("result", sent=sent, received=received, close_code=close_code_at_end(tail))


class Reader:
    """Checks every message as it arrives: numbers in order without a hole for every sender, and
    the longest time between two consecutive messages."""

    def __init__(self, steady, count, on_done=None, joined_late=False):
        """`joined_late`: the first message of each sender may have any number."""
        self.steady = steady
        self.count = count
        self.on_done = on_done
        self.joined_late = joined_late
        self.next = {}  # sender: the number expected next
        self.errors = []
        self.received = 0
        self.last = None
        self.max_gap = 0.0
        self.gap_after = 0  # messages received before the longest gap
        self.done = False

    def take(self, message):
        now = time.monotonic()
        if self.last is not None and now - self.last > self.max_gap:
            self.max_gap = now - self.last
            self.gap_after = self.received
        self.last = now
        self.received += 1
        sender, n, _ = message.split(" ", 2)
        n = int(n)
        expected = self.next.get(sender, n if self.joined_late else 0)
        if n != expected and len(self.errors) < 5:
            self.errors.append(f"{sender} {n} after {expected - 1}")
        self.next[sender] = n + 1
        if not self.done and all(self.next.get(s, 0) >= self.count for s in self.steady):
            self.done = True
            if self.on_done:
                self.on_done()

    def result(self, close_code, **more):
        report("result", received=self.received, errors=self.errors, max_gap=self.max_gap,
               gap_after=self.gap_after, next=self.next, steady_done=self.done, close_code=close_code, **more)


async def read_and_send(url, steady, count, name=None, rate=None):
    """A reader that keeps up; with `name`, also a sender of `count` numbered messages at `rate`
    a second."""
    import websockets  # the Debian package; only the readers need it

    reader = Reader(steady.split(","), int(count), on_done=lambda: report("steady-done"))
    client = await websockets.connect(url, max_size=None, ping_interval=None, open_timeout=None)
    report("ready")
    sent = 0

    async def send():
        nonlocal sent
        await asyncio.to_thread(sys.stdin.readline)
        start = time.monotonic()
        for n in range(int(count)):
            # On a schedule, so that a late turn does not slow the pace down.
            await asyncio.sleep(max(0.0, start + n / float(rate) - time.monotonic()))
            await client.send(numbered(name, n, 100))
            sent += 1

    sender = asyncio.ensure_future(send()) if name else None
    try:
        while True:
            reader.take(await client.recv())
    except websockets.ConnectionClosed:
        pass
    if sender:
        sender.cancel()
        await asyncio.gather(sender, return_exceptions=True)
    reader.result(client.close_code, sent=sent)


def main():
    role, *args = sys.argv[1:]
    try:
        if role == "flooder":
            flooder(*args)
        else:
            asyncio.run(read_and_send(*args))
    except Exception as error:  # reported, so that the test says what went wrong
        report("result", error=repr(error))


if __name__ == "__main__":
    main()
