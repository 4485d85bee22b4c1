// The read side of the ledger: one profile's rows of the statement, combined
// and bank-link tables, its investment balance by day and its rows of the
// transaction view.
#pragma once

#include <string_view>

#include "common/value.h"
#include "ledger/database_manager.h"

namespace corvane::ledger {

class DatabaseQueryManager : public DatabaseManager {
 public:
  // The same construction as DatabaseManager (the whole schema set-up).
  using DatabaseManager::DatabaseManager;

  // Every column of the table for the profile's rows. A non-empty
  // `institution_name` keeps the rows of exactly that institution; non-empty
  // `first_day` / `last_day` keep rows whose date is not before / not after
  // it (compared as text). Rows come newest date first, rows of one date in
  // the order they were stored, rows without a date last. No rows: an empty
  // table with the table's columns. Database errors reach the caller.
  Table get_checking_account_transactions(std::string_view institution_name = {}, std::string_view first_day = {},
                                          std::string_view last_day = {});
  Table get_credit_card_transactions(std::string_view institution_name = {}, std::string_view first_day = {},
                                     std::string_view last_day = {});
  Table get_investment_account_transactions(std::string_view institution_name = {}, std::string_view first_day = {},
                                            std::string_view last_day = {});
  // `amount` is the day's balance.
  Table get_investment_account_balance_statement(std::string_view institution_name = {},
                                                 std::string_view first_day = {}, std::string_view last_day = {});
  Table get_plaid_checking_account_transactions(std::string_view institution_name = {},
                                                std::string_view first_day = {}, std::string_view last_day = {});
  Table get_plaid_credit_card_transactions(std::string_view institution_name = {}, std::string_view first_day = {},
                                           std::string_view last_day = {});
  Table get_plaid_investment_account_transactions(std::string_view institution_name = {},
                                                  std::string_view first_day = {}, std::string_view last_day = {});

  // The profile's investment balance by day: columns `date` (TEXT,
  // "YYYY-MM-DD") and `balance` (REAL or null), one row per day in ascending
  // order. Of several statement rows of one day the one of the latest time
  // of day, then the one stored last, wins (balances of several
  // institutions are not added). Rows whose date cannot be read are left
  // out.
  Table get_investment_account_balances();
  // The same for each institution on its own: columns `institution_name`
  // (the trimmed name, "" for none), `date` and `balance`, one row per
  // institution and day, by institution, then day. Names that differ only in
  // blanks around them or in ASCII letter case are one institution.
  Table get_investment_account_balances_by_institution();

  // The profile's rows of the view all_transactions, every column.
  Table get_all_transactions();

  // How many rows of the view all_transactions the profile has (its
  // consolidated and its derived rows), counted on the two tables' indexes;
  // 0 when they cannot be counted.
  std::size_t count_all_transactions();

 protected:
  // The read shared by the table reads above; `table` is one of our constants.
  Table read_profile_rows(std::string_view table, std::string_view institution_name, std::string_view first_day,
                          std::string_view last_day);
};

}  // namespace corvane::ledger
