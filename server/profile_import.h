// Copying everything of one profile into another: statement and bank-link
// rows, marks and category settings, persisted forecasts and the scenario
// grid, the forecast settings and balance rules, custom forecast rows and the
// live forecast rules. The copy is additive: nothing of the target is deleted,
// rows the target already has keep the target's version, and statement rows
// whose content hash the target already holds are stored again under a new
// hash, so no source transaction is lost. Afterwards every derived table and
// cache of the target is rebuilt.
//
// Table names come only from the fixed lists below; columns are read from the
// table's own definition and always go through quote_ident.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <exception>
#include <stdexcept>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/derived_pipeline.h"
#include "common/sqlite.h"
#include "server/log.h"

namespace corvane::server {

// Statement and bank-link rows: additive, a new hash on conflict.
inline constexpr std::array<std::string_view, 7> IMPORT_REMINTED_TABLES{
    "statement_checking_account_transactions", "statement_credit_card_transactions",
    "statement_investment_account_transactions", "investment_account_balance_statement",
    "plaid_checking_account_transactions",      "plaid_credit_card_transactions",
    "plaid_investment_account_transactions"};
// Marks and categories, then persisted forecasts and the grid: additive, the
// target's row wins a conflict.
inline constexpr std::array<std::string_view, 14> IMPORT_IGNORE_TABLES{
    "transfer_transactions",         "stock_sale_transactions",
    "amortize_transactions",         "split_transactions",
    "transaction_category_overrides", "user_cashflow_categories",
    "shadow_transfer_transactions",  "shadow_stock_sale_transactions",
    "forecast_by_year",              "forecast_by_day",
    "forecast_by_year_user",         "forecast_by_day_user",
    "forecast_balance_breakdown_by_day_user", "scenario_analysis"};
// One row per profile: the source's row replaces the target's.
inline constexpr std::array<std::string_view, 2> IMPORT_OVERRIDE_TABLES{"forecast_ui_parameters",
                                                                        "forecast_balance_rules_engine"};

// At most this many re-minted hashes are tried for one row.
inline constexpr int MAX_HASH_REMINTS = 999;

struct CopyCounts {
  std::int64_t attempted = 0;
  std::int64_t inserted = 0;
  std::int64_t skipped = 0;
  std::int64_t duplicated = 0;
  bool operator==(const CopyCounts&) const = default;
};

struct CustomRowCounts {
  std::int64_t inserted = 0;
  std::int64_t skipped = 0;
  std::vector<std::string> dropped_by_name;
  std::int64_t id_remaps = 0;
  std::int64_t values_inserted = 0;
  std::int64_t values_skipped = 0;
};

struct TableColumns {
  std::vector<db::ColumnInfo> columns;  // definition order
  bool integer_id_key = false;          // the primary key is one integer column named id
};

bool _table_exists(db::Connection& conn, std::string_view table_name);
TableColumns _get_table_columns(db::Connection& conn, std::string_view table_name);

// The re-minted hash of a row stored again: SHA-256 of
// "{hash}|dup|src={src}|dst={dst}|k={k}", lowercase hexadecimal.
std::string reminted_hash_id(std::string_view hash_id, std::int64_t source_profile_id,
                             std::int64_t target_profile_id, int k);

// Copies the source's rows of the table for the target. `on_conflict` is
// "ignore" (keep the target's row; any other text counts as this) or
// "replace". With `duplicate_hash_id_on_conflict` a row that clashes is
// stored under the first free re-minted hash instead. Every source row is
// counted exactly once. Failures outside a single row's insert are thrown.
CopyCounts _insert_rows_additive(db::Connection& conn, std::string_view table_name, std::int64_t source_profile_id,
                                 std::int64_t target_profile_id, std::string_view on_conflict = "ignore",
                                 bool duplicate_hash_id_on_conflict = false);

// Writes the source's row of a one-row-per-profile table for the target
// (inserted, or the target's row overwritten). False when nothing was written.
bool _override_profile_row_from_source(db::Connection& conn, std::string_view table_name,
                                       std::int64_t source_profile_id, std::int64_t target_profile_id);

// Merges the source's custom forecast rows into the target by name (metric
// and vendor, trimmed, without case): a name the target has is dropped; ids
// the target already uses are replaced by new ones, and the values follow.
CustomRowCounts _import_forecast_custom_rows_additive(db::Connection& conn, std::int64_t source_profile_id,
                                                      std::int64_t target_profile_id);

// Runs one table's copy in a savepoint of its own: a copy that fails leaves
// nothing of that table behind and answers `zero`. A failure that ended the
// whole transaction is thrown on.
template <class T, class F>
T _copy_table_in_savepoint(db::Connection& conn, T zero, F&& copy) {
  conn.exec("SAVEPOINT import_table");
  try {
    T out = copy();
    conn.exec("RELEASE import_table");
    return out;
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    try {
      conn.exec("ROLLBACK TO import_table");
      conn.exec("RELEASE import_table");
    } catch (...) {
    }
    if (!conn.in_transaction())
      throw std::runtime_error("the import transaction was rolled back: " + failure_text(failure));
    return zero;
  }
}

struct ActualsImportResult {
  std::vector<std::pair<std::string, CopyCounts>> additive;  // table order
  std::vector<std::pair<std::string, bool>> overridden;
  CustomRowCounts custom_rows;
  int live_rules = 0;
  std::vector<std::string> warnings;
  double copy_seconds = 0.0;     // the copy transaction
  double rebuild_seconds = 0.0;  // live rules, derived rebuilds and the forecast
  ledger::pipeline::RunResult refreshed;  // the derived-data steps after the copy
};

// The answer's `imported` object.
nlohmann::json imported_json(const ActualsImportResult& result);

// The whole import of checked profiles (both exist and differ). A failure of
// the copy transaction rolls it back and is thrown; a rebuild that fails
// after its commit is said in `refreshed` (the copy stays stored).
ActualsImportResult import_profile_actuals_between(std::int64_t source_profile_id, std::int64_t target_profile_id,
                                                   const std::filesystem::path& db_path);

// Binds POST /api/profiles/import-actuals and the retired
// POST /api/profiles/import-forecast.
void register_profile_import_routes();

}  // namespace corvane::server
