// POST /api/refresh against a scenario cell in flight, and a profile switch's
// warm thread, in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "appstate/scenario_gate.h"
#include "ledger/database_manager.h"
#include "live_app.h"
#include "server/http.h"
#include "server/ledger_data_routes.h"
#include "server/log.h"
#include "server/profile_routes.h"
#include "server/switch_warmup.h"

// The process-wide scenario gate is never destroyed (by design: a
// background thread still running at exit never meets a destroyed gate), so
// its last worker thread is never joined; ThreadSanitizer would report that
// as a leak when this program ends.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }

namespace corvane::server {
namespace {

using testing::eventually;
using testing::HooksGuard;
using testing::LiveApp;
using testing::TempDatabase;

class RefreshAndSwitch : public ::testing::Test {
 protected:
  ~RefreshAndSwitch() override { appstate::scenario_gate().set_cell_computer({}); }

  HooksGuard hooks_guard;
  bool routes_bound = (register_ledger_data_routes(), register_profile_routes(), true);
  TempDatabase db;
  LiveApp app;
};

TEST_F(RefreshAndSwitch, ARefreshAnswersAfterTheCellInFlightWithTheQueueEmpty) {
  {
    ledger::DatabaseManager m(db.path(), {}, Value(1));
  }
  appstate::ScenarioGate& gate = appstate::scenario_gate();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::atomic<bool> cell_ended{false};
  gate.set_cell_computer([&](const appstate::ScenarioCellTask&) -> std::optional<double> {
    ++started;
    released.wait();
    cell_ended = true;
    return 1.0;
  });
  std::vector<appstate::ScenarioCellTask> tasks(3);
  for (auto& t : tasks) {
    t.profile_id = 1;
    t.db_path = db.path();
    t.preset_scenario = "Custom";
    t.end_year = 2030;
  }
  gate.enqueue(tasks);
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }));

  std::atomic<bool> answered{false};
  bool ended_before_answer = false;
  std::thread client([&] {
    httplib::Client http = app.client();
    http.set_read_timeout(30, 0);
    auto r = http.Post("/api/refresh?profile_id=1", "", "application/json");
    ended_before_answer = cell_ended.load();
    answered = true;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(json::parse(r->body)["refresh"].size(), 6u) << r->body;
  });
  // The refresh drains the queue and then waits for the cell.
  ASSERT_TRUE(eventually([&] { return gate.status().total == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(answered.load());
  release.set_value();
  client.join();
  EXPECT_TRUE(ended_before_answer);
  EXPECT_TRUE(eventually([&] { return !gate.worker_live(); }));
  EXPECT_EQ(started.load(), 1);  // the two queued cells were dropped
  EXPECT_EQ(gate.status().pending, 0);
  EXPECT_EQ(gate.pause_requests(), 0);
}

// A switch made while an earlier switch's warm-up runs takes over: the
// earlier one stops at its next step boundary without a ready line (the
// launcher would take that line for the later switch), one warm-up runs at a
// time, and a switch to the profile already active starts nothing.
TEST_F(RefreshAndSwitch, TheLatestSwitchWinsAndOnlyItsWarmUpReportsReady) {
  // The switch's ledger steps do nothing; its forecast is the test's.
  hooks().derived_step = [](ledger::pipeline::Step step) -> std::optional<ledger::pipeline::StepFn> {
    using ledger::pipeline::Step;
    if (step != Step::Transfers && step != Step::Gains && step != Step::Shadow) return std::nullopt;
    return [](std::int64_t, const std::filesystem::path&) { return ledger::pipeline::StepDone{}; };
  };
  hooks().ensure_base_seed_rules_in_live = {};
  std::atomic<int> rebuilt{0}, running{0}, most{0};
  std::promise<void> second_switch;
  std::shared_future<void> switched = second_switch.get_future().share();
  hooks().rebuild_forecast_service = [&](std::int64_t pid, const std::filesystem::path&, const ForecastEngineSettings&) {
    most = std::max(most.load(), ++running);
    ++rebuilt;
    if (pid == 31) switched.wait();  // profile 31's last step runs until the switch to 32
    --running;
  };
  std::mutex mu;
  std::vector<std::string> lines;
  set_line_sink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  auto count = [&](const std::string& line) {
    std::lock_guard lk(mu);
    return std::count(lines.begin(), lines.end(), line);
  };
  const std::int64_t before = active_profile_id();
  httplib::Client http = app.client();
  auto choose = [&](int id) {
    auto r = http.Post("/api/active-profile", json{{"profile_id", id}}.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body)["profile_id"], id);
  };
  choose(31);
  ASSERT_TRUE(eventually([&] { return rebuilt.load() == 1; }));
  choose(32);
  choose(32);
  second_switch.set_value();
  ASSERT_TRUE(eventually([&] { return count("[profile-switch] All caches ready.") == 1; }));
  ASSERT_TRUE(wait_for_switch_warmups(std::chrono::seconds(30)));
  EXPECT_EQ(count("[profile-switch] Warm-up of profile 31 stopped: profile 32 was chosen since."), 1);
  EXPECT_EQ(count("[profile-switch] Warming ForecastService for profile 32 \u2026"), 1);
  EXPECT_EQ(count("[profile-switch] All caches ready."), 1);
  EXPECT_EQ(rebuilt.load(), 2);
  EXPECT_EQ(most.load(), 1);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(lines.back(), "[profile-switch] All caches ready.");
  }
  set_line_sink({});
  set_active_profile_id(before);
}

TEST(ScenarioGateDrop, ADeletedProfilesQueuedCellsLeaveTheQueueAndTheTotal) {
  std::atomic<int> computed_for_two{0};
  appstate::ScenarioGate gate(
      [&](const appstate::ScenarioCellTask& t) -> std::optional<double> {
        if (t.profile_id == 2) ++computed_for_two;
        return 1.0;
      },
      [](const appstate::ScenarioCellTask&, std::optional<double>) {});
  std::vector<appstate::ScenarioCellTask> tasks(5);
  for (std::size_t i = 0; i < tasks.size(); ++i) tasks[i].profile_id = i % 2 ? 2 : 1;
  {
    appstate::ForegroundSection pause(gate);  // nothing starts meanwhile
    gate.enqueue(tasks);
    EXPECT_EQ(gate.drop_profile(2), 2u);
    EXPECT_EQ(gate.drop_profile(2), 0u);
    EXPECT_EQ(gate.status().total, 3);
  }
  ASSERT_TRUE(eventually([&] { return !gate.status().running; }));
  EXPECT_EQ(gate.status().done, 3);
  EXPECT_EQ(gate.status().pending, 0);
  EXPECT_EQ(computed_for_two.load(), 0);
}

}  // namespace
}  // namespace corvane::server
