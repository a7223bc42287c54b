"""The service application of the built executable: install and uninstall into a unit directory of
the test's own, and the service run as systemd starts it (NOTIFY_SOCKET, SIGTERM).

Never touches the machine's systemd: PAINEL_UNIT_DIR is always set, which keeps the executable from
running systemctl, and a stand-in `systemctl` first on PATH records any call so that a test fails
should one ever happen."""

import os
import re
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import tempfile
import unittest

import websockets

from painel import run
from test_tls import make_certificate, read

EXECUTABLE = os.environ["NIMBRA_PAINEL"]
UNIT = "Nimbra_Painel_Service.service"
DISPLAY_NAME = "Nimbra Painel - Servidor ( 5414 )"
DESCRIPTION = "Nimbra Painel - Servidor"
WAIT = 60  # seconds: a cap against a hung run on a loaded machine, never a pass condition
# systemd-analyze security rates a unit from 0 (nothing exposed) to 10; the sandbox must stay at
# or below this.
EXPOSURE_LIMIT = 2.0
# An account that owns nothing and is in no group, as DynamicUser= gives the service.
NOBODY_UID = 61234


class ServiceFixture(unittest.TestCase):
    """The executable copied into a folder with a blank in its name, its own PAINEL.INI (Porta=0),
    a unit directory, and a stand-in systemctl."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="painel-service-")
        self.addCleanup(shutil.rmtree, self.root)
        self.app_dir = os.path.join(self.root, "Nimbra Painel")
        self.units = os.path.join(self.root, "units")
        bin_dir = os.path.join(self.root, "bin")
        for d in (self.app_dir, self.units, bin_dir):
            os.mkdir(d)
        self.exe = os.path.join(self.app_dir, "nimbra-painel")
        shutil.copy(EXECUTABLE, self.exe)
        self.write_ini("Porta=0")
        self.systemctl_calls = os.path.join(self.root, "systemctl-calls")
        fake = os.path.join(bin_dir, "systemctl")
        with open(fake, "w") as f:
            f.write(f"#!/bin/sh\necho \"$@\" >> '{self.systemctl_calls}'\nexit 1\n")
        os.chmod(fake, stat.S_IRWXU)
        # The test's own folders are not root's: the look at the program's folders stops at its
        # own (PAINEL_TRUSTED_DIR), except where a test says otherwise.
        self.env = dict(os.environ, PAINEL_UNIT_DIR=self.units, PAINEL_TRUSTED_DIR=self.app_dir,
                        PATH=bin_dir + ":" + os.environ["PATH"])
        self.env.pop("NOTIFY_SOCKET", None)
        self.env.pop("JOURNAL_STREAM", None)

    def tearDown(self):
        self.assertFalse(os.path.exists(self.systemctl_calls), "systemctl was run")

    def write_ini(self, *lines):
        with open(os.path.join(self.app_dir, "PAINEL.INI"), "w") as f:
            f.write("[NIMBRA]\n" + "".join(line + "\n" for line in lines))

    def run_exe(self, *args, **env):
        return subprocess.run([self.exe, *args], env=dict(self.env, **env), capture_output=True,
                              text=True, timeout=WAIT)

    @property
    def unit_path(self):
        return os.path.join(self.units, UNIT)

    @property
    def drop_ins(self):
        return self.unit_path + ".d"

    def unit_text(self):
        with open(self.unit_path) as f:
            return f.read()

    def busy_port(self):
        """A port this test holds open, so the server cannot bind it."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(s.close)
        s.bind(("0.0.0.0", 0))
        s.listen()
        return s.getsockname()[1]

    def spawn(self, argv, cwd=None, **env):
        """Starts `argv` with the fixture's environment and `env`; killed at the end of the test."""
        p = subprocess.Popen(argv, env=dict(self.env, **env), cwd=cwd, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)

        def stop():
            if p.poll() is None:
                p.kill()
            p.communicate()
        self.addCleanup(stop)
        return p


class InstallAndUninstall(ServiceFixture):
    def test_install_writes_a_unit_systemd_accepts_with_both_texts(self):
        r = self.run_exe("/INSTALL")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        self.assertIn(f'Service "{DISPLAY_NAME}" installed.', r.stdout)
        self.assertIn("PAINEL_UNIT_DIR", r.stdout, "the message says the unit is not enabled")

        # verify exits 0 even when it ignores a bad key: its output must be empty as well.
        v = subprocess.run(["systemd-analyze", "verify", self.unit_path], capture_output=True, text=True,
                           env=dict(os.environ, SYSTEMD_UNIT_PATH=self.units + ":"), timeout=WAIT)
        self.assertEqual((v.returncode, v.stdout + v.stderr), (0, ""))

        unit = self.unit_text()
        # 5414 although PAINEL.INI says Porta=0.
        self.assertIn(f"Description={DISPLAY_NAME}\n", unit)
        self.assertIn(f'ExecStart="{self.exe}"\n', unit)
        self.assertIn("Type=notify\n", unit)
        with open(os.path.join(self.drop_ins, "description.conf")) as f:
            self.assertIn(f"X-Description={DESCRIPTION}\n", f.read())

    def test_the_unit_runs_sandboxed_and_hands_the_certificate_and_the_keys_over(self):
        certificate = os.path.join(self.app_dir, "painel.pem")
        keys = os.path.join(self.root, "chaves.txt")
        with open(certificate, "w") as f:
            f.write("only read by systemd here")
        with open(keys, "w") as f:
            f.write("estacao-1 = 0123456789abcdef0123456789abcdef\n")
        os.chmod(keys, 0o600)  # a key file others may read stops the start before the install
        self.write_ini("Porta=0", "Certificado=painel.pem", "Chaves=../chaves.txt")
        r = self.run_exe("/INSTALL", "/SILENT")
        self.assertEqual((r.returncode, r.stderr), (0, "Could not load certificate.\n"))

        unit = self.unit_text()
        self.assertIn("DynamicUser=yes\n", unit)
        self.assertIn(f"LoadCredential=painel.pem:{certificate}\nLoadCredential=chaves.txt:{keys}\n", unit)
        env = dict(os.environ, SYSTEMD_UNIT_PATH=self.units + ":")
        v = subprocess.run(["systemd-analyze", "verify", self.unit_path], capture_output=True, text=True,
                           env=env, timeout=WAIT)
        self.assertEqual((v.returncode, v.stdout + v.stderr), (0, ""))
        s = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", self.unit_path],
                           capture_output=True, text=True, env=env, timeout=WAIT)
        overall = re.search(r"Overall exposure level for \S+: (\d+\.\d)", s.stdout)
        self.assertIsNotNone(overall, s.stdout + s.stderr)
        self.assertLessEqual(float(overall.group(1)), EXPOSURE_LIMIT, s.stdout)

    def test_a_certificate_systemd_cannot_hand_over_is_refused(self):
        for name in ("painel:tls.pem", "certificado São Paulo.pem"):
            with self.subTest(name=name):
                self.write_ini("Porta=0", f"Certificado={name}")
                r = self.run_exe("/INSTALL")
                self.assertEqual(r.returncode, 1)
                self.assertIn(f"systemd cannot hand over the certificate '{os.path.join(self.app_dir, name)}'",
                              r.stderr)
                self.assertEqual(os.listdir(self.units), [])

    def test_a_program_other_accounts_can_replace_is_not_installed(self):
        # Its folder open to its group, below the trusted folder: named, with its mend.
        os.chmod(self.app_dir, 0o775)
        r = self.run_exe("/INSTALL", PAINEL_TRUSTED_DIR=self.root)
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertIn(f'Service "{DISPLAY_NAME}" failed to install: systemd would start {self.exe} ', r.stderr)
        self.assertIn(f"'{self.app_dir}' can be written by its group (mode 0775); mend: chmod go-w '{self.app_dir}'",
                      r.stderr)
        self.assertNotIn(f"'{self.root}'", r.stderr, "judged past the trusted folder")
        self.assertEqual(os.listdir(self.units), [])

        # Without a trusted folder, every folder up to / is judged as for a real install: each
        # that root does not own or others may write is named.
        os.chmod(self.app_dir, 0o755)
        folders = [self.app_dir]
        while folders[-1] != "/":
            folders.append(os.path.dirname(folders[-1]))
        open_ones = [d for d in folders if os.stat(d).st_uid != 0 or os.stat(d).st_mode & 0o022]
        env = dict(self.env)
        del env["PAINEL_TRUSTED_DIR"]
        r = subprocess.run([self.exe, "/INSTALL"], env=env, capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(r.returncode, 1 if open_ones else 0, r.stderr)
        for folder in open_ones:
            self.assertIn(f"'{folder}' ", r.stderr)

    def test_a_link_to_the_program_is_judged_where_the_program_lies(self):
        # The link lies in a folder every account may write; the program does not.
        open_dir = os.path.join(self.root, "open")
        os.mkdir(open_dir)
        os.chmod(open_dir, 0o777)
        link = os.path.join(open_dir, "nimbra-painel")
        os.symlink(self.exe, link)
        r = subprocess.run([link, "/INSTALL", "/SILENT"], env=self.env, capture_output=True, text=True,
                           timeout=WAIT)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIn(f'ExecStart="{self.exe}"\n', self.unit_text())

    def test_install_twice_fails_and_keeps_the_first_unit(self):
        self.assertEqual(self.run_exe("-install").returncode, 0)
        first = self.unit_text()
        self.write_ini("Porta=0", "Servidor=elsewhere")
        r = self.run_exe("-install")
        self.assertEqual(r.returncode, 1)
        self.assertIn(f'Service "{DISPLAY_NAME}" failed to install:', r.stderr)
        self.assertIn("File exists", r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(self.unit_text(), first)
        self.assertTrue(os.path.isdir(self.drop_ins))

    def test_uninstall_removes_the_unit_and_its_drop_ins(self):
        self.assertEqual(self.run_exe("/INSTALL").returncode, 0)
        with open(os.path.join(self.drop_ins, "override.conf"), "w") as f:
            f.write("[Service]\nNice=5\n")  # an operator's own drop-in goes with the service
        r = self.run_exe("/UnInstall")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("uninstalled", r.stdout)
        self.assertEqual(os.listdir(self.units), [])

        again = self.run_exe("/UNINSTALL")
        self.assertEqual(again.returncode, 1)
        self.assertIn("failed to uninstall", again.stderr)
        self.assertIn("No such file or directory", again.stderr)

    def test_silent_prints_no_success_line(self):
        for args in (["/INSTALL", "/SILENT"], ["-silent", "-uninstall"]):
            with self.subTest(args=args):
                r = self.run_exe(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertEqual(os.listdir(self.units), [])

    def test_failing_description_removes_the_unit_again(self):
        with open(self.drop_ins, "w") as f:  # a file where the drop-in folder must go
            f.write("in the way")
        r = self.run_exe("/INSTALL")
        self.assertEqual(r.returncode, 1)
        self.assertIn(f'Service "{DISPLAY_NAME}" failed to install:', r.stderr)
        self.assertFalse(os.path.exists(self.unit_path))

    def test_install_with_the_port_in_use_reports_it_and_goes_on(self):
        self.write_ini(f"Porta={self.busy_port()}")
        r = self.run_exe("/INSTALL")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "Could not bind socket. Address and port are already in use.\n")
        self.assertTrue(os.path.exists(self.unit_path))

    def test_unit_directory_that_cannot_be_written_is_an_error(self):
        r = self.run_exe("/INSTALL", PAINEL_UNIT_DIR=os.path.join(self.root, "missing"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(f'Service "{DISPLAY_NAME}" failed to install:', r.stderr)
        self.assertIn("No such file or directory", r.stderr)


class ServiceRun(ServiceFixture):
    def notify_socket(self):
        """A datagram socket of the test's own, where systemd would listen."""
        path = os.path.join(self.root, "notify")
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(s.close)
        s.bind(path)
        s.settimeout(WAIT)
        return s, path

    def start(self, *args, **env):
        return self.spawn([self.exe, *args], **env)

    def test_reports_ready_then_stopping_and_closes_every_client(self):
        notify, path = self.notify_socket()
        p = self.start(NOTIFY_SOCKET=path)
        start_line = p.stdout.readline()
        self.assertTrue(start_line.startswith("#Servidor iniciado na porta: "), start_line)
        port = int(start_line.split(": ")[1])
        self.assertIn("READY=1", notify.recv(4096).decode().split("\n"))

        async def client():
            async with websockets.connect(f"ws://127.0.0.1:{port}/") as ws:
                await ws.send("senha 1")
                self.assertEqual(await ws.recv(), "senha 1")
                p.send_signal(signal.SIGTERM)
                with self.assertRaises(websockets.ConnectionClosed):
                    await ws.recv()
                return ws.close_code
        self.assertEqual(run(client(), WAIT), 1001)

        self.assertIn("STOPPING=1", notify.recv(4096).decode().split("\n"))
        out, err = p.communicate(timeout=WAIT)
        self.assertEqual((p.returncode, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(lines[-2:], ["#Desconectado: 127.0.0.1", "#Servidor parado"])

    def test_by_hand_without_notify_socket_serves_in_the_foreground(self):
        p = self.start()
        self.assertTrue(p.stdout.readline().startswith("#Servidor iniciado na porta: "))
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=WAIT)
        self.assertEqual((p.returncode, out, err), (0, "#Servidor parado\n", ""))

    def test_port_in_use_ends_the_run_with_exit_code_1_and_no_ready(self):
        notify, path = self.notify_socket()
        notify.setblocking(False)
        self.write_ini(f"Porta={self.busy_port()}")
        r = self.run_exe(NOTIFY_SOCKET=path)
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertEqual(r.stderr, "Could not bind socket. Address and port are already in use.\n")
        with self.assertRaises(BlockingIOError):
            notify.recv(4096)

    def test_errors_carry_the_error_priority_when_stderr_is_the_journal(self):
        self.write_ini(f"Porta={self.busy_port()}")
        with tempfile.TemporaryFile("w+") as err:
            st = os.fstat(err.fileno())
            r = subprocess.run([self.exe], env=dict(self.env, JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}"),
                               stdout=subprocess.DEVNULL, stderr=err, timeout=WAIT)
            err.seek(0)
            self.assertEqual((r.returncode, err.read()),
                             (1, "<3>Could not bind socket. Address and port are already in use.\n"))


@unittest.skipUnless(os.geteuid() == 0, "needs root to run the server as another user")
class UnprivilegedRun(ServiceFixture):
    """The service run as the unit runs it: an account that owns none of the installed files,
    a key only root may read, and systemd's copy of it in a credentials folder of the account."""

    def setUp(self):
        super().setUp()
        os.chmod(self.root, 0o755)  # the installed folder is open to every account, as /opt is
        private = os.path.join(self.root, "private")
        os.mkdir(private, 0o700)
        make_certificate(private, "painel")
        self.certificate = os.path.join(private, "painel.pem")
        with open(self.certificate, "w") as f:
            f.write(read(private, "painel.crt", "painel.key"))
        os.chmod(self.certificate, 0o600)
        self.trusted = os.path.join(self.root, "painel.crt")  # for the clients
        shutil.copy(os.path.join(private, "painel.crt"), self.trusted)
        # What systemd makes of LoadCredential=: a copy named after the file, the account's own.
        self.credentials = os.path.join(self.root, "credentials")
        os.mkdir(self.credentials)
        shutil.copy(self.certificate, self.credentials)
        for path, mode in ((os.path.join(self.credentials, "painel.pem"), 0o400), (self.credentials, 0o500)):
            os.chown(path, NOBODY_UID, NOBODY_UID)
            os.chmod(path, mode)
        self.write_ini("Porta=0", f"Certificado={self.certificate}")

    def unprivileged(self, **env):
        # A sanitizer's suppressions file in a checkout the account may not read (one under /root)
        # would end the run before it starts: the account gets a copy in the open folder.
        options = os.environ.get("TSAN_OPTIONS", "")
        found = re.search(r"suppressions=([^:]+)", options)
        if found:
            copy = os.path.join(self.root, "tsan.supp")
            shutil.copy(found.group(1), copy)
            os.chmod(copy, 0o644)
            env["TSAN_OPTIONS"] = options.replace(found.group(0), f"suppressions={copy}")
        return self.spawn(["setpriv", f"--reuid={NOBODY_UID}", f"--regid={NOBODY_UID}", "--clear-groups",
                           self.exe], cwd="/", **env)

    def test_serves_wss_with_the_copy_it_was_handed_and_keeps_it_on_reload(self):
        p = self.unprivileged(CREDENTIALS_DIRECTORY=self.credentials)
        start_line = p.stdout.readline()
        self.assertTrue(start_line.startswith("#Servidor iniciado na porta: "), start_line)
        with open(f"/proc/{p.pid}/status") as f:
            self.assertIn(f"Uid:\t{NOBODY_UID}\t", f.read())
        url = f"wss://127.0.0.1:{start_line.split(': ')[1].strip()}/"

        async def relay(text):
            tls = ssl.create_default_context(cafile=self.trusted)
            async with websockets.connect(url, ssl=tls) as a, websockets.connect(url, ssl=tls) as b:
                await a.send(text)
                self.assertEqual([await a.recv(), await b.recv()], [text] * 2)
        run(relay("senha 7"), WAIT)

        # A renewal is only at the file's own path, which this account may not read: said so, and
        # the certificate in use stays.
        p.send_signal(signal.SIGHUP)
        self.assertEqual(p.stderr.readline(),
                         f"{self.certificate}: Could not load certificate. {self.certificate}: Permission denied."
                         " The certificate in use is kept; systemd hands the renewed file over when the"
                         " service restarts.\n")
        run(relay("senha 8"), WAIT)
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=WAIT)
        self.assertEqual((p.returncode, err), (0, ""))

    def test_a_file_it_may_not_read_ends_the_start_naming_it(self):
        ini = os.path.join(self.app_dir, "PAINEL.INI")
        cases = [
            ("certificate not handed over", {}, lambda: None,
             f"Could not load certificate. {self.certificate}: Permission denied.\n"),
            ("PAINEL.INI only root may read", {"CREDENTIALS_DIRECTORY": self.credentials},
             lambda: os.chmod(ini, 0o600), f"PAINEL.INI cannot be read: {ini}: Permission denied\n"),
        ]
        for name, env, prepare, error in cases:
            with self.subTest(name):
                prepare()
                p = self.unprivileged(**env)
                out, err = p.communicate(timeout=WAIT)
                self.assertEqual((p.returncode, out, err), (1, "", error))


if __name__ == "__main__":
    unittest.main()
