// The forecast context a page asks for, from the saved settings, the
// scenario dimensions and the person's own choices on the page: shared by
// the forecast page and the first requests made while the page loads.

// The saved selection snapped onto the dimensions: each dimension with
// options names one of them (the first when the wanted value is not one).
export function snapSelection(dims, selection) {
  const out = {};
  for (const d of (dims && dims.dimensions) || []) {
    const opts = d.options || [];
    if (!opts.length) continue;
    const want = selection && selection[d.dim_key];
    out[d.dim_key] = opts.some((o) => o.value === want) ? want : opts[0].value;
  }
  return out;
}

export function forecastContext(params, dims, view) {
  const p = params || {};
  const v = view || {};
  const today = v.today === null || v.today === undefined ? !!p.inflation_adjusted : !!v.today;
  return {
    forecast_version: p.forecast_version || "",
    scenario_selection: snapSelection(dims, v.selection || p.scenario_selection || {}),
    preset_scenario: v.preset || p.preset_scenario || "Custom",
    inflation_adjusted: today ? 1 : 0,
    inflation_pct: Number.isFinite(p.inflation_pct) ? p.inflation_pct : 2.0,
    // The forecast runs to the plan's year when one is saved.
    end_year: Number.isInteger(p.plan_end_year) && p.plan_end_year > new Date().getFullYear() ? p.plan_end_year : null,
  };
}

// The query of the forecast read for a context.
export function forecastQuery(c) {
  return {
    forecast_version: c.forecast_version,
    scenario_selection: JSON.stringify(c.scenario_selection),
    preset_scenario: c.preset_scenario,
    inflation_adjusted: String(c.inflation_adjusted),
    inflation_pct: String(c.inflation_pct),
    ...(c.end_year ? { end_year: String(c.end_year) } : {}),
  };
}

export function viewKey(profileId, name) {
  return `corvane.view.${profileId}.${name}`;
}

export function readView(profileId, name, fallback) {
  try {
    const raw = window.localStorage.getItem(viewKey(profileId, name));
    return raw ? { ...fallback, ...JSON.parse(raw) } : { ...fallback };
  } catch (e) {
    return { ...fallback };
  }
}

// The profile last shown in this browser, which the page opens on again.
const PROFILE_KEY = "corvane.profile";

export function rememberedProfile() {
  try {
    const n = Number(window.localStorage.getItem(PROFILE_KEY));
    return Number.isInteger(n) && n > 0 ? n : null;
  } catch (e) {
    return null;
  }
}

export function rememberProfile(id) {
  try {
    window.localStorage.setItem(PROFILE_KEY, String(id));
  } catch (e) {
    // storage disabled: the next visit opens on the server's active profile
  }
}
