// Shared helpers for the browser tests: headless Chromium through
// playwright-core, the page opened as a file or from a real stormtap on a
// loopback port, a fake API served by request routing, console error
// collection and screenshots under test-artifacts/.
import { chromium } from 'playwright-core';
import { appendFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { PAGE_FILE } from '../lib/page.mjs';
import { startServer, tempDir, waitFor, sleep } from '../lib/server.mjs';

export { PAGE_FILE, waitFor, sleep };

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const ARTIFACTS = path.join(ROOT, 'test-artifacts');
export const CHROMIUM = process.env.CHROMIUM_BIN || '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
];

// The page as a file:// address with the given query ("?demo", "demo&hud=0"
// or an object of parameters).
export function fileURL(query = '') {
  return pathToFileURL(PAGE_FILE).href + queryString(query);
}

export function queryString(query) {
  if (!query) return '';
  if (typeof query === 'string') return query.startsWith('?') ? query : `?${query}`;
  return `?${new URLSearchParams(query)}`;
}

// Starts headless Chromium (playwright gives every launch a fresh temporary
// profile directory and removes it on close) with one browser context.
// Options: viewport, deviceScaleFactor and any other context option; args
// are added to the standard ones. newContext(options) makes a further
// context with the same defaults (own clock, own storage); close() ends all.
export async function launch({ viewport = { width: 1280, height: 720 }, deviceScaleFactor = 1, args = [], ...contextOptions } = {}) {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_ARGS, ...args],
  });
  const newContext = (options = {}) => browser.newContext({ viewport, deviceScaleFactor, ...contextOptions, ...options });
  try {
    return { browser, context: await newContext(), newContext, close: () => browser.close() };
  } catch (e) {
    await browser.close();
    throw e;
  }
}

// A new page that records console errors and uncaught exceptions in
// `errors` (texts). errorsExcept(...patterns) gives those that match none of
// the patterns (for expected failures, e.g. a refused connection).
export async function newPage(context, { viewport } = {}) {
  const page = await context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const errors = [];
  page.on('console', (msg) => { if (msg.type() === 'error') errors.push(`console: ${msg.text()}`); });
  page.on('pageerror', (err) => { errors.push(`pageerror: ${err.message}`); });
  return {
    page,
    errors,
    errorsExcept: (...patterns) => errors.filter((e) => !patterns.some((p) => p.test(e))),
  };
}

// Saves a full-window screenshot as test-artifacts/<name>.png and returns its path.
export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

// One access-log line in the combined format.
export function accessLine({
  ip = '203.0.113.7', time = new Date(), method = 'GET', path: p = '/', status = 200, size = 512,
  referer = '-', ua = 'Mozilla/5.0 (X11; Linux x86_64; rv:132.0) Gecko/20100101 Firefox/132.0',
} = {}) {
  return `${ip} - - [${clfTime(time)}] "${method} ${p} HTTP/1.1" ${status} ${size} "${referer}" "${ua}"`;
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
function clfTime(d) {
  const p2 = (n) => String(n).padStart(2, '0');
  return `${p2(d.getUTCDate())}/${MONTHS[d.getUTCMonth()]}/${d.getUTCFullYear()}:` +
    `${p2(d.getUTCHours())}:${p2(d.getUTCMinutes())}:${p2(d.getUTCSeconds())} +0000`;
}

// Starts the real stormtap on a loopback port following a fresh log file in
// a temporary directory. append(...lines) adds lines (objects for accessLine
// or ready texts); stop() ends the server by its pid and removes the directory.
export async function startStormtap({ args = [] } = {}) {
  const tmp = tempDir('stormtap-web-');
  const log = path.join(tmp.dir, 'access.log');
  writeFileSync(log, '');
  let server;
  try {
    server = await startServer(['-log', log, ...args]);
  } catch (e) {
    tmp.cleanup();
    throw e;
  }
  return {
    server,
    log,
    url: `${server.url}/`,
    append(...lines) {
      const text = lines.map((l) => (typeof l === 'string' ? l : accessLine(l))).join('\n');
      appendFileSync(log, `${text}\n`);
    },
    async stop() {
      try { return await server.stop(); } finally { tmp.cleanup(); }
    },
  };
}

// Serves the page at a loopback origin without a server (requests to that
// origin are answered by routing and never reach the network) and answers
// the page's API requests with answer(url, n), n counting requests from 0.
// answer returns a JSON body; or { status, body, contentType } for other
// replies; or 'fail' for a network error; or undefined to leave the request
// hanging; or a Promise of one of these. The page's requests for the
// statistics (…/api/stats) are answered likewise by stats(url, n), by
// default with a document that has none of the members the page shows.
// Returns the request URLs (URL objects, in order), the statistics requests
// and url(query), the page's address.
export const FAKE_ORIGIN = 'http://127.0.0.1:9';

export async function fakeApi(page, answer, {
  isApi = (u) => u.pathname.endsWith('/api/connections'),
  stats = () => ({ version: 'test' }),
} = {}) {
  const requests = [];
  const statsRequests = [];
  const html = readFileSync(PAGE_FILE);
  await page.route((u) => u.origin === FAKE_ORIGIN && u.pathname === '/', (route) => route.fulfill({
    status: 200, contentType: 'text/html; charset=utf-8', body: html,
  }));
  await page.route((u) => u.origin === FAKE_ORIGIN && u.pathname.endsWith('/api/stats'), async (route) => {
    const url = new URL(route.request().url());
    statsRequests.push(url);
    await reply(route, await stats(url, statsRequests.length - 1));
  });
  await page.route(isApi, async (route) => {
    const url = new URL(route.request().url());
    const n = requests.length;
    requests.push(url);
    await reply(route, await answer(url, n));
  });
  return { requests, statsRequests, url: (query = '') => `${FAKE_ORIGIN}/${queryString(query)}` };
}

async function reply(route, answer) {
  if (answer === undefined) return;
  if (answer === 'fail') {
    await route.abort('connectionrefused').catch(() => {});
    return;
  }
  const full = answer && typeof answer === 'object' && 'status' in answer && 'body' in answer
    ? answer : { status: 200, body: answer };
  await route.fulfill({
    status: full.status,
    contentType: full.contentType || 'application/json',
    headers: { 'Access-Control-Allow-Origin': '*' },
    body: typeof full.body === 'string' ? full.body : JSON.stringify(full.body),
  }).catch(() => {});
}

// Reads a global of the page's script (its top-level let/const names are
// not properties of window, so they are read by name).
export function pageValue(page, expr) {
  return page.evaluate((e) => (0, eval)(e), expr);
}
