#include "server/warmup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <thread>
#include <chrono>
#include <regex>

#include "common/sqlite.h"
#include "forecast/forecast_parameters.h"
#include "ledger/derived_pipeline.h"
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
    // The sink holds a pointer to this fixture, so TearDown must take it away before the mutex and
    // the list are destroyed.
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
    // Matches digits, a point, exactly one digit and an "s", so "(12.4s)" becomes "(S)" and the
    // run's speed does not matter to the comparison.
    for (auto& l : lines) out.push_back(std::regex_replace(l, std::regex(R"(\d+\.\ds)"), "S"));
    return out;
  }

  HooksGuard guard;
  std::mutex mu;
  std::vector<std::string> lines;
};

// Each step's work as the test gives it: a failure's text, or a record that it ran.
struct StepPlan {
  // A step with no entry here succeeds. Fill the map before the warm-up starts: the steps read it
  // without the lock, which holds only while nobody changes it.
  std::map<ledger::pipeline::Step, std::string> failures;
  // Entries are "name:profile", added as steps succeed. Works that overlap may add theirs in
  // either order.
  std::vector<std::string> ran;
  std::mutex mu;

  void install() {
    // The hook keeps a pointer to this plan, so the plan must outlive each warm-up that uses it. A
    // later install replaces the hook.
    hooks().derived_step = [this](ledger::pipeline::Step step) -> std::optional<ledger::pipeline::StepFn> {
      return [this, step](std::int64_t pid, const std::filesystem::path&) {
        // Throws before the record below, so a failed step leaves no entry in `ran`.
        if (auto it = failures.find(step); it != failures.end()) throw std::runtime_error(it->second);
        std::lock_guard lk(mu);
        ran.push_back(std::string(ledger::pipeline::spec(step).name) + ":" + std::to_string(pid));
        return ledger::pipeline::StepDone{};
      };
    };
  }
};

// A failed step says so before its "done" line; a step that does not read
// what it wrote still runs, and one that does says it was not run. The
// profile is left out of date.
TEST_F(WarmupTest, FailedStepsReportBeforeTheirDoneLineAndTheirReadersAreNotRun) {
  using ledger::pipeline::Step;
  testing::TempDir dir;
  const auto db = dir / "budget.db";
  {
    StepPlan plan;
    plan.failures = {{Step::Rollups, "summariser broke"}};
    plan.install();
    warmup_caches(3, db);
    EXPECT_EQ(shown(), (std::vector<std::string>{
                           "[startup] step 1/5: Detecting transfers & unrealized gains",
                           "[startup]   done (S)",
                           "[startup] step 2/5: Rebuilding split/amortized transactions",
                           "[startup]   done (S)",
                           "[startup] step 3/5: Building balance & cashflow rollups",
                           "[startup]   Rollups failed (will retry on first request): summariser broke",
                           "[startup]   done (S)",
                           "[startup] step 4/5: Loading transactions",
                           "[startup]   done (S)",
                           "[startup] step 5/5: Loading forecast",
                           "[startup]   Forecast load failed (will retry on first request): not run, because "
                           "building the balances and cash-flow rollups did not finish",
                           "[startup]   done (S)",
                           "[startup] All caches ready. (S)",
                       }));
    // Sorted because the two works of step 1 run at once and may finish in either order.
    std::sort(plan.ran.begin(), plan.ran.end());
    // Rollups threw and the forecast was not run, so neither is listed. The transactions do not
    // read the rollups and still ran.
    EXPECT_EQ(plan.ran, (std::vector<std::string>{"gains:3", "shadow:3", "transactions:3", "transfers:3"}));
    EXPECT_TRUE(ledger::pipeline::out_of_date(db, 3));
  }
  {
    // The next warm-up brings the profile up to date whole: the combined
    // tables come first, under the first line.
    std::lock_guard lk(mu);
    lines.clear();
  }
  StepPlan plan;
  plan.failures = {{Step::Transfers, "database is locked"}};
  plan.install();
  warmup_caches(3, db);
  // A copy that hides the fixture's own list of the same name, so it can be read below without the
  // lock.
  const auto lines = shown();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{"[startup] step 1/5: Detecting transfers & unrealized gains",
                                      "[startup]   Transfer refresh failed (will retry on first request): database is "
                                      "locked",
                                      "[startup]   done (S)",
                                      "[startup] step 2/5: Rebuilding split/amortized transactions"}));
  // No sorting needed: the combined tables come before step 1, and of that step's two works only
  // the gains leave an entry, since the transfers threw. Everything from step 2 on was held back.
  EXPECT_EQ(plan.ran, (std::vector<std::string>{"combined:3", "gains:3"}));
  EXPECT_TRUE(ledger::pipeline::out_of_date(db, 3));
  // All steps well: the mark goes.
  StepPlan well;
  well.install();
  warmup_caches(3, db);
  // The combined tables, transfers, gains, shadow rows, rollups, transactions and forecast. Only
  // the number is compared, as the order can vary.
  EXPECT_EQ(well.ran.size(), 7u);
  EXPECT_FALSE(ledger::pipeline::out_of_date(db, 3));
}

TEST_F(WarmupTest, TheForecastLoadsWhileTheTransactionsLoadAndTheLinesKeepTheirOrder) {
  // Atomic because the forecast's thread sets it while the transactions' thread polls it.
  std::atomic<bool> forecast_started{false};
  bool overlapped = false;
  using ledger::pipeline::Step;
  hooks().derived_step = [&](Step step) -> std::optional<ledger::pipeline::StepFn> {
    if (step == Step::Transactions)
      return [&](std::int64_t, const std::filesystem::path&) -> ledger::pipeline::StepDone {
        // Waits (a bounded while) for step 5 to begin before this step ends.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!forecast_started && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Taken inside step 4, before it ends. Steps run one after the other would wait out the 60
        // seconds and leave this false, although the forecast would still set the flag later.
        overlapped = forecast_started;
        // Both steps fail, and step 5 may do so first; its failure must still be printed under its
        // own heading, after step 4's "done" line.
        throw std::runtime_error("grid broke");
      };
    if (step == Step::Forecast)
      return [&](std::int64_t, const std::filesystem::path&) -> ledger::pipeline::StepDone {
        forecast_started = true;
        throw std::runtime_error("engine failed");
      };
    return [](std::int64_t, const std::filesystem::path&) { return ledger::pipeline::StepDone{}; };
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
    // Throws only for a fresh database, and after counting. The call with false therefore succeeds
    // and the call with true fails, which makes two stamps in all.
    if (fresh) throw std::runtime_error("disk full");
  };
  EXPECT_EQ(run_sample_bootstrap("x.db", false), 2);
  EXPECT_EQ(run_sample_bootstrap("x.db", true), 2);  // a stamp failure keeps the Sample id
  EXPECT_EQ(stamps, 2);
  // A failed stamp is logged under the same prefix as a failed sample profile. The successful call
  // between them logs nothing.
  EXPECT_EQ(shown(), (std::vector<std::string>{"[startup] ensure_sample_profile failed: sample files missing",
                                               "[startup] ensure_sample_profile failed: disk full"}));
}

TEST_F(WarmupTest, BackgroundPrecomputeReportsItsOutcome) {
  struct Case {
    // The summary gives an error text, whether values were computed in this run, and how many.
    // With neither an error nor new values, only the hook's own "progress" line is expected.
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
    // Reset for each case, so a hook that was not called fails the gate check below.
    appstate::ScenarioGate* seen_gate = nullptr;
    hooks().ensure_sample_scenarios = [&](const std::filesystem::path&, std::int64_t profile,
                                          const std::function<void(std::string_view)>& progress,
                                          appstate::ScenarioGate* gate) {
      EXPECT_EQ(profile, 2);
      seen_gate = gate;
      progress("progress");
      return c.run();
    };
    // Returns only when the seeding has ended, so the lines are complete here. The busy-database
    // test below has to give it a thread of its own.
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
  // The rule file paths are shared by the whole process; they are saved here and put back at the
  // end for the tests that follow.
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
    // Takes the write lock at once, without writing anything, and keeps it until the rollback.
    writer.exec("BEGIN IMMEDIATE");
    std::thread seeding([&] { seed_sample_scenarios_in_background(*sample, db.path(), 0.0); });
    // The retry line shows that the first attempt gave up while the lock was still held. This is
    // an EXPECT because the rollback and the join must follow even on failure: destroying a thread
    // that was not joined ends the process.
    EXPECT_TRUE(testing::eventually([&] { return seen("Sample scenario seeding tries again"); }, std::chrono::seconds(120)));
    // Must come before the join, or this thread would wait for a seeding that is itself waiting
    // for the lock.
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
