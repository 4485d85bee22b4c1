// One in-memory rebuild of a forecast from about 150 rules, plus its balance
// breakdown, to the default horizon: what the forecast service does on every
// rule change and the scenario grid does for every cell.
//
// The profile has five years of ledger history (transactions handed over as
// the forecast service hands them, daily total balances in the database)
// and rules of the usual kinds: growing line items, shares of actual
// spending per category, fixed amounts over ranges and yield-on-balance
// rules. Each run constructs an engine with the preloaded inputs, as every
// rebuild does, and the rebuild and breakdown are timed apart from it.
//
// Prints medians of several runs; never pass/fail.
#include <fmt/format.h>
#include <malloc.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "common/allocator.h"
#include "../ledger/bench_support.h"
#include "common/clock.h"
#include "common/sqlite.h"
#include "forecast/forecast_engine.h"
#include "forecast/forecast_parameters.h"
#include "ledger/app_paths.h"
#include "ledger/database_manager.h"
#include "ledger/ledger_dates.h"
#include "forecast_bench_support.h"

using namespace corvane;
using namespace corvane::forecast;

using corvane::bench::median;

namespace {

const char* const CATEGORIES[] = {"Food", "Rent", "Travel", "Fuel", "Health", "Phone", "Gifts", "Books",
                                  "Sport", "Garden", "Pets", "Music", "Cinema", "Tax", "Insurance", "Repairs",
                                  "Clothes", "School", "Charity", "Hobby", "Bank", "Parking", "Water", "Power",
                                  "Internet"};

// Five years of transactions: salary twice a month, about 80 purchases a
// month over the categories, a few transfers and monthly unrealised gains.
std::shared_ptr<const Table> ledger_history(std::int64_t current_year, std::mt19937& rng) {
  Table t = bench::engine_transactions_table();
  std::uniform_real_distribution<double> price(3.0, 250.0);
  std::uniform_int_distribution<int> day(1, 28), category(0, std::size(CATEGORIES) - 1);
  for (std::int64_t y = current_year - 5; y < current_year; ++y) {
    for (int m = 1; m <= 12; ++m) {
      auto date = [&](int d) { return fmt::format("{:04d}-{:02d}-{:02d}", y, m, d); };
      for (int d : {1, 15})
        t.add_row({Value(date(d)), Value(3200.0), Value("checking_account"), Value("income"), Value("Salary"),
                   Value("ACME PAYROLL"), Value(0), Value(0), Value(), Value(), Value(0)});
      for (int i = 0; i < 80; ++i) {
        const char* c = CATEGORIES[category(rng)];
        t.add_row({Value(date(day(rng))), Value(-price(rng)), Value(i % 3 ? "credit_card" : "checking_account"),
                   Value("expense"), Value(c), Value(fmt::format("{} shop {}", c, i % 7)), Value(0), Value(0),
                   Value(), Value(), Value(0)});
      }
      t.add_row({Value(date(20)), Value(-1500.0), Value("checking_account"), Value("expense"), Value("Transfer"),
                 Value("card payment"), Value(1), Value(0), Value(), Value(), Value(0)});
      t.add_row({Value(date(28)), Value(350.0), Value("investment_account"), Value("investments net income"),
                 Value("Investments"), Value("Unrealized Gains"), Value(0), Value(0), Value(), Value(), Value(1)});
    }
  }
  return std::make_shared<const Table>(std::move(t));
}

void daily_balances(db::Connection& c, std::int64_t current_year) {
  c.exec(
      "CREATE TABLE IF NOT EXISTS daily_total_balances (profile_id INTEGER, day TEXT, checking_balance REAL, "
      "investment_balance REAL, credit_card_balance REAL, total_balance REAL, refreshed_at TEXT, "
      "PRIMARY KEY (profile_id, day))");
  db::Transaction tx(c);
  auto st = c.prepare("INSERT OR REPLACE INTO daily_total_balances VALUES (1, ?, ?, ?, ?, ?, '')");
  using namespace std::chrono;
  sys_days d = year{static_cast<int>(current_year - 5)} / January / 1;
  const sys_days stop = year{static_cast<int>(current_year)} / January / 1;
  for (int i = 0; d < stop; ++i, d += days{1}) {
    double checking = 8000.0 + (i % 30) * 40.0, investment = 150000.0 + i * 25.0, card = -900.0 - (i % 20) * 10.0;
    st.reset();
    st.bind_all(ledger::day_text(d), checking, investment, card, checking + investment + card);
    st.run();
  }
  tx.commit();
}

Json rules_of_a_profile() {
  Json rules = Json::array();
  auto target = [](const char* metric, const std::string& category, const std::string& from, const std::string& to) {
    return Json::object({{"metric", metric}, {"category", category}, {"child", ""}, {"period_type", "year"},
                         {"from", from}, {"to", to}});
  };
  // Growing line items.
  for (int i = 0; i < 60; ++i) {
    Json r = Json::object();
    r["id"] = fmt::format("line_{}", i);
    r["mode"] = "absolute_growth";
    r["target"] = target(i % 4 ? "Expenses" : "Income", fmt::format("Line {}", i % 12), "@current_year", "@end_year");
    r["source"] = Json::object({{"table", "fixed"}, {"amount", 1200.0 + 37.0 * i}});
    r["op_mode"] = "growth_rate";
    r["op_value"] = 1.0 + (i % 5) * 0.5;
    rules.push_back(std::move(r));
  }
  // Shares of last year's actual spending per category, and the actual
  // income carried forward.
  for (int i = 0; i < 50; ++i) {
    Json r = Json::object();
    const std::string category = CATEGORIES[i % std::size(CATEGORIES)];
    r["id"] = fmt::format("share_{}", i);
    if (i % 10 == 9) {
      r["mode"] = "absolute_growth";
      r["target"] = target("Income", "Salary", "@current_year", "@end_year");
      r["source"] = Json::object({{"table", "actuals"}, {"metric", "income"}, {"from", "-1"}, {"to", "-1"}});
      r["op_mode"] = "growth_rate";
      r["op_value"] = 0.0;
    } else {
      r["mode"] = "percentage_of";
      r["value"] = 80.0 + i % 20;
      r["target"] = target("Expenses", category, "@current_year", "@end_year");
      r["source"] = Json::object({{"table", "actuals"}, {"metric", "expenses"}, {"category", category},
                                  {"from", i % 2 ? "-1" : "-3"}, {"to", "-1"}});
    }
    rules.push_back(std::move(r));
  }
  // Fixed amounts over ranges of years.
  for (int i = 0; i < 30; ++i) {
    Json r = Json::object();
    r["id"] = fmt::format("fixed_{}", i);
    r["mode"] = "absolute_value";
    r["value"] = 500.0 + i;
    r["target"] = target(i % 2 ? "Expenses" : "Income", fmt::format("Plan {}", i), fmt::format("@current_year+{}", i),
                         fmt::format("@current_year+{}", i + 10));
    rules.push_back(std::move(r));
  }
  // Yield on the investment balance.
  for (int i = 0; i < 10; ++i) {
    Json r = Json::object();
    r["id"] = fmt::format("yield_{}", i);
    r["mode"] = "absolute_growth";
    r["target"] = target("Investments Net Income", i % 2 ? "Bonds" : "Stocks", "@current_year", "@end_year");
    r["target"]["child"] = fmt::format("fund_{}", i);
    r["source"] = Json::object({{"table", "forecast"}, {"metric", "balance"}, {"allocation_percent", 10.0}});
    r["op_mode"] = "rate_of_return";
    r["op_value"] = i % 2 ? 3.0 : 6.5;
    rules.push_back(std::move(r));
  }
  return rules;
}

struct Sample {
  double construct_ms, rebuild_ms, breakdown_ms;
};

}  // namespace

int main() {
  bench::ScratchDir dir;
  const auto db_path = dir.path() / "bench.db";
  const auto config = app_paths::statement_parser_config_path();
  set_forecast_parameter_paths(dir.path() / "seed.yaml", dir.path() / "bench.forecast-rules.yaml");
  ledger::DatabaseManager(db_path, config, 1).close();
  const std::int64_t current_year = clock::current_year();
  {
    db::Connection c(db_path);
    daily_balances(c, current_year);
  }
  std::mt19937 rng(20240611);
  auto transactions = ledger_history(current_year, rng);
  const Json rules = rules_of_a_profile();

  // The first engine reads the baseline; later ones take it over.
  std::optional<BaselineSnapshot> baseline;
  {
    ForecastEngine first(db_path, Value(1), {}, EnginePreload{transactions, std::nullopt}, config);
    baseline = first.baseline_snapshot();
  }

  fmt::print("forecast rebuild: {} rules, {} transactions over 5 years, horizon to {}\n", rules.size(),
             transactions->row_count(), default_end_year());
  auto run_presets = [&](const char* label) {
    for (const char* preset : {"Custom", "Base - Stable"}) {
      std::vector<Sample> samples;
      std::size_t year_rows = 0, day_rows = 0, breakdown_rows = 0;
      for (int run = 0; run < 15; ++run) {
        ForecastEngineSettings settings;
        settings.preset_scenario = preset;
        auto t0 = std::chrono::steady_clock::now();
        ForecastEngine e(db_path, Value(1), settings, EnginePreload{transactions, baseline}, config);
        auto t1 = std::chrono::steady_clock::now();
        ForecastTables out = e.rebuild_user_forecast_from_parameters(rules, true, false);
        auto t2 = std::chrono::steady_clock::now();
        auto breakdown = e.refresh_user_forecast_balance_breakdown(std::nullopt, &out.by_day, &out.by_year, false);
        auto t3 = std::chrono::steady_clock::now();
        auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
        samples.push_back({ms(t0, t1), ms(t1, t2), ms(t2, t3)});
        year_rows = out.by_year.row_count();
        day_rows = out.by_day.row_count();
        breakdown_rows = breakdown ? breakdown->row_count() : 0;
      }
      std::vector<double> construct, rebuild, breakdown, both;
      for (const auto& s : samples) {
        construct.push_back(s.construct_ms);
        rebuild.push_back(s.rebuild_ms);
        breakdown.push_back(s.breakdown_ms);
        both.push_back(s.rebuild_ms + s.breakdown_ms);
      }
      fmt::print("  {:<9} preset {:<14} rebuild {:7.2f} ms  breakdown {:6.2f} ms  rebuild+breakdown {:7.2f} ms  "
                 "(engine construction {:6.2f} ms; {} year rows, {} month rows, {} breakdown days)\n",
                 label, preset, median(rebuild), median(breakdown), median(both), median(construct), year_rows, day_rows,
                 breakdown_rows);
    }
  };
  run_presets("default");
  // The month table of such a forecast is some 80 000 rows: with glibc's
  // default trimming its memory goes back to the system after every rebuild
  // and is faulted in again by the next. The same runs with freed memory
  // kept by the allocator, as the server and the precompute run:
  corvane::tune_allocator_for_repeated_rebuilds();
  run_presets("kept-heap");
  return 0;
}
