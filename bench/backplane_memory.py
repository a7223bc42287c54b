"""The backplane's memory under the worst it is built for: two servers on one redis-server (a free
port, no persistence), (1) Redis down a minute while one client floods server A with 1 KiB calls
as fast as it can, then Redis back and A appending what it kept; (2) server B frozen (SIGSTOP)
while A appends 300000 calls, far past the stream's MAXLEN, then thawed and reading on. Prints each
server's resident memory (sampled every 0.2 s, and VmHWM), the stream's length and the log lines
that matter. Run from the clone after a release build: /usr/bin/python3 bench/backplane_memory.py"""
import asyncio
import os
import signal
import subprocess
import sys
import threading
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
os.environ.setdefault("NIMBRA_PAINEL", os.path.join(ROOT, "build", "release", "nimbra-painel"))
import websockets
from painel import Painel, Redis

UP, DOWN = "#Redis conectado: ", "#Redis desconectado: "

class Quiet(Painel):
    def _keeps(self, line):
        return not line.startswith(">")

def kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(key + ":"))

class Sampler(threading.Thread):
    def __init__(self, servers):
        super().__init__(daemon=True); self.servers = servers; self.peak = {s: 0 for s in servers}; self.stop = False
    def run(self):
        while not self.stop:
            for name, p in self.servers.items():
                try: self.peak[name] = max(self.peak[name], kib(p.proc.pid, "VmRSS"))
                except Exception: pass
            time.sleep(0.2)

async def flood(url, seconds, size, count=None):
    sent = 0; got = 0
    async with websockets.connect(url, max_size=None, max_queue=None) as ws:
        async def drain():
            nonlocal got
            async for _ in ws: got += 1
        t = asyncio.create_task(drain())
        end = time.monotonic() + seconds
        body = "x" * size
        while time.monotonic() < end and (count is None or sent < count):
            await ws.send(f'{sent:09}{body}'); sent += 1
            if sent % 200 == 0: await asyncio.sleep(0)
        await asyncio.sleep(1); t.cancel()
    return sent, got

async def drain_panel(url, stop):
    got = 0
    async with websockets.connect(url, max_size=None, max_queue=None) as ws:
        while not stop.is_set():
            try: await asyncio.wait_for(ws.recv(), 0.5); got += 1
            except asyncio.TimeoutError: pass
    return got

def main():
    redis = Redis()
    ini = lambda: f"[NIMBRA]\nPorta=0\nRedis={redis.url}\nMaxLog=1000\n"
    a, b = Quiet(ini()), Quiet(ini())
    try:
        for s in (a, b): s.start(); s.await_count(UP, 1)
        time.sleep(1)
        base = {n: kib(s.proc.pid, "VmRSS") for n, s in (("A", a), ("B", b))}
        print("baseline RSS KiB", base, flush=True)
        sampler = Sampler({"A": a, "B": b}); sampler.start()
        # (1) Redis down a minute under a flood on A (1 KiB calls as fast as one client sends).
        redis.stop()
        a.await_count(DOWN, 1); b.await_count(DOWN, 1)
        async def phase1():
            stop = asyncio.Event()
            panel = asyncio.create_task(drain_panel(b.url, stop))
            sent, echoed = await flood(a.url, 60, 1024)
            stop.set(); return sent, echoed, await panel
        sent, echoed, on_b = asyncio.run(phase1())
        over = [l for l in a.lines if l.startswith("#Redis: mais de")]
        print(f"phase1: sent {sent} in 60 s, echoed on A {echoed}, overflow line: {over[:1]}", flush=True)
        print("phase1 peak RSS KiB", dict(sampler.peak), "growth MiB",
              {n: round((sampler.peak[n] - base[n]) / 1024, 1) for n in base}, flush=True)
        redis.start()
        a.wait_for(lambda ls: sum(l.startswith(UP) for l in ls) >= 2, "A up again")
        b.wait_for(lambda ls: sum(l.startswith(UP) for l in ls) >= 2, "B up again")
        time.sleep(5)
        xlen = subprocess.run(["redis-cli", "-p", str(redis.port), "XLEN", "nimbra-painel"], capture_output=True, text=True).stdout.strip()
        print("after Redis back: XLEN", xlen, "peak", dict(sampler.peak), flush=True)
        # (2) B frozen while A floods the stream far past MAXLEN, then thawed.
        for k in sampler.peak: sampler.peak[k] = 0
        b.proc.send_signal(signal.SIGSTOP)
        try:
            sent2, _ = asyncio.run(flood(a.url, 120, 1024, count=300000))
        finally:
            b.proc.send_signal(signal.SIGCONT)
        xlen = subprocess.run(["redis-cli", "-p", str(redis.port), "XLEN", "nimbra-painel"], capture_output=True, text=True).stdout.strip()
        used = subprocess.run(["redis-cli", "-p", str(redis.port), "INFO", "memory"], capture_output=True,
                              text=True).stdout.split("used_memory_human:")[1].split()[0]
        print(f"phase2: sent {sent2} with B frozen; XLEN {xlen}; Redis's memory {used}", flush=True)
        time.sleep(15)
        print("phase2 peak RSS KiB", dict(sampler.peak), "VmHWM", {n: kib(s.proc.pid, "VmHWM") for n, s in (("A", a), ("B", b))}, flush=True)
        print("B lines:", [l for l in b.lines if l.startswith("#Redis")][-4:], flush=True)
        sampler.stop = True
    finally:
        for s in (a, b):
            try: s.close()
            except Exception as e: print("close", e)
        redis.close()

if __name__ == "__main__":
    main()
