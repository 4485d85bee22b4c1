// The Forecast page's line editor on the Sample profile, read through the
// year table: an edit of one year of the salary, then one from a later year
// to the end; a bad "From year" and a change that starts before this year
// shown beside the field with the table unchanged; the line and rule names
// shown.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, launchBrowser, openPage, screenshot, clockAtNoon } from "./support.mjs";

let server;
let browser;
let page;
let problems;

const now = new Date().getUTCFullYear();

before(async () => {
  server = await startServer({ env: clockAtNoon() });
  browser = await launchBrowser();
  const profiles = await server.api("GET", "/api/profiles");
  const sample = profiles.profiles.find((p) => p.is_sample).id;
  await server.switchTo(sample);
  ({ page, problems } = await openPage(browser));
  await page.goto(`${server.base}/#forecast`);
  await ready();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function ready() {
  await page.waitForSelector('#page-forecast[data-ready="true"]:not([data-loading])', { timeout: 60000 });
}

// Income of each year as the year table shows it.
async function incomeByYear() {
  return new Map(
    await page.$$eval("#forecast-years tr.year-row", (rows) =>
      rows.map((tr) => [Number(tr.dataset.year), Number(tr.querySelector('td[data-col="Income"]').dataset.value)])
    )
  );
}

const salaryRow = '#forecast-lines tr.line-row[data-metric="Income"][data-category="Salary"][data-child="seed_income"]';

async function salaryByYear() {
  return new Map(
    await page.$$eval(`${salaryRow} td[data-year]`, (tds) => tds.map((td) => [Number(td.dataset.year), Number(td.dataset.value)]))
  );
}

// Opens the editor on the salary of `year`, fills it and presses Apply.
async function editSalary(year, { toEnd, to, amount, from }) {
  await page.click(`${salaryRow} td[data-year="${year}"]`);
  await page.waitForSelector("#line-editor");
  if (from !== undefined) await page.fill("#edit-from", from);
  if (!toEnd) {
    await page.uncheck("#edit-to-end");
    await page.fill("#edit-to", String(to));
  }
  if (amount !== undefined) await page.fill("#edit-amount", String(amount));
  await page.click("#edit-apply");
}

function assertYears(got, want, step) {
  for (const [y, v] of want) assert.ok(Math.abs(got.get(y) - v) < 0.01, `${step}: ${y} shows ${got.get(y)}, not ${v}`);
}

test("an edit of one year, then one from a later year to the end, show in the year table", async () => {
  // The line is named by its category, not by the rule behind it.
  assert.equal((await page.textContent(`${salaryRow} .line-name`)).trim(), "Salary");
  const income = await incomeByYear();
  const salary = await salaryByYear();
  const y1 = now + 4;
  const y2 = now + 8;
  const last = Math.max(...income.keys());

  await editSalary(y1, { toEnd: false, to: y1, amount: 100000 });
  await page.waitForSelector("#edit-msg.ok");
  await ready();
  const afterOne = await incomeByYear();
  const want = new Map(income);
  want.set(y1, income.get(y1) - salary.get(y1) + 100000);
  assertYears(afterOne, want, "one year");

  await editSalary(y2, { toEnd: true, amount: 120000 });
  await page.waitForSelector("#edit-msg.ok");
  await ready();
  for (let y = y2; y <= last; y++) want.set(y, income.get(y) - salary.get(y) + 120000);
  assertYears(await incomeByYear(), want, "to the end");

  // The rules list tells the person's edits from the shipped rules.
  await page.click("#rules-panel summary");
  const origins = await page.$$eval("#rules tbody tr[data-rule]", (rows) => rows.map((tr) => [tr.dataset.rule, tr.querySelector("td.origin").textContent]));
  const of = new Map(origins);
  assert.equal(of.get("seed_income"), "default");
  const mine = origins.filter(([id]) => id.startsWith("param_"));
  assert.equal(mine.length, 2);
  for (const [, o] of mine) assert.equal(o, "yours");
  await screenshot(page, "forecast-edits");
  assert.deepEqual(problems, []);
});

test("a bad From year, or years before this one, show a message beside the field and leave the table", async () => {
  const income = await incomeByYear();
  let posted = 0;
  const count = (r) => {
    if (new URL(r.url()).pathname === "/api/forecast/override") posted += 1;
  };
  page.on("request", count);

  await editSalary(now + 2, { toEnd: true, amount: 5000, from: "" });
  await page.waitForSelector("#edit-from-msg.error");
  assert.match(await page.textContent("#edit-from-msg"), /first year/);
  assert.equal(posted, 0);

  // The server refuses a change that starts before this year (those years
  // come from the statements); its words land beside "From year".
  await page.fill("#edit-from", String(now - 3));
  await page.click("#edit-apply");
  await page.waitForSelector("#edit-from-msg.error");
  assert.match(await page.textContent("#edit-from-msg"), /before this year: the years before \d{4} come from your statements/);
  assert.equal(await page.textContent("#edit-to-msg"), "");
  assert.equal(posted, 1);
  page.off("request", count);

  assertYears(await incomeByYear(), income, "after the refusals");
  assert.equal(await page.locator(salaryRow).count(), 1);
  // The refusal was the one answer of 400.
  assert.deepEqual(problems.filter((p) => !p.includes("/api/forecast/override")), []);
  assert.equal(problems.length, 1);
});
