"""nimbra-painel-setup.exe as an administrator meets it, under Wine in a prefix of its own:
installed silently, the service registered by the program's /INSTALL and started, clients relayed
through it, then uninstalled silently: service, files, Start-menu entry and "Apps and features"
entry gone, edited settings kept; a folder outside Program Files given the administrators' rights;
and a failed silent installation, which must end at once."""

import asyncio
import json
import os
import shutil
import sys
import time
import unittest
import urllib.request

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "windows"))
import test_windows as w  # noqa: E402  the Wine prefix and its helpers

SETUP = os.environ.get("NIMBRA_PAINEL_SETUP", "")
RECORD_CALL = os.environ.get("RECORD_CALL_EXE", "")
FOLDER = "Program Files/Nimbra Painel"
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
# Installed beside the executable as they are in the sources.
DOCUMENTS = {"guide.md": os.path.join(SOURCE, "packaging", "guide.md"), "README.md": os.path.join(SOURCE, "README.md")}
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\NimbraPainel"


def setUpModule():
    if not (SETUP and os.path.exists(SETUP) and RECORD_CALL and os.path.exists(RECORD_CALL)):
        raise unittest.SkipTest("needs nimbra-painel-setup.exe and record_call.exe (NIMBRA_PAINEL_SETUP, RECORD_CALL_EXE)")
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


def linux_path(windows_path):
    """The Linux path of a path on the prefix's C: drive."""
    assert windows_path.startswith("C:\\"), windows_path
    return os.path.join(w.prefix, "drive_c", *windows_path[3:].split("\\"))


def uninstall(folder):
    """Runs the uninstaller of the installation in the Windows `folder` and waits until the folder
    is gone: the uninstaller works on from a copy of itself after it returns, and the next test
    must find the prefix as the module found it. The empty folder a failed setup leaves goes too."""
    path = linux_path(folder)
    if os.path.exists(os.path.join(path, "uninstall.exe")):
        w.wine(folder + "\\uninstall.exe", "/S")
    elif os.path.isdir(path) and not os.listdir(path):
        os.rmdir(path)
    eventually(lambda: not os.path.exists(path), f"{folder} to go")


def setup_into(folder, extra_env=None):
    """Runs the setup silently with /D=`folder`. The setup reads /D= from its raw command line,
    last and unquoted even with blanks in it, where wine would quote an argument with a blank:
    cmd /c hands the line on as it is written."""
    command = "Z:" + os.path.abspath(SETUP).replace("/", "\\") + " /S /D=" + folder
    return w.wine("cmd", "/c", command, extra_env=extra_env)


class RecordedIcacls:
    """The prefix's icacls.exe replaced, for one test, by record_call.exe: Wine's own sets no rights
    and tells nothing through the setup, while this one records every call's arguments. `env` is
    for the wine commands that should call it."""

    WINDOWS_FILE = "C:\\icacls-calls.txt"

    def __init__(self, test):
        program = linux_path("C:\\windows\\system32\\icacls.exe")
        kept = program + ".wine"
        # Renamed, not overwritten: the prefix's file may be a link into Wine's own files.
        os.rename(program, kept)
        test.addCleanup(os.replace, kept, program)
        shutil.copy(RECORD_CALL, program)
        self.file = linux_path(self.WINDOWS_FILE)
        test.addCleanup(lambda: os.path.exists(self.file) and os.remove(self.file))
        # The copy in system32 is a program of its own, not Wine's built-in one.
        self.env = {"RECORD_CALL_FILE": self.WINDOWS_FILE, "WINEDLLOVERRIDES": "icacls.exe=n"}

    def calls(self):
        """The arguments of each call so far, oldest first; clears the record."""
        if not os.path.exists(self.file):
            return []
        with open(self.file, encoding="utf-8") as f:
            calls = [json.loads(line) for line in f]
        os.remove(self.file)
        return calls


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
        for name, source in DOCUMENTS.items():
            with open(os.path.join(folder, name), "rb") as got, open(source, "rb") as want:
                self.assertEqual(got.read(), want.read(), name)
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
        icacls = RecordedIcacls(self)
        r = setup_into("C:\\Painel Fora", icacls.env)
        self.addCleanup(uninstall, "C:\\Painel Fora")
        self.addCleanup(w.wine, "C:\\Painel Fora\\nimbra-painel.exe", "/UNINSTALL", "/SILENT")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(icacls.calls(), [["C:\\Painel Fora", "/inheritance:r", "/grant:r", "*S-1-5-32-544:(OI)(CI)F",
                                           "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-545:(OI)(CI)RX"]])
        self.assertEqual(w.registry_values(w.KEY)["ImagePath"][1], '"C:\\Painel Fora\\nimbra-painel.exe"')
        uninstall("C:\\Painel Fora")
        self.assertIsNone(w.registry_values(w.KEY), "the service is still registered")

        # Rights that cannot be set end the installation before the program is there to be run.
        r = setup_into("C:\\Painel Fora", dict(icacls.env, RECORD_CALL_EXIT="5"))
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertEqual(len(icacls.calls()), 1)
        self.assertFalse(os.path.exists(linux_path("C:\\Painel Fora\\nimbra-painel.exe")))
        self.assertIsNone(w.registry_values(w.KEY), "registered all the same")
        uninstall("C:\\Painel Fora")

        # Under Program Files the folder keeps what Program Files hands down.
        r = w.wine(SETUP, "/S", extra_env=icacls.env)
        self.addCleanup(uninstall, "C:\\" + FOLDER.replace("/", "\\"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(icacls.calls(), [])
        self.assertEqual(w.service_state(), "RUNNING")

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
