// The Forecast page of a household whose statements run from 1 October of
// last year to 1 January of this year: last year is covered only in part and
// statements come after it, so the lines that grow from last year say,
// beside their name, that the months the statements cover whole, October to
// December, scaled to a year, stand in for it, and show the amounts scaled
// from them.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, launchBrowser, openPage, screenshot, clockAtNoon, profileWithStatement } from "./support.mjs";

let server;
let browser;

const now = new Date().getUTCFullYear();
const base = now - 1;

before(async () => {
  server = await startServer({ env: clockAtNoon() });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

// Salary 5,700, rent 2,000 and groceries 500 a month from 1 October of last
// year, and the salary of 1 January this year.
function statement() {
  const rows = ["Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #"];
  let balance = 10000;
  const add = (y, m, d, what, amount) => {
    balance += amount;
    const date = `${String(m).padStart(2, "0")}/${String(d).padStart(2, "0")}/${y}`;
    rows.push(`${amount > 0 ? "CREDIT" : "DEBIT"},${date},${what},${amount.toFixed(2)},ACH,${balance.toFixed(2)},`);
  };
  for (const m of [10, 11, 12]) {
    add(base, m, 1, "ACME PAYROLL", 5700);
    add(base, m, 3, "LANDLORD RENT", -2000);
    add(base, m, 15, "CORNER GROCER", -500);
  }
  add(now, 1, 1, "ACME PAYROLL", 5700);
  return rows.join("\n") + "\n";
}

test("a year the statements cover in part and run past is read from their whole months, scaled, and the page says so beside the line", async () => {
  await profileWithStatement(server, "From October", statement());

  const { page, problems } = await openPage(browser);
  await page.goto(`${server.base}/#forecast`);
  await page.waitForSelector('#page-forecast[data-ready="true"]:not([data-loading])', { timeout: 60000 });

  // 1 October to 1 January: 93 days, fewer than a year, covering October,
  // November and December whole. Their 3 salaries of 5,700 = 17,100 read as
  // 17,100 x 12 / 3 = 68,400 for last year, 69,768 this year with 2 %
  // inflation (the 93 days, with the salary of 1 January a fourth, would
  // read 22,800 x 365 / 93).
  const note = `October to December ${base} stand in for ${base}, scaled to a year`;
  const salary = '#forecast-lines tr.line-row[data-metric="Income"][data-category="Salary"][data-child="seed_income"]';
  const spending = '#forecast-lines tr.line-row[data-metric="Expenses"][data-category="Other"][data-child="seed_expenses"]';
  for (const row of [salary, spending]) {
    const shown = page.locator(`${row} .line-name .line-note`);
    assert.equal(await shown.count(), 1, row);
    assert.ok(await shown.isVisible(), row);
    assert.equal((await shown.textContent()).trim(), note);
  }
  const value = Number(await page.getAttribute(`${salary} td[data-year="${now}"]`, "data-value"));
  assert.ok(Math.abs(value - 68400 * 1.02) < 0.01, `this year's salary shows ${value}`);
  await screenshot(page, "forecast-scaled-year");
  // The lines that read no scaled year (the investment returns) have no note.
  assert.equal(await page.locator("#forecast-lines tr.line-row .line-note").count(), 2);
  assert.deepEqual(problems, []);
});
