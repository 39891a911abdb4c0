// The window page in Chromium, run by page_bench (bench/page.sh), which starts the program with
// three signed-in accounts and answers "@start" by starting the first account's long copy.
// Prints: the bytes of each page and of one state reply; the time to the first draw and to the
// first state drawn (medians of LOADS fresh loads) beside the first draw of the page without
// the session; the browser's CPU time per minute with the window open, with and without the
// copy running, beside a blank page in the same browser (medians of ROUNDS windows of WINDOW_S
// seconds each).
import { execSync } from 'node:child_process';
import fs from 'node:fs';
import { ask, env, launch, note } from '../tests/app/ui/browser/lib.mjs';

const address = env('STASHWELL_PAGE');
const origin = new URL(address).origin;
const windowS = Number(env('WINDOW_S'));
const rounds = Number(env('ROUNDS'));
const loads = Number(env('LOADS'));
const tick = Number(execSync('getconf CLK_TCK').toString());

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const fmt = (x, d = 1) => x.toFixed(d);

// CPU ticks (user + system) of every live process below this one: the browser and its helpers.
function cpu() {
  const parent = new Map();
  const used = new Map();
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parent.set(Number(pid), Number(f[1]));
      used.set(Number(pid), Number(f[11]) + Number(f[12]));
    } catch {
      // gone meanwhile
    }
  }
  const below = (pid) => {
    for (let p = parent.get(pid); p !== undefined && p > 1; p = parent.get(p)) if (p === process.pid) return true;
    return false;
  };
  const out = new Map();
  for (const [pid, t] of used) if (below(pid)) out.set(pid, t);
  return out;
}

// CPU seconds per minute of the browser while nothing but time passes for windowS seconds,
// after three seconds for the page (and the helpers of the one before) to settle. Processes
// that end meanwhile drop out; those that start count whole.
async function cpuPerMinute() {
  await new Promise((r) => setTimeout(r, 3000));
  const before = cpu();
  const start = process.hrtime.bigint();
  await new Promise((r) => setTimeout(r, windowS * 1000));
  const wall = Number(process.hrtime.bigint() - start) / 1e9;
  const after = cpu();
  let ticks = 0;
  for (const [pid, t] of after) ticks += t - (before.get(pid) ?? 0);
  return ((ticks / tick) * 60) / wall;
}

const browser = await launch();
try {
  // Sizes, as served.
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(address);
  await page.locator('section.card').first().waitFor();
  const size = async (c, path) => (await (await c.request.get(origin + path)).body()).length;
  const bare = await browser.newContext();
  note(`page bytes: index.html ${await size(ctx, '/')}, oauth.html ${await size(ctx, '/oauth')}, closed.html ${await size(bare, '/')}`);
  note(`state reply bytes, three accounts: ${await size(ctx, '/api/state')}`);
  await ctx.close();

  // First draw and first state drawn, each load in a fresh context (the address with its key).
  const firstCard = () => {
    window.__firstCard = null;
    new MutationObserver((_, seen) => {
      if (window.__firstCard === null && document.querySelector('section.card')) {
        seen.disconnect();
        requestAnimationFrame(() => (window.__firstCard = performance.now()));
      }
    }).observe(document, { childList: true, subtree: true });
  };
  const paint = (p) =>
    p.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN);
  const fcp = [];
  const card = [];
  const closedFcp = [];
  for (let i = 0; i < loads; i++) {
    const c = await browser.newContext();
    await c.addInitScript(firstCard);
    const p = await c.newPage();
    await p.goto(address);
    await p.waitForFunction(() => window.__firstCard !== null);
    await p.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0);
    fcp.push(await paint(p));
    card.push(await p.evaluate(() => window.__firstCard));
    await c.close();

    const b = await browser.newContext();
    const q = await b.newPage();
    await q.goto(origin + '/');
    await q.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0);
    closedFcp.push(await paint(q));
    await b.close();
  }
  note(
    `first draw ${fmt(median(fcp))} ms, first state drawn ${fmt(median(card))} ms; ` +
      `baseline: first draw of closed.html ${fmt(median(closedFcp))} ms (medians of ${loads} loads)`,
  );

  // CPU of the browser: a blank page, then the window, before and while the copy runs.
  const measure = async (what) => {
    const c = await browser.newContext();
    const p = await c.newPage();
    if (what === 'blank') await p.goto('about:blank');
    else {
      await p.goto(address);
      await p.locator('section.card').nth(2).waitFor();
      if (what === 'copy') await p.getByRole('button', { name: 'Остановить', exact: true }).waitFor();
    }
    const v = await cpuPerMinute();
    if (what === 'copy' && !(await p.getByRole('button', { name: 'Остановить', exact: true }).isVisible()))
      throw new Error('the copy ended within the window');
    await c.close();
    return v;
  };
  const runs = { blank: [], idle: [], blankCopy: [], copy: [] };
  for (let r = 0; r < rounds; r++) {
    runs.blank.push(await measure('blank'));
    runs.idle.push(await measure('idle'));
    note(`round ${r + 1}: blank ${fmt(runs.blank.at(-1), 2)} s/min, window ${fmt(runs.idle.at(-1), 2)} s/min`);
  }
  if ((await ask('start')) !== '200') throw new Error('the copy did not start');
  for (let r = 0; r < rounds; r++) {
    runs.blankCopy.push(await measure('blank'));
    runs.copy.push(await measure('copy'));
    note(`round ${r + 1} with the copy: blank ${fmt(runs.blankCopy.at(-1), 2)} s/min, window ${fmt(runs.copy.at(-1), 2)} s/min`);
  }
  note(
    `browser CPU per minute (medians of ${rounds} windows of ${windowS} s): ` +
      `three accounts idle ${fmt(median(runs.idle), 2)} s beside a blank page ${fmt(median(runs.blank), 2)} s; ` +
      `with a copy running ${fmt(median(runs.copy), 2)} s beside a blank page ${fmt(median(runs.blankCopy), 2)} s`,
  );
} finally {
  await browser.close();
}
process.exit(0);
