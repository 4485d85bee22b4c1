// Fixtures shared by the ledger tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/sqlite.h"
#include "support/test_support.h"

namespace corvane::ledger::testing {

// The shipped statement-parser configuration.
std::filesystem::path shipped_config();

using corvane::testing::rows_of;

// A table's columns as "name TYPE [NOT NULL] [DEFAULT x] [PK n]".
std::vector<std::string> columns_of(db::Connection& c, const std::string& table);

// Every user table, index, view and trigger with its SQL, and every table's
// rows, as one text: equal snapshots mean nothing in the file changed.
std::string snapshot(const std::filesystem::path& db);

}  // namespace corvane::ledger::testing
