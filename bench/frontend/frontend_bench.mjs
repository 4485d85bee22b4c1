// Front-end benchmark: the real program in Chromium, for the Sample profile
// and for a profile of 20,000 generated transactions. Prints, per profile,
// the time from navigation to the ledger drawn and to the forecast drawn
// (first load and median of warm loads), and the frame times while the
// transaction grid scrolls. Figures only; never pass/fail.
//
//   node bench/frontend/frontend_bench.mjs        (CORVANE_PROGRAM names the program)

import { startServer, launchBrowser, openPage } from "../../tests/frontend/support.mjs";

const RUNS = Number(process.env.CORVANE_BENCH_RUNS || 5);
const ROWS = Number(process.env.CORVANE_BENCH_ROWS || 20000);

// Deterministic statement rows (a small linear congruential generator).
function statement(rows) {
  let seed = 20240601;
  const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const vendors = ["GROCER", "FUEL STOP", "CAFE", "PHARMACY", "HARDWARE", "BOOKSHOP", "CINEMA", "TRANSIT", "UTILITY CO", "MARKET"];
  const lines = ["Details,Posting Date,Description,Amount,Type,Balance"];
  let balance = 5000;
  const start = new Date(Date.UTC(new Date().getUTCFullYear() - 3, 0, 1));
  for (let i = 0; i < rows; i++) {
    const day = new Date(start.getTime() + Math.floor((i / rows) * 3 * 365) * 86400000);
    const date = `${String(day.getUTCMonth() + 1).padStart(2, "0")}/${String(day.getUTCDate()).padStart(2, "0")}/${day.getUTCFullYear()}`;
    const income = i % 40 === 0;
    const amount = income ? 2500 + Math.round(rand() * 50000) / 100 : -Math.round(rand() * 15000) / 100 - 1;
    balance += amount;
    const desc = income ? `PAYROLL DEPOSIT ${i}` : `${vendors[Math.floor(rand() * vendors.length)]} #${1000 + Math.floor(rand() * 9000)} REF${i}`;
    lines.push(`${income ? "CREDIT" : "DEBIT"},${date},${desc},${amount.toFixed(2)},${income ? "ACH_CREDIT" : "DEBIT_CARD"},${balance.toFixed(2)}`);
  }
  return lines.join("\n") + "\n";
}

function median(list) {
  const s = [...list].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
}

function pct(list, p) {
  const s = [...list].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(p * s.length))] : NaN;
}

// Milliseconds from the start of the navigation to a mark the page sets
// once it has drawn (read on the page's own clock), plus the next frame.
async function drawn(browser, url, selector, marks) {
  const { page, context } = await openPage(browser);
  await page.goto(url);
  await page.waitForSelector(selector, { timeout: 120000 });
  const ms = await page.evaluate(
    (names) =>
      new Promise((r) =>
        requestAnimationFrame(() =>
          requestAnimationFrame(() => r(names.map((n) => Math.round((performance.getEntriesByName(n)[0] || { startTime: NaN }).startTime))))
        )
      ),
    marks
  );
  return { ms, page, context };
}

async function scrollFrames(page) {
  return page.evaluate(async () => {
    const body = document.querySelector("#page-ledger .vgrid-body");
    body.scrollTop = 0;
    const frames = [];
    let last = performance.now();
    const end = last + 3000;
    const max = body.scrollHeight - body.clientHeight;
    await new Promise((resolve) => {
      const step = (now) => {
        frames.push(now - last);
        last = now;
        body.scrollTop = Math.min(max, body.scrollTop + 240);
        if (now < end && body.scrollTop < max) requestAnimationFrame(step);
        else resolve();
      };
      requestAnimationFrame(step);
    });
    return { frames: frames.slice(1), rows: document.querySelectorAll("#page-ledger .vgrid-row:not([hidden])").length, scrolled: body.scrollTop };
  });
}

// Switches the active profile and waits until the switch's cache warm-up
// has finished, so that no page load shares the machine with it.
async function activate(server, id) {
  const active = await server.api("GET", "/api/active-profile");
  if (Number(active.profile_id) === id) return;
  const ready = () => (server.output().match(/All caches ready\./g) || []).length;
  const before = ready();
  await server.api("POST", "/api/active-profile", { profile_id: id });
  const t = Date.now();
  while (ready() === before && Date.now() - t < 300000) await new Promise((r) => setTimeout(r, 100));
}

async function measure(browser, server, id, name) {
  await activate(server, id);
  const ledger = [];
  const complete = [];
  const forecast = [];
  let frames = null;
  for (let i = 0; i <= RUNS; i++) {
    const l = await drawn(browser, `${server.base}/#ledger`, '#page-ledger[data-ready="true"]', ["ledger-drawn", "ledger-complete"]);
    ledger.push(l.ms[0]);
    complete.push(l.ms[1]);
    if (i === RUNS) frames = await scrollFrames(l.page);
    await l.context.close();
    const f = await drawn(browser, `${server.base}/#forecast`, '#page-forecast[data-ready="true"]:not([data-loading])', ["forecast-drawn"]);
    forecast.push(f.ms[0]);
    await f.context.close();
  }
  const ft = frames.frames;
  console.log(`${name}`);
  console.log(`  navigation to ledger drawn (cards, charts, latest rows): first ${ledger[0]} ms, median of ${RUNS} warm ${median(ledger.slice(1))} ms`);
  console.log(`  navigation to every row in the grid:                    first ${complete[0]} ms, median of ${RUNS} warm ${median(complete.slice(1))} ms`);
  console.log(`  navigation to forecast drawn:                           first ${forecast[0]} ms, median of ${RUNS} warm ${median(forecast.slice(1))} ms`);
  console.log(`  grid scroll (${ft.length} frames, 240 px a frame): median ${median(ft).toFixed(1)} ms, p95 ${pct(ft, 0.95).toFixed(1)} ms, max ${Math.max(...ft).toFixed(1)} ms; ${frames.rows} row elements drawn`);
}

const server = await startServer();
const browser = await launchBrowser();
try {
  // The Sample's scenario grid is computed in the background after the start;
  // measure once it is done, so that the figures are those of a quiet server.
  const t = Date.now();
  while (!/\[scenario-background\]/.test(server.output()) && Date.now() - t < 600000) await new Promise((r) => setTimeout(r, 500));
  console.log(`Sample scenario grid computed in the background (waited ${Date.now() - t} ms)`);
  const profiles = await server.api("GET", "/api/profiles");
  const sample = profiles.profiles.find((p) => p.is_sample);
  const created = await server.api("POST", "/api/profiles", { name: `Bench ${ROWS}` });
  const big = created.profile.id;
  const form = new FormData();
  form.append("institution_name", "Chase");
  form.append("account_type", "checking_account");
  form.append("file", new Blob([statement(ROWS)], { type: "text/csv" }), "bench.csv");
  const t0 = Date.now();
  const up = await (await fetch(`${server.base}/api/upload-transactions?profile_id=${big}`, { method: "POST", body: form })).json();
  console.log(`Generated profile: ${up.count} transactions uploaded and refreshed in ${Date.now() - t0} ms`);
  const data = await server.api("GET", `/api/data?profile_id=${big}&transactions_limit=0`);
  console.log(`  its ledger answer holds ${data.transactions.data.length} rows`);
  await measure(browser, server, sample.id, `Sample profile (${(await server.api("GET", `/api/data?profile_id=${sample.id}&transactions_limit=0`)).transactions.data.length} rows)`);
  await measure(browser, server, big, `Generated profile (${ROWS} rows)`);
} finally {
  await browser.close();
  await server.stop();
}
