// A household's second checking account at a bank no layout names, typed on
// the Upload page and kept as an account of its own; the empty profile's one
// message; the scenario grid after a change of its year; the Forecast
// heading's option labels; and, by keyboard alone on the Sample, an edit of
// a forecast line for a year and values for a custom line, and the Ledger's
// boxes, sort headers and rows, with a visible focus and a name for every
// control on the way.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, launchBrowser, openPage, screenshot, near, clockAtNoon } from "./support.mjs";

let server;
let browser;
let page;
let problems;

const now = new Date().getUTCFullYear();
const last = now - 1;

// A Chase checking export (a configured layout) and a credit union's export
// whose columns no layout names.
const CHASE = [
  "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #",
  `CREDIT,11/02/${last},PAYROLL,"2,000.00",ACH_CREDIT,"5,000.00",`,
  `DEBIT,11/05/${last},GROCER,-120.50,DEBIT_CARD,"4,879.50",`,
].join("\n");
const UNION = ["Date,Amt,Memo,RunningBal", `11/03/${last},-45.25,LIBRARY CAFE,1954.75`, `11/01/${last},2000.00,OPENING DEPOSIT,2000.00`].join("\n");
// Checking at the end: Chase's last balance 4,879.50 (11/05) and the credit
// union's 1,954.75 (11/03, carried forward): 4,879.50 + 1,954.75 = 6,834.25.
const CHECKING = 6834.25;

before(async () => {
  server = await startServer({ env: clockAtNoon() });
  browser = await launchBrowser();
  ({ page, problems } = await openPage(browser));
});

// A new visit of the page at `hash`: the visit before may leave requests
// that the navigation cuts off, which are no fault of the page.
let visits = 0;
async function visit(hash, readySelector) {
  await page.goto(`${server.base}/?visit=${++visits}#${hash}`);
  await page.waitForSelector(readySelector, { timeout: 60000 });
  for (let i = problems.length - 1; i >= 0; i--) if (/net::ERR_ABORTED$/.test(problems[i])) problems.splice(i, 1);
}
const FORECAST_READY = '#page-forecast[data-ready="true"]:not([data-loading])';
const LEDGER_READY = '#page-ledger[data-ready="true"]';

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const card = (name) => page.locator(".upload-card", { has: page.locator(".upload-name", { hasText: name }) });

// Where the keyboard is, as a person would read it off the screen.
function focused() {
  return page.evaluate(() => {
    const el = document.activeElement;
    const tr = el.closest("tr");
    const td = el.closest("td");
    const style = getComputedStyle(el);
    return {
      tag: el.tagName,
      id: el.id,
      label: el.getAttribute("aria-label") || "",
      cls: el.className || "",
      text: (el.textContent || "").trim().slice(0, 80),
      table: el.closest("table") ? el.closest("table").id : "",
      row: tr ? tr.textContent : "",
      metric: tr ? tr.dataset.metric || "" : "",
      child: tr ? tr.dataset.child || "" : "",
      year: td && td.dataset.year ? Number(td.dataset.year) : null,
      rowYear: tr && tr.dataset.year ? Number(tr.dataset.year) : null,
      value: el.dataset.value === undefined ? null : Number(el.dataset.value),
      ring: el.matches(":focus-visible") && (style.outlineStyle !== "none" || style.boxShadow !== "none"),
    };
  });
}

async function press(key, times = 1) {
  for (let i = 0; i < times; i++) await page.keyboard.press(key);
  return focused();
}

// Presses `key` until the focus is where `want` says; a control that no
// number of presses reaches fails the test.
async function pressUntil(key, want, what, max = 200) {
  for (let i = 0; i < max; i++) {
    const f = await press(key);
    if (want(f)) return f;
  }
  throw new Error(`${max} presses of ${key} never reached ${what}`);
}

test("a new profile's ledger says once that it has no transactions", async () => {
  await page.goto(`${server.base}/#ledger`);
  await page.waitForSelector('#page-ledger[data-ready="true"]', { timeout: 30000 });
  assert.equal(await page.isVisible("#ledger-empty"), true);
  assert.equal(await page.isVisible(".vgrid-empty"), false);
  assert.doesNotMatch(await page.textContent("#page-ledger"), /No transactions match/);
  // The grid has a name of its own.
  assert.equal(await page.getByRole("grid", { name: "Transactions" }).count(), 1);
  await screenshot(page, "ledger-empty-profile");
  assert.deepEqual(problems, []);
});

test("a second checking account typed as a new institution is its own account, and the two balances add up", async () => {
  await page.goto(`${server.base}/#upload`);
  await page.waitForSelector('#page-upload[data-ready="true"]', { timeout: 30000 });
  await page.setInputFiles("#upload-input", [
    { name: "chase.csv", mimeType: "text/csv", buffer: Buffer.from(CHASE + "\n") },
    { name: "union.csv", mimeType: "text/csv", buffer: Buffer.from(UNION + "\n") },
  ]);
  await page.waitForFunction(() => document.querySelectorAll(".upload-card").length === 2);
  assert.equal(await card("chase.csv").locator(".upload-institution").inputValue(), "Chase");
  // Each card's controls name their file, its column choices among them.
  for (const file of ["chase.csv", "union.csv"]) {
    assert.equal(await card(file).getByRole("combobox", { name: `Institution of ${file}`, exact: true }).count(), 1, file);
    assert.equal(await card(file).getByRole("button", { name: `Remove ${file}`, exact: true }).count(), 1, file);
    for (const column of ["Date", "Amount", "Description"]) assert.equal(await card(file).getByRole("combobox", { name: `${column} column of ${file}`, exact: true }).count(), 1, `${column} of ${file}`);
  }
  const names = (snapshot) => [...snapshot.matchAll(/- (button|combobox) "([^"]+)"/g)].map((m) => m[2]);
  const fileControls = names(await page.locator("#page-upload").ariaSnapshot());
  assert.deepEqual(fileControls.filter((n, i) => fileControls.indexOf(n) !== i), [], "no two controls of the page share a name");
  // The credit union's Date column alone is no card layout: no institution
  // is guessed, and no configured bank's statements are spoken of.
  const union = card("union.csv");
  assert.equal(await union.locator(".upload-institution").inputValue(), "");
  assert.equal(await union.locator(".chip").textContent(), "needs an institution");
  assert.deepEqual(await union.locator(".upload-hint").allTextContents(), [
    "Which bank is this file from? Choose it, or choose “Another institution…” and type its name: the columns of union.csv tell no institution this page reads apart (listed above).",
  ]);
  await union.locator(".upload-institution").selectOption({ label: "Another institution…" });
  const name = union.locator(".upload-institution-name");
  assert.equal(await name.evaluate((el) => el === document.activeElement), true, "the name field takes the focus");
  await name.fill("Riverside Credit Union");
  assert.equal(await union.locator(".chip").textContent(), "needs its columns");
  await union.locator(".upload-type").selectOption("checking_account");
  await union.locator('select[data-field="amount_field"]').selectOption("Amt");
  await union.locator('select[data-field="balance_field"]').selectOption("RunningBal");
  assert.equal(await union.locator('select[data-field="date_field"]').inputValue(), "Date");
  assert.equal(await union.locator('select[data-field="description_field"]').inputValue(), "Memo");
  assert.equal(await union.locator(".chip").textContent(), "ready");
  assert.equal(await page.textContent("#upload-all"), "Upload 2 files");
  await screenshot(page, "upload-typed-institution");

  // By keyboard: Enter on Upload all; the batch's result line holds the
  // focus while the button is disabled and after the batch.
  await page.focus("#upload-all");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => /^Done: 2 uploaded/.test(document.querySelector("#upload-result").textContent), null, { timeout: 60000 });
  assert.equal(await page.textContent("#upload-result"), "Done: 2 uploaded · 4 new records");
  assert.equal(await page.evaluate(() => document.activeElement.id), "upload-result");
  await screenshot(page, "upload-typed-institution-done");

  await visit("ledger", LEDGER_READY);
  // Each row names its own account.
  const accounts = await page.$$eval(".vgrid-row:not([hidden])", (rs) => rs.map((r) => `${r.children[2].textContent}: ${r.children[3].textContent}`).sort());
  assert.deepEqual(accounts, [
    "GROCER: Checking · Chase",
    "LIBRARY CAFE: Checking · Riverside Credit Union",
    "OPENING DEPOSIT: Checking · Riverside Credit Union",
    "PAYROLL: Checking · Chase",
  ]);
  assert.ok(near(await page.getAttribute('.card[data-card="checking"]', "data-value"), CHECKING, 0.005));
  assert.match(await page.textContent('.card[data-card="checking"] .figure'), /\$6,834\.25/);
  // The category lists' buttons name their category; the three "Other"
  // lists' buttons their kind too.
  await page.waitForSelector("#categories-panel .cat-item");
  const categoryButtons = names(await page.locator("#categories-panel").ariaSnapshot());
  for (const c of ["Salary", "Rent/Mortgage", "Stocks", "Bonds"]) for (const act of ["Rename", "Delete"]) assert.ok(categoryButtons.includes(`${act} ${c}`), `${act} ${c} in ${JSON.stringify(categoryButtons)}`);
  assert.ok(categoryButtons.includes("Move Other (Expenses) up"), JSON.stringify(categoryButtons));
  assert.deepEqual(categoryButtons.filter((n, i) => categoryButtons.indexOf(n) !== i), [], "no two buttons of the lists share a name");
  await screenshot(page, "ledger-two-checking-accounts");
  assert.deepEqual(problems, []);
});

test("after a change of its year the scenario grid shows no other year's value and computes them", async () => {
  await page.goto(`${server.base}/#scenarios`);
  await page.waitForSelector('#page-scenarios[data-ready="true"]', { timeout: 30000 });
  const planEnd = Number(await page.inputValue("#grid-end-year"));
  // The grid is computed for the plan's last year first.
  await page.click("#compute-missing");
  await page.waitForFunction(() => document.querySelectorAll('#grid td[data-state="exact"]').length === 6, null, { timeout: 60000 });
  const atPlanEnd = await page.$$eval('#grid td[data-state="exact"]', (tds) => tds.map((td) => Number(td.dataset.value)));

  const year = now + 14;
  await page.fill("#grid-end-year", String(year));
  await page.press("#grid-end-year", "Enter");
  await page.waitForFunction((y) => document.querySelector("#grid-title").textContent.includes(String(y)), year);
  assert.equal(await page.textContent("#grid-title"), `Total balance at the end of ${year} by scenario and market`);
  // Every cell holds only a value of the plan's last year: none is shown,
  // each counts as to compute, and Compute missing takes them.
  assert.equal(await page.locator('#grid td[data-state="other-year"]').count(), 6);
  assert.equal(await page.locator("#grid td.clickable").count(), 0);
  assert.match(await page.getAttribute('#grid td[data-state="other-year"] >> nth=0', "title"), new RegExp(`Not computed for ${year} yet \\(computed for ${planEnd} only\\)`));
  assert.match(await page.textContent("#grid-summary"), new RegExp(`0 computed for ${year}, 6 to compute`));
  await page.waitForSelector("#compute-missing:enabled", { timeout: 60000 });
  await screenshot(page, "scenarios-other-year");

  await page.click("#compute-missing");
  await page.waitForFunction(() => document.querySelectorAll('#grid td[data-state="exact"]').length === 6, null, { timeout: 60000 });
  await page.waitForSelector('#page-scenarios[data-polling="false"]', { timeout: 60000 });
  // The year's own values, each named for it, none the plan end's.
  const cells = await page.$$eval('#grid td[data-state="exact"]', (tds) => tds.map((td) => [td.title, Number(td.dataset.value)]));
  cells.forEach(([title, value], k) => {
    assert.match(title, new RegExp(` at the end of ${year}$`));
    assert.notEqual(value, atPlanEnd[k], title);
  });
  assert.match(await page.textContent("#grid-summary"), new RegExp(`6 computed for ${year} ·`));
  assert.equal(await page.isDisabled("#compute-missing"), true);
  await screenshot(page, "scenarios-year-computed");
  // By keyboard, a cell opens its preset in the Forecast tab, as a click does.
  await page.focus("#grid-end-year");
  let f = await pressUntil("Tab", (x) => x.table === "grid", "the grid", 10);
  assert.match(f.label, /^Base · Best - Economic Boom: /);
  assert.equal(f.ring, true);
  f = await press("ArrowRight");
  assert.match(f.label, /^Base · Good - High Growth: /);
  const opened = f.value;
  await press("Enter");
  await page.waitForFunction(() => window.location.hash === "#forecast");
  await page.waitForFunction(() => {
    const preset = document.querySelector("#preset-select");
    return preset && preset.value === "Good - High Growth";
  });
  // The keyboard is on the figure the cell opened: the year's total balance
  // in the year table, the cell's own value.
  await page.waitForFunction(() => document.activeElement.classList.contains("year-total"), null, { timeout: 60000 });
  f = await focused();
  assert.equal(f.table, "forecast-years");
  assert.equal(f.rowYear, year);
  assert.match(f.label, new RegExp(`^Total balance at the end of ${year}: `));
  assert.ok(near(f.value, opened, 0.5), `${f.value} against the grid's ${opened}`);
  assert.equal(f.ring, true);
  await screenshot(page, "keyboard-opened-figure");
  assert.deepEqual(problems, []);
});

test("the Forecast heading names the scenario by its options' labels", async () => {
  // Options renamed after they were made keep their stored values.
  const dims = await server.api("POST", "/api/scenario-dimensions?profile_id=1", {
    dimensions: [
      { label: "Housing", options: [{ value: "Mortgage", label: "Own outright" }, { value: "Rent", label: "Rent a flat" }] },
      { label: "Work", options: [{ value: "Switch", label: "Keep the job" }] },
    ],
  });
  assert.equal(dims.success, true, JSON.stringify(dims));
  await visit("forecast", FORECAST_READY);
  const pickers = await page.$$eval("#scenario-pickers select", (ss) => ss.map((s) => s.selectedOptions[0].textContent));
  assert.deepEqual(pickers, ["Own outright", "Keep the job"]);
  assert.match(await page.textContent("#forecast-context"), /^Own outright \+ Keep the job · /);
  await screenshot(page, "forecast-heading-labels");
  assert.deepEqual(problems, []);
});

// ---- by keyboard alone, on the Sample ----

async function openSampleForecast() {
  const sample = (await server.api("GET", "/api/profiles")).profiles.find((p) => p.is_sample).id;
  await server.switchTo(sample);
  await visit("forecast", FORECAST_READY);
}

const ready = () => page.waitForSelector('#page-forecast[data-ready="true"]:not([data-loading])', { timeout: 60000 });

// Moves within the lines table to the line `isLine` and its year `year`.
async function toLineYear(isLine, year, what) {
  let f = await focused();
  if (!isLine(f)) f = await pressUntil("ArrowDown", isLine, what);
  while (f.year > year) f = await press("ArrowLeft");
  if (f.year < year) f = await pressUntil("ArrowRight", (x) => x.year === year, `${what} in ${year}`);
  assert.ok(isLine(f) && f.year === year, JSON.stringify(f));
  return f;
}

test("by keyboard: the year table opens a year and leads to its lines, and a line is changed for a year", async () => {
  await openSampleForecast();
  // Into the year table: one tab stop, the first year's expander, with a ring.
  let f = await pressUntil("Tab", (x) => x.table === "forecast-years", "the year table");
  assert.equal(f.tag, "BUTTON");
  assert.match(f.label, /^Months of \d{4}$/);
  assert.equal(f.ring, true, "the expander shows the focus");
  const firstYear = Number(f.label.slice(-4));
  await press("Enter");
  await page.waitForSelector(`#forecast-years tr.month-row[data-year="${firstYear}"]`);
  f = await focused();
  assert.equal(f.label, `Months of ${firstYear}`, "the focus stays on the expander after the redraw");
  await screenshot(page, "keyboard-year-open");
  await press("Enter");
  assert.equal(await page.locator(`#forecast-years tr.month-row[data-year="${firstYear}"]`).count(), 0);
  // Right to the year's income, Enter: the income lines of that year.
  f = await press("ArrowRight");
  assert.equal(f.tag, "TD");
  assert.match(f.label, new RegExp(`^Income ${firstYear}: `));
  assert.equal(f.ring, true, "the figure shows the focus");
  f = await press("Enter");
  assert.equal(f.table, "forecast-lines");
  assert.equal(f.metric, "Income");
  assert.equal(f.year, firstYear);

  // Down to the salary, right to a year, Enter: the editor, on its amount.
  const year = now + 2;
  const salary = (x) => x.table === "forecast-lines" && x.metric === "Income" && x.child === "seed_income";
  f = await toLineYear(salary, year, "the salary");
  assert.equal(f.ring, true);
  await screenshot(page, "keyboard-lines-cell");
  const before = Number(await page.getAttribute(`#forecast-lines tr.line-row[data-child="seed_income"] td[data-year="${year - 1}"]`, "data-value"));
  f = await press("Enter");
  assert.equal(f.id, "edit-amount");
  // "To year" and every other field of the editor has a name.
  assert.equal(await page.getByRole("spinbutton", { name: "To year" }).count(), 1);
  await page.keyboard.press("Control+A");
  await page.keyboard.type("91000");
  f = await pressUntil("Tab", (x) => x.id === "edit-apply", "Apply", 5);
  assert.equal(f.ring, true);
  await press("Enter");
  await page.waitForSelector("#edit-msg.ok", { timeout: 60000 });
  await ready();
  // The keyboard is on the figure just changed, not on the page.
  await page.waitForFunction(() => document.activeElement.closest("#forecast-lines"));
  f = await focused();
  assert.ok(salary(f) && f.year === year, JSON.stringify(f));
  assert.equal(f.ring, true);
  // From the year on, to the end: 91,000 a year; the year before unchanged.
  const cell = (y) => page.getAttribute(`#forecast-lines tr.line-row[data-child="seed_income"] td[data-year="${y}"]`, "data-value");
  assert.ok(near(await cell(year), 91000, 0.01), await cell(year));
  assert.ok(near(await cell(year + 5), 91000, 0.01), await cell(year + 5));
  assert.ok(near(await cell(year - 1), before, 0.01));
  assert.deepEqual(problems, []);
});

test("by keyboard: a custom line is added and given its values", async () => {
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  let f = await pressUntil("Tab", (x) => x.tag === "SUMMARY" && /Your own lines/i.test(x.text), "the panel of own lines", 400);
  await press("Enter");
  // The form of a new line: its fields have names, not only placeholders.
  assert.equal(await page.getByRole("textbox", { name: "Label of the new line" }).count(), 1);
  assert.equal(await page.getByRole("textbox", { name: "Category of the new line (optional)" }).count(), 1);
  f = await pressUntil("Tab", (x) => x.id === "custom-new-vendor", "the label field", 5);
  await page.keyboard.type("Gym membership");
  f = await press("Tab");
  assert.equal(f.id, "custom-new-category");
  await page.keyboard.type("Health");
  f = await press("Tab");
  assert.equal(f.id, "custom-add");
  await press("Enter");
  await page.waitForSelector("#custom-rows-msg.ok", { timeout: 60000 });
  await ready();

  // The keyboard is on the new line, at next year.
  const year = now + 1;
  const gym = (x) => x.table === "forecast-lines" && /Gym membership/.test(x.row);
  await page.waitForFunction(() => document.activeElement.closest("#forecast-lines"));
  f = await focused();
  assert.ok(gym(f) && f.year === year, JSON.stringify(f));
  f = await press("Enter");
  assert.equal(f.id, "custom-amount");
  await page.keyboard.type("600");
  f = await pressUntil("Tab", (x) => x.id === "custom-compute", "Compute values", 4);
  await press("Enter");
  await page.waitForSelector("#custom-msg.ok", { timeout: 60000 });
  assert.equal(await page.textContent("#custom-msg"), "Values stored for this line.");
  await ready();
  // The keyboard is on the first computed figure.
  await page.waitForFunction(() => document.activeElement.closest("#forecast-lines"));
  f = await focused();
  assert.ok(gym(f) && f.year === year && near(f.value, 600, 0.01), JSON.stringify(f));
  // 600 a year from the year chosen through nine years after it.
  const values = await page.$$eval("#forecast-lines tr.line-row", (rows) => {
    const tr = rows.find((r) => /Gym membership/.test(r.textContent));
    return tr ? [...tr.querySelectorAll("td[data-year]")].map((td) => [Number(td.dataset.year), Number(td.dataset.value)]) : [];
  });
  const by = new Map(values);
  for (let y = year; y <= year + 9; y++) assert.ok(near(by.get(y), 600, 0.01), `${y}: ${by.get(y)}`);
  assert.ok(near(by.get(year - 1) || 0, 0, 0.01));
  assert.ok(near(by.get(year + 10) || 0, 0, 0.01));
  await screenshot(page, "keyboard-custom-line");
  assert.deepEqual(problems, []);
});

test("the Ledger's check boxes, sort headers and rows show the focus and are used by keyboard", async () => {
  await visit("ledger", LEDGER_READY);
  let f = await pressUntil("Tab", (x) => x.label === "Select all shown", "the box that selects every row");
  assert.equal(f.ring, true, "the check box shows the focus");
  f = await press("Tab");
  assert.equal(f.tag, "BUTTON");
  assert.equal(f.ring, true, "the sort header shows the focus");
  await screenshot(page, "keyboard-ledger-sort");
  // In the rows: an arrow picks a row, Shift with an arrow adds the next one,
  // Space clears the current row's box again.
  f = await pressUntil("Tab", (x) => x.cls.includes("vgrid-body"), "the rows", 10);
  assert.equal(f.ring, true, "the rows show the focus");
  // The rows' tab stop has a name, and says which row is current.
  assert.equal(f.label, "Transaction rows");
  const current = () => page.evaluate(() => {
    const id = document.activeElement.getAttribute("aria-activedescendant");
    const row = id ? document.getElementById(id) : null;
    return row ? { key: row.dataset.key, index: Number(row.getAttribute("aria-rowindex")), text: row.textContent } : null;
  });
  assert.equal(await current(), null, "no row is current before an arrow is pressed");
  const selected = () => page.$$eval('.vgrid-row:not([hidden])[aria-selected="true"]', (rs) => rs.map((r) => r.dataset.key));
  await press("ArrowDown");
  const first = await selected();
  assert.equal(first.length, 1);
  const one = await current();
  assert.equal(one.key, first[0]);
  assert.equal(one.index, 2, "the first row after the heading row");
  await press("Shift+ArrowDown");
  const both = await selected();
  assert.equal(both.length, 2);
  assert.ok(both.includes(first[0]));
  const second = await current();
  assert.equal(second.index, 3);
  assert.ok(both.includes(second.key));
  await press(" ");
  assert.deepEqual(await selected(), first);
  // Each row's box is named by its row: its date, description and amount.
  const boxes = await page.$$eval(".vgrid-row:not([hidden])", (rs) =>
    rs.map((r) => [r.querySelector("input[type=checkbox]").getAttribute("aria-label"), [...r.children].slice(1, 3).map((c) => c.textContent).join(" "), r.children[5].textContent])
  );
  assert.ok(boxes.length >= 2);
  for (const [name, dateAndDescription, amount] of boxes) assert.equal(name, `Select ${dateAndDescription} ${amount}`);
  assert.equal(new Set(boxes.map((b) => b[0])).size, boxes.length, "no two boxes share a name");
  assert.deepEqual(problems, []);
});

test("by keyboard: a profile chosen with the arrow keys keeps the focus on the picker", async () => {
  await visit("ledger", LEDGER_READY);
  const ids = await page.$$eval("#profile-select option", (os) => os.map((o) => o.value));
  assert.ok(ids.length >= 2, JSON.stringify(ids));
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  let f = await pressUntil("Tab", (x) => x.id === "profile-select", "the profile picker", 20);
  assert.equal(f.ring, true, "the picker shows the focus");
  const shown = await page.inputValue("#profile-select");
  const key = ids.indexOf(shown) === ids.length - 1 ? "ArrowUp" : "ArrowDown";
  const other = ids[ids.indexOf(shown) + (key === "ArrowDown" ? 1 : -1)];
  await press(key);
  await page.waitForFunction((id) => document.body.dataset.profile === id, other, { timeout: 60000 });
  await page.waitForSelector(LEDGER_READY, { timeout: 60000 });
  f = await focused();
  assert.equal(f.id, "profile-select");
  // And back, from where the keyboard is.
  await press(key === "ArrowDown" ? "ArrowUp" : "ArrowDown");
  await page.waitForFunction((id) => document.body.dataset.profile === id, shown, { timeout: 60000 });
  f = await focused();
  assert.equal(f.id, "profile-select");
  assert.equal(await page.inputValue("#profile-select"), shown);
  assert.deepEqual(problems, []);
});

test("by keyboard: text fields and selects show a focus ring as the buttons do", async () => {
  await visit("ledger", LEDGER_READY);
  const look = (sel) => page.$eval(sel, (el) => {
    const s = getComputedStyle(el);
    return { outline: `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`, shadow: s.boxShadow };
  });
  for (const [sel, label] of [["#txn-search", "Search transactions"], ["#txn-account", "Account"]]) {
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    const unfocused = await look(sel);
    const f = await pressUntil("Tab", (x) => x.label === label, label, 60);
    const ring = await look(sel);
    assert.equal(f.ring, true, label);
    assert.notDeepEqual(ring, unfocused, label);
    // A ring of at least 2 px, as the buttons have.
    assert.match(ring.outline, /^solid [2-9]/, label);
  }
});

// ---- at 1024 × 768 ----

// Whether the last heading of `table` is whole within its scroll box, and
// whether the box's hint that it scrolls sideways shows.
function lastColumn(p, table) {
  return p.$eval(table, (t) => {
    const box = t.closest(".table-wrap").getBoundingClientRect();
    const th = t.querySelector("thead th:last-child").getBoundingClientRect();
    const hint = t.closest(".panel").querySelector(".scroll-hint");
    return { name: t.querySelector("thead th:last-child").textContent, inView: th.left >= box.left && th.right <= box.right + 0.5, hint: !!hint && !hint.hidden && hint.getBoundingClientRect().height > 0 };
  });
}

test("at 1024 × 768 the year table and the scenario grid show their last columns, or say that they scroll", async () => {
  const { page: small, context, problems: seen } = await openPage(browser, { width: 1024, height: 768 });
  await small.goto(`${server.base}/#forecast`);
  await small.waitForSelector(FORECAST_READY, { timeout: 60000 });
  const years = await lastColumn(small, "#forecast-years");
  assert.equal(years.name, "Total balance");
  assert.ok(years.inView || years.hint, JSON.stringify(years));
  assert.equal(years.inView, true, "the year table fits 1024 px");
  await small.locator("#year-table").scrollIntoViewIfNeeded();
  await screenshot(small, "forecast-years-1024");

  await small.goto(`${server.base}/#scenarios`);
  await small.waitForSelector('#page-scenarios[data-ready="true"]', { timeout: 60000 });
  const grid = await lastColumn(small, "#grid");
  assert.equal(grid.name, "Custom");
  assert.ok(grid.inView || grid.hint, JSON.stringify(grid));
  await screenshot(small, "scenarios-grid-1024");
  // A box too narrow for its columns says so, and fades the hidden side.
  await small.setViewportSize({ width: 760, height: 768 });
  await small.waitForFunction(() => {
    const hint = document.querySelector("#page-scenarios .scroll-hint");
    return hint && !hint.hidden && document.querySelector("#page-scenarios .scroll-host").dataset.more === "right";
  });
  await small.setViewportSize({ width: 1024, height: 768 });

  // The Ledger's account names: whole, on two lines if need be, and whole
  // on hover.
  await small.goto(`${server.base}/#ledger`);
  await small.waitForSelector(LEDGER_READY, { timeout: 60000 });
  const accounts = await small.$$eval(".vgrid-row:not([hidden]) .vgrid-cell.account", (cs) => cs.map((c) => ({ text: c.textContent, title: c.title, whole: c.scrollHeight <= c.clientHeight + 1 && c.scrollWidth <= c.clientWidth + 1 })));
  assert.ok(accounts.length > 0);
  for (const a of accounts) {
    assert.equal(a.title, a.text);
    assert.equal(a.whole, true, a.text);
  }
  assert.ok(accounts.some((a) => a.text === "Credit card · American Express"), JSON.stringify(accounts.map((a) => a.text)));
  await small.locator("#txn-search").scrollIntoViewIfNeeded();
  await screenshot(small, "ledger-accounts-1024");
  assert.deepEqual(seen, []);
  await context.close();
});
