// Start of the page: find the active profile, build the pages, and show the
// one the address names (#ledger, #upload, #forecast, #scenarios, #banks).

import { initProfiles } from "./header.js";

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

function load(name) {
  if (!imports[name]) imports[name] = MOUNT[name]();
  return imports[name];
}

async function page(name) {
  if (!pages[name]) pages[name] = load(name).then((mount) => mount(document.getElementById(`page-${name}`)));
  return pages[name];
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
  page(name)
    .then((p) => p.show && p.show())
    .catch((e) => {
      const box = document.getElementById("boot-error");
      box.textContent = `The ${name} page could not start: ${e && e.message ? e.message : e}`;
      box.hidden = false;
    });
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
  await page(current());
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
