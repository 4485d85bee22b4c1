// Readers, edits and invalidation of one ledger data cache from several
// threads at once (run under ThreadSanitizer as well).
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "derived_fixture.h"
#include "ledger/data_cache.h"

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
          json a = json::parse(t % 2 ? dc->get_data(2).dump() : dc->get_rollups().dump());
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
    for (int i = 0; i < 6; ++i) {
      first->mark_mutation();
      first->patch_transfer_flags({"a", "b"}, i % 2 == 0);
      if (i % 3 == 0) first->invalidate();
      std::this_thread::yield();
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(first->unsaved_count(), 6);
  // The answer handed out before the edits is as it was.
  EXPECT_EQ(early.dump(), early_text);
}

}  // namespace
}  // namespace corvane::ledger
