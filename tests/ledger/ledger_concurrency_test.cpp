// Managers of several threads on one file at once: constructions, imports
// and rebuilds serialise on the database's write lock and lose nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ledger/database_manager.h"
#include "ledger_test_support.h"
#include "support/test_support.h"

namespace corvane::ledger {
namespace {

std::filesystem::path file_of(const corvane::testing::TempDir& dir, int thread) {
  std::string name = "t";
  name += std::to_string(thread);
  name += ".csv";
  return dir / name;
}

using corvane::testing::TempDir;
using corvane::testing::write_text;
using testing::rows_of;
using testing::shipped_config;

TEST(LedgerConcurrency, ManagersOfSeveralThreadsShareOneFile) {
  TempDir dir;
  const auto db = dir / "shared.db";
  const FieldMapping mapping = FieldMapping::from_pairs(
      {{"date_field", "Posting Date"}, {"amount_field", "Amount"}, {"description_field", "Description"}});
  constexpr int kThreads = 4, kRows = 30;
  for (int t = 0; t < kThreads; ++t) {
    std::string text = "Posting Date,Amount,Description\n";
    for (int i = 0; i < kRows; ++i)
      text.append("01/")
          .append(std::to_string(10 + i % 18))
          .append("/2024,-")
          .append(std::to_string(i + 1))
          .append(".00,Thread ")
          .append(std::to_string(t))
          .append(" row ")
          .append(std::to_string(i))
          .append("\n");
    write_text(file_of(dir, t), text);
  }

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        const int profile = t % 2 + 1;  // two threads per profile
        for (int round = 0; round < 3; ++round) {
          DatabaseInsertManager m(db, shipped_config(), profile);
          m.insert_checking_account_data("Chase", file_of(dir, t), mapping);
          DatabaseManager reader(db, shipped_config(), profile);
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "thread " << t << ": " << e.what();
        ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);

  for (int profile = 1; profile <= 2; ++profile) {
    DatabaseManager m(db, shipped_config(), profile);
    const std::string p = std::to_string(profile);
    EXPECT_EQ(rows_of(m.conn(), "SELECT COUNT(*) FROM statement_checking_account_transactions WHERE profile_id = " + p),
              std::vector<std::string>{std::to_string(2 * kRows)});
    EXPECT_EQ(rows_of(m.conn(), "SELECT COUNT(*) FROM all_actual_transactions WHERE profile_id = " + p),
              std::vector<std::string>{std::to_string(2 * kRows)});
  }
}

}  // namespace
}  // namespace corvane::ledger
