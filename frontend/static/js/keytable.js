// Keyboard use of a table whose cells act on a click (the forecast's year
// and lines tables, the scenario grid): the table is one tab stop (the cell
// last used, else the first); the arrow keys move to the next such cell
// left, right, up or down, Home and End to the row's ends (with Ctrl, the
// table's); Enter or Space acts as a click does. A table drawn again keeps
// the cell at the same place, and the focus when it was there.

const MOVES = new Set(["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End"]);

export class KeyTable {
  // `selector` names the cells that act (a button inside a cell counts as
  // the cell's control).
  constructor(selector) {
    this.selector = selector;
    this.table = null;
    this.at = null; // {row, cell}: the place of the cell last used
  }

  // Whether the focus is in the table now (call before it is replaced).
  hasFocus() {
    return !!(this.table && this.table.contains(document.activeElement));
  }

  // Takes over a newly drawn table; `refocus` puts the focus back on the
  // cell at the place last used.
  attach(table, refocus = false) {
    this.table = table;
    const items = this.items();
    for (const el of items) el.tabIndex = -1;
    const stop = this.find(items, this.at) || items[0];
    if (stop) stop.tabIndex = 0;
    table.addEventListener("focusin", (ev) => {
      const el = ev.target.closest(this.selector);
      if (el && table.contains(el)) this.stopAt(el);
    });
    table.addEventListener("keydown", (ev) => this.onKey(ev));
    if (refocus && stop) stop.focus({ preventScroll: true });
  }

  items() {
    return this.table ? [...this.table.querySelectorAll(this.selector)] : [];
  }

  place(el) {
    const td = el.closest("td, th");
    return { row: td.parentElement.rowIndex, cell: td.cellIndex };
  }

  find(items, at) {
    if (!at) return null;
    return items.find((el) => {
      const p = this.place(el);
      return p.row === at.row && p.cell === at.cell;
    });
  }

  stopAt(el) {
    for (const x of this.items()) if (x !== el && x.tabIndex === 0) x.tabIndex = -1;
    el.tabIndex = 0;
    this.at = this.place(el);
  }

  onKey(ev) {
    const el = ev.target.closest(this.selector);
    if (!el || !this.table.contains(el)) return;
    if ((ev.key === "Enter" || ev.key === " ") && el.tagName !== "BUTTON") {
      ev.preventDefault();
      el.click();
      return;
    }
    if (!MOVES.has(ev.key) || ev.altKey || ev.metaKey || ev.shiftKey) return;
    const items = this.items();
    const rows = new Map();
    for (const x of items) {
      const p = this.place(x);
      if (!rows.has(p.row)) rows.set(p.row, []);
      rows.get(p.row).push({ el: x, cell: p.cell });
    }
    const order = [...rows.keys()].sort((a, b) => a - b);
    const here = this.place(el);
    const row = rows.get(here.row);
    const i = row.findIndex((x) => x.el === el);
    let next = null;
    if (ev.key === "ArrowLeft") next = row[i - 1];
    else if (ev.key === "ArrowRight") next = row[i + 1];
    else if (ev.key === "Home") next = ev.ctrlKey ? rows.get(order[0])[0] : row[0];
    else if (ev.key === "End") next = ev.ctrlKey ? rows.get(order[order.length - 1]).at(-1) : row.at(-1);
    else {
      const k = order.indexOf(here.row) + (ev.key === "ArrowDown" ? 1 : -1);
      const other = rows.get(order[k]);
      // The cell of the same column, else the nearest one.
      if (other) next = other.reduce((best, x) => (Math.abs(x.cell - here.cell) < Math.abs(best.cell - here.cell) ? x : best));
    }
    ev.preventDefault();
    if (!next) return;
    this.stopAt(next.el);
    next.el.focus();
  }
}
