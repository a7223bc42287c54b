"""Operations as the people who run the server meet them: /health and /metrics read with curl and
checked with promtool, the history a joining panel gets, server pings against a dead peer."""

import asyncio
import os
import re
import shutil
import socket
import subprocess
import time
import unittest

import websockets

from painel import PATIENCE, SANITIZED, Painel, received, run


def get(port, path, host="127.0.0.1"):
    """Status and body of a plain GET, as curl gets them."""
    out = subprocess.run(["curl", "-s", "-g", "-w", "\n%{http_code}", f"http://{host}:{port}{path}"],
                         capture_output=True, text=True, timeout=PATIENCE, check=True).stdout
    body, _, status = out.rpartition("\n")
    return int(status), body


def project_version():
    """The version the build was made from, as its CMakeLists.txt declares it."""
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"^project\(\S+ VERSION (\S+)", f.read(), re.M).group(1)


def samples(text):
    """Metric lines as {name{labels}: value}."""
    return {line.rsplit(" ", 1)[0]: float(line.rsplit(" ", 1)[1])
            for line in text.splitlines() if line and not line.startswith("#")}


class Metrics(unittest.TestCase):
    def start(self, metricas):
        painel = Painel(f"[NIMBRA]\nPorta=0\nMetricas={metricas}\n")
        self.addCleanup(painel.close)
        painel.start()
        return painel

    def wait_metric(self, painel, name, want, at_least=False):
        deadline = time.monotonic() + PATIENCE
        while True:
            got = samples(get(painel.port, "/metrics")[1]).get(name)
            reached = got is not None and (got >= want if at_least else got == want)
            if reached or time.monotonic() > deadline:
                return self.assertEqual(got if not reached else want, want, name)
            time.sleep(0.05)

    @unittest.skipUnless(shutil.which("promtool"), "promtool (Debian's prometheus) is not installed")
    def test_metrics_pass_promtool(self):
        painel = Painel("[NIMBRA]\nPorta=0\nMetricas=127.0.0.1\nMaxMensagem=1000\n")
        self.addCleanup(painel.close)
        painel.start()

        async def closed_for_its_size():  # so that a labelled close count is in the text too
            async with websockets.connect(painel.url) as a:
                await a.send("x" * 1001)
                await a.wait_closed()

        run(closed_for_its_size())
        self.wait_metric(painel, 'nimbra_painel_closes_total{code="1009"}', 1)
        status, text = get(painel.port, "/metrics")
        self.assertEqual(status, 200)
        check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))

    def test_metrics_move_with_the_clients(self):
        painel = self.start("10.0.0.0/8, 127.0.0.1, ::1")
        self.assertEqual(get(painel.port, "/health"), (200, "serving\n"))
        status, text = get(painel.port, "/metrics")
        self.assertEqual(status, 200)
        before = samples(text)
        self.assertEqual(before['nimbra_painel_connections{state="websocket"}'], 0)
        self.assertEqual(before["nimbra_painel_messages_relayed_total"], 0)
        self.assertIn("process_start_time_seconds", before)

        async def scenario():
            a = await websockets.connect(painel.url)
            b = await websockets.connect(painel.url)
            self.wait_metric(painel, 'nimbra_painel_connections{state="websocket"}', 2)
            await a.send("A01")
            await a.send("A02")
            self.assertEqual([await b.recv(), await b.recv()], ["A01", "A02"])
            self.wait_metric(painel, "nimbra_painel_messages_relayed_total", 2)
            self.wait_metric(painel, "nimbra_painel_deliveries_total", 4)
            await b.close()
            self.wait_metric(painel, 'nimbra_painel_connections{state="websocket"}', 1)
            await a.close()

        run(scenario())
        after = samples(get(painel.port, "/metrics")[1])
        self.assertGreater(after["nimbra_painel_received_bytes_total"], before["nimbra_painel_received_bytes_total"])
        self.assertEqual(after["nimbra_painel_relayed_bytes_total"], 4 * 5)  # 2-byte head + 3 bytes, twice each
        # Scrapes are never message lines nor panels.
        self.assertEqual([l for l in painel.lines if l.startswith(">")], [">127.0.0.1:A01", ">127.0.0.1:A02"])
        self.assertEqual(after['nimbra_painel_connections{state="websocket"}'], 0)

    def test_connections_by_state_accepted_connections_and_the_version(self):
        painel = self.start("127.0.0.1")
        # The scrape's own connection is open, not upgraded, and accepted when it is read.
        before = samples(get(painel.port, "/metrics")[1])
        self.assertEqual(before['nimbra_painel_connections{state="http"}'], 1)
        self.assertEqual(before["nimbra_painel_connections_accepted_total"], 1)
        self.assertEqual(before[f'nimbra_painel_build_info{{version="{project_version()}"}}'], 1)

        idle = socket.create_connection(("127.0.0.1", painel.port))  # connected, no request yet
        self.addCleanup(idle.close)

        async def scenario():
            async with websockets.connect(painel.url):
                self.wait_metric(painel, 'nimbra_painel_connections{state="http"}', 2)
                self.wait_metric(painel, 'nimbra_painel_connections{state="websocket"}', 1)
            idle.close()
            self.wait_metric(painel, 'nimbra_painel_connections{state="http"}', 1)
            self.wait_metric(painel, 'nimbra_painel_connections{state="websocket"}', 0)

        run(scenario())
        # Every connection so far, this scrape's included, and none twice: as many as the log's
        # "#Conectado" lines once they are all written.
        accepted = int(samples(get(painel.port, "/metrics")[1])["nimbra_painel_connections_accepted_total"])
        painel.await_count("#Conectado: ", accepted)
        self.assertEqual(painel.lines.count("#Conectado: 127.0.0.1"), accepted)

    def test_log_lines_let_go_are_counted(self):
        painel = Painel("[NIMBRA]\nPorta=0\nMetricas=127.0.0.1\nMaxLog=1\n")
        self.addCleanup(painel.close)
        painel.start()

        def scrape_when_quiet(connections):
            # Once every earlier connection's pair is written, the log has had the lines printed
            # so far and the scrape's own "#Conectado", and it keeps one: all printed are gone.
            painel.await_count("#Desconectado: ", connections)
            printed = len(painel.lines)
            self.assertEqual(samples(get(painel.port, "/metrics")[1])["nimbra_painel_log_lines_dropped_total"],
                             printed)

        scrape_when_quiet(0)

        async def station():
            async with websockets.connect(painel.url) as a:
                for call in ("A01", "A02", "A03"):
                    await a.send(call)
                    self.assertEqual(await a.recv(), call)

        run(station())
        scrape_when_quiet(2)

    def test_a_client_that_does_not_read_is_counted_as_dropped(self):
        painel = Painel("[NIMBRA]\nPorta=0\nMetricas=127.0.0.1\nMaxFila=65536\n")
        self.addCleanup(painel.close)
        painel.start()
        stuck = socket.create_connection(("127.0.0.1", painel.port))
        self.addCleanup(stuck.close)
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                      b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        self.wait_metric(painel, 'nimbra_painel_connections{state="websocket"}', 1)

        async def flood():
            async with websockets.connect(painel.url, max_queue=None) as station:
                for _ in range(300):
                    await station.send("x" * 60000)
                    await station.recv()

        run(flood())
        self.wait_metric(painel, "nimbra_painel_dropped_clients_total", 1)
        self.wait_metric(painel, 'nimbra_painel_connections{state="websocket"}', 0)

    def test_clients_not_on_the_list_get_the_usual_404(self):
        painel = self.start("10.0.0.0/8")
        self.assertEqual(get(painel.port, "/metrics")[0], 404)
        self.assertEqual(get(painel.port, "/health")[0], 404)
        self.assertEqual(get(painel.port, "/")[0], 200)

    def test_off_by_default_the_paths_are_plain_404(self):
        painel = Painel()
        self.addCleanup(painel.close)
        painel.start()
        self.assertEqual(get(painel.port, "/metrics"), (404, ""))
        self.assertEqual(get(painel.port, "/health"), (404, ""))

    def test_bad_settings_are_refused_naming_key_and_value(self):
        for ini, words in [("Metricas=127.0.0.1, 10.0.0.0/33", ["Metricas", "10.0.0.0/33"]),
                           ("Metricas=localhost", ["Metricas", "localhost"]),
                           ("Historico=-1", ["Historico", "-1"]),
                           ("Ping=10s", ["Ping", "10s"])]:
            with self.subTest(ini):
                painel = Painel(f"[NIMBRA]\nPorta=0\n{ini}\n")
                self.addCleanup(painel.close)
                code, err = painel.finish()
                self.assertEqual(code, 1)
                for word in words:
                    self.assertIn(word, err)


class History(unittest.TestCase):
    def start(self, historico):
        painel = Painel(f"[NIMBRA]\nPorta=0\nHistorico={historico}\n")
        self.addCleanup(painel.close)
        painel.start()
        return painel

    def test_a_joining_panel_gets_the_last_calls_in_order_then_new_ones(self):
        painel = self.start(historico=3)

        async def scenario():
            async with websockets.connect(painel.url) as station:
                for call in ["A01", "A02", "A03", "A04"]:
                    await station.send(call)
                    self.assertEqual(await station.recv(), call)
                async with websockets.connect(painel.url) as panel:
                    self.assertEqual([await panel.recv() for _ in range(3)], ["A02", "A03", "A04"])
                    await station.send("A05")
                    self.assertEqual(await panel.recv(), "A05")

        run(scenario())

    def test_off_a_joining_panel_gets_nothing_old(self):
        painel = self.start(historico=0)

        async def scenario():
            async with websockets.connect(painel.url) as station:
                await station.send("A01")
                self.assertEqual(await station.recv(), "A01")
                async with websockets.connect(painel.url) as panel:
                    await station.send("A02")
                    self.assertEqual(await panel.recv(), "A02")

        run(scenario())


class MessageLimit(unittest.TestCase):
    def test_max_mensagem_from_the_settings_closes_with_1009_past_it(self):
        painel = Painel("[NIMBRA]\nPorta=0\nMaxMensagem=1000\nMetricas=127.0.0.1\n")
        self.addCleanup(painel.close)
        painel.start()

        async def send(message):
            """The echo of `message`, or the close code it got."""
            async with websockets.connect(painel.url) as a:
                await a.send(message)
                try:
                    return await a.recv()
                except websockets.exceptions.ConnectionClosed as e:
                    return e.rcvd.code if e.rcvd else None

        # A message is limited as a whole, not frame by frame.
        for name, message, want in [("at the limit", "x" * 1000, "x" * 1000),
                                    ("at the limit in fragments", ["x" * 600, "x" * 400], "x" * 1000),
                                    ("one byte over", "x" * 1001, 1009),
                                    ("one byte over in fragments", ["x" * 600, "x" * 401], 1009)]:
            with self.subTest(name):
                self.assertEqual(run(send(message)), want)
        self.assertEqual(samples(get(painel.port, "/metrics")[1])['nimbra_painel_closes_total{code="1009"}'], 2)


class Pings(unittest.TestCase):
    def test_pings_every_interval_a_silent_peer_closed_after_two_and_a_live_one_kept(self):
        # Pings every 2 s (3 under a sanitizer): a live client's pong has that long to arrive.
        interval = 3 if SANITIZED else 2
        painel = Painel(f"[NIMBRA]\nPorta=0\nPing={interval}\nMetricas=127.0.0.1\n")
        self.addCleanup(painel.close)
        painel.start()
        dead = socket.create_connection(("127.0.0.1", painel.port), timeout=PATIENCE)
        self.addCleanup(dead.close)
        dead.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        silent_since = time.monotonic()

        def close_received():
            """Reads what the server sends the silent peer, answering nothing, up to its close:
            the close code and how long the peer had been silent then."""
            received = b""
            while b"\r\n\r\n" not in received:
                received += dead.recv(4096)
            frames = received.split(b"\r\n\r\n", 1)[1]
            while True:
                while len(frames) < 2 or len(frames) < 2 + (frames[1] & 0x7F):
                    chunk = dead.recv(4096)
                    if not chunk:
                        return None, time.monotonic() - silent_since
                    frames += chunk
                opcode, length = frames[0] & 0x0F, frames[1] & 0x7F
                if opcode == 0x8:
                    return int.from_bytes(frames[2:4], "big"), time.monotonic() - silent_since
                frames = frames[2 + length:]

        pings = asyncio.Queue()  # when each ping reached the live client

        class CountingPongs(websockets.WebSocketClientProtocol):
            async def pong(self, data=b""):
                await super().pong(data)
                pings.put_nowait(time.monotonic())

        async def scenario():
            # websockets answers pings by itself; it never sends a message here.
            async with websockets.connect(painel.url, ping_interval=None, create_protocol=CountingPongs) as live:
                # In a thread: the event loop must stay free to answer the server's pings.
                silent = asyncio.create_task(asyncio.to_thread(close_received))
                # Four pings answered: longer than twice the interval, so a live client is kept
                # past the point where a silent one is closed.
                times = [await asyncio.wait_for(pings.get(), 3 * interval) for _ in range(4)]
                gaps = [round(b - a, 2) for a, b in zip(times, times[1:])]
                # About one interval apart: a timer is never early, and a busy machine makes it late
                # by far less than half an interval.
                self.assertTrue(all(0.9 * interval <= gap <= 1.5 * interval for gap in gaps),
                                f"pings {gaps} s apart, not every {interval} s")
                code, silent_for = await silent
                self.assertEqual(code, 1001)
                self.assertTrue(1.9 * interval <= silent_for <= 2.5 * interval,
                                f"closed after {silent_for:.2f} s of silence, not about 2 x {interval} s")
                await asyncio.to_thread(painel.await_count, "#Desconectado: ", 1)
                await live.send("still here")
                self.assertEqual(await received(live, "the live client's own message"), "still here")
                self.assertEqual(sum(l.startswith("#Desconectado: ") for l in painel.lines), 1)

        run(scenario())
        self.assertEqual(samples(get(painel.port, "/metrics")[1])['nimbra_painel_closes_total{code="1001"}'], 1)

