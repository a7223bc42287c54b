"""The log as operators and attackers meet it: standard output under a reader that stalls, lines
forged by a client, and memory that large messages must not pin."""

import re
import signal
import unittest

import websockets

from painel import SANITIZED, Painel, run

DROPPED = re.compile(r"^#Linhas de log descartadas: (\d+)$")


class Log(unittest.TestCase):
    def painel(self, ini="[NIMBRA]\nPorta=0\n"):
        painel = Painel(ini)
        self.addCleanup(painel.close)
        painel.start()
        return painel

    def test_a_message_with_a_line_feed_is_one_line_on_stdout_and_relayed_unchanged(self):
        painel = self.painel()
        forged = "chamada\n#Desconectado: 10.9.9.9\r\t\\x41"

        async def scenario():
            async with websockets.connect(painel.url) as a, websockets.connect(painel.url) as b:
                await a.send(forged)
                self.assertEqual(await a.recv(), forged)
                self.assertEqual(await b.recv(), forged)

        run(scenario())
        painel.await_count(">", 1)
        self.assertEqual(painel.stop(), 0)
        self.assertIn(r">127.0.0.1:chamada\n#Desconectado: 10.9.9.9\r\t\\x41", painel.lines)
        self.assertNotIn("#Desconectado: 10.9.9.9", painel.lines)
        self.assertEqual(sum(l.startswith("#Desconectado: ") for l in painel.lines), 2)

    def test_an_error_is_one_line_on_stderr_whatever_the_value_holds(self):
        painel = Painel("[NIMBRA]\nPorta=0\nMaxFila=12\r34\x1b[2J\n")
        self.addCleanup(painel.close)
        code, err = painel.finish()
        self.assertEqual(code, 1)
        self.assertEqual(err, "PAINEL.INI: \"MaxFila\" must be a whole number from 1 to 4294967296, "
                              "not '12\\r34\\x1B[2J'\n")

    def test_a_stdout_nobody_reads_never_stalls_the_relay_and_lost_lines_are_counted(self):
        painel = self.painel()
        painel.pause_reading()
        sent = [f"{n:04} " + "x" * 65536 for n in range(200)]  # far more than pipe and queue hold

        async def scenario():
            async with websockets.connect(painel.url, max_size=None) as a, \
                    websockets.connect(painel.url, max_size=None) as b:
                for message in sent:
                    await a.send(message)
                    # Each is relayed before the next is sent: a stalled log would stop it here.
                    self.assertEqual(await b.recv(), message)
                    self.assertEqual(await a.recv(), message)
                painel.resume_reading()
                await a.send("depois")
                self.assertEqual(await b.recv(), "depois")

        run(scenario())
        painel.await_count(">127.0.0.1:depois", 1)
        self.assertEqual(painel.stop(), 0)
        logged = [l[len(">127.0.0.1:"):] for l in painel.lines if l.startswith(">")]
        counted = sum(int(m.group(1)) for m in map(DROPPED.match, painel.lines) if m)
        self.assertGreater(counted, 0, "the queue never filled: the test shows nothing")
        self.assertEqual(len(logged) + counted, len(sent) + 1, "every message is logged or counted")
        self.assertEqual(logged, sorted(logged), "lines keep their order")
        # The stop's last lines reach standard output before the process ends.
        self.assertEqual(painel.lines[-3:], ["#Desconectado: 127.0.0.1"] * 2 + ["#Servidor parado"])

    # It shows only resident memory, which a sanitizer's allocator keeps (and 80 MiB through a
    # ThreadSanitizer build can outlast the deadline on a loaded machine). The byte budget itself
    # is the controller's unit test, which runs under the sanitizers.
    @unittest.skipIf(SANITIZED, "a sanitizer's allocator keeps freed memory: RSS shows no bound")
    def test_large_messages_pin_no_more_than_the_log_byte_budget_on_few_workers_and_many(self):
        message = "m" * (1 << 19)

        async def scenario(painel):
            async with websockets.connect(painel.url, max_size=None) as a:
                await a.send("x")
                await a.recv()
                before = painel.rss_kib()
                for _ in range(160):
                    await a.send(message)
                    await a.recv()
            painel.await_count("#Desconectado: ", 1)
            return before

        # Each worker thread that handles a message allocates its buffers: what the process keeps
        # once they are freed must not grow with the number of workers.
        for workers in (2, 16):
            with self.subTest(workers=workers):
                painel = Painel("[NIMBRA]\nPorta=0\nMaxLogBytes=4194304\n", workers=workers)
                self.addCleanup(painel.close)
                painel.start()
                before = run(scenario(painel))
                grown_mib = (painel.rss_kib() - before) / 1024
                # Unbounded, the log alone would hold 80 MiB after the client left; freed buffers
                # kept by the allocator once for each of 16 workers, some 44 MiB.
                self.assertLess(grown_mib, 24, f"RSS grew by {grown_mib:.0f} MiB on {workers} workers")


if __name__ == "__main__":
    unittest.main()
