// The upload page: statement CSV files, each with its institution, account
// type and column mapping guessed from the statement-parser configuration
// (then adjustable), a preview of its first rows, and one batch upload that
// defers the refresh and finalizes once.

import { api, act } from "./api.js";
import { h, clear, fillSelect, message } from "./dom.js";
import { on, emit } from "./store.js";
import { plural, accountLabel, number } from "./format.js";

export const ACCOUNT_TYPES = ["checking_account", "credit_card", "investment_account", "investment_account_balance_statement"];

const FIELDS = [
  { key: "date_field", label: "Date", keywords: ["posting date", "post date", "transaction date", "date"] },
  { key: "amount_field", label: "Amount", keywords: ["amount", "value", "total"] },
  { key: "description_field", label: "Description", keywords: ["description", "memo", "payee", "name"] },
  { key: "balance_field", label: "Balance", keywords: ["balance"] },
  { key: "credit_debit_field", label: "Credit / debit", keywords: ["details", "credit/debit", "transaction type", "type"] },
  { key: "category_field", label: "Category", keywords: ["category"] },
  { key: "action_field", label: "Action", keywords: ["action", "type"] },
];

const REQUIRED = {
  checking_account: ["date_field", "amount_field", "description_field"],
  credit_card: ["date_field", "amount_field", "description_field"],
  investment_account: ["date_field", "amount_field", "description_field"],
  investment_account_balance_statement: ["date_field", "amount_field"],
};

const READ_LIMIT = 262144;
const PROGRESS_EVERY_MS = 400;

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
    if (st.rows_read !== undefined) {
      const pct = st.bytes_total > 0 ? ` (${Math.min(100, Math.floor((100 * st.bytes_read) / st.bytes_total))} %)` : "";
      text += ` — ${plural(st.rows_read, "row")} read${pct}`;
    }
    now.push(`${text} · ${seconds(st.seconds)}`);
  }
  const done = ((p && p.done) || []).map((d) => `${d.label}${d.rows !== undefined ? ` — ${plural(d.rows, "row")}` : ""} · ${seconds(d.seconds)}`);
  return { now, done };
}

// Comma-separated, double-quoted fields; at most `maxRows` rows.
export function parseCsv(text, maxRows = 6) {
  const rows = [];
  let row = [];
  let field = "";
  let quoted = false;
  let i = 0;
  if (text.charCodeAt(0) === 0xfeff) i = 1;
  for (; i < text.length; i++) {
    const ch = text[i];
    if (quoted) {
      if (ch === '"') {
        if (text[i + 1] === '"') {
          field += '"';
          i++;
        } else quoted = false;
      } else field += ch;
    } else if (ch === '"') quoted = true;
    else if (ch === ",") {
      row.push(field);
      field = "";
    } else if (ch === "\n" || ch === "\r") {
      if (ch === "\r" && text[i + 1] === "\n") i++;
      row.push(field);
      field = "";
      if (row.length > 1 || row[0] !== "") rows.push(row);
      row = [];
      if (rows.length >= maxRows) return rows;
    } else field += ch;
  }
  if (field !== "" || row.length) {
    row.push(field);
    rows.push(row);
  }
  return rows.slice(0, maxRows);
}

export function detectInstitution(config, header) {
  const names = new Set(header.map((x) => x.toLowerCase()));
  let best = null;
  let bestHits = 0;
  for (const [inst, types] of Object.entries(config || {})) {
    for (const [type, record] of Object.entries(types || {})) {
      const fields = (record && record.fields) || {};
      const values = Object.values(fields).filter((v) => v !== null && v !== undefined && String(v) !== "");
      if (!values.length) continue;
      const hits = values.filter((v) => names.has(String(v).toLowerCase())).length;
      if (hits > bestHits) {
        best = [inst, type];
        bestHits = hits;
      }
    }
  }
  return best;
}

export function defaultMapping(config, institution, accountType, header) {
  const configured = (((config || {})[institution] || {})[accountType] || {}).fields || {};
  const byLower = new Map();
  for (const name of header) byLower.set(name.toLowerCase(), name);
  const mapping = {};
  for (const f of FIELDS) {
    const want = configured[f.key];
    if (want) {
      if (header.includes(want)) {
        mapping[f.key] = want;
        continue;
      }
      const ci = byLower.get(String(want).toLowerCase());
      if (ci !== undefined) {
        mapping[f.key] = ci;
        continue;
      }
    }
    for (const kw of f.keywords) {
      const exact = byLower.get(kw);
      if (exact !== undefined) {
        mapping[f.key] = exact;
        break;
      }
      const contains = header.find((name) => name.toLowerCase().includes(kw));
      if (contains !== undefined) {
        mapping[f.key] = contains;
        break;
      }
    }
  }
  return mapping;
}

export function mountUpload(root) {
  let config = {};
  let configError = "";
  let files = [];
  let running = false;
  let configLoaded = false;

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
  const result = h("div.msg#upload-result", { attrs: { role: "status" } });
  const progressBox = h("div.upload-progress#upload-progress", { hidden: true, attrs: { "aria-live": "polite" } });
  const cfgMsg = h("div.msg#upload-config-msg");

  root.append(
    h("div.page-head", h("h1", { text: "Upload statements" }), cfgMsg),
    drop,
    h("div.panel", h("div.panel-head", h("span.section-label", { text: "Files" }), countLine), list, h("div.form-actions", uploadAll, clearDone, result), progressBox)
  );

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
    files = files.filter((f) => f.status === "pending");
    render();
  });

  async function loadConfig() {
    try {
      const r = await api.get("/api/statement-config");
      config = r.config && typeof r.config === "object" ? r.config : {};
      configError = "";
    } catch (e) {
      config = {};
      configError = `The statement configuration could not be read (${e.message}); type the institution and map the columns by hand.`;
    }
    configLoaded = true;
    message(cfgMsg, configError, "warn");
  }

  async function addFiles(list) {
    if (!configLoaded) await loadConfig();
    for (const file of list) {
      const entry = { file, name: file.name, size: file.size, header: [], preview: [], institution: "", account_type: "checking_account", mapping: {}, status: "pending", error: "", detected: false };
      try {
        const text = await file.slice(0, READ_LIMIT * 4).text();
        const rows = parseCsv(text.slice(0, READ_LIMIT), 6);
        entry.header = (rows[0] || []).map((x) => x.trim());
        entry.preview = rows.slice(1);
        if (!entry.header.length) entry.error = "Could not read file: it holds no header row.";
      } catch (e) {
        entry.error = `Could not read file: ${e.message}`;
      }
      if (!entry.error && Object.keys(config).length) {
        const guess = detectInstitution(config, entry.header);
        if (guess) {
          [entry.institution, entry.account_type] = guess;
          entry.detected = true;
        } else entry.institution = Object.keys(config)[0];
        entry.mapping = defaultMapping(config, entry.institution, entry.account_type, entry.header);
      } else if (!entry.error) {
        entry.mapping = defaultMapping({}, "", entry.account_type, entry.header);
      }
      files.push(entry);
    }
    render();
  }

  function render() {
    clear(list);
    const pending = files.filter((f) => f.status === "pending" && !f.error);
    countLine.textContent = files.length ? plural(files.length, "file") : "";
    uploadAll.disabled = running || !pending.length;
    uploadAll.textContent = pending.length ? `Upload ${plural(pending.length, "file")}` : "Upload all";
    clearDone.hidden = !files.some((f) => f.status !== "pending" || f.error);
    if (!files.length) {
      list.append(h("div.empty-state", { text: "No files chosen yet." }));
      return;
    }
    files.forEach((f, i) => list.append(card(f, i)));
  }

  function card(f, i) {
    const remove = h("button.ghost.small", { type: "button", text: "Remove", disabled: running, onclick: () => {
      files.splice(i, 1);
      render();
    } });
    const head = h("div.upload-head", h("span.upload-name", { text: f.name }), h("span.hint", { text: `${number(Math.max(1, Math.round(f.size / 1024)))} KB` }), h("span.grow"), statusChip(f), f.status === "done" ? null : remove);
    const box = h("div.upload-card" + (f.error ? ".error" : "") + (f.status === "done" ? ".done" : ""), { data: { index: i, status: f.status } }, head);
    if (f.error) {
      box.append(h("div.msg.error.upload-error", { text: f.error }));
      return box;
    }
    if (f.status === "done") {
      box.append(h("div.msg.ok.upload-outcome", { text: f.outcome || "Uploaded successfully" }));
      if (f.stages && f.stages.length) box.append(h("div.hint.upload-stages", { text: f.stages.join("; ") }));
      return box;
    }
    // Institution and account type
    const institutions = Object.keys(config);
    let instControl;
    if (institutions.length) {
      instControl = h("select.upload-institution", { attrs: { "aria-label": "Institution" } });
      const opts = institutions.map((n) => [n, n.replace(/_/g, " ")]);
      if (f.institution && !institutions.includes(f.institution)) opts.push([f.institution, f.institution]);
      fillSelect(instControl, opts, f.institution);
      instControl.addEventListener("change", () => {
        f.institution = instControl.value;
        f.mapping = defaultMapping(config, f.institution, f.account_type, f.header);
        render();
      });
    } else {
      instControl = h("input.upload-institution", { type: "text", value: f.institution, placeholder: "Institution name", attrs: { "aria-label": "Institution" } });
      instControl.addEventListener("input", () => (f.institution = instControl.value));
    }
    const typeControl = h("select.upload-type", { attrs: { "aria-label": "Account type" } });
    fillSelect(typeControl, ACCOUNT_TYPES.map((t) => [t, accountLabel(t)]), f.account_type);
    typeControl.addEventListener("change", () => {
      f.account_type = typeControl.value;
      f.mapping = defaultMapping(config, f.institution, f.account_type, f.header);
      render();
    });
    box.append(
      h("div.form-grid.upload-meta", h("label.field", h("span", { text: "Institution" }), instControl), h("label.field", h("span", { text: "Account type" }), typeControl), f.detected ? h("div.field", h("span", { text: "Detected" }), h("div.hint", { text: "from the file's columns" })) : null)
    );
    // Mapping
    const required = REQUIRED[f.account_type] || [];
    const grid = h("div.form-grid.mapping");
    for (const fd of FIELDS) {
      const sel = h("select", { data: { field: fd.key }, attrs: { "aria-label": fd.label } });
      fillSelect(sel, [["", "— none —"], ...f.header.map((c) => [c, c])], f.mapping[fd.key] || "");
      sel.addEventListener("change", () => {
        if (sel.value) f.mapping[fd.key] = sel.value;
        else delete f.mapping[fd.key];
        render();
      });
      grid.append(h("label.field", h("span", { text: fd.label + (required.includes(fd.key) ? " *" : "") }), sel));
    }
    const missing = required.filter((k) => !f.mapping[k]);
    box.append(h("div.section-label.sub", { text: "Columns" }), grid);
    if (missing.length) box.append(h("div.msg.warn", { text: `Map ${missing.map((k) => FIELDS.find((x) => x.key === k).label).join(", ")} before uploading; the importer needs them.` }));
    // Preview
    if (f.preview.length) {
      const mapped = new Map(Object.entries(f.mapping).map(([k, c]) => [c, FIELDS.find((x) => x.key === k).label]));
      const t = h("table.data.preview");
      t.append(h("thead", h("tr", f.header.map((c) => h("th" + (mapped.has(c) ? ".mapped" : ""), h("div", { text: c }), mapped.has(c) ? h("div.map-tag", { text: mapped.get(c) }) : null)))));
      const tb = h("tbody");
      for (const r of f.preview.slice(0, 5)) tb.append(h("tr", f.header.map((_, k) => h("td" + (mapped.has(f.header[k]) ? ".mapped" : ""), { text: r[k] === undefined ? "" : r[k] }))));
      t.append(tb);
      box.append(h("div.section-label.sub", { text: "First rows" }), h("div.table-wrap.preview-wrap", t));
    }
    if (f.failed) box.append(h("div.msg.error.upload-outcome", { text: f.outcome }));
    return box;
  }

  // ---- the server's progress of the running request ----
  function drawProgress(title, p, waiting) {
    const { now, done } = progressLines(p, waiting);
    const bar = p && p.stage && p.stage.bytes_total > 0 ? h("progress#upload-progress-bar", { max: String(p.stage.bytes_total), value: String(p.stage.bytes_read || 0) }) : null;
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
    if (f.error) return h("span.chip.error", { text: "cannot read" });
    if (f.status === "done") return h("span.chip.ok", { text: "uploaded" });
    if (f.status === "uploading") return h("span.chip.busy", { text: "uploading…" });
    if (f.failed) return h("span.chip.error", { text: "failed" });
    return h("span.chip", { text: "ready" });
  }

  uploadAll.addEventListener("click", async () => {
    const batch = files.filter((f) => f.status === "pending" && !f.error);
    if (!batch.length || running) return;
    running = true;
    message(result, `Uploading ${plural(batch.length, "file")}…`, "info");
    let ok = 0;
    let failed = 0;
    let balance = false;
    let added = 0;
    for (const [n, f] of batch.entries()) {
      f.status = "uploading";
      render();
      message(result, `Uploading ${n + 1} of ${batch.length}: ${f.name}`, "info");
      const form = new FormData();
      form.append("institution_name", f.institution.trim());
      form.append("account_type", f.account_type);
      form.append("field_mapping", JSON.stringify(f.mapping));
      form.append("postprocess", "0");
      form.append("file", f.file, f.name);
      const uploadId = newUploadId();
      const stopWatching = watchProgress(uploadId, `Importing ${f.name}`);
      try {
        const r = await api.upload("/api/upload-transactions", form, { upload_id: uploadId });
        f.status = "done";
        f.failed = false;
        f.outcome = r.message || `Uploaded ${plural(r.count || 0, "new record")}`;
        added += Number(r.count) || 0;
        ok++;
        if (f.account_type === "investment_account_balance_statement") balance = true;
      } catch (e) {
        f.status = "error";
        f.failed = true;
        f.outcome = e.message;
        failed++;
      }
      const last = await stopWatching();
      // What each stage took, kept with the file.
      f.stages = last && last.found ? progressLines(last).done : [];
      render();
    }
    if (ok) {
      message(result, "Rebuilding balances, transfers and the forecast…", "info");
      const finalizeId = newUploadId();
      const stopWatching = watchProgress(finalizeId, "Rebuilding balances, transfers and the forecast", "Starting…");
      try {
        await api.post("/api/upload-transactions/finalize", { include_balance_steps: balance }, { query: { upload_id: finalizeId } });
      } catch (e) {
        message(result, `Uploaded, but the refresh failed: ${e.message}`, "error");
      }
      await stopWatching();
    }
    // A file that failed can be fixed and sent again.
    for (const f of batch) if (f.status === "error") f.status = "pending";
    running = false;
    render();
    const text = `Done: ${number(ok)} uploaded${failed ? `, ${number(failed)} failed` : ""}${ok ? ` · ${plural(added, "new record")}` : ""}`;
    if (!result.classList.contains("error")) message(result, text, failed ? "warn" : "ok");
    if (ok) {
      emit("ledger");
      emit("forecast");
      emit("grid");
      emit("edited");
    }
  });

  on("profile", () => {
    files = files.filter((f) => f.status === "pending");
    message(result, "");
    progressBox.hidden = true;
    render();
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
