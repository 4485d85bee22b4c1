// The ledger page: summary cards, the daily balance chart by account kind,
// monthly cash-flow bars, the transaction grid with its marks and derived
// rows, category reassignment, and the categories panel.

import { api, act } from "./api.js";
import { h, clear, fillSelect, message, debounce, figureCard } from "./dom.js";
import { state, on, emit, loadView, saveView } from "./store.js";
import { money, money0, date as fmtDate, month as fmtMonth, parseDay, accountLabel, metricOf, fromRowsNotes, cardOpeningNotes, investmentFromRowsNotes, METRICS, METRIC_SHORT, number, plural } from "./format.js";
import { scaledLines, barChart, legend, redrawOnResize } from "./charts.js";
import { VirtualGrid, textCell } from "./vgrid.js";
import { take } from "./early.js";
import { followMarks } from "./freshness.js";
import { derivedNote, checkDerived } from "./derived_note.js";
import { profileName, whenLedgerReady } from "./header.js";

const BALANCE_SERIES = [
  { key: "total", field: "total_balance", label: "Total", color: "var(--series-total)", width: 2 },
  { key: "checking", field: "checking_balance", label: "Checking", color: "var(--series-checking)" },
  { key: "investment", field: "investment_balance", label: "Investments", color: "var(--series-investment)" },
  { key: "credit", field: "credit_card_balance", label: "Credit cards", color: "var(--series-credit)" },
];
const RANGES = [
  ["3m", "3M", 3],
  ["6m", "6M", 6],
  ["1y", "1Y", 12],
  ["2y", "2Y", 24],
  ["all", "All", 0],
];
const GAINS = "Unrealized Gains";
const NO_MATCH = "No transactions match.";
export const FIRST_ROWS = 400;
// Rows of one answer at most (the server's cap); older rows come a page at a time.
const PAGE_ROWS = 50000;

function cssColor(v) {
  const m = /^var\((--[\w-]+)\)$/.exec(v);
  return m ? getComputedStyle(document.documentElement).getPropertyValue(m[1]).trim() || v : v;
}

export function mountLedger(root) {
  const view = () => loadView("ledger", { search: "", account: "", category: "", gains: false, range: "all", hidden: [], sort: { key: "date", dir: -1 } });
  let v = view();
  let data = null;
  let rows = [];
  let categories = [];
  let loaded = false;
  let loading = null;
  let stale = true;
  let partial = false;
  // The profile's rows in all (the answer holds at most PAGE_ROWS, the
  // newest), and how many older rows the person asked for beyond those
  // (Infinity: every one).
  let totalRows = 0;
  let olderWanted = 0;
  let olderLoading = null;
  let rereads = 0;

  // ---- layout ----
  const status = h("div.msg.page-status#ledger-status", { attrs: { role: "status" } });
  const fresh = followMarks({ root, marks: { as_of_change_mark: "change_mark" }, reload: () => reload(), id: "ledger-stale" });
  const cards = h("div.cards#ledger-cards");
  const balanceBox = h("div.chart-box#balance-chart");
  const balanceNote = h("div.hint.balance-note#balance-note", { hidden: true });
  const balanceLegend = h("div");
  const rangeBar = h("div.segmented#balance-range");
  const scales = scaledLines({
    id: "balance",
    label: "Scale of the balance chart",
    onChoose: (scale) => {
      v.scale = scale;
      saveView("ledger", v);
      drawBalance();
    },
  });
  const cashBox = h("div.chart-box#cashflow-chart");

  const search = h("input.search#txn-search", { type: "search", placeholder: "Search description, category, amount…", attrs: { "aria-label": "Search transactions" } });
  const accountFilter = h("select#txn-account", { attrs: { "aria-label": "Account" } });
  const categoryFilter = h("select#txn-category", { attrs: { "aria-label": "Category" } });
  const gainsToggle = h("input#txn-gains", { type: "checkbox" });
  const gainsLabel = h("label.check", gainsToggle, h("span#txn-gains-label", { text: "Daily investment gains" }));
  const countLine = h("div.grid-count#txn-count");
  const olderText = h("span#txn-older-text");
  const olderButton = h("button.ghost.small#txn-load-older", { type: "button" });
  const olderMsg = h("span.msg#txn-older-msg", { attrs: { role: "status" } });
  const olderNote = h("div.grid-older#txn-older", { hidden: true, attrs: { role: "note" } }, olderText, olderButton, olderMsg);
  olderButton.addEventListener("click", async () => {
    if (loading || olderLoading) return;
    const read = await loadOlder(PAGE_ROWS);
    if (!read || !read.changed) return;
    const again = reload();
    renderOlderNote();
    await again;
  });
  const inspector = h("aside.inspector#inspector");
  let selectAllBox = null;

  const grid = new VirtualGrid({
    rowHeight: 30,
    rowKey: (r) => r.row_id,
    rowClass: (r) => (r.is_shadow ? "derived" : "") + (r.transfer_flag || r.is_transfer ? " transfer" : ""),
    onSelect: (sel, how) => {
      renderInspector(sel);
      if (how && how.rowClick && sel.length === 1) revealInspector();
    },
    onSort: (s) => {
      v.sort = s;
      saveView("ledger", v);
      applyFilters();
    },
    emptyText: NO_MATCH,
    label: "Transactions",
    rowsLabel: "Transaction rows",
    columns: [
      {
        key: "sel",
        width: "30px",
        className: "sel",
        headCell: (cell) => {
          const all = h("input", { type: "checkbox", title: "Select every shown row", attrs: { "aria-label": "Select all shown" } });
          all.addEventListener("change", () => {
            if (all.checked) grid.selectKeys(grid.rows.map((r) => r.row_id));
            else grid.clearSelection();
          });
          cell.append(all);
          selectAllBox = all;
        },
        cell: (r, el) => {
          if (!el.firstChild) el.append(h("input", { type: "checkbox", tabIndex: -1 }));
          // Named by its row: "Select 2026-12-15 TARGET #5723 −$58.35".
          el.firstChild.setAttribute("aria-label", `Select ${r.date || "undated"} ${r.description || accountText(r)} ${money(r.amount)}`);
          el.firstChild.checked = grid.selected.has(r.row_id);
        },
      },
      { key: "date", label: "Date", width: "104px", sortable: true, className: "num", cell: (r, el) => textCell(el, r.date || "—") },
      {
        key: "description",
        label: "Description",
        width: "minmax(220px, 2.4fr)",
        sortable: true,
        cell: (r, el) => textCell(el, r.description || "", r.description || ""),
      },
      {
        key: "account",
        label: "Account",
        width: "minmax(140px, 1.6fr)",
        sortable: true,
        className: "muted account",
        cell: (r, el) => {
          const text = accountText(r);
          textCell(el, text, text);
        },
      },
      { key: "category", label: "Category", width: "minmax(120px, 1fr)", sortable: true, cell: (r, el) => textCell(el, r.cashflow_category || "Other") },
      {
        key: "amount",
        label: "Amount",
        width: "118px",
        align: "right",
        sortable: true,
        className: "num",
        cell: (r, el) => {
          textCell(el, money(r.amount));
          el.classList.toggle("pos", r.amount > 0);
        },
      },
      {
        key: "flags",
        label: "",
        width: "minmax(110px, 0.5fr)",
        className: "flags",
        cell: (r, el) => {
          clear(el);
          for (const f of rowFlags(r)) el.append(h("span.chip." + f[0], { text: f[1] }));
        },
      },
    ],
  });
  grid.setSort(v.sort);

  const catPanel = h("div.categories#categories-panel");
  const catMsg = h("div.msg#categories-msg", { attrs: { role: "status" } });

  const emptyNote = h(
    "div.panel.get-started#ledger-empty",
    { hidden: true },
    h("div", h("div.ins-title", { text: "No transactions in this profile yet" }), h("div.hint", { text: "Bring in your history: upload statement CSV files from your bank, or link a bank to fetch them." })),
    h("div.inline", h("a.button.primary", { href: "#upload", text: "Upload statements" }), h("a.button", { href: "#banks", text: "Link a bank" }))
  );
  root.append(
    h("div.page-head", h("h1", { text: "Ledger" }), status),
    fresh.note.el,
    derivedNote("ledger"),
    emptyNote,
    cards,
    h(
      "div.chart-row",
      h(
        "div.panel.chart-panel.wide",
        h("div.panel-head", h("span.section-label", { text: "Balance by account" }), h("div.panel-tools", balanceLegend, scales.group, rangeBar)),
        scales.note,
        balanceBox,
        balanceNote
      ),
      h("div.panel.chart-panel", h("div.panel-head", h("span.section-label", { text: "Monthly cash flow" }), h("div.legend-static#cashflow-legend")), cashBox)
    ),
    h(
      "div.panel.ledger-panel",
      h("div.panel-head", h("span.section-label", { text: "Transactions" }), countLine),
      olderNote,
      h("div.toolbar", search, accountFilter, categoryFilter, gainsLabel),
      h("div.ledger-body", h("div.grid-wrap", grid.el), inspector)
    ),
    h("div.panel", h("div.panel-head", h("span.section-label", { text: "Categories" }), catMsg), catPanel)
  );
  root.querySelector("#cashflow-legend").append(
    legend([
      { key: "income", label: "Income", color: "var(--series-income)" },
      { key: "expenses", label: "Spending", color: "var(--series-expenses)" },
      { key: "net", label: "Net", color: "var(--series-total)" },
    ])
  );

  search.value = v.search;
  gainsToggle.checked = !!v.gains;
  for (const [key, label] of RANGES) {
    rangeBar.append(
      h("button", {
        type: "button",
        text: label,
        data: { range: key },
        attrs: { "aria-pressed": String(v.range === key) },
        onclick: () => {
          v.range = key;
          saveView("ledger", v);
          for (const b of rangeBar.children) b.setAttribute("aria-pressed", String(b.dataset.range === key));
          drawBalance();
        },
      })
    );
  }

  const onSearch = debounce(() => {
    v.search = search.value;
    saveView("ledger", v);
    applyFilters();
  }, 120);
  search.addEventListener("input", onSearch);
  accountFilter.addEventListener("change", () => {
    v.account = accountFilter.value;
    saveView("ledger", v);
    applyFilters();
  });
  categoryFilter.addEventListener("change", () => {
    v.category = categoryFilter.value;
    saveView("ledger", v);
    applyFilters();
  });
  gainsToggle.addEventListener("change", () => {
    v.gains = gainsToggle.checked;
    saveView("ledger", v);
    applyFilters();
  });

  redrawOnResize(balanceBox, () => drawBalance());
  redrawOnResize(cashBox, () => drawCashflow());

  // ---- data ----
  function accountText(r) {
    if (r.is_shadow) {
      if (r.description === GAINS) return "Investment · gain";
      return "Derived";
    }
    // Institution keys such as "American_Express" read as the upload page shows them.
    return accountLabel(r.account_type) + (r.institution_name ? " · " + r.institution_name.replace(/_/g, " ") : "");
  }

  function rowFlags(r) {
    const f = [];
    if (r.transfer_flag || r.is_transfer) f.push(["transfer", "Transfer"]);
    if (r.stock_sale_marker) f.push(["stock", "Trade"]);
    if (r.split_transaction !== null && r.split_transaction !== undefined && !r.is_shadow) f.push(["split", `Split ${money0(Math.abs(r.split_transaction))}`]);
    else if (r.amortize_flag && !r.is_shadow) f.push(["amortize", `Amortised ${r.amortize_flag} mo`]);
    if (r.is_shadow && r.description !== GAINS) f.push(["derived", r.description === "Split Transaction" ? "Split part" : "Instalment"]);
    return f;
  }

  function prepare(r) {
    r._metric = metricOf(r);
    r._search = [r.description, r._parent, r.cashflow_category, r.institution_name, accountLabel(r.account_type), r.date, r.action, Number.isFinite(r.amount) ? r.amount.toFixed(2) : ""].join(" ").toLowerCase();
    r.__v = (r.__v || 0) + 1;
    return r;
  }

  // A split part or instalment is found by its parent's description too.
  function linkParents() {
    const parents = new Map();
    for (const r of rows) if (!r.is_shadow) parents.set(r.hash_id, r.description);
    for (const r of rows) r._parent = r.is_shadow && r.description !== GAINS ? parents.get(r.hash_id) || "" : "";
  }

  function accept(d) {
    data = d;
    rows = (d.transactions && d.transactions.data) || [];
    totalRows = Math.max(rows.length, Number(d.transactions && d.transactions.total_rows) || 0);
    // A profile without rows says so once, in the note above the figures.
    grid.setEmptyText(totalRows ? NO_MATCH : "");
    linkParents();
    rows.forEach(prepare);
    categories = ((d.cashflow_categories && d.cashflow_categories.data) || []).map((c) => ({ metric: c.metric, name: c.name, sort_order: Number(c.sort_order) || 0 }));
  }

  // Rows older than those loaded, `count` at most, read from the server
  // after the oldest row held and put after it (a row already shown is not
  // added twice). When the server counts other rows before that row than
  // those held (another client added or removed rows meanwhile), nothing is
  // added and the answer says `changed`: the newest rows are to be read again.
  async function loadOlder(count) {
    if (olderLoading) return olderLoading;
    const rest = totalRows - rows.length;
    const want = Math.min(count, rest);
    if (want <= 0 || !rows.length) return null;
    // What was asked for stays asked for through a reload: so many older
    // rows, or every one (the rows still to load might grow meanwhile).
    olderWanted = Math.max(olderWanted, count >= rest ? Infinity : rows.length - PAGE_ROWS + want);
    olderButton.setAttribute("aria-disabled", "true");
    olderButton.textContent = "Loading older rows…";
    message(olderMsg, "");
    olderLoading = (async () => {
      try {
        const last = rows[rows.length - 1];
        const res = await api.get("/api/data/transactions", { after_row: last.row_id, after_date: last.date || "", limit: Math.min(want, PAGE_ROWS) });
        const page = (res.transactions && res.transactions.data) || [];
        if (Number(res.transactions && res.transactions.offset) !== rows.length) return { changed: true };
        const seen = new Set(rows.map((r) => r.row_id));
        const more = page.filter((r) => !seen.has(r.row_id));
        totalRows = Math.max(Number(res.transactions && res.transactions.total_rows) || 0, rows.length + more.length);
        rows = rows.concat(more);
        linkParents();
        more.forEach(prepare);
        renderFilters();
        applyFilters();
        renderCategories();
        return { changed: false };
      } catch (e) {
        message(olderMsg, `The older rows could not be loaded: ${e.message}`, "error");
        return null;
      } finally {
        olderLoading = null;
        renderOlderNote();
      }
    })();
    return olderLoading;
  }

  function renderOlderNote() {
    const rest = totalRows - rows.length;
    const hide = partial || rest <= 0;
    // The keyboard goes on in the rows once the button has done its work.
    if (hide && !olderNote.hidden && olderNote.contains(document.activeElement)) grid.body.focus();
    olderNote.hidden = hide;
    if (hide) return;
    olderText.textContent = rest === 1 ? "The oldest row is not loaded yet. " : `The oldest ${plural(rest, "row")} are not loaded yet. `;
    // While rows are read (older ones, or the newest again) the button
    // waits; it keeps the focus meanwhile.
    const busy = !!(olderLoading || loading);
    olderButton.setAttribute("aria-disabled", String(busy));
    olderButton.textContent = busy ? "Loading older rows…" : rest > PAGE_ROWS ? `Load ${number(PAGE_ROWS)} older rows` : `Load the other ${plural(rest, "row")}`;
  }

  // What a switch left on the page is taken away while the new profile loads.
  function clearForProfile() {
    data = null;
    rows = [];
    totalRows = 0;
    olderWanted = 0;
    clear(cards);
    clear(balanceBox);
    clear(cashBox);
    emptyNote.hidden = true;
    // Until the profile's rows arrive the grid says it is loading, not that nothing matches.
    grid.setEmptyText("Loading…");
    grid.setRows([]);
    countLine.textContent = "";
    renderOlderNote();
    renderInspector([]);
  }

  // A first visit draws the figures and the latest rows at once, then
  // fetches every row; later loads fetch every row.
  async function load() {
    if (loading) return loading;
    const quick = !loaded;
    const pid = state.profileId;
    // Set when the rows changed on the server while they were read.
    let again = false;
    loading = (async () => {
      try {
        if (state.profileLoading) {
          clearForProfile();
          message(status, `Loading the profile “${profileName(pid)}”: its ledger is being prepared…`, "info");
          root.dataset.profileLoading = "true";
          const ready = await whenLedgerReady(pid);
          delete root.dataset.profileLoading;
          if (!ready) return; // another profile is shown now; its own load follows
        }
        message(status, loaded ? "" : "Loading the ledger…", "info");
        const first = quick ? await take("ledger", state.profileId) : null;
        const d = first ? first.data : await api.get("/api/data", { transactions_limit: quick ? FIRST_ROWS : 0 });
        if (state.profileId !== pid) return; // switched meanwhile
        const more = quick && ((d.transactions && d.transactions.data) || []).length >= FIRST_ROWS;
        partial = more;
        accept(d);
        fresh.drew(d);
        loaded = true;
        stale = false;
        message(status, "");
        checkDerived();
        renderAll();
        performance.mark("ledger-drawn");
        if (more) {
          const full = await api.get("/api/data", { transactions_limit: 0 });
          if (state.profileId !== pid) return;
          const keys = [...grid.selected];
          partial = false;
          accept(full);
          fresh.drew(full);
          renderAll();
          grid.selectKeys(keys.filter((k) => rows.some((r) => r.row_id === k)));
        }
        // Older rows the person had loaded come back with a reload.
        while (olderWanted > 0 && rows.length - PAGE_ROWS < olderWanted && rows.length < totalRows) {
          const before = rows.length;
          const read = await loadOlder(olderWanted - (rows.length - PAGE_ROWS));
          if (read && read.changed) {
            again = true;
            break;
          }
          if (rows.length === before) break;
        }
        renderOlderNote();
        performance.mark("ledger-complete");
        root.dataset.ready = "true";
      } catch (e) {
        message(status, `The ledger could not be loaded: ${e.message}`, "error");
      } finally {
        loading = null;
        renderOlderNote();
        // A switch while this load ran: the profile shown now is loaded next;
        // rows changed meanwhile: they are read again (a few times at most
        // in a row, should another client keep changing them).
        rereads = again ? rereads + 1 : 0;
        if (state.profileId !== pid && !root.hidden) load();
        else if (again && rereads <= 3 && !root.hidden) reload();
      }
    })();
    return loading;
  }

  function renderAll() {
    const widths = [balanceBox.clientWidth, cashBox.clientWidth];
    emptyNote.hidden = rows.length > 0;
    renderCards();
    drawBalance(widths[0]);
    drawCashflow(widths[1]);
    renderFilters();
    applyFilters();
    renderInspector(grid.selectedRows());
    // Below the fold: drawn once the figures are on screen.
    setTimeout(renderCategories, 0);
  }

  // ---- cards ----
  // The month of the cards and the last month of the cash-flow chart: that
  // of the latest actual row (a transaction or a balance), never past the
  // current calendar month. Derived rows do not count: an amortised purchase
  // has instalments years ahead.
  function shownMonth() {
    const bal = (data.total_balance_by_day && data.total_balance_by_day.data) || [];
    let latest = bal.length ? String(bal[bal.length - 1].day || "") : "";
    for (const r of rows) if (!r.is_shadow && r.date && r.date > latest) latest = String(r.date);
    if (!latest) return null;
    const now = new Date();
    const current = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, "0")}`;
    const month = latest.slice(0, 7);
    return month < current ? month : current;
  }

  function monthSums() {
    const bal = (data.total_balance_by_day && data.total_balance_by_day.data) || [];
    const last = bal.length ? bal[bal.length - 1] : null;
    const incomes = (data.income_by_day && data.income_by_day.data) || [];
    const expenses = (data.expenses_by_day && data.expenses_by_day.data) || [];
    const key = shownMonth();
    let income = 0;
    let spending = 0;
    for (const r of incomes) if (key && String(r.day).startsWith(key)) income += Number(r.income) || 0;
    for (const r of expenses) if (key && String(r.day).startsWith(key)) spending += Number(r.expenses) || 0;
    return { last, key, income, spending };
  }

  function card(id, label, value, sub, opts = {}) {
    return figureCard({ id, label, text: money(value), value: opts.raw ?? value, negative: value < 0, sub, big: opts.big });
  }

  function renderCards() {
    clear(cards);
    const { last, key, income, spending } = monthSums();
    const asOf = last ? `as of ${fmtDate(last.day)}` : "no balances yet";
    const total = data.total_balance_by_day && Number.isFinite(data.total_balance_by_day.latest_total_balance) ? data.total_balance_by_day.latest_total_balance : last ? last.total_balance : 0;
    const monthLabel = key ? fmtMonth(key, true) : "this month";
    cards.append(
      card("total", "Net balance", total, asOf, { big: true }),
      card("checking", "Checking", last ? last.checking_balance : 0, asOf),
      card("credit", "Credit cards", last ? last.credit_card_balance : 0, asOf),
      card("investment", "Investments", last ? last.investment_balance : 0, asOf),
      card("income", "Income", income, monthLabel),
      card("spending", "Spending", -spending, monthLabel, { raw: spending }),
      card("net", "Net cash flow", income + spending, monthLabel)
    );
  }

  // ---- charts ----
  function drawBalance(width) {
    if (!data) return;
    const bal = (data.total_balance_by_day && data.total_balance_by_day.data) || [];
    let from = null;
    const months = (RANGES.find((r) => r[0] === v.range) || RANGES[4])[2];
    if (months && bal.length) {
      const end = parseDay(bal[bal.length - 1].day);
      from = new Date(end.getFullYear(), end.getMonth() - months, end.getDate());
    }
    const hidden = new Set(v.hidden || []);
    const series = BALANCE_SERIES.filter((s) => !hidden.has(s.key)).map((s) => ({
      key: s.key,
      label: s.label,
      color: cssColor(s.color),
      width: s.width,
      points: bal.map((r) => ({ x: parseDay(r.day), y: r[s.field] })).filter((p) => p.x && (!from || p.x >= from)),
    }));
    scales.draw(balanceBox, series, { chosen: v.scale, height: 250, cellHeight: 120, width, emptyText: "Upload statements to see balances here." });
    const notes = [
      ...fromRowsNotes(data.checking_balance_from_rows && data.checking_balance_from_rows.data),
      ...cardOpeningNotes(data.credit_card_opening_debt && data.credit_card_opening_debt.data),
      ...investmentFromRowsNotes(data.investment_balance_from_rows && data.investment_balance_from_rows.data),
    ];
    clear(balanceNote);
    balanceNote.append(...notes.map((t) => h("p", { text: t })));
    balanceNote.hidden = !notes.length;
    clear(balanceLegend);
    balanceLegend.append(
      legend(
        BALANCE_SERIES.map((s) => ({ key: s.key, label: s.label, color: s.color, off: hidden.has(s.key) })),
        (key) => {
          const set = new Set(v.hidden || []);
          if (set.has(key)) set.delete(key);
          else set.add(key);
          v.hidden = [...set];
          saveView("ledger", v);
          drawBalance();
        }
      )
    );
  }

  function drawCashflow(width) {
    if (!data) return;
    const byMonth = new Map();
    const add = (day, key, value) => {
      const m = String(day).slice(0, 7);
      if (!byMonth.has(m)) byMonth.set(m, { key: m, values: { income: 0, expenses: 0, net: 0 } });
      const e = byMonth.get(m);
      e.values[key] += Number(value) || 0;
      e.values.net += Number(value) || 0;
    };
    for (const r of (data.income_by_day && data.income_by_day.data) || []) add(r.day, "income", r.income);
    for (const r of (data.expenses_by_day && data.expenses_by_day.data) || []) add(r.day, "expenses", r.expenses);
    const end = shownMonth();
    const months = [...byMonth.values()].filter((m) => !end || m.key <= end).sort((a, b) => (a.key < b.key ? -1 : 1));
    const shown = months.slice(-24);
    barChart(cashBox, {
      months: shown,
      height: 250,
      width,
      bars: [
        { key: "income", label: "Income", color: cssColor("var(--series-income)") },
        { key: "expenses", label: "Spending", color: cssColor("var(--series-expenses)") },
      ],
      net: { key: "net", label: "Net", color: cssColor("var(--series-total)") },
      emptyText: "No income or spending yet.",
    });
  }

  // ---- filters and grid ----
  function renderFilters() {
    const counts = new Map();
    for (const r of rows) {
      const k = r.is_shadow ? "shadow" : r.account_type;
      counts.set(k, (counts.get(k) || 0) + 1);
    }
    const accounts = [{ value: "", label: "All accounts" }];
    for (const t of ["checking_account", "credit_card", "investment_account", "shadow"]) if (counts.has(t)) accounts.push({ value: t, label: `${accountLabel(t)} (${number(counts.get(t))})` });
    fillSelect(accountFilter, accounts, accounts.some((a) => a.value === v.account) ? v.account : "");
    const cats = [{ value: "", label: "All categories" }];
    const seen = new Set();
    for (const m of METRICS) {
      const names = new Set(categories.filter((c) => c.metric === m).map((c) => c.name));
      for (const r of rows) if (r._metric === m) names.add(r.cashflow_category || "Other");
      for (const n of [...names].sort((a, b) => (a === "Other") - (b === "Other") || a.localeCompare(b))) {
        const value = `${m}\u0000${n}`;
        if (seen.has(value)) continue;
        seen.add(value);
        cats.push({ value, label: n, group: METRIC_SHORT[m] });
      }
    }
    fillSelect(categoryFilter, cats, seen.has(v.category) ? v.category : "");
    const gains = rows.filter((r) => r.description === GAINS && r.is_shadow).length;
    gainsLabel.hidden = gains === 0;
    root.querySelector("#txn-gains-label").textContent = `Daily investment gains (${number(gains)})`;
  }

  function applyFilters() {
    const q = (v.search || "").trim().toLowerCase();
    const terms = q ? q.split(/\s+/) : [];
    const account = accountFilter.value;
    const [cm, cn] = categoryFilter.value ? categoryFilter.value.split("\u0000") : [null, null];
    const out = [];
    for (const r of rows) {
      if (!v.gains && r.is_shadow && r.description === GAINS && account !== "shadow") continue;
      if (account && (account === "shadow" ? !r.is_shadow : r.is_shadow || r.account_type !== account)) continue;
      if (cm && (r._metric !== cm || (r.cashflow_category || "Other") !== cn)) continue;
      if (terms.length && !terms.every((t) => r._search.includes(t))) continue;
      out.push(r);
    }
    const { key, dir } = v.sort || { key: "date", dir: -1 };
    const val = {
      date: (r) => r.date || "",
      description: (r) => (r.description || "").toLowerCase(),
      account: (r) => accountText(r),
      category: (r) => (r.cashflow_category || "").toLowerCase(),
      amount: (r) => r.amount || 0,
    }[key];
    if (val) {
      const idx = new Map(out.map((r, i) => [r, i]));
      out.sort((a, b) => {
        const x = val(a);
        const y = val(b);
        if (x < y) return -dir;
        if (x > y) return dir;
        return idx.get(a) - idx.get(b);
      });
    }
    grid.setRows(out);
    const { sum, once } = shownSum(out);
    countLine.textContent = partial ? `the latest ${number(rows.length)} rows · loading the rest…` : `${number(out.length)} of ${plural(Math.max(totalRows, rows.length), "row")} · sum ${money(sum)}`;
    countLine.title = once ? "A split or amortised purchase counts once in the sum: through its derived rows, as the cards and charts count it." : "";
    renderOlderNote();
    renderInspector(grid.selectedRows());
  }

  // The sum of the shown rows, a split or amortised purchase counted once: by
  // its derived rows when any of them is shown (as the cards and charts count
  // it), else by itself.
  function shownSum(shown) {
    const derived = new Set();
    for (const r of shown) if (r.is_shadow && r.description !== GAINS && r.hash_id) derived.add(r.hash_id);
    let sum = 0;
    let once = 0;
    for (const r of shown) {
      if (!r.is_shadow && derived.has(r.hash_id)) once++;
      else sum += Number(r.amount) || 0;
    }
    return { sum, once };
  }

  // ---- inspector ----
  const insMsg = () => inspector.querySelector(".msg");

  function metricCategories(metric) {
    const list = categories.filter((c) => c.metric === metric).sort((a, b) => a.sort_order - b.sort_order || a.name.localeCompare(b.name));
    const names = list.map((c) => c.name);
    if (!names.includes("Other")) names.push("Other");
    return names;
  }

  // The details a row click opened, brought into view where they lie below
  // the grid (a narrow window); beside it they are in view already.
  function revealInspector() {
    const r = inspector.getBoundingClientRect();
    if (r.top >= 0 && r.bottom <= window.innerHeight) return;
    inspector.scrollIntoView({ block: "nearest" });
  }

  function renderInspector(sel) {
    clear(inspector);
    if (selectAllBox) selectAllBox.checked = sel.length > 0 && sel.length === grid.rows.length;
    if (!sel.length) {
      inspector.append(
        h("div.inspector-empty", h("div.section-label", { text: "Details" }), h("p", { text: "Select a transaction to see its details, mark it as a transfer, split or amortise it, or change its category." }), h("p.muted", { text: "Shift-click selects a range; Ctrl-click adds rows." }))
      );
      return;
    }
    if (sel.length === 1) renderSingle(sel[0]);
    else renderMany(sel);
  }

  function detail(label, value, cls) {
    return h("div.kv", h("span.k", { text: label }), h("span.v" + (cls ? "." + cls : ""), { text: value }));
  }

  // What the row counts in: a transfer and a trade (a purchase or sale of
  // shares) count in no income or spending, as the cards and charts leave
  // them out.
  function countsAs(r) {
    if (r.transfer_flag || r.is_transfer) return "Transfer between own accounts";
    if (r.stock_sale_marker) return Number(r.amount) < 0 ? "a trade, in no spending" : "a trade, in no income";
    return r._metric ? METRIC_SHORT[r._metric] : "—";
  }

  function renderSingle(r) {
    const msg = h("div.msg#inspector-msg", { attrs: { role: "status" } });
    inspector.append(
      h("div.section-label", { text: r.is_shadow ? "Derived row" : "Transaction" }),
      h("div.ins-title", { text: r.description || "(no description)" }),
      h("div.ins-amount.num" + (r.amount < 0 ? ".neg" : ".pos"), { text: money(r.amount) }),
      h(
        "div.kvs",
        detail("Date", fmtDate(r.date)),
        detail("Account", accountText(r)),
        r.action ? detail("Action", r.action) : null,
        detail("Category", `${r.cashflow_category || "Other"}${r._metric ? " · " + METRIC_SHORT[r._metric] : ""}`),
        detail("Counts as", countsAs(r))
      ),
      msg
    );

    // Transfer
    const isTransfer = !!(r.transfer_flag || r.is_transfer);
    const tBtn = h("button#mark-transfer", { type: "button", text: isTransfer ? "Not a transfer" : "Mark as transfer" });
    tBtn.addEventListener("click", () => markTransfer([r], !isTransfer, tBtn, msg));
    const actions = h("div.ins-actions", tBtn);
    if (r.account_type === "investment_account" || r.is_shadow) {
      const sBtn = h("button#mark-stock-sale", { type: "button", text: r.stock_sale_marker ? "Not a trade" : "Mark as a trade" });
      sBtn.addEventListener("click", () => markStockSale([r], !r.stock_sale_marker, sBtn, msg));
      actions.append(sBtn);
    }
    inspector.append(h("div.ins-section", h("div.section-label", { text: "Marks" }), actions));

    if (!r.is_shadow) {
      // Category
      if (r._metric && !isTransfer) inspector.append(categoryEditor([r], r._metric, msg));
      // Amortise and split
      const am = h("input#amortize-months", { type: "text", value: r.amortize_flag ? String(r.amortize_flag) : "", placeholder: "No", attrs: { "aria-label": "Amortise over months", inputmode: "numeric" } });
      const amBtn = h("button#amortize-apply", { type: "button", text: "Apply" });
      amBtn.addEventListener("click", () => markAmortize([r], am.value, amBtn, msg));
      // A split is a size: the part takes the transaction's sign, whatever sign is typed.
      const splitOff = `amount to split off the ${splitNoun(r)}`;
      const sp = h("input#split-amount", { type: "text", value: r.split_transaction !== null && r.split_transaction !== undefined ? String(r.split_transaction) : "", placeholder: "blank", attrs: { "aria-label": `The ${splitOff}`, inputmode: "numeric" } });
      const spBtn = h("button#split-apply", { type: "button", text: "Apply" });
      spBtn.addEventListener("click", () => markSplit([r], sp.value, spBtn, msg));
      inspector.append(
        h(
          "div.ins-section",
          h("div.section-label", { text: "Spread or split" }),
          h("label.field", h("span", { text: "Amortise over (months, 1–360, or No)" }), h("div.inline", am, amBtn)),
          h("label.field", h("span", { text: `Whole ${splitOff} (blank clears)` }), h("div.inline", sp, spBtn))
        )
      );
      if (r.amortize_flag || (r.split_transaction !== null && r.split_transaction !== undefined)) inspector.append(derivedList([r.hash_id]));
    } else if (r.description !== GAINS) {
      const parent = rows.find((p) => !p.is_shadow && p.hash_id === r.hash_id);
      if (parent) {
        inspector.append(
          h(
            "div.ins-section",
            h("div.section-label", { text: "Parent" }),
            h("p.muted", { text: "This row comes from a split or amortised transaction; change the parent to change it." }),
            h("button.ghost#show-parent", {
              type: "button",
              text: `Show ${parent.description || "parent"} (${money(parent.amount)})`,
              onclick: () => {
                grid.selectKeys([parent.row_id]);
                const i = grid.rows.indexOf(parent);
                if (i >= 0) grid.scrollToIndex(i);
              },
            })
          )
        );
      }
    }
  }

  function derivedList(hashIds) {
    const box = h("div.ins-section.derived-rows#derived-rows", h("div.section-label", { text: "Derived rows" }), h("div.muted", { text: "Loading…" }));
    api
      .post("/api/shadow-transactions", { hash_ids: hashIds })
      .then((res) => {
        const list = (res.rows || []).filter((x) => x.is_shadow);
        box.lastChild.remove();
        if (!list.length) {
          box.append(h("div.muted", { text: "None yet." }));
          return;
        }
        const table = h("table.mini", h("thead", h("tr", h("th", { text: "Date" }), h("th", { text: "Row" }), h("th.right", { text: "Amount" }))));
        const tb = h("tbody");
        for (const x of list) tb.append(h("tr", h("td.num", { text: x.date }), h("td", { text: x.description }), h("td.num.right", { text: money(x.amount) })));
        table.append(tb);
        box.append(table, h("div.muted.small", { text: `${plural(list.length, "row")}, total ${money(list.reduce((s, x) => s + (Number(x.amount) || 0), 0))}` }));
      })
      .catch((e) => {
        box.lastChild.remove();
        box.append(h("div.msg.error", { text: e.message }));
      });
    return box;
  }

  // An edit of what the figures count (a mark, a category): the badge and
  // Sample banner re-read, and the forecast reads the ledger again.
  function ledgerChanged() {
    emit("edited");
    emit("ledger", { from: "ledger" });
  }

  const ROW_NOUN = { Income: "income", Expenses: "expense", "Investments Net Income": "investment income" };

  function categoryEditor(sel, metric, msg) {
    const names = metricCategories(metric);
    const current = sel.length === 1 ? sel[0].cashflow_category || "Other" : null;
    const select = h("select#reassign-category", { attrs: { "aria-label": "Category" } });
    fillSelect(select, [...names.map((n) => ({ value: n, label: n })), { value: "\u0000new", label: "New category…" }], current || names[0]);
    const newName = h("input#reassign-new", { type: "text", placeholder: "New category name", hidden: true, attrs: { "aria-label": "New category name" } });
    select.addEventListener("change", () => {
      newName.hidden = select.value !== "\u0000new";
      if (!newName.hidden) newName.focus();
    });
    const vendors = [...new Set(sel.map((r) => r.vendor).filter(Boolean))];
    const vendorBox = h("input#reassign-vendor", { type: "checkbox" });
    // The vendor is a key cut from the descriptions ("GREE"): it is named
    // with a description of its rows, which a person recognises.
    const example = vendors.length === 1 ? (sel.find((r) => r.vendor === vendors[0] && r.description) || {}).description : "";
    const vendorText = `Every ${ROW_NOUN[metric]} row of vendor “${vendors[0]}”${example && example !== vendors[0] ? `, such as “${example}”` : ""}`;
    const vendorLabel = vendors.length === 1 ? h("label.check", vendorBox, h("span", { text: vendorText })) : null;
    const apply = h("button.primary#reassign-apply", { type: "button", text: "Apply" });
    apply.addEventListener("click", async () => {
      const category = select.value === "\u0000new" ? newName.value.trim() : select.value;
      const byVendor = vendorLabel && vendorBox.checked;
      const res = await act(apply, msg, () =>
        byVendor ? api.post("/api/cashflow/vendor/reassign", { metric, vendor: vendors[0], category }) : api.post("/api/cashflow/transaction/reassign", { metric, category, hash_ids: sel.map((r) => r.hash_id) })
      );
      if (!res) return;
      if (!categories.some((c) => c.metric === metric && c.name === category) && res.updated > 0) categories.push({ metric, name: category, sort_order: Math.max(0, ...categories.filter((c) => c.metric === metric).map((c) => c.sort_order)) + 1 });
      let changed = 0;
      if (byVendor) {
        for (const r of rows)
          if (!r.is_shadow && r._metric === metric && r.vendor === vendors[0] && !(r.transfer_flag || r.is_transfer) && !r.stock_sale_marker && !r.amortize_flag && (r.split_transaction === null || r.split_transaction === undefined)) {
            r.cashflow_category = category;
            prepare(r);
            changed++;
          }
      } else {
        const ids = new Set(sel.map((r) => r.hash_id));
        for (const r of rows)
          if (!r.is_shadow && ids.has(r.hash_id)) {
            r.cashflow_category = category;
            prepare(r);
            changed++;
          }
      }
      renderFilters();
      grid.refreshRows();
      renderCategories();
      // The details show the new category; the message goes under them.
      renderInspector(grid.selectedRows());
      message(insMsg() || msg, `${plural(res.updated, "transaction")} moved to ${category}.`, "ok");
      ledgerChanged();
      if (changed === 0 && res.updated > 0) reload();
    });
    return h(
      "div.ins-section",
      h("div.section-label", { text: `Category (${METRIC_SHORT[metric]})` }),
      h("div.inline", select, apply),
      newName,
      vendorLabel
    );
  }

  function renderMany(sel) {
    const msg = h("div.msg#inspector-msg", { attrs: { role: "status" } });
    const sum = sel.reduce((s, r) => s + (Number(r.amount) || 0), 0);
    const actual = sel.filter((r) => !r.is_shadow);
    inspector.append(
      h("div.section-label", { text: "Selection" }),
      h("div.ins-title", { text: `${plural(sel.length, "row")} selected` }),
      h("div.ins-amount.num" + (sum < 0 ? ".neg" : ".pos"), { text: money(sum) }),
      h("div.muted", { text: `${number(actual.length)} actual, ${number(sel.length - actual.length)} derived` }),
      msg
    );
    const tOn = h("button#mark-transfer", { type: "button", text: "Mark as transfers" });
    const tOff = h("button#unmark-transfer", { type: "button", text: "Not transfers" });
    tOn.addEventListener("click", () => markTransfer(sel, true, tOn, msg));
    tOff.addEventListener("click", () => markTransfer(sel, false, tOff, msg));
    const actions = h("div.ins-actions", tOn, tOff);
    if (sel.some((r) => r.account_type === "investment_account")) {
      const sOn = h("button#mark-stock-sale", { type: "button", text: "Mark as trades" });
      sOn.addEventListener("click", () => markStockSale(sel, true, sOn, msg));
      actions.append(sOn);
    }
    inspector.append(h("div.ins-section", h("div.section-label", { text: "Marks" }), actions));
    const metrics = [...new Set(actual.map((r) => r._metric).filter(Boolean))];
    if (actual.length && metrics.length === 1) inspector.append(categoryEditor(actual, metrics[0], msg));
    else if (metrics.length > 1) inspector.append(h("p.muted", { text: "Select rows of one kind (income, spending or investment) to change their category together." }));
    if (actual.length) {
      const am = h("input#amortize-months", { type: "text", placeholder: "No", attrs: { "aria-label": "Amortise over months" } });
      const amBtn = h("button#amortize-apply", { type: "button", text: "Apply" });
      amBtn.addEventListener("click", () => markAmortize(actual, am.value, amBtn, msg));
      inspector.append(h("div.ins-section", h("div.section-label", { text: "Amortise each" }), h("label.field", h("span", { text: "Months (1–360, or No to clear)" }), h("div.inline", am, amBtn))));
    }
    inspector.append(h("button.ghost", { type: "button", text: "Clear selection", onclick: () => grid.clearSelection() }));
  }

  // ---- marks ----
  function patchTransfers(ids, childIds, flag) {
    const a = new Set(ids);
    const c = new Set(childIds);
    for (const r of rows) {
      if (a.has(r.hash_id) || (r.child_hash_id && c.has(r.child_hash_id))) {
        r.transfer_flag = flag ? 1 : 0;
        r.is_transfer = flag ? 1 : 0;
        prepare(r);
      }
    }
  }

  function applyRollups(rollups) {
    if (!rollups || typeof rollups !== "object") return;
    for (const [k, val] of Object.entries(rollups)) if (k !== "success") data[k] = val;
    renderCards();
    drawBalance();
    drawCashflow();
  }

  function idsOf(sel) {
    return {
      hash_ids: sel.filter((r) => !r.is_shadow).map((r) => r.hash_id),
      child_hash_ids: sel.filter((r) => r.is_shadow && r.child_hash_id).map((r) => r.child_hash_id),
    };
  }

  // A mark request's body: one row by its single id, several by id lists.
  function markBody(sel, ids, key, flag) {
    const body = { [key]: flag };
    if (sel.length === 1) {
      if (ids.hash_ids.length) body.hash_id = ids.hash_ids[0];
      else body.child_hash_id = ids.child_hash_ids[0];
    } else {
      if (ids.hash_ids.length) body.hash_ids = ids.hash_ids;
      if (ids.child_hash_ids.length) body.child_hash_ids = ids.child_hash_ids;
    }
    return body;
  }

  async function markTransfer(sel, flag, button, msg) {
    const ids = idsOf(sel);
    const body = markBody(sel, ids, "is_transfer", flag);
    const res = await act(button, msg, () => api.post("/api/mark-transfer", body));
    if (!res) return;
    patchTransfers(ids.hash_ids, ids.child_hash_ids, flag);
    applyRollups(res.rollups);
    grid.refreshRows();
    renderInspector(grid.selectedRows());
    message(insMsg(), flag ? `${plural(sel.length, "row")} marked as transfer.` : `${plural(sel.length, "row")} no longer counted as transfer.`, "ok");
    ledgerChanged();
  }

  async function markStockSale(sel, flag, button, msg) {
    const ids = idsOf(sel);
    const body = markBody(sel, ids, "is_stock_sale", flag);
    const res = await act(button, msg, () => api.post("/api/mark-stock-sale", body));
    if (!res) return;
    const skipped = new Set((res.skipped || []).map((s) => s.hash_id));
    for (const r of sel) {
      if (!r.is_shadow && skipped.has(r.hash_id)) continue;
      r.stock_sale_marker = flag ? 1 : 0;
      prepare(r);
    }
    applyRollups(res.rollups);
    grid.refreshRows();
    renderInspector(grid.selectedRows());
    message(insMsg(), skipped.size ? `${plural(skipped.size, "row")} skipped: only investment buys and sales can be trades.` : flag ? "Marked as a trade." : "No longer a trade.", skipped.size ? "warn" : "ok");
    ledgerChanged();
  }

  async function markAmortize(sel, value, button, msg) {
    const body = { amortize_flag: value.trim() === "" ? "No" : value.trim() };
    if (sel.length === 1) body.hash_id = sel[0].hash_id;
    else body.hash_ids = sel.map((r) => r.hash_id);
    const res = await act(button, msg, () => api.post("/api/mark-amortize", body));
    if (!res) return;
    await reload();
    message(insMsg(), body.amortize_flag.toLowerCase() === "no" ? "Amortisation cleared." : `Amortised over ${body.amortize_flag} months: ${plural(res.derived_count || 0, "instalment")}.`, "ok");
    ledgerChanged();
  }

  // What a split is taken off: money out is a purchase.
  function splitNoun(r) {
    return Number(r.amount) < 0 ? "purchase" : "transaction";
  }

  async function markSplit(sel, value, button, msg) {
    const body = { split_transaction: value.trim() };
    if (sel.length === 1) body.hash_id = sel[0].hash_id;
    else body.hash_ids = sel.map((r) => r.hash_id);
    const res = await act(button, msg, () => api.post("/api/mark-split", body));
    if (!res) return;
    await reload();
    message(insMsg(), body.split_transaction === "" ? "Split cleared." : `Split ${money0(Math.abs(Number(body.split_transaction)))} off the ${splitNoun(sel[0])}.`, "ok");
    ledgerChanged();
  }

  // Reloads the ledger keeping the selection, the filters and the scroll.
  async function reload() {
    const keys = [...grid.selected];
    const top = grid.top;
    await load();
    grid.body.scrollTop = grid.top = top;
    grid.selectKeys(keys.filter((k) => rows.some((r) => r.row_id === k)));
  }

  // ---- categories panel ----
  function renderCategories() {
    clear(catPanel);
    const counts = new Map();
    for (const r of rows) {
      if (r.is_shadow || !r._metric) continue;
      const k = `${r._metric}\u0000${r.cashflow_category || "Other"}`;
      counts.set(k, (counts.get(k) || 0) + 1);
    }
    // A name that two kinds share is named with its kind on its buttons.
    const kinds = new Map();
    for (const c of categories) kinds.set(c.name.toLowerCase(), (kinds.get(c.name.toLowerCase()) || new Set()).add(c.metric));
    const shared = new Set([...kinds].filter(([, m]) => m.size > 1).map(([n]) => n));
    for (const metric of METRICS) {
      const list = categories.filter((c) => c.metric === metric).sort((a, b) => a.sort_order - b.sort_order || a.name.localeCompare(b.name));
      const col = h("div.cat-col", { data: { metric } }, h("div.cat-head", { text: METRIC_SHORT[metric] }));
      const ul = h("ul.cat-list");
      list.forEach((c, i) => ul.append(categoryItem(metric, c, i, list, counts.get(`${metric}\u0000${c.name}`) || 0, shared.has(c.name.toLowerCase()))));
      const input = h("input", { type: "text", placeholder: "New category", attrs: { "aria-label": `New ${METRIC_SHORT[metric]} category` } });
      const add = h("button", { type: "submit", text: "Add", attrs: { "aria-label": `Add the new ${METRIC_SHORT[metric]} category` } });
      const addForm = h("form.cat-add", input, add);
      addForm.addEventListener("submit", async (ev) => {
        ev.preventDefault();
        const res = await act(add, catMsg, () => api.post("/api/cashflow/categories", { metric, name: input.value.trim() }));
        if (!res) return;
        categories.push({ metric: res.metric, name: res.name, sort_order: Number(res.sort_order) || 0 });
        renderCategories();
        renderFilters();
        emit("edited");
      });
      col.append(ul, addForm);
      catPanel.append(col);
    }
  }

  function categoryItem(metric, c, i, list, count, shared) {
    const protectedName = c.name.toLowerCase() === "other";
    const named = shared ? `${c.name} (${METRIC_SHORT[metric]})` : c.name;
    const li = h("li.cat-item", { data: { name: c.name } });
    const name = h("span.cat-name", { text: c.name });
    const meta = h("span.cat-count.num", { text: count ? number(count) : "" });
    const up = h("button.ghost.small", { type: "button", text: "↑", title: "Move up", disabled: i === 0, attrs: { "aria-label": `Move ${named} up` } });
    const down = h("button.ghost.small", { type: "button", text: "↓", title: "Move down", disabled: i === list.length - 1, attrs: { "aria-label": `Move ${named} down` } });
    const rename = h("button.ghost.small", { type: "button", text: "Rename", hidden: protectedName, attrs: { "aria-label": `Rename ${named}` } });
    const del = h("button.ghost.small.danger", { type: "button", text: "Delete", hidden: protectedName, attrs: { "aria-label": `Delete ${named}` } });
    const move = async (delta, btn) => {
      const order = list.map((x) => x.name);
      const j = i + delta;
      [order[i], order[j]] = [order[j], order[i]];
      const res = await act(btn, catMsg, () => api.post("/api/cashflow/categories/reorder", { metric, ordered_names: order }));
      if (!res) return;
      order.forEach((n, k) => {
        const e = categories.find((x) => x.metric === metric && x.name === n);
        if (e) e.sort_order = k;
      });
      renderCategories();
      emit("edited");
    };
    up.addEventListener("click", () => move(-1, up));
    down.addEventListener("click", () => move(1, down));
    rename.addEventListener("click", () => {
      const input = h("input", { type: "text", value: c.name, attrs: { "aria-label": `New name for ${c.name}` } });
      const ok = h("button.primary.small", { type: "submit", text: "Save" });
      const cancel = h("button.ghost.small", { type: "button", text: "Cancel", onclick: () => renderCategories() });
      const form = h("form.cat-rename", input, ok, cancel);
      form.addEventListener("submit", async (ev) => {
        ev.preventDefault();
        const newName = input.value.trim();
        const res = await act(ok, catMsg, () => api.post("/api/cashflow/categories/rename", { metric, old_name: c.name, new_name: newName }));
        if (!res) return;
        for (const r of rows)
          if ((r.cashflow_category || "Other") === c.name && !r.is_shadow) {
            r.cashflow_category = newName;
            prepare(r);
          }
        c.name = newName;
        renderCategories();
        renderFilters();
        grid.refreshRows();
        ledgerChanged();
      });
      li.replaceChildren(form);
      input.focus();
      input.select();
    });
    del.addEventListener("click", async () => {
      if (!window.confirm(`Delete the category “${c.name}”? Its transactions move to Other.`)) return;
      const res = await act(del, catMsg, () => api.post("/api/cashflow/categories/delete", { metric, name: c.name }));
      if (!res) return;
      for (const r of rows)
        if ((r.cashflow_category || "Other") === c.name && !r.is_shadow) {
          r.cashflow_category = "Other";
          prepare(r);
        }
      categories = categories.filter((x) => !(x.metric === metric && x.name === c.name));
      renderCategories();
      renderFilters();
      applyFilters();
      ledgerChanged();
    });
    li.append(name, meta, h("span.cat-tools", up, down, rename, del));
    return li;
  }

  // ---- lifecycle ----
  on("profile", () => {
    stale = true;
    loaded = false;
    fresh.forget();
    clearForProfile();
    v = view();
    search.value = v.search;
    gainsToggle.checked = !!v.gains;
    grid.setSort(v.sort);
    grid.clearSelection();
    if (!root.hidden) load();
  });
  on("currency", () => {
    if (data) renderAll();
  });
  on("ledger", (detail) => {
    // Its own edits are already on the page.
    if (detail && detail.from === "ledger") return;
    stale = true;
    if (!root.hidden) reload();
  });

  return {
    show() {
      checkDerived();
      if (stale) return loaded ? reload() : load();
      // Shown again: what it drew may have been overtaken meanwhile.
      return fresh.check();
    },
    get rows() {
      return rows;
    },
  };
}
