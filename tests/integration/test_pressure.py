"""The server under pressure, as its users meet it: a station that floods, stations that call at a
steady pace, panels that keep up, panels that stall, panels that come and go, and a stop in the
middle of it all. Then the limits that keep one client from costing the others: the history's
budget, the listen backlog, the per-client message rate."""

import asyncio
import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

import websockets

from painel import PATIENCE, SANITIZED, Painel, metrics, run
from pressure_clients import Reader, upgraded_socket

CLIENTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pressure_clients.py")

# The bounds the behaviour names; every other wait only bounds a failure.
MAX_GAP = 1.0  # seconds between two messages a panel that keeps up gets while stations send
MAX_STOP = 2.0  # seconds from SIGTERM to the end of the process

MAX_FILA = 2 << 20  # small, so that stalled panels reach it fast
MAX_LOG_BYTES = 4 << 20
TRAFFIC = 20  # seconds of steady calls
STEADY_RATE = 20  # calls a second from each steady station
STEADY = ["S1", "S2"]
STALLED = 3
# Seconds for a joining panel to get its first message: far below the 15 s and more it took while
# one station flooded and reads were not shared out; doubled for the sanitizers' slower server.
JOIN_BOUND = 10.0 if SANITIZED else 5.0
# A room's calls while another room is under pressure: as fast as with nothing there.
ROOM_BOUND = 0.3 if SANITIZED else 0.1
ROOM_CALLS = 400




class QuietPainel(Painel):
    """Keeps the log's event lines only: the message lines of a flood would fill the test's memory.
    Reading them all the same keeps standard output flowing as it does under a journal."""

    def _keeps(self, line):
        return not line.startswith(">")


class Role:
    """One of pressure_clients.py's clients in a process of its own, and what it reports."""

    def __init__(self, *args):
        self.name = " ".join(str(a) for a in args[:1] + args[4:5])
        self.proc = subprocess.Popen([sys.executable, CLIENTS, *map(str, args)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.events = {}
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            event = json.loads(line)
            with self._changed:
                self.events[event["event"]] = event
                self._changed.notify_all()
        with self._changed:
            self.events.setdefault("result", {"error": f"ended with {self.proc.wait()} without a result"})
            self._changed.notify_all()

    def wait(self, event, timeout=PATIENCE):
        """Whether `event` came; gives up early when the client has ended without it."""
        with self._changed:
            self._changed.wait_for(lambda: event in self.events or "result" in self.events, timeout)
            return event in self.events

    def result(self):
        self.wait("result")
        return self.events.get("result", {"error": "no result"})

    def go(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._reader.join(PATIENCE)
        self.proc.stdin.close()
        self.proc.stdout.close()


class Pressure(unittest.TestCase):
    def role(self, *args):
        role = Role(*args)
        self.addCleanup(role.close)
        return role

    # On few workers and on many: the bounds below hold whatever the machine's CPUs.
    def test_fast_and_steady_stations_stalled_and_joining_panels_then_a_stop_on_2_workers(self):
        self.fast_and_steady_stations_stalled_and_joining_panels_then_a_stop(2)

    def test_fast_and_steady_stations_stalled_and_joining_panels_then_a_stop_on_16_workers(self):
        self.fast_and_steady_stations_stalled_and_joining_panels_then_a_stop(16)

    def fast_and_steady_stations_stalled_and_joining_panels_then_a_stop(self, workers):
        painel = QuietPainel(f"[NIMBRA]\nPorta=0\nMaxFila={MAX_FILA}\nMaxLogBytes={MAX_LOG_BYTES}\n"
                             "Metricas=127.0.0.1\n", workers=workers)
        self.addCleanup(painel.close)
        port = painel.start()
        baseline_kib = painel.rss_kib()

        count = TRAFFIC * STEADY_RATE
        keepers = [self.role("reader", painel.url, ",".join(STEADY), count) for _ in range(2)]
        senders = [self.role("steady", painel.url, ",".join(STEADY), count, name, STEADY_RATE) for name in STEADY]
        flooder = self.role("flooder", port, "F")
        readers = keepers + senders  # the steady stations read everything too
        for role in readers + [flooder]:
            self.assertTrue(role.wait("ready"), f"{role.name}: {role.events}")
        for role in senders + [flooder]:
            role.go()

        stalled = []
        self.addCleanup(lambda: [s.close() for s in stalled])
        panels = run(self.stall_and_join(port, painel.url, stalled), TRAFFIC + 3 * PATIENCE)

        # Panels that keep up get every call: they hold the flooder back, not the other way round.
        for role in readers:
            role.wait("steady-done")

        # Stalled panels are dropped once their queue passes MaxFila.
        deadline = time.monotonic() + PATIENCE
        while True:
            try:
                dropped = metrics(port)["nimbra_painel_dropped_clients_total"]
            except subprocess.CalledProcessError as error:
                dropped = f"/metrics not answered: {error}"
            if not isinstance(dropped, str) and dropped >= STALLED or time.monotonic() > deadline:
                break
            time.sleep(0.2)

        # Queues are bounded by MaxFila each, and frames are shared among them, so that the peak
        # stays below the log's budget plus one full queue for each client (the readers, the
        # flooder, the stalled ones, one joining panel) plus 32 MiB for threads, buffers and the
        # allocator. A queue that grew past its limit, or a frame copied for each client, passes it.
        clients = len(readers) + 1 + STALLED + 1
        bound_kib = (MAX_LOG_BYTES + clients * MAX_FILA + (32 << 20)) >> 10
        grown_kib = self.peak_rss_kib(painel) - baseline_kib

        # The stop, while the flooder still floods.
        ended = [role.name for role in readers + [flooder] if "result" in role.events]
        stopping = time.monotonic()
        painel.proc.send_signal(signal.SIGTERM)
        try:
            code = painel.proc.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            code = None
            painel.proc.kill()  # so that the clients end and report
        stop_took = time.monotonic() - stopping
        results = {role.name + f" #{i}": role.result() for i, role in enumerate(readers)}
        flood = flooder.result()

        with self.subTest("readers that keep up get every message in order, never dropped, without gaps"):
            self.assertEqual(ended, [], "closed before the stop")
            for name, result in results.items():
                self.assertNotIn("error", result, name)
                self.assertEqual(result["errors"], [], f"{name}: numbers out of order")
                self.assertTrue(result["steady_done"], f"{name} did not get every steady call: {result}")
                self.assertLess(result["max_gap"], MAX_GAP, f"{name}: {result}")
                self.assertEqual(result["close_code"], 1001, f"{name} was dropped: {result}")
        with self.subTest("the flooder is slowed down, not dropped, and gets the stop's close too"):
            self.assertNotIn("error", flood)
            self.assertEqual(flood["close_code"], 1001, flood)
        with self.subTest("panels that join during the flood are answered at once and keep up"):
            self.assertGreaterEqual(len(panels), 3)
            for panel in panels:
                self.assertIsNone(panel.get("error"), panel)
                self.assertLess(panel["first"], JOIN_BOUND, panel)
                self.assertLess(panel["max_gap"], MAX_GAP, panel)
                self.assertEqual(panel["errors"], [], panel)
        with self.subTest("stalled panels are dropped"):
            # Whether anyone else was is told by each one's close above.
            self.assertIsInstance(dropped, float, dropped)
            self.assertGreaterEqual(dropped, STALLED)
        with self.subTest("resident memory stays within the queues' bounds"):
            if SANITIZED:
                self.skipTest("a sanitizer's allocator keeps freed memory in quarantine")
            self.assertLess(grown_kib, bound_kib)
        with self.subTest("a stop during traffic ends within two seconds, exit code 0"):
            self.assertLess(stop_took, MAX_STOP)
            self.assertEqual(code, 0)
            painel.wait_for(lambda lines: "#Servidor parado" in lines, "the stop's line")

    def test_a_reader_behind_in_one_room_never_slows_another(self):
        """Room /a: a station flooding and panels that stop reading, a new one every 0.4 s, so that
        one of them is always behind while it still has bytes in flight. Room /b: a station
        calling every 10 ms and a panel that reads. Each of /b's calls reaches both of /b's clients
        within ROOM_BOUND of being sent, as it does with nothing in /a."""
        painel = QuietPainel("[NIMBRA]\nPorta=0\nSalas=1\nMetricas=127.0.0.1\n")
        self.addCleanup(painel.close)
        port = painel.start()
        flooder = self.role("flooder", port, "F", "/a")
        self.assertTrue(flooder.wait("ready"), flooder.events)
        stalled = []
        self.addCleanup(lambda: [s.close() for s in stalled])

        async def scenario():
            async with websockets.connect(f"{painel.url}b") as station, \
                    websockets.connect(f"{painel.url}b") as panel:
                sent = {}
                late = {"station": [], "panel": []}

                async def hear(client, name):
                    for n in range(ROOM_CALLS):
                        message = await client.recv()
                        took = time.monotonic() - sent[message]
                        if took > ROOM_BOUND:
                            late[name].append((message, round(took, 3)))

                async def call():
                    for n in range(ROOM_CALLS):
                        sent[f"B{n}"] = time.monotonic()
                        await station.send(f"B{n}")
                        await asyncio.sleep(0.01)

                async def stall():
                    while len(stalled) < ROOM_CALLS // 40:
                        stalled.append(await asyncio.to_thread(upgraded_socket, port, 4096, PATIENCE, "/a"))
                        await asyncio.sleep(0.4)

                flooder.go()
                await asyncio.sleep(0.5)  # the flood under way, a stalled panel behind
                await asyncio.gather(hear(station, "station"), hear(panel, "panel"), call(), stall())
                return late

        late = run(scenario(), 3 * PATIENCE)
        for name, calls in late.items():
            worst = sorted(calls, key=lambda c: -c[1])[:5]
            self.assertEqual(len(calls), 0, f"{name}: {len(calls)} of {ROOM_CALLS} calls of /b later than "
                                            f"{ROOM_BOUND} s; the latest {worst}")

    async def stall_and_join(self, port, url, stalled):
        """During the steady calls: panels that stall (connected, never reading again, with a small
        receive buffer) join a few seconds apart, and panels that keep up join, read a little and
        leave, one after another. Returns what each joining panel saw."""
        start = time.monotonic()
        stall_at = [start + TRAFFIC * (i + 1) / (STALLED + 2) for i in range(STALLED)]
        panels = []
        while time.monotonic() < start + TRAFFIC - 2:
            if stall_at and time.monotonic() >= stall_at[0]:
                stall_at.pop(0)
                try:
                    stalled.append(await asyncio.to_thread(upgraded_socket, port, 4096, PATIENCE))
                except OSError as error:
                    panels.append({"error": f"a stalling panel was not answered: {error!r}"})
            panels.append(await self.join(url))
            await asyncio.sleep(0.5)
        return panels

    @staticmethod
    async def join(url):
        """A panel that joins, reads until it has had three calls of each steady station, and
        leaves."""
        reader = Reader(STEADY, 0, joined_late=True)
        calls = dict.fromkeys(STEADY, 0)
        joining = time.monotonic()
        first = None
        try:
            # Reading all the time, while it leaves too: a panel that stops reading is a stalled one.
            async with websockets.connect(url, max_size=None, max_queue=None, ping_interval=None,
                                          open_timeout=PATIENCE) as panel:
                while min(calls.values()) < 3:
                    message = await asyncio.wait_for(panel.recv(), PATIENCE)
                    first = first or time.monotonic() - joining
                    reader.take(message)
                    sender = message.split(" ", 1)[0]
                    if sender in calls:
                        calls[sender] += 1
        except (OSError, asyncio.TimeoutError, websockets.WebSocketException) as error:
            return {"error": repr(error), "after": time.monotonic() - joining, "received": reader.received}
        return {"first": first, "max_gap": reader.max_gap, "errors": reader.errors, "received": reader.received}

    @staticmethod
    def peak_rss_kib(painel):
        with open(f"/proc/{painel.proc.pid}/status", encoding="ascii") as status:
            return next(int(l.split()[1]) for l in status if l.startswith("VmHWM:"))


class History(unittest.TestCase):
    def test_a_joining_panel_gets_its_handshake_and_the_newest_calls_that_fit(self):
        fila = 1 << 20
        cases = [
            # The frames' own cost, not their payload alone, is what fills a queue: as many of
            # these as half the queue holds at 2 + 6 + 128 bytes each.
            ("ten thousand short calls", 10000, [f"C{n:05}" for n in range(10000)], (fila // 2) // 136),
            # A call that alone takes more than half the queue is not kept at all.
            ("one call over half the queue", 10, ["A01", "B" * (600 << 10)], 1),
        ]
        for name, historico, calls, kept_calls in cases:
            with self.subTest(name):
                painel = Painel(f"[NIMBRA]\nPorta=0\nHistorico={historico}\nMaxFila={fila}\n")
                self.addCleanup(painel.close)
                painel.start()

                async def scenario():
                    async with websockets.connect(painel.url, max_size=None, max_queue=None) as station:
                        for call in calls:
                            await station.send(call)
                        for _ in calls:
                            await station.recv()
                        async with websockets.connect(painel.url, max_size=None) as panel:
                            await station.send("agora")
                            replay = []
                            while (message := await panel.recv()) != "agora":
                                replay.append(message)
                            return replay

                replay = run(scenario())
                self.assertTrue(all(len(m) < fila // 2 for m in replay), "a call over half the queue replayed")
                kept = [c for c in calls if len(c) < fila // 2]
                self.assertEqual(replay, kept[len(kept) - len(replay):], "not the newest calls in order")
                self.assertEqual(len(replay), kept_calls, "not the calls that half of MaxFila holds")

    def test_replays_are_counted_as_deliveries_and_relayed_bytes(self):
        painel = Painel("[NIMBRA]\nPorta=0\nHistorico=3\nMetricas=127.0.0.1\n")
        self.addCleanup(painel.close)
        painel.start()

        def wait_metrics(deliveries, relayed_bytes):
            deadline = time.monotonic() + PATIENCE
            while True:
                sample = metrics(painel.port)
                got = (sample["nimbra_painel_deliveries_total"], sample["nimbra_painel_relayed_bytes_total"])
                if got == (deliveries, relayed_bytes) or time.monotonic() > deadline:
                    return self.assertEqual(got, (deliveries, relayed_bytes))
                time.sleep(0.05)

        async def scenario():
            async with websockets.connect(painel.url) as station:
                for call in ["A01", "A02", "A03"]:
                    await station.send(call)
                    await station.recv()
                await asyncio.to_thread(wait_metrics, 3, 3 * 5)  # 2-byte head + 3 bytes, to the station
                async with websockets.connect(painel.url) as panel:
                    self.assertEqual([await panel.recv() for _ in range(3)], ["A01", "A02", "A03"])
                    await asyncio.to_thread(wait_metrics, 6, 6 * 5)

        run(scenario(), 3 * PATIENCE)  # the waits for the metrics fail first, saying what they saw


class Backlog(unittest.TestCase):
    def test_both_listeners_take_as_long_a_queue_as_the_system_allows(self):
        painel = Painel()
        self.addCleanup(painel.close)
        port = painel.start()
        with open("/proc/sys/net/core/somaxconn", encoding="ascii") as f:
            somaxconn = int(f.read())
        # For a listening socket, ss shows the backlog in the Send-Q column.
        ss = subprocess.run(["ss", "-ltnH", f"( sport = :{port} )"], capture_output=True, text=True, check=True)
        listeners = {line.split()[3]: int(line.split()[2]) for line in ss.stdout.splitlines()}
        with open("/proc/net/if_inet6", encoding="ascii") as interfaces:  # empty without IPv6
            ipv6 = interfaces.read() != ""
        self.assertEqual(len(listeners), 2 if ipv6 else 1, ss.stdout)
        self.assertEqual(set(listeners.values()), {somaxconn}, ss.stdout)


class MessageRate(unittest.TestCase):
    def painel(self, ini):
        painel = Painel(f"[NIMBRA]\nPorta=0\n{ini}\n")
        self.addCleanup(painel.close)
        return painel

    def test_a_client_past_its_rate_is_closed_with_1008_and_logged_the_others_go_on(self):
        cases = [
            # setting, messages a second (None: all at once), how many, closed
            ("", None, 200, False),
            ("MensagensPorSegundo=0", None, 200, False),
            ("MensagensPorSegundo=50", None, 50, False),  # one second's worth at once
            ("MensagensPorSegundo=50", 25, 75, False),  # over the burst in all, under the rate
            ("MensagensPorSegundo=50", None, 200, True),
        ]
        for ini, pace, n, closed in cases:
            with self.subTest(ini=ini, pace=pace, n=n):
                painel = self.painel(ini)
                painel.start()
                calls = [f"chamada {i}" for i in range(n)]

                async def scenario():
                    async with websockets.connect(painel.url, max_queue=None) as other, \
                            websockets.connect(painel.url, max_queue=None) as station:
                        started = time.monotonic()
                        try:
                            for i, call in enumerate(calls):
                                if pace and i:
                                    await asyncio.sleep(1 / pace)
                                await station.send(call)
                        except websockets.ConnectionClosed:
                            pass
                        if closed:
                            try:
                                await asyncio.wait_for(station.wait_closed(), PATIENCE / 2)
                            except asyncio.TimeoutError:
                                self.fail("a client past its rate was not closed")
                            self.assertEqual(station.close_code, 1008)
                            # A second's worth at once, then the rate for as long as it sent.
                            allowed = 50 + 50 * (time.monotonic() - started) + 1
                        else:
                            while await station.recv() != calls[-1]:  # relayed everywhere by now
                                pass
                        # The other client goes on, and got the station's calls up to its limit.
                        await other.send("ainda")
                        received = []
                        while (message := await other.recv()) != "ainda":
                            received.append(message)
                        if closed:
                            self.assertEqual(received, calls[:len(received)])
                            self.assertGreaterEqual(len(received), 50, "the first second's worth is relayed")
                            self.assertLessEqual(len(received), allowed, "relayed past the rate")
                        else:
                            self.assertEqual(received, calls)
                            self.assertIsNone(station.close_code)

                run(scenario())
                painel.await_count("#Desconectado: ", 2)
                excess = [l for l in painel.lines if l.startswith("#Excesso de mensagens: ")]
                self.assertEqual(excess, ["#Excesso de mensagens: 127.0.0.1"] if closed else [])

    def test_a_bad_rate_is_refused_naming_key_and_value(self):
        for value in ["muitas", "-1"]:
            with self.subTest(value):
                painel = self.painel(f"MensagensPorSegundo={value}")
                code, err = painel.finish()
                self.assertEqual(code, 1)
                self.assertIn("MensagensPorSegundo", err)
                self.assertIn(value, err)


if __name__ == "__main__":
    unittest.main()
