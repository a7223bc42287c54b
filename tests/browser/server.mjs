// The built server for the browser tests: one run from its own folder with its own PAINEL.INI,
// its log read line by line as it comes.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

// Bounds for waits that only a broken build would reach; nothing here passes by being quick.
export const PATIENCE_MS = 60_000;

/** One run of the server, from its own folder with its own PAINEL.INI. */
export class Server {
  constructor(folder) {
    this.folder = folder;
    this.lines = [];
    this.waiters = new Set();
    this.process = null;
    this.exited = null;
  }

  /** Starts on `port` (0: any free port) with `settings` (more PAINEL.INI lines) and resolves with
   * the port bound. */
  async start(port, settings = '') {
    await writeFile(join(this.folder, 'PAINEL.INI'), `[NIMBRA]\nPorta=${port}\n${settings}`);
    const child = spawn(join(this.folder, 'nimbra-painel'), [], {
      cwd: this.folder,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.process = child;
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    this.exited = new Promise((resolveExit) => child.on('exit', (code, signal) => {
      this.process = null;
      for (const waiter of this.waiters) {
        waiter.fail(new Error(`server exited (${code ?? signal}) while waiting for ${waiter.what}; stderr: ${stderr}`));
      }
      resolveExit();
    }));
    createInterface({ input: child.stdout }).on('line', (line) => {
      this.lines.push(line);
      for (const waiter of this.waiters) waiter.check();
    });
    const [first] = await this.waitFor('the start line', (lines) => lines.length >= 1);
    const match = /^#Servidor iniciado na porta: (\d+)$/.exec(first);
    assert.ok(match, `unexpected first line: ${first}`);
    return Number(match[1]);
  }

  /** Resolves with the log once `done(lines)` holds. */
  waitFor(what, done) {
    return new Promise((resolveWait, rejectWait) => {
      const waiter = {
        what,
        check: () => {
          if (!done(this.lines)) return;
          settle();
          resolveWait(this.lines);
        },
        fail: (error) => { settle(); rejectWait(error); },
      };
      const timer = setTimeout(() => waiter.fail(new Error(`timed out waiting for ${what}; log:\n${this.lines.join('\n')}`)), PATIENCE_MS);
      const settle = () => { clearTimeout(timer); this.waiters.delete(waiter); };
      this.waiters.add(waiter);
      if (this.process === null) waiter.fail(new Error(`server not running while waiting for ${what}`));
      else waiter.check();
    });
  }

  count(line) {
    return this.lines.filter((l) => l === line).length;
  }

  /** SIGTERM, as systemd stops it, and waits for the process to end. */
  async stop() {
    if (this.process === null) return;
    this.process.kill('SIGTERM');
    await this.exited;
  }
}
