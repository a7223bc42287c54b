"""Several servers relaying through a real Redis (Debian's redis-server, started here on a free
port without persistence): one order everywhere, every message logged on every server with its
sender, and Redis lost and found again without a panel going dark."""

import asyncio
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import websockets

from painel import PATIENCE, Painel, Redis, free_port
from painel import received, run as painel_run
from test_operations import get, samples
from test_tls import make_certificate

UP = "#Redis conectado: "
DOWN = "#Redis desconectado: "
# What a server sends, as README's "Several servers" grants its ACL user.
ACL_COMMANDS = ["+xadd", "+xread", "+xrevrange", "+ping", "+auth", "+select", "+pubsub", "+role", "+time"]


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

    def test_redis_stopped_then_started_each_server_alone_then_the_outages_calls_reach_the_other(self):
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
            # What each server kept for Redis reaches the other, late, once; then one relay again.
            self.assertEqual(await cb.recv(), "ilha A")
            self.assertEqual(await ca.recv(), "ilha B")
            await ca.send("depois")
            self.assertEqual(await cb.recv(), "depois")
            self.assertEqual(await ca.recv(), "depois")
            await cb.send("de volta")
            self.assertEqual([await ca.recv(), await cb.recv()], ["de volta", "de volta"])

        run(scenario())
        for server, island, other in ((a, "ilha A", "ilha B"), (b, "ilha B", "ilha A")):
            # A client may get a message before its server's log line has been read.
            server.await_count(">", 5)
            self.assertEqual(sum(l.startswith(DOWN) for l in server.lines), 1, server.lines)
            self.assertEqual(sum(l.startswith(UP) for l in server.lines), 2, server.lines)
            down = next(l for l in server.lines if l.startswith(DOWN))
            self.assertTrue(down.startswith(f"{DOWN}127.0.0.1:{redis.port} ("), down)
            messages = [l for l in server.lines if l.startswith(">")]
            self.assertEqual(messages, [">127.0.0.1:" + t for t in ("antes", island, other, "depois", "de volta")])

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
        # Something in the stream that no server wrote: counted, never relayed.
        subprocess.run(["redis-cli", "-p", str(redis.port), "XADD", "nimbra-painel", "*", "m", "ruído"], check=True,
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
            ("Redis=rediss://", "'rediss://'"),
            ("Redis=redis-sentinel://127.0.0.1:26379", "'redis-sentinel://127.0.0.1:26379'"),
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

    def test_a_restarted_server_shows_the_current_call_at_once(self):
        redis = self.redis()
        a, b = (self.painel(redis.url, "Historico=1\n") for _ in range(2))
        for server in (a, b):
            server.await_count(UP, 1)

        async def calls():
            async with websockets.connect(a.url) as station, websockets.connect(b.url) as panel:
                for call in ("C1", "C2"):
                    await station.send(call)
                    self.assertEqual(await panel.recv(), call)

        run(calls())
        self.assertEqual(b.stop(), 0)
        restarted = self.painel(redis.url, "Historico=1\n")
        restarted.await_count(UP, 1)

        async def panel_joins():
            async with websockets.connect(restarted.url) as panel:
                self.assertEqual(await asyncio.wait_for(panel.recv(), 2), "C2")

        run(panel_joins())

    def test_a_history_longer_than_a_page_of_the_stream_is_seeded_whole_and_in_order(self):
        # Another server's calls, one entry each, appended straight to Redis: a starting server
        # reads its history in pages of 1024 entries.
        redis = self.redis()
        commands = "".join(f'XADD nimbra-painel * m "NP1 00000000000000aa {i} 10.0.0.9\\nC{i}"\n'
                           for i in range(1, 1501))
        subprocess.run(["redis-cli", "-p", str(redis.port)], input=commands, capture_output=True, text=True,
                       check=True, timeout=PATIENCE)
        self.assertEqual(redis_cli(redis.port, "XLEN", "nimbra-painel"), ["1500"])
        server = self.painel(redis.url, "Historico=1200\n")
        server.await_count(UP, 1)

        async def panel_joins():
            async with websockets.connect(server.url) as panel:
                return [await asyncio.wait_for(panel.recv(), PATIENCE) for _ in range(1200)]

        self.assertEqual(run(panel_joins()), [f"C{i}" for i in range(301, 1501)])

    def test_a_server_of_the_previous_version_on_the_channel_is_named_in_the_log(self):
        redis = self.redis()
        # What a server of the previous version does: it subscribes to the channel of that name.
        older = subprocess.Popen(["redis-cli", "-p", str(redis.port), "SUBSCRIBE", "nimbra-painel"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(older.wait)
        self.addCleanup(older.kill)
        until(lambda: subprocess.run(["redis-cli", "-p", str(redis.port), "PUBSUB", "NUMSUB", "nimbra-painel"],
                                     capture_output=True, text=True).stdout.split()[-1:], ["1"])
        painel = self.painel(redis.url)
        painel.await_count('#Redis: 1 servidor(es) de versão anterior no canal "nimbra-painel"', 1)
        older.kill()
        painel.await_count("#Redis: nenhum servidor de versão anterior", 1)

    def test_tls_with_the_certificate_verified_and_an_acl_user(self):
        folder = tempfile.mkdtemp(prefix="painel-redis-tls-")
        self.addCleanup(shutil.rmtree, folder, True)
        make_certificate(folder, "redis")
        port = free_port()
        proc = subprocess.Popen([Redis.SERVER, "--port", "0", "--tls-port", str(port), "--bind", "127.0.0.1", "127.0.0.2",
                                 "--tls-cert-file", "redis.crt", "--tls-key-file", "redis.key",
                                 "--tls-ca-cert-file", "redis.crt", "--tls-auth-clients", "no",
                                 "--save", "", "--appendonly", "no", "--dir", folder, "--logfile", "",
                                 "--user", "painel", "on", ">s3nh4", "~nimbra-painel", *ACL_COMMANDS],
                                cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        ca = os.path.join(folder, "redis.crt")
        url = f"rediss://painel:s3nh4@127.0.0.1:{port}"
        a, b = (self.painel(url, f"RedisCA={ca}\n") for _ in range(2))
        for server in (a, b):
            server.await_count(UP, 1)

        async def across():
            async with websockets.connect(a.url) as ca_, websockets.connect(b.url) as cb:
                await ca_.send("por TLS")
                self.assertEqual(await cb.recv(), "por TLS")

        run(across())
        # Redis's certificate is not trusted without its authority, nor under another name.
        for url, extra in ((url, ""), (f"rediss://painel:s3nh4@127.0.0.2:{port}", f"RedisCA={ca}\n")):
            with self.subTest(url=url, extra=extra):
                refused = self.painel(url, extra)
                refused.await_count(DOWN, 1)
                self.assertIn("TLS: ", next(l for l in refused.lines if l.startswith(DOWN)))


class Outage:
    """A station on server A calling ten times a second for ten seconds, a panel on server B; Redis
    fails in the fourth second. The panel gets every call, once, in order, and those of the outage
    within three seconds of Redis answering again. Set self.a and self.b."""

    RATE, SECONDS, OUTAGE_AT = 10, 10, 3.0

    def calls_across(self, outage):
        """Runs the scenario with `outage()` (blocking, returns when Redis answers again) in the
        fourth second; returns the calls sent, those received with when, and when Redis was back."""
        calls = [f'{{"senha":"C{i:03}"}}' for i in range(self.RATE * self.SECONDS)]
        sent_at, received, back = {}, [], []

        async def scenario():
            async with websockets.connect(self.a.url) as station, websockets.connect(self.b.url) as panel:
                async def receive():
                    while len(received) < len(calls):
                        received.append((await panel.recv(), time.monotonic()))

                async def fail_redis():
                    await asyncio.sleep(self.OUTAGE_AT)
                    await asyncio.to_thread(outage)
                    back.append(time.monotonic())

                async def call():
                    start = time.monotonic()
                    for i, text in enumerate(calls):
                        await asyncio.sleep(max(0.0, start + i / self.RATE - time.monotonic()))
                        sent_at[text] = time.monotonic()
                        await station.send(text)

                receiving = asyncio.create_task(receive())
                await asyncio.gather(call(), fail_redis())
                try:
                    await asyncio.wait_for(receiving, 3 + self.SECONDS)
                except asyncio.TimeoutError:
                    pass

        run(scenario())
        return calls, sent_at, received, back[0]

    def assert_every_call_once_in_order_and_in_time(self, outage):
        calls, sent_at, received, back = self.calls_across(outage)
        texts = [text for text, _ in received]
        self.assertEqual(len(texts), len(calls), f"missed: {sorted(set(calls) - set(texts))}")
        self.assertEqual(texts, calls, "each call once, in the station's order")
        late = [(text, round(at - max(sent_at[text], back), 2)) for text, at in received
                if at - max(sent_at[text], back) > 3 and at - sent_at[text] > 3]
        self.assertEqual(late, [], "a call more than 3 s after it was sent and after Redis answered again")


class NoCallLost(Outage, unittest.TestCase):
    def setUp(self):
        self.redis = Redis()
        self.addCleanup(self.redis.close)
        self.a, self.b = (Painel(f"[NIMBRA]\nPorta=0\nRedis={self.redis.url}\n") for _ in range(2))
        for server in (self.a, self.b):
            self.addCleanup(server.close)
            server.start()
            server.await_count(UP, 1)

    def test_redis_restarted(self):
        def restart():
            self.redis.stop()
            time.sleep(2)
            self.redis.start()

        self.assert_every_call_once_in_order_and_in_time(restart)

    def test_redis_frozen_then_thawed(self):
        def freeze():
            self.redis.proc.send_signal(signal.SIGSTOP)
            time.sleep(4)
            self.redis.proc.send_signal(signal.SIGCONT)

        self.addCleanup(lambda: self.redis.proc.send_signal(signal.SIGCONT))
        self.assert_every_call_once_in_order_and_in_time(freeze)


def redis_cli(port, *args):
    """One command to the Redis (or sentinel) on `port`; its answer's lines."""
    return subprocess.run(["redis-cli", "-p", str(port), *args], capture_output=True, text=True,
                          timeout=PATIENCE).stdout.split()


class Failover:
    """Debian's redis-server as master and replica, and three redis-sentinel watching them (quorum
    2, the master taken as down after 1 s), all on loopback ports of their own."""

    NAME = "painel"

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="painel-sentinel-")
        self.procs = []
        self.master, self.replica = free_port(), free_port()
        self.master_proc = self._redis(self.master)
        self._redis(self.replica, "--replicaof", "127.0.0.1", str(self.master))
        self.sentinels = [free_port() for _ in range(3)]
        for port in self.sentinels:
            conf = os.path.join(self.dir, f"sentinel-{port}.conf")
            with open(conf, "w") as f:
                f.write(f"port {port}\nbind 127.0.0.1\ndir {self.dir}\n"
                        f"sentinel monitor {self.NAME} 127.0.0.1 {self.master} 2\n"
                        f"sentinel down-after-milliseconds {self.NAME} 1000\n"
                        f"sentinel failover-timeout {self.NAME} 5000\n")
            self.procs.append(subprocess.Popen([shutil.which("redis-sentinel") or "/usr/bin/redis-sentinel", conf],
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        # Ready once every sentinel knows the replica and the two other sentinels.
        self.wait(lambda: all(self._knows(port) for port in self.sentinels), "the sentinels did not find each other")

    def _redis(self, port, *args):
        proc = subprocess.Popen([Redis.SERVER, "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                                 "--appendonly", "no", "--dir", self.dir, "--logfile", "", *args],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        self.wait(lambda: redis_cli(port, "PING") == ["PONG"], f"redis-server on {port} did not answer")
        return proc

    def _knows(self, port):
        try:
            lines = redis_cli(port, "SENTINEL", "master", self.NAME)
            fields = dict(zip(lines[::2], lines[1::2]))
            return fields.get("num-slaves") == "1" and fields.get("num-other-sentinels") == "2"
        except (subprocess.TimeoutExpired, OSError):
            return False

    @staticmethod
    def wait(predicate, what):
        deadline = time.monotonic() + PATIENCE
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError(what)
            time.sleep(0.1)

    @property
    def url(self):
        return "redis-sentinel://" + ",".join(f"127.0.0.1:{p}" for p in self.sentinels) + f"/{self.NAME}"

    def kill_master(self):
        """Kills the master; returns once a sentinel names the replica as master and it takes writes."""
        self.master_proc.kill()
        self.master_proc.wait()
        self.wait(lambda: redis_cli(self.sentinels[0], "SENTINEL", "get-master-addr-by-name", self.NAME)[-1:]
                  == [str(self.replica)], "no failover")
        self.wait(lambda: redis_cli(self.replica, "ROLE")[:1] == ["master"], "the replica was not promoted")

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class NoCallLostBehindSentinel(Outage, unittest.TestCase):
    """The same station and panel, Redis behind Sentinel, its master killed in the fourth second."""

    def setUp(self):
        self.failover = Failover()
        self.addCleanup(self.failover.close)
        self.a, self.b = (Painel(f"[NIMBRA]\nPorta=0\nRedis={self.failover.url}\n") for _ in range(2))
        for server in (self.a, self.b):
            self.addCleanup(server.close)
            server.start()
            server.await_count(UP, 1)

    def test_master_killed(self):
        self.assert_every_call_once_in_order_and_in_time(self.failover.kill_master)
        for server in (self.a, self.b):
            self.assertIn(f"{UP}127.0.0.1:{self.failover.replica}", server.lines)


if __name__ == "__main__":
    unittest.main()
