/*
 * Supports the ledger edit routes: it derives vendor keys from descriptions, checks that posted
 * ids name stored rows, and makes sure the tables for marks exist. The id check gathers the
 * unknown ids of both tables into one answer. The schema routines compare a table's columns with a
 * required list and, on a gap, construct and close a DatabaseInsertManager on the connection's
 * path. Those for shadow tables run their plain counterpart first.
 */
#include "server/ledger_edits.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <stdexcept>

#include "common/sqlite.h"
#include "common/text.h"
#include "ledger/database_manager.h"
#include "server/request_values.h"

namespace corvane::server {

using json = nlohmann::json;

std::string vendor_key(std::string_view description) {
  // strip() hands back valid UTF-8, so characters can be counted by their
  // lead bytes.
  std::string s = text::strip(description);
  std::size_t end = 0;
  bool ascii = true;
  for (int chars = 0; chars < 4 && end < s.size(); ++chars) {
    unsigned char c = static_cast<unsigned char>(s[end]);
    if (c >= 0x80) ascii = false;
    // The lead byte gives the character's length: 110xxxxx two bytes, 1110xxxx three, other
    // non-ASCII ones four. "Café Roma" ends at byte 1+1+1+2 = 5 and becomes "CAFÉ".
    end += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
  }
  // A text of fewer than four characters stays whole; the min keeps resize from ever padding it
  // with zero bytes.
  s.resize(std::min(end, s.size()));
  if (!ascii) return text::upper(s);
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// ---- ids that name nothing ----

namespace {

// The ids among `ids` that no row of `table` of the profile holds in
// `column` (the names are this file's own). A failed read reaches the
// caller: it says nothing about the ids.
std::vector<std::string> ids_not_in(db::Connection& conn, std::string_view table, std::string_view column,
                                    std::int64_t pid, const std::vector<std::string>& ids) {
  std::set<std::string> found;
  // SQLite limits the bound parameters of a statement, so the ids go in chunks: 1200 ids make
  // three queries, the largest with 501 parameters including the profile id.
  for (const auto& chunk : db::chunked(ids, 500)) {
    std::vector<Value> params{Value(pid)};
    for (const auto& id : chunk) params.emplace_back(id);
    // Table and column names cannot be bound and are formatted in; the ids, which come from the
    // caller, are always bound.
    Table rows = conn.query_values(fmt::format("SELECT {1} FROM {0} WHERE profile_id = ? AND {1} IN ({2})", table,
                                               column, db::placeholders(chunk.size())),
                                   params);
    for (const auto& r : rows.rows())
      if (r[0].is_text()) found.insert(r[0].as_text());
  }
  std::vector<std::string> missing;
  std::set<std::string> named;
  // Keeps the caller's order and names a repeated id once: for a, b, b with only a stored, the
  // result is b.
  for (const auto& id : ids)
    if (!found.count(id) && named.insert(id).second) missing.push_back(id);
  return missing;
}

}  // namespace

std::optional<json> unknown_ids_answer(db::Connection& conn, std::int64_t pid, const std::vector<std::string>& actual,
                                       const std::vector<std::string>& derived) {
  // Both lists are checked before answering, so one refusal covers transactions and derived rows
  // together.
  const std::vector<std::string> no_row = ids_not_in(conn, "all_actual_transactions", "hash_id", pid, actual);
  const std::vector<std::string> no_derived = ids_not_in(conn, "shadow_transactions", "child_hash_id", pid, derived);
  if (no_row.empty() && no_derived.empty()) return std::nullopt;
  std::vector<std::string> unknown = no_row;
  unknown.insert(unknown.end(), no_derived.begin(), no_derived.end());
  constexpr std::size_t kNamed = 5;
  std::string names;
  // The message quotes at most five ids, each shortened: seven unknown ids give five names and
  // "and 2 more".
  for (std::size_t i = 0; i < std::min(unknown.size(), kNamed); ++i)
    names += fmt::format("{}\u201c{}\u201d", i ? ", " : "", text::shortened(unknown[i], 100));
  if (unknown.size() > kNamed) names += fmt::format(" and {} more", unknown.size() - kNamed);
  // The wording follows which list had unknown ids; both being empty has already returned above.
  const char* what = no_derived.empty() ? "transaction" : no_row.empty() ? "derived row" : "transaction or derived row";
  const std::string error =
      unknown.size() == 1
          ? fmt::format("No {} of profile {} has the id {}; nothing was stored.", what, pid, names)
          : fmt::format("No {} of profile {} has the ids {}; nothing was stored.", what, pid, names);
  return json{{"success", false}, {"error", error}, {"unknown_ids", unknown}};
}

// ---- schema routines ----

namespace {

// Holds views and a braced list, not copies, so it is good only within the call whose braces build
// it.
struct TableNeed {
  std::string_view table;
  std::initializer_list<std::string_view> columns;
};

// Whether every table exists with every listed column.
bool tables_in_place(db::Connection& conn, std::initializer_list<TableNeed> needs) {
  try {
    for (const auto& need : needs) {
      auto cols = conn.column_names(need.table);
      // No columns means the table does not exist.
      if (cols.empty()) return false;
      for (auto c : need.columns)
        if (std::find(cols.begin(), cols.end(), c) == cols.end()) return false;
    }
    return true;
  } catch (const std::exception&) {
    // A failed look counts as a gap, so the caller goes on to construct the manager.
    return false;
  }
}

// Constructing the manager is what does the work. An exception ends here, so a normal return does
// not prove that the tables exist.
void construct_insert_manager(db::Connection& conn, std::int64_t profile_id) {
  try {
    ledger::DatabaseInsertManager m(conn.path(), {}, Value(profile_id));
    m.close();
  } catch (const std::exception&) {
  }
}

void ensure_tables(db::Connection& conn, std::int64_t profile_id, std::initializer_list<TableNeed> needs) {
  // With everything in place, a request costs only the column look-ups.
  if (!tables_in_place(conn, needs)) construct_insert_manager(conn, profile_id);
}

}  // namespace

void _ensure_transfer_table_schema(db::Connection& conn, std::int64_t profile_id) {
  ensure_tables(conn, profile_id,
                {{"transfer_transactions",
                  {"profile_id", "hash_id", "transfer_flag", "manual_transfer", "auto_transfer_flag",
                   "manual_transfer_removal"}},
                 {"all_actual_transactions", {"profile_id", "hash_id", "is_transfer"}}});
}

void _ensure_shadow_transfer_table_schema(db::Connection& conn, std::int64_t profile_id) {
  // The plain tables come first; if this constructs the manager, the check below reads the columns
  // afresh and need not construct it again.
  _ensure_transfer_table_schema(conn, profile_id);
  ensure_tables(conn, profile_id,
                {{"shadow_transfer_transactions", {"profile_id", "child_hash_id", "transfer_flag", "manual_override"}}});
}

void _ensure_stock_sale_table_schema(db::Connection& conn, std::int64_t profile_id) {
  ensure_tables(conn, profile_id,
                {{"stock_sale_transactions", {"profile_id", "hash_id", "stock_sale_marker", "manual_override"}},
                 {"all_actual_transactions", {"profile_id", "hash_id", "account_type", "action", "stock_sale_marker"}}});
}

void _ensure_shadow_stock_sale_table_schema(db::Connection& conn, std::int64_t profile_id) {
  _ensure_stock_sale_table_schema(conn, profile_id);
  ensure_tables(
      conn, profile_id,
      {{"shadow_stock_sale_transactions", {"profile_id", "child_hash_id", "stock_sale_marker", "manual_override"}}});
}

void _ensure_forecast_balance_rules_engine_schema(db::Connection& conn, std::int64_t profile_id) {
  // Columns cannot show whether the profile's rule rows exist, so no check comes before this.
  construct_insert_manager(conn, profile_id);
}

}  // namespace corvane::server
