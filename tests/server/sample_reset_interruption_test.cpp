// A Sample reset cut short by SIGKILL at moments spread over its run (each
// kill lands while the reset's pending record is in the database): the next
// start finishes it, so the Sample is as a clean reset leaves it, never half
// reset (derived rows or transfers gone while the status says nothing is
// left to reset).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/sqlite.h"
#include "forecast/forecast_parameters.h"
#include "ledger/app_paths.h"
#include "sample/profile_snapshot.h"
#include "sample/sample_profile_reset.h"
#include "served_database.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// What the Sample holds: its rows in every table, the rules of its
// partition, and what its status route says.
struct SampleState {
  ProfileSnapshot rows;
  std::vector<std::string> rules;
  bool actuals_modified = false;
  bool forecast_modified = false;
  bool operator==(const SampleState&) const = default;
};

void PrintTo(const SampleState& s, std::ostream* os) {
  PrintTo(s.rows, os);
  *os << ", " << s.rules.size() << " rules, actuals " << (s.actuals_modified ? "modified" : "as shipped")
      << ", forecast " << (s.forecast_modified ? "modified" : "as shipped");
}

class SampleResetInterruption : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = copy_prepared_database(dir.path());
    start();
    sample_ = query_int(db_, "SELECT id FROM profiles WHERE name = 'Sample' COLLATE NOCASE");
    ASSERT_GT(sample_, 0);
  }

  void start() {
    served_.reset();
    served_ = std::make_unique<ServedProgram>(db_, dir.path(), base_env(dir.path()), std::chrono::seconds(120));
  }

  JsonClient& client() { return served_->client(); }

  json ok(const std::string& path, const json& body) {
    Reply r = client().post(path, body);
    EXPECT_EQ(r.status, 200) << path << " -> " << r.text;
    return r.body;
  }

  // Edits of both halves, as a person makes them on the pages: a split, a
  // transfer mark and a category of the tour's transactions, a forecast
  // line edit and a custom forecast line.
  void modify() {
    Reply status = client().get("/api/sample-profile/status");
    ASSERT_EQ(status.status, 200) << status.text;
    const std::string dinner = status.body["dinner_hash_id"];
    const std::string payback = status.body["payback_hash_ids"][0];
    const json profile = {{"profile_id", sample_}};
    auto with = [&](json body) {
      body.update(profile);
      return body;
    };
    ok("/api/mark-split", with({{"hash_id", dinner}, {"split_transaction", "-50"}}));
    ok("/api/mark-transfer", with({{"hash_id", payback}}));
    ok("/api/cashflow/categories", with({{"metric", "Expenses"}, {"name", "Dining"}}));
    ok("/api/cashflow/transaction/reassign", with({{"metric", "Expenses"}, {"category", "Dining"}, {"hash_ids", {dinner}}}));
    const int year = clock::current_year();
    ok("/api/forecast/override",
       with({{"mode", "absolute_value"},
             {"value", 1234},
             {"target", {{"metric", "Expenses"}, {"category", "Edit"}, {"child", "Trip"}, {"period_type", "year"},
                         {"from", std::to_string(year + 2)}}}}));
    ok("/api/forecast/custom-rows", with({{"metric", "Income"}, {"vendor", "Side job"}}));
  }

  // Whether the database records a Sample reset that has begun and not
  // ended.
  bool reset_pending() {
    db::Connection c(db_, db::OpenMode::ReadOnly);
    return sample::pending_sample_reset(c, sample_).has_value();
  }

  // A Sample reset posted on a thread of its own (a kill may cut it off).
  std::jthread post_reset() {
    const int port = served_->process().wait_until_listening().value_or(0);
    return std::jthread([port] {
      httplib::Client http("127.0.0.1", port);
      http.set_read_timeout(std::chrono::seconds(120));
      (void)http.Post("/api/sample-profile/reset", "{}", "application/json");
    });
  }

  SampleState state() {
    SampleState s{profile_snapshot(db_, sample_), {}, false, false};
    const auto live = app_paths::live_forecast_path(db_);
    const auto doc = forecast::load_live_parameters(forecast::ProfileRef(sample_), live);
    for (const auto& rule : doc["live_parameters"]) s.rules.push_back(rule.dump());
    std::sort(s.rules.begin(), s.rules.end());
    Reply status = client().get("/api/sample-profile/status");
    EXPECT_EQ(status.status, 200) << status.text;
    s.actuals_modified = status.body.value("actuals_modified", true);
    s.forecast_modified = status.body.value("forecast_modified", true);
    return s;
  }

  TempDir dir;
  fs::path db_;
  std::unique_ptr<ServedProgram> served_;
  std::int64_t sample_ = 0;
};

TEST_F(SampleResetInterruption, AResetKilledAtAnyMomentIsFinishedByTheNextStart) {
  // A clean reset of the edits is the reference; its run, from its pending
  // record's writing to its removal, is timed.
  modify();
  const SampleState edited = state();
  ASSERT_TRUE(edited.actuals_modified && edited.forecast_modified);
  ASSERT_FALSE(reset_pending());
  std::jthread timed = post_reset();
  ASSERT_TRUE(eventually([&] { return reset_pending(); }, std::chrono::seconds(120))) << "the reset never began";
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !reset_pending(); }, std::chrono::seconds(120))) << "the reset never ended";
  const auto took = std::chrono::steady_clock::now() - began;
  timed.join();
  const SampleState clean = state();
  ASSERT_FALSE(clean.actuals_modified || clean.forecast_modified);
  ASSERT_GT(clean.rows.rows.count("shadow_transactions"), 0u);
  ASSERT_GT(clean.rows.rows.count("transfer_transactions"), 0u);
  ASSERT_FALSE(clean.rules.empty());
  ASSERT_NE(clean.rules, edited.rules);

  // The same edits each time, then a reset killed after a growing share of
  // a reset's run once its pending record is there, then a start on the
  // same file. A kill that came only after the reset had ended (its record
  // gone) met no reset: runs are shorter than thought (a reset on a warm
  // file is quicker than the first), and the trial is run again earlier.
  auto run = std::chrono::duration_cast<std::chrono::microseconds>(took);
  for (const double share : {0.15, 0.4, 0.65, 0.9}) {
    bool killed_inside = false;
    for (int attempt = 0; attempt < 4 && !killed_inside; ++attempt) {
      const auto after_begin = std::chrono::duration_cast<std::chrono::microseconds>(run * share);
      SCOPED_TRACE("killed " + std::to_string(after_begin.count() / 1000) + " ms into a reset");
      modify();
      const SampleState before = state();
      ASSERT_TRUE(before.actuals_modified && before.forecast_modified);
      std::jthread reset = post_reset();
      ASSERT_TRUE(eventually([&] { return reset_pending(); }, std::chrono::seconds(120))) << "the reset never began";
      std::this_thread::sleep_for(after_begin);
      served_->process().signal(SIGKILL);
      served_->process().wait_for_exit();
      reset.join();
      // Still recorded as pending: the kill cut the reset short.
      killed_inside = reset_pending();
      if (!killed_inside) run = after_begin * 3 / 4;

      // The next start finishes what the kill cut short.
      start();
      const SampleState after = state();
      EXPECT_EQ(after, clean) << "  before: " << ::testing::PrintToString(before);
      EXPECT_FALSE(reset_pending());
      // And a reset from here leaves the clean state.
      ASSERT_EQ(client().post("/api/sample-profile/reset").status, 200);
      EXPECT_EQ(state(), clean);
    }
    EXPECT_TRUE(killed_inside) << "no kill after " << share << " of a reset's run came before the reset ended";
  }
}

}  // namespace
}  // namespace corvane::testing
