// The Upload page of the real program in Chromium: a PDF, a file that is not
// UTF-8, a UTF-16 file, a semicolon-separated file, a file of decimal commas, a statement with summary lines above its
// header, a headerless card export below title lines, a good checking
// statement and a card statement chosen together, each card read before and
// after the upload; files the page cannot place are not sent; failed files
// stay with their reason and are not sent again; the layouts the page reads
// are listed. Files that carry less than the configured banks' files: a plain
// header that presets no bank, money in two columns, dates that read both
// ways, no header line, a header below a summary block; each shown as it will
// be stored before it is sent.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync, truncateSync, rmSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startServer, launchBrowser, openPage, screenshot } from "./support.mjs";

let server;
let browser;
let page;
let problems;

const HEADER = "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #";
const FILES = [
  { name: "statement.pdf", mimeType: "application/pdf", buffer: Buffer.concat([Buffer.from("%PDF-1.7\n%"), Buffer.from([0xe2, 0xe3, 0xcf, 0xd3, 0x0a, 0x00, 0x01]), Buffer.from("\nendobj\n")]) },
  { name: "latin1.csv", mimeType: "text/csv", buffer: Buffer.concat([Buffer.from("Posting Date,Amount,Description\n11/02/2026,-3.00,CAF"), Buffer.from([0xc9]), Buffer.from("\n")]) },
  { name: "summary.csv", mimeType: "text/csv", buffer: Buffer.from(`Account Summary\nBalance as of 11/30/2026,"1,234.00"\n\n${HEADER}\nDEBIT,11/02/2026,GROCER,-20.00,ACH_DEBIT,980.00,\n`) },
  {
    name: "good.csv",
    mimeType: "text/csv",
    // A row whose year is mistyped and a total line: no transactions; a
    // balance that cannot be read, stored empty.
    buffer: Buffer.from(`${HEADER}\nDEBIT,11/03/2026,HARDWARE STORE,"-1,020.50",DEBIT_CARD,"1,979.50",\nCREDIT,11/01/2026,PAYROLL,"3,000.00",ACH_CREDIT,n/a,\nDEBIT,11/04/0026,TYPED YEAR,-5.00,ACH_DEBIT,"1,974.50",\n,,Total,"1,974.50",,,\n`),
  },
  // The card export's columns: "Transaction Date" holds the word "action" only inside a word.
  { name: "card.csv", mimeType: "text/csv", buffer: Buffer.from("Transaction Date,Post Date,Description,Category,Type,Amount,Memo\n11/05/2026,11/06/2026,BOOKSHOP,Shopping,Sale,-42.00,\n") },
];

// Both widths, from the top of the page (the top bar stays at the top).
async function screenshots(name) {
  for (const [width, height] of [[1440, 1000], [1024, 900]]) {
    await page.setViewportSize({ width, height });
    await page.evaluate(() => window.scrollTo(0, 0));
    await screenshot(page, `${name}-${width}`);
  }
  await page.setViewportSize({ width: 1440, height: 1000 });
}

const fixture = (name) => new URL(`../support/data/upload/${name}`, import.meta.url);
const card = (name) => page.locator(".upload-card", { has: page.locator(".upload-name", { hasText: name }) });

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  ({ page, problems } = await openPage(browser));
  await page.goto(`${server.base}/#upload`);
  await page.waitForSelector('#page-upload[data-ready="true"]', { timeout: 30000 });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test("the page lists the institutions and layouts it reads", async () => {
  const config = (await server.api("GET", "/api/statement-config")).config;
  await page.click("#upload-layouts > summary");
  const rows = await page.locator("#upload-layouts tbody tr").allTextContents();
  const layouts = Object.values(config).reduce((n, types) => n + Object.keys(types).length, 0);
  assert.equal(rows.length, layouts);
  assert.ok(rows.some((r) => r.startsWith("Chase") && r.includes("Posting Date") && r.includes("Details")), rows.join("\n"));
  assert.ok(rows.some((r) => r.startsWith("American Express")), rows.join("\n"));
  assert.match(await page.textContent("#upload-layouts > summary"), /3 institutions, 5 layouts/);
});

test("a PDF and a file not in UTF-8 are refused before upload, a summary file is not sent and says what to do, the good files are stored with their notes", async () => {
  const sent = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/upload-transactions") sent.push(r);
  });
  await page.setInputFiles("#upload-input", FILES);
  await page.waitForFunction(() => document.querySelectorAll(".upload-card").length === 5);

  // Before the upload: the PDF is refused with its name and why.
  assert.equal(await card("statement.pdf").getAttribute("data-status"), "refused");
  assert.equal(await card("statement.pdf").locator(".chip").textContent(), "refused");
  assert.match(await card("statement.pdf").locator(".upload-error").textContent(), /^statement\.pdf cannot be uploaded: it is a PDF document, not CSV text\./);
  assert.equal(await card("latin1.csv").getAttribute("data-status"), "refused");
  assert.equal(await card("latin1.csv").locator(".upload-error").textContent(),
    "latin1.csv cannot be uploaded: it is not UTF-8 text: line 2 holds bytes that are no character in UTF-8. Save the file as UTF-8 text (or export it again as CSV) and choose it again.");
  // The summary file is recognised by its header further down; its columns
  // cannot be placed from its first line, so it is not ready, and the card
  // says what to do.
  const summary = card("summary.csv");
  assert.equal(await summary.locator(".upload-institution").inputValue(), "Chase");
  assert.equal(await summary.locator(".upload-type").inputValue(), "checking_account");
  assert.equal(await summary.locator(".chip").textContent(), "needs its columns");
  assert.equal(
    await summary.locator(".upload-hint").textContent(),
    "The columns of Chase checking statements are on line 4 of summary.csv, not on its first line, which is read as the header: remove the lines above line 4 (a summary above the header), save the file and choose it again."
  );
  assert.equal(await summary.locator("select[data-field]").count(), 0, "no pickers of the summary's cells");
  assert.equal(await card("good.csv").locator(".chip").textContent(), "ready");
  // The card file: its date column is the date, and nothing else.
  const cardFile = card("card.csv");
  assert.equal(await cardFile.locator(".upload-type").inputValue(), "credit_card");
  assert.equal(await cardFile.locator('select[data-field="date_field"]').inputValue(), "Transaction Date");
  const others = await cardFile.locator('select[data-field]:not([data-field="date_field"])').evaluateAll((all) => all.map((s) => s.value));
  assert.ok(others.length > 0 && !others.includes("Transaction Date"), others.join(", "));
  assert.equal(await cardFile.locator(".chip").textContent(), "ready");
  assert.equal(await page.textContent("#upload-all"), "Upload 2 files");
  await screenshots("upload-chosen");

  await page.click("#upload-all");
  await page.waitForFunction(() => /^Done: 2 uploaded/.test(document.querySelector("#upload-result").textContent), null, { timeout: 60000 });
  assert.equal(await page.textContent("#upload-result"), "Done: 2 uploaded · 3 new records");
  // Two requests: the good files, never the refused files nor the summary file.
  assert.equal(sent.length, 2);
  assert.equal(await summary.getAttribute("data-status"), "pending");
  assert.doesNotMatch(await page.textContent("#page-upload"), /corvane-upload-|\/tmp\//);
  // The good file: stored, with the lines left out named, each with why.
  const done = card("good.csv");
  assert.equal(await done.getAttribute("data-status"), "done");
  assert.equal(await done.locator(".upload-outcome").textContent(), "Successfully uploaded 2 new record(s)");
  assert.equal(await done.locator(".chip").textContent(), "uploaded, see notes");
  assert.deepEqual(await done.locator(".upload-warnings li").allTextContents(), [
    "good.csv: column 'Balance': 1 cell could not be read and was stored empty (line 3: 'n/a')",
  ]);
  assert.equal(await done.locator(".upload-left-out-title").textContent(), "2 lines of good.csv were not stored: no date or amount to read");
  assert.deepEqual(await done.locator(".upload-left-out li").allTextContents(), [
    `line 4: Posting Date '11/04/0026' lies outside the years 1900 to ${new Date().getFullYear() + 1}`,
    "line 5: Posting Date is empty",
  ]);
  // The card file's amounts are read once for their sign, each of its rows
  // counted; a checking file has no such step.
  assert.match(await card("card.csv").locator(".upload-stages").textContent(), /Checking the amounts' signs — 1 row · /);
  assert.doesNotMatch(await done.locator(".upload-stages").textContent(), /sign/);
  const stored = (await server.api("GET", "/api/data?profile_id=1")).transactions.data.map((r) => `${r.description} ${r.amount}`).sort();
  assert.deepEqual(stored, ["BOOKSHOP -42", "HARDWARE STORE -1020.5", "PAYROLL 3000"]);

  // Nothing is left to send: the summary file stays until it is removed.
  assert.equal(await page.isDisabled("#upload-all"), true);
  assert.equal(await page.textContent("#upload-all"), "Upload all");
  await screenshots("upload-results");

  // A card can be removed; "Clear finished" clears the rest, the refused files too.
  await summary.locator("button", { hasText: "Remove" }).click();
  assert.equal(await page.locator(".upload-card").count(), 4);
  await page.click("#upload-clear");
  assert.equal(await page.locator(".upload-card").count(), 0);
  assert.equal(sent.length, 2);
  assert.deepEqual(problems, []);
});

test("a file whose columns and account type the page cannot place is not ready until they are chosen", async () => {
  // A bank no layout names: the institution, the account type and the
  // columns are chosen by hand.
  await page.setInputFiles("#upload-input", { name: "other.csv", mimeType: "text/csv", buffer: Buffer.from("When,What,How much\n11/07/2026,LIBRARY FINE,-3.00\n") });
  const other = card("other.csv");
  await other.waitFor();
  assert.equal(await other.locator(".chip").textContent(), "needs an institution");
  // Chase writes checking and card statements, and the file is neither's
  // layout: the card asks which.
  await other.locator(".upload-institution").selectOption("Chase");
  assert.equal(await other.locator(".chip").textContent(), "needs an account type");
  assert.equal(await other.locator(".upload-type").inputValue(), "");
  await other.locator(".upload-type").selectOption("checking_account");
  // Its columns are not in the file, which the card says first.
  assert.equal(await other.locator(".chip").textContent(), "check its columns");
  await other.locator(".upload-layout-warning button", { hasText: "Use these columns" }).click();
  assert.equal(await other.locator(".chip").textContent(), "needs its columns");
  assert.equal(await other.locator(".upload-missing").textContent(), "Choose the column of Date, Amount (or Money out and Money in), Description before uploading: the importer needs them.");
  assert.equal(await page.isDisabled("#upload-all"), true);
  await other.locator('select[data-field="date_field"]').selectOption("When");
  await other.locator('select[data-field="amount_field"]').selectOption("How much");
  assert.equal(await other.locator(".upload-missing").textContent(), "Choose the column of Description before uploading: the importer needs it.");
  await other.locator('select[data-field="description_field"]').selectOption("What");
  assert.equal(await other.locator(".chip").textContent(), "ready");
  assert.equal(await page.textContent("#upload-all"), "Upload 1 file");
  await other.locator("button", { hasText: "Remove" }).click();
  assert.deepEqual(problems, []);
});

test("a UTF-16 file, a semicolon-separated file and a file of decimal commas are refused as what they are, a headerless file below a title says what to do, and nothing is sent", async () => {
  const sent = [];
  const note = (r) => {
    if (new URL(r.url()).pathname === "/api/upload-transactions") sent.push(r);
  };
  page.on("request", note);
  try {
    await page.setInputFiles("#upload-input", [
      { name: "utf16.csv", mimeType: "text/csv", buffer: Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from("Date,Description,Amount\n03/02/2026,Payroll,2000.00\n", "utf16le")]) },
      { name: "semicolons.csv", mimeType: "text/csv", buffer: Buffer.from("Buchungstag;Verwendungszweck;Betrag\n01.02.2026;REWE SAGT DANKE;-12,50\n") },
      // A Dutch bank's export: comma-separated, its amounts quoted with a decimal comma.
      { name: "decimal_comma_nl.csv", mimeType: "text/csv", buffer: readFileSync(fixture("decimal_comma_nl.csv")) },
      // A card export without a header line, below three title lines.
      { name: "card_title_lines.csv", mimeType: "text/csv", buffer: readFileSync(fixture("card_title_lines.csv")) },
    ]);
    await page.waitForFunction(() => document.querySelectorAll(".upload-card").length === 4);
    await page.waitForFunction(() => [...document.querySelectorAll(".upload-error")].length === 3);
    assert.equal(await card("utf16.csv").locator(".upload-error").textContent(), "utf16.csv cannot be uploaded: This file is UTF-16 text: save it as UTF-8.");
    assert.equal(await card("semicolons.csv").locator(".upload-error").textContent(),
      "semicolons.csv cannot be uploaded: This file separates its columns with semicolons; export it with commas, or save it as CSV (comma delimited).");
    assert.equal(await card("decimal_comma_nl.csv").locator(".upload-error").textContent(),
      "decimal_comma_nl.csv cannot be uploaded: This file writes amounts with a decimal comma (84,23); export it with a decimal point (84.23), or save it as CSV with a point as its decimal separator.");
    assert.equal(await card("decimal_comma_nl.csv").locator(".chip").textContent(), "refused");
    const titled = card("card_title_lines.csv");
    await titled.locator(".upload-hint").waitFor();
    assert.equal(await titled.locator(".upload-hint").textContent(),
      "The transactions of card_title_lines.csv begin on line 5, below 3 title lines (\u201cBarclays Bank Delaware\u201d, \u201cAccount Number: XXXXXXXXXXXX4821\u201d, \u201cAccount Balance as of November 30 2026: $1184.37\u201d), and have no header line: remove the lines above line 5 (the title), save the file and choose it again. Its columns are then offered by their place (Column 1 is the first).");
    assert.equal(await titled.locator("select[data-field]").count(), 0, "no pickers of the title's cells");
    await screenshots("upload-refused-files");
    assert.equal(await page.isDisabled("#upload-all"), true);
    await titled.locator("button", { hasText: "Remove" }).click();
    await page.click("#upload-clear");
    await page.waitForFunction(() => document.querySelectorAll(".upload-card").length === 0);
    assert.equal(sent.length, 0, "nothing was sent");
  } finally {
    page.off("request", note);
  }
});

test("a file over the upload limit is refused before it is sent, an empty file says it holds 0 bytes, and a refused upload leaves no progress", async () => {
  const sent = [];
  const note = (r) => {
    if (new URL(r.url()).pathname === "/api/upload-transactions") sent.push(r);
  };
  page.on("request", note);
  // 300 MiB on disk (a sparse file: no memory is taken), beside an empty file.
  const dir = mkdtempSync(path.join(tmpdir(), "corvane-upload-"));
  const huge = path.join(dir, "huge.csv");
  writeFileSync(huge, "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n");
  truncateSync(huge, 300 * 1024 * 1024);
  const empty = path.join(dir, "empty.csv");
  writeFileSync(empty, "");
  try {
    await page.setInputFiles("#upload-input", [huge, empty]);
    await page.waitForFunction(() => document.querySelectorAll(".upload-card").length === 2);
    const big = card("huge.csv");
    assert.equal(await big.getAttribute("data-status"), "refused");
    assert.equal(await big.locator(".upload-size").textContent(), "300 MiB");
    // The server's limit is 256 MiB (268,435,456 bytes).
    assert.equal(await big.locator(".upload-error").textContent(), "huge.csv cannot be uploaded: it is 300 MiB, more than the 256 MiB one upload takes. Export the statement again in parts (a year or a few months each) and upload those.");
    assert.equal(await card("empty.csv").locator(".upload-size").textContent(), "0 bytes");
    assert.equal(await card("empty.csv").locator(".upload-error").textContent(), "empty.csv cannot be uploaded: it holds no header line naming its columns.");
    assert.equal(await page.isDisabled("#upload-all"), true);
    await page.click("#upload-clear");
    assert.equal(sent.length, 0, "nothing was sent");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }

  // A profile deleted by another window after its file was chosen: the
  // server refuses the upload, the card says why, and no "Sending the
  // file…" is left on screen.
  const gone = (await server.api("POST", "/api/profiles", { name: "Gone" })).profile.id;
  await page.reload();
  await page.waitForSelector('#page-upload[data-ready="true"]', { timeout: 30000 });
  await page.selectOption("#profile-select", String(gone));
  await page.waitForFunction((id) => document.body.dataset.profile === String(id), gone);
  await page.setInputFiles("#upload-input", FILES.find((f) => f.name === "good.csv"));
  await card("good.csv").locator(".chip", { hasText: "ready" }).waitFor();
  assert.equal((await server.api("POST", "/api/profiles/delete", { id: gone })).success, true);
  await page.click("#upload-all");
  await page.waitForFunction(() => /^Done: 0 uploaded, 1 failed/.test(document.querySelector("#upload-result").textContent), null, { timeout: 60000 });
  assert.equal(await card("good.csv").locator(".upload-outcome").textContent(), "good.csv was not uploaded: Profile not found");
  assert.equal(await page.isVisible("#upload-progress"), false);
  assert.equal(sent.length, 1);
  page.off("request", note);
  await page.click("#upload-clear");
  assert.equal(await page.locator(".upload-card").count(), 0);
  await page.selectOption("#profile-select", "1");
  await page.waitForFunction(() => document.body.dataset.profile === "1");
  assert.deepEqual(problems.filter((p) => !/^answer 404: POST .*\/api\/upload-transactions/.test(p)), []);
});

// ---- files that carry less than the configured banks' files ----
// Each test counts the page's problems from its own start (an earlier test
// leaves a refused upload among them on purpose).

const csv = (name, text) => ({ name, mimeType: "text/csv", buffer: Buffer.from(text) });
// Chooses one file and waits for its card.
async function chooseFile(name, text) {
  await page.setInputFiles("#upload-input", csv(name, text));
  const box = card(name);
  await box.waitFor();
  return box;
}
// The label of the control that has the keyboard.
const focusedLabel = () => page.evaluate(() => document.activeElement.getAttribute("aria-label"));
// Waits until the card's rows as they will be stored read `expected`,
// "line|date|amount|description" (each answer of the server is drawn as it comes).
async function storedRowsBecome(name, expected) {
  await page.waitForFunction(
    ([n, want]) => {
      const box = [...document.querySelectorAll(".upload-card")].find((c) => c.querySelector(".upload-name").textContent === n);
      const rows = box ? [...box.querySelectorAll(".upload-stored table.stored tbody tr")].map((tr) => [...tr.children].map((td) => td.textContent).join("|")) : [];
      return JSON.stringify(rows) === JSON.stringify(want);
    },
    [name, expected],
    { timeout: 30000 }
  );
}
async function typeInstitution(name, institution) {
  await card(name).locator(".upload-institution").selectOption({ label: "Another institution…" });
  await card(name).locator(".upload-institution-name").fill(institution);
}
async function uploadAll() {
  await page.click("#upload-all");
  await page.waitForFunction(() => /^Done: /.test(document.querySelector("#upload-result").textContent), null, { timeout: 60000 });
}
// The profile's rows of an institution as "date|amount|description", sorted;
// with `withType`, "account_type|date|amount|description".
async function rowsOf(institution, { withType = false } = {}) {
  const data = await server.api("GET", "/api/data?profile_id=1&transactions_limit=0");
  return data.transactions.data.filter((r) => r.institution_name === institution).map((r) => `${withType ? `${r.account_type}|` : ""}${r.date}|${Number(r.amount).toFixed(2)}|${r.description}`).sort();
}

test("a plain file asks for the bank and shows its rows as they will be stored, signs turned only under a layout that turns them", async () => {
  const seen = problems.length;
  // A checking file whose header is every bank's: Date, Description, Amount.
  const plain = await chooseFile("plain.csv", "Date,Description,Amount\n04/01/2026,PAYROLL ACME,2100.00\n04/02/2026,GROCER,-34.56\n04/03/2026,COFFEE,-4.25\n");
  assert.equal(await plain.locator(".upload-institution").inputValue(), "");
  assert.equal(await plain.locator(".chip").textContent(), "needs an institution");
  assert.equal(await plain.locator(".upload-meta").textContent().then((t) => t.includes("Detected")), false);
  assert.match(await plain.locator(".upload-institution-hint").textContent(), /^Which bank is this file from\?/);
  // The rows as they will be stored, read by the columns' keywords: every sign as written.
  await storedRowsBecome("plain.csv", ["2|2026-04-01|+2,100.00|PAYROLL ACME", "3|2026-04-02|\u221234.56|GROCER", "4|2026-04-03|\u22124.25|COFFEE"]);
  assert.equal(await page.isDisabled("#upload-all"), true);

  // Under the card layout that turns every sign, the salary would be
  // spending: the rows show it and the card says why.
  await plain.locator(".upload-institution").selectOption("American_Express");
  await plain.locator(".upload-type").selectOption("credit_card");
  await storedRowsBecome("plain.csv", ["2|2026-04-01|\u22122,100.00|PAYROLL ACME", "3|2026-04-02|+34.56|GROCER", "4|2026-04-03|+4.25|COFFEE"]);
  assert.match(await plain.locator(".upload-sign-note").textContent(), /^American Express credit card statements are read with every sign turned.*2100\.00 would be spending/);
  await screenshots("upload-plain-under-a-card-layout");

  // It is the credit union's checking account.
  await typeInstitution("plain.csv", "Riverside Credit Union");
  await plain.locator(".upload-type").selectOption("checking_account");
  await storedRowsBecome("plain.csv", ["2|2026-04-01|+2,100.00|PAYROLL ACME", "3|2026-04-02|\u221234.56|GROCER", "4|2026-04-03|\u22124.25|COFFEE"]);
  assert.equal(await plain.locator(".upload-sign-note").count(), 0);
  assert.equal(await plain.locator(".chip").textContent(), "ready");
  await uploadAll();
  assert.deepEqual(await rowsOf("Riverside Credit Union"), ["2026-04-01|2100.00|PAYROLL ACME", "2026-04-02|-34.56|GROCER", "2026-04-03|-4.25|COFFEE"]);
  await page.click("#upload-clear");
  assert.deepEqual(problems.slice(seen), []);
});

// Nothing in a file says what kind of account it is: the card asks with
// nothing chosen, the file waits, and it is stored as the kind chosen.
test("a file that tells no account type asks for one, is not sent until one is chosen with the keyboard, and is stored as that type", async () => {
  const seen = problems.length;
  // Purchases only: no balance, no pay, no card number, no posting date.
  const kind = await chooseFile("kind.csv", "Date,Description,Amount\n05/01/2026,GROCER,-34.56\n05/02/2026,COFFEE,-4.25\n05/03/2026,BOOKSHOP,-18.00\n");
  const type = kind.locator(".upload-type");
  assert.equal(await type.inputValue(), "");
  assert.equal(await type.locator("option:checked").textContent(), "Choose the account type");
  const question = kind.locator(".upload-type-question");
  assert.equal(await question.textContent(), "Nothing in this file says whether it is a bank account, a card or a brokerage account: choose its account type.");
  // The choice is described by the question, for a screen reader too.
  assert.equal(await type.getAttribute("aria-describedby"), await question.getAttribute("id"));
  assert.equal(await type.getAttribute("aria-invalid"), "true");
  // No columns are offered and no rows are read until the type is known.
  assert.equal(await kind.locator("select[data-field]").count(), 0);
  assert.equal(await kind.locator(".upload-stored").isVisible(), false);
  await typeInstitution("kind.csv", "Harbor Mutual");
  assert.equal(await kind.locator(".chip").textContent(), "needs an account type");
  assert.equal(await page.isDisabled("#upload-all"), true);
  assert.equal(await page.textContent("#upload-all"), "Upload all");
  await page.setViewportSize({ width: 1366, height: 900 });
  await kind.scrollIntoViewIfNeeded();
  await screenshot(page, "upload-account-type-question-1366");

  // By the keyboard, from the name typed: Tab to the account type, then
  // down past Checking to Credit card; the choice keeps the keyboard.
  await kind.locator(".upload-institution-name").focus();
  await page.keyboard.press("Tab");
  assert.equal(await focusedLabel(), "Account type of kind.csv");
  await page.keyboard.press("ArrowDown");
  assert.equal(await type.inputValue(), "checking_account");
  assert.equal(await focusedLabel(), "Account type of kind.csv");
  await page.keyboard.press("ArrowDown");
  assert.equal(await type.inputValue(), "credit_card");
  assert.equal(await focusedLabel(), "Account type of kind.csv");
  assert.equal(await question.count(), 0);
  assert.equal(await kind.locator(".upload-type-reason").count(), 0, "a type chosen needs no reason");
  assert.equal(await type.locator('option[value=""]').count(), 0);
  // Read again as a card's: charges written negative, stored as written.
  await storedRowsBecome("kind.csv", ["2|2026-05-01|\u221234.56|GROCER", "3|2026-05-02|\u22124.25|COFFEE", "4|2026-05-03|\u221218.00|BOOKSHOP"]);
  assert.match(await kind.locator(".upload-sign-reason").textContent(), /^Charges are read as written negative, as stored/);
  assert.equal(await kind.locator(".chip").textContent(), "ready");
  assert.equal(await page.textContent("#upload-all"), "Upload 1 file");
  await screenshot(page, "upload-account-type-chosen-1366");
  await page.setViewportSize({ width: 1440, height: 1000 });
  await uploadAll();
  assert.deepEqual(await rowsOf("Harbor Mutual", { withType: true }), ["credit_card|2026-05-01|-34.56|GROCER", "credit_card|2026-05-02|-4.25|COFFEE", "credit_card|2026-05-03|-18.00|BOOKSHOP"]);
  await page.click("#upload-clear");
  assert.deepEqual(problems.slice(seen), []);
});

// Whatever preselects a file's account type, its card says it.
test("a preselected account type says what in the file or the institution told it, a name typed for it too", async () => {
  const seen = problems.length;
  const cases = [
    ["balance.csv", "Date,Description,Amount,Balance\n05/01/2026,GROCER,-34.56,965.44\n", "", "checking_account", "Account type: Checking, as the file has a balance column (Balance)."],
    ["pay.csv", "Date,Description,Amount\n05/01/2026,PAYROLL NORTHWIND LTD,2100.00\n05/02/2026,GROCER,-34.56\n", "", "checking_account", "Account type: Checking, as its rows hold pay coming in (\u201cPAYROLL NORTHWIND LTD\u201d)."],
    ["chase.csv", `${HEADER}\nDEBIT,11/02/2026,GROCER,-20.00,ACH_DEBIT,980.00,\n`, "", "checking_account", "Account type: Checking. Its columns are those of Chase checking statements."],
    ["amex.csv", "Date,Description,Amount\n05/01/2026,GROCER,34.56\n", "American_Express", "credit_card", "Account type: Credit card. American Express statements are credit card statements."],
  ];
  await page.setInputFiles("#upload-input", cases.map(([name, text]) => csv(name, text)));
  await card(cases[cases.length - 1][0]).waitFor();
  for (const [name, , institution, type, said] of cases) {
    if (institution) await card(name).locator(".upload-institution").selectOption(institution);
    assert.equal(await card(name).locator(".upload-type").inputValue(), type, name);
    assert.equal(await card(name).locator(".upload-type-reason").textContent(), said, name);
    assert.equal(await card(name).locator(".upload-type-question").count(), 0, name);
  }
  for (const [name] of cases) await card(name).locator("button", { hasText: "Remove" }).click();

  // A plain file whose institution is typed by the short name people write
  // for a configured one: once the name is left with Tab, that
  // institution's account type is set, said, and the keyboard is on it.
  const typed = await chooseFile("typed.csv", "Date,Description,Amount\n05/01/2026,GROCER,34.56\n");
  assert.equal(await typed.locator(".upload-type").inputValue(), "");
  await typeInstitution("typed.csv", "Amex");
  assert.equal(await typed.locator(".upload-type").inputValue(), "", "nothing is set while the name is typed");
  await page.keyboard.press("Tab");
  await typed.locator(".upload-type-reason").waitFor();
  assert.equal(await typed.locator(".upload-type").inputValue(), "credit_card");
  assert.equal(await typed.locator(".upload-type-reason").textContent(), "Account type: Credit card. American Express statements are credit card statements.");
  assert.equal(await focusedLabel(), "Account type of typed.csv");
  assert.equal(await typed.locator(".chip").textContent(), "ready");
  await typed.locator("button", { hasText: "Remove" }).click();
  assert.deepEqual(problems.slice(seen), []);
});

// A name the page does not offer is evidence too: a card issuer typed for
// a file whose rows tell no kind of account is asked of the server once the
// name is left, and sets Credit card with its reason.
test("a card issuer typed for a file that tells no account type sets Credit card once it is left, and its purchases are stored as the card's spending", async () => {
  const seen = problems.length;
  // Purchases written positive, as the issuer writes them; nothing else in the file tells its kind.
  const issuer = await chooseFile("issuer.csv", "Date,Description,Amount\n05/11/2026,GROCER,34.56\n05/12/2026,COFFEE,4.25\n05/13/2026,BOOKSHOP,18.00\n");
  const type = issuer.locator(".upload-type");
  assert.equal(await type.inputValue(), "");
  await typeInstitution("issuer.csv", "Discover");
  assert.equal(await type.inputValue(), "", "nothing is set while the name is typed");
  await page.keyboard.press("Tab");
  await issuer.locator(".upload-type-reason").waitFor();
  assert.equal(await type.inputValue(), "credit_card");
  assert.equal(await issuer.locator(".upload-type-reason").textContent(), "Account type: Credit card. Discover issues cards.");
  assert.equal(await issuer.locator(".upload-type-question").count(), 0);
  assert.equal(await focusedLabel(), "Account type of issuer.csv");
  // Read as a card's: charges written positive, every sign turned.
  await storedRowsBecome("issuer.csv", ["2|2026-05-11|\u221234.56|GROCER", "3|2026-05-12|\u22124.25|COFFEE", "4|2026-05-13|\u221218.00|BOOKSHOP"]);
  assert.equal(await issuer.locator(".chip").textContent(), "ready");
  await screenshots("upload-issuer-typed");
  await uploadAll();
  assert.deepEqual(await rowsOf("Discover", { withType: true }), ["credit_card|2026-05-11|-34.56|GROCER", "credit_card|2026-05-12|-4.25|COFFEE", "credit_card|2026-05-13|-18.00|BOOKSHOP"]);
  await page.click("#upload-clear");
  assert.deepEqual(problems.slice(seen), []);
});

// A card's file taken for checking is said before upload; as a card, its
// preview says which way its charges are read, and the choice reads the
// file again that way.
test("a card file chosen as checking gets a note, and as a card its sign choice reads the file again", async () => {
  const seen = problems.length;
  // Charges negative, the autopay positive: 2 of 3 rows one sign, the payment the other.
  const c = await chooseFile("cardrows.csv", "Date,Description,Amount\n05/05/2026,BAKERY,-6.50\n05/10/2026,AUTOPAY PAYMENT - THANK YOU,300.00\n05/12/2026,BOOK SHOP,-23.10\n");
  // Its rows tell a card; chosen as checking, the card says so.
  assert.equal(await c.locator(".upload-type").inputValue(), "credit_card");
  await c.locator(".upload-type").selectOption("checking_account");
  await c.locator(".upload-card-note").waitFor();
  assert.equal(
    await c.locator(".upload-card-note").textContent(),
    "cardrows.csv looks like a credit card statement: its payments (\u201cAUTOPAY PAYMENT - THANK YOU\u201d) go against the sign of nearly every other row, and it has no balance column. If it is a card's, choose Credit card as its account type: as checking, its charges and payments are stored as spending and income."
  );
  await c.locator(".upload-type").selectOption("credit_card");
  // As written: 1 of 3 amounts positive, so charges are read as negative.
  await storedRowsBecome("cardrows.csv", ["2|2026-05-05|\u22126.50|BAKERY", "3|2026-05-10|+300.00|AUTOPAY PAYMENT - THANK YOU", "4|2026-05-12|\u221223.10|BOOK SHOP"]);
  await c.locator(".upload-card-note").waitFor({ state: "detached" });
  assert.equal(await c.locator(".upload-sign-convention").inputValue(), "charges_negative");
  assert.match(await c.locator(".upload-sign-reason").textContent(), /^Charges are read as written negative/);
  const reread = page.waitForRequest((r) => r.url().includes("/api/upload-transactions/preview") && (r.postDataJSON() || {}).sign_convention === "charges_positive");
  await c.locator(".upload-sign-convention").selectOption("charges_positive");
  await reread;
  // Read again with charges written positive: the purchases' signs turned
  // (-6.50 and -23.10 as written are now credits).
  await page.waitForFunction(() => {
    const box = [...document.querySelectorAll(".upload-card")].find((c) => c.querySelector(".upload-name").textContent === "cardrows.csv");
    const rows = [...box.querySelectorAll(".upload-stored table.stored tbody tr")].map((tr) => [...tr.children].map((td) => td.textContent).join("|"));
    return rows.includes("2|2026-05-05|+6.50|BAKERY") && rows.includes("4|2026-05-12|+23.10|BOOK SHOP");
  }, null, { timeout: 30000 });
  assert.equal(await c.locator(".upload-sign-convention").inputValue(), "charges_positive");
  assert.match(await c.locator(".upload-sign-reason").textContent(), /^Charges are read as written positive, and every sign is turned \u2014 as chosen/);
  await c.locator("button", { hasText: "Remove" }).click();
  assert.deepEqual(problems.slice(seen), []);
});

test("money in two columns is mapped to both columns and stored with its signs", async () => {
  const seen = problems.length;
  const two = await chooseFile("twocolumns.csv", "Date,Description,Debit Amount,Credit Amount,Balance\n04/06/2026,RENT,950.00,,1150.00\n04/07/2026,SALARY,,\"2,100.00\",3250.00\n");
  assert.equal(await two.locator('select[data-field="debit_field"]').inputValue(), "Debit Amount");
  assert.equal(await two.locator('select[data-field="credit_field"]').inputValue(), "Credit Amount");
  assert.equal(await two.locator('select[data-field="amount_field"]').inputValue(), "");
  await typeInstitution("twocolumns.csv", "Harbour Savings");
  await storedRowsBecome("twocolumns.csv", ["2|2026-04-06|\u2212950.00|RENT", "3|2026-04-07|+2,100.00|SALARY"]);
  assert.equal(await two.locator(".chip").textContent(), "ready");
  await screenshots("upload-money-in-two-columns");
  await uploadAll();
  assert.deepEqual(await rowsOf("Harbour Savings"), ["2026-04-06|-950.00|RENT", "2026-04-07|2100.00|SALARY"]);
  await page.click("#upload-clear");
  assert.deepEqual(problems.slice(seen), []);
});

test("the date-order choice reads a file whose dates read both ways again, once its account type is chosen", async () => {
  const seen = problems.length;
  // One week of April, day first, every day 12 or under.
  const week = await chooseFile("week.csv", "Date,Description,Amount\n05/04/2026,BAKERY,-6.20\n06/04/2026,BAKERY,-7.10\n08/04/2026,BAKERY,-5.90\n12/04/2026,GROCER,-40.00\n");
  await typeInstitution("week.csv", "Lakeside Bank");
  // Nothing in it says what kind of account it is.
  await week.locator(".upload-type").selectOption("checking_account");
  const dayFirst = ["2|2026-04-05|\u22126.20|BAKERY", "3|2026-04-06|\u22127.10|BAKERY", "4|2026-04-08|\u22125.90|BAKERY", "5|2026-04-12|\u221240.00|GROCER"];
  await storedRowsBecome("week.csv", dayFirst);
  const pick = week.locator(".upload-date-order");
  assert.equal(await pick.inputValue(), "day_first");
  assert.match(await week.locator(".upload-dates .hint").textContent(), /read day first \(DD\/MM\/YYYY\), as the file's rows then span 7 days, not 214 days\.$/);
  // Month first, chosen with the keyboard: the file is read again, 4 May to
  // 4 December, and the choice keeps the keyboard.
  await pick.focus();
  await page.keyboard.press("ArrowUp");
  await storedRowsBecome("week.csv", ["2|2026-05-04|\u22126.20|BAKERY", "3|2026-06-04|\u22127.10|BAKERY", "4|2026-08-04|\u22125.90|BAKERY", "5|2026-12-04|\u221240.00|GROCER"]);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.role), "date-order");
  await pick.selectOption("day_first");
  await storedRowsBecome("week.csv", dayFirst);
  assert.match(await week.locator(".upload-dates .hint").textContent(), /as chosen\.$/);
  await screenshots("upload-date-order");
  await uploadAll();
  assert.deepEqual(await week.locator(".upload-warnings li").allTextContents(), ["week.csv: the dates of column 'Date' were read day first (DD/MM/YYYY), as chosen"]);
  assert.deepEqual(await rowsOf("Lakeside Bank"), ["2026-04-05|-6.20|BAKERY", "2026-04-06|-7.10|BAKERY", "2026-04-08|-5.90|BAKERY", "2026-04-12|-40.00|GROCER"]);
  await page.click("#upload-clear");
  assert.deepEqual(problems.slice(seen), []);
});

test("a file without a header line offers its columns by place and stores every row", async () => {
  const seen = problems.length;
  const file = await chooseFile("noheader.csv", "11/02/2025,-48.12,*,,SAFEWAY STORE 1234\n11/03/2025,-12.00,*,,SHELL OIL 5678\n11/05/2025,1500.00,*,,DIRECT DEPOSIT ACME\n");
  assert.match(await file.locator(".upload-headerless").textContent(), /^This file has no header line/);
  const date = file.locator('select[data-field="date_field"]');
  assert.deepEqual((await date.locator("option").allTextContents()).slice(1), ["Column 1 \u2014 11/02/2025", "Column 2 \u2014 -48.12", "Column 3 \u2014 *", "Column 4", "Column 5 \u2014 SAFEWAY STORE 1234"]);
  await typeInstitution("noheader.csv", "Pinecrest Bank");
  await date.selectOption({ label: "Column 1 \u2014 11/02/2025" });
  await file.locator('select[data-field="amount_field"]').selectOption({ label: "Column 2 \u2014 -48.12" });
  await file.locator('select[data-field="description_field"]').selectOption({ label: "Column 5 \u2014 SAFEWAY STORE 1234" });
  // The first line is a row like the others.
  await storedRowsBecome("noheader.csv", ["1|2025-11-02|\u221248.12|SAFEWAY STORE 1234", "2|2025-11-03|\u221212.00|SHELL OIL 5678", "3|2025-11-05|+1,500.00|DIRECT DEPOSIT ACME"]);
  await screenshots("upload-no-header-line");
  await uploadAll();
  assert.deepEqual(await rowsOf("Pinecrest Bank"), ["2025-11-02|-48.12|SAFEWAY STORE 1234", "2025-11-03|-12.00|SHELL OIL 5678", "2025-11-05|1500.00|DIRECT DEPOSIT ACME"]);
  await page.click("#upload-clear");
  assert.deepEqual(problems.slice(seen), []);
});

test("a header below a summary block names no bank unless it is that bank's header", async () => {
  const seen = problems.length;
  const file = await chooseFile("blocks.csv", "Account Summary\nOpening balance,\"1,000.00\"\n\nDate,Description,Amount,Balance\n04/02/2026,GROCER,-34.56,965.44\n");
  assert.equal(await file.locator(".upload-institution").inputValue(), "");
  assert.equal(
    await file.locator(".upload-hint").first().textContent(),
    "The header naming the columns is on line 4 of blocks.csv, not on its first line, which is read as the header: remove the lines above line 4 (a title or summary above the header), save the file and choose it again."
  );
  assert.equal(await file.locator("select[data-field]").count(), 0);
  await file.locator("button", { hasText: "Remove" }).click();
  assert.deepEqual(problems.slice(seen), []);
});

test("a file of two accounts is refused before it is sent, and a register's outflow and inflow are offered as money out and in", async () => {
  const seen = problems.length;
  const sent = [];
  const note = (r) => {
    if (new URL(r.url()).pathname === "/api/upload-transactions") sent.push(r);
  };
  page.on("request", note);
  try {
    await page.setInputFiles("#upload-input", [
      // An aggregator's export of a checking account and a card.
      csv("transactions.csv",
        '"Date","Description","Original Description","Amount","Transaction Type","Category","Account Name","Labels","Notes"\n' +
        '"6/01/2026","Payroll","NORTHWIND PAYROLL","2100.00","credit","Paycheck","Everyday Checking","",""\n' +
        '"6/03/2026","Grocer","GROCER #112","64.20","debit","Groceries","Rewards Visa","",""\n'),
      // A budgeting program's register of one account.
      csv("register.csv",
        "Account,Flag,Date,Payee,Category Group/Category,Category Group,Category,Memo,Outflow,Inflow,Cleared\n" +
        '"Everyday Checking","","06/01/2026","Landlord","Bills: Rent","Bills","Rent","June rent","$1,850.00",$0.00,"Cleared"\n' +
        '"Everyday Checking","Red","06/03/2026","Corner Coffee","Wants: Coffee","Wants","Coffee","",$2.90,$0.00,"Cleared"\n' +
        '"Everyday Checking","","06/05/2026","Northwind","Inflow: Ready to Assign","Inflow","Ready to Assign","Paycheck",$0.00,"$2,100.00","Uncleared"\n'),
    ]);
    const both = card("transactions.csv");
    await both.locator(".upload-error").waitFor();
    assert.equal(await both.getAttribute("data-status"), "refused");
    assert.equal(await both.locator(".upload-error").textContent(),
      "transactions.csv cannot be uploaded: This file holds the rows of 2 accounts in its column 'Account Name' ('Everyday Checking' and 'Rewards Visa'): upload each account's rows as a file of its own.");

    const reg = card("register.csv");
    await reg.waitFor();
    await reg.locator(".upload-type").selectOption("checking_account");
    await typeInstitution("register.csv", "Budget Register");
    assert.equal(await reg.locator('select[data-field="amount_field"]').inputValue(), "");
    assert.equal(await reg.locator('select[data-field="debit_field"]').inputValue(), "Outflow");
    assert.equal(await reg.locator('select[data-field="credit_field"]').inputValue(), "Inflow");
    await storedRowsBecome("register.csv", ["2|2026-06-01|\u22121,850.00|Landlord", "3|2026-06-03|\u22122.90|Corner Coffee", "4|2026-06-05|+2,100.00|Northwind"]);
    assert.equal(await reg.locator(".upload-amount-note").count(), 0);

    // Outflow chosen as the one amount: the card says what that stores.
    await reg.locator('select[data-field="debit_field"]').selectOption("");
    await reg.locator('select[data-field="credit_field"]').selectOption("");
    assert.equal(await reg.locator(".upload-missing").textContent(), "Choose the column of Amount (or Money out and Money in) before uploading: the importer needs it.");
    await reg.locator('select[data-field="amount_field"]').selectOption("Outflow");
    await storedRowsBecome("register.csv", ["2|2026-06-01|+1,850.00|Landlord", "3|2026-06-03|+2.90|Corner Coffee", "4|2026-06-05|0.00|Northwind"]);
    assert.equal(await reg.locator(".upload-amount-note").textContent(),
      "Outflow holds only the money out, and Inflow the money in: read as the amount, Outflow stores the money out as money in and none of the money in. Choose Outflow as Money out and Inflow as Money in.");
    await screenshots("upload-two-accounts-and-a-register");
    await reg.locator('select[data-field="amount_field"]').selectOption("");
    await reg.locator('select[data-field="debit_field"]').selectOption("Outflow");
    await reg.locator('select[data-field="credit_field"]').selectOption("Inflow");
    await storedRowsBecome("register.csv", ["2|2026-06-01|\u22121,850.00|Landlord", "3|2026-06-03|\u22122.90|Corner Coffee", "4|2026-06-05|+2,100.00|Northwind"]);
    await uploadAll();
    assert.deepEqual(await rowsOf("Budget Register"), ["2026-06-01|-1850.00|Landlord", "2026-06-03|-2.90|Corner Coffee", "2026-06-05|2100.00|Northwind"]);
    assert.equal(sent.length, 1, "only the register was sent");
    await page.click("#upload-clear");
    assert.deepEqual(problems.slice(seen), []);
  } finally {
    page.off("request", note);
  }
});
