/*
 * Picks a new profile's id by folding several maxima into one running value and adding one. The
 * tables to scan are read from the schema on each call, so a table added later counts too.
 * Retiring an id keeps it in that maximum once its rows are gone.
 */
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
  // The bound sits just under 2^63, as casting a double outside the int64 range is undefined; 7.9
  // gives 7.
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

std::int64_t next_profile_id(db::Connection& conn) {
  std::int64_t largest = 1;
  auto consider = [&](const std::optional<Value>& v) {
    if (auto n = whole(v)) largest = std::max(largest, *n);
  };
  if (conn.table_exists("profiles")) consider(conn.scalar("SELECT MAX(id) FROM profiles"));
  // This table's column is id, not profile_id, so the scan below would miss it.
  if (conn.table_exists("retired_profile_ids")) consider(conn.scalar("SELECT MAX(id) FROM retired_profile_ids"));
  for (const auto& table : tables_with_profile_id(conn)) {
    const std::string t = db::quote_ident(table);
    // MAX over a column of integers uses the table's index where it has one.
    auto v = conn.scalar(fmt::format("SELECT MAX(profile_id) FROM {}", t));
    // SQLite sorts text above numbers: among 5, 9 and 'x', MAX gives 'x' and hides the 9.
    if (v && !v->is_null() && !v->is_int()) {
      // Text or reals among the values: only the whole numbers count.
      v = conn.scalar(fmt::format(
          "SELECT MAX(CAST(profile_id AS INTEGER)) FROM {} WHERE typeof(profile_id) IN ('integer', 'real')", t));
    }
    consider(v);
  }
  // Adding 1 here would overflow.
  if (largest == INT64_MAX) throw std::runtime_error("no profile id is left to give");
  return largest + 1;
}

void retire_profile_id(db::Connection& conn, std::int64_t profile_id) {
  conn.exec(RETIRED_PROFILE_IDS_DDL);
  // Retiring an id again keeps the first row and its retired_at.
  conn.execute("INSERT OR IGNORE INTO retired_profile_ids (id) VALUES (?)", profile_id);
}

}  // namespace corvane::ledger
