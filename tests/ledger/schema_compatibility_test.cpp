#include "ledger/schema_compatibility.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "common/server_file_lock.h"
#include "common/sqlite.h"
#include "ledger/database_manager.h"
#include "support/test_support.h"

namespace corvane::schema_compatibility {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_text;

// A file holding the required tables, with `skip` left out or cut short.
void make_db(const fs::path& p, int version, const std::string& extra_sql = "") {
  db::Connection c(p);
  c.exec("CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT);"
         "CREATE TABLE user_preferences (profile_id INTEGER, setup_complete INTEGER);"
         "CREATE TABLE all_actual_transactions (date TEXT, amount REAL, hash_id TEXT, profile_id INTEGER);"
         "CREATE TABLE forecast_by_day_user (day TEXT, type TEXT, child TEXT, amount REAL, category TEXT, "
         "profile_id INTEGER);");
  if (!extra_sql.empty()) c.exec(extra_sql);
  c.exec("PRAGMA user_version = " + std::to_string(version));
}

TEST(Compatibility, MissingAndEmptyFilesAreFreshAndStayAsTheyAre) {
  TempDir dir;
  auto r = inspect_database(dir / "none.db");
  EXPECT_EQ(r.state, "fresh");
  EXPECT_EQ(r.version, 0);
  EXPECT_TRUE(r.is_fresh());
  EXPECT_EQ(r.path, dir.path() / "none.db");
  EXPECT_FALSE(fs::exists(dir / "none.db"));
  EXPECT_FALSE(fs::exists(dir / "none.db-wal"));

  write_text(dir / "empty.db", "");
  EXPECT_EQ(inspect_database(dir / "empty.db").state, "fresh");
  EXPECT_EQ(fs::file_size(dir / "empty.db"), 0u);
  EXPECT_EQ(inspect_database(dir / "no-folder" / "x.db").state, "fresh");
}

TEST(Compatibility, EmptySchemaIsFreshWhateverTheVersion) {
  TempDir dir;
  {
    db::Connection c(dir / "v7.db");
    c.exec("PRAGMA user_version = 7");
  }
  auto r = inspect_database(dir / "v7.db");
  EXPECT_EQ(r.state, "fresh");
  EXPECT_EQ(r.version, 0);
}

TEST(Compatibility, StatesAndDetails) {
  TempDir dir;
  struct Case {
    const char* name;
    int version;
    const char* sql;
    const char* state;
    int result_version;
    const char* detail;
  } cases[] = {
      {"v1.db", 1, "", "compatible", 1, ""},
      {"v0.db", 0, "", "compatible-legacy", 0, ""},
      {"v2.db", 2, "", "incompatible", 2, "Database schema version 2 is not supported; this app requires 1."},
      {"neg.db", -3, "", "incompatible", -3, "Database schema version -3 is not supported; this app requires 1."},
      {"noforecast.db", 0, "DROP TABLE forecast_by_day_user", "incompatible", 0,
       "The unversioned database is missing required table 'forecast_by_day_user'."},
      {"noprofiles.db", 1, "DROP TABLE profiles", "incompatible", 0,
       "The unversioned database is missing required table 'profiles'."},
      {"prefs.db", 0,
       "DROP TABLE user_preferences; CREATE TABLE user_preferences (profile_id INTEGER, theme TEXT)",
       "incompatible", 0, "Table 'user_preferences' is missing required columns: setup_complete."},
      {"cols.db", 1,
       "DROP TABLE all_actual_transactions; CREATE TABLE all_actual_transactions (profile_id INTEGER, date TEXT)",
       "incompatible", 0, "Table 'all_actual_transactions' is missing required columns: amount, hash_id."},
  };
  for (const auto& c : cases) {
    make_db(dir / c.name, c.version, c.sql);
    auto r = inspect_database(dir / c.name);
    EXPECT_EQ(r.state, c.state) << c.name;
    EXPECT_EQ(r.version, c.result_version) << c.name;
    EXPECT_EQ(r.detail, c.detail) << c.name;
  }
}

TEST(Compatibility, UnreadableFilesAreIncompatible) {
  TempDir dir;
  write_text(dir / "notes.db", "this is plain text, not a database at all, long enough to matter\n");
  auto r = inspect_database(dir / "notes.db");
  EXPECT_EQ(r.state, "incompatible");
  EXPECT_EQ(r.version, -1);
  EXPECT_EQ(r.detail, "Could not read this SQLite database: file is not a database");

  fs::create_directory(dir / "folder.db");
  auto f = inspect_database(dir / "folder.db");
  EXPECT_EQ(f.state, "incompatible");
  EXPECT_EQ(f.version, -1);
  EXPECT_EQ(f.detail.rfind("Could not read this SQLite database: ", 0), 0u);
}

TEST(Compatibility, UriCharactersInPathAreLiteral) {
  TempDir dir;
  auto odd = dir / "we?ird#na%20me.db";
  make_db(odd, 1);
  EXPECT_EQ(inspect_database(odd).state, "compatible");
  auto missing = dir / "other?mode=rwc.db";
  EXPECT_EQ(inspect_database(missing).state, "fresh");
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(dir / "other"));
}

TEST(Compatibility, InspectionWritesNothing) {
  TempDir dir;
  make_db(dir / "a.db", 0);
  auto before = fs::last_write_time(dir / "a.db");
  auto size = fs::file_size(dir / "a.db");
  inspect_database(dir / "a.db");
  EXPECT_EQ(fs::last_write_time(dir / "a.db"), before);
  EXPECT_EQ(fs::file_size(dir / "a.db"), size);
  db::Connection c(dir / "a.db", db::OpenMode::ReadOnly);
  EXPECT_EQ(c.scalar("PRAGMA user_version")->as_int(), 0);
}

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A database in WAL mode closed cleanly has no log beside it; inspecting it,
// also when the file or its folder cannot be written, adds none.
TEST(Compatibility, AWalFileClosedCleanlyIsInspectedWithoutFilesBesideIt) {
  struct Case {
    const char* what;
    fs::perms file, folder;
  } cases[] = {
      {"writable", fs::perms::owner_read | fs::perms::owner_write, fs::perms::owner_all},
      {"read-only file", fs::perms::owner_read, fs::perms::owner_all},
      {"read-only file and folder", fs::perms::owner_read, fs::perms::owner_read | fs::perms::owner_exec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir top;
    const fs::path dir = top / "folder";
    fs::create_directory(dir);
    // With a % and a ? in the name, which the immutable opening must encode.
    const fs::path db = dir / "my budget 100%?.db";
    make_db(db, 1);
    {
      db::Connection check(db, db::OpenMode::ReadOnly);
      ASSERT_EQ(check.scalar("PRAGMA journal_mode")->as_text(), "wal");
    }
    fs::remove(fs::path(db.string() + "-wal"));
    fs::remove(fs::path(db.string() + "-shm"));
    ASSERT_EQ(listing(dir), std::set<std::string>{"my budget 100%?.db"});
    const std::string bytes = corvane::testing::read_text(db);
    fs::permissions(db, c.file);
    fs::permissions(dir, c.folder);
    const CompatibilityResult r = inspect_database(db);
    EXPECT_FALSE(is_fresh_database(db));
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_EQ(r.state, "compatible") << r.detail;
    EXPECT_EQ(listing(dir), std::set<std::string>{"my budget 100%?.db"});
    EXPECT_TRUE(corvane::testing::read_text(db) == bytes);
  }
}

// A file a server holds is never read as immutable, though its log is
// empty now: the server may fill the log while it is read, and SQLite
// would then read pages of two moments as one file. It is read as a live
// file, through its log (whose index file SQLite adds beside it).
TEST(Compatibility, AFileAServerHoldsIsReadAsALiveFile) {
  TempDir dir;
  const fs::path db = dir / "held.db";
  make_db(db, 1);
  fs::remove(fs::path(db.string() + "-wal"));
  fs::remove(fs::path(db.string() + "-shm"));
  ASSERT_EQ(listing(dir.path()), std::set<std::string>{"held.db"});
  EXPECT_FALSE(server_file_lock::held_by_a_server(db));
  const int fd = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(server_file_lock::take_serving_lock(fd));
  EXPECT_TRUE(server_file_lock::held_by_a_server(db));
  EXPECT_EQ(inspect_database(db).state, "compatible");
  EXPECT_TRUE(listing(dir.path()).count("held.db-shm")) << "read as immutable";
  ::close(fd);
}

// A log with content is part of the database: tables that are only in it
// count, and the files beside it stay the ones that were there.
TEST(Compatibility, AWalWithContentIsReadWithTheDatabase) {
  TempDir dir;
  const fs::path db = dir / "a.db";
  {
    db::Connection c(db);
    c.exec("CREATE TABLE keep_open(x)");
  }
  db::Connection writer(db);
  writer.exec("PRAGMA wal_autocheckpoint = 0");
  make_db(db, 1);  // its tables go to the log of the open writer
  ASSERT_GT(fs::file_size(fs::path(db.string() + "-wal")), 0u);
  const auto before = listing(dir.path());
  EXPECT_EQ(inspect_database(db).state, "compatible");
  EXPECT_EQ(listing(dir.path()), before);
}

// Random bytes over pages in use, early and late in the file: refused as
// damaged (not taken for a fresh file), and the bytes stay as they were.
TEST(Compatibility, ADamagedFileIsRefusedAndLeftAsItWas) {
  for (double at : {0.30, 0.95}) {
    TempDir dir;
    const fs::path db = dir / "budget.db";
    corvane::testing::write_filled_database(db);
    ASSERT_EQ(inspect_database(db).state, "compatible-legacy") << inspect_database(db).detail;
    corvane::testing::damage_file(db, at);
    const std::string bytes = corvane::testing::read_text(db);

    const CompatibilityResult r = inspect_database(db);
    EXPECT_EQ(r.state, "incompatible") << at;
    EXPECT_EQ(r.version, -1);
    EXPECT_EQ(r.detail.rfind("This database file is damaged and cannot be used (", 0), 0u) << r.detail;
    EXPECT_NE(r.detail.find("). Restore it from a backup."), std::string::npos) << r.detail;
    EXPECT_EQ(r.detail.find('\n'), std::string::npos) << r.detail;
    EXPECT_THROW(require_compatible_database(db), IncompatibleDatabaseError);
    EXPECT_FALSE(is_fresh_database(db));
    EXPECT_TRUE(corvane::testing::read_text(db) == bytes) << at;
  }
}

TEST(Compatibility, RequireThrowsWithDetail) {
  TempDir dir;
  make_db(dir / "v2.db", 2);
  try {
    require_compatible_database(dir / "v2.db");
    FAIL() << "expected IncompatibleDatabaseError";
  } catch (const IncompatibleDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Database schema version 2 is not supported; this app requires 1.");
    EXPECT_EQ(e.result().version, 2);
  }
  make_db(dir / "v0.db", 0);
  EXPECT_EQ(require_compatible_database(dir / "v0.db").state, "compatible-legacy");
  EXPECT_TRUE(require_compatible_database(dir / "new.db").is_fresh());
}

TEST(Compatibility, StampOnlyWhenFresh) {
  TempDir dir;
  make_db(dir / "a.db", 0);
  stamp_fresh_database(dir / "a.db", false);
  EXPECT_EQ(inspect_database(dir / "a.db").state, "compatible-legacy");
  stamp_fresh_database(dir / "a.db", true);
  auto r = inspect_database(dir / "a.db");
  EXPECT_EQ(r.state, "compatible");
  EXPECT_EQ(r.version, 1);
}

TEST(Compatibility, TheLedgerStampsTheFileWhoseSchemaItCreates) {
  TempDir dir;
  // A new file gets its whole schema with the version in one transaction.
  ledger::DatabaseManager(dir / "new.db").close();
  auto r = inspect_database(dir / "new.db");
  EXPECT_EQ(r.state, "compatible") << r.detail;
  EXPECT_EQ(r.version, SCHEMA_VERSION);

  // A file that held tables before (an older release's) keeps its version.
  make_db(dir / "old.db", 0);
  ledger::DatabaseManager(dir / "old.db").close();
  EXPECT_EQ(inspect_database(dir / "old.db").state, "compatible-legacy");
}

}  // namespace
}  // namespace corvane::schema_compatibility
