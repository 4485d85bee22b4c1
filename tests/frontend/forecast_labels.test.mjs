// What the Forecast, Ledger and Scenarios pages say a figure is: the balance
// chart at a scale of tens of millions, the editor's rate and the scenarios
// an edit reaches, "Today's money", the trade badge and the grid's labels.
//
// The household, last year: each month salary 5,000 on the 1st and rent
// 2,000 on the 3rd, with inflation saved at 3 % and two scenario dimensions.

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
const ready = () => page.waitForSelector('#page-forecast[data-ready="true"]:not([data-loading])', { timeout: 60000 });

before(async () => {
  server = await startServer({ env: clockAtNoon() });
  browser = await launchBrowser();
  household = (await server.api("POST", "/api/profiles", { name: "Renting household" })).profile.id;
  await uploadPlainStatement(server, household, monthlyStatement(now - 1, [[1, "ACME PAYROLL", 5000], [3, "LANDLORD RENT", -2000]]), "Credit Union");
  const saved = await server.api("POST", "/api/forecast/ui-parameters", { profile_id: household, inflation_pct: 3 });
  assert.equal(saved.success, true, JSON.stringify(saved));
  const dims = await server.api("POST", `/api/scenario-dimensions?profile_id=${household}`, {
    dimensions: [
      { label: "Housing", options: [{ value: "Rent", label: "Rent a flat" }, { value: "Own", label: "Buy a house" }] },
      { label: "Outlook", options: [{ value: "Base", label: "Base" }, { value: "Worst", label: "Worst" }] },
    ],
  });
  assert.equal(dims.success, true, JSON.stringify(dims));
  await server.switchTo(household);
  ({ page, problems } = await openPage(browser, { acceptDialogs: true }));
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

// The vertical extent of a d3 line path ("M0,12.5L3.1,14...") in pixels.
function yRange(d) {
  const ys = [...String(d).matchAll(/[ML]\s*(-?[\d.]+(?:e-?\d+)?)[ ,](-?[\d.]+(?:e-?\d+)?)/g)].map((m) => Number(m[2]));
  return Math.max(...ys) - Math.min(...ys);
}

// Each line's range over the height of the plot it is drawn in.
async function lineShares(chart = "#breakdown-chart") {
  return page.$$eval(`${chart} path.series-line`, (paths) =>
    paths.map((p) => ({ key: p.dataset.series, d: p.getAttribute("d"), height: Number(p.closest("g").querySelector(".hover-overlay").getAttribute("height")) }))
  ).then((rows) => Object.fromEntries(rows.map((r) => [r.key, yRange(r.d) / r.height])));
}

test("at a $25M scale every balance line keeps its movement readable, and the chart says which scale it shows", async () => {
  // A forecast answer whose total reaches 25 million while checking swings
  // between 5,000 and 20,000 and the card between −500 and −6,000: on one
  // scale both would be under a thousandth of the plot's height.
  const months = [];
  for (let y = 2031; y <= 2080; y++) for (let m = 1; m <= 12; m++) months.push(`${y}-${String(m).padStart(2, "0")}-01`);
  const breakdown = months.map((day, i) => {
    const checking = 12500 + 7500 * Math.sin(i / 6);
    const card = -3250 + 2750 * Math.cos(i / 9);
    const total = 25e6 * (i / (months.length - 1)) ** 3 + 20000;
    return { day, checking_balance: checking, credit_card_balance: card, investment_balance: total - checking - card, total_balance: total };
  });
  const answer = {
    success: true,
    forecast_by_day: { data: [], balance_breakdown_by_day: breakdown, start_day: "2031-01-01", end_day: months.at(-1), end_year: 2080, scaled_years: [], checking_balance_from_rows: [] },
    forecast_custom_rows: { data: [] },
    forecast_custom_row_values_by_day: { data: [] },
  };
  await page.route(/\/api\/forecast\?/, (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) }));
  try {
    await page.goto(`${server.base}/#forecast`);
    await ready();
    // Chosen by itself: each balance on its own scale, and why.
    assert.equal(await page.textContent("#breakdown-scale"), "Each balance on its own scale (on one scale Checking and Credit cards would lie flat): read each from its own axis.");
    let shares = await lineShares();
    assert.deepEqual(Object.keys(shares).sort(), ["checking", "credit", "investment", "total"]);
    for (const [key, share] of Object.entries(shares)) assert.ok(share >= 0.2, `${key}: ${share}`);
    // The axis of the checking chart reads in thousands, not millions.
    assert.match(await page.textContent('#breakdown-chart .chart-cell[data-series="checking"] .axis-y'), /\$20k/);
    await screenshot(page, "forecast-chart-own-scales");

    // One scale, as the person chooses it: it says which lines it flattens.
    await page.click('#breakdown-scales button[data-scale="shared"]');
    assert.equal(await page.textContent("#breakdown-scale"), "One scale for every balance: Checking and Credit cards are too small on it to show their movement.");
    shares = await lineShares();
    assert.ok(shares.checking < 0.01 && shares.credit < 0.01 && shares.total > 0.5, JSON.stringify(shares));
    assert.equal(await page.getAttribute('#breakdown-scales button[data-scale="shared"]', "aria-pressed"), "true");

    // Own scales, chosen: kept after a reload.
    await page.click('#breakdown-scales button[data-scale="own"]');
    await page.reload();
    await ready();
    assert.equal(await page.textContent("#breakdown-scale"), "Each balance on its own scale: read each from its own axis.");
    for (const [key, share] of Object.entries(await lineShares())) assert.ok(share >= 0.2, `${key}: ${share}`);
    // Today's money is named by the forecast's first day as the server gives it.
    assert.equal(await page.textContent("#money-year"), "at 1 January 2031 prices");
  } finally {
    await page.unroute(/\/api\/forecast\?/);
    await page.reload();
  }
  assert.deepEqual(problems, []);
});

test("the editor says a rate grows a line above inflation, and that an edit reaches every scenario; the forecast does as it says", async () => {
  await page.goto(`${server.base}/#forecast`);
  await ready();
  const salary = '#forecast-lines tr.line-row[data-metric="Income"][data-category="Salary"]';
  await page.click(`${salary} td[data-year="${now + 1}"]`);
  await page.waitForSelector("#line-editor");
  assert.equal(await page.textContent("#edit-scope"), "This change applies to every scenario and market preset, not only to “Rent a flat + Base”: the forecast's lines are the same in all of them.");
  await page.selectOption("#edit-mode", "growth");
  assert.equal(await page.textContent("#edit-unit"), "% a year above inflation");
  assert.equal(await page.textContent("#edit-rate-note"), "The line grows each year by this rate plus that year's inflation in future money; in today's money, by this rate alone.");
  // Investment income's rate is read as typed, inflation included.
  await page.selectOption("#edit-metric", "Investments Net Income");
  assert.equal(await page.textContent("#edit-unit"), "% a year, inflation included");
  assert.equal(await page.textContent("#edit-rate-note"), "The line grows by this rate each year in future money; in today's money, by this rate less that year's inflation.");
  await page.selectOption("#edit-metric", "Income");
  await page.locator("#line-editor").screenshot({ path: path.join(SCREENSHOT_DIR, "forecast-editor-rate.png") });

  // 3.5 % above 3 % inflation: 6.5 % a year from next year on.
  await page.fill("#edit-amount", "3.5");
  await page.click("#edit-apply");
  await page.waitForSelector("#edit-msg.ok");
  await ready();
  const value = async (y) => Number(await page.getAttribute(`${salary} td[data-year="${y}"]`, "data-value"));
  const future = [await value(now), await value(now + 1), await value(now + 2)];
  assert.ok(future[0] > 50000, `salary ${now}: ${future[0]}`);
  assert.ok(near(future[1] / future[0], 1.065, 1e-9) && near(future[2] / future[1], 1.065, 1e-9), JSON.stringify(future));

  // In today's money the same rule grows the line by the 3.5 % typed.
  await page.check("#inflation-adjusted");
  await ready();
  const today = [await value(now), await value(now + 1), await value(now + 2)];
  assert.ok(near(today[1] / today[0], 1.035, 1e-9) && near(today[2] / today[1], 1.035, 1e-9), JSON.stringify(today));
  assert.equal(await page.textContent("#money-year"), `at 1 January ${now} prices`);
  assert.equal(
    await page.textContent("#money-note"),
    `Today's money takes each year's inflation out of its growth: income and costs grow only by their rate above inflation, investments earn their return less that year's inflation, and an amount set for a year stays as set. The figures are at 1 January ${now} prices; they are near the future figures divided by the inflation since then, not equal to them, and the gap grows over the decades.`
  );
  await page.locator("#page-forecast .controls").screenshot({ path: path.join(SCREENSHOT_DIR, "forecast-todays-money.png") });
  await page.uncheck("#inflation-adjusted");
  await ready();
  assert.equal(await page.textContent("#money-note"), `Future money: each year's figures in that year's own money, inflation included. Tick Today's money for them at 1 January ${now} prices.`);

  // The edit made under "Rent a flat + Base" holds under "Buy a house + Worst" too.
  const other = await server.api(
    "GET",
    `/api/forecast?profile_id=${household}&preset_scenario=Custom&inflation_adjusted=0&inflation_pct=3&scenario_selection=${encodeURIComponent(JSON.stringify({ housing: "Own", outlook: "Worst" }))}`
  );
  const salaryOf = (y) => other.forecast_by_day.data.filter((r) => r.type === "Income" && r.category === "Salary" && String(r.day).startsWith(`${y}-`)).reduce((s, r) => s + r.amount, 0);
  assert.ok(near(salaryOf(now + 2), future[2], 0.01), `${salaryOf(now + 2)} against ${future[2]}`);
  assert.deepEqual(problems, []);
});

test("the Settings name the prices the toggle names, and the rules read as their lines grow, by name and without ids, last year read from its whole months", async () => {
  await page.goto(`${server.base}/#forecast`);
  await ready();
  await page.click("#open-settings");
  // One day for both: the forecast's first.
  assert.equal(await page.textContent("#set-today-label"), `in today's money at 1 January ${now} prices`);
  assert.equal(await page.textContent("#money-year"), `at 1 January ${now} prices`);
  await page.locator("#settings-panel").screenshot({ path: path.join(SCREENSHOT_DIR, "forecast-settings-prices.png") });
  await page.click("#open-settings");

  const rules = async () => {
    await page.waitForSelector("#rules tbody tr[data-rule]");
    return page.$$eval("#rules tbody tr[data-rule]", (rows) => rows.map((tr) => [tr.children[0].textContent, tr.children[1].textContent, tr.querySelector("td.rule-how").textContent]));
  };
  const salary = (y) => page.getAttribute(`#forecast-lines tr.line-row[data-metric="Income"][data-category="Salary"] td[data-year="${y}"]`, "data-value").then(Number);
  const costs = (y) => page.getAttribute(`#forecast-lines tr.line-row[data-metric="Expenses"][data-category="Other"] td[data-year="${y}"]`, "data-value").then(Number);
  await page.click("#rules-panel summary");
  // Last year's statements run from 1 January to the rent of 3 December,
  // shorter than a year: the months they cover whole, January to November,
  // stand in for it, 11 × 5,000 of salary and 11 × 2,000 of rent, × 12 / 11
  // = 60,000 and 24,000 for the year (their 337 days scaled to 365 would
  // read 64,985.16 and 25,994.07). In future money, at the 3 % inflation
  // saved, they grow by 3 % into this year (61,800 and 24,720), and the
  // salary from next year on by the 3.5 % of the edit plus inflation.
  const salaryLastYear = (11 * 5000 * 12) / 11;
  const rentLastYear = (11 * 2000 * 12) / 11;
  assert.deepEqual(await rules(), [
    ["Income › Salary", "this year – end", "actual income of the year before, grown 3% a year with inflation"],
    ["Income › Salary", `${now + 1} – end`, "forecast income · Salary of the year before, grown 3.5% a year plus inflation: 6.5% a year"],
    ["Expenses › Other", "this year – end", "actual expenses of the year before, grown 3% a year with inflation"],
    ["Investment income › Stocks", "this year – end", "7% a year on 60% of the investments at the end of the year before"],
    ["Investment income › Bonds", "this year – end", "4% a year on 40% of the investments at the end of the year before"],
  ]);
  assert.ok(near(await salary(now), salaryLastYear * 1.03, 0.01), String(await salary(now)));
  assert.ok(near(await costs(now), rentLastYear * 1.03, 0.01), String(await costs(now)));
  assert.ok(near((await salary(now + 1)) / (await salary(now)), 1.065, 1e-9));
  assert.doesNotMatch(await page.textContent("#rules"), /seed_|param_|setup_override/);
  await page.locator("#rules-panel").screenshot({ path: path.join(SCREENSHOT_DIR, "forecast-rules-named.png") });

  // In today's money the salary of last year is held level, the edit grows
  // it by its 3.5 % alone, and the investments earn their return less the
  // inflation.
  await page.check("#inflation-adjusted");
  await ready();
  assert.deepEqual(await rules(), [
    ["Income › Salary", "this year – end", "actual income of the year before, held level"],
    ["Income › Salary", `${now + 1} – end`, "forecast income · Salary of the year before, grown 3.5% a year"],
    ["Expenses › Other", "this year – end", "actual expenses of the year before, held level"],
    ["Investment income › Stocks", "this year – end", "7% a year less inflation on 60% of the investments at the end of the year before: 4% a year"],
    ["Investment income › Bonds", "this year – end", "4% a year less inflation on 40% of the investments at the end of the year before: 1% a year"],
  ]);
  assert.ok(near(await salary(now), salaryLastYear, 0.01), String(await salary(now)));
  assert.ok(near(await costs(now), rentLastYear, 0.01), String(await costs(now)));
  assert.ok(near((await salary(now + 1)) / (await salary(now)), 1.035, 1e-9));
  await page.uncheck("#inflation-adjusted");
  await ready();
  assert.deepEqual(problems, []);
});

test("the Settings' inflation is the Custom preset's rate, and the preset chosen there says the rate it brings instead", async () => {
  await page.goto(`${server.base}/#forecast`);
  await ready();
  // The page shows Bad - Recession, whose rates it has loaded already.
  await page.selectOption("#preset-select", "Bad - Recession");
  await ready();
  await page.click("#open-settings");
  const note = () => page.textContent("#set-inflation-note");
  // The saved preset is Custom: the 3 % saved is the rate in force.
  assert.equal(await page.inputValue("#set-preset"), "Custom");
  assert.equal(await page.inputValue("#set-inflation"), "3");
  assert.equal(await note(), "The Custom preset's rate, in force every year.");
  // Each preset's own inflation from the shipped table over the forecast's
  // years, this year to 50 years on: Base - Stable 2.50 every year; Worst
  // 6.50 this year falling to 3.00 from ten years on; Bad - Recession 4.50
  // falling to 2.50.
  const cases = [
    ["Base - Stable", "2.5% a year"],
    ["Worst - Economic Collapse", `6.5% in ${now} to 3% in ${now + 50}`],
    ["Bad - Recession", `4.5% in ${now} to 2.5% in ${now + 50}`],
  ];
  for (const [preset, rates] of cases) {
    await page.selectOption("#set-preset", preset);
    const expected = `The Custom preset's rate. ${preset} brings its own: ${rates}.`;
    await page.waitForFunction((t) => document.querySelector("#set-inflation-note").textContent === t, expected, { timeout: 20000 }).catch(() => {});
    assert.equal(await note(), expected);
  }
  await page.locator("#settings-panel").screenshot({ path: path.join(SCREENSHOT_DIR, "forecast-settings-inflation-preset.png") });
  // The figure stays the person's to change.
  await page.fill("#set-inflation", "3.25");
  assert.equal(await page.inputValue("#set-inflation"), "3.25");
  await page.selectOption("#set-preset", "Custom");
  assert.equal(await note(), "The Custom preset's rate, in force every year.");
  await page.click("#open-settings");
  await page.selectOption("#preset-select", "Custom");
  await ready();
  assert.deepEqual(problems, []);
});

test("at $25M the Ledger's cards keep their figures whole at 1366 pixels, and its balance chart puts each balance on its own scale", async () => {
  // The household's ledger with balances of a fund grown to 25.6 million
  // beside a checking account near 115,920 and a card near −2,000.
  const days = [];
  for (let d = new Date(Date.UTC(now - 1, 0, 1)); d.getUTCFullYear() === now - 1; d.setUTCDate(d.getUTCDate() + 1)) days.push(d.toISOString().slice(0, 10));
  const balances = days.map((day, i) => {
    const last = i === days.length - 1;
    const checking = last ? 115920 : 115920 + 4000 * Math.sin(i / 9);
    const card = last ? -2000 : -2000 + 800 * Math.cos(i / 7);
    const investment = last ? 25634331.27 : 20e6 + 5634331.27 * (i / (days.length - 1));
    return { day, checking_balance: checking, credit_card_balance: card, investment_balance: investment, total_balance: checking + card + investment };
  });
  let shown = balances;
  await page.route(/\/api\/data\?/, async (route) => {
    const response = await route.fetch();
    const json = await response.json();
    json.total_balance_by_day = { ...json.total_balance_by_day, data: shown, latest_total_balance: shown.at(-1).total_balance };
    await route.fulfill({ response, json });
  });
  const ledgerReady = () => page.waitForSelector('#page-ledger[data-ready="true"]', { timeout: 60000 });
  // Every card's figure whole: nothing cut, no ellipsis.
  const cut = () =>
    page.$$eval("#ledger-cards .card .figure", (els) => els.filter((e) => e.scrollWidth > e.clientWidth).map((e) => `${e.closest(".card").dataset.card}: ${e.textContent} (${e.scrollWidth} > ${e.clientWidth})`));
  try {
    await page.setViewportSize({ width: 1366, height: 1000 });
    await page.goto(`${server.base}/#ledger`);
    await ledgerReady();
    assert.equal(await page.textContent('#ledger-cards .card[data-card="investment"] .figure'), "$25,634,331.27");
    assert.equal(await page.textContent('#ledger-cards .card[data-card="total"] .figure'), "$25,748,251.27");
    assert.deepEqual(await cut(), []);
    // Chosen by itself, and said: on one scale checking and the card would lie flat.
    assert.equal(await page.textContent("#balance-scale"), "Each balance on its own scale (on one scale Checking and Credit cards would lie flat): read each from its own axis.");
    assert.equal(await page.getAttribute('#balance-scales button[data-scale="own"]', "aria-pressed"), "true");
    const shares = await lineShares("#balance-chart");
    assert.deepEqual(Object.keys(shares).sort(), ["checking", "credit", "investment", "total"]);
    for (const [key, share] of Object.entries(shares)) assert.ok(share >= 0.5, `${key}: ${share}`);
    // The checking chart's axis reads in thousands, not millions.
    assert.match(await page.textContent('#balance-chart .chart-cell[data-series="checking"] .axis-y'), /\$11\dk/);
    await screenshot(page, "ledger-25m-own-scales");
    // One scale, as the person chooses it.
    await page.click('#balance-scales button[data-scale="shared"]');
    assert.equal(await page.textContent("#balance-scale"), "One scale for every balance: Checking and Credit cards are too small on it to show their movement.");
    await page.click('#balance-scales button[data-scale="own"]');

    // The longest amounts a card may show, at the narrowest widths of a row
    // of seven cards and of four.
    shown = balances.map((b) => ({ ...b, checking_balance: 999999999.99, credit_card_balance: -999999999.99, investment_balance: -999999999.99, total_balance: -999999999.99 }));
    for (const width of [1281, 1280, 1440]) {
      await page.setViewportSize({ width, height: 1000 });
      await page.reload();
      await ledgerReady();
      assert.equal(await page.textContent('#ledger-cards .card[data-card="credit"] .figure'), "\u2212$999,999,999.99");
      assert.deepEqual(await cut(), [], `at ${width} pixels`);
      const size = await page.$eval('#ledger-cards .card[data-card="credit"] .figure', (e) => parseFloat(getComputedStyle(e).fontSize));
      assert.ok(size >= 12, `type of ${size}px at ${width} pixels`);
    }
    await page.locator("#ledger-cards").screenshot({ path: path.join(SCREENSHOT_DIR, "ledger-cards-billion.png") });
  } finally {
    await page.unroute(/\/api\/data\?/);
    await page.setViewportSize({ width: 1440, height: 1000 });
    await page.reload();
  }
  assert.deepEqual(problems, []);
});

test("a ledger of one checking account keeps one scale: balances that stay at $0 never lie flat, and their own axis names each dollar once", async () => {
  // The household holds a checking account alone: its card and investment
  // balances are $0 every day. The scale is the page's own choice (none kept).
  const forget = () => page.evaluate((id) => window.localStorage.removeItem(`corvane.view.${id}.ledger`), household);
  await page.goto(`${server.base}/#ledger`);
  await forget();
  await page.reload();
  await page.waitForSelector('#page-ledger[data-ready="true"]', { timeout: 60000 });
  assert.equal(await page.textContent("#balance-scale"), "One scale for every balance.");
  assert.equal(await page.getAttribute('#balance-scales button[data-scale="shared"]', "aria-pressed"), "true");
  assert.equal(await page.$$eval("#balance-chart .chart-cell", (cells) => cells.length), 0);
  // On their own scales, chosen, the $0 lines read $0 once, and each label once.
  await page.click('#balance-scales button[data-scale="own"]');
  for (const key of ["credit", "investment"]) {
    const labels = await page.$$eval(`#balance-chart .chart-cell[data-series="${key}"] .axis-y .tick text`, (ts) => ts.map((t) => t.textContent));
    assert.ok(labels.includes("$0"), `${key}: ${labels}`);
    assert.equal(new Set(labels).size, labels.length, `${key}: ${labels}`);
  }
  await forget();
  assert.deepEqual(problems, []);
});

test("the Sample's fund purchases carry a Trade badge, and each grid row names its axes", async () => {
  const sample = (await server.api("GET", "/api/profiles")).profiles.find((p) => p.is_sample).id;
  await server.switchTo(sample);
  // The page opens on the profile it showed last: the Sample, from now on.
  await page.evaluate((id) => window.localStorage.setItem("corvane.profile", String(id)), sample);
  await page.goto(`${server.base}/#ledger`);
  await page.reload();
  await page.waitForSelector('#page-ledger[data-ready="true"]', { timeout: 60000 });
  await page.fill("#txn-search", "VANGUARD");
  await page.waitForFunction(() => document.querySelectorAll(".flags .chip.stock").length > 0, null, { timeout: 30000 });
  const badges = await page.$$eval(".flags .chip.stock", (els) => [...new Set(els.map((e) => e.textContent))]);
  assert.deepEqual(badges, ["Trade"]);
  assert.equal(await page.locator("text=Stock sale").count(), 0);
  // A purchase of shares counts in no spending, as the cards leave it out.
  await page.locator(".vgrid-row:not([hidden])", { has: page.locator(".chip.stock") }).first().click();
  await page.waitForSelector("#inspector .kvs");
  const details = Object.fromEntries(await page.$$eval("#inspector .kv", (kvs) => kvs.map((kv) => [kv.querySelector(".k").textContent, kv.querySelector(".v").textContent])));
  assert.equal(details["Action"], "Buy");
  assert.equal(details["Counts as"], "a trade, in no spending");
  await screenshot(page, "ledger-trade-badge");

  await page.goto(`${server.base}/#scenarios`);
  await page.waitForSelector('#page-scenarios[data-ready="true"]', { timeout: 60000 });
  const labels = await page.$$eval("#grid tbody td.sticky .combo", (els) => els.map((e) => e.textContent));
  assert.equal(labels.length, 15);
  assert.ok(labels.includes("Life Plan: Continues as-is, Outlook: Worst"), JSON.stringify(labels));
  for (const l of labels) assert.match(l, /^Life Plan: [^,]+, Outlook: (Base|Worst|Best)$/);
  await screenshot(page, "scenarios-axis-labels");
  assert.deepEqual(problems, []);
});

test("after an edit of its forecast the Sample's banner says what the top bar says", async () => {
  await page.goto(`${server.base}/#forecast`);
  await ready();
  const flagSays = (text) => page.waitForFunction((t) => [...document.querySelectorAll(".sample-flags .flag")].some((f) => f.textContent === t), text);
  await flagSays("Forecast: as shipped");
  assert.equal(await page.isVisible("#unsaved-badge"), false);
  await page.click(`#forecast-lines tr.line-row[data-metric="Income"][data-category="Salary"] td[data-year="${now + 2}"]`);
  await page.fill("#edit-amount", "90000");
  await page.click("#edit-apply");
  await page.waitForSelector("#edit-msg.ok");
  await ready();
  // The figures moved, the forecast is not saved: both say so.
  await flagSays("Forecast: edited, not saved");
  assert.equal(await page.textContent("#unsaved-badge"), "Forecast not saved");
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(SCREENSHOT_DIR, "sample-banner-not-saved.png"), clip: { x: 0, y: 0, width: 1440, height: 110 } });
  // Saved: the banner keeps "edited" and says no more that it is not saved.
  await page.click("#save-button");
  await page.waitForSelector("#unsaved-badge", { state: "hidden" });
  await flagSays("Forecast: edited");
  await page.click("#reset-sample");
  await page.waitForSelector('#sample-banner[data-modified="false"]', { timeout: 60000 });
  assert.deepEqual(problems, []);
});
