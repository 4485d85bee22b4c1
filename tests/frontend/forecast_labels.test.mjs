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
async function lineShares() {
  return page.$$eval("#breakdown-chart path.series-line", (paths) =>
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
