// Rule-file writes and preset lookups from many threads at once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "forecast/forecast_parameters.h"
#include "forecast/preset_scenario_rates.h"
#include "support/test_support.h"

namespace corvane::forecast {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_text;

// Eight threads save to one file, each under its own profile. A save that wrote back a stale copy
// of the file would drop another profile's rules, so afterwards each profile must still hold
// exactly one rule, that of its last round, "r49".
TEST(RuleFileConcurrency, SavesOfDifferentProfilesLoseNoPartition) {
  TempDir dir;
  fs::path live = dir / "live.yaml";
  constexpr int kThreads = 8, kRounds = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop counter is captured by value because it moves on while the thread runs. The other
    // captures are references, valid because the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      ProfileRef profile(t + 1, std::string("Profile ").append(std::to_string(t + 1)));
      for (int round = 0; round < kRounds; ++round) {
        Json data = Json::object();
        Json r = Json::object({{"id", std::string("r").append(std::to_string(round))}, {"value", round}});
        data["live_parameters"] = Json::array({r});
        if (!save_live_parameters(data, profile, live)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    Json rules = load_live_parameters(t + 1, live)["live_parameters"];
    ASSERT_EQ(rules.size(), 1u) << "profile " << t + 1;
    EXPECT_EQ(rules[0]["id"], std::string("r").append(std::to_string(kRounds - 1)));
  }
}

TEST(RuleFileConcurrency, EditsUnderTheLiveFileLockLoseNoUpdate) {
  TempDir dir;
  fs::path live = dir / "live.yaml";
  fs::path seed = dir / "seed.yaml";
  constexpr int kThreads = 4, kRounds = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // A caller's own read-modify-write, holding the lock across it.
        LiveRulesLock lock(live);
        Json data = load_parameters(1, seed, live);
        // Ids such as "2-7" are unique across threads and rounds, so a lost update shows up as a
        // missing rule.
        data["live_parameters"].push_back(Json::object({{"id", std::to_string(t) + "-" + std::to_string(round)}}));
        ASSERT_TRUE(save_live_parameters(data, 1, live));
      }
      // And overrides posted at the same time, each stored exactly once.
      Json payload = Json::parse(R"({"mode": "absolute_value", "value": 1,
                                     "target": {"metric": "Income", "category": "Other", "from": "2030"}})");
      // A different child per thread makes the targets differ, so the overrides count as separate
      // rules.
      payload["target"]["child"] = "line " + std::to_string(t);
      upsert_live_parameter_from_payload(payload, 1, seed, live);
    });
  }
  for (auto& th : threads) th.join();
  Json rules = load_live_parameters(1, live)["live_parameters"];
  // 4 threads times 20 rounds plus 4 overrides: 84 rules.
  EXPECT_EQ(rules.size(), static_cast<std::size_t>(kThreads * kRounds + kThreads));
}

TEST(PresetRatesConcurrency, LookupsWhileTheFileChanges) {
  TempDir dir;
  fs::path file = dir / "rates.csv";
  auto contents = [](int stocks) {
    return "preset_scenario,year_from_present,stocks_pct,bonds_pct,inflation_pct\nBase - Stable,0," +
           std::to_string(stocks) + ",4,2\n";
  };
  // The file must exist before the readers start, or their first lookups would count as misses.
  write_text(file, contents(1));
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        auto r = get_preset_year_rates("Base - Stable", 2030, 2025, file);
        if (!r) ++misses;
      }
    });
  for (int i = 2; i < 40; ++i) {
    fs::path temp = dir / "rates.tmp";
    write_text(temp, contents(i));
    // The new text is completed under another name and then moved over the old file, so readers
    // meet one whole version or the other. Writing in place could show them a half-written file.
    fs::rename(temp, file);
  }
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(misses.load(), 0);
  // The loop ends with i = 39, so a lookup after the last rename must return 39 and not a cached
  // earlier rate.
  EXPECT_DOUBLE_EQ(get_preset_year_rates("Base - Stable", 2030, 2025, file)->stocks_pct, 39.0);
}

}  // namespace
}  // namespace corvane::forecast
