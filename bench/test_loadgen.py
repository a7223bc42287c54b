"""What the load generator asks for, seen by a server nobody here wrote (Debian's Python websockets):
the path names the room, only the senders offer the station key, and every message still arrives,
over ws and over wss.

Usage: LOADGEN=<loadgen> python3 -m unittest test_loadgen (from bench/)."""

import asyncio
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import unittest

import websockets

LOADGEN = os.environ.get("LOADGEN", "")


class RecordingRelay:
    """Relays every text message to every client, as the server does, and keeps each upgrade
    request's path and offered protocols in connection order. It picks "nimbra-painel" from an
    offer, as a server with station keys does, so the key is never echoed."""

    def __init__(self, tls=None):
        self.tls = tls  # an ssl.SSLContext: the relay speaks wss
        self.requests = []
        self.clients = set()
        self.loop = asyncio.new_event_loop()
        started = threading.Event()
        self.thread = threading.Thread(target=self._serve, args=(started,), daemon=True)
        self.thread.start()
        started.wait()

    def _serve(self, started):
        asyncio.set_event_loop(self.loop)

        async def relay(websocket, _path=None):
            self.clients.add(websocket)
            try:
                async for message in websocket:
                    websockets.broadcast(self.clients, message)
            finally:
                self.clients.discard(websocket)

        async def record(path, headers):
            self.requests.append((path, headers.get_all("Sec-WebSocket-Protocol")))

        self.server = self.loop.run_until_complete(
            websockets.serve(relay, "127.0.0.1", 0, subprotocols=["nimbra-painel"], process_request=record,
                             ssl=self.tls))
        self.port = self.server.sockets[0].getsockname()[1]
        started.set()
        self.loop.run_forever()

    def close(self):
        async def stop():
            self.server.close()
            await self.server.wait_closed()

        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(30)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(30)


@unittest.skipUnless(LOADGEN, "LOADGEN names the load generator to test")
class LoadGeneratorRequests(unittest.TestCase):
    def setUp(self):
        self.relay = RecordingRelay()
        self.addCleanup(self.relay.close)

    def run_loadgen(self, *options):
        # Connections open one at a time, so the relay sees the requests in client order.
        result = subprocess.run(
            [LOADGEN, "--port", str(self.relay.port), "--clients", "8", "--senders", "3", "--messages", "50",
             "--window", "6", "--connect-parallel", "1", *options],
            capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("lost: 0, mangled: 0, out of order: 0", result.stdout)
        return self.relay.requests

    def test_senders_offer_the_key_panels_offer_none_and_the_path_names_the_room(self):
        requests = self.run_loadgen("--key", "0f3a9c_Z-e9", "--room", "triagem.2")
        senders = {0, 2, 5}  # spread over the connection order: client s * 8 / 3
        self.assertEqual(requests, [
            ("/triagem.2", ["nimbra-painel, chave.0f3a9c_Z-e9"] if i in senders else []) for i in range(8)])

    def test_without_key_and_room_nobody_offers_a_protocol_and_the_path_is_the_root(self):
        self.assertEqual(self.run_loadgen(), [("/", [])] * 8)


def make_certificate(folder, name):
    """A self-signed certificate for 127.0.0.1: <name>.crt and <name>.key in `folder`."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name}",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", f"{name}.key", "-out", f"{name}.crt"],
                   cwd=folder, check=True, capture_output=True)
    return os.path.join(folder, f"{name}.crt"), os.path.join(folder, f"{name}.key")


@unittest.skipUnless(LOADGEN, "LOADGEN names the load generator to test")
class LoadGeneratorOverTls(unittest.TestCase):
    def setUp(self):
        folder = tempfile.mkdtemp(prefix="loadgen-tls-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        self.certificate, key = make_certificate(folder, "relay")
        self.stranger, _ = make_certificate(folder, "stranger")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.certificate, key)
        self.relay = RecordingRelay(tls=context)
        self.addCleanup(self.relay.close)

    def loadgen(self, *options):
        return subprocess.run(
            [LOADGEN, "--port", str(self.relay.port), "--clients", "4", "--senders", "2", "--messages", "40",
             "--window", "4", *options], capture_output=True, text=True, timeout=120)

    def test_messages_larger_than_a_record_arrive_whole_with_the_certificate_verified(self):
        result = self.loadgen("--tls-ca", self.certificate, "--size", "40000")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("lost: 0, mangled: 0, out of order: 0", result.stdout)

    def test_a_certificate_other_than_the_trusted_one_ends_the_run(self):
        result = self.loadgen("--tls-ca", self.stranger)
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertIn("the server's certificate:", result.stderr)

    def test_tls_unverified_and_a_plain_client_against_a_tls_server(self):
        self.assertEqual(self.loadgen("--tls").returncode, 0)
        self.assertEqual(self.loadgen().returncode, 2)  # no TLS: the handshake fails, and says so


class LoadGeneratorRefusesBadValues(unittest.TestCase):
    @unittest.skipUnless(LOADGEN, "LOADGEN names the load generator to test")
    def test_bad_key_or_room_is_bad_usage_that_names_what_is_wrong(self):
        cases = [
            (["--key", "abc def"], "--key may hold only letters, digits, '-' and '_': character 4 is ' '"),
            (["--key="], "--key must not be empty"),
            (["--room", "a/b"], "bad value for --room: 'a/b'"),
            (["--room", "sala?x=1"], "bad value for --room: 'sala?x=1'"),
            (["--room="], "--room must not be empty"),
        ]
        for options, error in cases:
            with self.subTest(options=options):
                result = subprocess.run([LOADGEN, "--port", "1", *options], capture_output=True, text=True,
                                        timeout=30)
                self.assertEqual(result.returncode, 2)
                self.assertIn(error, result.stderr)
                self.assertNotIn("abc def", result.stderr)


if __name__ == "__main__":
    unittest.main()
