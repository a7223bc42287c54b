// The panel's voice in Debian's Chromium against the built server: a real engine
// (speech-dispatcher with espeak-ng, its sound sent to libao's null driver, so no sound card is
// needed), a browser without one (the failure shows on the panel), and an engine that never ends
// an utterance (every call still chimes at once).
//
// NIMBRA_PAINEL: the server executable (default build/release/nimbra-painel).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFile, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_FLAGS } from './chromium.mjs';
import { PATIENCE_MS, Server } from './server.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const executable = resolve(process.env.NIMBRA_PAINEL ?? join(repo, 'build/release/nimbra-painel'));

// As the README's kiosk recipe starts it, voice included.
const KIOSK_FLAGS = [...CHROMIUM_FLAGS, '--autoplay-policy=no-user-gesture-required'];
const VOICE_FLAGS = [...KIOSK_FLAGS, '--enable-speech-dispatcher'];

let folder;
let server;
let port;
let voiced;    // Chromium with speech-dispatcher
let voiceless; // Chromium as a kiosk without it
let runtime;   // speech-dispatcher's runtime folder, where it writes its pid

const callText = (ticket, desk) => JSON.stringify({ tipo: 'chamada', senha: ticket, guiche: desk });

before(async () => {
  folder = await mkdtemp(join(tmpdir(), 'nimbra-voice-'));
  await copyFile(executable, join(folder, 'nimbra-painel'));
  server = new Server(folder);
  port = await server.start(0);
  // A home of its own: speech-dispatcher with espeak-ng, its sound going nowhere, and leaving
  // within seconds of its last utterance.
  const home = join(folder, 'home');
  runtime = join(folder, 'run');
  await mkdir(join(home, '.config/speech-dispatcher'), { recursive: true });
  await mkdir(runtime, { mode: 0o700 });
  await writeFile(join(home, '.config/speech-dispatcher/speechd.conf'),
    'AudioOutputMethod "libao"\nAddModule "espeak-ng" "sd_espeak-ng" "espeak-ng.conf"\nDefaultModule espeak-ng\nTimeout 5\n');
  await writeFile(join(home, '.libao'), 'default_driver=null\n');
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_RUNTIME_DIR: runtime };
  voiced = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: VOICE_FLAGS, env, timeout: PATIENCE_MS });
  voiceless = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: KIOSK_FLAGS, timeout: PATIENCE_MS });
});

after(async () => {
  await voiced?.close();
  await voiceless?.close();
  // The speech-dispatcher that Chromium started for this run, by the pid it wrote.
  const pid = await readFile(join(runtime, 'speech-dispatcher/pid/speech-dispatcher.pid'), 'utf8').catch(() => '');
  if (Number(pid) > 0) {
    try { process.kill(Number(pid), 'SIGTERM'); } catch { /* already gone */ }
  }
  await server?.stop();
  if (folder) await rm(folder, { recursive: true, force: true });
});

// Before the page's scripts: the time of every tone the page starts, and what becomes of each
// utterance (started, ended, failed), with the engine left as it is unless `stuck`.
function instruments(stuck) {
  window.tones = [];
  const start = OscillatorNode.prototype.start;
  OscillatorNode.prototype.start = function (...args) {
    window.tones.push(performance.now());
    return start.apply(this, args);
  };
  window.utterances = [];
  if (stuck) {
    // An engine that starts every utterance and never reports its end.
    Object.defineProperty(window, 'speechSynthesis', {
      configurable: true,
      value: {
        speak(u) { window.utterances.push({ text: u.text, at: performance.now(), events: ['start'] }); },
        cancel() {}, pause() {}, resume() {}, getVoices: () => [], speaking: true,
        addEventListener() {}, removeEventListener() {},
      },
    });
    return;
  }
  const speak = speechSynthesis.speak.bind(speechSynthesis);
  speechSynthesis.speak = (u) => {
    const record = { text: u.text, lang: u.lang, voice: u.voice?.name ?? null, at: performance.now(), events: [] };
    window.utterances.push(record);
    for (const kind of ['start', 'end', 'error']) {
      u.addEventListener(kind, (e) => record.events.push(kind === 'error' ? `error:${e.error}` : kind));
    }
    speak(u);
  };
}

async function openPanel(on, { stuck = false } = {}) {
  const context = await on.newContext({ viewport: { width: 1280, height: 720 } });
  await context.addInitScript(instruments, stuck);
  const page = await context.newPage();
  await page.goto(pathToFileURL(join(repo, 'examples/panel.html')).href
    + `?servidor=${encodeURIComponent(`ws://127.0.0.1:${port}/`)}&voz=1&sala=Triagem`);
  await page.waitForFunction(() => document.getElementById('status').textContent === 'conectado', null, { timeout: PATIENCE_MS });
  await page.waitForTimeout(1000);  // past the replay window: what comes next is live
  return page;
}

/** Sends `texts` from a client of the relay, `gapMs` apart; resolves with the page's clock at each. */
function sendFrom(page, texts, gapMs = 0) {
  return page.evaluate(async ([url, list, gap]) => {
    const socket = new WebSocket(url);
    await new Promise((ok, fail) => { socket.onopen = ok; socket.onerror = fail; });
    const sentAt = [];
    for (const t of list) {
      sentAt.push(performance.now());
      socket.send(t);
      await new Promise((ok) => setTimeout(ok, gap));
    }
    socket.close();
    return sentAt;
  }, [`ws://127.0.0.1:${port}/`, texts, gapMs]);
}

test('with speech-dispatcher and espeak-ng, a call is spoken in a pt-BR voice: the utterance starts and ends', async () => {
  const panel = await openPanel(voiced);
  // The engine's voices come a moment after the page asks for them.
  await panel.waitForFunction(() => speechSynthesis.getVoices().some((v) => /^pt[-_]BR$/i.test(v.lang)), null, { timeout: PATIENCE_MS })
    .catch(async () => assert.fail(`no pt-BR voice among ${await panel.evaluate(() => speechSynthesis.getVoices().length)} voices`));
  await sendFrom(panel, [callText('A001', '2')]);
  await panel.waitForFunction(() => window.utterances[0]?.events.includes('end') || window.utterances[0]?.events.some((e) => e.startsWith('error')),
    null, { timeout: PATIENCE_MS });
  const [utterance] = await panel.evaluate(() => window.utterances);
  assert.deepEqual(utterance.events, ['start', 'end'], JSON.stringify(utterance));
  assert.equal(utterance.text, 'Senha A 0 0 1, guichê 2');
  assert.match(utterance.voice, /Portuguese \(Brazil\)/);
  assert.equal(await panel.isVisible('#voice'), false, 'no failure shown');
  await panel.context().close();
});

test('without a speech engine the voice fails, and the panel says so; the call chimed all the same', async () => {
  const panel = await openPanel(voiceless);
  await sendFrom(panel, [callText('B002', '5')]);
  await panel.locator('#voice').waitFor({ state: 'visible', timeout: PATIENCE_MS });
  assert.match(await panel.locator('#voice').textContent(), /voz indisponível \(synthesis-failed\)/);
  assert.equal(await panel.evaluate(() => window.tones.length), 2, 'one chime');
  await panel.screenshot({ path: join(folder, 'panel-voice-failed.png') });
  await panel.context().close();
});

test('with an engine that never ends an utterance, every call chimes at once, and the voice is bounded and gives up', async () => {
  const panel = await openPanel(voiceless, { stuck: true });
  const tickets = ['C001', 'C002', 'C003', 'C004', 'C005'];
  const sentAt = await sendFrom(panel, tickets.map((t) => callText(t, '1')), 500);
  await panel.waitForFunction((n) => window.tones.length === 2 * n, tickets.length, { timeout: PATIENCE_MS });
  const tones = await panel.evaluate(() => window.tones);
  for (const [i, at] of sentAt.entries()) {
    // Each call's chime (its first tone) within a moment of its sending, never behind a voice.
    const delay = tones[2 * i] - at;
    assert.ok(delay >= 0 && delay < 400, `call ${i + 1} chimed ${Math.round(delay)} ms after it was sent`);
  }
  // The voice gave up on the stuck utterance, said so, and went on with the newest call first;
  // a burst leaves at most a few calls waiting for it.
  await panel.locator('#voice').waitFor({ state: 'visible', timeout: PATIENCE_MS });
  assert.match(await panel.locator('#voice').textContent(), /a voz não respondeu/);
  await panel.waitForFunction(() => window.utterances.length >= 2, null, { timeout: PATIENCE_MS });
  const spoken = await panel.evaluate(() => window.utterances.map((u) => u.text));
  // The voice waits for the newest call's chime to ring out, then speaks it; the stuck utterance
  // given up, the next newest follows.
  assert.deepEqual(spoken.slice(0, 2), ['Senha C 0 0 5, guichê 1', 'Senha C 0 0 4, guichê 1']);
  await panel.context().close();
});
