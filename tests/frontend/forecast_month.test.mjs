// The Forecast page on the Sample profile: a trip of 500 set in March of
// next year shows in March of the month view (and in no other month), made
// through the route or on the page itself (a month cell of the month view,
// and Add a line over a range of months), and amounts typed with a comma
// that separates no thousands, or beyond any household's figures, are
// refused beside the field instead of read.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startServer, launchBrowser, openPage, screenshot, clockAtNoon, SCREENSHOT_DIR } from "./support.mjs";

let server;
let browser;
let page;
let problems;
let sample;

const next = new Date().getUTCFullYear() + 1;

before(async () => {
  server = await startServer({ env: clockAtNoon() });
  browser = await launchBrowser();
  const profiles = await server.api("GET", "/api/profiles");
  sample = profiles.profiles.find((p) => p.is_sample).id;
  await server.switchTo(sample);
  ({ page, problems } = await openPage(browser));
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function ready() {
  await page.waitForSelector('#page-forecast[data-ready="true"]:not([data-loading])', { timeout: 60000 });
}

// The Expenses of each month of `year` in the month view.
async function monthExpenses(year) {
  const row = `#forecast-years tr.year-row[data-year="${year}"]`;
  if ((await page.locator(`tr.month-row[data-year="${year}"]`).count()) === 0) await page.click(`${row} td.sticky`);
  await page.waitForSelector(`tr.month-row[data-year="${year}"][data-month="12"]`);
  return page.$$eval(`tr.month-row[data-year="${year}"] td[data-col="Expenses"]`, (tds) => tds.map((td) => Number(td.dataset.value)));
}

test("a trip set in March shows in March of the month view", async () => {
  await page.goto(`${server.base}/#forecast`);
  await ready();
  const before = await monthExpenses(next);
  const month = `${next}-03`;
  await server.api("POST", "/api/forecast/override", {
    profile_id: sample,
    mode: "absolute_value",
    value: 500,
    target: { metric: "Expenses", category: "Travel", child: "Trip", period_type: "month", from: month, to: month },
  });
  await page.reload();
  await ready();
  const after = await monthExpenses(next);
  // The Sample's expenses lines are yearly: every month alike but March,
  // which carries the trip besides.
  assert.equal(after.length, 12);
  assert.ok(before.every((v) => Math.abs(v - before[0]) < 0.01), `months before the trip: ${before}`);
  for (let m = 0; m < 12; m++) {
    const want = after[0] + (m === 2 ? 500 : 0);
    assert.ok(Math.abs(after[m] - want) < 0.01, `month ${m + 1} shows ${after[m]}, not ${want}`);
  }
  const trip = '#forecast-lines tr.line-row[data-metric="Expenses"][data-category="Travel"][data-child="Trip"]';
  assert.equal(Number(await page.getAttribute(`${trip} td[data-year="${next}"]`, "data-value")), 500);
  const year = Number(await page.getAttribute(`#forecast-years tr.year-row[data-year="${next}"] td[data-col="Expenses"]`, "data-value"));
  const sum = after.reduce((a, b) => a + b, 0);
  assert.ok(Math.abs(year - sum) < 0.01, `the year shows ${year}, its months ${sum}`);
  await page.locator(`tr.month-row[data-year="${next}"][data-month="3"]`).scrollIntoViewIfNeeded();
  await screenshot(page, "forecast-month-trip");
  assert.deepEqual(problems, []);
});

test("an amount with a comma that separates no thousands, or beyond any household's, is refused beside the field", async () => {
  const salary = '#forecast-lines tr.line-row[data-metric="Income"][data-category="Salary"][data-child="seed_income"]';
  let previews = 0;
  const count = (r) => {
    if (new URL(r.url()).pathname === "/api/forecast/preview") previews += 1;
  };
  page.on("request", count);
  await page.click(`${salary} td[data-year="${next}"]`);
  await page.waitForSelector("#line-editor");
  await page.uncheck("#edit-to-end");
  await page.fill("#edit-to", String(next));

  for (const [typed, words] of [
    ["12,5", /“12,5” has a comma that is not a thousands separator/],
    ["1e308", /beyond what a household's forecast can hold/],
  ]) {
    await page.fill("#edit-amount", typed);
    await page.click("#edit-preview");
    await page.waitForSelector("#edit-amount-msg.error");
    assert.match(await page.textContent("#edit-amount-msg"), words);
    if (typed === "12,5") await page.locator("#line-editor").screenshot({ path: path.join(SCREENSHOT_DIR, "forecast-amount-comma.png") });
  }
  assert.equal(previews, 0);

  // Thousands separated by commas read as the person means them.
  await page.fill("#edit-amount", "71,250");
  await page.click("#edit-preview");
  await page.waitForSelector("#edit-preview-table tbody tr");
  assert.equal(previews, 1);
  assert.equal(await page.textContent("#edit-amount-msg"), "");
  const after = await page.textContent("#edit-preview-table tbody tr td:nth-child(3)");
  assert.equal(after.trim(), "$71,250");
  page.off("request", count);

  // A balance rule's cap the same way.
  await page.click("#balance-panel summary");
  const percent = page.locator('#balance-rules .balance-rule input[aria-label="Percent"]').first();
  await percent.fill("12,5");
  await percent.dispatchEvent("change");
  await page.click("#balance-save");
  await page.waitForSelector("#balance-msg.error");
  assert.match(await page.textContent("#balance-msg"), /^Rule 1: “12,5” has a comma that is not a thousands separator/);
  await screenshot(page, "forecast-amount-refused");
  assert.deepEqual(problems, []);
});

// The balance of each month of `year` in the month view.
async function monthBalances(year) {
  await monthExpenses(year);
  return page.$$eval(`tr.month-row[data-year="${year}"] td[data-col="total_balance"]`, (tds) => tds.map((td) => Number(td.dataset.value)));
}

test("a month edit made on the page shows in its month alone", async () => {
  await page.goto(`${server.base}/#forecast`);
  await ready();
  const before = await monthExpenses(next);
  const balancesBefore = await monthBalances(next);
  const yearBefore = Number(await page.getAttribute(`#forecast-years tr.year-row[data-year="${next}"] td[data-col="Expenses"]`, "data-value"));
  const chartBefore = await page.getAttribute("#breakdown-chart path.series-total", "d");

  // March's Expenses figure of the month view opens the editor on March alone.
  await page.click(`tr.month-row[data-year="${next}"][data-month="3"] td[data-col="Expenses"]`);
  await page.waitForSelector("#line-editor");
  assert.equal(await page.inputValue("#edit-period"), "month");
  assert.equal(await page.inputValue("#edit-from-month"), `${next}-03`);
  assert.equal(await page.inputValue("#edit-to-month"), `${next}-03`);
  assert.equal(await page.inputValue("#edit-metric"), "Expenses");
  assert.equal(await page.textContent("#edit-unit"), "per month");
  await page.fill("#edit-category", "Gifts");
  await page.fill("#edit-child", "Birthday trip");
  await page.fill("#edit-amount", "500");
  await page.click("#edit-preview");
  await page.waitForSelector("#edit-preview-table tbody tr");
  assert.deepEqual(await page.$$eval("#edit-preview-table tbody tr td", (tds) => tds.map((td) => td.textContent)), [`March ${next}`, "$0", "$500", "+$500"]);
  await screenshot(page, "forecast-month-edit");
  await page.click("#edit-apply");
  await page.waitForSelector("#edit-msg.ok");
  await ready();

  // 500 in March and in no other month; the year's total 500 more; the
  // balance first moves in March, by 500.
  const after = await monthExpenses(next);
  for (let m = 0; m < 12; m++) assert.ok(Math.abs(after[m] - before[m] - (m === 2 ? 500 : 0)) < 0.01, `month ${m + 1}: ${before[m]} then ${after[m]}`);
  const yearAfter = Number(await page.getAttribute(`#forecast-years tr.year-row[data-year="${next}"] td[data-col="Expenses"]`, "data-value"));
  assert.ok(Math.abs(yearAfter - yearBefore - 500) < 0.01, `the year shows ${yearBefore} then ${yearAfter}`);
  const balancesAfter = await monthBalances(next);
  assert.ok(Math.abs(balancesAfter[1] - balancesBefore[1]) < 0.01, `February's balance moved: ${balancesBefore[1]} then ${balancesAfter[1]}`);
  for (let m = 2; m < 12; m++) assert.ok(Math.abs(balancesBefore[m] - balancesAfter[m] - 500) < 0.01, `month ${m + 1}'s balance`);
  const line = '#forecast-lines tr.line-row[data-metric="Expenses"][data-category="Gifts"][data-child="Birthday trip"]';
  assert.equal(Number(await page.getAttribute(`${line} td[data-year="${next}"]`, "data-value")), 500);
  // The chart's total line is drawn from the new balances.
  assert.notEqual(await page.getAttribute("#breakdown-chart path.series-total", "d"), chartBefore);

  // Add a line takes a range of months: 100 in each of June to August.
  await page.click("#add-line");
  await page.waitForSelector("#line-editor");
  await page.selectOption("#edit-period", "month");
  await page.fill("#edit-category", "Gifts");
  await page.fill("#edit-child", "Summer camp");
  await page.fill("#edit-from-month", `${next}-06`);
  await page.fill("#edit-to-month", `${next}-08`);
  await page.fill("#edit-amount", "100");
  await page.click("#edit-apply");
  await page.waitForSelector("#edit-msg.ok");
  await ready();
  const summer = await monthExpenses(next);
  for (let m = 0; m < 12; m++) assert.ok(Math.abs(summer[m] - after[m] - (m >= 5 && m <= 7 ? 100 : 0)) < 0.01, `month ${m + 1}: ${after[m]} then ${summer[m]}`);
  assert.deepEqual(problems, []);
});
