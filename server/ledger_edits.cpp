#include "server/ledger_edits.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <stdexcept>

#include "common/sqlite.h"
#include "common/text.h"
#include "ledger/database_manager.h"
#include "server/request_values.h"

namespace corvane::server {

using json = nlohmann::json;

bool truth_field(const json& body, const char* key, bool fallback) {
  auto it = body.find(key);
  return it == body.end() ? fallback : json_truthy(*it);
}

std::string vendor_key(std::string_view description) {
  // strip() hands back valid UTF-8, so characters can be counted by their
  // lead bytes.
  std::string s = text::strip(description);
  std::size_t end = 0;
  bool ascii = true;
  for (int chars = 0; chars < 4 && end < s.size(); ++chars) {
    unsigned char c = static_cast<unsigned char>(s[end]);
    if (c >= 0x80) ascii = false;
    end += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
  }
  s.resize(std::min(end, s.size()));
  if (!ascii) return text::upper(s);
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// ---- schema routines ----

namespace {

struct TableNeed {
  std::string_view table;
  std::initializer_list<std::string_view> columns;
};

// Whether every table exists with every listed column.
bool tables_in_place(db::Connection& conn, std::initializer_list<TableNeed> needs) {
  try {
    for (const auto& need : needs) {
      auto cols = conn.column_names(need.table);
      if (cols.empty()) return false;
      for (auto c : need.columns)
        if (std::find(cols.begin(), cols.end(), c) == cols.end()) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void construct_insert_manager(db::Connection& conn, std::int64_t profile_id) {
  try {
    ledger::DatabaseInsertManager m(conn.path(), {}, Value(profile_id));
    m.close();
  } catch (const std::exception&) {
  }
}

void ensure_tables(db::Connection& conn, std::int64_t profile_id, std::initializer_list<TableNeed> needs) {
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
  construct_insert_manager(conn, profile_id);
}

}  // namespace corvane::server
