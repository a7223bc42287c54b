"""Rooms ("Salas"): the upgrade's path names the room, a message reaches only its room, on one
server and across servers through a real Redis; each room has its own history; a client that
invents room after room meets the bound (503) and the server's memory stays bounded."""

import asyncio
import shutil
import socket
import subprocess
import time
import unittest

import websockets

from painel import PATIENCE, SANITIZED, Painel, Redis
from painel import run as painel_run
from test_operations import get, samples
from test_keys import KEY_A, KEY_B, write_keys, refused_status


def run(coroutine):
    return painel_run(coroutine, PATIENCE * 2)


def raw_upgrade(port, path):
    """Status line and body of an upgrade request for `path`, read as sent."""
    request = (f"GET {path} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as s:
        s.sendall(request.encode())
        answer = b""
        while chunk := s.recv(4096):
            answer += chunk
            if answer.startswith(b"HTTP/1.1 101 ") and b"\r\n\r\n" in answer:
                break  # upgraded: the connection stays open
    head, _, body = answer.decode().partition("\r\n\r\n")
    return head.split("\r\n")[0], body


async def quiet(client, seconds=0.3):
    """True when nothing reaches `client` for a while."""
    try:
        await asyncio.wait_for(client.recv(), seconds)
    except asyncio.TimeoutError:
        return True
    return False


class Rooms(unittest.TestCase):
    def painel(self, extra="", prepare=None):
        painel = Painel(f"[NIMBRA]\nPorta=0\nSalas=1\nMetricas=127.0.0.1\n{extra}", prepare=prepare)
        self.addCleanup(painel.close)
        painel.start()
        return painel

    def test_rooms_on_one_server_hear_only_themselves(self):
        painel = self.painel()
        base = f"ws://127.0.0.1:{painel.port}"

        async def scenario():
            triagem = [await websockets.connect(f"{base}/triagem") for _ in range(2)]
            consultorios = await websockets.connect(f"{base}/consultorios?sala=ignored")
            unnamed = [await websockets.connect(f"{base}/"), await websockets.connect(f"{base}")]
            await triagem[0].send("T1")
            await consultorios.send("C1")
            await unnamed[1].send("U1")
            self.assertEqual([await c.recv() for c in triagem], ["T1", "T1"])
            self.assertEqual(await consultorios.recv(), "C1")
            self.assertEqual([await c.recv() for c in unnamed], ["U1", "U1"])
            for client in [*triagem, consultorios, *unnamed]:
                self.assertTrue(await quiet(client, 0.1))
            painel.await_count("#Sala: ", 5)
            metrics = samples(get(painel.port, "/metrics")[1])
            self.assertEqual(metrics['nimbra_painel_room_messages_total{room="triagem"}'], 1)
            self.assertEqual(metrics['nimbra_painel_room_messages_total{room=""}'], 1)
            self.assertEqual(metrics['nimbra_painel_room_clients{room="triagem"}'], 2)
            self.assertEqual(metrics["nimbra_painel_rooms"], 3)
            if shutil.which("promtool"):
                check = subprocess.run(["promtool", "check", "metrics"], input=get(painel.port, "/metrics")[1],
                                       capture_output=True, text=True)
                self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))

        run(scenario())
        self.assertEqual(sorted(l for l in painel.lines if l.startswith("#Sala: ")),
                         ["#Sala: 127.0.0.1 /", "#Sala: 127.0.0.1 /", "#Sala: 127.0.0.1 /consultorios",
                          "#Sala: 127.0.0.1 /triagem", "#Sala: 127.0.0.1 /triagem"])
        # The message lines keep their form.
        self.assertIn(">127.0.0.1:T1", painel.lines)
        # Without clients or kept messages a room is gone.
        self.assertEqual(samples(get(painel.port, "/metrics")[1])["nimbra_painel_rooms"], 0)

    def test_a_path_that_is_no_room_gets_400_with_the_reason(self):
        painel = self.painel()
        for path in ("/sala/2", "/sala%202", "/" + "r" * 65, "/%C3%A7", "/triagem/"):
            with self.subTest(path):
                status, body = raw_upgrade(painel.port, path)
                self.assertEqual(status, "HTTP/1.1 400 Bad Request")
                self.assertEqual(body.count("\n"), 1)
                self.assertIn("room", body)
        self.assertEqual(raw_upgrade(painel.port, "/" + "r" * 64)[0], "HTTP/1.1 101 Switching Protocols")

    def test_without_rooms_the_path_is_ignored(self):
        painel = Painel("[NIMBRA]\nPorta=0\n")
        self.addCleanup(painel.close)
        painel.start()

        async def scenario():
            async with websockets.connect(f"ws://127.0.0.1:{painel.port}/triagem") as a, \
                    websockets.connect(f"ws://127.0.0.1:{painel.port}/sala/2") as b:
                await a.send("todos")
                self.assertEqual((await a.recv(), await b.recv()), ("todos", "todos"))

        run(scenario())
        self.assertFalse(any(l.startswith("#Sala") for l in painel.lines))

    def test_history_is_kept_per_room(self):
        painel = self.painel("Historico=2\n")
        base = f"ws://127.0.0.1:{painel.port}"

        async def scenario():
            async with websockets.connect(f"{base}/a") as a, websockets.connect(f"{base}/b") as b:
                for text in ("a1", "a2", "a3"):
                    await a.send(text)
                await b.send("b1")
                await a.recv(), await a.recv(), await a.recv(), await b.recv()
            # The rooms are empty now, and keep what a joining client gets.
            async with websockets.connect(f"{base}/a") as a2, websockets.connect(f"{base}/b") as b2, \
                    websockets.connect(f"{base}/c") as c2:
                self.assertEqual([await a2.recv(), await a2.recv()], ["a2", "a3"])
                self.assertEqual(await b2.recv(), "b1")
                self.assertTrue(await quiet(a2, 0.1))
                self.assertTrue(await quiet(b2, 0.1))
                self.assertTrue(await quiet(c2, 0.1))

        run(scenario())

    def test_keys_limited_to_rooms(self):
        painel = self.painel("Chaves=chaves.txt\n", prepare=lambda folder: write_keys(
            folder, f"triagem-1 = {KEY_A} triagem\nsem-nome = {KEY_B} /, consultorios\n"))
        base = f"ws://127.0.0.1:{painel.port}"

        async def scenario():
            self.assertIsNone(await refused_status(f"{base}/triagem?chave={KEY_A}"))
            self.assertEqual(await refused_status(f"{base}/consultorios?chave={KEY_A}"), 403)
            self.assertEqual(await refused_status(f"{base}/?chave={KEY_A}"), 403)
            self.assertIsNone(await refused_status(f"{base}/?chave={KEY_B}"))
            self.assertIsNone(await refused_status(f"{base}/consultorios", subprotocols=[f"chave.{KEY_B}"]))

        run(scenario())
        painel.await_count("#Chave recusada: ", 2)

    def test_a_room_name_flood_meets_the_bound_and_memory_stays_bounded(self):
        bound = 30
        painel = self.painel(f"MaxSalas={bound}\nHistorico=10\n")
        base = f"ws://127.0.0.1:{painel.port}"

        async def flood(prefix, n, keep_open):
            opened, refused = [], 0
            for i in range(n):
                try:
                    client = await websockets.connect(f"{base}/{prefix}{i}")
                except websockets.exceptions.InvalidStatusCode as e:
                    self.assertEqual(e.status_code, 503)
                    refused += 1
                    continue
                await client.send("x" * 100)
                await client.recv()
                if keep_open:
                    opened.append(client)
                else:
                    await client.close()
            return opened, refused

        async def scenario():
            opened, refused = await flood("sala", bound + 50, keep_open=True)
            self.assertEqual((len(opened), refused), (bound, 50))
            metrics = samples(get(painel.port, "/metrics")[1])
            self.assertEqual(metrics["nimbra_painel_rooms"], bound)
            status, body = raw_upgrade(painel.port, "/mais-uma")
            self.assertEqual((status, body), ("HTTP/1.1 503 Service Unavailable", "too many rooms\n"))
            for client in opened:
                await client.close()
            # Empty rooms give their place up: new names are taken again, and the count stays.
            rss_before = painel.rss_kib()
            for _ in range(3):
                opened, refused = await flood("outra", 400, keep_open=False)
                self.assertEqual(refused, 0)
            self.assertLessEqual(samples(get(painel.port, "/metrics")[1])["nimbra_painel_rooms"], bound)
            return rss_before

        rss_before = run(scenario())
        # Once a second at most, however many were refused.
        self.assertLessEqual(sum(l.startswith("#Salas esgotadas: ") for l in painel.lines), 3)
        painel.await_count("#Salas esgotadas: 127.0.0.1", 1)
        if not SANITIZED:
            self.assertLess(painel.rss_kib() - rss_before, 4096)

    def test_rooms_stay_apart_across_servers_through_redis(self):
        redis = Redis()
        self.addCleanup(redis.close)
        servers = [self.painel(f"Redis={redis.url}\n") for _ in range(2)]
        # One with rooms off on the same channel: rooms' messages never reach its panels.
        plain = Painel(f"[NIMBRA]\nPorta=0\nRedis={redis.url}\n")
        self.addCleanup(plain.close)
        plain.start()
        for server in [*servers, plain]:
            server.await_count("#Redis conectado: ", 1)

        async def scenario():
            urls = [f"ws://127.0.0.1:{s.port}" for s in servers]
            a_tri, b_tri = [await websockets.connect(f"{u}/triagem") for u in urls]
            a_con, b_con = [await websockets.connect(f"{u}/consultorios") for u in urls]
            a_any, b_any = [await websockets.connect(f"{u}/") for u in urls]
            alone = await websockets.connect(plain.url)
            await a_tri.send("T1")
            await b_con.send("C1")
            await b_any.send("U1")
            self.assertEqual([await a_tri.recv(), await b_tri.recv()], ["T1", "T1"])
            self.assertEqual([await a_con.recv(), await b_con.recv()], ["C1", "C1"])
            self.assertEqual([await a_any.recv(), await b_any.recv()], ["U1", "U1"])
            for client in (a_tri, b_tri, a_con, b_con, a_any, b_any, alone):
                self.assertTrue(await quiet(client, 0.2))
            # And the server without rooms: its own messages reach the rooms' servers' unnamed room.
            await alone.send("P1")
            self.assertEqual(await alone.recv(), "P1")
            self.assertEqual([await a_any.recv(), await b_any.recv()], ["P1", "P1"])
            self.assertTrue(await quiet(a_tri, 0.2))

        run(scenario())
        for server in servers:
            self.assertIn(">127.0.0.1:T1", server.lines)
        self.assertNotIn(">127.0.0.1:T1", plain.lines)


if __name__ == "__main__":
    unittest.main()
