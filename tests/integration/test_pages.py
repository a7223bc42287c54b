"""The pages the server serves itself (Paginas) and the operator's page (Operador), read with
Python's http.client and curl against the built executable; with the settings absent, every plain
answer byte for byte as the server has always given it."""

import http.client
import json
import os
import re
import socket
import ssl
import subprocess
import tempfile
import shutil
import unittest

import websockets

from painel import PATIENCE, Painel, run

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PAGES = {  # path: (source, type)
    "/painel": ("examples/panel.html", "text/html; charset=utf-8"),
    "/estacao": ("examples/station.html", "text/html; charset=utf-8"),
    "/painel.css": ("examples/painel.css", "text/css; charset=utf-8"),
    "/nimbra.js": ("examples/nimbra.js", "text/javascript; charset=utf-8"),
    "/panel.js": ("examples/panel.js", "text/javascript; charset=utf-8"),
    "/station.js": ("examples/station.js", "text/javascript; charset=utf-8"),
}
OPERATOR = ["/operador", "/operador.js", "/operador.css", "/operador/estado"]


def source(relative):
    with open(os.path.join(ROOT, relative), "rb") as f:
        return f.read()


def raw(port, request):
    """Every byte the server answers `request` with, until it closes; the Date line masked."""
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as s:
        s.sendall(request)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return re.sub(rb"\r\nDate: [^\r]*\r\n", b"\r\nDate: D\r\n", answer)


def get(port, path, headers=None, method="GET", context=None):
    """(status, headers as a dict, body) through http.client, over TLS with `context`."""
    if context:
        connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=PATIENCE, context=context)
    else:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
    try:
        connection.request(method, path, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read()
    finally:
        connection.close()


# Today's fixed answers, as the server has always written them.
NOT_FOUND = b"HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\nDate: D\r\n\r\n"
ROOT_OK = (b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=UTF-8\r\n"
           b"Content-Length: 0\r\nDate: D\r\n\r\n")


class SettingsOff(unittest.TestCase):
    def start(self, ini):
        painel = Painel("[NIMBRA]\nPorta=0\n" + ini)
        self.addCleanup(painel.close)
        painel.start()
        return painel

    def test_every_plain_answer_is_as_before_byte_for_byte(self):
        plain = self.start("")
        # Off written out, and an operator list that does not hold this client: the same bytes.
        off = self.start("Paginas=0\nOperador=10.0.0.0/8\n")
        requests = {f"{method} {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode(): NOT_FOUND
                    for path in [*PAGES, *OPERATOR, "/painel.html", "/x"] for method in ("GET", "HEAD")}
        requests[b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"] = ROOT_OK
        requests[b"GET /operador HTTP/1.1\r\nHost: x\r\nIf-None-Match: *\r\n\r\n"] = NOT_FOUND
        for request, want in requests.items():
            for server in (plain, off):
                self.assertEqual(raw(server.port, request), want, (request, server.lines[0]))


class Pages(unittest.TestCase):
    def setUp(self):
        self.painel = Painel("[NIMBRA]\nPorta=0\nPaginas=1\n")
        self.addCleanup(self.painel.close)
        self.port = self.painel.start()

    def test_the_root_links_to_the_two_pages(self):
        status, headers, body = get(self.port, "/")
        self.assertEqual((status, headers["Content-Type"]), (200, "text/html; charset=utf-8"))
        self.assertEqual(body, source("src/core/root/index.html"))
        for link in (b'href="painel"', b'href="estacao"', b'href="painel.css"'):
            self.assertIn(link, body)
        self.assertIn("connect-src 'self'", headers["Content-Security-Policy"])
        # HEAD: the same head, no body.
        status, headers, body = get(self.port, "/", method="HEAD")
        self.assertEqual((status, body), (200, b""))

    def test_each_file_with_its_type_tag_and_policy(self):
        tags = set()
        for path, (file, kind) in PAGES.items():
            status, headers, body = get(self.port, path)
            self.assertEqual((status, headers["Content-Type"], body), (200, kind, source(file)), path)
            self.assertEqual(headers["Content-Length"], str(len(body)))
            self.assertRegex(headers["ETag"], r'^"[0-9a-f]{32}"$')
            tags.add(headers["ETag"])
            self.assertEqual(headers["Cache-Control"], "no-cache")
            self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
            self.assertEqual(headers["Referrer-Policy"], "no-referrer")
            policy = headers["Content-Security-Policy"]
            host = f"127.0.0.1:{self.port}"
            self.assertTrue(policy.startswith(f"default-src 'self'; connect-src 'self' ws://{host} wss://{host};"), policy)
            self.assertNotIn("unsafe-inline", policy)
        self.assertEqual(len(tags), len(PAGES))
        # Nothing inline for the policy to refuse.
        for file in ("examples/panel.html", "examples/station.html"):
            self.assertNotRegex(source(file), rb"<script(?![^>]*\ssrc=)|<style|\sstyle=|\son[a-z]+=")

    def test_a_copy_in_hand_is_revalidated_with_304(self):
        _, headers, _ = get(self.port, "/painel")
        tag = headers["ETag"]
        status, again, body = get(self.port, "/painel", {"If-None-Match": tag})
        self.assertEqual((status, body, again["ETag"], again["Cache-Control"]), (304, b"", tag, "no-cache"))
        self.assertEqual(get(self.port, "/painel", {"If-None-Match": f'"old", W/{tag}'})[0], 304)
        self.assertEqual(get(self.port, "/painel", {"If-None-Match": '"old"'})[0], 200)
        # The same with curl, a client nobody here wrote.
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", f"If-None-Match: {tag}",
                              f"http://127.0.0.1:{self.port}/painel"],
                             capture_output=True, text=True, timeout=PATIENCE, check=True).stdout
        self.assertEqual(out, "304")

    def test_head_gives_the_headers_without_the_body(self):
        answer = raw(self.port, b"HEAD /estacao HTTP/1.1\r\nHost: x\r\n\r\n")
        head, _, body = answer.partition(b"\r\n\r\n")
        self.assertEqual(body, b"")
        self.assertIn(f"\r\nContent-Length: {len(source('examples/station.html'))}\r\n".encode(), head)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\nConnection: close\r\n"), head)

    def test_other_paths_keep_their_answers(self):
        for path in ("/painel/", "/PAINEL", "/panel.html", "/operador", "/x"):
            self.assertEqual(raw(self.port, f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()), NOT_FOUND, path)
        # A POST to "/" keeps its empty 200: only GET and HEAD get the root page.
        self.assertEqual(raw(self.port, b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"), ROOT_OK)
        # The query is not part of the path: the pages take theirs.
        self.assertEqual(get(self.port, "/estacao?sala=norte&chave=k1")[0], 200)


class PagesOverTls(unittest.TestCase):
    def test_the_same_paths_serve_https(self):
        folder = tempfile.mkdtemp(prefix="painel-pages-tls-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=painel",
                        "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", "k.pem", "-out", "c.pem"],
                       cwd=folder, check=True, capture_output=True)
        pem = os.path.join(folder, "painel.pem")
        with open(pem, "wb") as f:
            f.write(source(os.path.join(folder, "c.pem")) + source(os.path.join(folder, "k.pem")))
        painel = Painel(f"[NIMBRA]\nPorta=0\nPaginas=1\nCertificado={pem}\n")
        self.addCleanup(painel.close)
        port = painel.start()
        context = ssl.create_default_context(cafile=os.path.join(folder, "c.pem"))
        status, headers, body = get(port, "/estacao", context=context)
        self.assertEqual((status, body), (200, source("examples/station.html")))
        self.assertEqual(get(port, "/painel", {"If-None-Match": headers["ETag"]}, context=context)[0], 200)
        self.assertEqual(get(port, "/estacao", {"If-None-Match": headers["ETag"]}, context=context)[0], 304)


class Operator(unittest.TestCase):
    def start(self, allowed, more=""):
        painel = Painel(f"[NIMBRA]\nPorta=0\nOperador={allowed}\n{more}")
        self.addCleanup(painel.close)
        painel.start()
        return painel

    def test_a_refused_address_gets_the_usual_404(self):
        painel = self.start("10.0.0.0/8, ::2")
        for path in OPERATOR:
            self.assertEqual(raw(painel.port, f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()), NOT_FOUND, path)

    def test_the_page_and_its_state_show_clients_log_and_server(self):
        painel = self.start("127.0.0.1")
        status, headers, body = get(painel.port, "/operador")
        self.assertEqual((status, headers["Content-Type"]), (200, "text/html; charset=utf-8"))
        self.assertIn("Content-Security-Policy", headers)
        for path in ("/operador.js", "/operador.css"):
            self.assertEqual(get(painel.port, path)[0], 200, path)
        self.assertEqual(get(painel.port, "/painel")[0], 404)  # the pages have a switch of their own

        # Any text a client sends ends up in the log the page shows: JSON must carry it whole.
        message = 'olá "guichê" \\ \x01\x1f\u2028🔔'

        async def clients():
            async with websockets.connect(f"ws://127.0.0.1:{painel.port}/") as panel, \
                    websockets.connect(f"ws://127.0.0.1:{painel.port}/") as station:
                await station.send(message)
                await panel.recv()
                await station.recv()
                status, headers, body = get(painel.port, "/operador/estado")
                return status, headers, body

        status, headers, body = run(clients())
        self.assertEqual((status, headers["Content-Type"], headers["Cache-Control"]),
                         (200, "application/json; charset=utf-8", "no-store"))
        state = json.loads(body)
        self.assertEqual((state["estado"], state["porta"], state["tls"], state["backplane"]),
                         ("ativo", painel.port, False, None))
        # This request is an "http" one (and the pages read before it, while they close).
        kinds = [c["tipo"] for c in state["clientes"]]
        self.assertEqual(sorted(k for k in kinds if k != "http"), ["estacao", "painel"])
        self.assertIn("http", kinds)
        self.assertEqual(state["conexoes"], len(kinds))
        for client in state["clientes"]:
            self.assertEqual(client["endereco"], "127.0.0.1")
            self.assertLessEqual(client["desde"], state["agora"])
            self.assertGreaterEqual(client["fila"], 0)
        lines = [entry["linha"] for entry in state["log"]]
        self.assertEqual(lines[0], f"#Servidor iniciado na porta: {painel.port}")
        # As standard output writes it: the backslash doubled, control characters as their bytes.
        self.assertIn('>127.0.0.1:olá "guichê" \\\\ \\x01\\x1F\\xE2\\x80\\xA8🔔', lines)
        for entry in state["log"]:
            self.assertLessEqual(abs(entry["hora"] - state["agora"]), 60_000, entry)

    def test_the_log_shown_is_the_newest_200_lines(self):
        painel = self.start("127.0.0.1")

        async def send(count):
            async with websockets.connect(f"ws://127.0.0.1:{painel.port}/") as ws:
                for i in range(count):
                    await ws.send(f"m{i}")
                for _ in range(count):
                    await ws.recv()

        run(send(250))
        # The page polls: its own requests are never among the lines it shows.
        for _ in range(5):
            log = [entry["linha"] for entry in json.loads(get(painel.port, "/operador/estado")[2])["log"]]
        self.assertEqual(len(log), 200)
        # The newest: the last message, then, or not yet, the sender's end; the start is gone.
        last = max(i for i, line in enumerate(log) if line.startswith(">"))
        self.assertEqual(log[last], ">127.0.0.1:m249")
        self.assertLessEqual(log[last + 1:], ["#Desconectado: 127.0.0.1"])
        self.assertFalse(any(line.startswith("#Servidor iniciado") for line in log))
        # They are in the server's output all the same: the log itself is complete.
        painel.await_count("#Conectado: 127.0.0.1", 6)

    def test_each_client_shows_its_room(self):
        painel = self.start("127.0.0.1", "Salas=1\n")

        async def clients():
            async with websockets.connect(f"ws://127.0.0.1:{painel.port}/Triagem"), \
                       websockets.connect(f"ws://127.0.0.1:{painel.port}/"):
                return json.loads(get(painel.port, "/operador/estado")[2])["clientes"]

        rooms = sorted(c["sala"] for c in run(clients()) if c["tipo"] != "http")
        # As the client wrote it: room names differ in case.
        self.assertEqual(rooms, ["", "Triagem"])

    def test_a_message_with_line_breaks_is_one_line_on_the_operators_page(self):
        painel = self.start("127.0.0.1")

        async def send():
            async with websockets.connect(f"ws://127.0.0.1:{painel.port}/") as ws:
                await ws.send("A1\r\n#Servidor parado\x1b[2J\\")
                await ws.recv()

        run(send())
        lines = [entry["linha"] for entry in json.loads(get(painel.port, "/operador/estado")[2])["log"]]
        self.assertIn(">127.0.0.1:A1\\r\\n#Servidor parado\\x1B[2J\\\\", lines)
        self.assertNotIn("#Servidor parado", lines)


if __name__ == "__main__":
    unittest.main()
