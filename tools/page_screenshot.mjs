// Takes a screenshot of the page for the README: the assembled page opened
// as a file with made-up traffic (?demo) and the given parameters, its
// random numbers seeded so that a run draws the same traffic, after a few
// seconds of it, in a 1280x720 window shown at half size.
//
// Regenerate the README's "For everyone" picture from the repository root,
// after building the page (cmake --build build --target page), with:
//   node tools/page_screenshot.mjs 'palette=cb&lang=en&wall=1' docs/img/page-everyone.png
// Other arguments: the page file (default build/web/index.html) and the
// seconds of traffic (default 6).
import { chromium } from 'playwright-core';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { CHROMIUM, CHROMIUM_ARGS } from '../tests/browser/lib.mjs';

const [query = '', out, pageFile = 'build/web/index.html', seconds = '6'] = process.argv.slice(2);
if (!out) {
  console.error('usage: node tools/page_screenshot.mjs QUERY OUT.png [PAGE_FILE [SECONDS]]');
  process.exit(2);
}

const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 720 }, deviceScaleFactor: 0.75 });
  await page.addInitScript(() => {
    let seed = 20261217;
    Math.random = () => {
      seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
      return seed / 4294967296;
    };
  });
  await page.goto(`${pathToFileURL(path.resolve(pageFile)).href}?demo&interval=1000${query ? `&${query}` : ''}`);
  await page.waitForTimeout(1000 * Number(seconds));
  await page.screenshot({ path: out });
  console.log(out);
} finally {
  await browser.close();
}
