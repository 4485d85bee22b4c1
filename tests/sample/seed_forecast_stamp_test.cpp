// Profile 1's forecast, which the initialiser builds from the seed rules, is
// built again whenever anything it reads or writes has changed (an import,
// an edit of its settings, rules, rates or stored rows, a new day, a build
// cut short) and left alone otherwise; what a run leaves always equals a
// full build.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "common/clock.h"
#include "common/sqlite.h"
#include "forecast/forecast_parameters.h"
#include "ledger/database_manager.h"
#include "ledger/derived_stamp.h"
#include "sample/generate_sample_data.h"
#include "sample/initialize_db.h"
#include "sample_test_support.h"
#include "support/test_support.h"

namespace corvane::sample {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using corvane::testing::ClockGuard;
using corvane::testing::rows_of;
using corvane::testing::TempDir;
using V = std::vector<std::string>;

// Starts each test from a database whose profile 1 forecast is already current, at nine on the
// last day of the shipped data. The tests then change one thing and compare the stored rows with
// those of a full build.
class SeedForecastStamp : public ::testing::Test {
 protected:
  void SetUp() override {
    forecast::configure_forecast_paths(db);
    // The second run settles the default rows that the first one writes
    // after its build.
    initialize_database(db, true, false, false);
    initialize_database(db, true, false, false);
  }

  // Profile 1's forecast rows, without their ids and write times.
  V forecast_rows() {
    db::Connection c(db, db::OpenMode::ReadOnly);
    V out;
    for (const char* table : {"forecast_by_year_user", "forecast_by_day_user", "forecast_balance_breakdown_by_day_user"}) {
      // A table that does not exist adds no rows, so its absence shows up as a difference between
      // two snapshots.
      if (!c.table_exists(table)) continue;
      // Builds quote(a) || '|' || quote(b) and so on over the remaining columns. quote() turns a
      // null into the text NULL; without it a single null would make the whole joined row null and
      // hide its other values. Sorting by the same text makes the order independent of row ids.
      std::string columns;
      for (const std::string& col : c.column_names(table))
        if (col != "id" && col != "created_at" && col != "updated_at")
          columns += (columns.empty() ? "quote(" : " || '|' || quote(") + col + ")";
      for (const std::string& r : rows_of(c, "SELECT " + columns + " FROM " + table + " WHERE profile_id = 1 ORDER BY " +
                                                 columns))
        out.push_back(std::string(table) + " " + r);
    }
    return out;
  }
  // What a full build leaves, whatever the stamp says.
  V full_build() {
    {
      // Forgetting the stamp forces the rebuild below to do its work. The inner scope closes this
      // connection before the rebuild opens the database.
      db::Connection c(db);
      ledger::derived_stamp::forget(c, 1, "seed_forecast");
    }
    _rebuild_profile_one_forecast(db);
    return forecast_rows();
  }
  void execute(const std::string& sql) { db::Connection(db).exec(sql); }
  V query(const std::string& sql) {
    db::Connection c(db, db::OpenMode::ReadOnly);
    return rows_of(c, sql);
  }
  void set_clock(hours after_midnight) {
    // The old guard is gone before the new one is made, so two never overlap. The hours count from
    // midnight of the shipped day and may pass 24: 33 means nine o'clock on the next day.
    clock.reset();
    clock.emplace(sys_seconds(sys_days(test::shipped_sample_day()) + after_midnight));
  }

  test::ForecastPathsGuard paths;
  // Optional so that set_clock can replace the guard during a test; in_place starts it at nine
  // o'clock.
  std::optional<ClockGuard> clock{std::in_place, sys_seconds(sys_days(test::shipped_sample_day()) + hours(9))};
  TempDir tmp;
  fs::path db = tmp / "budget.db";
};

TEST_F(SeedForecastStamp, ACurrentForecastIsLeftAsItWasByTheNextInitialisation) {
  ASSERT_TRUE(_profile_one_forecast_is_current(db));
  const V before = forecast_rows();
  ASSERT_FALSE(before.empty());
  const V written = query("SELECT DISTINCT updated_at FROM forecast_by_year_user WHERE profile_id = 1");
  // A single write time shows that one build wrote the year rows, which makes it a usable mark for
  // detecting a later rewrite.
  ASSERT_EQ(written.size(), 1u);
  set_clock(hours(15));  // a build now would write a later time
  initialize_database(db, true, false, false);
  EXPECT_TRUE(_profile_one_forecast_is_current(db));
  EXPECT_EQ(forecast_rows(), before);
  EXPECT_EQ(query("SELECT DISTINCT updated_at FROM forecast_by_year_user WHERE profile_id = 1"), written);
  // Has to come last, since it forgets the stamp and writes the rows anew. It shows that the rows
  // left alone were also the right ones.
  EXPECT_EQ(full_build(), before);
}

TEST_F(SeedForecastStamp, EveryChangeOfWhatTheBuildReadsOrWritesBuildsItAgainAsAFullBuildWould) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // SetUp has already pointed the live path at this test's own file, so the rule file edit below
  // does not touch another one.
  const fs::path live = forecast::live_forecast_parameters_path();
  const Case cases[] = {
      {"an import into profile 1 whose forecast build never ran (the process ended after the import)",
       [&] {
         ledger::DatabaseInsertManager m(db, {}, Value(1));
         m.import_statement(ledger::AccountType::CheckingAccount, "Chase", sample_data_dir() / CHECKING_FILE);
         m.close();
       }},
      {"another writer edits a consolidated amount",
       [&] { execute("UPDATE all_actual_transactions SET amount = amount * 2 WHERE profile_id = 1 AND id % 3 = 0"); }},
      {"a settings edit", [&] { execute("UPDATE forecast_ui_parameters SET inflation_pct = 3.5 WHERE profile_id = 1"); }},
      {"a balance-rule edit",
       [&] {
         // The quotes belong to the pattern, so only a complete JSON string "25" is changed to
         // "40", not digits inside a longer value.
         execute("UPDATE forecast_balance_rules_engine SET payload_json = replace(payload_json, '\"25\"', '\"40\"') "
                 "WHERE profile_id = 1");
       }},
      {"a rule file edit", [&] { corvane::testing::write_text(live, corvane::testing::read_text(live) + "\n"); }},
      {"stored forecast rows removed",
       [&] { execute("DELETE FROM forecast_by_day_user WHERE profile_id = 1 AND rowid % 2 = 0"); }},
      {"a build cut short: part of the year rows rewritten",
       [&] { execute("UPDATE forecast_by_year_user SET amount = amount + 1 WHERE profile_id = 1 AND rowid % 2 = 0"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The cases share one database and their changes add up. This run makes the forecast current
    // again after the previous case, so that the stale result below can only come from the new
    // change.
    initialize_database(db, true, false, false);
    ASSERT_TRUE(_profile_one_forecast_is_current(db));
    k.change();
    EXPECT_FALSE(_profile_one_forecast_is_current(db));
    initialize_database(db, true, false, false);
    EXPECT_TRUE(_profile_one_forecast_is_current(db));
    // Taken before full_build, which overwrites the stored rows; the comparison would otherwise
    // set the full build against itself.
    const V after = forecast_rows();
    EXPECT_EQ(full_build(), after);
  }
}

TEST_F(SeedForecastStamp, ANewDayBuildsAgain) {
  ASSERT_TRUE(_profile_one_forecast_is_current(db));
  // 24 + 9 hours is the same time on the next day, so the date alone makes the forecast stale. A
  // later hour of the same day does not, as the first test shows.
  set_clock(hours(24 + 9));
  EXPECT_FALSE(_profile_one_forecast_is_current(db));
  _rebuild_profile_one_forecast(db);
  EXPECT_TRUE(_profile_one_forecast_is_current(db));
}

}  // namespace
}  // namespace corvane::sample
