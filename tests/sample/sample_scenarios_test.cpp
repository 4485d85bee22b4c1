// The Sample scenario precompute: the demo's forecast context, the seeding
// steps, grid completeness, the year-end reduction, failure handling and the
// scenario builder's command line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "appstate/forecast_ui_parameters.h"
#include "appstate/scenario_analysis.h"
#include "common/sqlite.h"
#include "forecast/forecast_engine.h"
#include "forecast/forecast_parameters.h"
#include "forecast/forecast_service.h"
#include "ledger/app_paths.h"
#include "sample/initialize_db.h"
#include "sample/sample_demo.h"
#include "sample/sample_scenarios.h"
#include "sample_test_support.h"
#include "support/test_support.h"

namespace corvane::sample {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using corvane::testing::ClockGuard;
using corvane::testing::TempDir;
using test::count;

// The expected years fit birth year + 90 for the plan end and + 65 for retirement: 2001 gives 2091
// and 2066. Without a readable birth year they are 50 and 40 years after the pinned 2026. A year
// that has already passed becomes 2027, as for 1955, where 1955 + 65 = 2020.
TEST(SampleForecastContext, PlanAndRetirementFollowTheBirthYear) {
  ClockGuard clock(2026y / December / 14);
  struct Case {
    std::optional<std::string> birthdate;
    int plan_end, retirement;
  };
  const std::vector<Case> cases{
      {"2001-06-15", 2091, 2066},
      {std::nullopt, 2076, 2066},
      {"", 2076, 2066},
      {"x001-06-15", 2076, 2066},
      {"1955-01-01", 2045, 2027},  // retirement already passed: next year
      {"1900-01-01", 2027, 2027},  // plan end already passed: next year, retirement at most that
  };
  for (const Case& c : cases) {
    TempDir tmp;
    db::Connection conn(tmp / "c.db");
    ensure_forecast_ui_parameters_schema(conn);
    // The nullopt case leaves the table without a row, while the empty string stores a row with an
    // empty date; both must reach the same fallback.
    if (c.birthdate) conn.execute("INSERT INTO forecast_ui_parameters (profile_id, birthdate_ymd) VALUES (2, ?)", *c.birthdate);
    SampleForecastContext ctx = sample_forecast_context(conn, 2);
    EXPECT_EQ(ctx.current_year, 2026);
    EXPECT_EQ(ctx.version, "v20261214");
    EXPECT_EQ(ctx.plan_end_year, c.plan_end) << c.birthdate.value_or("none");
    EXPECT_EQ(ctx.retirement_year, c.retirement) << c.birthdate.value_or("none");
  }
  TempDir tmp;
  // This database has no parameters table at all, and the context must still come back with the
  // fallback years instead of an error.
  db::Connection bare(tmp / "bare.db");
  EXPECT_EQ(sample_forecast_context(bare, 2).plan_end_year, 2076);
}

// Builds grids of different shapes by hand and asks whether each counts as complete. The check has
// to look at the cells, the years and the profile; a count of rows would not do.
TEST(SampleGrid, CompleteOnlyWithEveryCellAndMoreThanOneYear) {
  TempDir tmp;
  db::Connection conn(tmp / "g.db");
  // The grid table does not exist yet, which must read as not seeded and not as an error.
  EXPECT_FALSE(_already_seeded(conn, 2));
  conn.exec(std::string(appstate::SCENARIO_ANALYSIS_DDL));
  // Replaces the whole table with one row for each combination of the dimensions, each of the
  // first `presets` presets and each year from 2026 on. The single transaction spares a commit per
  // row.
  auto fill = [&](std::size_t presets, int years, std::int64_t profile) {
    db::Transaction tx(conn);
    conn.exec("DELETE FROM scenario_analysis");
    for (const auto& sel : forecast::cartesian_selections(_dimension_definitions()))
      for (std::size_t p = 0; p < presets; ++p)
        for (int y = 0; y < years; ++y)
          conn.execute("INSERT INTO scenario_analysis (profile_id, forecast_version, scenario_key, preset_scenario, "
                       "end_year, value) VALUES (?, 'v', ?, ?, ?, 1.0)",
                       profile, forecast::scenario_key(sel), std::string(PRESET_SCENARIOS[p]), 2026 + y);
    tx.commit();
  };
  fill(PRESET_SCENARIOS.size(), 2, 2);
  EXPECT_TRUE(_already_seeded(conn, 2));
  EXPECT_FALSE(_already_seeded(conn, 3));
  // One preset over 40 years holds more rows than the complete grid above, yet the cells of the
  // other presets are missing.
  fill(1, 40, 2);
  EXPECT_FALSE(_already_seeded(conn, 2));
  // Here each cell is present, but a single year is not enough to count as complete.
  fill(PRESET_SCENARIOS.size(), 1, 2);
  EXPECT_FALSE(_already_seeded(conn, 2));
}

TEST(SampleGrid, YearEndIsTheLastReadableRowOfEachYear) {
  // The rows are out of date order on purpose: 2027-12-31 comes before 2027-06-30, so taking the
  // last row added would give 20 for 2027 and not 30. The day texts also mix plain dates with two
  // forms of date and time.
  Table t({{"day", ColumnType::Text}, {"total_balance", ColumnType::Real}});
  t.add_row({Value("2027-12-31"), Value(30.0)});
  t.add_row({Value("2026-07-01T00:00:00"), Value(10.0)});  // starts mid-year
  t.add_row({Value("2026-12-31 00:00"), Value(11.0)});
  t.add_row({Value("garbage"), Value(99.0)});
  t.add_row({Value("2028-01-01"), Value(1.0)});
  // The earlier 1.0 of 2028-01-01 must not stand in for the missing balance, so 2028 is absent
  // from the wanted list.
  t.add_row({Value("2028-12-31"), Value()});  // unreadable: the year is skipped
  t.add_row({Value("2027-06-30"), Value(20.0)});
  const std::vector<std::pair<int, double>> want{{2026, 11.0}, {2027, 30.0}};
  EXPECT_EQ(_year_end_balances(&t), want);
  // A missing table and a table without a day column both reduce to an empty list, so callers need
  // no check of their own beforehand.
  EXPECT_TRUE(_year_end_balances(nullptr).empty());
  Table no_day({{"total_balance", ColumnType::Real}});
  no_day.add_row({Value(1.0)});
  EXPECT_TRUE(_year_end_balances(&no_day).empty());
}

// Gives each test a database of its own with the Sample profile in place but no scenarios seeded,
// under a clock pinned to the last day of the shipped data.
class PrecomputeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rule-file paths have to be set before the profile is made, because making it writes
    // rules.
    forecast::configure_forecast_paths(db);
    ensure_sample_profile(db, false);
  }

  // Declared first, so it saves the paths before SetUp changes them and puts them back after the
  // other members are gone. `db` must stay below `tmp`, from which it is initialised.
  test::ForecastPathsGuard paths;
  ClockGuard clock{test::shipped_sample_day()};
  TempDir tmp;
  fs::path db = tmp / "p.db";
};

TEST_F(PrecomputeTest, SeedingSetsTheDemoContextAndBaselines) {
  {
    db::Connection conn(db);
    // The row of profile 1 is the control: seeding must clear the stored forecast of profile 2 and
    // leave this one alone.
    conn.exec("INSERT INTO forecast_by_year_user (profile_id, year) VALUES (2, 2030), (1, 2030)");
  }
  std::vector<std::string> lines;
  SampleScenarioSummary s = ensure_sample_scenarios(db, 2, false, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(s.rules, 16);
  ASSERT_TRUE(s.plan_end_year);
  const int year = clock::current_year();
  // The version is "v" and the digits of today's date: 2026-12-14 becomes v20261214.
  const std::string version = "v" + clock::today_text().substr(0, 4) + clock::today_text().substr(5, 2) +
                              clock::today_text().substr(8, 2);
  ASSERT_FALSE(lines.empty());
  // The 90 forecasts are 15 combinations of the options times 6 presets. The announcement must be
  // the first progress line.
  EXPECT_EQ(lines.front(), "  Seeding sample scenarios: computing 90 forecasts through " +
                               std::to_string(*s.plan_end_year) + " (takes a couple of minutes)");
  // The two dimensions share 8 options, split 3 and 5, which gives the 3 x 5 = 15 combinations
  // behind the 90 forecasts.
  EXPECT_EQ(count(db, "SELECT 1 FROM scenario_dimensions WHERE profile_id = 2"), 2);
  EXPECT_EQ(count(db, "SELECT 1 FROM scenario_dimension_options o JOIN scenario_dimensions d ON d.id = "
                      "o.dimension_id WHERE d.profile_id = 2"),
            8);
  EXPECT_EQ(count(db, "SELECT 1 FROM forecast_by_year_user WHERE profile_id = 2"), 0);
  EXPECT_EQ(count(db, "SELECT 1 FROM forecast_by_year_user WHERE profile_id = 1"), 1);
  db::Connection conn(db);
  auto row = appstate::read_forecast_ui_parameters(conn, 2);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->forecast_version, version);
  EXPECT_EQ(row->preset_scenario, "Base - Stable");
  EXPECT_EQ(row->plan_end_year, *s.plan_end_year);
  EXPECT_EQ(row->retirement_year, *s.retirement_year);
  // Both sides are parsed, so the order of the keys and the spacing of the stored text do not
  // matter.
  EXPECT_EQ(nlohmann::json::parse(*row->scenario_selection_json),
            nlohmann::json::parse(R"({"life_plan": "Continues as-is", "outlook": "Base"})"));
  EXPECT_GE(*s.plan_end_year, year + 64);
  // The rules and settings baseline is recorded.
  auto baseline = conn.scalar("SELECT rules_json FROM sample_profile_baseline WHERE profile_id = 2");
  ASSERT_TRUE(baseline);
  EXPECT_EQ(nlohmann::json::parse(baseline->as_text()).size(),
            forecast::load_live_parameters(forecast::ProfileRef(2))["live_parameters"].size());

  // A preset the person chose is kept by a forced seeding.
  conn.exec("UPDATE forecast_ui_parameters SET preset_scenario = 'Custom' WHERE profile_id = 2");
  ensure_sample_scenarios(db, 2, true);
  EXPECT_EQ(appstate::read_forecast_ui_parameters(conn, 2)->preset_scenario, "Custom");
}

// A forced seeding whose runs all come to nothing must not replace an earlier grid with an empty
// one. The rows marked 'old' are planted in the grid and in its baseline beforehand, and both must
// survive.
TEST_F(PrecomputeTest, WhenEveryRunFailsTheOldGridAndItsBaselineStay) {
  {
    db::Connection conn(db);
    appstate::create_scenario_analysis_table(conn);
    ensure_sample_baseline_tables(conn);
    conn.exec("INSERT INTO scenario_analysis (profile_id, forecast_version, end_year, value) VALUES (2, 'old', 2030, 7);"
              "INSERT INTO sample_scenario_analysis_baseline (profile_id, forecast_version, end_year, value) "
              "VALUES (2, 'old', 2030, 7)");
  }
  // Once the warm-up is done, the daily balances go: no run has a starting
  // balance, so none gives a value.
  auto drop_balances = [&](std::string_view line) {
    // The progress callback serves as a hook into the middle of the seeding. It acts on the
    // announcement line only, which comes before the first forecast.
    if (line.rfind("  Seeding sample scenarios:", 0) == 0)
      db::Connection(db).exec("DELETE FROM daily_total_balances WHERE profile_id = 2");
  };
  SampleScenarioSummary s = ensure_sample_scenarios(db, 2, true, drop_balances);
  // `seeded` is true even though no run gave a value, so a caller has to look at `error` and the
  // row count as well.
  EXPECT_TRUE(s.seeded);
  EXPECT_EQ(s.analysis_rows, 0);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(count(db, "SELECT 1 FROM scenario_analysis WHERE profile_id = 2 AND forecast_version = 'old'"), 1);
  EXPECT_EQ(count(db, "SELECT 1 FROM sample_scenario_analysis_baseline WHERE forecast_version = 'old'"), 1);
}

// The year-end balance of one demo cell computed afresh from the database
// as it is now, as the cell's own forecast read computes it.
std::optional<double> fresh_cell(const fs::path& db, const forecast::ScenarioSelection& selection,
                                 const std::string& preset, int year) {
  db::Connection conn(db);
  const SampleForecastContext ctx = sample_forecast_context(conn, 2);
  // The end year, retirement year and version come from the same context as the seeding uses; with
  // other values the fresh figure could not be compared with the stored cell.
  forecast::ForecastEngineSettings settings;
  settings.end_year = ctx.plan_end_year;
  settings.retirement_year = ctx.retirement_year;
  settings.forecast_version = ctx.version;
  settings.scenario_selection = selection;
  settings.preset_scenario = preset;
  forecast::ForecastEngine engine(db, Value(2), settings);
  // The rebuild yields the day and year tables, and the breakdown derives balances from those two,
  // so the calls have to stay in this order.
  auto tables = engine.rebuild_user_forecast_from_parameters(engine._load_parameter_rules(), true, false);
  auto breakdown = engine.refresh_user_forecast_balance_breakdown(
      forecast::BalanceContext{ctx.version, forecast::scenario_key(selection)}, &tables.by_day, &tables.by_year, false);
  engine.close();
  // An absent breakdown passes as null and gives an empty list, so the function then returns
  // nullopt, as it does for a year without a balance.
  for (const auto& [y, value] : _year_end_balances(breakdown ? &*breakdown : nullptr))
    if (y == year) return value;
  return std::nullopt;
}

// The runs share the ledger's figures until a change of the ledger reaches
// the profile's forecast service: the runs after it start from the new
// figures, those before it kept the old.
TEST_F(PrecomputeTest, RunsAfterALedgerChangeMidGridStartFromTheNewLedger) {
  bool changed = false;
  auto change_after_first_combination = [&](std::string_view line) {
    if (line.rfind("    forecast 6/", 0) != 0) return;
    // A payment of 100000 received in the middle of last year: last year's
    // income, which the rules carry forward, grows by it.
    db::Connection(db).execute(
        "INSERT INTO statement_checking_account_transactions (profile_id, institution_name, date, amount, "
        "description, balance, credit_debit, category, hash_id) VALUES (2, 'Chase', ?, 100000, 'INHERITANCE', "
        "NULL, 'credit', 'Income', 'mid-grid-payment')",
        std::to_string(clock::current_year() - 1) + "-06-15");
    // The insert went through a separate connection. This call is what makes the service drop the
    // shared figures; without it the later runs would go on from the old ledger.
    forecast::ForecastService::get(2, db)->history_changed();
    changed = true;
  };
  SampleScenarioSummary s = ensure_sample_scenarios(db, 2, true, change_after_first_combination);
  ASSERT_FALSE(s.error) << *s.error;
  // Guards against a hook that never fired, for instance after a change in the wording of the
  // progress line.
  ASSERT_TRUE(changed);
  const int year = clock::current_year() + 1;
  // Reads one stored cell of the grid; nullopt means that the row is absent or holds no number.
  auto stored = [&](const forecast::ScenarioSelection& selection, const std::string& preset) {
    auto v = db::Connection(db).scalar(
        "SELECT value FROM scenario_analysis WHERE profile_id = 2 AND scenario_key = ? AND preset_scenario = ? "
        "AND end_year = ?",
        forecast::scenario_key(selection), preset, year);
    return v ? v->number() : std::nullopt;
  };
  // These two combinations lie on either side of the change: the first was finished when the
  // payment arrived, the last had not begun. Reordering the dimensions or their options would need
  // other picks here.
  const forecast::ScenarioSelection first{{"life_plan", "Continues as-is"}, {"outlook", "Base"}};
  const forecast::ScenarioSelection last{{"life_plan", "Buy a Rental Property"}, {"outlook", "Best"}};
  for (const std::string preset : {"Base - Stable", "Custom"}) {
    // Computed before the change: short of the ledger as it is now.
    auto before = stored(first, preset), now = fresh_cell(db, first, preset, year);
    ASSERT_TRUE(before && now) << preset;
    // The fresh figure includes the payment of 100000 and the stored one does not. The margin of
    // 10000 leaves room for what else the forecast makes of the larger income.
    EXPECT_GT(*now - *before, 90000.0) << preset;
    // Computed after it: the ledger as it is now.
    auto after = stored(last, preset);
    ASSERT_TRUE(after) << preset;
    // Half a cent allows for rounding only, so a run that began from the old figures would miss by
    // far.
    EXPECT_NEAR(*after, *fresh_cell(db, last, preset, year), 0.005) << preset;
  }
}

// Makes one step in the middle of the seeding fail and checks how far the work got: what came
// before it is kept, what follows it is not done, and the caller receives the error as text in the
// summary.
TEST_F(PrecomputeTest, AFailingSeedingStepIsReportedNotThrown) {
  // The dimension seeding cannot delete from a view.
  db::Connection(db).exec("DROP TABLE scenario_dimension_options;"
                          "CREATE VIEW scenario_dimension_options AS SELECT 1 AS id, 1 AS dimension_id");
  SampleScenarioSummary s = ensure_sample_scenarios(db, 2);
  EXPECT_FALSE(s.seeded);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->rfind("DbError: ", 0), 0u) << *s.error;
  EXPECT_TRUE(s.plan_end_year);
  EXPECT_EQ(s.rules, 16);  // written before the failing step, and kept
  // The baseline is recorded after the dimensions, so the failure leaves not even its table
  // behind.
  EXPECT_FALSE(db::Connection(db).table_exists("sample_profile_baseline"));
}

// ---- the command line -------------------------------------------------------

const std::string TOOL = SAMPLE_SCENARIOS_TOOL;

// Runs the real programs as processes. A refusal has to come before anything is written, so the
// rule file and the dimensions of profile 1 are compared as well as the exit status and message.
TEST(SampleScenariosTool, RefusesAProfileThatIsNotTheSample) {
  TempDir tmp;
  const std::string noon = test::shipped_sample_noon();
  // Both tools run inside the temporary directory, so the relative name t.db means the same file
  // to each, and both see the same noon.
  auto init = test::run_tool(test::at_time(noon, {INITIALIZE_DB_TOOL, "--db-path", "t.db"}), tmp.path());
  ASSERT_EQ(init.status, 0) << init.err;
  const std::string rules_before = corvane::testing::read_text(tmp / "t.forecast-rules.yaml");
  auto r = test::run_tool(test::at_time(noon, {TOOL, "--db-path", "t.db", "--profile-id", "1"}), tmp.path());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("profile 1 is not the Sample profile"), std::string::npos) << r.err;
  EXPECT_EQ(corvane::testing::read_text(tmp / "t.forecast-rules.yaml"), rules_before);
  EXPECT_EQ(count(tmp / "t.db", "SELECT 1 FROM scenario_dimensions WHERE profile_id = 1"), 0);
}

}  // namespace
}  // namespace corvane::sample
