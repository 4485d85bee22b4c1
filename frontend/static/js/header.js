// The bar above every page: the profile switcher with its menu (rename,
// new profile, delete), the badge that says what Save still has to write,
// Refresh with its outcome, and the Sample banner with its modified flags
// and "Reset Sample".

import { api, act, setProfileId } from "./api.js";
import { h, clear, fillSelect, message, debounce } from "./dom.js";
import { state, emit, on } from "./store.js";
import { setCurrency, plural } from "./format.js";
import { early } from "./early.js";
import { rememberProfile } from "./context.js";

const tools = document.getElementById("topbar-tools");
const banner = document.getElementById("sample-banner");
const refreshPanel = document.getElementById("refresh-panel");

const profileSelect = h("select#profile-select", { attrs: { "aria-label": "Profile" } });
const menuButton = h("button.ghost#manage-profiles", { type: "button", text: "\u22ef", title: "Rename, add or delete a profile", attrs: { "aria-label": "Manage profiles", "aria-haspopup": "true", "aria-expanded": "false" } });
const profileMsg = h("div.msg.topbar-msg#profile-msg", { attrs: { role: "status" } });
const badge = h("span.unsaved-badge#unsaved-badge", { hidden: true });
const saveButton = h("button#save-button", { type: "button", text: "Save", disabled: true });
const refreshButton = h("button#refresh-button", { type: "button", text: "Refresh", title: "Recompute transfers, balances, gains and derived rows from the transactions" });
const saveMsg = h("div.msg.topbar-msg#save-msg", { attrs: { role: "status" } });

// ---- the profile menu ----
const menu = h("div.popover.profile-menu#profile-menu", { hidden: true, attrs: { role: "dialog", "aria-label": "Profiles" } });
// As long as the server takes (a longer name it refuses, quoting its start).
const PROFILE_NAME_MAX = 200;
const renameName = h("input#rename-profile-name", { type: "text", attrs: { "aria-label": "Profile name", maxlength: String(PROFILE_NAME_MAX) } });
const renameSave = h("button", { type: "submit", text: "Rename" });
const renameForm = h("form.menu-row#rename-profile-form", renameName, renameSave);
const renameNote = h("div.hint#rename-profile-note", { hidden: true, text: "The Sample keeps its name: it is the demonstration." });
const newName = h("input#new-profile-name", { type: "text", placeholder: "New profile name", attrs: { "aria-label": "New profile name", maxlength: String(PROFILE_NAME_MAX) } });
const newCreate = h("button", { type: "submit", text: "Create" });
const newForm = h("form.menu-row#new-profile-form", newName, newCreate);
const deleteButton = h("button.danger#delete-profile", { type: "button" });
const deleteNote = h("div.hint#delete-profile-note", { hidden: true });
const menuMsg = h("div.msg#profile-menu-msg", { attrs: { role: "status" } });
menu.append(
  h("div.section-label", { text: "Rename this profile" }),
  renameForm,
  renameNote,
  h("div.section-label", { text: "New profile" }),
  newForm,
  h("div.section-label", { text: "Delete" }),
  deleteButton,
  deleteNote,
  menuMsg
);

tools.append(
  h("div.profile-switch", h("span.section-label.profile-label", { text: "Profile" }), profileSelect, menuButton, menu),
  profileMsg,
  h("div.save-group", badge, saveButton),
  refreshButton,
  saveMsg
);

// A passing confirmation under the bar.
function flash(el, text) {
  message(el, text, "ok");
  setTimeout(() => {
    if (el.textContent === text) message(el, "");
  }, 4000);
}

function profileName(id) {
  const p = state.profiles.find((x) => x.id === id);
  return p ? p.name : `Profile ${id}`;
}

// Profile 1 and the Sample cannot be deleted.
function isProtected(id) {
  const p = state.profiles.find((x) => x.id === id);
  return id === 1 || !!(p && p.is_sample);
}

function renderProfiles() {
  const options = state.profiles.map((p) => ({ value: p.id, label: p.name + (p.is_sample ? " (demo)" : "") }));
  if (!state.profiles.some((p) => p.id === state.profileId)) options.push({ value: state.profileId, label: `Profile ${state.profileId}` });
  fillSelect(profileSelect, options, state.profileId);
  renderMenu();
}

function renderMenu() {
  const name = profileName(state.profileId);
  renameForm.hidden = state.isSample;
  renameNote.hidden = !state.isSample;
  if (document.activeElement !== renameName) renameName.value = name;
  const locked = isProtected(state.profileId);
  deleteButton.hidden = locked;
  deleteButton.textContent = `Delete \u201c${name}\u201d\u2026`;
  deleteNote.hidden = !locked;
  deleteNote.textContent = state.isSample ? "The Sample cannot be deleted; Reset Sample brings it back as shipped." : `\u201c${name}\u201d is the default profile and cannot be deleted.`;
}

// Closing the menu gives the keyboard to `focusTo` (after an action in it,
// the profile picker), or back to the menu button when the focus was in
// the menu; never to the page body.
function openMenu(open, focusTo = null) {
  const hadFocus = menu.contains(document.activeElement);
  menu.hidden = !open;
  menuButton.setAttribute("aria-expanded", String(open));
  if (open) {
    message(menuMsg, "");
    renderMenu();
    (state.isSample ? newName : renameName).focus();
  } else if (focusTo) focusTo.focus();
  else if (hadFocus) menuButton.focus();
}

async function loadProfiles() {
  const list = await api.get("/api/profiles");
  state.profiles = (list.profiles || []).map((p) => ({ id: Number(p.id), name: p.name, is_sample: !!p.is_sample }));
}

function applyProfile(id) {
  setProfileId(id);
  state.profileId = id;
  const p = state.profiles.find((x) => x.id === id);
  state.isSample = !!(p && p.is_sample);
  document.body.dataset.profile = String(id);
  document.body.classList.toggle("is-sample", state.isSample);
  rememberProfile(id);
  renderProfiles();
}

// The active profile and the list, fetched side by side; the profile's
// details (currency, badge, Sample status) follow without holding the pages.
export async function initProfiles() {
  const [active] = await Promise.all([
    early.active.then((id) =>
      id
        ? id
        : api.get("/api/active-profile").then(
            (a) => Number(a.profile_id) || 1,
            () => 1
          )
    ),
    early.profiles
      .then((list) => {
        if (list && list.success) state.profiles = (list.profiles || []).map((p) => ({ id: Number(p.id), name: p.name, is_sample: !!p.is_sample }));
        else return loadProfiles();
        return null;
      })
      .catch((e) => message(profileMsg, e.message, "error")),
  ]);
  applyProfile(active);
  state.profileLoading = !(await early.ledgerReady);
  loadProfileDetails();
}

async function loadProfileDetails() {
  refreshBadge();
  refreshSample();
  let code = "USD";
  try {
    const s = await api.get("/api/setup/status");
    code = s.currency || "USD";
  } catch (e) {
    code = "USD";
  }
  if (code !== state.currency) {
    state.currency = code;
    setCurrency(code);
    emit("currency", code);
  }
}

// One switch at a time, to the profile chosen last: the picker stays
// enabled (and keeps the keyboard, so that the arrow keys go on choosing)
// while a switch runs, and a choice made meanwhile is switched to next.
let switching = null;
let wanted = null;

async function switchTo(id) {
  wanted = id;
  if (switching) return switching;
  switching = (async () => {
    profileSelect.setAttribute("aria-busy", "true");
    try {
      while (wanted !== null && wanted !== state.profileId) {
        const next = wanted;
        message(profileMsg, "");
        try {
          const r = await api.post("/api/active-profile", { profile_id: next });
          applyProfile(Number(r.profile_id) || next);
          state.profileLoading = r.ledger_ready === false;
          loadProfileDetails();
          emit("profile", state.profileId);
        } catch (e) {
          message(profileMsg, e.message, "error");
          renderProfiles();
          break;
        }
        // A choice made while this switch ran shows again until it is made.
        if (wanted !== null && wanted !== state.profileId) profileSelect.value = String(wanted);
      }
    } finally {
      wanted = null;
      switching = null;
      profileSelect.removeAttribute("aria-busy");
    }
  })();
  return switching;
}

profileSelect.addEventListener("change", () => switchTo(Number(profileSelect.value)));

menuButton.addEventListener("click", () => openMenu(menu.hidden));
document.addEventListener("keydown", (ev) => {
  if (ev.key === "Escape" && !menu.hidden) openMenu(false);
});
document.addEventListener("mousedown", (ev) => {
  if (!menu.hidden && !menu.contains(ev.target) && !menuButton.contains(ev.target)) openMenu(false);
});

newForm.addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const name = newName.value.trim();
  if (!name) {
    message(menuMsg, "Enter a name for the new profile.", "error");
    newName.focus();
    return;
  }
  const created = await act(newCreate, menuMsg, () => api.post("/api/profiles", { name }));
  if (!created) return;
  await loadProfiles().catch(() => {});
  newName.value = "";
  openMenu(false, profileSelect);
  await switchTo(Number(created.profile.id));
  flash(profileMsg, `Created \u201c${created.profile.name}\u201d.`);
});

renameForm.addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const id = state.profileId;
  const name = renameName.value.trim();
  if (!name) {
    message(menuMsg, "Enter the profile's new name.", "error");
    renameName.focus();
    return;
  }
  if (name === profileName(id)) {
    openMenu(false, profileSelect);
    return;
  }
  const r = await act(renameSave, menuMsg, () => api.post("/api/profiles/rename", { id, name }));
  if (!r) return;
  await loadProfiles().catch(() => {});
  renderProfiles();
  openMenu(false, profileSelect);
  flash(profileMsg, `Renamed to \u201c${r.profile.name}\u201d.`);
});

deleteButton.addEventListener("click", async () => {
  const id = state.profileId;
  const name = profileName(id);
  if (isProtected(id)) return;
  const question = `Delete the profile \u201c${name}\u201d and everything in it: its transactions (uploaded or fetched from banks), categories, marks, and forecast rules and settings? This cannot be undone.`;
  if (!window.confirm(question)) return;
  const r = await act(deleteButton, menuMsg, () => api.post("/api/profiles/delete", { id }));
  if (!r) return;
  await loadProfiles().catch(() => {});
  openMenu(false, profileSelect);
  // The server keeps its active profile; the page moves to the default one.
  await switchTo(1);
  flash(profileMsg, `Deleted \u201c${name}\u201d.`);
});

// ---- what Save still has to do -------------------------------------------
//
// Ledger edits (marks, categories, splits) are stored as they are made. The
// forecast the server holds after a forecast edit, an upload or a ledger
// change is written to the database by Save (and when the program closes).
// The badge shows what the server says of the shown profile, so a reload or
// a second window shows the same.

const NOTHING_TO_SAVE = "Nothing to save: ledger edits are stored as you make them, and the forecast is as last saved.";
let badgeSeq = 0;
// Whether the server holds a forecast of the shown profile that Save still
// has to write (as the badge says), and the Sample's last status: the
// banner's forecast flag says both.
let forecastUnsaved = false;
let sampleStatus = null;

function drawBadge(pending) {
  forecastUnsaved = pending;
  drawSampleFlags();
  badge.hidden = !pending;
  badge.textContent = pending ? "Forecast not saved" : "";
  badge.title = pending ? "The forecast changed since it was last saved. Save writes it to the database; closing the program writes it too." : "";
  saveButton.disabled = !pending;
  saveButton.classList.toggle("primary", pending);
  saveButton.title = pending ? "Write the forecast to the database" : NOTHING_TO_SAVE;
}

// Reads whether the server holds a forecast it has not written for the
// shown profile; a later call or a switch wins over an earlier answer.
async function refreshBadge() {
  const my = ++badgeSeq;
  const id = state.profileId;
  let pending = false;
  try {
    const s = await api.get("/api/data/status");
    pending = !!s.forecast_unsaved;
  } catch (e) {
    return; // the server is gone; the badge stays as it was
  }
  if (my !== badgeSeq || id !== state.profileId) return;
  document.body.dataset.forecastUnsaved = String(pending);
  drawBadge(pending);
}

saveButton.addEventListener("click", async () => {
  const ok = await act(saveButton, saveMsg, async () => {
    await api.post("/api/data/save");
    await api.post("/api/forecast/save");
    return true;
  });
  if (ok) flash(saveMsg, "Forecast saved.");
  await refreshBadge();
});

// ---- refresh ---------------------------------------------------------------

// The outcome of a recompute in one plain line, with the lines of the steps
// that failed (the server's own texts) below it.
function showLines(title, lines, kind) {
  clear(refreshPanel);
  const failed = (lines || []).filter((l) => /fail/i.test(l));
  const close = h("button.ghost.small", { type: "button", text: "Close", onclick: () => (refreshPanel.hidden = true) });
  refreshPanel.append(h("div.refresh-head", h("span.refresh-title", { text: title }), close));
  if (failed.length) refreshPanel.append(h("ul.status-lines", failed.map((l) => h("li.bad", { text: l }))));
  refreshPanel.classList.toggle("error", kind === "error" || failed.length > 0);
  refreshPanel.hidden = false;
}

// The plain line of a refresh answer: what was fetched from banks (for a
// bank refresh), and whether every figure was recomputed. Failed steps are
// listed under it in the server's own words.
function refreshSummary(details, { banks = false, saved = null, bank = "" } = {}) {
  const lines = details || [];
  const fetchFailed = lines.filter((l) => / refresh failed - /i.test(l)).length;
  const computeFailed = lines.some((l) => /failed:/i.test(l));
  const parts = [];
  if (banks) {
    if (lines.some((l) => /no bank connections found/i.test(l))) parts.push("No bank is linked to this profile, so nothing was fetched.");
    else {
      let n = saved;
      if (n === null || n === undefined) {
        const m = lines.map((l) => /refreshed: (\d+) transaction/i.exec(l)).find(Boolean);
        n = m ? Number(m[1]) : 0;
      }
      parts.push(`${bank ? bank + ": " : ""}${plural(n, "new transaction")} fetched${fetchFailed ? `, and ${plural(fetchFailed, "connection")} failed` : ""}.`);
    }
  }
  parts.push(computeFailed ? "Some figures could not be recomputed." : "Transfers, balances, gains and split or amortised rows are up to date.");
  return parts.join(" ");
}

refreshButton.addEventListener("click", async () => {
  const r = await act(refreshButton, saveMsg, () => api.post("/api/refresh"), { busyText: "Refreshing…" });
  if (!r) return;
  showLines(refreshSummary(r.details), r.details || []);
  emit("ledger");
  emit("edited");
});

export { showLines, refreshSummary };

// ---- Sample banner -----------------------------------------------------------

const bannerText = h("div.sample-text");
const bannerFlags = h("div.sample-flags");
const resetButton = h("button#reset-sample", { type: "button", text: "Reset Sample" });
const bannerMsg = h("div.msg#sample-msg", { attrs: { role: "status" } });
banner.append(h("span.sample-tag", { text: "Sample" }), bannerText, bannerFlags, h("div.sample-actions", resetButton, bannerMsg));

// A flag of one half of the Sample: edited or as shipped, and for the
// forecast whether Save still has to write it.
function flag(label, { modified, unsaved = false, text, title }) {
  return h("span.flag" + (modified || unsaved ? ".modified" : ""), { data: { modified: String(!!modified), unsaved: String(unsaved) }, title }, h("span.flag-dot"), `${label}: ${text}`);
}

// The forecast's flag says what the badge says: a forecast changed since it
// was saved (by an edit of its rules or settings, or by the transactions it
// reads) is not saved, whether or not its rules are the demo's.
function drawSampleFlags() {
  if (!sampleStatus || !state.isSample) return;
  const s = sampleStatus;
  const modified = !!s.forecast_modified;
  const unsaved = forecastUnsaved;
  const text = modified ? (unsaved ? "edited, not saved" : "edited") : unsaved ? "rules as shipped, figures not saved" : "as shipped";
  const title = !unsaved
    ? undefined
    : modified
      ? "Its rules or settings differ from the demo's, and Save has not written the forecast yet."
      : "Its rules and settings are the demo's; its figures changed since it was last saved (after an edit of the transactions, for one), and Save has not written them yet.";
  clear(bannerFlags);
  bannerFlags.append(flag("Transactions", { modified: s.actuals_modified, text: s.actuals_modified ? "edited" : "as shipped" }), flag("Forecast", { modified, unsaved, text, title }));
}

async function refreshSample() {
  if (!state.isSample) {
    banner.hidden = true;
    return;
  }
  banner.hidden = false;
  bannerText.textContent = "You are exploring the Sample profile: a complete demonstration built from generated statements. Edit anything; Reset Sample brings it back.";
  try {
    const s = await api.get("/api/sample-profile/status");
    renderSampleStatus(s);
  } catch (e) {
    message(bannerMsg, e.message, "error");
  }
}

function renderSampleStatus(s) {
  sampleStatus = s;
  banner.dataset.modified = String(!!s.modified);
  drawSampleFlags();
  resetButton.classList.toggle("primary", !!s.modified);
}

resetButton.addEventListener("click", async () => {
  const r = await act(resetButton, bannerMsg, () => api.post("/api/sample-profile/reset"), {
    busyText: "Resetting…",
    ok: (r) => (r.reset_actuals || r.reset_forecast ? "The Sample is back as shipped." : "Nothing to reset: the Sample is as shipped."),
  });
  if (!r) return;
  renderSampleStatus(r);
  emit("ledger");
  emit("forecast");
  refreshBadge();
});

const afterEdit = debounce(() => {
  refreshBadge();
  refreshSample();
}, 250);
on("edited", afterEdit);
// A forecast read may have rebuilt what the server holds (after a ledger change).
on("forecast-read", debounce(refreshBadge, 250));

// Another window (the launcher) may switch the profile: follow it when the
// page comes back into view.
document.addEventListener("visibilitychange", async () => {
  if (document.visibilityState !== "visible") return;
  refreshBadge();
  try {
    const a = await api.get("/api/active-profile");
    const id = Number(a.profile_id);
    if (id > 0 && id !== state.profileId) {
      await loadProfiles().catch(() => {});
      applyProfile(id);
      state.profileLoading = a.ledger_ready === false;
      loadProfileDetails();
      emit("profile", id);
    }
  } catch (e) {
    // the server is gone; the next action says so
  }
});

// Resolves once the server says the profile's ledger is warm (at once when
// it was already), polling while a switch's warm-up fills it: true when
// ready (or after two minutes of waiting, so that the page asks anyway),
// false when another profile became active meanwhile.
export async function whenLedgerReady(id) {
  const until = Date.now() + 120000;
  while (state.profileLoading && state.profileId === id && Date.now() < until) {
    await new Promise((r) => setTimeout(r, 300));
    if (state.profileId !== id) break;
    try {
      const a = await api.get("/api/active-profile");
      if (Number(a.profile_id) === id && a.ledger_ready !== false) state.profileLoading = false;
      else if (Number(a.profile_id) !== id) return false;
    } catch (e) {
      state.profileLoading = false; // the server is gone; the page's own read says so
    }
  }
  state.profileLoading = false;
  return state.profileId === id;
}

export { profileName, refreshBadge };
