// What a database file holds of one profile, for comparing two files: its
// row count in every table with a profile_id column (the tables where it has
// rows) and its statement rows as text (ids and insertion times left out).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "common/sqlite.h"
#include "support/test_support.h"

namespace corvane::testing {

struct ProfileSnapshot {
  std::map<std::string, std::int64_t> rows;
  std::string statements;
  bool operator==(const ProfileSnapshot&) const = default;
};

inline void PrintTo(const ProfileSnapshot& s, std::ostream* os) {
  for (const auto& [table, n] : s.rows) *os << table << "=" << n << " ";
  *os << "statements: " << s.statements.size() << " bytes, hash " << std::hash<std::string>()(s.statements);
}

inline ProfileSnapshot profile_snapshot(const std::filesystem::path& db, std::int64_t profile) {
  ProfileSnapshot s;
  db::Connection conn(db, db::OpenMode::ReadOnly);
  const std::string id = std::to_string(profile);
  for (const std::string& table : rows_of(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    if (!conn.column_exists(table, "profile_id")) continue;
    auto n = conn.scalar("SELECT COUNT(*) FROM " + db::quote_ident(table) + " WHERE profile_id = " + id);
    if (n && n->as_int() > 0) s.rows[table] = n->as_int();
  }
  for (std::string_view table : {"statement_checking_account_transactions", "statement_credit_card_transactions",
                                 "statement_investment_account_transactions", "investment_account_balance_statement"}) {
    std::string columns;
    for (const std::string& c : conn.column_names(table))
      if (c != "id" && c != "created_at") columns += (columns.empty() ? "quote(" : " || '|' || quote(") + c + ")";
    for (const std::string& row :
         rows_of(conn, "SELECT " + columns + " FROM " + std::string(table) + " WHERE profile_id = " + id + " ORDER BY id"))
      s.statements += row + "\n";
  }
  return s;
}

}  // namespace corvane::testing
