/*
 * Eight threads at once open a database file that does not exist yet, create the table if needed
 * and insert one row each; none may fail. Five rounds, each with a fresh folder, repeat the race
 * to create the file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/sqlite.h"
#include "support/test_support.h"

namespace corvane::db {
namespace {

using corvane::testing::TempDir;

TEST(SqliteConcurrency, ConnectionsOpeningOneNewFileTogetherAllSucceed) {
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    auto path = dir / "new.db";
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        try {
          Connection c(path);
          c.exec("CREATE TABLE IF NOT EXISTS t (v INTEGER)");
          c.execute("INSERT INTO t (v) VALUES (?)", t);
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          ++failures;
        }
      });
    for (auto& th : threads) th.join();
    ASSERT_EQ(failures.load(), 0);
    Connection c(path);
    // One row per thread: a lost insert would lower the count.
    EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM t")->as_int(), 8);
    EXPECT_EQ(c.scalar("PRAGMA journal_mode")->as_text(), "wal");
  }
}

}  // namespace
}  // namespace corvane::db
