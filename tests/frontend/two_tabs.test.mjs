// Two tabs of one profile: a transfer mark made in one, and the other tab's
// Forecast (when it gets the focus again) and Ledger (when it is shown again
// after another page) read the new figures instead of keeping the old ones.
// December: 2,000.00 + 1,200.00 in and 800.00 out, so income 3,200.00 and
// net 2,400.00; with the 1,200.00 a transfer, 2,000.00 and 1,200.00.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, launchBrowser, openPage, clockAtNoon, profileWithStatement, near, screenshot } from "./support.mjs";

let server;
let browser;

const now = new Date().getUTCFullYear();
const base = now - 1;
const leap = (y) => (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;

// Fourteen days of last December: pay of 2,000.00, a transfer from savings
// of 1,200.00 that no other account shows (so nothing pairs it) and
// groceries of 800.00.
function statement() {
  return [
    "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #",
    `DEBIT,12/14/${base},KROGER #123,-800.00,DEBIT_CARD,4400.00,`,
    `CREDIT,12/10/${base},TRANSFER FROM SAVINGS,1200.00,ACH_CREDIT,5200.00,`,
    `CREDIT,12/01/${base},PAYROLL NORTHWIND,2000.00,ACH_CREDIT,4000.00,`,
  ].join("\n") + "\n";
}

before(async () => {
  server = await startServer({ env: clockAtNoon() });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const LEDGER_READY = '#page-ledger[data-ready="true"]';
const FORECAST_READY = '#page-forecast[data-ready="true"]:not([data-loading])';
const SALARY = `#forecast-lines tr.line-row[data-metric="Income"][data-category="Salary"][data-child="seed_income"] td[data-year="${now}"]`;

// A tab brought to the front gets the focus: headless Chromium brings it
// but sends no focus event, so the one a person's click gives is sent here.
async function regainFocus(page) {
  await page.bringToFront();
  await page.evaluate(() => window.dispatchEvent(new FocusEvent("focus")));
}

const figure = (page, card) => page.textContent(`#ledger-cards .card[data-card="${card}"] .figure`);
const salary = async (page) => Number(await page.getAttribute(SALARY, "data-value"));

test("a transfer mark in one tab reaches the other tab's Forecast on focus and its Ledger when shown again", async () => {
  await profileWithStatement(server, "Two tabs", statement());
  const { page: a, context, problems } = await openPage(browser);
  const b = await context.newPage();
  b.on("pageerror", (e) => problems.push(`page error (second tab): ${e.message}`));

  await a.goto(`${server.base}/#ledger`);
  await a.waitForSelector(LEDGER_READY, { timeout: 60000 });
  await b.goto(`${server.base}/#ledger`);
  await b.waitForSelector(LEDGER_READY, { timeout: 60000 });
  // December: 2,000.00 + 1,200.00 in, 800.00 out.
  assert.equal(await figure(b, "income"), "$3,200.00");
  assert.equal(await figure(b, "net"), "$2,400.00");

  // The second tab moves on to the Forecast. Last year is covered by 14 of
  // its days: the salary line is their income scaled to the year, grown by
  // 2 % inflation: 3,200 x 365 / 14 x 1.02 (366 after a leap year).
  const days = leap(base) ? 366 : 365;
  await b.evaluate(() => (window.location.hash = "#forecast"));
  await b.waitForSelector(FORECAST_READY, { timeout: 60000 });
  assert.ok(near(await salary(b), ((3200 * days) / 14) * 1.02, 0.01), `salary shows ${await salary(b)}`);

  // The first tab marks the savings transfer.
  await regainFocus(a);
  await a.fill("#txn-search", "SAVINGS");
  await a.waitForFunction(() => document.querySelectorAll(".vgrid-row:not([hidden])").length === 1);
  await a.locator(".vgrid-row:not([hidden])").first().click();
  await a.click("#mark-transfer");
  await a.waitForFunction(() => document.querySelector('#ledger-cards .card[data-card="income"] .figure')?.textContent === "$2,000.00", null, { timeout: 60000 });

  // The second tab gets the focus back: its forecast is read again.
  const want = ((2000 * days) / 14) * 1.02;
  await regainFocus(b);
  await b.waitForFunction(
    ([sel, v]) => Math.abs(Number(document.querySelector(sel)?.dataset.value) - v) < 0.01,
    [SALARY, want],
    { timeout: 60000 }
  );
  assert.equal(await b.isHidden("#forecast-stale"), true);

  // Its Ledger, drawn before the mark, is shown again (no focus change):
  // it reads the ledger again before it stands.
  await b.evaluate(() => (window.location.hash = "#ledger"));
  await b.waitForFunction(() => document.querySelector('#ledger-cards .card[data-card="income"] .figure')?.textContent === "$2,000.00", null, { timeout: 60000 });
  assert.equal(await figure(b, "net"), "$1,200.00");
  assert.equal(await b.isHidden("#ledger-stale"), true);
  await screenshot(b, "two-tabs-ledger");

  // The mark taken back in the first tab while the second tab's read of the
  // ledger fails: its figures stay as they were, and say they are out of
  // date until its Refresh reads them.
  await regainFocus(a);
  await a.click("#mark-transfer");
  await a.waitForFunction(() => document.querySelector('#ledger-cards .card[data-card="income"] .figure')?.textContent === "$3,200.00", null, { timeout: 60000 });
  const failing = /\/api\/data\?/;
  await b.route(failing, (route) => route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ success: false, message: "The ledger could not be read." }) }));
  await regainFocus(b);
  await b.waitForSelector("#ledger-stale:not([hidden])", { timeout: 60000 });
  await b.waitForSelector("#ledger-stale .stale-refresh:not([disabled])", { timeout: 60000 });
  assert.equal((await b.textContent("#ledger-stale")).trim(), "These figures are out of date — Refresh");
  assert.equal(await figure(b, "income"), "$2,000.00");
  await b.unroute(failing);
  await b.click("#ledger-stale .stale-refresh");
  await b.waitForFunction(() => document.querySelector('#ledger-cards .card[data-card="income"] .figure')?.textContent === "$3,200.00", null, { timeout: 60000 });
  await b.waitForSelector("#ledger-stale", { state: "hidden", timeout: 60000 });
  assert.equal(await figure(b, "net"), "$2,400.00");
  // The one failure is the answer made to fail here.
  assert.deepEqual(problems.filter((p) => !/^answer 500: GET .*\/api\/data\?/.test(p)), []);
});
