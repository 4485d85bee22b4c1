#include "ledger/profile_ids.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/sqlite.h"

namespace corvane::ledger {

namespace {

// The largest whole number a value stands for, if any.
std::optional<std::int64_t> whole(const std::optional<Value>& v) {
  if (!v) return std::nullopt;
  if (v->is_int()) return v->as_int();
  if (v->is_double() && std::isfinite(v->as_double()) && std::fabs(v->as_double()) < 9.2e18)
    return static_cast<std::int64_t>(std::floor(v->as_double()));
  return std::nullopt;
}


}  // namespace

std::vector<std::string> tables_with_profile_id(db::Connection& conn) {
  std::vector<std::string> names;
  {
    auto st = conn.prepare(
        "SELECT m.name FROM sqlite_master AS m, pragma_table_info(m.name) AS c "
        "WHERE m.type = 'table' AND c.name = 'profile_id' ORDER BY m.name");
    while (st.step()) names.push_back(st.col_text(0));
  }
  return names;
}

namespace {

// The lowest id above `floor` that no profile, retired id or row uses; none
// when every id above it up to the largest is taken.
std::optional<std::int64_t> lowest_free_id_above(db::Connection& conn, std::int64_t floor,
                                                 const std::vector<std::string>& tables) {
  if (floor == INT64_MAX) return std::nullopt;
  std::vector<std::string> parts;
  if (conn.table_exists("profiles")) parts.push_back("SELECT id AS n FROM profiles WHERE id > ?1");
  if (conn.table_exists("retired_profile_ids")) parts.push_back("SELECT id FROM retired_profile_ids WHERE id > ?1");
  for (const auto& table : tables)
    parts.push_back(fmt::format(
        "SELECT CAST(profile_id AS INTEGER) FROM {} WHERE typeof(profile_id) IN ('integer', 'real') AND profile_id > ?1",
        db::quote_ident(table)));
  std::int64_t candidate = floor + 1;
  if (!parts.empty()) {
    std::string sql;
    for (const auto& p : parts) sql += (sql.empty() ? "" : " UNION ") + p;
    auto st = conn.prepare(sql + " ORDER BY 1");
    st.bind_int(1, floor);
    while (st.step()) {
      const std::int64_t used = st.col_int(0);
      if (used < candidate) continue;
      if (used > candidate) break;
      if (candidate == INT64_MAX) return std::nullopt;
      ++candidate;
    }
  }
  return candidate;
}

}  // namespace

std::int64_t next_profile_id(db::Connection& conn) {
  std::int64_t given = 1;  // the largest id of a profile, now or deleted
  auto consider = [](std::int64_t& into, const std::optional<Value>& v) {
    if (auto n = whole(v)) into = std::max(into, *n);
  };
  if (conn.table_exists("profiles")) consider(given, conn.scalar("SELECT MAX(id) FROM profiles"));
  if (conn.table_exists("retired_profile_ids")) consider(given, conn.scalar("SELECT MAX(id) FROM retired_profile_ids"));
  std::int64_t largest = given;  // the largest id of anything
  const std::vector<std::string> tables = tables_with_profile_id(conn);
  for (const auto& table : tables) {
    const std::string t = db::quote_ident(table);
    // MAX over a column of integers uses the table's index where it has one.
    auto v = conn.scalar(fmt::format("SELECT MAX(profile_id) FROM {}", t));
    if (v && !v->is_null() && !v->is_int()) {
      // Text or reals among the values: only the whole numbers count.
      v = conn.scalar(fmt::format(
          "SELECT MAX(CAST(profile_id AS INTEGER)) FROM {} WHERE typeof(profile_id) IN ('integer', 'real')", t));
    }
    consider(largest, v);
  }
  if (largest < INT64_MAX) return largest + 1;
  // Rows at the very top of the range (stored for an id that was never a
  // profile) leave no id above them: take the lowest one above every profile
  // that no row uses, else the lowest free one at all.
  if (auto id = lowest_free_id_above(conn, given, tables)) return *id;
  if (auto id = lowest_free_id_above(conn, 1, tables)) return *id;
  throw std::runtime_error("no profile id is left to give");
}

void retire_profile_id(db::Connection& conn, std::int64_t profile_id) {
  conn.exec(RETIRED_PROFILE_IDS_DDL);
  conn.execute("INSERT OR IGNORE INTO retired_profile_ids (id) VALUES (?)", profile_id);
}

}  // namespace corvane::ledger
