// The first requests of a visit, started while the rest of the scripts and
// the chart library still load: the active profile, the profile list and
// the data of the page the address names. The pages take these answers once
// instead of asking again.

import { forecastContext, forecastQuery, readView, rememberedProfile } from "./context.js";

function get(path, query) {
  const url = new URL(path, window.location.origin);
  for (const [k, v] of Object.entries(query || {})) url.searchParams.set(k, v);
  return fetch(url, { headers: { Accept: "application/json" } }).then((r) => (r.ok ? r.json() : Promise.reject(new Error(`${r.status}`))));
}

const page = window.location.hash.replace(/^#/, "") || "ledger";

// The shown page's code is fetched and compiled alongside.
const PAGE_CODE = { ledger: "./ledger.js", upload: "./upload.js", forecast: "./forecast.js", scenarios: "./scenarios.js", banks: "./banks.js" };
if (PAGE_CODE[page]) import(PAGE_CODE[page]).catch(() => {});
const serverActive = get("/api/active-profile").then(
  (a) => Number(a.profile_id) || 1,
  () => null
);
const profiles = get("/api/profiles").catch(() => null);

// The profile the page opens on: the one last shown in this browser, when it
// still exists and the server is on the profile it starts with (1); a
// profile chosen since, in the launcher or another window, is followed.
const active = Promise.all([serverActive, profiles]).then(([server, list]) => {
  const wanted = rememberedProfile();
  if (server === null || !wanted || wanted === server || server !== 1) return server;
  if (!list || !list.success || !(list.profiles || []).some((p) => Number(p.id) === wanted)) return server;
  return fetch(new URL("/api/active-profile", window.location.origin), {
    method: "POST",
    headers: { Accept: "application/json", "Content-Type": "application/json" },
    body: JSON.stringify({ profile_id: wanted }),
  }).then(
    (r) => (r.ok ? r.json().then((a) => Number(a.profile_id) || server) : server),
    () => server
  );
});

export const early = {
  active,
  profiles,
  ledger: null,
  forecast: null,
};

if (page === "ledger") {
  // The latest rows first (the ledger page fetches the rest once drawn).
  early.ledger = active.then((pid) => (pid ? get("/api/data", { profile_id: String(pid), transactions_limit: "400" }).then((data) => ({ pid, data })) : null)).catch(() => null);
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
