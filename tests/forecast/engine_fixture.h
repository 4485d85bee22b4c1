// A database and rule files for the forecast engine tests: rollup rows are
// written straight into their tables, transactions are handed over as the
// engine's preloaded table, and the clock is pinned.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sqlite.h"
#include "common/value.h"
#include "forecast/forecast_engine.h"
#include "support/test_support.h"

namespace corvane::forecast::testing {

using namespace std::chrono;

// One transaction of the view, with the columns the engine reads.
struct Tx {
  std::string date;
  double amount = 0.0;
  std::string account_type = "checking_account";
  std::string income_or_expense = "expense";
  std::string category = "Other";
  std::string description = "tx";
  int is_transfer = 0;
  int stock_sale_marker = 0;
  std::optional<int> split_transaction = std::nullopt;
  std::optional<int> amortize_flag = std::nullopt;
  int is_shadow = 0;
};

// The transactions as the view's table.
std::shared_ptr<const Table> transactions(const std::vector<Tx>& rows);

class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture();
  ~EngineFixture() override;

  std::filesystem::path db() const { return dir_ / "budget.db"; }
  db::Connection& c() { return conn_; }

  // Rows of the rollup tables, created as the summariser creates them.
  void daily_total(const std::string& day, const Value& checking, const Value& investment, const Value& credit_card,
                   const Value& total, int profile = 1);
  void checking_day(const std::string& day, const Value& balance, int profile = 1);
  void card_day(const std::string& day, const Value& balance, int profile = 1);
  // A day of income_by_day, expenses_by_day and total_income_by_day.
  void cash_flow_day(const std::string& day, double income, double expenses, int profile = 1);

  // The profile's forecast_ui_parameters row (the table created when missing).
  void saved_parameters(const Value& retirement_year, const Value& inflation_pct, const Value& balance_basis,
                        int profile = 1);
  void balance_rules(const std::string& payload_json, int profile = 1);

  // Rule files: the seed list and the profile's live list as YAML texts.
  void seed_rules(const std::string& yaml_list);
  std::filesystem::path live_path() const { return dir_ / "budget.forecast-rules.yaml"; }

  std::unique_ptr<ForecastEngine> engine(const ForecastEngineSettings& settings = {},
                                         const EnginePreload& preload = {}, int profile = 1);
  // An engine over the given transactions (the rollups read from the file).
  std::unique_ptr<ForecastEngine> engine_with(const std::vector<Tx>& txs, const ForecastEngineSettings& settings = {});

  std::vector<std::string> rows(const std::string& sql);

  corvane::testing::TempDir dir_;
  corvane::testing::ClockGuard clock_{year{2026} / March / 15};
  db::Connection conn_;
  std::filesystem::path old_seed_, old_live_;
};

// Rows of a table rendered "a|b|c" (null as NULL, reals in stored form).
std::vector<std::string> rows_of(const Table& t, const std::vector<std::string>& columns);

}  // namespace corvane::forecast::testing
