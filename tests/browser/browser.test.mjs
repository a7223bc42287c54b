// The example pages in a real Chromium, opened from disk, against the built server:
// one station and two panels, a server restart in the middle.
//
// NIMBRA_PAINEL: the server executable (default build/release/nimbra-painel).
// NIMBRA_SCREENSHOTS: folder for the README's screenshots (default: a temporary folder).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFile, mkdtemp, mkdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const executable = resolve(process.env.NIMBRA_PAINEL ?? join(repo, 'build/release/nimbra-painel'));

// Bounds for waits that only a broken build would reach; nothing here passes by being quick.
const PATIENCE_MS = 60_000;

// Chromium as it ships in Debian, kept off every network but loopback.
const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',  // no name is ever looked up
];

/** One run of the server, from its own folder with its own PAINEL.INI. */
class Server {
  constructor(folder) {
    this.folder = folder;
    this.lines = [];
    this.waiters = new Set();
    this.process = null;
    this.exited = null;
  }

  /** Starts on `port` (0: any free port) and resolves with the port bound. */
  async start(port) {
    await writeFile(join(this.folder, 'PAINEL.INI'), `[NIMBRA]\nPorta=${port}\n`);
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

// A "call" whose text is markup: any client of the relay can send one.
const MARKUP = '<img src=x onerror="window.injected=1">';
const callText = (ticket, desk) => JSON.stringify({ tipo: 'chamada', senha: ticket, guiche: desk });

let folder;
let browser;
let port;
const runs = [];        // every server run, in order; the last one is live
let station;
let panels;             // [panelA, panelB]
const consoleErrors = [];
const requests = [];
let outage = false;     // true while the server is deliberately down

const server = () => runs[runs.length - 1];
const pageUrl = (name, query = `?servidor=${encodeURIComponent(`ws://127.0.0.1:${port}/`)}`) =>
  pathToFileURL(join(repo, 'examples', name)).href + query;

async function openPage(name, viewport) {
  const context = await browser.newContext({ viewport });
  // Counts the tones the page starts, to tell a chime from silence without a sound card.
  await context.addInitScript(() => {
    window.tonesStarted = 0;
    const start = OscillatorNode.prototype.start;
    OscillatorNode.prototype.start = function (...args) {
      window.tonesStarted += 1;
      return start.apply(this, args);
    };
  });
  const page = await context.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push({ page: name, text: message.text(), outage });
  });
  page.on('pageerror', (error) => consoleErrors.push({ page: name, text: String(error), outage: false }));
  page.on('request', (request) => requests.push(request.url()));
  await page.goto(pageUrl(name));
  return page;
}

async function text(page, selector) {
  return (await page.locator(selector).textContent()).trim();
}

function waitForText(page, selector, expected) {
  return page.waitForFunction(
    ([s, t]) => document.querySelector(s)?.textContent.trim() === t,
    [selector, expected], { timeout: PATIENCE_MS });
}

const waitConnected = (page) => waitForText(page, '#status', 'conectado');
const historyOf = (page) => page.locator('#history li .ticket').allTextContents();

async function enableSound(panel) {
  await panel.click('#sound');
  await panel.locator('#sound').waitFor({ state: 'hidden', timeout: PATIENCE_MS });
}

// Later steps need the server up: say so at once rather than after a long wait.
function requireServer() {
  assert.ok(server().process, 'the server is not running (see the restart step)');
}

async function call(ticket, desk) {
  await station.fill('#ticket', ticket);
  await station.fill('#desk', desk);
  await station.click('#call');
}

before(async () => {
  folder = await mkdtemp(join(tmpdir(), 'nimbra-browser-'));
  await copyFile(executable, join(folder, 'nimbra-painel'));
  runs.push(new Server(folder));
  port = await server().start(0);
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
    timeout: PATIENCE_MS,
  });
  station = await openPage('station.html', { width: 640, height: 520 });
  panels = [
    await openPage('panel.html', { width: 1280, height: 720 }),
    await openPage('panel.html', { width: 1280, height: 720 }),
  ];
});

// Should the run end abruptly, no server outlives it.
process.on('exit', () => {
  for (const run of runs) run.process?.kill('SIGKILL');
});

after(async () => {
  await browser?.close();
  for (const run of runs) await run.stop();
  if (folder) await rm(folder, { recursive: true, force: true });
});

test('the three pages connect from disk and the server logs each of them', async () => {
  for (const page of [station, ...panels]) await waitConnected(page);
  await server().waitFor('three connections', () => server().count('#Conectado: 127.0.0.1') >= 3);
  assert.equal(await station.inputValue('#server'), `ws://127.0.0.1:${port}/`);
  assert.equal(await station.isEnabled('#call'), true);
});

test('a call at the station shows on both panels, chimes, and is logged as sent', async () => {
  for (const panel of panels) {
    assert.equal(await panel.isVisible('#sound'), true, 'sound waits for a gesture');
    await enableSound(panel);
  }
  await call('A001', '3');
  for (const panel of panels) {
    await waitForText(panel, '#current-ticket', 'A001');
    assert.equal(await text(panel, '#current-desk'), '3');
    assert.ok(await panel.evaluate(() => window.tonesStarted) > 0, 'the panel chimed');
  }
  // The relay comes back to the sender too, and the next ticket is ready.
  await waitForText(station, '#last-call', 'A001 — guichê 3');
  assert.equal(await station.inputValue('#ticket'), 'A002');
  await server().waitFor('the call line', () => server().count(`>127.0.0.1:${callText('A001', '3')}`) === 1);
});

test('panels ignore traffic that is not a call and show markup as plain text', async () => {
  const tonesBefore = await Promise.all(panels.map((p) => p.evaluate(() => window.tonesStarted)));
  const tonesPerChime = tonesBefore[0];  // one call so far
  const messages = [
    'bom dia',                                         // not JSON
    '42',                                              // JSON, not an object
    'null',
    '[]',
    '{"tipo":"aviso","senha":"X1","guiche":"1"}',      // another kind of message
    '{"tipo":"chamada","guiche":"1"}',                 // no ticket
    '{"tipo":"chamada","senha":"  ","guiche":"1"}',    // blank ticket
    '{"tipo":"chamada","senha":"X2"}',                 // no desk
    '{"tipo":"chamada","senha":{"a":1},"guiche":"1"}', // ticket not text
    // Then a real call: once it shows, everything sent before it has been seen and dropped.
    JSON.stringify({ tipo: 'chamada', senha: MARKUP, guiche: '<b>7</b>', extra: 'ignored' }),
  ];
  // Another client of the relay, as an integration would be: same server, its own connection.
  await station.evaluate(async ([url, texts]) => {
    const socket = new WebSocket(url);
    await new Promise((ok, fail) => { socket.onopen = ok; socket.onerror = fail; });
    for (const t of texts) socket.send(t);
    socket.close();
  }, [`ws://127.0.0.1:${port}/`, messages]);

  for (const [i, panel] of panels.entries()) {
    await waitForText(panel, '#current-ticket', MARKUP);
    assert.equal(await text(panel, '#current-desk'), '<b>7</b>');
    assert.deepEqual(await historyOf(panel), ['A001'], 'nothing else made it into the history');
    assert.equal(await panel.evaluate(() => window.tonesStarted), tonesBefore[i] + tonesPerChime, 'one chime, for the call only');
    assert.equal(await panel.evaluate(() => document.querySelector('main img, main b') === null && window.injected === undefined), true);
  }
  await waitForText(station, '#last-call', `${MARKUP} — guichê <b>7</b>`);
});

test('a server restart shows "sem conexão", then the panels come back and show the next call', async () => {
  const first = server();
  outage = true;
  await first.stop();
  // Every client got its close on the way down.
  assert.ok(first.count('#Desconectado: 127.0.0.1') >= 3, first.lines.join('\n'));
  for (const page of [station, ...panels]) await waitForText(page, '#status', 'sem conexão');
  for (const panel of panels) {
    assert.equal(await panel.isVisible('#offline'), true);
    assert.match(await text(panel, '#offline'), /sem conexão/);
  }
  assert.equal(await station.isEnabled('#call'), false, 'no call can be lost while disconnected');

  runs.push(new Server(folder));
  assert.equal(await server().start(port), port);
  for (const page of [station, ...panels]) await waitConnected(page);
  outage = false;
  await server().waitFor('three reconnections', () => server().count('#Conectado: 127.0.0.1') >= 3);
  for (const panel of panels) assert.equal(await panel.isVisible('#offline'), false);

  await call('A002', '4');
  for (const panel of panels) {
    await waitForText(panel, '#current-ticket', 'A002');
    assert.equal(await text(panel, '#current-desk'), '4');
    assert.equal((await historyOf(panel))[1], 'A001');
  }
  await server().waitFor('the call line', () => server().count(`>127.0.0.1:${callText('A002', '4')}`) === 1);
});

test('a ticket called again is not listed twice, and the history keeps five', async () => {
  requireServer();
  const [panel] = panels;
  for (const [ticket, desk] of [['A003', '1'], ['A004', '2'], ['A003', '1'], ['A005', '2'], ['A006', '1']]) {
    await call(ticket, desk);
    await waitForText(panel, '#current-ticket', ticket);
  }
  assert.deepEqual(await historyOf(panel), ['A005', 'A003', 'A004', 'A002', MARKUP]);
});

test('the default server is the page\'s host on port 5414, or the "servidor" parameter', async () => {
  const cases = [
    ['file:///srv/examples/panel.html', 'ws://localhost:5414/'],
    ['http://10.0.0.5:8080/panel.html', 'ws://10.0.0.5:5414/'],
    ['https://painel.example/panel.html', 'wss://painel.example:5414/'],
    ['http://[::1]/station.html', 'ws://[::1]:5414/'],
    ['http://host/panel.html?servidor=wss%3A%2F%2Foutro%3A9000%2F', 'wss://outro:9000/'],
  ];
  const got = await station.evaluate((hrefs) => hrefs.map((href) => Nimbra.serverAddress({ href })), cases.map(([href]) => href));
  assert.deepEqual(got, cases.map(([, want]) => want));
});

test('screenshots for the README', async () => {
  requireServer();
  const target = resolve(process.env.NIMBRA_SCREENSHOTS ?? join(folder, 'screenshots'));
  await mkdir(target, { recursive: true });
  // Fresh pages, so the pictures show ordinary traffic only.
  await station.reload();
  await panels[0].reload();
  await waitConnected(station);
  await waitConnected(panels[0]);
  await enableSound(panels[0]);
  for (const [ticket, desk] of [['A021', '2'], ['P004', '1'], ['A022', '3'], ['A023', '2']]) {
    await call(ticket, desk);
    await waitForText(panels[0], '#current-ticket', ticket);
  }
  await waitForText(station, '#last-call', 'A023 — guichê 2');
  // Let the highlight of the last call finish, so the picture is the resting state.
  await panels[0].evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
  await station.screenshot({ path: join(target, 'station.png') });
  await panels[0].screenshot({ path: join(target, 'panel.png') });
});

test('no page logged an error, and nothing was loaded from the network', () => {
  // While the server is down on purpose the browser itself reports each refused reconnection.
  const expected = /^WebSocket connection to 'ws:\/\/127\.0\.0\.1:\d+\/' failed/;
  const errors = consoleErrors.filter((e) => !(e.outage && expected.test(e.text)));
  assert.deepEqual(errors, []);
  assert.deepEqual(requests.filter((url) => !url.startsWith('file:')), []);
});
