/*
 * Checks how the table of forecast UI settings, one row per profile, is created, brought up to
 * date and written. The schema tests build a table in some earlier state, run the ensure step as
 * one of its creators, then compare the column list or the surviving rows. The row test goes
 * through upsert and read, which need the ensure step to have run on that connection first. Each
 * case works on a database in its own temporary folder, so no rows carry over.
 */
#include "appstate/forecast_ui_parameters.h"

#include <gtest/gtest.h>

#include "common/sqlite.h"
#include "support/test_support.h"

namespace corvane::appstate {
namespace {

using testing::TempDir;

std::vector<std::string> columns(db::Connection& c) { return c.column_names("forecast_ui_parameters"); }

// Order matters: the vectors are compared element by element. This is the order of a newly created
// table; one that gained its columns later can differ.
const std::vector<std::string> kAllColumns = {
    "profile_id",       "birthdate_ymd",           "plan_end_year", "retirement_year",
    "inflation_pct",    "inflation_adjusted",      "preset_scenario", "forecast_version",
    "scenario_selection_json", "balance_basis",    "updated_at"};

TEST(ForecastUiParametersSchema, FreshTableHasEveryColumnInOrderAndEnsureIsIdempotent) {
  TempDir dir;
  db::Connection c(dir / "t.db");
  ensure_forecast_ui_parameters_schema(c);
  // The second call meets a complete table and must neither fail nor add a column.
  ensure_forecast_ui_parameters_schema(c);
  EXPECT_EQ(columns(c), kAllColumns);
  auto info = c.table_info("forecast_ui_parameters");
  EXPECT_EQ(info[0].pk, 1);
  // Index 9 is balance_basis, counting from 0 in kAllColumns. SQLite reports a default as its SQL
  // text, so the single quotes belong to the expected value.
  EXPECT_EQ(info[9].default_value.value_or(""), "'actuals'");
}

TEST(ForecastUiParametersSchema, OldSingleRowTableBecomesProfileOnesRow) {
  TempDir dir;
  db::Connection c(dir / "t.db");
  // The layout of the single-profile days: keyed `id`, no preset column.
  c.exec(
      "CREATE TABLE forecast_ui_parameters (id INTEGER PRIMARY KEY, birthdate_ymd TEXT, plan_end_year INTEGER, "
      "retirement_year INTEGER, inflation_pct REAL, inflation_adjusted INTEGER, updated_at TIMESTAMP);"
      "INSERT INTO forecast_ui_parameters VALUES (1, '1980-05-06', 2070, 2045, 3.5, 1, '2020-01-01 10:00:00');"
      "INSERT INTO forecast_ui_parameters VALUES (2, '1999-01-01', 2080, 2050, 1.0, 0, NULL);");
  ensure_forecast_ui_parameters_schema(c, UiParametersCreator::Server);

  // Here balance_basis comes after updated_at, whereas a fresh table has it before. Code that
  // reads this table by column position would mix the two up.
  EXPECT_EQ(columns(c), (std::vector<std::string>{"profile_id", "birthdate_ymd", "plan_end_year",
                                                  "retirement_year", "inflation_pct", "inflation_adjusted",
                                                  "preset_scenario", "forecast_version",
                                                  "scenario_selection_json", "updated_at", "balance_basis"}));
  EXPECT_FALSE(c.table_exists("forecast_ui_parameters__old"));
  // Two rows went in; only the one with id 1 is kept, as profile 1.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM forecast_ui_parameters")->as_int(), 1);
  auto row = read_forecast_ui_parameters(c, 1);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->birthdate_ymd, "1980-05-06");
  EXPECT_EQ(row->plan_end_year, 2070);
  EXPECT_EQ(row->retirement_year, 2045);
  EXPECT_EQ(row->inflation_pct, 3.5);
  EXPECT_EQ(row->inflation_adjusted, 1);
  EXPECT_EQ(row->updated_at, "2020-01-01 10:00:00");
  // The old table had no such column, so the migrated row takes the default, while the two columns
  // checked next stay null.
  EXPECT_EQ(row->balance_basis, "actuals");
  EXPECT_FALSE(row->preset_scenario);
  EXPECT_FALSE(row->scenario_selection_json);
}

// Starts from a table with just two columns. Sample seeding adds four and leaves out the two
// inflation columns; the other two creators add six. None of them adds plan_end_year,
// retirement_year or updated_at, so a table lacking those still lacks them afterwards.
TEST(ForecastUiParametersSchema, EachCreatorAddsOnlyItsOwnMissingColumns) {
  struct Case {
    UiParametersCreator creator;
    std::vector<std::string> added;
  } cases[] = {
      {UiParametersCreator::Server,
       {"inflation_pct", "inflation_adjusted", "preset_scenario", "forecast_version", "scenario_selection_json",
        "balance_basis"}},
      {UiParametersCreator::Initializer,
       {"inflation_pct", "inflation_adjusted", "preset_scenario", "forecast_version", "scenario_selection_json",
        "balance_basis"}},
      {UiParametersCreator::SampleSeeding,
       {"preset_scenario", "forecast_version", "scenario_selection_json", "balance_basis"}},
  };
  // The creator's number is printed on a mismatch, to tell which case failed.
  for (const auto& tc : cases) {
    TempDir dir;
    db::Connection c(dir / "t.db");
    c.exec("CREATE TABLE forecast_ui_parameters (profile_id INTEGER PRIMARY KEY, birthdate_ymd TEXT)");
    ensure_forecast_ui_parameters_schema(c, tc.creator);
    std::vector<std::string> expected = {"profile_id", "birthdate_ymd"};
    expected.insert(expected.end(), tc.added.begin(), tc.added.end());
    EXPECT_EQ(columns(c), expected) << static_cast<int>(tc.creator);
  }
}

// Sample seeding must leave a table keyed by `id` with that key, not rename it or add profile_id
// beside it.
TEST(ForecastUiParametersSchema, OnlyTheServerMigratesTheOldLayout) {
  TempDir dir;
  db::Connection c(dir / "t.db");
  c.exec("CREATE TABLE forecast_ui_parameters (id INTEGER PRIMARY KEY, birthdate_ymd TEXT);"
         "INSERT INTO forecast_ui_parameters VALUES (1, '1980-05-06')");
  ensure_forecast_ui_parameters_schema(c, UiParametersCreator::SampleSeeding);
  EXPECT_TRUE(c.column_exists("forecast_ui_parameters", "id"));
  EXPECT_FALSE(c.column_exists("forecast_ui_parameters", "profile_id"));
}

TEST(ForecastUiParametersRows, UpsertReplacesEveryColumnAndReadsBack) {
  TempDir dir;
  db::Connection c(dir / "t.db");
  ensure_forecast_ui_parameters_schema(c);
  // A profile without a row reads as an empty result, not as an error.
  EXPECT_FALSE(read_forecast_ui_parameters(c, 3));
  ForecastUiParametersRow row;
  row.birthdate_ymd = "1990-02-03";
  row.plan_end_year = 2080;
  row.inflation_pct = 2.5;
  row.inflation_adjusted = 1;
  row.preset_scenario = "Custom";
  // An empty string has to come back as an empty string, distinct from the null of a field left
  // unset.
  row.forecast_version = "";
  row.scenario_selection_json = "{\"housing\":\"Own\"}";
  row.balance_basis = "implied";
  upsert_forecast_ui_parameters(c, 3, row);
  // Clearing a field that was stored before shows that the second upsert writes null over the old
  // value instead of keeping it.
  row.birthdate_ymd.reset();
  row.plan_end_year = 2090;
  upsert_forecast_ui_parameters(c, 3, row);
  auto got = read_forecast_ui_parameters(c, 3);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->birthdate_ymd);
  EXPECT_EQ(got->plan_end_year, 2090);
  EXPECT_FALSE(got->retirement_year);
  EXPECT_EQ(got->forecast_version, "");
  EXPECT_EQ(got->scenario_selection_json, "{\"housing\":\"Own\"}");
  EXPECT_EQ(got->balance_basis, "implied");
  // The test never sets updated_at, so the time comes from the write itself.
  EXPECT_TRUE(got->updated_at);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM forecast_ui_parameters")->as_int(), 1);
}

}  // namespace
}  // namespace corvane::appstate
