// The Sample reset as a rebuilding request of the scenario priority gate: it
// drops every queued cell and waits for the cell in flight, whatever profile
// that cell belongs to. In process, with a cell computer that blocks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "appstate/scenario_gate.h"
#include "forecast/forecast_parameters.h"
#include "live_app.h"
#include "server/hooks.h"
#include "server/sample_profile_routes.h"
#include "server/state.h"
#include "server/warmup.h"

// The server's process-wide gate is never destroyed (so a background thread
// still running at exit never meets a destroyed gate), and the last worker
// thread it started is therefore never joined: not a leak of this program.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }

namespace corvane::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(SampleResetGate, AResetDropsTheQueueAndWaitsForAnotherProfilesRunningCell) {
  TempDatabase db;
  const auto saved_seed = forecast::seed_forecast_parameters_path();
  const auto saved_live = forecast::live_forecast_parameters_path();
  auto [seed, live] = forecast::configure_forecast_paths(db.path());
  server::set_rule_file_paths({seed, live});
  // A re-seed thread the reset may start finds no precompute to run; it
  // outlives this test, so the hook stays empty for the rest of the program.
  server::hooks().ensure_sample_scenarios = nullptr;
  auto sample = server::run_sample_bootstrap(db.path(), true);
  ASSERT_TRUE(sample);

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> computed{0};
  appstate::ScenarioGate& gate = appstate::scenario_gate();
  gate.set_cell_computer([&](const appstate::ScenarioCellTask&) -> std::optional<double> {
    ++computed;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return 1.0;
  });

  server::register_sample_profile_routes();
  LiveApp app;

  std::vector<appstate::ScenarioCellTask> tasks(3);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    tasks[i].profile_id = 1;
    tasks[i].db_path = db.path();
    tasks[i].preset_scenario = "Base - Stable";
    tasks[i].end_year = 2040 + static_cast<int>(i);
  }
  ASSERT_EQ(gate.enqueue(tasks), 3u);
  ASSERT_TRUE(eventually([&] { return computed.load() == 1; }));

  std::atomic<bool> answered{false};
  int status = 0;
  json body;
  std::thread reset([&] {
    auto c = app.client();
    c.set_read_timeout(60s);
    auto res = c.Post("/api/sample-profile/reset");
    if (res) {
      status = res->status;
      body = json::parse(res->body, nullptr, false);
    }
    answered = true;
  });

  // The queue is gone and the reset sits in its section, behind the cell.
  EXPECT_TRUE(eventually([&] { return gate.status().total == 0 && gate.pause_requests() == 1; }));
  EXPECT_FALSE(answered.load());
  EXPECT_TRUE(gate.cell_active());

  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  reset.join();

  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(body.value("success", false), true);
  EXPECT_EQ(body.value("sample_profile_id", 0), *sample);
  EXPECT_EQ(body.value("modified", true), false);
  EXPECT_TRUE(eventually([&] { return !gate.worker_live(); }));
  EXPECT_EQ(computed.load(), 1);  // the two queued cells were dropped
  auto progress = gate.status();
  EXPECT_EQ(progress.total, 0);
  EXPECT_EQ(progress.pending, 0);
  EXPECT_EQ(gate.pause_requests(), 0);

  gate.set_cell_computer({});
  forecast::set_forecast_parameter_paths(saved_seed, saved_live);
}

}  // namespace
}  // namespace corvane::testing
