// The bank-link connect page: loads the bank service's link script, asks the
// server for a link token, runs the link flow and hands the flow's public
// token to the server, which stores the access token and fetches the new
// connection's transactions once. Every outcome ends as a plain message on
// the page; nothing here throws.
"use strict";

(function () {
  const LINK_SCRIPT_URL = "https://cdn.plaid.com/link/v2/stable/link-initialize.js";
  const LINK_SCRIPT_TIMEOUT_MS = 15000;

  const body = document.body;
  const statusEl = document.getElementById("status");
  const envEl = document.getElementById("environment");
  const button = document.getElementById("connect");

  const environment = (body.getAttribute("data-environment") || "production").trim() || "production";
  const credentialsPresent = body.getAttribute("data-credentials-present") === "true";

  function say(text, kind) {
    statusEl.textContent = text;
    statusEl.className = kind || "";
  }

  // The address's ?profile_id=: null when it has none, the id when it is a
  // whole number above 0 (as the server reads one), else NaN: an id given
  // that names no profile, which the page never replaces by another.
  function profileFromQuery() {
    let raw = null;
    try {
      raw = new URLSearchParams(window.location.search).get("profile_id");
    } catch (e) {
      return null;
    }
    if (raw === null) return null;
    const t = raw.trim();
    const n = /^\+?\d+$/.test(t) ? Number(t) : NaN;
    return Number.isSafeInteger(n) && n > 0 ? n : NaN;
  }

  // The profile the link is for: ?profile_id=, else the active profile.
  async function resolveProfile() {
    const fromQuery = profileFromQuery();
    if (fromQuery !== null) return fromQuery;
    try {
      const res = await fetch("/api/active-profile", { headers: { Accept: "application/json" } });
      const data = await res.json();
      const n = Number(data && data.profile_id);
      if (Number.isInteger(n) && n > 0) return n;
    } catch (e) {
      // fall through
    }
    return 1;
  }

  async function postJson(path, payload) {
    const res = await fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json", Accept: "application/json" },
      body: JSON.stringify(payload),
    });
    let data = null;
    try {
      data = await res.json();
    } catch (e) {
      data = null;
    }
    return { ok: res.ok, data: data || {} };
  }

  function loadLinkScript() {
    return new Promise(function (resolve) {
      if (window.Plaid && typeof window.Plaid.create === "function") return resolve(true);
      const script = document.createElement("script");
      let settled = false;
      const finish = function (ok) {
        if (settled) return;
        settled = true;
        resolve(ok && !!(window.Plaid && typeof window.Plaid.create === "function"));
      };
      script.setAttribute("src", LINK_SCRIPT_URL);
      script.setAttribute("referrerpolicy", "no-referrer");
      script.addEventListener("load", function () { finish(true); });
      script.addEventListener("error", function () { finish(false); });
      window.setTimeout(function () { finish(false); }, LINK_SCRIPT_TIMEOUT_MS);
      document.head.appendChild(script);
    });
  }

  async function exchange(publicToken, metadata, profileId) {
    say("Saving the bank link and fetching transactions… this can take a minute.");
    const institution = (metadata && metadata.institution) || {};
    try {
      const { ok, data } = await postJson("/api/plaid/exchange-public-token", {
        public_token: publicToken,
        environment: environment,
        institution_id: institution.institution_id || null,
        institution_name: institution.name || null,
        profile_id: profileId,
      });
      if (ok && data.success) {
        let text = data.message || "Bank account linked.";
        if (data.token_storage_saved === false && data.storage_error)
          text += " The access token could not be stored: " + data.storage_error;
        say(text, data.data_fetched ? "ok" : "");
      } else {
        say("The bank link could not be saved: " + (data.error || data.message || "unknown error"), "error");
      }
    } catch (e) {
      say("The server could not be reached to save the bank link.", "error");
    }
  }

  async function start() {
    envEl.textContent = "Environment: " + environment;
    if (!credentialsPresent) {
      say("Bank linking is not set up: PLAID_CLIENT_ID and PLAID_SECRET must be set " +
          "(in the .env file or the environment) before the server starts.", "error");
      return;
    }
    if (Number.isNaN(profileFromQuery())) {
      const given = new URLSearchParams(window.location.search).get("profile_id").slice(0, 40);
      say("This page's address names no profile (profile_id=" + given + "), so no bank is linked: open it " +
          "again from the Banks page of the profile the bank is for.", "error");
      return;
    }
    const loaded = await loadLinkScript();
    if (!loaded) {
      say("The bank service's link script could not be loaded. Check the internet connection " +
          "and reload this page.", "error");
      return;
    }
    const profileId = await resolveProfile();
    let token;
    try {
      const { ok, data } = await postJson("/api/plaid/create-link-token", {
        environment: environment,
        profile_id: profileId,
      });
      if (!ok || !data.success || !data.link_token) {
        say("The bank link could not be started: " + (data.error || "no link token"), "error");
        return;
      }
      token = data.link_token;
    } catch (e) {
      say("The server could not be reached to start the bank link.", "error");
      return;
    }
    let handler;
    try {
      handler = window.Plaid.create({
        token: token,
        onSuccess: function (publicToken, metadata) { exchange(publicToken, metadata, profileId); },
        onExit: function (err) {
          if (err) say("The bank link was not completed: " + (err.display_message || err.error_message || "closed"), "error");
          else say("The bank link was closed before it finished. Press the button to try again.");
        },
      });
    } catch (e) {
      say("The bank service's link flow could not be started.", "error");
      return;
    }
    button.disabled = false;
    button.addEventListener("click", function () {
      try {
        handler.open();
      } catch (e) {
        say("The bank service's link flow could not be opened.", "error");
      }
    });
    say("Ready. Press the button to link a bank account.");
  }

  start().catch(function () {
    say("Something went wrong while preparing the bank link. Reload the page to try again.", "error");
  });
})();
