// Readers, edits and invalidation of one ledger data cache from several
// threads at once (run under ThreadSanitizer as well).
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/sqlite.h"
#include "derived_fixture.h"
#include "ledger/data_cache.h"
#include "ledger/data_summarizer.h"

namespace corvane::ledger {
namespace {

using json = nlohmann::ordered_json;

class CacheConcurrency : public testing::DerivedFixture {};

TEST_F(CacheConcurrency, ReadersEditsAndInvalidationInterleave) {
  checking("a", Value("2024-01-01"), Value(-10.0), Value(90.0));
  checking("b", Value("2024-01-02"), Value(-20.0), Value(70.0));
  checking("c", Value("2024-01-03"), Value(100.0), Value(170.0));
  const std::string path = db().string();
  auto first = DataCache::get(1, path);
  const LedgerDataResponse early = first->get_data();
  const std::string early_text = early.dump();

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        auto dc = DataCache::get(1, path);
        if (dc != first) ++failures;
        try {
          // An answer held while the rows are patched reads the same twice.
          const LedgerDataResponse held = t % 2 ? dc->get_data(2) : dc->get_rollups();
          const std::string text = held.dump();
          std::this_thread::yield();
          if (held.dump() != text) ++failures;
          json a = json::parse(text);
          if (a["success"] != true) ++failures;
          if (t % 2 && a["transactions"]["data"].size() != 2) ++failures;
          if (a["checking_balance_by_day"]["data"].size() != 3) ++failures;
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  threads.emplace_back([&] {
    db::Connection conn{std::filesystem::path(path)};
    for (int i = 0; i < 6; ++i) {
      first->mark_mutation();
      first->patch_transfer_flags({"a", "b"}, {}, i % 2 == 0);
      // Changed in the rows' own memory while no answer holds them.
      conn.execute("UPDATE all_actual_transactions SET cashflow_category = ? WHERE profile_id = 1 AND hash_id = 'c'",
                   std::string(i % 2 ? "Gift" : "Bonus"));
      first->patch_cashflow_categories(conn, [](const TransactionRow&) { return true; });
      if (i % 3 == 0) first->invalidate();
      std::this_thread::yield();
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(first->unsaved_count(), 6);
  // The last category edit is what the next read shows.
  const json last = json::parse(first->get_data().dump());
  std::string category_of_c;
  for (const auto& row : last["transactions"]["data"])
    if (row["hash_id"] == "c") category_of_c = row["cashflow_category"].get<std::string>();
  EXPECT_EQ(category_of_c, "Gift");
  // The answer handed out before the edits is as it was.
  EXPECT_EQ(early.dump(), early_text);
}

// Reads from several threads while another connection holds the database
// for writing: each answers, and hands the profile to the later writer; once
// the database is free the later writer's refresh (on a thread of its own,
// beside further reads) writes the rollup tables.
TEST_F(CacheConcurrency, ReadsBesideAWriterAndTheLaterWritersRefreshInterleave) {
  checking("a", Value("2024-01-01"), Value(-10.0), Value(90.0));
  checking("b", Value("2024-01-02"), Value(-20.0), Value(70.0));
  checking("c", Value("2024-01-03"), Value(100.0), Value(170.0));
  summarizer().reset();  // the derived rows made current first
  const std::string path = db().string();
  std::mutex mu;
  std::condition_variable handed_over;
  int handed = 0;
  bool free = false;
  DataCache::set_later_rollup_writer([&](std::int64_t, const std::string&) {
    std::lock_guard lk(mu);
    ++handed;
    handed_over.notify_all();
  });
  struct Unset {
    ~Unset() { DataCache::set_later_rollup_writer(nullptr); }
  } unset;
  std::atomic<int> failures{0};
  auto read = [&](int times) {
    for (int i = 0; i < times; ++i) {
      try {
        auto dc = DataCache::get(1, path);
        dc->invalidate_rollups();
        json a = json::parse(dc->get_rollups().dump());
        if (a["checking_balance_by_day"]["data"].size() != 3) ++failures;
      } catch (const std::exception&) {
        ++failures;
      }
    }
  };
  std::thread later([&] {
    std::unique_lock lk(mu);
    handed_over.wait(lk, [&] { return free && handed > 0; });
    lk.unlock();
    DataCache::get(1, path)->refresh_rollups();
  });
  {
    db::Connection other{std::filesystem::path(path)};
    other.exec("BEGIN IMMEDIATE");
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) readers.emplace_back(read, 3);
    for (auto& r : readers) r.join();
    other.exec("ROLLBACK");
  }
  {
    std::lock_guard lk(mu);
    EXPECT_GE(handed, 1);  // reads computed beside the writer (one thread's may find another's layer)
    free = true;
  }
  handed_over.notify_all();
  std::thread beside(read, 3);
  later.join();
  beside.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(rows("SELECT day, balance FROM checking_account_balance_by_day WHERE profile_id = 1 ORDER BY day"),
            (testing::V{"2024-01-01|90.0", "2024-01-02|70.0", "2024-01-03|170.0"}));
}

}  // namespace
}  // namespace corvane::ledger
