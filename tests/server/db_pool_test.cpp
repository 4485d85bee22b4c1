// Reused request connections: kept when clean, dropped after a failure, an
// open transaction, a live statement, or a change of the database file.
#include "server/db_pool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/sqlite.h"
#include "support/test_support.h"

namespace corvane::server {
namespace {

class DbPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { close_idle_connections(); }
  void TearDown() override { close_idle_connections(); }
  testing::TempDir dir;
};

sqlite3* handle_of(const std::filesystem::path& db) {
  auto lease = lease_connection(db);
  lease->scalar("SELECT COUNT(*) FROM sqlite_master");
  return lease->handle();
}

TEST_F(DbPoolTest, ACleanConnectionIsReusedAndKeepsTheWriteAheadLog) {
  const auto db = dir / "a.db";
  sqlite3* first = handle_of(db);
  EXPECT_EQ(handle_of(db), first);
  EXPECT_EQ(idle_connection_count(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir / "a.db-wal"));
  {
    auto a = lease_connection(db);
    auto b = lease_connection(db);  // a second lease on one thread: a second connection
    EXPECT_NE(a->handle(), b->handle());
  }
  EXPECT_EQ(idle_connection_count(), 2u);
}

TEST_F(DbPoolTest, ConnectionsLeftUnusableAreNotReused) {
  const auto db = dir / "a.db";
  {
    auto lease = lease_connection(db);
    lease->exec("CREATE TABLE t (x)");
  }
  struct Case {
    const char* what;
    std::function<void(db::Connection&)> leave;
  } cases[] = {
      {"open transaction", [](db::Connection& c) { c.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"); }},
      {"failure unwinding the lease", [](db::Connection&) { throw std::runtime_error("route failed"); }},
      {"discarded", [](db::Connection&) {}},
  };
  for (const auto& c : cases) {
    close_idle_connections();
    sqlite3* before = handle_of(db);
    try {
      auto lease = lease_connection(db);
      ASSERT_EQ(lease->handle(), before);
      c.leave(*lease);
      if (std::string(c.what) == "discarded") lease.discard();
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(idle_connection_count(), 0u) << c.what;
    auto next = lease_connection(db);
    EXPECT_FALSE(next->in_transaction()) << c.what;
  }
  // The open transaction was rolled back, not left holding the write lock.
  db::Connection other(db);
  EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM t")->as_int(), 0);
  other.exec("INSERT INTO t VALUES (2)");
}

TEST_F(DbPoolTest, AReplacedOrOtherDatabaseFileGetsAFreshConnection) {
  const auto a = dir / "a.db";
  const auto b = dir / "b.db";
  {
    auto lease = lease_connection(a);
    lease->exec("CREATE TABLE old_file (x)");
  }
  // The file is deleted and made anew under the same name.
  close_idle_connections();
  handle_of(a);
  std::filesystem::remove(a);
  std::filesystem::remove(dir / "a.db-wal");
  std::filesystem::remove(dir / "a.db-shm");
  {
    db::Connection fresh(a);
    fresh.exec("CREATE TABLE new_file (x)");
  }
  {
    auto lease = lease_connection(a);
    EXPECT_TRUE(lease->scalar("SELECT 1 FROM sqlite_master WHERE name = 'new_file'").has_value());
  }
  // Leasing another file closes the idle connections to the first.
  handle_of(b);
  EXPECT_EQ(idle_connection_count(), 1u);
}

}  // namespace
}  // namespace corvane::server
