// The Upload page's institution picker in the real program: a credit union
// typed for its first file is offered for the next one with that file's
// columns, a name typed in another case is stored under the held one, and a
// configured bank chosen for a file without its columns is asked about
// before anything is sent.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { startServer, launchBrowser, openPage, screenshot } from "./support.mjs";

let server;
let browser;
let page;
let problems;
const sent = [];

const card = (name) => page.locator(".upload-card", { has: page.locator(".upload-name", { hasText: name }) });
const chip = (name) => card(name).locator(".upload-head .chip");
const column = (name, field) => card(name).locator(`select[data-field="${field}"]`);
const csv = (name, text) => ({ name, mimeType: "text/csv", buffer: Buffer.from(text) });

async function uploadAll(expected) {
  await page.click("#upload-all");
  await page.waitForFunction(() => /^Done: /.test(document.querySelector("#upload-result").textContent), null, { timeout: 60000 });
  assert.equal(await page.textContent("#upload-result"), expected);
}

// The profile's rows as "institution|date|amount|description", sorted.
async function storedRows() {
  const data = await server.api("GET", "/api/data?profile_id=1&transactions_limit=0");
  return data.transactions.data.map((r) => `${r.institution_name}|${r.date}|${Number(r.amount).toFixed(2)}|${r.description}`).sort();
}

async function screenshots(name) {
  for (const [width, height] of [[1440, 1000], [1024, 900]]) {
    await page.setViewportSize({ width, height });
    await screenshot(page, `${name}-${width}`);
  }
  await page.setViewportSize({ width: 1440, height: 1000 });
}

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  ({ page, problems } = await openPage(browser));
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/upload-transactions") sent.push(r.url());
  });
  await page.goto(`${server.base}/#upload`);
  await page.waitForSelector('#page-upload[data-ready="true"]', { timeout: 30000 });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

// The table of files the setup wizard's upload step is tested with too: the
// page guesses each one's institution, account type and columns as the step
// does.
test("the page guesses the files of the shared table as the setup wizard does", async () => {
  const table = JSON.parse(readFileSync(new URL("../support/data/upload/guess_cases.json", import.meta.url), "utf8"));
  assert.deepEqual((await server.api("GET", "/api/statement-config")).config, table.config);
  const fields = ["date_field", "amount_field", "debit_field", "credit_field", "description_field", "balance_field", "credit_debit_field", "category_field", "action_field", "status_field"];
  await page.setInputFiles("#upload-input", table.cases.map((c, i) => csv(`case${i}.csv`, c.file)));
  await card(`case${table.cases.length - 1}.csv`).waitFor();
  for (const [i, c] of table.cases.entries()) {
    const name = `case${i}.csv`;
    if (c.choose) await card(name).locator(".upload-institution").selectOption(c.choose);
    // The type the file tells is preselected and the card says what told
    // it; where nothing tells, none is, and the card asks.
    assert.equal(await card(name).locator(".upload-type").inputValue(), c.guessed_type ?? "", c.name);
    assert.equal(await card(name).locator(".upload-type-question").count(), c.guessed_type === null ? 1 : 0, c.name);
    assert.equal(await card(name).locator(".upload-type-reason").count(), c.guessed_type === null ? 0 : 1, c.name);
    // Nothing in the file tells its kind of account: the person chooses it.
    if (c.guessed_type === null) await card(name).locator(".upload-type").selectOption(c.account_type);
    assert.equal(await card(name).locator(".upload-institution").inputValue(), c.institution, c.name);
    assert.equal(await card(name).locator(".upload-type").inputValue(), c.account_type, c.name);
    const shown = {};
    for (const field of fields) {
      const select = column(name, field);
      const value = (await select.count()) ? await select.inputValue() : "";
      if (value) shown[field] = value;
    }
    assert.deepEqual(shown, c.field_mapping, c.name);
  }
  // A card told by its columns alone says why.
  const byNumber = table.cases.findIndex((c) => c.name === "a card export with the card's number, money out and in apart");
  assert.equal(await card(`case${byNumber}.csv`).locator(".upload-type-reason").textContent(),
    "Account type: Credit card, as the file has a card number column (Card No.) and no balance.");
  for (let i = 0; i < table.cases.length; i++) await card(`case${i}.csv`).locator("button", { hasText: "Remove" }).click();
  await page.locator(".upload-card").first().waitFor({ state: "detached" });
  assert.deepEqual(problems, []);
});

test("a typed institution's next file is chosen from the picker with the columns of its last upload", async () => {
  const header = "Date,Memo,Amt,Running\n";
  // January: the credit union typed, the columns no keyword finds chosen by hand.
  await page.setInputFiles("#upload-input", csv("jan.csv", `${header}01/05/2026,GYM MEMBERSHIP,-45.00,1455.00\n01/20/2026,PAYROLL,1500.00,2955.00\n`));
  await card("jan.csv").waitFor();
  assert.equal(await chip("jan.csv").textContent(), "needs an institution");
  await card("jan.csv").locator(".upload-institution").selectOption({ label: "Another institution…" });
  await card("jan.csv").locator(".upload-institution-name").fill("Maple Leaf Credit Union");
  await column("jan.csv", "amount_field").selectOption("Amt");
  await column("jan.csv", "balance_field").selectOption("Running");
  assert.equal(await column("jan.csv", "description_field").inputValue(), "Memo");
  assert.equal(await chip("jan.csv").textContent(), "ready");
  await uploadAll("Done: 1 uploaded · 2 new records");
  await page.click("#upload-clear");

  // February: the credit union is offered among those the profile holds,
  // and choosing it fills in January's columns.
  await page.setInputFiles("#upload-input", csv("feb.csv", `${header}01/20/2026,PAYROLL,1500.00,2955.00\n02/05/2026,GYM MEMBERSHIP,-45.00,2910.00\n`));
  await card("feb.csv").waitFor();
  const picker = card("feb.csv").locator(".upload-institution");
  assert.deepEqual(await picker.locator('optgroup[label="In this profile"] option').allTextContents(), ["Maple Leaf Credit Union"]);
  assert.deepEqual(await picker.locator('optgroup[label="Configured"] option').allTextContents(), ["American Express", "Charles Schwab", "Chase"]);
  await picker.selectOption("Maple Leaf Credit Union");
  for (const [field, col] of [["date_field", "Date"], ["amount_field", "Amt"], ["description_field", "Memo"], ["balance_field", "Running"], ["category_field", ""]])
    assert.equal(await column("feb.csv", field).inputValue(), col, field);
  assert.equal(await card("feb.csv").locator(".upload-type").inputValue(), "checking_account");
  assert.equal(await chip("feb.csv").textContent(), "ready");
  await screenshots("upload-held-institution");

  // March: the name typed in another case and spacing is the held one.
  await page.setInputFiles("#upload-input", csv("mar.csv", `${header}03/05/2026,GYM MEMBERSHIP,-45.00,2865.00\n`));
  await card("mar.csv").waitFor();
  await card("mar.csv").locator(".upload-institution").selectOption({ label: "Another institution…" });
  await card("mar.csv").locator(".upload-institution-name").fill("  maple leaf   CREDIT union");
  assert.equal(await card("mar.csv").locator(".upload-institution-taken").textContent(), "Stored as “Maple Leaf Credit Union”, which this profile already holds.");
  await column("mar.csv", "amount_field").selectOption("Amt");
  await uploadAll("Done: 2 uploaded · 2 new records");

  // The payroll of 20 January is in two files and is stored once; every row
  // is the credit union's.
  assert.deepEqual(await storedRows(), [
    "Maple Leaf Credit Union|2026-01-05|-45.00|GYM MEMBERSHIP",
    "Maple Leaf Credit Union|2026-01-20|1500.00|PAYROLL",
    "Maple Leaf Credit Union|2026-02-05|-45.00|GYM MEMBERSHIP",
    "Maple Leaf Credit Union|2026-03-05|-45.00|GYM MEMBERSHIP",
  ]);
  await page.click("#upload-clear");
  assert.deepEqual(problems, []);
});

test("a configured bank chosen for a file without its columns is asked about before uploading", async () => {
  const before = sent.length;
  await page.setInputFiles("#upload-input", [
    csv("trans.csv", "Trans Date,Payee,Value,Bal\n04/15/2026,CORNER SHOP,-12.30,987.70\n"),
    // Chase's checking columns but one.
    csv("nodetails.csv", "Posting Date,Description,Amount,Balance\n04/16/2026,BAKERY,-6.10,981.60\n"),
  ]);
  await card("nodetails.csv").waitFor();
  const trans = card("trans.csv");
  assert.equal(await chip("trans.csv").textContent(), "needs an institution");
  await trans.locator(".upload-institution").selectOption("Chase");
  assert.equal(await trans.locator(".upload-type").inputValue(), "checking_account");
  // The columns are guessed, but the file is not "ready" under Chase.
  assert.equal(await column("trans.csv", "date_field").inputValue(), "Trans Date");
  assert.equal(await column("trans.csv", "amount_field").inputValue(), "Value");
  assert.equal(await chip("trans.csv").textContent(), "check its columns");
  assert.equal(
    await trans.locator(".upload-layout-warning span").textContent(),
    "trans.csv has none of the columns of Chase checking statements (Posting Date, Amount, Description, Balance and Details). If it is a Chase statement in another layout, check the columns below and choose “Use these columns”; otherwise choose the institution it comes from."
  );
  await card("nodetails.csv").locator(".upload-institution").selectOption("Chase");
  assert.equal(
    await card("nodetails.csv").locator(".upload-layout-warning span").textContent(),
    "nodetails.csv lacks Details (a column of Chase checking statements: Posting Date, Amount, Description, Balance and Details). If it is a Chase statement in another layout, check the columns below and choose “Use these columns”; otherwise choose the institution it comes from."
  );
  assert.equal(await page.isDisabled("#upload-all"), true);
  await screenshots("upload-missing-columns");

  // Another institution: no Chase columns are asked for; back to Chase, the
  // question is asked again.
  await trans.locator(".upload-institution").selectOption({ label: "Another institution…" });
  assert.equal(await trans.locator(".upload-layout-warning").count(), 0);
  await trans.locator(".upload-institution").selectOption("Chase");
  assert.equal(await chip("trans.csv").textContent(), "check its columns");
  // The person answers: these are the file's columns, under Chase.
  await trans.locator(".upload-layout-warning button", { hasText: "Use these columns" }).click();
  assert.equal(await chip("trans.csv").textContent(), "ready");
  assert.equal(await trans.locator(".upload-layout-warning").count(), 0);
  assert.match(await trans.locator(".upload-layout-note").textContent(), /^Columns chosen by hand: trans\.csv has none of the columns of Chase checking statements/);
  assert.equal(await page.evaluate(() => document.activeElement.id), "upload-all");
  await card("nodetails.csv").locator("button", { hasText: "Remove" }).click();
  assert.equal(sent.length, before, "nothing was sent while the question stood");
  await uploadAll("Done: 1 uploaded · 1 new record");
  assert.ok((await storedRows()).includes("Chase|2026-04-15|-12.30|CORNER SHOP"));
  assert.deepEqual(problems, []);
});
