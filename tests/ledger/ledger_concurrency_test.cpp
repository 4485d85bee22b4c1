// Managers of several threads on one file at once: constructions, imports
// and rebuilds serialise on the database's write lock and lose nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ledger/database_manager.h"
#include "ledger/statement_parser.h"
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

// A statement file is read and hashed on a thread of its own while its rows
// are written; these files are longer than what the two hand over at once.
class LongStatementImport : public ::testing::Test {
 protected:
  static constexpr int kRows = 10000;
  // Row i (file line i + 2) is "Row i"; every 997th row repeats row 0,
  // and `cell` replaces the amount of the row at `odd_line`.
  void write(const std::string& name, int odd_line = 0, const std::string& cell = "") {
    std::string text = "Posting Date,Amount,Description\n";
    for (int i = 0; i < kRows; ++i) {
      const int line = i + 2;
      const int n = i % 997 == 0 ? 0 : i;
      text += "01/" + std::to_string(10 + n % 18) + "/2024,";
      text += line == odd_line ? cell : "-" + std::to_string(n + 1) + ".25";
      text += ",Row " + std::to_string(n) + "\n";
    }
    write_text(dir_ / name, text);
  }
  std::vector<std::string> rows(const std::string& sql) { return rows_of(manager_.conn(), sql); }

  TempDir dir_;
  const FieldMapping mapping_ = FieldMapping::from_pairs(
      {{"date_field", "Posting Date"}, {"amount_field", "Amount"}, {"description_field", "Description"}});
  DatabaseInsertManager manager_{dir_ / "l.db", shipped_config(), 1};
};

TEST_F(LongStatementImport, RowsKeepFileOrderAndOneRowPerIdentity) {
  // The last line's amount cannot be read: it is left out, and named.
  write("a.csv", kRows + 1, "abc");
  // Ids follow the file; the repeats of row 0 are transactions of their own
  // (their occurrence in their identity), stored too.
  ASSERT_EQ(manager_.insert_checking_account_data("Chase", dir_ / "a.csv", mapping_), kRows - 1);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM statement_checking_account_transactions WHERE description <> 'Row ' || "
                 "CAST(CASE WHEN (id - 1) % 997 = 0 THEN 0 ELSE id - 1 END AS TEXT)"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT COUNT(*), MIN(id), MAX(id) FROM all_actual_transactions"),
            (std::vector<std::string>{std::to_string(kRows - 1) + "|1|" + std::to_string(kRows - 1)}));
  EXPECT_EQ(manager_.last_import_report().left_out,
            std::vector<std::string>{"line " + std::to_string(kRows + 1) + ": Amount 'abc' is not an amount"});
  EXPECT_EQ(manager_.insert_checking_account_data("Chase", dir_ / "a.csv", mapping_), 0);
}

TEST_F(LongStatementImport, AFailureLateInTheFileStoresNothing) {
  // A fault found by the reading thread far into the file ...
  write("nul.csv", 9000, std::string("1\0", 2));
  try {
    manager_.insert_checking_account_data("Chase", dir_ / "nul.csv", mapping_);
    FAIL() << "import succeeded";
  } catch (const StatementFileError& e) {
    EXPECT_NE(std::string(e.what()).find("9000"), std::string::npos) << e.what();
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM statement_checking_account_transactions"), std::vector<std::string>{"0"});

  // ... and one found by the writing side while the file is still being read.
  manager_.conn().exec(
      "CREATE TRIGGER refuse_row BEFORE INSERT ON statement_checking_account_transactions "
      "WHEN NEW.description = 'Row 3000' BEGIN SELECT RAISE(ABORT, 'row refused'); END");
  write("ok.csv");
  EXPECT_THROW(manager_.insert_checking_account_data("Chase", dir_ / "ok.csv", mapping_), std::exception);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM statement_checking_account_transactions"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM all_actual_transactions"), std::vector<std::string>{"0"});
  manager_.conn().exec("DROP TRIGGER refuse_row");
  EXPECT_EQ(manager_.insert_checking_account_data("Chase", dir_ / "ok.csv", mapping_), kRows);
}

// A date that can only be read day first, far into a file whose earlier
// dates read either way: the rows written so far are undone and the whole
// file is read again, day first.
TEST_F(LongStatementImport, ADayFirstDateLateInTheFileRereadsItDayFirst) {
  std::string text = "Posting Date,Amount,Description\n";
  for (int i = 0; i < kRows; ++i) {
    const int line = i + 2;
    const std::string day = line == 9500 ? "25" : (i % 12 < 9 ? "0" : "") + std::to_string(i % 12 + 1);
    text += day + "/03/2024,-" + std::to_string(i + 1) + ".00,Row " + std::to_string(i) + "\n";
  }
  write_text(dir_ / "day_first.csv", text);
  ASSERT_EQ(manager_.insert_checking_account_data("Chase", dir_ / "day_first.csv", mapping_), kRows);
  const ImportReport& report = manager_.last_import_report();
  EXPECT_TRUE(report.day_first());
  EXPECT_EQ(report.dates.from, DateOrderFrom::Cells);
  EXPECT_EQ(report.dates.line, 9500u);
  EXPECT_EQ(report.dates.cell, "25/03/2024");
  // Every row once, every date in March.
  EXPECT_EQ(rows("SELECT COUNT(*), COUNT(DISTINCT hash_id), SUM(date LIKE '2024-03-%') FROM "
                 "statement_checking_account_transactions"),
            std::vector<std::string>{std::to_string(kRows) + "|" + std::to_string(kRows) + "|" + std::to_string(kRows)});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM all_actual_transactions WHERE date LIKE '2024-03-%'"),
            std::vector<std::string>{std::to_string(kRows)});
}

}  // namespace
}  // namespace corvane::ledger
