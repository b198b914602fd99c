// Renders every view and state of the page from the production build in
// Chromium at the window's size (800 by 600) and writes one PNG per state.
//
//   npm run shots [-- <folder>]      (default /tmp/talvor-shots, or $TALVOR_SHOTS_DIR)
//
// The built files are served the way the shell serves them: from memory,
// with the shell's content security policy on the document, and with a fake
// channel injected before the page script runs. The run fails when the built
// document carries an inline script, when the page reports an error, or when
// a check in the real engine does not hold.

import { createHash } from 'node:crypto';
import { mkdir, readdir, readFile, rm } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';

const web = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const dist = path.join(web, 'dist');
const out = path.resolve(process.argv[2] ?? process.env.TALVOR_SHOTS_DIR ?? '/tmp/talvor-shots');
const origin = 'http://launcher.test';

function fail(message) {
  console.error(`shots: ${message}`);
  process.exit(1);
}

// --- the built files ---------------------------------------------------------

const files = new Map();
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
async function collect(dir) {
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) await collect(full);
    else files.set(`/${path.relative(dist, full).split(path.sep).join('/')}`, await readFile(full));
  }
}
await collect(dist).catch(() => fail('no build output in web/dist; run `npm run build` first'));

const html = files.get('/index.html')?.toString('utf8') ?? fail('dist/index.html missing');
const assets = [...files.keys()].filter((name) => name !== '/index.html');
const script = assets.find((name) => /^\/assets\/index-[\w-]+\.js$/.test(name));
const style = assets.find((name) => /^\/assets\/index-[\w-]+\.css$/.test(name));
if (!script || !style || assets.length !== 2) fail(`unexpected build output: ${assets.join(', ')}`);
const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
if (scripts.length !== 1 || !scripts[0][1].includes(`src="${script}"`) || !/type="module"/.test(scripts[0][1])) {
  fail('the document must load exactly the page script, as a module');
}
if (scripts[0][2].trim() !== '' || /<style\b|\sstyle=/.test(html)) fail('the document must not carry inline code');
if (!html.includes(`href="${style}"`)) fail('the document does not link the stylesheet');

const scriptHash = createHash('sha256').update(files.get(script)).digest('base64');
const policy = [
  "default-src 'self'",
  `script-src 'self' 'sha256-${scriptHash}'`,
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data:",
  'connect-src ipc: http://ipc.localhost',
].join('; ');

// --- the fake channel ----------------------------------------------------------

const bundled = await build({
  configFile: false,
  logLevel: 'silent',
  root: web,
  build: {
    write: false,
    minify: false,
    lib: { entry: path.join(web, 'scripts/shots-fake.ts'), formats: ['iife'], name: 'talvorShotsFake' },
  },
});
const fakeCode = (Array.isArray(bundled) ? bundled[0] : bundled).output[0].code;

// --- the states ------------------------------------------------------------------

const MiB = 2 ** 20;
const CHANGELOG =
  'New region: the Ashen Reach, with three dungeons and a world boss.\n' +
  'Rebalanced early crafting costs.\nFixed a crash when leaving a party during a load screen.';
const LONG_CHANGELOG = Array.from(
  { length: 40 },
  (_, i) => `Change ${i + 1}: adjusted pathing, loot tables and quest timers in zone ${i + 1}.`,
).join('\n');

function report(overrides = {}) {
  return {
    launcherVersion: '0.1.0',
    installedVersion: '0.4.1',
    latestVersion: '0.4.2',
    changelog: CHANGELOG,
    server: 'play.talvor.example:7777',
    hasInviteKey: true,
    status: 'updateAvailable',
    ...overrides,
  };
}

// Answering or failing waits until the page has made the call.
const fake = async (page, method, ...args) => {
  if (method === 'answer' || method === 'fail') {
    await page.waitForFunction((command) => window.__FAKE__.pending(command).length > 0, args[0]);
  }
  return page.evaluate(([m, a]) => window.__FAKE__[m](...a), [method, args]);
};
const text = (page, value) => page.getByText(value, { exact: true }).waitFor();
const answerStatus = async (page, overrides) => fake(page, 'answer', 'get_status', report(overrides));
const keyScreen = async (page) => {
  await answerStatus(page, { hasInviteKey: false, status: 'offline', latestVersion: null, changelog: null });
  await page.getByPlaceholder('k-xxxxxxxxxxxxxxxxxxxxxxxx').waitFor();
};
const startUpdate = async (page, overrides = {}) => {
  await answerStatus(page, overrides);
  await page.getByRole('button', { name: 'Update' }).click();
  await text(page, 'Updating…');
};
const progress = async (page, downloaded, total, caption) => {
  await fake(page, 'emit', 'update-progress', { downloaded, total });
  await text(page, caption);
};

/** An update the gate refused: the error box and the way to a new key. */
async function keyRejected(page) {
  await answerStatus(page, {});
  await page.getByRole('button', { name: 'Update' }).click();
  await fake(page, 'fail', 'update', 'invite key rejected');
  await page.getByRole('button', { name: 'Enter a new invite key' }).waitFor();
}

/** Presses Tab until the button named `name` has the keyboard focus. */
async function tabTo(page, name) {
  for (let presses = 0; presses < 10; presses++) {
    await page.keyboard.press('Tab');
    const focused = await page.evaluate(() => document.activeElement?.textContent);
    if (focused === name) return;
  }
  throw new Error(`Tab never reached ${name}`);
}

/** Checks the drawn width of the bar's fill against the track, once its animation has ended. */
async function fillShare(page, expected) {
  await page.waitForFunction((share) => {
    const track = document.querySelector('[role="progressbar"]');
    const fill = track?.firstElementChild;
    if (!track || !fill) return false;
    return Math.abs(fill.getBoundingClientRect().width / track.getBoundingClientRect().width - share) < 0.002;
  }, expected, { timeout: 2000 });
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

const states = {
  'load-screen': async (page) => text(page, 'Loading…'),
  'load-error': async (page) => {
    await fake(page, 'fail', 'get_status', 'error sending request for url (https://gate.talvor.example/manifest): connection refused');
    await page.getByRole('button', { name: 'Retry' }).waitFor();
  },
  'key-empty': async (page) => {
    await keyScreen(page);
    const field = page.getByPlaceholder('k-xxxxxxxxxxxxxxxxxxxxxxxx');
    check(await field.evaluate((el) => el === document.activeElement), 'key field not focused');
    check((await field.evaluate((el) => el.spellcheck)) === false, 'spell checking is on in the key field');
    check(await page.getByRole('button', { name: 'Continue' }).isDisabled(), 'Continue enabled on an empty key');
  },
  'key-spaces-only': async (page) => {
    await keyScreen(page);
    await page.keyboard.type('    ');
    await page.keyboard.press('Enter');
    check(await page.getByRole('button', { name: 'Continue' }).isDisabled(), 'Continue enabled on spaces');
  },
  'key-typed': async (page) => {
    await keyScreen(page);
    await page.keyboard.type('k-4f9a2c7e1b3d5a6c8e0f2b4d');
  },
  'key-saving': async (page) => {
    await keyScreen(page);
    await page.keyboard.type('k-4f9a2c7e1b3d5a6c8e0f2b4d');
    await page.keyboard.press('Enter');
    await text(page, 'Saving…');
  },
  'key-save-error': async (page) => {
    await keyScreen(page);
    await page.keyboard.type('k-4f9a2c7e1b3d5a6c8e0f2b4d');
    await page.keyboard.press('Enter');
    await fake(page, 'fail', 'set_invite_key', 'Permission denied (os error 13)');
    await text(page, 'Permission denied (os error 13)');
  },
  'panel-up-to-date': async (page) => {
    await answerStatus(page, { installedVersion: '0.4.2', status: 'upToDate' });
    await text(page, 'Play');
    const shown = await page.getByText('New region', { exact: false }).evaluate((el) => el.innerText);
    check(!shown.includes('\n'), 'the changelog keeps its line breaks instead of showing one paragraph');
  },
  'panel-update-available-nothing-installed': async (page) => {
    await answerStatus(page, { installedVersion: null });
    await text(page, 'Update');
  },
  'panel-no-changelog': async (page) => {
    await answerStatus(page, { installedVersion: '0.4.2', status: 'upToDate', changelog: null });
    await text(page, 'Play');
  },
  'panel-long-changelog': async (page) => {
    await answerStatus(page, { changelog: LONG_CHANGELOG });
    await text(page, 'Update');
  },
  'panel-offline': async (page) => {
    await answerStatus(page, { status: 'offline', latestVersion: null, changelog: null, server: null });
    await page.getByRole('button', { name: 'Retry' }).waitFor();
  },
  'panel-launcher-outdated': async (page) => {
    await answerStatus(page, { status: 'launcherOutdated', latestVersion: '0.5.0' });
    await text(page, 'Play');
  },
  'panel-unknown-status': async (page) => {
    await answerStatus(page, { status: 'maintenance' });
    await text(page, 'Play');
  },
  'update-starting': async (page) => {
    await startUpdate(page);
    await text(page, 'Starting download…');
    await fillShare(page, 0.05);
  },
  'update-first-event-zero': async (page) => {
    await startUpdate(page);
    await progress(page, 0, 734_003_200, '0 KB of 700.0 MB');
    await fillShare(page, 0);
  },
  'update-in-progress': async (page) => {
    await startUpdate(page);
    await progress(page, 271_581_184, 734_003_200, '259.0 MB of 700.0 MB');
  },
  'update-unknown-total': async (page) => {
    await startUpdate(page);
    await progress(page, 94 * MiB, null, '94.0 MB');
  },
  'update-zero-total': async (page) => {
    await startUpdate(page);
    await progress(page, 1023, 0, '1 KB');
  },
  'update-beyond-total': async (page) => {
    await startUpdate(page);
    await progress(page, 1_610_612_736, 1_073_741_824, '1.5 GB of 1.0 GB');
    await fillShare(page, 1);
  },
  'update-failed': async (page) => {
    await startUpdate(page);
    await progress(page, 52 * MiB, 700 * MiB, '52.0 MB of 700.0 MB');
    await fake(
      page,
      'fail',
      'update',
      'download failed: error sending request for url (https://cdn.talvor.example/builds/0.4.2/Talvor-0.4.2-win64.zip?expires=1767225600&signature=8f1c2b9e4d7a6c3f5e0b1a2d4c6e8f0a7b9c1d3e5f)',
    );
    await page.getByRole('alert').waitFor();
    await text(page, 'Update');
  },
  'update-done': async (page) => {
    await startUpdate(page);
    await fake(page, 'answer', 'update', report({ installedVersion: '0.4.2', status: 'upToDate' }));
    await text(page, 'Play');
  },
  launching: async (page) => {
    await answerStatus(page, { installedVersion: '0.4.2', status: 'upToDate' });
    await page.getByRole('button', { name: 'Play' }).click();
    await text(page, 'Launching…');
  },
  'play-failed': async (page) => {
    await answerStatus(page, { installedVersion: '0.4.2', status: 'upToDate' });
    await page.getByRole('button', { name: 'Play' }).click();
    await fake(page, 'fail', 'play', 'cannot verify current version: gate server unreachable');
    await page.getByRole('alert').waitFor();
    await answerStatus(page, { status: 'offline', installedVersion: '0.4.2', latestVersion: null, changelog: null });
    await page.getByRole('button', { name: 'Retry' }).waitFor();
  },
  'focus-play': async (page) => {
    await answerStatus(page, { installedVersion: '0.4.2', status: 'upToDate' });
    await text(page, 'Play');
    await tabTo(page, 'Play');
  },
  'focus-update': async (page) => {
    await answerStatus(page, {});
    await text(page, 'Update');
    await tabTo(page, 'Update');
  },
  'focus-offline-retry': async (page) => {
    await answerStatus(page, { status: 'offline', latestVersion: null, changelog: null, server: null });
    await tabTo(page, 'Retry');
  },
  'focus-continue': async (page) => {
    await keyScreen(page);
    await page.keyboard.type('k-4f9a2c7e1b3d5a6c8e0f2b4d');
    await tabTo(page, 'Continue');
  },
  'focus-load-error-retry': async (page) => {
    await fake(page, 'fail', 'get_status', 'gate server answered 503 Service Unavailable while the manifest was being fetched; the request may be retried later');
    await tabTo(page, 'Retry');
  },
  'key-rejected': async (page) => {
    await keyRejected(page);
  },
  'new-key-screen': async (page) => {
    await keyRejected(page);
    await page.getByRole('button', { name: 'Enter a new invite key' }).click();
    await page.getByRole('button', { name: 'Cancel' }).waitFor();
    await page.keyboard.type('k-4f9a2c7e1b3d5a6c8e0f2b4d');
  },
  'high-contrast-key-screen': async (page) => {
    await page.emulateMedia({ contrast: 'more' });
    await keyScreen(page);
  },
  'high-contrast-updating': async (page) => {
    await page.emulateMedia({ contrast: 'more' });
    await startUpdate(page);
    await progress(page, 52 * MiB, 700 * MiB, '52.0 MB of 700.0 MB');
  },
  'high-contrast-key-rejected': async (page) => {
    await page.emulateMedia({ contrast: 'more' });
    await keyRejected(page);
    await tabTo(page, 'Enter a new invite key');
  },
  'focus-after-failed-update': async (page) => {
    await answerStatus(page, {});
    await tabTo(page, 'Update');
    await page.keyboard.press('Enter');
    await text(page, 'Updating…');
    await fake(page, 'fail', 'update', 'download failed: connection reset by peer');
    await page.getByRole('alert').waitFor();
    const focused = await page.evaluate(() => document.activeElement?.textContent);
    check(focused === 'Update', `focus went to ${focused} after the update failed`);
  },
};

// --- the run -------------------------------------------------------------------------

await rm(out, { recursive: true, force: true });
await mkdir(out, { recursive: true });

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--no-first-run',
  ],
});

let failures = 0;
try {
  for (const [name, setUp] of Object.entries(states)) {
    const context = await browser.newContext({ viewport: { width: 800, height: 600 }, deviceScaleFactor: 1 });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(error.message));
    page.on('console', (message) => {
      if (message.type() === 'error' || message.type() === 'warning') problems.push(message.text());
    });
    await page.addInitScript({ content: fakeCode });
    await page.route(`${origin}/**`, (route) => {
      const { pathname } = new URL(route.request().url());
      const body = files.get(pathname) ?? files.get('/index.html');
      const type = types[path.extname(files.has(pathname) ? pathname : '/index.html')];
      const headers = { 'content-type': type };
      if (type === 'text/html') headers['content-security-policy'] = policy;
      return route.fulfill({ status: 200, headers, body });
    });
    try {
      await page.goto(`${origin}/`);
      await setUp(page);
      // Keep the pointer from painting a hover over whatever it clicked last.
      await page.mouse.move(0, 0);
      if (problems.length > 0) throw new Error(problems.join('\n'));
      await page.screenshot({ path: path.join(out, `${name}.png`), animations: 'disabled' });
      console.log(`${name}.png`);
    } catch (error) {
      failures++;
      console.error(`shots: ${name}: ${error.message}`);
    } finally {
      await context.close();
    }
  }
} finally {
  await browser.close();
}

console.log(`${Object.keys(states).length - failures} screenshots in ${out}`);
if (failures > 0) process.exit(1);
