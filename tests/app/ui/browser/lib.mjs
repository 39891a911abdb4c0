// What every browser scenario shares: Debian's Chromium driven by playwright-core, a page that
// counts console errors and failed requests, waits for conditions, screenshots, and the line
// protocol through which a scenario asks the C++ test to act on the program and the peers.
//
// The C++ test starts `node <scenario>.mjs` with the page address and the peers' data in the
// environment. A line "@name argument" on standard output is a request to the test, which
// answers with one line on standard input; any other line is a remark for the test's log. The
// scenario passes when it exits with 0.
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import path from 'node:path';

// playwright-core lives with the other test peers.
const require = createRequire(new URL('../../../peers/package.json', import.meta.url));
const { chromium } = require('playwright-core');

export const env = (name) => {
  const v = process.env[name];
  if (v === undefined) throw new Error(`${name} is not set`);
  return v;
};

// A generous hang guard for every wait; never a time budget.
export const GUARD = 60000;

const lines = createInterface({ input: process.stdin });
const answers = [];
const waiting = [];
lines.on('line', (l) => (waiting.length ? waiting.shift()(l) : answers.push(l)));

// Asks the C++ test to do something; resolves with its one-line answer.
export function ask(name, arg = '') {
  note(`asks ${name} ${arg}`);
  process.stdout.write(`@${name} ${arg}\n`);
  return new Promise((resolve) => (answers.length ? resolve(answers.shift()) : waiting.push(resolve)));
}

const started = Date.now();
export function note(text) {
  process.stdout.write(`${((Date.now() - started) / 1000).toFixed(2)} ${text}\n`);
}

// Waits until check() gives a truthy value and gives it; fails with what after the guard.
export async function until(check, what, guard = GUARD) {
  const end = Date.now() + guard;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    if (Date.now() > end) throw new Error(`never happened: ${what} (last: ${JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

export function same(got, want, what) {
  if (JSON.stringify(got) !== JSON.stringify(want))
    throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

export function check(ok, what) {
  if (!ok) throw new Error(what);
}

// Waits until the element's text, blanks collapsed and trimmed, equals (or, with contains,
// holds) want.
export async function text(locator, want, what, { contains = false } = {}) {
  let got = '(none)';
  try {
    await until(async () => {
      const n = await locator.count();
      if (n !== 1) {
        got = `(${n} elements)`;
        return false;
      }
      got = (await locator.innerText()).replace(/\s+/g, ' ').trim();
      return contains ? got.includes(want) : got === want;
    }, `${what}: ${JSON.stringify(want)}`);
  } catch (e) {
    throw new Error(`${e.message}\n  the text was: ${JSON.stringify(got)}`);
  }
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.STASHWELL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
  });
}

// A page in a context of its own that records every console error, page error, failed
// request and error status. expectStatus() announces an error status the scenario provokes
// (a wrong secret, say); problems() lists the rest.
export async function newPage(browser, { width = 1280, clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width, height: 900 }, locale: 'ru-RU' });
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  if (clock) await context.clock.install();
  const page = await context.newPage();
  const found = [];
  const expected = [];
  page.on('console', (m) => {
    // Chromium also logs every error status as a console error; those are judged below.
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource: the server responded with a status'))
      found.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => found.push(`page error: ${e.message}`));
  // A request dropped because the page went elsewhere after it was sent (the sign-in hand-off
  // leaving as soon as the answer's status is in) lost nothing; nor does a state poll dropped
  // by leaving for a page that makes no request (going back to about:blank).
  let sent = 0;
  let lastNavigation = 0;
  const order = new WeakMap();
  page.on('request', (r) => {
    order.set(r, ++sent);
    if (r.isNavigationRequest() && r.frame() === page.mainFrame()) lastNavigation = sent;
  });
  page.on('requestfailed', (r) => {
    const aborted = r.failure()?.errorText === 'net::ERR_ABORTED';
    const poll = r.method() === 'GET' && new URL(r.url()).pathname === '/api/state';
    if (aborted && (poll || lastNavigation > (order.get(r) ?? 0))) return;
    found.push(`failed request: ${r.method()} ${r.url()} ${r.failure()?.errorText}`);
  });
  page.on('response', (r) => {
    if (r.status() < 400) return;
    const url = new URL(r.url());
    const i = expected.findIndex((e) => e.path === url.pathname && e.status === r.status());
    if (i >= 0) expected.splice(i, 1);
    else found.push(`error status: ${r.status()} ${r.request().method()} ${url.pathname}`);
  });
  page.expectStatus = (pathname, status = 400) => expected.push({ path: pathname, status });
  page.problems = () => found;
  return page;
}

// Every state request the page makes from now on; count() says how many have been answered.
export function stateCalls(page) {
  let n = 0;
  page.on('response', (r) => {
    if (new URL(r.url()).pathname === '/api/state') n++;
  });
  return { count: () => n };
}

// Every POST to the window's API from now on, by path.
export function apiCalls(page) {
  const seen = [];
  page.on('request', (r) => {
    const p = new URL(r.url()).pathname;
    if (r.method() === 'POST' && p.startsWith('/api/')) seen.push(p);
  });
  return seen;
}

// Screenshots of the whole page at 1280 and 480 pixels wide into STASHWELL_SHOTS.
export async function shots(page, name) {
  const dir = env('STASHWELL_SHOTS');
  const size = page.viewportSize();
  for (const width of [1280, 480]) {
    await page.setViewportSize({ width, height: 900 });
    await page.screenshot({ path: path.join(dir, `${name}-${width}.png`), fullPage: true });
  }
  await page.setViewportSize(size);
}

// The card of an account and its parts, by the page's hooks.
export function card(page, id) {
  const c = page.locator(`section.card[data-account="${id}"]`);
  return {
    root: c,
    heading: c.locator('h2'),
    step: (n) => c.locator(`[data-step="${n}"]`),
    stepNum: (n) => c.locator(`[data-step="${n}"] .step-num`),
    msg: (name) => c.locator(`[data-msg="${name}"]`),
    box: (name) => c.locator(`[data-box="${name}"]`),
    button: (name) => c.getByRole('button', { name, exact: true }),
    field: (label, exact = true) => c.getByLabel(label, { exact }),
    details: (summary) => c.locator('details').filter({ has: page.locator('summary', { hasText: summary }) }),
  };
}

// Opens a collapsible section unless it is open already.
export async function openDetails(details) {
  if (!(await details.evaluate((d) => d.open))) await details.locator('summary').click();
  await until(() => details.evaluate((d) => d.open), 'the section opens');
}

// Runs a scenario: one browser for the whole run, closed at the end. body gets open(options),
// which makes a page as newPage does. Fails on a thrown error or on any problem a page recorded.
export async function scenario(body) {
  const browser = await launch();
  const pages = [];
  const open = async (options) => {
    const p = await newPage(browser, options);
    pages.push(p);
    return p;
  };
  let failed = false;
  try {
    await body(open);
    for (const p of pages)
      for (const problem of p.problems()) {
        failed = true;
        console.error(problem);
      }
  } catch (e) {
    failed = true;
    console.error(e.stack || String(e));
    for (const p of pages) for (const problem of p.problems()) console.error(problem);
  } finally {
    await browser.close().catch(() => {});
  }
  lines.close();
  process.exit(failed ? 1 : 0);
}
