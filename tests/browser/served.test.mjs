// The pages as the server serves them itself (Paginas), over http and https, and the operator's
// page (Operador), in a real Chromium: a call made on /estacao shows on /painel, a station's key
// goes from its address into the browser and into the WebSocket's protocols, and the operator's
// page lists the clients and the log (screenshot docs/operator.png with NIMBRA_SCREENSHOTS=docs).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { copyFile, mkdtemp, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_FLAGS } from './chromium.mjs';
import { PATIENCE_MS, Server } from './server.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const executable = resolve(process.env.NIMBRA_PAINEL ?? join(repo, 'build/release/nimbra-painel'));

let folder;
let browser;
let plain;       // http, Paginas=1, Operador=127.0.0.1
let secure;      // https, Paginas=1, Operador=10.0.0.0/8 (not this client)
let httpBase;
let httpsBase;
const pages = [];
const consoleErrors = [];
const foreignRequests = [];

// Records every WebSocket a page opens and the protocols it offered.
function recordSockets() {
  window.sockets = [];
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(url, protocols) {
      super(url, protocols);
      window.sockets.push({ url, protocols: protocols ?? null, socket: this });
    }
  };
}

async function openPage(url, { viewport = { width: 900, height: 700 } } = {}) {
  const context = await browser.newContext({ viewport, ignoreHTTPSErrors: true });
  await context.addInitScript(recordSockets);
  const page = await context.newPage();
  const origin = new URL(url).origin;
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push({ url, text: message.text() });
  });
  page.on('pageerror', (error) => consoleErrors.push({ url, text: String(error) }));
  page.on('request', (request) => {
    if (!request.url().startsWith(origin) && !request.url().startsWith(origin.replace(/^http/, 'ws')))
      foreignRequests.push(request.url());
  });
  pages.push(page);
  // Chromium shows an empty error answer (the server's 404) as a failed navigation: the answer
  // itself still tells its status.
  const answered = page.waitForResponse(url, { timeout: PATIENCE_MS });
  const response = await page.goto(url).catch(async (error) => {
    if (!/ERR_HTTP_RESPONSE_CODE_FAILURE/.test(error.message)) throw error;
    return answered;
  });
  return { page, response };
}

const waitForText = (page, selector, expected) => page.waitForFunction(
  ([s, t]) => document.querySelector(s)?.textContent.trim() === t, [selector, expected], { timeout: PATIENCE_MS });
const waitConnected = (page) => waitForText(page, '#status', 'conectado');

async function call(station, ticket, desk) {
  await station.fill('#ticket', ticket);
  await station.fill('#desk', desk);
  await station.click('#call');
}

before(async () => {
  folder = await mkdtemp(join(tmpdir(), 'nimbra-served-'));
  for (const name of ['plain', 'secure']) {
    await mkdir(join(folder, name));
    await copyFile(executable, join(folder, name, 'nimbra-painel'));
  }
  // A self-signed certificate for 127.0.0.1, as the TLS tests make theirs.
  await promisify(execFile)('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2',
    '-subj', '/CN=painel', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', 'k.pem', '-out', 'c.pem'], { cwd: folder });
  const pem = Buffer.concat([await readFile(join(folder, 'c.pem')), await readFile(join(folder, 'k.pem'))]);
  await writeFile(join(folder, 'secure', 'painel.pem'), pem);
  plain = new Server(join(folder, 'plain'));
  secure = new Server(join(folder, 'secure'));
  httpBase = `http://127.0.0.1:${await plain.start(0, 'Paginas=1\nOperador=127.0.0.1\n')}`;
  httpsBase = `https://127.0.0.1:${await secure.start(0, 'Paginas=1\nOperador=10.0.0.0/8\nCertificado=painel.pem\n')}`;
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS, timeout: PATIENCE_MS });
});

after(async () => {
  await browser?.close();
  await plain?.stop();
  await secure?.stop();
  if (folder) await rm(folder, { recursive: true, force: true });
});

process.on('exit', () => {
  plain?.process?.kill('SIGKILL');
  secure?.process?.kill('SIGKILL');
});

test('over http: a station with a key in its address calls a panel of the same room', async () => {
  const { page: panel } = await openPage(`${httpBase}/painel?sala=norte`, { viewport: { width: 1280, height: 720 } });
  const { page: station, response } = await openPage(`${httpBase}/estacao?sala=norte&chave=k-1.A`);
  assert.equal(response.status(), 200);
  await waitConnected(panel);
  await waitConnected(station);

  // The key left the address at once, and stays in this browser, for this server only.
  assert.equal(await station.evaluate(() => location.search), '?sala=norte');
  assert.equal(await station.evaluate(() => localStorage.getItem(`nimbra-painel.chave@ws://${location.host}`)), 'k-1.A');
  assert.equal(await station.inputValue('#key'), 'k-1.A');
  assert.equal(await station.getAttribute('#key', 'type'), 'password');
  assert.equal(await station.inputValue('#server'), `${httpBase.replace('http', 'ws')}/norte`);
  // Offered after the server's own protocol, which the server names in its answer.
  const [offered] = await station.evaluate(() => window.sockets.map((s) => ({ url: s.url, protocols: s.protocols, chosen: s.socket.protocol })));
  assert.deepEqual(offered, { url: `${httpBase.replace('http', 'ws')}/norte`, protocols: ['nimbra-painel', 'chave.k-1.A'], chosen: 'nimbra-painel' });
  // A panel has no key: it offers no protocol at all.
  assert.deepEqual(await panel.evaluate(() => window.sockets.map((s) => s.protocols)), [null]);

  await new Promise((done) => setTimeout(done, 1000));  // past the panel's replay window
  await call(station, 'N001', '3');
  await waitForText(panel, '#current-ticket', 'N001');
  await waitForText(panel, '#current-desk', '3');
  await plain.waitFor('the call in the log', (lines) => lines.some((l) => l.includes('"senha":"N001","guiche":"3"')));

  // Opened again without the key, the station still has it; a key that no protocol can carry is
  // refused at the station with its reason, and the call button stays off.
  await station.goto(`${httpBase}/estacao?sala=norte`);
  assert.equal(await station.inputValue('#key'), 'k-1.A');
  await station.fill('#key', 'com espaço');
  await station.dispatchEvent('#key', 'change');
  await waitForText(station, '#status', 'chave inválida');
  assert.match(await station.locator('#blocked').textContent(), /^Chave inválida/);
  assert.equal(await station.isEnabled('#call'), false);
  await station.fill('#key', 'k-1.A');
  await station.dispatchEvent('#key', 'change');
  await waitConnected(station);
  await call(station, 'N002', '3');
  await waitForText(panel, '#current-ticket', 'N002');
});

test('over https: the same paths, and the pages connect back with wss', async () => {
  const { page: panel } = await openPage(`${httpsBase}/painel`, { viewport: { width: 1280, height: 720 } });
  const { page: station } = await openPage(`${httpsBase}/estacao`);
  await waitConnected(panel);
  await waitConnected(station);
  const wss = `${httpsBase.replace('https', 'wss')}/`;
  assert.equal(await station.inputValue('#server'), wss);
  assert.deepEqual(await station.evaluate(() => window.sockets.map((s) => [s.url, s.protocols])), [[`${httpsBase.replace('https', 'wss')}/`, null]]);
  await new Promise((done) => setTimeout(done, 1000));
  await call(station, 'S042', '7');
  await waitForText(panel, '#current-ticket', 'S042');
});

test('the operator\'s page: refused outside its list, and a live view of clients and log inside it', async () => {
  const { response: refused } = await openPage(`${httpsBase}/operador`);
  assert.equal(refused.status(), 404);

  // A few more clients and calls, so the view has something to show.
  const { page: station2 } = await openPage(`${httpBase}/estacao?sala=sul`);
  const { page: panel2 } = await openPage(`${httpBase}/painel?sala=sul`, { viewport: { width: 1280, height: 720 } });
  await waitConnected(station2);
  await waitConnected(panel2);
  await new Promise((done) => setTimeout(done, 1000));
  for (const [ticket, desk] of [['P001', '1'], ['P002', '2'], ['A107', '4']]) {
    await call(station2, ticket, desk);
    await waitForText(panel2, '#current-ticket', ticket);
  }

  const { page: operator, response } = await openPage(`${httpBase}/operador`, { viewport: { width: 1280, height: 900 } });
  assert.equal(response.status(), 200);
  await waitForText(operator, '#state', 'servidor ativo');
  const port = new URL(httpBase).port;
  assert.equal(await operator.locator('#server').textContent(), `ativo na porta ${port} — versão 1.0`);
  await operator.waitForFunction(() => document.querySelectorAll('#clients tr').length === 4, null, { timeout: PATIENCE_MS });
  const kinds = (await operator.locator('#clients .kind').allTextContents()).sort();
  assert.deepEqual(kinds, ['estação', 'estação', 'painel', 'painel']);
  assert.equal(await operator.locator('#counts').textContent(), '2 painéis, 2 estações');
  assert.equal(await operator.locator('#backplane').textContent(), 'não usado (servidor único)');
  // Rooms off: the path names no room, and the room column says so.
  assert.deepEqual(await operator.locator('#clients .room').allTextContents(), ['—', '—', '—', '—']);
  const log = await operator.locator('#log').textContent();
  // Each line with the time the server added it.
  assert.match(log, /^\d\d:\d\d:\d\d  #Servidor iniciado na porta: \d+$/m);
  assert.match(log, /"senha":"A107","guiche":"4"/);
  assert.ok(!log.includes('k-1.A'), 'no key shows');

  // It refreshes by itself: a call made now shows without a reload. A message with line breaks
  // stays one line, escaped as standard output writes it: it can never pass for a line of the
  // server's own.
  await call(station2, 'A108', '4');
  await station2.evaluate(async (url) => {
    const socket = new WebSocket(url);
    await new Promise((ok, fail) => { socket.onopen = ok; socket.onerror = fail; });
    socket.send('x\r\n#Servidor parado');
    await new Promise((ok) => { socket.onmessage = ok; });
    socket.close();
  }, `${httpBase.replace('http', 'ws')}/sul`);
  await operator.waitForFunction(() => document.getElementById('log').textContent.includes('x\\r\\n#Servidor parado'), null, { timeout: PATIENCE_MS });
  assert.ok((await operator.locator('#log').textContent()).includes('"senha":"A108"'));
  assert.doesNotMatch(await operator.locator('#log').textContent(), /^\d\d:\d\d:\d\d  #Servidor parado$/m);
  const target = resolve(process.env.NIMBRA_SCREENSHOTS ?? join(folder, 'screenshots'));
  await mkdir(target, { recursive: true });
  await operator.screenshot({ path: join(target, 'operator.png'), fullPage: true });

  // The server gone: the page says the data is old, and keeps it.
  await plain.stop();
  await operator.locator('#stale').waitFor({ state: 'visible', timeout: PATIENCE_MS });
  assert.equal(await operator.locator('#state').textContent(), 'sem resposta');
  assert.equal(await operator.locator('#clients tr').count(), 4);
});

test('no page logged an error (a policy violation included), and nothing came from elsewhere', () => {
  // The refused /operador answer and, once the server is stopped, the reconnections and the
  // operator's reads fail on purpose.
  const expected = /404|WebSocket connection to .* failed|Failed to load resource|ERR_CONNECTION_REFUSED/;
  assert.deepEqual(consoleErrors.filter((e) => !expected.test(e.text)), []);
  assert.deepEqual(consoleErrors.filter((e) => /Content Security Policy/.test(e.text)), []);
  assert.deepEqual(foreignRequests, []);
});
