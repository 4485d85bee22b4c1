// Rule application on month and day periods of the item layout, and on the
// legacy layout of income, expense and balance columns.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/floattext.h"
#include "engine_fixture.h"
#include "rules_test_support.h"

namespace corvane::forecast::testing {
namespace {

using V = std::vector<std::string>;

// The amounts of a line item's month rows, "day|amount".
V month_rows(const Table& by_day, const std::string& type, const std::string& category) {
  // Rows keep the order of the table, which lets the tests pick a month by index. The child is not
  // compared, so rows of several children would all be listed.
  V out;
  for (std::size_t i = 0; i < by_day.row_count(); ++i) {
    if (by_day.at(i, "type") != Value(type) || by_day.at(i, "category") != Value(category)) continue;
    out.push_back(*by_day.at(i, "day").text() + "|" + *by_day.at(i, "amount").text());
  }
  return out;
}

// Serves both layouts: the columns of the tables a test passes in decide which one the engine
// applies. Without a day table, the item tests rely on the engine deriving month rows from the
// year table.
class ApplyMonth : public EngineFixture {
 protected:
  ForecastTables apply(ForecastEngine& e, const std::string& json, const Table& by_year,
                       const Table& by_day = ForecastEngine::_empty_day_df()) {
    // The first false makes this a preview that leaves the stored forecast alone; the last test of
    // the file passes true there. The tables go in as pointers to const, so a test can use the
    // same input for several rules.
    return e.apply_override(payload(json), false, false, &by_year, &by_day, true);
  }
};

// The year's 2400 first becomes twelve months of 200. The 300 is then split over three months at
// 100 each, the other nine stay, and the year adds up to 3 * 100 + 9 * 200 = 2100.
TEST_F(ApplyMonth, AbsoluteValueIsATotalSpreadOverTheMonthsOfTheRange) {
  auto e = engine();
  Table by_year = year_table({{2026, "Income", "Salary", "", 2400.0}});
  auto out = apply(*e, R"({"value": 300, "target": {"metric": "Income", "period_type": "month", "from": "2026-01",
                          "to": "2026-03", "category": "Salary"}})",
                   by_year);
  V months = month_rows(out.by_day, "Income", "Salary");
  ASSERT_EQ(months.size(), 12u);
  EXPECT_EQ(months[0], "2026-01-01|100.0");
  EXPECT_EQ(months[2], "2026-03-01|100.0");
  EXPECT_EQ(months[3], "2026-04-01|200.0");
  EXPECT_DOUBLE_EQ(amount_of(out.by_year, 2026, "Income", "Salary", ""), 2100.0);

  // A line without month rows gets them for its range only; an Expenses
  // line stores magnitudes here whatever `negative` says.
  auto added = apply(*e, R"({"value": -50, "negative": true, "exclusive": true, "target": {"metric": "Expenses",
                            "period_type": "month", "from": "2026-03", "to": "2026-02", "category": "Gift"}})",
                     by_year);
  // The range is given backwards, March to February, and still covers both months. The -50 is
  // split into two halves of -25, which are stored as 25.
  EXPECT_EQ(month_rows(added.by_day, "Expenses", "Gift"), (V{"2026-02-01|25.0", "2026-03-01|25.0"}));
  EXPECT_EQ(added.by_day.row_count(), 14u);  // appended after the materialised rows
  // Expenses comes first although its month rows were appended last, so the year table does not
  // follow the order of the day table.
  EXPECT_EQ(rows_of(added.by_year, {"year", "type", "category", "amount"}),
            (V{"2026|Expenses|Gift|50.0", "2026|Income|Salary|2400.0"}));
}

TEST_F(ApplyMonth, ADayPeriodActsOnlyOnTheFirstOfAMonth) {
  auto e = engine();
  Table by_year = year_table({{2026, "Income", "Salary", "", 1200.0}});
  auto mid = apply(*e, R"({"value": 7, "target": {"metric": "Income", "from": "2026-05-15", "category": "Salary"}})",
                   by_year);
  // No month row starts on the 15th, so nothing is written and the year table comes back empty,
  // even though one was passed in. The month rows are still derived from it, at 1200 / 12 = 100.
  EXPECT_TRUE(mid.by_year.empty());
  EXPECT_EQ(month_rows(mid.by_day, "Income", "Salary")[4], "2026-05-01|100.0");
  auto first = apply(*e, R"({"value": 7, "target": {"metric": "Income", "from": "2026-05-01", "category": "Salary"}})",
                     by_year);
  EXPECT_EQ(month_rows(first.by_day, "Income", "Salary")[4], "2026-05-01|7.0");
  // Eleven untouched months of 100 plus the 7 written to May.
  EXPECT_DOUBLE_EQ(amount_of(first.by_year, 2026, "Income", "Salary", ""), 1107.0);
}

TEST_F(ApplyMonth, TheYearTableIsSummedFromTheMonthRowsAlone) {
  auto e = engine();
  Table by_year = year_table({{2025, "Income", "Salary", "", 1200.0}, {2026, "Income", "Salary", "", 1200.0}});
  Table by_day = ForecastEngine::_empty_day_df();
  // The month rows deliberately disagree with the year table, 120 against 1200 for 2026, so the
  // result shows which of the two was summed.
  for (unsigned m = 1; m <= 12; ++m)
    by_day.add_row({Value(fmt::format("2026-{:02d}-01", m)), Value("Income"), Value("Salary"), Value(""), Value(10.0)});
  auto out = apply(*e, R"({"value": 30, "target": {"metric": "Income", "period_type": "month", "from": "2026-01",
                          "category": "Salary"}})",
                   by_year, by_day);
  // Eleven months of 10 plus the 30 for January give 140. The year 2025 disappears, because it has
  // no month rows to be summed from.
  EXPECT_EQ(rows_of(out.by_year, {"year", "amount"}), (V{"2026|140.0"}));
}

TEST_F(ApplyMonth, SharesOfAForecastSourceByMeanOrBySum) {
  auto e = engine();
  Table by_year = year_table({{2026, "Income", "Salary", "", 2400.0}});
  auto rule = [](const std::string& agg) {
    return R"({"mode": "percentage_of", "value": 50, "source": {"metric": "income", "category": "Salary",
        "agg": ")" + agg + R"(", "period_type": "year", "from": "2026"},
        "target": {"metric": "Income", "period_type": "month", "from": "2026-01", "to": "2026-03", "category": "Bonus"}})";
  };
  // The source has twelve months of 200. With avg, half of the mean goes to each target month
  // undivided, which gives 100.
  EXPECT_EQ(month_rows(apply(*e, rule("avg"), by_year).by_day, "Income", "Bonus")[0], "2026-01-01|100.0");
  // With sum, half of 2400 is a total of 1200, which is then split over the three target months at
  // 400 each.
  EXPECT_EQ(month_rows(apply(*e, rule("sum"), by_year).by_day, "Income", "Bonus")[0], "2026-01-01|400.0");
}

TEST_F(ApplyMonth, SharesOfActualMonths) {
  // The rollup tables stay empty and the year table passed below has no rows, so the source
  // amounts can come from these transactions alone. Counting the transfer would raise the mean
  // from 70 to 320.
  auto e = engine_with({{"2025-01-01", 100.0, "checking_account", "income"},
                        {"2025-01-15", 50.0, "checking_account", "income"},
                        {"2025-01-28", 30.0, "checking_account", "income"},
                        {"2025-01-20", -60.0, "checking_account", "expense"},
                        {"2025-02-03", 20.0, "checking_account", "income"},
                        {"2025-01-10", 500.0, "checking_account", "income", "Other", "tx", 1}});  // a transfer
  auto out = apply(*e, R"({"mode": "percentage_of", "value": 100, "source": {"table": "actuals", "metric": "net income",
      "agg": "avg", "from": "2025-01", "to": "2025-02"},
      "target": {"metric": "Income", "period_type": "month", "from": "2026-01"}})",
                   ForecastEngine::_empty_year_df());
  // January 180 - 60, February 20: a mean of 70.
  EXPECT_EQ(month_rows(out.by_day, "Income", ""), (V{"2026-01-01|70.0"}));
}

// Each target month is computed from the same base of 100 and its signed distance in days from the
// anchor, not from the month before it. The range therefore reaches to both sides of the anchor.
TEST_F(ApplyMonth, GrowthByElapsedDaysFromTheEndOfTheSourceWindow) {
  ForecastEngineSettings s;
  s.inflation_adjusted = true;
  auto e = engine(s);
  Table by_year = year_table({{2025, "Income", "Salary", "", 1200.0}});
  auto rule = [](const std::string& op) {
    return R"({"mode": "absolute_growth", )" + op + R"(, "source": {"metric": "income", "period_type": "day",
        "from": "2025-02-01", "to": "2025-02-01"}, "target": {"metric": "Income", "period_type": "month", "from": "2024-08",
        "to": "2026-02", "category": "Plan"}})";
  };
  // The anchor is 1 February 2025, with 100 that month; 1 February 2026 is
  // 365 days on and 1 August 2024 184 days before.
  V plus = month_rows(apply(*e, rule(R"("op_mode": "plus", "op_value": 120)"), by_year).by_day, "Income", "Plan");
  // August 2024 to February 2026, both included: 5 + 12 + 2 months.
  ASSERT_EQ(plus.size(), 19u);
  // The operator value is a yearly amount: 120 / 12 adds 10 to a month once a full year has
  // passed, so 100 becomes 110.
  EXPECT_EQ(plus.back(), "2026-02-01|110.0");
  // Before the anchor the elapsed share is negative, so the month falls below the base, to about
  // 94.96. The expected text is built with the same arithmetic to match its last digits.
  EXPECT_EQ(plus.front(), "2024-08-01|" + format_float(100.0 + 120.0 / 12.0 * (-184.0 / 365.0)));

  V growth = month_rows(apply(*e, rule(R"("op_value": 10)"), by_year).by_day, "Income", "Plan");
  // One full year at 10 percent. The product is formatted here because 100.0 * 1.1 is not exactly
  // 110 in floating point.
  EXPECT_EQ(growth.back(), "2026-02-01|" + format_float(100.0 * 1.1));

  // The operator as a mapping; `op_mode` wins over it. In today's money a
  // rate of return has the inflation (2 %) taken off.
  V mapped = month_rows(apply(*e, rule(R"("operator": {"mode": "rate_of_return", "value": 5})"), by_year).by_day,
                        "Income", "Plan");
  // The result is the return alone, without the base: 100 * (5 - 2) percent for one year is 3.
  EXPECT_EQ(mapped.back(), "2026-02-01|3.0");
  V both = month_rows(apply(*e, rule(R"("op_mode": "plus", "operator": {"mode": "rate_of_return", "value": 120})"),
                            by_year)
                          .by_day,
                      "Income", "Plan");
  // Only the mode is overridden. The value 120 is still taken from the mapping, so the outcome
  // equals that of the first plus rule.
  EXPECT_EQ(both.back(), "2026-02-01|110.0");
  // On months a zero allocation counts as the whole.
  V allocated = month_rows(apply(*e, R"({"mode": "absolute_growth", "op_mode": "rate_of_return", "op_value": 5,
        "source": {"metric": "income", "period_type": "day", "from": "2025-02-01", "to": "2025-02-01",
                   "allocation_percent": 0},
        "target": {"metric": "Income", "period_type": "month", "from": "2026-02", "category": "Plan"}})",
                                 by_year)
                           .by_day,
                       "Income", "Plan");
  // Taken literally, an allocation of 0 percent would leave a return of 0 instead of 3.
  EXPECT_EQ(allocated, (V{"2026-02-01|3.0"}));
}

TEST_F(ApplyMonth, MonthFailures) {
  auto e = engine();
  Table by_year = year_table({{2026, "Income", "", "", 1200.0}});
  // Whole messages are compared, so a case also fails when a different check fires first. Each
  // payload should therefore break one rule and satisfy those tested before it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"mode": "absolute_growth", "op_value": 1, "source": {"table": "fixed"},
          "target": {"metric": "Income", "period_type": "month", "from": "2026-01"}})",
       "source.table must be 'forecast' or 'actuals'"},
      {R"({"mode": "percentage_of", "value": 1, "source": {"table": "budget"},
          "target": {"metric": "Income", "period_type": "month", "from": "2026-01"}})",
       "source.table must be 'forecast' or 'actuals'"},
      // A relative offset is a month key here.
      {R"({"mode": "percentage_of", "value": 1, "source": {"from": "-1"},
          "target": {"metric": "Income", "period_type": "month", "from": "2026-01"}})",
       "Invalid month: -1"},
      {R"({"mode": "absolute_growth", "source": {}, "target": {"metric": "Income", "period_type": "month",
          "from": "2026-01"}})",
       "op_value is required for op_mode=growth_rate (percent)"},
      {R"({"target": {"metric": "Income", "period_type": "month", "from": "2026-01"}})",
       "value is required for mode=absolute_value"},
      {R"({"mode": "fixed", "target": {"metric": "Income", "period_type": "month", "from": "2026-01"}})",
       "Unsupported mode: fixed"},
  };
  for (const auto& [json, message] : cases) EXPECT_EQ(error_of([&] { apply(*e, json, by_year); }), message) << json;
}

// ---- legacy layout ------------------------------------------------------------------

Table legacy_year(const std::vector<std::tuple<int, double, double>>& rows) {
  Table t({{"year", ColumnType::Integer},
           {"income_forecast", ColumnType::Real},
           {"expenses_forecast", ColumnType::Real},
           {"eoy_balance_forecast", ColumnType::Real}});
  // The year-end balance is left null in all rows, so a balance seen in a result was computed by
  // the engine.
  for (auto [y, i, x] : rows) t.add_row({Value(y), Value(i), Value(x), Value()});
  return t;
}

// The balance is passed as a Value so that a test can leave it null, a case the balance override
// rejects.
Table legacy_month(const std::vector<std::tuple<std::string, double, double, Value>>& rows) {
  Table t({{"day", ColumnType::Text},
           {"income_forecast", ColumnType::Real},
           {"expenses_forecast", ColumnType::Real},
           {"balance_forecast", ColumnType::Real}});
  for (const auto& [d, i, x, b] : rows) t.add_row({Value(d), Value(i), Value(x), b});
  return t;
}

using ApplyLegacy = ApplyMonth;

// With the clock at 15 March 2026, the 1200 becomes 100 a month, but only the nine months from
// April on move the balance: 1000 + 9 * 100 = 1900 at the end of the year. January to March have
// already begun, so their income is not added again.
TEST_F(ApplyLegacy, APreviewOnAProfileWithRulesButNoStoredForecastTakesTheLegacyLayout) {
  seed_rules(R"(- id: r1
  mode: absolute_value
  value: 1
  target: {metric: Income, period_type: year, from: '2026'}
)");
  daily_total("2026-03-14", 1000.0, 0.0, 0.0, 1000.0);
  auto e = engine();
  auto out = e->apply_override(
      payload(R"({"value": 1200, "target": {"metric": "income", "period_type": "year", "from": "2026"}})"), false);
  EXPECT_EQ(rows_of(out.by_year, {"year", "income_forecast", "expenses_forecast", "eoy_balance_forecast"}),
            (V{"2026|1200.0|0.0|1900.0"}));
  V months = rows_of(out.by_day, {"day", "balance_forecast"});
  ASSERT_EQ(months.size(), 12u);
  EXPECT_EQ(months[2], "2026-03-01|NULL");  // today and earlier carry no balance
  EXPECT_EQ(months[3], "2026-04-01|1100.0");
  // The preview must leave nothing behind in the stored forecast.
  EXPECT_EQ(rows("SELECT count(*) FROM forecast_by_year_user"), (V{"0"}));
}

TEST_F(ApplyLegacy, YearRules) {
  auto e = engine();
  // The table has a year on each side of the range 2026 to 2027, to show what the rule does
  // outside it.
  Table three = legacy_year({{2025, 10.0, 20.0}, {2026, 10.0, 20.0}, {2027, 10.0, 20.0}, {2028, 10.0, 20.0}});
  auto expenses = apply(*e, R"({"value": -500, "target": {"metric": "expenses", "period_type": "year", "from": "2026",
                               "to": "2027"}})",
                        three);
  // Each year in the range gets the full 500, unlike a month rule, whose value is a total to be
  // split. Expenses outside the range are reset from 20 to 0, while income keeps its 10.
  EXPECT_EQ(rows_of(expenses.by_year, {"year", "expenses_forecast", "income_forecast"}),
            (V{"2025|0.0|10.0", "2026|500.0|10.0", "2027|500.0|10.0", "2028|0.0|10.0"}));
  // Month rows are produced for all four years of the table, not just the two in the range: 4 *
  // 12.
  EXPECT_EQ(expenses.by_day.row_count(), 48u);

  // Per-year shares keep each year's source; aggregate spreads by days.
  Table source = legacy_year({{2026, 100.0, 0.0}, {2027, 300.0, 0.0}});
  const std::string body = R"("mode": "percentage_of", "value": 10, "source": {"metric": "income", "from": "2026",
      "to": "2027"}, "target": {"metric": "Expenses", "period_type": "year", "from": "2026", "to": "2027"})";
  auto per_year = apply(*e, R"({"percentage_mode": "yearly", )" + body + "}", source);
  // Ten percent of 100 and of 300, each kept in its own year.
  EXPECT_EQ(rows_of(per_year.by_year, {"year", "expenses_forecast"}), (V{"2026|10.0", "2027|30.0"}));
  auto aggregate = apply(*e, "{" + body + "}", source);
  // Ten percent of the combined 400 is 40. Both years have 365 days, so each receives 20.
  EXPECT_EQ(rows_of(aggregate.by_year, {"year", "expenses_forecast"}), (V{"2026|20.0", "2027|20.0"}));

  // Only the years of the table's rows in the range are written.
  Table first_only = legacy_year({{2026, 100.0, 0.0}});
  auto partial = apply(*e, R"({"mode": "percentage_of", "value": 50, "source": {"metric": "income", "from": "2026"},
      "target": {"metric": "Income", "period_type": "year", "from": "2026", "to": "2028"}})",
                       first_only);
  // The share of 50 goes to 2026 undivided. The years 2027 and 2028 have no rows and take no part
  // of it, even though the target range names them.
  EXPECT_EQ(rows_of(partial.by_year, {"year", "income_forecast"}), (V{"2026|50.0"}));

  auto growth = apply(*e, R"({"mode": "absolute_growth", "op_mode": "plus", "op_value": 10,
      "source": {"metric": "income", "from": "2026", "to": "2026"},
      "target": {"metric": "Income", "period_type": "year", "from": "2026", "to": "2027"}})",
                      legacy_year({{2026, 100.0, 0.0}, {2027, 0.0, 0.0}}));
  // The distance is counted from the end of the source window, so 2026 is zero steps away and
  // keeps 100, and 2027 is one step away and gets 110.
  EXPECT_EQ(rows_of(growth.by_year, {"year", "income_forecast"}), (V{"2026|100.0", "2027|110.0"}));
}

TEST_F(ApplyLegacy, MonthRules) {
  // Serves as the current balance of 500 from which the income rule below rebuilds its balances.
  daily_total("2026-01-31", 500.0, 0.0, 0.0, 500.0);
  auto e = engine();
  // The months are out of order on purpose; the expected results below are sorted by day.
  Table months = legacy_month({{"2026-03-01", 0.0, 0.0, Value(800.0)},
                               {"2026-01-01", 0.0, 0.0, Value()},
                               {"2026-02-01", 0.0, 0.0, Value(700.0)},
                               {"2026-04-01", 0.0, 0.0, Value(850.0)}});
  Table no_years = legacy_year({});
  auto balance = apply(*e, R"({"value": 900, "target": {"metric": "Balance", "period_type": "month", "from": "2026-03"}})",
                       no_years, months);
  // Raising March from 800 to 900 shifts the later month by the same 100, so April goes from 850
  // to 950. Earlier months keep their balance, and a null stays null.
  EXPECT_EQ(rows_of(balance.by_day, {"day", "balance_forecast"}),
            (V{"2026-01-01|NULL", "2026-02-01|700.0", "2026-03-01|900.0", "2026-04-01|950.0"}));
  // The year row is created from the month rows, with the balance of the last month present, as
  // the year table passed in was empty.
  EXPECT_EQ(rows_of(balance.by_year, {"year", "eoy_balance_forecast"}), (V{"2026|950.0"}));

  // Income spread over the range, balances recomputed from the current
  // balance from tomorrow on.
  auto income = apply(*e, R"({"value": 300, "target": {"metric": "income", "period_type": "month", "from": "2026-03",
                            "to": "2026-05"}})",
                      no_years, months);
  // May has no row, so the 300 is split between March and April. April becomes 500 + 150 = 650.
  // The balances given for February and March are cleared, because those months began before the
  // pinned date.
  EXPECT_EQ(rows_of(income.by_day, {"day", "income_forecast", "balance_forecast"}),
            (V{"2026-01-01|0.0|NULL", "2026-02-01|0.0|NULL", "2026-03-01|150.0|NULL", "2026-04-01|150.0|650.0"}));

  // A further spelling of the operator, with a plain string and operator_value. From 1 April 2025
  // to 1 April 2026 is 365 days, so the month gains 120 / 12 and reaches 110.
  auto plus = apply(*e, R"({"mode": "absolute_growth", "operator": "plus", "operator_value": 120,
      "source": {"metric": "income", "period_type": "day", "from": "2025-04-01", "to": "2025-04-01"},
      "target": {"metric": "Income", "period_type": "month", "from": "2026-04"}})",
                    no_years, legacy_month({{"2025-04-01", 100.0, 0.0, Value()}, {"2026-04-01", 0.0, 0.0, Value()}}));
  EXPECT_EQ(rows_of(plus.by_day, {"day", "income_forecast"})[1], "2026-04-01|110.0");

  // A day without a month row changes nothing.
  auto none = apply(*e, R"({"value": 1, "target": {"metric": "income", "from": "2026-03-15"}})", no_years, months);
  // The days come back in the unsorted order of the input, which shows that a rule without a
  // matching row returns before the table is sorted.
  EXPECT_EQ(rows_of(none.by_day, {"day"}), rows_of(months, {"day"}));
}

TEST_F(ApplyLegacy, LegacyOnlyMessages) {
  auto e = engine();
  Table years = legacy_year({{2026, 10.0, 20.0}});
  Table months = legacy_month({{"2026-03-01", 0.0, 0.0, Value()}});
  struct Case {
    std::string json;
    // Selects the input: true passes the legacy month table, false an empty day table, so that
    // year rules run on year rows alone.
    bool month;
    std::string message;
  };
  // The singular "expense" is refused for years and months alike, while "income" passes in either
  // case. The balance case for months depends on the null balance in the single month row above.
  const std::vector<Case> cases = {
      {R"({"value": 1, "target": {"metric": "Balance", "period_type": "year", "from": "2026"}})", false,
       "For year-only overrides, absolute_value currently supports Income or Expenses (not Balance)."},
      {R"({"value": 1, "target": {"metric": "expense", "period_type": "year", "from": "2026"}})", false,
       "For year-only overrides, absolute_value currently supports Income or Expenses (not Balance)."},
      {R"({"mode": "percentage_of", "value": 1, "target": {"metric": "balance", "period_type": "year", "from": "2026"}})",
       false, "percentage_of target.metric must be Income or Expenses"},
      {R"({"mode": "absolute_growth", "op_value": 1, "target": {"metric": "Investments", "period_type": "year",
          "from": "2026"}})",
       false, "absolute_growth target.metric must be Income or Expenses"},
      {R"({"mode": "absolute_growth", "op_value": 1, "source": {"table": "fixed"},
          "target": {"metric": "income", "period_type": "year", "from": "2026"}})",
       false, "source.table must be 'forecast' or 'actuals'"},
      {R"({"value": 1, "target": {"metric": "balance", "period_type": "month", "from": "2026-03"}})", true,
       "balance_forecast is missing; cannot apply balance override"},
      {R"({"value": 1, "target": {"metric": "expense", "period_type": "month", "from": "2026-03"}})", true,
       "absolute_value is currently supported only for Income, Expenses, or Balance"},
      {R"({"mode": "percentage_of", "value": 1, "target": {"metric": "income", "period_type": "month",
          "from": "2026-03"}})",
       true, "source.metric must be income/expenses/net income"},
      {R"({"mode": "absolute_growth", "op_value": 1, "source": {"metric": "income"},
          "target": {"metric": "balance", "period_type": "month", "from": "2026-03"}})",
       true, "absolute_growth target.metric must be Income or Expenses"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { apply(*e, c.json, years, c.month ? months : ForecastEngine::_empty_day_df()); }),
              c.message)
        << c.json;
  }
}

TEST_F(ApplyLegacy, AStoredWriteTheStoreRefusesKeepsThePreviousRows) {
  // Item columns whose rows still hold legacy values: the legacy path adds a
  // year row without a line item, which the store refuses.
  c().exec(
      "INSERT INTO forecast_by_year_user (profile_id, year, type, category, child, amount, income_forecast, "
      "expenses_forecast) VALUES (1, 2026, 'Income', '', '', 5.0, 100.0, 0.0)");
  c().exec(
      "INSERT INTO forecast_by_day_user (profile_id, day, type, category, child, amount, income_forecast) "
      "VALUES (1, '2026-01-01', 'Income', '', '', 5.0, 100.0)");
  auto e = engine();
  // The target year 2028 has no stored row, which forces the legacy path to add one. The first
  // true asks for the result to be stored, so the refusal happens during the write.
  EXPECT_THROW(e->apply_override(
                   payload(R"({"value": 1, "target": {"metric": "income", "period_type": "year", "from": "2028"}})"),
                   true, false),
               db::DbError);
  // Both tables are checked, because a write that clears the old rows before inserting new ones
  // must undo the clearing in both when an insert fails.
  EXPECT_EQ(rows("SELECT year, income_forecast FROM forecast_by_year_user"), (V{"2026|100.0"}));
  EXPECT_EQ(rows("SELECT day FROM forecast_by_day_user"), (V{"2026-01-01"}));
}

}  // namespace
}  // namespace corvane::forecast::testing
