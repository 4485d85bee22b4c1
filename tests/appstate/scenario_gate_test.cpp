#include "appstate/scenario_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "appstate/scenario_analysis.h"
#include "common/sqlite.h"
#include "support/test_support.h"

namespace corvane::appstate {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TempDir;

ScenarioCellTask task(const std::string& preset, std::filesystem::path db = {}) {
  ScenarioCellTask t;
  t.db_path = std::move(db);
  t.scenario_key = "housing=Own";
  t.preset_scenario = preset;
  t.end_year = 2040;
  return t;
}

// Records stored values instead of writing a database.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::string, std::optional<double>>> stored;
  ScenarioGate::CellStorer storer() {
    return [this](const ScenarioCellTask& t, std::optional<double> v) {
      std::lock_guard lk(mu);
      stored.emplace_back(t.preset_scenario, v);
    };
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return stored.size();
  }
};

// A cell computation that blocks until released, so a test can hold a cell
// in flight.
struct Latch {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  ScenarioGate::CellComputer computer(double value = 1.0) {
    return [this, value](const ScenarioCellTask&) {
      ++entered;
      released.wait();
      return std::optional<double>(value);
    };
  }
};

TEST(ScenarioGate, WaitingForegroundSectionWithNoCellProceedsAtOnce) {
  ScenarioGate gate;
  {
    ForegroundSection fg(gate, /*wait_for_idle=*/true);
    EXPECT_EQ(gate.pause_requests(), 1);
  }
  EXPECT_EQ(gate.pause_requests(), 0);
}

TEST(ScenarioGate, OverlappingForegroundSectionsHoldBackACellUntilBothClose) {
  Recorder rec;
  std::atomic<bool> started{false};
  ScenarioGate gate(
      [&](const ScenarioCellTask&) {
        started = true;
        return std::optional<double>(5.0);
      },
      rec.storer());
  auto first = std::make_unique<ForegroundSection>(gate);
  auto second = std::make_unique<ForegroundSection>(gate);
  ASSERT_EQ(gate.enqueue({task("Custom")}), 1u);
  ASSERT_TRUE(eventually([&] { return gate.status().paused; }));

  first.reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(started);
  EXPECT_TRUE(gate.status().paused);

  second.reset();
  ASSERT_TRUE(eventually([&] { return rec.count() == 1; }));
  EXPECT_EQ(rec.stored[0].second, 5.0);
  ASSERT_TRUE(eventually([&] { return !gate.worker_live(); }));
  auto s = gate.status();
  EXPECT_EQ(s.total, 1);
  EXPECT_EQ(s.done, 1);
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.paused);
}

TEST(ScenarioGate, FailingSectionsAndExtraReleasesLeaveTheCountRight) {
  Recorder rec;
  ScenarioGate gate([](const ScenarioCellTask&) { return std::optional<double>(1.0); }, rec.storer());
  try {
    ForegroundSection a(gate);
    ForegroundSection b(gate, true);
    EXPECT_EQ(gate.pause_requests(), 2);
    throw std::runtime_error("request failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(gate.pause_requests(), 0);
  try {
    BackgroundSlot slot(&gate);
    EXPECT_TRUE(gate.cell_active());
    throw std::runtime_error("cell failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(gate.cell_active());

  gate.leave_foreground();  // more releases than entries
  EXPECT_EQ(gate.pause_requests(), 0);

  gate.enqueue({task("Custom")});  // the worker is not held back by a stale count
  EXPECT_TRUE(eventually([&] { return rec.count() == 1; }));
}

TEST(ScenarioGate, DrainWithACellInFlightStillStoresThatCellOutsideTheProgress) {
  TempDir dir;
  auto db = dir / "t.db";
  {
    db::Connection c(db);
    ensure_scenario_analysis_schema(c);
  }
  Latch latch;
  ScenarioGate gate(latch.computer(42.0));  // default storer: scenario_analysis of the task's file
  gate.enqueue({task("Custom", db), task("Base - Stable", db), task("Bad - Recession", db)});
  ASSERT_TRUE(eventually([&] { return latch.entered == 1; }));
  EXPECT_EQ(gate.status().current, "housing=Own / Custom");

  EXPECT_EQ(gate.drain(), 2u);
  auto s = gate.status();
  EXPECT_EQ(s.total, 0);
  EXPECT_EQ(s.pending, 0);
  EXPECT_FALSE(s.running);

  // The cell in flight ends after the drain: its value is stored, and the
  // progress counts only what was queued since.
  latch.release.set_value();
  ASSERT_TRUE(eventually([&] { return !gate.worker_live(); }));
  s = gate.status();
  EXPECT_EQ(s.done, 0);
  EXPECT_EQ(s.total, 0);
  EXPECT_EQ(s.pending, 0);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(latch.entered, 1);  // the dropped cells never ran

  db::Connection c(db);
  auto rows = c.query("SELECT preset_scenario, value FROM scenario_analysis");
  ASSERT_EQ(rows.row_count(), 1u);
  EXPECT_EQ(rows.at(0, "preset_scenario").as_text(), "Custom");
  EXPECT_EQ(rows.at(0, "value").as_double(), 42.0);
}

TEST(ScenarioGate, ACellDrainedInFlightIsNotCountedInTheNextEnqueuesProgress) {
  Latch latch;
  Recorder rec;
  ScenarioGate gate(latch.computer(), rec.storer());
  gate.enqueue({task("Custom"), task("Base - Stable")});
  ASSERT_TRUE(eventually([&] { return latch.entered == 1; }));
  gate.drain();
  gate.enqueue({task("Bad - Recession")});
  latch.release.set_value();
  ASSERT_TRUE(eventually([&] { return !gate.worker_live(); }));
  auto s = gate.status();
  EXPECT_EQ(rec.count(), 2u);  // the drained cell in flight and the new one
  EXPECT_EQ(s.total, 1);
  EXPECT_EQ(s.done, 1);
  EXPECT_EQ(s.pending, 0);
}

TEST(ScenarioGate, DrainOfAnEmptyQueueStillResetsTheProgress) {
  Recorder rec;
  ScenarioGate gate([](const ScenarioCellTask&) -> std::optional<double> { throw std::runtime_error("no rules"); },
                    rec.storer());
  gate.enqueue({task("Custom")});
  ASSERT_TRUE(eventually([&] { return !gate.worker_live(); }));
  auto s = gate.status();
  EXPECT_EQ(s.done, 1);  // a failed cell counts as done ...
  EXPECT_EQ(s.error, "no rules");
  EXPECT_EQ(rec.count(), 0u);  // ... and stores nothing

  EXPECT_EQ(gate.drain(), 0u);
  s = gate.status();
  EXPECT_EQ(s.total, 0);
  EXPECT_EQ(s.done, 0);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.current, "");
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.paused);
}

TEST(ScenarioGate, RebuildingSectionWaitsForTheCellInFlightAndHoldsBackTheNext) {
  Recorder rec;
  Latch latch;
  ScenarioGate gate(latch.computer(), rec.storer());
  gate.enqueue({task("Custom"), task("Base - Stable")});
  ASSERT_TRUE(eventually([&] { return latch.entered == 1; }));

  std::atomic<bool> inside{false};
  std::promise<void> leave;
  std::thread request([&] {
    ForegroundSection fg(gate, /*wait_for_idle=*/true);
    inside = true;
    leave.get_future().wait();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(inside);  // the cell in flight is still running

  latch.release.set_value();
  ASSERT_TRUE(eventually([&] { return inside.load(); }));
  EXPECT_EQ(rec.count(), 1u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(latch.entered, 1);  // the next cell waits for the section to close

  leave.set_value();
  request.join();
  EXPECT_TRUE(eventually([&] { return rec.count() == 2; }));
}

TEST(ScenarioGate, WorkerAndBackgroundBlocksNeverRunTogether) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto enter = [&] {
    int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(1ms);
    --inside;
  };
  Recorder rec;
  ScenarioGate gate(
      [&](const ScenarioCellTask&) {
        enter();
        return std::optional<double>(1.0);
      },
      rec.storer());
  std::vector<ScenarioCellTask> tasks(20, task("Custom"));
  gate.enqueue(tasks);
  std::thread precompute([&] {
    for (int i = 0; i < 20; ++i) {
      BackgroundSlot slot(&gate);
      enter();
    }
  });
  precompute.join();
  ASSERT_TRUE(eventually([&] { return rec.count() == 20; }));
  EXPECT_EQ(most.load(), 1);
}

TEST(ScenarioGate, EnqueueStartsAWorkerOnlyWhenNeeded) {
  Recorder rec;
  Latch latch;
  ScenarioGate gate(latch.computer(), rec.storer());
  EXPECT_EQ(gate.enqueue({}), 0u);
  EXPECT_FALSE(gate.worker_live());
  EXPECT_EQ(gate.status().total, 0);

  gate.enqueue({task("Custom")});
  gate.enqueue({task("Custom"), task("Custom")});
  EXPECT_EQ(gate.status().total, 3);
  latch.release.set_value();
  ASSERT_TRUE(eventually([&] { return !gate.worker_live(); }));
  EXPECT_EQ(rec.count(), 3u);  // the same cell queued again is computed again

  gate.enqueue({task("Custom")});  // the worker ended: a new one starts
  EXPECT_TRUE(eventually([&] { return rec.count() == 4; }));
  EXPECT_EQ(gate.status().done, 4);
}

// What a profile's page shows as its last run: the cells of that run and
// that profile, however many runs came before and whatever other profiles
// queued. A cell held in flight lets the test see a run while it lasts.
TEST(ScenarioGate, EachProfileCountsItsOwnLastRun) {
  Recorder rec;
  Latch latch;
  ScenarioGate gate(latch.computer(), rec.storer());
  auto of = [](std::int64_t profile, int n) {
    std::vector<ScenarioCellTask> tasks(static_cast<std::size_t>(n), task("Custom"));
    for (auto& t : tasks) t.profile_id = profile;
    return tasks;
  };
  // Profile 1's first run of 6 cells, the first held in flight.
  ASSERT_EQ(gate.enqueue(of(1, 6)), 6u);
  ASSERT_TRUE(eventually([&] { return latch.entered == 1; }));
  ScenarioComputeStatus one = gate.status_of(1);
  EXPECT_EQ(one.total, 6);
  EXPECT_EQ(one.done, 0);
  EXPECT_TRUE(one.running);
  EXPECT_EQ(one.current, "housing=Own / Custom");
  // Profile 2 queues 90 behind them: its own run, nothing in flight of it.
  ASSERT_EQ(gate.enqueue(of(2, 90)), 90u);
  ScenarioComputeStatus two = gate.status_of(2);
  EXPECT_EQ(two.total, 90);
  EXPECT_TRUE(two.running);
  EXPECT_EQ(two.current, "");
  EXPECT_EQ(gate.status_of(1).total, 6);
  EXPECT_EQ(gate.status_of(3).total, 0);
  EXPECT_FALSE(gate.status_of(3).running);

  latch.release.set_value();
  ASSERT_TRUE(eventually([&] { return !gate.worker_live(); }));
  one = gate.status_of(1);
  EXPECT_EQ(one.done, 6);
  EXPECT_EQ(one.total, 6);
  EXPECT_FALSE(one.running);
  EXPECT_EQ(gate.status_of(2).done, 90);
  // A second run of profile 1 counts from nothing again: 6 of 6, not 12.
  ASSERT_EQ(gate.enqueue(of(1, 6)), 6u);
  ASSERT_TRUE(eventually([&] { return !gate.worker_live(); }));
  one = gate.status_of(1);
  EXPECT_EQ(one.total, 6);
  EXPECT_EQ(one.done, 6);
  EXPECT_EQ(gate.status_of(2).total, 90);
  // The process-wide record still counts everything since the last drain.
  EXPECT_EQ(gate.status().total, 102);
  // A profile whose queued cells are dropped has no run left.
  gate.drop_profile(2);
  EXPECT_EQ(gate.status_of(2).total, 0);
}

}  // namespace
}  // namespace corvane::appstate
