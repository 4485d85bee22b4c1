// A saved forecast of the real program that stands only for its own ledger
// and rows: the balance breakdown a read shows after ledger marks and custom
// rows made after a Save, what Save still has to write, and a restart.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "forecast_api_support.h"
#include "forecast_scratch.h"

namespace corvane::testing {
namespace {

// One day of the breakdown: day, checking, credit card, investment, total.
struct BalanceDay {
  std::string day;
  double checking, card, investment, total;
};
using Balances = std::vector<BalanceDay>;

class ForecastSavedStateTest : public ForecastServerSuiteWith<clock_at_noon_today> {
 protected:
  static Balances balances(const std::string& query) {
    auto r = server->get("/api/forecast?profile_id=1" + query);
    EXPECT_EQ(r.status, 200) << r.text.substr(0, 300);
    Balances out;
    for (const auto& row : r.body["forecast_by_day"]["balance_breakdown_by_day"])
      out.push_back({row["day"], row["checking_balance"], row["credit_card_balance"], row["investment_balance"],
                     row["total_balance"]});
    return out;
  }
  static void expect_same(const Balances& got, const Balances& want, const std::string& step) {
    ASSERT_EQ(got.size(), want.size()) << step;
    ASSERT_FALSE(want.empty()) << step;
    int off = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      const auto &g = got[i], &w = want[i];
      const bool same = g.day == w.day && std::abs(g.checking - w.checking) < 1e-6 &&
                        std::abs(g.card - w.card) < 1e-6 && std::abs(g.investment - w.investment) < 1e-6 &&
                        std::abs(g.total - w.total) < 1e-6;
      if (!same && off++ < 3)
        ADD_FAILURE() << step << ": " << g.day << " total " << g.total << ", want " << w.day << " " << w.total;
    }
    EXPECT_EQ(off, 0) << step << ": days that differ";
  }
  static bool unsaved() {
    auto r = server->get("/api/data/status?profile_id=1");
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.value("forecast_unsaved", false);
  }
  static void save() { ASSERT_EQ(server->post("/api/forecast/save", {{"profile_id", 1}}).status, 200); }
  // Last year's groceries (500 each), `count` of them from the `offset`-th on.
  static Table groceries(int count, int offset = 0) {
    return server->query(fmt::format(
        "SELECT hash_id FROM all_actual_transactions WHERE profile_id = 1 AND description LIKE 'CORNER GROCER%' "
        "ORDER BY date LIMIT {} OFFSET {}",
        count, offset));
  }
  // Each row marked as a transfer (or no longer), one request a row.
  static void mark(const Table& rows, bool transfer) {
    for (const auto& row : rows.rows())
      ASSERT_EQ(server->post("/api/mark-transfer",
                             {{"profile_id", 1}, {"hash_ids", {*row[0].text()}}, {"is_transfer", transfer}})
                    .status,
                200);
  }
  // The rows back as expenses, read and saved, for the other cases.
  static void unmark_and_save(const Table& rows) {
    mark(rows, false);
    (void)balances("");
    save();
  }
  // The stored breakdown: day and total balance.
  static Table stored_totals() {
    return server->query(
        "SELECT day, total_balance FROM forecast_balance_breakdown_by_day_user WHERE profile_id = 1 ORDER BY day");
  }

  const int year = clock::current_year();
};

TEST_F(ForecastSavedStateTest, BalancesFollowMarksMadeAfterASaveAndASecondSaveAndARestartKeepThem) {
  (void)balances("");
  save();
  EXPECT_FALSE(unsaved());
  const Balances saved = balances("");

  // Three of last year's groceries (500 each) marked as transfers: the
  // expenses the forecast reads from last year fall, and with them every
  // later balance.
  const Table grocer = groceries(3);
  ASSERT_EQ(grocer.row_count(), 3u);
  mark(grocer, true);
  EXPECT_TRUE(unsaved()) << "right after the marks, before any read";

  const Balances plain = balances("");
  const Balances refreshed = balances("&refresh=1");
  expect_same(plain, refreshed, "plain read after the marks");
  ASSERT_EQ(plain.size(), saved.size());
  EXPECT_GT(plain.back().total - saved.back().total, 1000.0) << "the marks moved no balance";
  EXPECT_TRUE(unsaved());

  // The next mark (another grocery, then turned back) never puts the saved
  // balances back.
  const Table fourth = groceries(1, 3);
  const json fourth_id = {*fourth.row(0)[0].text()};
  ASSERT_EQ(server->post("/api/mark-transfer", {{"profile_id", 1}, {"hash_ids", fourth_id}}).status, 200);
  ASSERT_EQ(
      server->post("/api/mark-transfer", {{"profile_id", 1}, {"hash_ids", fourth_id}, {"is_transfer", false}}).status,
      200);
  expect_same(balances(""), refreshed, "after a mark and its undoing");

  // A second Save stores these balances with their lines; a restart shows them.
  save();
  EXPECT_FALSE(unsaved());
  server->restart();
  ASSERT_TRUE(server->ok());
  expect_same(balances(""), refreshed, "after a second save and a restart");
  EXPECT_FALSE(unsaved()) << "a restart after a save";
  const Table stored = stored_totals();
  ASSERT_EQ(stored.row_count(), refreshed.size());
  EXPECT_NEAR(*stored.row(stored.row_count() - 1)[1].number(), refreshed.back().total, 1e-6);
  unmark_and_save(grocer);
}

// Two marks in a row with nothing read between drop the held forecast: it
// is still not saved, and Save builds and writes the forecast a read shows.
TEST_F(ForecastSavedStateTest, SaveAfterMarksWithNothingReadBetweenWritesTheForecastAReadShows) {
  (void)balances("");
  save();
  const Table grocer = groceries(2);
  ASSERT_EQ(grocer.row_count(), 2u);
  for (std::size_t i = 0; i < grocer.row_count(); ++i) {
    mark(groceries(1, static_cast<int>(i)), true);
    EXPECT_TRUE(unsaved()) << "after mark " << i + 1;
  }
  save();
  EXPECT_FALSE(unsaved());
  const Balances shown = balances("&refresh=1");
  const Table stored = stored_totals();
  ASSERT_EQ(stored.row_count(), shown.size());
  for (std::size_t i = 0; i < shown.size(); i += 97)
    EXPECT_NEAR(*stored.row(i)[1].number(), shown[i].total, 1e-6) << shown[i].day;
  EXPECT_NEAR(*stored.row(stored.row_count() - 1)[1].number(), shown.back().total, 1e-6);
  unmark_and_save(grocer);
}

TEST_F(ForecastSavedStateTest, ACustomRowAddedAndDeletedGivesBackTheBalancesBefore) {
  const Balances before = balances("");
  save();
  const std::string y = std::to_string(year + 1);
  ASSERT_EQ(server->post("/api/forecast/custom-rows",
                         {{"profile_id", 1}, {"id", "gym"}, {"metric", "Expenses"}, {"category", "Gym"}})
                .status,
            200);
  // 3,600 for next year, stored as 300 a month: every balance from next
  // January on is 300 lower per month of it, 3,600 lower from December on.
  json gym = {{"profile_id", 1}, {"custom_row_id", "gym"}, {"mode", "absolute_value"}, {"value", 3600},
              {"target", {{"metric", "Expenses"}, {"category", "Gym"}, {"child", "gym"}, {"period_type", "year"},
                          {"from", y}, {"to", y}}}};
  auto r = server->post("/api/forecast/preview", gym);
  ASSERT_EQ(r.status, 200) << r.text.substr(0, 300);
  ASSERT_EQ(r.body["custom_row_saved"], true);
  const Balances with_row = balances("");
  ASSERT_EQ(with_row.size(), before.size());
  EXPECT_NEAR(with_row.back().total, before.back().total - 3600.0, 1e-6);
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i].day.substr(0, 4) != y) continue;
    const int month = std::stoi(before[i].day.substr(5, 2));
    EXPECT_NEAR(with_row[i].total, before[i].total - 300.0 * month, 1e-6) << before[i].day;
  }

  ASSERT_EQ(server->del("/api/forecast/custom-rows/gym", {{"profile_id", 1}}).status, 200);
  expect_same(balances(""), before, "after the delete");
  // Saved and read after a restart: still the balances before.
  save();
  server->restart();
  ASSERT_TRUE(server->ok());
  expect_same(balances(""), before, "after a save and a restart");
}

}  // namespace
}  // namespace corvane::testing
