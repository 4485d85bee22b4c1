// One scenario-grid cell computed for real: a forecast run in memory over a
// small database (rollup rows written straight into their tables, the clock
// pinned to 2026-03-15).
#include <gtest/gtest.h>

#include "forecast/engine_fixture.h"
#include "server/hooks.h"
#include "server/scenario_worker.h"

namespace corvane::server {
namespace {

using forecast::testing::EngineFixture;

class ScenarioCell : public EngineFixture {
 protected:
  ScenarioCell() { daily_total("2025-12-31", 1000.0, 0.0, 0.0, 1000.0); }

  appstate::ScenarioCellTask task(int end_year, std::optional<int> plan_end_year = std::nullopt) {
    appstate::ScenarioCellTask t;
    t.profile_id = 1;
    t.db_path = db();
    t.preset_scenario = "Custom";
    t.end_year = end_year;
    t.plan_end_year = plan_end_year;
    return t;
  }
  // 1200 of income in each of the last five years of the forecast.
  void income_in_the_last_five_years() {
    seed_rules(R"(- id: late
  mode: absolute_value
  value: 1200
  target: {metric: Income, category: Salary, from: '@end_year-4', to: '@end_year'}
)");
  }
};

TEST_F(ScenarioCell, WithoutRulesTheCellHasNoValue) {
  EXPECT_EQ(compute_scenario_cell_value(task(2030)), std::nullopt);
}

TEST_F(ScenarioCell, TheEngineRunsToTheLaterOfTheCellYearAndThePlanEndYear) {
  income_in_the_last_five_years();
  // Runs to 2030: income 2026..2030.
  auto own = compute_scenario_cell_value(task(2030));
  ASSERT_TRUE(own);
  EXPECT_NEAR(*own, 1000.0 + 5 * 1200.0, 1e-6);
  // A plan end year before the cell's year changes nothing.
  EXPECT_EQ(compute_scenario_cell_value(task(2030, 2028)), own);
  // Runs to 2040 (income 2036..2040) while the value is taken at 2030.
  auto longer = compute_scenario_cell_value(task(2030, 2040));
  ASSERT_TRUE(longer);
  EXPECT_NEAR(*longer, 1000.0, 1e-6);
  // Nothing reaches the stored forecast.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM forecast_by_year_user"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM forecast_balance_breakdown_by_day_user"), std::vector<std::string>{"0"});
}

TEST_F(ScenarioCell, AYearBeforeTheFirstForecastDayHasNoValue) {
  income_in_the_last_five_years();
  // The forecast runs 2026..2040; the cell asks for the end of 2025.
  EXPECT_EQ(compute_scenario_cell_value(task(2025, 2040)), std::nullopt);
}

// Rules whose years follow the forecast's end: a forecast run to 2000 would
// read them in the 1990s. The cell of a year before this one (2026) has no
// value, whatever the rules and the plan end year.
TEST_F(ScenarioCell, AYearLongBeforeTheForecastHasNoValueWhateverTheRules) {
  income_in_the_last_five_years();
  for (auto [year, plan_end] : std::vector<std::pair<int, std::optional<int>>>{
           {2000, std::nullopt}, {2000, 2040}, {2025, std::nullopt}, {1900, std::nullopt}})
    EXPECT_EQ(compute_scenario_cell_value(task(year, plan_end)), std::nullopt) << year;
}

TEST_F(ScenarioCell, TheServerComputesCellsThisWayAndAFailingRunThrows) {
  income_in_the_last_five_years();
  ASSERT_TRUE(default_hooks().compute_scenario_cell);
  EXPECT_EQ(default_hooks().compute_scenario_cell(task(2030)), compute_scenario_cell_value(task(2030)));
  auto missing = task(2030);
  missing.db_path = dir_ / "no" / "such" / "folder" / "budget.db";
  EXPECT_ANY_THROW(compute_scenario_cell_value(missing));
}

TEST(ScenarioCellYears, EngineEndYearIsClampedToTheGridYears) {
  corvane::testing::ClockGuard clock(std::chrono::year{2026} / std::chrono::March / 15);
  appstate::ScenarioCellTask t;
  t.end_year = 2030;
  EXPECT_EQ(cell_engine_end_year(t), 2030);
  t.plan_end_year = 99999;
  EXPECT_EQ(cell_engine_end_year(t), 2226);
  EXPECT_EQ(clamp_grid_year(-5), 1900);
}

}  // namespace
}  // namespace corvane::server
