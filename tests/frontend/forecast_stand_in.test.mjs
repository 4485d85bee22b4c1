// The Forecast page of new users, the server's clock on 16 December. One's
// statements begin on 1 September of this year: last year is not in them,
// so the lines that read last year say, beside their name, that the
// statements' 106 days stand in for it, and show the amounts scaled from
// them. Another's run from October of last year to November of this year:
// the latest 365 days stand in for last year, and the lines say which.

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

// The Forecast page of the active profile, drawn.
async function forecastPage() {
  const opened = await openPage(browser);
  await opened.page.goto(`${server.base}/#forecast`);
  await opened.page.waitForSelector('#page-forecast[data-ready="true"]:not([data-loading])', { timeout: 60000 });
  return opened;
}

// A seed line's one note beside its name (it must be shown) and its amount this year.
async function lineNoteAndAmount(page, metric, category, child) {
  const line = `#forecast-lines tr.line-row[data-metric="${metric}"][data-category="${category}"][data-child="${child}"]`;
  const shown = page.locator(`${line} .line-name .line-note`);
  assert.equal(await shown.count(), 1);
  assert.ok(await shown.isVisible());
  return {
    note: (await shown.textContent()).trim(),
    amount: Number(await page.getAttribute(`${line} td[data-year="${now}"]`, "data-value")),
  };
}

test("a year before statements shorter than a year is read from them, and the page says so beside the line", async () => {
  await profileWithStatement(server, "First statements", statement());
  const { page, problems } = await forecastPage();

  // 1 September to 15 December: 30 + 31 + 30 + 15 = 106 days, 8 payments of
  // 2,000 = 16,000, which read as 16,000 x 365 / 106 = 55,094.34 for last
  // year (366 after a leap year) and 56,196.23 this year with 2 % inflation.
  const { note, amount: value } = await lineNoteAndAmount(page, "Income", "Salary", "seed_income");
  assert.equal(note, `${base} is not in your statements: the 106 days from 1 September ${now} are scaled to a year`);
  const days = leap(base) ? 366 : 365;
  assert.ok(Math.abs(value - (16000 * days) / 106 * 1.02) < 0.01, `this year's salary shows ${value}`);
  await screenshot(page, "forecast-stand-in-year");
  assert.deepEqual(problems, []);
});

// Salary 4,000 on the 2nd, rent 1,500 on the 3rd and groceries 400 on the
// last day of each month, 2 October of last year to 30 November of this year.
function fourteenMonths() {
  const rows = ["Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #"];
  let balance = 12850;
  const row = (y, m, d, what, amount) => {
    balance += amount;
    const date = `${String(m).padStart(2, "0")}/${String(d).padStart(2, "0")}/${y}`;
    rows.push(`${amount > 0 ? "CREDIT" : "DEBIT"},${date},${what},${amount.toFixed(2)},ACH,${balance.toFixed(2)},`);
  };
  for (let k = 0; k < 14; k++) {
    const y = k < 3 ? base : now;
    const m = k < 3 ? 10 + k : k - 2;
    row(y, m, 2, "ACME PAYROLL", 4000);
    row(y, m, 3, "LANDLORD RENT", -1500);
    row(y, m, new Date(Date.UTC(y, m, 0)).getUTCDate(), "CORNER GROCER", -400);
  }
  return rows.join("\n") + "\n";
}

test("a base year the statements cover in part and run past is read from their latest 365 days, and the page says which", async () => {
  await profileWithStatement(server, "Fourteen months", fourteenMonths());
  const { page, problems } = await forecastPage();

  // Last year holds 91 days of the statements; the 365 days to 30 November
  // hold 12 salaries, 48,000, which grow by the 2 % inflation to 48,960
  // this year (the 91 days scaled would have read 12,000 x 365 / 91); and
  // 12 rents and 12 grocery bills, 22,800, which grow to 23,256.
  const stand = `the 365 days to 30 November ${now} stand in for ${base}`;
  const salary = await lineNoteAndAmount(page, "Income", "Salary", "seed_income");
  assert.equal(salary.note, stand);
  assert.ok(Math.abs(salary.amount - 48960) < 0.01, `this year's salary shows ${salary.amount}`);
  const spending = await lineNoteAndAmount(page, "Expenses", "Other", "seed_expenses");
  assert.equal(spending.note, stand);
  assert.ok(Math.abs(spending.amount - 23256) < 0.01, `this year's expenses show ${spending.amount}`);
  await screenshot(page, "forecast-latest-days-stand-in");
  assert.deepEqual(problems, []);
});
