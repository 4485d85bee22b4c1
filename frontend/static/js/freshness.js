// Pages follow the data. Every answer a page draws carries the profile's
// mark: the ledger answer its ledger's change mark (`as_of_change_mark`,
// which the status answers as `change_mark`), the forecast answer the mark of
// everything the forecast is built from (`forecast_mark`). A page keeps the
// marks of what it drew; when it
// is shown again after another page, becomes visible or gets the focus, it
// compares them with the server's (/api/data/status) and reads again what
// changed. Until the new figures are drawn it says so in its out-of-date
// note, whose Refresh button reads them again.
//
// The note is one piece for every reason figures can be out of date: a
// page may also show it itself (`outOfDate.show(text)`), for example when
// the server could not bring them up to date.

import { api } from "./api.js";
import { h } from "./dom.js";
import { state } from "./store.js";

export const OUT_OF_DATE_TEXT = "These figures are out of date";

// The note: a line of text and a Refresh button that calls `onRefresh`.
// `show(text)` shows it (with the standard text when none is given),
// `hide()` takes it away; `busy(true)` while a refresh runs.
export function outOfDateNote(onRefresh, { id } = {}) {
  const text = h("span.stale-text");
  const button = h("button.ghost.small.stale-refresh", { type: "button", text: "Refresh" });
  const el = h("div.stale-note", { hidden: true, attrs: { role: "status", id } }, text, " — ", button);
  button.addEventListener("click", () => onRefresh());
  return {
    el,
    show(line = OUT_OF_DATE_TEXT) {
      text.textContent = line;
      el.hidden = false;
    },
    hide() {
      el.hidden = true;
    },
    busy(on) {
      button.disabled = !!on;
      button.textContent = on ? "Refreshing…" : "Refresh";
    },
    get shown() {
      return !el.hidden;
    },
  };
}

const followers = new Set();

// A page that follows `marks`: { key of the answers it draws: key of the
// status answer }. `reload()` reads and draws its figures again (each
// answer it draws goes through `drew`); `root` is the page (hidden while
// another page is shown). Returns { note, drew(answer), check(), forget() }.
export function followMarks({ root, marks, reload, id }) {
  const keys = Object.keys(marks);
  let held = {};
  let profile = null;
  let checking = null;
  let reloading = null;
  let drawn = 0; // answers drawn
  const note = outOfDateNote(() => readAgain(), { id });

  // Reads the figures again; the note goes once an answer is drawn (a read
  // that failed drew none: it stays).
  async function readAgain() {
    if (reloading) return reloading;
    note.busy(true);
    reloading = (async () => {
      try {
        const before = drawn;
        await reload();
        if (drawn > before) note.hide();
      } finally {
        note.busy(false);
        reloading = null;
      }
    })();
    return reloading;
  }

  // Whether what the page drew is behind the server's marks.
  function behind(status) {
    if (profile !== state.profileId) return false; // a profile switch reloads the page anyway
    return keys.some((k) => k in held && status && typeof status[marks[k]] === "string" && status[marks[k]] !== held[k]);
  }

  const follower = {
    note,
    // The marks of an answer the page drew.
    drew(answer) {
      if (!answer || typeof answer !== "object") return;
      drawn++;
      if (profile !== state.profileId) held = {};
      profile = state.profileId;
      for (const k of keys) if (typeof answer[k] === "string") held[k] = answer[k];
    },
    // Compares with the server and reads again when behind; resolves once
    // the page is current (or the read failed: the note then stays).
    check() {
      if (root.hidden || !Object.keys(held).length) return Promise.resolve();
      if (checking) return checking;
      checking = (async () => {
        try {
          const status = await api.get("/api/data/status");
          if (!behind(status)) return;
          note.show();
          await readAgain();
        } catch (e) {
          // The server is gone or the read failed: the note says what the
          // figures are, and the next action says why.
        } finally {
          checking = null;
        }
      })();
      return checking;
    },
    forget() {
      held = {};
      profile = null;
      note.hide();
    },
  };
  followers.add(follower);
  return follower;
}

// The shown page looks again when the window comes back.
function lookAgain() {
  for (const f of followers) f.check();
}
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") lookAgain();
});
window.addEventListener("focus", lookAgain);
