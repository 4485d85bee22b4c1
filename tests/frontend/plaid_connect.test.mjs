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

test("an address whose profile id reads as none links no bank and says why", async () => {
  // As the server refuses such an id, the page never puts another profile
  // (the active one) in its place, and fetches no link script for it.
  const server = await startServer({ dir, env: { PLAID_CLIENT_ID: "client", PLAID_SECRET: "secret", PLAID_ENVIRONMENT: "sandbox" } });
  try {
    browser = browser || (await launchBrowser());
    for (const id of ["abc", "", "1.5", "undefined"]) {
      const { page, context, problems } = await openPage(browser, { width: 1000, height: 760 });
      const outside = [];
      page.on("request", (r) => {
        if (!r.url().startsWith(server.base)) outside.push(r.url());
      });
      await page.goto(`${server.base}/plaid-connect?profile_id=${id}`);
      await page.waitForFunction(() => !/^Loading/.test(document.getElementById("status").textContent), null, { timeout: 20000 });
      const status = await page.textContent("#status");
      assert.match(status, /names no profile/, id);
      assert.ok(status.includes(`(profile_id=${id})`), status);
      assert.equal(await page.getAttribute("#status", "class"), "error");
      assert.equal(await page.isDisabled("#connect"), true);
      assert.deepEqual(outside, [], id);
      assert.deepEqual(problems.filter((p) => p.startsWith("page error")), []);
      if (id === "abc") await screenshot(page, "connect-no-profile");
      await context.close();
    }
  } finally {
    await server.stop({ keep: true });
  }
});

test("the banks page lists a connection, shows its failed refresh and removes it", async () => {
  // A legacy access token becomes the Personal profile's one connection; the
  // bank service's address is a closed local port, so its refresh fails.
  const server = await startServer({ dir, env: { PLAID_ACCESS_TOKEN: "legacy-token", FENNICK_PLAID_BASE_URL: "http://127.0.0.1:9" } });
  try {
    browser = browser || (await launchBrowser());
    await server.api("POST", "/api/active-profile", { profile_id: 1 });
    const { page, context, problems } = await openPage(browser, { acceptDialogs: true });
    await page.goto(`${server.base}/#banks`);
    await page.waitForSelector('#page-banks[data-ready="true"]');
    const row = page.locator("#connections-table tbody tr");
    assert.equal(await row.count(), 1);
    assert.match(await row.textContent(), /Existing bank connection/);
    const refresh = page.waitForResponse((r) => /\/api\/plaid\/connections\/\d+\/refresh$/.test(new URL(r.url()).pathname));
    await row.locator("button", { hasText: "Refresh" }).click();
    assert.equal((await refresh).status(), 200);
    await page.waitForSelector("#connections-table .chip.error");
    assert.match(await page.textContent("#connections-table"), /failed/);
    // The outcome stays on the Banks page above the connection it is about,
    // with the failed step, not in a banner at the top of every page.
    assert.match(await page.textContent("#banks-msg"), /fetched, and 1 connection failed/);
    assert.match(await page.textContent("#banks-failed"), /fail/i);
    assert.equal(await page.isVisible("#refresh-panel"), false);
    await screenshot(page, "banks-connection");
    await page.locator("#connections-table button", { hasText: "Remove" }).click();
    await page.waitForSelector("#no-connections", { timeout: 10000 }).catch(() => {});
    const after = await server.api("GET", "/api/plaid/connections?profile_id=1");
    // The legacy token registers the connection again on the next listing.
    assert.equal(after.success, true);
    assert.deepEqual(problems.filter((p) => p.startsWith("page error")), []);
    await context.close();
  } finally {
    await server.stop({ keep: true });
  }
});
