#!/usr/bin/env node
// Browser tests: runs the built velmarin-server on the demo front end (demo/) and opens its five
// pages in headless Chromium, driven by playwright-core.
//
// Environment:
//   VELMARIN_SERVER     path of the built velmarin-server binary (required)
//   VELMARIN_BUILD_DIR  where the screenshots of the pages go, browser-<page>.png (default: the
//                       working directory)
//   VELMARIN_CHROMIUM   Chromium to drive (default: /usr/bin/chromium)
//   VELMARIN_NETNS=off  share the machine's network instead of a private one (see below)
//
// The server listens on the fixed port 5500. Where the user may create network namespaces
// (root), the tests re-run themselves in a private one, so that another program on port 5500
// neither blocks nor answers them. The Vue builds and the style script (Tailwind CSS) are put into
// demo/ by scripts/prepare-demo.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const REPO_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const DEMO_DIR = join(REPO_DIR, 'demo');
const SERVER_URL = 'http://localhost:5500';
const CHROMIUM = process.env.VELMARIN_CHROMIUM ?? '/usr/bin/chromium';
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'];
const ISOLATED_MARK = 'VELMARIN_BROWSER_TESTS_ISOLATED';
const STOP_SIGNALS = ['SIGINT', 'SIGTERM', 'SIGHUP'];

const SERVER_START_TIMEOUT_MS = 30_000;
const PORT_FREE_TIMEOUT_MS = 60_000;
const POLL_INTERVAL_MS = 200;
// Long enough for a blocked page to issue requests it should not issue yet.
const ALERT_HOLD_MS = 500;
// How long a page gets to show a dialog that may or may not come.
const QUIET_PERIOD_MS = 500;

const COMPATIBILITY_ALERT =
  'Please use compatible browser Chrome or Firefox v124+ ' +
  'Prosím použite kompatibilný prehliadač Chrome alebo Firefox v124+';
const REPORT_PREFIX = 'Velmarin 8 reports: ';
// What the demo components raise on ?demo-error and ?demo-warn (demo/assets/components/).
const DEMO_ERROR_TEXT = 'Error: demo error requested by ?demo-error';
const DEMO_WARNING_TEXT = 'injection "velmarin-demo-missing-injection" not found.';

const PAGES = [
  { path: '/', id: 'root', lang: 'sk', indicators: false, compatibilityAlert: true },
  { path: '/assets/m_sk8', id: 'm_sk8', lang: 'sk', indicators: false },
  { path: '/assets/m_en8', id: 'm_en8', lang: 'en', indicators: false },
  { path: '/assets/sk8', id: 'sk8', lang: 'sk', indicators: true },
  { path: '/assets/en8', id: 'en8', lang: 'sk', indicators: true },
];

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

/** True when this process may run the tests in a network namespace of its own. */
function canIsolate() {
  if (process.env.VELMARIN_NETNS === 'off' || process.env[ISOLATED_MARK]) return false;
  const probe = spawnSync('unshare', ['-n', 'sh', '-c', 'ip link set lo up'], { stdio: 'ignore' });
  return probe.status === 0;
}

/** Runs this script again inside a private network namespace and exits with its status. */
function rerunIsolated() {
  const child = spawn(
    'unshare',
    ['-n', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', process.execPath, ...process.argv.slice(1)],
    { stdio: 'inherit', env: { ...process.env, [ISOLATED_MARK]: '1' } },
  );
  for (const signal of STOP_SIGNALS) {
    process.on(signal, () => child.kill(signal));
  }
  child.on('exit', (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
}

/** Resolves to whether something answers HTTP at SERVER_URL. */
async function serverAnswers() {
  try {
    await fetch(SERVER_URL, { signal: AbortSignal.timeout(2_000) });
    return true;
  } catch {
    return false;
  }
}

/** The server under test: started in demo/, killed at the end whatever happens. */
class Server {
  constructor(binary) {
    this.output = '';
    this.exited = false;
    this.process = spawn(binary, [], {
      cwd: DEMO_DIR,
      // A browser command that succeeds and opens nothing.
      env: { ...process.env, BROWSER: 'true' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    for (const stream of [this.process.stdout, this.process.stderr]) {
      stream.on('data', (chunk) => (this.output += chunk));
    }
    this.process.on('exit', () => (this.exited = true));
    // Never leave the server behind, also when the tests are interrupted.
    this.killOnExit = () => this.stop();
    process.on('exit', this.killOnExit);
    this.killOnSignal = (signal) => {
      this.stop();
      process.kill(process.pid, signal);
    };
    for (const signal of STOP_SIGNALS) process.once(signal, this.killOnSignal);
  }

  async waitUntilServing() {
    const deadline = Date.now() + SERVER_START_TIMEOUT_MS;
    while (Date.now() < deadline) {
      if (this.exited) {
        const { exitCode, signalCode } = this.process;
        throw new Error(`velmarin-server ended early (${signalCode ?? `status ${exitCode}`}):\n${this.output}`);
      }
      if (await serverAnswers()) return;
      await sleep(POLL_INTERVAL_MS);
    }
    throw new Error(`velmarin-server did not answer at ${SERVER_URL} in time:\n${this.output}`);
  }

  stop() {
    if (!this.exited) this.process.kill('SIGKILL');
    process.off('exit', this.killOnExit);
    for (const signal of STOP_SIGNALS) process.off(signal, this.killOnSignal);
  }
}

/** One visit of a page, with everything it showed and asked for. Dialogs are accepted after
 * `holdDialogMs`. */
async function visit(context, path, { holdDialogMs = 0 } = {}) {
  const page = await context.newPage();
  const record = { page, dialogs: [], console: [], pageErrors: [], notFound: [], failed: [] };
  record.navigations = 0;
  page.on('response', (response) => {
    if (response.status() === 404) record.notFound.push(response.url());
  });
  page.on('requestfailed', (request) => {
    record.failed.push(`${request.url()} (${request.failure()?.errorText})`);
  });
  page.on('console', (message) => record.console.push({ type: message.type(), text: message.text() }));
  page.on('pageerror', (error) => record.pageErrors.push(String(error)));
  page.on('framenavigated', (frame) => {
    if (frame === page.mainFrame()) record.navigations += 1;
  });
  page.on('dialog', async (dialog) => {
    record.dialogs.push({ type: dialog.type(), message: dialog.message() });
    if (holdDialogMs > 0) await sleep(holdDialogMs);
    await dialog.accept();
  });
  // Logs, in order, the compatibility alert opening and closing and the framework's global
  // build arriving, so that the tests can tell what ran while the alert was open.
  await page.addInitScript(() => {
    window.startLog = [];
    const showAlert = window.alert;
    window.alert = function alert(message) {
      window.startLog.push('alert opened');
      showAlert.call(this, message);
      window.startLog.push('alert closed');
    };
    Object.defineProperty(window, 'Vue', {
      configurable: true,
      get: () => undefined,
      set(value) {
        window.startLog.push('framework loaded');
        Object.defineProperty(window, 'Vue', { value, writable: true, configurable: true });
      },
    });
  });
  // Notes the loading indicators that ever enter the document, however briefly.
  await page.addInitScript(() => {
    window.seenIndicators = new Set();
    new MutationObserver(() => {
      for (const name of ['lds-grid', 'lds-heart', 'lds-facebook']) {
        if (document.querySelector(`.${name}`)) window.seenIndicators.add(name);
      }
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(SERVER_URL + path);
  return record;
}

/** Waits until `condition()` holds, for at most a few seconds. */
async function eventually(condition, timeoutMs = 5_000) {
  const deadline = Date.now() + timeoutMs;
  while (!condition() && Date.now() < deadline) await sleep(50);
}

/** Waits until the page's application has rendered its start screen. */
async function waitForApplication(record, id) {
  await record.page.waitForSelector(`[data-test="start-screen"][data-page="${id}"]`, { timeout: 15_000 });
}

/** Fails when a request of the visit answered 404 or failed. */
function assertAllRequestsServed(record) {
  assert.deepEqual(record.notFound, [], 'requests answered with 404');
  assert.deepEqual(record.failed, [], 'requests that failed');
}

/** Saves a screenshot of the whole page into the build folder for a person to look at. */
async function saveScreenshot(record, id) {
  const path = join(process.env.VELMARIN_BUILD_DIR ?? process.cwd(), `browser-${id}.png`);
  await record.page.screenshot({ path, fullPage: true });
  assert.ok(existsSync(path));
}

/** The class names in the page that no rule of its stylesheets selects, sorted. */
async function classesWithoutRule(record) {
  return record.page.evaluate(() => {
    const selectors = [];
    const collect = (rules) => {
      for (const rule of rules) {
        if (rule.selectorText) selectors.push(rule.selectorText);
        if (rule.cssRules) collect(rule.cssRules);
      }
    };
    for (const sheet of document.styleSheets) collect(sheet.cssRules);
    const names = new Set();
    for (const element of document.querySelectorAll('[class]')) {
      for (const name of element.classList) names.add(name);
    }
    // A selector names the class when ".name" is followed by something that ends the name.
    const styled = (name) => {
      const escaped = `.${CSS.escape(name)}`;
      return selectors.some((selector) => {
        for (let at = selector.indexOf(escaped); at >= 0; at = selector.indexOf(escaped, at + 1)) {
          if (!/[\w-]/.test(selector.charAt(at + escaped.length))) return true;
        }
        return false;
      });
    };
    return [...names].filter((name) => !styled(name)).sort();
  });
}

if (canIsolate()) {
  rerunIsolated();
} else {
  describe('velmarin pages in Chromium', () => {
    let server;
    let chromium;
    let context;
    let profileDir;

    before(async () => {
      const binary = process.env.VELMARIN_SERVER;
      assert.ok(binary && existsSync(binary), 'VELMARIN_SERVER must name the built velmarin-server');
      const prepared = spawnSync('bash', [join(REPO_DIR, 'scripts', 'prepare-demo')], { stdio: 'inherit' });
      assert.equal(prepared.status, 0, 'scripts/prepare-demo failed');

      // Another instance may hold the shared port for a while; wait for it to go.
      const deadline = Date.now() + PORT_FREE_TIMEOUT_MS;
      while (await serverAnswers()) {
        assert.ok(Date.now() < deadline, `something else keeps answering at ${SERVER_URL}`);
        await sleep(1_000);
      }
      server = new Server(binary);
      await server.waitUntilServing();

      ({ chromium } = await import('playwright-core'));
      profileDir = mkdtempSync(join(tmpdir(), 'velmarin-chromium-'));
      context = await chromium.launchPersistentContext(profileDir, {
        executablePath: CHROMIUM,
        headless: true,
        args: CHROMIUM_ARGS,
      });
    });

    after(async () => {
      await context?.close();
      server?.stop();
      if (profileDir) rmSync(profileDir, { recursive: true, force: true });
    });

    test('"/" shows the compatibility alert first and starts the application after it', async () => {
      const record = await visit(context, '/', { holdDialogMs: ALERT_HOLD_MS });
      await waitForApplication(record, 'root');

      assert.equal(record.dialogs.length, 1);
      const [alert] = record.dialogs;
      assert.equal(alert.type, 'alert');
      assert.equal(alert.message, COMPATIBILITY_ALERT);
      // The framework ran only after the alert was dismissed.
      const startLog = await record.page.evaluate(() => window.startLog);
      assert.deepEqual(startLog, ['alert opened', 'alert closed', 'framework loaded']);

      // The style script styles the body: text-xl and m-10.
      const body = await record.page.evaluate(() => {
        const style = getComputedStyle(document.body);
        return { fontSize: style.fontSize, margin: style.margin };
      });
      assert.deepEqual(body, { fontSize: '20px', margin: '40px' });
      assertAllRequestsServed(record);

      assert.deepEqual(await classesWithoutRule(record), []);
      await saveScreenshot(record, 'root');

      // And again at the next load.
      await record.page.reload();
      await waitForApplication(record, 'root');
      assert.equal(record.dialogs.length, 2);
      assert.equal(record.dialogs[1].message, COMPATIBILITY_ALERT);
      await record.page.close();
    });

    for (const { path, id, lang, indicators } of PAGES.filter((p) => !p.compatibilityAlert)) {
      test(`${path} starts its application without any dialog`, async () => {
        const record = await visit(context, path);
        await waitForApplication(record, id);
        await sleep(QUIET_PERIOD_MS);
        assert.deepEqual(record.dialogs, []);
        assert.deepEqual(record.pageErrors, []);
        assert.equal(await record.page.getAttribute('html', 'lang'), lang);
        assert.equal(
          await record.page.evaluate(() => getComputedStyle(document.body).fontSize),
          '20px',
        );
        // The application is live: adding a task updates the list.
        await record.page.waitForSelector('[data-test="new-task"]');
        const before = await record.page.locator('[data-test="task"]').count();
        await record.page.fill('[data-test="new-task"]', 'Test task');
        await record.page.click('[data-test="add"]');
        assert.equal(await record.page.locator('[data-test="task"]').count(), before + 1);
        assertAllRequestsServed(record);
        // Every class of the page has its rule: the style script's, or the page's own for the
        // loading indicators.
        const unstyled = await classesWithoutRule(record);
        assert.deepEqual(unstyled.filter((name) => !name.startsWith('lds-')), []);
        await saveScreenshot(record, id);

        if (indicators) {
          // lds-grid while the tasks load, lds-facebook while they are saved, lds-heart always.
          await record.page.click('[data-test="save"]');
          await record.page.waitForSelector('[data-test="saved"]');
          const seen = await record.page.evaluate(() => [...window.seenIndicators].sort());
          assert.deepEqual(seen, ['lds-facebook', 'lds-grid', 'lds-heart']);
          // The page's own styles draw it: an 80 px square turned by 45 degrees.
          const heart = await record.page.locator('.lds-heart').evaluate((element) => {
            const style = getComputedStyle(element);
            return { width: style.width, height: style.height, transform: style.transform };
          });
          const turn = Math.SQRT1_2.toFixed(6);
          assert.deepEqual(heart, {
            width: '80px',
            height: '80px',
            transform: `matrix(${turn}, ${turn}, -${turn}, ${turn}, 0, 0)`,
          });
        }
        await record.page.close();
      });
    }

    test('the style script gives the demo Tailwind CSS 3.4.3 styles', async () => {
      const record = await visit(context, '/assets/en8');
      await waitForApplication(record, 'en8');
      await record.page.waitForSelector('[data-test="task"]');
      assert.equal(
        await record.page.locator('style[data-source="tailwindcss 3.4.3"]').count(), 1,
        'the style script adds one stylesheet',
      );
      const computed = (selector, properties) =>
        record.page.locator(selector).first().evaluate((element, names) => {
          const style = getComputedStyle(element);
          return Object.fromEntries(names.map((name) => [name, style[name]]));
        }, properties);

      // Values of Tailwind 3.4.3's default theme, as Chromium computes them.
      // h1: font-bold text-sky-800 text-4xl; the base styles take the heading's margin away.
      assert.deepEqual(
        await computed('h1', ['fontWeight', 'color', 'fontSize', 'lineHeight', 'marginTop']),
        { fontWeight: '700', color: 'rgb(7, 89, 133)', fontSize: '36px', lineHeight: '40px',
          marginTop: '0px' },
      );
      // The status line: flex flex-wrap items-center gap-4 mb-6 text-base text-emerald-700.
      assert.deepEqual(
        await computed('[data-test="status"]', ['display', 'flexWrap', 'alignItems', 'columnGap',
                                                'rowGap', 'marginBottom', 'fontSize', 'color']),
        { display: 'flex', flexWrap: 'wrap', alignItems: 'center', columnGap: '16px',
          rowGap: '16px', marginBottom: '24px', fontSize: '16px', color: 'rgb(4, 120, 87)' },
      );
      // A task: flex items-center justify-between rounded-md bg-slate-50 px-3 py-2.
      assert.deepEqual(
        await computed('[data-test="task"]', ['display', 'justifyContent', 'paddingTop',
                                              'paddingLeft', 'borderRadius', 'backgroundColor']),
        { display: 'flex', justifyContent: 'space-between', paddingTop: '8px', paddingLeft: '12px',
          borderRadius: '6px', backgroundColor: 'rgb(248, 250, 252)' },
      );
      // The task count: text-slate-600; the add button: bg-sky-700 text-white px-4 py-1.
      assert.deepEqual(await computed('[data-test="task-count"]', ['color']),
                       { color: 'rgb(71, 85, 105)' });
      assert.deepEqual(
        await computed('[data-test="add"]', ['backgroundColor', 'color', 'paddingLeft',
                                             'paddingTop']),
        { backgroundColor: 'rgb(3, 105, 161)', color: 'rgb(255, 255, 255)', paddingLeft: '16px',
          paddingTop: '4px' },
      );
      // The task card: border border-slate-200 shadow-md max-w-3xl on its column, space-y-2
      // between the tasks.
      assert.deepEqual(
        await computed('section', ['borderTopWidth', 'borderTopStyle', 'borderTopColor',
                                   'boxShadow']),
        { borderTopWidth: '1px', borderTopStyle: 'solid', borderTopColor: 'rgb(226, 232, 240)',
          boxShadow: 'rgba(0, 0, 0, 0) 0px 0px 0px 0px, rgba(0, 0, 0, 0) 0px 0px 0px 0px, ' +
                     'rgba(0, 0, 0, 0.1) 0px 4px 6px -1px, rgba(0, 0, 0, 0.1) 0px 2px 4px -2px' },
      );
      assert.deepEqual(await computed('main', ['maxWidth']), { maxWidth: '768px' });
      assert.deepEqual(await computed('[data-test="task"] + [data-test="task"]', ['marginTop']),
                       { marginTop: '8px' });
      // hover:bg-sky-800 on the add button.
      await record.page.hover('[data-test="add"]');
      assert.deepEqual(await computed('[data-test="add"]', ['backgroundColor']),
                       { backgroundColor: 'rgb(7, 89, 133)' });
      await record.page.close();
    });

    for (const { path, id } of PAGES) {
      test(`${path}: an error in a component goes to the console and an alert`, async () => {
        const record = await visit(context, `${path}?demo-error=1`);
        await waitForApplication(record, id);
        const expected = REPORT_PREFIX + DEMO_ERROR_TEXT;
        await eventually(() => record.dialogs.some((d) => d.message === expected));
        const reports = record.dialogs.filter((d) => d.message.startsWith(REPORT_PREFIX));
        assert.deepEqual(reports.map((d) => [d.type, d.message]), [['alert', expected]]);
        const errors = record.console.filter((m) => m.text.includes(REPORT_PREFIX));
        assert.deepEqual(errors, [{ type: 'error', text: expected }]);
        // The page stays as it was: no reload, the application still shown.
        await sleep(QUIET_PERIOD_MS);
        assert.equal(record.navigations, 1);
        assert.equal(await record.page.locator('[data-test="start-screen"]').count(), 1);
        assertAllRequestsServed(record);
        await record.page.close();
      });

      test(`${path}: a framework warning only raises an alert`, async () => {
        const record = await visit(context, `${path}?demo-warn=1`);
        await waitForApplication(record, id);
        await sleep(QUIET_PERIOD_MS);
        const reports = record.dialogs.filter((d) => d.message.startsWith(REPORT_PREFIX));
        assert.deepEqual(reports.map((d) => [d.type, d.message]), [['alert', REPORT_PREFIX + DEMO_WARNING_TEXT]]);
        const mentions = record.console.filter(
          (m) => m.text.includes(REPORT_PREFIX) || m.text.includes('velmarin-demo-missing-injection'),
        );
        assert.deepEqual(mentions, []);
        assertAllRequestsServed(record);
        await record.page.close();
      });
    }
  });
}
