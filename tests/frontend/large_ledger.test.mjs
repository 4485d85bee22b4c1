// A large ledger in Chromium: a 60,000-row statement uploaded through the
// Upload page shows the server's progress before its result; the ledger
// says it holds only the newest rows and loads the rest; a switch to the
// profile shows it loading until the server has warmed it; rows another
// client uploads meanwhile are reached too; an upload whose answer a
// stopped server lost says so, and what was stored once the server runs
// again (a page first opened meanwhile says the server cannot be reached);
// a refresh whose answer it lost runs again.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { rmSync, writeFileSync, renameSync } from "node:fs";
import path from "node:path";
import { startServer, launchBrowser, openPage, screenshot } from "./support.mjs";

const ROWS = 60000;
let server;
let browser;
let page;
let problems;
let largeId;
let sampleId;
// The file the server's stages wait on: a stage whose label starts with its
// line waits while it holds that line.
let gate;

// A checking statement in the shipped "Chase" layout, newest row first.
function statement(rows, { from = Date.UTC(2021, 0, 1), what = "SHOP" } = {}) {
  const lines = ["Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #"];
  const start = from;
  let balance = 500000;
  for (let i = rows - 1; i >= 0; i--) {
    const d = new Date(start + Math.floor(i / 40) * 86400000);
    const day = `${String(d.getUTCMonth() + 1).padStart(2, "0")}/${String(d.getUTCDate()).padStart(2, "0")}/${d.getUTCFullYear()}`;
    const amount = i % 7 === 0 ? 1200 + (i % 13) : -(5 + (i % 97));
    balance += amount;
    lines.push(`${amount > 0 ? "CREDIT" : "DEBIT"},${day},${what} ${i},${amount.toFixed(2)},ACH,${balance.toFixed(2)},`);
  }
  return lines.join("\n") + "\n";
}

// Records, in order, every text the elements matching `selector` show.
async function recordTexts(selector) {
  await page.evaluate((sel) => {
    window.__seen = [];
    const note = () => {
      for (const el of document.querySelectorAll(sel)) {
        const t = el.textContent.trim();
        if (t && window.__seen[window.__seen.length - 1] !== t) window.__seen.push(t);
      }
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  }, selector);
}

// The Upload page with no finished cards left on it.
async function uploadPageCleared() {
  await page.click('.tab[data-tab="upload"]');
  await page.waitForSelector('#page-upload[data-ready="true"]');
  if (await page.isVisible("#upload-clear")) await page.click("#upload-clear");
}

// Puts a file on the Upload page and presses Upload all once its card is
// ready; its card.
async function uploadOnPage(name, csv) {
  await page.setInputFiles("#upload-input", { name, mimeType: "text/csv", buffer: Buffer.from(csv) });
  const card = page.locator(".upload-card", { has: page.locator(".upload-name", { hasText: name }) });
  await card.locator(".chip", { hasText: "ready" }).waitFor();
  await page.click("#upload-all");
  return card;
}

// Holds the server's stages that begin with `label` (null: none).
function holdStage(label) {
  if (label === null) return rmSync(gate, { force: true });
  writeFileSync(`${gate}.new`, `${label}\n`);
  renameSync(`${gate}.new`, gate);
}

// Waits until the page has shown a text `pattern` matches among those
// recordTexts records.
const seenOnPage = (pattern) =>
  page.waitForFunction((source) => window.__seen.some((t) => new RegExp(source).test(t)), pattern.source, { timeout: 60000 });

before(async () => {
  gate = path.join(process.env.TMPDIR || "/tmp", `corvane-hold-stage-${process.pid}`);
  server = await startServer({ env: { CORVANE_TEST_HOLD_STAGE: gate } });
  browser = await launchBrowser();
  const profiles = await server.api("GET", "/api/profiles");
  sampleId = profiles.profiles.find((p) => p.is_sample).id;
  largeId = (await server.api("POST", "/api/profiles", { name: "Large" })).profile.id;
  await server.api("POST", "/api/active-profile", { profile_id: largeId });
  ({ page, problems } = await openPage(browser));
  await page.goto(`${server.base}/#upload`);
  await page.waitForSelector('#page-upload[data-ready="true"]', { timeout: 60000 });
});

// The folder of a server started again over an earlier one's (kept by its stop).
let kept = null;

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (kept) rmSync(kept, { recursive: true, force: true });
  if (gate) holdStage(null);
});

test("a large upload shows the server's progress before its result", async () => {
  await page.setInputFiles("#upload-input", { name: "large.csv", mimeType: "text/csv", buffer: Buffer.from(statement(ROWS)) });
  await page.waitForSelector(".upload-card");
  assert.equal(await page.inputValue(".upload-type"), "checking_account");
  await recordTexts("#upload-progress .progress-now, #upload-result");
  // The server holds the reading of the rows, then the refresh's first
  // step, until the page has shown each: a fast machine may run either
  // between two of the page's questions.
  holdStage("Reading rows");
  await page.click("#upload-all");
  await seenOnPage(/^Reading rows — [\d,]+ rows? read/);
  holdStage("Rebuilding the combined tables");
  await seenOnPage(/^Step 1 of 4: Rebuilding the combined tables · /);
  holdStage(null);
  await page.waitForFunction(() => /^Done: 1 uploaded/.test(document.querySelector("#upload-result").textContent), null, { timeout: 120000 });
  const seen = await page.evaluate(() => window.__seen);
  const done = seen.findIndex((t) => t.startsWith("Done: 1 uploaded"));
  const step = seen.findIndex((t) => /^Step \d of 4: /.test(t));
  assert.ok(step >= 0 && step < done, `the refresh's steps before the result: ${JSON.stringify(seen)}`);
  // What each stage took stays on the page.
  const stages = await page.locator("#upload-progress .progress-done li").allTextContents();
  assert.ok(stages.some((t) => t.startsWith("Building balance & cashflow rollups")), stages.join(" | "));
  // The file's card keeps its import's stages, the two longest in rows:
  // 60,000 read, then the 60,000 written (each counted once, though written
  // to the combined and to the consolidated rows).
  const imported = await page.textContent(".upload-card .upload-stages");
  assert.match(imported, /Reading rows — 60,000 rows · /);
  assert.match(imported, /Rebuilding the combined rows — 60,000 rows written · /);
  assert.match(await page.textContent("#upload-result"), /60,000 new records/);
  await screenshot(page, "upload-large");
});

test("the ledger says it holds the newest rows and loads the rest", async () => {
  await page.click('.tab[data-tab="ledger"]');
  await page.waitForSelector('#page-ledger[data-ready="true"]', { timeout: 60000 });
  await page.waitForFunction(() => !document.querySelector("#txn-older").hidden, null, { timeout: 60000 });
  // One count of what is shown of how many; the note says what is not loaded.
  assert.match(await page.textContent("#txn-count"), /^50,000 of 60,000 rows · sum /);
  assert.equal(await page.textContent("#txn-older-text"), "The oldest 10,000 rows are not loaded yet. ");
  assert.equal(await page.textContent("#txn-load-older"), "Load the other 10,000 rows");
  await screenshot(page, "ledger-newest-rows");
  await page.click("#txn-load-older");
  await page.waitForFunction(() => document.querySelector("#txn-older").hidden, null, { timeout: 60000 });
  assert.match(await page.textContent("#txn-count"), /^60,000 of 60,000 rows/);
  // The oldest day's 40 rows were among the rest, and a search finds them.
  await page.fill("#txn-search", "2021-01-01");
  await page.waitForFunction(() => /^40 of 60,000 rows/.test(document.querySelector("#txn-count").textContent));
  await page.fill("#txn-search", "");
  await page.waitForFunction(() => /^60,000 of 60,000 rows/.test(document.querySelector("#txn-count").textContent));
});

test("a switch to the large profile shows it loading until the server has warmed it", async () => {
  await page.selectOption("#profile-select", String(sampleId));
  await page.waitForFunction((id) => document.body.dataset.profile === String(id), sampleId);
  await page.waitForFunction(() => !/Loading/.test(document.querySelector("#ledger-status").textContent) && document.querySelector("#page-ledger").dataset.profileLoading === undefined, null, { timeout: 60000 });
  await recordTexts("#ledger-status, #txn-count, #page-ledger .vgrid-empty:not([hidden])");
  await page.selectOption("#profile-select", String(largeId));
  await page.waitForFunction(() => /^50,000 of 60,000 rows/.test(document.querySelector("#txn-count").textContent), null, { timeout: 60000 });
  const seen = await page.evaluate(() => window.__seen);
  const loadingAt = seen.findIndex((t) => t === "Loading the profile “Large”: its ledger is being prepared…");
  const drawnAt = seen.findIndex((t) => /^50,000 of 60,000 rows/.test(t));
  assert.ok(loadingAt >= 0 && loadingAt < drawnAt, JSON.stringify(seen));
  // Nothing of the Sample was shown meanwhile, and the empty grid never said
  // that no transaction matches.
  assert.ok(!seen.slice(loadingAt, drawnAt).some((t) => /of [\d,]+ rows/.test(t)), JSON.stringify(seen));
  assert.ok(!seen.includes("No transactions match."), JSON.stringify(seen));
  assert.deepEqual(problems, []);
});

test("rows another client uploads while the newest are shown: Load older rows reaches every row, and the note stays true", async () => {
  // The page holds the newest 50,000 of 60,000 rows (the switch above).
  assert.equal(await page.textContent("#txn-older-text"), "The oldest 10,000 rows are not loaded yet. ");
  // Another client uploads three rows newer than every row shown.
  const form = new FormData();
  const csv = ["Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #", ...[1, 2, 3].map((d) => `DEBIT,06/0${d}/2025,LATER ROW ${d},-${d}.00,ACH,${500000 - d}.00,`)].join("\n") + "\n";
  form.append("file", new Blob([csv], { type: "text/csv" }), "later.csv");
  form.append("institution_name", "Chase");
  form.append("account_type", "checking_account");
  const up = await fetch(`${server.base}/api/upload-transactions?profile_id=${largeId}`, { method: "POST", body: form });
  assert.equal(up.status, 200, await up.text());

  // Every note shown meanwhile counts the rows not loaded: the total the
  // count line names less the rows loaded (all shown: no filter is set).
  await page.evaluate(() => {
    window.__notes = [];
    const note = () => {
      const older = document.querySelector("#txn-older");
      const count = document.querySelector("#txn-count").textContent;
      const m = /^([\d,]+) of ([\d,]+) rows/.exec(count);
      const t = older.hidden ? "" : document.querySelector("#txn-older-text").textContent;
      const last = window.__notes[window.__notes.length - 1];
      if (m && (!last || last.t !== t || last.count !== count)) window.__notes.push({ t, count, loaded: Number(m[1].replace(/,/g, "")), total: Number(m[2].replace(/,/g, "")) });
    };
    new MutationObserver(note).observe(document.querySelector("#page-ledger"), { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await page.focus("#txn-load-older");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector("#txn-older").hidden && /^60,003 of 60,003 rows/.test(document.querySelector("#txn-count").textContent), null, { timeout: 120000 });
  // The keyboard went on in the rows once the button had gone.
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Transaction rows");
  const notes = await page.evaluate(() => window.__notes);
  for (const n of notes) {
    if (!n.t) continue;
    const m = /^The oldest ([\d,]+) rows? (?:is|are) not loaded yet\. $/.exec(n.t) || /^The oldest (row) is not loaded yet\. $/.exec(n.t);
    assert.ok(m, n.t);
    const rest = m[1] === "row" ? 1 : Number(m[1].replace(/,/g, ""));
    assert.equal(rest, n.total - n.loaded, JSON.stringify(n));
  }
  // On the way the newest rows were read again, the new ones among them.
  assert.ok(notes.some((n) => n.t === "The oldest 10,003 rows are not loaded yet. " && n.loaded === 50000), JSON.stringify(notes));
  // The new rows are there, newest first, and the oldest day's 40 rows too.
  await page.fill("#txn-search", "later row");
  await page.waitForFunction(() => /^3 of 60,003 rows/.test(document.querySelector("#txn-count").textContent));
  assert.deepEqual(await page.$$eval(".vgrid-row:not([hidden])", (rs) => rs.map((r) => r.children[2].textContent)), ["LATER ROW 3", "LATER ROW 2", "LATER ROW 1"]);
  await page.fill("#txn-search", "2021-01-01");
  await page.waitForFunction(() => /^40 of 60,003 rows/.test(document.querySelector("#txn-count").textContent));
  await page.fill("#txn-search", "");
  assert.deepEqual(problems, []);
});

// The server stores the file, then stops before its answer reaches the page
// (as a server stopped while it still works on a large upload finishes the
// import and ends): the page's request is answered by nothing.
test("an upload whose answer a stopped server lost says the rows may be stored, and once the server runs again what it stored", async () => {
  const LOST = 2000;
  await uploadPageCleared();
  // Older than every row held: none of its rows is held already.
  const csv = statement(LOST, { from: Date.UTC(2010, 0, 1), what: "LATE SHOP" });
  const { root, port } = server;
  kept = root;
  let stored = null;
  await page.route(
    (url) => url.pathname === "/api/upload-transactions",
    async (route) => {
      const form = new FormData();
      form.append("file", new Blob([csv], { type: "text/csv" }), "late.csv");
      form.append("institution_name", "Chase");
      form.append("account_type", "checking_account");
      form.append("postprocess", "0");
      const up = await fetch(`${server.base}/api/upload-transactions?profile_id=${largeId}`, { method: "POST", body: form });
      stored = { status: up.status, body: await up.json() };
      await server.stop({ keep: true, wait: 120000 });
      await route.abort("connectionreset");
    },
    { times: 1 }
  );
  const card = await uploadOnPage("late.csv", csv);
  await card.and(page.locator('[data-status="lost"]')).waitFor({ timeout: 180000 });
  assert.equal(stored.status, 200, JSON.stringify(stored.body));
  assert.equal(stored.body.count, LOST);
  assert.equal(server.exitCode(), 0, server.output().slice(-2000));
  assert.equal(await card.locator(".chip").textContent(), "no answer");
  assert.equal(await card.locator(".upload-outcome").textContent(), "The server stopped before it answered; the rows may be stored. This page says what is stored once the server answers again.");
  assert.equal(await page.textContent("#upload-result"), "The server stopped before it answered the upload of late.csv. Once it runs again, this page says what was stored.");
  assert.equal(await page.isVisible("#upload-progress"), false, "no progress is left on screen");
  await screenshot(page, "upload-lost-answer");

  // A page first opened while the server is down says that it cannot be reached.
  await page.click('.tab[data-tab="scenarios"]');
  await page.waitForSelector("#boot-error:not([hidden])");
  assert.equal(await page.textContent("#boot-error"), "The Scenarios page could not be loaded. The server could not be reached. Is Corvane Budgeting still running?");
  await page.click('.tab[data-tab="upload"]');
  await page.waitForSelector("#boot-error", { state: "hidden" });
  assert.equal(await card.getAttribute("data-status"), "lost");

  // The server again, over the same file and on the same port.
  server = await startServer({ dir: root, port });
  await card.and(page.locator('[data-status="done"]')).waitFor({ timeout: 120000 });
  // The rows it stored before it stopped: 60,000 + 3 + 2,000.
  const total = (await server.api("GET", `/api/data/transactions?profile_id=${largeId}&limit=1`)).transactions.total_rows;
  assert.equal(total, 62003);
  const said = "late.csv was stored before the server stopped. The profile now holds 62,003 transaction rows.";
  assert.equal(await card.locator(".upload-outcome").textContent(), said);
  // Then the batch's refresh runs for it, and the ledger shows its rows.
  await page.waitForFunction((t) => document.querySelector("#upload-result").textContent === t, said, { timeout: 120000 });
  await screenshot(page, "upload-lost-answer-stored");
  // The page that could not be loaded starts now.
  await page.click('.tab[data-tab="scenarios"]');
  await page.waitForSelector('#page-scenarios[data-ready="true"]', { timeout: 60000 });
  assert.equal(await page.isVisible("#boot-error"), false);
  // Only requests made while the server was down failed.
  assert.deepEqual(problems.filter((p) => !/^request failed: .* net::ERR_(CONNECTION_REFUSED|CONNECTION_RESET|EMPTY_RESPONSE|CONNECTION_CLOSED|FAILED)$/.test(p)), []);
});

// The server answers the upload and stops before it answers the refresh that
// follows: the rows are stored, the page says that the rebuild is still to be
// done, leaves no progress on screen and, once the server runs again, does it.
test("a refresh whose answer a stopped server lost runs again once the server answers", async () => {
  await uploadPageCleared();
  const held = (await server.api("GET", `/api/data/transactions?profile_id=${largeId}&limit=1`)).transactions.total_rows;
  const csv = statement(5, { from: Date.UTC(2009, 0, 1), what: "EARLY SHOP" });
  const { root, port } = server;
  kept = root;
  await page.route(
    (url) => url.pathname === "/api/upload-transactions/finalize",
    async (route) => {
      await server.stop({ keep: true, wait: 120000 });
      await route.abort("connectionreset");
    },
    { times: 1 }
  );
  const card = await uploadOnPage("early.csv", csv);
  const waiting = "The files are stored, but the server stopped before it rebuilt balances, transfers and the forecast. Once it runs again, this page rebuilds them.";
  await page.waitForFunction((t) => document.querySelector("#upload-result").textContent === t, waiting, { timeout: 180000 });
  assert.equal(await card.getAttribute("data-status"), "done");
  assert.equal(await page.isVisible("#upload-progress"), false, "no progress is left on screen");

  server = await startServer({ dir: root, port });
  await page.waitForFunction(() => /^Done: 1 uploaded · 5 new records$/.test(document.querySelector("#upload-result").textContent), null, { timeout: 180000 });
  const total = (await server.api("GET", `/api/data/transactions?profile_id=${largeId}&limit=1`)).transactions.total_rows;
  assert.equal(total, held + 5);
  assert.deepEqual(problems.filter((p) => !/^request failed: .* net::ERR_(CONNECTION_REFUSED|CONNECTION_RESET|EMPTY_RESPONSE|CONNECTION_CLOSED|FAILED)$/.test(p)), []);
});
