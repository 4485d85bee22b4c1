// Copying one profile's actuals, forecasts and settings into another through
// the real server, and the table copies underneath on a small database.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/sqlite.h"
#include "ledger/transaction_identity.h"
#include "served_database.h"
#include "server/forecast_custom_rows.h"
#include "server/profile_import.h"

namespace corvane::testing {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The SQL texts below write this id as a literal 2, and so does the re-minted hash (src=2), so a
// change here must be made there too.
constexpr std::int64_t kSample = 2;  // the bootstrap's Sample profile

// Profiles 3 to 6 beside Personal and Sample, and the custom-row tables.
void add_profiles(const fs::path& db) {
  db::Connection conn(db, db::OpenMode::ReadWrite);
  conn.exec("INSERT INTO profiles (id, name) VALUES (3, 'Copy'), (4, 'Empty source'), (5, 'Target'), (6, 'Spare')");
  // The custom-row test inserts into these tables directly, before it asks the server for an
  // import, so they have to exist by then.
  server::ensure_forecast_custom_rows_schema(conn);
}

// One server and one database serve the whole suite, so what a test writes is still there for the
// next. Each test that copies has its own target: 3 for repeated imports, 5 for custom rows, 6 for
// the failed rebuild. The refusal test expects profile 6 to be empty, which holds only while it
// runs before the rebuild test fills it.
class ProfileImportRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { served_ = new ServedDatabase({}, add_profiles); }
  static void TearDownTestSuite() { delete served_; }

  // The target travels in the query string and the source in the body, which lets a case get
  // either one wrong independently.
  static Reply import(std::int64_t target, const json& body) {
    return served_->post("/api/profiles/import-actuals?profile_id=" + std::to_string(target), body);
  }
  // Reads the database file itself and not a route's answer, so the checks see what is stored
  // whatever the server reports.
  static std::int64_t count(const std::string& sql) { return query_int(served_->db(), sql); }

  // Static because SetUpTestSuite runs before any fixture object exists; the tests share the one
  // pointer.
  static ServedDatabase* served_;
};
ServedDatabase* ProfileImportRoutes::served_ = nullptr;

TEST_F(ProfileImportRoutes, BadOrMissingProfilesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::int64_t target;
    json body;
    int status;
    std::string error;
    std::string field = "";  // the member a refusal of its kind names
  };
  // Zero, negative and absent ids all count as no source, while text and true are refused by type
  // and name their field. The last two cases fix the order of the lookups: with 98 and 99 both
  // unknown, the answer speaks of the source, so the source is looked up first.
  const Case cases[] = {
      {6, json::object(), 400, "source_profile_id is required"},
      {6, {{"source_profile_id", 0}}, 400, "source_profile_id is required"},
      {6, {{"source_profile_id", "x"}}, 400, "source_profile_id must be a whole number, not text", "source_profile_id"},
      {6, {{"source_profile_id", true}}, 400, "source_profile_id must be a whole number, not true",
       "source_profile_id"},
      {6, {{"source_profile_id", -2}}, 400, "source_profile_id is required"},
      {6, {{"source_profile_id", 6}}, 400, "source_profile_id must be different from the active profile"},
      // An empty text is no source either: source_id stands in.
      {6, {{"source_profile_id", ""}, {"source_id", 6}}, 400,
       "source_profile_id must be different from the active profile"},
      {6, {{"source_profile_id", 99}}, 404, "source profile not found"},
      {98, {{"source_profile_id", 4}}, 404, "target profile not found"},
      {98, {{"source_profile_id", 99}}, 404, "source profile not found"},
  };
  for (const auto& c : cases) {
    Reply r = import(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // The whole body is compared, so a refusal with an extra member, or a field where none is
    // expected, fails too.
    json expected{{"success", false}, {"error", c.error}};
    if (!c.field.empty()) expected["field"] = c.field;
    EXPECT_EQ(r.body, expected) << c.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM all_actual_transactions WHERE profile_id = 6"), 0);

  // No body, a valid body and a body that is not JSON get the same 410: the answer does not depend
  // on what was sent.
  for (const std::string& raw : {std::string(), std::string("{\"source_profile_id\": 2}"), std::string("x")}) {
    Reply r = served_->post_raw("/api/profiles/import-forecast", raw, raw.empty() ? "" : "application/json");
    EXPECT_EQ(r.status, 410);
    EXPECT_EQ(r.body, (json{{"success", false},
                            {"error", "Forecast import is now included in Actuals import. "
                                      "Use /api/profiles/import-actuals."}}));
  }
}

// Profile 3 imports the Sample three times. With 10 source rows its statement table would hold 10,
// then 20, then 30 rows, while the ledger built from them stays at the source's count.
TEST_F(ProfileImportRoutes, RepeatedImportsStoreStatementRowsAgainUnderNewHashesButShowEachTransactionOnce) {
  const std::int64_t source_rows = count(
      "SELECT COUNT(*) FROM statement_credit_card_transactions WHERE profile_id = 2");
  const std::int64_t source_ledger = count("SELECT COUNT(*) FROM all_actual_transactions WHERE profile_id = 2");
  // With no source rows the count comparisons below would hold as 0 = 0 and prove nothing.
  ASSERT_GT(source_rows, 0);

  // source_id stands in when source_profile_id is absent or 0.
  Reply r = import(3, {{"source_profile_id", 0}, {"source_id", kSample}});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["success"], true);
  // A reference into r.body: the loop below assigns a new reply to r, so it must not be read after
  // that.
  const json& card = r.body["imported"]["statement_credit_card_transactions"];
  EXPECT_EQ(card, (json{{"attempted", source_rows}, {"inserted", source_rows}, {"skipped", 0}, {"duplicated", 0}}));
  EXPECT_EQ(r.body["imported"]["forecast_ui_parameters"]["overridden"], true);
  EXPECT_GT(r.body["imported"]["scenario_analysis"]["inserted"].get<int>(), 0);
  EXPECT_GT(r.body["imported"]["live_forecast_parameters"]["inserted"].get<int>(), 0);
  EXPECT_EQ(r.body["warnings"], json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM all_actual_transactions WHERE profile_id = 3"), source_ledger);

  // The lambda's scope closes the connection before the next import runs. Any one source row will
  // do to follow the hashes; this takes the one with the lowest id.
  const std::string a_hash = [&] {
    db::Connection conn(served_->db(), db::OpenMode::ReadWrite);
    return conn.scalar("SELECT hash_id FROM statement_credit_card_transactions WHERE profile_id = 2 "
                       "ORDER BY id LIMIT 1")
        ->as_text();
  }();
  // Rebuilds the hash a repeated copy should carry: the SHA-256 of the source hash followed by
  // "|dup|src=2|dst=3|k=1" for the first repeat, and k=2 for the second.
  auto stored_under = [&](int k) {
    return count(fmt::format("SELECT COUNT(*) FROM statement_credit_card_transactions WHERE profile_id = 3 AND "
                             "hash_id = '{}'",
                             ledger::sha256_hex(fmt::format("{}|dup|src=2|dst=3|k={}", a_hash, k))));
  };

  // Here k is both the number of the repeat and the k in the hash: the first repeat finds k=1
  // free, the second finds it taken and moves on to k=2.
  for (int k = 1; k <= 2; ++k) {
    r = import(3, {{"source_profile_id", kSample}});
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["imported"]["statement_credit_card_transactions"],
              (json{{"attempted", source_rows}, {"inserted", 0}, {"skipped", 0}, {"duplicated", source_rows}}));
    // Rows the target has keep the target's version.
    const json& grid = r.body["imported"]["scenario_analysis"];
    // Unlike statement rows, grid rows that clash are not stored again under another key; all of
    // them are counted as skipped.
    EXPECT_EQ(grid["inserted"], 0);
    EXPECT_EQ(grid["skipped"], grid["attempted"]);
    EXPECT_EQ(stored_under(k), 1) << k;
    EXPECT_EQ(count("SELECT COUNT(*) FROM statement_credit_card_transactions WHERE profile_id = 3"),
              source_rows * (k + 1));
    EXPECT_EQ(count("SELECT COUNT(*) FROM all_actual_transactions WHERE profile_id = 3"), source_ledger);
  }
  // The source is left as it was.
  EXPECT_EQ(count("SELECT COUNT(*) FROM statement_credit_card_transactions WHERE profile_id = 2"), source_rows);
}

TEST_F(ProfileImportRoutes, RebuildsThatFailAfterTheCopyAreSaidAndARefreshCompletesThem) {
  const std::int64_t source_ledger = count("SELECT COUNT(*) FROM all_actual_transactions WHERE profile_id = 2");
  // The combined card rows of the target cannot be written: every rebuild
  // after the copy that reads them (combined rows, transfers, gains,
  // rollups, forecast) fails.
  exec_sql(served_->db(), "CREATE TRIGGER refuse_spare BEFORE INSERT ON credit_card_transactions "
                          "WHEN NEW.profile_id = 6 BEGIN SELECT RAISE(ABORT, 'no room for the card rows'); END");
  Reply r = import(6, {{"source_profile_id", kSample}});
  // Dropped before the first assertion, since a failed ASSERT returns at once and would leave the
  // trigger in the database the suite shares.
  exec_sql(served_->db(), "DROP TRIGGER refuse_spare");
  EXPECT_EQ(r.status, 500) << r.text;
  EXPECT_EQ(r.body["success"], false);
  EXPECT_EQ(r.body["error"],
            "The copied rows are stored, but the balances and forecast could not be brought up to date. Combining "
            "the statement rows failed: no room for the card rows.");
  // All six steps are reported although the first one failed. The size is asserted because the
  // next line reads element 0.
  ASSERT_EQ(r.body["refresh"].size(), 6u) << r.text;
  EXPECT_EQ(r.body["refresh"][0], (json{{"step", "combined"}, {"ok", false}, {"error", "no room for the card rows"}}));
  EXPECT_TRUE(r.body["imported"].is_object());
  EXPECT_EQ(r.body["warnings"], json::array());
  // The failed rebuild leaves a mark that the status route shows; the refresh below is what clears
  // it.
  EXPECT_EQ(served_->get("/api/data/status?profile_id=6").body["derived_out_of_date"], true);
  // The copy stands; the ledger is not built yet.
  EXPECT_EQ(count("SELECT COUNT(*) FROM statement_credit_card_transactions WHERE profile_id = 6"),
            count("SELECT COUNT(*) FROM statement_credit_card_transactions WHERE profile_id = 2"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM credit_card_transactions WHERE profile_id = 6"), 0);

  // No second import is made: the refresh builds the ledger from the statement rows already
  // stored, now that the trigger is gone.
  Reply refreshed = served_->post("/api/refresh?profile_id=6");
  ASSERT_EQ(refreshed.status, 200) << refreshed.text;
  EXPECT_EQ(count("SELECT COUNT(*) FROM all_actual_transactions WHERE profile_id = 6"), source_ledger);
  EXPECT_EQ(served_->get("/api/data/status?profile_id=6").body["derived_out_of_date"], false);
}

TEST_F(ProfileImportRoutes, CustomRowsMergeByNameAndASourceWithoutSettingsLeavesTheTargetsAlone) {
  {
    // The inner scope ends the transaction and closes this connection before the server is asked
    // to write to the same file.
    db::Connection conn(served_->db(), db::OpenMode::ReadWrite);
    db::Transaction tx(conn);
    auto row = [&](std::int64_t profile, const std::string& id, const std::string& metric, const std::string& vendor) {
      conn.execute("INSERT INTO forecast_custom_rows (profile_id, id, metric, vendor) VALUES (?, ?, ?, ?)", profile, id,
                   metric, vendor);
    };
    // This pair differs in case and in outer spaces, in metric as well as vendor, and still has to
    // count as one name.
    row(5, "t-groceries", "expenses", " groceries ");
    row(4, "s-groceries", "Expenses", "Groceries");
    // Thirty more clashes, which with groceries makes 31, one more than the warning text lists.
    for (int i = 1; i <= 30; ++i) {
      row(5, fmt::format("t-{}", i), "Income", fmt::format("Name {:02}", i));
      row(4, fmt::format("s-{}", i), "Income", fmt::format("name {:02}", i));
    }
    // A new name whose id the target already uses: it gets a new id, and its
    // values follow it.
    row(4, "t-1", "Expenses", "Gym");
    // One value belongs to the row that gets a new id, the other to a row that will be dropped, so
    // one must be copied and one left behind.
    conn.execute("INSERT INTO forecast_custom_row_values_by_day (profile_id, row_id, day, amount) "
                 "VALUES (4, 't-1', '2031-01-01', 40.0), (4, 's-groceries', '2031-01-01', 9.0)");
    conn.execute("INSERT INTO forecast_ui_parameters (profile_id, inflation_pct) VALUES (5, 3.5)");
    tx.commit();
  }
  // The source must have no settings row, or the import would have something to override the
  // target's 3.5 with.
  ASSERT_EQ(count("SELECT COUNT(*) FROM forecast_ui_parameters WHERE profile_id = 4"), 0);

  Reply r = import(5, {{"source_profile_id", 4}});
  ASSERT_EQ(r.status, 200) << r.text;
  const json& rows = r.body["imported"]["forecast_custom_rows"];
  // The source has 32 rows: groceries, 30 numbered names and Gym. Only Gym is new to the target,
  // which gives 1 inserted and 31 skipped.
  EXPECT_EQ(rows["inserted"], 1);
  EXPECT_EQ(rows["skipped"], 31);
  EXPECT_EQ(rows["id_remaps"], 1);
  EXPECT_EQ(rows["values_inserted"], 1);
  EXPECT_EQ(rows["values_skipped"], 1);  // its row was dropped
  ASSERT_EQ(r.body["dropped_forecast_items"].size(), 31u);
  EXPECT_EQ(r.body["dropped_forecast_items"][0], "Groceries");

  // The warning names the first 30 dropped rows in the source's spelling, Groceries and name 01 to
  // name 29, and ends in " ..." for the one left out. The dropped_forecast_items list above is not
  // cut and holds all 31.
  std::string names = "Groceries";
  for (int i = 1; i <= 29; ++i) names += fmt::format(", name {:02}", i);
  ASSERT_EQ(r.body["warnings"].size(), 1u);
  EXPECT_EQ(r.body["warnings"][0],
            "Some imported forecast custom rows were dropped due to name conflicts: " + names + " ...");

  EXPECT_EQ(r.body["imported"]["forecast_ui_parameters"]["overridden"], false);
  db::Connection conn(served_->db(), db::OpenMode::ReadWrite);
  EXPECT_DOUBLE_EQ(conn.scalar("SELECT inflation_pct FROM forecast_ui_parameters WHERE profile_id = 5")->as_double(),
                   3.5);
  // The new id is not known in advance, so the row is found by its vendor; the value is then
  // looked for under that id.
  auto gym = conn.scalar("SELECT id FROM forecast_custom_rows WHERE profile_id = 5 AND vendor = 'Gym'");
  ASSERT_TRUE(gym);
  EXPECT_NE(gym->as_text(), "t-1");
  EXPECT_EQ(query_int(served_->db(), "SELECT COUNT(*) FROM forecast_custom_row_values_by_day WHERE profile_id = 5 "
                                     "AND row_id = '" + gym->as_text() + "' AND amount = 40.0"),
            1);
}

// ---- the table copies on a small database ----

class TableCopy : public ::testing::Test {
 protected:
  // Each test gets a fresh database. The tables differ in their keys: rows has its own id beside a
  // unique hash per profile, marks is keyed by profile and hash together, and one_row holds at
  // most one row per profile.
  void SetUp() override {
    conn = std::make_unique<db::Connection>(dir / "t.db");
    conn->exec(
        "CREATE TABLE rows (id INTEGER PRIMARY KEY AUTOINCREMENT, profile_id INTEGER NOT NULL, hash_id TEXT, "
        "note TEXT, UNIQUE(profile_id, hash_id));"
        "CREATE TABLE marks (profile_id INTEGER NOT NULL, hash_id TEXT, flag INTEGER, PRIMARY KEY(profile_id, hash_id));"
        "CREATE TABLE one_row (profile_id INTEGER PRIMARY KEY, a TEXT, b REAL);");
  }
  std::int64_t count(const std::string& sql) { return conn->scalar(sql)->as_int(); }

  TempDir dir;
  // Declared after dir so that it is destroyed first, which closes the database before its
  // directory object goes.
  std::unique_ptr<db::Connection> conn;
};

TEST_F(TableCopy, AClashingRowTakesTheFirstFreeReMintedHashAndEveryRowIsCountedOnce) {
  conn->exec("INSERT INTO rows (profile_id, hash_id, note) VALUES (1, ' h1 ', 'a'), (1, 'h2', 'b'), (1, NULL, 'c'),"
             "(2, ' h1 ', 'target');");
  // k = 1 of h1 is taken already.
  conn->execute("INSERT INTO rows (profile_id, hash_id, note) VALUES (2, ?, 'earlier copy')",
                server::reminted_hash_id("h1", 1, 2, 1));
  // The counts read attempted, inserted, skipped, duplicated. 'h2' and the NULL hash go in as they
  // are, as SQLite's UNIQUE lets NULLs repeat. ' h1 ' clashes, is trimmed for the new hash, finds
  // k=1 taken and is stored under k=2. Two target rows and three copies make the five counted
  // below.
  auto c = server::_insert_rows_additive(*conn, "rows", 1, 2, "ignore", true);
  EXPECT_EQ(c, (server::CopyCounts{3, 2, 0, 1}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM rows WHERE profile_id = 2 AND hash_id = '" +
                  server::reminted_hash_id("h1", 1, 2, 2) + "' AND note = 'a'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rows WHERE profile_id = 2"), 5);
  EXPECT_EQ(server::reminted_hash_id("h1", 1, 2, 1), ledger::sha256_hex("h1|dup|src=1|dst=2|k=1"));
}

TEST_F(TableCopy, IgnoreKeepsTheTargetsRowAndReplaceTakesTheSources) {
  conn->exec("INSERT INTO marks VALUES (1, 'x', 1), (1, 'y', 1), (2, 'x', 0);");
  // Under the default mode 'x' is in the target already and is skipped, so its flag stays 0, and
  // only 'y' is inserted.
  EXPECT_EQ(server::_insert_rows_additive(*conn, "marks", 1, 2), (server::CopyCounts{2, 1, 1, 0}));
  EXPECT_EQ(count("SELECT flag FROM marks WHERE profile_id = 2 AND hash_id = 'x'"), 0);
  // By now both rows exist in the target, yet replace counts both as inserted and none as skipped.
  EXPECT_EQ(server::_insert_rows_additive(*conn, "marks", 1, 2, "replace"), (server::CopyCounts{2, 2, 0, 0}));
  EXPECT_EQ(count("SELECT flag FROM marks WHERE profile_id = 2 AND hash_id = 'x'"), 1);
  // Nothing to copy, or nothing to copy into.
  EXPECT_EQ(server::_insert_rows_additive(*conn, "marks", 7, 2), server::CopyCounts{});
  EXPECT_EQ(server::_insert_rows_additive(*conn, "no_such_table", 1, 2), server::CopyCounts{});
  EXPECT_EQ(server::_insert_rows_additive(*conn, "marks", 1, 0), server::CopyCounts{});
}

TEST_F(TableCopy, ARowThatFailsForAnotherReasonIsSkippedAndTheOthersAreStillCopied) {
  // RAISE(ABORT) undoes only the statement that fired the trigger, so the rows copied before it
  // stay.
  conn->exec("INSERT INTO marks VALUES (1, 'a', 1), (1, 'bad', 1), (1, 'c', 1);"
             "CREATE TRIGGER refuse BEFORE INSERT ON marks WHEN NEW.profile_id = 2 AND NEW.hash_id = 'bad' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_EQ(server::_insert_rows_additive(*conn, "marks", 1, 2), (server::CopyCounts{3, 2, 1, 0}));
  conn->exec("INSERT INTO rows (profile_id, hash_id) VALUES (1, 'bad'), (1, 'ok');"
             "CREATE TRIGGER refuse_rows BEFORE INSERT ON rows WHEN NEW.profile_id = 2 AND NEW.hash_id = 'bad' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // Re-minting is on, but this failure is no hash clash. A new hash would have slipped past the
  // trigger and been counted as duplicated; the 1 under skipped shows that none was tried.
  EXPECT_EQ(server::_insert_rows_additive(*conn, "rows", 1, 2, "ignore", true), (server::CopyCounts{2, 1, 1, 0}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM marks WHERE profile_id = 2"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rows WHERE profile_id = 2"), 1);
}

TEST_F(TableCopy, ATableWhoseCopyFailsLeavesNothingOfItBehindAndTheTransactionGoesOn) {
  db::Transaction tx(*conn);
  // Written inside the transaction but before the savepoint, so undoing the failed copy must not
  // touch it.
  conn->exec("INSERT INTO one_row VALUES (1, 'kept', 1.0)");
  // The copy writes a row and then throws. The error must not leave the call: the helper undoes
  // the row and returns the counts passed as its second argument.
  auto counts = server::_copy_table_in_savepoint(*conn, server::CopyCounts{}, [&]() -> server::CopyCounts {
    conn->exec("INSERT INTO marks VALUES (2, 'half', 1)");
    throw db::DbError(1, "the copy broke half-way");
  });
  EXPECT_EQ(counts, server::CopyCounts{});
  // Only the savepoint may be rolled back. If the whole transaction had ended, the commit below
  // could not keep the 'kept' row.
  EXPECT_TRUE(conn->in_transaction());
  tx.commit();
  EXPECT_EQ(count("SELECT COUNT(*) FROM marks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM one_row"), 1);
}

TEST_F(TableCopy, TheSourcesOneRowReplacesTheTargetsOrIsAdded) {
  conn->exec("INSERT INTO one_row VALUES (1, 'src', 1.5), (2, 'old', 9.0);");
  EXPECT_TRUE(server::_override_profile_row_from_source(*conn, "one_row", 1, 2));
  EXPECT_TRUE(server::_override_profile_row_from_source(*conn, "one_row", 1, 3));
  // Three matches: the source's own row, profile 2's row with 'old' and 9.0 overwritten, and the
  // row added for profile 3.
  EXPECT_EQ(count("SELECT COUNT(*) FROM one_row WHERE a = 'src' AND b = 1.5"), 3);
  // False means nothing was copied, either because the source has no row or because the table does
  // not exist; neither case throws.
  EXPECT_FALSE(server::_override_profile_row_from_source(*conn, "one_row", 4, 2));
  EXPECT_FALSE(server::_override_profile_row_from_source(*conn, "missing", 1, 2));
}

}  // namespace
}  // namespace corvane::testing
