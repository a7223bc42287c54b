// The station as a desk meets it, opened from disk in Chromium against the built server with
// keys and rooms: what it shows for each state (delivered, not delivered, no key, key refused,
// server down), the room's ticket series across two desks and a reload, and a key that stays with
// the server it was given for.
//
// NIMBRA_PAINEL: the server executable (default build/release/nimbra-painel).
// NIMBRA_SCREENSHOTS: folder for the screenshots (default: a temporary folder).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFile, chmod, mkdtemp, mkdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_FLAGS } from './chromium.mjs';
import { PATIENCE_MS, Server } from './server.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const executable = resolve(process.env.NIMBRA_PAINEL ?? join(repo, 'build/release/nimbra-painel'));

const TRIAGE_KEY = '63dd32e4b265bdc1477d2a99af2ab82c';
const DOCTOR_KEY = '1314237b23a69a50375252ea25c96e8e';

let folder;
let browser;
let server;
let port;
const standIns = new Set();

process.on('exit', () => {
  server?.process?.kill('SIGKILL');
  for (const child of standIns) child.kill('SIGKILL');
});

before(async () => {
  folder = await mkdtemp(join(tmpdir(), 'nimbra-station-'));
  await copyFile(executable, join(folder, 'nimbra-painel'));
  const keys = join(folder, 'chaves.txt');
  await writeFile(keys, `triagem-1 = ${TRIAGE_KEY} triagem\nmedico-2 = ${DOCTOR_KEY} consultorios\n`);
  await chmod(keys, 0o600);
  server = new Server(folder);
  port = await server.start(0, 'Chaves=chaves.txt\nSalas=1\nHistorico=20\n');
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS, timeout: PATIENCE_MS });
});

after(async () => {
  await browser?.close();
  await server?.stop();
  for (const child of standIns) child.kill('SIGTERM');
  if (folder) await rm(folder, { recursive: true, force: true });
});

/** The station opened from disk in a context of its own (its own storage, unless `context`). */
async function openStation(query, { context = null } = {}) {
  const owner = context ?? await browser.newContext({ viewport: { width: 640, height: 640 } });
  const page = await owner.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(String(error)));
  await page.goto(pathToFileURL(join(repo, 'examples/station.html')).href + query);
  return page;
}

const roomQuery = (room, serverPort = port) => `?servidor=${encodeURIComponent(`ws://127.0.0.1:${serverPort}/`)}&sala=${room}`;

function waitForState(page, state) {
  return page.waitForFunction((s) => document.body.dataset.state === s, state, { timeout: PATIENCE_MS })
    .catch(async (error) => {
      throw new Error(`the station never showed "${state}" (it shows "${await page.evaluate(() => document.body.dataset.state)}": ${await page.locator('#blocked').textContent()}): ${error.message}`);
    });
}

function waitForText(page, selector, expected) {
  return page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent.trim() === t,
    [selector, expected], { timeout: PATIENCE_MS });
}

async function call(page, ticket, desk) {
  if (ticket !== null) await page.fill('#ticket', ticket);
  await page.fill('#desk', desk);
  await page.dispatchEvent('#desk', 'change');
  await page.click('#call');
}

const firstSent = (page) => page.locator('#sent li').first();

async function screenshotFolder() {
  const target = resolve(process.env.NIMBRA_SCREENSHOTS ?? join(folder, 'screenshots'));
  await mkdir(target, { recursive: true });
  return target;
}

/** A stand-in that relays nothing and prints the subprotocols each client offered. */
async function startSilentServer() {
  const child = spawn('/usr/bin/python3', [join(repo, 'tests/browser/silent_server.py')], { stdio: ['ignore', 'pipe', 'inherit'] });
  standIns.add(child);
  const lines = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    waiters.splice(0).forEach((w) => w());
  });
  const nextLine = (index, what) => new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`the stand-in never printed ${what}`)), PATIENCE_MS);
    const check = () => {
      if (lines.length > index) { clearTimeout(timer); ok(lines[index]); } else waiters.push(check);
    };
    check();
  });
  const standInPort = Number(await nextLine(0, 'its port'));
  return {
    port: standInPort,
    offered: async (n) => JSON.parse(await nextLine(n, `connection ${n}'s protocols`)),
    stop: () => { child.kill('SIGTERM'); standIns.delete(child); },
  };
}

test('a call is shown as delivered only once its echo came back; without a key the server asks for one', async () => {
  const target = await screenshotFolder();
  // A desk with its key: the call comes back, and only then is it "no painel".
  const desk = await openStation(`${roomQuery('triagem')}&chave=${TRIAGE_KEY}`);
  await waitForState(desk, 'connected');
  assert.equal(new URL(desk.url()).searchParams.has('chave'), false, 'the key left the address at once');
  await call(desk, 'A001', '3');
  await waitForText(desk, '#message', 'Chamada no painel: A001 — guichê 3');
  assert.equal(await firstSent(desk).locator('.delivery').textContent(), '✓ no painel');
  await desk.screenshot({ path: join(target, 'station-delivered.png'), fullPage: true });

  // The same room without a key: the page opens and follows the calls, but its call is closed
  // with 1008 and relayed to nobody; the desk sees it was not delivered, and why.
  const keyless = await openStation(roomQuery('triagem'));
  await waitForState(keyless, 'connected');
  await call(keyless, 'A050', '9');
  await waitForState(keyless, 'nokey');
  assert.equal(await firstSent(keyless).locator('.delivery').textContent(), '✗ não entregue');
  assert.equal(await keyless.isEnabled('#call'), false);
  assert.match(await keyless.locator('#blocked').textContent(), /só aceita chamadas com a chave da estação/);
  assert.equal(await keyless.locator('#status').textContent(), 'sem chave');
  await keyless.screenshot({ path: join(target, 'station-no-key.png'), fullPage: true });
  await server.waitFor('the keyless call refused', (lines) => lines.includes('#Sem chave: 127.0.0.1'));
  assert.equal(server.lines.some((line) => line.includes('"A050"')), false, 'the keyless call reached nobody');

  // Typing the key mends it.
  await keyless.fill('#key', TRIAGE_KEY);
  await keyless.dispatchEvent('#key', 'change');
  await waitForState(keyless, 'connected');
  await call(keyless, null, '9');
  // The ticket that did not go out is the one offered again.
  await waitForText(keyless, '#message', 'Chamada no painel: A050 — guichê 9');
  for (const page of [desk, keyless]) await page.context().close();
});

test('a key for another room is "refused", a server that does not answer is "sem conexão"', async () => {
  const target = await screenshotFolder();
  const station = await openStation(`${roomQuery('triagem')}&chave=${DOCTOR_KEY}`);
  await waitForState(station, 'refused');
  assert.match(await station.locator('#blocked').textContent(), /recusou esta chave para a sala "triagem"/);
  assert.equal(await station.isEnabled('#call'), false);
  await station.screenshot({ path: join(target, 'station-refused.png'), fullPage: true });
  await server.waitFor('the refusal logged', (lines) => lines.includes('#Chave recusada: 127.0.0.1'));

  // A port where nothing listens (taken, then let go by a stand-in).
  const standIn = await startSilentServer();
  standIn.stop();
  const down = await openStation(roomQuery('triagem', standIn.port));
  await waitForState(down, 'down');
  assert.match(await down.locator('#blocked').textContent(), /^Sem conexão com o servidor/);
  await down.screenshot({ path: join(target, 'station-down.png'), fullPage: true });
  for (const page of [station, down]) await page.context().close();
});

test('a call the server never relays back is "não entregue", and can be made again', async () => {
  const target = await screenshotFolder();
  const standIn = await startSilentServer();
  try {
    const station = await openStation(roomQuery('triagem', standIn.port));
    await waitForState(station, 'connected');
    await call(station, 'B007', '2');
    assert.equal(await firstSent(station).locator('.delivery').textContent(), 'enviando…');
    await waitForText(station, '#message', 'Chamada NÃO entregue: B007 — guichê 2. Chame de novo.');
    // Shown as a failure, not in the muted colour of a receipt.
    assert.match(await station.locator('#message').getAttribute('class'), /\bfailed\b/);
    assert.equal(await firstSent(station).locator('.delivery').textContent(), '✗ não entregue');
    // Not a repeat: it never reached the panels.
    assert.equal(await station.locator('#sent .again').first().textContent(), 'Chamar');
    await station.screenshot({ path: join(target, 'station-not-delivered.png'), fullPage: true });
    assert.deepEqual(station.errors, []);
    await station.context().close();
  } finally {
    standIn.stop();
  }
});

test('two desks of a room follow one ticket series, and a reload picks it up from the history', async () => {
  const context = await browser.newContext({ viewport: { width: 640, height: 640 } });
  const first = await openStation(`${roomQuery('consultorios')}&chave=${DOCTOR_KEY}`, { context });
  const otherContext = await browser.newContext({ viewport: { width: 640, height: 640 } });
  const second = await openStation(`${roomQuery('consultorios')}&chave=${DOCTOR_KEY}`, { context: otherContext });
  for (const page of [first, second]) await waitForState(page, 'connected');
  await call(first, 'C001', '1');
  await waitForText(first, '#message', 'Chamada no painel: C001 — guichê 1');
  await call(first, null, '1');
  await waitForText(first, '#message', 'Chamada no painel: C002 — guichê 1');
  // Desk 2 typed nothing: it offers the number after desk 1's.
  await second.waitForFunction(() => document.getElementById('ticket').value === 'C003', null, { timeout: PATIENCE_MS });
  await call(second, null, '2');
  await waitForText(second, '#message', 'Chamada no painel: C003 — guichê 2');
  await first.waitForFunction(() => document.getElementById('ticket').value === 'C004', null, { timeout: PATIENCE_MS });

  // A desk that reloads keeps its desk and its key, and the history brings the series back.
  await first.reload();
  await waitForState(first, 'connected');
  assert.equal(await first.inputValue('#desk'), '1');
  await first.waitForFunction(() => document.getElementById('ticket').value === 'C004', null, { timeout: PATIENCE_MS });
  // A fresh browser for the same desk (nothing stored but its key) learns it from the history too.
  const fresh = await openStation(`${roomQuery('consultorios')}&chave=${DOCTOR_KEY}`);
  await waitForState(fresh, 'connected');
  await fresh.waitForFunction(() => document.getElementById('ticket').value === 'C004', null, { timeout: PATIENCE_MS });

  // "Chamar de novo" marks the repeat, and does not move the series.
  await second.getByRole('button', { name: 'Chamar de novo: C003 — guichê 2' }).click();
  await waitForText(second, '#message', 'Chamada repetida no painel: C003 — guichê 2');
  await server.waitFor('the repeat line', (lines) => lines.some((line) => line.includes('"senha":"C003"') && line.includes('"repeticao":true')));
  assert.equal(await second.inputValue('#ticket'), 'C004');
  for (const page of [first, second, fresh]) await page.context().close();
});

test('a stored key goes only to its own server: a link naming another server sends none, and a new key in the link says so', async () => {
  const context = await browser.newContext({ viewport: { width: 640, height: 640 } });
  const station = await openStation(`${roomQuery('triagem')}&chave=${TRIAGE_KEY}`, { context });
  await waitForState(station, 'connected');
  assert.equal(await station.isVisible('#key-note'), false, 'a first key replaces nothing');

  const standIn = await startSilentServer();
  try {
    // The same browser follows a crafted link to another server.
    const crafted = await openStation(roomQuery('triagem', standIn.port), { context });
    await waitForState(crafted, 'connected');
    assert.deepEqual(await standIn.offered(1), [], 'no key was offered to the other server');
    assert.equal(await crafted.inputValue('#key'), '');
    await crafted.close();
  } finally {
    standIn.stop();
  }

  // A link with another key for the same server replaces the stored one, and the page says so.
  const replaced = await openStation(`${roomQuery('triagem')}&chave=${DOCTOR_KEY}`, { context });
  assert.equal(await replaced.isVisible('#key-note'), true);
  await waitForState(replaced, 'refused');
  await context.close();
});
