/*
 * Builds the setting a forecast engine test runs in: a temporary budget database, a seed rule file
 * and an engine over both. The constructor lets DatabaseManager set up the file, opens conn_ on it
 * and points the global rule paths at the temporary directory; the destructor puts the old paths
 * back. Helpers then write rollup rows, saved parameters and rules, and the tests call them before
 * creating the engine. Transactions bypass the database and reach the engine as a preloaded table.
 * Result tables are rendered as strings, so that a test compares plain text.
 */
#include "engine_fixture.h"

#include "common/floattext.h"
#include "ledger/app_paths.h"
#include "forecast/forecast_parameters.h"
#include "ledger/database_manager.h"

namespace corvane::forecast::testing {

namespace {

std::filesystem::path shipped_config() { return app_paths::statement_parser_config_path(); }

// Null has to be caught first, because the result of text() is dereferenced without a check.
std::string text_of(const Value& v) {
  if (v.is_null()) return "NULL";
  return *v.text();
}

}  // namespace

std::shared_ptr<const Table> transactions(const std::vector<Tx>& rows) {
  Table t({{"date", ColumnType::Text},
           {"amount", ColumnType::Real},
           {"account_type", ColumnType::Text},
           {"income_or_expense", ColumnType::Text},
           {"cashflow_category", ColumnType::Text},
           {"description", ColumnType::Text},
           {"is_transfer", ColumnType::Integer},
           {"stock_sale_marker", ColumnType::Integer},
           {"split_transaction", ColumnType::Integer},
           {"amortize_flag", ColumnType::Integer},
           {"is_shadow", ColumnType::Integer}});
  for (const auto& r : rows) {
    // Category is a plain string in Tx, so the text "<null>" stands for a null cell, while an
    // empty string stays an empty string. The cells must follow the column order declared above.
    t.add_row({Value(r.date), Value(r.amount), Value(r.account_type), Value(r.income_or_expense),
               r.category == "<null>" ? Value() : Value(r.category), Value(r.description), Value(r.is_transfer),
               Value(r.stock_sale_marker), Value(r.split_transaction), Value(r.amortize_flag), Value(r.is_shadow)});
  }
  return std::make_shared<const Table>(std::move(t));
}

EngineFixture::EngineFixture() {
  // The manager is closed before conn_ opens the same file, so the schema work is finished by
  // then. balance_rules depends on it, as it inserts without creating its table.
  ledger::DatabaseManager(db(), shipped_config(), 1).close();
  conn_ = db::Connection(db());
  // The global paths are remembered before they are replaced; read afterwards, they would be the
  // temporary ones and the destructor would restore those. The empty list means no seed rules
  // until seed_rules is called.
  old_seed_ = seed_forecast_parameters_path();
  old_live_ = live_forecast_parameters_path();
  corvane::testing::write_text(dir_ / "seed.yaml", "version: 1\nseed_parameters: []\n");
  set_forecast_parameter_paths(dir_ / "seed.yaml", live_path());
}

EngineFixture::~EngineFixture() { set_forecast_parameter_paths(old_seed_, old_live_); }

void EngineFixture::daily_total(const std::string& day, const Value& checking, const Value& investment,
                                const Value& credit_card, const Value& total, int profile) {
  conn_.exec(
      "CREATE TABLE IF NOT EXISTS daily_total_balances (profile_id INTEGER, day TEXT, checking_balance REAL, "
      "investment_balance REAL, credit_card_balance REAL, total_balance REAL, refreshed_at TEXT, "
      "PRIMARY KEY (profile_id, day))");
  // A plain INSERT, so a second call for the same profile and day violates the primary key instead
  // of overwriting the row.
  conn_.execute(
      "INSERT INTO daily_total_balances VALUES (?, ?, ?, ?, ?, ?, '2026-03-15T00:00:00')", profile, day, checking,
      investment, credit_card, total);
}

void EngineFixture::checking_day(const std::string& day, const Value& balance, int profile) {
  conn_.exec(
      "CREATE TABLE IF NOT EXISTS checking_account_balance_by_day (profile_id INTEGER, day TEXT, balance REAL, "
      "PRIMARY KEY (profile_id, day))");
  conn_.execute("INSERT INTO checking_account_balance_by_day VALUES (?, ?, ?)", profile, day, balance);
}

void EngineFixture::card_day(const std::string& day, const Value& balance, int profile) {
  conn_.exec(
      "CREATE TABLE IF NOT EXISTS credit_card_balance_by_day (profile_id INTEGER, day TEXT, balance REAL, "
      "PRIMARY KEY (profile_id, day))");
  conn_.execute("INSERT INTO credit_card_balance_by_day VALUES (?, ?, ?)", profile, day, balance);
}

void EngineFixture::cash_flow_day(const std::string& day, double income, double expenses, int profile) {
  conn_.exec(
      "CREATE TABLE IF NOT EXISTS income_by_day (profile_id INTEGER, day TEXT, income REAL, PRIMARY KEY (profile_id, day));"
      "CREATE TABLE IF NOT EXISTS expenses_by_day (profile_id INTEGER, day TEXT, expenses REAL, PRIMARY KEY (profile_id, day));"
      "CREATE TABLE IF NOT EXISTS total_income_by_day (profile_id INTEGER, day TEXT, amount REAL, PRIMARY KEY (profile_id, day));");
  conn_.execute("INSERT INTO income_by_day VALUES (?, ?, ?)", profile, day, income);
  conn_.execute("INSERT INTO expenses_by_day VALUES (?, ?, ?)", profile, day, expenses);
  // This table takes the net of the day: income 100 and expenses 30 store 70. Expenses are
  // therefore passed as a positive magnitude.
  conn_.execute("INSERT INTO total_income_by_day VALUES (?, ?, ?)", profile, day, income - expenses);
}

void EngineFixture::saved_parameters(const Value& retirement_year, const Value& inflation_pct,
                                     const Value& balance_basis, int profile) {
  conn_.exec(
      "CREATE TABLE IF NOT EXISTS forecast_ui_parameters (profile_id INTEGER PRIMARY KEY, birthdate_ymd TEXT, "
      "plan_end_year INTEGER, retirement_year INTEGER, inflation_pct REAL, inflation_adjusted INTEGER, "
      "preset_scenario TEXT, forecast_version TEXT, scenario_selection_json TEXT, balance_basis TEXT DEFAULT "
      "'actuals', updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)");
  // A second call replaces the whole row, including columns not named here. As balance_basis is
  // named, a null argument is stored as NULL and the default 'actuals' does not step in.
  conn_.execute(
      "INSERT OR REPLACE INTO forecast_ui_parameters (profile_id, retirement_year, inflation_pct, balance_basis) "
      "VALUES (?, ?, ?, ?)",
      profile, retirement_year, inflation_pct, balance_basis);
}

void EngineFixture::balance_rules(const std::string& payload_json, int profile) {
  conn_.execute("INSERT OR REPLACE INTO forecast_balance_rules_engine (profile_id, payload_json) VALUES (?, ?)",
                profile, payload_json);
}

void EngineFixture::seed_rules(const std::string& yaml_list) {
  // Overwrites the file the constructor registered, so the paths need no update. The argument
  // holds the list items alone, since their key is written here.
  corvane::testing::write_text(dir_ / "seed.yaml", "version: 1\nseed_parameters:\n" + yaml_list);
}

std::unique_ptr<ForecastEngine> EngineFixture::engine(const ForecastEngineSettings& settings,
                                                      const EnginePreload& preload, int profile) {
  ForecastEngineSettings s = settings;
  // Fixes the horizon when the caller leaves it open; an end year the caller has set stays.
  if (!s.end_year) s.end_year = 2030;
  return std::make_unique<ForecastEngine>(db(), Value(profile), s, preload, shipped_config());
}

std::unique_ptr<ForecastEngine> EngineFixture::engine_with(const std::vector<Tx>& txs,
                                                           const ForecastEngineSettings& settings) {
  return engine(settings, EnginePreload{transactions(txs), std::nullopt});
}

std::vector<std::string> EngineFixture::rows(const std::string& sql) { return corvane::testing::rows_of(conn_, sql); }

// Columns appear in the order asked for and rows in table order, so a comparison also checks how
// the engine sorted them.
std::vector<std::string> rows_of(const Table& t, const std::vector<std::string>& columns) {
  std::vector<std::string> out;
  for (std::size_t r = 0; r < t.row_count(); ++r) {
    std::string line;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) line += '|';
      line += text_of(t.at(r, columns[i]));
    }
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace corvane::forecast::testing
