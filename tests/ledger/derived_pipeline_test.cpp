// The derived-data runner: a step whose input a failed step should have
// written is not run and says why; the profile's out-of-date mark is set
// before a run after changed rows, set when a step fails and cleared only
// when every step succeeded; a profile left out of date is brought up to
// date whole; the mark survives the process (a mark read from the file is
// one an earlier process left) and one that cannot be read counts as set.
#include "ledger/derived_pipeline.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/sqlite.h"
#include "support/test_support.h"

namespace corvane::ledger::pipeline {
namespace {

namespace fs = std::filesystem;

std::vector<Step> every_step() {
  return {Step::Combined, Step::Transfers, Step::Gains, Step::Shadow, Step::Rollups, Step::Transactions, Step::Forecast};
}

// Every step's work stands in for its own: it fails with the failure
// given for it, else records that it ran (and whether the mark stood then).
struct StandIns {
  std::map<Step, std::exception_ptr> failures;
  std::vector<Step> ran;
  std::vector<bool> marked_while_running;
  std::mutex mu;

  RunOptions options(std::vector<Step> steps) {
    RunOptions o;
    o.steps = std::move(steps);
    o.transfers_beside_gains = true;
    o.forecast_beside_transactions = true;
    o.work = [this](Step step) -> std::optional<StepFn> {
      return [this, step](std::int64_t pid, const fs::path& db) {
        if (auto it = failures.find(step); it != failures.end()) std::rethrow_exception(it->second);
        std::lock_guard lk(mu);
        ran.push_back(step);
        marked_while_running.push_back(out_of_date(db, pid));
        return StepDone{};
      };
    };
    return o;
  }
};

// What each step reported: "ok", "failed", or why it was not run.
std::map<std::string, std::string> outcomes(const RunResult& r) {
  std::map<std::string, std::string> out;
  for (const auto& s : r.steps) out[std::string(s.name)] = s.ok ? "ok" : s.ran ? "failed" : s.error;
  return out;
}

TEST(DerivedPipeline, AStepWhoseInputFailedIsNotRunAndSaysWhichStepDidNotFinish) {
  const std::string after_rollups = "not run, because building the balances and cash-flow rollups did not finish";
  const std::string after_transfers = "not run, because detecting transfers did not finish";
  const std::string after_gains = "not run, because computing unrealized gains did not finish";
  struct Case {
    Step failing;
    std::map<std::string, std::string> expected;
  };
  const std::vector<Case> cases = {
      // A full disk in the rollups: the loaded rows do not read them, the forecast does.
      {Step::Rollups,
       {{"combined", "ok"}, {"transfers", "ok"}, {"gains", "ok"}, {"shadow", "ok"}, {"rollups", "failed"},
        {"transactions", "ok"}, {"forecast", after_rollups}}},
      // Gains beside transfers run all the same; all that reads the flags does not.
      {Step::Transfers,
       {{"combined", "ok"}, {"transfers", "failed"}, {"gains", "ok"}, {"shadow", after_transfers},
        {"rollups", after_transfers}, {"transactions", after_transfers},
        {"forecast", "not run, because building the balances and cash-flow rollups did not finish"}}},
      // The split rows copy the gains; the rollups read the split rows.
      {Step::Gains,
       {{"combined", "ok"}, {"transfers", "ok"}, {"gains", "failed"}, {"shadow", after_gains},
        {"rollups", "not run, because rebuilding the split and amortized rows did not finish"},
        {"transactions", "not run, because rebuilding the split and amortized rows did not finish"},
        {"forecast", after_rollups}}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    StandIns stand_ins;
    stand_ins.failures[c.failing] = std::make_exception_ptr(db::DbError(SQLITE_FULL, "database or disk is full"));
    const RunResult r = run(1, dir / "budget.db", stand_ins.options(every_step()));
    EXPECT_EQ(outcomes(r), c.expected) << spec(c.failing).name;
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.first_failure()->step, c.failing);
    EXPECT_TRUE(r.first_failure()->failure);
    for (const auto& s : r.steps) EXPECT_EQ(static_cast<bool>(s.failure), s.ran && !s.ok) << s.name;
    EXPECT_EQ(staleness(dir / "budget.db", 1), Staleness::StepsFailed);
  }
}

TEST(DerivedPipeline, TheMarkStandsFromBeforeTheFirstStepUntilEveryStepSucceeded) {
  testing::TempDir dir;
  const fs::path db = dir / "budget.db";
  StandIns first;
  RunOptions o = first.options({Step::Combined, Step::Transfers, Step::Rollups, Step::Forecast});
  o.rows_changed = true;
  EXPECT_TRUE(run(4, db, o).ok());
  EXPECT_EQ(first.marked_while_running, std::vector<bool>(4, true));
  EXPECT_EQ(staleness(db, 4), Staleness::None);

  // A failed step: set, and the next run (even one after new rows that asks
  // for fewer steps) runs every step a change of rows calls for.
  StandIns failing;
  failing.failures[Step::Forecast] = std::make_exception_ptr(std::runtime_error("no rules"));
  o = failing.options({Step::Combined, Step::Transfers, Step::Rollups, Step::Forecast});
  o.rows_changed = true;
  EXPECT_FALSE(run(4, db, o).ok());
  EXPECT_EQ(staleness(db, 4), Staleness::StepsFailed);
  StandIns whole;
  o = whole.options({Step::Combined, Step::Transfers, Step::Rollups, Step::Forecast});
  o.rows_changed = true;
  EXPECT_TRUE(run(4, db, o).ok());
  EXPECT_EQ(std::set<Step>(whole.ran.begin(), whole.ran.end()),
            (std::set<Step>{Step::Combined, Step::Transfers, Step::Gains, Step::Shadow, Step::Rollups, Step::Forecast}));
  EXPECT_FALSE(out_of_date(db, 4));

  // Rows stored whose own refresh comes later: the refresh after them runs
  // what it asks for; any other run (a warm-up) runs every such step.
  mark_out_of_date(db, 4);
  EXPECT_EQ(staleness(db, 4), Staleness::RowsStored);
  StandIns own;
  o = own.options({Step::Combined, Step::Transfers, Step::Rollups, Step::Forecast});
  o.rows_changed = true;
  EXPECT_TRUE(run(4, db, o).ok());
  EXPECT_EQ(own.ran.size(), 4u);
  mark_out_of_date(db, 4);
  StandIns warmup;
  EXPECT_TRUE(run(4, db, warmup.options({Step::Transfers, Step::Gains, Step::Transactions})).ok());
  EXPECT_EQ(std::set<Step>(warmup.ran.begin(), warmup.ran.end()),
            (std::set<Step>{Step::Combined, Step::Transfers, Step::Gains, Step::Shadow, Step::Rollups,
                            Step::Transactions}));
  EXPECT_FALSE(out_of_date(db, 4));

  // A run stopped at a step boundary clears nothing.
  mark_out_of_date(db, 4);
  StandIns stopped;
  o = stopped.options({Step::Transfers});
  o.stop = [] { return true; };
  EXPECT_TRUE(run(4, db, o).stopped);
  EXPECT_TRUE(out_of_date(db, 4));
}

TEST(DerivedPipeline, AMarkStoredWithTheRowsOutlivesTheProcessAndOneThatCannotBeReadCountsAsSet) {
  testing::TempDir dir;
  const fs::path db = dir / "budget.db";
  {
    // An importer's transaction, as an earlier process made it.
    db::Connection conn(db);
    conn.exec("CREATE TABLE rows (x)");
    db::Transaction tx(conn);
    conn.exec("INSERT INTO rows VALUES (1)");
    mark_out_of_date_in(conn, 5);
    tx.commit();
  }
  {
    // Rolled back with its rows, it is not there.
    db::Connection conn(db);
    db::Transaction tx(conn);
    mark_out_of_date_in(conn, 6);
  }
  EXPECT_TRUE(left_out_of_date(db, 5));
  EXPECT_EQ(staleness(db, 5), Staleness::RowsStored);
  EXPECT_FALSE(out_of_date(db, 6));
  // Once this process ran it, it is its own.
  StandIns stand_ins;
  EXPECT_TRUE(run(5, db, stand_ins.options({Step::Transactions})).ok());
  EXPECT_FALSE(left_out_of_date(db, 5));
  EXPECT_FALSE(out_of_date(db, 5));

  // A file whose mark cannot be read (no database): out of date, and left so.
  testing::write_text(dir / "broken.db", std::string(4096, 'x'));
  EXPECT_TRUE(out_of_date(dir / "broken.db", 1));
  EXPECT_TRUE(left_out_of_date(dir / "broken.db", 1));
  EXPECT_FALSE(out_of_date(dir / "none.db", 1));  // no file: nothing derived
}

}  // namespace
}  // namespace corvane::ledger::pipeline
