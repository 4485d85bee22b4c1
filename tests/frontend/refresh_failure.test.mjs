// The Upload page of the real program when the refresh after a batch fails:
// the statement-parser configuration goes from the program's resource
// folder once the batch's rows are stored, so combining them fails. The page says so in the result line (never "Done"), lists the
// failed step with its cause and no machine path, the Ledger shows the
// out-of-date note, and "Run the refresh again" succeeds once the file is
// back. Without the file from the start the Ledger and Forecast pages say
// what failed, naming the file but not the folder it was looked for in, and
// that their figures are out of date; and the Upload page, with the file
// missing or a folder, says why it lists no institution.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { cpSync, mkdirSync, mkdtempSync, renameSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startServer, launchBrowser, openPage, screenshot, PROGRAM } from "./support.mjs";

const SOURCE = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const HEADER = "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #";

let install;
let server;
let browser;
let page;
let problems;

before(async () => {
  // A program in a resource folder of this test's own, its reference files copied.
  install = mkdtempSync(path.join(tmpdir(), "corvane-install-"));
  mkdirSync(path.join(install, "bin"));
  mkdirSync(path.join(install, "backend"));
  cpSync(PROGRAM, path.join(install, "bin", "corvane"));
  cpSync(path.join(SOURCE, "backend", "reference"), path.join(install, "backend", "reference"), { recursive: true });
  cpSync(path.join(SOURCE, "sample_data"), path.join(install, "sample_data"), { recursive: true });
  symlinkSync(path.join(SOURCE, "frontend"), path.join(install, "frontend"));
  server = await startServer({ program: path.join(install, "bin", "corvane") });
  browser = await launchBrowser();
  ({ page, problems } = await openPage(browser));
  await page.goto(`${server.base}/#upload`);
  await page.waitForSelector('#page-upload[data-ready="true"]', { timeout: 30000 });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (install) rmSync(install, { recursive: true, force: true });
});

test("a failed refresh lists its step, the Ledger says the figures are out of date, and running it again mends both", async () => {
  const config = path.join(install, "backend", "reference", "statement_parser_config.yaml");
  await page.setInputFiles("#upload-input", {
    name: "march.csv",
    mimeType: "text/csv",
    buffer: Buffer.from(`${HEADER}\nCREDIT,03/01/2026,PAYROLL,"2,000.00",ACH_CREDIT,"2,000.00",\nDEBIT,03/05/2026,RENT,-900.00,ACH_DEBIT,"1,100.00",\n`),
  });
  const card = page.locator(".upload-card", { has: page.locator(".upload-name", { hasText: "march.csv" }) });
  await card.locator(".chip", { hasText: "ready" }).waitFor();
  // The file goes once the rows are stored (the import reads it too): as
  // the page asks for the batch's refresh.
  let first = true;
  await page.route("**/api/upload-transactions/finalize*", async (route) => {
    if (first) renameSync(config, `${config}.away`);
    first = false;
    await route.continue();
  });

  await page.click("#upload-all");
  const failedStep = page.locator("#upload-refresh-failure .refresh-failed-steps li");
  await failedStep.first().waitFor({ timeout: 60000 });
  const result = await page.textContent("#upload-result");
  assert.match(result, /^The rows are stored, but the balances and forecast could not be brought up to date\. Combining the statement rows failed: /);
  assert.equal(await page.locator("#upload-result.error").count(), 1);
  assert.doesNotMatch(result, /^Done/);
  assert.equal(await failedStep.first().getAttribute("data-step"), "combined");
  assert.match(await failedStep.first().textContent(), /^Combining the statement rows: .*statement_parser_config\.yaml/);
  assert.ok(!(await page.textContent("#page-upload")).includes(install), "no machine path on the page");
  await screenshot(page, "upload-refresh-failed");

  // The Ledger says its figures are out of date.
  await page.goto(`${server.base}/#ledger`);
  const note = page.locator('.derived-note[data-page="ledger"]');
  await note.waitFor({ state: "visible", timeout: 30000 });
  assert.match(await note.textContent(), /do not include every stored row/);

  // The file back, the refresh runs again from the Upload page.
  renameSync(`${config}.away`, config);
  await page.goto(`${server.base}/#upload`);
  await page.click("#upload-refresh-failure .refresh-run-again");
  await page.waitForFunction(() => document.querySelector("#upload-result").textContent === "The balances, transfers and the forecast are up to date.", null, { timeout: 60000 });
  assert.equal(await failedStep.count(), 0);
  assert.equal((await server.api("GET", "/api/data/status?profile_id=1")).derived_out_of_date, false);
  await page.goto(`${server.base}/#ledger`);
  await page.waitForSelector('#page-ledger[data-ready="true"]', { timeout: 30000 });
  assert.equal(await note.isHidden(), true);
  // Only the failed finalize answered with an error, and the ledger's read
  // while the configuration was away.
  assert.deepEqual(problems.filter((p) => !/answer 500: (POST .*\/api\/upload-transactions\/finalize|GET .*\/api\/data\?)/.test(p)), []);
});

// An install of its own without the configuration.
function bareInstall() {
  const bare = mkdtempSync(path.join(tmpdir(), "corvane-install-"));
  mkdirSync(path.join(bare, "bin"));
  mkdirSync(path.join(bare, "backend", "reference"), { recursive: true });
  cpSync(PROGRAM, path.join(bare, "bin", "corvane"));
  for (const f of ["seed_forecast_parameters.yaml", "preset_scenario_growth_rates.csv"])
    cpSync(path.join(SOURCE, "backend", "reference", f), path.join(bare, "backend", "reference", f));
  symlinkSync(path.join(SOURCE, "frontend"), path.join(bare, "frontend"));
  return bare;
}

test("a program without the configuration: the Ledger and Forecast pages name the file, never its folder", async () => {
  // A second install, the configuration left out from the start.
  const bare = bareInstall();
  const broken = await startServer({ program: path.join(bare, "bin", "corvane") });
  const { page: p, problems: seen } = await openPage(browser);
  try {
    for (const [name, status, words] of [
      ["ledger", "#ledger-status", /^The ledger could not be loaded: /],
      ["forecast", "#forecast-status", /^The forecast could not be (loaded|read): /],
    ]) {
      await p.goto(`${broken.base}/#${name}`);
      await p.waitForFunction((sel) => document.querySelector(sel)?.classList.contains("error"), status, { timeout: 60000 });
      const shown = await p.textContent(status);
      assert.match(shown, words);
      assert.match(shown, /Config file not found: statement_parser_config\.yaml/);
      const text = await p.textContent("body");
      assert.ok(!text.includes(bare) && !text.includes("/backend/reference"), `no machine path on the ${name} page: ${text}`);
      // The start-up warm-up failed: the figures are said to be out of date.
      await p.locator(`.derived-note[data-page="${name}"]`).waitFor({ state: "visible", timeout: 30000 });
      await screenshot(p, `${name}-without-parser-configuration`);
    }
    assert.ok(seen.length > 0);
  } finally {
    await p.close();
    await broken.stop();
    rmSync(bare, { recursive: true, force: true });
  }
});

test("the Upload page says why it lists no institution when the configuration is missing or a folder", async () => {
  for (const [how, why] of [
    ["missing", "Config file not found: statement_parser_config.yaml"],
    ["folder", "The statement configuration statement_parser_config.yaml could not be read: it is a folder, not a file"],
  ]) {
    const bare = bareInstall();
    if (how === "folder") mkdirSync(path.join(bare, "backend", "reference", "statement_parser_config.yaml"));
    const broken = await startServer({ program: path.join(bare, "bin", "corvane") });
    const { page: p } = await openPage(browser);
    try {
      await p.goto(`${broken.base}/#upload`);
      await p.waitForSelector('#page-upload[data-ready="true"]', { timeout: 30000 });
      const shown = await p.textContent("#upload-config-msg");
      assert.equal(
        shown,
        `${why}. No institution is listed, and statements cannot be stored until the file can be read: it ships with Corvane Budgeting, and installing the program again puts it back.`,
        how
      );
      assert.equal(await p.locator("#upload-config-msg.error").count(), 1, how);
      assert.equal(await p.textContent("#upload-layouts summary .hint"), "none (see above)", how);
      // A file's card offers no institution to choose: its name is typed.
      await p.setInputFiles("#upload-input", { name: "march.csv", mimeType: "text/csv", buffer: Buffer.from(`${HEADER}\nCREDIT,03/01/2026,PAYROLL,"2,000.00",ACH_CREDIT,"2,000.00",\n`) });
      const card = p.locator(".upload-card", { has: p.locator(".upload-name", { hasText: "march.csv" }) });
      await card.locator("input.upload-institution-name").waitFor();
      assert.equal(await card.locator("select.upload-institution").count(), 0, how);
      assert.ok(!(await p.textContent("body")).includes(bare), `no machine path on the page (${how})`);
      await screenshot(p, `upload-configuration-${how}`);
    } finally {
      await p.close();
      await broken.stop();
      rmSync(bare, { recursive: true, force: true });
    }
  }
});
