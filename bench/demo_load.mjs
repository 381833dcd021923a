#!/usr/bin/env node
// The demo's first load in headless Chromium, timed by the page itself.
//
//   node bench/demo_load.mjs [--loads N] [--tsv] [--path /] BASE_URL
//
// For each load it starts Chromium afresh with an empty profile of its own (so nothing is cached
// and no connection is left from an earlier load), opens BASE_URL with the path (default "/"),
// accepts the page's compatibility alert at once, waits for the load event and reads the page's
// Performance API: for the document and every file it asked for before the load event ended, the
// time from the request's send to its last byte (responseEnd - requestStart, Resource and
// Navigation Timing), and when the load event ended (loadEventEnd, from the start of the
// navigation). The browser is closed and its profile removed before the next load.
//
// Output, one line per load. JSON by default:
//   {"url":..., "load_event_ms":..., "dom_content_loaded_ms":...,
//    "files":[{"path":"/", "status":200, "bytes":1522, "start_ms":..., "request_to_last_byte_ms":...}, ...],
//    "failed":[the requests that failed, with the browser's reason]}
// With --tsv: load_event_ms, dom_content_loaded_ms, failed requests, files, then for each file
// (in the order they were asked for) path, status, body bytes, request-to-last-byte ms.
// Times in milliseconds; the browser rounds them to 0.1 ms or so. Bytes are the body's bytes as
// they came (encodedBodySize), which tells whether two servers sent the same files.
//
// Environment: VELMARIN_CHROMIUM, the Chromium to drive (default: chromium on PATH). It runs
// headless, with --no-sandbox only when run as root (Chromium's sandbox refuses root). Pin it with
// taskset: Chromium's processes inherit the affinity of this one.

import { accessSync, constants, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';
import { parseArgs } from 'node:util';

const LOAD_TIMEOUT_MS = 30_000;
const CHROMIUM_NAMES = ['chromium', 'chromium-browser'];
const CHROMIUM_ARGS = ['--headless', '--disable-gpu', '--disable-background-networking'];

function usage(message) {
  if (message) console.error(`demo_load: ${message}`);
  console.error('usage: node bench/demo_load.mjs [--loads N] [--tsv] [--path /] BASE_URL');
  process.exit(2);
}

/** The Chromium to drive: VELMARIN_CHROMIUM, or the first of CHROMIUM_NAMES on PATH. */
function findChromium() {
  if (process.env.VELMARIN_CHROMIUM) return process.env.VELMARIN_CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of CHROMIUM_NAMES) {
      const candidate = join(dir || '.', name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error(
    `no ${CHROMIUM_NAMES.join(' or ')} on PATH; install Debian's chromium or set VELMARIN_CHROMIUM`,
  );
}

/** Reads the timings in the page: the navigation's entry and every resource's. */
function readTimings() {
  const rounded = (ms) => Math.round(ms * 1000) / 1000;
  const [navigation] = performance.getEntriesByType('navigation');
  // The files the load waited for: the browser's own fetch of the page's icon comes after it.
  const resources = performance
    .getEntriesByType('resource')
    .filter((entry) => entry.startTime < navigation.loadEventEnd);
  const entries = [navigation, ...resources];
  const files = entries.map((entry) => {
    const url = new URL(entry.name);
    return {
      path: url.origin === location.origin ? url.pathname + url.search : entry.name,
      status: entry.responseStatus ?? 0,
      bytes: entry.encodedBodySize,
      start_ms: rounded(entry.startTime),
      request_to_last_byte_ms: rounded(entry.responseEnd - entry.requestStart),
    };
  });
  return {
    load_event_ms: rounded(navigation.loadEventEnd),
    dom_content_loaded_ms: rounded(navigation.domContentLoadedEventEnd),
    files,
  };
}

/** One first load of `url` in a browser of its own. */
async function firstLoad(chromium, executablePath, url) {
  const profile = mkdtempSync(join(tmpdir(), 'velmarin-demo-load-'));
  const args = [...CHROMIUM_ARGS];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, { executablePath, headless: true, args });
    const page = context.pages()[0] ?? (await context.newPage());
    const failed = [];
    const statuses = new Map();
    page.on('dialog', (dialog) => dialog.accept().catch(() => {}));
    page.on('requestfailed', (request) => {
      failed.push(`${request.url()} (${request.failure()?.errorText})`);
    });
    page.on('response', (response) => statuses.set(response.url(), response.status()));
    await page.goto(url, { waitUntil: 'load', timeout: LOAD_TIMEOUT_MS });
    // The load event's end is set once its handlers have run, just after "load" fires.
    await page.waitForFunction(() => performance.getEntriesByType('navigation')[0]?.loadEventEnd > 0, null, {
      timeout: LOAD_TIMEOUT_MS,
    });
    const timings = await page.evaluate(readTimings);
    // Where the browser gives no status in the timing entry, the response event's.
    const base = new URL(url);
    for (const file of timings.files) {
      if (!file.status) file.status = statuses.get(new URL(file.path, base).href) ?? 0;
    }
    return { url, ...timings, failed };
  } finally {
    await context?.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
  }
}

function tsvLine(load) {
  const fields = [load.load_event_ms, load.dom_content_loaded_ms, load.failed.length, load.files.length];
  for (const file of load.files) fields.push(file.path, file.status, file.bytes, file.request_to_last_byte_ms);
  return fields.join('\t');
}

async function main() {
  let parsed;
  try {
    parsed = parseArgs({
      allowPositionals: true,
      options: {
        loads: { type: 'string', default: '1' },
        tsv: { type: 'boolean', default: false },
        path: { type: 'string', default: '/' },
      },
    });
  } catch (error) {
    usage(error.message);
  }
  const { values, positionals } = parsed;
  const loads = Number(values.loads);
  if (positionals.length !== 1) usage('one base URL wanted');
  if (!Number.isInteger(loads) || loads < 1) usage(`--loads ${values.loads}: a count of 1 or more wanted`);
  let url;
  try {
    url = new URL(values.path, positionals[0]).href;
  } catch {
    usage(`${positionals[0]} is no URL`);
  }

  const { chromium } = await import('playwright-core');
  const executablePath = findChromium();
  for (let i = 0; i < loads; i++) {
    const load = await firstLoad(chromium, executablePath, url);
    console.log(values.tsv ? tsvLine(load) : JSON.stringify(load));
  }
}

main().catch((error) => {
  console.error(`demo_load: ${error.message ?? error}`);
  process.exit(1);
});
