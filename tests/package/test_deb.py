"""The Debian packages as an administrator meets them: the server alone installed with apt on a
bare Debian (a debootstrap system, where systemd does not run), which brings no screen library, then
the window beside it; both upgraded over themselves after the settings were edited, removed and
purged; the pages a fresh install serves, opened in the host's Chromium; and lintian's verdict on
each."""

import glob
import fcntl
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest

SOURCE = os.environ.get("PAINEL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("PAINEL_BUILD_DIR", os.path.join(SOURCE, "build", "release"))
VERSION = os.environ.get("PAINEL_VERSION", "")
CACHE = os.environ.get("PAINEL_CACHE", os.path.expanduser("~/.cache/nimbra-painel"))

BROWSER_TESTS = os.path.join(SOURCE, "tests", "browser")
CHROMIUM = "/usr/bin/chromium"

FOLDER = "/opt/nimbra-painel"
INI = f"{FOLDER}/PAINEL.INI"
DOC = "/usr/share/doc/nimbra-painel"
UNIT = "/etc/systemd/system/Nimbra_Painel_Service.service"


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def settings_read():
    """The keys the server reads, as src/core/config.cpp reads them."""
    with open(os.path.join(SOURCE, "src", "core", "config.cpp"), encoding="utf-8") as f:
        return set(re.findall(r'\bRead(?:Text|Size|Switch)\(ini, "(\w+)"', f.read()))


PACKAGES = ("nimbra-painel", "nimbra-painel-window")
# What a screen brings: none of it may come with the server.
SCREEN_LIBRARIES = re.compile(r"^(libqt6|libicu|libgl|libx11)")


def build_packages():
    """The packages, made by CPack from the build, as the test command leaves them: a dict from
    package name to file."""
    cpack = run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake")], cwd=BUILD)
    if cpack.returncode != 0:
        raise AssertionError(f"cpack failed:\n{cpack.stdout}{cpack.stderr}")
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    return {name: os.path.join(BUILD, "package", f"{name}_{VERSION}_{arch}.deb") for name in PACKAGES}


class BareDebian:
    """A bare Debian system (the cached debootstrap tarball) unpacked into a folder, with /proc
    for the program and apt's downloads kept in the cache between runs."""

    def __init__(self):
        base = run([os.path.join(SOURCE, "scripts", "debootstrap-base")], check=True).stdout.strip()
        self.root = tempfile.mkdtemp(prefix="painel-deb-", dir="/var/tmp")
        self.mounts = []
        subprocess.run(["tar", "-C", self.root, "--numeric-owner", "-xzf", base], check=True)
        os.chmod(self.root, 0o755)  # its / open to every account, as installed (apt downloads as _apt)
        shutil.copy("/etc/resolv.conf", f"{self.root}/etc/resolv.conf")
        self._mount(["-t", "proc", "proc"], "proc")
        suite = run(["sh", "-c", f". {self.root}/etc/os-release && echo $VERSION_CODENAME"]).stdout.strip()
        archives = os.path.join(CACHE, f"apt-archives-{suite}")
        os.makedirs(os.path.join(archives, "partial"), exist_ok=True)
        self._mount(["--bind", archives], "var/cache/apt/archives")
        # apt locks the shared downloads for as long as it runs, and gives up at once when another
        # test run's apt holds them: the runs take turns instead.
        self.archives_turn = os.path.join(CACHE, f"apt-archives-{suite}.turn")

    def _mount(self, how, where):
        subprocess.run(["mount", *how, os.path.join(self.root, where)], check=True)
        self.mounts.append(os.path.join(self.root, where))

    def sh(self, command):
        """Runs a shell command inside; returns the completed process (output as text)."""
        if "apt-get" in command:
            with open(self.archives_turn, "a") as turn:
                fcntl.flock(turn, fcntl.LOCK_EX)
                return self._sh(command)
        return self._sh(command)

    def _sh(self, command):
        return run(["chroot", self.root, "/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                    "LANG=C.UTF-8", "DEBIAN_FRONTEND=noninteractive", "/bin/sh", "-c", command])

    def ok(self, command):
        done = self.sh(command)
        if done.returncode != 0:
            raise AssertionError(f"{command} failed ({done.returncode}):\n{done.stdout}{done.stderr}")
        return done.stdout + done.stderr

    def path(self, inside):
        return self.root + inside

    def close(self):
        for mount in reversed(self.mounts):
            subprocess.run(["umount", "-l", mount])
        shutil.rmtree(self.root, ignore_errors=True)


class InstalledServer:
    """The installed program run in the foreground inside the system, as systemd would run it (it
    shares the host's network): its output read line by line as it comes, stopped with SIGTERM."""

    START = re.compile(r"^#Servidor iniciado na porta: (\d+)$")
    PATIENCE = 60  # seconds; only a broken build waits this long

    def __init__(self, system):
        self.lines = []
        self.changed = threading.Condition()
        self.process = subprocess.Popen(
            ["chroot", system.root, "/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
             f"{FOLDER}/nimbra-painel"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        try:
            start = self.wait_for("the start line", lambda lines: lines)[0]
            match = self.START.match(start)
            if not match:
                raise AssertionError(f"the server started with {start!r}:\n{self.log()}")
            self.port = int(match[1])
        except BaseException:
            self.stop()
            raise

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.process.wait()
            self.changed.notify_all()

    def log(self):
        with self.changed:
            return "\n".join(self.lines)

    def wait_for(self, what, done):
        """The log once done(lines) holds; fails if the server ends or time runs out first."""
        with self.changed:
            if self.changed.wait_for(lambda: done(self.lines) or self.process.returncode is not None,
                                     timeout=self.PATIENCE) and done(self.lines):
                return list(self.lines)
            ended = "" if self.process.returncode is None else f" (it exited with {self.process.returncode})"
            raise AssertionError(f"no {what} from the server{ended}; its log:\n" + "\n".join(self.lines))

    def stop(self):
        """SIGTERM, as systemctl stop sends it; killed if it does not end. Returns the exit code."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=self.PATIENCE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join()
        self.process.stdout.close()
        return self.process.returncode


def run_node_script(script, env, timeout=180):
    """node <script> in the browser tests' folder, its dependencies installed as run.sh installs
    them; the whole process group ended if it outlives timeout. Returns (exit code, output)."""
    if not os.path.isdir(os.path.join(BROWSER_TESTS, "node_modules")):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=BROWSER_TESTS, check=True,
                       stdout=subprocess.DEVNULL)
    node = subprocess.Popen(["node", script], cwd=BROWSER_TESTS, env={**os.environ, **env},
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        output, _ = node.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(node.pid, 9)
        output, _ = node.communicate()
        output += f"\n(ended after {timeout} s)"
    return node.returncode, output


@unittest.skipUnless(os.geteuid() == 0, "installs a package into a debootstrap system: needs root")
class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.debs = build_packages()
        cls.system = BareDebian()
        cls.inside = {}
        for name, deb in cls.debs.items():
            shutil.copy(deb, cls.system.path("/tmp/"))
            cls.inside[name] = "/tmp/" + os.path.basename(deb)
        cls.server, cls.window = (cls.inside[name] for name in PACKAGES)

    @classmethod
    def tearDownClass(cls):
        cls.system.close()

    def dpkg_status(self, package="nimbra-painel"):
        return self.system.sh(f"dpkg-query -W -f='${{db:Status-Status}}' {package}").stdout

    def installed_packages(self):
        return self.system.ok("dpkg-query -W -f='${Package} ${db:Status-Status}\\n'").split("\n")

    def upgrade_where_systemd_runs(self):
        """dpkg -i over the installed package while the system looks as if systemd ran: a
        stand-in systemctl records what it is asked. Returns what the upgrade said."""
        s = self.system
        systemctl = s.path("/usr/bin/systemctl")
        self.assertFalse(os.path.exists(systemctl), "the bare system has a systemctl of its own")
        with open(systemctl, "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\necho "$*" >>/tmp/systemctl-calls\n')
        os.chmod(systemctl, 0o755)
        os.makedirs(s.path("/run/systemd/system"))
        try:
            said = s.ok(f"dpkg -i {self.server} {self.window}")
        finally:
            os.remove(systemctl)
            shutil.rmtree(s.path("/run/systemd"))
        with open(s.path("/tmp/systemctl-calls"), encoding="utf-8") as f:
            self.systemctl_calls = f.read().splitlines()
        return said

    def test_lintian_finds_no_error(self):
        for name, deb in self.debs.items():
            with self.subTest(name):
                done = run(["lintian", "--fail-on", "error", deb])
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_the_window_belongs_to_this_very_server(self):
        fields = run(["dpkg-deb", "-f", self.debs["nimbra-painel-window"], "Depends", "Breaks", "Replaces"]).stdout
        self.assertIn(f"nimbra-painel (= {VERSION})", fields)
        self.assertIn(f"Replaces: nimbra-painel (<< {VERSION})", fields)
        server = run(["dpkg-deb", "-f", self.debs["nimbra-painel"], "Depends", "Recommends", "Suggests"]).stdout
        self.assertIn("Suggests: nimbra-painel-window", server)
        self.assertNotIn("Recommends", server)
        self.assertNotRegex(server, r"libqt6|libicu|libgl|libx11")

    def test_install_upgrade_over_itself_remove_purge(self):
        s = self.system
        s.ok("apt-get update -qq")
        # The server alone, as apt installs it by default (recommendations included): no screen
        # library comes with it.
        said = s.ok(f"apt-get install -y -qq {self.server}")
        screen = [line for line in self.installed_packages() if SCREEN_LIBRARIES.match(line)]
        self.assertEqual(screen, [], "the server brought screen libraries")
        # Installed: the program and its settings in one folder, the settings a conffile.
        self.assertTrue(os.access(s.path(f"{FOLDER}/nimbra-painel"), os.X_OK))
        self.assertTrue(os.path.isfile(s.path(INI)))
        self.assertFalse(os.path.exists(s.path(f"{FOLDER}/nimbra-painel-window.so")))
        self.assertIn(INI, s.ok("dpkg-query -W -f='${Conffiles}' nimbra-painel"))
        # The settings as installed name every setting the server reads; the guide they point to and
        # the README are installed as they are in the sources.
        with open(s.path(INI), encoding="utf-8") as f:
            installed = f.read()
        self.assertGreater(len(settings_read()), 10, "the settings could not be found in config.cpp")
        self.assertEqual(settings_read() - set(re.findall(r"(?m)^;?(\w+)=", installed)), set(),
                         "settings the installed PAINEL.INI does not list")
        self.assertIn(f"{DOC}/guide.md", installed)
        for name, source in (("guide.md", "packaging/guide.md"), ("README.md", "README.md")):
            with open(s.path(f"{DOC}/{name}"), "rb") as got, open(os.path.join(SOURCE, source), "rb") as want:
                self.assertEqual(got.read(), want.read(), name)
        # Without the window's package, GUI says which package brings it.
        gui = s.sh(f"{FOLDER}/nimbra-painel GUI")
        self.assertEqual(gui.returncode, 1)
        self.assertIn("nimbra-painel-window", gui.stderr)
        self.assertEqual(s.ok(f"{FOLDER}/nimbra-painel --version").strip(), f"nimbra-painel {VERSION}")
        # The program's own /INSTALL wrote the unit; without systemd nothing was started, and the
        # administrator is told so.
        with open(s.path(UNIT), encoding="utf-8") as f:
            self.assertRegex(f.read(), rf"(?m)^ExecStart=.*{re.escape(FOLDER)}/nimbra-painel\s*$")
        self.assertIn("systemd does not run here", said)
        self.assertIn("systemctl enable --now Nimbra_Painel_Service", said)

        # The window beside it: its module, with every library it needs pulled in by the package,
        # opens (offscreen here) and runs until it is ended.
        s.ok(f"apt-get install -y -qq --no-install-recommends {self.window}")
        self.assertNotIn("not found", s.ok(f"ldd {FOLDER}/nimbra-painel-window.so"))
        gui = s.sh(f"QT_QPA_PLATFORM=offscreen timeout 5 {FOLDER}/nimbra-painel GUI")
        self.assertEqual(gui.returncode, 124, gui.stdout + gui.stderr)
        self.assertNotIn("cannot be loaded", gui.stderr)

        # An upgrade over itself keeps the operator's settings as they were edited. The unit is
        # written again by the new program: here the one before is an older version's, without
        # the sandbox, and the operator added a drop-in of their own, which stays. Where systemd
        # runs (a stand-in systemctl here), it reads the new unit and restarts the service.
        with open(s.path(INI), encoding="utf-8") as f:
            edited = f.read().replace("Porta=5414", "Porta=6123") + "; edited by the operator\n"
        self.assertIn("Porta=6123", edited)
        with open(s.path(INI), "w", encoding="utf-8") as f:
            f.write(edited)
        stale = f"[Unit]\nDescription=Nimbra Painel - Servidor ( 5414 )\n[Service]\nExecStart={FOLDER}/nimbra-painel\n"
        with open(s.path(UNIT), "w", encoding="utf-8") as f:
            f.write(stale)
        own_drop_in = "[Service]\nEnvironment=TZ=America/Sao_Paulo\n"
        with open(s.path(f"{UNIT}.d/local.conf"), "w", encoding="utf-8") as f:
            f.write(own_drop_in)
        said = self.upgrade_where_systemd_runs()
        with open(s.path(INI), encoding="utf-8") as f:
            self.assertEqual(f.read(), edited)
        self.assertEqual(glob.glob(s.path(f"{INI}.dpkg-*")), [])
        s.ok("rm -rf /tmp/fresh && mkdir /tmp/fresh && "
             f"PAINEL_UNIT_DIR=/tmp/fresh {FOLDER}/nimbra-painel /INSTALL /SILENT")
        for name in ("Nimbra_Painel_Service.service", "Nimbra_Painel_Service.service.d/description.conf"):
            with open(s.path(f"/tmp/fresh/{name}"), encoding="utf-8") as want, \
                 open(s.path(f"/etc/systemd/system/{name}"), encoding="utf-8") as got:
                self.assertEqual(got.read(), want.read(), name)
        with open(s.path(UNIT), encoding="utf-8") as f:
            self.assertIn("DynamicUser=yes", f.read())
        with open(s.path(f"{UNIT}.dpkg-old"), encoding="utf-8") as f:
            self.assertEqual(f.read(), stale)
        self.assertIn(f"kept as {UNIT}.dpkg-old", said)
        with open(s.path(f"{UNIT}.d/local.conf"), encoding="utf-8") as f:
            self.assertEqual(f.read(), own_drop_in)
        self.assertEqual(self.systemctl_calls, ["daemon-reload", "try-restart Nimbra_Painel_Service.service"])
        self.assertEqual(self.dpkg_status(), "installed")
        self.assertEqual(self.dpkg_status("nimbra-painel-window"), "installed")
        # Upgraded again with the unit as it now is: nothing is replaced, the kept unit stays.
        said = s.ok(f"dpkg -i {self.server} {self.window}")
        self.assertNotIn("dpkg-old", said)
        with open(s.path(f"{UNIT}.dpkg-old"), encoding="utf-8") as f:
            self.assertEqual(f.read(), stale)

        # Removed: the service and the program go, the window with them, the edited settings stay.
        said = s.ok("apt-get remove -y -qq nimbra-painel")
        self.assertNotEqual(self.dpkg_status("nimbra-painel-window"), "installed")
        self.assertFalse(os.path.exists(s.path(f"{FOLDER}/nimbra-painel-window.so")))
        self.assertIn("service Nimbra_Painel_Service stopped and removed", said)
        self.assertFalse(os.path.exists(s.path(UNIT)))
        self.assertFalse(os.path.exists(s.path(UNIT + ".d")))
        self.assertFalse(os.path.exists(s.path(f"{FOLDER}/nimbra-painel")))
        with open(s.path(INI), encoding="utf-8") as f:
            self.assertEqual(f.read(), edited)
        self.assertEqual(self.dpkg_status(), "config-files")

        # Purged: nothing is left.
        s.ok("apt-get purge -y -qq nimbra-painel nimbra-painel-window")
        self.assertFalse(os.path.exists(s.path(FOLDER)))
        self.assertFalse(os.path.exists(s.path(DOC)))
        self.assertEqual(self.dpkg_status("nimbra-painel-window"), "")
        self.assertFalse(os.path.exists(s.path(f"{UNIT}.dpkg-old")))
        self.assertEqual(self.dpkg_status(), "")

    @unittest.skipUnless(shutil.which("node") and shutil.which("npm") and os.access(CHROMIUM, os.X_OK),
                         f"needs node, npm and Chromium ({CHROMIUM}): tests/browser/run.sh names what to install")
    def test_pages_of_a_fresh_install_in_chromium(self):
        s = self.system
        # Left as found: the other tests install it themselves.
        self.addCleanup(s.sh, "apt-get purge -y -qq nimbra-painel nimbra-painel-window")
        if not glob.glob(s.path("/var/lib/apt/lists/*_Packages")):
            s.ok("apt-get update -qq")
        s.ok(f"apt-get install -y -qq {self.server}")
        # The settings as installed, with the pages on and any free port (the start line names it).
        with open(s.path(INI), encoding="utf-8") as f:
            settings, ports = re.subn(r"(?m)^Porta=5414$", "Porta=0\nPaginas=1", f.read())
        self.assertEqual(ports, 1, "the installed PAINEL.INI sets no Porta=5414")
        with open(s.path(INI), "w", encoding="utf-8") as f:
            f.write(settings)

        server = InstalledServer(s)
        try:
            base = f"http://127.0.0.1:{server.port}"
            code, said = run_node_script("served-call.mjs", {"NIMBRA_BASE_URL": base})
            self.assertEqual(code, 0, f"{said}\nthe server's log:\n{server.log()}")
            server.wait_for("call in the log", lambda lines: any(
                line.startswith('>') and '"senha":"D042","guiche":"5"' in line for line in lines))
        finally:
            stopped = server.stop()
        # Stopped in order, no client left behind.
        self.assertEqual(stopped, 0, server.log())
        self.assertEqual(server.lines[-1], "#Servidor parado", server.log())


if __name__ == "__main__":
    unittest.main()
