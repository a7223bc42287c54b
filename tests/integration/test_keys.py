"""Station keys ("Chaves") as stations and panels meet them: a key in the query or offered as a
subprotocol, a client without a key that only listens, keys read again on SIGHUP, and key files
the server refuses to start with. No key ever reaches the log or standard error."""

import asyncio
import os
import signal
import stat
import unittest

import websockets

from painel import PATIENCE, Painel, received, run
from test_operations import get, samples

KEY_A = "0f3a9c1e5b7d2f4a6c8e0b1d3f5a7c9e"
KEY_B = "Zm9vYmFyLWJhei1xdXV4LWNvcmdlLWdy"
KEY_NEW = "9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d"
KEY_LONG = "q8Xz3Lm0Tv5Ra9Wd2Kj7Hb4Nc6Pf1Ys8Ue3Gi0Ao5Bw"  # 32 random bytes in base64url: 43 characters
UNKNOWN = "ffffffffffffffffffffffffffffffff"
KEYS = f"; estações da clínica\nrecepcao-1 = {KEY_A}\nmedico-2 = {KEY_B}\ntotem-3 = {KEY_LONG}\n"


def write_keys(folder, text, mode=0o600):
    path = os.path.join(folder, "chaves.txt")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


async def refused_status(url, **kwargs):
    """The HTTP status of a refused handshake; None when it was accepted."""
    try:
        client = await websockets.connect(url, **kwargs)
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code
    await client.close()
    return None


class Keys(unittest.TestCase):
    def painel(self, keys=KEYS, extra="", mode=0o600, ini_mode=0o644):
        def prepare(folder):
            write_keys(folder, keys, mode)
            os.chmod(os.path.join(folder, "PAINEL.INI"), ini_mode)

        painel = Painel(f"[NIMBRA]\nPorta=0\nChaves=chaves.txt\nMetricas=127.0.0.1\n{extra}", prepare=prepare)
        self.addCleanup(painel.close)
        return painel

    def assertNoKeyIn(self, painel, *keys):
        text = "\n".join(painel.lines) + "".join(painel.errors)
        for key in keys:
            self.assertNotIn(key, text)
            self.assertNotIn(key[:16], text)

    def test_right_wrong_and_absent_keys_in_the_query_and_in_the_subprotocol(self):
        painel = self.painel()
        painel.start()
        base = painel.url
        # (case, url, offered subprotocols, 403 expected, answered subprotocol, may send)
        cases = [
            ("query right", f"{base}?chave={KEY_A}", ["nimbra-painel"], False, "nimbra-painel", True),
            ("query right among others", f"{base}?x=1&chave={KEY_B}&y", None, False, None, True),
            ("protocol right", base, ["nimbra-painel", f"chave.{KEY_A}"], False, "nimbra-painel", True),
            ("protocol right, key first", base, [f"chave.{KEY_B}", "nimbra-painel"], False, "nimbra-painel", True),
            ("protocol right, key alone", base, [f"chave.{KEY_A}"], False, f"chave.{KEY_A}", True),
            ("query wrong", f"{base}?chave={UNKNOWN}", ["nimbra-painel"], True, None, False),
            ("query empty", f"{base}?chave=", None, True, None, False),
            ("query wrong, protocol right", f"{base}?chave={UNKNOWN}", [f"chave.{KEY_A}"], True, None, False),
            ("protocol wrong", base, ["nimbra-painel", f"chave.{UNKNOWN}"], True, None, False),
            ("protocol key cut short", base, ["nimbra-painel", f"chave.{KEY_A[:-1]}"], True, None, False),
            ("long key right", f"{base}?chave={KEY_LONG}", None, False, None, True),
            ("long key, its last character changed", f"{base}?chave={KEY_LONG[:-1]}C", None, True, None, False),
            ("absent", base, ["nimbra-painel"], False, "nimbra-painel", False),
        ]

        async def scenario():
            async with websockets.connect(base) as listener:
                for name, url, protocols, refused, answered, may_send in cases:
                    with self.subTest(name):
                        if refused:
                            self.assertEqual(await refused_status(url, subprotocols=protocols), 403)
                            continue
                        client = await websockets.connect(url, subprotocols=protocols)
                        self.assertEqual(client.subprotocol, answered)
                        await client.send(name)
                        # Each wait bounded here: a subTest would swallow the whole scenario's time-out.
                        if may_send:
                            self.assertEqual(await received(listener, f"the listener's copy of {name!r}"), name)
                            self.assertEqual(await received(client, f"the sender's own {name!r}"), name)
                        else:
                            await asyncio.wait_for(client.wait_closed(), PATIENCE)
                            self.assertEqual(client.close_code, 1008)
                        await client.close()

        run(scenario())
        painel.await_count("#Chave recusada: 127.0.0.1", 6)
        painel.await_count("#Sem chave: 127.0.0.1", 1)
        self.assertNoKeyIn(painel, KEY_A, KEY_B, KEY_LONG, UNKNOWN)
        metrics = samples(get(painel.port, "/metrics")[1])
        self.assertEqual(metrics['nimbra_painel_closes_total{code="1008"}'], 1)

    def test_a_client_without_a_key_listens_until_it_speaks_and_what_it_says_reaches_nobody(self):
        painel = self.painel()
        painel.start()

        async def scenario():
            station = await websockets.connect(f"{painel.url}?chave={KEY_A}")
            panel = await websockets.connect(painel.url)
            other = await websockets.connect(painel.url)
            for text in ("A1", "B2"):
                await station.send(text)
                self.assertEqual((await panel.recv(), await other.recv()), (text, text))
            await panel.send("forjada")
            await panel.wait_closed()
            self.assertEqual(panel.close_code, 1008)
            await station.send("C3")
            # The next thing the others hear is the station's, not the panel's.
            self.assertEqual(await other.recv(), "C3")
            self.assertEqual(await station.recv(), "A1")
            self.assertEqual(await station.recv(), "B2")
            self.assertEqual(await station.recv(), "C3")

        run(scenario())
        painel.await_count("#Sem chave: 127.0.0.1", 1)
        self.assertEqual([l for l in painel.lines if l.startswith(">")],
                         [">127.0.0.1:A1", ">127.0.0.1:B2", ">127.0.0.1:C3"])

    def test_sighup_reads_the_keys_again(self):
        painel = self.painel()
        painel.start()
        keys = os.path.join(painel.dir, "chaves.txt")

        async def scenario():
            panel = await websockets.connect(painel.url)
            kept = await websockets.connect(f"{painel.url}?chave={KEY_A}")
            removed = await websockets.connect(painel.url, subprotocols=["nimbra-painel", f"chave.{KEY_B}"])
            write_keys(painel.dir, f"recepcao-1 = {KEY_A}\nnovo-3 = {KEY_NEW}\n")
            painel.proc.send_signal(signal.SIGHUP)
            deadline = asyncio.get_running_loop().time() + PATIENCE
            while await refused_status(f"{painel.url}?chave={KEY_NEW}") is not None:
                self.assertLess(asyncio.get_running_loop().time(), deadline, "the new key was not taken")
                await asyncio.sleep(0.05)
            self.assertEqual(await refused_status(f"{painel.url}?chave={KEY_B}"), 403)
            # A station whose key went is closed at its next message, which nobody hears.
            await removed.send("sem chave agora")
            await removed.wait_closed()
            self.assertEqual(removed.close_code, 1008)
            async with websockets.connect(f"{painel.url}?chave={KEY_NEW}") as new:
                await kept.send("D4")
                self.assertEqual(await panel.recv(), "D4")
                await new.send("E5")
                self.assertEqual(await panel.recv(), "E5")

            # A file that cannot be used is reported with its line; the keys in use stay.
            write_keys(painel.dir, f"recepcao-1 = {KEY_A}\nnovo-3 = {KEY_NEW[:20]}\n")
            painel.proc.send_signal(signal.SIGHUP)
            painel.wait_for(lambda errors: any("line 2" in e for e in errors), "the reload's error", painel.errors)
            self.assertEqual(await refused_status(f"{painel.url}?chave={KEY_NEW}"), None)
            await kept.send("F6")
            self.assertEqual(await panel.recv(), "F6")

        run(scenario())
        error = next(e for e in painel.errors if "line 2" in e)
        self.assertEqual(error.strip(), f'Chaves: {keys}, line 2: the key of "novo-3" is shorter than 32 characters.'
                                        " The keys in use are kept.")
        painel.await_count("#Sem chave: 127.0.0.1", 1)
        self.assertNoKeyIn(painel, KEY_A, KEY_B, KEY_NEW)

    def test_a_key_file_that_cannot_be_used_stops_the_start(self):
        cases = [
            ("bad line", f"recepcao-1 {KEY_A}\n", 0o600, 0o644, "line 1: expected <name> = <key>"),
            ("short key", f"\nrecepcao-1 = {KEY_A[:31]}\n", 0o600, 0o644,
             'line 2: the key of "recepcao-1" is shorter than 32 characters'),
            ("duplicate key", f"a = {KEY_A}\nb = {KEY_A}\n", 0o600, 0o644,
             'line 2: the key of "b" is the same as the key on line 1'),
            ("duplicate name", f"a = {KEY_A}\na = {KEY_B}\n", 0o600, 0o644, 'line 2: the name "a" is already used on line 1'),
            ("group-readable file", KEYS, 0o640, 0o644, "(mode 0640); a key file must be readable by its owner only: chmod 600"),
            ("world-writable PAINEL.INI", KEYS, 0o600, 0o666, "PAINEL.INI"),
        ]
        for name, keys, mode, ini_mode, error in cases:
            with self.subTest(name):
                painel = self.painel(keys, mode=mode, ini_mode=ini_mode)
                code, err = painel.finish()
                self.assertEqual(code, 1)
                self.assertIn("Chaves: ", err)
                self.assertIn(error, err)
                if name == "world-writable PAINEL.INI":
                    self.assertIn("chmod go-w '" + os.path.join(painel.dir, "PAINEL.INI") + "'", err)
                else:
                    self.assertIn(os.path.join(painel.dir, "chaves.txt"), err)
                for key in (KEY_A, KEY_B, KEY_A[:16]):
                    self.assertNotIn(key, err)

    def test_a_missing_key_file_stops_the_start(self):
        painel = Painel("[NIMBRA]\nPorta=0\nChaves=nao-existe.txt\n")
        self.addCleanup(painel.close)
        code, err = painel.finish()
        self.assertEqual(code, 1)
        self.assertIn(f"Chaves: {os.path.join(painel.dir, 'nao-existe.txt')} cannot be read: No such file", err)

    def test_without_keys_a_key_changes_nothing(self):
        painel = Painel("[NIMBRA]\nPorta=0\n")
        self.addCleanup(painel.close)
        painel.start()

        async def scenario():
            async with websockets.connect(painel.url, subprotocols=[f"chave.{KEY_A}", "nimbra-painel"]) as a, \
                    websockets.connect(painel.url) as b:
                self.assertEqual(a.subprotocol, f"chave.{KEY_A}")  # the first offered, as always
                await b.send("sem chaves")
                self.assertEqual(await a.recv(), "sem chaves")

        run(scenario())


if __name__ == "__main__":
    unittest.main()
