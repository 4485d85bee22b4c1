// The ledger page's month after an amortisation, the split field and its
// refusal, the category lists' Add buttons, the lines Refresh leaves, the
// profile the page opens on, the profile menu (new, rename, delete) and the
// top bar at a narrow window, against the real program.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { startServer, launchBrowser, openPage, screenshot } from "./support.mjs";

let server;
let browser;
let sampleId;
let household; // a profile holding a small checking and card statement of March 2024
let splits; // a profile holding card purchases of -12.50, -12.00 and -0.75 and a refund of March 2024

const FIXTURES = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../support/data/ledger_figures");

async function upload(profile, file, accountType) {
  const form = new FormData();
  form.append("file", new Blob([readFileSync(path.join(FIXTURES, file))], { type: "text/csv" }), file);
  form.append("institution_name", "Chase");
  form.append("account_type", accountType);
  const res = await fetch(`${server.base}/api/upload-transactions?profile_id=${profile}`, { method: "POST", body: form });
  assert.equal(res.status, 200, await res.text());
}

const MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];
const monthLabel = (key) => `${MONTHS[Number(key.slice(5, 7)) - 1]} ${key.slice(0, 4)}`;

async function ledger(page, hash = "#ledger") {
  await page.goto(`${server.base}/${hash}`);
  await page.waitForSelector('#page-ledger[data-ready="true"]', { timeout: 60000 });
}

// Searches the grid down to one row and clicks it.
async function selectTheOnlyRow(page, search) {
  await page.fill("#txn-search", search);
  await page.waitForFunction(() => document.querySelectorAll(".vgrid-row:not([hidden])").length === 1);
  await page.locator(".vgrid-row:not([hidden])").first().click();
}

// Opens the page on the server's active profile as a fresh start leaves it.
async function serverRestartedOn(id) {
  await server.api("POST", "/api/active-profile", { profile_id: id });
}

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  sampleId = (await server.api("GET", "/api/profiles")).profiles.find((p) => p.is_sample).id;
  household = (await server.api("POST", "/api/profiles", { name: "Household" })).profile.id;
  await upload(household, "checking_newest_first.csv", "checking_account");
  await upload(household, "card.csv", "credit_card");
  splits = (await server.api("POST", "/api/profiles", { name: "Splits" })).profile.id;
  await upload(splits, "split_card.csv", "credit_card");
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test("the top bar keeps every control at 1024 px, also while Save has a forecast to write", async () => {
  await serverRestartedOn(household);
  // The uploads' forecast is saved: nothing is left for Save.
  await server.api("POST", `/api/forecast/save?profile_id=${household}`);
  const { page, context, problems } = await openPage(browser, { width: 1024, height: 900 });
  await ledger(page);
  await page.waitForFunction(() => document.body.dataset.forecastUnsaved === "false");
  // Every control of the bar is inside the window and on top at its middle;
  // every column of the grid is inside the grid.
  const layout = () =>
    page.evaluate(() => {
      const bar = document.querySelector(".topbar");
      const hidden = [];
      for (const el of bar.querySelectorAll(".tab, #profile-select, #manage-profiles, #save-button, #refresh-button, #unsaved-badge:not([hidden])")) {
        const r = el.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (r.width === 0 || r.left < 0 || r.right > window.innerWidth || !(hit === el || el.contains(hit))) hidden.push(el.id || el.textContent.trim());
      }
      const grid = document.querySelector("#page-ledger .grid-wrap").getBoundingClientRect();
      for (const el of document.querySelectorAll("#page-ledger .vgrid-head .vgrid-hcell")) {
        const r = el.getBoundingClientRect();
        if (r.right > grid.right + 1) hidden.push(`column ${el.textContent.trim() || "flags"}`);
      }
      return { hidden, overflow: bar.scrollWidth > bar.clientWidth };
    });
  for (const width of [1024, 1440]) {
    await page.setViewportSize({ width, height: 900 });
    assert.deepEqual(await layout(), { hidden: [], overflow: false }, `${width}`);
    await page.mouse.move(5, 5);
    await screenshot(page, `ledger-${width}`);
  }
  await page.setViewportSize({ width: 1024, height: 900 });
  assert.equal(await page.isVisible("#unsaved-badge"), false, "ledger edits are stored as they are made");
  assert.equal(await page.isDisabled("#save-button"), true);
  // A forecast edit (here made by another window) leaves Save something to
  // write, as the page shows once it looks again.
  const year = new Date().getFullYear() + 3;
  const edit = await server.api("POST", `/api/forecast/override?profile_id=${household}`, {
    mode: "absolute_value",
    value: 1000,
    target: { metric: "Income", category: "Salary", child: "", period_type: "year", from: String(year), to: String(year) },
  });
  assert.equal(edit.success, true, JSON.stringify(edit).slice(0, 300));
  await page.reload();
  await ledger(page);
  await page.waitForSelector("#unsaved-badge:not([hidden])");
  assert.equal(await page.textContent("#unsaved-badge"), "Forecast not saved");
  assert.deepEqual(await layout(), { hidden: [], overflow: false }, "with the badge");
  const saved = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/forecast/save");
  await page.click("#save-button");
  assert.equal((await saved).status(), 200);
  await page.waitForFunction(() => document.querySelector("#unsaved-badge").hidden);
  assert.deepEqual(problems, []);
  await context.close();
});

test("after amortising a purchase the cards and the cash-flow chart stay on the latest actual month", async () => {
  await serverRestartedOn(household);
  const { page, context, problems } = await openPage(browser);
  await ledger(page);
  await selectTheOnlyRow(page, "KROGER");
  await page.fill("#amortize-months", "24");
  const marked = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/mark-amortize");
  await page.click("#amortize-apply");
  assert.equal((await marked).status(), 200);
  await page.waitForSelector("#inspector-msg.ok");

  // The instalments run to February 2026; the statements end in March 2024.
  const data = await server.api("GET", `/api/data?profile_id=${household}&transactions_limit=0`);
  const future = data.transactions.data.filter((r) => r.is_shadow && r.description === "Amortized Transaction").map((r) => r.date).sort();
  assert.deepEqual([future.length, future[0], future.at(-1)], [24, "2024-03-12", "2026-02-12"]);
  for (const id of ["income", "spending", "net"]) assert.equal(await page.textContent(`.card[data-card="${id}"] .card-sub`), "March 2024", id);
  const months = await page.$$eval("#cashflow-chart g.bars-income rect", (rs) => rs.map((r) => r.__data__.key));
  assert.deepEqual(months, ["2024-03"]);
  // The cards add up that month of /api/data: a twenty-fourth of the purchase,
  // the other card purchase and the fee.
  const spending = Number(await page.getAttribute('.card[data-card="spending"]', "data-value"));
  assert.ok(Math.abs(spending - (-91.65 / 24 - 91.57 - 2.5)) < 0.005, String(spending));
  // The search shows the purchase and its 24 instalments; their total counts
  // the purchase once, through the instalments: -91.65, not -183.30.
  await page.waitForFunction(() => document.querySelectorAll(".vgrid-row:not([hidden])").length > 1);
  assert.match(await page.textContent("#txn-count"), /^25 of [\d,]+ rows · sum \u2212\$91\.65$/);
  // Without the derived rows the purchase itself is what is counted.
  await page.selectOption("#txn-account", "checking_account");
  await page.waitForFunction(() => /^1 of /.test(document.querySelector("#txn-count").textContent));
  assert.match(await page.textContent("#txn-count"), /· sum \u2212\$91\.65$/);
  await page.selectOption("#txn-account", "shadow");
  await page.waitForFunction(() => /^24 of /.test(document.querySelector("#txn-count").textContent));
  assert.match(await page.textContent("#txn-count"), /· sum \u2212\$91\.65$/);
  await page.selectOption("#txn-account", "");
  await page.mouse.move(5, 5);
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshot(page, "ledger-amortised-total");
  assert.deepEqual(problems, []);
  await context.close();
});

test("the split field says it splits an amount off the purchase, and a split too large is refused in a plain sentence", async () => {
  await serverRestartedOn(splits);
  const { page, context, problems } = await openPage(browser);
  await ledger(page);
  await selectTheOnlyRow(page, "SANDWICH");
  const field = page.locator("label.field", { has: page.locator("#split-amount") });
  assert.equal(await field.locator("span").textContent(), "Whole amount to split off the purchase (blank clears)");

  // 13 off a purchase of 12.50: the server's sentence, shown in the inspector.
  await page.fill("#split-amount", "13");
  const refused = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/mark-split");
  await page.click("#split-apply");
  assert.equal((await refused).status(), 400);
  const msg = page.locator("#inspector-msg.error");
  await msg.waitFor();
  assert.ok(await msg.isVisible());
  assert.equal(await msg.textContent(), "The split (13) is larger than SANDWICH SHOP on 2024-03-14 (-12.50): split off at most 12.");
  const stored = await server.api("GET", `/api/data?profile_id=${splits}&transactions_limit=0`);
  assert.deepEqual(stored.transactions.data.filter((r) => r.is_shadow), []);

  // -5 is split off as 5: the parts of -5.00 and -7.50 are listed.
  await page.fill("#split-amount", "-5");
  const split = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/mark-split");
  await page.click("#split-apply");
  assert.equal((await split).status(), 200);
  await page.waitForSelector("#inspector-msg.ok");
  assert.equal(await page.textContent("#inspector-msg"), "Split $5 off the purchase.");
  await page.waitForSelector("#derived-rows table.mini tbody tr");
  const parts = await page.$$eval("#derived-rows tbody tr td.right", (tds) => tds.map((td) => td.textContent).sort());
  assert.deepEqual(parts, ["\u2212$5.00", "\u2212$7.50"]);
  await screenshot(page, "ledger-split");
  assert.deepEqual(problems.filter((p) => !/^answer 400: POST .*\/api\/mark-split/.test(p)), []);
  await context.close();
});

test("each category list adds a category when its Add button is clicked", async () => {
  await serverRestartedOn(household);
  const { page, context, problems } = await openPage(browser);
  await ledger(page);
  const columns = page.locator("#categories-panel .cat-col");
  assert.equal(await columns.count(), 3);
  for (let i = 0; i < 3; i++) {
    const col = columns.nth(i);
    const metric = await col.getAttribute("data-metric");
    const name = `Clicked ${i}`;
    await col.locator("input").fill(name);
    const added = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/cashflow/categories" && r.request().method() === "POST");
    await col.locator("button", { hasText: "Add" }).click();
    assert.equal((await added).status(), 200, metric);
    await page.waitForSelector(`#categories-panel .cat-col[data-metric="${metric}"] .cat-item[data-name="${name}"]`);
    const stored = (await server.api("GET", `/api/data?profile_id=${household}&transactions_limit=1`)).cashflow_categories.data;
    assert.ok(stored.some((c) => c.metric === metric && c.name === name), `${metric} ${name}`);
  }
  assert.deepEqual(problems, []);
  await context.close();
});

test("Refresh and the Banks page's Refresh all each say in one plain line what happened", async () => {
  await serverRestartedOn(household);
  const { page, context, problems } = await openPage(browser);
  await ledger(page);
  await page.click("#refresh-button");
  await page.waitForSelector("#refresh-panel:not([hidden])", { timeout: 60000 });
  assert.equal(await page.textContent("#refresh-panel .refresh-title"), "Transfers, balances, gains and split or amortised rows are up to date.");
  assert.equal(await page.locator("#refresh-panel li").count(), 0);
  await page.click("#refresh-panel button");

  await page.click('.tab[data-tab="banks"]');
  await page.waitForSelector('#page-banks[data-ready="true"]');
  await page.click("#refresh-all-banks");
  await page.waitForSelector("#banks-msg.info");
  assert.equal(await page.textContent("#banks-msg"), "No bank is linked to this profile, so nothing was fetched. Transfers, balances, gains and split or amortised rows are up to date.");
  assert.equal(await page.isVisible("#refresh-panel"), false);
  assert.deepEqual(problems, []);
  await context.close();
});

test("the page opens on the profile last used in this browser while it exists", async () => {
  const made = await server.api("POST", "/api/profiles", { name: "Second household" });
  const second = made.profile.id;
  await serverRestartedOn(1);
  const { page, context, problems } = await openPage(browser);
  await ledger(page);
  assert.equal(await page.inputValue("#profile-select"), "1");
  const drawn = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/data" && new URL(r.url()).searchParams.get("profile_id") === String(second));
  await page.selectOption("#profile-select", String(second));
  await drawn;

  // A restart puts the server back on profile 1; the page brings back the second.
  await serverRestartedOn(1);
  await page.reload();
  await page.waitForSelector('#page-ledger[data-ready="true"]', { timeout: 60000 });
  assert.equal(await page.inputValue("#profile-select"), String(second));
  assert.equal((await server.api("GET", "/api/active-profile")).profile_id, second);
  assert.match(await page.textContent("#ledger-empty"), /No transactions in this profile yet/);

  // A profile chosen since the start (in the launcher) is followed.
  await serverRestartedOn(household);
  await page.reload();
  await page.waitForSelector('#page-ledger[data-ready="true"]', { timeout: 60000 });
  assert.equal(await page.inputValue("#profile-select"), String(household));

  // A remembered profile that is gone is not asked for.
  await server.api("POST", "/api/profiles/delete", { id: second });
  await page.evaluate((id) => window.localStorage.setItem("corvane.profile", String(id)), second);
  await serverRestartedOn(1);
  await page.reload();
  await page.waitForSelector('#page-ledger[data-ready="true"]', { timeout: 60000 });
  assert.equal(await page.inputValue("#profile-select"), "1");
  assert.equal((await server.api("GET", "/api/active-profile")).profile_id, 1);
  assert.deepEqual(problems, []);
  await context.close();
});

test("the profile menu asks a new profile's name, renames it and deletes it after naming it", async () => {
  await serverRestartedOn(1);
  const { page, context, problems } = await openPage(browser, { width: 1024, height: 900, acceptDialogs: true });
  const asked = [];
  page.on("dialog", (d) => asked.push(d.message()));
  await ledger(page);
  const names = async () => (await server.api("GET", "/api/profiles")).profiles.map((p) => p.name);
  const before = await names();

  await page.click("#manage-profiles");
  await page.waitForSelector("#profile-menu:not([hidden])");
  // The default profile: renamed, never deleted.
  assert.equal(await page.isVisible("#delete-profile"), false);
  assert.match(await page.textContent("#delete-profile-note"), /cannot be deleted/);
  await page.click("#new-profile-form button");
  assert.equal(await page.textContent("#profile-menu-msg"), "Enter a name for the new profile.");
  assert.deepEqual(await names(), before, "no silent New Profile");
  await page.fill("#new-profile-name", "  Trip  ");
  await page.click("#new-profile-form button");
  await page.waitForFunction(() => document.querySelector("#profile-select").selectedOptions[0].textContent === "Trip");
  const trip = Number(await page.inputValue("#profile-select"));
  assert.equal((await server.api("GET", "/api/active-profile")).profile_id, trip);
  await screenshot(page, "ledger-1024-new-profile");

  await page.click("#manage-profiles");
  assert.equal(await page.inputValue("#rename-profile-name"), "Trip");
  await page.fill("#rename-profile-name", "Trip 2026");
  await page.click("#rename-profile-form button");
  await page.waitForFunction(() => document.querySelector("#profile-select").selectedOptions[0].textContent === "Trip 2026");
  assert.ok((await names()).includes("Trip 2026"));
  // A taken name is refused in the server's words.
  await page.click("#manage-profiles");
  await page.fill("#rename-profile-name", "personal");
  await page.click("#rename-profile-form button");
  await page.waitForSelector("#profile-menu-msg.error");
  assert.equal(await page.textContent("#profile-menu-msg"), "A profile named 'personal' already exists");
  await page.mouse.move(5, 5);
  await screenshot(page, "ledger-1024-profile-menu");

  assert.equal(await page.textContent("#delete-profile"), "Delete \u201cTrip 2026\u201d\u2026");
  await page.click("#delete-profile");
  await page.waitForFunction(() => document.body.dataset.profile === "1");
  assert.equal(asked.length, 1);
  assert.match(asked[0], /^Delete the profile \u201cTrip 2026\u201d and everything in it: its transactions/);
  assert.deepEqual(await names(), before);
  assert.equal(await page.inputValue("#profile-select"), "1");
  assert.match(await page.textContent("#profile-msg"), /Deleted \u201cTrip 2026\u201d/);

  // The Sample keeps its name and cannot be deleted (switched to on a page
  // that does not draw its ledger).
  await page.click('.tab[data-tab="upload"]');
  await page.selectOption("#profile-select", String(sampleId));
  await page.waitForFunction((id) => document.body.dataset.profile === String(id), sampleId);
  await page.click("#manage-profiles");
  assert.equal(await page.isVisible("#delete-profile"), false);
  assert.equal(await page.isVisible("#rename-profile-form"), false);
  assert.match(await page.textContent("#delete-profile-note"), /Sample cannot be deleted/);
  assert.deepEqual(problems.filter((p) => !/^answer 409: POST .*\/api\/profiles\/rename/.test(p)), []);
  await context.close();
});

// By the keyboard alone: the menu opened with Enter, a profile created,
// renamed (to a name longer than 80 characters, which the server takes up
// to 200) and deleted with Enter in the menu; after each the keyboard is on
// the profile picker, never dropped to the page.
test("by keyboard: after a profile is created, renamed or deleted from the menu the focus is on the profile picker", async () => {
  await serverRestartedOn(1);
  const { page, context, problems } = await openPage(browser, { acceptDialogs: true });
  await ledger(page);
  const focused = () => page.evaluate(() => document.activeElement && (document.activeElement.id || document.activeElement.tagName));
  const openMenu = async () => {
    await page.focus("#profile-select");
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "manage-profiles");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#profile-menu:not([hidden])");
  };
  const shownName = () => page.evaluate(() => document.querySelector("#profile-select").selectedOptions[0].textContent);

  await openMenu();
  assert.equal(await focused(), "rename-profile-name");
  // Past the rename field and its button to the new profile's name.
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "new-profile-name");
  await page.keyboard.type("Lake house");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector("#profile-select").selectedOptions[0].textContent === "Lake house");
  await page.waitForSelector("#profile-menu", { state: "hidden" });
  assert.equal(await focused(), "profile-select", "after the creation");
  const lake = Number(await page.inputValue("#profile-select"));

  const long = `Lake house ${"by the northern shore ".repeat(6)}`.trim();
  assert.ok(long.length > 80 && long.length <= 200, String(long.length));
  await openMenu();
  await page.keyboard.press("Control+A");
  await page.keyboard.type(long);
  assert.equal((await page.inputValue("#rename-profile-name")).length, long.length, "the field keeps every character typed");
  await page.keyboard.press("Enter");
  await page.waitForFunction((n) => document.querySelector("#profile-select").selectedOptions[0].textContent === n, long);
  assert.equal(await focused(), "profile-select", "after the rename");
  assert.ok((await server.api("GET", "/api/profiles")).profiles.some((p) => p.id === lake && p.name === long));

  await openMenu();
  for (let i = 0; i < 4; i++) await page.keyboard.press("Tab");
  assert.equal(await focused(), "delete-profile");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.body.dataset.profile === "1");
  await page.waitForFunction(() => /^Deleted/.test(document.querySelector("#profile-msg").textContent));
  assert.equal(await focused(), "profile-select", "after the delete");
  assert.equal(await shownName(), "Personal");
  assert.deepEqual(problems, []);
  await context.close();
});
