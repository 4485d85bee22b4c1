// The page's state as a person meets it, with pointer clicks on a profile
// whose checking statement covers last year: the Forecast tab after a ledger
// mark and after an upload shows what GET /api/forecast gives, and the Ledger
// tab says "Forecast not saved" right after the mark and after a reload;
// "Forecast not saved" after an edit survives a reload and shows in a second
// window, and Save clears it there too; a Preview stores nothing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, launchBrowser, openPage, screenshot, near, clockAtNoon } from "./support.mjs";

let server;
let browser;
let page;
let problems;
let household;

const now = new Date().getUTCFullYear();
const HEADER = "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #";

// A Chase checking statement of last year: one line a month per entry.
function statement(entries) {
  const lines = [HEADER];
  let balance = 10000;
  for (let m = 1; m <= 12; m++)
    for (const [day, what, amount] of entries) {
      balance += amount;
      lines.push(`${amount > 0 ? "CREDIT" : "DEBIT"},${String(m).padStart(2, "0")}/${day}/${now - 1},${what},${amount.toFixed(2)},ACH,${balance.toFixed(2)},`);
    }
  return lines.join("\n") + "\n";
}

// The page's reads of the forecast, in order.
const reads = [];

before(async () => {
  server = await startServer({ env: clockAtNoon() });
  browser = await launchBrowser();
  household = (await server.api("POST", "/api/profiles", { name: "Household" })).profile.id;
  const form = new FormData();
  form.append("file", new Blob([statement([["01", "ACME PAYROLL", 3000], ["03", "LANDLORD RENT", -1200], ["15", "CORNER GROCER", -300]])], { type: "text/csv" }), "checking.csv");
  form.append("institution_name", "Chase");
  form.append("account_type", "checking_account");
  const res = await fetch(`${server.base}/api/upload-transactions?profile_id=${household}`, { method: "POST", body: form });
  assert.equal(res.status, 200, await res.text());
  // The page opens on a saved forecast.
  await server.api("POST", `/api/forecast/save?profile_id=${household}`);
  await server.api("POST", "/api/active-profile", { profile_id: household });
  ({ page, problems } = await openPage(browser));
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/forecast") reads.push(r.url());
  });
  await page.goto(`${server.base}/#forecast`);
  await forecastReady();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function forecastReady(p = page) {
  await p.waitForSelector('#page-forecast[data-ready="true"]:not([data-loading])', { timeout: 60000 });
}

// The badge and Save once the page has read what the server holds.
async function badge(p = page) {
  await p.waitForFunction(() => document.body.dataset.forecastUnsaved !== undefined);
  return { shown: await p.isVisible("#unsaved-badge"), text: await p.textContent("#unsaved-badge"), save: !(await p.isDisabled("#save-button")) };
}

async function expectBadge(shown, step, p = page) {
  await p.waitForFunction((want) => document.body.dataset.forecastUnsaved === String(want), shown, { timeout: 30000 });
  const b = await badge(p);
  assert.deepEqual(b, shown ? { shown: true, text: "Forecast not saved", save: true } : { shown: false, text: "", save: false }, step);
}

const expensesCell = (year) => `#forecast-years tr.year-row[data-year="${year}"] td[data-col="Expenses"]`;

// This year's expenses on the page and in the answer of the page's last read,
// asked again of the server.
async function expensesShownAndServed() {
  const shown = Number(await page.getAttribute(expensesCell(now), "data-value"));
  const answer = await (await fetch(reads.at(-1))).json();
  const served = answer.forecast_by_day.data.filter((r) => r.type === "Expenses" && r.day.startsWith(String(now))).reduce((s, r) => s + r.amount, 0);
  return { shown, served };
}

// Clicks a tab and, for the Forecast tab, waits for the read it makes.
async function showTab(name) {
  const read = name === "forecast" ? page.waitForResponse((r) => new URL(r.url()).pathname === "/api/forecast", { timeout: 60000 }) : null;
  await page.locator(`.tab[data-tab="${name}"]`).click();
  if (read) assert.equal((await read).status(), 200, "the Forecast tab reads the forecast again");
  await page.waitForSelector(`#page-${name}[data-ready="true"]:not([data-loading])`, { timeout: 60000 });
}

// Last year's totals are read from the months the statements cover whole:
// they run from 1 January to a day of December, so January to November, 11
// months, scaled to a year by 12 / 11.
const wholeYear = (monthly) => (11 * monthly * 12) / 11;

test("the Forecast tab after a ledger mark and after an upload shows what GET /api/forecast gives, last year read from its whole months", async () => {
  await expectBadge(false, "opened on a saved forecast");
  // Last year's spending, 1,200 + 300 a month, over 1 January to 15
  // December: 11 x 1,500 from January to November, x 12 / 11 = 18,000 a
  // year, carried into this year with 2 % inflation: 18,360. (Its 349 days
  // scaled to 365 read 18,825.21, 19,201.72 this year.)
  let want = wholeYear(1500) * 1.02;
  let f = await expensesShownAndServed();
  assert.ok(near(f.shown, want, 0.005) && near(f.served, want, 0.005), JSON.stringify(f));

  // The groceries marked as transfers on the Ledger tab, by pointer.
  await showTab("ledger");
  await page.locator("#txn-search").fill("CORNER GROCER");
  await page.waitForFunction(() => document.querySelectorAll(".vgrid-row:not([hidden])").length === 12);
  await page.locator('.vgrid-head input[type="checkbox"]').click();
  const marked = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/mark-transfer");
  await page.locator("#mark-transfer").click();
  assert.equal((await marked).status(), 200);
  await page.waitForSelector("#inspector-msg.ok");
  // The forecast the next read shows is built from the changed ledger, not
  // the saved one: the Ledger tab says so right away, and after a reload.
  await expectBadge(true, "on the Ledger tab right after the mark");
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshot(page, "page-state-ledger-marked");
  await page.reload();
  await page.waitForSelector('#page-ledger[data-ready="true"]:not([data-loading])', { timeout: 60000 });
  await expectBadge(true, "on the Ledger tab after a reload");

  // Back on Forecast: read again; 1,200 a month over the same months,
  // 14,400 a year, x 1.02: 14,688.
  await showTab("forecast");
  want = wholeYear(1200) * 1.02;
  f = await expensesShownAndServed();
  assert.ok(near(f.shown, want, 0.005) && near(f.served, want, 0.005), JSON.stringify(f));
  // The forecast the server rebuilt from the changed ledger is not stored yet.
  await expectBadge(true, "after the ledger change");

  // An upload of a gym fee of 100 a month, through the Upload tab.
  await showTab("upload");
  await page.setInputFiles("#upload-input", { name: "gym.csv", mimeType: "text/csv", buffer: Buffer.from(statement([["20", "TOWN GYM", -100]])) });
  await page.waitForSelector('.upload-card .chip:text-is("ready")');
  await page.locator("#upload-all").click();
  await page.waitForFunction(() => /^Done: 1 uploaded/.test(document.querySelector("#upload-result").textContent), null, { timeout: 60000 });

  // 1,200 + 100 a month, the statements now running to 20 December and
  // still covering January to November whole: 15,600, x 1.02: 15,912.
  await showTab("forecast");
  want = wholeYear(1300) * 1.02;
  f = await expensesShownAndServed();
  assert.ok(near(f.shown, want, 0.005) && near(f.served, want, 0.005), JSON.stringify(f));
  await expectBadge(true, "after the upload");
  await page.mouse.move(5, 5);
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshot(page, "page-state-forecast-unsaved");
  assert.deepEqual(problems, []);
});

const salaryRow = '#forecast-lines tr.line-row[data-metric="Income"][data-category="Salary"]';

test("Forecast not saved after an edit stays after a reload and in a second window until Save", async () => {
  await page.locator("#save-button").click();
  await page.waitForSelector("#save-msg.ok");
  await expectBadge(false, "saved");
  await page.reload();
  await forecastReady();
  await expectBadge(false, "saved, after a reload");

  // An edit of next year's salary, by pointer.
  await page.locator(`${salaryRow} td[data-year="${now + 1}"]`).click();
  await page.waitForSelector("#line-editor");
  await page.locator("#edit-to-end").uncheck();
  await page.locator("#edit-amount").fill("50000");
  await page.locator("#edit-apply").click();
  await page.waitForSelector("#edit-msg.ok");
  await forecastReady();
  await expectBadge(true, "after the edit");

  await page.reload();
  await forecastReady();
  await expectBadge(true, "after the edit and a reload");
  assert.ok(near(await page.getAttribute(`${salaryRow} td[data-year="${now + 1}"]`, "data-value"), 50000, 0.005));
  const { page: other, context } = await openPage(browser);
  await other.goto(`${server.base}/#ledger`);
  await other.waitForSelector('#page-ledger[data-ready="true"]', { timeout: 60000 });
  await expectBadge(true, "in a second window", other);

  // Save in the second window; the first follows when it is shown again.
  await other.locator("#save-button").click();
  await expectBadge(false, "saved in the second window", other);
  await context.close();
  await page.reload();
  await forecastReady();
  await expectBadge(false, "saved elsewhere, after a reload");
  assert.deepEqual(problems, []);
});

test("Preview stores nothing: after a reload nothing is left to save and the line is as before", async () => {
  const cell = `${salaryRow} td[data-year="${now + 2}"]`;
  const before = Number(await page.getAttribute(cell, "data-value"));
  const sent = [];
  const note = (r) => {
    const p = new URL(r.url()).pathname;
    if (r.method() === "POST" && p.startsWith("/api/forecast/")) sent.push(p);
  };
  page.on("request", note);
  await page.locator(cell).click();
  await page.waitForSelector("#line-editor");
  await page.locator("#edit-to-end").uncheck();
  await page.locator("#edit-amount").fill("77000");
  const previewed = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/forecast/preview");
  await page.locator("#edit-preview").click();
  assert.equal((await previewed).status(), 200);
  await page.waitForSelector("#edit-preview-table");
  // Now: the line as shown; After: the amount typed.
  const cells = await page.$$eval("#edit-preview-table tbody tr:first-child td", (tds) => tds.map((td) => td.textContent));
  assert.deepEqual(cells.slice(0, 3), [String(now + 2), `$${before.toLocaleString("en-US", { maximumFractionDigits: 0 })}`, "$77,000"]);
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshot(page, "page-state-preview");
  page.off("request", note);
  assert.deepEqual(sent, ["/api/forecast/preview"]);

  await page.reload();
  await forecastReady();
  await expectBadge(false, "after a preview and a reload");
  assert.equal(Number(await page.getAttribute(cell, "data-value")), before);
  assert.deepEqual(problems, []);
});

// A profile with nothing saved yet, as a new user makes it: two statements
// uploaded on the Upload tab, then on the Ledger tab a transfer marked and
// a purchase split, by pointer. The forecast the server holds was built
// after the uploads and never saved: the badge and Save say so after each
// step (the split, with nothing read between, too), on every tab, until Save.
test("after two uploads, a transfer mark and a split the badge and Save still say the forecast is not saved, on every tab", async () => {
  const id = (await server.api("POST", "/api/profiles", { name: "Two banks" })).profile.id;
  // Made in another window: this one lists it once reloaded.
  await page.reload();
  await forecastReady();
  await page.selectOption("#profile-select", String(id));
  await page.waitForFunction((p) => document.body.dataset.profile === String(p), id);
  await showTab("upload");
  const y = now - 1;
  const checking = [HEADER];
  let balance = 5000;
  for (const [day, what, amount] of [["01/15", "ACME PAYROLL", 3000], ["02/15", "ACME PAYROLL", 3000], ["03/03", "TRANSFER TO SAVINGS", -250], ["03/15", "ACME PAYROLL", 3000]]) {
    balance += amount;
    checking.push(`${amount > 0 ? "CREDIT" : "DEBIT"},${day}/${y},${what},${amount.toFixed(2)},ACH,${balance.toFixed(2)},`);
  }
  const card = ["Transaction Date,Post Date,Description,Category,Type,Amount,Memo", `02/02/${y},02/03/${y},RIVERSIDE BOOKSHOP,Shopping,Sale,-120.00,`, `02/20/${y},02/21/${y},CORNER CAFE,Food & Drink,Sale,-18.00,`];
  await page.setInputFiles("#upload-input", [
    { name: "checking.csv", mimeType: "text/csv", buffer: Buffer.from(checking.join("\n") + "\n") },
    { name: "card.csv", mimeType: "text/csv", buffer: Buffer.from(card.join("\n") + "\n") },
  ]);
  await page.waitForFunction(() => document.querySelectorAll('.upload-card .chip').length === 2 && [...document.querySelectorAll(".upload-card .chip")].every((c) => c.textContent === "ready"));
  await page.locator("#upload-all").click();
  await page.waitForFunction(() => /^Done: 2 uploaded/.test(document.querySelector("#upload-result").textContent), null, { timeout: 60000 });
  await expectBadge(true, "after the uploads");

  // The badge's read after an edit, and what it says.
  const badgeAfter = async (edit, step) => {
    const done = page.waitForResponse((r) => /^\/api\/mark-/.test(new URL(r.url()).pathname) && r.request().method() === "POST");
    await edit();
    assert.equal((await done).status(), 200, step);
    const read = await page.waitForResponse((r) => new URL(r.url()).pathname === "/api/data/status");
    await page.waitForSelector("#inspector-msg.ok");
    assert.equal((await read.json()).forecast_unsaved, true, `${step}: the server's answer`);
    await expectBadge(true, step);
  };
  // The one row a search finds, clicked and shown in the details.
  const choose = async (description) => {
    await page.locator("#txn-search").fill(description);
    await page.waitForFunction((d) => {
      const rows = document.querySelectorAll(".vgrid-row:not([hidden])");
      return rows.length === 1 && rows[0].textContent.includes(d);
    }, description);
    await page.locator(".vgrid-row:not([hidden])").first().click();
    await page.waitForFunction((d) => document.querySelector("#inspector .ins-title")?.textContent === d, description);
  };
  await showTab("ledger");
  await choose("TRANSFER TO SAVINGS");
  await badgeAfter(() => page.locator("#mark-transfer").click(), "after the transfer mark");
  await choose("RIVERSIDE BOOKSHOP");
  await page.locator("#split-amount").fill("20");
  await badgeAfter(() => page.locator("#split-apply").click(), "after the split");
  assert.equal((await server.api("GET", `/api/data/status?profile_id=${id}`)).forecast_unsaved, true);
  for (const tab of ["upload", "scenarios", "ledger"]) {
    await showTab(tab);
    await expectBadge(true, `on the ${tab} tab`);
  }
  assert.equal(await page.getAttribute("#save-button", "title"), "Write the forecast to the database");
  await page.locator("#save-button").click();
  await page.waitForSelector("#save-msg.ok");
  assert.equal(await page.textContent("#save-msg"), "Forecast saved.");
  await expectBadge(false, "saved");
  assert.deepEqual(problems, []);
});
