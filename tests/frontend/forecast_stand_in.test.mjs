// The Forecast page of new users, the server's clock on 16 December. One's
// statements run from 1 October to 10 December of this year: last year is
// not in them, so the lines that read last year say, beside their name, that
// the months the statements cover whole, October and November, stand in
// for it, and the balance chart says that the balances start from the
// statements' last day. The same statements a year earlier, which end in
// last year, stand in for it by the same whole months. Another's cover only
// 20 days, no whole month, and its days stand in. The last one's run from
// October of last year to November of this year: the latest 365 days stand
// in for last year, and the lines say which.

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

// A checking statement of the year's rows [month, day, description, amount]
// (this year's unless named) with its balance column, from an opening
// balance of 1,000.
function statement(items, year = now) {
  const rows = ["Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #"];
  let balance = 1000;
  for (const [m, d, what, amount] of items) {
    balance += amount;
    const date = `${String(m).padStart(2, "0")}/${String(d).padStart(2, "0")}/${year}`;
    rows.push(`${amount > 0 ? "CREDIT" : "DEBIT"},${date},${what},${amount.toFixed(2)},ACH,${balance.toFixed(2)},`);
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

// Both seed lines carry the note and this year's amounts given.
async function expectSeedLines(page, note, salaryAmount, spendingAmount) {
  const salary = await lineNoteAndAmount(page, "Income", "Salary", "seed_income");
  assert.equal(salary.note, note);
  assert.ok(Math.abs(salary.amount - salaryAmount) < 0.01, `this year's salary shows ${salary.amount}`);
  const spending = await lineNoteAndAmount(page, "Expenses", "Other", "seed_expenses");
  assert.equal(spending.note, note);
  assert.ok(Math.abs(spending.amount - spendingAmount) < 0.01, `this year's spending shows ${spending.amount}`);
}

test("a year before statements from October is read from their whole months, and the page says so and where the balances start", async () => {
  // Pay 4,000 on the 1st, rent 2,000 on the 3rd, groceries 500 on the 10th,
  // 1 October to 10 December: 5,500 on 10 December.
  const rows = [];
  for (const m of [10, 11, 12]) rows.push([m, 1, "ACME PAYROLL", 4000], [m, 3, "LANDLORD RENT", -2000], [m, 10, "CORNER GROCER", -500]);
  await profileWithStatement(server, "From October", statement(rows));
  const { page, problems } = await forecastPage();

  // October and November are whole: 8,000 of pay and 5,000 of spending, x
  // 12 / 2 = 48,000 and 30,000 for last year, 48,960 and 30,600 this year
  // with 2 % inflation. (Their 71 days, three pays, would read 62,923.94.)
  await expectSeedLines(page, `${base} is not in your statements: October and November ${now} are scaled to a year`, 48960, 30600);

  // Above the balance chart, where the balances start.
  const from = page.locator("#balances-from");
  assert.ok(await from.isVisible());
  assert.equal((await from.textContent()).trim(), `Balances from 10 December ${now}, the last day of your statements`);
  await screenshot(page, "forecast-stand-in-months");
  assert.deepEqual(problems, []);
});

test("statements of last autumn that end last year are read from their whole months too, and the page says last year is only partly in them", async () => {
  // The October household a year earlier: 1 October to 10 December of last
  // year, none after. Last year holds them, so its balance at the end (the
  // 5,500 of 10 December) starts the balances; the lines read October and
  // November, x 12 / 2, as for a year before them: 48,960 and 30,600 this
  // year. (Their 71 days scaled to a year would read 62,923.94.)
  const rows = [];
  for (const m of [10, 11, 12]) rows.push([m, 1, "ACME PAYROLL", 4000], [m, 3, "LANDLORD RENT", -2000], [m, 10, "CORNER GROCER", -500]);
  await profileWithStatement(server, "Last October", statement(rows, base));
  const { page, problems } = await forecastPage();
  await expectSeedLines(page, `${base} is only partly in your statements: October and November ${base} are scaled to a year`, 48960, 30600);
  assert.ok(await page.locator("#balances-from").isHidden());
  await screenshot(page, "forecast-stand-in-months-last-year");
  assert.deepEqual(problems, []);
});

test("statements of 20 days cover no whole month: their days stand in, and the page says so", async () => {
  // Groceries 500 on 21 November and 10 December, pay 4,000 on 1 December,
  // rent 2,000 on 3 December: 4,000 x 365 / 20 = 73,000 for last year (366
  // after a leap year), grown 2 %.
  await profileWithStatement(
    server,
    "Twenty days",
    statement([[11, 21, "CORNER GROCER", -500], [12, 1, "ACME PAYROLL", 4000], [12, 3, "LANDLORD RENT", -2000], [12, 10, "CORNER GROCER", -500]])
  );
  const { page, problems } = await forecastPage();
  const { note, amount } = await lineNoteAndAmount(page, "Income", "Salary", "seed_income");
  assert.equal(note, `${base} is not in your statements, which cover no whole month: their 20 days from 21 November ${now} are scaled to a year`);
  const days = leap(base) ? 366 : 365;
  assert.ok(Math.abs(amount - (4000 * days) / 20 * 1.02) < 0.01, `this year's salary shows ${amount}`);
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
  await expectSeedLines(page, `the 365 days to 30 November ${now} stand in for ${base}`, 48960, 23256);
  // Its balances start from the end of last year, as every year's do: no word of it.
  assert.ok(await page.locator("#balances-from").isHidden());
  await screenshot(page, "forecast-latest-days-stand-in");
  assert.deepEqual(problems, []);
});
