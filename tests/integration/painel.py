"""The built nimbra-painel, started the way an operator starts it, for tests."""

import asyncio
import io
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

EXECUTABLE = os.environ.get("NIMBRA_PAINEL", "build/release/nimbra-painel")
# A sanitizer build: its allocator keeps freed memory in quarantine and its runtime needs
# descriptors of its own, so resident memory and running out of descriptors say nothing there.
SANITIZED = os.environ.get("NIMBRA_SANITIZED") == "1"

WINDOW_MODULE = "nimbra-painel-window.so"

# Only a bound on failure: a test that works never waits this long.
PATIENCE = 30


def run(coroutine, patience=PATIENCE):
    """Runs a test's client scenario, as asyncio.run does. One that has not ended within
    `patience` seconds fails with the line it is waiting at (the receive that got nothing) instead
    of hanging the test."""
    async def bounded():
        task = asyncio.ensure_future(coroutine)
        await asyncio.wait({task}, timeout=patience)
        if task.done():
            return task.result()
        where = io.StringIO()
        task.print_stack(file=where)
        # Cancelled, it closes its clients. A subTest in it swallows a cancellation and goes on
        # with its next case, so it is cancelled again until it ends.
        for _ in range(100):
            task.cancel()
            await asyncio.wait({task}, timeout=0.1)
            if task.done():
                break
        raise AssertionError(f"still waiting after {patience} s at:\n{where.getvalue()}")

    with asyncio.Runner() as runner:
        return runner.run(bounded())


async def received(client, what, patience=PATIENCE / 3):
    """The next message `client` receives; fails naming `what` when none comes within `patience`
    (less than a whole scenario's, so that this failure is the one shown)."""
    try:
        return await asyncio.wait_for(client.recv(), patience)
    except asyncio.TimeoutError:
        raise AssertionError(f"{what} did not arrive within {patience} s") from None


class Painel:
    """A copy of the executable in a folder of its own, beside its own PAINEL.INI, running in
    the foreground. Porta=0 by default: the start line names the port it got."""

    def __init__(self, ini="[NIMBRA]\nPorta=0\n", args=(), window_module=False, prepare=None, workers=None,
                 cpus=None):
        """`window_module`: the window's module beside the copy too, as it is installed.
        `prepare`: called with the folder once PAINEL.INI is written, before the start (files
        beside it, their modes). `workers`: the number of worker threads, whatever the CPUs
        (PAINEL_WORKERS); by default the server's own choice. `cpus`: the only CPUs it may run on, as
        taskset or systemd's CPUAffinity= would set them."""
        self.dir = tempfile.mkdtemp(prefix="painel-")
        self.exe = os.path.join(self.dir, "nimbra-painel")
        shutil.copy(EXECUTABLE, self.exe)
        if window_module:
            shutil.copy(os.path.join(os.path.dirname(EXECUTABLE), WINDOW_MODULE), self.dir)
        with open(os.path.join(self.dir, "PAINEL.INI"), "w", encoding="utf-8") as f:
            f.write(ini)
        if prepare:
            prepare(self.dir)
        self.lines = []
        self.errors = []  # standard error, line by line, as it comes
        self._changed = threading.Condition()
        self._reading = threading.Event()
        self._reading.set()
        env = dict(os.environ)
        if workers is not None:
            env["PAINEL_WORKERS"] = str(workers)
        pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus is not None else None
        self.proc = subprocess.Popen([self.exe, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     cwd="/", env=env, preexec_fn=pin, text=True, encoding="utf-8", errors="replace")
        self._eof = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._error_reader = threading.Thread(target=self._read_errors, daemon=True)
        self._error_reader.start()
        self.port = None

    def _keeps(self, line):
        """Whether a line of standard output is kept in `lines`; every line is read all the same."""
        return True

    def _read(self):
        for line in self.proc.stdout:
            self._reading.wait()
            if not self._keeps(line):
                continue
            with self._changed:
                self.lines.append(line.rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._eof = True
            self._changed.notify_all()

    def _read_errors(self):
        for line in self.proc.stderr:
            with self._changed:
                self.errors.append(line)
                self._changed.notify_all()

    def wait_for(self, predicate, what, lines=None):
        """Waits until the log (or `lines`: self.errors) satisfies `predicate`; fails at once when
        the server has ended."""
        lines = self.lines if lines is None else lines
        with self._changed:
            self._changed.wait_for(lambda: predicate(lines) or self._eof, timeout=PATIENCE)
            if not predicate(lines):
                raise AssertionError(f"waited for {what}; log: {self.lines}; errors: {self.errors}")

    def await_count(self, prefix, n):
        self.wait_for(lambda lines: sum(l.startswith(prefix) for l in lines) >= n, f"{n} x {prefix!r}")

    def pause_reading(self):
        """Stops reading standard output, as a stuck pipe or journal would: once the pipe and the
        reader's buffer are full, every write to it waits."""
        self._reading.clear()

    def resume_reading(self):
        self._reading.set()

    def mapped_files(self):
        """The files the process has mapped now (its libraries among them)."""
        with open(f"/proc/{self.proc.pid}/maps", encoding="utf-8") as maps:
            return {line.split(maxsplit=5)[5].strip() for line in maps if len(line.split()) == 6}

    def threads(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/task"))

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status", encoding="ascii") as status:
            return next(int(l.split()[1]) for l in status if l.startswith("VmRSS:"))

    def start(self):
        """Waits for the start line and returns the port."""
        self.await_count("#Servidor iniciado na porta: ", 1)
        self.port = int(self.lines[0].rsplit(" ", 1)[1])
        return self.port

    @property
    def url(self):
        return f"ws://127.0.0.1:{self.port}/"

    def stop(self, sig=signal.SIGTERM):
        """Signals the server and returns its exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.proc.wait(timeout=PATIENCE)

    def finish(self):
        """Exit code and standard error of a run that ends by itself."""
        code = self.proc.wait(timeout=PATIENCE)
        self._error_reader.join(PATIENCE)
        return code, "".join(self.errors)

    def close(self):
        self.resume_reading()
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(PATIENCE)
        self._error_reader.join(PATIENCE)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        # A sanitizer build reports on standard error; a test that did not read it still fails.
        err = "".join(self.errors)
        if "Sanitizer" in err or "runtime error:" in err:
            raise AssertionError(f"the server's sanitizer reported:\n{err}")


def free_port():
    """A TCP port nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Redis:
    """Debian's redis-server on a port of its own, in a folder of its own, without persistence.
    stop() and start() again keep the port, as an operator's restart does."""

    SERVER = shutil.which("redis-server") or "/usr/bin/redis-server"

    def __init__(self, password=None, port=None):
        self.password = password
        self.dir = tempfile.mkdtemp(prefix="painel-redis-")
        self.proc = None
        # A free port may be taken by another Redis started meanwhile (tests and benchmarks run
        # side by side): then ours cannot listen, and the other answers in its place.
        for _ in range(1 if port else 5):
            self.port = port or free_port()
            if self.start(or_other_port=not port):
                return
        raise AssertionError(f"redis-server found its port {self.port} taken")

    @property
    def url(self):
        auth = f":{self.password}@" if self.password else ""
        return f"redis://{auth}127.0.0.1:{self.port}"

    def start(self, or_other_port=False):
        """Starts it and waits until it answers; with or_other_port, False when another process
        holds the port."""
        args = [self.SERVER, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
                "--appendonly", "no", "--dir", self.dir, "--logfile", ""]
        if self.password:
            args += ["--requirepass", self.password]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=self.dir)
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                if or_other_port:
                    return False
                raise AssertionError(f"redis-server ended with {self.proc.returncode}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    auth = f"AUTH {self.password}\r\n".encode() if self.password else b""
                    s.sendall(auth + b"INFO server\r\n")
                    answer = b""
                    # The INFO text's last line and the bulk string's end; or an error (another
                    # Redis, with a password of its own).
                    while not answer.endswith(b"\r\n\r\n") and not answer.removeprefix(b"+OK\r\n").startswith(b"-"):
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        answer += chunk
                    pid = answer.split(b"process_id:", 1)[1].split(b"\r\n", 1)[0] if b"process_id:" in answer else b""
                    if pid == str(self.proc.pid).encode():
                        return True
                    # Another Redis answers on the port: ours is about to end, unable to listen.
                    if or_other_port:
                        self.proc.kill()
                        self.proc.wait()
                        return False
                    raise AssertionError(f"another redis-server answers on port {self.port}")
            except OSError:
                time.sleep(0.05)
        raise AssertionError("redis-server did not answer")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=PATIENCE)

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def metrics(port):
    """The samples of /metrics (the server started with `Metricas` allowing 127.0.0.1), read with
    curl, as {name{labels}: value}."""
    out = subprocess.run(["curl", "-sf", "--max-time", str(PATIENCE), f"http://127.0.0.1:{port}/metrics"],
                         capture_output=True, text=True, check=True).stdout
    return {line.rsplit(" ", 1)[0]: float(line.rsplit(" ", 1)[1])
            for line in out.splitlines() if line and not line.startswith("#")}
