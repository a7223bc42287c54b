// The example pages in a real Chromium, opened from disk, against the built server:
// one station and two panels, a server restart in the middle; then the panel as a wall TV shows
// it (three screen sizes, the new-call highlight, long tickets, the voice, a kiosk's sound).
//
// NIMBRA_PAINEL: the server executable (default build/release/nimbra-painel).
// NIMBRA_SCREENSHOTS: folder for the README's screenshots (default: a temporary folder).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFile, mkdtemp, mkdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_FLAGS } from './chromium.mjs';
import { PATIENCE_MS, Server } from './server.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const executable = resolve(process.env.NIMBRA_PAINEL ?? join(repo, 'build/release/nimbra-painel'));

// A kiosk: the flag the README documents for a panel that must sound without anyone touching it.
const KIOSK_FLAGS = [...CHROMIUM_FLAGS, '--autoplay-policy=no-user-gesture-required'];

// A "call" whose text is markup: any client of the relay can send one.
const MARKUP = '<img src=x onerror="window.injected=1">';
const callText = (ticket, desk) => JSON.stringify({ tipo: 'chamada', senha: ticket, guiche: desk });

/** How many of the server's log lines are a station's call of `ticket` at `desk` (a repeat when
 * `repeat`), whatever else the station put in the message. */
function callLines(lines, ticket, desk, repeat = false) {
  return lines.filter((line) => {
    if (!line.startsWith('>127.0.0.1:')) return false;
    try {
      const call = JSON.parse(line.slice('>127.0.0.1:'.length));
      return call.tipo === 'chamada' && call.senha === ticket && call.guiche === desk
        && (call.repeticao === true) === repeat && typeof call.id === 'string';
    } catch {
      return false;
    }
  }).length;
}

let folder;
let browser;
let kiosk;              // a second Chromium, started as a kiosk with sound allowed
let port;
const runs = [];        // every server run, in order; the last one is live
let station;
let panels;             // [panelA, panelB]
const extraPanels = []; // panels opened by single tests
const consoleErrors = [];
const requests = [];
let outage = false;     // true while the server is deliberately down

const server = () => runs[runs.length - 1];
const pageUrl = (name, query = `?servidor=${encodeURIComponent(`ws://127.0.0.1:${port}/`)}`) =>
  pathToFileURL(join(repo, 'examples', name)).href + query;

// Runs in every page before its own scripts: counts the tones it starts (a chime, told from
// silence without a sound card), records what speech synthesis would say instead of saying it,
// and measures contrast from computed colours with the WCAG 2 formula.
function pageInstruments() {
  window.events = [];  // 'tone' and 'speak:<text>', in order
  window.tonesStarted = 0;
  const start = OscillatorNode.prototype.start;
  OscillatorNode.prototype.start = function (...args) {
    window.tonesStarted += 1;
    window.events.push('tone');
    return start.apply(this, args);
  };

  window.spoken = [];  // { text, lang, overlapped }
  let speaking = null;
  const synthesis = {
    speak(utterance) {
      window.events.push(`speak:${utterance.text}`);
      window.spoken.push({ text: utterance.text, lang: utterance.lang, overlapped: speaking !== null });
      speaking = utterance;
      setTimeout(() => {
        speaking = null;
        utterance.onend?.(new Event('end'));
      }, 200);
    },
    cancel() {},
    pause() {},
    resume() {},
    getVoices: () => [],
    get speaking() { return speaking !== null; },
    addEventListener() {},
    removeEventListener() {},
  };
  Object.defineProperty(window, 'speechSynthesis', { value: synthesis, configurable: true });

  function rgba(text) {
    const m = /^rgba?\(([\d.]+), ([\d.]+), ([\d.]+)(?:, ([\d.]+))?\)$/.exec(text);
    if (!m) throw new Error(`unexpected computed colour: ${text}`);
    return { r: +m[1], g: +m[2], b: +m[3], a: m[4] === undefined ? 1 : +m[4] };
  }
  const over = (top, below) => ({
    r: top.r * top.a + below.r * (1 - top.a),
    g: top.g * top.a + below.g * (1 - top.a),
    b: top.b * top.a + below.b * (1 - top.a),
    a: 1,
  });
  function luminance({ r, g, b }) {
    const [R, G, B] = [r, g, b].map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * R + 0.7152 * G + 0.0722 * B;
  }
  /** The background under an element: its own and its ancestors' colours, composed. */
  function backgroundOf(element) {
    const layers = [];
    for (let node = element; node; node = node.parentElement) {
      const colour = rgba(getComputedStyle(node).backgroundColor);
      if (colour.a > 0) layers.push(colour);
      if (colour.a === 1) break;
    }
    return layers.reverse().reduce((below, top) => over(top, below), { r: 255, g: 255, b: 255, a: 1 });
  }
  /** WCAG contrast ratio of an element's text against what is behind it. */
  window.contrastOf = (element) => {
    const background = backgroundOf(element);
    const text = over(rgba(getComputedStyle(element).color), background);
    const [light, dark] = [luminance(text), luminance(background)].sort((a, b) => b - a);
    return (light + 0.05) / (dark + 0.05);
  };
  /** Every visible element with text of its own whose contrast is below `minimum`. */
  window.lowContrast = (minimum) => [...document.querySelectorAll('body *')]
    .filter((e) => [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim())
      && e.checkVisibility() && e.getClientRects().length > 0)
    .map((e) => ({ text: e.textContent.trim().slice(0, 40), ratio: Math.round(window.contrastOf(e) * 100) / 100 }))
    .filter((e) => e.ratio < minimum);
}

/** Opens one of the example pages from disk; `on` picks the browser, `query` adds parameters. */
/** `frozenClock`: the page's clock stands still from before its scripts run, until the test moves it. */
async function openPage(name, viewport, { on = browser, query = '', serverPort = port, frozenClock = false } = {}) {
  const context = await on.newContext({ viewport });
  await context.addInitScript(pageInstruments);
  if (frozenClock) {
    await context.clock.install({ time: 0 });
    await context.clock.pauseAt(1000);
  }
  const page = await context.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push({ page: name, text: message.text(), outage });
  });
  page.on('pageerror', (error) => consoleErrors.push({ page: name, text: String(error), outage: false }));
  page.on('request', (request) => requests.push(request.url()));
  await page.goto(pageUrl(name, `?servidor=${encodeURIComponent(`ws://127.0.0.1:${serverPort}/`)}`) + query);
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

/** Another client of the relay, as an integration would be: sends `texts` in one go and leaves. */
async function sendAsClient(texts, serverPort = port) {
  await station.evaluate(async ([url, list]) => {
    const socket = new WebSocket(url);
    await new Promise((ok, fail) => { socket.onopen = ok; socket.onerror = fail; });
    for (const t of list) socket.send(t);
    socket.close();
  }, [`ws://127.0.0.1:${serverPort}/`, texts]);
}

// The panel takes what comes in the first moments after it connects for the server's recent
// calls, shown silently: a test that wants a live call waits this long after connecting.
const REPLAY_WINDOW_MS = 1000;
const pause = (ms) => new Promise((resolveLater) => setTimeout(resolveLater, ms));

async function screenshotFolder() {
  const target = resolve(process.env.NIMBRA_SCREENSHOTS ?? join(folder, 'screenshots'));
  await mkdir(target, { recursive: true });
  return target;
}

async function newPanel(options) {
  const panel = await openPage('panel.html', { width: 1280, height: 720 }, options);
  extraPanels.push(panel);
  return panel;
}

/** Where the panel's parts are and whether anything spills out of its box or off the screen. */
function layoutOf(panel) {
  return panel.evaluate(() => {
    const box = (e) => e.getBoundingClientRect();
    const within = (inner, outer) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5
      && inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;
    const screen = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
    const slots = [...document.querySelectorAll('.current .slot')].map((slot) => {
      const value = slot.querySelector('.value');
      const [s, v] = [box(slot), box(value)];
      const fontSize = parseFloat(getComputedStyle(value).fontSize);
      return {
        heightShare: v.height / s.height,
        widthShare: v.width / s.width,
        fontSize,
        oneLine: v.height < 2 * fontSize,
        inside: within(v, s),
        cut: value.scrollWidth > value.clientWidth,
      };
    });
    const doc = document.documentElement;
    const spilling = [doc, document.body, ...document.querySelectorAll('header, main, .slot, .history li')]
      .filter((e) => e.scrollWidth > e.clientWidth || e.scrollHeight > e.clientHeight)
      .map((e) => e.tagName + (e.className ? `.${e.className}` : ''));
    const cards = [...document.querySelectorAll('.history li')];
    const callParts = [...document.querySelectorAll('.slot, .history li, .history h2, .offline')]
      .filter((e) => box(e).width > 0);
    const notice = document.getElementById('sound');
    const n = box(notice);
    const overlaps = (b) => n.left < b.right && b.left < n.right && n.top < b.bottom && b.top < n.bottom;
    const size = (selector) => parseFloat(getComputedStyle(document.querySelector(selector)).fontSize);
    return {
      slots,
      spilling,
      cards: cards.length,
      cardsOnScreen: cards.every((c) => within(box(c), screen)),
      cardHeights: [...new Set(cards.map((c) => Math.round(box(c).height)))],
      historyTicketPx: cards.length ? size('.history .ticket') : 0,
      historyDeskPx: cards.length ? size('.history .desk') : 0,
      notice: notice.hidden ? null : {
        inHeader: notice.closest('header') !== null,
        heightShare: n.height / innerHeight,
        covers: callParts.filter((e) => overlaps(box(e))).map((e) => e.textContent.trim().slice(0, 30)),
      },
    };
  });
}

before(async () => {
  folder = await mkdtemp(join(tmpdir(), 'nimbra-browser-'));
  await copyFile(executable, join(folder, 'nimbra-painel'));
  runs.push(new Server(folder));
  port = await server().start(0);
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    timeout: PATIENCE_MS,
  });
  kiosk = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: KIOSK_FLAGS,
    timeout: PATIENCE_MS,
  });
  station = await openPage('station.html', { width: 640, height: 520 });
  panels = [
    await openPage('panel.html', { width: 1280, height: 720 }),
    await openPage('panel.html', { width: 1280, height: 720 }),
  ];
});

// Should the run end abruptly, no server outlives it.
const standIns = new Set();
process.on('exit', () => {
  for (const run of runs) run.process?.kill('SIGKILL');
  for (const child of standIns) child.kill('SIGKILL');
});

/**
 * A stand-in for a server that sends a joining client its recent calls (Debian's Python
 * websockets): resolves with its port and a function that stops it.
 */
async function startRecentCallsServer(recent) {
  const child = spawn('/usr/bin/python3', [join(repo, 'tests/browser/recent_calls_server.py'), ...recent], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  standIns.add(child);
  const exited = new Promise((done) => child.on('exit', done));
  const stop = async () => {
    child.kill('SIGTERM');
    await exited;
    standIns.delete(child);
  };
  const [line] = await Promise.race([
    once(createInterface({ input: child.stdout }), 'line'),
    exited.then(() => { throw new Error('the stand-in server exited before it listened'); }),
  ]);
  return { port: Number(line), stop };
}

after(async () => {
  await browser?.close();
  await kiosk?.close();
  for (const run of runs) await run.stop();
  if (folder) await rm(folder, { recursive: true, force: true });
});

test('the three pages connect from disk and the server logs each of them', async () => {
  for (const page of [station, ...panels]) await waitConnected(page);
  await server().waitFor('three connections', () => server().count('#Conectado: 127.0.0.1') >= 3);
  assert.equal(await station.inputValue('#server'), `ws://127.0.0.1:${port}/`);
  assert.equal(await station.isEnabled('#call'), true);
  await pause(REPLAY_WINDOW_MS);  // what comes next is live
});

test('where the browser blocks sound, a small notice in the header says so, with its bell in colour', async () => {
  for (const panel of panels) {
    const { notice } = await layoutOf(panel);
    assert.ok(notice, 'the notice shows');
    assert.equal(notice.inHeader, true);
    assert.ok(notice.heightShare < 0.06, `a small notice: ${notice.heightShare}`);
    assert.deepEqual(notice.covers, []);
    // Drawn with the page's fonts: an emoji font paints the bell in colour, a font without the
    // glyph an empty box in one colour.
    const colouredPixels = await panel.evaluate(() => {
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 64;
      const g = canvas.getContext('2d');
      g.font = `48px ${getComputedStyle(document.getElementById('sound')).fontFamily}`;
      g.textBaseline = 'top';
      g.fillText('🔔', 4, 4);
      const px = g.getImageData(0, 0, 64, 64).data;
      let coloured = 0;
      for (let i = 0; i < px.length; i += 4) {
        if (px[i + 3] > 0 && Math.max(px[i], px[i + 1], px[i + 2]) - Math.min(px[i], px[i + 1], px[i + 2]) > 60) coloured += 1;
      }
      return coloured;
    });
    assert.ok(colouredPixels > 100, `the bell is drawn in colour (${colouredPixels} coloured pixels)`);
  }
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
  await server().waitFor('the call line', (lines) => callLines(lines, 'A001', '3') === 1);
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
  await sendAsClient(messages);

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
  assert.equal(await text(station, '#message'), 'Chamada no painel: A001 — guichê 3');
  assert.equal(await station.isVisible('#blocked'), false);
  const first = server();
  outage = true;
  await first.stop();
  // Every client got its close on the way down.
  assert.ok(first.count('#Desconectado: 127.0.0.1') >= 3, first.lines.join('\n'));
  for (const page of [station, ...panels]) await waitForText(page, '#status', 'sem conexão');
  for (const panel of panels) {
    assert.equal(await panel.isVisible('#offline'), true);
    assert.match(await text(panel, '#offline'), /sem conexão/);
    assert.deepEqual((await layoutOf(panel)).spilling, [], 'the bar takes its room from the calls, not off the screen');
  }
  assert.equal(await station.isEnabled('#call'), false, 'no call can be lost while disconnected');
  // The station says why, and no longer claims a call went out.
  assert.equal(await station.isVisible('#blocked'), true);
  assert.match(await text(station, '#blocked'), /^Sem conexão com o servidor: não é possível chamar/);
  assert.equal(await text(station, '#message'), '', 'no stale "Chamada no painel"');
  assert.deepEqual(await station.locator('#sent .again').evaluateAll((b) => b.map((e) => e.disabled)), [true]);
  assert.deepEqual(await station.evaluate(() => lowContrast(4.5)), [], 'the disabled state is legible');

  runs.push(new Server(folder));
  assert.equal(await server().start(port), port);
  for (const page of [station, ...panels]) await waitConnected(page);
  outage = false;
  await server().waitFor('three reconnections', () => server().count('#Conectado: 127.0.0.1') >= 3);
  for (const panel of panels) assert.equal(await panel.isVisible('#offline'), false);
  assert.equal(await station.isVisible('#blocked'), false);
  assert.equal(await station.isEnabled('#sent .again'), true);
  await pause(REPLAY_WINDOW_MS);

  await call('A002', '4');
  for (const panel of panels) {
    await waitForText(panel, '#current-ticket', 'A002');
    assert.equal(await text(panel, '#current-desk'), '4');
    assert.equal((await historyOf(panel))[1], 'A001');
  }
  await server().waitFor('the call line', (lines) => callLines(lines, 'A002', '4') === 1);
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

test('"Chamar de novo" at the station calls the same ticket again, marked as a repeat on the panels', async () => {
  requireServer();
  assert.deepEqual(await station.locator('#sent .call-text').allTextContents(),
    ['A006 — guichê 1', 'A005 — guichê 2', 'A003 — guichê 1', 'A004 — guichê 2', 'A002 — guichê 4']);
  await station.getByRole('button', { name: 'Chamar de novo: A004 — guichê 2' }).click();
  await server().waitFor('the repeated call', (lines) => callLines(lines, 'A004', '2', true) === 1);
  for (const panel of panels) {
    await waitForText(panel, '#current-ticket', 'A004');
    assert.equal(await panel.isVisible('#current-repeat'), true, 'the panel marks the repeat');
  }
  await waitForText(station, '#message', 'Chamada repetida no painel: A004 — guichê 2');
  assert.equal((await station.locator('#sent .call-text').allTextContents())[0], 'A004 — guichê 2 (de novo)');
  assert.equal(await station.inputValue('#ticket'), 'A007', 'the next ticket is still the next one');
});

test('a new call is announced with its number readable throughout (7:1), and still under reduced motion', async () => {
  requireServer();
  const [panel] = panels;
  // Every frame of the announcement, by setting the paused animations' clocks.
  const sample = () => panel.evaluate(() => {
    const animations = document.getAnimations();
    animations.forEach((a) => a.pause());
    const end = Math.max(...animations.map((a) => a.effect.getComputedTiming().endTime));
    const values = [...document.querySelectorAll('.current .value')];
    const backgrounds = new Set();
    let lowest = Infinity;
    const others = [];
    for (let t = 0; t <= end; t += 20) {
      animations.forEach((a) => { a.currentTime = t; });
      for (const value of values) lowest = Math.min(lowest, contrastOf(value));
      backgrounds.add(getComputedStyle(values[0].parentElement).backgroundColor);
      others.push(...lowContrast(4.5));
    }
    animations.forEach((a) => a.finish());
    return { names: animations.map((a) => a.animationName), end, lowest, backgrounds: backgrounds.size, others };
  });

  await call('A030', '6');
  await waitForText(panel, '#current-ticket', 'A030');
  const moving = await sample();
  assert.deepEqual(moving.names, ['announce', 'announce']);
  assert.ok(moving.backgrounds > 10, 'the boxes light up');
  assert.ok(moving.lowest >= 7, `the number's contrast fell to ${moving.lowest.toFixed(2)}:1`);
  assert.deepEqual(moving.others, []);

  await panel.emulateMedia({ reducedMotion: 'reduce' });
  try {
    await call('A031', '6');
    await waitForText(panel, '#current-ticket', 'A031');
    const still = await sample();
    assert.deepEqual(still.names, ['announce-still', 'announce-still']);
    assert.equal(still.backgrounds, 1, 'nothing changes colour or moves');
    assert.ok(still.lowest >= 7);
  } finally {
    await panel.emulateMedia({ reducedMotion: null });
  }
});

test('a 28-character ticket stays on one line in its box and in the history, and nothing spills', async () => {
  requireServer();
  const LONG = 'CONVENIO-PARTICULAR-A0000123';
  assert.equal(LONG.length, 28);
  await sendAsClient([callText(LONG, '12')]);
  for (const panel of panels) {
    await waitForText(panel, '#current-ticket', LONG);
    // The boxes are fitted once a frame, after the text is in.
    await panel.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const layout = await layoutOf(panel);
    const [ticket, desk] = layout.slots;
    assert.ok(ticket.oneLine && ticket.inside, JSON.stringify(ticket));
    assert.ok(ticket.fontSize < desk.fontSize && ticket.fontSize >= 0.3 * desk.fontSize,
      `shrunk, within limits: ${ticket.fontSize} against ${desk.fontSize}`);
    assert.deepEqual(layout.spilling, []);
    assert.ok(layout.cardsOnScreen);
  }
  await call('A032', '1');
  for (const panel of panels) {
    await waitForText(panel, '#current-ticket', 'A032');
    await panel.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const layout = await layoutOf(panel);
    assert.ok(layout.slots[0].fontSize > 2 * layout.slots.at(-1).fontSize * 0.3, 'a short ticket is large again');
    assert.equal((await historyOf(panel))[0], LONG, 'cut on screen, whole in the page');
    assert.equal(layout.cardHeights.length, 1, `cards of one height: ${layout.cardHeights}`);
    assert.deepEqual(layout.spilling, []);
    assert.ok(layout.cardsOnScreen);
  }
});

test('a kiosk chimes without a gesture, and with ?voz=1 chimes every call at once and speaks them in pt-BR, the newest first', async () => {
  requireServer();
  const panel = await newPanel({ on: kiosk, query: '&voz=1' });
  await waitConnected(panel);
  await pause(REPLAY_WINDOW_MS);
  assert.equal(await panel.isVisible('#sound'), false, 'no notice: the kiosk has sound');
  // Three calls that arrive together.
  await sendAsClient([callText('A023', '2'), callText('b10', '10'), callText('P-7', 'Raio X')]);
  await panel.waitForFunction(() => window.spoken.length === 3, null, { timeout: PATIENCE_MS });
  const said = ['Senha P 7, guichê Raio X', 'Senha B 1 0, guichê 10', 'Senha A 0 2 3, guichê 2'];
  assert.deepEqual(await panel.evaluate(() => window.spoken),
    said.map((t) => ({ text: t, lang: 'pt-BR', overlapped: false })));
  assert.deepEqual(await panel.evaluate(() => window.events),
    [...Array(6).fill('tone'), ...said.map((t) => `speak:${t}`)]);
  assert.equal(await text(panel, '#current-ticket'), 'P-7', 'the screen does not wait for the voice');
});

test('calls that arrive together right after connecting are shown at once, the newest current, silently', async () => {
  const recent = [1, 2, 3, 4, 5, 6, 7].map((n) => callText(`R0${n}`, String(n)));
  const standIn = await startRecentCallsServer(recent);
  let panel = null;
  try {
    // The page's clock stands still while the burst comes in, so that a loaded machine that is
    // slow to hand it over cannot make it late; it is let go once the burst is shown.
    panel = await newPanel({ on: kiosk, query: '&voz=1', serverPort: standIn.port, frozenClock: true });
    await waitForText(panel, '#current-ticket', 'R07');
    assert.equal(await text(panel, '#current-desk'), '7');
    assert.deepEqual(await historyOf(panel), ['R06', 'R05', 'R04', 'R03', 'R02']);
    assert.deepEqual(await panel.locator('#history time').allTextContents(), ['', '', '', '', ''],
      'no made-up time for calls made before the panel joined');
    await panel.clock.runFor(REPLAY_WINDOW_MS);  // whatever a chime or a voice waits for
    await panel.clock.resume();
    assert.deepEqual(await panel.evaluate(() => [window.tonesStarted, window.spoken.length, document.querySelector('.current.new')]),
      [0, 0, null], 'no chime, no voice, no flash for the recent calls');

    await sendAsClient([callText('L01', '3')], standIn.port);
    await waitForText(panel, '#current-ticket', 'L01');
    await panel.waitForFunction(() => window.spoken.length === 1, null, { timeout: PATIENCE_MS });
    assert.deepEqual(await panel.evaluate(() => [window.tonesStarted, window.spoken[0].text]), [2, 'Senha L 0 1, guichê 3']);
    assert.equal((await historyOf(panel))[0], 'R07');
  } finally {
    await panel?.context().close();  // before its server goes, or it would report failed reconnections
    await standIn.stop();
  }
});

test('the default server is the page\'s host on port 5414, its own address when the server served it, or the "servidor" parameter; "sala" is the path', async () => {
  const cases = [
    ['file:///srv/examples/panel.html', 'ws://localhost:5414/'],
    ['http://10.0.0.5:8080/panel.html', 'ws://10.0.0.5:5414/'],
    ['https://painel.example/panel.html', 'wss://painel.example:5414/'],
    ['http://[::1]/station.html', 'ws://[::1]:5414/'],
    ['http://host/panel.html?servidor=wss%3A%2F%2Foutro%3A9000%2F', 'wss://outro:9000/'],
    // Served by the call server itself: back to where the page came from.
    ['http://10.0.0.5:8080/painel', 'ws://10.0.0.5:8080/'],
    ['https://tv.local/estacao', 'wss://tv.local/'],
    // A room is the address's path, whichever way the address was found.
    ['https://tv.local/painel?sala=norte', 'wss://tv.local/norte'],
    ['file:///srv/examples/panel.html?sala=Sala%201%2F2', 'ws://localhost:5414/Sala%201%2F2'],
    ['http://host/panel.html?servidor=ws%3A%2F%2Foutro%3A9000%2Fvelha&sala=sul', 'ws://outro:9000/sul'],
  ];
  const got = await station.evaluate((hrefs) => hrefs.map((href) => Nimbra.serverAddress({ href })), cases.map(([href]) => href));
  assert.deepEqual(got, cases.map(([, want]) => want));
});

// The sizes a panel meets: a small monitor, a 1080p TV, a 4K TV.
const SCREENS = [[1280, 720], [1920, 1080], [3840, 2160]];

test('the panel fills 1280x720, 1920x1080 and 3840x2160: large call, readable history, nothing spills (screenshots)', async () => {
  requireServer();
  const target = await screenshotFolder();
  // Fresh pages, so the pictures show ordinary traffic only. The panel's sound stays blocked, as
  // in a browser started without the kiosk flag: its notice shows, and must cover no call.
  // The wall names its room (the server has no rooms: the name is only shown).
  const [panel] = panels;
  await station.reload();
  await panel.goto(`${panel.url()}&sala=Triagem`);
  await waitConnected(station);
  await waitConnected(panel);
  assert.equal(await text(panel, '#title'), 'Sala Triagem');
  assert.match(await text(panel, '#clock'), /^\d\d:\d\d$/);
  await pause(REPLAY_WINDOW_MS);
  for (const [ticket, desk] of [['A018', '4'], ['P003', '1'], ['A019', '2'], ['A020', '5'], ['P004', '1'], ['A021', '3'], ['A023', '2']]) {
    await call(ticket, desk);
    await waitForText(panel, '#current-ticket', ticket);
  }
  await waitForText(station, '#last-call', 'A023 — guichê 2');
  // Let the highlight of the last call finish, so the pictures are the resting state.
  await panel.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));

  for (const [width, height] of SCREENS) {
    const screen = `${width}x${height}`;
    await panel.setViewportSize({ width, height });
    await panel.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const layout = await layoutOf(panel);
    const [ticket, desk] = layout.slots;
    assert.ok(ticket.heightShare >= 0.5 && desk.heightShare >= 0.5, `${screen}: the call fills its boxes' height: ${JSON.stringify(layout.slots)}`);
    assert.ok(ticket.widthShare >= 0.75, `${screen}: "A023" fills its box's width: ${ticket.widthShare}`);
    assert.ok(layout.slots.every((s) => s.oneLine && s.inside && !s.cut), `${screen}: ${JSON.stringify(layout.slots)}`);
    assert.deepEqual(layout.spilling, [], `${screen}: no scrollbar, nothing spills`);
    assert.equal(layout.cards, 5);
    assert.ok(layout.cardsOnScreen, `${screen}: the whole history is on screen`);
    // About 25 mm capitals for the desk on a 55" 1080p TV: readable at 5 m.
    assert.ok(layout.historyTicketPx >= 0.065 * height && layout.historyDeskPx >= 0.045 * height,
      `${screen}: history type ${layout.historyTicketPx}/${layout.historyDeskPx} px`);
    assert.ok(layout.notice, 'the sound notice shows');
    assert.deepEqual(layout.notice.covers, [], `${screen}: the sound notice covers no call`);
    assert.deepEqual(await panel.evaluate(() => lowContrast(4.5)), [], `${screen}: every text at least 4.5:1`);
    await panel.screenshot({ path: join(target, `panel-${screen}.png`) });
  }
  await panel.setViewportSize({ width: 1280, height: 720 });
  assert.deepEqual(await station.evaluate(() => lowContrast(4.5)), []);
  await station.screenshot({ path: join(target, 'station.png'), fullPage: true });
  // The same station without its server: pointed at a port where nothing listens, and back.
  outage = true;
  await station.fill('#server', 'ws://127.0.0.1:1/');
  await station.dispatchEvent('#server', 'change');
  await waitForText(station, '#status', 'sem conexão');
  await station.screenshot({ path: join(target, 'station-disconnected.png'), fullPage: true });
  await station.fill('#server', `ws://127.0.0.1:${port}/`);
  await station.dispatchEvent('#server', 'change');
  await waitConnected(station);
  outage = false;
});

test('no page logged an error, and nothing was loaded from the network', () => {
  // While the server is down on purpose the browser itself reports each refused reconnection, and
  // the station's look whether the server answers at all.
  const expected = /^(WebSocket connection to 'ws:\/\/127\.0\.0\.1:\d+\/' failed|Failed to load resource: net::)/;
  const errors = consoleErrors.filter((e) => !(e.outage && expected.test(e.text)));
  assert.deepEqual(errors, []);
  // Nothing but the pages' files and the server itself (the station's look, on its root).
  assert.deepEqual(requests.filter((url) => !url.startsWith('file:') && !/^http:\/\/127\.0\.0\.1:\d+\/$/.test(url)), []);
});

test('a panel without ?voz=1 never speaks', async () => {
  for (const panel of panels) assert.deepEqual(await panel.evaluate(() => window.spoken), []);
});
