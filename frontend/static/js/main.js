// Start of the page: find the active profile, build the pages, and show the
// one the address names (#ledger, #upload, #forecast, #scenarios, #banks).

import { initProfiles } from "./header.js";
import { SERVER_UNREACHABLE } from "./api.js";

const PAGES = ["ledger", "upload", "forecast", "scenarios", "banks"];
const pages = {};

// Each page is built the first time it is shown, so a visit evaluates and
// draws only what it shows.
const MOUNT = {
  ledger: () => import("./ledger.js").then((m) => m.mountLedger),
  upload: () => import("./upload.js").then((m) => m.mountUpload),
  forecast: () => import("./forecast.js").then((m) => m.mountForecast),
  scenarios: () => import("./scenarios.js").then((m) => m.mountScenarios),
  banks: () => import("./banks.js").then((m) => m.mountBanks),
};

const imports = {};

// A page whose code could not be fetched (the server stopped meanwhile) is
// fetched again the next time it is shown.
function load(name) {
  if (!imports[name])
    imports[name] = MOUNT[name]().catch((e) => {
      delete imports[name];
      throw e;
    });
  return imports[name];
}

async function page(name) {
  if (!pages[name])
    pages[name] = load(name)
      .then((mount) => mount(document.getElementById(`page-${name}`)))
      .catch((e) => {
        delete pages[name];
        throw e;
      });
  return pages[name];
}

// Why a page could not start, as a person reads it: a page whose code the
// browser could not fetch because the server does not answer says so, as
// the pages say it of their own requests.
async function startFailure(name, e) {
  const text = e && e.message ? e.message : String(e);
  const label = `${name[0].toUpperCase()}${name.slice(1)}`;
  if (e instanceof TypeError) {
    const answers = await fetch(new URL("/api/active-profile", window.location.origin), { headers: { Accept: "application/json" } }).then(
      () => true,
      () => false
    );
    if (!answers) return `The ${label} page could not be loaded. ${SERVER_UNREACHABLE}`;
  }
  return `The ${label} page could not start: ${text}`;
}

function showStartFailure(name, e) {
  const box = document.getElementById("boot-error");
  startFailure(name, e).then((text) => {
    // Only while that page is still the one shown.
    if (current() !== name) return;
    box.textContent = text;
    box.dataset.page = name;
    box.hidden = false;
  });
}

function current() {
  const name = window.location.hash.replace(/^#/, "");
  return PAGES.includes(name) ? name : "ledger";
}

function route() {
  const name = current();
  for (const p of PAGES) {
    const el = document.getElementById(`page-${p}`);
    const on = p === name;
    el.hidden = !on;
    const tab = document.querySelector(`.tab[data-tab="${p}"]`);
    tab.classList.toggle("active", on);
    tab.setAttribute("aria-selected", String(on));
  }
  document.title = `${name[0].toUpperCase()}${name.slice(1)} · Corvane Budgeting`;
  // A page that could not start says so only while it is shown.
  const box = document.getElementById("boot-error");
  if (box.dataset.page) {
    box.hidden = true;
    delete box.dataset.page;
  }
  page(name)
    .then((p) => p.show && p.show())
    .catch((e) => showStartFailure(name, e));
}

async function boot() {
  performance.mark("boot");
  if (!window.d3) {
    const box = document.getElementById("boot-error");
    box.textContent = "The chart library (static/vendor/d3.min.js) is missing: run scripts/install-deps.sh and build again. Tables still work.";
    box.hidden = false;
  }
  // The shown page's code loads while the profile is found; it is built
  // once the profile is known.
  load(current()).catch(() => {});
  await initProfiles();
  performance.mark("profiles");
  // A page that cannot start is said so by the route below (which tries it
  // once more); the others still work.
  await page(current()).catch(() => {});
  performance.mark("mounted");
  window.addEventListener("hashchange", route);
  route();
  document.body.dataset.booted = "true";
}

boot().catch((e) => {
  const box = document.getElementById("boot-error");
  box.textContent = `The page could not start: ${e && e.message ? e.message : e}`;
  box.hidden = false;
  console.error(e);
});
