"""The relay as its users meet it: the built executable, Debian's Python websockets, curl."""

import asyncio
import signal
import socket
import subprocess
import time
import unittest

import websockets

from painel import EXECUTABLE, PATIENCE, Painel, run


class Relay(unittest.TestCase):
    def setUp(self):
        self.painel = Painel()
        self.addCleanup(self.painel.close)
        self.painel.start()

    def test_every_client_gets_every_message_in_order_utf8_intact_up_to_one_mebibyte(self):
        messages = ["Senha A012 — guichê 3 🎉", "x" * (1 << 20), '{"tipo":"chamada","senha":"B7"}', "ção"]

        async def scenario():
            clients = [await websockets.connect(self.painel.url, max_size=None) for _ in range(3)]
            for i, message in enumerate(messages):
                await clients[i % 3].send(message)
                for client in clients:
                    self.assertEqual(await client.recv(), message)
            # A burst from one station arrives everywhere in the order it was sent.
            burst = [f"chamada {n}" for n in range(300)]
            for message in burst:
                await clients[0].send(message)
            for client in clients:
                self.assertEqual([await client.recv() for _ in burst], burst)
            for client in clients:
                await client.close()

        run(scenario())
        self.painel.await_count("#Desconectado: ", 3)
        self.painel.await_count(">", len(messages) + 300)
        self.assertEqual(self.painel.lines.count("#Conectado: 127.0.0.1"), 3)
        self.assertIn(">127.0.0.1:" + messages[0], self.painel.lines)
        self.assertIn(">127.0.0.1:" + messages[1], self.painel.lines)

    def test_fragmented_message_is_relayed_once_and_binary_is_not(self):
        async def scenario():
            async with websockets.connect(self.painel.url) as a, websockets.connect(self.painel.url) as b:
                await a.send(["cha", "ma", "da"])  # three frames, one message
                await a.send(b"\x00\x01")
                await a.send("fim")
                self.assertEqual([await b.recv(), await b.recv()], ["chamada", "fim"])
                self.assertEqual([await a.recv(), await a.recv()], ["chamada", "fim"])

        run(scenario())
        self.painel.await_count(">", 2)
        self.assertEqual([l for l in self.painel.lines if l.startswith(">")], [">127.0.0.1:chamada", ">127.0.0.1:fim"])

    def test_ping_is_answered_and_close_is_echoed(self):
        async def scenario():
            client = await websockets.connect(self.painel.url)
            await asyncio.wait_for(await client.ping(b"vivo"), PATIENCE)
            await client.close(code=4000, reason="até logo")
            self.assertEqual(client.close_code, 4000)

        run(scenario())
        self.painel.await_count("#Desconectado: ", 1)

    def test_subprotocol_first_offered_is_accepted(self):
        async def scenario():
            async with websockets.connect(self.painel.url, subprotocols=["painel.v1", "painel.v0"]) as client:
                self.assertEqual(client.subprotocol, "painel.v1")

        run(scenario())

    def test_invalid_utf8_closes_with_1007_and_nothing_is_logged_or_relayed(self):
        async def scenario():
            async with websockets.connect(self.painel.url) as other:
                raw = socket.create_connection(("127.0.0.1", self.painel.port))
                raw.sendall(b"GET / HTTP/1.1\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"
                            b"\x81\x02\xc3\x28")
                reply = b""
                while not reply.endswith(b"\x88\x02\x03\xef"):
                    chunk = raw.recv(4096)
                    self.assertTrue(chunk, f"closed without a close frame: {reply!r}")
                    reply += chunk
                raw.close()
                await other.send("ok")
                self.assertEqual(await other.recv(), "ok")

        run(scenario())
        self.painel.await_count(">", 1)
        self.assertEqual([l for l in self.painel.lines if l.startswith(">")], [">127.0.0.1:ok"])

    def test_keepalive_watches_every_connection(self):
        # An unplugged panel sends nothing: only TCP keep-alive probes notice it is gone.
        with socket.create_connection(("127.0.0.1", self.painel.port)):
            self.painel.await_count("#Conectado: ", 1)
            ss = subprocess.run(["ss", "-tnoH", "state", "established", f"( sport = :{self.painel.port} )"],
                                capture_output=True, text=True, check=True)
        self.assertIn("timer:(keepalive", ss.stdout)

    def test_a_request_head_in_several_reads_is_one_handshake(self):
        # Slow links and proxies hand a head over in pieces, the request line alone among them.
        head = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        for cuts in ([9], [16], [20, 50], [30, len(head) - 2]):
            with self.subTest(cuts=cuts), socket.create_connection(("127.0.0.1", self.painel.port)) as client:
                client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                client.settimeout(PATIENCE)
                for start, end in zip([0, *cuts], [*cuts, len(head)]):
                    client.sendall(head[start:end])
                    time.sleep(0.1)  # a read of its own for each piece
                answer = b""
                while b"\r\n\r\n" not in answer and (chunk := client.recv(4096)):
                    answer += chunk
                self.assertTrue(answer.startswith(b"HTTP/1.1 101 Switching Protocols\r\n"), answer)
                self.assertIn(b"\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n", answer)

    def test_plain_http_answers(self):
        base = f"http://127.0.0.1:{self.painel.port}"
        root = subprocess.run(["curl", "-si", "--max-time", str(PATIENCE), base + "/"], capture_output=True)
        head, _, body = root.stdout.decode().partition("\r\n\r\n")
        self.assertTrue(head.startswith("HTTP/1.1 200 OK\r\n"), head)
        self.assertIn("Content-Type: text/html; charset=UTF-8", head)
        self.assertIn("Content-Length: 0", head)
        self.assertEqual(body, "")
        other = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(PATIENCE),
                                base + "/outra"], capture_output=True, text=True)
        self.assertEqual(other.stdout, "404")
        self.painel.await_count("#Desconectado: ", 2)
        self.assertFalse([l for l in self.painel.lines if l.startswith(">")])


class Lifecycle(unittest.TestCase):
    def painel(self, ini="[NIMBRA]\nPorta=0\n", args=()):
        painel = Painel(ini, args)
        self.addCleanup(painel.close)
        return painel

    def test_sigterm_closes_every_client_with_1001_then_logs_the_stop_and_exits_0(self):
        painel = self.painel()
        painel.start()

        async def scenario():
            clients = [await websockets.connect(painel.url) for _ in range(3)]
            painel.await_count("#Conectado: ", 3)
            painel.proc.send_signal(signal.SIGTERM)
            for client in clients:
                await client.wait_closed()
                self.assertEqual(client.close_code, 1001)

        run(scenario())
        self.assertEqual(painel.stop(), 0)
        self.assertEqual(painel.lines[-4:], ["#Desconectado: 127.0.0.1"] * 3 + ["#Servidor parado"])

    def test_a_server_that_cannot_start_says_why_and_exits_1(self):
        holder = self.painel()
        port = holder.start()
        cases = [
            ("[NIMBRA]\nPorta=abc\n", "'abc' is not a valid integer value"),
            ("[NIMBRA]\nPorta=\n", "'' is not a valid integer value"),
            ("[NIMBRA]\nPorta=70000\n", "'70000' is not a valid port number"),
            (f"[NIMBRA]\nPorta={port}\n", "Could not bind socket. Address and port are already in use."),
            ("[NIMBRA]\nPorta=0\nMaxFila=muito\n", "\"MaxFila\""),
        ]
        for ini, error in cases:
            with self.subTest(ini=ini):
                code, err = self.painel(ini).finish()
                self.assertEqual(code, 1)
                self.assertIn(error, err)

    def test_help(self):
        code = subprocess.run([EXECUTABLE, "--help"], capture_output=True, text=True)
        self.assertEqual(code.returncode, 0)
        self.assertIn("PAINEL.INI", code.stdout)
        self.assertIn("MaxLogBytes", code.stdout)

    def test_origins_restrict_web_pages(self):
        painel = self.painel("[NIMBRA]\nPorta=0\nOrigens=https://painel.example, http://localhost:8080\n")
        painel.start()

        async def scenario():
            async with websockets.connect(painel.url, origin="https://PAINEL.example"):
                pass
            async with websockets.connect(painel.url):  # no Origin: not a web page
                pass
            # websockets 10 (Debian 12) raises InvalidStatusCode, 14 and later (Debian 13)
            # InvalidStatus, which carries the whole response.
            with self.assertRaises((websockets.InvalidStatusCode, websockets.InvalidStatus)) as refused:
                await websockets.connect(painel.url, origin="https://evil.example")
            error = refused.exception
            self.assertEqual(error.status_code if hasattr(error, "status_code") else error.response.status_code, 403)

        run(scenario())


if __name__ == "__main__":
    unittest.main()
