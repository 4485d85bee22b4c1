#include "server/warmup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <regex>

#include "common/sqlite.h"
#include "forecast/forecast_parameters.h"
#include "live_app.h"
#include "sample/initialize_db.h"
#include "server/log.h"
#include "support/test_support.h"

namespace corvane::server {
namespace {

using testing::HooksGuard;

class WarmupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_line_sink([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  void TearDown() override { set_line_sink({}); }
  // The lines with the seconds replaced by "S".
  std::vector<std::string> shown() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& l : lines) out.push_back(std::regex_replace(l, std::regex(R"(\d+\.\ds)"), "S"));
    return out;
  }

  HooksGuard guard;
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(WarmupTest, FailedStepsReportBeforeTheirDoneLineAndTheRestStillRun) {
  std::vector<std::string> ran;
  std::mutex ran_mu;
  auto ok = [&](std::string name) {
    return [&, name](std::int64_t pid, const std::filesystem::path&) {
      std::lock_guard lk(ran_mu);
      ran.push_back(name + ":" + std::to_string(pid));
    };
  };
  auto fail = [](std::string text) {
    return [text](std::int64_t, const std::filesystem::path&) { throw std::runtime_error(text); };
  };
  hooks().refresh_transfers = fail("database is locked");
  hooks().refresh_unrealized_gains = fail("no balance table");
  hooks().refresh_shadow_transactions = ok("shadow");
  hooks().warm_rollups = fail("summariser broke");
  hooks().warm_transactions = ok("transactions");
  hooks().rebuild_forecast_service = [](std::int64_t, const std::filesystem::path&, const ForecastEngineSettings&) {
    throw std::runtime_error("engine failed");
  };

  warmup_caches(3, "/nonexistent/budget.db");
  EXPECT_EQ(shown(), (std::vector<std::string>{
                         "[startup] step 1/5: Detecting transfers & unrealized gains",
                         "[startup]   Transfer refresh failed (will retry on first request): database is locked",
                         "[startup]   Unrealized gains failed (will retry on first request): no balance table",
                         "[startup]   done (S)",
                         "[startup] step 2/5: Rebuilding split/amortized transactions",
                         "[startup]   done (S)",
                         "[startup] step 3/5: Building balance & cashflow rollups",
                         "[startup]   Rollups failed (will retry on first request): summariser broke",
                         "[startup]   done (S)",
                         "[startup] step 4/5: Loading transactions",
                         "[startup]   done (S)",
                         "[startup] step 5/5: Loading forecast",
                         "[startup]   Forecast load failed (will retry on first request): engine failed",
                         "[startup]   done (S)",
                         "[startup] All caches ready. (S)",
                     }));
  EXPECT_EQ(ran, (std::vector<std::string>{"shadow:3", "transactions:3"}));
}

TEST_F(WarmupTest, TheForecastLoadsWhileTheTransactionsLoadAndTheLinesKeepTheirOrder) {
  std::atomic<bool> forecast_started{false};
  bool overlapped = false;
  hooks().warm_transactions = [&](std::int64_t, const std::filesystem::path&) {
    // Waits (a bounded while) for step 5 to begin before this step ends.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!forecast_started && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    overlapped = forecast_started;
    throw std::runtime_error("grid broke");
  };
  hooks().rebuild_forecast_service = [&](std::int64_t, const std::filesystem::path&, const ForecastEngineSettings&) {
    forecast_started = true;
    throw std::runtime_error("engine failed");
  };
  warmup_caches(1, "/nonexistent/budget.db");
  EXPECT_TRUE(overlapped);
  const auto lines = shown();
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 7, lines.end()),
            (std::vector<std::string>{
                "[startup] step 4/5: Loading transactions",
                "[startup]   Transactions load failed (will retry on first request): grid broke",
                "[startup]   done (S)",
                "[startup] step 5/5: Loading forecast",
                "[startup]   Forecast load failed (will retry on first request): engine failed",
                "[startup]   done (S)",
                "[startup] All caches ready. (S)",
            }));
}

TEST_F(WarmupTest, BootstrapFailureSkipsTheStampAndGivesNoSampleId) {
  int stamps = 0;
  hooks().stamp_fresh_database = [&](const std::filesystem::path&, bool) { ++stamps; };
  hooks().ensure_sample_profile = [](const std::filesystem::path&) -> std::optional<std::int64_t> {
    throw std::runtime_error("sample files missing");
  };
  EXPECT_EQ(run_sample_bootstrap("x.db", true), std::nullopt);
  EXPECT_EQ(stamps, 0);

  hooks().ensure_sample_profile = [](const std::filesystem::path&) { return std::optional<std::int64_t>(2); };
  hooks().stamp_fresh_database = [&](const std::filesystem::path&, bool fresh) {
    ++stamps;
    if (fresh) throw std::runtime_error("disk full");
  };
  EXPECT_EQ(run_sample_bootstrap("x.db", false), 2);
  EXPECT_EQ(run_sample_bootstrap("x.db", true), 2);  // a stamp failure keeps the Sample id
  EXPECT_EQ(stamps, 2);
  EXPECT_EQ(shown(), (std::vector<std::string>{"[startup] ensure_sample_profile failed: sample files missing",
                                               "[startup] ensure_sample_profile failed: disk full"}));
}

TEST_F(WarmupTest, BackgroundPrecomputeReportsItsOutcome) {
  struct Case {
    std::function<SampleScenarioSummary()> run;
    std::vector<std::string> expected;
  } cases[] = {
      {[] { return SampleScenarioSummary{std::nullopt, true, 180}; },
       {"progress", "[scenario-background] Sample scenarios ready: 180 values"}},
      {[] { return SampleScenarioSummary{std::nullopt, false, 0}; }, {"progress"}},  // computed before
      {[] { return SampleScenarioSummary{"no rules", false, 0}; },
       {"progress", "[scenario-background] Sample scenario seeding failed: no rules"}},
      {[]() -> SampleScenarioSummary { throw std::runtime_error("precompute crashed"); },
       {"progress", "[scenario-background] Sample scenario seeding failed: precompute crashed"}},
  };
  for (auto& c : cases) {
    {
      std::lock_guard lk(mu);
      lines.clear();
    }
    appstate::ScenarioGate* seen_gate = nullptr;
    hooks().ensure_sample_scenarios = [&](const std::filesystem::path&, std::int64_t profile,
                                          const std::function<void(std::string_view)>& progress,
                                          appstate::ScenarioGate* gate) {
      EXPECT_EQ(profile, 2);
      seen_gate = gate;
      progress("progress");
      return c.run();
    };
    seed_sample_scenarios_in_background(2, "x.db", 0.0);
    EXPECT_EQ(shown(), c.expected);
    EXPECT_EQ(seen_gate, &appstate::scenario_gate());
  }
}

// The real precompute behind another writer that holds the database longer
// than the precompute waits (a long upload, say): it tries again and stores
// the grid, instead of leaving it missing until the next start.
TEST_F(WarmupTest, TheBackgroundSeedingWaitsOutABusyDatabaseAndStoresTheGrid) {
  testing::TempDatabase db;
  const auto shipped = sample::_newest_sample_date(sample::sample_data_dir() / "checking_account.csv");
  ASSERT_TRUE(shipped);
  testing::ClockGuard clock(*shipped);  // the shipped sample files count as fresh
  const auto saved_seed = forecast::seed_forecast_parameters_path();
  const auto saved_live = forecast::live_forecast_parameters_path();
  const RuleFilePaths saved_paths = rule_file_paths();
  auto [seed, live] = forecast::configure_forecast_paths(db.path());
  set_rule_file_paths({seed, live});
  const auto sample = run_sample_bootstrap(db.path(), true);
  ASSERT_TRUE(sample);

  auto seen = [&](const std::string& text) {
    std::lock_guard lk(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  {
    db::Connection writer(db.path());
    writer.exec("BEGIN IMMEDIATE");
    std::thread seeding([&] { seed_sample_scenarios_in_background(*sample, db.path(), 0.0); });
    EXPECT_TRUE(testing::eventually([&] { return seen("Sample scenario seeding tries again"); }, std::chrono::seconds(120)));
    writer.exec("ROLLBACK");
    seeding.join();
  }
  EXPECT_TRUE(seen("[scenario-background] Sample scenarios ready: ")) << ::testing::PrintToString(shown());
  EXPECT_FALSE(seen("Sample scenario seeding failed")) << ::testing::PrintToString(shown());
  db::Connection c(db.path(), db::OpenMode::ReadOnly);
  EXPECT_GT(c.scalar("SELECT COUNT(*) FROM scenario_analysis WHERE profile_id = ?", *sample)->as_int(), 0);
  forecast::set_forecast_parameter_paths(saved_seed, saved_live);
  set_rule_file_paths(saved_paths);
}

}  // namespace
}  // namespace corvane::server
