// Rule sources: forecast sums by year and by month, actual month series and
// year-end balances.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "rules_test_support.h"

namespace corvane::forecast::testing {
namespace {

using Sources = EngineFixture;
using D = std::vector<double>;

// Metrics match without regard to case, while categories keep theirs. A category argument may be a
// comma-separated list, and the spaces around stored and requested names are dropped.
TEST_F(Sources, ForecastYearSeriesSelectsByMetricCategoryAndChild) {
  auto e = engine();
  Table t = year_table({{2026, "Income", "Salary", "a", 100.0},
                        {2026, "income", " Bonus ", "b", 10.0},
                        {2026, "Income", "salary", "a", 1000.0},  // categories match with their case
                        {2026, "Expenses", "Rent", "", 40.0},
                        {2026, "Investments Net Income", "Stocks", "", 7.0},
                        {2026, "", "", "", 99999.0},  // the blank scaffold never counts
                        {2027, "Income", "Salary", "a", 200.0},
                        {2031, "Income", "Salary", "a", 5.0}});
  // The result has one entry per requested year, in the order asked for: 2027 comes first, 2028
  // without rows gives 0.0, and the 2031 row falls outside the request.
  const std::vector<std::int64_t> years{2027, 2026, 2028};
  // For 2026 this is 100 from Salary plus 10 from Bonus. The 1000 under lower-case "salary" is
  // left out.
  EXPECT_EQ(e->_forecast_year_series(t, years, "income", "Salary, Bonus", ""), (D{200.0, 110.0, 0.0}));
  EXPECT_EQ(e->_forecast_year_series(t, years, "income", "Salary", " a "), (D{200.0, 100.0, 0.0}));
  // A blank category or child sets no filter.
  EXPECT_EQ(e->_forecast_year_series(t, years, "expenses", "", ""), (D{0.0, 40.0, 0.0}));
  // The 7.0 shows up under its own metric alone. The net below leaves it out: 100 + 10 + 1000 - 40
  // = 1070 for 2026.
  EXPECT_EQ(e->_forecast_year_series(t, years, "investments net income", "", ""), (D{0.0, 7.0, 0.0}));
  // "expense" in the singular and any other metric: income minus expenses.
  EXPECT_EQ(e->_forecast_year_series(t, years, "expense", "", ""), (D{200.0, 1070.0, 0.0}));
  // A table without rows still yields one zero per year, so callers can rely on the length.
  EXPECT_EQ(e->_forecast_year_series(Table(), years, "income", "", ""), (D{0.0, 0.0, 0.0}));
}

TEST_F(Sources, ForecastMonthSeriesPlacesRowsOnTheirOwnDate) {
  auto e = engine();
  Table t = ForecastEngine::_empty_day_df();
  t.add_row({Value("2026-01-01"), Value("Income"), Value("Salary"), Value(""), Value(100.0)});
  t.add_row({Value("2026-01-15"), Value("Income"), Value("Salary"), Value(""), Value(5.0)});  // no month start
  t.add_row({Value("2026-02-01"), Value("Expenses"), Value("Rent"), Value(""), Value(30.0)});
  // A day that does not parse drops its own row and must not make the whole series fail.
  t.add_row({Value("not a day"), Value("Income"), Value("Salary"), Value(""), Value(1.0)});
  const std::vector<year_month_day> months{year{2026} / January / 1, year{2026} / February / 1};
  // A row counts when its date equals the requested day, so January is 100 and not 105: the row of
  // the 15th is not moved to the month start.
  EXPECT_EQ(e->_forecast_day_series(t, months, "income", "", ""), (D{100.0, 0.0}));
  EXPECT_EQ(e->_forecast_day_series(t, months, "net income", "", ""), (D{100.0, -30.0}));
  // Metric and category must both match. Rent exists only as an expense, so income filtered by it
  // is zero.
  EXPECT_EQ(e->_forecast_day_series(t, months, "income", "Rent", ""), (D{0.0, 0.0}));
}

TEST_F(Sources, ActualMonthSeriesSumMagnitudesByCalendarMonth) {
  // Neither the 700.0 row, marked by its trailing 1, nor the 9.0 investment row enters the sums
  // below.
  auto e = engine_with({{"2025-01-01", 100.0, "checking_account", "income", "Pay"},
                        {"2025-01-15", 50.0, "checking_account", "income", "pay", "ACME payroll"},
                        {"2025-01-28", 25.0, "checking_account", "income", "Pay"},
                        {"2025-01-20", -60.0, "credit_card", "expense", "Food"},
                        {"2025-01-21", 9.0, "investment_account", "investments net income", "Pay"},
                        {"2025-01-22", 700.0, "checking_account", "income", "Pay", "own transfer", 1},
                        {"2025-02-10", 80.0, "checking_account", "income", "Pay"},
                        {"2025-03-01", 999.0, "checking_account", "income", "Pay"}});  // outside the window
  const auto jan = year{2025} / January / 1, feb = year{2025} / February / 1;
  const auto last = year{2025} / February / 28;
  // January income is 100 + 50 + 25 = 175, and the -60 expense is reported as 60. The two blank
  // strings are the category and vendor filters.
  auto all = e->_actuals_month_series(jan, last, {jan, feb}, true, "", "");
  EXPECT_EQ(all.income, (D{175.0, 80.0}));
  EXPECT_EQ(all.expenses, (D{60.0, 0.0}));
  // Categories without regard to case; the vendor is the first four
  // characters of the description, upper-cased.
  EXPECT_EQ(e->_actuals_month_series(jan, last, {jan}, true, " PAY ", "").income, (D{175.0}));
  EXPECT_EQ(e->_actuals_month_series(jan, last, {jan}, true, "", "acme").income, (D{50.0}));
  // With the flag false both filters are ignored, so a category and vendor that match no income
  // row still give the full 175.
  EXPECT_EQ(e->_actuals_month_series(jan, last, {jan}, false, "Food", "acme").income, (D{175.0}));
  // A window that ends mid-month cuts the month's rows.
  EXPECT_EQ(e->_actuals_month_series(jan, year{2025} / January / 14, {jan}, true, "", "").income, (D{100.0}));
}

TEST_F(Sources, BalanceComponents) {
  // The stored total of 5000 differs from the component sum of 1050, so a result shows which of
  // the two was used.
  BalanceRow row{100.0, 1000.0, -50.0, 5000.0};
  struct Case {
    std::string group, component;
    double want;
  };
  // A recognised component wins over the group: "debt" with "investment" gives 1000. An unknown
  // one such as "savings" falls back to the group, where assets are 100 + 1000 and debt is the
  // credit balance. With neither recognised, the total is returned.
  for (const auto& c : std::vector<Case>{{"", "Checking", 100.0},
                                         {"debt", "investment", 1000.0},
                                         {"", "credit", -50.0},
                                         {"", " Credit Card ", -50.0},
                                         {"assets", "total_balance", 5000.0},
                                         {"ASSETS", "", 1100.0},
                                         {"Assets", "savings", 1100.0},
                                         {"debt", "", -50.0},
                                         {"other", "", 5000.0}})
    EXPECT_EQ(ForecastEngine::_select_balance_component_row(row, c.group, c.component), c.want)
        << c.group << "/" << c.component;
  // Without a stored total the total is the sum of the components; a
  // component that is not there counts as 0.
  EXPECT_EQ(ForecastEngine::_select_balance_component_row({100.0, std::nullopt, -50.0, std::nullopt}, "", ""), 50.0);
}

TEST_F(Sources, YearEndBalancesTakeTheLastDayOfEachYearOfTheProfile) {
  daily_total("2025-06-30", 0.0, 0.0, 0.0, 500.0);
  daily_total("2025-12-31", 0.0, 0.0, 0.0, 800.0);
  daily_total("2026-03-14", 0.0, 0.0, 0.0, 900.0);
  // Same day but profile 2, so it must not replace the 900 of profile 1.
  daily_total("2026-03-14", 0.0, 0.0, 0.0, 123456.0, 2);
  // Compared as text this would sort after "2026-03-14" and turn the 2026 result into 7.
  daily_total("2026-99", 0.0, 0.0, 0.0, 7.0);  // not a day
  auto e = engine();
  // A year without rows gives 0.0, and an unfinished year takes its latest stored day, here 14
  // March.
  EXPECT_EQ(e->_actuals_balance_year_end_series({2024, 2025, 2026}, "", ""), (D{0.0, 800.0, 900.0}));
  EXPECT_EQ(e->_actuals_balance_year_end_series({}, "", ""), D{});

  // The forecast year-end balances are the stored breakdown of the
  // engine's own version and scenario.
  EXPECT_EQ(e->_forecast_balance_year_end_series({2026}, "", ""), (D{0.0}));
  // The rows arrive after the same engine has already answered 0.0 for 2026, so the next call has
  // to see the new data.
  c().exec(
      "INSERT INTO forecast_balance_breakdown_by_day_user (profile_id, forecast_version, forecast_scenario, day, "
      "checking_balance, credit_card_balance, investment_balance, total_balance) VALUES "
      "(1, '', '', '2026-12-01', 1, -2, 3, 2), (1, 'v2', '', '2026-12-01', 10, -20, 30, 20), "
      "(2, '', '', '2026-12-01', 100, -200, 300, 200)");
  // The debt group picks the credit card balance of the row with profile 1 and blank version and
  // scenario: -2, not -20 from v2 or -200 from profile 2.
  EXPECT_EQ(e->_forecast_balance_year_end_series({2026, 2027}, "debt", ""), (D{-2.0, 0.0}));
}

}  // namespace
}  // namespace corvane::forecast::testing
