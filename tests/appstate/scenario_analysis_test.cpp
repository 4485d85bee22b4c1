/*
 * Checks the table of stored scenario values: its indexes, the replacement of a single cell, and
 * the refusal to write into a database that does not exist. The schema functions work on an open
 * connection, while storing a value takes the file's path, so the tests prepare the file first and
 * read the result back through a connection of their own.
 */
#include "appstate/scenario_analysis.h"

#include <gtest/gtest.h>

#include "common/sqlite.h"
#include "support/test_support.h"

namespace corvane::appstate {
namespace {

using testing::TempDir;

TEST(ScenarioAnalysisTable, EnsureAddsMissingIndexesAndKeepsRows) {
  TempDir dir;
  db::Connection c(dir / "t.db");
  create_scenario_analysis_table(c);  // the Sample precompute's form: no indexes
  c.exec("INSERT INTO scenario_analysis (profile_id, scenario_key, preset_scenario, end_year, value) "
         "VALUES (2, 'housing=Own', 'Custom', 2040, 12.5)");
  // An empty result means that no row matched, so the table has no such index yet.
  EXPECT_FALSE(c.scalar("SELECT 1 FROM sqlite_master WHERE type='index' AND name LIKE 'idx_scenario_analysis_%'"));
  ensure_scenario_analysis_schema(c);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN "
                     "('idx_scenario_analysis_profile_ctx', 'idx_scenario_analysis_profile_metric_year')")
                ->as_int(),
            2);
  EXPECT_EQ(c.scalar("SELECT value FROM scenario_analysis")->as_double(), 12.5);
}

TEST(ScenarioAnalysisTable, UpsertReplacesValueOfTheSameCellOnly) {
  TempDir dir;
  auto path = dir / "t.db";
  {
    db::Connection c(path);
    ensure_scenario_analysis_schema(c);
    // The old timestamp is planted so that a refreshed updated_at can be told from an untouched
    // one.
    c.exec("INSERT INTO scenario_analysis (profile_id, forecast_version, scenario_key, preset_scenario, "
           "end_year, value, updated_at) VALUES (1, 'v', '', 'Custom', 2040, 1.0, '2000-01-01 00:00:00')");
  }
  ScenarioValueKey key{1, "v", "", "Custom", 2040};
  store_scenario_value(path, key, 99.0);
  // Differs from the first key in the preset alone, which is enough to make it a separate cell.
  ScenarioValueKey other{1, "v", "", "Base - Stable", 2040};
  store_scenario_value(path, other, std::nullopt);

  db::Connection c(path);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM scenario_analysis")->as_int(), 2);
  auto t = c.query("SELECT value, updated_at, metric FROM scenario_analysis WHERE preset_scenario = 'Custom'");
  ASSERT_EQ(t.row_count(), 1u);
  EXPECT_EQ(t.at(0, "value").as_double(), 99.0);
  EXPECT_NE(t.at(0, "updated_at").as_text(), "2000-01-01 00:00:00");
  EXPECT_EQ(t.at(0, "metric").as_text(), "balance");
  // Storing no value still writes a row, holding null; the count of 2 above includes it.
  EXPECT_TRUE(c.scalar("SELECT value FROM scenario_analysis WHERE preset_scenario = 'Base - Stable'")->is_null());
}

TEST(ScenarioAnalysisTable, StoreIntoMissingFileFailsWithoutCreatingIt) {
  TempDir dir;
  EXPECT_ANY_THROW(store_scenario_value(dir / "missing.db", ScenarioValueKey{}, 1.0));
  // SQLite's default open mode would create an empty file here, so the throw alone would not prove
  // enough.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
}

}  // namespace
}  // namespace corvane::appstate
