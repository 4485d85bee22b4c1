// Engines of one profile on several threads share the preloaded
// transactions and the facts parsed from them, and the totals of those facts
// (as a scenario grid's cells share them with the profile's forecast).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "forecast/forecast_engine_internal.h"

namespace corvane::forecast::testing {
namespace {

using EngineConcurrencyTest = EngineFixture;

TEST_F(EngineConcurrencyTest, EnginesOnSharedTransactionsAgreeAcrossThreads) {
  daily_total("2025-12-31", 100.0, 0.0, 0.0, 100.0);
  std::vector<Tx> rows;
  for (int i = 0; i < 200; ++i) rows.push_back({"2025-0" + std::to_string(1 + i % 9) + "-10", -1.0});
  auto shared = transactions(rows);
  auto first = engine({}, EnginePreload{shared, std::nullopt});
  const EnginePreload preload{shared, first->baseline_snapshot()};
  const auto facts = first->shared_facts();
  first->close();

  std::atomic<int> agreed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        // A third of the engines parse a table of their own, a third share
        // one, a third share the first engine's facts and their totals.
        EnginePreload p = t % 3 == 0   ? EnginePreload{transactions(rows), preload.baseline}
                          : t % 3 == 1 ? preload
                                       : EnginePreload{nullptr, preload.baseline, facts};
        auto e = engine({}, p);
        Table by_day = Table({{"day", ColumnType::Text}, {"type", ColumnType::Text}, {"amount", ColumnType::Real}});
        by_day.add_row({Value("2026-01-01"), Value("Income"), Value(10.0)});
        auto breakdown = e->refresh_user_forecast_balance_breakdown(std::nullopt, &by_day, nullptr, false);
        if (e->_actuals_yearly_totals_by_sign(2025, 2025).expenses.at(2025) == 200.0 && breakdown &&
            breakdown->at(0, "total_balance") == Value(110.0))
          ++agreed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(agreed.load(), 18);
  EXPECT_EQ(facts->totals->by_sign.size(), 1u);
}

}  // namespace
}  // namespace corvane::forecast::testing
