// Helpers shared by the ledger's own translation units; not for other modules.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "common/sqlite.h"

namespace corvane::ledger::detail {

// One diagnostic line on standard error for a failure that is swallowed.
void warn(std::string_view what, const std::exception& e);

// Renames that neither rewrite nor re-check views and triggers while alive,
// so a table can be renamed away and back inside one transaction even when
// a view of the schema is broken.
class LegacyAlterTable {
 public:
  explicit LegacyAlterTable(db::Connection& conn);
  ~LegacyAlterTable();
  LegacyAlterTable(const LegacyAlterTable&) = delete;
  LegacyAlterTable& operator=(const LegacyAlterTable&) = delete;

 private:
  db::Connection& conn_;
  bool previous_ = false;
};

// The definition with the table name of its leading CREATE TABLE clause
// (with or without IF NOT EXISTS) replaced by `new_name`. Throws when the
// definition does not create `table`.
std::string replace_create_table_name(std::string_view ddl, std::string_view table, std::string_view new_name);

}  // namespace corvane::ledger::detail
