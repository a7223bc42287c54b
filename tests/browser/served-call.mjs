// One call through the pages of a server started elsewhere (the installed package's, in the
// package test): opens <base>/ in Chromium, follows its links to <base>/painel and <base>/estacao,
// calls ticket D042 at desk 5 from the station and waits until the panel shows both. Exits 0 then,
// 1 with the reason.
//
// NIMBRA_BASE_URL: the server's pages, e.g. http://127.0.0.1:5414 (loopback: Chromium looks no
// name up).
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_FLAGS } from './chromium.mjs';
import { PATIENCE_MS } from './server.mjs';

const base = process.env.NIMBRA_BASE_URL;
if (!base) {
  console.error('NIMBRA_BASE_URL is not set (the server\'s address, e.g. http://127.0.0.1:5414)');
  process.exit(1);
}

const waitForText = (page, selector, expected) => page.waitForFunction(
  ([s, t]) => document.querySelector(s)?.textContent.trim() === t, [selector, expected], { timeout: PATIENCE_MS });

async function visit(page, url) {
  const response = await page.goto(url, { timeout: PATIENCE_MS });
  if (response?.status() !== 200) throw new Error(`${url} answered ${response?.status()}`);
}

// The page the root links with the given text, opened through that link.
async function open(browser, root, text) {
  const page = await browser.newPage();
  page.on('pageerror', (error) => console.error(`${text}: ${error}`));
  await visit(page, root);
  const link = page.getByRole('link', { name: text, exact: true });
  const url = await link.evaluate((a) => a.href);
  await Promise.all([page.waitForURL(url, { timeout: PATIENCE_MS }), link.click()]);
  await waitForText(page, '#status', 'conectado');
  return [page, url];
}

let browser;
let failed = false;
try {
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS, timeout: PATIENCE_MS });
  const [panel, panelUrl] = await open(browser, `${base}/`, 'Painel');
  const [station, stationUrl] = await open(browser, `${base}/`, 'Estação de chamada');
  for (const [url, path] of [[panelUrl, '/painel'], [stationUrl, '/estacao']]) {
    if (url !== `${base}${path}`) throw new Error(`${base}/ links ${url} where ${base}${path} was expected`);
  }
  await station.fill('#ticket', 'D042');
  await station.fill('#desk', '5');
  await station.click('#call');
  await waitForText(panel, '#current-ticket', 'D042');
  await waitForText(panel, '#current-desk', '5');
  console.log(`${base}/painel shows D042 at desk 5, called from ${base}/estacao`);
} catch (error) {
  console.error(`${base}: ${error.message.replace(/\x1b\[[0-9;]*m/g, '')}`);  // without the terminal's colours
  failed = true;
} finally {
  await browser?.close();
}
process.exit(failed ? 1 : 0);
