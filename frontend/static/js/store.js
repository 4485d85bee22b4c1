// State shared by the pages, and the events that tell them it changed:
//   "profile"   the active profile changed (every page reloads)
//   "ledger"    transactions or their derived data changed (ledger, forecast);
//               { from: "ledger" } when the ledger page made the change itself
//   "forecast"  rules, settings or dimensions changed (forecast, scenarios)
//   "edited"    something was written (the unsaved badge and Sample banner re-read)
//   "forecast-read" the forecast page read a forecast, which the server may
//               have rebuilt (the unsaved badge re-reads)

import { readView, viewKey } from "./context.js";

const listeners = new Map();

export function on(event, fn) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(fn);
  return () => listeners.get(event).delete(fn);
}

export function emit(event, detail) {
  for (const fn of listeners.get(event) || []) {
    try {
      fn(detail);
    } catch (e) {
      console.error(e);
    }
  }
}

export const state = {
  profileId: 1,
  profiles: [],
  isSample: false,
  // True while the server still warms the active profile's ledger after a switch.
  profileLoading: false,
  currency: "USD",
  // The figure a scenario grid cell opened ({ selection, preset, year }),
  // which the forecast page puts the keyboard on once it shows that forecast.
  openFigure: null,
};

// View choices a person makes on a page (filters, pickers, open panels)
// survive a reload; they are kept per profile in this browser only.
export function loadView(name, fallback) {
  return readView(state.profileId, name, fallback);
}

export function saveView(name, value) {
  try {
    window.localStorage.setItem(viewKey(state.profileId, name), JSON.stringify(value));
  } catch (e) {
    // storage full or disabled: the choice lasts for this visit only
  }
}
