"""Several clinics on one server, as a provider runs it: panels' keys that only listen
("OuvirComChave"), rooms that only a key opens, each key within its own bound of rooms, and the
refusals counted by reason in /metrics. Real websockets clients against the built executable."""

import asyncio
import json
import signal
import subprocess
import unittest

import websockets

from painel import PATIENCE, Painel
from test_keys import KEY_A, KEY_B, KEY_NEW, UNKNOWN, refused_status, write_keys
from test_operations import get, samples
from test_rooms import quiet, raw_upgrade

PANEL_A = "a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0"
PANEL_B = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0"
# Two clinics: each a desk that calls into its own rooms, at most two of them at once, and a panel.
CLINICS = (f"mesa-a = {KEY_A} MaxSalas=2\n"
           f"painel tv-a = {PANEL_A} a-triagem, a-consultorio\n"
           f"mesa-b = {KEY_B} b-triagem, b-consultorio, b-retorno MaxSalas=2\n"
           f"painel tv-b = {PANEL_B} b-triagem\n")


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, PATIENCE * 2))


def clinics_server(test, settings, keys):
    """A server with rooms and the key file `keys`, started, and stopped at the test's end."""
    painel = Painel(f"[NIMBRA]\nPorta=0\nChaves=chaves.txt\nSalas=1\n{settings}",
                    prepare=lambda folder: write_keys(folder, keys))
    test.addCleanup(painel.close)
    painel.start()
    return painel


class Clinics(unittest.TestCase):
    def painel(self, extra="", keys=CLINICS):
        return clinics_server(self, f"Metricas=127.0.0.1\n{extra}", keys)

    def test_who_may_listen_with_read_keys_on_and_off(self):
        for keys_to_listen in (True, False):
            with self.subTest(OuvirComChave=keys_to_listen):
                painel = self.painel(f"OuvirComChave={int(keys_to_listen)}\n")
                base = f"ws://127.0.0.1:{painel.port}"

                async def scenario():
                    desk = await websockets.connect(f"{base}/a-triagem?chave={KEY_A}")
                    keyless = await refused_status(f"{base}/a-triagem")
                    self.assertEqual(keyless, 403 if keys_to_listen else None)
                    # A panel's key listens in its rooms, as the subprotocol or in the query.
                    async with websockets.connect(f"{base}/a-triagem",
                                                  subprotocols=["nimbra-painel", f"chave.{PANEL_A}"]) as tv:
                        self.assertEqual(tv.subprotocol, "nimbra-painel")
                        await desk.send("A012")
                        self.assertEqual(await tv.recv(), "A012")
                        self.assertEqual(await desk.recv(), "A012")
                        await tv.send("a panel's key does not call")
                        await tv.wait_closed()
                        self.assertEqual(tv.close_code, 1008)
                    self.assertTrue(await quiet(desk))
                    # Neither another clinic's panel key nor a key of no line.
                    for key in (PANEL_B, KEY_NEW, UNKNOWN):
                        self.assertEqual(await refused_status(f"{base}/a-triagem?chave={key}"), 403)
                    await desk.close()

                run(scenario())
                painel.await_count("#Chave recusada: 127.0.0.1", 3)
                if keys_to_listen:
                    self.assertEqual(painel.lines.count("#Sem chave: 127.0.0.1"), 2)  # the refusal, then the TV
                    self.assertNotIn(">127.0.0.1:a panel's key does not call", painel.lines)
                refused = samples(get(painel.port, "/metrics")[1])
                self.assertEqual(refused.get('nimbra_painel_refused_upgrades_total{reason="key"}'), 3)
                self.assertEqual(refused.get('nimbra_painel_refused_upgrades_total{reason="no_key"}'),
                                 1 if keys_to_listen else None)

    def test_a_reload_cuts_off_the_listeners_whose_key_went(self):
        painel = self.painel()
        base = f"ws://127.0.0.1:{painel.port}"

        async def scenario():
            desk = await websockets.connect(f"{base}/a-triagem?chave={KEY_A}")
            tv = await websockets.connect(f"{base}/a-triagem?chave={PANEL_A}")
            keyless = await websockets.connect(f"{base}/a-triagem")
            write_keys(painel.dir, CLINICS.replace(f"painel tv-a = {PANEL_A}", f"painel tv-a = {UNKNOWN}"))
            painel.proc.send_signal(signal.SIGHUP)
            await asyncio.wait_for(tv.wait_closed(), PATIENCE)
            self.assertEqual(tv.close_code, 1008)
            await desk.send("A014")
            self.assertEqual(await keyless.recv(), "A014")  # without OuvirComChave it may listen
            for client in (desk, keyless):
                await client.close()

        run(scenario())
        painel.await_count("#Sem chave: 127.0.0.1", 1)

    def test_keyless_clients_take_no_place_and_a_key_opens_its_room(self):
        painel = self.painel("MaxSalas=5\n", keys=f"mesa-a = {KEY_A}\n")

        async def scenario():
            # What filled every place before: idle keyless clients, each inventing a room.
            for i in range(5):
                self.assertEqual(raw_upgrade(painel.port, f"/x{i}"),
                                 ("HTTP/1.1 404 Not Found", f"No room /x{i} is open: a client with a key opens it.\n"))
            base = f"ws://127.0.0.1:{painel.port}"
            async with websockets.connect(f"{base}/a-triagem?chave={KEY_A}") as desk:
                async with websockets.connect(f"{base}/a-triagem") as panel:  # an open room: anyone joins
                    await desk.send("A013")
                    self.assertEqual(await panel.recv(), "A013")

        run(scenario())
        refused = samples(get(painel.port, "/metrics")[1])
        self.assertEqual(refused['nimbra_painel_refused_upgrades_total{reason="no_room"}'], 5)
        self.assertFalse(any(line.startswith("#Salas esgotadas") for line in painel.lines))

    def test_one_clinic_takes_neither_the_places_nor_the_history_of_another(self):
        painel = self.painel("MaxSalas=4\nHistorico=1\n")
        base = f"ws://127.0.0.1:{painel.port}"

        async def scenario():
            # Clinic B's call stays for its panel, in a room nobody is in for now.
            async with websockets.connect(f"{base}/b-triagem?chave={KEY_B}") as desk_b:
                await desk_b.send("B001")
                await desk_b.recv()
            # Clinic A's desk takes its two rooms, and no third while the server has a place left.
            a1 = await websockets.connect(f"{base}/a1?chave={KEY_A}")
            a2 = await websockets.connect(f"{base}/a2?chave={KEY_A}")
            self.assertEqual(await refused_status(f"{base}/a3?chave={KEY_A}"), 503)
            # Clinic A's panel takes the last place; past it, B's empty room keeps its place.
            tv_a = await websockets.connect(f"{base}/a-triagem?chave={PANEL_A}")
            self.assertEqual(await refused_status(f"{base}/a-consultorio?chave={PANEL_A}"), 503)
            async with websockets.connect(f"{base}/b-triagem?chave={PANEL_B}") as tv_b:
                self.assertEqual(await tv_b.recv(), "B001")
            # A room A leaves is A's place again.
            await a2.close()
            deadline = asyncio.get_running_loop().time() + PATIENCE
            while await refused_status(f"{base}/a3?chave={KEY_A}") is not None:
                self.assertLess(asyncio.get_running_loop().time(), deadline, "a2's place was not freed")
                await asyncio.sleep(0.05)
            for client in (a1, tv_a):
                await client.close()

        run(scenario())


NORTE_OP = "4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e"
SUL_OP = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"
# Each clinic's operator reads its own rooms; the provider's operators read all by address.
OPERATORS = CLINICS + (f"operador norte = {NORTE_OP} a-triagem, a-consultorio\n"
                       f"operador sul = {SUL_OP} b-triagem, b-consultorio, b-retorno\n")


def state(port, key=None, header=None):
    """Status and JSON (None unless 200) of /operador/estado, the key sent as the page sends it."""
    command = ["curl", "-s", "-w", "\n%{http_code}", f"http://127.0.0.1:{port}/operador/estado"]
    if key is not None or header is not None:
        command[1:1] = ["-H", header or f"Authorization: Bearer {key}"]
    out = subprocess.run(command, capture_output=True, text=True, timeout=PATIENCE, check=True).stdout
    body, _, status = out.rpartition("\n")
    return int(status), json.loads(body) if status == "200" else body


class ClinicOperators(unittest.TestCase):
    def painel(self, operador):
        return clinics_server(self, f"Operador={operador}\n", OPERATORS)

    def test_each_clinic_operator_sees_its_rooms_and_calls_only(self):
        painel = self.painel("10.9.9.9")  # 127.0.0.1 is not the provider's
        base = f"ws://127.0.0.1:{painel.port}"

        async def scenario():
            desk_a = await websockets.connect(f"{base}/a-triagem?chave={KEY_A}")
            desk_b = await websockets.connect(f"{base}/b-retorno?chave={KEY_B}")
            tv_a = await websockets.connect(f"{base}/a-triagem?chave={PANEL_A}")
            await desk_a.send("NORTE-A012")
            await desk_b.send("SUL-B034")
            self.assertEqual(await tv_a.recv(), "NORTE-A012")
            await desk_b.recv()
            # An operator's key neither listens nor sends.
            for key in (NORTE_OP, SUL_OP):
                self.assertEqual(await refused_status(f"{base}/a-triagem?chave={key}"), 403)
                self.assertEqual(await refused_status(f"{base}/b-triagem",
                                                      subprotocols=["nimbra-painel", f"chave.{key}"]), 403)

            await asyncio.get_running_loop().run_in_executor(None, painel.await_count, ">127.0.0.1:SUL-B034", 1)
            for key, own, rooms, other in ((NORTE_OP, "NORTE-A012", {"a-triagem"}, "SUL-B034"),
                                           (SUL_OP, "SUL-B034", {"b-retorno"}, "NORTE-A012")):
                with self.subTest(operator=key[:2]):
                    status, view = state(painel.port, key)
                    self.assertEqual(status, 200)
                    self.assertEqual({c["sala"] for c in view["clientes"]}, rooms)
                    self.assertEqual(view["conexoes"], len(view["clientes"]))
                    self.assertIsNone(view["backplane"])
                    lines = [line["linha"] for line in view["log"]]
                    self.assertIn(f">127.0.0.1:{own}", lines)
                    self.assertTrue(any(line.startswith("#Sala: 127.0.0.1 /") for line in lines))
                    # Nothing of the other clinic, nor a line that names no room.
                    for line in lines:
                        self.assertNotIn(other, line)
                        self.assertTrue(line.startswith((">", "#Sala: ")), line)
                        if line.startswith("#Sala: "):
                            self.assertEqual(line.rsplit(" /", 1)[1][:2], next(iter(rooms))[:2], line)
            for client in (desk_a, desk_b, tv_a):
                await client.close()

        run(scenario())
        # A wrong key, a station's key and no key from outside "Operador": 403 and nothing.
        for key, header in ((UNKNOWN, None), (KEY_A, None), (PANEL_A, None), (None, None),
                            (None, f"Authorization: Bearer {NORTE_OP[:-1]}")):
            status, body = state(painel.port, key, header)
            self.assertEqual((status, body), (403, ""), key or header)
        # The page loads anywhere, to take its key; it is answered under the server's names only.
        self.assertEqual(get(painel.port, "/operador")[0], 200)
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: evil.example",
                              "-H", f"Authorization: Bearer {NORTE_OP}",
                              f"http://127.0.0.1:{painel.port}/operador/estado"],
                             capture_output=True, text=True, timeout=PATIENCE, check=True).stdout
        self.assertEqual(out, "403")
        self.assertFalse(any(key in line for line in painel.lines for key in (NORTE_OP, SUL_OP)))

    def test_the_providers_operators_keep_the_whole_view(self):
        painel = self.painel("127.0.0.1")

        async def scenario():
            async with websockets.connect(f"ws://127.0.0.1:{painel.port}/b-triagem?chave={KEY_B}") as desk_b:
                await desk_b.send("SUL-B001")
                await desk_b.recv()
                status, view = state(painel.port)
                self.assertEqual(status, 200)
                self.assertIsNone(view["salas"])
                self.assertIn("b-triagem", {c["sala"] for c in view["clientes"]})
                self.assertIn("#Servidor iniciado na porta: " + str(painel.port), [l["linha"] for l in view["log"]])
                # A key is judged wherever it comes from: Norte's view here too, a wrong one refused.
                self.assertEqual(state(painel.port, NORTE_OP)[1]["salas"], ["a-triagem", "a-consultorio"])
                self.assertEqual(state(painel.port, UNKNOWN)[0], 403)

        run(scenario())
