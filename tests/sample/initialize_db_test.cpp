// The database initialiser: default and Sample profiles, the Sample import,
// birthday and setup flag, rule partitions, default rows, the freshness of
// the sample files, the bank-link mock rows and the command line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "common/clock.h"
#include "common/sqlite.h"
#include "common/yaml_plain.h"
#include "forecast/forecast_parameters.h"
#include "ledger/app_paths.h"
#include "ledger/database_manager.h"
#include "ledger/ledger_schema.h"
#include "sample/generate_sample_data.h"
#include "sample/initialize_db.h"
#include "sample/sample_demo.h"
#include "profile_snapshot.h"
#include "sample_test_support.h"
#include "support/test_support.h"

namespace corvane::sample {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using corvane::testing::ClockGuard;
using corvane::testing::profile_snapshot;
using corvane::testing::ProfileSnapshot;
using corvane::testing::read_text;
using corvane::testing::TempDir;
using corvane::testing::damage_file;
using corvane::testing::write_filled_database;
using corvane::testing::write_text;
using test::count;

// Data lines of a shipped sample file.
std::int64_t shipped_rows(std::string_view name) {
  // Counting starts at -1 so that the header line cancels out: a header, three rows and a blank
  // last line give -1 + 4 = 3. A name that cannot be opened yields -1, which no row count in the
  // database can equal. getline leaves the CR of a CRLF ending in place, so a blank line may
  // arrive as a lone "\r" and must not count.
  std::ifstream in(sample_data_dir() / name);
  std::string line;
  std::int64_t n = -1;  // the header
  while (std::getline(in, line))
    if (!line.empty() && line != "\r") ++n;
  return n;
}

// The table name is joined into the SQL because an identifier cannot be bound as a parameter, so
// callers pass constant names.
std::int64_t profile_rows(const fs::path& db, const std::string& table, std::int64_t profile) {
  return count(db, "SELECT 1 FROM " + table + " WHERE profile_id = " + std::to_string(profile));
}

// A live rule file's partitions: label -> number of rules.
std::map<std::string, std::size_t> partitions(const fs::path& live) {
  // The document is not const, so operator[] adds a null for a key that is absent. A file without
  // "profiles" therefore gives an empty map, and a label without "live_parameters" counts as 0
  // rules instead of throwing.
  std::map<std::string, std::size_t> out;
  nlohmann::ordered_json doc = yaml_plain::load_file(live);
  for (auto it = doc["profiles"].begin(); it != doc["profiles"].end(); ++it)
    out[it.key()] = it.value()["live_parameters"].size();
  return out;
}

// Members are built in the order declared and destroyed in reverse: db is derived from tmp and
// must stay below it, and the folder is removed before the clock and the forecast paths are put
// back.
class InitializerTest : public ::testing::Test {
 protected:
  // Points the process-wide forecast paths at this test's own database. A test that switches to
  // another file and compares its forecast state has to call this again, as the re-import test
  // below does.
  void SetUp() override { forecast::configure_forecast_paths(db); }

  test::ForecastPathsGuard paths;
  // The day is pinned because the Sample's birthday and the age of the sample files are both
  // worked out from today. With the real date, results would drift as the shipped files grow
  // older.
  ClockGuard clock{test::shipped_sample_day()};
  TempDir tmp;
  fs::path db = tmp / "budget.db";
};

// Checks one run in detail, then spoils a single value and runs again. Everything must stay as it
// was except the spoilt birthday, which each run computes anew.
TEST_F(InitializerTest, ANewFileGetsPersonalAndAFullSampleAndASecondRunAddsNothing) {
  // The return value is the id of the Sample profile, not a number of profiles. In a new file
  // Personal takes 1, so the Sample gets 2.
  EXPECT_EQ(ensure_sample_profile(db, false), 2);

  EXPECT_EQ(count(db, "SELECT 1 FROM profiles WHERE id = 1 AND name = 'Personal'"), 1);
  EXPECT_EQ(count(db, "SELECT 1 FROM profiles WHERE id = 2 AND name = 'Sample'"), 1);
  EXPECT_EQ(profile_rows(db, "statement_checking_account_transactions", 2), shipped_rows(CHECKING_FILE));
  // Both card files go into one table, so the expected count is the sum of their data lines. A
  // file dropped, or a row lost to duplicate detection, would show here.
  EXPECT_EQ(profile_rows(db, "statement_credit_card_transactions", 2),
            shipped_rows(CHASE_CARD_FILE) + shipped_rows(AMEX_CARD_FILE));
  EXPECT_EQ(profile_rows(db, "statement_investment_account_transactions", 2), shipped_rows(INVEST_TXN_FILE));
  EXPECT_EQ(profile_rows(db, "investment_account_balance_statement", 2), shipped_rows(INVEST_BALANCE_FILE));
  // The sample rows must belong to profile 2 alone; the user's own profile starts without any
  // transaction.
  EXPECT_EQ(profile_rows(db, "all_actual_transactions", 1), 0);
  // American Express purchases come in positive and are stored negative.
  EXPECT_GT(count(db, "SELECT 1 FROM credit_card_transactions WHERE profile_id = 2 AND "
                      "institution_name = 'American_Express' AND amount < 0"),
            count(db, "SELECT 1 FROM credit_card_transactions WHERE profile_id = 2 AND "
                      "institution_name = 'American_Express' AND amount > 0"));
  EXPECT_EQ(count(db, "SELECT 1 FROM user_preferences WHERE profile_id = 2 AND setup_complete = 1"), 1);
  // The expected birthday comes from the function the initialiser uses, so this shows that the
  // value was stored. Whether the date itself is right is tested in SampleBirthday.
  EXPECT_EQ(count(db, "SELECT 1 FROM forecast_ui_parameters WHERE profile_id = 2 AND birthdate_ymd = '" +
                          _sample_birthdate_ymd() + "'"),
            1);
  const fs::path live = app_paths::live_forecast_path(db);
  auto first = partitions(live);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_GT(first.at("Personal"), 0u);
  // In a new file both partitions hold the same number of rules, so the Sample gets nothing beyond
  // what Personal gets when no demo scenarios are asked for.
  EXPECT_EQ(first.at("Sample"), first.at("Personal"));

  // sqlite_master lists tables, indexes, views and triggers, so an equal count after the second
  // run shows that no schema object was added by it.
  const std::string tables_before = std::to_string(count(db, "SELECT 1 FROM sqlite_master"));
  const auto rows_before = count(db, "SELECT 1 FROM all_actual_transactions");
  // A wrong birthday is planted because an unchanged one would prove nothing: the second run has
  // to write the correct date over it.
  db::Connection(db).execute("UPDATE forecast_ui_parameters SET birthdate_ymd = '1900-01-01' WHERE profile_id = 2");

  EXPECT_EQ(ensure_sample_profile(db, false), 2);
  EXPECT_EQ(count(db, "SELECT 1 FROM profiles"), 2);
  EXPECT_EQ(count(db, "SELECT 1 FROM all_actual_transactions"), rows_before);
  EXPECT_EQ(std::to_string(count(db, "SELECT 1 FROM sqlite_master")), tables_before);
  EXPECT_EQ(partitions(live), first);
  EXPECT_EQ(count(db, "SELECT 1 FROM forecast_ui_parameters WHERE profile_id = 2 AND birthdate_ymd = '" +
                          _sample_birthdate_ymd() + "'"),
            1);
}

// Each case builds a small older file by hand, runs the initialiser and checks which id the Sample
// ends up with and whether the old statement rows were kept, imported around or taken over.
TEST_F(InitializerTest, TheSampleIsFoundWithoutLetterCaseOrTakesAnIdNeverGivenBefore) {
  struct Case {
    std::vector<std::pair<int, std::string>> existing;
    std::optional<std::int64_t> old_rows_of;  // statement rows already there for this id
    std::int64_t expected;
  };
  // The new id lies above both the highest profile id and the highest id that still owns rows. In
  // the second case these are 4 and 9, so the Sample gets 10. In the third only profile 3 exists,
  // so it gets 4, while Personal still takes the free id 1.
  const std::vector<Case> cases{
      // The Sample's own rows: nothing is imported, however old.
      {{{1, "Personal"}, {7, "sAmPlE"}}, 7, 7},
      // Rows a deleted profile 9 left behind are never inherited.
      {{{1, "Personal"}, {2, "A"}, {3, "B"}, {4, "C"}}, 9, 10},
      {{{3, "Only"}}, std::nullopt, 4},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path file = dir / "p.db";
    {
      // Only the profiles table is created here, and the block closes this connection before the
      // ledger manager opens the same file.
      db::Connection conn(file);
      conn.exec("CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, created_at TIMESTAMP)");
      for (const auto& [id, name] : c.existing) conn.execute("INSERT INTO profiles (id, name) VALUES (?, ?)", id, name);
    }
    if (c.old_rows_of) {
      // Opening the manager has to create the ledger tables, since the file holds nothing but
      // profiles at this point and the insert below needs the statement table.
      ledger::DatabaseManager m(file, {}, Value(*c.old_rows_of));
      m.conn().execute(
          "INSERT INTO statement_checking_account_transactions (profile_id, date, amount, description, hash_id) "
          "VALUES (?, '2001-01-01', 1.0, 'OLD', 'h-old')",
          *c.old_rows_of);
      // The Sample's own rows are the complete import of an older release
      // (its balance statements, the last file, are there).
      if (*c.old_rows_of == c.expected)
        m.conn().execute(
            "INSERT INTO investment_account_balance_statement (profile_id, date, amount, hash_id) "
            "VALUES (?, '2001-01-01', 5.0, 'b-old')",
            c.expected);
    }
    EXPECT_EQ(ensure_sample_profile(file, false), c.expected);
    EXPECT_EQ(count(file, "SELECT 1 FROM profiles WHERE name = 'Sample' COLLATE NOCASE"), 1);
    EXPECT_EQ(count(file, "SELECT 1 FROM profiles WHERE id = 1 AND name = 'Personal'"), 1);
    // Comparing an empty optional with a number is false, so the third case, which has no old
    // rows, goes to the import branch. Only the first case, 7 against 7, takes this one.
    if (c.old_rows_of == c.expected) {
      // One row is the planted 'OLD' one: the existing Sample was taken as complete and nothing
      // was imported on top of it.
      EXPECT_EQ(profile_rows(file, "statement_checking_account_transactions", c.expected), 1);
    } else {
      EXPECT_GT(profile_rows(file, "statement_checking_account_transactions", c.expected), 1);
      // The leftover row must not have been moved to the new id, where it would pass for sample
      // data.
      EXPECT_EQ(count(file, "SELECT 1 FROM statement_checking_account_transactions WHERE hash_id = 'h-old' AND "
                            "profile_id = " + std::to_string(c.expected)),
                0);
    }
    // Exactly one completion mark exists afterwards, also for the Sample that was found complete
    // without having one.
    EXPECT_EQ(profile_rows(file, std::string(SAMPLE_BOOTSTRAP_TABLE), c.expected), 1);
  }
}

// A clean import serves as the yardstick. An interrupted one is then built by hand in a second
// file, repaired by the initialiser and compared with it as a whole.
TEST_F(InitializerTest, ACutShortImportOfAnOlderRunIsImportedAgainAndOtherProfilesKeepTheirRows) {
  ASSERT_EQ(ensure_sample_profile(db, false), 2);
  // Both files are filled under the same pinned day, so values that depend on the date cannot make
  // the two snapshots differ.
  const ProfileSnapshot clean = profile_snapshot(db, 2);

  // An older release committed file by file: its Sample stopped after the
  // checking file, without a completion mark. Another profile has rows of
  // its own.
  const fs::path old = tmp / "old.db";
  {
    db::Connection conn(old);
    conn.exec(ledger::schema::PROFILES_DDL);
    conn.exec("INSERT INTO profiles (id, name) VALUES (1, 'Personal'), (2, 'Sample'), (3, 'Other')");
  }
  {
    // The managers write the checking file alone, once for the Sample and once for profile 3. They
    // go out of scope before the snapshot and the state checks open the file.
    ledger::DatabaseInsertManager sample(old, {}, Value(2));
    sample.import_statement(ledger::AccountType::CheckingAccount, "Chase", sample_data_dir() / CHECKING_FILE);
    ledger::DatabaseInsertManager other(old, {}, Value(3));
    other.import_statement(ledger::AccountType::CheckingAccount, "Chase", sample_data_dir() / CHECKING_FILE);
  }
  const ProfileSnapshot other_before = profile_snapshot(old, 3);
  {
    db::Connection conn(old);
    // Statement rows without a completion mark or balance statements read as Partial. Profile 3
    // has the same rows and gets the same answer, so the state says nothing about whose profile it
    // is. The initialiser itself must limit the repeated import to the Sample.
    EXPECT_EQ(_sample_bootstrap_state(conn, 2), SampleBootstrapState::Partial);
    EXPECT_EQ(_sample_bootstrap_state(conn, 3), SampleBootstrapState::Partial);
    // Profile 4 owns no rows at all, which is a state of its own and not a cut-short import.
    EXPECT_EQ(_sample_bootstrap_state(conn, 4), SampleBootstrapState::Empty);
  }

  // SetUp pointed the forecast paths at db, so they are moved to the old file before it is
  // initialised.
  forecast::configure_forecast_paths(old);
  EXPECT_EQ(ensure_sample_profile(old, false), 2);
  // Comparing the whole snapshot catches both ways to go wrong: checking rows left from the first
  // attempt and imported twice, or later files still missing.
  EXPECT_EQ(profile_snapshot(old, 2), clean);
  EXPECT_EQ(profile_snapshot(old, 3), other_before);
  {
    db::Connection conn(old);
    EXPECT_EQ(_sample_bootstrap_state(conn, 2), SampleBootstrapState::Complete);
  }
  // Complete now: a further run imports nothing.
  EXPECT_EQ(ensure_sample_profile(old, false), 2);
  EXPECT_EQ(profile_snapshot(old, 2), clean);
}

TEST(SampleBirthday, TheSamplePersonIsAlwaysTwentyFive) {
  // The birthday is 15 June in each case, and the year is the latest one that makes the person 25
  // already. On 14 June 2026 someone born in 2001 is still 24, so the year is 2000. One day later
  // 2001 fits, and it still does on 1 January 2027.
  const std::vector<std::pair<year_month_day, std::string>> cases{
      {2026y / June / 14, "2000-06-15"},
      {2026y / June / 15, "2001-06-15"},
      {2026y / December / 14, "2001-06-15"},
      {2027y / January / 1, "2001-06-15"},
  };
  for (const auto& [today, expected] : cases) {
    ClockGuard clock(today);
    EXPECT_EQ(_sample_birthdate_ymd(), expected) << clock::format_date(today);
  }
}

TEST(SampleBirthday, OnlyTheProfilesBirthdayAndTimeChange) {
  ClockGuard clock(2026y / June / 15);
  TempDir tmp;
  const fs::path db = tmp / "b.db";
  {
    // The block closes the connection before _set_sample_birthdate opens the file by its path.
    db::Connection conn(db);
    ensure_forecast_ui_parameters_schema(conn);
    conn.exec("INSERT INTO forecast_ui_parameters (profile_id, birthdate_ymd, plan_end_year, inflation_pct) VALUES "
              "(2, '1990-01-01', 2080, 3.5), (3, '1980-01-01', 2070, 1.0)");
  }
  // Profile 2 has a row, so only its birthday may change. Profile 9 has none, so a row must be
  // inserted for it; a plain UPDATE would do nothing there.
  _set_sample_birthdate(db, 2);
  _set_sample_birthdate(db, 9);
  // The values 2080 and 3.5 differ from each other and from profile 3's, so a row that was
  // replaced by defaults or mixed up with the other would be noticed.
  EXPECT_EQ(count(db, "SELECT 1 FROM forecast_ui_parameters WHERE profile_id = 2 AND birthdate_ymd = '2001-06-15' "
                      "AND plan_end_year = 2080 AND inflation_pct = 3.5"),
            1);
  EXPECT_EQ(count(db, "SELECT 1 FROM forecast_ui_parameters WHERE profile_id = 3 AND birthdate_ymd = '1980-01-01'"), 1);
  EXPECT_EQ(count(db, "SELECT 1 FROM forecast_ui_parameters WHERE profile_id = 9 AND birthdate_ymd = '2001-06-15'"), 1);
}

// A checking file whose newest posting date is `newest`, out of order.
void write_checking(const fs::path& folder, year_month_day newest) {
  // The newest date stands in the middle row with blanks around it, and the last row holds the
  // impossible 13/40/2026. A reader that takes the first or last row, does not trim, or lets a bad
  // date stop it gets the wrong answer.
  fs::create_directories(folder);
  // Writes month and day without leading zeros, so 4 March 2026 becomes 3/4/2026.
  auto mdy = [](year_month_day d) {
    return std::to_string(static_cast<unsigned>(d.month())) + "/" + std::to_string(static_cast<unsigned>(d.day())) +
           "/" + std::to_string(static_cast<int>(d.year()));
  };
  // Days can be subtracted only after the change to sys_days, which also crosses month ends
  // correctly: 5 March 2026 less 10 days is 23 February.
  const year_month_day older{sys_days(newest) - days{10}};
  write_text(folder / CHECKING_FILE, "Details,Posting Date,Description,Amount\r\nDEBIT," + mdy(older) +
                                         ",X,-1.00\r\nCREDIT, " + mdy(newest) + " ,Y,2.00\r\nDEBIT,13/40/2026,Z,1\r\n");
}

TEST(SampleFreshness, FortyFiveDaysIsFreshFortySixIsStale) {
  // From 15 December 2026, 45 days back is 31 October and 46 days back is 30 October, so the limit
  // is tested across two month ends.
  ClockGuard clock(2026y / December / 15);
  TempDir tmp;
  const year_month_day today = clock::today();
  write_checking(tmp / "45", year_month_day{sys_days(today) - days{45}});
  write_checking(tmp / "46", year_month_day{sys_days(today) - days{46}});
  // A folder without the checking file and a file without a readable date both count as stale,
  // since neither gives a date to measure the age from.
  fs::create_directories(tmp / "empty");
  fs::create_directories(tmp / "undated");
  write_text(tmp / "undated" / CHECKING_FILE, "Details,Posting Date\r\nDEBIT,soon\r\n");

  EXPECT_FALSE(_sample_data_is_stale(tmp / "45"));
  EXPECT_TRUE(_sample_data_is_stale(tmp / "46"));
  EXPECT_TRUE(_sample_data_is_stale(tmp / "empty"));
  EXPECT_TRUE(_sample_data_is_stale(tmp / "undated"));

  // A packaged build only warns; a source-tree run regenerates.
  const std::string before = read_text(tmp / "46" / CHECKING_FILE);
  ::testing::internal::CaptureStdout();
  // The second argument says that the build is packaged. The stale file is left byte for byte as
  // it was, because installed resources may be read-only.
  _ensure_sample_data_files(tmp / "46", true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "  WARNING: bundled sample data is missing or stale; installed resources are read-only and will not be "
            "regenerated.\n");
  EXPECT_EQ(read_text(tmp / "46" / CHECKING_FILE), before);

  ::testing::internal::CaptureStdout();
  // The fresh folder goes first and must cause neither output nor writing, even though this
  // argument allows files to be generated.
  _ensure_sample_data_files(tmp / "45", false);
  _ensure_sample_data_files(tmp / "46", false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The generator dates its newest checking row on the pinned day, so the regenerated folder would
  // now count as fresh.
  EXPECT_EQ(_newest_sample_date(tmp / "46" / CHECKING_FILE), today);
  for (std::string_view name : SAMPLE_FILES) EXPECT_TRUE(fs::exists(tmp / "46" / name)) << name;
  // The "45" folder never had a card file and still has none: the age of the checking file alone
  // decides, and the absence of the others does not start the generator.
  EXPECT_FALSE(fs::exists(tmp / "45" / CHASE_CARD_FILE));
}

TEST(SampleFreshness, AGeneratorFailureWarnsAndLeavesTheFiles) {
  TempDir tmp;
  // A regular file in the folder's place makes generation fail without relying on permissions,
  // which a privileged user might bypass.
  write_text(tmp / "blocker", "a file where the folder should be");
  ::testing::internal::CaptureStdout();
  _ensure_sample_data_files(tmp / "blocker", false);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // rfind with start position 0 tests for a prefix. The reason in the parentheses depends on the
  // system, so only the fixed text around it is compared.
  EXPECT_EQ(out.rfind("  WARNING: could not auto-generate sample data (", 0), 0u) << out;
  EXPECT_NE(out.find("); run 'generate_sample_data --out "), std::string::npos) << out;
  EXPECT_NE(out.find("' manually.\n"), std::string::npos) << out;
}

TEST(SampleFreshness, NewestDateReadsThePostingDateColumnElseTheSecond) {
  TempDir tmp;
  struct Case {
    std::string text;
    std::optional<year_month_day> expected;
  };
  // The first case needs real date order: 3/4/2026 beats 12/31/2025, though as text "3" sorts
  // after "12" only by chance. In the second no column is called Posting Date, so the second
  // column counts and the later 9/9/2030 in the third is ignored. The fourth refuses 30 February,
  // a year-first date and a two-digit year. The last holds bytes that are not UTF-8 and must give
  // no date rather than an exception.
  const std::vector<Case> cases{
      {"A,Posting Date\n1,01/02/2026\n2,3/4/2026\n3,12/31/2025\n", 2026y / March / 4},
      {"Date,When,Other\nx,5/6/2024,9/9/2030\n", 2024y / May / 6},
      {"", std::nullopt},
      {"Posting Date\n02/30/2026\n2026-01-01\n1/1/26\n", std::nullopt},
      {"Posting Date,B\n\xff\xfe,1\n", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path p = tmp / ("c" + std::to_string(i) + ".csv");
    write_text(p, cases[i].text);
    EXPECT_EQ(_newest_sample_date(p), cases[i].expected) << cases[i].text;
  }
  // A missing file gives no date instead of an exception, which is what lets the stale check treat
  // an empty folder as out of date.
  EXPECT_EQ(_newest_sample_date(tmp / "missing.csv"), std::nullopt);
}

TEST_F(InitializerTest, AFailingFileIsSkippedWithAWarningAndTheNextOneImported) {
  ledger::DatabaseInsertManager m(db, {}, Value(1));
  const fs::path missing = tmp / "missing.csv";
  ::testing::internal::CaptureStdout();
  // The missing file stands before the good one, so the rows counted below show that the loop went
  // on after the failure. The card file exists and fails only because of its unknown institution.
  _load_files(m, {{"Chase", missing}, {"Chase", sample_data_dir() / CHECKING_FILE}},
              {{"No_Such_Bank", sample_data_dir() / CHASE_CARD_FILE}}, {}, {});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("  WARNING: skipped " + missing.string() + " ("), std::string::npos) << out;
  EXPECT_NE(out.find("No_Such_Bank"), std::string::npos) << out;
  m.close();
  EXPECT_EQ(profile_rows(db, "statement_checking_account_transactions", 1), shipped_rows(CHECKING_FILE));
  EXPECT_EQ(profile_rows(db, "statement_credit_card_transactions", 1), 0);
}

// After each file, one line naming the lines that were no transaction
// (their date or amount cannot be read), which are not stored, and one per
// column whose cells could not be read and were stored empty.
TEST_F(InitializerTest, LinesLeftOutAndCellsStoredEmptyAreReported) {
  ledger::DatabaseInsertManager m(db, {}, Value(1));
  // skipped_file_count takes no manager and keeps counting across the tests of one process, so
  // only the difference from this starting value means anything.
  const std::size_t skipped_before = skipped_file_count();
  const fs::path checking = tmp / "checking.csv";
  write_text(checking,
             "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n"
             "DEBIT,01/05/2024,Coffee,-3.50,DEBIT_CARD,100.00,\n"
             "DEBIT,02/30/2024,Bad date,-4.00,DEBIT_CARD,96.00,\n"        // line 3: no such day
             "CREDIT,01/07/2024,Payroll,\"1,234.56\",ACH_CREDIT,\"1,330.56\",\n"  // line 4: thousands separators
             "DEBIT,01/08/2024,Huge,1e400,ACH_DEBIT,,\n"                  // line 5: too large; no balance
             "DEBIT,01/09/2024,Lunch,(12.00),ACH_DEBIT,n/a,\n"           // line 6: parentheses; no balance to read
             "DEBIT,01/09/0001,Typo,-1.00,ACH_DEBIT,1317.56,\n");        // line 7: a year no statement holds
  ::testing::internal::CaptureStdout();
  _load_files(m, {{"Chase", checking}}, {}, {}, {});
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string file = checking.string();
  // The upper year follows the pinned clock, so the expected text is built from it and not written
  // out.
  const std::string next_year = std::to_string(::corvane::clock::current_year() + 1);
  EXPECT_EQ(out, "  WARNING: " + file + ": 3 lines were not stored (line 3: Posting Date '02/30/2024' is not a date; "
                 "line 5: Amount '1e400' is not an amount; line 7: Posting Date '01/09/0001' lies outside the years "
                 "1900 to " + next_year + ")\n"
                 "  WARNING: " + file + ": column 'Balance': 1 cell could not be read and was stored empty "
                 "(line 6: 'n/a')\n");
  // Leaving out single lines does not make the file a skipped one. The counter rises only when a
  // file is refused as a whole, as the NUL case below shows.
  EXPECT_EQ(skipped_file_count(), skipped_before);
  db::Connection c(db);
  // quote() returns each value as an SQL literal, so text, numbers and NULL stay distinguishable:
  // an empty balance reads NULL, and an amount stored as text would show quotes.
  auto st = c.prepare("SELECT quote(date), quote(amount), quote(balance) FROM statement_checking_account_transactions "
                      "WHERE profile_id = 1 ORDER BY id");
  std::vector<std::string> rows;
  while (st.step()) rows.push_back(st.col_text(0) + "|" + st.col_text(1) + "|" + st.col_text(2));
  // Six data lines less the three left out make three rows. Parentheses mean a negative amount, so
  // (12.00) is stored as -12.0, and the separators vanish from 1,234.56.
  EXPECT_EQ(rows, (std::vector<std::string>{"'2024-01-05'|-3.5|100.0", "'2024-01-07'|1234.56|1330.56",
                                            "'2024-01-09'|-12.0|NULL"}));

  // A NUL byte inside a cell refuses the file with its line; nothing of it is stored.
  const fs::path nul = tmp / "nul.csv";
  // The NUL is added as a one-character std::string because a plain literal would end at it, and
  // the rest of the cell would be lost before the file was written.
  const std::string nul_text = "Details,Posting Date,Description,Amount,Balance\nDEBIT,01/05/2024,Fine,-1.00,1.00\n"
                               "DEBIT,01/06/2024,Cut" + std::string(1, '\0') + "here,-2.00,1.00\n";
  write_text(nul, nul_text);
  ::testing::internal::CaptureStdout();
  _load_files(m, {{"Chase", nul}}, {}, {}, {});
  const std::string refused = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(refused.find("  WARNING: skipped " + nul.string() + " (Could not read statement file " + nul.string() +
                         ": line 3: the text holds a NUL byte)"),
            std::string::npos)
      << refused;
  EXPECT_EQ(skipped_file_count(), skipped_before + 1);
  EXPECT_EQ(count(db, "SELECT 1 FROM statement_checking_account_transactions WHERE description = 'Fine'"), 0);
}

TEST_F(InitializerTest, DefaultRowsOfProfileOneAreWrittenOnceAndNeverChanged) {
  seed_forecast_balance_rules_engine_defaults(db);
  seed_forecast_ui_parameters_defaults(db);
  {
    db::Connection conn(db);
    // The stored payload must match the schema's constant exactly; parsing it afterwards shows
    // that this text is also usable JSON with the three default items.
    EXPECT_EQ(conn.scalar("SELECT payload_json FROM forecast_balance_rules_engine WHERE profile_id = 1")->as_text(),
              std::string(ledger::schema::DEFAULT_BALANCE_RULES_PAYLOAD));
    auto items = nlohmann::json::parse(
        conn.scalar("SELECT payload_json FROM forecast_balance_rules_engine WHERE profile_id = 1")->as_text())["items"];
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]["id"], "r_checking");
    EXPECT_EQ(items[0]["percent"], "25");
    EXPECT_EQ(count(db, "SELECT 1 FROM forecast_ui_parameters WHERE profile_id = 1 AND birthdate_ymd IS NULL AND "
                        "plan_end_year IS NULL AND retirement_year IS NULL AND inflation_pct = 2.0 AND "
                        "inflation_adjusted = 0"),
              1);
    // Both rows are changed as a user might change them. An empty rule list is included because it
    // is a valid choice and must not be taken for a missing default.
    conn.exec("UPDATE forecast_balance_rules_engine SET payload_json = '{\"items\": []}';"
              "UPDATE forecast_ui_parameters SET inflation_pct = 4.0");
  }
  // The second call finds the rows present and has to leave them alone; an insert that replaces
  // would bring back the 25 percent rule and 2.0 inflation.
  seed_forecast_balance_rules_engine_defaults(db);
  seed_forecast_ui_parameters_defaults(db);
  EXPECT_EQ(count(db, "SELECT 1 FROM forecast_balance_rules_engine WHERE payload_json = '{\"items\": []}'"), 1);
  EXPECT_EQ(count(db, "SELECT 1 FROM forecast_ui_parameters WHERE inflation_pct = 4.0"), 1);
}

TEST_F(InitializerTest, ALegacyRuleListIsSplitAndDemoRulesStayWithTheSample) {
  {
    db::Connection conn(db);
    // ' Other ' is stored with blanks around it, while its partition is looked up below as
    // "Other", so labels are trimmed names.
    conn.exec("CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, created_at TIMESTAMP);"
              "INSERT INTO profiles (id, name) VALUES (1, 'Personal'), (2, 'Sample'), (3, ' Other ')");
  }
  const fs::path live = app_paths::live_forecast_path(db);
  // This is the flat form, with one rule list at the top level and no profiles. Only the demo rule
  // carries a source_origin, and that mark decides where it may go.
  write_text(live,
             "version: 1\nlive_parameters:\n"
             "- id: own_rule\n  mode: fixed\n  target: {metric: Income}\n"
             "- id: demo_rule\n  source_origin: sample_demo\n  mode: fixed\n  target: {metric: Expenses}\n");
  // The Sample's id is passed in, so the demo rule goes to profile 2's partition while own_rule is
  // copied to all three.
  bootstrap_live_forecast_parameters(db, 2);

  nlohmann::ordered_json doc = yaml_plain::load_file(live);
  // Either the old key is gone or its list is empty. The contains test comes first because
  // operator[] would otherwise add the key to the document being checked.
  EXPECT_FALSE(doc.contains("live_parameters") && !doc["live_parameters"].empty());
  // Indexing an unknown label would silently add it and return an empty set, so the loop below
  // asserts that the label exists before it calls this.
  auto ids = [&](const std::string& label) {
    std::set<std::string> out;
    for (const auto& r : doc["profiles"][label]["live_parameters"]) out.insert(r["id"].get<std::string>());
    return out;
  };
  for (const std::string label : {"Personal", "Sample", "Other"}) {
    ASSERT_TRUE(doc["profiles"].contains(label)) << label;
    EXPECT_TRUE(ids(label).count("own_rule")) << label;
    EXPECT_EQ(ids(label).count("demo_rule"), label == "Sample" ? 1u : 0u) << label;
  }
  // Seed rules are added to every partition.
  const auto seed = forecast::load_seed_parameters(app_paths::seed_forecast_path());
  // "Other" starts with own_rule alone, so finding each seed id there shows that splitting the old
  // list does not keep the seeds out.
  for (const auto& r : seed["seed_parameters"]) EXPECT_TRUE(ids("Other").count(r["id"].get<std::string>()));
}

TEST_F(InitializerTest, PlaidTablesStayEmptyUntilTheMockRowsAreStoredOnce) {
  // With false the tables are created but get no mock rows; the counts below would fail outright
  // if a table did not exist.
  initialize_plaid_tables(db, false);
  EXPECT_EQ(count(db, "SELECT 1 FROM plaid_checking_account_transactions"), 0);
  EXPECT_EQ(count(db, "SELECT 1 FROM plaid_credit_card_transactions"), 0);
  EXPECT_EQ(count(db, "SELECT 1 FROM plaid_connections"), 0);
  EXPECT_EQ(count(db, "SELECT 1 FROM forecast_balance_rules_engine WHERE profile_id = 1"), 1);

  // Into a file that lacks the tables, twice.
  const fs::path bare = tmp / "bare.db";
  // The first call has to create the tables itself, and the second must recognise its own rows, or
  // the row counts below would double.
  populate_plaid_sample_data(bare);
  populate_plaid_sample_data(bare);
  db::Connection conn(bare, db::OpenMode::ReadOnly);
  Table checking = conn.query(
      "SELECT date, description, amount, credit_debit, balance, category, institution_name, profile_id "
      "FROM plaid_checking_account_transactions ORDER BY date");
  ASSERT_EQ(checking.row_count(), 4u);
  const std::vector<std::tuple<std::string, std::string, double, std::string, double, std::string>> want{
      {"2024-01-15", "Starbucks", -5.50, "debit", 1000.00, "Food and Drink"},
      {"2024-01-16", "Grocery Store", -45.20, "debit", 1000.00, "Food and Drink"},
      {"2024-01-17", "Gas Station", -35.00, "debit", 2500.50, "Gas Stations"},
      {"2024-01-18", "Salary Deposit", 2000.00, "credit", 1000.00, "Transfer"},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& row = checking.row(i);
    EXPECT_EQ(row[0].as_text(), std::get<0>(want[i]));
    EXPECT_EQ(row[1].as_text(), std::get<1>(want[i]));
    // Amounts are doubles and are compared within 1e-9, since a value such as -45.20 has no exact
    // binary form.
    EXPECT_NEAR(*row[2].number(), std::get<2>(want[i]), 1e-9);
    EXPECT_EQ(row[3].as_text(), std::get<3>(want[i]));
    EXPECT_NEAR(*row[4].number(), std::get<4>(want[i]), 1e-9);
    EXPECT_EQ(row[5].as_text(), std::get<5>(want[i]));
    EXPECT_EQ(row[6].as_text(), "Plaid_Sandbox");
    EXPECT_EQ(row[7].as_int(), 1);
  }
  Table card = conn.query("SELECT description, amount, category FROM plaid_credit_card_transactions ORDER BY date");
  ASSERT_EQ(card.row_count(), 2u);
  EXPECT_EQ(card.row(0)[0].as_text(), "Amazon Purchase");
  EXPECT_NEAR(*card.row(0)[1].number(), -89.99, 1e-9);
  EXPECT_EQ(card.row(0)[2].as_text(), "Shops");
  EXPECT_NEAR(*card.row(1)[1].number(), -32.50, 1e-9);
  EXPECT_EQ(card.row(1)[2].as_text(), "Food and Drink");
  // Combined with the ledger like fetched rows.
  EXPECT_EQ(count(bare, "SELECT 1 FROM checking_account_transactions WHERE institution_name = 'Plaid_Sandbox'"), 4);
}

TEST_F(InitializerTest, TheWholeInitialisationSeedsProfileOneAndTheBankLinkTables) {
  // Mock bank rows belong to profile 1, yet its statement table stays empty: no statement file is
  // imported for the user's own profile in this mode.
  initialize_database(db, true, true, false);
  EXPECT_EQ(count(db, "SELECT 1 FROM profiles"), 2);
  EXPECT_EQ(count(db, "SELECT 1 FROM plaid_checking_account_transactions WHERE profile_id = 1"), 4);
  EXPECT_EQ(count(db, "SELECT 1 FROM forecast_ui_parameters WHERE profile_id = 1 AND inflation_pct = 2.0"), 1);
  EXPECT_EQ(count(db, "SELECT 1 FROM statement_checking_account_transactions WHERE profile_id = 1"), 0);
  // Repeating everything must add neither a profile nor a mock row, so each step has to recognise
  // work already done.
  initialize_database(db, true, true, false);
  EXPECT_EQ(count(db, "SELECT 1 FROM plaid_checking_account_transactions"), 4);
  EXPECT_EQ(count(db, "SELECT 1 FROM profiles"), 2);
}

// ---- the command line -------------------------------------------------------

const std::string TOOL = INITIALIZE_DB_TOOL;

TEST(InitializeDbTool, HelpListsEveryOptionAndTheExamples) {
  TempDir tmp;
  auto r = test::run_tool({TOOL, "--help"}, tmp.path());
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* text : {"Initialize database with statement files and/or Plaid tables", "--plaid-only",
                           "--plaid-sample", "--populate-plaid", "--debug", "--db-path", "--seed-sample-scenarios",
                           "--skip-sample-scenarios", "Path to the database file (default: backend/database.db)",
                           "initialize_db --plaid-only --plaid-sample", "initialize_db --skip-sample-scenarios"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

TEST(InitializeDbTool, BothScenarioFlagsAreAUsageError) {
  TempDir tmp;
  // The two flags contradict each other, so the arguments must be refused before anything is
  // opened; that x.db was not created proves the order. Both output streams are searched, as the
  // parser decides where its message goes.
  auto r = test::run_tool({TOOL, "--db-path", "x.db", "--seed-sample-scenarios", "--skip-sample-scenarios"},
                          tmp.path());
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("excludes"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(fs::exists(tmp / "x.db"));
}

TEST(InitializeDbTool, PopulatePlaidRunsOnlyTheSeedersAndTheMockRows) {
  TempDir tmp;
  // The extra --debug and --seed-sample-scenarios must have no effect here: --populate-plaid wins,
  // so there is no Sample profile and no rule file.
  auto r = test::run_tool(test::at_time(test::shipped_sample_noon(), {TOOL, "--db-path", "p.db", "--populate-plaid",
                           "--debug", "--seed-sample-scenarios"}),
                          tmp.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(tmp / "p.db", "SELECT 1 FROM profiles WHERE name = 'Sample'"), 0);
  EXPECT_EQ(count(tmp / "p.db", "SELECT 1 FROM plaid_checking_account_transactions"), 4);
  EXPECT_EQ(count(tmp / "p.db", "SELECT 1 FROM forecast_balance_rules_engine WHERE profile_id = 1"), 1);
  // The rule file is named after the database without its extension, so p.db would have
  // p.forecast-rules.yaml beside it.
  EXPECT_FALSE(fs::exists(tmp / "p.forecast-rules.yaml"));
}

TEST(InitializeDbTool, DebugImportsTheDevelopersFilesIntoProfileOne) {
  TempDir tmp;
  fs::create_directories(tmp / "data");
  // The tool looks for fixed names under data/ relative to its working folder, so the shipped file
  // is copied to the name it expects.
  fs::copy_file(sample_data_dir() / CHECKING_FILE, tmp / "data" / "chase_checking.csv");
  auto r = test::run_tool(test::at_time(test::shipped_sample_noon(), {TOOL, "--db-path", "d.db", "--debug"}), tmp.path());
  // The files of the list that are missing are skipped, the rest done, and
  // the run fails for them.
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(profile_rows(tmp / "d.db", "statement_checking_account_transactions", 1), shipped_rows(CHECKING_FILE));
  EXPECT_NE(r.out.find("  WARNING: skipped data/chase_credit_card.csv ("), std::string::npos) << r.out;
  // The one file that exists must not be reported, so the exit status of 1 comes only from the
  // missing ones.
  EXPECT_EQ(r.out.find("skipped data/chase_checking.csv"), std::string::npos) << r.out;
  // The Sample is there as in every initialisation.
  EXPECT_GT(profile_rows(tmp / "d.db", "statement_checking_account_transactions", 2), 0);
}

// A statement file that the run was asked to import and had to skip makes
// the run fail, once the rest is done.
TEST(InitializeDbTool, ASkippedStatementFileExitsOneAfterTheRest) {
  TempDir tmp;
  fs::create_directories(tmp / "data");
  // One text serves all five files because its header holds the columns that each kind of
  // statement needs. This gives a clean run to compare with, in which nothing is skipped.
  for (const char* name : {"chase_checking.csv", "chase_credit_card.csv", "amex_credit_card.csv",
                           "schwab_investment_transactions.csv", "schwab_investment_balances.csv"})
    write_text(tmp / "data" / name, "Details,Date,Posting Date,Transaction Date,Amount,Description,Balance,Category,"
                                    "Action\nDEBIT,01/15/2024,01/15/2024,01/15/2024,-3.50,Coffee,10.00,Food,Buy\n");
  const std::string noon = test::shipped_sample_noon();
  auto clean = test::run_tool(test::at_time(noon, {TOOL, "--db-path", "a.db", "--debug"}), tmp.path());
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_EQ(clean.out.find("WARNING"), std::string::npos) << clean.out;

  // The card file lacks Description and is followed by the two investment files, so their rows
  // show whether the run went on. A new database, b.db, keeps rows of the clean run from hiding a
  // failure.
  write_text(tmp / "data" / "amex_credit_card.csv", "Date,Amount\n01/05/2024,-3.50\n");  // no Description
  auto skipped = test::run_tool(test::at_time(noon, {TOOL, "--db-path", "b.db", "--debug"}), tmp.path());
  EXPECT_EQ(skipped.status, 1) << skipped.out << skipped.err;
  EXPECT_NE(skipped.out.find("  WARNING: skipped data/amex_credit_card.csv (data/amex_credit_card.csv, line 1: "
                             "Missing required columns in CSV: ['Description']"),
            std::string::npos)
      << skipped.out;
  // The files after it were imported all the same.
  EXPECT_EQ(profile_rows(tmp / "b.db", "statement_investment_account_transactions", 1), 1);
  EXPECT_EQ(profile_rows(tmp / "b.db", "investment_account_balance_statement", 1), 1);
}

TEST(InitializeDbTool, ASecondRunAddsNothingAndFailuresExitNonZero) {
  TempDir tmp;
  const std::string noon = test::shipped_sample_noon();
  auto first = test::run_tool(test::at_time(noon, {TOOL, "--db-path", "NEW.db", "--plaid-sample"}), tmp.path());
  ASSERT_EQ(first.status, 0) << first.err;
  const fs::path db = tmp / "NEW.db";
  const auto rows = count(db, "SELECT 1 FROM all_actual_transactions");
  const auto plaid = count(db, "SELECT 1 FROM plaid_checking_account_transactions");
  // The rule file is kept as text, so even a rewrite with the same rules in another layout or
  // order would be noticed after the second run.
  const std::string rules = read_text(tmp / "NEW.forecast-rules.yaml");
  // Without this check an import that stored nothing would pass, since 0 rows equal 0 rows on the
  // second run.
  EXPECT_GT(rows, 0);
  EXPECT_EQ(plaid, 4);

  auto second = test::run_tool(test::at_time(noon, {TOOL, "--db-path", "NEW.db", "--plaid-sample"}), tmp.path());
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(count(db, "SELECT 1 FROM profiles"), 2);
  EXPECT_EQ(count(db, "SELECT 1 FROM all_actual_transactions"), rows);
  EXPECT_EQ(count(db, "SELECT 1 FROM plaid_checking_account_transactions"), plaid);
  EXPECT_EQ(read_text(tmp / "NEW.forecast-rules.yaml"), rules);

  // The tool does not create missing parent folders; it reports the failure on the error stream
  // under its own name and exits non-zero.
  auto missing_folder = test::run_tool({TOOL, "--db-path", "no/such/folder/x.db"}, tmp.path());
  EXPECT_NE(missing_folder.status, 0);
  EXPECT_NE(missing_folder.err.find("initialize_db: error:"), std::string::npos) << missing_folder.err;
}

TEST(InitializeDbTool, AFileTheServerRefusesIsRefusedByBothToolsAndLeftAsItWas) {
  struct Refused {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string detail;
  };
  // One file claims schema version 99 where this program knows 1; the other is filled with real
  // content and then damaged. Both must be refused with their own message before anything is
  // written.
  const std::vector<Refused> files{
      {"newer.db",
       [](const fs::path& db) {
         db::Connection conn(db);
         conn.exec("CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT); PRAGMA user_version = 99;");
       },
       "Database schema version 99 is not supported; this app requires 1."},
      {"damaged.db",
       [](const fs::path& db) {
         write_filled_database(db);
         damage_file(db, 0.5);
       },
       "This database file is damaged and cannot be used ("},
  };
  // The list covers different modes of the initialiser and the scenario tool as well, because each
  // of them could open the database by a path that lacks the check.
  const std::vector<std::vector<std::string>> runs{
      {TOOL},
      {TOOL, "--plaid-only", "--plaid-sample"},
      {TOOL, "--populate-plaid"},
      {TOOL, "--seed-sample-scenarios", "--debug"},
      {SAMPLE_SCENARIOS_TOOL, "--profile-id", "2", "--force"},
  };
  for (const Refused& file : files) {
    TempDir tmp;
    const fs::path db = tmp / file.name;
    file.make(db);
    // The same file goes through all the runs, so its bytes are taken once at the start: a change
    // made by one run would also show in those after it.
    const std::string before = read_text(db);
    // The arguments are copied because the path is appended to them, and the list is used again
    // for the next file. After the append args[1] exists even for the run that names only the
    // tool, where it is "--db-path".
    for (std::vector<std::string> args : runs) {
      args.insert(args.end(), {"--db-path", db.string()});
      auto r = test::run_tool(args, tmp.path());
      EXPECT_EQ(r.status, 1) << file.name << ": " << args[0] << " " << args[1];
      EXPECT_NE(r.err.find(file.detail), std::string::npos) << r.err;
      // The contents are compared inside EXPECT_TRUE so that a failure prints the short label and
      // not two whole binary files.
      EXPECT_TRUE(read_text(db) == before) << file.name << ": " << args[0] << " " << args[1];
      // A refused database must not leave a new rule file beside it either, so the check has to
      // come before the forecast files are set up.
      EXPECT_FALSE(fs::exists(db.parent_path() / (db.stem().string() + ".forecast-rules.yaml")));
    }
  }
}

}  // namespace
}  // namespace corvane::sample
