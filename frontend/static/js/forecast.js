// The forecast page: scenario pickers and preset, the year table with its
// month drill-down, the balance-breakdown chart, the forecast lines with
// their edits (overrides with preview), and the panels for rules, custom
// rows, balance rules, settings and the scenario dimensions.

import { api, act } from "./api.js";
import { h, clear, fillSelect, message, sideScroll, figureCard } from "./dom.js";
import { state, on, emit, loadView, saveView } from "./store.js";
import { money, money0, moneyShort, month as fmtMonth, monthName, longDate, monthsNamed, fromRowsNotes, parseDay, percent, METRICS, METRIC_SHORT, number } from "./format.js";
import { scaledLines, legend, redrawOnResize } from "./charts.js";
import { mountEditors, retirementNote } from "./forecast_edit.js";
import { forecastContext, forecastQuery, snapSelection } from "./context.js";
import { take } from "./early.js";
import { followMarks } from "./freshness.js";
import { derivedNote, checkDerived } from "./derived_note.js";
import { KeyTable } from "./keytable.js";

export const PRESETS = ["Best - Economic Boom", "Good - High Growth", "Base - Stable", "Bad - Recession", "Worst - Economic Collapse", "Custom"];

const BREAKDOWN = [
  { key: "total", field: "total_balance", label: "Total", color: "--series-total", width: 2 },
  { key: "checking", field: "checking_balance", label: "Checking", color: "--series-checking" },
  { key: "investment", field: "investment_balance", label: "Investments", color: "--series-investment" },
  { key: "credit", field: "credit_card_balance", label: "Credit cards", color: "--series-credit" },
];

function css(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

export function metricFor(name) {
  const m = String(name || "").trim().toLowerCase();
  if (m === "income") return "Income";
  if (m === "expense" || m === "expenses") return "Expenses";
  if (m === "investments net income" || m === "investments_net_income" || m === "investments") return "Investments Net Income";
  return null;
}

// Whether the figure a scenario grid cell opened ({selection, preset}) is
// of the forecast context `c` (the selection snapped onto `dims`, as the
// context's is).
function opens(figure, c, dims) {
  const sorted = (o) => JSON.stringify(Object.entries(o || {}).sort(([a], [b]) => (a < b ? -1 : 1)));
  return figure.preset === c.preset_scenario && sorted(snapSelection(dims, figure.selection)) === sorted(c.scenario_selection);
}

export function mountForecast(root) {
  const ctx = {
    params: null,
    dims: null,
    forecast: null,
    rules: null,
    view: null,
    years: [],
    lines: [],
    reload: null,
    context: null,
    rates: null,
  };
  let stale = true;
  let loading = null;
  let seq = 0;

  const status = h("div.msg.page-status#forecast-status", { attrs: { role: "status" } });
  const fresh = followMarks({ root, marks: { forecast_mark: "forecast_mark" }, reload: () => load(), id: "forecast-stale" });
  const pickers = h("div.pickers#scenario-pickers");
  const presetSelect = h("select#preset-select", { attrs: { "aria-label": "Market preset" } });
  fillSelect(presetSelect, PRESETS);
  const todayBox = h("input#inflation-adjusted", { type: "checkbox" });
  const rates = h("div.hint#preset-rates");
  const settingsBtn = h("button#open-settings", { type: "button", text: "Settings" });
  const dimsBtn = h("button#open-dimensions", { type: "button", text: "Edit scenarios" });
  const kpis = h("div.cards.kpis#forecast-kpis");
  const chartBox = h("div.chart-box#breakdown-chart");
  const chartNote = h("div.hint.balance-note#breakdown-note", { hidden: true });
  const startNote = h("div.hint#balances-from", { hidden: true });
  const retireNote = h("div.hint#retirement-note", { hidden: true });
  const moneyYear = h("span.hint#money-year");
  const moneyNote = h("div.hint#money-note");
  const chartLegend = h("div");
  const scales = scaledLines({
    id: "breakdown",
    label: "Scale of the balance chart",
    onChoose: (scale) => {
      if (!ctx.view) return;
      ctx.view.scale = scale;
      saveView("forecast", ctx.view);
      drawChart();
    },
  });
  const yearTable = h("div.table-wrap.year-table#year-table");
  const yearSides = sideScroll(yearTable);
  const linesTable = h("div.table-wrap.lines-table#lines-table");
  const drawer = h("div.drawer-host");

  root.append(
    h("div.page-head", h("h1", { text: "Forecast" }), h("span.context-line#forecast-context"), status),
    fresh.note.el,
    derivedNote("forecast"),
    h(
      "div.panel.controls",
      h(
        "div.controls-row",
        pickers,
        h("label.field.preset", h("span", { text: "Market preset" }), presetSelect),
        h("label.check.today", todayBox, h("span", { text: "Today's money" }), moneyYear),
        h("div.grow"),
        settingsBtn,
        dimsBtn
      ),
      rates,
      moneyNote
    ),
    drawer,
    kpis,
    retireNote,
    h("div.panel", h("div.panel-head", h("span.section-label", { text: "Balance by account" }), h("div.panel-tools", chartLegend, scales.group)), startNote, scales.note, chartBox, chartNote),
    h(
      "div.panel",
      h("div.panel-head", h("span.section-label", { text: "Year by year" }), h("span.hint", { text: "Click a year for its months; click a year's figure to edit the lines behind it, a month's to change that month." })),
      yearSides.hint,
      yearSides.host
    ),
    h("div.panel#lines-panel", h("div.panel-head", h("span.section-label", { text: "Forecast lines" }), h("span.hint", { text: "Click any amount to change it from that year on." })), h("div#line-editor-host"), linesTable)
  );

  const editors = mountEditors(root, ctx, { drawer, settingsBtn, dimsBtn });
  // Both tables are used by keyboard as by pointer.
  const yearKeys = new KeyTable("td.clickable, button.expander, td.year-total");
  const linesKeys = new KeyTable("td.clickable");
  // Scroll positions kept from the scroll events, so a redraw reads no layout.
  let yearScroll = 0;
  let linesScroll = 0;
  yearTable.addEventListener("scroll", () => (yearScroll = yearTable.scrollTop), { passive: true });
  linesTable.addEventListener("scroll", () => (linesScroll = linesTable.scrollLeft), { passive: true });
  redrawOnResize(chartBox, () => drawChart());

  // ---- the request's context ----
  function defaultView() {
    return { selection: null, preset: null, today: null, hidden: [], open: [] };
  }

  function context() {
    return forecastContext(ctx.params, ctx.dims, ctx.view);
  }
  ctx.contextOf = context;

  function renderPickers() {
    clear(pickers);
    const c = context();
    for (const d of (ctx.dims && ctx.dims.dimensions) || []) {
      if (!(d.options || []).length) continue;
      const sel = h("select", { data: { dim: d.dim_key }, attrs: { "aria-label": d.label } });
      fillSelect(
        sel,
        d.options.map((o) => ({ value: o.value, label: o.label || o.value })),
        c.scenario_selection[d.dim_key]
      );
      sel.addEventListener("change", () => {
        ctx.view.selection = { ...context().scenario_selection, [d.dim_key]: sel.value };
        saveView("forecast", ctx.view);
        readForecast();
      });
      pickers.append(h("label.field", h("span", { text: d.label }), sel));
    }
    if (!pickers.children.length) pickers.append(h("div.field.no-dims", h("span", { text: "Scenario" }), h("div.muted", { text: "Base (no scenario dimensions)" })));
    presetSelect.value = c.preset_scenario;
    todayBox.checked = !!c.inflation_adjusted;
    renderMoneyNote(!!c.inflation_adjusted);
  }

  // "Today's money" and how it is made. Its figures are at the prices of
  // the forecast's first day (by the server's clock): each year's growth is
  // taken less that year's inflation, which is near the future figures
  // divided by the inflation since then but not the same.
  function pricesDay() {
    const f = ctx.forecast && ctx.forecast.forecast_by_day;
    return longDate(f && f.start_day ? String(f.start_day).slice(0, 10) : `${new Date().getFullYear()}-01-01`);
  }
  ctx.pricesDay = pricesDay;

  function renderMoneyNote(today) {
    const start = pricesDay();
    moneyYear.textContent = `at ${start} prices`;
    moneyNote.textContent = today
      ? `Today's money takes each year's inflation out of its growth: income and costs grow only by their rate above inflation, investments earn their return less that year's inflation, and an amount set for a year stays as set. The figures are at ${start} prices; they are near the future figures divided by the inflation since then, not equal to them, and the gap grows over the decades.`
      : `Future money: each year's figures in that year's own money, inflation included. Tick Today's money for them at ${start} prices.`;
  }

  presetSelect.addEventListener("change", () => {
    ctx.view.preset = presetSelect.value;
    saveView("forecast", ctx.view);
    readForecast();
    loadRates();
  });
  todayBox.addEventListener("change", () => {
    ctx.view.today = todayBox.checked;
    saveView("forecast", ctx.view);
    readForecast();
  });

  // The preset's stock, bond and inflation rates of each year of the
  // forecast (for "Custom", those of the rules and settings): the line above
  // the chart names this year's, and the rule list describes its rules by
  // them.
  let ratesSeq = 0;
  async function loadRates() {
    const my = ++ratesSeq;
    const c = context();
    const year = new Date().getFullYear();
    try {
      const r = await api.get("/api/forecast/preset-growth-rates-series", {
        preset_scenario: c.preset_scenario,
        start_year: year,
        end_year: c.end_year || year + 50,
        forecast_version: c.forecast_version,
        scenario_selection: c.scenario_selection,
        inflation_pct: c.inflation_pct,
      });
      if (my !== ratesSeq) return;
      ctx.rates = { preset: c.preset_scenario, series: r.series || [] };
      const s = ctx.rates.series[0];
      rates.textContent = s ? `${c.preset_scenario}: stocks ${percent(s.stocks_pct)}, bonds ${percent(s.bonds_pct)}, inflation ${percent(s.inflation_pct)} a year in ${s.year}` : `${c.preset_scenario}: no growth rates found`;
    } catch (e) {
      if (my !== ratesSeq) return;
      ctx.rates = null;
      rates.textContent = "";
    }
    editors.renderRules();
  }

  // What the engine grows a rule's line by in the forecast shown: today's
  // money or future money, the years its tokens stand for, and each year's
  // inflation and market returns.
  ctx.terms = () => {
    const c = ctx.context || context();
    const f = ctx.forecast && ctx.forecast.forecast_by_day;
    const first = f && f.start_day ? Number(String(f.start_day).slice(0, 4)) : new Date().getFullYear();
    const last = ctx.years.length ? ctx.years[ctx.years.length - 1].year : c.end_year || first + 50;
    const series = ctx.rates && ctx.rates.preset === c.preset_scenario ? ctx.rates.series : [];
    // A year's entry; before the first or after the last, that one's.
    const byYear = new Map(series.map((e) => [e.year, e]));
    const entry = (y) => (series.length ? byYear.get(Math.min(series[series.length - 1].year, Math.max(series[0].year, y))) : null);
    return {
      today: !!c.inflation_adjusted,
      preset: c.preset_scenario,
      custom: String(c.preset_scenario).toLowerCase() === "custom",
      current: first,
      end: last,
      retirement: Number((ctx.params || {}).retirement_year) || null,
      isRuleId,
      inflation: (y) => {
        const e = entry(y);
        return e && Number.isFinite(e.inflation_pct) ? e.inflation_pct : c.inflation_pct;
      },
      market: (y, column) => {
        const e = entry(y);
        const v = e && e[`${column}_pct`];
        return Number.isFinite(v) ? v : null;
      },
    };
  };

  // ---- loading ----
  async function load() {
    if (loading) return loading;
    loading = (async () => {
      message(status, ctx.forecast ? "" : "Loading the forecast…", "info");
      try {
        const first = await take("forecast", state.profileId);
        if (first) {
          ctx.params = first.params;
          ctx.dims = first.dims;
        } else {
          const [p, d] = await Promise.all([api.get("/api/forecast/ui-parameters"), api.get("/api/scenario-dimensions")]);
          ctx.params = p.parameters || {};
          ctx.dims = d;
        }
        ctx.view = loadView("forecast", defaultView());
        renderPickers();
        loadRates();
        const fresh = first && JSON.stringify(first.context) === JSON.stringify(context()) ? first.forecast : null;
        await Promise.all([readForecast({}, fresh), loadRules()]);
        stale = false;
      } catch (e) {
        message(status, `The forecast could not be loaded: ${e.message}`, "error");
      } finally {
        loading = null;
      }
    })();
    return loading;
  }

  async function readForecast(extra = {}, answered = null) {
    const my = ++seq;
    const c = context();
    ctx.context = c;
    const query = { ...forecastQuery(c), ...extra };
    root.dataset.loading = "true";
    try {
      const f = answered || (await api.get("/api/forecast", query));
      if (my !== seq) return;
      ctx.forecast = f;
      fresh.drew(f);
      message(status, "");
      compute();
      renderAll();
      // A scenario grid cell opened this forecast (the first one read after
      // the cell): the keyboard goes on from its figure.
      if (state.openFigure && !root.hidden) {
        const figure = state.openFigure;
        state.openFigure = null;
        if (opens(figure, c, ctx.dims)) focusYearTotal(figure.year);
      }
      performance.mark("forecast-drawn");
      root.dataset.ready = "true";
      emit("forecast-read");
    } catch (e) {
      if (my === seq) message(status, `The forecast could not be read: ${e.message}`, "error");
    } finally {
      if (my === seq) delete root.dataset.loading;
    }
  }
  ctx.reload = (extra) => readForecast(extra);

  async function loadRules() {
    try {
      const r = await api.get("/api/forecast/parameters");
      ctx.rules = r;
    } catch (e) {
      ctx.rules = { active_parameters: [], error: e.message };
    }
    editors.renderRules();
    // The lines drawn before the rules arrived name rule ids: name them again.
    if (ctx.forecast && ctx.years) {
      renderLines();
      renderRetirementNote();
    }
  }
  ctx.reloadRules = loadRules;

  // ---- figures ----
  function compute() {
    const f = ctx.forecast;
    const rows = (f.forecast_by_day && f.forecast_by_day.data) || [];
    const custom = (f.forecast_custom_rows && f.forecast_custom_rows.data) || [];
    const values = (f.forecast_custom_row_values_by_day && f.forecast_custom_row_values_by_day.data) || [];
    const cut = ctx.context && ctx.context.end_year ? `${ctx.context.end_year}-12-31` : null;
    const breakdown = ((f.forecast_by_day && f.forecast_by_day.balance_breakdown_by_day) || []).filter((b) => !cut || String(b.day) <= cut);
    const years = new Map();
    const year = (y) => {
      if (!years.has(y)) years.set(y, { year: y, Income: 0, Expenses: 0, "Investments Net Income": 0, months: Array.from({ length: 12 }, () => ({ Income: 0, Expenses: 0, "Investments Net Income": 0, balance: null })), balance: null });
      return years.get(y);
    };
    const lines = new Map();
    const line = (metric, category, child, custom) => {
      const k = `${metric}\u0000${category}\u0000${child}`;
      if (!lines.has(k)) lines.set(k, { key: k, metric, category, child, custom: custom || null, byYear: new Map(), byMonth: new Map() });
      return lines.get(k);
    };
    const add = (day, metric, category, child, amount, customRow) => {
      const y = Number(String(day).slice(0, 4));
      const m = Number(String(day).slice(5, 7)) - 1;
      if (!Number.isFinite(y) || !(m >= 0 && m < 12)) return;
      const a = Number(amount) || 0;
      const e = year(y);
      e[metric] += a;
      e.months[m][metric] += a;
      const l = line(metric, category, child, customRow);
      l.byYear.set(y, (l.byYear.get(y) || 0) + a);
      const ym = String(day).slice(0, 7);
      l.byMonth.set(ym, (l.byMonth.get(ym) || 0) + a);
    };
    for (const r of rows) {
      const metric = METRICS.includes(r.type) ? r.type : null;
      if (!metric) continue;
      add(r.day, metric, r.category || "", r.child || "", r.amount, null);
    }
    const customById = new Map(custom.map((c) => [c.id, c]));
    for (const c of custom) {
      const metric = metricFor(c.metric);
      if (metric) line(metric, c.category || "", c.id, c);
    }
    for (const v of values) {
      const c = customById.get(v.row_id);
      const metric = c && metricFor(c.metric);
      if (!metric) continue;
      add(v.day, metric, c.category || "", c.id, v.amount, c);
    }
    for (const b of breakdown) {
      const y = Number(String(b.day).slice(0, 4));
      const m = Number(String(b.day).slice(5, 7)) - 1;
      const e = year(y);
      e.months[m].balance = b;
      e.balance = b;
    }
    ctx.years = [...years.values()].sort((a, b) => a.year - b.year);
    ctx.lines = [...lines.values()].sort((a, b) => METRICS.indexOf(a.metric) - METRICS.indexOf(b.metric) || (a.custom ? 1 : 0) - (b.custom ? 1 : 0) || a.category.localeCompare(b.category) || a.child.localeCompare(b.child));
    ctx.breakdown = breakdown;
  }

  // The scenario as the pickers and the scenario grid name it: each
  // dimension's option label, in the dimensions' order; "Base" for none.
  function selectionLabel(selection) {
    const parts = [];
    const known = new Set();
    for (const d of (ctx.dims && ctx.dims.dimensions) || []) {
      known.add(d.dim_key);
      const value = selection[d.dim_key];
      if (value === undefined || value === null || value === "") continue;
      const o = (d.options || []).find((x) => x.value === value);
      parts.push(o ? o.label || o.value : String(value));
    }
    for (const [k, value] of Object.entries(selection)) if (!known.has(k) && value) parts.push(String(value));
    return parts.join(" + ") || "Base";
  }

  ctx.selectionLabel = selectionLabel;

  function renderAll() {
    const c = ctx.context;
    const label = selectionLabel(c.scenario_selection);
    renderMoneyNote(!!c.inflation_adjusted);
    root.querySelector("#forecast-context").textContent = `${label} · ${c.preset_scenario} · ${c.inflation_adjusted ? `today's money, ${moneyYear.textContent}` : "in future money"}`;
    drawChart();
    renderKpis();
    renderYearTable();
    renderLines();
    editors.renderCustomRows();
    // The rules are described in the money shown.
    editors.renderRules();
  }

  function balanceAtYearEnd(y) {
    const e = ctx.years.find((x) => x.year === y);
    return e && e.balance ? e.balance.total_balance : null;
  }

  function renderKpis() {
    clear(kpis);
    const p = ctx.params || {};
    const now = new Date().getFullYear();
    const last = ctx.years.length ? ctx.years[ctx.years.length - 1].year : null;
    const items = [];
    const push = (id, label, value, sub) =>
      items.push(
        figureCard({ id, label, text: money0(value), value, sub, big: id === "end" })
      );
    const thisYear = ctx.years.find((x) => x.year === now);
    if (thisYear) push("income", `Income ${now}`, thisYear.Income, "forecast for the whole year");
    if (thisYear) push("expenses", `Expenses ${now}`, thisYear.Expenses, "forecast for the whole year");
    push("next", `Balance end of ${now + 1}`, balanceAtYearEnd(now + 1), "total of all accounts");
    if (p.retirement_year) push("retire", `At retirement (${p.retirement_year})`, balanceAtYearEnd(Number(p.retirement_year)), "total at the end of that year");
    if (last) push("end", `At the horizon (${last})`, balanceAtYearEnd(last), "total at the end of the forecast");
    kpis.append(...items);
    kpis.style.setProperty("grid-template-columns", `repeat(${items.length}, 1fr)`);
    renderRetirementNote();
  }

  // Beside the retirement year: the lines whose years follow it, or that none does.
  function renderRetirementNote() {
    const year = (ctx.params || {}).retirement_year;
    retireNote.hidden = !year;
    retireNote.textContent = year ? `Retirement ${year}: ${retirementNote(ctx)}` : "";
  }
  ctx.renderRetirementNote = renderRetirementNote;

  function drawChart() {
    if (!ctx.forecast) return;
    const hidden = new Set((ctx.view && ctx.view.hidden) || []);
    const p = ctx.params || {};
    const series = BREAKDOWN.filter((s) => !hidden.has(s.key)).map((s) => ({
      key: s.key,
      label: s.label,
      color: css(s.color),
      width: s.width,
      points: ctx.breakdown.map((b) => ({ x: parseDay(b.day), y: b[s.field] })),
    }));
    const markers = [];
    if (p.retirement_year) markers.push({ x: new Date(Number(p.retirement_year), 0, 1), label: `Retirement ${p.retirement_year}` });
    const options = { tipDate: (d) => fmtMonth(`${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}`, true), emptyText: "No balance breakdown for this forecast." };
    scales.draw(chartBox, series, { ...options, chosen: ctx.view && ctx.view.scale, height: 280, markers });
    // Statements that begin this year: the balances start on their last day.
    const from = ctx.forecast.forecast_by_day && ctx.forecast.forecast_by_day.balances_from;
    startNote.textContent = from ? `Balances from ${longDate(from.day)}${from.last_statement_day ? ", the last day of your statements" : ""}` : "";
    startNote.hidden = !from;
    const notes = fromRowsNotes(ctx.forecast.forecast_by_day && ctx.forecast.forecast_by_day.checking_balance_from_rows);
    clear(chartNote);
    chartNote.append(...notes.map((t) => h("p", { text: t })));
    chartNote.hidden = !notes.length;
    clear(chartLegend);
    chartLegend.append(
      legend(
        BREAKDOWN.map((s) => ({ key: s.key, label: s.label, color: `var(${s.color})`, off: hidden.has(s.key) })),
        (key) => {
          const set = new Set(ctx.view.hidden || []);
          if (set.has(key)) set.delete(key);
          else set.add(key);
          ctx.view.hidden = [...set];
          saveView("forecast", ctx.view);
          drawChart();
        }
      )
    );
  }

  // ---- year table ----
  const COLS = [
    { key: "Income", label: "Income", metric: "Income" },
    { key: "Expenses", label: "Expenses", metric: "Expenses" },
    { key: "Investments Net Income", label: "Investment income", metric: "Investments Net Income" },
    { key: "net", label: "Net" },
    { key: "checking_balance", label: "Checking", bal: true },
    { key: "investment_balance", label: "Investments", bal: true },
    { key: "credit_card_balance", label: "Credit cards", bal: true },
    { key: "total_balance", label: "Total balance", bal: true, strong: true },
  ];

  // A year row's metric figures show the lines behind them (`onMetric`); a
  // month row's change that month (`onMonth`).
  function figureCells(tr, sums, balance, onMetric, onMonth) {
    for (const c of COLS) {
      let v;
      if (c.bal) v = balance ? balance[c.key] : null;
      else if (c.key === "net") v = sums.Income - sums.Expenses + sums["Investments Net Income"];
      else v = sums[c.key];
      const td = h("td.num.right" + (v < 0 ? ".neg" : "") + (c.strong ? ".strong" : ""), { text: money0(v), data: { col: c.key, value: Number.isFinite(v) ? String(v) : "" } });
      // A year's total balance is a stop of the keyboard too: a scenario
      // grid cell opens on it.
      if (c.strong && onMetric) {
        td.classList.add("year-total");
        td.setAttribute("aria-label", `${c.label} at the end of ${sums.year}: ${money0(v)}`);
      }
      if (c.metric && onMetric) {
        td.classList.add("clickable");
        td.title = `Show the ${METRIC_SHORT[c.metric].toLowerCase()} lines`;
        td.setAttribute("aria-label", `${c.label} ${sums.year}: ${money0(v)}. Show the ${METRIC_SHORT[c.metric].toLowerCase()} lines`);
        td.addEventListener("click", (ev) => {
          ev.stopPropagation();
          onMetric(c.metric);
        });
      }
      if (c.metric && onMonth) {
        td.classList.add("clickable");
        td.title = `Change the ${METRIC_SHORT[c.metric].toLowerCase()} of this month`;
        td.setAttribute("aria-label", `${c.label} ${onMonth.label}: ${money0(v)}. Change this month`);
        td.addEventListener("click", (ev) => {
          ev.stopPropagation();
          onMonth.edit(c.metric);
        });
      }
      tr.append(td);
    }
  }

  function renderYearTable() {
    const open = new Set((ctx.view && ctx.view.open) || []);
    const table = h("table.data.fit#forecast-years", { attrs: { role: "grid", "aria-label": "Year by year" } });
    const head = h("tr", h("th.sticky", { text: "Year" }), COLS.map((c) => h("th.right", { text: c.label })));
    const tb = h("tbody");
    const retire = Number((ctx.params || {}).retirement_year) || null;
    for (const y of ctx.years) {
      const isOpen = open.has(y.year);
      const exp = h("button.expander", { type: "button", text: isOpen ? "▾" : "▸", attrs: { "aria-expanded": String(isOpen), "aria-label": `Months of ${y.year}` } });
      const tr = h("tr.year-row", { data: { year: y.year } }, h("td.sticky", exp, h("span.year", { text: String(y.year) }), y.year === retire ? h("span.chip.amortize", { text: "retirement" }) : null));
      figureCells(tr, y, y.balance, (metric) => showLines(metric, y.year));
      tr.addEventListener("click", () => {
        const set = new Set(ctx.view.open || []);
        if (set.has(y.year)) set.delete(y.year);
        else set.add(y.year);
        ctx.view.open = [...set];
        saveView("forecast", ctx.view);
        renderYearTable();
      });
      tb.append(tr);
      if (isOpen) {
        y.months.forEach((m, i) => {
          const mr = h("tr.sub.month-row", { data: { year: y.year, month: i + 1 } }, h("td.sticky", { text: `${monthName(i)} ${y.year}` }));
          figureCells(mr, m, m.balance, null, { label: `${monthName(i, true)} ${y.year}`, edit: (metric) => editors.editLine(null, y.year, { metric, month: i + 1 }) });
          tb.append(mr);
        });
      }
    }
    if (!ctx.years.length) tb.append(h("tr", h("td", { attrs: { colspan: String(COLS.length + 1) }, class: "empty-state", text: "This forecast has no rows. Add a line below or check the rules." })));
    table.append(h("thead", head), tb);
    const focused = yearKeys.hasFocus();
    clear(yearTable);
    yearTable.append(table);
    if (yearScroll) yearTable.scrollTop = yearScroll;
    yearKeys.attach(table, focused);
    yearSides.update();
  }

  // The keyboard on a year's total balance (the figure a scenario grid cell
  // opens), else on the last year's; shown lit up.
  function focusYearTotal(year) {
    const cells = [...yearTable.querySelectorAll("td.year-total")];
    const cell = cells.find((td) => td.closest("tr").dataset.year === String(year)) || cells.at(-1);
    if (!cell) return;
    for (const el of yearTable.querySelectorAll("td.flash")) el.classList.remove("flash");
    cell.classList.add("flash");
    yearKeys.stopAt(cell);
    cell.focus();
  }

  // The keyboard on a line's figure of a year: the line of that metric,
  // category and child, else of that metric and category. True when found.
  function focusLine(metric, category, child, year) {
    const rows = [...linesTable.querySelectorAll(`tr.line-row[data-metric="${CSS.escape(metric)}"]`)];
    const row = rows.find((r) => r.dataset.category === category && r.dataset.child === child) || rows.find((r) => r.dataset.category === category);
    const cell = row && (row.querySelector(`td.clickable[data-year="${year}"]`) || row.querySelector("td.clickable"));
    if (!cell) return false;
    linesKeys.stopAt(cell);
    cell.focus();
    return true;
  }
  ctx.focusLine = focusLine;

  function showLines(metric, year) {
    const panel = root.querySelector("#lines-panel");
    panel.scrollIntoView({ behavior: "smooth", block: "start" });
    const cell = linesTable.querySelector(`tr[data-metric="${CSS.escape(metric)}"] td[data-year="${year}"]`);
    if (cell) {
      const x = cell.offsetLeft - linesTable.clientWidth / 2;
      linesTable.scrollLeft = Math.max(0, x);
      for (const el of linesTable.querySelectorAll("td.flash")) el.classList.remove("flash");
      for (const el of linesTable.querySelectorAll(`tr[data-metric="${CSS.escape(metric)}"] td[data-year="${year}"]`)) el.classList.add("flash");
      // The keyboard goes on from the first of the year's lines.
      const first = linesTable.querySelector(`tr.line-row[data-metric="${CSS.escape(metric)}"] td.clickable[data-year="${year}"]`);
      if (first) {
        linesKeys.stopAt(first);
        first.focus({ preventScroll: true });
      }
    }
  }

  // ---- lines pivot ----
  // A line written by a rule without a label of its own carries the rule's id
  // as its child: such a line is shown by its category, a labelled one by
  // its label.
  function isRuleId(child) {
    if (!child) return false;
    const r = ctx.rules || {};
    for (const list of [r.active_parameters, r.live_parameters, r.seed_parameters])
      if ((list || []).some((x) => x && x.id === child)) return true;
    return /^(seed|param|setup_override)_/.test(child);
  }
  ctx.isRuleId = isRuleId;

  function lineLabel(l) {
    if (l.custom) return { main: l.custom.vendor || "(unnamed)", sub: l.category ? `${l.category} · your line` : "your line" };
    const child = l.child && !isRuleId(l.child) ? l.child : "";
    return { main: child ? child : l.category || "(no category)", sub: child ? l.category : "" };
  }
  ctx.lineLabel = lineLabel;

  // What the line's figures read from statements that cover only part of a
  // year: "2025 covers 92 days of your statements; scaled to a year"; for a
  // year the statements cover in part and run past, "the 365 days to 30
  // November 2026 stand in for 2025"; for a year before a shorter history
  // that stands in for it, "2025 is not in your statements: October and
  // November 2026 are scaled to a year", and for the year a shorter history
  // ends in, "2026 is only partly in your statements: October and November
  // 2026 are scaled to a year". A shorter history stands in by the months it
  // covers whole, by its days only when it covers none: "2025 is not in your
  // statements, which cover no whole month: their 20 days from 21 November
  // 2026 are scaled to a year".
  function scaledNotes(l) {
    const scaled = (ctx.forecast && ctx.forecast.forecast_by_day && ctx.forecast.forecast_by_day.scaled_years) || [];
    return scaled
      .filter((s) => (s.lines || []).some((x) => x.type === l.metric && x.category === l.category && x.child === l.child))
      .map((s) => {
        // A shorter history stands in from a later year for a year before
        // it, from the year itself or an earlier one for the year it ends in.
        const where = s.stand_in_from && Number(String(s.stand_in_from).slice(0, 4)) <= s.year ? "only partly" : "not";
        if (s.covered_months) {
          const months = monthsNamed(s.stand_in_from, s.covered_months);
          const one = s.covered_months === 1;
          if (s.stand_in_to) return `${months} ${one ? "stands" : "stand"} in for ${s.year}, scaled to a year`;
          return `${s.year} is ${where} in your statements: ${months} ${one ? "is" : "are"} scaled to a year`;
        }
        if (s.stand_in_to) return `the ${s.covered_days} days to ${longDate(s.stand_in_to)} stand in for ${s.year}${s.covered_days < 365 ? ", scaled to a year" : ""}`;
        if (s.stand_in_from) return `${s.year} is ${where} in your statements, which cover no whole month: their ${s.covered_days} days from ${longDate(s.stand_in_from)} are scaled to a year`;
        return `${s.year} covers ${s.covered_days} days of your statements; scaled to a year`;
      });
  }


  function renderLines() {
    const yearsList = ctx.years.map((y) => y.year);
    const table = h("table.data.pivot#forecast-lines", { attrs: { role: "grid", "aria-label": "Forecast lines" } });
    const head = h("tr", h("th.sticky", { text: "Line" }), yearsList.map((y) => h("th.right", { text: String(y) })));
    const tb = h("tbody");
    for (const metric of METRICS) {
      const ls = ctx.lines.filter((l) => l.metric === metric);
      tb.append(h("tr.group", h("td.sticky", { text: METRIC_SHORT[metric] }), h("td", { attrs: { colspan: String(yearsList.length) } })));
      for (const l of ls) {
        const lab = lineLabel(l);
        const tr = h("tr.line-row", { data: { metric, category: l.category, child: l.child } }, h("td.sticky.line-name", h("span", { text: lab.main }), lab.sub ? h("span.muted.line-sub", { text: lab.sub }) : null, l.custom ? h("span.chip.derived", { text: "custom" }) : null, scaledNotes(l).map((t) => h("span.hint.line-note", { text: t }))));
        for (const y of yearsList) {
          const v = l.byYear.get(y) || 0;
          const td = h("td.num.right.clickable", { text: v ? money0(v) : "–", data: { year: y, value: String(v) }, attrs: { "aria-label": `${lab.main} ${y}: ${v ? money0(v) : "none"}. Change it` } });
          td.addEventListener("click", () => editors.editLine(l, y));
          tr.append(td);
        }
        tb.append(tr);
      }
      const totals = h("tr.total", { data: { metric } }, h("td.sticky", { text: `Total ${METRIC_SHORT[metric].toLowerCase()}` }));
      for (const y of yearsList) {
        const e = ctx.years.find((x) => x.year === y);
        totals.append(h("td.num.right", { text: money0(e ? e[metric] : 0), data: { year: y } }));
      }
      tb.append(totals);
    }
    table.append(h("thead", head), tb);
    const focused = linesKeys.hasFocus();
    clear(linesTable);
    linesTable.append(table);
    if (linesScroll) linesTable.scrollLeft = linesScroll;
    linesKeys.attach(table, focused);
    const add = h("button#add-line", { type: "button", text: "+ Add a line" });
    add.addEventListener("click", () => editors.editLine(null, new Date().getFullYear() + 1));
    linesTable.prepend(h("div.lines-tools", add));
  }

  // ---- lifecycle ----
  on("profile", () => {
    stale = true;
    fresh.forget();
    ctx.forecast = null;
    editors.resetBalance();
    if (!root.hidden) load();
  });
  on("currency", () => {
    if (ctx.forecast) renderAll();
  });
  on("ledger", () => {
    stale = true;
    if (!root.hidden) load();
  });
  on("forecast", () => {
    stale = true;
    if (!root.hidden) load();
  });
  on("open-scenario", ({ selection, preset }) => {
    if (!ctx.view) return;
    ctx.view.selection = selection;
    ctx.view.preset = preset;
    saveView("forecast", ctx.view);
    if (ctx.dims && !stale) {
      renderPickers();
      loadRates();
      readForecast();
    }
  });
  ctx.refreshAll = () => load();
  ctx.renderPickers = renderPickers;
  ctx.loadRates = loadRates;

  return {
    show() {
      checkDerived();
      if (stale) return load();
      // Shown again: what it drew may have been overtaken meanwhile.
      return fresh.check();
    },
    ctx,
  };
}
