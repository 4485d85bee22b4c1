// The upload page: statement CSV files, each with its institution, account
// type and column mapping guessed from the statement-parser configuration
// (then adjustable), a preview of its first rows, and one batch upload that
// defers the refresh and finalizes once.

import { api, act, profileId } from "./api.js";
import { h, clear, fillSelect, message, debounce } from "./dom.js";
import { on, emit } from "./store.js";
import { plural, accountLabel, accountTypeReason, number, fileSize, CHOOSE_ACCOUNT_TYPE } from "./format.js";
import { refreshFailureView, checkDerived } from "./derived_note.js";

export const ACCOUNT_TYPES = ["checking_account", "credit_card", "investment_account", "investment_account_balance_statement"];

// The fields a card maps, in the order the server's guess lists them.
const FIELDS = [
  { key: "date_field", label: "Date" },
  { key: "amount_field", label: "Amount" },
  // Money written in two columns, out and in, in place of one signed amount.
  { key: "debit_field", label: "Money out" },
  { key: "credit_field", label: "Money in" },
  { key: "description_field", label: "Description" },
  { key: "balance_field", label: "Balance" },
  { key: "credit_debit_field", label: "Credit / debit" },
  { key: "category_field", label: "Category" },
  { key: "action_field", label: "Action" },
  { key: "status_field", label: "Status" },
];

const REQUIRED = {
  checking_account: ["date_field", "amount_field", "description_field"],
  credit_card: ["date_field", "amount_field", "description_field"],
  investment_account: ["date_field", "amount_field", "description_field"],
  investment_account_balance_statement: ["date_field", "amount_field"],
};

const fieldOf = (key) => FIELDS.find((f) => f.key === key);

const READ_LIMIT = 262144;
const PROGRESS_EVERY_MS = 400;
// How often the page asks whether the server answers again, after it
// stopped before it answered an upload.
const RECHECK_EVERY_MS = 1500;
// The picker's choice that asks for a typed institution name.
const TYPED = "\u0000typed";

// The name a request's progress is asked for by: letters, digits and "-".
function newUploadId() {
  const raw = window.crypto && window.crypto.randomUUID ? window.crypto.randomUUID() : `${Date.now()}-${Math.random().toString(36).slice(2)}`;
  return raw.replace(/[^A-Za-z0-9_-]/g, "").slice(0, 64);
}

// The server's progress of one request, as lines a person reads.
export function progressLines(p, waiting = "Sending the file…") {
  const seconds = (s) => `${Number(s || 0).toFixed(1)} s`;
  const now = [];
  if (!p || !p.found) now.push(waiting);
  else if (p.stage) {
    const st = p.stage;
    let text = st.steps > 0 ? `Step ${st.step} of ${st.steps}: ${st.label}` : st.label;
    const percent = (part, whole) => (whole > 0 ? ` (${Math.min(100, Math.floor((100 * part) / whole))} %)` : "");
    if (st.rows_read !== undefined) text += ` — ${plural(st.rows_read, "row")} read${percent(st.bytes_read, st.bytes_total)}`;
    if (st.rows_written !== undefined)
      text += ` — ${number(st.rows_written)} of ${plural(st.rows_total, "row")} written${percent(st.rows_written, st.rows_total)}`;
    now.push(`${text} · ${seconds(st.seconds)}`);
  }
  const count = (d) =>
    d.rows !== undefined ? ` — ${plural(d.rows, "row")}` : d.rows_written !== undefined ? ` — ${plural(d.rows_written, "row")} written` : "";
  const done = ((p && p.done) || []).map((d) => `${d.label}${count(d)} · ${seconds(d.seconds)}`);
  return { now, done };
}

const SNIFF_BYTES = 65536;
// The start of a file the server reads for its preview.
const PREVIEW_CHARS = 65536;

// Why a file's first bytes are no CSV text, and what to do, or "" when they
// may be: a known binary format by its signature, a NUL byte, or bytes that
// are not UTF-8. Unless the bytes are the whole file, the last few may be a
// character cut by the sample's end.
export function notTextReason(bytes, complete) {
  const exportCsv = "not CSV text. Export the statement from your bank as CSV (comma-separated values) and choose that file.";
  const starts = (...sig) => sig.every((b, i) => bytes[i] === b);
  if (starts(0x25, 0x50, 0x44, 0x46)) return `it is a PDF document, ${exportCsv}`;
  if (starts(0x50, 0x4b, 0x03, 0x04)) return `it is a ZIP archive or an Excel workbook (.xlsx), ${exportCsv}`;
  if (starts(0xd0, 0xcf, 0x11, 0xe0)) return `it is an Excel workbook (.xls), ${exportCsv}`;
  // UTF-16: its byte-order mark, or a NUL byte beside nearly every other character.
  const utf16 = "This file is UTF-16 text: save it as UTF-8.";
  if (starts(0xff, 0xfe) || starts(0xfe, 0xff)) return utf16;
  const nul = bytes.indexOf(0);
  const looked = Math.min(bytes.length, 4096) & ~1;
  let even = 0, odd = 0;
  for (let i = 0; i < looked; i++) if (bytes[i] === 0) i % 2 ? odd++ : even++;
  if (looked >= 4 && (even + odd) * 8 >= looked && Math.max(even, odd) * 10 >= (even + odd) * 9) return utf16;
  if (nul >= 0) return `it holds NUL bytes (the first at byte ${nul + 1}), which text never does: it is ${exportCsv}`;
  try {
    new TextDecoder("utf-8", { fatal: true }).decode(bytes, { stream: !complete });
  } catch {
    // The line of the first byte that is no character (read as U+FFFD).
    const text = new TextDecoder("utf-8").decode(bytes, { stream: !complete });
    const line = text.slice(0, text.indexOf("\ufffd")).split("\n").length;
    return `it is not UTF-8 text: line ${line} holds bytes that are no character in UTF-8. Save the file as UTF-8 text (or export it again as CSV) and choose it again.`;
  }
  return "";
}

// One line per layout the statement-parser configuration holds.
export function layoutLines(config) {
  const lines = [];
  for (const [inst, types] of Object.entries(config || {})) {
    for (const [type, record] of Object.entries(types || {})) {
      const fields = (record && record.fields) || {};
      const columns = FIELDS.map((f) => fields[f.key]).filter((c) => c !== undefined && c !== null && String(c) !== "");
      if (columns.length) lines.push({ institution: inst.replace(/_/g, " "), type: accountLabel(type), columns });
    }
  }
  return lines;
}

// What two institution names share when they differ only in letter case or
// spacing (blanks, or underscores as configured names write them); the
// server stores such a name under the one it holds.
export function institutionKey(name) {
  return String(name).replace(/_/g, " ").toLowerCase().split(/\s+/).filter(Boolean).join(" ");
}

// Whether a typed name is a short name people write for a configured
// institution, as the server takes it: its letters are the starts of the
// institution's words in order, two letters at least of each, words passed
// over allowed ("Amex" for American_Express, "Schwab" for Charles_Schwab); a
// single start is a whole word.
export function shortNameOf(typed, configured) {
  const raw = String(typed).toLowerCase();
  if (/[^a-z _\-.&]/.test(raw)) return false;
  const letters = raw.replace(/[^a-z]/g, "");
  const words = institutionKey(configured).split(" ").map((w) => w.replace(/[^a-z]/g, "")).filter(Boolean);
  if (letters.length < 2 || !words.length) return false;
  const made = (at, from, taken, whole) => {
    if (at === letters.length) return taken >= 2 || (taken === 1 && whole);
    for (let w = from; w < words.length; w++)
      for (let n = Math.min(words[w].length, letters.length - at); n >= 2; n--)
        if (letters.startsWith(words[w].slice(0, n), at) && made(at + n, w + 1, taken + 1, taken === 0 && n === words[w].length)) return true;
    return false;
  };
  return made(0, 0, 0, false);
}

// A mapping in the order of FIELDS (the order the importer names missing
// columns in).
function inFieldOrder(mapping) {
  const out = {};
  for (const f of FIELDS) if (mapping && mapping[f.key]) out[f.key] = String(mapping[f.key]);
  return out;
}

// What the server guessed for an institution and account type chosen on a
// file's card (the preview's `guesses`): the columns, what decided them and
// the institution's known layout the file lacks. An institution the guesses
// do not know (a name typed) has the columns guessed for no institution.
export function guessedColumns(guesses, institution, accountType) {
  const mappings = (guesses && guesses.mappings) || {};
  const known = mappings[institution] && mappings[institution][accountType];
  const entry = known || (mappings[""] && mappings[""][accountType]) || {};
  return { mapping: inFieldOrder(entry.field_mapping), reason: entry.reason || "", gap: known ? known.layout_gap || null : null };
}

// The account type choosing an institution sets, while `shown` is shown
// ("" when none is: the entry for no type shown), with what decided it
// (`from`) and why; type "" when nothing tells one.
export function guessedType(guesses, institution, shown) {
  const types = (guesses && guesses.account_types) || {};
  const t = types[institution] && types[institution][shown || ""];
  return t ? { type: t.account_type || "", from: t.account_type_from || "", reason: t.reason || "" } : { type: shown || "", from: "", reason: "" };
}

// A list of names as a sentence writes it: "A", "A and B", "A, B and C".
function listed(names) {
  return names.length < 2 ? names.join("") : `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
}

export function mountUpload(root) {
  let config = {};
  let configError = "";
  // The largest statement upload the server takes (0: not known).
  let uploadLimit = 0;
  let files = [];
  let running = false;
  let configLoaded = false;
  // The institutions this profile holds, each account type with the mapping
  // of its last upload (the server's list).
  let held = [];

  const input = h("input#upload-input", { type: "file", multiple: true, attrs: { accept: ".csv,text/csv", "aria-label": "Statement CSV files" } });
  const choose = h("button.primary#upload-choose", { type: "button", text: "Choose CSV files…", onclick: () => input.click() });
  const drop = h(
    "div.dropzone#upload-drop",
    h("div.drop-title", { text: "Drop statement CSV files here" }),
    h("div.hint", { text: "Checking, credit-card and investment statements, and investment balance statements. Institution, account type and columns are detected; review them before uploading." }),
    h("div.inline", choose, input)
  );
  const countLine = h("span.hint#upload-count");
  const list = h("div.upload-list#upload-list");
  const uploadAll = h("button.primary#upload-all", { type: "button", text: "Upload all", disabled: true });
  const clearDone = h("button.ghost#upload-clear", { type: "button", text: "Clear finished" });
  // The batch's result line takes the focus from Upload all while it runs
  // (the button is disabled meanwhile) and keeps it after, so the next key
  // acts on nothing behind the person's back.
  const result = h("div.msg#upload-result", { attrs: { role: "status", tabindex: "-1" } });
  const progressBox = h("div.upload-progress#upload-progress", { hidden: true, attrs: { "aria-live": "polite" } });
  // The steps of a refresh that failed, with a button to run it again.
  const refreshBox = h("div#upload-refresh-failure");
  const cfgMsg = h("div.msg#upload-config-msg");
  const layoutsSummary = h("span.hint");
  const layoutsBody = h("div.upload-layout-list");
  const layouts = h(
    "details.panel#upload-layouts",
    h("summary", h("span.section-label", { text: "Statement layouts this page reads" }), layoutsSummary),
    layoutsBody
  );

  root.append(
    h("div.page-head", h("h1", { text: "Upload statements" }), cfgMsg),
    drop,
    layouts,
    h("div.panel", h("div.panel-head", h("span.section-label", { text: "Files" }), countLine), list, h("div.form-actions", uploadAll, clearDone, result), refreshBox, progressBox)
  );

  function renderLayouts() {
    const lines = layoutLines(config);
    const institutions = new Set(lines.map((l) => l.institution));
    layoutsSummary.textContent = lines.length ? `${plural(institutions.size, "institution")}, ${plural(lines.length, "layout")}` : configError ? "none (see above)" : "none configured";
    clear(layoutsBody);
    const t = h("table.data.layouts");
    t.append(h("thead", h("tr", h("th", { text: "Institution" }), h("th", { text: "Account type" }), h("th", { text: "Columns of its CSV export" }))));
    const tb = h("tbody");
    for (const l of lines) tb.append(h("tr", h("td", { text: l.institution }), h("td", { text: l.type }), h("td", { text: l.columns.join(", ") })));
    t.append(tb);
    if (lines.length) layoutsBody.append(h("div.table-wrap", t));
    layoutsBody.append(
      h("div.hint", { text: "Each file is a CSV export (comma-separated text, UTF-8) whose first line names its columns. For a bank not listed, choose “Another institution…” on the file's card, type its name and choose the columns of its file." })
    );
  }

  input.addEventListener("change", () => {
    addFiles([...input.files]);
    input.value = "";
  });
  drop.addEventListener("dragover", (ev) => {
    ev.preventDefault();
    drop.classList.add("over");
  });
  drop.addEventListener("dragleave", () => drop.classList.remove("over"));
  drop.addEventListener("drop", (ev) => {
    ev.preventDefault();
    drop.classList.remove("over");
    addFiles([...(ev.dataTransfer ? ev.dataTransfer.files : [])]);
  });
  clearDone.addEventListener("click", () => {
    files = files.filter((f) => f.status === "pending" && !f.error);
    render();
  });

  async function loadConfig() {
    const heldLoaded = loadHeld();
    // Why no institution is listed: the configuration missing (`problem`)
    // or unreadable (the server's failure), or readable but naming none.
    const unusable = (why) =>
      `${why}. No institution is listed, and statements cannot be stored until the file can be read: it ships with Corvane Budgeting, and installing the program again puts it back.`;
    let kind = "warn";
    try {
      const r = await api.get("/api/statement-config");
      config = r.config && typeof r.config === "object" ? r.config : {};
      uploadLimit = Number(r.upload_limit_bytes) > 0 ? Number(r.upload_limit_bytes) : 0;
      if (r.problem) {
        configError = unusable(r.problem);
        kind = "error";
      } else {
        configError = Object.keys(config).length ? "" : "The statement configuration lists no institution: type each file's institution and choose its columns.";
      }
    } catch (e) {
      config = {};
      if (e.status === 0) {
        configError = `The statement configuration could not be read (${e.message}); type the institution and map the columns by hand.`;
      } else {
        configError = unusable(e.message);
        kind = "error";
      }
    }
    await heldLoaded;
    configLoaded = true;
    message(cfgMsg, configError, kind);
    renderLayouts();
  }

  // The held institutions of the profile shown; none when the list cannot
  // be read (the configured ones are still offered).
  async function loadHeld() {
    const asked = profileId();
    let list = [];
    try {
      const r = await api.get("/api/upload-transactions/institutions");
      list = Array.isArray(r.institutions) ? r.institutions.filter((x) => x && typeof x.name === "string") : [];
    } catch {
      list = [];
    }
    if (asked === profileId()) held = list;
  }

  // The institution a typed name is stored under: a configured or held name
  // equal to it but for case or spacing (the configured first, then the one
  // uploaded last), else the name as typed.
  function resolveName(typed) {
    const name = String(typed).trim();
    const configured = Object.keys(config);
    if (!name || configured.includes(name) || held.some((x) => x.name === name)) return typed;
    const key = institutionKey(name);
    const same = configured.find((n) => institutionKey(n) === key);
    if (same !== undefined) return same;
    const last = (x) => (x.account_types || []).reduce((m, a) => (a.uploaded_at && a.uploaded_at > m ? a.uploaded_at : m), "");
    const matches = held.filter((x) => institutionKey(x.name) === key);
    matches.sort((a, b) => (last(a) === last(b) ? (a.name < b.name ? -1 : 1) : last(a) > last(b) ? -1 : 1));
    if (matches.length) return matches[0].name;
    const short = configured.filter((n) => shortNameOf(name, n));
    return short.length === 1 ? short[0] : typed;
  }

  // The columns of the chosen institution's layout that the file lacks,
  // until the person takes the file's own columns for it.
  // (A header below a summary has its own message.)
  const layoutGap = (f) => (f.institution.trim() ? guessedColumns(f.guesses, f.institution.trim(), f.account_type).gap : null);
  const layoutQuestion = (f) => (f.layoutConfirmed || !f.institution.trim() || summaryAbove(f) ? null : layoutGap(f));

  async function addFiles(list) {
    if (!configLoaded) await loadConfig();
    for (const file of list) {
      let placed = null;
      const entry = { file, name: file.name, size: file.size, header: [], labels: [], preview: [], institution: "", account_type: "", typeFrom: "", typeReason: "", mapping: {}, status: "pending", error: "", detected: false, headerLine: 0, firstLine: 0, headerless: false, typed: false, typedName: "", head: "", complete: false, dateOrder: "", stored: null };
      try {
        // Larger than the server takes, or not text (a PDF, a workbook, NUL
        // bytes, not UTF-8): refused here, before anything is sent.
        const bytes = new Uint8Array(await file.slice(0, SNIFF_BYTES).arrayBuffer());
        const why = uploadLimit && file.size > uploadLimit ? tooLargeReason(file.size) : notTextReason(bytes, file.size <= SNIFF_BYTES);
        if (why) {
          entry.status = "refused";
          entry.error = `${file.name} cannot be uploaded: ${why}`;
        } else {
          const text = await file.slice(0, READ_LIMIT * 4).text();
          entry.head = text.slice(0, PREVIEW_CHARS);
          entry.complete = file.size <= READ_LIMIT * 4 && text.length <= PREVIEW_CHARS;
          placed = await placeHeader(entry);
          if (!entry.error && !entry.header.length) entry.error = `${file.name} cannot be uploaded: it holds no header line naming its columns.`;
        }
      } catch (e) {
        entry.error = `${file.name} could not be read: ${e.message}`;
      }
      files.push(entry);
      refreshStored(entry, placed);
    }
    render();
  }

  function tooLargeReason(size) {
    return `it is ${fileSize(size)}, more than the ${fileSize(uploadLimit)} one upload takes. Export the statement again in parts (a year or a few months each) and upload those.`;
  }

  // The file as the server reads and guesses it: its header (the line
  // holding a configured layout's columns or the most field names; a title
  // or summary may stand above it; none when the first line is a
  // transaction, its columns then going by place), and its institution,
  // account type and columns, with what each choice on the card guesses.
  // The answer, which holds the rows as read under that guess.
  async function placeHeader(entry) {
    const r = await api.post("/api/upload-transactions/preview", { head: entry.head, complete: entry.complete, file_name: entry.name });
    // Text the importer cannot read (columns between semicolons), said as what it is.
    if (r.file_problem) {
      entry.status = "refused";
      entry.error = `${entry.name} cannot be uploaded: ${r.file_problem}.`;
      return;
    }
    entry.header = (r.columns || []).map(String);
    entry.preview = (r.samples || []).map((row) => row.map(String));
    entry.headerless = !!r.headerless;
    const first = (k) => String((r.first_cells || [])[k] ?? "").trim();
    entry.labels = entry.headerless ? entry.header.map((c, k) => (first(k) ? `${c} \u2014 ${first(k)}` : c)) : [];
    entry.headerLine = Number(r.header_line) || 0;
    entry.firstLine = Number(r.first_line) || 0;
    entry.titleLines = (r.title_lines || []).map(String);
    entry.guesses = r.guesses || {};
    const g = r.guess || {};
    entry.institution = g.institution || "";
    // No account type when nothing in the file tells one: the card asks.
    entry.account_type = g.account_type || "";
    entry.typeFrom = g.account_type_from || "";
    entry.typeReason = (g.reasons || {}).account_type || "";
    entry.mapping = inFieldOrder(g.field_mapping);
    entry.detected = g.institution_from === "columns";
    return r;
  }

  // The fields the importer needs: the amount, or money out and money in
  // when either is chosen instead.
  const requiredFields = (f) => {
    const twoColumns = (f.mapping.debit_field || f.mapping.credit_field) && f.account_type !== "investment_account_balance_statement";
    return (REQUIRED[f.account_type] || []).flatMap((k) => (k === "amount_field" && twoColumns ? ["debit_field", "credit_field"] : [k]));
  };
  // Those that no column of the file is chosen for.
  const missingFields = (f) => requiredFields(f).filter((k) => !f.mapping[k]);
  // Whether the file's header is further down than its first line (a title
  // or summary above it), which the importer reads as the header.
  const summaryAbove = (f) => f.headerLine > f.firstLine;
  // A file the next "Upload" sends: readable, not sent yet (or changed since
  // it failed), with an institution and a column for every field the
  // importer needs.
  const isReady = (f) =>
    f.status === "pending" && !f.error && f.institution.trim() !== "" && f.account_type !== "" && !summaryAbove(f) && !layoutQuestion(f) && !missingFields(f).length;

  // Whether a preview answer to a question without columns read the rows
  // as `body` asks for them: under its guess, which is the institution,
  // account type and columns asked, with no date order or signs chosen.
  const readAsAsked = (r, body) => {
    const g = (r && r.guess) || {};
    return (
      (Array.isArray(r.rows) || typeof r.problem === "string") &&
      !body.date_order &&
      !body.sign_convention &&
      (g.institution || "") === body.institution_name &&
      (g.account_type || "") === body.account_type &&
      JSON.stringify(inFieldOrder(g.field_mapping)) === JSON.stringify(body.field_mapping)
    );
  };

  // The file's first rows as the import would store them, asked of the
  // server whenever the card's institution, account type, columns or date
  // order change; drawn into the card when the answer comes (only the
  // latest answer counts). `guessed`: the answer of a guess the card has
  // just taken, whose rows serve when they were read as the card reads
  // them, so that one choice asks the server once.
  function refreshStored(f, guessed) {
    if (f.error || f.status === "done" || !f.head) return;
    if (!f.account_type || !Object.keys(f.mapping).length || summaryAbove(f) || missingFields(f).length) {
      f.stored = null;
      drawStored(f);
      return;
    }
    const seq = (f.storedSeq = (f.storedSeq || 0) + 1);
    const body = { head: f.head, complete: f.complete, file_name: f.name, account_type: f.account_type, field_mapping: f.mapping, institution_name: f.institution.trim() };
    if (f.dateOrder) body.date_order = f.dateOrder;
    if (f.signConvention && f.account_type === "credit_card") body.sign_convention = f.signConvention;
    if (guessed && readAsAsked(guessed, body)) {
      f.stored = guessed;
      drawStored(f);
      return;
    }
    f.stored = { loading: true, previous: f.stored && !f.stored.loading ? f.stored : f.stored && f.stored.previous };
    drawStored(f);
    api
      .post("/api/upload-transactions/preview", body)
      .catch((e) => ({ problem: e.message, unanswered: true }))
      .then((r) => {
        if (seq !== f.storedSeq) return;
        f.stored = r;
        drawStored(f);
      });
  }
  const refreshStoredSoon = debounce(refreshStored, 300);

  // The account type a name typed for a file that tells none sets, with
  // what decided it and the columns it reads: the server's guess for the
  // file under that institution. A type chosen meanwhile stays, and only
  // the answer for the name still typed counts.
  function guessTypeFromName(f) {
    const asked = f.institution.trim();
    if (f.account_type || !asked || f.status !== "pending" || f.error || !f.head) return;
    const seq = (f.typeSeq = (f.typeSeq || 0) + 1);
    api
      .post("/api/upload-transactions/preview", { head: f.head, complete: f.complete, file_name: f.name, institution_name: asked })
      .then((r) => {
        const g = (r && r.guess) || {};
        if (seq !== f.typeSeq || f.account_type || f.institution.trim() !== asked || f.status !== "pending" || !g.account_type) return;
        f.account_type = String(g.account_type);
        f.typeFrom = g.account_type_from || "";
        f.typeReason = (g.reasons || {}).account_type || "";
        f.mapping = inFieldOrder(g.field_mapping);
        render();
        refreshStored(f, r);
      })
      // Unanswered, the card goes on asking for the type.
      .catch(() => {});
  }

  // A failed file is sent again only once something on its card changed.
  function edited(f) {
    if (f.status === "failed") {
      f.status = "pending";
      f.outcome = "";
    }
    f.notice = "";
  }

  // The file each drawn card shows.
  const fileOfCard = new WeakMap();

  function render() {
    // A control of a card that has the keyboard keeps it on that file's
    // new card (a choice made with the arrow keys, then the next one).
    const focused = list.contains(document.activeElement) ? document.activeElement : null;
    const focusedBox = focused && focused.closest(".upload-card");
    const keep = focusedBox && focused.getAttribute("aria-label") ? { file: fileOfCard.get(focusedBox), label: focused.getAttribute("aria-label") } : null;
    clear(list);
    const pending = files.filter(isReady);
    countLine.textContent = files.length ? plural(files.length, "file") : "";
    uploadAll.disabled = running || !pending.length;
    uploadAll.textContent = pending.length ? `Upload ${plural(pending.length, "file")}` : "Upload all";
    clearDone.hidden = !files.some((f) => f.status !== "pending" || f.error);
    if (!files.length) {
      list.append(h("div.empty-state", { text: "No files chosen yet." }));
      return;
    }
    files.forEach((f, i) => {
      const box = card(f, i);
      fileOfCard.set(box, f);
      list.append(box);
      if (keep && keep.file === f) {
        const again = [...box.querySelectorAll("[aria-label]")].find((el) => el.getAttribute("aria-label") === keep.label);
        if (again && !again.disabled) again.focus();
      }
    });
  }

  // Under the account type: what decided it, when it was preselected (the
  // file's columns or rows, the institution, the last upload), or, with no
  // type, the question and why it is asked; null once the person chose it.
  function accountTypeNote(f, i) {
    const id = `upload-type-note-${i}`;
    if (!f.account_type)
      return h("div.msg.warn.upload-type-question", { id, text: `${f.typeReason || `Choose the account type of ${f.name}`}.` });
    if (!f.typeReason || f.typeFrom === "chosen" || f.typeFrom === "none") return null;
    return h("div.hint.upload-type-reason", { id, text: accountTypeReason(f.account_type, f.typeReason) });
  }

  // The card's chip and the Upload button, after a change that keeps the
  // card as it is drawn (a name being typed).
  function refreshReadiness(f, i) {
    const pending = files.filter(isReady);
    uploadAll.disabled = running || !pending.length;
    uploadAll.textContent = pending.length ? `Upload ${plural(pending.length, "file")}` : "Upload all";
    const chip = list.querySelector(`.upload-card[data-index="${i}"] .upload-head .chip`);
    if (chip) chip.replaceWith(statusChip(f));
    const hint = list.querySelector(`.upload-card[data-index="${i}"] .upload-institution-hint`);
    if (hint) hint.hidden = f.institution.trim() !== "";
    const taken = list.querySelector(`.upload-card[data-index="${i}"] .upload-institution-taken`);
    if (taken) fillTaken(taken, f);
    const slot = list.querySelector(`.upload-card[data-index="${i}"] .upload-layout-slot`);
    if (slot) fillLayoutSlot(slot, f, i);
  }

  // Under a typed name: the institution it is stored under, when that is a
  // configured or held one written otherwise.
  function fillTaken(el, f) {
    const as = f.institution.trim();
    const shown = as && as !== String(f.typedName).trim();
    el.hidden = !shown;
    el.textContent = shown ? `Stored as “${as.replace(/_/g, " ")}”, ${Object.keys(config).includes(as) ? "the institution of that name" : "which this profile already holds"}.` : "";
  }

  // The question asked when the chosen institution's columns are not in the
  // file (or, once answered, a note of the answer).
  function fillLayoutSlot(slot, f, i) {
    slot.replaceChildren();
    const gap = layoutGap(f);
    slot.hidden = !gap;
    if (!gap) return;
    const inst = f.institution.trim().replace(/_/g, " ");
    const kind = `${inst} ${accountLabel(f.account_type).toLowerCase()} statements`;
    const lacks =
      gap.missing.length === gap.columns.length
        ? `has none of the columns of ${kind} (${listed(gap.columns)})`
        : `lacks ${listed(gap.missing)} (${gap.missing.length === 1 ? "a column" : "columns"} of ${kind}: ${listed(gap.columns)})`;
    if (f.layoutConfirmed) {
      slot.append(h("div.hint.upload-layout-note", { text: `Columns chosen by hand: ${f.name} ${lacks}.` }));
      return;
    }
    const use = h("button.small", {
      type: "button",
      text: "Use these columns",
      attrs: { "aria-label": `Use these columns for ${f.name}` },
      onclick: () => {
        edited(f);
        f.layoutConfirmed = true;
        render();
        const next = !uploadAll.disabled ? uploadAll : list.querySelector(`.upload-card[data-index="${i}"] select[data-field]`);
        if (next) next.focus();
      },
    });
    slot.append(
      h(
        "div.msg.warn.upload-layout-warning",
        h("span", { text: `${f.name} ${lacks}. If it is a ${inst} statement in another layout, check the columns below and choose “Use these columns”; otherwise choose the institution it comes from.` }),
        use
      )
    );
  }

  function card(f, i) {
    const remove = h("button.ghost.small", { type: "button", text: "Remove", disabled: running, attrs: { "aria-label": `Remove ${f.name}` }, onclick: () => {
      files.splice(i, 1);
      render();
      // The keyboard goes on at the card that took its place, else at the chooser.
      (list.querySelector(`.upload-card[data-index="${Math.min(i, files.length - 1)}"] .upload-head button`) || choose).focus();
    } });
    const head = h("div.upload-head", h("span.upload-name", { text: f.name }), h("span.hint.upload-size", { text: fileSize(f.size) }), h("span.grow"), statusChip(f), f.status === "done" || f.status === "lost" ? null : remove);
    const failed = f.error || f.status === "failed";
    const box = h("div.upload-card" + (failed ? ".error" : "") + (f.status === "done" ? ".done" : ""), { data: { index: i, status: f.error ? "refused" : f.status } }, head);
    if (f.error) {
      box.append(h("div.msg.error.upload-error", { text: f.error }));
      return box;
    }
    if (f.status === "done") {
      box.append(h("div.msg.ok.upload-outcome", { text: f.outcome || "Uploaded successfully" }));
      if (f.stages && f.stages.length) box.append(h("div.hint.upload-stages", { text: f.stages.join("; ") }));
      if (f.warnings && f.warnings.length) box.append(h("ul.msg.warn.upload-warnings", f.warnings.map((w) => h("li", { text: w }))));
      if (f.leftOut && f.leftOut.length) box.append(leftOutList(f));
      return box;
    }
    if (f.status === "lost") {
      box.append(h("div.msg.warn.upload-outcome", { text: f.outcome }));
      return box;
    }
    if (f.status === "failed") box.append(h("div.msg.error.upload-outcome", { text: `${f.name} was not uploaded: ${f.outcome}` }));
    if (f.notice) box.append(h("div.msg.warn.upload-notice", { text: f.notice }));
    // Institution and account type: a configured institution, one this
    // profile holds besides them (with the columns of its last upload), or a
    // name typed for another.
    const institutions = Object.keys(config);
    const heldOnly = held.map((x) => x.name).filter((n) => !institutions.includes(n));
    let instControl;
    let typedControl = null;
    let takenHint = null;
    if (institutions.length || heldOnly.length) {
      instControl = h("select.upload-institution", { attrs: { "aria-label": `Institution of ${f.name}` } });
      const group = (label) => (heldOnly.length ? label : undefined);
      const opts = [
        ...institutions.map((n) => ({ value: n, label: n.replace(/_/g, " "), group: group("Configured") })),
        ...heldOnly.map((n) => ({ value: n, label: n, group: "In this profile" })),
      ];
      if (!f.institution && !f.typed) opts.unshift(["", "— choose —"]);
      opts.push([TYPED, "Another institution…"]);
      fillSelect(instControl, opts, f.typed ? TYPED : f.institution);
      instControl.addEventListener("change", () => {
        edited(f);
        f.typed = instControl.value === TYPED;
        f.layoutConfirmed = false;
        if (f.typed) {
          // The columns stay as chosen: they are mapped by hand from here.
          f.institution = resolveName(f.typedName || "");
        } else {
          f.institution = instControl.value;
          const t = guessedType(f.guesses, f.institution, f.account_type);
          f.account_type = t.type;
          f.typeFrom = t.from;
          f.typeReason = t.reason;
          f.mapping = guessedColumns(f.guesses, f.institution, f.account_type).mapping;
        }
        render();
        refreshStored(f);
        if (f.typed) list.querySelector(`.upload-card[data-index="${i}"] .upload-institution-name`).focus();
      });
    }
    if (!instControl || f.typed) {
      typedControl = h("input.upload-institution-name", { type: "text", value: f.typedName, placeholder: "e.g. Riverside Credit Union", attrs: { "aria-label": `Institution name of ${f.name}` } });
      if (!instControl) typedControl.classList.add("upload-institution");
      typedControl.addEventListener("input", () => {
        edited(f);
        f.typedName = typedControl.value;
        f.institution = resolveName(typedControl.value);
        refreshReadiness(f, i);
        // The institution decides the signs of a card file and the order of
        // dates it was last read in. A file of no account type has no rows
        // read: the type the name sets, once it is left, reads them.
        if (f.account_type) refreshStoredSoon(f);
      });
      // A name typed tells the type it sets once the name is left (not
      // while it is typed), when nothing told a type before: an offered
      // institution's, as choosing it from the list does, or any other's
      // the server guesses from it (a card issuer: "Discover").
      typedControl.addEventListener("change", () => guessTypeFromName(f));
      takenHint = h("div.hint.upload-institution-taken");
      fillTaken(takenHint, f);
      if (!instControl) instControl = typedControl;
    }
    const typeControl = h("select.upload-type", { attrs: { "aria-label": `Account type of ${f.name}` } });
    // No type yet: the choice shows none, and the question says why.
    const typeOptions = ACCOUNT_TYPES.map((t) => [t, accountLabel(t)]);
    if (!f.account_type) typeOptions.unshift(["", CHOOSE_ACCOUNT_TYPE]);
    fillSelect(typeControl, typeOptions, f.account_type);
    const typeNote = accountTypeNote(f, i);
    if (typeNote) typeControl.setAttribute("aria-describedby", typeNote.id);
    if (!f.account_type) typeControl.setAttribute("aria-invalid", "true");
    typeControl.addEventListener("change", () => {
      edited(f);
      f.account_type = typeControl.value;
      f.typeFrom = "chosen";
      f.typeReason = "";
      f.layoutConfirmed = false;
      f.mapping = guessedColumns(f.guesses, f.institution.trim(), f.account_type).mapping;
      render();
      refreshStored(f);
    });
    box.append(
      h("div.form-grid.upload-meta", h("label.field", h("span", { text: "Institution" }), instControl), typedControl && typedControl !== instControl ? h("label.field", h("span", { text: "Institution name" }), typedControl) : null, h("label.field", h("span", { text: "Account type" }), typeControl), f.detected && !f.typed ? h("div.field", h("span", { text: "Detected" }), h("div.hint", { text: "from the file's columns" })) : null)
    );
    if (takenHint) box.append(takenHint);
    // What decided the account type, or the question when nothing did.
    if (typeNote) box.append(typeNote);
    // A header below a title or summary: the card says what to do, and
    // shows no columns, which would be the summary's cells. It names an
    // institution only when the header is that institution's.
    if (summaryAbove(f) && f.headerless) {
      const titles = f.titleLines.map((t) => `“${t}”`).join(", ");
      box.append(h("div.msg.warn.upload-hint", { text: `The transactions of ${f.name} begin on line ${f.headerLine}, below ${f.titleLines.length === 1 ? "a title line" : `${f.titleLines.length} title lines`} (${titles}), and have no header line: remove the lines above line ${f.headerLine} (the title), save the file and choose it again. Its columns are then offered by their place (Column 1 is the first).` }));
      return box;
    }
    if (summaryAbove(f)) {
      const whose = f.detected ? `The columns of ${f.institution.replace(/_/g, " ")} ${accountLabel(f.account_type).toLowerCase()} statements are` : "The header naming the columns is";
      box.append(h("div.msg.warn.upload-hint", { text: `${whose} on line ${f.headerLine} of ${f.name}, not on its first line, which is read as the header: remove the lines above line ${f.headerLine} (a ${f.detected ? "summary" : "title or summary"} above the header), save the file and choose it again.` }));
      return box;
    }
    if (f.headerless)
      box.append(h("div.msg.info.upload-headerless", { text: `This file has no header line: its first line is a transaction, so its columns are offered by their place (Column 1 is the first), and every line is uploaded as a row.` }));
    // Mapping: the fields the account type reads (any other already mapped).
    const required = new Set(requiredFields(f));
    const grid = h("div.form-grid.mapping");
    const columnLabel = (c, k) => (f.headerless ? f.labels[k] || c : c);
    // The fields the account type reads (the server's list), and any other mapped.
    const reads = ((f.guesses && f.guesses.reads) || {})[f.account_type] || [];
    for (const fd of FIELDS.filter((x) => reads.includes(x.key) || f.mapping[x.key])) {
      const sel = h("select", { data: { field: fd.key }, attrs: { "aria-label": `${fd.label} column of ${f.name}` } });
      fillSelect(sel, [["", "— none —"], ...f.header.map((c, k) => [c, columnLabel(c, k)])], f.mapping[fd.key] || "");
      sel.addEventListener("change", () => {
        edited(f);
        if (sel.value) f.mapping[fd.key] = sel.value;
        else delete f.mapping[fd.key];
        render();
        refreshStored(f);
      });
      grid.append(h("label.field", h("span", { text: fd.label + (required.has(fd.key) ? " *" : "") }), sel));
    }
    const missing = missingFields(f);
    const layoutSlot = h("div.upload-layout-slot");
    fillLayoutSlot(layoutSlot, f, i);
    box.append(layoutSlot);
    if (!f.institution.trim())
      box.append(h("div.msg.warn.upload-hint.upload-institution-hint", { text: f.typed || !institutions.length ? `Type the institution's name: each institution's rows are kept as an account of their own.` : `Which bank is this file from? Choose it, or choose “Another institution…” and type its name: the columns of ${f.name} tell no institution this page reads apart (listed above).` }));
    // The columns a type reads are offered once it is chosen.
    if (f.account_type) box.append(h("div.section-label.sub", { text: "Columns" }), grid);
    if (missing.length) {
      // The amount, or money out and money in in its place, where the account type reads them.
      const pair = missing.includes("amount_field") && reads.includes("debit_field") && reads.includes("credit_field");
      const names = missing.map((k) => (k === "amount_field" && pair ? `${fieldOf(k).label} (or Money out and Money in)` : fieldOf(k).label));
      box.append(h("div.msg.warn.upload-missing", { text: `Choose the column of ${names.join(", ")} before uploading: the importer needs ${missing.length === 1 ? "it" : "them"}.` }));
    }
    // Preview
    if (f.preview.length) {
      const mapped = new Map(Object.entries(f.mapping).map(([k, c]) => [c, fieldOf(k).label]));
      const t = h("table.data.preview");
      t.append(h("thead", h("tr", f.header.map((c, k) => h("th" + (mapped.has(c) ? ".mapped" : ""), h("div", { text: columnLabel(c, k) }), mapped.has(c) ? h("div.map-tag", { text: mapped.get(c) }) : null)))));
      const tb = h("tbody");
      for (const r of f.preview.slice(0, 5)) tb.append(h("tr", f.header.map((_, k) => h("td" + (mapped.has(f.header[k]) ? ".mapped" : ""), { text: r[k] === undefined ? "" : r[k] }))));
      t.append(tb);
      box.append(h("div.section-label.sub", { text: "First rows" }), h("div.table-wrap.preview-wrap", t));
    }
    // The first rows as they will be stored, drawn when the server's answer comes.
    f.storedSlot = h("div.upload-stored", { attrs: { "aria-live": "polite" } });
    fillStored(f.storedSlot, f);
    box.append(f.storedSlot);
    return box;
  }

  function drawStored(f) {
    if (!f.storedSlot || !f.storedSlot.isConnected) return;
    // The date order's picker keeps the keyboard when it is drawn anew.
    const focused = f.storedSlot.contains(document.activeElement) ? document.activeElement.dataset.role : null;
    fillStored(f.storedSlot, f);
    if (focused) {
      const again = f.storedSlot.querySelector(`[data-role="${focused}"]`);
      if (again) again.focus();
    }
  }

  // The rows as the import would store them: date as read, signed amount,
  // description; the lines it would leave out; the order its dates are read
  // in (with the choice, when they read both ways); a note when the layout
  // turns the signs of a file whose amounts look signed already.
  function fillStored(slot, f) {
    slot.replaceChildren();
    const st = f.stored && f.stored.loading ? f.stored.previous : f.stored;
    slot.hidden = !f.stored;
    if (!f.stored) return;
    slot.append(h("div.section-label.sub", { text: "As it will be stored" }));
    if (!st) {
      slot.append(h("div.hint", { text: "Reading the first rows…" }));
      return;
    }
    if (st.problem) {
      slot.append(h("div.msg.warn.upload-stored-problem", { text: st.unanswered ? `The rows as they will be stored could not be read: ${st.problem}` : `These columns would not be uploaded: ${st.problem}` }));
      return;
    }
    if (st.sign_note) slot.append(h("div.msg.warn.upload-sign-note", { text: st.sign_note }));
    if (st.card_note) slot.append(h("div.msg.warn.upload-card-note", { text: st.card_note }));
    // One side of money written in two columns chosen as the amount.
    if (st.amount_note) slot.append(h("div.msg.warn.upload-amount-note", { text: `${st.amount_note}.` }));
    // A card file: which way its charges were read as written, why, and the
    // choice to read it the other way.
    if (f.account_type === "credit_card" && !f.mapping.debit_field && !f.mapping.credit_field) {
      const convention = st.sign_convention || (st.inverted ? "charges_positive" : "charges_negative");
      const line = h("div.upload-signs");
      const pick = h("select.upload-sign-convention", { data: { role: "sign-convention" }, attrs: { "aria-label": `Signs of ${f.name}` } });
      fillSelect(pick, [["charges_negative", "Charges are written negative in this file"], ["charges_positive", "Charges are written positive in this file"]], convention);
      pick.addEventListener("change", () => {
        edited(f);
        f.signConvention = pick.value;
        refreshStored(f);
      });
      const why = st.sign_convention_from ? ` \u2014 ${st.sign_convention_from}` : "";
      const read = convention === "charges_positive" ? "Charges are read as written positive, and every sign is turned" : "Charges are read as written negative, as stored";
      line.append(pick, h("span.hint.upload-sign-reason", { text: `${read}${why}.` }));
      slot.append(line);
    }
    if (st.date_order) {
      const order = (o) => (o === "day_first" ? "day first (DD/MM/YYYY)" : "month first (MM/DD/YYYY)");
      const line = h("div.upload-dates");
      if (st.date_order_from === "cells") {
        line.append(h("span.hint", { text: `Dates are read ${order(st.date_order)}, ${st.date_reason}.` }));
      } else {
        const pick = h("select.upload-date-order", { data: { role: "date-order" }, attrs: { "aria-label": `Date order of ${f.name}` } });
        fillSelect(pick, [["month_first", "Dates are month first (MM/DD/YYYY)"], ["day_first", "Dates are day first (DD/MM/YYYY)"]], st.date_order);
        pick.addEventListener("change", () => {
          edited(f);
          f.dateOrder = pick.value;
          refreshStored(f);
        });
        line.append(pick, h("span.hint", { text: `Every date of the file reads both ways: read ${order(st.date_order)}, ${st.date_reason}.` }));
      }
      slot.append(line);
    }
    const t = h("table.data.stored");
    t.append(h("thead", h("tr", ["Line", "Date", "Amount", "Description"].map((c) => h("th", { text: c })))));
    const signed = (n) => (n < 0 ? "\u2212" : n > 0 ? "+" : "") + number(Math.abs(n), 2);
    t.append(h("tbody", (st.rows || []).map((r) => h("tr", h("td", { text: String(r.line) }), h("td", { text: r.date }), h("td.num", { text: signed(Number(r.amount)) }), h("td", { text: r.description ?? "" })))));
    slot.append(h("div.table-wrap", t));
    if (st.left_out && st.left_out.length) {
      const more = (Number(st.left_out_count) || 0) - st.left_out.length;
      slot.append(h("ul.hint.upload-stored-left-out", { attrs: { "aria-label": `Lines of ${f.name} not stored` } }, [...st.left_out.map((l) => h("li", { text: `${l} (not stored)` })), more > 0 ? h("li", { text: `and ${plural(more, "more line")} of the first ones` }) : null]));
    }
  }

  // The lines of an uploaded file that were not stored, each with why: a
  // total, a repeated header, a footer, a row whose amount cannot be read.
  function leftOutList(f) {
    const more = f.skipped - f.leftOut.length;
    const title = `${plural(f.skipped, "line")} of ${f.name} ${f.skipped === 1 ? "was" : "were"} not stored: no date or amount to read`;
    return h(
      "div.msg.warn.upload-left-out",
      h("div.upload-left-out-title", { text: title }),
      h("ul", { attrs: { "aria-label": title } }, [...f.leftOut.map((l) => h("li", { text: l })), more > 0 ? h("li", { text: `and ${plural(more, "more line")}` }) : null])
    );
  }

  // ---- the server's progress of the running request ----
  function drawProgress(title, p, waiting) {
    const { now, done } = progressLines(p, waiting);
    const st = p && p.stage;
    const [value, max] = !st ? [0, 0] : st.rows_total > 0 ? [st.rows_written, st.rows_total] : [st.bytes_read || 0, st.bytes_total || 0];
    const bar = max > 0 ? h("progress#upload-progress-bar", { max: String(max), value: String(value || 0) }) : null;
    const parts = [h("div.section-label", { text: title }), ...now.map((t) => h("div.progress-now", { text: t })), bar, done.length ? h("ul.progress-done", done.map((t) => h("li", { text: t }))) : null];
    progressBox.replaceChildren(...parts.filter(Boolean));
    progressBox.hidden = false;
  }

  // Asks for the progress of request `id` until stop(), which draws its
  // final stages once more and hands back the last answer.
  function watchProgress(id, title, waiting) {
    let on = true;
    let wake = null;
    drawProgress(title, null, waiting);
    const ask = () => api.get("/api/upload-transactions/progress", { upload_id: id }).catch(() => null);
    const loop = (async () => {
      while (on) {
        const p = await ask();
        if (on && p) drawProgress(title, p, waiting);
        await new Promise((r) => {
          wake = r;
          setTimeout(r, PROGRESS_EVERY_MS);
        });
      }
    })();
    return async () => {
      on = false;
      if (wake) wake();
      await loop;
      const p = await ask();
      if (p && p.found) drawProgress(title, p, waiting);
      return p;
    };
  }

  function statusChip(f) {
    if (f.status === "refused") return h("span.chip.error", { text: "refused" });
    if (f.error) return h("span.chip.error", { text: "cannot read" });
    if (f.status === "done") return h("span.chip.ok", { text: (f.warnings && f.warnings.length) || (f.leftOut && f.leftOut.length) ? "uploaded, see notes" : "uploaded" });
    if (f.status === "uploading") return h("span.chip.busy", { text: "uploading…" });
    if (f.status === "failed") return h("span.chip.error", { text: "failed" });
    if (f.status === "lost") return h("span.chip.warn", { text: "no answer" });
    if (!f.institution.trim()) return h("span.chip", { text: "needs an institution" });
    if (!f.account_type) return h("span.chip.warn", { text: "needs an account type" });
    if (layoutQuestion(f)) return h("span.chip.warn", { text: "check its columns" });
    if (!isReady(f)) return h("span.chip.warn", { text: "needs its columns" });
    return h("span.chip", { text: "ready" });
  }

  // When the held institutions say the profile's statements of a file's
  // institution and account type were last stored (null: never; undefined:
  // the list could not be read).
  function lastStored(list, f) {
    if (!list) return undefined;
    const key = institutionKey(f.institution.trim());
    const entry = list.find((x) => institutionKey(x.name) === key);
    const type = entry && (entry.account_types || []).find((a) => a.account_type === f.account_type);
    return (type && type.uploaded_at) || null;
  }
  const heldList = (pid) =>
    api.get("/api/upload-transactions/institutions", { profile_id: pid }).then((r) => (Array.isArray(r.institutions) ? r.institutions : []));

  // The profile's held institutions once the server answers again
  // (undefined when it answers, but not this list).
  async function untilAnswering(pid) {
    for (;;) {
      await new Promise((r) => setTimeout(r, RECHECK_EVERY_MS));
      try {
        return await heldList(pid);
      } catch (e) {
        if (e.status !== 0) return undefined;
      }
    }
  }

  // One refresh for what a batch stored; false when it failed (said in the
  // result line). A refresh whose answer a stopped server lost runs again
  // once the server answers: the rows are stored either way.
  async function finalize(balance, pid) {
    message(result, "Rebuilding balances, transfers and the forecast…", "info");
    const finalizeId = newUploadId();
    const stopWatching = watchProgress(finalizeId, "Rebuilding balances, transfers and the forecast", "Starting…");
    let done = true;
    let lost = false;
    try {
      await api.post("/api/upload-transactions/finalize", { include_balance_steps: balance }, { query: { upload_id: finalizeId, profile_id: pid } });
    } catch (e) {
      done = false;
      lost = e.status === 0;
      if (!lost) showRefreshFailure(e, balance, pid);
    }
    await stopWatching();
    if (done) {
      clear(refreshBox);
      checkDerived();
    }
    if (!lost) return done;
    progressBox.hidden = true;
    message(result, "The files are stored, but the server stopped before it rebuilt balances, transfers and the forecast. Once it runs again, this page rebuilds them.", "warn");
    await untilAnswering(pid);
    return finalize(balance, pid);
  }

  // The rows are stored, but the steps after them did not all finish: the
  // answer's message, the failed steps, and a button that runs them again.
  function showRefreshFailure(e, balance, pid) {
    message(result, e.message, "error");
    clear(refreshBox);
    refreshBox.append(
      refreshFailureView(e.body, async () => {
        const ok = await finalize(balance, pid);
        if (ok) {
          message(result, "The balances, transfers and the forecast are up to date.", "ok");
          storedChanged();
        }
        return ok;
      })
    );
    checkDerived();
  }

  function storedChanged() {
    emit("ledger");
    emit("forecast");
    emit("grid");
    emit("edited");
  }

  // The server stopped before it answered the upload of `f` (its rows may
  // be stored: it finishes an import before it exits). Once it answers
  // again, the card says what is stored, and the batch's refresh runs for
  // what it stored.
  async function afterLostAnswer(f, pid, before, batchStored, balance) {
    const now = lastStored(await untilAnswering(pid), f);
    let rows = null;
    try {
      const page = await api.get("/api/data/transactions", { profile_id: pid, limit: 1 });
      rows = Number(page.transactions && page.transactions.total_rows);
    } catch (e) {
      rows = null;
    }
    const holds = Number.isFinite(rows) ? ` The profile now holds ${plural(rows, "transaction row")}.` : "";
    const stored = now !== undefined && now !== null && now !== before;
    if (stored) {
      f.status = "done";
      f.outcome = `${f.name} was stored before the server stopped.${holds}`;
      f.warnings = [];
      f.leftOut = [];
      f.skipped = 0;
    } else if (now === undefined) {
      f.status = "pending";
      f.notice = `The server answers again, but whether ${f.name} was stored cannot be read.${holds} Look for its rows on the Ledger before uploading it again.`;
    } else {
      f.status = "pending";
      f.notice = `${f.name} was not stored: the server stopped before it stored its rows. Upload it again.`;
    }
    progressBox.hidden = true;
    render();
    if (stored || batchStored) {
      running = true;
      render();
      const refreshed = await finalize(balance || (stored && f.account_type === "investment_account_balance_statement"), pid);
      await loadHeld();
      running = false;
      render();
      if (refreshed) message(result, stored ? `${f.name} was stored before the server stopped.${holds}` : `The server answers again; ${f.name} was not stored.`, stored ? "ok" : "warn");
      storedChanged();
    } else {
      message(result, `The server answers again; ${f.name} was not stored.`, "warn");
    }
  }

  uploadAll.addEventListener("click", async () => {
    const batch = files.filter(isReady);
    if (!batch.length || running) return;
    running = true;
    message(result, `Uploading ${plural(batch.length, "file")}…`, "info");
    const focusResult = () => {
      const at = document.activeElement;
      if (!at || at === document.body || at === uploadAll || at === result) result.focus();
    };
    focusResult();
    const pid = profileId();
    let ok = 0;
    let failed = 0;
    let balance = false;
    let added = 0;
    let lost = null;
    for (const [n, f] of batch.entries()) {
      f.status = "uploading";
      f.notice = "";
      render();
      message(result, `Uploading ${n + 1} of ${batch.length}: ${f.name}`, "info");
      const form = new FormData();
      form.append("institution_name", f.institution.trim());
      form.append("account_type", f.account_type);
      form.append("field_mapping", JSON.stringify(f.mapping));
      form.append("postprocess", "0");
      if (f.dateOrder) form.append("date_order", f.dateOrder);
      if (f.signConvention && f.account_type === "credit_card") form.append("sign_convention", f.signConvention);
      form.append("file", f.file, f.name);
      const uploadId = newUploadId();
      // When the file's institution was last stored, to tell afterwards
      // whether an upload whose answer is lost was stored.
      const before = await heldList(pid).then((list) => lastStored(list, f), () => undefined);
      const stopWatching = watchProgress(uploadId, `Importing ${f.name}`);
      let sent = true;
      try {
        const r = await api.upload("/api/upload-transactions", form, { upload_id: uploadId, profile_id: pid });
        f.status = "done";
        f.outcome = r.message || `Uploaded ${plural(r.count || 0, "new record")}`;
        f.warnings = Array.isArray(r.warnings) ? r.warnings.map(String) : [];
        f.leftOut = Array.isArray(r.left_out) ? r.left_out.map(String) : [];
        f.skipped = Math.max(Number(r.skipped_rows) || 0, f.leftOut.length);
        added += Number(r.count) || 0;
        ok++;
        if (f.account_type === "investment_account_balance_statement") balance = true;
      } catch (e) {
        sent = false;
        if (e.status === 0) {
          // No answer: the server may have stopped after it stored the rows.
          f.status = "lost";
          f.outcome = "The server stopped before it answered; the rows may be stored. This page says what is stored once the server answers again.";
          lost = { f, before, rest: batch.length - n - 1 };
        } else {
          // Kept on its card with what was wrong; not sent again until its
          // card is changed or it is removed.
          f.status = "failed";
          f.outcome = e.message;
          failed++;
        }
      }
      const last = await stopWatching();
      // What each stage took, kept with the file; a file not stored leaves
      // no progress on screen (no "Sending the file…" after a refusal).
      f.stages = sent && last && last.found ? progressLines(last).done : [];
      if (!sent) progressBox.hidden = true;
      render();
      if (lost) break;
    }
    if (lost) {
      for (const f of batch) if (f.status === "uploading") f.status = "pending";
      running = false;
      render();
      const rest = lost.rest ? ` ${plural(lost.rest, "other file")} ${lost.rest === 1 ? "was" : "were"} not sent.` : "";
      message(result, `The server stopped before it answered the upload of ${lost.f.name}.${rest} Once it runs again, this page says what was stored.`, "warn");
      focusResult();
      afterLostAnswer(lost.f, pid, lost.before, ok > 0, balance);
      return;
    }
    if (ok) await finalize(balance, pid);
    // What was just stored is offered to the next files.
    if (ok) await loadHeld();
    running = false;
    render();
    const text = `Done: ${number(ok)} uploaded${failed ? `, ${number(failed)} failed` : ""}${ok ? ` · ${plural(added, "new record")}` : ""}`;
    if (!result.classList.contains("error")) message(result, text, failed ? "warn" : "ok");
    focusResult();
    if (ok) storedChanged();
  });

  on("profile", () => {
    files = files.filter((f) => f.status === "pending" && !f.error);
    message(result, "");
    progressBox.hidden = true;
    render();
    if (configLoaded) loadHeld().then(render);
    // Another profile holds other institutions, whose last files' dates
    // may have been read in another order.
    files.forEach(refreshStored);
  });

  render();
  return {
    show() {
      if (!configLoaded)
        loadConfig().then(() => {
          render();
          root.dataset.ready = "true";
        });
    },
  };
}
