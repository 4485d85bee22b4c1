// The scenario grid: every combination of the scenario dimensions against
// every market preset, each cell the total balance at the end of a year, in
// that year's own (future) money.
// "Compute missing" queues the cells that have no value for the year shown
// (a value stored for another year is shown as none) and those computed
// before the forecast last changed (shown out of date) once and follows the worker's
// progress every second; it never queues cells again by itself, so a cell
// whose computation fails stays empty and its error stays on screen.

import { api, act } from "./api.js";
import { h, clear, message, sideScroll } from "./dom.js";
import { state, on, emit, loadView, saveView } from "./store.js";
import { money0, moneyShort, number, plural } from "./format.js";
import { PRESETS } from "./forecast.js";
import { KeyTable } from "./keytable.js";

export const POLL_MS = 1000;

export function mountScenarios(root) {
  let grid = null;
  let params = null;
  let timer = null;
  let lastDone = -1;
  let recomputeSince = null;
  let stale = true;
  let v = loadView("scenarios", { end_year: null });

  const status = h("div.msg.page-status#scenarios-status", { attrs: { role: "status" } });
  const endYear = h("input#grid-end-year", { type: "number", step: "1", attrs: { "aria-label": "Year of the balance" } });
  const compute = h("button.primary#compute-missing", { type: "button", text: "Compute missing" });
  const recompute = h("button#recompute-all", { type: "button", text: "Recompute all" });
  const progressLine = h("div.progress-line#grid-progress", { attrs: { role: "status" } });
  const bar = h("div.progress-bar", h("div.progress-fill#grid-progress-fill"));
  const errorLine = h("div.msg.error#grid-error");
  const summary = h("div.hint#grid-summary");
  const tableBox = h("div.table-wrap.grid-table#scenario-grid");
  const tableSides = sideScroll(tableBox);
  const gridTitle = h("span.section-label#grid-title", { text: "Total balance by scenario and market" });
  // Shown only while some cell shows a value that is out of date.
  const staleLegend = h("span.chip.stale#grid-stale-legend", { text: "≈ out of date, being recomputed", hidden: true });
  const moneyNote = h("span.hint#grid-money", { text: "Year-end balances in future money: each year's own money, as the Forecast page shows them without “Today's money”." });
  const cellKeys = new KeyTable("td.clickable");
  // Cells to compute for the year shown: those without a value, and those
  // whose value is of another year (the compute route queues both).
  let toCompute = 0;

  root.append(
    h("div.page-head", h("h1", { text: "Scenarios" }), status),
    h(
      "div.panel",
      h(
        "div.controls-row",
        h("label.field", h("span", { text: "Balance at the end of" }), endYear),
        h("div.field", h("span", { text: " " }), h("div.inline", compute, recompute)),
        h("div.grow"),
        h("div.progress", progressLine, bar)
      ),
      errorLine,
      summary
    ),
    h("div.panel", h("div.panel-head", gridTitle, h("div.legend-static", h("span.hint", { text: "— not computed for this year yet" }), staleLegend)), moneyNote, tableSides.hint, tableSides.host)
  );

  // The forecast's years: from this year to the plan's end (fifty years
  // on without one), the years whose balances the grid can show.
  function yearBounds() {
    const now = new Date().getFullYear();
    const plan = params && Number.isInteger(params.plan_end_year) && params.plan_end_year > now ? params.plan_end_year : null;
    return { min: now, max: plan || now + 50 };
  }
  function boundedYear(y) {
    const { min, max } = yearBounds();
    return Number.isInteger(y) && y > 0 ? Math.min(max, Math.max(min, y)) : max;
  }

  function body() {
    return {
      forecast_version: (params && params.forecast_version) || "",
      preset_scenarios: PRESETS,
      end_year: boundedYear(Math.trunc(Number(endYear.value))),
    };
  }

  async function loadParams() {
    try {
      const p = await api.get("/api/forecast/ui-parameters");
      params = p.parameters || {};
    } catch (e) {
      params = {};
    }
    const { min, max } = yearBounds();
    endYear.min = String(min);
    endYear.max = String(max);
    endYear.value = String(boundedYear(v.end_year));
  }

  async function read() {
    try {
      const b = body();
      if (recomputeSince) b.recompute_since = recomputeSince;
      const g = await api.post("/api/forecast/scenario-analysis", b);
      grid = g;
      message(status, "");
      render();
      showProgress(g.progress);
      root.dataset.ready = "true";
      return g;
    } catch (e) {
      message(status, `The grid could not be read: ${e.message}`, "error");
      return null;
    }
  }

  function render() {
    const focused = cellKeys.hasFocus();
    clear(tableBox);
    if (!grid) return;
    const presets = grid.preset_scenarios || PRESETS;
    const year = grid.end_year;
    // A value shows only for the year asked for: one stored for another
    // year is no figure of this one.
    const ofYear = (r, p) => Number.isFinite(r.values[p]) && (!r.years || r.years[p] === undefined || r.years[p] === null || r.years[p] === year);
    const all = [];
    for (const r of grid.rows || []) for (const p of presets) if (ofYear(r, p)) all.push(r.values[p]);
    const lo = all.length ? Math.min(...all) : 0;
    const hi = all.length ? Math.max(...all) : 1;
    const fv = loadView("forecast", { selection: null, preset: null });
    const shownSel = JSON.stringify(sortKeys(fv.selection || (params && params.scenario_selection) || {}));
    const shownPreset = fv.preset || (params && params.preset_scenario) || "Custom";
    gridTitle.textContent = `Total balance at the end of ${year} by scenario and market`;
    const table = h("table.data.fit.scenario-table#grid", { attrs: { role: "grid", "aria-label": `Total balance at the end of ${year}` } });
    // A preset's heading breaks after its dot first: "Worst ·" over "Economic Collapse".
    const presetHead = (p) => {
      const [kind, ...rest] = p.split(" - ");
      return rest.length ? [h("span.nb", { text: `${kind} ·` }), " ", h("span.rest", { text: rest.join(" - ") })] : p;
    };
    table.append(h("thead", h("tr", h("th.sticky", { text: "Scenario" }), presets.map((p) => h("th.right", presetHead(p))))));
    const tb = h("tbody");
    let otherYear = 0;
    let behind = 0;  // values of this year computed before the forecast last changed
    for (const r of grid.rows || []) {
      const current = JSON.stringify(sortKeys(r.selection || {})) === shownSel;
      const parts = comboParts(r);
      const name = parts.join(", ");
      const tr = h("tr" + (current ? ".current" : ""), { data: { key: r.scenario_key } }, h("td.sticky", h("span.combo", parts.map((t, i) => [i ? ", " : null, h("span.nb", { text: t })])), current ? [" ", h("span.chip.transfer", { text: "shown in Forecast" })] : null));
      for (const p of presets) {
        const value = r.values[p];
        const exact = r.exact && r.exact[p];
        if (value === null || value === undefined) {
          tr.append(h("td.num.right.missing", { text: "—", data: { preset: p, state: "missing" }, title: `Not computed for ${year} yet` }));
        } else if (!ofYear(r, p)) {
          otherYear++;
          tr.append(h("td.num.right.missing", { text: "—", data: { preset: p, state: "other-year" }, title: `Not computed for ${year} yet (computed for ${r.years[p]} only)` }));
        } else {
          const t = hi > lo ? (value - lo) / (hi - lo) : 0.5;
          const outOfDate = !!(r.out_of_date && r.out_of_date[p]);
          if (outOfDate) behind++;
          const state = exact ? "exact" : outOfDate ? "out-of-date" : "stale";
          const title = exact
            ? `${name} · ${p}: ${money0(value)} at the end of ${year}`
            : outOfDate
              ? `Out of date: computed before the forecast changed (its rules, settings or statements); Compute missing computes it again. It was ${money0(value)}`
              : `Computed before the last recompute: ${money0(value)}`;
          const td = h("td.num.right.clickable" + (exact ? "" : ".stale") + (value < 0 ? ".neg" : "") + (current && p === shownPreset ? ".current-cell" : ""), {
            text: (exact ? "" : "≈ ") + money0(value),
            data: { preset: p, state, value: String(value) },
            title,
            attrs: { "aria-label": `${name} · ${p}: ${exact ? "" : "out of date, "}${money0(value)} at the end of ${year}. Open it in Forecast` },
          });
          td.style.setProperty("background", `rgba(105, 178, 238, ${(0.04 + 0.2 * t).toFixed(3)})`);
          td.addEventListener("click", () => openInForecast(r.selection || {}, p));
          tr.append(td);
        }
      }
      tb.append(tr);
    }
    table.append(tb);
    tableBox.append(table);
    cellKeys.attach(table, focused);
    tableSides.update();
    const cells = (grid.rows || []).length * presets.length;
    // Out of date since the forecast changed: computed again by Compute missing.
    toCompute = grid.missing + otherYear + behind;
    const recomputing = grid.stale - otherYear - behind;
    staleLegend.hidden = !(behind > 0 || recomputing > 0);
    staleLegend.textContent = behind > 0 ? "≈ out of date: the forecast changed since; Compute missing computes it again" : "≈ out of date, being recomputed";
    summary.textContent = `${plural((grid.rows || []).length, "combination")} × ${plural(presets.length, "preset")} · ${number(cells - toCompute)} computed for ${year}${toCompute ? `, ${number(toCompute)} to compute` : ""}${behind > 0 ? ` (${number(behind)} out of date)` : ""}${recomputing > 0 ? `, ${number(recomputing)} being recomputed` : ""}${all.length ? ` · from ${moneyShort(lo)} to ${moneyShort(hi)}` : ""}`;
    compute.disabled = !!(timer || !toCompute);
  }

  // A combination named axis by axis ("Life Plan: Buy a Home, Outlook:
  // Worst"), so that an option named like a market preset reads as what it
  // is; "Base" for none.
  function comboParts(r) {
    const sel = r.selection || {};
    const parts = [];
    const known = new Set();
    for (const d of (grid && grid.dimensions) || []) {
      known.add(d.dim_key);
      const value = sel[d.dim_key];
      if (value === undefined || value === null || value === "") continue;
      const o = (d.options || []).find((x) => x.value === value);
      parts.push(`${d.label || d.dim_key}: ${o ? o.label || o.value : value}`);
    }
    for (const [k, value] of Object.entries(sel)) if (!known.has(k) && value) parts.push(`${k}: ${value}`);
    return parts.length ? parts : [r.label || "Base"];
  }

  function sortKeys(o) {
    return Object.fromEntries(Object.entries(o).sort(([a], [b]) => (a < b ? -1 : 1)));
  }

  // A cell opens its scenario and preset on the forecast page.
  function openInForecast(selection, preset) {
    saveView("forecast", { ...loadView("forecast", {}), selection, preset });
    state.openFigure = { selection, preset, year: grid && grid.end_year };
    emit("open-scenario", { selection, preset });
    window.location.hash = "#forecast";
  }

  function showProgress(p) {
    if (!p) return;
    const fill = root.querySelector("#grid-progress-fill");
    if (p.running) {
      progressLine.textContent = `Computing ${number(p.done)} of ${number(p.total)}${p.current ? ` · ${p.current}` : ""}${p.paused ? " (waiting for the page's own requests)" : ""}`;
      fill.style.width = `${p.total ? Math.round((100 * p.done) / p.total) : 0}%`;
      bar.hidden = false;
    } else {
      progressLine.textContent = p.total ? `Last run: ${number(p.done)} of ${number(p.total)} computed` : "";
      bar.hidden = true;
    }
    message(errorLine, p.error ? `A cell could not be computed: ${p.error}` : "", "error");
  }

  function stopPolling() {
    if (timer) clearTimeout(timer);
    timer = null;
    root.dataset.polling = "false";
    if (grid) compute.disabled = !toCompute;
  }

  function startPolling() {
    stopPolling();
    lastDone = -1;
    root.dataset.polling = "true";
    const tick = async () => {
      let p;
      try {
        p = (await api.get("/api/forecast/scenario-analysis/progress")).progress;
      } catch (e) {
        message(errorLine, e.message, "error");
        stopPolling();
        return;
      }
      showProgress(p);
      if (p.done !== lastDone) {
        lastDone = p.done;
        await read();
      }
      if (!p.running) {
        stopPolling();
        await read();
        emit("edited");
        return;
      }
      if (timer) timer = setTimeout(tick, POLL_MS);
    };
    timer = setTimeout(tick, POLL_MS);
    compute.disabled = true;
  }

  compute.addEventListener("click", async () => {
    const r = await act([compute, recompute], errorLine, () => api.post("/api/forecast/scenario-analysis/compute", body()));
    if (!r) return;
    showProgress(r.progress);
    if (r.queued || (r.progress && r.progress.running)) startPolling();
    else message(status, "Nothing to compute: every cell has a value.", "ok");
  });
  recompute.addEventListener("click", async () => {
    if (!window.confirm("Recompute every cell of the grid? This takes a while; the values stay visible until their new ones arrive.")) return;
    const r = await act([compute, recompute], errorLine, () => api.post("/api/forecast/scenario-analysis/compute", { ...body(), recompute: true }));
    if (!r) return;
    recomputeSince = r.recompute_since || null;
    showProgress(r.progress);
    await read();
    startPolling();
  });
  endYear.addEventListener("change", () => {
    // A year outside the forecast's is taken to its nearest end.
    const y = boundedYear(Math.trunc(Number(endYear.value)));
    endYear.value = String(y);
    v.end_year = y;
    saveView("scenarios", v);
    recomputeSince = null;
    read();
  });

  async function load() {
    await loadParams();
    await read();
    stale = false;
    if (grid && grid.progress && grid.progress.running) startPolling();
  }

  on("profile", () => {
    stopPolling();
    grid = null;
    recomputeSince = null;
    v = loadView("scenarios", { end_year: null });
    stale = true;
    clear(tableBox);
    if (!root.hidden) load();
  });
  on("currency", () => render());
  on("grid", () => {
    stale = true;
  });
  on("forecast", () => {
    stale = true;
    if (!root.hidden) load();
  });

  return {
    show() {
      if (stale) return load();
      render();
      return null;
    },
  };
}
