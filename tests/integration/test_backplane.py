"""Several servers relaying through a real Redis (Debian's redis-server, started here on a free
port without persistence): one order everywhere, every message logged on every server with its
sender, and Redis lost and found again without a panel going dark."""

import asyncio
import signal
import subprocess
import time
import unittest

import websockets

from painel import PATIENCE, Painel, Redis, free_port
from painel import received, run as painel_run
from test_operations import get, samples

UP = "#Redis conectado: "
DOWN = "#Redis desconectado: "


def run(coroutine):
    return painel_run(coroutine, PATIENCE * 2)


def until(read, expected):
    """Reads until `read()` gives `expected` (bounded only to fail); returns the last reading."""
    deadline = time.monotonic() + PATIENCE
    while True:
        value = read()
        if value == expected or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


class Backplane(unittest.TestCase):
    def redis(self, **kwargs):
        redis = Redis(**kwargs)
        self.addCleanup(redis.close)
        return redis

    def painel(self, url, extra=""):
        painel = Painel(f"[NIMBRA]\nPorta=0\nRedis={url}\n{extra}")
        self.addCleanup(painel.close)
        painel.start()
        return painel

    def servers(self, redis, n):
        servers = [self.painel(redis.url) for _ in range(n)]
        for server in servers:
            server.await_count(UP, 1)
        return servers

    def test_two_and_three_servers_one_order_everywhere_and_every_message_logged_everywhere(self):
        for n in (2, 3):
            with self.subTest(servers=n):
                redis = self.redis()
                servers = self.servers(redis, n)
                # IPv4 and IPv6 clients, so that the sender's address in the log tells them apart.
                hosts = ["127.0.0.1", "[::1]"]

                async def scenario():
                    clients = []
                    for i, server in enumerate(servers):
                        for _ in range(2):
                            url = f"ws://{hosts[i % 2]}:{server.port}/"
                            clients.append((i, await websockets.connect(url, max_queue=None)))
                    sent = {}  # text: index of the sending client's server

                    async def send_burst(number, server, client):
                        for k in range(25):
                            text = f'{{"tipo":"chamada","senha":"S{number}-{k}","guiche":"ç{k}"}}'
                            sent[text] = server
                            await client.send(text)

                    await asyncio.gather(*(send_burst(c, i, client) for c, (i, client) in enumerate(clients)))
                    received = []
                    for _, client in clients:
                        received.append([await client.recv() for _ in range(len(sent))])
                    for _, client in clients:
                        await client.close()
                    return sent, received

                sent, received = run(scenario())
                self.assertEqual(sorted(received[0]), sorted(sent), "each message once")
                for order in received[1:]:
                    self.assertEqual(order, received[0], "the same order for every client")
                # Every server's log holds every message, with the address its sender had on its
                # own server, in the order its clients got them.
                address = [next(l.split(": ", 1)[1] for l in server.lines if l.startswith("#Conectado: "))
                           for server in servers]
                self.assertEqual(address[0], "127.0.0.1")
                self.assertNotEqual(address[1], "127.0.0.1")
                expected = [f">{address[sent[text]]}:{text}" for text in received[0]]
                for server in servers:
                    server.await_count(">", len(sent))
                    self.assertEqual([l for l in server.lines if l.startswith(">")], expected)
                for server in servers:
                    self.assertEqual(server.stop(), 0)

    def test_redis_stopped_then_started_islands_then_one_relay_again(self):
        redis = self.redis()
        a, b = self.servers(redis, 2)

        async def scenario():
            ca = await websockets.connect(a.url)
            cb = await websockets.connect(b.url)
            await ca.send("antes")
            self.assertEqual([await ca.recv(), await cb.recv()], ["antes", "antes"])

            redis.stop()
            a.await_count(DOWN, 1)
            b.await_count(DOWN, 1)
            # Each server serves its own clients at once.
            await ca.send("ilha A")
            self.assertEqual(await ca.recv(), "ilha A")
            await cb.send("ilha B")
            self.assertEqual(await cb.recv(), "ilha B")

            redis.start()
            a.await_count(UP, 2)
            b.await_count(UP, 2)
            # Relaying across resumes by itself, and nothing of the outage is replayed.
            await ca.send("depois")
            self.assertEqual(await cb.recv(), "depois")
            self.assertEqual(await ca.recv(), "depois")
            await cb.send("de volta")
            self.assertEqual([await ca.recv(), await cb.recv()], ["de volta", "de volta"])

        run(scenario())
        for server, island in ((a, "ilha A"), (b, "ilha B")):
            # A client may get a message before its server's log line has been read.
            server.await_count(">", 4)
            self.assertEqual(sum(l.startswith(DOWN) for l in server.lines), 1, server.lines)
            self.assertEqual(sum(l.startswith(UP) for l in server.lines), 2, server.lines)
            down = next(l for l in server.lines if l.startswith(DOWN))
            self.assertTrue(down.startswith(f"{DOWN}127.0.0.1:{redis.port} ("), down)
            messages = [l for l in server.lines if l.startswith(">")]
            self.assertEqual(messages, [">127.0.0.1:" + t for t in ("antes", island, "depois", "de volta")])

    def test_a_message_from_the_channel_over_this_servers_max_mensagem_reaches_none_of_its_clients(self):
        redis = self.redis()
        roomy = self.painel(redis.url)
        strict = self.painel(redis.url, "MaxMensagem=1000\nMetricas=127.0.0.1\n")
        for server in (roomy, strict):
            server.await_count(UP, 1)

        async def scenario():
            async with websockets.connect(roomy.url) as station, websockets.connect(strict.url) as panel:
                for call in ("x" * 1001, "y" * 1000):
                    await station.send(call)
                    self.assertEqual(await received(station, f"the station's own {len(call)} bytes"), call)
                # The next thing the strict server's panel hears is the call within its limit.
                self.assertEqual(await received(panel, "the call of 1000 bytes"), "y" * 1000)

        run(scenario())
        refused = until(lambda: samples(get(strict.port, "/metrics")[1])["nimbra_painel_backplane_refused_total"], 1)
        self.assertEqual(refused, 1)

    def test_health_and_metrics_say_whether_the_backplane_is_connected(self):
        redis = self.redis()
        painel = self.painel(redis.url, "Metricas=127.0.0.1\n")
        painel.await_count(UP, 1)

        def state():
            status, health = get(painel.port, "/health")
            self.assertEqual(status, 200)
            metrics = samples(get(painel.port, "/metrics")[1])
            return (health, metrics["nimbra_painel_backplane_up"],
                    metrics["nimbra_painel_backplane_reconnects_total"])

        self.assertEqual(state(), ("serving\nbackplane connected\n", 1, 0))
        # Something on the channel that no server published: counted, never relayed.
        subprocess.run(["redis-cli", "-p", str(redis.port), "PUBLISH", "nimbra-painel", "ruído"], check=True,
                       capture_output=True, timeout=PATIENCE)
        self.assertEqual(until(lambda: samples(get(painel.port, "/metrics")[1])["nimbra_painel_backplane_refused_total"], 1), 1)
        redis.stop()
        painel.await_count(DOWN, 1)
        # The state changes before the line is written: read right after it, it is already there.
        self.assertEqual(state(), ("serving\nbackplane disconnected\n", 0, 0))
        redis.start()
        painel.await_count(UP, 2)
        self.assertEqual(until(state, ("serving\nbackplane connected\n", 1, 1)), ("serving\nbackplane connected\n", 1, 1))

    def test_a_frozen_redis_is_taken_as_down_within_seconds_and_no_call_waits_for_it(self):
        redis = self.redis()
        painel = self.painel(redis.url, "Metricas=127.0.0.1\n")
        painel.await_count(UP, 1)

        def health():
            return get(painel.port, "/health")[1], samples(get(painel.port, "/metrics")[1])["nimbra_painel_backplane_up"]

        calls = [f'{{"senha":"C{i:02}","guiche":"{i % 4}"}}' for i in range(20)]

        async def scenario():
            async with websockets.connect(painel.url) as station, websockets.connect(painel.url) as panel:
                # Stopped, not ended: its connections stay open, and what is sent to it is read by
                # nobody.
                redis.proc.send_signal(signal.SIGSTOP)
                self.addCleanup(redis.proc.send_signal, signal.SIGCONT)
                for call in calls:
                    await station.send(call)
                self.assertEqual([await panel.recv() for _ in calls], calls)

                redis.proc.send_signal(signal.SIGCONT)
                await asyncio.to_thread(painel.await_count, UP, 2)
                await station.send("de volta")
                self.assertEqual(await panel.recv(), "de volta")

        started = time.monotonic()
        run(scenario())
        down = [l for l in painel.lines if l.startswith(DOWN)]
        self.assertEqual(down, [f"{DOWN}127.0.0.1:{redis.port} (sem resposta em 3000 ms)"])
        self.assertLess(time.monotonic() - started, PATIENCE)
        self.assertEqual(until(health, ("serving\nbackplane connected\n", 1)), ("serving\nbackplane connected\n", 1))
        painel.await_count(">", len(calls) + 1)
        self.assertEqual([l for l in painel.lines if l.startswith(">")],
                         [">127.0.0.1:" + c for c in calls + ["de volta"]])

    def test_two_installations_on_one_redis_never_see_each_others_calls(self):
        redis = self.redis()
        pairs = [[self.painel(redis.url, f"RedisCanal={canal}\n") for _ in range(2)] for canal in ("clinica-a", "clinica-b")]
        for server in pairs[0] + pairs[1]:
            server.await_count(UP, 1)

        async def scenario():
            clients = [[await websockets.connect(server.url) for server in pair] for pair in pairs]
            for (first, second), call in zip(clients, ("A01", "B01")):
                await first.send(call)
                self.assertEqual([await first.recv(), await second.recv()], [call, call])
            # Had A01 crossed over, B's clients would have had it before B01.
            for client in clients[0] + clients[1]:
                await client.close()

        run(scenario())
        for pair, call in zip(pairs, ("A01", "B01")):
            for server in pair:
                server.await_count(">", 1)
                self.assertEqual([l for l in server.lines if l.startswith(">")], [">127.0.0.1:" + call])

    def test_redis_unreachable_at_start_then_reached(self):
        port = free_port()
        a = self.painel(f"redis://127.0.0.1:{port}")
        a.await_count(DOWN, 1)
        self.assertIn(f"{DOWN}127.0.0.1:{port} (Connection refused)", a.lines)

        async def local_relay(text):
            async with websockets.connect(a.url) as c1, websockets.connect(a.url) as c2:
                await c1.send(text)
                self.assertEqual([await c1.recv(), await c2.recv()], [text, text])

        run(local_relay("sem redis"))
        redis = self.redis(port=port)
        a.await_count(UP, 1)
        b = self.painel(redis.url)
        b.await_count(UP, 1)

        async def across():
            async with websockets.connect(a.url) as ca, websockets.connect(b.url) as cb:
                await cb.send("com redis")
                self.assertEqual(await ca.recv(), "com redis")

        run(across())
        self.assertEqual(sum(l.startswith(DOWN) for l in a.lines), 1, "one line for the outage, not one per retry")

    def test_password(self):
        redis = self.redis(password="s3nh@:forte")
        wrong = self.painel(f"redis://:errada@127.0.0.1:{redis.port}")
        wrong.await_count(DOWN, 1)
        self.assertIn("WRONGPASS", next(l for l in wrong.lines if l.startswith(DOWN)))
        self.assertNotIn("errada", "\n".join(wrong.lines))
        # Percent-encoded, with the default user named or not.
        for url in (f"redis://:s3nh%40%3Aforte@127.0.0.1:{redis.port}/0",
                    f"redis://default:s3nh%40%3Aforte@127.0.0.1:{redis.port}"):
            with self.subTest(url=url):
                self.painel(url).await_count(UP, 1)

        async def local_relay():
            async with websockets.connect(wrong.url) as c:
                await c.send("sozinho")
                self.assertEqual(await c.recv(), "sozinho")

        run(local_relay())

    def test_bad_settings_are_refused_at_start_naming_key_and_value(self):
        cases = [
            ("Redis=localhost:6379", "'localhost:6379'"),
            ("Redis=redis://", "'redis://'"),
            ("Redis=redis://127.0.0.1:99999", "'redis://127.0.0.1:99999'"),
            ("Redis=redis://127.0.0.1:porta", "'redis://127.0.0.1:porta'"),
            ("Redis=redis://127.0.0.1/zero", "'redis://127.0.0.1/zero'"),
            ("Redis=rediss://127.0.0.1", "'rediss://127.0.0.1'"),
            ("Redis=redis://:segredo@127.0.0.1:0", "'redis://:***@127.0.0.1:0'"),
            ("Redis=redis://127.0.0.1\nRedisCanal=", '"RedisCanal"'),
        ]
        for setting, value in cases:
            with self.subTest(setting=setting):
                painel = Painel(f"[NIMBRA]\nPorta=0\n{setting}\n")
                self.addCleanup(painel.close)
                code, err = painel.finish()
                self.assertEqual(code, 1)
                self.assertIn(value, err)
                self.assertIn('"Redis', err)
                self.assertNotIn("segredo", err)

    def test_one_server_stopped_while_the_others_run_sigterm_closes_its_clients_with_1001(self):
        redis = self.redis()
        a, b, c = self.servers(redis, 3)

        async def scenario():
            ca, cb = await websockets.connect(a.url), await websockets.connect(b.url)
            cc = [await websockets.connect(c.url) for _ in range(2)]
            c.await_count("#Conectado: ", 2)
            await cc[0].send("último de C")
            for client in (ca, cb, *cc):
                self.assertEqual(await client.recv(), "último de C")

            c.proc.send_signal(signal.SIGTERM)
            for client in cc:
                await client.wait_closed()
                self.assertEqual(client.close_code, 1001)
            await ca.send("A e B seguem")
            self.assertEqual([await ca.recv(), await cb.recv()], ["A e B seguem"] * 2)

        run(scenario())
        self.assertEqual(c.stop(), 0)
        self.assertEqual(c.lines[-3:], ["#Desconectado: 127.0.0.1"] * 2 + ["#Servidor parado"])
        self.assertFalse(any(l.startswith(DOWN) for l in c.lines), "a stop is no outage")
        self.assertFalse(any(l.startswith(DOWN) for l in a.lines + b.lines))

    def test_a_panel_joining_either_server_gets_the_same_last_calls(self):
        redis = self.redis()
        a, b = (self.painel(redis.url, "Historico=2\n") for _ in range(2))
        for server in (a, b):
            server.await_count(UP, 1)

        async def scenario():
            async with websockets.connect(a.url) as station_a, websockets.connect(b.url) as station_b:
                for station, call in [(station_a, "A01"), (station_b, "B01"), (station_a, "A02")]:
                    await station.send(call)
                    await station_a.recv()
                    await station_b.recv()
            for server in (a, b):
                async with websockets.connect(server.url) as panel:
                    self.assertEqual([await panel.recv(), await panel.recv()], ["B01", "A02"])

        run(scenario())


if __name__ == "__main__":
    unittest.main()
