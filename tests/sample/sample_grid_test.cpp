// The Sample scenario grid computed on the imported sample files.
#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/sqlite.h"
#include "forecast/forecast_parameters.h"
#include "sample/initialize_db.h"
#include "sample/sample_demo.h"
#include "sample/sample_profile_reset.h"
#include "sample/sample_scenarios.h"
#include "sample_test_support.h"
#include "support/test_support.h"

namespace corvane::sample {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ClockGuard;
using corvane::testing::TempDir;
using test::count;

// Seeds the whole Sample with its grid under a fixed clock, then checks the result from the
// outside: the progress text, the rows in the database, the edit status and a repeated call. The
// order matters, because the repeated call can only report nothing done once the first has stored
// every cell under the current version.
TEST(SampleGridPrecompute, EveryCellIsStoredOnceWithBothBaselinesAndASecondCallSeedsNothing) {
  ClockGuard clock(test::shipped_sample_day());
  TempDir tmp;
  const fs::path db = tmp / "g.db";
  test::ForecastPathsGuard paths;
  // Set before seeding, so that the rules are written and read beside the temporary database.
  forecast::configure_forecast_paths(db);

  ::testing::internal::CaptureStdout();
  ensure_sample_profile(db, true);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("  Seeding sample scenarios: computing 90 forecasts through "), std::string::npos) << out;
  EXPECT_NE(out.find("    forecast 6/90: "), std::string::npos) << out;
  EXPECT_NE(out.find("    forecast 90/90: "), std::string::npos) << out;
  EXPECT_NE(out.find("  Seeded sample scenarios: 16 rules, "), std::string::npos) << out;
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;

  db::Connection conn(db);
  const SampleForecastContext ctx = sample_forecast_context(conn, 2);
  const std::string version = ctx.version;
  // The count is of the rows a query returns, so DISTINCT pairs give the number of cells: 15
  // selections times 6 presets.
  EXPECT_EQ(count(db, "SELECT DISTINCT scenario_key, preset_scenario FROM scenario_analysis WHERE profile_id = 2"), 90);
  EXPECT_EQ(count(db, "SELECT 1 FROM scenario_analysis WHERE profile_id = 2 AND forecast_version != '" + version + "'"),
            0);
  EXPECT_EQ(count(db, "SELECT 1 FROM scenario_analysis WHERE profile_id = 2 GROUP BY scenario_key, preset_scenario, "
                      "end_year HAVING COUNT(*) > 1"),
            0);
  const auto cells = count(db, "SELECT 1 FROM scenario_analysis WHERE profile_id = 2");
  // Each cell has one row a year with both ends included, hence the + 1: 2030 to 2032 would be
  // three rows.
  EXPECT_EQ(cells, 90 * (ctx.plan_end_year - ctx.current_year + 1));
  EXPECT_EQ(count(db, "SELECT 1 FROM sample_scenario_analysis_baseline WHERE profile_id = 2"), cells);
  EXPECT_EQ(count(db, "SELECT 1 FROM sample_profile_baseline WHERE profile_id = 2"), 1);
  // The options make a difference: not every cell of a year holds one value.
  EXPECT_GT(count(db, "SELECT DISTINCT ROUND(value, 2) FROM scenario_analysis WHERE profile_id = 2 AND end_year = " +
                          std::to_string(ctx.plan_end_year)),
            10);

  // What the grid runs leave behind is still the demo.
  const SampleProfileStatus status = sample_profile_status(db, 2);
  EXPECT_FALSE(status.modified);
  EXPECT_TRUE(status.dinner_hash_id);

  // A summary equal to a default-made one means that nothing was seeded.
  const SampleScenarioSummary again = ensure_sample_scenarios(db, 2);
  EXPECT_EQ(again, SampleScenarioSummary{});
}

}  // namespace
}  // namespace corvane::sample
