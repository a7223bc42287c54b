"""nimbra-painel-setup.exe as an administrator meets it, under Wine in a prefix of its own:
installed silently, the service registered by the program's /INSTALL and started, clients relayed
through it, then uninstalled silently: service, files, Start-menu entry and "Apps and features"
entry gone, edited settings kept; a folder outside Program Files given the administrators' rights;
and a failed silent installation, which must end at once."""

import asyncio
import os
import sys
import time
import unittest
import urllib.request

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "windows"))
import test_windows as w  # noqa: E402  the Wine prefix and its helpers

SETUP = os.environ.get("NIMBRA_PAINEL_SETUP", "")
FOLDER = "Program Files/Nimbra Painel"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\NimbraPainel"


def setUpModule():
    if not (SETUP and os.path.exists(SETUP)):
        raise unittest.SkipTest("needs nimbra-painel-setup.exe (NIMBRA_PAINEL_SETUP)")
    w.setUpModule()


def tearDownModule():
    w.tearDownModule()


def eventually(check, what):
    """Waits for `check()` to hold; the uninstaller runs from a copy of itself and returns at once."""
    deadline = time.monotonic() + w.PATIENCE
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"waited for {what}")
        time.sleep(0.2)


class SilentSetup(unittest.TestCase):
    def test_install_serve_and_uninstall(self):
        folder = os.path.join(w.prefix, "drive_c", FOLDER)
        start_menu = os.path.join(w.prefix, "drive_c", "ProgramData", "Microsoft", "Windows",
                                  "Start Menu", "Programs", "Nimbra Painel.lnk")
        # Settings left by an earlier installation stay as they are: here they give the service a
        # free port.
        port = w.free_port()
        os.makedirs(folder)
        settings = f"[NIMBRA]\r\nPorta={port}\r\nPaginas=1\r\n"
        with open(os.path.join(folder, "PAINEL.INI"), "w", encoding="ascii", newline="") as f:
            f.write(settings)

        r = w.wine(SETUP, "/S")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.addCleanup(w.wine, "C:\\" + FOLDER.replace("/", "\\") + "\\nimbra-painel.exe",
                        "/UNINSTALL", "/SILENT")
        for name in ("nimbra-painel.exe", "uninstall.exe"):
            self.assertTrue(os.path.isfile(os.path.join(folder, name)), name)
        with open(os.path.join(folder, "PAINEL.INI"), encoding="ascii", newline="") as f:
            self.assertEqual(f.read(), settings)
        self.assertTrue(os.path.isfile(start_menu), "no Start-menu entry")
        # Paginas=1: the pages in the Start menu too, as internet shortcuts to this port.
        programs = os.path.dirname(start_menu)
        for name, path in (("Painel", "/painel"), ("Estação", "/estacao")):
            with open(os.path.join(programs, f"Nimbra Painel - {name}.url"), encoding="utf-8", errors="replace") as f:
                self.assertIn(f"URL=http://localhost:{port}{path}", f.read())

        path = "C:\\" + FOLDER.replace("/", "\\") + "\\nimbra-painel.exe"
        service = w.registry_values(w.KEY)
        self.assertIsNotNone(service, "the service is not registered")
        self.assertEqual(service["DisplayName"], ("REG_SZ", "Nimbra Painel - Servidor ( 5414 )"))
        self.assertEqual(service["Description"], ("REG_SZ", "Nimbra Painel - Servidor"))
        self.assertEqual(service["ImagePath"][1], f'"{path}"')
        self.assertEqual(service["Start"][1], "0x2")
        self.assertEqual(service["ObjectName"][1], "NT AUTHORITY\\LocalService")
        self.assertEqual(w.service_state(), "RUNNING")

        apps = w.registry_values(UNINSTALL_KEY)
        self.assertIsNotNone(apps, "no entry in Apps and features")
        self.assertEqual(apps["DisplayName"][1], "Nimbra Painel")
        self.assertEqual(apps["DisplayVersion"][1], os.environ.get("PAINEL_VERSION", apps["DisplayVersion"][1]))
        uninstaller = "C:\\" + FOLDER.replace("/", "\\") + "\\uninstall.exe"
        self.assertEqual(apps["UninstallString"][1], f'"{uninstaller}"')
        self.assertEqual(apps["QuietUninstallString"][1], f'"{uninstaller}" /S')

        async def relay():
            url = f"ws://127.0.0.1:{port}/"
            async with websockets.connect(url) as panel, websockets.connect(url) as station:
                await station.send('{"tipo":"chamada","senha":"A012","guiche":"3"}')
                for client in (panel, station):
                    self.assertEqual(await client.recv(), '{"tipo":"chamada","senha":"A012","guiche":"3"}')

        asyncio.run(asyncio.wait_for(relay(), w.PATIENCE))
        # The pages are built into the .exe: served with nothing installed beside it.
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/painel", timeout=w.PATIENCE) as answer:
            self.assertEqual(answer.headers["Content-Type"], "text/html; charset=utf-8")
            self.assertIn(b"Painel de chamadas", answer.read())

        # Uninstalled, the edited settings stay for the next installation; the rest goes.
        r = w.wine(uninstaller, "/S")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        eventually(lambda: not os.path.exists(os.path.join(folder, "uninstall.exe")), "the uninstaller to go")
        self.assertEqual(sorted(os.listdir(folder)), ["PAINEL.INI"])
        with open(os.path.join(folder, "PAINEL.INI"), encoding="ascii", newline="") as f:
            self.assertEqual(f.read(), settings)
        self.assertTrue(w.service_state().startswith("error"), "the service is still registered")
        self.assertIsNone(w.registry_values(w.KEY), "the service's key is left behind")
        self.assertIsNone(w.registry_values(UNINSTALL_KEY), "the Apps and features entry is left behind")
        self.assertFalse(os.path.exists(start_menu), "the Start-menu entry is left behind")
        self.assertEqual([n for n in os.listdir(programs) if n.startswith("Nimbra Painel")], [],
                         "the pages' entries are left behind")

        # Settings as the setup wrote them go with the rest.
        os.remove(os.path.join(folder, "PAINEL.INI"))
        r = w.wine(SETUP, "/S")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(folder, "PAINEL.INI")))
        # The setup's own settings leave the pages off: no entries that would open a 404.
        self.assertFalse(os.path.exists(os.path.join(programs, "Nimbra Painel - Painel.url")))
        r = w.wine(uninstaller, "/S")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        eventually(lambda: not os.path.exists(folder), "the installation folder to go")

    def test_a_folder_outside_program_files_gets_the_administrators_rights(self):
        # Wine's icacls only names what it was asked (it sets no rights): its note, with every
        # argument, is what shows that the setup asked for the right ones, and only outside
        # Program Files.
        notes = {"WINEDEBUG": "-all,fixme+icacls"}
        r = w.wine(SETUP, "/S", "/D=C:\\Painel Fora", extra_env=notes)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        uninstaller = "C:\\Painel Fora\\uninstall.exe"
        self.addCleanup(w.wine, uninstaller, "/S")
        self.addCleanup(w.wine, "C:\\Painel Fora\\nimbra-painel.exe", "/UNINSTALL", "/SILENT")
        self.assertIn('stub: "C:\\\\windows\\\\system32\\\\icacls.exe" "C:\\\\Painel Fora" "/inheritance:r" "/grant:r" '
                      '"*S-1-5-32-544:(OI)(CI)F" "*S-1-5-18:(OI)(CI)F" "*S-1-5-32-545:(OI)(CI)RX"', r.stderr)
        self.assertEqual(w.registry_values(w.KEY)["ImagePath"][1], '"C:\\Painel Fora\\nimbra-painel.exe"')
        w.wine("net", "stop", w.SERVICE)
        r = w.wine(uninstaller, "/S")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        eventually(lambda: w.registry_values(w.KEY) is None, "the service to go")

        # Under Program Files the folder keeps what Program Files hands down.
        r = w.wine(SETUP, "/S", extra_env=notes)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.addCleanup(w.wine, "C:\\" + FOLDER.replace("/", "\\") + "\\uninstall.exe", "/S")
        self.assertNotIn("icacls", r.stderr)

    def test_a_failed_silent_install_shows_no_dialog_and_changes_nothing(self):
        # The service is already installed from another folder: the setup leaves it as it is and
        # fails at once, with no dialog left waiting for a click.
        other, _ = w.install_copy("Painel Elsewhere", w.free_port())
        w.wine(other, "/INSTALL", "/SILENT", check=True)
        self.addCleanup(w.wine, other, "/UNINSTALL", "/SILENT")

        r = w.wine(SETUP, "/S", extra_env=w.WINDOWS_REPORTED)
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertNotIn(w.WINDOW_TRIED, r.stderr)
        self.assertFalse(os.path.exists(os.path.join(w.prefix, "drive_c", FOLDER)))
        self.assertEqual(w.registry_values(w.KEY)["ImagePath"][1], f'"{other}"')
        self.assertIsNone(w.registry_values(UNINSTALL_KEY), "a failed setup is in Apps and features")


if __name__ == "__main__":
    unittest.main()
