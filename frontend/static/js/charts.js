// SVG charts drawn with d3 (global `d3`, loaded before the modules): a line
// chart over time and grouped monthly bars, each with a hover read-out of the
// date and the amounts. Every path carries data-series and data-count, and
// the read-out is plain text, so a test can read what a chart shows.

import { h, clear } from "./dom.js";
import { money, money0, moneyShort, date as fmtDate, month as fmtMonth } from "./format.js";

// d3 is a classic script loaded with defer; this module may be evaluated
// before it runs, so every use reads it at call time.

const MARGIN = { top: 14, right: 18, bottom: 26, left: 62 };

function makeFrame(container, height, givenWidth) {
  const d3 = window.d3;
  // Read the width before anything is written, so that drawing forces at most one layout.
  const measured = givenWidth || container.clientWidth || (container.parentElement && container.parentElement.clientWidth) || 640;
  clear(container);
  container.classList.add("chart");
  const width = Math.max(320, Math.floor(measured));
  const svg = d3
    .select(container)
    .append("svg")
    .attr("width", width)
    .attr("height", height)
    .attr("viewBox", `0 0 ${width} ${height}`)
    .attr("role", "img");
  const tip = h("div.chart-tip", { hidden: true, attrs: { role: "status" } });
  container.append(tip);
  return { svg, tip, width, height, iw: width - MARGIN.left - MARGIN.right, ih: height - MARGIN.top - MARGIN.bottom };
}

// The axis's figures are compact ("$19k") unless two ticks would then read
// alike, as on a narrow range; those read in whole units ("$19,100").
function drawYAxis(g, y, iw, format) {
  const d3 = window.d3;
  let fmt = format || moneyShort;
  let ticks = y.ticks(5);
  if (!format) {
    const alike = (f) => new Set(ticks.map(f)).size < ticks.length;
    if (alike(moneyShort)) fmt = money0;
    // An axis of a dollar or two (a balance that stays at $0) is read in
    // whole dollars, each named once.
    if (alike(money0)) ticks = ticks.filter(Number.isInteger);
  }
  const axis = g.append("g").attr("class", "axis axis-y").call(d3.axisLeft(y).tickValues(ticks).tickSize(-iw).tickFormat(fmt));
  axis.select(".domain").remove();
  axis.selectAll(".tick line").attr("class", "gridline");
  return axis;
}

const MONTH_NAMES = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

// Dates on a time axis: the year at a year's start, the month at a month's
// start, else the day; never hours.
function dayTick(d) {
  if (d.getMonth() === 0 && d.getDate() === 1) return String(d.getFullYear());
  if (d.getDate() === 1) return MONTH_NAMES[d.getMonth()];
  return `${MONTH_NAMES[d.getMonth()]} ${d.getDate()}`;
}

function drawXAxis(g, x, ih, iw, format) {
  const d3 = window.d3;
  const [a, b] = x.domain();
  const days = Math.max(1, Math.round((b - a) / 86400000));
  const ticks = days < 12 ? d3.timeDay.every(Math.max(1, Math.ceil(days / Math.max(2, Math.floor(iw / 90))))) : Math.max(2, Math.min(10, Math.floor(iw / 90)));
  const axis = g.append("g").attr("class", "axis axis-x").attr("transform", `translate(0,${ih})`).call(d3.axisBottom(x).ticks(ticks).tickSizeOuter(0).tickFormat(format || dayTick));
  axis.select(".domain").attr("class", "domain baseline");
  return axis;
}

function placeTip(tip, frame, px, py) {
  tip.hidden = false;
  const tw = tip.offsetWidth || 160;
  const th = tip.offsetHeight || 60;
  let left = px + MARGIN.left + 14;
  if (left + tw > frame.width - 4) left = px + MARGIN.left - tw - 14;
  let top = Math.max(0, Math.min(py + MARGIN.top - th / 2, frame.height - th));
  tip.style.left = `${Math.max(0, left)}px`;
  tip.style.top = `${top}px`;
}

function fillTip(tip, title, rows) {
  clear(tip);
  tip.append(h("div.chart-tip-title", { text: title }));
  for (const r of rows) {
    tip.append(
      h("div.chart-tip-row", h("span.swatch", { style: { background: r.color } }), h("span.chart-tip-label", { text: r.label }), h("span.chart-tip-value.num", { text: r.value }))
    );
  }
}

// series: [{key, label, color, points: [{x: Date, y: number, label?: text}]}].
// The value axis takes in 0 unless `zero` is false; then it spans the
// figures alone (a level line sits mid-height), so a small line's movement
// fills the plot.
export function lineChart(container, { series, height = 260, yFormat, tipDate, markers = [], emptyText = "No data yet.", width, zero = true }) {
  const d3 = window.d3;
  const frame = makeFrame(container, height, width);
  const visible = series.filter((s) => s.points.length);
  if (!visible.length) {
    frame.svg.remove();
    container.append(h("div.chart-empty", { text: emptyText }));
    return null;
  }
  const all = visible.flatMap((s) => s.points);
  const x = d3
    .scaleTime()
    .domain(d3.extent(all, (p) => p.x))
    .range([0, frame.iw]);
  let [y0, y1] = d3.extent(all.filter((p) => Number.isFinite(p.y)), (p) => p.y);
  if (y0 === undefined) [y0, y1] = [0, 0];
  if (zero) {
    if (y0 > 0) y0 = 0;
    if (y1 < 0) y1 = 0;
  }
  if (y0 === y1) {
    const pad = Math.max(1, Math.abs(y0) * 0.1);
    [y0, y1] = zero && y0 === 0 ? [0, 1] : [y0 - pad, y1 + pad];
  }
  const y = d3.scaleLinear().domain([y0, y1]).nice(5).range([frame.ih, 0]);

  const g = frame.svg.append("g").attr("transform", `translate(${MARGIN.left},${MARGIN.top})`);
  drawYAxis(g, y, frame.iw, yFormat);
  drawXAxis(g, x, frame.ih, frame.iw, null);
  if (y.domain()[0] < 0 && y.domain()[1] >= 0) g.append("line").attr("class", "zero-line").attr("x1", 0).attr("x2", frame.iw).attr("y1", y(0)).attr("y2", y(0));

  for (const m of markers) {
    if (!m.x) continue;
    const mx = x(m.x);
    if (mx < 0 || mx > frame.iw) continue;
    g.append("line").attr("class", "marker-line").attr("x1", mx).attr("x2", mx).attr("y1", 0).attr("y2", frame.ih);
    g.append("text").attr("class", "marker-label").attr("x", mx + 4).attr("y", 10).text(m.label);
  }

  const line = d3
    .line()
    .defined((p) => Number.isFinite(p.y))
    .x((p) => x(p.x))
    .y((p) => y(p.y));
  for (const s of visible) {
    g.append("path")
      .datum(s.points)
      .attr("class", `series-line series-${s.key}`)
      .attr("data-series", s.key)
      .attr("data-count", s.points.length)
      .attr("fill", "none")
      .attr("stroke", s.color)
      .attr("stroke-width", s.width || 1.6)
      .attr("d", line);
  }

  // Hover read-out: the nearest date of the first series, every series' value there.
  const base = visible[0].points;
  const bisect = d3.bisector((p) => p.x).center;
  const rule = g.append("line").attr("class", "hover-rule").attr("y1", 0).attr("y2", frame.ih).style("display", "none");
  const dots = visible.map((s) => g.append("circle").attr("class", "hover-dot").attr("r", 3.5).attr("fill", s.color).style("display", "none"));
  const overlay = g.append("rect").attr("class", "hover-overlay").attr("width", frame.iw).attr("height", frame.ih).attr("fill", "transparent");
  const show = (px) => {
    const at = x.invert(px);
    const i = bisect(base, at);
    const p = base[i];
    if (!p) return;
    const cx = x(p.x);
    rule.attr("x1", cx).attr("x2", cx).style("display", null);
    const rows = [];
    visible.forEach((s, k) => {
      const q = s === visible[0] ? p : s.points[Math.min(s.points.length - 1, Math.max(0, d3.bisector((r) => r.x).center(s.points, p.x)))];
      if (q && Number.isFinite(q.y)) {
        dots[k].attr("cx", x(q.x)).attr("cy", y(q.y)).style("display", null);
        rows.push({ color: s.color, label: s.label, value: money(q.y) });
      } else dots[k].style("display", "none");
    });
    fillTip(frame.tip, tipDate ? tipDate(p.x) : fmtDate(d3.timeFormat("%Y-%m-%d")(p.x)), rows);
    placeTip(frame.tip, frame, cx, y(p.y));
  };
  overlay
    .on("mousemove", (ev) => show(d3.pointer(ev)[0]))
    .on("mouseleave", () => {
      rule.style("display", "none");
      dots.forEach((d) => d.style("display", "none"));
      frame.tip.hidden = true;
    });
  return { x, y, show };
}

// months: [{key: "YYYY-MM", values: {seriesKey: number}}]; bars: [{key, label, color}]
export function barChart(container, { months, bars, height = 260, net, emptyText = "No data yet.", width }) {
  const d3 = window.d3;
  const frame = makeFrame(container, height, width);
  if (!months.length) {
    frame.svg.remove();
    container.append(h("div.chart-empty", { text: emptyText }));
    return null;
  }
  // Bars stay slim when there are only a few months.
  const span = Math.min(frame.iw, months.length * 64);
  const x0 = d3
    .scaleBand()
    .domain(months.map((m) => m.key))
    .range([(frame.iw - span) / 2, (frame.iw + span) / 2])
    .paddingInner(0.25)
    .paddingOuter(0.1);
  const x1 = d3
    .scaleBand()
    .domain(bars.map((b) => b.key))
    .range([0, x0.bandwidth()])
    .padding(0.08);
  const values = months.flatMap((m) => bars.map((b) => m.values[b.key] || 0));
  let lo = Math.min(0, d3.min(values));
  let hi = Math.max(0, d3.max(values));
  if (lo === hi) hi = lo + 1;
  const y = d3.scaleLinear().domain([lo, hi]).nice(5).range([frame.ih, 0]);
  const g = frame.svg.append("g").attr("transform", `translate(${MARGIN.left},${MARGIN.top})`);
  drawYAxis(g, y, frame.iw);
  const every = Math.max(1, Math.ceil(months.length / Math.max(2, Math.floor(frame.iw / 56))));
  const xa = g
    .append("g")
    .attr("class", "axis axis-x")
    .attr("transform", `translate(0,${frame.ih})`)
    .call(
      d3
        .axisBottom(x0)
        .tickSizeOuter(0)
        .tickValues(months.map((m) => m.key).filter((_, i) => i % every === 0))
        .tickFormat((k) => fmtMonth(k))
    );
  xa.select(".domain").attr("class", "domain baseline");
  g.append("line").attr("class", "zero-line").attr("x1", 0).attr("x2", frame.iw).attr("y1", y(0)).attr("y2", y(0));

  for (const b of bars) {
    g.append("g")
      .attr("class", `bars bars-${b.key}`)
      .attr("data-series", b.key)
      .attr("data-count", months.length)
      .selectAll("rect")
      .data(months)
      .join("rect")
      .attr("x", (m) => x0(m.key) + x1(b.key))
      .attr("width", x1.bandwidth())
      .attr("y", (m) => y(Math.max(0, m.values[b.key] || 0)))
      .attr("height", (m) => Math.abs(y(m.values[b.key] || 0) - y(0)))
      .attr("fill", b.color)
      .attr("rx", 1.5);
  }
  if (net) {
    const line = d3
      .line()
      .x((m) => x0(m.key) + x0.bandwidth() / 2)
      .y((m) => y(m.values[net.key] || 0));
    g.append("path").datum(months).attr("class", `series-line series-${net.key}`).attr("data-series", net.key).attr("data-count", months.length).attr("fill", "none").attr("stroke", net.color).attr("stroke-width", 1.5).attr("d", line);
    g.selectAll("circle.net-dot")
      .data(months)
      .join("circle")
      .attr("class", "net-dot")
      .attr("r", 2.5)
      .attr("fill", net.color)
      .attr("cx", (m) => x0(m.key) + x0.bandwidth() / 2)
      .attr("cy", (m) => y(m.values[net.key] || 0));
  }

  const hl = g.append("rect").attr("class", "hover-band").attr("y", 0).attr("height", frame.ih).style("display", "none");
  const overlay = g.append("rect").attr("class", "hover-overlay").attr("width", frame.iw).attr("height", frame.ih).attr("fill", "transparent");
  const show = (px) => {
    const step = x0.step();
    const i = Math.max(0, Math.min(months.length - 1, Math.floor((px - x0(months[0].key) + (step - x0.bandwidth()) / 2) / step)));
    const m = months[i];
    hl.attr("x", x0(m.key) - (step - x0.bandwidth()) / 2).attr("width", step).style("display", null);
    const rows = bars.map((b) => ({ color: b.color, label: b.label, value: money(m.values[b.key] || 0) }));
    if (net) rows.push({ color: net.color, label: net.label, value: money(m.values[net.key] || 0) });
    fillTip(frame.tip, fmtMonth(m.key, true), rows);
    placeTip(frame.tip, frame, x0(m.key) + x0.bandwidth() / 2, frame.ih / 3);
  };
  overlay
    .on("mousemove", (ev) => show(d3.pointer(ev)[0]))
    .on("mouseleave", () => {
      hl.style("display", "none");
      frame.tip.hidden = true;
    });
  return { show };
}

// ---- balances on one scale or each on its own ----

// The lines that move, but by less than a twentieth of the one scale all the
// lines would share (some 10 pixels of these charts): flat on it. A line that
// never moves (an account that stays at $0) shows all it has on any scale.
function flatLines(series) {
  const ranges = series.map((s) => {
    const ys = s.points.map((q) => q.y).filter(Number.isFinite);
    return ys.length ? [Math.min(...ys), Math.max(...ys)] : null;
  });
  const known = ranges.filter(Boolean);
  if (!known.length) return [];
  const [lo, hi] = window.d3
    .scaleLinear()
    .domain([Math.min(0, ...known.map((r) => r[0])), Math.max(0, ...known.map((r) => r[1]))])
    .nice(5)
    .domain();
  return series.filter((s, i) => ranges[i] && hi > lo && ranges[i][1] > ranges[i][0] && ranges[i][1] - ranges[i][0] < (hi - lo) / 20);
}

// One small chart per balance, each with its own value axis; the markers'
// names once, over the first chart.
function drawMultiples(container, series, { width, cellHeight, markers = [], ...options }) {
  const measured = width || container.clientWidth || 640;
  // Two charts a row while each keeps the width of a chart (320 pixels).
  const cols = measured >= 656 && series.length > 1 ? 2 : 1;
  const cellWidth = Math.floor((measured - (cols - 1) * 16) / cols);
  clear(container);
  const grid = h("div.chart-multiples", { style: { "grid-template-columns": `repeat(${cols}, minmax(0, 1fr))` } });
  container.append(grid);
  series.forEach((s, i) => {
    const box = h("div");
    grid.append(h("div.chart-cell", { data: { series: s.key } }, h("div.chart-cell-title", h("span.swatch", { style: { background: s.color } }), s.label), box));
    lineChart(box, { ...options, series: [s], height: cellHeight, width: cellWidth, zero: false, markers: markers.map((m) => ({ ...m, label: i ? "" : m.label })) });
  });
}

// A balance chart that shows its lines on one scale or each on its own:
// the person's choice ("shared" or "own", kept by the page through
// `onChoose`), else one scale while it shows every line's movement and
// each line on its own once one would lie flat. `group` holds the two
// buttons and `note` says which scale is shown and why; the ids begin with
// `id`.
export function scaledLines({ id, label, onChoose }) {
  const buttons = [
    ["shared", "One scale"],
    ["own", "Own scales"],
  ].map(([scale, text]) => h("button.scale-choice", { type: "button", text, data: { scale }, attrs: { "aria-pressed": "false" }, onclick: () => onChoose(scale) }));
  const group = h(`div.segmented#${id}-scales`, { attrs: { role: "group", "aria-label": label } }, buttons);
  const note = h(`div.hint.scale-note#${id}-scale`);
  // Draws `series` into `container` ({chosen, height, cellHeight, width,
  // and the options of lineChart}); gives the scale shown.
  function draw(container, series, { chosen, height = 260, cellHeight = 150, ...options }) {
    const flat = flatLines(series);
    const scale = chosen === "shared" || chosen === "own" ? chosen : flat.length && series.length > 1 ? "own" : "shared";
    if (scale === "shared") lineChart(container, { ...options, series, height });
    else drawMultiples(container, series, { ...options, cellHeight });
    const names = flat.map((s) => s.label).join(" and ");
    note.textContent =
      scale === "shared"
        ? `One scale for every balance${flat.length ? `: ${names} ${flat.length > 1 ? "are" : "is"} too small on it to show ${flat.length > 1 ? "their" : "its"} movement` : ""}.`
        : `Each balance on its own scale${chosen === "own" || !flat.length ? "" : ` (on one scale ${names} would lie flat)`}: read each from its own axis.`;
    for (const b of buttons) b.setAttribute("aria-pressed", String(b.dataset.scale === scale));
    // Without a figure to draw there is no scale to choose.
    group.hidden = note.hidden = !series.some((s) => s.points.length);
    return scale;
  }
  return { group, note, draw };
}

// Redraws a chart when its box changes width.
export function redrawOnResize(container, draw) {
  let last = container.clientWidth;
  const ro = new ResizeObserver(() => {
    const w = container.clientWidth;
    if (Math.abs(w - last) > 8) {
      last = w;
      draw();
    }
  });
  ro.observe(container);
  return ro;
}

export function legend(items, onToggle) {
  return h(
    "div.legend",
    items.map((it) =>
      h(
        "button.legend-item" + (it.off ? ".off" : ""),
        { type: "button", attrs: { "aria-pressed": String(!it.off), "data-series": it.key }, onclick: onToggle ? () => onToggle(it.key) : undefined },
        h("span.swatch", { style: { background: it.color } }),
        it.label
      )
    )
  );
}
