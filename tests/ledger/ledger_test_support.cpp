/*
 * Writes a database's schema and rows as plain strings that tests can compare, through the
 * caller's connection for one table's columns and a read-only one of its own for a whole file.
 */
#include "ledger_test_support.h"

#include "ledger/app_paths.h"

namespace corvane::ledger::testing {

std::filesystem::path shipped_config() { return app_paths::statement_parser_config_path(); }

std::vector<std::string> columns_of(db::Connection& c, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& col : c.table_info(table)) {
    std::string s = col.name + " " + col.type;
    if (col.not_null) s += " NOT NULL";
    if (col.default_value) s += " DEFAULT " + *col.default_value;
    // pk counts from 1 within the primary key and is 0 outside it: a composite key's second column
    // ends in " PK2".
    if (col.pk) s += " PK" + std::to_string(col.pk);
    out.push_back(std::move(s));
  }
  return out;
}

std::string snapshot(const std::filesystem::path& db) {
  db::Connection c(db, db::OpenMode::ReadOnly);
  std::string out;
  // Sorted, so the order objects were created in does not show.
  for (const auto& row : rows_of(c, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name")) out += row + "\n";
  for (const auto& name : rows_of(c, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    out += "== " + name + "\n";
    for (const auto& row : rows_of(c, "SELECT * FROM \"" + name + "\"")) out += row + "\n";
  }
  return out;
}

}  // namespace corvane::ledger::testing
