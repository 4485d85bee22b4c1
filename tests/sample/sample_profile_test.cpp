// Edit detection and the two resets of the Sample profile, on a Sample
// seeded once per suite (initialiser and scenario precompute) and copied for
// every test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <iterator>
#include <map>
#include <memory>

#include "common/clock.h"
#include "common/csv.h"
#include "common/sqlite.h"
#include "forecast/forecast_parameters.h"
#include "ledger/data_summarizer.h"
#include "ledger/app_paths.h"
#include "sample/initialize_db.h"
#include "sample/sample_profile_reset.h"
#include "sample/sample_scenarios.h"
#include "sample_test_support.h"
#include "support/test_support.h"

namespace corvane::sample {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ClockGuard;
using corvane::testing::TempDir;
using ojson = nlohmann::ordered_json;
using test::count;

// Makes one edit or a few, then reads back which half of the profile counts as modified. SQL edits
// go through exec and rule edits through save_rules, and status reports actuals and forecast
// separately, so most tests also check that the untouched half stays quiet. The reset tests first
// assert that their edits are noticed, then reset and compare rows, rules and status. The seeded
// directory is shared by the suite and must not be written to after its setup; tests work on the
// copy that fresh_copy makes.
class SampleProfileTest : public ::testing::Test {
 protected:
  // The clock and path guards are locals, so they hold only while the suite is seeded; every test
  // has its own pair as members. The forecast paths must be set before seeding, or the rule file
  // would not land beside seeded.db.
  static void SetUpTestSuite() {
    ClockGuard clock(test::shipped_sample_day());
    seeded_ = new TempDir;
    const fs::path db = *seeded_ / "seeded.db";
    test::ForecastPathsGuard paths;
    forecast::configure_forecast_paths(db);
    // The precompute without its grid: seeding and warm-up.
    ensure_sample_profile(db, false);
    {
      // The inner scope closes this connection before the warm-up is handed the same database by
      // path.
      db::Connection conn(db);
      demo_rules_ = _seed_sample_demo(conn, 2).rules;
    }
    _warm_profile_caches(db, 2);
  }
  static void TearDownTestSuite() {
    delete seeded_;
  }

  void SetUp() override { fresh_copy(); }

  // A new copy of the seeded database and its rule file, in use from now on.
  void fresh_copy() {
    // Replacing the pointer gives up the previous directory, so a test looping over cases carries
    // no edit from one case to the next.
    tmp = std::make_unique<TempDir>();
    db = *tmp / "s.db";
    // In WAL mode committed pages may still sit in the -wal file, so copying the main file alone
    // could lose them. SQLite finds these files by name, which is why they are renamed along with
    // the database.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::path from = *seeded_ / (std::string("seeded.db") + suffix);
      if (fs::exists(from)) fs::copy_file(from, *tmp / (std::string("s.db") + suffix));
    }
    // The rule file is named after its database, so the copy needs the name that belongs to s.db.
    fs::copy_file(*seeded_ / "seeded.forecast-rules.yaml", app_paths::live_forecast_path(db));
    forecast::configure_forecast_paths(db);
  }

  // The temporary connection closes at the end of the statement, so the edit is on disk before
  // status opens the file.
  void exec(const std::string& sql) { db::Connection(db).exec(sql); }
  SampleProfileStatus status() { return sample_profile_status(db, 2); }
  ojson rules() { return forecast::load_live_parameters(forecast::ProfileRef(2))["live_parameters"]; }
  // Replaces the profile's whole rule list, so callers pass the full list with their change made
  // in it.
  void save_rules(const ojson& list) {
    ojson doc = {{"version", 1}, {"live_parameters", list}};
    ASSERT_TRUE(forecast::save_live_parameters(doc, forecast::ProfileRef(2, "Sample")));
  }

  static TempDir* seeded_;
  static int demo_rules_;
  // The same day as in the suite setup. The demo rules are built from the current year, so another
  // day could make an unedited Sample differ from a rebuilt one.
  ClockGuard clock{test::shipped_sample_day()};
  std::unique_ptr<TempDir> tmp;
  fs::path db;
  // Built with the fixture, hence before SetUp points the forecast paths at the copy.
  test::ForecastPathsGuard paths;
};
TempDir* SampleProfileTest::seeded_ = nullptr;
int SampleProfileTest::demo_rules_ = 0;

// Expects no flag at all on an unedited copy and checks that the ids found for the tour lead to
// the intended rows.
TEST_F(SampleProfileTest, AFreshlySeededSampleIsUnmodifiedAndFindsTheTour) {
  EXPECT_EQ(demo_rules_, 16);
  SampleProfileStatus s = status();
  EXPECT_FALSE(s.actuals_modified);
  EXPECT_FALSE(s.forecast_modified);
  EXPECT_FALSE(s.modified);
  ASSERT_TRUE(s.dinner_hash_id);
  EXPECT_EQ(count(db, "SELECT 1 FROM all_actual_transactions WHERE profile_id = 2 AND hash_id = '" +
                          *s.dinner_hash_id + "' AND description = 'TST* RIVERSIDE BISTRO' AND ABS(amount) = 150"),
            1);
  // Checked with ASSERT because the next lines index into the list.
  ASSERT_EQ(s.payback_hash_ids.size(), 2u);
  EXPECT_EQ(count(db, "SELECT 1 FROM all_actual_transactions WHERE hash_id = '" + s.payback_hash_ids[0] +
                          "' AND description = 'VENMO PAYMENT FROM QUENDRA VOSK'"),
            1);
  std::vector<std::string> keys;
  const ojson j = status_to_json(s);
  // The ordered JSON type keeps insertion order, so this pins the order in which the keys are
  // written, here alphabetical.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"actuals_modified", "dinner_hash_id", "forecast_modified", "modified",
                                            "payback_hash_ids"}));
}

// The Sample holds one checking account and one brokerage statement: its
// daily and month-end balances are each account's own series, read here off
// the shipped files (newest first, a day's last transaction first, so the
// first row of a date is the balance the day closes with).
TEST_F(SampleProfileTest, ItsOneAccountOfEachKindGivesThatAccountsOwnBalances) {
  auto closes = [](const char* file, const char* date_column, const char* value_column) {
    std::map<std::string, double> out;  // day -> close
    const auto t = csv::read_header_table(corvane::testing::read_text(sample_data_dir() / file));
    const std::size_t date = *t.find(date_column), value = *t.find(value_column);
    for (const auto& row : t.rows) {
      // Rows with an empty date or value have no close to offer and are passed over.
      if (!row[date] || !row[value]) continue;
      const std::string& d = *row[date];  // MM/DD/YYYY
      // Turns 03/07/2026 into 2026-03-07, so that text order is date order, which the lookups
      // below need. try_emplace keeps the first value of a day, which is its close as the files
      // are newest first.
      out.try_emplace(d.substr(6, 4) + "-" + d.substr(0, 2) + "-" + d.substr(3, 2), std::stod(*row[value]));
    }
    return out;
  };
  const auto checking = closes("checking_account.csv", "Posting Date", "Balance");
  const auto investment = closes("investment_balances.csv", "Date", "Amount");
  ASSERT_FALSE(checking.empty());
  ASSERT_FALSE(investment.empty());
  // The latest close on or before a day; 0 before the first.
  auto on = [](const std::map<std::string, double>& closes, const std::string& day) {
    // With closes on the 1st and the 5th, the 3rd finds the 5th as the first later day and steps
    // back to the 1st. If there is nothing earlier, the balance is 0.
    auto it = closes.upper_bound(day);
    return it == closes.begin() ? 0.0 : std::prev(it)->second;
  };
  db::Connection conn(db, db::OpenMode::ReadOnly);
  const Table days = conn.query(
      "SELECT day, checking_balance, investment_balance FROM daily_total_balances WHERE profile_id = 2 ORDER BY day");
  // Without a lower bound on the rows, the loop would pass on an empty table.
  ASSERT_GT(days.row_count(), 700u);
  for (const auto& r : days.rows()) {
    const std::string day = *r[0].text();
    // Days without a transaction are checked too: they must carry the last close forward.
    ASSERT_NEAR(*r[1].number(), on(checking, day), 1e-9) << day;
    ASSERT_NEAR(*r[2].number(), on(investment, day), 1e-9) << day;
  }
  ledger::DataSummarizer summarizer(db, {}, Value(2));
  const ledger::MonthSeries months = summarizer.get_checking_account_balance_by_month();
  summarizer.close();
  ASSERT_GT(months.size(), 20u);
  for (const auto& m : months) {
    // The close of the month's last day with a row.
    auto last = std::prev(checking.lower_bound(m.month + "-32"));
    // Stepping back would land in an earlier month if this one had no row, so the month is checked
    // before the value.
    ASSERT_EQ(last->first.substr(0, 7), m.month);
    ASSERT_TRUE(m.value) << m.month;
    ASSERT_NEAR(*m.value, last->second, 1e-9) << m.month;
  }
}

// A reset left unfinished counts as modified for the halves it was resetting,
// so that the next reset does them again, until the reset clears its record.
TEST_F(SampleProfileTest, TheHalvesOfAnUnfinishedResetCountAsModified) {
  // The pair is actuals first, then forecast. No data has been edited, so the flag can come only
  // from this record.
  record_pending_sample_reset(db, 2, {true, false});
  SampleProfileStatus s = status();
  EXPECT_TRUE(s.actuals_modified);
  EXPECT_FALSE(s.forecast_modified);
  EXPECT_TRUE(s.modified);
  record_pending_sample_reset(db, 2, {false, true});  // adds to what was pending
  s = status();
  EXPECT_TRUE(s.actuals_modified && s.forecast_modified);
  clear_pending_sample_reset(db, 2);
  EXPECT_FALSE(status().modified);
}

// Only what a person did counts: a transfer row with just the automatic flag is ignored, while a
// manual mark or a manual removal is noticed.
TEST_F(SampleProfileTest, EditsOfTheActualsAreTellingAndAutomaticFlagsAreNot) {
  // A subquery pasted into the statements, so no hash of the sample has to be written into the
  // test.
  const std::string any_hash = "(SELECT hash_id FROM all_actual_transactions WHERE profile_id = 2 LIMIT 1)";
  struct Case {
    std::string name, sql;
    bool modified;
  };
  // The state is compared, not the act of editing: a category renamed and renamed back is
  // unmodified, yet a changed order is an edit. The made-up hash 'h' shows that a split or
  // override row for the profile is enough by itself. An empty category list does not count as an
  // edit.
  const std::vector<Case> cases{
      {"automatic transfer flag",
       "INSERT OR REPLACE INTO transfer_transactions (profile_id, hash_id, transfer_flag, auto_transfer_flag, "
       "manual_transfer, manual_transfer_removal) VALUES (2, " + any_hash + ", 1, 1, NULL, 0)",
       false},
      {"manual transfer mark",
       "INSERT OR REPLACE INTO transfer_transactions (profile_id, hash_id, transfer_flag, manual_transfer) VALUES "
       "(2, " + any_hash + ", 1, 1)",
       true},
      {"manual unmark",
       "INSERT OR REPLACE INTO transfer_transactions (profile_id, hash_id, manual_transfer_removal) VALUES (2, " +
           any_hash + ", 1)",
       true},
      {"split", "INSERT INTO split_transactions (profile_id, hash_id, split_transaction) VALUES (2, 'h', 3)", true},
      {"category override",
       "INSERT INTO transaction_category_overrides (profile_id, hash_id, metric, category_name) VALUES "
       "(2, 'h', 'Expenses', 'Rent/Mortgage')",
       true},
      {"split of another profile", "INSERT INTO split_transactions (profile_id, hash_id) VALUES (1, 'h')", false},
      {"consolidated category",
       "UPDATE all_actual_transactions SET cashflow_category = 'Salary' WHERE rowid = (SELECT MIN(rowid) FROM "
       "all_actual_transactions WHERE profile_id = 2)",
       true},
      {"category renamed and renamed back",
       "UPDATE user_cashflow_categories SET name = 'Wages' WHERE profile_id = 2 AND name = 'Salary';"
       "UPDATE user_cashflow_categories SET name = 'Salary' WHERE profile_id = 2 AND name = 'Wages'",
       false},
      {"categories reordered",
       "UPDATE user_cashflow_categories SET sort_order = 5 - sort_order WHERE profile_id = 2 AND metric = 'Income'",
       true},
      {"no categories at all", "DELETE FROM user_cashflow_categories WHERE profile_id = 2", false},
  };
  // Each case starts from a new copy, as one edit left over would hide whether the next is
  // noticed.
  for (const Case& c : cases) {
    fresh_copy();
    exec(c.sql);
    SampleProfileStatus s = status();
    EXPECT_EQ(s.actuals_modified, c.modified) << c.name;
    EXPECT_EQ(s.modified, c.modified) << c.name;
    EXPECT_FALSE(s.forecast_modified) << c.name;
  }
}

// Pairs each harmless rewrite with a real change of the same setting. An inflation of 2 and a
// cleared preset read as the demo's own values, while 3 or another preset is an edit. A missing
// baseline counts as modified, since there is nothing to compare with.
TEST_F(SampleProfileTest, ForecastEditsAreComparedInCanonicalForm) {
  struct Case {
    std::string name;
    std::function<void()> edit;
    bool modified;
  };
  const std::vector<Case> cases{
      {"rules reordered",
       [&] {
         ojson r = rules();
         std::reverse(r.begin(), r.end());
         save_rules(r);
       },
       false},
      {"a rule's keys reordered",
       [&] {
         ojson r = rules();
         ojson first = ojson::object();
         std::vector<std::string> keys;
         for (auto& [k, v] : r[0].items()) keys.push_back(k);
         // The ordered type stores keys as they are inserted, so walking them backwards saves the
         // same rule with its keys reversed.
         for (auto k = keys.rbegin(); k != keys.rend(); ++k) first[*k] = r[0][*k];
         r[0] = first;
         save_rules(r);
       },
       false},
      {"a rule copied",
       [&] {
         ojson r = rules();
         // The copy adds no new content, but repeats count: the comparison ignores order, not the
         // number of equal rules.
         r.push_back(r[0]);
         save_rules(r);
       },
       true},
      {"a rule's value edited",
       [&] {
         ojson r = rules();
         // operator[] adds the key if the rule has none, so this is an edit either way.
         r[r.size() - 1]["value"] = 123456.0;
         save_rules(r);
       },
       true},
      {"inflation 2 saved", [&] { exec("UPDATE forecast_ui_parameters SET inflation_pct = 2 WHERE profile_id = 2"); },
       false},
      {"inflation 3 saved", [&] { exec("UPDATE forecast_ui_parameters SET inflation_pct = 3 WHERE profile_id = 2"); },
       true},
      {"preset cleared",
       [&] { exec("UPDATE forecast_ui_parameters SET preset_scenario = NULL WHERE profile_id = 2"); }, false},
      {"preset changed",
       [&] { exec("UPDATE forecast_ui_parameters SET preset_scenario = 'Custom' WHERE profile_id = 2"); }, true},
      {"selection rewritten with other spacing",
       [&] {
         // Same selection with the keys swapped and extra blanks, so the stored text must be
         // compared as parsed JSON.
         exec("UPDATE forecast_ui_parameters SET scenario_selection_json = "
              "'{ \"outlook\" : \"Base\", \"life_plan\" : \"Continues as-is\" }' WHERE profile_id = 2");
       },
       false},
      {"birthday changed",
       [&] { exec("UPDATE forecast_ui_parameters SET birthdate_ymd = '1970-01-01' WHERE profile_id = 2"); }, false},
      {"option label renamed",
       [&] {
         // An option is known by its value and position; its label may change freely. A
         // dimension's label, in a later case, does count.
         exec("UPDATE scenario_dimension_options SET label = 'Stay put' WHERE value = 'Continues as-is' AND "
              "dimension_id IN (SELECT id FROM scenario_dimensions WHERE profile_id = 2)");
       },
       false},
      {"two options swapped",
       [&] {
         // Swaps positions 1 and 2 and leaves Base at 0, so only the order of the options changes.
         exec("UPDATE scenario_dimension_options SET position = CASE value WHEN 'Worst' THEN 2 WHEN 'Best' THEN 1 "
              "ELSE position END WHERE dimension_id IN (SELECT id FROM scenario_dimensions WHERE profile_id = 2 "
              "AND dim_key = 'outlook')");
       },
       true},
      {"dimension relabelled",
       [&] { exec("UPDATE scenario_dimensions SET label = 'View' WHERE profile_id = 2 AND dim_key = 'outlook'"); },
       true},
      {"a custom forecast row",
       [&] {
         // A plain CREATE TABLE works because the seeded copy has no such table, so the status
         // check must also manage without it in the other cases.
         exec("CREATE TABLE forecast_custom_rows (id INTEGER PRIMARY KEY, profile_id INTEGER, metric TEXT);"
              "INSERT INTO forecast_custom_rows (profile_id, metric) VALUES (2, 'Income')");
       },
       true},
      {"seeded before baselines existed", [&] { exec("DELETE FROM sample_profile_baseline"); }, true},
  };
  for (const Case& c : cases) {
    fresh_copy();
    c.edit();
    SampleProfileStatus s = status();
    EXPECT_EQ(s.forecast_modified, c.modified) << c.name;
    EXPECT_FALSE(s.actuals_modified) << c.name;
  }
}

// The description is matched without regard to case or outer blanks, and the amount with a small
// tolerance: -150.004 passes, -150.01 does not. So new-dinner wins over the older exact match,
// although a later row of the wrong amount and a later one of profile 1 exist.
TEST(SampleTour, TheNewestRowOfTheRightAmountWins) {
  TempDir tmp;
  db::Connection conn(tmp / "t.db");
  conn.exec(
      "CREATE TABLE all_actual_transactions (profile_id INTEGER, hash_id TEXT, date TEXT, description TEXT, "
      "amount REAL);"
      "INSERT INTO all_actual_transactions VALUES "
      "(2, 'old-dinner', '2026-01-01', 'TST* RIVERSIDE BISTRO', -150.0),"
      "(2, 'new-dinner', '2026-02-01', ' tst* riverside bistro ', -150.004),"
      "(2, 'off-dinner', '2026-03-01', 'TST* RIVERSIDE BISTRO', -150.01),"
      "(1, 'other-profile', '2026-04-01', 'TST* RIVERSIDE BISTRO', -150.0),"
      "(2, 'pellam', '2026-01-05', 'VENMO PAYMENT FROM PELLAM ORRIS', 50.0),"
      "(2, 'quendra-wrong', '2026-01-06', 'VENMO PAYMENT FROM QUENDRA VOSK', 49.0)");
  TourTransactions t = tour_transactions(conn, 2);
  EXPECT_EQ(t.dinner_hash_id, "new-dinner");
  // The second payback has the right name but 49.0 as its amount, so it is left out and the list
  // holds one id.
  EXPECT_EQ(t.payback_hash_ids, std::vector<std::string>{"pellam"});

  // A database without any tables gives an empty result, not an exception.
  TempDir empty;
  db::Connection none(empty / "e.db");
  EXPECT_FALSE(tour_transactions(none, 2).dinner_hash_id);
}

// Puts one edit of each kind on the same transaction, plus a split for profile 1 that must
// survive.
TEST_F(SampleProfileTest, ResettingTheActualsRemovesEveryEditAndKeepsTheStatements) {
  // Counted before the edits, so the reset is measured against the shipped data without fixed
  // numbers.
  const auto statements = count(db, "SELECT 1 FROM statement_checking_account_transactions WHERE profile_id = 2");
  const auto rows = count(db, "SELECT 1 FROM all_actual_transactions WHERE profile_id = 2");
  const std::string hash = "(SELECT hash_id FROM all_actual_transactions WHERE profile_id = 2 AND amount < 0 LIMIT 1)";
  exec("INSERT INTO split_transactions (profile_id, hash_id, split_transaction) VALUES (2, " + hash + ", 3);"
       "INSERT INTO transaction_category_overrides (profile_id, hash_id, metric, category_name) VALUES (2, " +
       hash + ", 'Expenses', 'Rent/Mortgage');"
       "INSERT OR REPLACE INTO transfer_transactions (profile_id, hash_id, manual_transfer) VALUES (2, " + hash +
       ", 1);"
       "UPDATE user_cashflow_categories SET name = 'Wages' WHERE profile_id = 2 AND name = 'Salary';"
       "INSERT INTO split_transactions (profile_id, hash_id, split_transaction) VALUES (1, 'keep', 2)");
  // Makes sure the edits are noticed, as otherwise the final check would hold even if the reset
  // did nothing.
  ASSERT_TRUE(status().actuals_modified);

  reset_sample_actuals(db, 2);
  for (std::string_view table : _ACTUALS_OVERRIDE_TABLES)
    EXPECT_EQ(count(db, "SELECT 1 FROM " + std::string(table) + " WHERE profile_id = 2"), 0) << table;
  EXPECT_EQ(count(db, "SELECT 1 FROM split_transactions WHERE profile_id = 1"), 1);
  // Automatic transfer rows go as well, not just the manual mark.
  EXPECT_EQ(count(db, "SELECT 1 FROM transfer_transactions WHERE profile_id = 2"), 0);
  // A missing category is read as Other, so the reset may leave either form but no assigned
  // category.
  EXPECT_EQ(count(db, "SELECT 1 FROM all_actual_transactions WHERE profile_id = 2 AND "
                      "COALESCE(cashflow_category, 'Other') != 'Other'"),
            0);
  EXPECT_EQ(count(db, "SELECT 1 FROM all_actual_transactions WHERE profile_id = 2"), rows);
  EXPECT_EQ(count(db, "SELECT 1 FROM statement_checking_account_transactions WHERE profile_id = 2"), statements);
  // Salary was renamed to Wages above. The count shows that the list was restored without adding
  // to it, and the status below that its content matches again.
  EXPECT_EQ(count(db, "SELECT 1 FROM user_cashflow_categories WHERE profile_id = 2"), 7);
  EXPECT_FALSE(status().actuals_modified);
}

TEST_F(SampleProfileTest, ResettingTheForecastRestoresTheBaseline) {
  // Taken before the first edit, as the reset result is compared with it.
  const ojson baseline_rules = rules();
  // The custom tables get a row for profile 1 too, to show that the reset deletes by profile. The
  // plan end, inflation, preset and all dimension options are changed in the same batch.
  exec("CREATE TABLE forecast_custom_rows (id INTEGER PRIMARY KEY, profile_id INTEGER, metric TEXT);"
       "CREATE TABLE forecast_custom_row_values_by_day (id INTEGER PRIMARY KEY, profile_id INTEGER, day TEXT);"
       "INSERT INTO forecast_custom_rows (profile_id, metric) VALUES (2, 'Income'), (1, 'Income');"
       "INSERT INTO forecast_custom_row_values_by_day (profile_id, day) VALUES (2, '2030-01-01'), (1, '2030-01-01');"
       "UPDATE forecast_ui_parameters SET preset_scenario = 'Custom', plan_end_year = 2200, inflation_pct = 7 "
       "WHERE profile_id = 2;"
       "DELETE FROM scenario_dimension_options;");
  // A grid baseline and a grid the person partly recomputed.
  exec("CREATE TABLE IF NOT EXISTS scenario_analysis (id INTEGER PRIMARY KEY AUTOINCREMENT, profile_id INTEGER NOT "
       "NULL DEFAULT 1, forecast_version TEXT NOT NULL DEFAULT '', scenario_key TEXT NOT NULL DEFAULT '', "
       "preset_scenario TEXT NOT NULL DEFAULT '', metric TEXT NOT NULL DEFAULT 'balance', end_year INTEGER, value "
       "REAL, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, UNIQUE(profile_id, forecast_version, scenario_key, "
       "preset_scenario, metric, end_year));"
       "DELETE FROM scenario_analysis; DELETE FROM sample_scenario_analysis_baseline;"
       "INSERT INTO sample_scenario_analysis_baseline (profile_id, forecast_version, scenario_key, preset_scenario, "
       "metric, end_year, value) VALUES (2, 'v1', '', 'Custom', 'balance', 2030, 10.0),"
       "(2, 'v1', '', 'Custom', 'balance', 2031, 11.0);"
       "INSERT INTO scenario_analysis (profile_id, forecast_version, scenario_key, preset_scenario, end_year, value, "
       "updated_at) VALUES (2, 'v1', '', 'Custom', 2030, 99.0, '2000-01-01 00:00:00'), (2, 'v2', 'x', 'Custom', 2030, "
       "5.0, '2000-01-01 00:00:00'), (1, 'v1', '', 'Custom', 2030, 1.0, '2000-01-01 00:00:00')");
  ojson edited = rules();
  edited[0]["value"] = 999.0;
  save_rules(edited);
  ASSERT_TRUE(status().forecast_modified);

  // False means that no grid has to be computed, because the stored copy could be put back.
  EXPECT_FALSE(reset_sample_forecast(db, 2));
  EXPECT_EQ(_canonical_rules(rules()), _canonical_rules(baseline_rules));
  // Stricter than the line above: the rules must also return in their original order and with
  // their keys in the original order.
  EXPECT_EQ(rules(), baseline_rules);
  EXPECT_EQ(count(db, "SELECT 1 FROM forecast_custom_rows WHERE profile_id = 2"), 0);
  EXPECT_EQ(count(db, "SELECT 1 FROM forecast_custom_rows WHERE profile_id = 1"), 1);
  EXPECT_EQ(count(db, "SELECT 1 FROM forecast_custom_row_values_by_day WHERE profile_id = 1"), 1);
  EXPECT_EQ(count(db, "SELECT 1 FROM forecast_ui_parameters WHERE profile_id = 2 AND preset_scenario = 'Base - Stable'"),
            1);
  // The clock is pinned, so this is the same timestamp that the reset writes.
  const std::string now = clock::utc_sql_timestamp();
  // Of the two old rows, 99.0 for 2030 is replaced by 10.0 and the v2 row is dropped; 2031 comes
  // back with 11.0.
  EXPECT_EQ(count(db, "SELECT 1 FROM scenario_analysis WHERE profile_id = 2"), 2);
  // The rows were dated 2000-01-01, so the new time shows that restored cells count as freshly
  // written.
  EXPECT_EQ(count(db, "SELECT 1 FROM scenario_analysis WHERE profile_id = 2 AND forecast_version = 'v1' AND "
                      "((end_year = 2030 AND value = 10.0) OR (end_year = 2031 AND value = 11.0)) AND updated_at = '" +
                          now + "'"),
            2);
  EXPECT_EQ(count(db, "SELECT 1 FROM scenario_analysis WHERE profile_id = 1"), 1);
  SampleProfileStatus s = status();
  EXPECT_FALSE(s.forecast_modified);
  EXPECT_FALSE(s.modified);
}

// The profile baseline is still there but its grid copy has no rows. Restoring that would wipe the
// grid, so the cells must stay and no new grid is asked for.
TEST_F(SampleProfileTest, ABaselineWithAnEmptyGridCopyLeavesTheGridAlone) {
  exec("DELETE FROM sample_scenario_analysis_baseline;"
       "CREATE TABLE IF NOT EXISTS scenario_analysis (id INTEGER PRIMARY KEY AUTOINCREMENT, profile_id INTEGER, "
       "forecast_version TEXT, scenario_key TEXT, preset_scenario TEXT, metric TEXT, end_year INTEGER, value REAL, "
       "updated_at TIMESTAMP);"
       "INSERT INTO scenario_analysis (profile_id, forecast_version, scenario_key, preset_scenario, metric, "
       "end_year, value) VALUES (2, 'v', '', 'Custom', 'balance', 2030, 42.0)");
  // Compared as a count, since the test depends only on the number not changing.
  const auto before = count(db, "SELECT 1 FROM scenario_analysis WHERE profile_id = 2");
  EXPECT_FALSE(reset_sample_forecast(db, 2));
  EXPECT_EQ(count(db, "SELECT 1 FROM scenario_analysis WHERE profile_id = 2"), before);
  EXPECT_GE(count(db, "SELECT 1 FROM scenario_analysis WHERE profile_id = 2 AND value = 42.0"), 1);
}

// With nothing stored to restore, the demo is built anew and its result recorded as the new
// baseline.
TEST_F(SampleProfileTest, WithoutABaselineTheResetRebuildsTheDemoAndAsksForTheGrid) {
  exec("DELETE FROM sample_profile_baseline; DELETE FROM sample_scenario_analysis_baseline;"
       "UPDATE forecast_ui_parameters SET inflation_pct = 5, preset_scenario = 'Custom' WHERE profile_id = 2;"
       "CREATE TABLE IF NOT EXISTS scenario_analysis (id INTEGER PRIMARY KEY AUTOINCREMENT, profile_id INTEGER, "
       "forecast_version TEXT, scenario_key TEXT, preset_scenario TEXT, metric TEXT, end_year INTEGER, value REAL, "
       "updated_at TIMESTAMP);"
       "INSERT INTO scenario_analysis (profile_id, end_year, value) VALUES (2, 2030, 1.0), (1, 2030, 1.0)");
  // Replaces every demo rule with a single one, so the rebuild can't lean on rules still in the
  // file.
  save_rules(ojson::array({ojson{{"id", "mine"}, {"mode", "fixed"}}}));
  ASSERT_TRUE(status().forecast_modified);

  // True tells the caller that the grid has to be computed again; the profile's old cells are
  // already deleted by then.
  EXPECT_TRUE(reset_sample_forecast(db, 2));
  EXPECT_EQ(count(db, "SELECT 1 FROM scenario_analysis WHERE profile_id = 2"), 0);
  EXPECT_EQ(count(db, "SELECT 1 FROM scenario_analysis WHERE profile_id = 1"), 1);
  EXPECT_EQ(count(db, "SELECT 1 FROM sample_profile_baseline WHERE profile_id = 2"), 1);
  // Inflation goes back to unset, not to a number, and the birthday is the one worked out for the
  // Sample.
  EXPECT_EQ(count(db, "SELECT 1 FROM forecast_ui_parameters WHERE profile_id = 2 AND inflation_pct IS NULL AND "
                      "preset_scenario = 'Base - Stable' AND birthdate_ymd = '" + _sample_birthdate_ymd() + "'"),
            1);
  // Both sides use the pinned year, and the canonical form leaves the order of rules and keys out
  // of the comparison.
  EXPECT_EQ(_canonical_rules(rules()), _canonical_rules(_pristine_rules(clock::current_year())));
  EXPECT_FALSE(status().forecast_modified);
}

}  // namespace
}  // namespace corvane::sample
