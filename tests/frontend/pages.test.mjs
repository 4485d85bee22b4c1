// The pages of the real program in Chromium: every tab of the Sample profile,
// figures against the server's own answers, the ledger marks, the scenario
// picker, the Sample banner and reset, a statement upload whose description
// is markup, the dimension editor's refusals, and the scenario grid's year
// field and legend.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, launchBrowser, openPage, screenshot, pathPoints, near } from "./support.mjs";

let server;
let browser;
let sampleId;
let page;
let problems;

const TABS = ["ledger", "upload", "forecast", "scenarios", "banks"];

async function showTab(name) {
  await page.click(`.tab[data-tab="${name}"]`);
  await page.waitForSelector(`#page-${name}[data-ready="true"]`, { timeout: 30000 });
}

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  const profiles = await server.api("GET", "/api/profiles");
  sampleId = profiles.profiles.find((p) => p.is_sample).id;
  await server.api("POST", "/api/active-profile", { profile_id: sampleId });
  ({ page, problems } = await openPage(browser));
  await page.goto(`${server.base}/#ledger`);
  await page.waitForSelector('#page-ledger[data-ready="true"]', { timeout: 30000 });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test("every tab of the Sample loads with no page error and no failed request", async () => {
  assert.equal(await page.inputValue("#profile-select"), String(sampleId));
  assert.equal(await page.isVisible("#sample-banner"), true);
  for (const name of TABS) {
    await showTab(name);
    assert.equal(await page.isVisible(`#page-${name}`), true, name);
    await page.mouse.move(10, 10);
    await screenshot(page, `tab-${name}`);
  }
  assert.deepEqual(problems, []);
});

test("a first visit straight to any tab draws it", async () => {
  for (const name of TABS) {
    const { page: p, context, problems: seen } = await openPage(browser);
    await p.goto(`${server.base}/#${name}`);
    await p.waitForSelector(`#page-${name}[data-ready="true"]`, { timeout: 30000 });
    if (name === "ledger" || name === "forecast") assert.ok((await p.locator(`#page-${name} svg path[data-series="total"]`).count()) === 1, name);
    assert.deepEqual(seen, [], name);
    await context.close();
  }
});

test("the ledger's cards equal sums of /api/data and each chart path has a point per entry", async () => {
  await showTab("ledger");
  const data = await server.api("GET", `/api/data?profile_id=${sampleId}`);
  const days = data.total_balance_by_day.data;
  const last = days[days.length - 1];
  const card = async (id) => Number(await page.getAttribute(`.card[data-card="${id}"]`, "data-value"));
  assert.ok(near(await card("total"), data.total_balance_by_day.latest_total_balance, 0.005));
  assert.ok(near(await card("checking"), last.checking_balance, 0.005));
  assert.ok(near(await card("credit"), last.credit_card_balance, 0.005));
  assert.ok(near(await card("investment"), last.investment_balance, 0.005));
  const month = [last.day, data.income_by_day.data.at(-1).day, data.expenses_by_day.data.at(-1).day].sort().pop().slice(0, 7);
  const sum = (list, key) => list.filter((r) => r.day.startsWith(month)).reduce((s, r) => s + r[key], 0);
  assert.ok(near(await card("income"), sum(data.income_by_day.data, "income"), 0.005));
  assert.ok(near(await card("spending"), sum(data.expenses_by_day.data, "expenses"), 0.005));
  // The shown figure is the card's value.
  const shown = (await page.textContent('.card[data-card="total"] .figure')).replace(/[^\d.]/g, "");
  assert.equal(Number(shown).toFixed(2), data.total_balance_by_day.latest_total_balance.toFixed(2));

  for (const series of ["total", "checking", "investment", "credit"]) {
    const d = await page.getAttribute(`#balance-chart path[data-series="${series}"]`, "d");
    assert.equal(pathPoints(d), days.length, series);
  }
  const months = new Set([...data.income_by_day.data, ...data.expenses_by_day.data].map((r) => r.day.slice(0, 7)));
  const bars = await page.locator("#cashflow-chart g.bars-income rect").count();
  assert.equal(bars, Math.min(24, months.size));

  // The read-out names the date and the amounts under the pointer.
  const box = await page.locator("#balance-chart .hover-overlay").boundingBox();
  await page.mouse.move(box.x + box.width * 0.7, box.y + box.height / 2);
  const title = await page.textContent("#balance-chart .chart-tip-title");
  const monthNames = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
  const [, mon, dd, yyyy] = /^(\w{3}) (\d+), (\d{4})$/.exec(title);
  const day = `${yyyy}-${String(monthNames.indexOf(mon) + 1).padStart(2, "0")}-${dd.padStart(2, "0")}`;
  const hovered = days.find((r) => r.day === day);
  assert.ok(hovered, title);
  const tip = await page.textContent("#balance-chart .chart-tip");
  const text = (n) => (n < 0 ? "\u2212$" : "$") + Math.abs(n).toLocaleString("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  for (const key of ["total_balance", "checking_balance", "investment_balance", "credit_card_balance"]) assert.ok(tip.includes(text(hovered[key])), `${key} in ${tip}`);
});

test("the forecast's year table equals sums of /api/forecast and the breakdown path has a point per month", async () => {
  const answer = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/forecast");
  await page.goto(`${server.base}/#forecast`);
  await page.reload();
  const response = await answer;
  const f = await response.json();
  // The page reads the forecast to the plan's year, when one is saved.
  const endYear = new URL(response.url()).searchParams.get("end_year");
  await page.waitForSelector('#page-forecast[data-ready="true"]:not([data-loading])');
  const sums = new Map();
  const add = (day, metric, amount) => {
    const y = day.slice(0, 4);
    if (!sums.has(y)) sums.set(y, { Income: 0, Expenses: 0, "Investments Net Income": 0 });
    sums.get(y)[metric] += amount;
  };
  for (const r of f.forecast_by_day.data) if (r.type in { Income: 1, Expenses: 1, "Investments Net Income": 1 }) add(r.day, r.type, r.amount);
  const metricOf = new Map(f.forecast_custom_rows.data.map((c) => [c.id, c.metric]));
  for (const v of f.forecast_custom_row_values_by_day.data) add(v.day, metricOf.get(v.row_id), v.amount);
  assert.ok(sums.size > 10);
  const cells = await page.$$eval("#forecast-years tr.year-row", (rows) =>
    rows.map((tr) => ({ year: tr.dataset.year, ...Object.fromEntries([...tr.querySelectorAll("td[data-col]")].map((td) => [td.dataset.col, Number(td.dataset.value)])) }))
  );
  assert.equal(cells.length, sums.size);
  const breakdown = f.forecast_by_day.balance_breakdown_by_day.filter((b) => !endYear || b.day <= `${endYear}-12-31`);
  for (const c of cells) {
    const s = sums.get(c.year);
    for (const m of ["Income", "Expenses", "Investments Net Income"]) assert.ok(near(c[m], s[m], 0.01), `${c.year} ${m}`);
    const yearEnd = breakdown.filter((b) => b.day.startsWith(c.year)).at(-1);
    assert.ok(near(c.total_balance, yearEnd.total_balance, 0.01), c.year);
  }
  const d = await page.getAttribute('#breakdown-chart path[data-series="total"]', "d");
  assert.equal(pathPoints(d), breakdown.length);
  assert.deepEqual(problems, []);
});

test("a scenario picker change reads /api/forecast again with the new selection", async () => {
  const picker = page.locator("#scenario-pickers select").first();
  const key = await picker.getAttribute("data-dim");
  const options = await picker.locator("option").evaluateAll((os) => os.map((o) => o.value));
  const next = options.find((o) => o !== options[0]);
  const read = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/forecast");
  await picker.selectOption(next);
  const url = new URL((await read).url());
  assert.equal(JSON.parse(url.searchParams.get("scenario_selection"))[key], next);
  await page.waitForSelector('#page-forecast[data-ready="true"]:not([data-loading])');
  assert.match(await page.textContent("#forecast-context"), new RegExp(next.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")));
  await picker.selectOption(options[0]);
  await page.waitForSelector('#page-forecast[data-ready="true"]:not([data-loading])');
});

test("marking a transfer reaches the next /api/data, and amortise abc shows the server's refusal", async () => {
  await showTab("ledger");
  await page.fill("#txn-search", "");
  await page.selectOption("#txn-account", "checking_account");
  const row = page.locator(".vgrid-row:not([hidden])").first();
  const rowId = await row.getAttribute("data-key");
  await row.click();
  const mark = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/mark-transfer");
  await page.click("#mark-transfer");
  assert.equal((await mark).status(), 200);
  await page.waitForSelector("#inspector-msg.ok");
  const data = await server.api("GET", `/api/data?profile_id=${sampleId}`);
  const marked = data.transactions.data.find((r) => r.row_id === rowId);
  assert.equal(Number(marked.transfer_flag), 1);
  assert.match(await row.textContent(), /Transfer/);

  await row.click();
  await page.fill("#amortize-months", "abc");
  await page.click("#amortize-apply");
  await page.waitForSelector("#inspector-msg.error");
  assert.equal(await page.textContent("#inspector-msg"), "Enter the months as a whole number from 1 to 360, or No to stop amortising.");
  await page.selectOption("#txn-account", "");
});

test("a category change shows in the details at once and in the grid after a reload", async () => {
  await showTab("ledger");
  await page.selectOption("#txn-account", "credit_card");
  const row = page.locator(".vgrid-row:not([hidden])").first();
  const rowId = await row.getAttribute("data-key");
  const description = await row.locator(".vgrid-cell").nth(2).textContent();
  await row.click();
  // The vendor (a key cut from the descriptions) is named with a
  // description of its rows: this row's.
  const vendor = await page.textContent("#page-ledger .inspector label.check");
  assert.ok(vendor.startsWith("Every expense row of vendor \u201c") && vendor.endsWith(`, such as \u201c${description}\u201d`), vendor);
  await page.selectOption("#reassign-category", "\u0000new");
  // The new category's field has a name of its own, not a placeholder only.
  const named = page.getByRole("textbox", { name: "New category name" });
  assert.equal(await named.count(), 1);
  assert.ok(await named.evaluate((el) => el === document.activeElement));
  await named.fill("Streaming");
  // The Sample banner reads its status again after an edit: the reload
  // below waits for that read rather than cutting it off.
  const banner = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/sample-profile/status");
  await page.click("#reassign-apply");
  await page.waitForSelector("#inspector-msg.ok");
  await banner;
  assert.match(await page.textContent("#inspector-msg"), /moved to Streaming/);
  assert.match(await page.textContent("#page-ledger .inspector"), /Streaming · Expenses/);

  // The next /api/data carries the new category: the grid keeps it after a reload.
  await page.reload();
  await page.waitForSelector('#page-ledger[data-ready="true"]', { timeout: 30000 });
  const again = page.locator(`.vgrid-row[data-key="${rowId}"]`);
  await page.fill("#txn-search", "");
  assert.match(await again.textContent(), /Streaming/);
  // Institution keys read as words.
  const amex = page.locator(".vgrid-row:not([hidden])", { hasText: "American" }).first();
  assert.match(await amex.textContent(), /Credit card · American Express/);
  await page.selectOption("#txn-account", "");
});

// In a window 1024 pixels wide the details go under the grid: a row click
// brings them into view.
test("at 1024 px the details a row click opens are brought into view", async () => {
  await showTab("ledger");
  await page.setViewportSize({ width: 1024, height: 768 });
  await page.evaluate(() => window.scrollTo(0, 0));
  const grid = await page.locator(".vgrid").boundingBox();
  const row = page.locator(".vgrid-row:not([hidden])").nth(2);
  await row.scrollIntoViewIfNeeded();
  const description = await row.locator(".vgrid-cell").nth(2).textContent();
  await row.click();
  await page.waitForFunction((d) => document.querySelector("#inspector .ins-title")?.textContent === d, description);
  const seen = await page.evaluate(() => {
    const r = document.querySelector("#inspector").getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, height: window.innerHeight };
  });
  // (Within a pixel: the layout's fractions of a pixel.)
  assert.ok(seen.top >= 0 && seen.bottom <= seen.height + 1, `the details lie at ${seen.top}–${seen.bottom} of ${seen.height} (the grid at ${grid.y})`);
  await screenshot(page, "ledger-1024-details");
  await page.setViewportSize({ width: 1440, height: 1000 });
});

test("an edited Sample shows the banner as modified, and Reset brings it back as shipped", async () => {
  await page.waitForSelector('#sample-banner[data-modified="true"]');
  assert.match(await page.textContent("#sample-banner"), /Transactions: edited/);
  await page.click("#reset-sample");
  await page.waitForSelector('#sample-banner[data-modified="false"]', { timeout: 60000 });
  assert.match(await page.textContent("#sample-banner"), /Transactions: as shipped/);
  const status = await server.api("GET", "/api/sample-profile/status");
  assert.equal(status.modified, false);
  await page.waitForSelector('#page-ledger[data-ready="true"]');
  const problemsNow = problems.filter((p) => !p.startsWith("answer 400"));
  assert.deepEqual(problemsNow, []);
});

test("a statement whose description is markup shows that text in the grid", async () => {
  // Switch to the Personal profile with the switcher.
  const personal = (await server.api("GET", "/api/profiles")).profiles.find((p) => !p.is_sample).id;
  await page.selectOption("#profile-select", String(personal));
  await page.waitForFunction((id) => document.body.dataset.profile === String(id), personal);
  assert.equal(await page.isVisible("#sample-banner"), false);
  await showTab("upload");
  const markup = "<img src=x onerror=alert(1)>";
  const csv = `Details,Posting Date,Description,Amount,Type,Balance\nDEBIT,12/01/2026,${markup},-12.34,ACH_DEBIT,987.66\nCREDIT,11/30/2026,PAYROLL,1000.00,ACH_CREDIT,1000.00\n`;
  await page.setInputFiles("#upload-input", { name: "checking.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
  await page.waitForSelector(".upload-card");
  assert.equal(await page.inputValue(".upload-institution"), "Chase");
  assert.equal(await page.inputValue(".upload-type"), "checking_account");
  assert.equal(await page.inputValue('select[data-field="date_field"]'), "Posting Date");
  assert.ok((await page.textContent("table.preview")).includes(markup));
  await screenshot(page, "upload-preview");
  const upload = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/upload-transactions");
  const finalize = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/upload-transactions/finalize");
  await page.click("#upload-all");
  const sent = await upload;
  assert.equal(new URL(sent.url()).searchParams.get("profile_id"), String(personal));
  // Deferred: the upload answers no refresh lines; the finalize does the refresh once.
  const uploaded = await sent.json();
  assert.equal(uploaded.count, 2);
  assert.deepEqual(uploaded.refresh, []);
  await finalize;
  await page.waitForFunction(() => /^Done: 1 uploaded/.test(document.querySelector("#upload-result").textContent));
  await showTab("ledger");
  await page.waitForFunction(() => document.querySelectorAll(".vgrid-row:not([hidden])").length >= 2);
  await page.fill("#txn-search", "onerror");
  await page.waitForFunction(() => document.querySelectorAll(".vgrid-row:not([hidden])").length === 1);
  const cell = page.locator(".vgrid-row:not([hidden]) .vgrid-cell").nth(2);
  assert.equal(await cell.textContent(), markup);
  assert.equal(await page.locator("img").count(), 0);
  assert.equal(problems.filter((p) => p.startsWith("dialog")).length, 0);
  await screenshot(page, "ledger-personal-upload");
});

test("the dimension editor shows the server's refusal as text", async () => {
  await showTab("forecast");
  await page.click("#open-dimensions");
  for (const label of ["Housing", "housing"]) {
    await page.click("#dimension-add");
    await page.locator(".dim-label").last().fill(label);
    const opt = page.locator(".dim-option.new").last();
    await opt.fill("Rent");
    await opt.press("Enter");
  }
  const saved = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/scenario-dimensions" && r.request().method() === "POST");
  await page.click("#dimensions-save");
  assert.equal((await saved).status(), 400);
  await page.waitForSelector("#dimensions-msg.error");
  assert.equal(await page.textContent("#dimensions-msg"), "Duplicate scenario name: housing");
});

test("Compute missing posts one compute, polls while running and stops when the worker is done", async () => {
  const { page: p, context } = await openPage(browser);
  const presets = ["Best - Economic Boom", "Good - High Growth", "Base - Stable", "Bad - Recession", "Worst - Economic Collapse", "Custom"];
  const nulls = Object.fromEntries(presets.map((x) => [x, null]));
  const falses = Object.fromEntries(presets.map((x) => [x, false]));
  const idle = { current: "", done: 0, error: "", paused: false, pending: 0, running: false, total: 0 };
  const calls = { read: 0, compute: 0, progress: 0 };
  const progressAnswers = [
    { ...idle, running: true, total: 12, done: 3, pending: 9, current: "Base / Custom" },
    { ...idle, running: true, total: 12, done: 7, pending: 5 },
    { ...idle, running: false, total: 12, done: 12, error: "cell failed: no rules" },
  ];
  const json = (route, body) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
  await context.route(
    (url) => url.pathname.startsWith("/api/forecast/scenario-analysis"),
    (route) => {
      const path = new URL(route.request().url()).pathname;
      if (path === "/api/forecast/scenario-analysis") {
        calls.read++;
        return json(route, {
          success: true, forecast_version: "", dimensions: [], preset_scenarios: presets, end_year: 2070, metric: "balance",
          rows: [
            { scenario_key: "a=1", selection: { a: "1" }, label: "One", values: nulls, exact: falses },
            { scenario_key: "a=2", selection: { a: "2" }, label: "Two", values: nulls, exact: falses },
          ],
          missing: 12, stale: 0, progress: calls.compute ? progressAnswers.at(-1) : idle,
        });
      }
      if (path === "/api/forecast/scenario-analysis/compute") {
        calls.compute++;
        return json(route, { success: true, queued: 12, end_year: 2070, progress: { ...idle, running: true, total: 12, pending: 12 } });
      }
      calls.progress++;
      return json(route, { success: true, progress: progressAnswers[Math.min(calls.progress - 1, progressAnswers.length - 1)] });
    }
  );
  await p.goto(`${server.base}/#scenarios`);
  await p.waitForSelector('#page-scenarios[data-ready="true"]');
  assert.equal(await p.locator('#grid td[data-state="missing"]').count(), 12);
  assert.equal(await p.textContent('#grid td[data-state="missing"] >> nth=0'), "—");
  await p.click("#compute-missing");
  await p.waitForSelector('#page-scenarios[data-polling="true"]');
  await p.waitForSelector('#page-scenarios[data-polling="false"]', { timeout: 15000 });
  const polled = calls.progress;
  assert.equal(polled, 3);
  const reads = calls.read;
  await p.waitForTimeout(2500);
  assert.equal(calls.progress, polled, "no polling after the worker stopped");
  assert.equal(calls.read, reads, "no grid reads after the worker stopped");
  assert.equal(calls.compute, 1);
  assert.match(await p.textContent("#grid-error"), /cell failed: no rules/);
  assert.equal(await p.locator('#grid td[data-state="missing"]').count(), 12);
  await context.close();
});

test("the Scenarios year stays within the forecast's years, and the out-of-date legend shows only while a cell is", async () => {
  await server.api("POST", "/api/active-profile", { profile_id: sampleId });
  const { page: p, context } = await openPage(browser);
  const params = (await server.api("GET", `/api/forecast/ui-parameters?profile_id=${sampleId}`)).parameters;
  const now = new Date().getFullYear();
  const last = Number.isInteger(params.plan_end_year) && params.plan_end_year > now ? params.plan_end_year : now + 50;
  const presets = ["Best - Economic Boom", "Good - High Growth", "Base - Stable", "Bad - Recession", "Worst - Economic Collapse", "Custom"];
  const asked = [];
  let recomputing = false;  // the grid's Custom value was computed before a recompute
  await context.route(
    (url) => url.pathname === "/api/forecast/scenario-analysis",
    (route) => {
      const y = JSON.parse(route.request().postData() || "{}").end_year;
      asked.push(y);
      const values = Object.fromEntries(presets.map((x) => [x, x === "Custom" ? 250000 : null]));
      const exact = Object.fromEntries(presets.map((x) => [x, x === "Custom" && !recomputing]));
      const years = Object.fromEntries(presets.map((x) => [x, x === "Custom" ? y : null]));
      const idle = { current: "", done: 0, error: "", paused: false, pending: 0, running: false, total: 0 };
      return route.fulfill({
        status: 200,
        contentType: "application/json",
        body: JSON.stringify({
          success: true, forecast_version: "", dimensions: [], preset_scenarios: presets, end_year: y, metric: "balance",
          rows: [{ scenario_key: "", selection: {}, label: "Base", values, exact, years }],
          missing: 5, stale: recomputing ? 1 : 0, progress: idle,
        }),
      });
    }
  );
  await p.goto(`${server.base}/#scenarios`);
  await p.waitForSelector('#page-scenarios[data-ready="true"]');
  assert.equal(await p.getAttribute("#grid-end-year", "min"), String(now));
  assert.equal(await p.getAttribute("#grid-end-year", "max"), String(last));
  assert.equal(await p.inputValue("#grid-end-year"), String(last));
  assert.equal(asked.at(-1), last);
  assert.equal(await p.isHidden("#grid-stale-legend"), true, "no cell is out of date");

  // A year before the forecast is taken to its first, one past it to its last.
  const setYear = async (y) => {
    const reads = asked.length;
    await p.fill("#grid-end-year", String(y));
    await p.press("#grid-end-year", "Enter");
    for (let i = 0; i < 200 && asked.length === reads; i++) await p.waitForTimeout(50);
    assert.ok(asked.length > reads, `the grid was read again for ${y}`);
    await p.waitForFunction((want) => document.querySelector("#grid-title").textContent.includes(String(want)), asked.at(-1));
  };
  await setYear(1999);
  assert.equal(await p.inputValue("#grid-end-year"), String(now));
  assert.equal(asked.at(-1), now);
  await setYear(now + 500);
  assert.equal(await p.inputValue("#grid-end-year"), String(last));
  assert.equal(asked.at(-1), last);

  // While a value is out of date, the legend says what its mark means.
  recomputing = true;
  await setYear(now + 1);
  assert.equal(asked.at(-1), now + 1);
  await p.waitForSelector('#grid td[data-state="stale"]');
  assert.equal(await p.isVisible("#grid-stale-legend"), true);
  assert.equal((await p.textContent("#grid-stale-legend")).trim(), "≈ out of date, being recomputed");
  await screenshot(p, "scenarios-year-bounds-stale-legend");
  recomputing = false;
  await setYear(now + 2);
  await p.waitForSelector('#grid td[data-state="exact"]');
  assert.equal(await p.isHidden("#grid-stale-legend"), true);
  await context.close();
});
