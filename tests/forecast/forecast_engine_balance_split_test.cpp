// The split of the total balance into checking, credit card and investment,
// from the balance rollups and from the implied series of the cash flows.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "ledger/data_summarizer.h"

namespace corvane::forecast::testing {
namespace {

using BalanceSplitTest = EngineFixture;

const BalanceSplit kNoDay{std::nullopt, std::nullopt, 0.0, std::nullopt};

TEST_F(BalanceSplitTest, AsOfADayFromTheDailyTotals) {
  daily_total("2025-12-30", 1000.0, 5000.0, 350.0, 5650.0);
  daily_total("2025-12-31", 1100.0, 5100.0, Value(), 6200.0);
  daily_total("2026-01-05", 1.0, 1.0, 1.0, 3.0);
  daily_total("2025-12-31", 9.0, 9.0, 9.0, 27.0, 2);
  auto e = engine();
  EXPECT_EQ(e->_load_actual_balance_breakdown_asof("2025-12-31"), (BalanceSplit{6200.0, 1100.0, 0.0, 5100.0}));
  // A card balance read as positive is debt all the same.
  EXPECT_EQ(e->_load_actual_balance_breakdown_asof("2025-12-30T23:59"), (BalanceSplit{5650.0, 1000.0, -350.0, 5000.0}));
  EXPECT_EQ(e->_load_actual_balance_breakdown_asof("2026-06-30"), (BalanceSplit{3.0, 1.0, -1.0, 1.0}));
  // A day that is not a date answers with the current balance alone.
  EXPECT_EQ(e->_load_actual_balance_breakdown_asof("end of year"), (BalanceSplit{3.0, std::nullopt, 0.0, std::nullopt}));
  EXPECT_EQ(e->_load_actual_balance_breakdown_asof(""), (BalanceSplit{3.0, std::nullopt, 0.0, std::nullopt}));
}

TEST_F(BalanceSplitTest, AsOfFallsBackToTheAccountRollups) {
  daily_total("2026-02-01", 10.0, 10.0, 0.0, 20.0);  // after the day asked for
  checking_day("2025-06-01", 700.0);
  checking_day("2025-12-31", 800.0);
  card_day("2025-12-31", 50.0);
  auto e = engine();
  // No total up to the day: checking and card are known, investment is not.
  EXPECT_EQ(e->_load_actual_balance_breakdown_asof("2025-12-31"), (BalanceSplit{std::nullopt, 800.0, -50.0, std::nullopt}));
  EXPECT_EQ(e->_load_actual_balance_breakdown_asof("2025-01-01"), (BalanceSplit{std::nullopt, std::nullopt, 0.0, std::nullopt}));

  // The older total table when the daily totals are missing.
  conn_.exec("DROP TABLE daily_total_balances");
  conn_.exec("CREATE TABLE total_balance_by_day (profile_id INTEGER, day TEXT, total_balance REAL)");
  conn_.exec("INSERT INTO total_balance_by_day VALUES (1, '2025-12-31', 3000.0), (1, '2026-01-02', 1.0)");
  EXPECT_EQ(engine()->_load_actual_balance_breakdown_asof("2025-12-31"), (BalanceSplit{3000.0, 800.0, -50.0, 2250.0}));
}

TEST_F(BalanceSplitTest, LatestSplit) {
  daily_total("2026-03-14", 0.0, 0.0, 0.0, 500.0);
  checking_day("2026-03-10", 900.0);
  card_day("2026-03-10", -100.0);
  // Investment would be negative: checking takes the whole total.
  EXPECT_EQ(engine()->_load_latest_actual_balance_breakdown(), (LatestBalanceSplit{500.0, -100.0, 0.0}));

  conn_.exec("DELETE FROM checking_account_balance_by_day");
  checking_day("2026-04-01", 150.0);
  checking_day("2026-05-01", 200.0);  // every row after today: the last one
  EXPECT_EQ(engine()->_load_latest_actual_balance_breakdown(), (LatestBalanceSplit{200.0, -100.0, 400.0}));

  conn_.exec("DELETE FROM checking_account_balance_by_day");
  EXPECT_EQ(engine()->_load_latest_actual_balance_breakdown(), (LatestBalanceSplit{500.0, -100.0, 100.0}));
  conn_.exec("DELETE FROM daily_total_balances");
  EXPECT_EQ(engine()->_load_latest_actual_balance_breakdown(), LatestBalanceSplit{});
}

// The starting split on 1 January 2026 and the cash flows after it.
class ImpliedSeriesTest : public EngineFixture {
 protected:
  ImpliedSeriesTest() {
    daily_total("2026-01-01", 1000.0, 5000.0, -200.0, 5800.0);
    daily_total("2026-01-05", 0.0, 0.0, 0.0, 0.0);
    saved_parameters(Value(), Value(), "implied");
  }
};

TEST_F(ImpliedSeriesTest, CashFlowsMoveTheirAccountsOnly) {
  auto e = engine_with({
      {"2026-01-02", -40.0, "credit_card"},                                         // card purchase
      {"2026-01-02", -300.0, "checking_account", "expense", "Other", "to card", 1},  // transfer out
      {"2026-01-02", 300.0, "credit_card", "income", "Other", "from checking", 1},   // transfer in
      {"2026-01-03", 120.0, "shadow", "investments net income", "Other", "Unrealized Gains", 0, 0, std::nullopt,
       std::nullopt, 1},
      {"2026-01-03", -600.0, "checking_account", "expense", "Other", "sofa", 0, 0, 600},  // split parent
      {"2026-01-03", -200.0, "shadow", "expense", "Other", "sofa part", 0, 0, std::nullopt, std::nullopt, 1},
      {"2026-01-04", -999.0, "investment_account", "expense", "Other", "sale", 0, 1},  // stock sale
      {"2025-12-31", -77.0},  // before the anchor
  });
  EXPECT_EQ(e->balance_basis(), "implied");
  BalanceSeries series = e->_get_implied_balance_by_day();
  ASSERT_EQ(series.size(), 5u);  // 1 to 5 January
  EXPECT_EQ(series[0], (BalanceDay{"2026-01-01", 1000.0, -200.0, 5000.0, 5800.0}));
  EXPECT_EQ(series[1], (BalanceDay{"2026-01-02", 1000.0, -240.0, 5000.0, 5760.0}));
  EXPECT_EQ(series[2], (BalanceDay{"2026-01-03", 800.0, -240.0, 5120.0, 5680.0}));
  EXPECT_EQ(series[4], (BalanceDay{"2026-01-05", 800.0, -240.0, 5120.0, 5680.0}));

  // The split readers answer from the series; a day before it gets its last row.
  EXPECT_EQ(e->_load_actual_balance_breakdown_asof("2026-01-02"), (BalanceSplit{5760.0, 1000.0, -240.0, 5000.0}));
  EXPECT_EQ(e->_load_actual_balance_breakdown_asof("2020-01-01"), (BalanceSplit{5680.0, 800.0, -240.0, 5120.0}));
  EXPECT_EQ(e->_load_latest_actual_balance_breakdown(), (LatestBalanceSplit{800.0, -240.0, 5120.0}));
  // Construction took the implied total of today as the current balance.
  EXPECT_EQ(e->current_balance(), 5680.0);
  EXPECT_EQ(e->baseline_snapshot().current_balance, 5680.0);
}

TEST_F(ImpliedSeriesTest, ExcludedCategoriesDoNotMoveTheBalance) {
  std::vector<Tx> txs = {
      {"2026-01-02", -1500.0, "checking_account", "expense", "Rent/Mortgage"},
      {"2026-01-02", -25.0, "checking_account", "expense", "<null>"},
      {"2026-01-02", -10.0, "checking_account", "expense", ""},
      {"2026-01-02", -5.0, "checking_account", "expense", "Food"},
  };
  EXPECT_EQ(engine_with(txs)->_implied_total_balance_asof("2026-01-02"), 5800.0 - 1540.0);
  ForecastEngineSettings s;
  s.excluded_categories = std::vector<std::optional<std::string>>{"Rent/Mortgage"};
  EXPECT_EQ(engine_with(txs, s)->_implied_total_balance_asof("2026-01-02"), 5800.0 - 40.0);
  s.excluded_categories->push_back(std::nullopt);
  EXPECT_EQ(engine_with(txs, s)->_implied_total_balance_asof("2026-01-02"), 5800.0 - 5.0);
}

TEST_F(ImpliedSeriesTest, AnAccountFirstSeenAfterTheAnchorStartsFromItsFirstReportedBalance) {
  // The anchor's split holds the accounts seen on 1 January. Brokerage B is
  // first reported on 3 January at 2,000 (its 2,600 of 4 January is a
  // market move, which the implied series leaves out); a second checking
  // account on 2 January at 1,300 after a deposit of 300 that day, which the
  // cash flows add: it held 1,000 before it. Accounts seen on the anchor
  // itself are in the split already.
  c().exec(
      "INSERT INTO investment_account_balance_statement (profile_id, institution_name, date, amount, hash_id) VALUES "
      "(1, 'Brokerage A', '2026-01-01', 5000, 'a1'), (1, 'Brokerage B', '2026-01-03', 2000, 'b1'), "
      "(1, 'Brokerage B', '2026-01-04', 2600, 'b2'), (2, 'Brokerage C', '2026-01-02', 900, 'c1')");
  c().exec(
      "INSERT INTO checking_account_transactions (profile_id, institution_name, date, amount, balance, hash_id) "
      "VALUES (1, 'Bank', '2026-01-01', 100, 1000, 'k1'), (1, 'Second bank', '2026-01-02', 300, 1300, 'k2')");
  auto e = engine_with({{"2026-01-02", 300.0, "checking_account", "income"}});
  EXPECT_EQ(e->_implied_breakdown_asof("2026-01-01"), (BalanceSplit{5800.0, 1000.0, -200.0, 5000.0}));
  EXPECT_EQ(e->_implied_breakdown_asof("2026-01-02"), (BalanceSplit{7100.0, 2300.0, -200.0, 5000.0}));
  EXPECT_EQ(e->_implied_breakdown_asof("2026-01-05"), (BalanceSplit{9100.0, 2300.0, -200.0, 7000.0}));
  // Handed to the next engine with the baseline: the two first reported
  // after the first day.
  const BaselineSnapshot snapshot = e->baseline_snapshot();
  ASSERT_TRUE(snapshot.account_openings);
  EXPECT_EQ(snapshot.account_openings->size(), 2u);
  EXPECT_EQ(snapshot.current_balance, 9100.0);
}

TEST_F(ImpliedSeriesTest, SeriesRunsToTheLastCashFlow) {
  auto e = engine_with({{"2026-01-09", 10.0}});
  BalanceSeries series = e->_get_implied_balance_by_day();
  ASSERT_EQ(series.size(), 9u);
  EXPECT_EQ(series.back(), (BalanceDay{"2026-01-09", 1010.0, -200.0, 5000.0, 5810.0}));
  EXPECT_EQ(e->_build_implied_balance_by_day(), series);
}

TEST_F(BalanceSplitTest, ImpliedBasisWithoutTotalsKeepsTheRollupBalance) {
  saved_parameters(Value(), Value(), "implied");
  auto e = engine_with({{"2026-01-02", -40.0}});
  EXPECT_TRUE(e->_get_implied_balance_by_day().empty());
  EXPECT_EQ(e->_implied_breakdown_asof("2026-01-02"), kNoDay);
  EXPECT_EQ(e->current_balance(), std::nullopt);
  EXPECT_EQ(e->_load_latest_actual_balance_breakdown(), LatestBalanceSplit{});
}

}  // namespace
}  // namespace corvane::forecast::testing
