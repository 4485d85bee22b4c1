// The first requests of a visit, started while the rest of the scripts and
// the chart library still load: the active profile, the profile list and
// the data of the page the address names. The pages take these answers once
// instead of asking again.

import { forecastContext, forecastQuery, readView } from "./context.js";

function get(path, query) {
  const url = new URL(path, window.location.origin);
  for (const [k, v] of Object.entries(query || {})) url.searchParams.set(k, v);
  return fetch(url, { headers: { Accept: "application/json" } }).then((r) => (r.ok ? r.json() : Promise.reject(new Error(`${r.status}`))));
}

const page = window.location.hash.replace(/^#/, "") || "ledger";

// The shown page's code is fetched and compiled alongside.
const PAGE_CODE = { ledger: "./ledger.js", upload: "./upload.js", forecast: "./forecast.js", scenarios: "./scenarios.js", banks: "./banks.js" };
if (PAGE_CODE[page]) import(PAGE_CODE[page]).catch(() => {});
const activeAnswer = get("/api/active-profile").catch(() => null);
const active = activeAnswer.then((a) => (a ? Number(a.profile_id) || 1 : null));

export const early = {
  active,
  // Whether the active profile's ledger is warm yet (false while a switch's
  // warm-up fills it; its page then waits).
  ledgerReady: activeAnswer.then((a) => !a || a.ledger_ready !== false),
  profiles: get("/api/profiles").catch(() => null),
  ledger: null,
  forecast: null,
};

if (page === "ledger") {
  // The latest rows first (the ledger page fetches the rest once drawn).
  early.ledger = Promise.all([active, early.ledgerReady])
    .then(([pid, ready]) => (pid && ready ? get("/api/data", { profile_id: String(pid), transactions_limit: "400" }).then((data) => ({ pid, data })) : null))
    .catch(() => null);
}

if (page === "forecast") {
  early.forecast = active
    .then(async (pid) => {
      if (!pid) return null;
      const q = { profile_id: String(pid) };
      const [p, dims] = await Promise.all([get("/api/forecast/ui-parameters", q), get("/api/scenario-dimensions", q)]);
      const view = readView(pid, "forecast", { selection: null, preset: null, today: null });
      const context = forecastContext(p.parameters, dims, view);
      const forecast = await get("/api/forecast", { ...q, ...forecastQuery(context) });
      return { pid, params: p.parameters || {}, dims, context, forecast };
    })
    .catch(() => null);
}

// Hands an early answer to its page once; later reads go to the server.
export function take(name, pid) {
  const p = early[name];
  early[name] = null;
  if (!p) return Promise.resolve(null);
  return p.then((r) => (r && r.pid === pid ? r : null));
}
