// The note the Ledger and Forecast pages show while the server says the
// profile's derived data (transfers, balances, rollups, the forecast) is out
// of date: a refresh after stored rows failed or has not run yet. The note
// stands above the figures until a refresh succeeds, and offers one.

import { api } from "./api.js";
import { h, message, debounce } from "./dom.js";
import { state, on, emit } from "./store.js";

const NOTE = "These balances and this forecast do not include every stored row: bringing them up to date did not finish.";

const notes = new Set();
let outOfDate = false;
let seq = 0;

function draw() {
  document.body.dataset.derivedOutOfDate = String(outOfDate);
  for (const n of notes) n.hidden = !outOfDate;
}

// Reads the flag for the shown profile; a later call wins over an earlier answer.
export async function checkDerived() {
  const my = ++seq;
  const id = state.profileId;
  let stale;
  try {
    stale = !!(await api.get("/api/data/status")).derived_out_of_date;
  } catch (e) {
    return; // the server is gone; the note stays as it was
  }
  if (my !== seq || id !== state.profileId) return;
  outOfDate = stale;
  draw();
}

// The note of one page (`name` tells the pages' notes apart).
export function derivedNote(name) {
  const msg = h("span.msg.derived-note-msg", { attrs: { role: "status" } });
  const run = h("button.small.derived-run", { type: "button", text: "Bring up to date" });
  const note = h("div.panel.msg.warn.derived-note", { hidden: !outOfDate, data: { page: name } }, h("span", { text: NOTE }), " ", run, " ", msg);
  run.addEventListener("click", async () => {
    run.disabled = true;
    message(msg, "Bringing the figures up to date…", "info");
    try {
      await api.post("/api/refresh");
      message(msg, "");
      emit("ledger");
      emit("forecast");
      emit("edited");
    } catch (e) {
      message(msg, e.message, "error");
    } finally {
      run.disabled = false;
      checkDerived();
    }
  });
  notes.add(note);
  return note;
}

const later = debounce(checkDerived, 200);
for (const event of ["profile", "ledger", "forecast", "edited"]) on(event, later);
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") later();
});

// What each step of a refresh answer is, in the words of the page.
const STEP_NAMES = {
  combined: "Combining the statement rows",
  transfers: "Detecting transfers",
  gains: "Unrealized gains",
  shadow: "Split and amortized rows",
  rollups: "Balances and cash-flow rollups",
  transactions: "Loading the transactions",
  forecast: "The forecast",
};

// A refresh that failed (the answer's `refresh` steps, or the failure's
// body): the list of the steps that did not finish with their causes, and
// a button that runs the refresh again. `runAgain` resolves to true once a
// run succeeded.
export function refreshFailureView(body, runAgain) {
  const steps = (body && Array.isArray(body.refresh) ? body.refresh : []).filter((s) => s && s.ok === false);
  const list = h(
    "ul.status-lines.refresh-failed-steps",
    steps.map((s) => h("li.bad", { data: { step: String(s.step) } }, h("b", { text: STEP_NAMES[s.step] || String(s.step) }), s.error ? `: ${s.error}` : ""))
  );
  const again = h("button.primary.refresh-run-again", { type: "button", text: "Run the refresh again" });
  const box = h("div.refresh-failure", list, again);
  again.addEventListener("click", async () => {
    again.disabled = true;
    try {
      if (await runAgain()) box.remove();
    } finally {
      again.disabled = false;
      checkDerived();
    }
  });
  return box;
}
