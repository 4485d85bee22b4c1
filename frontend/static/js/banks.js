// The banks page: the profile's linked bank connections with their refresh
// status, refreshing one or all of them, removing one, and "Link a bank",
// which opens the connect page.

import { api, act, profileId } from "./api.js";
import { h, clear, message } from "./dom.js";
import { on, emit } from "./store.js";
import { dateTime, money, month as fmtMonth, number } from "./format.js";
import { refreshSummary } from "./header.js";

export function mountBanks(root) {
  let stale = true;
  const status = h("div.msg.page-status#banks-status", { attrs: { role: "status" } });
  const link = h("button.primary#link-bank", { type: "button", text: "Link a bank" });
  const refreshAll = h("button#refresh-all-banks", { type: "button", text: "Refresh all" });
  const actionMsg = h("div.msg#banks-msg", { attrs: { role: "status" } });
  const failedLines = h("ul.status-lines#banks-failed", { hidden: true });
  const listBox = h("div#connections");
  const summaryBox = h("div#bank-summary");

  root.append(
    h("div.page-head", h("h1", { text: "Banks" }), status),
    h(
      "div.panel",
      h("div.panel-head", h("span.section-label", { text: "Connections" }), h("div.panel-tools", refreshAll, link)),
      h("p.panel-sub", { text: "A linked bank's transactions are fetched into this profile; the access token is kept encrypted on this machine. Removing a connection keeps the transactions already fetched." }),
      actionMsg,
      failedLines,
      listBox
    ),
    h("div.panel", h("div.panel-head", h("span.section-label", { text: "Fetched from banks, by month" })), summaryBox)
  );

  link.addEventListener("click", () => {
    window.open(`/plaid-connect?profile_id=${encodeURIComponent(profileId())}`, "_blank", "noopener");
    message(actionMsg, "The connect page opened in a new tab. Come back here and press Refresh all when the bank is linked.", "info");
  });

  refreshAll.addEventListener("click", async () => {
    const r = await act([refreshAll, link], actionMsg, () => api.post("/api/refresh/plaid"), { busyText: "Refreshing…" });
    if (!r) return;
    const details = r.details || [];
    showOutcome(refreshSummary(details, { banks: true }), details);
    await load();
    emit("ledger");
    emit("edited");
  });

  // A refresh's outcome stays here, above the connections it is about (the
  // list is drawn again under it): one line, and the steps that failed in
  // the server's own words.
  function showOutcome(summary, details) {
    const failed = details.filter((l) => /fail/i.test(l));
    message(actionMsg, summary, failed.length ? "warn" : details.some((l) => /no bank connections found/i.test(l)) ? "info" : "ok");
    failedLines.replaceChildren(...failed.map((l) => h("li.bad", { text: l })));
    failedLines.hidden = !failed.length;
  }

  function statusChip(c) {
    const s = String(c.status || "idle");
    const cls = { ok: "ok", error: "error", refreshing: "busy" }[s] || "";
    const text = { ok: "up to date", error: "failed", refreshing: "refreshing…", idle: "not refreshed yet" }[s] || s;
    return h("span.chip" + (cls ? "." + cls : ""), { text });
  }

  function renderConnections(list) {
    clear(listBox);
    if (!list.length) {
      listBox.append(h("div.empty-state#no-connections", h("div", { text: "No bank is linked to this profile yet." }), h("div.hint", { text: "Link a bank to fetch its transactions, or upload statement files on the Upload page." })));
      return;
    }
    const table = h("table.data#connections-table", h("thead", h("tr", ["Bank", "Status", "Last refresh", "Last success", "Rows saved", ""].map((t, i) => h(i === 4 ? "th.right" : "th", { text: t })))));
    const tb = h("tbody");
    for (const c of list) {
      const msg = h("div.msg");
      const refresh = h("button.small", { type: "button", text: "Refresh" });
      const remove = h("button.ghost.small.danger", { type: "button", text: "Remove" });
      refresh.addEventListener("click", async () => {
        const r = await act([refresh, remove], msg, () => api.post(`/api/plaid/connections/${c.id}/refresh`), { busyText: "Refreshing…" });
        if (!r) return;
        showOutcome(refreshSummary(r.details, { banks: true, saved: r.transactions_saved || 0, bank: c.institution_name || c.token_label }), r.details || []);
        await load();
        emit("ledger");
        emit("edited");
      });
      remove.addEventListener("click", async () => {
        if (!window.confirm(`Remove the connection to ${c.institution_name || c.token_label}? Its transactions stay in the ledger.`)) return;
        const r = await act([refresh, remove], msg, () => api.del(`/api/plaid/connections/${c.id}`));
        if (r) await load();
      });
      tb.append(
        h(
          "tr",
          { data: { connection: c.id } },
          h("td", h("div", { text: c.institution_name || "Bank connection" }), h("div.muted.mono", { text: c.token_label || "" })),
          h("td", statusChip(c), c.last_error ? h("div.msg.error", { text: c.last_error }) : null),
          h("td.num", { text: dateTime(c.last_refresh_at) }),
          h("td.num", { text: dateTime(c.last_success_at) }),
          h("td.num.right", { text: number(c.last_transactions_saved || 0) }),
          h("td.right", h("div.inline", refresh, remove), msg)
        )
      );
    }
    table.append(tb);
    listBox.append(h("div.table-wrap", table));
  }

  function renderSummary(s) {
    clear(summaryBox);
    const kinds = [
      ["plaid_checking_balance", "Checking balance", "balance"],
      ["plaid_credit_card", "Credit cards", "amount"],
      ["plaid_investment", "Investments", "amount"],
    ];
    const months = new Set();
    for (const [k] of kinds) for (const r of (s[k] && s[k].data) || []) months.add(r.month);
    if (!months.size) {
      summaryBox.append(h("div.empty-state", { text: "Nothing fetched from banks yet." }));
      return;
    }
    const list = [...months].sort();
    const table = h("table.data#bank-summary-table", h("thead", h("tr", h("th", { text: "Month" }), kinds.map(([, label]) => h("th.right", { text: label })))));
    const tb = h("tbody");
    for (const m of list) {
      tb.append(
        h(
          "tr",
          h("td", { text: fmtMonth(m) }),
          kinds.map(([k, , field]) => {
            const r = ((s[k] && s[k].data) || []).find((x) => x.month === m);
            return h("td.num.right", { text: r ? money(r[field]) : "—" });
          })
        )
      );
    }
    tb.append(h("tr.total", h("td", { text: "All months" }), kinds.map(([k]) => h("td.num.right", { text: money((s[k] && s[k].total) || 0) }))));
    table.append(tb);
    summaryBox.append(h("div.table-wrap", table));
  }

  async function load() {
    try {
      const [c, s] = await Promise.all([api.get("/api/plaid/connections"), api.get("/api/plaid-data").catch((e) => ({ error: e.message }))]);
      renderConnections(c.connections || []);
      if (s.error) {
        clear(summaryBox);
        summaryBox.append(h("div.msg.error", { text: s.error }));
      } else renderSummary(s);
      message(status, "");
      stale = false;
      root.dataset.ready = "true";
    } catch (e) {
      message(status, `The connections could not be read: ${e.message}`, "error");
    }
  }

  on("profile", () => {
    stale = true;
    clear(listBox);
    message(actionMsg, "");
    failedLines.hidden = true;
    if (!root.hidden) load();
  });

  return {
    show() {
      if (stale) return load();
      return null;
    },
  };
}
