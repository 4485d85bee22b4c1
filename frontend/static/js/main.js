// Start of the page: find the active profile, build the pages, and show the
// one the address names (#ledger, #upload, #forecast, #scenarios, #banks).

import { initProfiles } from "./header.js";
import { mountLedger } from "./ledger.js";
import { mountUpload } from "./upload.js";
import { mountForecast } from "./forecast.js";
import { mountScenarios } from "./scenarios.js";
import { mountBanks } from "./banks.js";

const PAGES = ["ledger", "upload", "forecast", "scenarios", "banks"];
const pages = {};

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
  const page = pages[name];
  if (page && page.show) page.show();
}

async function boot() {
  performance.mark("boot");
  if (!window.d3) {
    const box = document.getElementById("boot-error");
    box.textContent = "The chart library (static/vendor/d3.min.js) is missing: run scripts/install-deps.sh and build again. Tables still work.";
    box.hidden = false;
  }
  await initProfiles();
  performance.mark("profiles");
  pages.ledger = mountLedger(document.getElementById("page-ledger"));
  pages.upload = mountUpload(document.getElementById("page-upload"));
  pages.forecast = mountForecast(document.getElementById("page-forecast"));
  pages.scenarios = mountScenarios(document.getElementById("page-scenarios"));
  pages.banks = mountBanks(document.getElementById("page-banks"));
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
