// Shared by the browser tests: the real server on a free port over a fresh
// database (fresh HOME and FENNICK_CONFIG_DIR), and Debian's Chromium with
// every host but this machine unresolvable, so nothing leaves the machine.

import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const here = path.dirname(new URL(import.meta.url).pathname);
const frontendDir = process.env.CORVANE_FRONTEND_DIR || path.resolve(here, "../../frontend");
const { chromium } = require(path.join(frontendDir, "node_modules", "playwright-core"));

export const PROGRAM = process.env.CORVANE_PROGRAM || path.resolve(here, "../../build/bin/corvane");
export const SCREENSHOT_DIR = process.env.CORVANE_SCREENSHOT_DIR || path.join(tmpdir(), "corvane-screenshots");

// The environment that starts the server's clock at noon of today (UTC), so
// that it and the page agree on the current year.
export function clockAtNoon() {
  const d = new Date();
  const day = `${d.getUTCFullYear()}-${String(d.getUTCMonth() + 1).padStart(2, "0")}-${String(d.getUTCDate()).padStart(2, "0")}`;
  return { FAKETIME: `@${day} 12:00:00`, LD_PRELOAD: "/usr/$LIB/faketime/libfaketime.so.1", TZ: "UTC" };
}

// The server over a fresh folder, or over `dir` (a folder an earlier server
// of the test used, kept by its stop) on `port` (that server's port, so
// that a page open on it reaches the new one). `program` is the program to
// run (a copy in a resource folder of the test's own).
export async function startServer({ env = {}, dir, port: wanted = 0, program = PROGRAM } = {}) {
  const root = dir || mkdtempSync(path.join(tmpdir(), "corvane-fe-"));
  mkdirSync(path.join(root, "home"), { recursive: true });
  const child = spawn(program, ["--server", "--no-framework-debug", "--port", String(wanted), "--db-path", path.join(root, "budget.db")], {
    env: {
      ...process.env,
      HOME: path.join(root, "home"),
      FENNICK_CONFIG_DIR: path.join(root, "config"),
      FENNICK_DB_PATH: "",
      PLAID_CLIENT_ID: "",
      PLAID_SECRET: "",
      PLAID_ACCESS_TOKEN: "",
      ...env,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  let err = "";
  child.stdout.on("data", (d) => (out += d));
  const port = await new Promise((resolve, reject) => {
    // A first start in a sanitizer build on a loaded machine may take minutes.
    const timer = setTimeout(() => reject(new Error(`the server did not start:\n${out}\n${err}`)), 180000);
    child.stderr.on("data", (d) => {
      err += d;
      const m = / \* Running on http:\/\/127\.0\.0\.1:(\d+)/.exec(err);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the server ended with ${code}:\n${out}\n${err}`));
    });
  });
  child.removeAllListeners("exit");
  const base = `http://127.0.0.1:${port}`;
  return {
    base,
    port,
    root,
    output: () => out + err,
    async api(method, p, body) {
      const res = await fetch(base + p, { method, headers: body === undefined ? {} : { "Content-Type": "application/json" }, body: body === undefined ? (method === "GET" ? undefined : "{}") : JSON.stringify(body) });
      return res.json();
    },
    // Makes `profileId` the active profile and waits for the switch's
    // warm-up to end: until then the profile's derived rows (gains, splits)
    // may still be rebuilt, and a forecast read meanwhile is built from the
    // ledger as it stood before.
    async switchTo(profileId, { timeout = 120000 } = {}) {
      await this.api("POST", "/api/active-profile", { profile_id: profileId });
      const end = Date.now() + timeout;
      for (;;) {
        const a = await this.api("GET", "/api/active-profile");
        if (a.profile_id === profileId && a.caches_ready) return;
        if (Date.now() > end) throw new Error(`the switch to profile ${profileId} was not ready in ${timeout} ms: ${JSON.stringify(a)}`);
        await new Promise((r) => setTimeout(r, 100));
      }
    },
    // SIGTERM, then SIGKILL once `wait` ms passed; `keep` keeps the folder.
    async stop({ keep = false, wait = 10000 } = {}) {
      if (child.exitCode === null) {
        const done = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        // The timer is cleared once the server ends: a pending one would
        // keep the test process alive until it fired.
        let timer;
        await Promise.race([done, new Promise((r) => (timer = setTimeout(r, wait)))]);
        clearTimeout(timer);
        if (child.exitCode === null) child.kill("SIGKILL");
      }
      if (!keep && !dir) rmSync(root, { recursive: true, force: true });
    },
    exitCode: () => child.exitCode,
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CORVANE_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-dev-shm-usage",
      "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE localhost",
    ],
  });
}

// A page that records its errors, failed requests and answers of 400 or more.
export async function openPage(browser, { width = 1440, height = 1000, acceptDialogs = false } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  // A reload or a new address cuts the reads the page being left still had in
  // flight; those are no fault of the page. Every other failed request is.
  // The page being left still runs (its timers may start reads) from the
  // moment the new address is asked for until the new document takes the
  // frame: a read started in between belongs to the page being left.
  let navigations = 0;
  let leaving = false;
  const startedUnder = new WeakMap();
  page.on("request", (r) => {
    if (r.isNavigationRequest() && r.frame() === page.mainFrame()) {
      navigations++;
      leaving = true;
    } else startedUnder.set(r, leaving ? navigations - 1 : navigations);
  });
  page.on("framenavigated", (f) => {
    if (f === page.mainFrame()) leaving = false;
  });
  page.on("requestfailed", (r) => {
    const why = r.failure() ? r.failure().errorText : "";
    if (why === "net::ERR_ABORTED" && startedUnder.has(r) && startedUnder.get(r) < navigations) return;
    problems.push(`request failed: ${r.method()} ${r.url()} ${why}`);
  });
  page.on("response", (r) => {
    if (r.status() >= 400) problems.push(`answer ${r.status()}: ${r.request().method()} ${r.url()}`);
  });
  page.on("dialog", (d) => {
    if (acceptDialogs && d.type() === "confirm") return d.accept().catch(() => {});
    problems.push(`dialog: ${d.type()} ${d.message()}`);
    return d.dismiss().catch(() => {});
  });
  return { page, context, problems };
}

export async function screenshot(page, name) {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${name}.png`), fullPage: true });
}

// Every point of a path written by d3.line (M x,y then L x,y ...).
export function pathPoints(d) {
  return (String(d || "").match(/[ML]/g) || []).length;
}

export function near(a, b, tolerance = 0.5) {
  return Math.abs(Number(a) - Number(b)) <= tolerance;
}

// A new profile holding one Chase checking statement (CSV text), uploaded as
// a person does and made the active profile; gives its id.
export async function profileWithStatement(server, name, csv) {
  const made = await server.api("POST", "/api/profiles", { name });
  const id = made.profile.id;
  const form = new FormData();
  form.append("file", new Blob([csv], { type: "text/csv" }), "checking.csv");
  form.append("institution_name", "Chase");
  form.append("account_type", "checking_account");
  const up = await fetch(`${server.base}/api/upload-transactions?profile_id=${id}`, { method: "POST", body: form });
  assert.equal(up.status, 200, await up.text());
  await server.api("POST", "/api/active-profile", { profile_id: id });
  return id;
}

// A statement of the plain columns Date, Description and Amount holding,
// in each month of `year`, the rows `items` ([day, description, amount]).
export function monthlyStatement(year, items) {
  let csv = "Date,Description,Amount\n";
  for (let m = 1; m <= 12; m++)
    for (const [day, what, amount] of items) csv += `${year}-${String(m).padStart(2, "0")}-${String(day).padStart(2, "0")},${what},${amount.toFixed(2)}\n`;
  return csv;
}

// Uploads a checking statement of the plain columns Date, Description and
// Amount (no balance column) into `profileId` as the institution named.
export async function uploadPlainStatement(server, profileId, csv, institution) {
  const form = new FormData();
  form.append("file", new Blob([csv], { type: "text/csv" }), "statement.csv");
  form.append("institution_name", institution);
  form.append("account_type", "checking_account");
  form.append("field_mapping", JSON.stringify({ date_field: "Date", description_field: "Description", amount_field: "Amount" }));
  const up = await fetch(`${server.base}/api/upload-transactions?profile_id=${profileId}`, { method: "POST", body: form });
  assert.equal(up.status, 200, await up.text());
}
