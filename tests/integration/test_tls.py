"""Secure WebSocket (wss://) on the server's port, driven through the built executable.

Certificates are made here with the openssl command. The server runs with an empty OpenSSL
configuration, so that what refuses an old protocol version is the server's own setting and not
the machine's defaults.
"""

import asyncio
import os
import queue
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import websockets

from painel import run
from pressure_clients import read_frame, upgraded_socket

EXECUTABLE = os.environ["NIMBRA_PAINEL"]
DEADLINE = 30  # seconds; only a broken server ever waits this long


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_certificate(folder, name):
    """A self-signed certificate for 127.0.0.1 and its key, as <name>.crt and <name>.key."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", f"/CN={name}", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
            "-keyout", f"{name}.key", "-out", f"{name}.crt", cwd=folder)


def read(folder, *names):
    text = ""
    for name in names:
        with open(os.path.join(folder, name)) as f:
            text += f.read()
    return text


def write(path, text):
    """Replaces the file in one step, as a renewal tool would."""
    with open(path + ".new", "w") as f:
        f.write(text)
    os.replace(path + ".new", path)


class Server:
    """The executable copied into `folder` beside its own PAINEL.INI, run headless."""

    def __init__(self, folder, certificate="painel.pem"):
        exe = os.path.join(folder, "nimbra-painel")
        shutil.copy(EXECUTABLE, exe)
        with open(os.path.join(folder, "PAINEL.INI"), "w") as f:
            f.write(f"[NIMBRA]\nPorta=0\nCertificado={certificate}\n")
        self.openssl_conf = os.path.join(folder, "openssl.cnf")
        open(self.openssl_conf, "w").close()
        env = dict(os.environ, OPENSSL_CONF=self.openssl_conf)
        # Started from another directory: a relative "Certificado" is read beside PAINEL.INI.
        self.process = subprocess.Popen([exe], cwd="/", env=env, text=True,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.errors = queue.Queue()
        self.pumps = [threading.Thread(target=self._pump, args=(stream, sink), daemon=True)
                      for stream, sink in ((self.process.stdout, self.lines),
                                           (self.process.stderr, self.errors))]
        for pump in self.pumps:
            pump.start()
        self.port = None

    @staticmethod
    def _pump(stream, sink):
        for line in stream:
            sink.put(line.rstrip("\n"))
        sink.put(None)

    def started(self):
        first = self.next_line()
        prefix = "#Servidor iniciado na porta: "
        if first is None or not first.startswith(prefix):
            raise AssertionError(f"no start line: {first!r}, stderr: {self.next_error()!r}")
        self.port = int(first[len(prefix):])
        return self

    def next_line(self):
        return self.lines.get(timeout=DEADLINE)

    def next_error(self):
        return self.errors.get(timeout=DEADLINE)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for pump in self.pumps:
            pump.join()
        self.process.stdout.close()
        self.process.stderr.close()


class TlsTestCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="painel-tls-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        make_certificate(self.folder, "first")
        self.pem = os.path.join(self.folder, "painel.pem")
        write(self.pem, read(self.folder, "first.crt", "first.key"))

    def start(self):
        server = Server(self.folder)
        self.addCleanup(server.stop)
        return server.started()

    def client_context(self, name="first"):
        return ssl.create_default_context(cafile=os.path.join(self.folder, f"{name}.crt"))

    def uri(self, server, scheme="wss"):
        return f"{scheme}://127.0.0.1:{server.port}/"

    def served_certificate(self, server):
        pem = ssl.get_server_certificate(("127.0.0.1", server.port), timeout=DEADLINE)
        return ssl.PEM_cert_to_DER_cert(pem)

    def certificate(self, name):
        return ssl.PEM_cert_to_DER_cert(read(self.folder, f"{name}.crt"))


class WssRelay(TlsTestCase):
    def test_relays_between_two_wss_clients(self):
        server = self.start()

        async def talk():
            context = self.client_context()
            async with websockets.connect(self.uri(server), ssl=context) as a, \
                    websockets.connect(self.uri(server), ssl=context) as b:
                await a.send("senha A012 guiche 3")
                return await a.recv(), await b.recv()

        self.assertEqual(run(talk()), ("senha A012 guiche 3", "senha A012 guiche 3"))
        self.assertEqual([server.next_line() for _ in range(5)],
                         ["#Conectado: 127.0.0.1", "#Conectado: 127.0.0.1",
                          ">127.0.0.1:senha A012 guiche 3",
                          "#Desconectado: 127.0.0.1", "#Desconectado: 127.0.0.1"])

    def test_plain_http_answers_go_over_tls_too(self):
        server = self.start()
        result = subprocess.run(
            ["curl", "-sS", "--cacert", os.path.join(self.folder, "first.crt"), "-o", "/dev/null",
             "-w", "%{http_code}", "--max-time", str(DEADLINE), self.uri(server, "https") + "x"],
            capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "404", ""))


UPGRADE = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def upgraded_tls_socket(port, context, receive_buffer=None):
    """A raw wss client after its 101; nothing of what follows the head has been read."""
    return upgraded_socket(port, receive_buffer, DEADLINE,
                           wrap=lambda raw: context.wrap_socket(raw, server_hostname="127.0.0.1"))


def numbered_message(n, size=16 * 1024):
    """Message n, its bytes different from every other's: a piece out of place shows."""
    head = f"{n:05d} "
    return head + "".join(chr(ord("a") + (n + k) % 26) for k in range(size - len(head)))


class TlsByHand:
    """A TLS client whose records reach the socket as the test cuts them (ssl.MemoryBIO)."""

    def __init__(self, port, context):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_hostname="127.0.0.1")
        self._until_done(self.tls.do_handshake)

    def _until_done(self, step):
        while True:
            try:
                return step()
            except ssl.SSLWantReadError:
                self.sock.sendall(self.outgoing.read())
                data = self.sock.recv(65536)
                if not data:
                    raise AssertionError("the server ended the connection")
                self.incoming.write(data)

    def send_byte_by_byte(self, data):
        self.tls.write(data)
        for byte in self.outgoing.read():
            self.sock.send(bytes([byte]))
            time.sleep(0.001)  # one TCP segment each: the server reads every record in pieces

    def receive_until(self, end):
        received = b""
        while end not in received:
            received += self._until_done(lambda: self.tls.read(65536))
        return received


class WssUnderPressure(TlsTestCase):
    def test_a_reader_behind_gets_every_message_whole_and_in_order(self):
        # Some 6 MiB for a reader that reads nothing meanwhile, through a small receive buffer: the
        # server's writes to it fill its socket again and again, and each is taken up again later.
        server = self.start()
        context = self.client_context()
        reader = upgraded_tls_socket(server.port, context, receive_buffer=4096)
        self.addCleanup(reader.close)
        count = 400

        async def send_all():
            async with websockets.connect(self.uri(server), ssl=context, max_queue=None, max_size=None) as sender:
                for n in range(count):
                    await sender.send(numbered_message(n))
                for n in range(count):  # its own copies: the server has relayed every message
                    self.assertEqual(await sender.recv(), numbered_message(n))

        run(send_all())
        for n in range(count):
            opcode, payload = read_frame(reader)
            self.assertEqual((opcode, payload.decode()[:6]), (1, numbered_message(n)[:6]))
            self.assertEqual(payload.decode(), numbered_message(n))

    def test_records_that_arrive_a_byte_at_a_time_are_read_whole(self):
        server = self.start()
        client = TlsByHand(server.port, self.client_context())
        self.addCleanup(client.sock.close)
        text = "senha B027 guiche 1".encode()
        client.send_byte_by_byte(UPGRADE + bytes([0x81, 0x80 | len(text), 0, 0, 0, 0]) + text)
        received = client.receive_until(text)
        self.assertTrue(received.startswith(b"HTTP/1.1 101 "), received)
        self.assertTrue(received.endswith(bytes([0x81, len(text)]) + text), received)

    def test_a_record_cut_short_costs_no_processor_time_while_the_rest_is_awaited(self):
        # OpenSSL holds the record's first bytes: the server waits for the socket, it does not
        # try again and again.
        server = self.start()
        client = TlsByHand(server.port, self.client_context())
        self.addCleanup(client.sock.close)
        client.tls.write(UPGRADE)
        record = client.outgoing.read()
        client.sock.sendall(record[:len(record) // 2])

        def processor_seconds():
            with open(f"/proc/{server.process.pid}/stat", encoding="ascii") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

        before = processor_seconds()
        time.sleep(1)
        self.assertLess(processor_seconds() - before, 0.5, "the server spins on the cut record")
        client.sock.sendall(record[len(record) // 2:])
        self.assertTrue(client.receive_until(b"\r\n\r\n").startswith(b"HTTP/1.1 101 "))

    def test_the_server_ends_tls_with_close_notify(self):
        # A TLS connection cut without close_notify would look truncated to the client.
        server = self.start()
        client = upgraded_tls_socket(server.port, self.client_context())
        self.addCleanup(client.close)
        client.sendall(bytes([0x88, 0x82, 0, 0, 0, 0, 0x03, 0xE8]))  # close 1000, zero mask
        self.assertEqual(read_frame(client), (8, bytes([0x03, 0xE8])))
        self.assertEqual(client.recv(1), b"")  # raises SSLEOFError without close_notify


def plain_websocket(server):
    async def attempt():
        async with websockets.connect(f"ws://127.0.0.1:{server.port}/", open_timeout=DEADLINE):
            pass
    try:
        run(attempt())
    except TimeoutError:  # an OSError too: it must not pass for the server closing
        return False, f"the plain client was held {DEADLINE} s instead of closed"
    except (OSError, websockets.exceptions.InvalidMessage) as e:  # closed before any answer
        return True, repr(e)
    return False, "the plain client was let in"


def tls_1_1(server):
    # The client's own configuration must allow TLS 1.1, so that the server is the one refusing.
    result = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{server.port}", "-tls1_1",
         "-cipher", "DEFAULT:@SECLEVEL=0"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=DEADLINE,
        env=dict(os.environ, OPENSSL_CONF=server.openssl_conf))
    return result.returncode != 0 and "alert protocol version" in result.stderr, result.stderr


def garbage(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) as s:
        s.sendall(b"\x00\xffnot a TLS record\r\n\r\n")
        received = b""
        while chunk := s.recv(4096):  # the server closes: no answer that could be mistaken
            received += chunk
    return not received.startswith(b"HTTP"), received[:32]


class RefusedClients(TlsTestCase):
    def test_are_refused_without_events_or_harm_to_a_connected_client(self):
        server = self.start()

        async def scenario():
            async with websockets.connect(self.uri(server), ssl=self.client_context()) as a:
                self.assertEqual(server.next_line(), "#Conectado: 127.0.0.1")
                for refused in (plain_websocket, tls_1_1, garbage):
                    with self.subTest(client=refused.__name__):
                        ok, detail = await asyncio.to_thread(refused, server)
                        self.assertTrue(ok, detail)
                await a.send("ainda aqui")
                self.assertEqual(await a.recv(), "ainda aqui")

        run(scenario())
        # Any connect or disconnect line of a refused client would come before the message line.
        self.assertEqual(server.next_line(), ">127.0.0.1:ainda aqui")
        self.assertEqual(server.next_line(), "#Desconectado: 127.0.0.1")


class BadCertificateFiles(TlsTestCase):
    def test_stop_the_start_with_the_failure_text(self):
        make_certificate(self.folder, "other")
        openssl("pkey", "-in", "first.key", "-aes256", "-passout", "pass:segredo",
                "-out", "encrypted.key", cwd=self.folder)
        cases = [
            ("missing file", None, "Could not load certificate."),
            ("certificate without its key", ("first.crt",), "Could not load key, check password."),
            ("key of another certificate", ("first.crt", "other.key"), "Could not load key, check password."),
            ("encrypted key", ("first.crt", "encrypted.key"), "Could not load key, check password."),
            ("key without a certificate", ("first.key",), "Could not load certificate."),
        ]
        for name, parts, text in cases:
            with self.subTest(name):
                if parts:
                    write(self.pem, read(self.folder, *parts))
                elif os.path.exists(self.pem):
                    os.remove(self.pem)
                server = Server(self.folder)
                self.addCleanup(server.stop)
                self.assertEqual(server.process.wait(timeout=DEADLINE), 1)
                self.assertEqual(server.next_error(), text)
                self.assertIsNone(server.next_error())
                self.assertIsNone(server.next_line())  # nothing listened: no start line


class CertificateRenewal(TlsTestCase):
    def test_sighup_gives_new_clients_the_new_certificate_and_keeps_open_ones(self):
        server = self.start()
        make_certificate(self.folder, "second")

        async def scenario():
            async with websockets.connect(self.uri(server), ssl=self.client_context()) as a:
                self.assertEqual(server.next_line(), "#Conectado: 127.0.0.1")
                self.assertEqual(self.served_certificate(server), self.certificate("first"))

                write(self.pem, read(self.folder, "second.crt", "second.key"))
                server.process.send_signal(signal.SIGHUP)
                deadline = time.monotonic() + DEADLINE
                while self.served_certificate(server) != self.certificate("second"):
                    self.assertLess(time.monotonic(), deadline, "the new certificate was not taken")
                    time.sleep(0.05)

                # A broken renewal is reported and changes nothing.
                write(self.pem, read(self.folder, "first.crt", "second.key"))
                server.process.send_signal(signal.SIGHUP)
                self.assertEqual(server.next_error(), self.pem + ": Could not load key, check password."
                                 " The certificate in use is kept.")
                self.assertEqual(self.served_certificate(server), self.certificate("second"))

                async with websockets.connect(self.uri(server), ssl=self.client_context("second")) as b:
                    await b.send("novo")
                    self.assertEqual((await a.recv(), await b.recv()), ("novo", "novo"))

        run(scenario())


if __name__ == "__main__":
    unittest.main()
