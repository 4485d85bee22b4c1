/*
 * Runs the SQLite wrapper against real database files in temporary folders. Values go in through
 * bound parameters and come back as typed cells, errors from SQLite surface as DbError, and a
 * Transaction undoes its work unless commit was reached. Other tests look at the files themselves:
 * whether one is created, under which name and with which permissions.
 */
#include "common/sqlite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace corvane::db {
namespace {

using corvane::testing::TempDir;

TEST(QuoteIdent, AcceptsPlainNamesOnly) {
  EXPECT_EQ(quote_ident("forecast_by_year_user"), "\"forecast_by_year_user\"");
  EXPECT_EQ(quote_ident("_x9"), "\"_x9\"");
  for (const char* bad : {"", "9lives", "a b", "a\"b", "x;DROP TABLE t", "na\xC3\xAFve", "a-b"})
    EXPECT_THROW(quote_ident(bad), std::invalid_argument) << bad;
}

TEST(Connection, BindsEveryValueKind) {
  TempDir dir;
  Connection c(dir / "t.db");
  c.exec("CREATE TABLE t (a, b, c, d)");
  // The third value would end the statement if pasted into the SQL; bound, it is stored as plain
  // text.
  c.execute("INSERT INTO t VALUES (?, ?, ?, ?)", 7, 2.5, "x'); DROP TABLE t; --", Null{});
  auto rows = c.query("SELECT a, b, c, d FROM t");
  ASSERT_EQ(rows.row_count(), 1u);
  EXPECT_EQ(rows.at(0, "a").as_int(), 7);
  EXPECT_DOUBLE_EQ(rows.at(0, "b").as_double(), 2.5);
  EXPECT_EQ(rows.at(0, "c").as_text(), "x'); DROP TABLE t; --");
  EXPECT_TRUE(rows.at(0, "d").is_null());
  EXPECT_EQ(c.scalar("SELECT count(*) FROM t")->as_int(), 1);
  // No row matches, which gives an empty result rather than a NULL value.
  EXPECT_FALSE(c.scalar("SELECT a FROM t WHERE a = ?", 8));

  // The typed binds store the same kinds; an empty text stays text, not NULL.
  auto st = c.prepare("INSERT INTO t VALUES (?, ?, ?, ?)");
  st.bind_int(1, 9).bind_double(2, -0.5).bind_text(3, std::string_view()).bind_null(4);
  st.run();
  // typeof and length make SQLite itself report what was stored, and a = 9 leaves out the row
  // inserted first.
  auto typed = c.query("SELECT typeof(a) AS ta, b, typeof(c) AS tc, length(c) AS lc, typeof(d) AS td FROM t "
                       "WHERE a = 9");
  ASSERT_EQ(typed.row_count(), 1u);
  EXPECT_EQ(typed.at(0, "ta").as_text(), "integer");
  EXPECT_DOUBLE_EQ(typed.at(0, "b").as_double(), -0.5);
  EXPECT_EQ(typed.at(0, "tc").as_text(), "text");
  EXPECT_EQ(typed.at(0, "lc").as_int(), 0);
  EXPECT_EQ(typed.at(0, "td").as_text(), "null");
}

TEST(Connection, UsesWalAndReportsErrors) {
  TempDir dir;
  Connection c(dir / "t.db");
  EXPECT_EQ(c.scalar("PRAGMA journal_mode")->as_text(), "wal");
  EXPECT_THROW(c.exec("SELECT * FROM missing"), DbError);
  EXPECT_THROW(c.prepare("NOT SQL"), DbError);
}

TEST(Connection, SchemaProbes) {
  TempDir dir;
  Connection c(dir / "t.db");
  c.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'a'); CREATE VIEW v AS SELECT * FROM t");
  EXPECT_TRUE(c.table_exists("t"));
  EXPECT_FALSE(c.table_exists("v"));
  EXPECT_TRUE(c.view_exists("v"));
  auto info = c.table_info("t");
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].name, "id");
  EXPECT_EQ(info[0].pk, 1);
  EXPECT_EQ(info[1].type, "TEXT");
  EXPECT_TRUE(info[1].not_null);
  // The default is reported as SQL source, so its quotes are part of the text.
  EXPECT_EQ(info[1].default_value.value(), "'a'");
  EXPECT_TRUE(c.column_exists("t", "name"));
  EXPECT_FALSE(c.column_exists("t", "other"));
  EXPECT_TRUE(c.table_info("missing").empty());
}

TEST(Transaction, RollsBackUnlessCommitted) {
  TempDir dir;
  Connection c(dir / "t.db");
  c.exec("CREATE TABLE t (k INTEGER PRIMARY KEY)");
  c.execute("INSERT INTO t VALUES (1)");
  try {
    Transaction tx(c);
    c.execute("DELETE FROM t");
    c.execute("INSERT INTO t VALUES (2)");
    c.execute("INSERT INTO t VALUES (2)");  // primary key clash
    tx.commit();
  } catch (const DbError&) {
  }
  EXPECT_FALSE(c.in_transaction());
  // The clash throws before commit, and unwinding destroys tx: the delete and the first insert of
  // 2 are both undone, leaving key 1.
  EXPECT_EQ(c.scalar("SELECT group_concat(k) FROM t")->as_text(), "1");
  {
    Transaction tx(c);
    c.execute("INSERT INTO t VALUES (3)");
    tx.commit();
  }
  EXPECT_EQ(c.scalar("SELECT count(*) FROM t")->as_int(), 2);
}

TEST(Connection, ReadOnlyNeverCreatesAndTakesNamesLiterally) {
  TempDir dir;
  EXPECT_THROW(Connection(dir / "absent.db", OpenMode::ReadOnly), DbError);
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.db"));
  // A name with URI characters is a plain file name.
  auto odd = dir / "a?mode=rwc#x%41.db";
  {
    Connection w(odd);
    w.exec("CREATE TABLE t (x)");
  }
  Connection r(odd, OpenMode::ReadOnly);
  // Finding the table shows that both modes opened the same file; read as a URI, the name would
  // end at the question mark.
  EXPECT_TRUE(r.table_exists("t"));
  EXPECT_THROW(r.exec("INSERT INTO t VALUES (1)"), DbError);
}

// Returns 0 when stat fails, so a missing file cannot match the expected 0600 or 0644.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat sb {};
  return ::stat(p.c_str(), &sb) == 0 ? sb.st_mode & 07777 : 0;
}

// A new file, its write-ahead log and its shared-memory index are readable
// by their owner only; a file that exists keeps the rights it was given.
TEST(Connection, CreatesItsFilesReadableByTheOwnerOnly) {
  TempDir dir;
  // A given mode of 0 means that the file is not made beforehand.
  for (auto [name, given] : {std::pair<const char*, mode_t>{"new.db", 0}, {"shared.db", 0644}}) {
    const auto db = dir / name;
    if (given) {
      corvane::testing::write_text(db, "");
      ASSERT_EQ(::chmod(db.c_str(), given), 0);
    }
    // c must stay open during the checks, since SQLite normally removes the -wal and -shm files
    // when the last connection closes.
    Connection c(db);
    c.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)");
    const mode_t expected = given ? given : 0600;
    for (const char* suffix : {"", "-wal", "-shm"})
      EXPECT_EQ(mode_of(db.string() + suffix), expected) << name << suffix;
  }
}

TEST(Placeholders, ListsAndChunks) {
  EXPECT_EQ(placeholders(3), "?,?,?");
  EXPECT_EQ(placeholders(0), "");
  std::vector<int> v(1201);
  // 1201 items split into 500, 500 and 201.
  auto parts = chunked(v, 500);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2].size(), 201u);
}

}  // namespace
}  // namespace corvane::db
