// The bar above every page: the profile switcher and "New profile", the
// unsaved-changes badge with Save, Refresh with its status lines, and the
// Sample banner with its modified flags and "Reset Sample".

import { api, act, setProfileId } from "./api.js";
import { h, clear, fillSelect, message, debounce } from "./dom.js";
import { state, emit, on } from "./store.js";
import { setCurrency, plural } from "./format.js";
import { early } from "./early.js";

const tools = document.getElementById("topbar-tools");
const banner = document.getElementById("sample-banner");
const refreshPanel = document.getElementById("refresh-panel");

const profileSelect = h("select#profile-select", { attrs: { "aria-label": "Profile" } });
const newButton = h("button.ghost#new-profile", { type: "button", text: "+ New profile" });
const profileMsg = h("div.msg.topbar-msg#profile-msg", { attrs: { role: "status" } });
const badge = h("span.unsaved-badge#unsaved-badge", { hidden: true });
const saveButton = h("button#save-button", { type: "button", text: "Save", disabled: true, title: "Write the open forecast to the database and clear the unsaved-changes badge" });
const refreshButton = h("button#refresh-button", { type: "button", text: "Refresh", title: "Recompute transfers, balances, gains and derived rows from the transactions" });
const saveMsg = h("div.msg.topbar-msg#save-msg", { attrs: { role: "status" } });

const newForm = h("form.popover#new-profile-form", { hidden: true });
const newName = h("input#new-profile-name", { type: "text", placeholder: "Profile name", attrs: { "aria-label": "New profile name", maxlength: "80" } });
const newCreate = h("button.primary", { type: "submit", text: "Create" });
const newCancel = h("button.ghost", { type: "button", text: "Cancel" });
const newMsg = h("div.msg#new-profile-msg");
newForm.append(h("div.section-label", { text: "New profile" }), newName, h("div.row-end", newCancel, newCreate), newMsg);

tools.append(
  h("div.profile-switch", h("span.section-label", { text: "Profile" }), profileSelect, newButton, newForm),
  profileMsg,
  h("div.save-group", badge, saveButton),
  refreshButton,
  saveMsg
);

function profileName(id) {
  const p = state.profiles.find((x) => x.id === id);
  return p ? p.name : `Profile ${id}`;
}

function renderProfiles() {
  const options = state.profiles.map((p) => ({ value: p.id, label: p.name + (p.is_sample ? " (demo)" : "") }));
  if (!state.profiles.some((p) => p.id === state.profileId)) options.push({ value: state.profileId, label: `Profile ${state.profileId}` });
  fillSelect(profileSelect, options, state.profileId);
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

async function switchTo(id) {
  if (id === state.profileId) return;
  profileSelect.disabled = true;
  message(profileMsg, "");
  try {
    const r = await api.post("/api/active-profile", { profile_id: id });
    applyProfile(Number(r.profile_id) || id);
    state.profileLoading = r.ledger_ready === false;
    loadProfileDetails();
    emit("profile", state.profileId);
  } catch (e) {
    message(profileMsg, e.message, "error");
    renderProfiles();
  } finally {
    profileSelect.disabled = false;
  }
}

profileSelect.addEventListener("change", () => switchTo(Number(profileSelect.value)));

newButton.addEventListener("click", () => {
  newForm.hidden = !newForm.hidden;
  message(newMsg, "");
  if (!newForm.hidden) newName.focus();
});
newCancel.addEventListener("click", () => {
  newForm.hidden = true;
});
newForm.addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const created = await act([newCreate, newCancel], newMsg, () => api.post("/api/profiles", { name: newName.value.trim() }));
  if (!created) return;
  await loadProfiles().catch(() => {});
  newName.value = "";
  newForm.hidden = true;
  await switchTo(Number(created.profile.id));
});
document.addEventListener("keydown", (ev) => {
  if (ev.key === "Escape") newForm.hidden = true;
});

// ---- unsaved changes -------------------------------------------------------

let unsaved = 0;

async function refreshBadge() {
  try {
    const s = await api.get("/api/data/status");
    unsaved = Number(s.unsaved_count) || 0;
  } catch (e) {
    unsaved = 0;
  }
  badge.hidden = unsaved <= 0;
  badge.textContent = unsaved > 0 ? plural(unsaved, "unsaved change") : "";
  saveButton.disabled = unsaved <= 0;
  saveButton.classList.toggle("primary", unsaved > 0);
}

saveButton.addEventListener("click", async () => {
  const ok = await act(saveButton, saveMsg, async () => {
    await api.post("/api/data/save");
    await api.post("/api/forecast/save");
    return true;
  });
  if (ok) {
    message(saveMsg, "Saved", "ok");
    setTimeout(() => message(saveMsg, ""), 2500);
  }
  refreshBadge();
});

// ---- refresh ---------------------------------------------------------------

function showLines(title, lines, kind) {
  clear(refreshPanel);
  const close = h("button.ghost.small", { type: "button", text: "Close", onclick: () => (refreshPanel.hidden = true) });
  refreshPanel.append(
    h("div.refresh-head", h("span.section-label", { text: title }), close),
    h(
      "ul.status-lines",
      lines.map((l) => h("li", { text: l, class: /fail/i.test(l) ? "bad" : "" }))
    )
  );
  refreshPanel.classList.toggle("error", kind === "error");
  refreshPanel.hidden = false;
}

refreshButton.addEventListener("click", async () => {
  const r = await act(refreshButton, saveMsg, () => api.post("/api/refresh"), { busyText: "Refreshing…" });
  if (!r) return;
  showLines(r.message || "Data refreshed", r.details || []);
  emit("ledger");
  emit("edited");
});

export { showLines };

// ---- Sample banner -----------------------------------------------------------

const bannerText = h("div.sample-text");
const bannerFlags = h("div.sample-flags");
const resetButton = h("button#reset-sample", { type: "button", text: "Reset Sample" });
const bannerMsg = h("div.msg#sample-msg", { attrs: { role: "status" } });
banner.append(h("span.sample-tag", { text: "Sample" }), bannerText, bannerFlags, h("div.sample-actions", resetButton, bannerMsg));

function flag(label, modified) {
  return h("span.flag" + (modified ? ".modified" : ""), { data: { modified: String(!!modified) } }, h("span.flag-dot"), `${label}: ${modified ? "edited" : "as shipped"}`);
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
  banner.dataset.modified = String(!!s.modified);
  clear(bannerFlags);
  bannerFlags.append(flag("Transactions", s.actuals_modified), flag("Forecast", s.forecast_modified));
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

// Another window (the launcher) may switch the profile: follow it when the
// page comes back into view.
document.addEventListener("visibilitychange", async () => {
  if (document.visibilityState !== "visible") return;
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
