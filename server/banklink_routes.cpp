/*
 * Serves the bank-link routes: it turns a public token into a stored access token and a connection
 * row, pulls transactions for stored connections, and reports connections and monthly sums as
 * JSON. A connection row and its token are kept apart and joined by the connection's label. Both
 * refresh routes go through _refresh_plaid_connections, which writes each result on its
 * connection, then recompute the derived data and drop the profile's cached data, in that order.
 * The handlers are private to this file and are reached through register_banklink_routes. A bad
 * request leaves a handler as an HttpFailure, while a failed bank fetch is mostly reported inside
 * the answer.
 */
#include "server/banklink_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "appstate/scenario_gate.h"
#include "banklink/plaid_connections.h"
#include "banklink/plaid_data_retriever.h"
#include "banklink/plaid_env.h"
#include "banklink/plaid_fetch.h"
#include "banklink/token_store.h"
#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/env.h"
#include "common/sqlite.h"
#include "common/step_timer.h"
#include "ledger/app_paths.h"
#include "ledger/data_cache.h"
#include "ledger/data_summarizer.h"
#include "server/derived_refresh.h"
#include "server/failure_cause.h"
#include "server/http.h"
#include "server/profile_rows.h"
#include "server/request_values.h"
#include "server/state.h"

namespace corvane::server {

namespace fs = std::filesystem;
using banklink::PlaidConnectionRecord;
using banklink::PlaidConnectionStore;

namespace {

// Stored as the institution name when the exchange request gives none; the answer still reports
// null in that case.
constexpr std::string_view kNewLinkInstitution = "Bank connection";
constexpr std::string_view kLegacyInstitution = "Existing bank connection";
constexpr std::string_view kNoTokenError = "No stored access token for this connection";

// What a successful fetch left out (rows without a date or an amount), in
// words; none when it left nothing out.
std::optional<std::string> skipped_note(const banklink::FetchResult& r) {
  // A failed fetch gets no note even if rows were skipped, because its message already tells the
  // outcome.
  if (!r.success || r.skipped.count == 0) return std::nullopt;
  return r.skipped.text();
}
constexpr std::string_view kConnectionNotFound = "Connection not found";

// How a connection is named in status lines.
std::string connection_label(const PlaidConnectionRecord& c) {
  // Falls back from the institution name to the token label to the row id, so a status line always
  // has a subject: a row with id 7 and neither text reads "Connection 7".
  if (c.institution_name && !c.institution_name->empty()) return *c.institution_name;
  if (!c.token_label.empty()) return c.token_label;
  return fmt::format("Connection {}", c.id);
}

// The body's days of history: a whole number, 730 when it is absent or null.
Value days_back_of(const Request& req) {
  // A body with days_back 30 gives 30, and one without it gives PLAID_DAYS_BACK.
  const auto days = whole_number_member(object_body(req), "days_back");
  return Value(static_cast<long long>(days.value_or(PLAID_DAYS_BACK)));
}

// The body's environment name, "production" when it is absent or null.
std::string environment_of(const json& body) {
  auto name = given_text(body, "environment");
  return name ? *name : "production";
}

// A body text; an empty or missing value is none.
std::optional<std::string> text_of(const json& body, const char* key) {
  // Folding the empty string into "none" lets callers test one condition: a public_token of "" is
  // refused just like a missing one.
  auto s = given_text(body, key);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

struct Credentials {
  std::string client_id;
  std::string secret;
};

// Both variables must be set and non-empty, or the request ends with a 400 before a retriever is
// built.
Credentials require_credentials() {
  auto id = env_nonempty("PLAID_CLIENT_ID");
  auto secret = env_nonempty("PLAID_SECRET");
  if (!id || !secret) throw HttpFailure(400, std::string(banklink::MISSING_CREDENTIALS_MESSAGE));
  return {*id, *secret};
}

// ---- handlers ----

void plaid_connect(const Request&, httplib::Response& res) {
  // The template is read again for each request, so an edited page shows without a restart.
  const fs::path page_path = app_paths::resource_path({"frontend", "templates"}) / "plaid_connect.html";
  auto page = read_file(page_path);
  if (!page) throw std::runtime_error("template plaid_connect.html not found");
  // The environment name is escaped because it is written into HTML; the other value is one of two
  // fixed words and needs no escaping. A new placeholder in the template needs its own row here.
  const std::string values[][2] = {
      {"{{ environment }}", html_escape(banklink::plaid_environment("production"))},
      {"{{ credentials_present }}", banklink::credentials_present() ? "true" : "false"},
  };
  std::string out = std::move(*page);
  for (const auto& [placeholder, value] : values) {
    // The search resumes behind the inserted value, not at its start, so a value that contained
    // its own placeholder could not make the loop run forever.
    for (auto p = out.find(placeholder); p != std::string::npos; p = out.find(placeholder, p + value.size()))
      out.replace(p, placeholder.size(), value);
  }
  res.status = 200;
  // The page carries the current environment and credential state, so a cached copy could show an
  // outdated one.
  res.set_header("Cache-Control", "no-store");
  res.set_content(out, "text/html; charset=utf-8");
}

void create_link_token(const Request& req, httplib::Response& res) {
  const std::string environment = environment_of(object_body(req));
  Credentials c = require_credentials();
  banklink::PlaidDataRetriever retriever(environment, c.client_id, c.secret);
  std::string token = retriever.create_link_token();
  send_json(res, {{"success", true}, {"link_token", token}});
}

// Runs in a fixed order: exchange, token save, connection row, first fetch, answer. Once the
// exchange has succeeded, a failed token save, a connection row that cannot be written or an
// unsuccessful fetch result does not fail the request; the link exists by then, and the answer's
// other fields tell what went wrong.
void exchange_public_token(const Request& req, httplib::Response& res) {
  const json& body = object_body(req);
  const auto given_token = text_of(body, "public_token");
  const std::string environment = environment_of(body);
  const auto institution_id = text_of(body, "institution_id");
  const auto institution_name = text_of(body, "institution_name");
  if (!given_token) throw HttpFailure(400, "public_token is required");
  const std::string public_token = *given_token;
  Credentials c = require_credentials();

  banklink::PlaidDataRetriever retriever(environment, c.client_id, c.secret);
  retriever.exchange_public_token(public_token);
  const std::string access_token = retriever.access_token.value_or("");
  std::optional<std::string> item_id = retriever.item_id;
  // An empty item id is treated as none, so that it cannot become the label below.
  if (item_id && item_id->empty()) item_id.reset();

  const std::int64_t pid = profile_id_from_request(req);
  const fs::path db = request_db_path();

  // The label is the key shared by the token store and the connection row; both writes below must
  // use the same one, or get_access_token_for_connection will not find the token. Without an item
  // id, the current clock count after "conn_" sets it apart from earlier labels.
  const std::string label =
      item_id ? *item_id : fmt::format("conn_{}", clock::now_utc().time_since_epoch().count());

  bool saved = false;
  std::optional<std::string> storage_error;
  if (auto store = _get_token_store(pid)) {
    try {
      store->save_token(access_token, label);
      saved = true;
    } catch (...) {
      // The text goes out in the answer, so file paths of this machine are removed first.
      storage_error = without_machine_paths(failure_text(std::current_exception()));
    }
  } else {
    storage_error = "Token store unavailable";
  }

  // Stays empty when the row cannot be written, and then no result is recorded further down. If
  // only mark_refreshing throws, the id is already set and the result is still written.
  std::optional<std::int64_t> connection_id;
  try {
    PlaidConnectionStore connections(db, Value(static_cast<long long>(pid)));
    connection_id = connections.upsert(label, item_id, institution_id,
                                       institution_name.value_or(std::string(kNewLinkInstitution)));
    connections.mark_refreshing(*connection_id);
  } catch (...) {
  }

  // Uses the token in hand instead of loading it from the store, so the first fetch works even
  // when the save above failed.
  banklink::FetchResult fetched =
      banklink::fetch_and_save_plaid_data(access_token, db, Value(banklink::DEFAULT_FETCH_DAYS_BACK), std::nullopt,
                                          Value(static_cast<long long>(pid)));
  // Cleaned once here because the message is used twice: on the connection row and in the answer.
  fetched.message = without_machine_paths(fetched.message);
  if (connection_id) {
    try {
      PlaidConnectionStore(db, Value(static_cast<long long>(pid)))
          .mark_result(*connection_id, fetched.success,
                       fetched.success ? std::nullopt : std::optional<std::string>(fetched.message),
                       Value(static_cast<long long>(fetched.total_saved)), skipped_note(fetched));
    } catch (...) {
    }
  }

  // A fetch that saved 12 rows gives "Successfully connected bank account! Fetched and saved 12
  // transaction(s) to database."; a failed one keeps the first sentence and adds the reason as a
  // note.
  std::string message = "Successfully connected bank account!";
  if (fetched.success) {
    message += fmt::format(" Fetched and saved {} transaction(s) to database.", fetched.total_saved);
    if (auto note = skipped_note(fetched)) message += " " + *note + ".";
  } else
    message += " Note: Could not fetch data: " + fetched.message;

  send_json(res, {{"success", true},
                  {"message", message},
                  {"token_storage_saved", saved},
                  {"storage_error", storage_error ? json(*storage_error) : json(nullptr)},
                  {"token_label", label},
                  {"institution_name", institution_name ? json(*institution_name) : json(nullptr)},
                  {"data_fetched", fetched.success},
                  {"transactions_saved", fetched.total_saved}});
}

void list_plaid_connections(const Request& req, httplib::Response& res) {
  try {
    const std::int64_t pid = profile_id_from_request(req);
    const fs::path db = request_db_path();
    // Must come before the listing, so that a legacy token registered by this very request already
    // appears in it.
    ensure_legacy_connection_registered(pid, db);
    json list = json::array();
    for (const auto& c : PlaidConnectionStore(db, Value(static_cast<long long>(pid))).list_connections()) list.push_back(banklink::to_json(c));
    send_json(res, {{"success", true}, {"connections", list}});
  } catch (...) {
    // The failure answer still carries an empty connections array, so a client can read that field
    // in both cases.
    send_caught_failure(req, res, FailureKey::Message, std::current_exception(), {{"connections", json::array()}});
  }
}

// Text in the path that is not an integer gets the same 404 as an id that does not exist.
std::int64_t connection_id_of(const Request& req) {
  auto id = integer_text(req.path_param(1));
  if (!id) throw HttpFailure(404, std::string(kConnectionNotFound));
  return *id;
}

void refresh_plaid_connection(const Request& req, httplib::Response& res) {
  const std::int64_t pid = profile_id_from_request(req);
  const Value days_back = days_back_of(req);
  const std::int64_t cid = connection_id_of(req);
  const fs::path db = request_db_path();
  PlaidConnectionStore store(db, Value(static_cast<long long>(pid)));
  // Checked before any work, since _refresh_plaid_connections silently ignores ids it does not
  // find.
  if (!store.get(cid)) throw HttpFailure(404, std::string(kConnectionNotFound));

  PlaidRefreshOutcome outcome = _refresh_plaid_connections(pid, db, days_back, std::vector<std::int64_t>{cid});
  const ledger::pipeline::RunResult refreshed = refresh_derived_data(pid, db);
  // Dropped only after the recompute; if it were dropped earlier, a read in between could fill the
  // cache with the old figures again.
  ledger::DataCache::get(pid, db.string())->invalidate();
  // The bank's lines, then each step's.
  for (auto& line : details_of(refreshed, DetailWords::AfterRefresh)) outcome.lines.push_back(std::move(line));

  // Read again because the refresh has written its status to the row; it is null if the connection
  // was removed in the meantime.
  auto fresh = store.get(cid);
  // The success flag and the HTTP status follow the recompute alone. A bank fetch that failed
  // shows in the details lines and in the connection's recorded result.
  const auto failure = refresh_failure(refreshed, "The bank's transactions are stored");
  json answer = {{"success", !failure},
                 {"connection", fresh ? banklink::to_json(*fresh) : json(nullptr)},
                 {"transactions_saved", outcome.total_saved},
                 {"details", outcome.lines},
                 {"refresh", refresh_json(refreshed)}};
  if (failure) answer["message"] = failure->message;
  send_json(res, answer, failure ? failure->status : 200);
}

void delete_plaid_connection(const Request& req, httplib::Response& res) {
  const std::int64_t pid = profile_id_from_request(req);
  const std::int64_t cid = connection_id_of(req);
  PlaidConnectionStore store(request_db_path(), Value(static_cast<long long>(pid)));
  // Deleting the row returns its label, which is the key of the token removed next; no label means
  // that no such connection exists.
  std::optional<std::string> label = store.delete_connection(cid);
  if (!label) throw HttpFailure(404, std::string(kConnectionNotFound));
  if (auto tokens = _get_token_store(pid)) {
    try {
      tokens->delete_token(*label);
    } catch (...) {
    }
  }
  send_json(res, {{"success", true}});
}

// Refreshes all connections of the profile, then recomputes even when there are none. The timer
// marks the stages, and errors pass on to the caller after the timer is closed.
void refresh_plaid(const Request& req, httplib::Response& res) {
  auto timer = make_timer("api.refresh.plaid", &req);
  try {
    mark_quietly(timer.get(), "request received");
    const std::int64_t pid = profile_id_from_request(req);
    const Value days_back = days_back_of(req);
    const fs::path db = request_db_path();

    appstate::ScenarioGate& gate = appstate::scenario_gate();
    gate.drain();
    mark_quietly(timer.get(), "scenario queue drained");

    std::vector<std::string> details;
    ledger::pipeline::RunResult refreshed;
    {
      // Held across the fetch, the recompute and the cache drop, so that the three form one
      // stretch of foreground work; the enclosing braces release it before the answer is built.
      appstate::ForegroundSection fg(gate, /*wait_for_idle=*/true);
      mark_quietly(timer.get(), "Plaid connections refresh start");
      PlaidRefreshOutcome outcome = _refresh_plaid_connections(pid, db, days_back);
      mark_quietly(timer.get(), fmt::format("Plaid connections refresh done (saved={}, connections={})",
                                            outcome.total_saved, outcome.had_connections ? "True" : "False"));
      if (outcome.had_connections) {
        details.push_back(fmt::format("Plaid data refreshed: {} transaction(s) saved", outcome.total_saved));
        for (auto& line : outcome.lines) details.push_back(std::move(line));
      } else {
        details.emplace_back("Plaid data not refreshed (no bank connections found)");
      }
      // Hands this request's timer to the recompute.
      DerivedRun run;
      run.timer = timer.get();
      refreshed = refresh_derived_data(pid, db, run);
      ledger::DataCache::get(pid, db.string())->invalidate();
      for (auto& line : details_of(refreshed, DetailWords::AfterRefresh)) details.push_back(std::move(line));
    }
    timer->done("response jsonify");
    const auto failure = refresh_failure(refreshed, "The bank's transactions are stored");
    json answer = {{"success", !failure},
                   {"message", failure ? failure->message : std::string("Plaid data refreshed successfully")},
                   {"details", details},
                   {"refresh", refresh_json(refreshed)}};
    send_json(res, answer, failure ? failure->status : 200);
  } catch (...) {
    try {
      timer->done("ERROR (exception raised)");
    } catch (...) {
    }
    // Rethrows the original exception: the inner handler has ended by now, so a failure of the
    // timer cannot take its place.
    throw;
  }
}

// The total covers the whole series, while data lists only its last ten entries. With 14 months,
// first is 4 and entries 4 to 13 are listed, yet all 14 count in the total. A month without a
// value adds nothing and is listed as null.
json month_summary(const ledger::MonthSeries& series, const char* value_key) {
  json data = json::array();
  double total = 0.0;
  for (const auto& m : series)
    if (m.value) total += *m.value;
  // The size is unsigned, so the comparison is needed: with 6 months a plain subtraction would
  // wrap to a huge index instead of giving 0.
  const std::size_t first = series.size() > 10 ? series.size() - 10 : 0;
  for (std::size_t i = first; i < series.size(); ++i)
    data.push_back({{"month", series[i].month}, {value_key, series[i].value ? json(*series[i].value) : json(nullptr)}});
  return {{"data", data}, {"total", total}};
}

void get_plaid_data(const Request& req, httplib::Response& res) {
  const std::int64_t pid = profile_id_from_request(req);
  ledger::DataSummarizer summarizer(request_db_path(), {}, Value(static_cast<long long>(pid)));
  json out;
  try {
    out = {{"success", true},
           {"plaid_credit_card", month_summary(summarizer.get_plaid_credit_card_summary_by_month(), "amount")},
           {"plaid_investment", month_summary(summarizer.get_plaid_investment_account_summary_by_month(), "amount")},
           {"plaid_checking_balance",
            month_summary(summarizer.get_plaid_checking_account_balance_by_month(), "balance")}};
  } catch (...) {
    // Closed by hand on both paths, here before the error goes on and below before the answer is
    // sent.
    summarizer.close();
    throw;
  }
  summarizer.close();
  send_json(res, out);
}

}  // namespace

// Works in one pass over the input, so the ampersand of a reference just written is not escaped
// again. Other bytes are copied unchanged, which keeps UTF-8 text intact.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Opens the store on request_db_path(), whatever path the caller works with. Functions here that
// take a db_path therefore need it to name that same file, or tokens and connection rows would
// come from different places.
std::unique_ptr<banklink::TokenStore> _get_token_store(std::int64_t profile_id) {
  try {
    return banklink::get_token_store(Value(static_cast<long long>(profile_id)), request_db_path());
  } catch (...) {
    return nullptr;
  }
}

// The first non-empty source wins; an empty text counts as missing and the next source is tried.
std::optional<std::string> get_plaid_access_token() {
  if (auto t = env_nonempty("PLAID_ACCESS_TOKEN")) return t;
  if (auto t = banklink::get_token_from_zshrc(); t && !t->empty()) return t;
  if (auto t = banklink::get_access_token_from_storage("default"); t && !t->empty()) return t;
  return std::nullopt;
}

std::optional<std::string> get_access_token_for_connection(const PlaidConnectionRecord& conn) {
  const std::string& label = conn.token_label;
  // A record without a profile id (0) is looked up in profile 1.
  const std::int64_t pid = conn.profile_id == 0 ? 1 : conn.profile_id;
  if (auto store = _get_token_store(pid)) {
    try {
      if (auto t = store->load_token(label); t && !t->empty()) return t;
    } catch (...) {
    }
  }
  // Other labels stop here without a token; falling back for them would fetch one bank's rows
  // under another connection.
  if (label == LEGACY_CONNECTION_LABEL) return get_plaid_access_token();
  return std::nullopt;
}

void ensure_legacy_connection_registered(std::int64_t profile_id, const fs::path& db_path) {
  try {
    if (sample_profile_id_in(db_path) == profile_id) return;
    // Only a profile that exists takes the connection: a read that names
    // another id stores nothing for it.
    {
      // The inner block closes this read-only connection before the connection store works on the
      // same file.
      db::Connection conn(db_path, db::OpenMode::ReadOnly);
      if (!profile_row_exists(conn, profile_id)) return;
    }
    PlaidConnectionStore connections(db_path, Value(static_cast<long long>(profile_id)));
    // Makes repeated calls harmless: once the profile has a connection, nothing more is
    // registered.
    if (connections.count() > 0) return;
    auto token = get_plaid_access_token();
    if (!token) return;
    if (auto store = _get_token_store(profile_id)) {
      try {
        auto held = store->load_token(LEGACY_CONNECTION_LABEL);
        // A token already held under the legacy label is kept, not overwritten.
        if (!held || held->empty()) store->save_token(*token, LEGACY_CONNECTION_LABEL);
      } catch (...) {
      }
    }
    // Registered even when the token could not be saved, since get_access_token_for_connection
    // looks up this label's token from the original sources as well.
    connections.upsert(LEGACY_CONNECTION_LABEL, std::nullopt, std::nullopt, std::string(kLegacyInstitution));
  } catch (...) {
  }
}

PlaidRefreshOutcome _refresh_plaid_connections(std::int64_t profile_id, const fs::path& db_path,
                                               const Value& days_back,
                                               const std::optional<std::vector<std::int64_t>>& connection_ids) {
  ensure_legacy_connection_registered(profile_id, db_path);
  PlaidConnectionStore store(db_path, Value(static_cast<long long>(profile_id)));
  std::vector<PlaidConnectionRecord> list = store.list_connections();
  if (connection_ids) {
    // Keeps only the ids asked for. An id that is not in this profile's list has no effect, and an
    // empty id list selects nothing, unlike an absent one, which selects all.
    std::erase_if(list, [&](const PlaidConnectionRecord& c) {
      return std::find(connection_ids->begin(), connection_ids->end(), c.id) == connection_ids->end();
    });
  }

  PlaidRefreshOutcome out;
  // Taken after the filter, so it tells whether anything was selected, not whether the profile has
  // connections.
  out.had_connections = !list.empty();
  for (const auto& c : list) {
    const std::string label = connection_label(c);
    auto token = get_access_token_for_connection(c);
    if (!token) {
      // A missing token is recorded on the connection and the loop goes on, so one broken link
      // does not hold back the others.
      store.mark_result(c.id, false, std::string(kNoTokenError), Value(0));
      out.lines.push_back(label + ": refresh failed - no stored access token");
      continue;
    }
    store.mark_refreshing(c.id);
    banklink::FetchResult r;
    try {
      r = banklink::fetch_and_save_plaid_data(*token, db_path, days_back, std::nullopt,
                                              Value(static_cast<long long>(profile_id)));
    } catch (...) {
      // Turns an exception into an ordinary failed result with nothing saved, so both kinds of
      // failure take the same path below and the next connection still gets its turn.
      r = {false, failure_text(std::current_exception()), 0, {}};
    }
    // What the connection and the answer say of a failure names no machine path.
    r.message = without_machine_paths(r.message);
    if (r.success) {
      const auto note = skipped_note(r);
      store.mark_result(c.id, true, std::nullopt, Value(static_cast<long long>(r.total_saved)), note);
      // Only successful fetches count: results of 12 saved, a failure and 5 saved give 17.
      out.total_saved += r.total_saved;
      out.lines.push_back(fmt::format("{}: {} transaction(s) saved", label, r.total_saved) + (note ? "; " + *note : ""));
    } else {
      store.mark_result(c.id, false, r.message, Value(static_cast<long long>(r.total_saved)));
      out.lines.push_back(label + ": refresh failed - " + r.message);
    }
  }
  return out;
}

// Attaches each handler under its name; a handler added above stays unreachable until it is bound
// here.
void register_banklink_routes() {
  bind_handler("plaid_connect", plaid_connect);
  bind_handler("create_link_token", create_link_token);
  bind_handler("exchange_public_token", exchange_public_token);
  bind_handler("list_plaid_connections", list_plaid_connections);
  bind_handler("refresh_plaid_connection", refresh_plaid_connection);
  bind_handler("delete_plaid_connection", delete_plaid_connection);
  bind_handler("refresh_plaid", refresh_plaid);
  bind_handler("get_plaid_data", get_plaid_data);
}

}  // namespace corvane::server
