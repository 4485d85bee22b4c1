// The forecast service's costs on a profile with 10k transactions, five
// years of daily balances and 20 rule lines over a fifty-year horizon: a
// cold load (engine without preloads, in-memory rebuild of a blank store), a
// read of the cached context, a refresh on preloaded inputs against one that
// reads the ledger again, and a save. The allocator is set up as in the
// server.
//
// Prints medians of several runs; never pass/fail.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <unistd.h>
#include <vector>

#include "common/allocator.h"
#include "common/sqlite.h"
#include "forecast/forecast_parameters.h"
#include "forecast/forecast_service.h"
#include "ledger/database_manager.h"
#include "bench_timing.h"
#include "forecast_bench_support.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::forecast;

using corvane::bench::median_ms;
using corvane::bench::day_after;

namespace {

// A checking statement of `transactions` rows from a fixed seed, imported,
// and five years of daily balances.
void write_ledger(const fs::path& dir, const fs::path& db, int transactions) {
  static const char* kWords[] = {"GROCER", "RENT", "SALARY", "SHOP", "FUEL", "CAFE"};
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int> day(0, 5 * 365 - 1), cents(100, 250000), pick(0, 5);
  const fs::path csv = dir / "checking.csv";
  {
    std::ofstream out(csv);
    out << "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n";
    for (int i = 0; i < transactions; ++i) {
      int word = pick(rng);
      bool income = word == 2;
      std::string d = day_after(day(rng));
      out << (income ? "CREDIT" : "DEBIT") << ',' << d.substr(5, 2) << '/' << d.substr(8, 2) << '/' << d.substr(0, 4)
          << ',' << kWords[word] << " #" << i << ',' << fmt::format("{:.2f}", (income ? 1 : -1) * cents(rng) / 100.0)
          << ",ACH,1000.00,\n";
    }
  }
  ledger::DatabaseInsertManager manager(db, {}, Value(1));
  manager.insert_checking_account_data("Chase", csv);
  auto& c = manager.conn();
  db::Transaction tx(c);
  c.exec(
      "CREATE TABLE IF NOT EXISTS daily_total_balances (profile_id INTEGER, day TEXT, checking_balance REAL, "
      "investment_balance REAL, credit_card_balance REAL, total_balance REAL, refreshed_at TEXT, "
      "PRIMARY KEY (profile_id, day))");
  for (int d = 0; d < 5 * 365; ++d)
    c.execute("INSERT OR REPLACE INTO daily_total_balances VALUES (1, ?, 5000.0, 20000.0, -800.0, 24200.0, '')",
              day_after(d));
  tx.commit();
}

// `lines` expense lines, each a fixed first year and growth to the horizon.
std::string seed_rules(int lines) {
  std::string out = "version: 1\nseed_parameters:\n";
  for (int i = 0; i < lines; ++i) {
    out += fmt::format(
        "  - id: line_{0}_seed\n"
        "    mode: absolute_growth\n"
        "    target: {{metric: Expenses, category: Bench, child: Line {0}, period_type: year, from: '@current_year', "
        "to: '@current_year'}}\n"
        "    source: {{table: fixed, amount: {1}.0}}\n"
        "    op_mode: growth_rate\n"
        "    op_value: 0\n"
        "  - id: line_{0}_growth\n"
        "    mode: absolute_growth\n"
        "    target: {{metric: Expenses, category: Bench, child: Line {0}, period_type: year, from: "
        "'@current_year+1', to: '@end_year'}}\n"
        "    source: {{table: forecast, metric: expenses, category: Bench, child: Line {0}, agg: sum, period_type: "
        "year, from: '-1', to: '-1'}}\n"
        "    op_mode: growth_rate\n"
        "    op_value: 0.0\n",
        i, 1000 + 100 * i);
  }
  return out;
}

}  // namespace

int main() {
  // As the server runs.
  tune_allocator_for_repeated_rebuilds();
  fs::path dir = fs::temp_directory_path() / fmt::format("corvane-service-bench-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path db = dir / "bench.db";
  {
    std::ofstream(dir / "seed.yaml") << seed_rules(20);
  }
  set_forecast_parameter_paths(dir / "seed.yaml", dir / "bench.forecast-rules.yaml");
  write_ledger(dir, db, 10000);

  std::size_t transactions = ForecastEngine(db).all_transactions().row_count();
  auto service = ForecastService::get(1, db);
  const ForecastEngineSettings settings;
  std::size_t month_rows = 0;

  double cold = median_ms(5, [&] {
    service->invalidate();
    month_rows = service->get_forecast_by_day(settings)->row_count();
  });
  double cached = median_ms(1001, [&] { (void)service->get_forecast_by_day(settings); });
  double preloaded = median_ms(5, [&] { (void)service->refresh(settings); });
  double reread = median_ms(5, [&] {
    service->invalidate();
    (void)service->refresh(settings);
  });
  double save = median_ms(5, [&] { service->save(); });

  fmt::print("forecast service (medians; {} transactions, 20 lines, {} month rows)\n", transactions, month_rows);
  fmt::print("  cold load (engine reads the ledger, rebuild in memory)  {:9.2f} ms\n", cold);
  fmt::print("  read of the cached context                              {:9.4f} ms\n", cached);
  fmt::print("  refresh on preloaded transactions and baseline          {:9.2f} ms\n", preloaded);
  fmt::print("  refresh that reads the ledger again                     {:9.2f} ms  (ratio {:.2f})\n", reread,
             reread / preloaded);
  fmt::print("  save (year, month and breakdown tables)                 {:9.2f} ms\n", save);

  ForecastService::invalidate_all();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
