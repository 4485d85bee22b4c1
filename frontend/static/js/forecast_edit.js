// The forecast page's editors: a line's edit with its preview, the rule list
// with delete, custom rows, balance rules, the saved settings and the
// scenario-dimension editor. Every refusal of the server is shown as its
// own text beside the control that sent it.

import { api, act } from "./api.js";
import { h, clear, fillSelect, message } from "./dom.js";
import { emit, state, loadView, saveView } from "./store.js";
import { money, money0, month as fmtMonth, METRICS, METRIC_SHORT, number, plural, readNumber } from "./format.js";

const PRESETS = ["Best - Economic Boom", "Good - High Growth", "Base - Stable", "Bad - Recession", "Worst - Economic Collapse", "Custom"];

function sourceMetric(metric) {
  return metric.toLowerCase().replace(/\s+/g, "_");
}

// A year token of a rule ("@current_year", "@end_year", "@retirement" and
// their other spellings, with an offset such as "@retirement+1") as the
// year it names (`base` and `offset`); null for a plain year or month.
const YEAR_TOKENS = {
  "@current_year": "current",
  "${current_year}": "current",
  "@end_year": "end",
  "${end_year}": "end",
  "@forecast_end_year": "end",
  "@max_horizon_year": "end",
  "@retirement": "retirement",
  "@retirement_year": "retirement",
  "${retirement_year}": "retirement",
};
function yearToken(t) {
  const m = /^(.*?)\s*(?:([+-])\s*(\d+))?$/.exec(String(t === undefined || t === null ? "" : t).trim().toLowerCase());
  const base = m && YEAR_TOKENS[m[1]];
  return base ? { base, offset: m[2] ? (m[2] === "-" ? -1 : 1) * Number(m[3]) : 0 } : null;
}

function yearText(t) {
  const k = yearToken(t);
  if (!k) return String(t === undefined || t === null ? "" : t).trim() || "—";
  if (k.base === "retirement" && k.offset === 1) return "after retirement";
  const name = { current: "this year", end: "end", retirement: "retirement" }[k.base];
  return k.offset ? `${name} ${k.offset < 0 ? "\u2212" : "+"} ${Math.abs(k.offset)}` : name;
}

// The months a rule of months covers ("2027-03" to "2027-05": 3).
function monthsCovered(t) {
  const [fy, fm] = String(t.from || "").split("-").map(Number);
  const [ty, tm] = String(t.to || t.from || "").split("-").map(Number);
  const n = (ty - fy) * 12 + (tm - fm) + 1;
  return Number.isFinite(n) && n > 0 ? n : 1;
}

// A rate as the page writes rates: "2%", "2.5%", "−1.75%".
function rateText(n) {
  return `${n < 0 ? "\u2212" : ""}${Number(Math.abs(n).toFixed(2))}%`;
}

// The first and last year a rule's target covers, its tokens read as the
// forecast shown reads them.
function ruleYears(t, terms) {
  const year = (v) => {
    const k = yearToken(v);
    if (k) return { current: terms.current, end: terms.end, retirement: terms.retirement || terms.end }[k.base] + k.offset;
    const s = String(v === undefined || v === null ? "" : v).trim();
    return /^\d{4}/.test(s) ? Number(s.slice(0, 4)) : null;
  };
  const a = year(t.from) ?? terms.current;
  const b = year(t.to) ?? a;
  return [Math.min(a, b), Math.max(a, b)];
}

// A yearly rate over the years y0 to y1: "2.5% a year", or "4.5% in 2026 to
// 2.5% in 2091" when it changes on the way.
function ratesOver(rate, y0, y1) {
  const first = rate(y0);
  for (let y = y0 + 1; y <= y1; y++) if (Math.abs(rate(y) - first) > 1e-9) return `${rateText(first)} in ${y0} to ${rateText(rate(y1))} in ${y1}`;
  return `${rateText(first)} a year`;
}

const MARKET_RULES = { setup_override_inflation: "inflation", setup_override_stocks: "stocks", setup_override_bonds: "bonds" };

// The line a rule writes, by its name: "Income › Salary", "Expenses ›
// Housing › Mortgage"; the setup's inflation is no line.
function ruleLine(r, ctx) {
  if (MARKET_RULES[String(r.id || "").toLowerCase()] === "inflation") return "Inflation";
  const t = r.target || {};
  return `${METRIC_SHORT[t.metric] || t.metric || "?"} › ${t.category || "—"}${t.child && !ctx.isRuleId(t.child) ? " › " + t.child : ""}`;
}

// What a rule does to its line's figures in the forecast shown (`terms`:
// today's or future money, each year's inflation and market returns), as
// the engine computes them: a line of income or costs that grows by a rate
// grows by that rate plus the year's inflation in future money and by the
// rate alone in today's money; investment income and the return on the
// investments take their rate as it is in future money and less the year's
// inflation in today's money; a return on the investments of the Stocks or
// Bonds line is the market preset's (for "Custom", the setup's where it
// gave one); set amounts, amounts rising by a sum and shares of another
// line are taken as they are.
function ruleSummary(r, terms) {
  const src = r.source || {};
  const t = r.target || {};
  const op = Number(r.op_value);
  const [y0, y1] = ruleYears(t, terms);
  const investments = t.metric === "Investments Net Income";
  const market = MARKET_RULES[String(r.id || "").toLowerCase()];
  if (market === "inflation") {
    const answer = `Inflation of ${rateText(op)} a year, your setup's answer`;
    if (!terms.custom) return `${answer} (${terms.preset} uses its own)`;
    const used = ratesOver(terms.inflation, y0, y1);
    return used === `${rateText(op)} a year` ? `${answer}, which the forecast uses` : `${answer} (the forecast uses the settings' ${used})`;
  }
  if (market) {
    const line = market === "stocks" ? "Stocks" : "Bonds";
    if (!terms.custom) return `${line} earn ${rateText(op)} a year with the Custom preset (${terms.preset} uses its own ${market === "stocks" ? "stock" : "bond"} return)`;
    return `${line} earn ${rateText(op)} a year${terms.today ? " less inflation" : ""} on their share of the investments`;
  }
  if (r.mode === "absolute_value" && String(t.period_type || "").toLowerCase() === "month") {
    const n = monthsCovered(t);
    return n === 1 ? `Set to ${money0(Number(r.value))} that month` : `Set to ${money0(Number(r.value) / n)} a month (${money0(Number(r.value))} in all)`;
  }
  if (r.mode === "absolute_value") return `Set to ${money0(Number(r.value))} a year`;
  if (r.mode === "percentage_of") return `${r.value}% of ${src.metric || "?"}${src.category ? " · " + src.category : ""}`;
  if (r.mode !== "absolute_growth") return r.mode || "—";

  const opMode = r.op_mode || "growth_rate";
  const period = String(t.period_type || "").toLowerCase();
  // A return on the investments at the end of each year before.
  if (investments && String(src.metric || "").toLowerCase() === "balance" && (!period || period === "year") && (opMode === "growth_rate" || opMode === "rate_of_return")) {
    const column = { stocks: "stocks", bonds: "bonds" }[String(t.category || "").trim().toLowerCase()];
    const base = (y) => (column && terms.market(y, column) !== null ? terms.market(y, column) : op);
    const rate = (y) => base(y) - (terms.today ? terms.inflation(y) : 0);
    // The rule's own rate, unless the preset's or the setup's takes its place.
    let fixed = !column;
    if (column && terms.custom) {
      fixed = true;
      for (let y = y0; y <= y1 && fixed; y++) fixed = Math.abs(base(y) - op) < 1e-9;
    }
    const share = src.allocation_percent !== undefined && src.allocation_percent !== null ? `${Number(src.allocation_percent)}% of ` : "";
    const on = ` on ${share}the investments at the end of the year before`;
    if (fixed && !terms.today) return `${rateText(op)} a year${on}`;
    const what = fixed ? `${rateText(op)} a year` : `${terms.custom ? "your setup's" : `the ${terms.preset}`} ${column === "stocks" ? "stock" : "bond"} return`;
    return `${what}${terms.today ? " less inflation" : ""}${on}: ${ratesOver(rate, y0, y1)}`;
  }

  const fixedSource = src.table === "fixed";
  const what = fixedSource
    ? `${money0(Number(src.amount))} in ${y0}`
    : `${src.table === "actuals" ? "actual" : "forecast"} ${String(src.metric || "").replace(/_/g, " ")}${src.category ? " · " + src.category : ""}${src.child && !terms.isRuleId(src.child) ? " · " + src.child : ""} of ${src.from === "-1" ? "the year before" : `years ${src.from}…${src.to}`}`;
  if (opMode === "plus") return `${what}, rising by ${money0(op)} a year`;
  if (opMode === "rate_of_return") return `${rateText(op)} of ${what}`;
  // Growth by a rate: from the year before the first year, or from the set
  // amount of the first year on.
  const first = fixedSource ? y0 + 1 : y0;
  if (first > y1) return what;
  const g = Number.isFinite(op) ? op : 0;
  if (investments) {
    if (!terms.today) return `${what}, ${g ? `grown ${rateText(g)} a year` : "held level"}`;
    return `${what}, ${g ? `grown ${rateText(g)} a year less inflation` : "shrunk by inflation"}: ${ratesOver((y) => g - terms.inflation(y), first, y1)}`;
  }
  if (terms.today) return `${what}, ${g ? `grown ${rateText(g)} a year` : "held level"}`;
  const grown = ratesOver((y) => g + terms.inflation(y), first, y1);
  if (!g) return grown.endsWith(" a year") ? `${what}, grown ${grown} with inflation` : `${what}, grown with inflation: ${grown}`;
  return `${what}, grown ${rateText(g)} a year plus inflation: ${grown}`;
}

// What a rule computes, as text: its mode, value, operator and source, and
// its line and years unless `anyYears` (then only the metric and category).
function ruleShape(r, anyYears) {
  const t = r.target || {};
  const norm = (v) => (v === undefined || v === null ? "" : String(v).trim().toLowerCase());
  const src = r.source || {};
  const srcKeys = Object.keys(src).sort().map((k) => `${k}=${norm(src[k])}`);
  const parts = [norm(r.mode), norm(r.value), norm(r.op_mode), norm(r.op_value), norm(r.percentage_mode), srcKeys.join(","), norm(t.metric), norm(t.category)];
  if (!anyYears) parts.push(norm(t.from), norm(t.to), norm(t.child), norm(t.period_type));
  return parts.join("|");
}

// "default" for a shipped rule as shipped (or a copy of one that an older
// build kept for a line's other years), "yours" for the person's edits.
function originText(r, seeds) {
  const o = String(r.source_origin || "").toLowerCase();
  if (o === "guided_setup") return "guided setup";
  if (o === "sample_demo") return "demo";
  const seed = seeds.get(r.id);
  if (seed) return ruleShape(seed) === ruleShape(r) ? "default" : "yours";
  const base = seeds.get((r.target || {}).child);
  if (base && ruleShape(base, true) === ruleShape(r, true)) return "default";
  if (String(r.id || "").startsWith("setup_override")) return "guided setup";
  return "yours";
}

// The payload fields the server names when it refuses an edit, and the
// editor's field each one belongs to.
const FIELD_OF = {
  "target.metric": "metric",
  "target.category": "category",
  "target.child": "child",
  "target.from": "from",
  "target.to": "to",
  "target.period_type": "from",
  mode: "how",
  value: "amount",
  op_mode: "how",
  op_value: "amount",
};

// "2027-03" of a year and a month (1 to 12).
function monthText(year, month) {
  return `${year}-${String(month).padStart(2, "0")}`;
}

// The years or the months an edit covers, as a person picks them: "Years"
// (a first year or, when `retirement` names the retirement year, "after
// retirement"; and a last one, "to the end" when `toEnd` is offered, or
// "until retirement") or "Months" (a first and a last month). The
// retirement choices follow the retirement year when it changes. Ids begin
// with `prefix`. `read()` gives { period_type, from, to } of the rule's
// target, or `problem`: the field ("from" or "to") and why.
function periodFields(prefix, { year, month, toYear, toEnd, retirement, minYear, maxYear }) {
  const kind = h(`select#${prefix}-period`, { attrs: { "aria-label": "Period" } });
  fillSelect(kind, [
    ["year", "Years"],
    ["month", "Months"],
  ], month ? "month" : "year");
  const yearInput = (id, value, label) => h(`input#${prefix}-${id}`, { type: "number", value: String(value), min: String(minYear), max: String(maxYear), step: "1", attrs: { "aria-label": label } });
  const from = yearInput("from", year, "From year");
  const to = yearInput("to", toYear, "To year");
  const end = toEnd ? h(`input#${prefix}-to-end`, { type: "checkbox", checked: true, attrs: { "aria-label": "To the end" } }) : null;
  const retire = toEnd && retirement ? h(`input#${prefix}-to-retirement`, { type: "checkbox", attrs: { "aria-label": `Until retirement (${retirement})` } }) : null;
  const afterRetire = retire ? h(`input#${prefix}-from-retirement`, { type: "checkbox", attrs: { "aria-label": `After retirement (from ${retirement + 1})` } }) : null;
  const first = monthText(year, month || 1);
  const fromMonth = h(`input#${prefix}-from-month`, { type: "month", value: first, attrs: { "aria-label": "From month" } });
  const toMonth = h(`input#${prefix}-to-month`, { type: "month", value: first, attrs: { "aria-label": "To month" } });
  const fromLabel = h("span");
  const toLabel = h("span");
  // The retirement choices sit on a line of their own below each year.
  const fromYearBox = h("div.period-year", from, afterRetire ? h("label.check", afterRetire, h("span", { text: `after retirement (from ${retirement + 1})` })) : null);
  const toYearBox = h("div.period-year", h("div.inline", to, end ? h("label.check", end, h("span", { text: "to the end" })) : null), retire ? h("label.check", retire, h("span", { text: `until retirement (${retirement})` })) : null);
  const months = () => kind.value === "month";
  const changed = [];
  const sync = () => {
    fromLabel.textContent = months() ? "From month" : "From year";
    toLabel.textContent = months() ? "To month" : "To year";
    fromYearBox.hidden = months();
    from.disabled = !!(afterRetire && afterRetire.checked);
    toYearBox.hidden = months();
    fromMonth.hidden = toMonth.hidden = !months();
    if (end) to.disabled = end.checked || !!(retire && retire.checked);
    for (const fn of changed) fn();
  };
  kind.addEventListener("change", sync);
  // "To the end" and "until retirement" exclude each other.
  if (end) end.addEventListener("change", () => { if (end.checked && retire) retire.checked = false; sync(); });
  if (retire) retire.addEventListener("change", () => { if (retire.checked) { end.checked = false; afterRetire.checked = false; } sync(); });
  // After retirement until retirement would be no year at all.
  if (afterRetire) afterRetire.addEventListener("change", () => { if (afterRetire.checked && retire.checked) { retire.checked = false; end.checked = true; } sync(); });
  sync();
  const wholeYear = (v) => /^\s*\d{4}\s*$/.test(String(v));
  const wholeMonth = (v) => /^\d{4}-(0[1-9]|1[0-2])$/.test(String(v).trim());
  return {
    kind,
    fromLabel,
    toLabel,
    fromInputs: [fromYearBox, fromMonth],
    toInputs: [toYearBox, toMonth],
    months,
    onChange: (fn) => changed.push(fn),
    // The first and last year of the period (those of its months, for months).
    years: () => (months() ? [Number(String(fromMonth.value).slice(0, 4)), Number(String(toMonth.value).slice(0, 4))] : [afterRetire && afterRetire.checked ? Number(retirement) + 1 : Number(from.value), end && end.checked ? maxYear : retire && retire.checked ? Number(retirement) : Number(to.value)]),
    // The months of the period, "YYYY-MM" (months only).
    monthList: () => {
      const out = [];
      if (!wholeMonth(fromMonth.value) || !wholeMonth(toMonth.value)) return out;
      let [y, m] = fromMonth.value.split("-").map(Number);
      const [ly, lm] = toMonth.value.split("-").map(Number);
      while ((y < ly || (y === ly && m <= lm)) && out.length < 600) {
        out.push(monthText(y, m));
        if (++m > 12) [y, m] = [y + 1, 1];
      }
      return out;
    },
    read() {
      if (months()) {
        if (!wholeMonth(fromMonth.value)) return { problem: ["from", "Enter the first month of the change, such as March 2027."] };
        if (!wholeMonth(toMonth.value)) return { problem: ["to", "Enter the last month of the change, such as March 2027."] };
        if (toMonth.value < fromMonth.value) return { problem: ["to", "The last month comes before the first: enter the first month again, or a later last one."] };
        return { period_type: "month", from: fromMonth.value.trim(), to: toMonth.value.trim() };
      }
      const after = !!(afterRetire && afterRetire.checked);
      const until = !!(retire && retire.checked);
      if (!after && !wholeYear(from.value)) return { problem: ["from", "Enter the first year of the change, such as 2030."] };
      if (!(end && end.checked) && !until && !wholeYear(to.value)) return { problem: ["to", end ? "Enter the last year of the change, such as 2035, or tick “to the end”." : "Enter the last year, such as 2035."] };
      return {
        period_type: "year",
        from: after ? "@retirement+1" : String(from.value).trim(),
        to: until ? "@retirement" : end && end.checked ? "@end_year" : String(to.value).trim(),
      };
    },
  };
}

// What the settings' inflation figure is: the Custom preset's rate. Another
// preset brings its own from the preset table (`series`: its rates by year,
// null while they load), worded over the forecast's years as the rule list
// words them; a year the table leaves out takes the saved figure
// (`saved`), as the forecast does.
export function inflationNote(preset, series, years, saved) {
  if (String(preset).trim().toLowerCase() === "custom") return "The Custom preset's rate, in force every year.";
  if (!series) return `The Custom preset's rate. ${preset} brings its own.`;
  if (!series.length) return `The Custom preset's rate; ${preset} has no rates of its own, so it is in force.`;
  const byYear = new Map(series.map((e) => [e.year, e.inflation_pct]));
  const first = series[0].year;
  const last = series[series.length - 1].year;
  const rate = (y) => {
    const v = byYear.get(Math.min(last, Math.max(first, y)));
    return Number.isFinite(v) ? v : saved;
  };
  return `The Custom preset's rate. ${preset} brings its own: ${ratesOver(rate, years.current, years.end)}.`;
}

// The lines whose years follow the retirement year (a rule of the forecast
// that starts or ends at it), or that none does, as the page says it.
export function retirementNote(ctx) {
  const rules = ((ctx.rules && ctx.rules.active_parameters) || []).filter((r) => r && !r.ignore && r.target);
  const follows = (t) => /retirement/i.test(String(t === undefined || t === null ? "" : t));
  const lines = [];
  for (const r of rules) {
    const t = r.target;
    const ends = follows(t.to), starts = follows(t.from);
    if (!ends && !starts) continue;
    const child = t.child && !(ctx.isRuleId && ctx.isRuleId(t.child)) ? t.child : "";
    const name = `${METRIC_SHORT[t.metric] || t.metric || "?"} › ${child || t.category || "—"}`;
    const after = /retirement\w*\s*\+\s*[1-9]/i.test(String(t.from));
    const text = `${name} ${starts && ends ? "in that year" : starts ? (after ? "after it" : "from it") : "until it"}`;
    if (!lines.includes(text)) lines.push(text);
  }
  if (!lines.length) return "No line of this forecast stops at retirement; to stop one there (the Salary line, say), edit it after retirement, to the end, to 0.";
  return `the lines that follow it: ${lines.join("; ")}.`;
}

export function mountEditors(root, ctx, { drawer, settingsBtn, dimsBtn }) {
  // ---- line editor (override with preview) ----
  const editorHost = root.querySelector("#line-editor-host");

  // `opts.metric` picks the metric of a line not given; `opts.month` (1 to
  // 12) opens the editor on that month of `year` alone.
  function editLine(line, year, opts = {}) {
    clear(editorHost);
    const now = new Date().getFullYear();
    const lastYear = ctx.years.length ? ctx.years[ctx.years.length - 1].year : now + 50;
    if (line && line.custom) return editCustom(line, year, opts);
    const metric = h("select#edit-metric", { attrs: { "aria-label": "Metric" } });
    fillSelect(metric, METRICS.map((m) => [m, METRIC_SHORT[m]]), line ? line.metric : opts.metric || "Expenses");
    const category = h("input#edit-category", { type: "text", value: line ? line.category : "", placeholder: "Category", attrs: { list: "edit-categories", "aria-label": "Category" } });
    const cats = h("datalist#edit-categories", [...new Set(ctx.lines.map((l) => l.category).filter(Boolean))].map((n) => h("option", { value: n })));
    // A line of a rule without a label of its own is named by its category;
    // the field then stays empty and the edit keeps to that line.
    const ownChild = line && ctx.isRuleId(line.child) ? "" : line ? line.child : "";
    const child = h("input#edit-child", { type: "text", value: ownChild, placeholder: line && !ownChild ? "this line" : "Line name (optional)", attrs: { "aria-label": "Line" } });
    const childSent = () => child.value.trim() || (line ? line.child : "");
    const period = periodFields("edit", { year, month: opts.month, toYear: year, toEnd: true, retirement: Number((ctx.params || {}).retirement_year) || null, minYear: now - 5, maxYear: lastYear });
    const how = h("select#edit-mode", { attrs: { "aria-label": "How" } });
    const amount = h("input#edit-amount", { type: "text", placeholder: "Amount per year", attrs: { inputmode: "decimal", autocomplete: "off", "aria-label": "Value" } });
    const howHint = h("span.hint#edit-unit", { text: "per year" });
    const rateNote = h("div.hint.span-2#edit-rate-note", { hidden: true });
    // Rules hold for every scenario: an edit made while one is shown is no
    // edit of that scenario alone.
    const c = ctx.contextOf();
    const shown = Object.keys(c.scenario_selection || {}).length ? ctx.selectionLabel(c.scenario_selection) : null;
    const scopeNote = shown ? h("p.hint#edit-scope", { text: `This change applies to every scenario and market preset, not only to “${shown}”: the forecast's lines are the same in all of them.` }) : null;
    // The line's own figure of the period's first year or month.
    const currentOf = () => {
      if (!line) return null;
      if (period.months()) return line.byMonth.get(period.read().from) || null;
      return line.byYear.get(year) || null;
    };
    // Months are set as amounts; years also grow from the year before.
    const syncHow = () => {
      const months = period.months();
      const was = how.value;
      fillSelect(how, months ? [["value", "Set a fixed amount each month"]] : [
        ["value", "Set a fixed amount each year"],
        ["growth", "Grow from the year before by a rate"],
      ], months ? "value" : was || "value");
      const growth = how.value === "growth";
      // As the forecast reads a rate: investment income's as typed, less
      // inflation in today's money; income's and costs' above inflation,
      // that year's inflation added in future money.
      const investments = metric.value === "Investments Net Income";
      howHint.textContent = growth ? (investments ? "% a year, inflation included" : "% a year above inflation") : months ? "per month" : "per year";
      rateNote.textContent = !growth
        ? ""
        : investments
          ? "The line grows by this rate each year in future money; in today's money, by this rate less that year's inflation."
          : "The line grows each year by this rate plus that year's inflation in future money; in today's money, by this rate alone.";
      rateNote.hidden = !growth;
      amount.placeholder = growth ? "Percent a year" : months ? "Amount per month" : "Amount per year";
    };
    const prefill = () => {
      const current = currentOf();
      amount.value = how.value === "growth" ? "3" : current ? String(Math.round(current)) : "";
    };
    syncHow();
    prefill();
    how.addEventListener("change", () => {
      syncHow();
      prefill();
    });
    metric.addEventListener("change", syncHow);
    period.onChange(() => {
      syncHow();
      prefill();
    });
    const preview = h("button#edit-preview", { type: "button", text: "Preview" });
    const apply = h("button.primary#edit-apply", { type: "button", text: "Apply" });
    const cancel = h("button.ghost", { type: "button", text: "Close", onclick: () => clear(editorHost) });
    const msg = h("div.msg#edit-msg", { attrs: { role: "status" } });
    const result = h("div#edit-result");
    const fieldMsgs = {};
    for (const name of ["metric", "category", "child", "from", "to", "how", "amount"]) fieldMsgs[name] = h(`div.msg.field-msg#edit-${name}-msg`, { attrs: { role: "alert" } });
    const clearFieldMsgs = () => Object.values(fieldMsgs).forEach((el) => message(el, ""));

    // What the page can tell before asking: the period reads, and the
    // amount is a number.
    const localProblem = () => {
      const p = period.read();
      if (p.problem) return p.problem;
      const typed = readNumber(amount.value);
      if (typed.empty) return ["amount", how.value === "growth" ? "Enter the rate in percent a year, such as 3." : period.months() ? "Enter the amount a month, such as 500." : "Enter the amount a year, such as 12000."];
      if (typed.error) return ["amount", typed.error];
      return null;
    };

    // Sends an edit; a refusal that names a field lands beside that field,
    // and nothing else on the page changes.
    const send = async (fn, opts) => {
      clearFieldMsgs();
      message(msg, "");
      const local = localProblem();
      if (local) {
        message(fieldMsgs[local[0]], local[1], "error");
        return undefined;
      }
      let refused = null;
      const res = await act([preview, apply], msg, async () => {
        try {
          return await fn();
        } catch (e) {
          const name = e && e.status === 400 && e.body ? FIELD_OF[e.body.field] : null;
          if (name) refused = { name, text: e.message };
          throw e;
        }
      }, opts);
      if (refused) {
        message(msg, "");
        message(fieldMsgs[refused.name], refused.text, "error");
      }
      return res;
    };

    const payload = () => {
      const m = metric.value;
      const { period_type, from, to } = period.read();
      const target = { metric: m, category: category.value.trim(), child: childSent(), period_type, from, to };
      const base = { ...ctx.contextOf(), target };
      // Sent only once the amount reads (see localProblem). A rule of months
      // holds the amount for all of them, spread evenly.
      const typed = readNumber(amount.value).value;
      const v = period.months() ? typed * period.monthList().length : typed;
      if (how.value === "growth") {
        return { ...base, mode: "absolute_growth", source: { table: "forecast", metric: sourceMetric(m), category: target.category, child: target.child, agg: "sum", period_type: "year", from: "-1", to: "-1" }, op_mode: "growth_rate", op_value: v };
      }
      return { ...base, mode: "absolute_value", value: v };
    };

    const shownLine = () => ctx.lines.find((x) => x.metric === metric.value && x.category === category.value.trim() && x.child === childSent());
    const beforeOf = (y) => {
      const l = shownLine();
      return l ? l.byYear.get(y) || 0 : 0;
    };
    const beforeOfMonth = (ym) => {
      const l = shownLine();
      return l ? l.byMonth.get(ym) || 0 : 0;
    };

    // "Now", "After" and "Change" of each year (or month) of the period.
    const previewTable = (periods, label, before, after) => {
      const table = h("table.mini#edit-preview-table", h("thead", h("tr", h("th", { text: label }), h("th.right", { text: "Now" }), h("th.right", { text: "After" }), h("th.right", { text: "Change" }))));
      const tb = h("tbody");
      let total = 0;
      periods.forEach((p, i) => {
        const was = before(p);
        const now = after(p);
        total += now - was;
        if (i < 12 || i === periods.length - 1) tb.append(h("tr", h("td.num", { text: p.name }), h("td.num.right", { text: money0(was) }), h("td.num.right", { text: money0(now) }), h("td.num.right" + (now - was < 0 ? ".neg" : ""), { text: money0(now - was, { sign: true }) })));
        else if (i === 12) tb.append(h("tr", h("td.muted", { attrs: { colspan: "4" }, text: "…" })));
      });
      table.append(tb);
      return { table, total };
    };

    preview.addEventListener("click", async () => {
      // The server lays the preview over the forecast on screen and stores nothing.
      const res = await send(() => api.post("/api/forecast/preview", payload()));
      if (!res) return;
      const same = (r) => r.type === metric.value && (r.category || "") === category.value.trim() && (r.child || "") === childSent();
      let shown;
      let span;
      if (period.months()) {
        const byMonth = new Map();
        for (const r of (res.forecast_by_day && res.forecast_by_day.data) || []) {
          if (!same(r)) continue;
          const ym = String(r.day).slice(0, 7);
          byMonth.set(ym, (byMonth.get(ym) || 0) + (Number(r.amount) || 0));
        }
        const list = period.monthList().map((ym) => ({ key: ym, name: fmtMonth(ym, true) }));
        shown = previewTable(list, "Month", (p) => beforeOfMonth(p.key), (p) => byMonth.get(p.key) || 0);
        span = plural(list.length, "month");
      } else {
        const byYear = new Map();
        for (const r of (res.forecast_by_year && res.forecast_by_year.data) || []) {
          if (!same(r)) continue;
          byYear.set(Number(r.year), (byYear.get(Number(r.year)) || 0) + (Number(r.amount) || 0));
        }
        const [a, last] = period.years();
        const b = Math.min(last, a + 60);
        const list = [];
        for (let y = a; y <= b; y++) list.push({ key: y, name: String(y) });
        shown = previewTable(list, "Year", (p) => beforeOf(p.key), (p) => byYear.get(p.key) || 0);
        span = plural(list.length, "year");
      }
      clear(result);
      result.append(shown.table, h("div.hint", { text: `Change over ${span}: ${money0(shown.total, { sign: true })}. Nothing is stored until you apply.` }));
    });

    apply.addEventListener("click", async () => {
      const res = await send(() => api.post("/api/forecast/override", payload()), { busyText: "Applying…" });
      if (!res) return;
      message(msg, "Applied: the forecast was rebuilt with this rule.", "ok");
      clear(result);
      const edited = payload().target;
      await Promise.all([ctx.reload(), ctx.reloadRules()]);
      // The keyboard goes on from the edited figure.
      ctx.focusLine(edited.metric, edited.category, edited.child, period.years()[0]);
      emit("edited");
      emit("grid");
    });

    editorHost.append(
      h(
        "div.editor#line-editor",
        h("div.editor-head", h("span.section-label", { text: line ? "Change a line" : "Add a line" }), cancel),
        h(
          "div.form-grid",
          h("label.field", h("span", { text: "Metric" }), metric, fieldMsgs.metric),
          h("label.field", h("span", { text: "Category" }), category, cats, fieldMsgs.category),
          h("label.field", h("span", { text: "Line" }), child, fieldMsgs.child),
          h("label.field", h("span", { text: "Period" }), period.kind),
          h("div.field", period.fromLabel, ...period.fromInputs, fieldMsgs.from),
          h("div.field", period.toLabel, ...period.toInputs, fieldMsgs.to),
          h("label.field.span-2", h("span", { text: "How" }), how, fieldMsgs.how),
          h("label.field", h("span", { text: "Value" }), h("div.inline", amount, howHint), fieldMsgs.amount),
          rateNote
        ),
        scopeNote,
        h("div.form-actions", preview, apply, msg),
        result
      )
    );
    editorHost.scrollIntoView({ behavior: "smooth", block: "nearest" });
    amount.focus();
  }

  // A custom row's values come from a preview that stores them: an amount
  // each year of a span of years, or each month of a span of months.
  function editCustom(line, year, opts = {}) {
    const row = line.custom;
    const lastYear = ctx.years.length ? ctx.years[ctx.years.length - 1].year : new Date().getFullYear() + 50;
    const period = periodFields("custom", { year, month: opts.month, toYear: Math.min(lastYear, year + 9), toEnd: false, minYear: 1900, maxYear: lastYear + 100 });
    const amount = h("input#custom-amount", { type: "text", attrs: { inputmode: "decimal", autocomplete: "off", "aria-label": "Amount" } });
    const amountLabel = h("span");
    const prefill = () => {
      const months = period.months();
      amountLabel.textContent = months ? "Amount per month" : "Amount per year";
      amount.placeholder = amountLabel.textContent;
      const current = months ? line.byMonth.get(period.read().from) : line.byYear.get(year);
      amount.value = current ? String(Math.round(current)) : "";
    };
    prefill();
    period.onChange(prefill);
    const compute = h("button.primary#custom-compute", { type: "button", text: "Compute values" });
    const msg = h("div.msg#custom-msg", { attrs: { role: "status" } });
    compute.addEventListener("click", async () => {
      const p = period.read();
      if (p.problem) return message(msg, p.problem[1], "error");
      const typed = readNumber(amount.value);
      if (typed.empty || typed.error) return message(msg, typed.error || (period.months() ? "Enter the amount a month, such as 500." : "Enter the amount a year, such as 12000."), "error");
      const metric = ctx.lines.find((l) => l.custom && l.custom.id === row.id).metric;
      // A rule of months holds the amount for all of them, spread evenly.
      const value = period.months() ? typed.value * period.monthList().length : typed.value;
      const body = { ...ctx.contextOf(), custom_row_id: row.id, mode: "absolute_value", value, target: { metric, category: row.category || "", child: row.id, period_type: p.period_type, from: p.from, to: p.to } };
      const res = await act(compute, msg, () => api.post("/api/forecast/preview", body));
      if (!res) return;
      message(msg, res.custom_row_saved ? "Values stored for this line." : "The preview gave no values for this line; its earlier values stay.", res.custom_row_saved ? "ok" : "warn");
      await ctx.reload();
      // The keyboard goes on from the line's first computed figure.
      ctx.focusLine(metric, row.category || "", row.id, Number(String(p.from).slice(0, 4)));
      emit("edited");
    });
    editorHost.append(
      h(
        "div.editor#line-editor",
        h("div.editor-head", h("span.section-label", { text: `Values of “${row.vendor}”` }), h("button.ghost", { type: "button", text: "Close", onclick: () => clear(editorHost) })),
        h(
          "div.form-grid",
          h("label.field", amountLabel, amount),
          h("label.field", h("span", { text: "Period" }), period.kind),
          h("div.field", period.fromLabel, ...period.fromInputs),
          h("div.field", period.toLabel, ...period.toInputs)
        ),
        h("div.form-actions", compute, msg)
      )
    );
    editorHost.scrollIntoView({ behavior: "smooth", block: "nearest" });
    amount.focus();
  }

  // ---- rules ----
  const rulesBox = h("div.table-wrap#rules-table");
  const rulesMsg = h("div.msg#rules-msg", { attrs: { role: "status" } });
  const onlyScenario = h("input#rules-scenario-only", { type: "checkbox" });
  const rulesPanel = h(
    "details.panel#rules-panel",
    h("summary", h("span.section-label", { text: "Rules behind the forecast" }), h("span.hint#rules-count")),
    h("div.toolbar", h("label.check", onlyScenario, h("span", { text: "Only rules of the scenario shown" })), rulesMsg),
    rulesBox
  );

  function dimLabel(key, value) {
    const d = ((ctx.dims && ctx.dims.dimensions) || []).find((x) => x.dim_key === key);
    const o = d && (d.options || []).find((x) => x.value === value);
    return `${d ? d.label : key}: ${o ? o.label || o.value : value}`;
  }

  function renderRules() {
    clear(rulesBox);
    const list = (ctx.rules && ctx.rules.active_parameters) || [];
    if (ctx.rules && ctx.rules.error) message(rulesMsg, ctx.rules.error, "error");
    const sel = ctx.contextOf ? ctx.contextOf().scenario_selection : {};
    const shown = list.filter((r) => {
      if (!onlyScenario.checked) return true;
      const dims = r.dimensions || {};
      return Object.entries(dims).every(([k, v]) => sel[k] === v);
    });
    root.querySelector("#rules-count").textContent = `${plural(list.filter((r) => !r.ignore).length, "rule")} in force${list.some((r) => r.ignore) ? `, ${number(list.filter((r) => r.ignore).length)} deleted` : ""}`;
    const table = h("table.data#rules", h("thead", h("tr", ["Line", "Years", "How", "Scenario", "From", ""].map((t) => h("th", { text: t })))));
    const tb = h("tbody");
    const seeds = new Map(((ctx.rules && ctx.rules.seed_parameters) || []).filter((r) => r && r.id).map((r) => [r.id, r]));
    const terms = ctx.terms();
    for (const r of shown) {
      const t = r.target || {};
      const years = yearText(t.from) === yearText(t.to) ? yearText(t.from) : `${yearText(t.from)} – ${yearText(t.to)}`;
      const del = h("button.ghost.small.danger", { type: "button", text: r.ignore ? "Deleted" : "Delete", disabled: !!r.ignore, data: { rule: r.id }, attrs: { "aria-label": `Delete the rule of ${ruleLine(r, ctx)}, ${years}` } });
      del.addEventListener("click", async () => {
        const res = await act(del, rulesMsg, () => api.del(`/api/forecast/parameters/${encodeURIComponent(r.id)}`), { ok: "Rule deleted; the forecast was rebuilt without it." });
        if (!res) return;
        await Promise.all([ctx.reloadRules(), ctx.reload({ refresh: 1 })]);
        emit("edited");
        emit("grid");
      });
      const dims = Object.entries(r.dimensions || {});
      tb.append(
        h(
          "tr" + (r.ignore ? ".ignored" : ""),
          { data: { rule: r.id } },
          h("td", { text: ruleLine(r, ctx) }),
          h("td.num", { text: years }),
          h("td.rule-how", { text: ruleSummary(r, terms) }),
          h("td", { text: dims.length ? dims.map(([k, v]) => dimLabel(k, v)).join(", ") : "every scenario" }),
          h("td.muted.origin", { text: originText(r, seeds) }),
          h("td.right", del)
        )
      );
    }
    if (!shown.length) tb.append(h("tr", h("td.empty-state", { attrs: { colspan: "6" }, text: "No rules." })));
    table.append(tb);
    rulesBox.append(table);
  }
  onlyScenario.addEventListener("change", renderRules);

  // ---- custom rows ----
  const customBox = h("div#custom-rows");
  const customMsg = h("div.msg#custom-rows-msg", { attrs: { role: "status" } });
  const newMetric = h("select#custom-new-metric", { attrs: { "aria-label": "Metric of the new line" } });
  fillSelect(newMetric, METRICS.map((m) => [m, METRIC_SHORT[m]]), "Expenses");
  const newVendor = h("input#custom-new-vendor", { type: "text", placeholder: "Label, e.g. Gym membership", attrs: { "aria-label": "Label of the new line" } });
  const newCategory = h("input#custom-new-category", { type: "text", placeholder: "Category (optional)", attrs: { "aria-label": "Category of the new line (optional)" } });
  const newAdd = h("button#custom-add", { type: "submit", text: "Add line" });
  const newForm = h("form.toolbar", newMetric, newVendor, newCategory, newAdd, customMsg);
  newForm.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const c = ctx.contextOf();
    const res = await act(newAdd, customMsg, () =>
      api.post("/api/forecast/custom-rows", { metric: newMetric.value, vendor: newVendor.value.trim(), category: newCategory.value.trim() || null, forecast_version: c.forecast_version, scenario_selection: c.scenario_selection, preset_scenario: c.preset_scenario })
    );
    if (!res) return;
    newVendor.value = "";
    newCategory.value = "";
    message(customMsg, "Line added: click it in the lines above to give it values.", "ok");
    await ctx.reload();
    // The keyboard goes on from the new line, at next year: Enter gives it values.
    const made = res.row || {};
    if (made.id) ctx.focusLine(newMetric.value, made.category || "", made.id, new Date().getFullYear() + 1);
    emit("edited");
  });
  const customPanel = h(
    "details.panel#custom-panel",
    h("summary", h("span.section-label", { text: "Your own lines" }), h("span.hint#custom-count")),
    h("p.panel-sub", { text: "Placeholder lines of this scenario and preset. They never change the rules; their values come from a computed preview and count in the balances." }),
    newForm,
    customBox
  );

  function renderCustomRows() {
    clear(customBox);
    const rows = (ctx.forecast && ctx.forecast.forecast_custom_rows && ctx.forecast.forecast_custom_rows.data) || [];
    const values = (ctx.forecast && ctx.forecast.forecast_custom_row_values_by_day && ctx.forecast.forecast_custom_row_values_by_day.data) || [];
    root.querySelector("#custom-count").textContent = rows.length ? plural(rows.length, "line") : "none";
    if (!rows.length) return;
    const c = ctx.contextOf();
    const table = h("table.data#custom-rows-table", h("thead", h("tr", ["Metric", "Label", "Category", "Values", ""].map((t) => h("th", { text: t })))));
    const tb = h("tbody");
    for (const r of rows) {
      const mine = values.filter((v) => v.row_id === r.id);
      const sum = mine.reduce((s, v) => s + (Number(v.amount) || 0), 0);
      const vendor = h("input", { type: "text", value: r.vendor || "", attrs: { "aria-label": "Label" } });
      const category = h("input", { type: "text", value: r.category || "", attrs: { "aria-label": "Category" } });
      const save = h("button.small", { type: "button", text: "Save" });
      const del = h("button.ghost.small.danger", { type: "button", text: "Delete" });
      const msg = h("div.msg");
      save.addEventListener("click", async () => {
        const res = await act(save, msg, () => api.patch(`/api/forecast/custom-rows/${encodeURIComponent(r.id)}`, { vendor: vendor.value.trim(), category: category.value.trim(), ...c }), { ok: "Saved" });
        if (res) {
          await ctx.reload();
          emit("edited");
        }
      });
      del.addEventListener("click", async () => {
        if (!window.confirm(`Delete the line “${r.vendor}” and its values?`)) return;
        const res = await act(del, msg, () => api.del(`/api/forecast/custom-rows/${encodeURIComponent(r.id)}`, c));
        if (res) {
          await ctx.reload();
          emit("edited");
        }
      });
      tb.append(
        h(
          "tr",
          { data: { row: r.id } },
          h("td", { text: METRIC_SHORT[r.metric] || r.metric }),
          h("td", vendor),
          h("td", category),
          h("td.num", { text: mine.length ? `${plural(mine.length, "month")}, ${money0(sum)}` : "no values yet" }),
          h("td.right", h("div.inline", save, del), msg)
        )
      );
    }
    table.append(tb);
    customBox.append(h("div.table-wrap", table));
  }

  // ---- balance rules ----
  const DEFAULT_BALANCE_RULES = [
    { id: "r_checking", account: "checking", minmax: "max", mode: "percent_of", basis: "income", value: null, percent: 25 },
    { id: "r_investment", account: "investment", minmax: "max", mode: "value", basis: null, value: null, percent: null },
    { id: "r_credit_card", account: "credit_card", minmax: "max", mode: "value", basis: null, value: null, percent: null },
  ];
  const balanceList = h("div.balance-rules#balance-rules");
  const balanceMsg = h("div.msg#balance-msg", { attrs: { role: "status" } });
  const balanceSave = h("button.primary#balance-save", { type: "button", text: "Save balance rules" });
  const balanceAdd = h("button#balance-add", { type: "button", text: "+ Add rule" });
  let balanceItems = null;
  // Why a rule's typed cap does not read, by rule (none when it does).
  const typedProblems = new WeakMap();
  const balancePanel = h(
    "details.panel#balance-panel",
    h("summary", h("span.section-label", { text: "Where the money goes" })),
    h("p.panel-sub", { text: "Each month's surplus fills the accounts from the top of this list, each up to its cap; a shortfall drains them from the bottom up before the credit card takes debt." }),
    h("p.hint#balance-source", { text: "The forecast follows the list last saved for this profile, but this page cannot read that list back: it shows the list last saved from this browser, or the defaults if none was saved here. Check every rule before saving, as saving replaces the whole list." }),
    balanceList,
    h("div.form-actions", balanceAdd, balanceSave, balanceMsg)
  );

  function loadBalance() {
    const saved = loadView("balance_rules", { items: null });
    balanceItems = saved.items && Array.isArray(saved.items) ? saved.items.map((x) => ({ ...x })) : DEFAULT_BALANCE_RULES.map((x) => ({ ...x }));
  }

  function renderBalance() {
    if (!balanceItems) loadBalance();
    clear(balanceList);
    balanceItems.forEach((it, i) => {
      const account = h("select", { attrs: { "aria-label": "Account" } });
      fillSelect(account, [
        ["checking", "Checking"],
        ["investment", "Investments"],
        ["credit_card", "Credit card"],
      ], it.account);
      const minmax = h("select", { attrs: { "aria-label": "Cap kind" } });
      fillSelect(minmax, [
        ["max", "at most"],
        ["min", "at least"],
      ], it.minmax);
      const mode = h("select", { attrs: { "aria-label": "Cap" } });
      fillSelect(mode, [
        ["value", "a fixed amount"],
        ["percent_of", "a share of a year's"],
      ], it.mode);
      const value = h("input", { type: "text", value: it.value === null || it.value === undefined ? "" : String(it.value), placeholder: "no cap", attrs: { "aria-label": "Amount", inputmode: "decimal", autocomplete: "off" } });
      const pct = h("input", { type: "text", value: it.percent === null || it.percent === undefined ? "" : String(it.percent), placeholder: "%", attrs: { "aria-label": "Percent", inputmode: "decimal", autocomplete: "off" } });
      const pctSign = h("span.muted", { text: "% of" });
      const basis = h("select", { attrs: { "aria-label": "Basis" } });
      fillSelect(basis, [
        ["income", "income"],
        ["expenses", "expenses"],
        ["investments", "investments"],
      ], it.basis || "income");
      const sync = () => {
        it.account = account.value;
        it.minmax = minmax.value;
        it.mode = mode.value;
        const typedValue = readNumber(value.value), typedPct = readNumber(pct.value);
        it.value = typedValue.value ?? null;
        it.percent = typedPct.value ?? null;
        typedProblems.set(it, mode.value === "percent_of" ? typedPct.error : typedValue.error);
        it.basis = mode.value === "percent_of" ? basis.value : null;
        value.hidden = mode.value !== "value";
        pct.hidden = basis.hidden = pctSign.hidden = mode.value !== "percent_of";
      };
      for (const el of [account, minmax, mode, value, pct, basis]) el.addEventListener("change", sync);
      sync();
      const up = h("button.ghost.small", { type: "button", text: "↑", disabled: i === 0, attrs: { "aria-label": "Move up" }, onclick: () => move(i, -1) });
      const down = h("button.ghost.small", { type: "button", text: "↓", disabled: i === balanceItems.length - 1, attrs: { "aria-label": "Move down" }, onclick: () => move(i, 1) });
      const rm = h("button.ghost.small.danger", { type: "button", text: "Remove", onclick: () => {
        balanceItems.splice(i, 1);
        renderBalance();
      } });
      balanceList.append(h("div.balance-rule", h("span.rank.num", { text: String(i + 1) }), account, h("span.muted", { text: "holds" }), minmax, mode, value, pct, pctSign, basis, h("span.grow"), up, down, rm));
    });
  }

  function move(i, d) {
    const j = i + d;
    [balanceItems[i], balanceItems[j]] = [balanceItems[j], balanceItems[i]];
    renderBalance();
  }
  balanceAdd.addEventListener("click", () => {
    balanceItems.push({ id: `r_${Date.now().toString(36)}`, account: "checking", minmax: "max", mode: "value", basis: null, value: null, percent: null });
    renderBalance();
  });
  balanceSave.addEventListener("click", async () => {
    const bad = balanceItems.findIndex((it) => typedProblems.get(it));
    if (bad >= 0) return message(balanceMsg, `Rule ${bad + 1}: ${typedProblems.get(balanceItems[bad])}`, "error");
    const c = ctx.contextOf();
    const res = await act(balanceSave, balanceMsg, () => api.post("/api/forecast/balance-rules", { items: balanceItems, forecast_version: c.forecast_version, scenario_selection: c.scenario_selection }));
    if (!res) return;
    saveView("balance_rules", { items: balanceItems });
    message(balanceMsg, `${plural(res.saved, "rule")} saved; balances recomputed.`, "ok");
    await ctx.reload();
    emit("edited");
    emit("grid");
  });

  // ---- settings ----
  const settingsPanel = h("div.panel.drawer#settings-panel", { hidden: true });
  function renderSettings() {
    clear(settingsPanel);
    const p = ctx.params || {};
    const birth = h("input#set-birthdate", { type: "date", value: p.birthdate_ymd || "" });
    const end = h("input#set-end-year", { type: "number", step: "1", value: p.plan_end_year === null || p.plan_end_year === undefined ? "" : String(p.plan_end_year), placeholder: "default" });
    const retire = h("input#set-retirement", { type: "number", step: "1", value: p.retirement_year === null || p.retirement_year === undefined ? "" : String(p.retirement_year), placeholder: "none" });
    const infl = h("input#set-inflation", { type: "text", value: String(p.inflation_pct ?? 2), attrs: { inputmode: "decimal", autocomplete: "off" } });
    const today = h("input#set-today", { type: "checkbox", checked: !!p.inflation_adjusted });
    const preset = h("select#set-preset");
    fillSelect(preset, PRESETS, p.preset_scenario || "Custom");
    // Which preset the inflation figure is, and the rate the preset chosen
    // brings in its place.
    const inflNote = h("div.hint.field-note#set-inflation-note");
    let noteSeq = 0;
    async function sayInflation() {
      const my = ++noteSeq;
      const chosen = preset.value;
      const years = ctx.terms();
      const saved = Number.isFinite(p.inflation_pct) ? p.inflation_pct : 2;
      let series = ctx.rates && ctx.rates.preset === chosen ? ctx.rates.series : null;
      inflNote.textContent = inflationNote(chosen, series, years, saved);
      if (series || chosen.toLowerCase() === "custom") return;
      try {
        const r = await api.get("/api/forecast/preset-growth-rates-series", { preset_scenario: chosen, start_year: years.current, end_year: years.end });
        series = r.series || [];
      } catch (e) {
        return;
      }
      if (my === noteSeq) inflNote.textContent = inflationNote(chosen, series, years, saved);
    }
    preset.addEventListener("change", sayInflation);
    const basis = h("select#set-basis");
    fillSelect(basis, [
      ["actuals", "Actual balances"],
      ["implied", "Implied by the forecast"],
    ], p.balance_basis || "actuals");
    const version = h("input#set-version", { type: "text", value: p.forecast_version || "", placeholder: "none" });
    const withSel = h("input#set-selection", { type: "checkbox", checked: true });
    const save = h("button.primary#settings-save", { type: "button", text: "Save settings" });
    const close = h("button.ghost", { type: "button", text: "Close", onclick: () => (settingsPanel.hidden = true) });
    const msg = h("div.msg#settings-msg", { attrs: { role: "status" } });
    save.addEventListener("click", async () => {
      const inflation = readNumber(infl.value);
      if (inflation.error) return message(msg, `Inflation: ${inflation.error}`, "error");
      const body = {
        birthdate_ymd: birth.value,
        plan_end_year: end.value === "" ? null : Number(end.value),
        retirement_year: retire.value === "" ? null : Number(retire.value),
        inflation_pct: inflation.empty ? null : inflation.value,
        inflation_adjusted: today.checked ? 1 : 0,
        preset_scenario: preset.value,
        balance_basis: basis.value,
        forecast_version: version.value.trim(),
      };
      if (withSel.checked) body.scenario_selection = ctx.contextOf().scenario_selection;
      const res = await act(save, msg, () => api.post("/api/forecast/ui-parameters", body), { ok: "Settings saved." });
      if (!res) return;
      ctx.params = { ...ctx.params, ...res.parameters };
      // The saved settings become what the page shows.
      ctx.view.preset = null;
      ctx.view.today = null;
      if (withSel.checked) ctx.view.selection = null;
      saveView("forecast", ctx.view);
      ctx.renderPickers();
      ctx.loadRates();
      await ctx.reload();
      emit("edited");
      emit("grid");
    });
    settingsPanel.append(
      h("div.editor-head", h("span.section-label", { text: "Forecast settings" }), close),
      h(
        "div.form-grid",
        h("label.field", h("span", { text: "Birthday" }), birth),
        h("label.field", h("span", { text: "Plan to year" }), end),
        h("label.field", h("span", { text: "Retirement year" }), retire, h("div.hint.field-note#set-retirement-note", { text: retirementNote(ctx) })),
        h("label.field", h("span", { text: "Inflation (% a year)" }), infl, inflNote),
        h("label.field", h("span", { text: "Default market preset" }), preset),
        h("label.field", h("span", { text: "Start from" }), basis),
        h("label.field", h("span", { text: "Forecast version" }), version),
        h("div.field", h("span", { text: "Show" }), h("label.check", today, h("span#set-today-label", { text: `in today's money at ${ctx.pricesDay()} prices` })))
      ),
      h("div.form-actions", h("label.check", withSel, h("span", { text: "Make the scenario shown the default" })), save, msg)
    );
    sayInflation();
  }
  settingsBtn.addEventListener("click", () => {
    if (settingsPanel.hidden) renderSettings();
    dimsPanel.hidden = true;
    settingsPanel.hidden = !settingsPanel.hidden;
  });

  // ---- scenario dimensions ----
  const dimsPanel = h("div.panel.drawer#dimensions-panel", { hidden: true });
  let draft = [];
  function renderDims() {
    clear(dimsPanel);
    const limits = ctx.dims || {};
    const maxDims = limits.max_dimensions || 5;
    const maxOpts = limits.max_options_per_dimension || 12;
    const maxTotal = limits.max_total_combinations || 500;
    const msg = h("div.msg#dimensions-msg", { attrs: { role: "status" } });
    const count = draft.reduce((p, d) => p * Math.max(1, new Set(d.options.map((o) => o.value.trim()).filter(Boolean)).size), 1);
    const list = h("div.dims");
    draft.forEach((d, i) => {
      const label = h("input.dim-label", { type: "text", value: d.label, placeholder: "Scenario name, e.g. Housing", attrs: { "aria-label": "Scenario name" } });
      label.addEventListener("input", () => (d.label = label.value));
      const opts = h("div.dim-options");
      d.options.forEach((o, k) => {
        const inp = h("input.dim-option", { type: "text", value: o.label || o.value, attrs: { "aria-label": "Option" } });
        inp.addEventListener("input", () => {
          // A renamed option keeps its stored value unless it was new.
          if (o.isNew) o.value = inp.value;
          o.label = inp.value;
        });
        inp.addEventListener("change", renderDims);
        const rm = h("button.ghost.small", { type: "button", text: "×", attrs: { "aria-label": `Remove ${o.label || o.value}` }, onclick: () => {
          d.options.splice(k, 1);
          renderDims();
        } });
        opts.append(h("span.option-chip", inp, rm));
      });
      const add = h("input.dim-option.new", { type: "text", placeholder: "+ option", attrs: { "aria-label": "New option" } });
      add.addEventListener("keydown", (ev) => {
        if (ev.key === "Enter" && add.value.trim()) {
          ev.preventDefault();
          d.options.push({ value: add.value.trim(), label: add.value.trim(), isNew: true });
          renderDims();
          dimsPanel.querySelectorAll(".dim-option.new")[i].focus();
        }
      });
      add.addEventListener("blur", () => {
        if (add.value.trim()) {
          d.options.push({ value: add.value.trim(), label: add.value.trim(), isNew: true });
          renderDims();
        }
      });
      opts.append(add);
      const rmDim = h("button.ghost.small.danger", { type: "button", text: "Remove", onclick: () => {
        draft.splice(i, 1);
        renderDims();
      } });
      list.append(h("div.dim", h("div.dim-head", label, h("span.muted.small", { text: `${d.options.length}/${maxOpts}` }), rmDim), opts));
    });
    const addDim = h("button#dimension-add", { type: "button", text: "+ Add a scenario", disabled: draft.length >= maxDims });
    addDim.addEventListener("click", () => {
      draft.push({ dim_key: "", label: "", options: [] });
      renderDims();
      const inputs = dimsPanel.querySelectorAll(".dim-label");
      inputs[inputs.length - 1].focus();
    });
    const save = h("button.primary#dimensions-save", { type: "button", text: "Save scenarios" });
    save.addEventListener("click", async () => {
      const body = { dimensions: draft.map((d) => ({ dim_key: d.dim_key || undefined, label: d.label, options: d.options.map((o) => ({ value: o.value, label: o.label || o.value })) })) };
      const res = await act(save, msg, () => api.post("/api/scenario-dimensions", body));
      if (!res) return;
      ctx.dims = res;
      ctx.view.selection = null;
      saveView("forecast", ctx.view);
      draft = cloneDims();
      renderDims();
      message(dimsPanel.querySelector("#dimensions-msg"), `Saved: ${plural(res.combination_count, "combination")}.`, "ok");
      ctx.renderPickers();
      await ctx.reload();
      emit("edited");
      emit("grid");
    });
    const close = h("button.ghost", { type: "button", text: "Close", onclick: () => (dimsPanel.hidden = true) });
    dimsPanel.append(
      h("div.editor-head", h("span.section-label", { text: "Scenarios" }), close),
      h("p.panel-sub", { text: `Up to ${maxDims} scenarios, each a drop-down at the top of this page, with up to ${maxOpts} options; at most ${maxTotal} combinations in all.` }),
      list,
      h("div.form-actions", addDim, h("span.hint#dimensions-count", { text: `${plural(count, "combination")}${count > maxTotal ? ` — over the limit of ${maxTotal}` : ""}` }), h("span.grow"), save, msg)
    );
  }
  function cloneDims() {
    return ((ctx.dims && ctx.dims.dimensions) || []).map((d) => ({ dim_key: d.dim_key, label: d.label, options: (d.options || []).map((o) => ({ value: o.value, label: o.label })) }));
  }
  dimsBtn.addEventListener("click", () => {
    if (dimsPanel.hidden) {
      draft = cloneDims();
      renderDims();
    }
    settingsPanel.hidden = true;
    dimsPanel.hidden = !dimsPanel.hidden;
  });

  drawer.append(settingsPanel, dimsPanel);
  root.append(rulesPanel, customPanel, balancePanel);
  renderBalance();

  return {
    editLine,
    renderRules,
    renderCustomRows,
    resetBalance() {
      balanceItems = null;
      renderBalance();
    },
  };
}
