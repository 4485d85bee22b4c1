// The Forecast page of a new user whose statements begin on 1 September of
// this year (the server's clock on 16 December): last year is not in them,
// so the lines that read last year say, beside their name, that the
// statements' 106 days stand in for it, and show the amounts scaled from them.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, launchBrowser, openPage, screenshot, clockAtNoon, profileWithStatement } from "./support.mjs";

let server;
let browser;

const now = new Date().getUTCFullYear();
const base = now - 1;
const leap = (y) => y % 4 === 0 && (y % 100 !== 0 || y % 400 === 0);

before(async () => {
  server = await startServer({ env: { ...clockAtNoon(), FAKETIME: `@${now}-12-16 12:00:00` } });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

// Payroll 2,000 on the 1st and the 15th, 1 September to 15 December.
function statement() {
  const rows = ["Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #"];
  let balance = 1000;
  for (const m of [9, 10, 11, 12]) {
    for (const d of [1, 15]) {
      balance += 2000;
      const date = `${String(m).padStart(2, "0")}/${String(d).padStart(2, "0")}/${now}`;
      rows.push(`CREDIT,${date},ACME PAYROLL,2000.00,ACH,${balance.toFixed(2)},`);
    }
  }
  return rows.join("\n") + "\n";
}

test("a year before statements shorter than a year is read from them, and the page says so beside the line", async () => {
  await profileWithStatement(server, "First statements", statement());

  const { page, problems } = await openPage(browser);
  await page.goto(`${server.base}/#forecast`);
  await page.waitForSelector('#page-forecast[data-ready="true"]:not([data-loading])', { timeout: 60000 });

  // 1 September to 15 December: 30 + 31 + 30 + 15 = 106 days, 8 payments of
  // 2,000 = 16,000, which read as 16,000 x 365 / 106 = 55,094.34 for last
  // year (366 after a leap year) and 56,196.23 this year with 2 % inflation.
  const salary = '#forecast-lines tr.line-row[data-metric="Income"][data-category="Salary"][data-child="seed_income"]';
  const shown = page.locator(`${salary} .line-name .line-note`);
  assert.equal(await shown.count(), 1);
  assert.ok(await shown.isVisible());
  assert.equal((await shown.textContent()).trim(),
    `${base} is not in your statements: the 106 days from 1 September ${now} are scaled to a year`);
  const days = leap(base) ? 366 : 365;
  const value = Number(await page.getAttribute(`${salary} td[data-year="${now}"]`, "data-value"));
  assert.ok(Math.abs(value - (16000 * days) / 106 * 1.02) < 0.01, `this year's salary shows ${value}`);
  await screenshot(page, "forecast-stand-in-year");
  assert.deepEqual(problems, []);
});
