// The bank-link connect page on the real server: the environment and the
// credentials flag come from the server's page attributes and show as text;
// without credentials it says so, with credentials but no reachable link
// script it says that, and it never throws.

import { test, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startServer, launchBrowser, openPage, screenshot } from "./support.mjs";

const dir = mkdtempSync(path.join(tmpdir(), "corvane-connect-"));
let browser;

after(async () => {
  if (browser) await browser.close();
  rmSync(dir, { recursive: true, force: true });
});

async function visit(env) {
  const server = await startServer({ dir, env });
  try {
    browser = browser || (await launchBrowser());
    const { page, context, problems } = await openPage(browser, { width: 1000, height: 760 });
    const linkScript = [];
    page.on("request", (r) => {
      if (!r.url().startsWith(server.base)) linkScript.push(r.url());
    });
    await page.goto(`${server.base}/plaid-connect`);
    await page.waitForFunction(() => !/^Loading/.test(document.getElementById("status").textContent), null, { timeout: 20000 });
    const result = {
      environment: await page.textContent("#environment"),
      status: await page.textContent("#status"),
      statusClass: await page.getAttribute("#status", "class"),
      bold: await page.locator("b").count(),
      buttonDisabled: await page.isDisabled("#connect"),
      outside: linkScript,
      errors: problems.filter((p) => p.startsWith("page error")),
      page,
    };
    await screenshot(page, env.PLAID_CLIENT_ID ? "connect-no-link-script" : "connect-no-credentials");
    await context.close();
    return result;
  } finally {
    await server.stop({ keep: true });
  }
}

test("without credentials the page shows the environment as text and the missing-credentials message", async () => {
  const r = await visit({ PLAID_ENVIRONMENT: '"><b>x' });
  assert.equal(r.environment, 'Environment: "><b>x');
  assert.equal(r.bold, 0);
  assert.match(r.status, /PLAID_CLIENT_ID and PLAID_SECRET must be set/);
  assert.equal(r.statusClass, "error");
  assert.equal(r.buttonDisabled, true);
  assert.deepEqual(r.outside, [], "no outside request without credentials");
  assert.deepEqual(r.errors, []);
});

test("with credentials but an unreachable link script the page says the script could not load", async () => {
  const r = await visit({ PLAID_CLIENT_ID: "client", PLAID_SECRET: "secret", PLAID_ENVIRONMENT: "sandbox" });
  assert.equal(r.environment, "Environment: sandbox");
  assert.match(r.status, /link script could not be loaded/);
  assert.equal(r.buttonDisabled, true);
  assert.equal(r.outside.length, 1, "one attempt at the link script, refused on this machine");
  assert.deepEqual(r.errors, []);
});
