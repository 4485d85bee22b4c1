// A fixed run of statement imports over the fixture files in
// tests/support/data/import_identity, and every stored row it leaves, so
// that the rows of one build can be compared with those of another.
#pragma once

#include <filesystem>
#include <string>

#include "common/sqlite.h"
#include "ledger/app_paths.h"
#include "ledger/database_manager.h"

namespace corvane::ledger::testing {

// Imports the fixture files into a new database at `db` (profile 1, then one
// file again into profile 2) and returns every row of the statement,
// combined, balance and consolidated tables and of sqlite_sequence, in id
// order, each cell as SQL's quote() writes it. Times of writing (created_at)
// are left out.
inline std::string import_identity_rows(const std::filesystem::path& data, const std::filesystem::path& db) {
  const auto config = app_paths::statement_parser_config_path();
  {
    DatabaseInsertManager m(db, config, 1);
    m.insert_checking_account_data("Chase", data / "checking.csv");
    m.insert_credit_card_account_data("Chase", data / "card_chase.csv");
    m.insert_credit_card_account_data("American_Express", data / "card_amex.csv");
    m.insert_investment_account_data("Charles_Schwab", data / "investment.csv");
    m.insert_investment_account_balance_statement("Charles_Schwab", data / "balances.csv");
    m.insert_checking_account_data("Chase", data / "checking_more.csv");
    m.insert_checking_account_data("Chase", data / "checking.csv");  // nothing new
  }
  {
    DatabaseInsertManager m(db, config, 2);
    m.insert_checking_account_data("Chase", data / "checking.csv");
  }
  db::Connection c(db);
  std::string out;
  for (const char* table :
       {"statement_checking_account_transactions", "statement_credit_card_transactions",
        "statement_investment_account_transactions", "investment_account_balance_statement",
        "checking_account_transactions", "credit_card_transactions", "investment_account_transactions",
        "all_actual_transactions", "sqlite_sequence"}) {
    out += std::string("== ") + table + "\n";
    std::string cols;
    auto info = c.prepare(std::string("SELECT name FROM pragma_table_info('") + table + "')");
    while (info.step()) {
      std::string name = info.col_text(0);
      if (name == "created_at") continue;
      cols += (cols.empty() ? "" : " || '|' || ") + std::string("quote(\"") + name + "\")";
    }
    auto rows = c.prepare("SELECT " + cols + " FROM " + table + " ORDER BY rowid");
    while (rows.step()) out += rows.col_text(0) + "\n";
  }
  return out;
}

}  // namespace corvane::ledger::testing
