"""Hostile and oddly cut bytes against the built executable, from raw sockets, plain and TLS."""

import os
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest

from painel import PATIENCE, Painel
from pressure_clients import read_exact, read_frame

UPGRADE = (b"GET /painel HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
PLAIN = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: raw\r\n\r\n"
MALFORMED = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nNo colon here\r\n\r\n"
KEY = b"\x12\x34\x56\x78"


def frame(byte0, payload=b"", length=None):
    """A masked client frame; `length` declares another length than the payload's."""
    n = len(payload) if length is None else length
    if n <= 125:
        head = bytes([byte0, 0x80 | n])
    elif n <= 0xFFFF:
        head = bytes([byte0, 0x80 | 126]) + struct.pack(">H", n)
    else:
        head = bytes([byte0, 0x80 | 127]) + struct.pack(">Q", n)
    return head + KEY + bytes(b ^ KEY[i % 4] for i, b in enumerate(payload))


def read_head(sock):
    """The server's answer up to its blank line; what it has sent when it closes sooner."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def status_line(answer):
    return answer.split(b"\r\n", 1)[0].decode("latin-1")


def close_code(sock):
    """The status code of the close frame that ends what the server sends."""
    while True:
        opcode, payload = read_frame(sock)
        if opcode == 0x8:
            return struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None


class HostileInput(unittest.TestCase):
    def setUp(self):
        self.painel = Painel()
        self.addCleanup(self.painel.close)
        self.painel.start()

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.painel.port), timeout=PATIENCE)
        self.addCleanup(sock.close)
        return sock

    def upgrade(self):
        sock = self.connect()
        sock.sendall(UPGRADE)
        self.assertEqual(status_line(read_head(sock)), "HTTP/1.1 101 Switching Protocols")
        return sock

    def assert_still_relaying(self):
        sock = self.upgrade()
        sock.sendall(frame(0x81, b"ainda aqui"))
        self.assertEqual(read_frame(sock), (0x1, b"ainda aqui"))
        self.assertIsNone(self.painel.proc.poll())

    def test_a_good_message_then_a_bad_frame_in_one_write_the_echo_goes_out_before_the_close(self):
        # Each good message, the bad frame and a ping behind it in one write: the echo first, then
        # the close and nothing else (no pong: the connection failed at the bad frame).
        whole = lambda call: frame(0x81, call)
        in_two = lambda call: frame(0x01, call[:2]) + frame(0x80, call[2:])
        bad_frames = [
            ("reserved bit", whole, frame(0xC1, b"x"), 1002),
            ("reserved opcode", whole, frame(0x83, b"x"), 1002),
            ("reserved control opcode", whole, frame(0x8B, b"x"), 1002),
            ("continuation of nothing", whole, frame(0x80, b"x"), 1002),
            ("unfinished continuation after a message in two fragments", in_two, frame(0x00, b"x"), 1002),
            ("ping over 125 bytes", whole, frame(0x89, b"p" * 126), 1002),
            ("text not UTF-8", whole, frame(0x81, b"\xc3\x28"), 1007),
        ]
        panel = self.upgrade()
        for n, (name, good, bad, code) in enumerate(bad_frames):
            with self.subTest(name):
                call = f"A{n:03}".encode()
                sender = self.upgrade()
                sender.sendall(good(call) + bad + frame(0x89, b"depois"))
                self.assertEqual(read_frame(sender), (0x1, call), "the echo after the close, or lost")
                opcode, payload = read_frame(sender)
                self.assertEqual((opcode, struct.unpack(">H", payload[:2])[0]), (0x8, code))
                self.assertEqual(read_frame(panel), (0x1, call))

    def test_complete_heads_that_are_not_valid_get_400_at_once(self):
        # The server's head time-out is 30 s: an answer before the socket's own wait ends is "at once".
        heads = [b"GET / \r\n\r\n", b"GET / 13\r\n\r\n", b"POST / X\r\n\r\n", b"GET / 1234\r\n\r\n", MALFORMED]
        for head in heads:
            with self.subTest(head=head):
                sock = self.connect()
                sock.settimeout(15)
                sock.sendall(head)
                self.assertEqual(status_line(read_head(sock)), "HTTP/1.1 400 Bad Request")

    def test_the_head_limit_counts_the_request_line_too(self):
        for head in (b"GET /" + b"t" * 16400 + b" HTTP/1.1\r\n\r\n",
                     b"GET / HTTP/1.1\r\nX: " + b"f" * 16400 + b"\r\n\r\n"):
            with self.subTest(size=len(head)):
                sock = self.connect()
                sock.sendall(head[:20])  # the request line's start alone first, as a slow client would
                time.sleep(0.05)
                sock.sendall(head[20:])
                self.assertEqual(status_line(read_head(sock)), "HTTP/1.1 431 Request Header Fields Too Large")

    def test_a_length_with_the_top_bit_set_closes_1002_and_the_server_goes_on(self):
        sock = self.upgrade()
        # Ten bytes of a text message, then a continuation declaring 2^64 - 5 bytes.
        sock.sendall(frame(0x01, b"0123456789") + frame(0x80, b"z" * 32, length=2**64 - 5))
        self.assertEqual(close_code(sock), 1002)
        self.assert_still_relaying()

    def test_invalid_utf8_closes_1007_before_the_message_is_complete(self):
        for name, wire in [
                ("in the second fragment", frame(0x01, "Guichê ".encode()) + frame(0x00, b"\xc3\x28")),
                # Head and key (6 bytes), then 4 of the 40 payload bytes.
                ("in the middle of a frame", frame(0x81, b"ab\xc3\x28" + b"x" * 36)[:6 + 4])]:
            with self.subTest(name):
                sock = self.upgrade()
                sock.sendall(wire)  # and never the rest
                self.assertEqual(close_code(sock), 1007)
        self.assert_still_relaying()
        self.assertFalse([l for l in self.painel.lines if l.startswith(">127.0.0.1:Guich")])


def cuts_of(head):
    """Where a head is cut: inside the request line, right after it, inside a field, right before
    the final CR LF; and three pieces at pairs of those."""
    line_end = head.index(b"\r\n") + 2
    inside_field = head.index(b"Host:") + 3
    before_end = len(head) - 2
    twos = [(5,), (line_end,), (inside_field,), (before_end,)]
    threes = [(5, line_end), (line_end, inside_field), (inside_field, before_end), (line_end, before_end)]
    return twos + threes


class HeadInPieces:
    """The same head gets the same answer, whole or cut into two or three writes."""

    def open(self):
        raise NotImplementedError

    def answer(self, head, cuts=()):
        sock = self.open()
        try:
            start = 0
            for cut in (*cuts, len(head)):
                sock.sendall(head[start:cut])
                start = cut
                time.sleep(0.05)  # each piece in a read of its own
            return status_line(read_head(sock))
        finally:
            sock.close()

    def test_answer_does_not_depend_on_how_the_head_is_cut(self):
        for head, want in [(UPGRADE, "HTTP/1.1 101 Switching Protocols"), (PLAIN, "HTTP/1.1 200 OK"),
                           (MALFORMED, "HTTP/1.1 400 Bad Request")]:
            self.assertEqual(self.answer(head), want)
            for cuts in cuts_of(head):
                with self.subTest(head=head.split(b"\r\n")[0] + b"...", cuts=cuts):
                    self.assertEqual(self.answer(head, cuts), want)


class PlainHeadInPieces(HeadInPieces, unittest.TestCase):
    def setUp(self):
        self.painel = Painel()
        self.addCleanup(self.painel.close)
        self.painel.start()

    def open(self):
        sock = socket.create_connection(("127.0.0.1", self.painel.port), timeout=PATIENCE)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock


class TlsHeadInPieces(HeadInPieces, unittest.TestCase):
    def setUp(self):
        folder = tempfile.mkdtemp(prefix="painel-cut-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=painel",
                        "-keyout", "painel.pem", "-out", "painel.crt"], cwd=folder, check=True, capture_output=True)
        with open(os.path.join(folder, "painel.pem"), "a") as pem, open(os.path.join(folder, "painel.crt")) as crt:
            pem.write(crt.read())
        self.painel = Painel(f"[NIMBRA]\nPorta=0\nCertificado={os.path.join(folder, 'painel.pem')}\n")
        self.addCleanup(self.painel.close)
        self.painel.start()
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.context.check_hostname = False
        self.context.verify_mode = ssl.CERT_NONE

    def open(self):
        raw = socket.create_connection(("127.0.0.1", self.painel.port), timeout=PATIENCE)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return self.context.wrap_socket(raw)  # every write is a TLS record of its own


if __name__ == "__main__":
    unittest.main()
