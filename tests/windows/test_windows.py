"""nimbra-painel.exe as a Windows service, under Wine: installed with its switches, started and
controlled by the service control manager, relaying between Debian's Python websockets clients on
Linux, and removed again. Each module run boots a Wine prefix of its own."""

import asyncio
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
from painel import Redis  # noqa: E402  (Debian's redis-server, as the Linux tests start it)

EXE = os.environ.get("NIMBRA_PAINEL_EXE", "")
SERVICE_CONTROL = os.environ.get("SERVICE_CONTROL_EXE", "")
WINE64 = os.environ.get("WINE64", "/usr/lib/wine/wine64")
WINESERVER = os.environ.get("WINESERVER", "/usr/lib/wine/wineserver64")

SERVICE = "Nimbra_Painel_Service"
KEY = r"HKLM\System\CurrentControlSet\Services" + "\\" + SERVICE
# Only bounds on failure: Wine's service manager answers in seconds when it works.
PATIENCE = 120

# Without a display Wine says so on standard error whenever a program tries to open a window: a
# dialog, which on a desktop would wait for a click. A silent run must never try.
WINDOWS_REPORTED = {"WINEDEBUG": "-all,err+winediag"}
# The account of a Wine prefix's one user.
WINE_USER = "S-1-5-21-0-0-0-1000"
WINDOW_TRIED = "nodrv_CreateWindow"

prefix = None
env = None


def setUpModule():
    global prefix, env
    if not (EXE and SERVICE_CONTROL and os.path.exists(EXE)):
        raise unittest.SkipTest("needs the Windows build (NIMBRA_PAINEL_EXE, SERVICE_CONTROL_EXE)")
    prefix = tempfile.mkdtemp(prefix="painel-wine-")
    # Wine gives a file's Unix owner, the prefix's one user, full rights on every file: /INSTALL
    # counts that user among the administrators here, and judges every other account.
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", PAINEL_TRUSTED_SID=WINE_USER)
    # No display: a dialog the program shows (an install's error) cannot wait for a click.
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    # One persistent wineserver for the whole module: without it every wine command would boot
    # the prefix again and restart its automatic services.
    subprocess.run([WINESERVER, "-p"], env=env, check=True, timeout=PATIENCE)
    try:
        # Any first command boots the prefix; an explicit "wineboot -i" on a fresh one would start
        # a second service manager beside the first.
        wine("cmd", "/c", "exit", check=True)
    except BaseException:
        tearDownModule()  # unittest leaves it out when set-up fails
        raise


def tearDownModule():
    if env:
        # Ends every process of the prefix, the service's included, then the server itself.
        subprocess.run([WINESERVER, "-k"], env=env, timeout=PATIENCE)
        subprocess.run([WINESERVER, "-w"], env=env, timeout=PATIENCE)
    if prefix:
        shutil.rmtree(prefix, ignore_errors=True)


def wine(*args, extra_env=None, check=False):
    """Runs a Windows program; returns the completed process, output as text with LF line ends.
    Output goes through files, not pipes: the services a wine command starts keep its standard
    handles open for as long as the prefix runs, and a pipe would never reach its end."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        r = subprocess.run([WINE64, *args], env=dict(env, **(extra_env or {})), stdout=out,
                           stderr=err, stdin=subprocess.DEVNULL, timeout=PATIENCE)
        out.seek(0)
        err.seek(0)
        r.stdout = out.read().decode("utf-8", "replace").replace("\r\n", "\n")
        r.stderr = err.read().decode("utf-8", "replace").replace("\r\n", "\n")
    if check and r.returncode != 0:
        raise AssertionError(f"{args}: exit {r.returncode}\n{r.stdout}\n{r.stderr}")
    return r


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def install_copy(folder, port, settings=""):
    """The executable in a folder of C: beside its PAINEL.INI; returns the Windows path of the
    copy and the folder's Linux path."""
    target = os.path.join(prefix, "drive_c", folder)
    os.makedirs(target, exist_ok=True)
    shutil.copy(EXE, os.path.join(target, "nimbra-painel.exe"))
    with open(os.path.join(target, "PAINEL.INI"), "w", encoding="ascii", newline="\r\n") as f:
        f.write(f"[NIMBRA]\nPorta={port}\n{settings}")
    return "C:\\" + folder.replace("/", "\\") + "\\nimbra-painel.exe", target


def make_certificate(folder, name):
    """A self-signed certificate for 127.0.0.1 written as the service's painel.pem (certificate,
    then key); returns the certificate's own file, for clients to trust."""
    cert, key = os.path.join(folder, f"{name}.crt"), os.path.join(folder, f"{name}.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", f"/CN={name}", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    with open(os.path.join(folder, "painel.pem"), "w") as pem:
        for part in (cert, key):
            with open(part) as f:
                pem.write(f.read())
    return cert


def registry_values(key):
    """The values of a registry key as {name: (type, data)}, or None when the key is not there."""
    r = wine("reg", "query", key)
    if r.returncode != 0:
        return None
    values = {}
    for line in r.stdout.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[1].startswith("REG_"):
            values[parts[0]] = (parts[1], parts[2] if len(parts) > 2 else "")
    return values


def service_state(verb="query", service=SERVICE):
    r = wine(SERVICE_CONTROL, service, verb)
    return r.stdout.strip() if r.returncode == 0 else f"error: {r.stderr.strip()}"


async def state_becomes(want):
    for _ in range(PATIENCE * 10):
        state = await asyncio.to_thread(service_state)
        if state == want:
            return
        await asyncio.sleep(0.1)
    raise AssertionError(f"service state {state}, not {want}")


class ServiceUnderWine(unittest.TestCase):
    def test_install_serve_pause_stop_and_uninstall(self):
        port = free_port()
        path, _ = install_copy("Program Files/Nimbra Painel", port)  # blanks in the path on purpose

        r = wine(path, "/INSTALL", "/SILENT")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.addCleanup(wine, path, "/UNINSTALL", "/SILENT")
        values = registry_values(KEY)
        self.assertIsNotNone(values, "no key for the service")
        self.assertEqual(values["DisplayName"], ("REG_SZ", "Nimbra Painel - Servidor ( 5414 )"))
        self.assertEqual(values["Description"], ("REG_SZ", "Nimbra Painel - Servidor"))
        self.assertEqual(values["ImagePath"][1], f'"{path}"')  # quoted: the path holds blanks
        self.assertEqual(values["Start"][1], "0x2")            # automatic
        self.assertEqual(values["Type"][1], "0x10")            # own process
        self.assertEqual(values["ErrorControl"][1], "0x1")     # normal
        self.assertEqual(values["ObjectName"][1], r"NT AUTHORITY\LocalService")

        # A second install fails; silent, it says why on standard error, with no dialog.
        r = wine(path, "/INSTALL", "/SILENT", extra_env=WINDOWS_REPORTED)
        self.assertEqual(r.returncode, 1, "a second install must fail")
        self.assertIn("failed to install", r.stderr)
        self.assertNotIn(WINDOW_TRIED, r.stderr)

        wine("net", "start", SERVICE, check=True)
        self.assertEqual(service_state(), "RUNNING")

        url = f"ws://127.0.0.1:{port}/"

        async def scenario():
            clients = [await websockets.connect(url) for _ in range(3)]

            async def everyone_gets(sender, text):
                await sender.send(text)
                for client in clients:
                    self.assertEqual(await client.recv(), text)

            await everyone_gets(clients[0], "Senha A012 — guichê 3")

            # Paused, the service's worker waits; the WebSocket server goes on serving.
            await asyncio.to_thread(service_state, "pause")
            await state_becomes("PAUSED")
            await everyone_gets(clients[1], "ainda pausado")
            await asyncio.to_thread(service_state, "continue")
            await state_becomes("RUNNING")
            await everyone_gets(clients[2], "de volta")

            # Stopped, every client gets its close before the process ends.
            stop = asyncio.create_task(asyncio.to_thread(wine, "net", "stop", SERVICE))
            for client in clients:
                with self.assertRaises(websockets.ConnectionClosed):
                    await client.recv()
                self.assertEqual(client.close_code, 1001)
            self.assertEqual((await stop).returncode, 0)

        asyncio.run(asyncio.wait_for(scenario(), PATIENCE * 3))
        self.assertEqual(service_state(), "STOPPED")

        r = wine(path, "/UNINSTALL", "/SILENT")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(service_state().startswith("error"), "the service is still registered")
        self.assertIsNone(registry_values(KEY), "the service's key is left behind")
        r = wine(path, "/UNINSTALL", "/SILENT", extra_env=WINDOWS_REPORTED)
        self.assertEqual(r.returncode, 1, "a second uninstall must fail")
        self.assertIn("failed to uninstall: Service does not exist", r.stderr)
        self.assertNotIn(WINDOW_TRIED, r.stderr)

    def test_two_installations_side_by_side(self):
        ports = free_port(), free_port()
        first, _ = install_copy("Painel A", ports[0])
        second, _ = install_copy("Painel B", ports[1], "Instancia=clinica-b\n")
        other = SERVICE + "_clinica-b"
        for path in (first, second):
            wine(path, "/INSTALL", "/SILENT", check=True)
            self.addCleanup(wine, path, "/UNINSTALL", "/SILENT")
        values = registry_values(KEY + "_clinica-b")
        self.assertIsNotNone(values, "no key for the second service")
        self.assertEqual(values["DisplayName"], ("REG_SZ", "Nimbra Painel - Servidor ( 5414 ) - clinica-b"))
        self.assertEqual(values["Description"], ("REG_SZ", "Nimbra Painel - Servidor - clinica-b"))
        self.assertEqual(values["ImagePath"][1], f'"{second}"' if " " in second else second)
        self.assertEqual(registry_values(KEY)["DisplayName"], ("REG_SZ", "Nimbra Painel - Servidor ( 5414 )"))

        for service in (SERVICE, other):
            wine("net", "start", service, check=True)
            self.assertEqual(service_state(service=service), "RUNNING")

        async def each_relays(port, text):
            async with websockets.connect(f"ws://127.0.0.1:{port}/", open_timeout=PATIENCE) as a, \
                    websockets.connect(f"ws://127.0.0.1:{port}/", open_timeout=PATIENCE) as b:
                await a.send(text)
                return await asyncio.wait_for(b.recv(), PATIENCE)

        for port, text in zip(ports, ("A001", "B001")):
            self.assertEqual(asyncio.run(each_relays(port, text)), text)

        # The second stops and goes; the first goes on serving.
        wine("net", "stop", other, check=True)
        r = wine(second, "/UNINSTALL", "/SILENT")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIsNone(registry_values(KEY + "_clinica-b"))
        self.assertEqual(service_state(), "RUNNING")
        self.assertEqual(asyncio.run(each_relays(ports[0], "A002")), "A002")
        wine("net", "stop", SERVICE, check=True)

    def test_install_from_a_folder_other_accounts_may_write_is_refused(self):
        path, folder = install_copy("Painel Aberto", free_port())
        # Others' write bits are what Wine shows as Everyone's right to write.
        os.chmod(folder, 0o757)
        r = wine(path, "/INSTALL", "/SILENT", extra_env=WINDOWS_REPORTED)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("'C:\\Painel Aberto' lets Everyone (S-1-1-0): FILE_ADD_FILE, FILE_ADD_SUBDIRECTORY", r.stderr)
        self.assertIn('icacls "C:\\Painel Aberto" /inheritance:r', r.stderr)
        self.assertNotIn(WINDOW_TRIED, r.stderr)
        self.assertIsNone(registry_values(KEY), "registered all the same")

        # Only the administrative accounts are let through: without the prefix's user among them,
        # its own full rights are named.
        os.chmod(folder, 0o755)
        r = wine(path, "/INSTALL", "/SILENT", extra_env={"PAINEL_TRUSTED_SID": ""})
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(f"({WINE_USER}): FILE_ADD_FILE", r.stderr)
        self.assertIsNone(registry_values(KEY), "registered all the same")

    def test_wss_through_the_service_and_a_renewed_certificate(self):
        port = free_port()
        path, folder = install_copy("painel-wss", port, "Certificado=painel.pem\n")
        first = make_certificate(folder, "first")
        wine(path, "/INSTALL", "/SILENT", check=True)
        self.addCleanup(wine, path, "/UNINSTALL", "/SILENT")
        wine("net", "start", SERVICE, check=True)
        self.addCleanup(wine, "net", "stop", SERVICE)
        url = f"wss://127.0.0.1:{port}/"

        async def relay(cafile):
            tls = ssl.create_default_context(cafile=cafile)
            async with websockets.connect(url, ssl=tls) as a, websockets.connect(url, ssl=tls) as b:
                await a.send("chamada segura")
                self.assertEqual([await a.recv(), await b.recv()], ["chamada segura"] * 2)

        asyncio.run(asyncio.wait_for(relay(first), PATIENCE))

        # Some 6 MiB at once: the server's socket fills, and its writes wait for room and go on.
        def message(n):
            return f"{n:03d} " + "".join(chr(ord("a") + (n + k) % 26) for k in range(64 * 1024))

        async def bulk(cafile):
            tls = ssl.create_default_context(cafile=cafile)
            async with websockets.connect(url, ssl=tls, max_queue=None) as a, \
                    websockets.connect(url, ssl=tls, max_queue=None) as b:
                for n in range(100):
                    await a.send(message(n))
                for n in range(100):
                    self.assertEqual(await b.recv(), message(n))

        asyncio.run(asyncio.wait_for(bulk(first), PATIENCE))

        # Renewal: a new file, then "paramchange"; clients from then on get the new certificate.
        second = make_certificate(folder, "second")
        self.assertEqual(service_state("paramchange"), "RUNNING")

        async def renewed():
            for _ in range(PATIENCE * 10):
                try:
                    return await relay(second)
                except ssl.SSLCertVerificationError:
                    await asyncio.sleep(0.1)  # not read yet
            raise AssertionError("the renewed certificate was never served")

        asyncio.run(asyncio.wait_for(renewed(), PATIENCE))

    def test_started_by_hand_it_leaves_one_event_log_entry_and_ends(self):
        path, _ = install_copy("painel-by-hand", 0)
        # Wine's event log only traces what is reported, on the reporting process's standard error.
        r = wine(path, extra_env={"WINEDEBUG": "-all,+eventlog"})
        self.assertEqual(r.returncode, 1)
        entries = [line for line in r.stderr.splitlines() if "ReportEventW" in line]
        self.assertEqual(len(entries), 1, r.stderr)


class BackplaneUnderWine(unittest.TestCase):
    """The service under Wine relaying through Debian's redis-server on Linux; redis-cli stands in
    for a second server on the same stream."""

    def cli(self, redis, *args):
        return subprocess.run(["redis-cli", "-p", str(redis.port), "-a", redis.password, "--no-auth-warning", *args],
                              capture_output=True, text=True, timeout=PATIENCE).stdout.strip()

    def append(self, redis, payload):
        """Appends an entry to the stream, as another server would."""
        self.assertRegex(self.cli(redis, "XADD", "nimbra-painel", "*", "m", payload), r"^\d+-\d+$")

    async def in_stream(self, redis, text):
        """Waits for the entry of `text` in the stream; returns its envelope."""
        while True:
            envelopes = await asyncio.to_thread(self.cli, redis, "--csv", "XRANGE", "nimbra-painel", "-", "+")
            found = [line for line in envelopes.splitlines() if text in line]
            if found:
                return found[0]
            await asyncio.sleep(0.2)

    def test_relays_through_a_linux_redis_and_survives_its_restart(self):
        redis = Redis(password="w1ne")
        self.addCleanup(redis.close)
        port = free_port()
        path, _ = install_copy("painel-redis", port, f"Redis={redis.url}\n")
        wine(path, "/INSTALL", "/SILENT", check=True)
        self.addCleanup(wine, path, "/UNINSTALL", "/SILENT")
        wine("net", "start", SERVICE, check=True)
        self.addCleanup(wine, "net", "stop", SERVICE)

        async def scenario():
            async with websockets.connect(f"ws://127.0.0.1:{port}/") as client:
                await client.send("chamada do windows")
                self.assertEqual(await client.recv(), "chamada do windows")
                # In the stream as its envelope: the service is connected and reads on from here.
                self.assertRegex(await self.in_stream(redis, "chamada do windows"),
                                 r'NP1 [0-9a-f]{16} 1 127\.0\.0\.1\\nchamada do windows')

                self.append(redis, "ruído")  # no server's envelope: never relayed
                self.append(redis, "NP1 0123456789abcdef 7 10.9.8.7\nvinda do linux")
                self.assertEqual(await client.recv(), "vinda do linux")

                redis.stop()
                await client.send("sem redis")
                self.assertEqual(await client.recv(), "sem redis")

                redis.start()
                # Kept for Redis and appended once it is back, to a stream that starts anew.
                await self.in_stream(redis, "sem redis")
                self.append(redis, "NP1 0123456789abcdef 8 10.9.8.7\nde volta")
                self.assertEqual(await client.recv(), "de volta", "the outage's call relayed twice")

                stop = asyncio.create_task(asyncio.to_thread(wine, "net", "stop", SERVICE))
                with self.assertRaises(websockets.ConnectionClosed):
                    await client.recv()
                self.assertEqual(client.close_code, 1001)
                self.assertEqual((await stop).returncode, 0)

        asyncio.run(asyncio.wait_for(scenario(), PATIENCE * 2))

if __name__ == "__main__":
    unittest.main()
