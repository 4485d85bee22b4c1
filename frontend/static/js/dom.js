// Building the page: every element is made with createElement and filled
// with textContent and setAttribute, so text that comes from statement files
// or from people (descriptions, categories, names) always stays text.

const PROPERTIES = new Set(["value", "checked", "disabled", "hidden", "selected", "multiple", "readOnly", "tabIndex", "type", "min", "max", "step", "placeholder", "title", "name", "id", "htmlFor", "colSpan", "rowSpan"]);

// h("button.primary", {text: "Save", onclick: fn, attrs: {...}}, child, ...)
export function h(spec, props, ...children) {
  if (props === undefined || props === null || typeof props !== "object" || props instanceof Node || Array.isArray(props)) {
    if (props !== undefined && props !== null) children.unshift(props);
    props = {};
  }
  const m = /^([a-z0-9-]+)?((?:[.#][\w-]+)*)$/i.exec(spec);
  const tag = (m && m[1]) || "div";
  const el = document.createElement(tag);
  if (m && m[2]) {
    for (const part of m[2].match(/[.#][\w-]+/g)) {
      if (part[0] === ".") el.classList.add(part.slice(1));
      else el.id = part.slice(1);
    }
  }
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined) continue;
    if (key === "text") el.textContent = value === null ? "" : String(value);
    else if (key === "class") {
      for (const c of String(value).split(/\s+/)) if (c) el.classList.add(c);
    } else if (key === "attrs") {
      for (const [a, v] of Object.entries(value)) if (v !== undefined && v !== null && v !== false) el.setAttribute(a, v === true ? "" : String(v));
    } else if (key === "data") {
      for (const [a, v] of Object.entries(value)) if (v !== undefined && v !== null) el.dataset[a] = String(v);
    } else if (key === "style") {
      for (const [a, v] of Object.entries(value)) el.style.setProperty(a, String(v));
    } else if (key.startsWith("on") && typeof value === "function") {
      el.addEventListener(key.slice(2), value);
    } else if (PROPERTIES.has(key)) {
      el[key] = value;
    } else {
      el.setAttribute(key, String(value));
    }
  }
  append(el, children);
  return el;
}

export function append(el, children) {
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

export function clear(el) {
  el.replaceChildren();
  return el;
}

export function setText(el, text) {
  el.textContent = text === null || text === undefined ? "" : String(text);
  return el;
}

// A <select> filled with options; each option is a value, or [value, label],
// or {value, label, group}.
export function fillSelect(select, options, selected) {
  clear(select);
  let group = null;
  let groupName = null;
  for (const o of options) {
    const item = Array.isArray(o) ? { value: o[0], label: o[1] } : typeof o === "object" ? o : { value: o, label: o };
    const opt = h("option", { value: String(item.value), text: item.label === undefined ? String(item.value) : item.label });
    if (item.disabled) opt.disabled = true;
    if (item.group !== undefined && item.group !== groupName) {
      groupName = item.group;
      group = h("optgroup", { attrs: { label: item.group } });
      select.append(group);
    }
    (item.group !== undefined ? group : select).append(opt);
  }
  if (selected !== undefined && selected !== null) select.value = String(selected);
  return select;
}

// A box whose content may be wider than it (a table of many columns): its
// host fades the side where columns are hidden (`data-more` holds "left",
// "right" or both) and `hint` says that the box scrolls sideways while it
// does. `update()` after drawing the content anew.
export function sideScroll(box, text = "More columns: scroll sideways →") {
  const host = h("div.scroll-host", box);
  const hint = h("div.hint.scroll-hint", { text, hidden: true });
  let frame = 0;
  const measure = () => {
    frame = 0;
    const over = box.scrollWidth - box.clientWidth;
    const more = [];
    if (over > 1 && box.scrollLeft > 1) more.push("left");
    if (over > 1 && box.scrollLeft < over - 1) more.push("right");
    host.dataset.more = more.join(" ");
    hint.hidden = over <= 1;
  };
  // Measured in the next frame, so that drawing reads no layout.
  const update = () => {
    if (!frame) frame = requestAnimationFrame(measure);
  };
  box.addEventListener("scroll", update, { passive: true });
  new ResizeObserver(update).observe(box);
  return { host, hint, update };
}

// A message line kept near the control it belongs to.
export function message(el, text, kind) {
  el.textContent = text || "";
  el.classList.remove("error", "ok", "warn", "info");
  if (text && kind) el.classList.add(kind);
}

export function debounce(fn, ms) {
  let t = null;
  return (...args) => {
    clearTimeout(t);
    t = setTimeout(() => fn(...args), ms);
  };
}

// A card of one figure: its label, the figure (`text`, red when `negative`,
// by default when `value` is below zero) and a line under it; `data-value`
// holds `value` for tests. The figure's type is the smaller the longer its
// text, so that any amount up to a billion stays whole in the narrowest card
// (its title holds it too).
export function figureCard({ id, label, text, value, sub, big = false, negative = value < 0 }) {
  return h(
    "div.card" + (big ? ".big" : ""),
    { data: { card: id, value: Number.isFinite(value) ? String(value) : "" } },
    h("div.section-label", { text: label }),
    h("div.figure.num" + (negative ? ".neg" : ""), { text, title: text, style: { "--chars": String(Math.max(1, text.length)) } }),
    h("div.card-sub", { text: sub || "" })
  );
}
