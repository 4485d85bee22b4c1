// The forecast engine's own costs: constructing an engine on preloaded
// figures (what the forecast service and the scenario grid do for every
// context), the first and the repeated actuals totals over 10k and 100k
// transactions, the implied balance series, and one in-memory balance
// breakdown of a fifty-year month table with 100 line items.
//
// Prints medians of several runs; never pass/fail.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <unistd.h>
#include <vector>

#include "common/sqlite.h"
#include "forecast/forecast_engine.h"
#include "forecast/forecast_parameters.h"
#include "ledger/app_paths.h"
#include "bench_timing.h"
#include "forecast_bench_support.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::forecast;

using corvane::bench::median_ms;
using corvane::bench::day_after;

namespace {

// Five years of transactions of the view, from a fixed seed.
std::shared_ptr<const Table> make_transactions(int rows) {
  static const char* kCategories[] = {"Food", "Rent/Mortgage", "Salary", "Shopping", "Gas", "Other"};
  static const char* kAccounts[] = {"checking_account", "credit_card", "investment_account"};
  std::mt19937_64 rng(42);
  // Offsets 0 to 1824 from 2021-01-01 end at 2025-12-30, so every row falls into the years 2021 to
  // 2025 that main totals.
  std::uniform_int_distribution<int> day(0, 5 * 365 - 1), cents(100, 250000), pick(0, 5), account(0, 2);
  Table t = bench::engine_transactions_table();
  t.reserve(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    int c = pick(rng);
    // Index 2 is Salary, the one category written as income with a positive amount; the other five
    // become negative expenses of 1.00 to 2500.00.
    bool income = c == 2;
    // The cells follow the column order of engine_transactions_table, so a column changed there
    // must change here too. Every fiftieth row is marked as a transfer.
    t.add_row({Value(day_after(day(rng))), Value((income ? 1 : -1) * cents(rng) / 100.0),
               Value(kAccounts[account(rng)]), Value(income ? "income" : "expense"), Value(kCategories[c]),
               Value(fmt::format("MERCHANT {} #{}", c, i)), Value(i % 50 == 0 ? 1 : 0), Value(0), Value(),
               Value(), Value(0)});
  }
  return std::make_shared<const Table>(std::move(t));
}

// Gives one row per line item and month, with both years included. Types rotate by item number, so
// 100 items split into 34, 33 and 33, and item 7 is an Expenses line of 107.0 a month.
Table month_table(int line_items, int first_year, int last_year) {
  Table t({{"day", ColumnType::Text},
           {"type", ColumnType::Text},
           {"category", ColumnType::Text},
           {"child", ColumnType::Text},
           {"amount", ColumnType::Real}});
  static const char* kTypes[] = {"Income", "Expenses", "Investments Net Income"};
  for (int item = 0; item < line_items; ++item) {
    for (int y = first_year; y <= last_year; ++y)
      for (int m = 1; m <= 12; ++m)
        t.add_row({Value(fmt::format("{:04d}-{:02d}-01", y, m)), Value(kTypes[item % 3]), Value("Category"),
                   Value(fmt::format("line_{}", item)), Value(100.0 + item)});
  }
  return t;
}

}  // namespace

int main() {
  // The process id keeps two benchmarks running at once out of each other's directory.
  fs::path dir = fs::temp_directory_path() / fmt::format("corvane-engine-bench-{}", ::getpid());
  fs::create_directories(dir);
  fs::path db = dir / "bench.db";
  const fs::path config = app_paths::statement_parser_config_path();
  // Set before the first engine is constructed, so that no engine here works with rule files
  // outside the temporary directory.
  set_forecast_parameter_paths(dir / "seed.yaml", dir / "live.yaml");
  {
    // The block ends this engine, and the connection borrowed from it, before anything is
    // measured.
    ForecastEngine setup(db, Value(1), {}, {}, config);
    auto& c = setup.conn();
    c.exec(
        "CREATE TABLE daily_total_balances (profile_id INTEGER, day TEXT, checking_balance REAL, investment_balance "
        "REAL, credit_card_balance REAL, total_balance REAL, refreshed_at TEXT, PRIMARY KEY (profile_id, day))");
    // One transaction covers all 1825 inserts; without it SQLite would commit each row on its own.
    db::Transaction tx(c);
    for (int d = 0; d < 5 * 365; ++d)
      c.execute("INSERT INTO daily_total_balances VALUES (1, ?, 5000.0, 20000.0, -800.0, 24200.0, '')", day_after(d));
    tx.commit();
  }

  fmt::print("forecast engine (medians)\n");
  for (int rows : {10000, 100000}) {
    auto txs = make_transactions(rows);
    // This engine gets the transactions but no baseline. The snapshot it yields completes the
    // preload that the timed engines share.
    ForecastEngine first(db, Value(1), {}, EnginePreload{txs, std::nullopt}, config);
    const EnginePreload preload{txs, first.baseline_snapshot()};
    // The engine is local to the lambda, so its destruction is timed along with its construction.
    double construct = median_ms(7, [&] { ForecastEngine e(db, Value(1), {}, preload, config); });
    double first_totals = median_ms(5, [&] {
      ForecastEngine e(db, Value(1), {}, preload, config);
      e._actuals_yearly_totals_by_sign(2021, 2025, "Food");
    });
    // Timed by hand because each run needs its own table copy and engine, and neither copying nor
    // constructing may count towards the figure.
    std::vector<double> cold_runs;
    for (int i = 0; i < 5; ++i) {
      auto fresh = std::make_shared<const Table>(*txs);  // a table no engine has parsed yet
      ForecastEngine e(db, Value(1), {}, EnginePreload{fresh, first.baseline_snapshot()}, config);
      auto start = std::chrono::steady_clock::now();
      e._actuals_yearly_totals_by_sign(2021, 2025, "Food");
      cold_runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(cold_runs.begin(), cold_runs.end());
    // Five sorted runs put the median at index 2.
    double cold = cold_runs[cold_runs.size() / 2];
    // All seven calls go to the same engine, so a slower first call cannot shift the median.
    double repeated = median_ms(7, [&] { first._actuals_yearly_totals_by_sign(2021, 2025, "Food"); });
    first._actuals_yearly_totals_by_sign(2021, 2025, "Food");
    double implied = median_ms(5, [&] { first._build_implied_balance_by_day(); });
    fmt::print("  {:>6} transactions: construct on preload {:6.2f} ms | first actuals totals on a table parsed "
               "before {:6.2f} ms (construction included), on a fresh table {:6.2f} ms, repeated {:7.4f} ms | "
               "implied series {:6.2f} ms\n",
               rows, construct, first_totals, cold, repeated, implied);
  }

  ForecastEngine e(db, Value(1), {}, {}, config);
  // 2026 to 2076 inclusive is 51 years, so 100 items give 100 x 51 x 12 = 61200 rows.
  Table by_day = month_table(100, 2026, 2076);
  // The month table is passed by address and used again in every run, so it has to outlive the
  // whole measurement.
  double breakdown = median_ms(7, [&] { e.refresh_user_forecast_balance_breakdown(std::nullopt, &by_day, nullptr, false); });
  fmt::print("  breakdown in memory: {} month rows, {:.2f} ms\n", by_day.row_count(), breakdown);
  // A tenth of the line items over the same years, 6120 rows, shows how the cost grows with the
  // row count.
  Table by_day_small = month_table(10, 2026, 2076);
  double small = median_ms(7, [&] { e.refresh_user_forecast_balance_breakdown(std::nullopt, &by_day_small, nullptr, false); });
  fmt::print("  breakdown in memory: {} month rows, {:.2f} ms\n", by_day_small.row_count(), small);

  std::error_code ec;
  // The error code keeps a failed removal from throwing after the results are printed.
  fs::remove_all(dir, ec);
  return 0;
}
