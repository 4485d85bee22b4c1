// A table that draws only the rows in view (plus a few either side), so tens
// of thousands of transactions scroll as smoothly as a hundred. Rows keep a
// fixed height; header and rows share one CSS grid template. The rows are
// one tab stop, named `rowsLabel`; the row the arrow keys are on is its
// active descendant, and each row says its place among all of them.

import { h, clear } from "./dom.js";

let grids = 0;

export class VirtualGrid {
  // columns: [{key, label, width, align, sortable, cell(row, el)}]
  constructor({ columns, rowHeight = 30, overscan = 8, rowKey, rowClass, onSelect, onSort, emptyText = "Nothing to show.", label, rowsLabel }) {
    this.columns = columns;
    this.rowHeight = rowHeight;
    this.overscan = overscan;
    this.rowKey = rowKey;
    this.rowClass = rowClass;
    this.onSelect = onSelect;
    this.onSort = onSort;
    this.emptyText = emptyText;
    this.rows = [];
    this.selected = new Set();
    this.anchor = null;
    this.sort = { key: null, dir: 1 };
    this.pool = [];
    this.frame = 0;
    this.idBase = `vgrid${++grids}`;

    const template = columns.map((c) => c.width || "1fr").join(" ");
    this.head = h("div.vgrid-head", { attrs: { role: "row", "aria-rowindex": "1" }, style: { "grid-template-columns": template } });
    for (const c of columns) {
      const cell = h("div.vgrid-hcell", { attrs: { role: "columnheader", "data-key": c.key }, class: c.align === "right" ? "right" : "" });
      if (c.sortable) {
        const b = h("button.vgrid-sort", { type: "button", text: c.label, onclick: () => this.toggleSort(c.key) });
        cell.append(b, h("span.sort-mark", { attrs: { "aria-hidden": "true" } }));
      } else if (c.headCell) {
        c.headCell(cell);
      } else {
        cell.textContent = c.label || "";
      }
      this.head.append(cell);
    }
    this.spacer = h("div.vgrid-spacer");
    this.layer = h("div.vgrid-layer");
    this.empty = h("div.vgrid-empty", { text: emptyText, hidden: true });
    this.body = h("div.vgrid-body", { attrs: { role: "rowgroup", tabindex: "0", "aria-label": rowsLabel || `${label || "Table"}: rows` } }, this.spacer, this.layer, this.empty);
    this.el = h("div.vgrid", { attrs: { role: "grid", "aria-label": label, "aria-rowcount": "1" } }, this.head, this.body);
    this.template = template;
    // Scroll position and height come from events, so drawing reads no layout.
    this.top = 0;
    this.height = 600;
    this.body.addEventListener(
      "scroll",
      () => {
        this.top = this.body.scrollTop;
        this.schedule();
      },
      { passive: true }
    );
    this.body.addEventListener("keydown", (ev) => this.onKey(ev));
    new ResizeObserver((entries) => {
      const e = entries[entries.length - 1];
      if (e && e.contentRect.height) this.height = e.contentRect.height;
      this.schedule();
    }).observe(this.body);
  }

  toggleSort(key) {
    if (this.sort.key === key) this.sort.dir = -this.sort.dir;
    else this.sort = { key, dir: key === "date" || key === "amount" ? -1 : 1 };
    this.markSort();
    if (this.onSort) this.onSort(this.sort);
  }

  setSort(sort) {
    this.sort = { ...sort };
    this.markSort();
  }

  markSort() {
    for (const cell of this.head.children) {
      const on = cell.dataset.key === this.sort.key;
      cell.classList.toggle("sorted", on);
      cell.setAttribute("aria-sort", on ? (this.sort.dir > 0 ? "ascending" : "descending") : "none");
      const mark = cell.querySelector(".sort-mark");
      if (mark) mark.textContent = on ? (this.sort.dir > 0 ? "▲" : "▼") : "";
    }
  }

  // What the body says when it has no rows (nothing matches, or still loading).
  setEmptyText(text) {
    this.empty.textContent = text;
    this.empty.hidden = this.rows.length > 0 || !text;
  }

  setRows(rows, { keepScroll = true } = {}) {
    this.rows = rows;
    const keys = new Set(rows.map(this.rowKey));
    for (const k of [...this.selected]) if (!keys.has(k)) this.selected.delete(k);
    this.spacer.style.height = `${rows.length * this.rowHeight}px`;
    this.el.setAttribute("aria-rowcount", String(rows.length + 1));
    if (this.anchor !== null && this.anchor >= rows.length) this.anchor = null;
    this.empty.hidden = rows.length > 0 || !this.empty.textContent;
    if (!keepScroll) {
      this.body.scrollTop = 0;
      this.top = 0;
    }
    this.render();
  }

  schedule() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.render();
    });
  }

  render() {
    const rh = this.rowHeight;
    const top = this.top;
    const height = this.height;
    const first = Math.max(0, Math.floor(top / rh) - this.overscan);
    const last = Math.min(this.rows.length, Math.ceil((top + height) / rh) + this.overscan);
    const need = last - first;
    while (this.pool.length < need) {
      const rowEl = h("div.vgrid-row", { id: `${this.idBase}-row${this.pool.length}`, attrs: { role: "row" }, style: { "grid-template-columns": this.template } });
      for (const c of this.columns) rowEl.append(h("div.vgrid-cell", { attrs: { role: "gridcell" }, class: (c.align === "right" ? "right " : "") + (c.className || "") }));
      rowEl.addEventListener("mousedown", (ev) => {
        if (ev.shiftKey) ev.preventDefault();
      });
      rowEl.addEventListener("click", (ev) => this.onRowClick(ev, rowEl));
      this.pool.push(rowEl);
      this.layer.append(rowEl);
    }
    let active = null;
    for (let i = 0; i < this.pool.length; i++) {
      const rowEl = this.pool[i];
      const index = first + i;
      if (index >= last) {
        if (!rowEl.hidden) rowEl.hidden = true;
        continue;
      }
      rowEl.hidden = false;
      const row = this.rows[index];
      const key = this.rowKey(row);
      rowEl.style.transform = `translateY(${index * rh}px)`;
      if (rowEl._index !== index) rowEl.setAttribute("aria-rowindex", String(index + 2));
      rowEl._index = index;
      const current = index === this.anchor;
      rowEl.classList.toggle("current", current);
      if (current) active = rowEl;
      if (rowEl._row !== row || rowEl._version !== row.__v) {
        rowEl._row = row;
        rowEl._version = row.__v;
        rowEl.dataset.key = key;
        rowEl.className = "vgrid-row" + (this.rowClass ? " " + this.rowClass(row) : "");
        const cells = rowEl.children;
        for (let k = 0; k < this.columns.length; k++) this.columns[k].cell(row, cells[k]);
      }
      const sel = this.selected.has(key);
      rowEl.classList.toggle("selected", sel);
      rowEl.setAttribute("aria-selected", String(sel));
      const box = rowEl.firstChild && rowEl.firstChild.firstChild;
      if (box && box.type === "checkbox") box.checked = sel;
    }
    // The current row, for assistive technology, while it is drawn.
    if (active) this.body.setAttribute("aria-activedescendant", active.id);
    else this.body.removeAttribute("aria-activedescendant");
  }

  // Redraws the cells of rows whose data changed in place.
  refreshRows() {
    for (const rowEl of this.pool) rowEl._row = null;
    this.render();
  }

  // A row's box ticked or cleared.
  toggle(key) {
    if (this.selected.has(key)) this.selected.delete(key);
    else this.selected.add(key);
  }

  onRowClick(ev, rowEl) {
    const index = rowEl._index;
    const row = this.rows[index];
    if (!row) return;
    const key = this.rowKey(row);
    // A plain click on a row chooses it alone (a click on its box, with
    // Shift or with Ctrl adds to the choice).
    let plain = false;
    if (ev.target.closest && ev.target.closest("input[type=checkbox]")) {
      this.toggle(key);
      this.anchor = index;
    } else if (ev.shiftKey && this.anchor !== null) {
      const [a, b] = this.anchor < index ? [this.anchor, index] : [index, this.anchor];
      if (!(ev.ctrlKey || ev.metaKey)) this.selected.clear();
      for (let i = a; i <= b; i++) this.selected.add(this.rowKey(this.rows[i]));
    } else if (ev.ctrlKey || ev.metaKey) {
      if (this.selected.has(key)) this.selected.delete(key);
      else this.selected.add(key);
      this.anchor = index;
    } else {
      this.selected.clear();
      this.selected.add(key);
      this.anchor = index;
      plain = true;
    }
    this.render();
    if (this.onSelect) this.onSelect(this.selectedRows(), { rowClick: plain });
  }

  onKey(ev) {
    if (!this.rows.length) return;
    // Space ticks or clears the current row's box, as a click on it does;
    // Shift with an arrow adds the next row, as a click on its box does.
    if (ev.key === " " && this.anchor !== null && this.rows[this.anchor]) {
      ev.preventDefault();
      this.toggle(this.rowKey(this.rows[this.anchor]));
      this.render();
      if (this.onSelect) this.onSelect(this.selectedRows());
      return;
    }
    if (ev.key !== "ArrowDown" && ev.key !== "ArrowUp") return;
    ev.preventDefault();
    const cur = this.anchor === null ? -1 : this.anchor;
    const next = Math.max(0, Math.min(this.rows.length - 1, cur + (ev.key === "ArrowDown" ? 1 : -1)));
    if (!ev.shiftKey) this.selected.clear();
    this.selected.add(this.rowKey(this.rows[next]));
    this.anchor = next;
    this.scrollToIndex(next);
    this.render();
    if (this.onSelect) this.onSelect(this.selectedRows());
  }

  scrollToIndex(i) {
    const rh = this.rowHeight;
    const top = this.top;
    const height = this.height;
    if (i * rh < top) this.body.scrollTop = this.top = i * rh;
    else if ((i + 1) * rh > top + height) this.body.scrollTop = this.top = (i + 1) * rh - height;
  }

  selectedRows() {
    if (!this.selected.size) return [];
    return this.rows.filter((r) => this.selected.has(this.rowKey(r)));
  }

  selectKeys(keys) {
    this.selected = new Set(keys);
    this.render();
    if (this.onSelect) this.onSelect(this.selectedRows());
  }

  clearSelection() {
    this.selected.clear();
    this.anchor = null;
    this.render();
    if (this.onSelect) this.onSelect([]);
  }
}

// Fills a cell with one text.
export function textCell(el, text, title) {
  if (el.firstChild && el.childNodes.length === 1 && el.firstChild.nodeType === 3) el.firstChild.nodeValue = text;
  else {
    clear(el);
    el.textContent = text;
  }
  if (title !== undefined) el.title = title;
}
