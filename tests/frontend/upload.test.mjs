// The Upload page of the real program in Chromium: a PDF, a file that is not
// UTF-8, a statement with summary lines above its header and a good
// statement chosen together, each
// card read before and after the upload; failed files stay with their reason
// and are not sent again; the layouts the page reads are listed.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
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
    buffer: Buffer.from(`${HEADER}\nDEBIT,11/03/2026,HARDWARE STORE,"-1,020.50",DEBIT_CARD,"1,979.50",\nCREDIT,11/01/2026,PAYROLL,"3,000.00",ACH_CREDIT,"3,000.00",\nDEBIT,11/04/0026,TYPED YEAR,-5.00,ACH_DEBIT,"1,974.50",\n`),
  },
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

test("a PDF and a file not in UTF-8 are refused before upload, a summary file fails with its lines, a good file is stored with its notes", async () => {
  const sent = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/upload-transactions") sent.push(r);
  });
  await page.setInputFiles("#upload-input", FILES);
  await page.waitForFunction(() => document.querySelectorAll(".upload-card").length === 4);

  // Before the upload: the PDF is refused with its name and why.
  assert.equal(await card("statement.pdf").getAttribute("data-status"), "refused");
  assert.equal(await card("statement.pdf").locator(".chip").textContent(), "refused");
  assert.match(await card("statement.pdf").locator(".upload-error").textContent(), /^statement\.pdf cannot be uploaded: it is a PDF document, not CSV text\./);
  assert.equal(await card("latin1.csv").getAttribute("data-status"), "refused");
  assert.equal(await card("latin1.csv").locator(".upload-error").textContent(),
    "latin1.csv cannot be uploaded: it is not UTF-8 text: line 2 holds bytes that are no character in UTF-8. Save the file as UTF-8 text (or export it again as CSV) and choose it again.");
  // The summary file is recognised by its header further down, and the card says so.
  assert.equal(await card("summary.csv").locator(".upload-institution").inputValue(), "Chase");
  assert.equal(await card("summary.csv").locator(".upload-type").inputValue(), "checking_account");
  assert.match(await card("summary.csv").locator(".upload-hint").textContent(), /are on line 4 of summary\.csv/);
  assert.equal(await card("good.csv").locator(".chip").textContent(), "ready");
  assert.equal(await page.textContent("#upload-all"), "Upload 2 files");
  await screenshots("upload-chosen");

  await page.click("#upload-all");
  await page.waitForFunction(() => /^Done: 1 uploaded, 1 failed/.test(document.querySelector("#upload-result").textContent), null, { timeout: 60000 });
  // Two requests: the summary file and the good one, never the refused files.
  assert.equal(sent.length, 2);

  // The failed file says what was wrong: the file, the line, the columns expected; never a server path.
  const failed = card("summary.csv");
  assert.equal(await failed.getAttribute("data-status"), "failed");
  const why = await failed.locator(".upload-outcome").textContent();
  assert.match(why, /^summary\.csv was not uploaded: Could not read statement file summary\.csv: line 2: expected 1 fields, saw 2\./);
  assert.match(why, /the expected columns \['Posting Date', 'Amount', 'Description', 'Balance', 'Details'\] are on line 4/);
  assert.doesNotMatch(await page.textContent("#page-upload"), /corvane-upload-|\/tmp\//);
  // The good file: stored, with the row whose year is mistyped named.
  const done = card("good.csv");
  assert.equal(await done.getAttribute("data-status"), "done");
  assert.equal(await done.locator(".upload-outcome").textContent(), "Successfully uploaded 2 new record(s)");
  assert.deepEqual(await done.locator(".upload-warnings li").allTextContents(), [
    `good.csv: column 'Posting Date': 1 row was not stored: its date lies outside the years 1900 to ${new Date().getFullYear() + 1} (line 4: '11/04/0026')`,
  ]);
  const stored = (await server.api("GET", "/api/data?profile_id=1")).transactions.data.map((r) => `${r.description} ${r.amount}`).sort();
  assert.deepEqual(stored, ["HARDWARE STORE -1020.5", "PAYROLL 3000"]);

  // Nothing is left to send: the failed file goes again only once its card changes.
  assert.equal(await page.isDisabled("#upload-all"), true);
  assert.equal(await page.textContent("#upload-all"), "Upload all");
  await screenshots("upload-results");

  // A failed card can be removed; "Clear finished" clears the rest, the refused files too.
  await failed.locator("button", { hasText: "Remove" }).click();
  assert.equal(await page.locator(".upload-card").count(), 3);
  await page.click("#upload-clear");
  assert.equal(await page.locator(".upload-card").count(), 0);
  assert.equal(sent.length, 2);
  // The one failure answer is the summary file's; nothing else failed.
  assert.deepEqual(problems.filter((p) => !/^answer 500: POST .*\/api\/upload-transactions\?/.test(p)), []);
  assert.equal(problems.length, 1);
});
