// The Sample profile's status and reset routes of the real server.
#include <gtest/gtest.h>

#include "common/sqlite.h"
#include "forecast/forecast_parameters.h"
#include "ledger/app_paths.h"
#include "served_database.h"

namespace corvane::testing {
namespace {

using json = nlohmann::json;

// Drives the status and reset routes of one served program, and checks what they report against
// the database and the live rule file. The tests make their changes behind the server's back,
// through SQL or the rule file, then ask the status route whether it noticed and the reset route
// to undo them. The server and its database are shared by the whole suite, so what one test leaves
// behind is what the next one meets. Each test that edits the Sample therefore ends with it
// unmodified again, by a reset or by putting the edited rows back.
class SampleProfileRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { served_ = new ServedDatabase; }
  static void TearDownTestSuite() { delete served_; }
  void SetUp() override {
    // Found by name before each test, so a test that renames the profile must restore the name. A
    // failed assertion here keeps the test body from running.
    sample_ = query_int(served_->db(), "SELECT id FROM profiles WHERE name = 'Sample' COLLATE NOCASE");
    ASSERT_GT(sample_, 0);
  }

  Reply status() { return served_->get("/api/sample-profile/status"); }
  Reply reset() { return served_->post("/api/sample-profile/reset"); }

  // The Sample's rules in the server's live rule file.
  json rules() {
    const auto live = app_paths::live_forecast_path(served_->db());
    // The trip through text turns the forecast module's Json into the json type the tests edit and
    // compare.
    return json::parse(forecast::load_live_parameters(forecast::ProfileRef(sample_), live)["live_parameters"].dump());
  }
  // Replaces the Sample's whole list, so callers pass every rule that is to remain. A failed
  // ASSERT here leaves only this helper; the calling test goes on.
  void save_rules(const json& list) {
    const auto live = app_paths::live_forecast_path(served_->db());
    forecast::Json doc = forecast::Json::parse(json{{"version", 1}, {"live_parameters", list}}.dump());
    ASSERT_TRUE(forecast::save_live_parameters(doc, forecast::ProfileRef(sample_, "Sample"), live));
  }

  static ServedDatabase* served_;
  std::int64_t sample_ = 0;
};
ServedDatabase* SampleProfileRoutes::served_ = nullptr;

TEST_F(SampleProfileRoutes, AnUnmodifiedSampleReportsSoAndItsResetChangesNothing) {
  Reply r = status();
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["success"], true);
  EXPECT_EQ(r.body["sample_profile_id"], sample_);
  EXPECT_EQ(r.body["modified"], false);
  EXPECT_EQ(r.body["actuals_modified"], false);
  EXPECT_EQ(r.body["forecast_modified"], false);
  EXPECT_TRUE(r.body["dinner_hash_id"].is_string());
  EXPECT_EQ(r.body["payback_hash_ids"].size(), 2u);

  // Counted before the reset and compared after it, so the test needs no fixed grid size.
  const auto grid = query_int(served_->db(), "SELECT COUNT(*) FROM scenario_analysis WHERE profile_id = " +
                                                 std::to_string(sample_));
  r = reset();
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["reset_actuals"], false);
  EXPECT_EQ(r.body["reset_forecast"], false);
  EXPECT_EQ(r.body["scenario_reseed"], false);
  EXPECT_EQ(r.body["modified"], false);
  EXPECT_EQ(query_int(served_->db(), "SELECT COUNT(*) FROM scenario_analysis WHERE profile_id = " +
                                         std::to_string(sample_)),
            grid);
}

// Marks that name no transaction of the Sample are refused and store
// nothing, so the Sample stays as shipped.
TEST_F(SampleProfileRoutes, AMarkForAnIdOfNoTransactionLeavesTheSampleAsShipped) {
  const std::string q = "?profile_id=" + std::to_string(sample_);
  // The second entry clears a mark instead of setting one: that is refused for an unknown id too.
  const std::pair<std::string, json> marks[] = {
      {"/api/mark-transfer", {{"hash_id", "no-such-row"}}},
      {"/api/mark-transfer", {{"hash_id", "no-such-row"}, {"is_transfer", false}}},
      {"/api/mark-stock-sale", {{"child_hash_id", "no-such-row"}}},
      {"/api/mark-amortize", {{"hash_id", "no-such-row"}, {"amortize_flag", 6}}},
      {"/api/mark-split", {{"hash_id", "no-such-row"}, {"split_transaction", -5}}},
  };
  for (const auto& [route, body] : marks) {
    Reply r = served_->post(route + q, body);
    EXPECT_EQ(r.status, 404) << route << " " << r.text;
    // The braces make a one-element array, not a bare string.
    EXPECT_EQ(r.body["unknown_ids"], (json{"no-such-row"})) << route << " " << r.text;
  }
  Reply r = status();
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["actuals_modified"], false) << r.text;
  EXPECT_EQ(r.body["modified"], false) << r.text;
}

TEST_F(SampleProfileRoutes, ACategoryEditIsUndoneByTheReset) {
  // Written straight to the table, so no route of the server is told of the edit.
  exec_sql(served_->db(), "UPDATE user_cashflow_categories SET name = 'Paycheck' WHERE profile_id = " +
                              std::to_string(sample_) + " AND metric = 'Income' AND name = 'Salary'");
  Reply r = status();
  // Fatal, because a reset of an edit that went unnoticed would prove nothing.
  ASSERT_EQ(r.body["actuals_modified"], true) << r.text;
  EXPECT_EQ(r.body["modified"], true);

  r = reset();
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["reset_actuals"], true);
  EXPECT_EQ(r.body["reset_forecast"], false);
  EXPECT_EQ(r.body["modified"], false);
  // Exactly one: the name is back and the reset added no second copy.
  EXPECT_EQ(query_int(served_->db(), "SELECT COUNT(*) FROM user_cashflow_categories WHERE profile_id = " +
                                         std::to_string(sample_) + " AND name = 'Salary'"),
            1);
}

TEST_F(SampleProfileRoutes, ADeletedRuleIsRestoredByTheReset) {
  json list = rules();
  ASSERT_GT(list.size(), 1u);
  // Copied before the erase, to be looked for after the reset.
  const json removed = list.back();
  list.erase(list.end() - 1);
  save_rules(list);
  Reply r = status();
  ASSERT_EQ(r.body["forecast_modified"], true) << r.text;

  r = reset();
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["reset_actuals"], false);
  EXPECT_EQ(r.body["reset_forecast"], true);
  EXPECT_EQ(r.body["scenario_reseed"], false);
  EXPECT_EQ(r.body["modified"], false);
  json restored = rules();
  // One rule more than was saved, and the removed one among them with equal content; its place in
  // the list is left open.
  EXPECT_EQ(restored.size(), list.size() + 1);
  EXPECT_NE(std::find(restored.begin(), restored.end(), removed), restored.end());
}

TEST_F(SampleProfileRoutes, WithoutABaselineTheResetRefillsTheGridInTheBackground) {
  const std::string sample = std::to_string(sample_);
  // No rule is edited here: the missing baseline alone makes the reset report the forecast as
  // reset and ask for a reseed, which the deleted rule above did not.
  exec_sql(served_->db(), "DELETE FROM sample_profile_baseline WHERE profile_id = " + sample);
  Reply r = reset();
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["reset_forecast"], true);
  EXPECT_EQ(r.body["scenario_reseed"], true);
  EXPECT_EQ(r.body["modified"], false);
  EXPECT_EQ(query_int(served_->db(), "SELECT COUNT(*) FROM scenario_analysis WHERE profile_id = " + sample), 0);

  // The reset answers while the grid is still empty, so the rows are counted again only after the
  // background work prints its ready line.
  ASSERT_TRUE(served_->process().wait_for_stdout("[scenario-background] Sample scenarios ready",
                                                 std::chrono::seconds(180)))
      << served_->process().out();
  EXPECT_GT(query_int(served_->db(), "SELECT COUNT(*) FROM scenario_analysis WHERE profile_id = " + sample), 0);
  // The refilled grid does not count as a modification.
  EXPECT_EQ(status().body["modified"], false);
}

// The Sample is the marked profile: renamed it still answers; without the
// mark there is none, whatever the names.
TEST_F(SampleProfileRoutes, WithoutTheSampleMarkBothRoutesAnswerNotFound) {
  const std::string id = std::to_string(sample_);
  exec_sql(served_->db(), "UPDATE profiles SET name = 'Demo' WHERE id = " + id);
  EXPECT_EQ(status().status, 200);
  // The name is back before the mark goes, so the 404s below come from the missing mark alone.
  exec_sql(served_->db(), "UPDATE profiles SET name = 'Sample' WHERE id = " + id);
  exec_sql(served_->db(), "DELETE FROM sample_profile_mark");
  const json expected = {{"success", false}, {"error", "Sample profile not found"}};
  Reply r = status();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, expected);
  r = reset();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, expected);
  // Restores the mark for the tests that share this database. The checks above are EXPECTs, so a
  // failed one does not skip this line.
  exec_sql(served_->db(), "INSERT INTO sample_profile_mark (id, profile_id) VALUES (1, " + id + ")");
  EXPECT_EQ(status().status, 200);
}

}  // namespace
}  // namespace corvane::testing
