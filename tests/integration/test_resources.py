"""What one client, or many, can take from the built executable: its memory, its descriptors."""

import asyncio
import json
import os
import resource
import socket
import time
import unittest
from unittest import mock

import websockets

from painel import PATIENCE, SANITIZED, Painel, free_port
from test_operations import get

UPGRADE = (b"GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
EMPTY_PING = bytes([0x89, 0x80, 1, 2, 3, 4])  # masked, no payload


def masked_text(text):
    data = text.encode()
    assert len(data) <= 125
    return bytes([0x81, 0x80 | len(data), 0, 0, 0, 0]) + data  # a zero key leaves the bytes as they are


def status_kib(pid, field):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} in /proc/{pid}/status")


def masked_frame(data):
    """A client's text frame of up to 64 KiB; a zero key leaves the bytes as they are."""
    assert 125 < len(data) <= 0xFFFF
    return bytes([0x81, 0x80 | 126]) + len(data).to_bytes(2, "big") + bytes(4) + data


def receive_exactly(client, n, what):
    """The next `n` bytes from `client`; fails naming `what` when they do not come."""
    data = b""
    try:
        while len(data) < n:
            chunk = client.recv(n - len(data))
            if not chunk:
                raise AssertionError(f"the server closed before {what} ({len(data)} of {n} bytes came)")
            data += chunk
    except TimeoutError:
        raise AssertionError(f"{what} did not come within {PATIENCE} s ({len(data)} of {n} bytes came)") from None
    return data


def upgraded_client(port, receive_buffer=None):
    client = socket.socket()
    if receive_buffer:
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    client.connect(("127.0.0.1", port))
    client.settimeout(PATIENCE)
    client.sendall(UPGRADE)
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += client.recv(1)
    assert head.startswith(b"HTTP/1.1 101 "), head
    return client


class QueuedFrames(unittest.TestCase):
    def test_a_client_that_never_reads_and_pings_is_dropped_within_its_queue_limit(self):
        limit = 1 << 20
        painel = Painel(f"[NIMBRA]\nPorta=0\nMaxFila={limit}\n")
        self.addCleanup(painel.close)
        port = painel.start()
        flooder = upgraded_client(port, receive_buffer=4096)
        self.addCleanup(flooder.close)
        painel.await_count("#Conectado: ", 1)
        before = status_kib(painel.proc.pid, "VmRSS")

        # Each ping asks for a pong that the client never reads; two million pongs at about a
        # hundred bytes each would be some two hundred MiB.
        burst = EMPTY_PING * 100_000
        try:
            for _ in range(20):
                flooder.sendall(burst)
        except (BrokenPipeError, ConnectionResetError):
            pass  # dropped while it was still sending: what is asked for
        painel.await_count("#Desconectado: ", 1)

        grown = status_kib(painel.proc.pid, "VmHWM") - before
        with self.subTest("peak resident memory"):
            if SANITIZED:
                self.skipTest("a sanitizer's allocator keeps freed memory: its peak shows no bound")
            self.assertLess(grown, 16 * 1024, f"peak resident memory grew by {grown} KiB for a {limit >> 10} KiB queue")

        # The others are served as before.
        other = upgraded_client(port)
        self.addCleanup(other.close)
        other.sendall(masked_text("ok"))
        self.assertEqual(other.recv(64), b"\x81\x02ok")


    @unittest.skipIf(SANITIZED, "a sanitizer's allocator keeps freed memory: RSS shows no bound")
    def test_panels_stalled_behind_large_messages_leave_nothing_behind_once_dropped(self):
        limit, log_budget, stalled_panels = 4 << 20, 1 << 20, 8
        message = "m" * (1 << 19)

        async def station(painel):
            async with websockets.connect(painel.url, max_size=None) as client:
                await client.send("x")
                await client.recv()
                before = status_kib(painel.proc.pid, "VmRSS")
                for _ in range(60):  # 30 MiB, past every stalled panel's queue
                    await client.send(message)
                    await client.recv()
                return before

        # Frames are allocated on whichever worker reads the message and freed on whichever drops
        # the panel: once the panels are gone, what the process keeps must not grow with the
        # number of workers.
        for workers in (2, 16):
            with self.subTest(workers=workers):
                painel = Painel(f"[NIMBRA]\nPorta=0\nMaxFila={limit}\nMaxLogBytes={log_budget}\n", workers=workers)
                self.addCleanup(painel.close)
                port = painel.start()
                panels = [upgraded_client(port, receive_buffer=4096) for _ in range(stalled_panels)]
                for panel in panels:
                    self.addCleanup(panel.close)
                painel.await_count("#Conectado: ", stalled_panels)
                before = asyncio.run(asyncio.wait_for(station(painel), PATIENCE))
                painel.await_count("#Desconectado: ", stalled_panels + 1)  # every panel dropped, the station gone
                kept_mib = (status_kib(painel.proc.pid, "VmRSS") - before) / 1024
                # The log's budget and one message's buffers, with room for the allocator's own; the
                # freed frames kept once for each of 16 workers were some 30 MiB.
                self.assertLess(kept_mib, (log_budget >> 20) + 12, f"{kept_mib:.0f} MiB kept on {workers} workers")

    def test_workers_follow_the_cpus_the_process_may_use(self):
        def threads(**options):
            painel = Painel(**options)
            try:
                painel.start()
                return painel.threads()
            finally:
                painel.close()

        cpus = sorted(os.sched_getaffinity(0))
        on_one = threads(cpus={cpus[0]})
        self.assertEqual(threads(workers=7) - on_one, 5, "PAINEL_WORKERS=7: five more than the two on one CPU")
        if len(cpus) >= 3:
            self.assertEqual(threads(cpus=set(cpus[:3])) - on_one, 1, "three CPUs: one worker more than on one")

        painel = Painel(workers="many")
        self.addCleanup(painel.close)
        code, errors = painel.finish()
        self.assertEqual(code, 1)
        self.assertIn("PAINEL_WORKERS must be a whole number from 1 to 1024, not 'many'", errors)



    def test_a_stalled_panel_is_dropped_when_its_queue_would_pass_max_fila(self):
        limit = 1 << 20
        painel = Painel(f"[NIMBRA]\nPorta=0\nMaxFila={limit}\nOperador=127.0.0.1\n")
        self.addCleanup(painel.close)
        port = painel.start()
        stalled = upgraded_client(port, receive_buffer=4096)  # and never read
        self.addCleanup(stalled.close)
        station = upgraded_client(port)
        self.addCleanup(station.close)
        call = b"c" * (32 << 10)
        cost = 4 + len(call) + 128  # as the README counts a queued message: its frame and 128 bytes

        def queued_for_the_panel():
            """What the operator's page shows waiting for the stalled panel; None once it is gone."""
            status, body = get(port, "/operador/estado")
            self.assertEqual(status, 200, body)
            panels = [c["fila"] for c in json.loads(body)["clientes"] if c["tipo"] == "painel"]
            return panels[0] if panels else None

        # One call at a time, each relayed to both before the next: the queue is read after every one.
        seen = []
        while (queued := queued_for_the_panel()) is not None:
            seen.append(queued)
            self.assertLess(len(seen) * len(call), 8 * limit, f"never dropped; its queue went {seen}")
            station.sendall(masked_frame(call))
            receive_exactly(station, 4 + len(call), f"the station's own call {len(seen)}")
        # Within a call or two of the bound: one call is what each step adds.
        self.assertLessEqual(max(seen), limit, f"more than MaxFila waited for it; its last queues: {seen[-4:]}")
        self.assertGreater(max(seen), limit - 2 * cost, f"dropped well before MaxFila; its last queues: {seen[-4:]}")
        painel.await_count("#Desconectado: ", 1)


class Descriptors(unittest.TestCase):
    @unittest.skipIf(SANITIZED, "the sanitizer's own checks need free descriptors")
    def test_accept_failures_are_reported_once_per_burst_and_the_recovery_too(self):
        painel = Painel()
        self.addCleanup(painel.close)
        port = painel.start()
        # No descriptor left for one more client, from the running server's point of view.
        highest = max(int(fd) for fd in os.listdir(f"/proc/{painel.proc.pid}/fd"))
        _, hard = resource.prlimit(painel.proc.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(painel.proc.pid, resource.RLIMIT_NOFILE, (highest + 1, hard))

        clients = []
        self.addCleanup(lambda: [client.close() for client in clients])
        for _ in range(4):  # the first few may fill gaps below the limit; then the rest wait in the backlog
            clients.append(socket.create_connection(("127.0.0.1", port), timeout=PATIENCE))
        painel.wait_for(lambda errors: any("Cannot accept connections" in e for e in errors),
                        "the accept failure", painel.errors)
        time.sleep(0.5)  # the server retries every 100 ms meanwhile: a burst of failures, not one
        resource.prlimit(painel.proc.pid, resource.RLIMIT_NOFILE, (hard, hard))
        painel.wait_for(lambda errors: any("Accepting connections again" in e for e in errors),
                        "the recovery", painel.errors)

        failures = [e for e in painel.errors if "Cannot accept connections" in e]
        self.assertEqual(len(failures), 1, painel.errors)
        self.assertIn("Too many open files", failures[0])
        recovered = [e for e in painel.errors if "Accepting connections again" in e]
        self.assertEqual(len(recovered), 1, painel.errors)
        attempts = int(recovered[0].split("after ")[1].split()[0])
        self.assertGreater(attempts, 1, "several failures, one report")
        painel.await_count("#Conectado: ", len(clients))  # the clients that waited get in

        # And it serves as before.
        client = upgraded_client(port)
        self.addCleanup(client.close)
        client.sendall(masked_text("ok"))
        self.assertEqual(client.recv(64), b"\x81\x02ok")



class WindowModule(unittest.TestCase):
    """The window and Qt are a module of their own, which only the window mode loads: a server
    run as a service does not carry Qt's libraries, half of what it would hold when idle."""

    def test_the_server_maps_no_qt(self):
        server = Painel(window_module=True)
        self.addCleanup(server.close)
        server.start()
        self.assertEqual([f for f in server.mapped_files() if "libQt6" in f], [])

    @unittest.skipIf(SANITIZED, "Qt's threads are not built for a sanitizer")
    def test_the_window_mode_loads_its_module_and_serves(self):
        port = free_port()
        with mock.patch.dict(os.environ, {"QT_QPA_PLATFORM": "offscreen"}):
            window = Painel(ini=f"[NIMBRA]\nPorta={port}\n", args=["GUI"], window_module=True)
        self.addCleanup(window.close)
        deadline = time.monotonic() + PATIENCE
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port)):
                    break
            except ConnectionRefusedError:
                self.assertIsNone(window.proc.poll(), window.errors)
                self.assertLess(time.monotonic(), deadline, "the window's server never listened")
                time.sleep(0.1)
        upgraded_client(port).close()
        self.assertTrue(any("libQt6Widgets" in f for f in window.mapped_files()))

    def test_without_its_module_the_window_mode_says_so_and_fails(self):
        window = Painel(args=["GUI"])
        self.addCleanup(window.close)
        code, err = window.finish()
        self.assertEqual(code, 1)
        self.assertIn("The operator window cannot be loaded: ", err)
        self.assertIn("nimbra-painel-window.so", err)


if __name__ == "__main__":
    unittest.main()
