// The forecast service used from several threads at once: reads, rebuilds,
// saves and registry resets on one profile, and held sequences of calls that
// must each see one whole context.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "forecast/forecast_service.h"

namespace corvane::forecast::testing {
namespace {

// One rent line: 24000.0 in 2026, carried forward at 0 % growth.
constexpr const char* RENT_RULES = R"(  - id: rent_seed
    mode: absolute_growth
    target: {metric: Expenses, category: Housing, child: Rent, period_type: year, from: '2026', to: '2026'}
    source: {table: fixed, amount: 24000.0}
    op_mode: growth_rate
    op_value: 0
  - id: rent_growth
    mode: absolute_growth
    target: {metric: Expenses, category: Housing, child: Rent, period_type: year, from: '2027', to: '@end_year'}
    source: {table: forecast, metric: expenses, category: Housing, child: Rent, agg: sum, period_type: year, from: '-1', to: '-1'}
    op_mode: growth_rate
    op_value: 0.0
)";

class ForecastServiceConcurrency : public EngineFixture {
 protected:
  // Services live in a registry shared by the whole process, so those left by an earlier test are
  // dropped before the rules are written.
  ForecastServiceConcurrency() {
    ForecastService::invalidate_all();
    seed_rules(RENT_RULES);
  }
  // Runs before the destructor of EngineFixture, so the registry lets go of its services while the
  // fixture still stands.
  ~ForecastServiceConcurrency() override { ForecastService::invalidate_all(); }

  static ForecastEngineSettings settings(const std::string& version = "") {
    ForecastEngineSettings s;
    s.end_year = 2028;
    s.forecast_version = version;
    return s;
  }
};

// The rent line has one month row per month of 2026..2028.
bool whole_rent_line(const Table& by_day) {
  // Three years of twelve months make 36 rows. A half-built table has fewer and a doubled one
  // more; an amount that is no number counts as 0.
  std::size_t rent = 0;
  for (std::size_t r = 0; r < by_day.row_count(); ++r)
    if (by_day.at(r, "child") == Value("Rent") && by_day.at(r, "amount").number().value_or(0.0) > 0.0) ++rent;
  return rent == 36;
}

TEST_F(ForecastServiceConcurrency, GetRefreshSaveAndInvalidateAllTogether) {
  std::atomic<int> failures{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The counters may
    // be captured by reference, as all threads are joined before they go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        try {
          // Fetched anew each round, since another thread may have emptied the registry in the
          // meantime.
          auto service = ForecastService::get(1, db());
          // In the same round the four threads take four different actions: in round 0, thread 0
          // reads, 1 refreshes, 2 saves and 3 invalidates.
          switch ((t + i) % 4) {
            case 0:
              if (!whole_rent_line(*service->get_forecast_by_day(settings()))) ++wrong;
              break;
            case 1:
              if (!whole_rent_line(*service->refresh(settings()).by_day)) ++wrong;
              break;
            case 2:
              service->save();
              break;
            default:
              ForecastService::invalidate_all();
              break;
          }
        } catch (const std::exception& e) {
          // An exception leaving a thread's function would end the whole process, so it is
          // reported here.
          ADD_FAILURE() << e.what();
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wrong.load(), 0);

  auto service = ForecastService::get(1, db());
  // The last invalidate_all may have left nothing loaded, so a context is built again before
  // save_all.
  service->refresh(settings());
  EXPECT_EQ(ForecastService::save_all(), std::vector<std::string>{});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM forecast_by_day_user WHERE profile_id = 1 AND child = 'Rent' AND amount > 0"),
            std::vector<std::string>{"36"});
}

TEST_F(ForecastServiceConcurrency, AHeldSequenceSeesOneContext) {
  auto service = ForecastService::get(1, db());
  std::atomic<int> mixed{0};
  std::vector<std::thread> threads;
  for (const std::string version : {"a", "b"}) {
    threads.emplace_back([&, version] {
      for (int i = 0; i < 4; ++i) {
        // Keeps the other thread out until the end of the round. Without it, a refresh for the
        // other version could come between these calls.
        auto hold = service->hold();
        auto rebuilt = service->refresh(settings(version));
        // Same context: answered from the cache, the very tables just built.
        auto day = service->get_forecast_by_day(settings(version));
        auto breakdown = service->get_balance_breakdown();
        // Compares pointers, not contents: an equal table built a second time would count as
        // mixed.
        if (day != rebuilt.by_day) ++mixed;
        if (day->at(0, "forecast_version") != Value(version)) ++mixed;
        if (service->loaded_context()->forecast_version != version) ++mixed;
        (void)breakdown;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace corvane::forecast::testing
