// The scenario-analysis worker behind the grid routes, with the cell
// computation injected: the process's gate, its queue and progress, and the
// values the worker stores in the request database.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "appstate/forecast_ui_parameters.h"
#include "appstate/scenario_analysis.h"
#include "common/sqlite.h"
#include "live_app.h"
#include "server/forecast_settings.h"
#include "server/http.h"
#include "server/scenario_analysis_routes.h"
#include "server/scenario_dimension_routes.h"
#include "server/scenario_worker.h"

namespace corvane::server {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LiveApp;
using testing::TempDatabase;

// What the injected computation saw, and what it answers.
struct FakeCells {
  // Guards `seen` and `threads`, which the worker fills and the test thread reads. Tests set
  // `answer` and `gate` without it, so they do so before they enqueue, while no worker runs.
  std::mutex mu;
  std::vector<appstate::ScenarioCellTask> seen;
  std::set<std::thread::id> threads;
  std::function<std::optional<double>(const appstate::ScenarioCellTask&)> answer = [](const auto&) {
    return std::optional<double>(1.0);
  };
  // Starts out fulfilled, so cells pass straight through. A test that wants to hold the worker
  // puts in the future of a promise it fulfils later.
  std::shared_future<void> gate = [] {
    std::promise<void> p;
    p.set_value();
    return p.get_future().share();
  }();

  // The returned function keeps a bare pointer to this object, so it must leave the gate before
  // the object is destroyed.
  appstate::ScenarioGate::CellComputer computer() {
    return [this](const appstate::ScenarioCellTask& t) {
      gate.wait_for(10s);  // a failing test must not hang the worker
      std::lock_guard lk(mu);
      seen.push_back(t);
      threads.insert(std::this_thread::get_id());
      // Runs with `mu` held, so an answer must not lock `mu` or call `count()`. If it throws, the
      // task is already in `seen`.
      return answer(t);
    };
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return seen.size();
  }
};

class ScenarioWorker : public ::testing::Test {
 protected:
  ScenarioWorker() {
    appstate::scenario_gate().set_cell_computer(cells.computer());
    db::Connection c(db.path());
    appstate::ensure_scenario_analysis_schema(c);
  }
  ~ScenarioWorker() override {
    // The computer is removed only after the worker has ended and been joined, as a running cell
    // reaches `cells` through it. Members are destroyed after this body, so `cells` and `db`
    // outlive the worker.
    appstate::scenario_gate().drain();
    EXPECT_TRUE(eventually([] { return !appstate::scenario_gate().worker_live(); }));
    appstate::scenario_gate().join_finished_worker();
    appstate::scenario_gate().set_cell_computer({});
  }

  // Tasks differ only in their preset, so two calls with the same preset address the same stored
  // row.
  appstate::ScenarioCellTask task(const std::string& preset = "Custom") {
    appstate::ScenarioCellTask t;
    t.profile_id = 4;
    t.db_path = db.path();
    t.scenario_key = "kids=2";
    t.selection = {{"kids", "2"}};
    t.preset_scenario = preset;
    t.end_year = 2040;
    return t;
  }
  // `done` adds up over the enqueues of a test: after two batches of one cell the caller waits for
  // 2. The worker must have ended too, so a new enqueue or a changed `answer` doesn't meet it.
  bool finished(std::int64_t done) {
    return eventually([&] {
      auto s = appstate::scenario_gate().status();
      return s.done >= done && !appstate::scenario_gate().worker_live();
    });
  }
  // One text per row, columns joined by `|` and SQL NULL spelled `NULL`.
  std::vector<std::string> rows(const std::string& sql) {
    db::Connection c(db.path());
    return testing::rows_of(c, sql);
  }
  // Uses EXPECT because ASSERT needs a void function; without a response the caller gets a null
  // json.
  json post(const std::string& path, const json& body) {
    auto r = http.Post(path, body.dump(), "application/json");
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << r->body;
    return json::parse(r->body);
  }

  FakeCells cells;
  testing::HooksGuard hooks_guard;
  // Members are initialised in declaration order, so the routes are registered after `hooks_guard`
  // exists and before `app` is built. The comma expression runs the calls left to right and yields
  // the final true.
  bool routes_bound = (register_forecast_settings_routes(), register_scenario_dimension_routes(),
                       register_scenario_analysis_routes(), true);
  TempDatabase db;
  LiveApp app;
  httplib::Client http = app.client();
};

TEST_F(ScenarioWorker, EmptyEnqueueStartsNoWorkerAndLeavesTheProgress) {
  EXPECT_EQ(enqueue_scenario_compute({}), 0u);
  EXPECT_FALSE(appstate::scenario_gate().worker_live());
  auto s = appstate::scenario_gate().status();
  EXPECT_EQ(s.total, 0);
  EXPECT_FALSE(s.running);
}

TEST_F(ScenarioWorker, TwoQuickEnqueuesShareOneWorker) {
  std::promise<void> release;
  // Holds the first cell, so the second enqueue is sure to meet a live worker and the progress can
  // be read midway.
  cells.gate = release.get_future().share();
  EXPECT_EQ(enqueue_scenario_compute({task()}), 1u);
  EXPECT_EQ(enqueue_scenario_compute({task("Base - Stable"), task("Bad - Recession")}), 2u);
  auto s = appstate::scenario_gate().status();
  // The second batch extends the running progress instead of restarting it: 1 + 2 = 3.
  EXPECT_EQ(s.total, 3);
  EXPECT_TRUE(s.running);
  release.set_value();
  ASSERT_TRUE(finished(3));
  std::lock_guard lk(cells.mu);
  EXPECT_EQ(cells.threads.size(), 1u);
  ASSERT_EQ(cells.seen.size(), 3u);
  EXPECT_EQ(cells.seen[2].preset_scenario, "Bad - Recession");  // in queue order
  EXPECT_EQ(appstate::scenario_gate().status().pending, 0);
}

TEST_F(ScenarioWorker, ACellQueuedTwiceReplacesItsValueAndUpdatedAt) {
  std::atomic<int> calls{0};
  cells.answer = [&](const auto&) { return std::optional<double>(++calls == 1 ? 10.0 : 20.0); };
  enqueue_scenario_compute({task()});
  ASSERT_TRUE(finished(1));
  EXPECT_EQ(rows("SELECT value FROM scenario_analysis"), std::vector<std::string>{"10.0"});
  // Set back by hand, so the comparison below doesn't depend on the clock moving between two quick
  // runs.
  db::Connection(db.path()).exec("UPDATE scenario_analysis SET updated_at = '2000-01-01 00:00:00'");
  enqueue_scenario_compute({task()});
  ASSERT_TRUE(finished(2));
  // A single row shows that the second value replaced the first. The empty second column is the
  // forecast version, and the last is the comparison, 1 for true.
  EXPECT_EQ(rows("SELECT profile_id, forecast_version, scenario_key, preset_scenario, metric, end_year, value, "
                 "updated_at > '2000-01-01 00:00:00' FROM scenario_analysis"),
            std::vector<std::string>{"4||kids=2|Custom|balance|2040|20.0|1"});
}

TEST_F(ScenarioWorker, AFailingCellSetsErrorCountsDoneAndKeepsTheStoredValue) {
  {
    db::Connection c(db.path());
    // The same key as `task()`, so the failing cell would overwrite this 5.0 if it stored
    // anything.
    appstate::upsert_scenario_value(c, {4, "", "kids=2", "Custom", 2040}, 5.0);
  }
  cells.answer = [](const auto&) -> std::optional<double> { throw std::runtime_error("the forecast run failed"); };
  enqueue_scenario_compute({task()});
  ASSERT_TRUE(finished(1));
  auto s = appstate::scenario_gate().status();
  EXPECT_EQ(s.error, "the forecast run failed");
  // `done` counts finished attempts, not successes. Otherwise a failure would keep `finished()`
  // waiting, here and for the 2 below.
  EXPECT_EQ(s.done, 1);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(rows("SELECT value FROM scenario_analysis"), std::vector<std::string>{"5.0"});

  // A cell without a value stores NULL; the next enqueue empties the error.
  cells.answer = [](const auto&) { return std::optional<double>(); };
  enqueue_scenario_compute({task("Base - Stable")});
  EXPECT_EQ(appstate::scenario_gate().status().error, "");
  ASSERT_TRUE(finished(2));
  EXPECT_EQ(rows("SELECT preset_scenario, value FROM scenario_analysis ORDER BY id"),
            (std::vector<std::string>{"Custom|5.0", "Base - Stable|NULL"}));
}

TEST_F(ScenarioWorker, ComputeRouteQueuesCellsWithTheSavedHorizonAndTheGridShowsThem) {
  // Two options and one preset give 2 × 1 = 2 cells.
  post("/api/scenario-dimensions?profile_id=4",
       {{"dimensions", {{{"label", "Kids"}, {"options", {"0", "2"}}}}}});
  post("/api/forecast/ui-parameters?profile_id=4", {{"plan_end_year", 2090}, {"retirement_year", 2060}});
  // The answer depends on the option, so values stored under the wrong scenario would show in the
  // grid.
  cells.answer = [](const appstate::ScenarioCellTask& t) {
    return std::optional<double>(t.selection.at("kids") == "2" ? 200.0 : 100.0);
  };
  json q = post("/api/forecast/scenario-analysis/compute",
                {{"profile_id", 4}, {"forecast_version", " v1 "}, {"preset_scenarios", {"Custom"}}, {"end_year", 2050}});
  EXPECT_EQ(q["queued"], 2);
  ASSERT_TRUE(finished(2));
  {
    std::lock_guard lk(cells.mu);
    ASSERT_EQ(cells.seen.size(), 2u);
    // Cells follow the option order, so the second one is `kids=2`. The version arrives trimmed
    // and `end_year` is the request's, while the plan end and retirement years come from the saved
    // settings.
    const auto& t = cells.seen[1];
    EXPECT_EQ(t.profile_id, 4);
    EXPECT_EQ(t.db_path, db.path());
    EXPECT_EQ(t.forecast_version, "v1");
    EXPECT_EQ(t.scenario_key, "kids=2");
    EXPECT_EQ(t.end_year, 2050);
    EXPECT_EQ(t.plan_end_year, 2090);
    EXPECT_EQ(t.retirement_year, 2060);
  }
  json g = post("/api/forecast/scenario-analysis",
                {{"profile_id", 4}, {"forecast_version", "v1"}, {"preset_scenarios", {"Custom"}}, {"end_year", 2050}});
  EXPECT_EQ(g["rows"][0]["values"]["Custom"], 100.0);
  EXPECT_EQ(g["rows"][1]["values"]["Custom"], 200.0);
  EXPECT_EQ(g["rows"][1]["exact"]["Custom"], true);
  EXPECT_EQ(g["missing"], 0);
  EXPECT_EQ(g["progress"]["done"], 2);
  // Nothing left to queue.
  EXPECT_EQ(post("/api/forecast/scenario-analysis/compute",
                 {{"profile_id", 4}, {"forecast_version", "v1"}, {"preset_scenarios", {"Custom"}}, {"end_year", 2050}})
                ["queued"],
            0);
}

TEST_F(ScenarioWorker, ValuesStoredBeforeARecomputeReadAsStaleUntilTheirNewValueArrives) {
  {
    db::Connection c(db.path());
    // This test stores no dimensions, so the grid has one row and its scenario key is empty.
    appstate::upsert_scenario_value(c, {4, "", "", "Custom", 2050}, 1.0);
    c.exec("UPDATE scenario_analysis SET updated_at = '2000-01-01 00:00:00'");
  }
  std::promise<void> release;
  cells.gate = release.get_future().share();
  cells.answer = [](const auto&) { return std::optional<double>(2.0); };
  const json body = {{"profile_id", 4}, {"preset_scenarios", {"Custom"}}, {"end_year", 2050}};
  json recompute = body;
  // Without this flag the stored 1.0 would count as present and nothing would be queued.
  recompute["recompute"] = "yes";
  json q = post("/api/forecast/scenario-analysis/compute", recompute);
  EXPECT_EQ(q["queued"], 1);
  json read = body;
  // The server's own mark goes back with each read. A value with an older `updated_at` is still
  // shown, but as stale and not exact.
  read["recompute_since"] = q["recompute_since"];
  json g = post("/api/forecast/scenario-analysis", read);
  EXPECT_EQ(g["rows"][0]["values"]["Custom"], 1.0);
  EXPECT_EQ(g["rows"][0]["exact"]["Custom"], false);
  EXPECT_EQ(g["stale"], 1);
  // The cell held at the gate still counts as pending.
  EXPECT_EQ(g["progress"]["pending"], 1);

  release.set_value();
  ASSERT_TRUE(finished(1));
  // The mark in `read` is unchanged, so only the newly stored value can turn the row exact.
  g = post("/api/forecast/scenario-analysis", read);
  EXPECT_EQ(g["rows"][0]["values"]["Custom"], 2.0);
  EXPECT_EQ(g["rows"][0]["exact"]["Custom"], true);
  EXPECT_EQ(g["stale"], 0);
}

}  // namespace
}  // namespace corvane::server
