// A small ledger for the category and mark routes: profile 1 ("Personal")
// and profile 2 ("Household") with the statement files of
// tests/support/data/cashflow (a checking account whose card payment pairs
// with the card's payment as a transfer, a card, and an investment account
// with Buy, Cash Dividend and "Sell " rows). Profile 2 holds the checking
// rows only, under the same hash ids as profile 1's.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/sqlite.h"
#include "ledger/database_manager.h"
#include "support/test_support.h"

namespace corvane::testing {

inline void prepare_ledger_edit_database(const std::filesystem::path& db) {
  {
    ledger::DatabaseInsertManager m(db, {}, Value(1));
    m.insert_checking_account_data("Chase", test_data("cashflow/checking.csv"));
    m.insert_credit_card_account_data("Chase", test_data("cashflow/card.csv"));
    m.insert_investment_account_data("Charles_Schwab", test_data("cashflow/investment.csv"));
    m.conn().execute("INSERT OR IGNORE INTO profiles (id, name) VALUES (2, 'Household')");
    m.close();
  }
  ledger::DatabaseInsertManager m(db, {}, Value(2));
  m.insert_checking_account_data("Chase", test_data("cashflow/checking.csv"));
  m.close();
}

// The hash id of the profile's row with that description.
inline std::string hash_of(const std::filesystem::path& db, const std::string& description, std::int64_t profile = 1) {
  db::Connection c(db, db::OpenMode::ReadOnly);
  auto v = c.scalar("SELECT hash_id FROM all_actual_transactions WHERE profile_id = ? AND description = ?", profile,
                    description);
  if (!v || !v->is_text()) throw std::runtime_error("no transaction '" + description + "'");
  return v->as_text();
}

}  // namespace corvane::testing
