// The one way the pages talk to the server: JSON bodies sent as
// application/json, the active profile's id on every request, and each
// route's own failure text (its `message` or `error` key) surfaced as the
// error's message so that it can be shown beside the control that asked.

let activeProfileId = 1;

export function profileId() {
  return activeProfileId;
}

export function setProfileId(id) {
  const n = Number(id);
  activeProfileId = Number.isInteger(n) && n > 0 ? n : 1;
}

// Routes whose failures carry `message`; every other route uses `error`.
const MESSAGE_ROUTES = [
  ["GET", /^\/api\/profiles$/],
  ["POST", /^\/api\/profiles\/(delete|rename)$/],
  ["GET", /^\/api\/setup\/status$/],
  ["*", /^\/api\/scenario-dimensions$/],
  ["POST", /^\/api\/setup\/seed$/],
  ["POST", /^\/api\/refresh$/],
  ["POST", /^\/api\/refresh\/plaid$/],
  ["GET", /^\/api\/data$/],
  ["GET", /^\/api\/data\/rollups$/],
  ["GET", /^\/api\/forecast$/],
  ["GET", /^\/api\/forecast\/parameters$/],
  ["GET", /^\/api\/plaid-data$/],
  ["GET", /^\/api\/plaid\/connections$/],
  ["POST", /^\/api\/plaid\/connections\/\d+\/refresh$/],
  ["DELETE", /^\/api\/plaid\/connections\/\d+$/],
];

export function failureKey(method, path) {
  const m = method.toUpperCase();
  for (const [rm, re] of MESSAGE_ROUTES) if ((rm === "*" || rm === m) && re.test(path)) return "message";
  return "error";
}

// What the pages say when the server does not answer at all.
export const SERVER_UNREACHABLE = "The server could not be reached. Is Corvane Budgeting still running?";

export class ApiError extends Error {
  constructor(text, status, body) {
    super(text);
    this.name = "ApiError";
    this.status = status;
    this.body = body;
  }
}

// The route that changes the active profile takes the new id in its body;
// it is the only request that does not act on the active profile.
const NO_PROFILE = new Set(["/api/active-profile"]);

function buildUrl(path, query) {
  const url = new URL(path, window.location.origin);
  if (!NO_PROFILE.has(path)) url.searchParams.set("profile_id", String(activeProfileId));
  for (const [k, v] of Object.entries(query || {})) {
    if (v === undefined || v === null) continue;
    url.searchParams.set(k, typeof v === "object" ? JSON.stringify(v) : String(v));
  }
  return url;
}

async function request(method, path, { query, body, form, signal } = {}) {
  const url = buildUrl(path, query);
  const init = { method, headers: { Accept: "application/json" }, signal };
  if (form) {
    init.body = form;
  } else if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  } else if (method !== "GET") {
    // An empty JSON object rather than no body: every route reads a
    // missing body as {} anyway, and some HTTP layers refuse a body-less POST.
    init.headers["Content-Type"] = "application/json";
    init.body = "{}";
  }
  let res;
  try {
    res = await fetch(url, init);
  } catch (e) {
    if (e && e.name === "AbortError") throw e;
    throw new ApiError(SERVER_UNREACHABLE, 0, null);
  }
  const raw = await res.text();
  let data = null;
  try {
    data = raw ? JSON.parse(raw) : {};
  } catch (e) {
    data = null;
  }
  if (!res.ok || data === null || data.success === false) {
    const key = failureKey(method, path);
    const other = key === "message" ? "error" : "message";
    let text = data && (data[key] || data[other]);
    if (!text) text = res.ok ? "The server sent an answer this page cannot read." : `The server answered ${res.status} ${res.statusText || ""}`.trim() + ".";
    throw new ApiError(String(text), res.status, data);
  }
  return data;
}

export const api = {
  get: (path, query, opts) => request("GET", path, { ...opts, query }),
  post: (path, body, opts) => request("POST", path, { ...opts, body }),
  patch: (path, body, opts) => request("PATCH", path, { ...opts, body }),
  del: (path, body, opts) => request("DELETE", path, { ...opts, body }),
  upload: (path, form, query, opts) => request("POST", path, { ...opts, form, query }),
};

// Runs one user action: its buttons are disabled while the request runs and
// its outcome (the server's own text on failure) lands in `msg`. A button
// that had the focus gets it back (disabling it dropped the focus to the
// page), unless the focus went elsewhere meanwhile.
export async function act(buttons, msg, fn, { ok, busyText } = {}) {
  const list = (Array.isArray(buttons) ? buttons : [buttons]).filter(Boolean);
  const labels = list.map((b) => b.textContent);
  const focused = list.find((b) => b === document.activeElement);
  for (const b of list) {
    b.disabled = true;
    b.setAttribute("aria-busy", "true");
  }
  if (busyText && list[0]) list[0].textContent = busyText;
  if (msg) {
    msg.textContent = "";
    msg.classList.remove("error", "ok", "warn", "info");
  }
  try {
    const result = await fn();
    if (msg && ok) {
      const text = typeof ok === "function" ? ok(result) : ok;
      if (text) {
        msg.textContent = text;
        msg.classList.add("ok");
      }
    }
    return result;
  } catch (e) {
    if (msg) {
      msg.textContent = e && e.message ? e.message : String(e);
      msg.classList.add("error");
    }
    return undefined;
  } finally {
    list.forEach((b, i) => {
      b.disabled = false;
      b.removeAttribute("aria-busy");
      if (busyText) b.textContent = labels[i];
    });
    if (focused && focused.isConnected && (!document.activeElement || document.activeElement === document.body)) focused.focus({ preventScroll: true });
  }
}
