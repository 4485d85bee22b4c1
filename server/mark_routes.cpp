// The manual marks of the ledger page (transfer, stock sale, amortisation,
// split) and the lookup of the derived rows of given transactions.
//
// Each route is a foreground section of the scenario priority gate, held
// from before its connection opens until its answer is written, so no
// background scenario cell starts meanwhile; the section is left on every
// way out. Marks are committed before the derived rows and the ledger cache
// are touched: a failure after the commit answers 500 with the marks
// stored, a failure before it stores nothing.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "appstate/scenario_gate.h"
#include "common/floattext.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "ledger/accounting_engine.h"
#include "ledger/data_cache.h"
#include "ledger/ledger_dates.h"
#include "ledger/transaction_identity.h"
#include "server/db_pool.h"
#include "server/derived_refresh.h"
#include "server/http.h"
#include "server/ledger_data_routes.h"
#include "server/ledger_edits.h"
#include "server/request_values.h"

namespace corvane::server {

namespace {

// The transfer and stock-sale marks wait this long for the write lock.
constexpr std::chrono::milliseconds kMarkBusyTimeout{30000};

constexpr const char* kStockSaleRefused =
    "Only investment transactions with action Buy/Sale/Sell can be marked as Stock Sale.";

// ---- the identifying part of a mark body ----

struct MarkPayload {
  std::optional<std::vector<std::string>> hash_ids;        // given as a list, cleaned
  std::optional<std::vector<std::string>> child_hash_ids;  // given as a non-empty list, cleaned
  std::string child_list_key = "child_hash_ids";           // the member the derived-row list was read from
  std::string hash_id;
  std::string child_hash_id;
  bool defer_refresh = false;

  bool lists_given() const { return hash_ids.has_value() || child_hash_ids.has_value(); }
};

// The text member `key`, or `alias` when the first is absent, null or blank
// text. Any other value of `key` is read (and refused) as `key`'s own: an
// empty list is no blank text.
const char* text_key_or_alias(const json& body, const char* key, const char* alias) {
  const json& first = member_of(body, key);
  return first.is_null() || scalar_text(first, key).empty() ? alias : key;
}

// The list member `key`, or `alias` when the first is absent, null or an
// empty list; a value of `key` that is no list is refused as `key`'s own.
const char* list_key_or_alias(const json& body, const char* key, const char* alias) {
  const json* first = list_member(body, key);
  return !first || first->empty() ? alias : key;
}

// The refusal of a list of ids left empty by its cleaning.
BodyShapeError empty_id_list(const std::string& field, std::string_view named) {
  return BodyShapeError::refused_value(field, fmt::format("{} must be a non-empty list", named));
}

// The ids of a list are read as texts, a number as its digits.
MarkPayload read_mark_payload(const json& body, bool with_derived_rows) {
  MarkPayload p;
  p.hash_ids = cleaned_text_list(member_of(body, "hash_ids"), "hash_ids", NumberText::Read);
  p.hash_id = strict_text(body, "hash_id");
  if (with_derived_rows) {
    p.child_list_key = list_key_or_alias(body, "child_hash_ids", "shadow_child_hash_ids");
    // An empty list counts as not given.
    auto list = cleaned_text_list(member_of(body, p.child_list_key), p.child_list_key, NumberText::Read);
    if (list && !member_of(body, p.child_list_key).empty()) p.child_hash_ids = std::move(list);
    p.child_hash_id = strict_text(body, text_key_or_alias(body, "child_hash_id", "shadow_child_hash_id"));
  }
  p.defer_refresh = yes_no_member(body, "defer_refresh", false);
  return p;
}

// The input checks of the transfer and stock-sale marks, in their order.
void check_mark_ids(const MarkPayload& p) {
  if (!p.lists_given() && p.hash_id.empty() && p.child_hash_id.empty())
    throw HttpFailure(400, "hash_id or child_hash_id is required");
  if (p.hash_ids && p.hash_ids->empty()) throw empty_id_list("hash_ids", "hash_ids");
  if (p.child_hash_ids && p.child_hash_ids->empty()) throw empty_id_list(p.child_list_key, "child_hash_ids");
}

// The ids a transfer or stock-sale mark applies to: both lists when either
// is given (the single ids are then ignored), else the single ids.
struct MarkTargets {
  std::vector<std::string> actual;
  std::vector<std::string> derived;
};

MarkTargets targets_of(const MarkPayload& p) {
  MarkTargets t;
  if (p.lists_given()) {
    if (p.hash_ids) t.actual = *p.hash_ids;
    if (p.child_hash_ids) t.derived = *p.child_hash_ids;
  } else {
    if (!p.hash_id.empty()) t.actual.push_back(p.hash_id);
    if (!p.child_hash_id.empty()) t.derived.push_back(p.child_hash_id);
  }
  return t;
}

// The ids of the amortisation and split marks: a given list wins over `hash_id`.
std::vector<std::string> parent_ids_of(const MarkPayload& p) {
  if (p.hash_ids) {
    if (p.hash_ids->empty()) throw empty_id_list("hash_ids", "hash_ids");
    return *p.hash_ids;
  }
  if (p.hash_id.empty()) throw HttpFailure(400, "hash_id is required");
  return {p.hash_id};
}

// ---- shared pieces ----

// Runs the update of a transaction's own row, whose failure is ignored (the
// mark holds the value; the row follows at its next rebuild). A failure that
// ended the whole transaction is not ignored.
template <class... A>
void update_row_quietly(db::Connection& conn, std::string_view sql, A&&... params) {
  try {
    conn.execute(sql, std::forward<A>(params)...);
  } catch (const std::exception&) {
    if (!conn.in_transaction()) throw;
  }
}

json rollups_of(ledger::DataCache& cache) { return json(cache.get_rollups().to_json()); }

// One result at the top level; several under `updated`.
json single_or_list(json results) {
  if (results.size() == 1) {
    json answer = std::move(results[0]);
    answer["success"] = true;
    return answer;
  }
  return {{"success", true}, {"updated", std::move(results)}};
}

template <class T>
json optional_json(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

json derived_row_json(const ledger::DerivedTransactionRow& r) {
  return {{"row_id", r.row_id},
          {"account_type", optional_json(r.account_type)},
          {"institution_name", optional_json(r.institution_name)},
          {"date", optional_json(r.date)},
          {"amount", optional_json(r.amount)},
          {"description", optional_json(r.description)},
          {"category", optional_json(r.category)},
          {"action", optional_json(r.action)},
          {"stock_sale_marker", value_json(r.stock_sale_marker)},
          {"amortize_flag", value_json(r.amortize_flag)},
          {"split_transaction", value_json(r.split_transaction)},
          {"income_or_expense", optional_json(r.income_or_expense)},
          {"is_transfer", value_json(r.is_transfer)},
          {"is_shadow", r.is_shadow},
          {"hash_id", optional_json(r.hash_id)},
          {"child_hash_id", optional_json(r.child_hash_id)}};
}

json derived_rows_json(const std::vector<ledger::DerivedTransactionRow>& rows) {
  json out = json::array();
  for (const auto& r : rows) out.push_back(derived_row_json(r));
  return out;
}

bool stored_flag(const std::optional<Value>& v) {
  if (!v) return false;
  if (v->is_int()) return v->as_int() != 0;
  if (v->is_double()) return v->as_double() != 0.0;
  if (v->is_text()) return !v->as_text().empty() && v->as_text() != "0";
  return false;
}

// ---- derived-row lookup ----

void get_shadow_transactions(const Request& req, httplib::Response& res) {
  const json& body = object_body(req);
  const std::int64_t pid = profile_id_from_request(req);
  auto ids = cleaned_text_list(member_of(body, "hash_ids"), "hash_ids", NumberText::Read);
  if (!ids || ids->empty()) throw empty_id_list("hash_ids", "hash_ids");
  appstate::ForegroundSection fg(appstate::scenario_gate());
  ledger::TransactionSplitter splitter(request_db_path(), Value(pid));
  send_json(res, {{"success", true}, {"rows", derived_rows_json(splitter.get_derived_transactions_for_hashes(*ids))}});
}

// ---- transfer ----

json write_transfer_mark(db::Connection& conn, std::int64_t pid, const std::string& id, bool is_transfer) {
  // The matcher's own finding stays as it was.
  auto previous =
      conn.scalar("SELECT auto_transfer_flag FROM transfer_transactions WHERE profile_id = ? AND hash_id = ?", pid, id);
  const std::int64_t automatic = stored_flag(previous) ? 1 : 0;
  const std::int64_t flag = is_transfer ? 1 : 0;
  conn.execute("INSERT OR REPLACE INTO transfer_transactions "
               "(profile_id, hash_id, transfer_flag, manual_transfer, auto_transfer_flag, manual_transfer_removal) "
               "VALUES (?, ?, ?, ?, ?, ?)",
               pid, id, flag, flag, automatic, 1 - flag);
  update_row_quietly(conn, "UPDATE all_actual_transactions SET is_transfer = ? WHERE profile_id = ? AND hash_id = ?",
                     flag, pid, id);
  json result = {{"hash_id", id},
                 {"transfer_flag", false},
                 {"manual_transfer", false},
                 {"auto_transfer_flag", false},
                 {"manual_transfer_removal", false}};
  auto st = conn.prepare(
      "SELECT transfer_flag, manual_transfer, auto_transfer_flag, manual_transfer_removal FROM transfer_transactions "
      "WHERE profile_id = ? AND hash_id = ?");
  st.bind_all(pid, id);
  if (st.step()) {
    const char* keys[] = {"transfer_flag", "manual_transfer", "auto_transfer_flag", "manual_transfer_removal"};
    for (int i = 0; i < 4; ++i) result[keys[i]] = stored_flag(st.col_value(i));
  }
  return result;
}

void mark_transfer(const Request& req, httplib::Response& res) {
  const json& body = object_body(req);
  const std::int64_t pid = profile_id_from_request(req);
  const MarkPayload p = read_mark_payload(body, true);
  check_mark_ids(p);
  const bool is_transfer = yes_no_member(body, "is_transfer", true);
  const MarkTargets t = targets_of(p);

  appstate::ForegroundSection fg(appstate::scenario_gate());
  auto lease = lease_connection(kMarkBusyTimeout);
  db::Connection& conn = *lease;
  _ensure_transfer_table_schema(conn, pid);
  _ensure_shadow_transfer_table_schema(conn, pid);

  json results = json::array();
  {
    db::Transaction tx(conn);
    if (auto refused = unknown_ids_answer(conn, pid, t.actual, t.derived)) return send_json(res, *refused, 404);
    for (const auto& id : t.actual) results.push_back(write_transfer_mark(conn, pid, id, is_transfer));
    for (const auto& id : t.derived) {
      conn.execute("INSERT OR REPLACE INTO shadow_transfer_transactions "
                   "(profile_id, child_hash_id, transfer_flag, manual_override) VALUES (?, ?, ?, 1)",
                   pid, id, is_transfer ? 1 : 0);
      results.push_back({{"child_hash_id", id}, {"transfer_flag", is_transfer}, {"is_shadow", true}});
    }
    tx.commit();
  }

  // The cached rows take the new flag in place: each marked row, as the view
  // reads it (a derived row keeps its own flag when its parent is marked).
  auto cache = request_ledger_cache(pid);
  cache->mark_mutation();
  forecast_follows_ledger(pid);
  cache->patch_transfer_flags(t.actual, t.derived, is_transfer);

  json answer = single_or_list(std::move(results));
  if (!p.defer_refresh) answer["rollups"] = rollups_of(*cache);
  send_json(res, answer);
}

// ---- stock sale ----

struct AccountFacts {
  json account_type = nullptr;  // as stored; null when the transaction was not found
  json action = nullptr;
  bool eligible = false;
};

// The account type and action of each id, read together; a failed read
// counts as no transaction found.
std::map<std::string, AccountFacts> read_account_facts(db::Connection& conn, std::int64_t pid,
                                                        const std::vector<std::string>& ids) {
  std::map<std::string, AccountFacts> out;
  try {
    for (const auto& chunk : db::chunked(ids, 500)) {
      std::vector<Value> params{Value(pid)};
      for (const auto& id : chunk) params.emplace_back(id);
      Table rows = conn.query_values(
          "SELECT hash_id, account_type, action FROM all_actual_transactions WHERE profile_id = ? AND hash_id IN (" +
              db::placeholders(chunk.size()) + ")",
          params);
      for (const auto& r : rows.rows()) {
        if (!r[0].is_text()) continue;
        AccountFacts f;
        std::optional<std::string> type = r[1].text(), action = r[2].text();
        if (type) f.account_type = *type;
        if (action) f.action = *action;
        f.eligible = type && text::lower(text::strip(*type)) == "investment_account" && action &&
                     ledger::is_trade_action(*action);
        out[r[0].as_text()] = std::move(f);
      }
    }
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

void mark_stock_sale(const Request& req, httplib::Response& res) {
  const json& body = object_body(req);
  const std::int64_t pid = profile_id_from_request(req);
  const MarkPayload p = read_mark_payload(body, true);
  check_mark_ids(p);
  const bool is_stock_sale = yes_no_member(body, "is_stock_sale", true);
  const MarkTargets t = targets_of(p);

  appstate::ForegroundSection fg(appstate::scenario_gate());
  auto lease = lease_connection(kMarkBusyTimeout);
  db::Connection& conn = *lease;
  _ensure_stock_sale_table_schema(conn, pid);
  _ensure_shadow_stock_sale_table_schema(conn, pid);

  db::Transaction tx(conn);
  if (auto refused = unknown_ids_answer(conn, pid, t.actual, t.derived)) return send_json(res, *refused, 404);
  const auto facts = read_account_facts(conn, pid, t.actual);
  auto facts_of = [&](const std::string& id) {
    auto it = facts.find(id);
    return it == facts.end() ? AccountFacts{} : it->second;
  };

  std::vector<std::string> apply;
  json skipped = json::array();
  if (!is_stock_sale) {
    apply = t.actual;  // unmarking applies to every transaction
  } else {
    for (const auto& id : t.actual) {
      AccountFacts f = facts_of(id);
      if (f.eligible) {
        apply.push_back(id);
      } else if (p.lists_given()) {
        skipped.push_back({{"hash_id", id}, {"account_type", f.account_type}, {"action", f.action}});
      } else {
        // A single transaction that cannot be a stock sale: nothing is stored.
        send_json(res,
                  {{"success", false}, {"error", kStockSaleRefused}, {"hash_id", id},
                   {"account_type", f.account_type}, {"action", f.action}},
                  400);
        return;
      }
    }
  }

  const std::int64_t marker = is_stock_sale ? 1 : 0;
  json results = json::array();
  for (const auto& id : apply) {
    conn.execute("INSERT OR REPLACE INTO stock_sale_transactions (profile_id, hash_id, stock_sale_marker, "
                 "manual_override) VALUES (?, ?, ?, 1)",
                 pid, id, marker);
    update_row_quietly(conn,
                       "UPDATE all_actual_transactions SET stock_sale_marker = ? WHERE profile_id = ? AND hash_id = ?",
                       marker, pid, id);
    results.push_back({{"hash_id", id}, {"stock_sale_marker", is_stock_sale}});
  }
  for (const auto& id : t.derived) {
    conn.execute("INSERT OR REPLACE INTO shadow_stock_sale_transactions (profile_id, child_hash_id, "
                 "stock_sale_marker, manual_override) VALUES (?, ?, ?, 1)",
                 pid, id, marker);
    results.push_back({{"child_hash_id", id}, {"stock_sale_marker", is_stock_sale}, {"is_shadow", true}});
  }
  tx.commit();

  // The cached rows take the new marker in place, as the series count it.
  auto cache = request_ledger_cache(pid);
  if (!results.empty()) {
    cache->mark_mutation();
    forecast_follows_ledger(pid);
    cache->patch_stock_sale_markers(apply, t.derived, is_stock_sale);
  }
  json answer;
  if (results.size() == 1 && skipped.empty()) {
    answer = single_or_list(std::move(results));
  } else {
    answer = {{"success", true}, {"updated", std::move(results)}, {"skipped", std::move(skipped)}};
  }
  if (!p.defer_refresh) answer["rollups"] = rollups_of(*cache);
  send_json(res, answer);
}

// ---- amortisation and split ----

// Whether `s` is an optional sign (`signs` lists the allowed ones) followed
// by one or more decimal digits.
bool signed_digits(std::string_view s, std::string_view signs) {
  if (!s.empty() && signs.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The months of an amortisation (a number or its text), or nullopt to clear
// it (null, blank or "No").
std::optional<std::int64_t> amortize_months(const json& body) {
  const std::string t = strict_text(body, "amortize_flag", NumberText::Read);
  if (t.empty() || text::ascii_lower(t) == "no") return std::nullopt;
  if (!signed_digits(t, "+-"))
    throw BodyShapeError::refused_value(
        "amortize_flag", "Enter the months as a whole number from 1 to 360, or No to stop amortising.");
  std::string_view digits = t;
  if (digits.front() == '+') digits.remove_prefix(1);
  auto n = parse_int64(digits);
  if (!n || *n < 1 || *n > 360)
    throw BodyShapeError::refused_value("amortize_flag", "Amortise over 1 to 360 months: a whole number in that range.");
  return *n;
}

constexpr const char* kSplitNotWhole =
    "Enter the split as a whole amount such as 50, without cents, or leave it blank to clear the split.";

// A split as typed: the amount split off a transaction, a size whatever its
// sign (the part carries the transaction's sign). `whole` is the amount
// stored with the mark, when it is a whole number.
struct SplitEntry {
  std::string text;  // as typed, trimmed
  double size = 0.0;
  std::optional<std::int64_t> whole;
};

// The split of the request, or nullopt to clear it. An optional "-",
// digits and optional decimals read as an amount (to say how it fits its
// transaction); anything else, and later any amount with a fraction, is
// refused. A split of 0 splits nothing off.
std::optional<SplitEntry> split_entry(const json& body) {
  SplitEntry e;
  e.text = strict_text(body, "split_transaction", NumberText::Read);
  if (e.text.empty()) return std::nullopt;
  std::string_view digits = e.text;
  if (digits.front() == '-') digits.remove_prefix(1);
  const std::size_t point = digits.find('.');
  const std::string_view units = digits.substr(0, point);
  const std::string_view cents = point == std::string_view::npos ? std::string_view() : digits.substr(point + 1);
  if (!signed_digits(units, "") || (point != std::string_view::npos && !signed_digits(cents, "")))
    throw BodyShapeError::refused_value("split_transaction", kSplitNotWhole);
  const std::optional<double> size = parse_double(digits);
  e.size = size ? std::fabs(*size) : HUGE_VAL;  // digits beyond a double's range
  if (e.size == 0.0)
    throw BodyShapeError::refused_value("split_transaction",
                                        "A split of 0 splits nothing off: enter the amount to split off the "
                                        "transaction, or leave it blank to clear the split.");
  if (point == std::string_view::npos) e.whole = parse_int64(e.text);
  return e;
}

// Refuses a split that does not fit its transaction: compared at the cent,
// the part must be smaller than the transaction, so that both rows hold
// money (a split of the whole would copy the transaction beside a 0.00 row,
// as a split of 0 would). A transaction that is not found is not checked
// (its mark is stored as given).
void check_split_fits(db::Connection& conn, std::int64_t pid, const std::vector<std::string>& ids,
                      const SplitEntry& split) {
  auto st = conn.prepare("SELECT amount, description, date FROM all_actual_transactions WHERE profile_id = ? AND "
                         "hash_id = ? LIMIT 1");
  const double split_cents = std::nearbyint(split.size * 100.0);
  for (const auto& id : ids) {
    st.reset();
    st.bind_all(pid, id);
    if (!st.step()) continue;
    const auto amount = ledger::read_number(st.col_value(0));
    if (!amount) continue;
    std::string what = st.is_null(1) ? std::string() : text::strip(st.col_text(1));
    if (what.empty()) what = "the transaction";
    if (!st.is_null(2)) what += " on " + text::strip(st.col_text(2)).substr(0, 10);
    const std::string amount_text = format_fixed(*amount, 2);
    const double amount_cents = std::nearbyint(std::fabs(*amount) * 100.0);
    // The largest whole amount that leaves at least a cent.
    const double at_most = std::floor((amount_cents - 1.0) / 100.0);
    if (at_most < 1.0)
      throw HttpFailure(400, fmt::format("Nothing can be split off {} ({}): a split is a whole amount smaller than "
                                         "the transaction.",
                                         what, amount_text));
    if (split_cents > amount_cents)
      throw HttpFailure(400, fmt::format("The split ({}) is larger than {} ({}): split off at most {}.", split.text,
                                         what, amount_text, static_cast<std::int64_t>(at_most)));
    if (split_cents == amount_cents)
      throw HttpFailure(400, fmt::format("The split ({}) is the whole of {} ({}) and would leave nothing: split off "
                                         "at most {}.",
                                         split.text, what, amount_text, static_cast<std::int64_t>(at_most)));
  }
}

struct ParentMark {
  const char* table;   // mark table
  const char* column;  // its value column, also the transaction row's
};

constexpr ParentMark kAmortize{"amortize_transactions", "amortize_flag"};
constexpr ParentMark kSplit{"split_transactions", "split_transaction"};

// Stores or clears one parent's mark and mirrors it into the transaction row.
void write_parent_mark(db::Connection& conn, const ParentMark& mark, std::int64_t pid, const std::string& id,
                       const std::optional<std::int64_t>& value) {
  const std::string table = mark.table, column = mark.column;
  const std::string row_sql = "UPDATE all_actual_transactions SET " + column + " = ? WHERE profile_id = ? AND hash_id = ?";
  if (!value) {
    update_row_quietly(conn, "DELETE FROM " + table + " WHERE profile_id = ? AND hash_id = ?", pid, id);
    update_row_quietly(conn, row_sql, Value(), pid, id);
  } else {
    conn.execute("INSERT OR REPLACE INTO " + table + " (profile_id, hash_id, " + column +
                     ", manual_override) VALUES (?, ?, ?, 1)",
                 pid, id, *value);
    update_row_quietly(conn, row_sql, *value, pid, id);
  }
}

// The amortisation and split marks: store, commit, rebuild the derived
// rows of just these parents, then count the change on the cache.
void mark_parents(const Request& req, httplib::Response& res, const ParentMark& mark, bool with_count) {
  const json& body = object_body(req);
  const std::int64_t pid = profile_id_from_request(req);
  std::optional<std::int64_t> value;
  std::optional<SplitEntry> split;
  if (with_count) {
    value = amortize_months(body);
  } else {
    split = split_entry(body);
  }
  const MarkPayload p = read_mark_payload(body, false);
  const std::vector<std::string> ids = parent_ids_of(p);

  appstate::ForegroundSection fg(appstate::scenario_gate());
  json results = json::array();
  {
    auto lease = lease_connection();
    db::Connection& conn = *lease;
    db::Transaction tx(conn);
    if (auto refused = unknown_ids_answer(conn, pid, ids, {})) return send_json(res, *refused, 404);
    if (split) {
      check_split_fits(conn, pid, ids, *split);
      if (!split->whole) throw BodyShapeError::refused_value("split_transaction", kSplitNotWhole);
      value = split->whole;
    }
    for (const auto& id : ids) {
      write_parent_mark(conn, mark, pid, id, value);
      results.push_back({{"hash_id", id}, {mark.column, value ? json(*value) : json(nullptr)}});
    }
    tx.commit();
  }

  ledger::TransactionSplitter splitter(request_db_path(), Value(pid));
  const std::int64_t derived_count = splitter.refresh_shadow_transactions_for_hashes(ids);
  json rows = derived_rows_json(splitter.get_derived_transactions_for_hashes(ids));

  auto cache = request_ledger_cache(pid);
  cache->mark_mutation();
  forecast_follows_ledger(pid);
  if (!p.defer_refresh) cache->invalidate();

  json answer = single_or_list(std::move(results));
  if (with_count) answer["derived_count"] = derived_count;
  answer["derived_rows"] = std::move(rows);
  send_json(res, answer);
}

void mark_amortize(const Request& req, httplib::Response& res) { mark_parents(req, res, kAmortize, true); }
void mark_split(const Request& req, httplib::Response& res) { mark_parents(req, res, kSplit, false); }

}  // namespace

void register_mark_routes() {
  bind_handler("get_shadow_transactions", get_shadow_transactions);
  bind_handler("mark_transfer", mark_transfer);
  bind_handler("mark_stock_sale", mark_stock_sale);
  bind_handler("mark_amortize", mark_amortize);
  bind_handler("mark_split", mark_split);
}

}  // namespace corvane::server
