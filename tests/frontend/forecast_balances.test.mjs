// A household as a new user brings it in, on the real program: a checking
// statement without a balance column (Date,Description,Amount), as many
// banks export it. The Ledger and Forecast pages name the account whose
// balance starts from 0 and the forecast has balances; the Forecast page
// says which lines follow the retirement year; the scenario grid's cells,
// computed before an edit, are marked out of date and computed again.
//
// The household, last year: each month salary 5,000 on the 1st, rent 2,000
// on the 3rd, groceries 500 on the 15th, so its balance runs from 5,000 on
// 1 January to 30,000 on 15 December. Inflation is saved at 0. A second
// household: a card file opening with a payment and a brokerage without
// balance statements, whose balances the Ledger page explains.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startServer, launchBrowser, openPage, screenshot, clockAtNoon, near, monthlyStatement, uploadPlainStatement, SCREENSHOT_DIR } from "./support.mjs";

let server;
let browser;
let page;
let problems;
let household;

const now = new Date().getUTCFullYear();
const retirement = now + 10;

before(async () => {
  server = await startServer({ env: clockAtNoon() });
  browser = await launchBrowser();
  household = (await server.api("POST", "/api/profiles", { name: "Credit union household" })).profile.id;
  await uploadPlainStatement(server, household, monthlyStatement(now - 1, [[1, "ACME PAYROLL", 5000], [3, "LANDLORD RENT", -2000], [15, "CORNER GROCER", -500]]), "Credit Union");
  const saved = await server.api("POST", "/api/forecast/ui-parameters", { profile_id: household, inflation_pct: 0, retirement_year: retirement });
  assert.equal(saved.success, true, JSON.stringify(saved));
  await server.switchTo(household);
  ({ page, problems } = await openPage(browser, { acceptDialogs: true }));
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function forecastReady() {
  await page.waitForSelector('#page-forecast[data-ready="true"]:not([data-loading])', { timeout: 60000 });
}

const yearCell = (year, col) => `#forecast-years tr.year-row[data-year="${year}"] td[data-col="${col}"]`;
const note = `The balance of Credit Union starts from 0 on 1 January ${now - 1}, its first statement day, because its statements carry no balance; it runs by its rows from there.`;

test("statements without a balance column: both pages say so, and the forecast has balances", async () => {
  await page.goto(`${server.base}/#ledger`);
  await page.waitForSelector('#page-ledger[data-ready="true"]', { timeout: 60000 });
  assert.equal((await page.textContent("#balance-note")).trim(), note);
  // 30,000 on 15 December last year: the running total of the rows.
  assert.ok(near(await page.getAttribute('.card[data-card="checking"]', "data-value"), 30000, 0.01));
  assert.ok((await page.locator("#balance-chart svg path").count()) > 0, "the balance chart is drawn");
  await screenshot(page, "ledger-balance-from-rows");

  await page.goto(`${server.base}/#forecast`);
  await forecastReady();
  assert.equal((await page.textContent("#breakdown-note")).trim(), note);
  // This year: checking keeps its 30,000 (more than its 25 % of income), the
  // year's net is invested; every balance cell has a figure.
  assert.ok(near(await page.getAttribute(yearCell(now, "checking_balance"), "data-value"), 30000, 0.01));
  const net = Number(await page.getAttribute(yearCell(now, "net"), "data-value"));
  assert.ok(net > 29000, `this year's net: ${net}`);
  assert.ok(near(await page.getAttribute(yearCell(now, "investment_balance"), "data-value"), net, 0.01));
  assert.ok(near(await page.getAttribute(yearCell(now, "total_balance"), "data-value"), 30000 + net, 0.01));
  // Next year the invested net earns 5.8 % (60 % at 7 %, 40 % at 4 %).
  assert.ok(near(await page.getAttribute(yearCell(now + 1, "Investments Net Income"), "data-value"), net * 0.058, 0.01));
  assert.notEqual(await page.getAttribute(`.card[data-card="next"]`, "data-value"), "");
  assert.equal(await page.locator("#breakdown-chart .chart-empty").count(), 0);
  await screenshot(page, "forecast-balance-from-rows");
  assert.deepEqual(problems, []);
});

test("the retirement year says which lines follow it, or that none does", async () => {
  await page.goto(`${server.base}/#forecast`);
  await forecastReady();
  const none = `Retirement ${retirement}: No line of this forecast stops at retirement; to stop one there (the Salary line, say), edit it after retirement, to the end, to 0.`;
  await page.waitForFunction((want) => document.querySelector("#retirement-note").textContent === want, none);
  // "Today's money" names the prices it shows: those of the forecast's first day.
  assert.equal(await page.textContent("#money-year"), `at 1 January ${now} prices`);
  await page.click("#open-settings");
  assert.equal(await page.textContent("#set-retirement-note"), none.replace(/^Retirement \d+: /, ""));
  await page.click("#settings-panel .editor-head button");

  // The salary stopped at retirement as the note says, on the page.
  const salary = '#forecast-lines tr.line-row[data-metric="Income"][data-category="Salary"]';
  await page.click(`${salary} td[data-year="${now + 1}"]`);
  await page.waitForSelector("#line-editor");
  await page.check("#edit-from-retirement");
  assert.equal(await page.isChecked("#edit-to-end"), true);
  assert.equal(await page.isDisabled("#edit-from"), true);
  await page.fill("#edit-amount", "0");
  await page.click("#edit-apply");
  await page.waitForSelector("#edit-msg.ok");
  await forecastReady();
  await page.waitForFunction((want) => document.querySelector("#retirement-note").textContent === want, `Retirement ${retirement}: the lines that follow it: Income › Salary after it.`);
  // A salary until the retirement year, nothing after it.
  assert.ok(Number(await page.getAttribute(`${salary} td[data-year="${retirement}"]`, "data-value")) > 50000);
  assert.equal(Number(await page.getAttribute(`${salary} td[data-year="${retirement + 1}"]`, "data-value")), 0);
  await page.locator("#retirement-note").screenshot({ path: path.join(SCREENSHOT_DIR, "forecast-retirement-note.png") });
  assert.deepEqual(problems, []);
});

test("a grid cell computed before an edit is marked out of date and computed again", async () => {
  const year = now + 1;
  await page.goto(`${server.base}/#scenarios`);
  await page.waitForSelector('#page-scenarios[data-ready="true"]', { timeout: 60000 });
  await page.fill("#grid-end-year", String(year));
  await page.press("#grid-end-year", "Enter");
  await page.waitForFunction((y) => document.querySelector("#grid-title").textContent.includes(String(y)), year);
  await page.click("#compute-missing");
  await page.waitForFunction(() => document.querySelectorAll('#grid td[data-state="exact"]').length === 6, null, { timeout: 60000 });
  const custom = '#grid td[data-preset="Custom"]';
  const before = Number(await page.getAttribute(custom, "data-value"));
  assert.match(await page.textContent("#grid-money"), /future money/);

  // A salary of 90,000 next year, made on the Forecast page.
  await page.goto(`${server.base}/#forecast`);
  await forecastReady();
  const salary = '#forecast-lines tr.line-row[data-metric="Income"][data-category="Salary"]';
  await page.click(`${salary} td[data-year="${year}"]`);
  await page.waitForSelector("#line-editor");
  await page.uncheck("#edit-to-end");
  await page.fill("#edit-to", String(year));
  await page.fill("#edit-amount", "90000");
  await page.click("#edit-apply");
  await page.waitForSelector("#edit-msg.ok");
  await forecastReady();

  // Every cell shows its old figure marked out of date; Compute missing takes them.
  await page.goto(`${server.base}/#scenarios`);
  await page.waitForFunction(() => document.querySelectorAll('#grid td[data-state="out-of-date"]').length === 6, null, { timeout: 60000 });
  assert.equal(Number(await page.getAttribute(custom, "data-value")), before);
  assert.match(await page.getAttribute(custom, "title"), /^Out of date: computed before the forecast changed/);
  assert.equal(await page.isVisible("#grid-stale-legend"), true);
  assert.match(await page.textContent("#grid-summary"), /0 computed for \d{4}, 6 to compute \(6 out of date\)/);
  assert.equal(await page.isDisabled("#compute-missing"), false);
  await screenshot(page, "scenarios-out-of-date");
  await page.click("#compute-missing");
  await page.waitForFunction(() => document.querySelectorAll('#grid td[data-state="exact"]').length === 6, null, { timeout: 60000 });
  assert.equal(await page.isHidden("#grid-stale-legend"), true);
  const after = Number(await page.getAttribute(custom, "data-value"));
  assert.ok(after > before + 10000, `the cell moved from ${before} to ${after}`);

  // Opened, the cell is the Forecast page's balance at the end of its year.
  await page.click(custom);
  await forecastReady();
  assert.ok(near(await page.getAttribute(yearCell(year, "total_balance"), "data-value"), after, 0.01));
  assert.deepEqual(problems, []);
});

// A card export that opens by paying 3,529.29 of an older bill, then a sofa
// of 2,988.00, and a brokerage with a deposit of 750 and no balance
// statement: the Ledger page says where each of their balances comes from,
// and its Credit cards and Investments cards read -2,988.00 and 750.00.
test("the Ledger says where a card's opening debt and a brokerage's balance without statements come from", async () => {
  const p = (await server.api("POST", "/api/profiles", { name: "Card and brokerage" })).profile.id;
  const y = now - 1;
  const post = async (csv, institution, accountType) => {
    const form = new FormData();
    form.append("file", new Blob([csv], { type: "text/csv" }), "statement.csv");
    form.append("institution_name", institution);
    form.append("account_type", accountType);
    const up = await fetch(`${server.base}/api/upload-transactions?profile_id=${p}`, { method: "POST", body: form });
    assert.equal(up.status, 200, await up.text());
  };
  await post(
    "Transaction Date,Post Date,Description,Category,Type,Amount,Memo\n" +
      `03/02/${y},03/02/${y},Payment Thank You-Mobile,,Payment,3529.29,\n` +
      `03/10/${y},03/10/${y},SOFA WORLD,Home,Sale,-2988.00,\n`,
    "Chase",
    "credit_card"
  );
  await post(`Date,Action,Symbol,Description,Quantity,Price,Fees & Comm,Amount\n03/05/${y},MoneyLink Deposit,,MONEYLINK TRANSFER,,,,750.00\n`, "Charles_Schwab", "investment_account");
  await server.switchTo(p);
  await page.goto("about:blank");  // a fresh load reads the profile now active
  await page.goto(`${server.base}/#ledger`);
  await page.waitForSelector('#page-ledger[data-ready="true"]', { timeout: 60000 });
  const notes = await page.$$eval("#balance-note p", (ps) => ps.map((e) => e.textContent.trim()));
  assert.deepEqual(notes, [
    `The balance of Chase starts from $3,529.29 owed before 2 March ${y}, its first statement day, because its first rows pay back more than they charge; it runs by its rows from there and never rises above $0.00.`,
    `The investment balance of Charles_Schwab comes from balance statements: none uploaded for Charles_Schwab, so it is the running total of its transactions (trades aside) from $0.00 on 5 March ${y}, its first transaction day.`,
  ]);
  assert.ok(near(await page.getAttribute('.card[data-card="credit"]', "data-value"), -2988, 0.001));
  assert.ok(near(await page.getAttribute('.card[data-card="investment"]', "data-value"), 750, 0.001));
  await screenshot(page, "ledger-card-opening-and-brokerage-notes");
  assert.deepEqual(problems, []);
});
