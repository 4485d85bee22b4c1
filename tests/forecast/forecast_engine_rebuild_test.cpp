// The rebuild of a forecast from rules: year span, blank tables, rule
// payloads, skipped rules, the yield-on-balance pass, storing, and the table
// guarantee.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "engine_fixture.h"
#include "forecast/preset_scenario_rates.h"
#include "rules_test_support.h"
#include "support/json_support.h"

namespace corvane::forecast::testing {
namespace {

using V = std::vector<std::string>;
using corvane::testing::same_typed;

// Runs forecast rules through a rebuild and compares the year, month and balance tables it returns
// or stores with figures worked out by hand. The fixture supplies the engine, the database and row
// readers, and most calls go through the helper here, which builds tables for inspection only.
// Tests about storing call the rebuild directly and read the user tables back with SQL. Balances
// that a yield or a breakdown starts from have to be inserted before the engine is made, as the
// tests do. The expected figures rest on a current year of 2026 and an end year of 2030.
class Rebuild : public EngineFixture {
 protected:
  // The last argument is false here, where the storing tests pass true or leave it out. Results
  // are therefore read from the returned tables and not from the database.
  ForecastTables in_memory(ForecastEngine& e, const std::string& rules) {
    return e.rebuild_user_forecast_from_parameters(payload(rules), true, false);
  }
};

// An income line of 1200 a year from the current year to the end.
const char* const SALARY = R"({"id": "salary", "mode": "absolute_value", "value": 1200,
    "target": {"metric": "Income", "category": "Salary", "from": "@current_year", "to": "@end_year"}})";

// A blank row carries a year, empty type, category and child, and amount 0.0. It keeps each year
// of the span present when no rule writes to it.
TEST_F(Rebuild, AnEmptyRuleListGivesBlankTablesAndStoresThemWithoutABreakdown) {
  daily_total("2026-03-14", 100.0, 0.0, 0.0, 100.0);
  auto e = engine();
  auto blank = e->rebuild_user_forecast_from_parameters(Json::array(), true, true);
  EXPECT_EQ(rows_of(blank.by_year, {"year", "type", "category", "child", "amount"}),
            (V{"2026||||0.0", "2027||||0.0", "2028||||0.0", "2029||||0.0", "2030||||0.0"}));
  // Five blank years from 2026 to 2030 give 5 x 12 = 60 month rows, and the stored month table
  // must hold the same 60.
  EXPECT_EQ(blank.by_day.row_count(), 60u);
  EXPECT_EQ(rows("SELECT count(*), min(year), max(year), min(forecast_scenario) FROM forecast_by_year_user"),
            (V{"5|2026|2030|"}));
  EXPECT_EQ(rows("SELECT count(*) FROM forecast_by_day_user"), (V{"60"}));
  // A balance exists for the day before today, so the empty breakdown comes from the empty rule
  // list and not from a lack of figures. The table guarantee further down does write a breakdown
  // for a blank forecast.
  EXPECT_EQ(rows("SELECT count(*) FROM forecast_balance_breakdown_by_day_user"), (V{"0"}));
}

// The engine's own span of 2026 to 2030 is the least that is covered, and rules can only widen it.
// Year tokens are resolved first, so "@end_year+2" counts as 2032, while keys that give no usable
// year are passed over without failing the rebuild.
TEST_F(Rebuild, TheSpanCoversEveryRulesYearsButThoseOfIgnoredRules) {
  auto e = engine();
  const Json rules = payload(R"([
      {"id": "late", "target": {"from": "2027", "to": "@end_year+2"}},
      {"id": "early", "target": {"from": "2021"}},
      {"id": "odd", "target": {"from": "20x1", "to": "9999"}},
      {"id": "bad token", "target": {"from": "@end_year+99999999999999999999"}}])");
  // "early" pulls the start to 2021 and "late" the end to 2032. Neither 9999 nor the huge offset
  // may move the end, or the blank tables would grow with it.
  EXPECT_EQ(e->_extract_rule_year_bounds(rules), (std::pair<std::int64_t, std::int64_t>{2021, 2032}));
  auto out = e->rebuild_user_forecast_from_parameters(rules, true, false);
  EXPECT_EQ(out.by_year.at(0, "year"), Value(2021));
  EXPECT_EQ(out.by_year.row_count(), 12u);  // nothing but the blank years: every rule fails

  // A deleted (ignored) rule writes nothing and widens nothing: the span is
  // what it was before the rule.
  const Json deleted = payload(R"([
      {"id": "late", "target": {"from": "2027", "to": "2028"}},
      {"id": "early", "ignore": true, "target": {"from": "2021", "to": "@end_year+2"}}])");
  // "late" lies inside 2026 to 2030, so it shows that a narrower rule does not shrink the span.
  // Counting the ignored rule would have given 2021 to 2032.
  EXPECT_EQ(e->_extract_rule_year_bounds(deleted), (std::pair<std::int64_t, std::int64_t>{2026, 2030}));
  EXPECT_EQ(e->rebuild_user_forecast_from_parameters(deleted, true, false).by_year.at(0, "year"), Value(2026));
}

TEST_F(Rebuild, ARulesPayload) {
  // The payload is rebuilt from known keys, so id, ignore, dimensions and source_origin drop out.
  // A blank "to" takes the value of "from", a blank child takes the rule id, a missing period type
  // becomes "year", and a missing exclusive becomes false. The text "yes" must come out as the
  // boolean true, which is why the comparison looks at types too.
  EXPECT_TRUE(same_typed(
      ForecastEngine::_rule_to_payload(payload(R"({"id": "r1", "mode": "percentage_of", "value": 5, "ignore": false,
          "dimensions": {"a": "b"}, "source_origin": "setup", "negative": "yes", "op_value": 2,
          "target": {"metric": "Expenses", "from": "2026", "to": " ", "category": "Food", "child": "  "},
          "source": {"table": "actuals", "metric": "expenses"}})")),
      payload(R"({"mode": "percentage_of", "exclusive": false,
          "target": {"metric": "Expenses", "period_type": "year", "from": "2026", "to": "2026", "category": "Food",
                     "child": "r1"},
          "source": {"table": "actuals", "metric": "expenses"}, "value": 5, "op_value": 2, "negative": true})")));
}

// The second rule reads what the first one wrote. Its source "from" of "0" is an offset from the
// target year, so 2027 and 2028 each get 10 % of that year's 1200, which is 120.
TEST_F(Rebuild, RulesApplyInOrderWithTheirIdAsChild) {
  auto e = engine();
  auto out = in_memory(*e, std::string("[") + SALARY + R"(,
      {"id": "raise", "mode": "percentage_of", "value": 10,
       "source": {"metric": "income", "category": "Salary", "from": "0"},
       "target": {"metric": "Income", "category": "Raise", "from": "2027", "to": "2028"}}])");
  expect_near_all(amounts_of(out.by_year, 2026, 2030, "Income", "Salary", "salary"), {1200, 1200, 1200, 1200, 1200});
  // 2026 and 2029 lie outside the target range and have no such line; the reader gives 0 for them.
  expect_near_all(amounts_of(out.by_year, 2026, 2029, "Income", "Raise", "raise"), {0, 120, 120, 0});
  // Year rows sorted, each year's blank row first; months materialised.
  EXPECT_EQ(rows_of(out.by_year, {"year", "type"})[0], "2026|");
  // Every year row has twelve month rows, the blank ones included. Here 5 blank, 5 salary and 2
  // raise rows make 12 year rows and 144 month rows.
  EXPECT_EQ(out.by_day.row_count(), out.by_year.row_count() * 12);
}

TEST_F(Rebuild, ARuleReadsTheYearsThatRulesListedAfterItWriteAsTheyFinallyStand) {
  ForecastEngineSettings todays_money;
  // Otherwise inflation is added to a growth rate. At 2 % inflation the 10 would act as 12, and
  // 2029 would come to 2000 x 1.12^2 = 2508.8 instead of 2420.
  todays_money.inflation_adjusted = true;  // growth rates as entered
  auto e = engine(todays_money);
  // 1000 a year; grown 10 % a year from the year before over 2028-2029;
  // then 2027 and 2028 set to 2000. The growth reads 2027 as the later edit
  // leaves it (2000): 2028 would be 2200 but the later edit keeps its 2000,
  // and 2029 is 2000 x 1.1^2 = 2420.
  const std::string rules = R"([
      {"id": "base", "mode": "absolute_value", "value": 1000,
       "target": {"metric": "Income", "category": "Salary", "child": "line", "from": "2026", "to": "2030"}},
      {"id": "grow", "mode": "absolute_growth", "op_mode": "growth_rate", "op_value": 10,
       "source": {"table": "forecast", "metric": "income", "category": "Salary", "child": "line",
                  "from": "-1", "to": "-1"},
       "target": {"metric": "Income", "category": "Salary", "child": "line", "from": "2028", "to": "2029"}},
      {"id": "set", "mode": "absolute_value", "value": 2000,
       "target": {"metric": "Income", "category": "Salary", "child": "line", "from": "2027", "to": "2028"}}])";
  // 2026 and 2030 keep the base 1000, since neither later rule reaches them. Running strictly in
  // list order, the growth would start from 1000 and leave 1210 in 2029.
  expect_near_all(amounts_of(in_memory(*e, rules).by_year, 2026, 2030, "Income", "Salary", "line"),
                  {1000, 2000, 2000, 2420, 1000});

  // Two rules that read each other keep their list order: the bonus is half
  // of the 400 of food, the food line half of the 200 + 200 of bonuses.
  const std::string loop = R"([
      {"id": "food", "mode": "absolute_value", "value": 400,
       "target": {"metric": "Expenses", "category": "Food", "from": "2027"}},
      {"id": "bonus", "mode": "absolute_value", "value": 200,
       "target": {"metric": "Income", "category": "Bonus", "from": "2027"}},
      {"id": "x", "mode": "percentage_of", "value": 50,
       "source": {"metric": "expenses", "category": "Food", "from": "2027"},
       "target": {"metric": "Income", "category": "Bonus", "from": "2027"}},
      {"id": "y", "mode": "percentage_of", "value": 50,
       "source": {"metric": "income", "category": "Bonus", "from": "2027"},
       "target": {"metric": "Expenses", "category": "Food", "from": "2027"}}])";
  // List order is what makes both results 200. If "y" ran first it would read only the 200 bonus
  // and write 100, and "x" would then take half of 500, which is 250.
  const ForecastTables out = in_memory(*e, loop);
  EXPECT_NEAR(amount_of(out.by_year, 2027, "Income", "Bonus", "x"), 200.0, 1e-9);
  EXPECT_NEAR(amount_of(out.by_year, 2027, "Expenses", "Food", "y"), 200.0, 1e-9);
}

// Each bad rule fails for its own reason: the first has no target metric, the second neither an id
// nor a value. A failure must stay within its rule, so the salary line still has to come out as if
// the others were not listed.
TEST_F(Rebuild, AFailingRuleIsSkippedWithOneWarningLineAndChangesNothing) {
  auto e = engine();
  const std::string good = std::string("[") + SALARY + "]";
  const std::string with_bad = std::string("[") + SALARY + R"(,
      {"id": "no metric", "mode": "absolute_value", "value": 5, "target": {"from": "2027", "category": "X"}},
      {"mode": "absolute_value", "target": {"metric": "Income", "from": "2027"}}])";
  // Built before stderr is captured, so that the captured text belongs to the rebuild with the bad
  // rules alone.
  auto expected = in_memory(*e, good);
  ::testing::internal::CaptureStderr();
  auto got = in_memory(*e, with_bad);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The whole text is compared, which fixes the order of the lines, the wording for a rule without
  // an id, and that the good rule prints nothing.
  EXPECT_EQ(err,
            "Forecast rule 'no metric' skipped during rebuild (profile 1): ForecastRuleError: target.metric is required\n"
            "Forecast rule (no id) skipped during rebuild (profile 1): ForecastRuleError: "
            "value is required for mode=absolute_value\n");
  EXPECT_EQ(rows_of(got.by_year, {"year", "type", "category", "child", "amount"}),
            rows_of(expected.by_year, {"year", "type", "category", "child", "amount"}));
  EXPECT_EQ(got.by_day.row_count(), expected.by_day.row_count());
}

// Year rules stand on both sides of a month rule, so the rebuild has to pass from year rows to
// month rows and back without losing lines written before the switch.
TEST_F(Rebuild, AMonthRuleKeepsWhatTheEarlierRulesWrote) {
  auto e = engine();
  auto out = in_memory(*e, std::string("[") + SALARY + R"(,
      {"id": "trip", "mode": "absolute_value", "value": 600,
       "target": {"metric": "Expenses", "category": "Travel", "period_type": "month", "from": "2027-06",
                  "to": "2027-07"}},
      {"id": "later", "mode": "absolute_value", "value": 50,
       "target": {"metric": "Expenses", "category": "Food", "from": "2028"}}])");
  expect_near_all(amounts_of(out.by_year, 2026, 2030, "Income", "Salary", "salary"), {1200, 1200, 1200, 1200, 1200});
  // The 600 is the total for June and July together. Were it set for each month, 2027 would show
  // 1200.
  expect_near_all(amounts_of(out.by_year, 2026, 2028, "Expenses", "Travel", "trip"), {0, 600, 0});
  EXPECT_EQ(amount_of(out.by_year, 2028, "Expenses", "Food", "later"), 50.0);
  EXPECT_EQ(rows_of(out.by_year, {"year", "type"})[0], "2026|");
}

// The months of a line in a month table, January to December of a year.
std::vector<double> months_of(const Table& by_day, int year, const std::string& child) {
  std::vector<double> out(12, 0.0);
  for (std::size_t i = 0; i < by_day.row_count(); ++i) {
    // The text is dereferenced unchecked, so every row of the table passed in needs a day in
    // year-month-day form.
    const std::string day = *by_day.at(i, "day").text();
    if (day.compare(0, 4, std::to_string(year)) != 0 || by_day.at(i, "child") != Value(child)) continue;
    out[static_cast<std::size_t>(std::stoi(day.substr(5, 2)) - 1)] += by_day.at(i, "amount").number().value_or(0.0);
  }
  return out;
}

TEST_F(Rebuild, MonthAndDayEditsSetTheirMonthsUntilALaterYearRuleSetsTheYear) {
  auto e = engine();
  // Food at 1,200 a year (100 a month); March 2027 set to 400 and April to
  // 0, so 2027 holds 1,200 − 200 + 400 = 1,400; May 2028 set to 700, but a
  // later rule sets 2028 to 2,400, spread over its months.
  auto month = [](const char* id, const char* month, double value) {
    return fmt::format(R"({{"id": "{}", "mode": "absolute_value", "value": {}, "target": {{"metric": "Expenses",
        "category": "Food", "child": "food", "period_type": "month", "from": "{}"}}}})",
                       id, value, month);
  };
  // The child of the edits is "food", the same as this rule's id. That makes them change the
  // existing line instead of adding one beside it.
  const std::string rules = std::string("[") + R"({"id": "food", "mode": "absolute_value", "value": 1200,
      "target": {"metric": "Expenses", "category": "Food", "from": "@current_year", "to": "@end_year"}},)" +
                            month("march", "2027-03", 400) + "," + month("april", "2027-04", 0) + "," +
                            month("may", "2028-05", 700) + "," + R"({"id": "later", "mode": "absolute_value",
      "value": 2400, "target": {"metric": "Expenses", "category": "Food", "child": "food", "from": "2028"}}])";
  const ForecastTables out = in_memory(*e, rules);
  expect_near_all(amounts_of(out.by_year, 2026, 2029, "Expenses", "Food", "food"), {1200, 1400, 2400, 1200});
  // April has to stay at 0 as an amount that was set, and the other months keep their 100 instead
  // of sharing out the new total.
  expect_near_all(months_of(out.by_day, 2027, "food"), {100, 100, 400, 0, 100, 100, 100, 100, 100, 100, 100, 100});
  // May's 700 is gone because the year rule comes after it: 2400 / 12 = 200 in every month.
  expect_near_all(months_of(out.by_day, 2028, "food"), std::vector<double>(12, 200));
  expect_near_all(months_of(out.by_day, 2026, "food"), std::vector<double>(12, 100));

  // A day rule acts on its month's row when it falls on the 1st, and on the
  // 15th changes nothing (the rest of the forecast stays whole).
  const ForecastTables on_days = in_memory(*e, std::string("[") + SALARY + R"(,
      {"id": "first", "mode": "absolute_value", "value": 50, "target": {"metric": "Income", "category": "Salary",
       "child": "salary", "period_type": "day", "from": "2027-03-01"}},
      {"id": "mid", "mode": "absolute_value", "value": 70, "target": {"metric": "Income", "category": "Salary",
       "child": "salary", "period_type": "day", "from": "2027-03-15"}}])");
  // March falls from 100 to 50, so 2027 holds 1200 - 100 + 50 = 1150. Had the rule for the 15th
  // taken effect, its 70 would show in this total.
  expect_near_all(amounts_of(on_days.by_year, 2026, 2028, "Income", "Salary", "salary"), {1200, 1150, 1200});
  expect_near_all(months_of(on_days.by_day, 2027, "salary"),
                  {100, 100, 50, 100, 100, 100, 100, 100, 100, 100, 100, 100});

  // A year edit laid over that forecast (a preview) keeps March and April of
  // the food line, and spreads its own line.
  const ForecastTables previewed = e->apply_override(payload(R"({"mode": "absolute_value", "value": 2400,
      "target": {"metric": "Income", "category": "Salary", "child": "pay", "period_type": "year", "from": "2027"}})"),
                                                     false, false, &out.by_year, &out.by_day);
  // The year row of food holds just the total of 1400. Spreading that again would give about
  // 116.67 a month and lose the March and April edits, so the preview has to carry over the month
  // rows it is given.
  expect_near_all(months_of(previewed.by_day, 2027, "food"), months_of(out.by_day, 2027, "food"));
  expect_near_all(months_of(previewed.by_day, 2027, "pay"), std::vector<double>(12, 200));
}

// ---- yield on balance ---------------------------------------------------------------

const char* const STOCKS_YIELD = R"({"id": "stocks", "mode": "absolute_growth", "op_mode": "rate_of_return",
    "op_value": 5, "source": {"table": "forecast", "metric": "balance", "allocation_percent": 60},
    "target": {"metric": "Investments Net Income", "category": "Stocks", "from": "@current_year",
               "to": "2027"}})";

// The yield is balance x allocation x rate, so 100000 x 60 % x 5 % = 3000. It needs the balance at
// the end of the year before, which already contains that year's own yield, so years have to be
// worked out in order.
TEST_F(Rebuild, YieldRulesEarnTheirRateOnThePriorYearsInvestmentBalance) {
  daily_total("2025-12-31", 0.0, 100000.0, 0.0, 100000.0);
  auto e = engine();
  auto out = in_memory(*e, std::string("[") + STOCKS_YIELD + "]");
  // 2026 earns on 100000; the 3000 earned is deposited month by month and
  // 2027 earns on 103000.
  expect_near_all(amounts_of(out.by_year, 2026, 2028, "Investments Net Income", "Stocks", "stocks"),
                  {3000.0, 3090.0, 0.0});
  // The yield rows follow the other rows of the year table.
  EXPECT_EQ(rows_of(out.by_year, {"year", "type"}).back(), "2027|Investments Net Income");

  // Income and expenses of the year move the balance the next year earns on:
  // 12000 of income less 2000 of expenses lands in investment (checking
  // fills to 25 % of income first).
  auto with_flows = in_memory(*e, std::string("[") + STOCKS_YIELD + R"(,
      {"id": "pay", "mode": "absolute_value", "value": 12000, "target": {"metric": "Income", "from": "2026"}},
      {"id": "rent", "mode": "absolute_value", "value": 2000, "target": {"metric": "Expenses", "from": "2026"}}])");
  // The 3000 taken off at the end is 25 % of the 12000 income, which stays in checking because
  // checking starts at 0. That leaves 110000 invested, and 3 % of it is 3300.
  expect_near_all(amounts_of(with_flows.by_year, 2026, 2027, "Investments Net Income", "Stocks", "stocks"),
                  {3000.0, (100000.0 + 3000.0 + 10000.0 - 3000.0) * 0.05 * 0.6});
}

TEST_F(Rebuild, UnderAPresetStockYieldsTakeThePresetsRate) {
  daily_total("2025-12-31", 0.0, 100000.0, 0.0, 100000.0);
  ForecastEngineSettings s;
  s.preset_scenario = "Good - High Growth";
  auto e = engine(s);
  auto out = in_memory(*e, std::string("[") + STOCKS_YIELD + "]");
  // Asked for 2026 with 2026 as the current year, so this is the preset's first row. The result is
  // dereferenced, so the preset has to have that row.
  const double rate = get_preset_year_rates("Good - High Growth", 2026, 2026)->stocks_pct;
  // The preset's rate replaces the rule's own 5, while the rule's 60 % allocation still applies.
  EXPECT_NEAR(amount_of(out.by_year, 2026, "Investments Net Income", "Stocks", "stocks"), 100000.0 * rate / 100 * 0.6,
              1e-6);
}

TEST_F(Rebuild, InTodaysMoneyYieldsEarnTheRateLessTheYearsInflation) {
  daily_total("2025-12-31", 0.0, 100000.0, 0.0, 100000.0);
  // 100,000 invested, 60 % of it at 5 % less inflation: 3 % at 2 % inflation
  // gives 1,800; under a preset its stock rate less its inflation.
  const double good_stocks = get_preset_year_rates("Good - High Growth", 2026, 2026)->stocks_pct;
  const double good_inflation = get_preset_year_rates("Good - High Growth", 2026, 2026)->inflation_pct;
  struct Case {
    const char* preset;
    double want;
  } cases[] = {{"Custom", 1800.0}, {"Good - High Growth", 100000.0 * (good_stocks - good_inflation) / 100 * 0.6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    ForecastEngineSettings s;
    s.preset_scenario = c.preset;
    // This figure counts only in the Custom case, where 5 - 2 = 3 % is earned. Under the named
    // preset its own inflation is taken off instead, as the expected value shows.
    s.inflation_pct = 2.0;
    s.inflation_adjusted = true;
    auto e = engine(s);
    auto out = in_memory(*e, std::string("[") + STOCKS_YIELD + "]");
    EXPECT_NEAR(amount_of(out.by_year, 2026, "Investments Net Income", "Stocks", "stocks"), c.want, 1e-6);
  }
}

// There are two reasons to add nothing: a blank target category, which leaves no line to write to,
// and no balance to earn on. Neither may fail the rebuild or affect other rules.
TEST_F(Rebuild, YieldRulesWithoutALineOrAStartingBalanceAddNothing) {
  {
    daily_total("2025-12-31", 0.0, 100000.0, 0.0, 100000.0);
    auto e = engine();
    auto out = in_memory(*e, R"([{"id": "x", "mode": "absolute_growth", "op_value": 5,
        "source": {"metric": "Balance"}, "target": {"metric": "investments", "category": " ", "from": "2026"}}])");
    // The yield is the only rule here, so a row with a type could come from nowhere else.
    for (std::size_t i = 0; i < out.by_year.row_count(); ++i) EXPECT_EQ(out.by_year.at(i, "type"), Value(""));
  }
  c().exec("DELETE FROM daily_total_balances");
  auto e = engine();
  // Stops the test if a balance is still found, since the yield of 0 below would then not be due
  // to a missing one.
  ASSERT_EQ(e->current_balance(), std::nullopt);
  auto out = in_memory(*e, std::string("[") + STOCKS_YIELD + "," + SALARY + "]");
  EXPECT_EQ(amount_of(out.by_year, 2026, "Investments Net Income", "Stocks", "stocks"), 0.0);
  EXPECT_EQ(amount_of(out.by_year, 2026, "Income", "Salary", "salary"), 1200.0);
}

// ---- storing ------------------------------------------------------------------------

TEST_F(Rebuild, AStoredRebuildWritesTablesAndBreakdownTaggedWithTheContext) {
  daily_total("2025-12-31", 100.0, 0.0, 0.0, 100.0);
  ForecastEngineSettings s;
  s.forecast_version = "v1";
  s.scenario_selection = ScenarioSelection{{"housing", "Buy"}};
  auto e = engine(s);
  // A leftover row with another year and without the context tags of this engine. It has to be
  // gone afterwards, because a stored rebuild replaces the profile's earlier forecast and does not
  // add to it.
  c().exec("INSERT INTO forecast_by_year_user (profile_id, year, type, amount) VALUES (1, 1999, 'Income', 1.0)");
  e->rebuild_user_forecast_from_parameters(payload(std::string("[") + SALARY + "]"));
  // The ten rows are 5 blank and 5 salary rows, and the earliest year is 2026, so the 1999 row was
  // removed.
  EXPECT_EQ(rows("SELECT min(year), count(*), min(forecast_version), min(forecast_scenario) FROM forecast_by_year_user"),
            (V{"2026|10|v1|housing=Buy"}));
  EXPECT_EQ(rows("SELECT count(*), sum(amount) FROM forecast_by_day_user WHERE type = 'Income'"), (V{"60|6000.0"}));
  // The breakdown adds up the months: 100 at the start plus 60 months of 100 gives 6100 at the end
  // of 2030.
  EXPECT_EQ(rows("SELECT count(*), max(total_balance) FROM forecast_balance_breakdown_by_day_user "
                 "WHERE forecast_version = 'v1' AND forecast_scenario = 'housing=Buy'"),
            (V{"60|6100.0"}));
}

TEST_F(Rebuild, AStoredRebuildThatCannotWriteReportsItAndKeepsTheStoredForecast) {
  auto e = engine();
  e->rebuild_user_forecast_from_parameters(payload(std::string("[") + SALARY + "]"));
  // Makes the month table refuse inserts while the year table still accepts them, so the write
  // breaks off partway. Blank months are inserted too, so it fires whatever the new rule does.
  c().exec(
      "CREATE TRIGGER refuse_months BEFORE INSERT ON forecast_by_day_user "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  // Unlike a failing rule, a failing write is passed on to the caller.
  EXPECT_THROW(e->rebuild_user_forecast_from_parameters(payload(R"([{"id": "other", "value": 1,
                   "target": {"metric": "Income", "from": "2026"}}])")),
               db::DbError);
  // The year rows must still be the old ones although that table accepts writes, so both tables
  // change together or not at all. The 120 months below are the 10 earlier year rows times 12.
  EXPECT_EQ(rows("SELECT DISTINCT child FROM forecast_by_year_user WHERE type != ''"), (V{"salary"}));
  EXPECT_EQ(rows("SELECT count(*) FROM forecast_by_day_user"), (V{"120"}));
}

// Fills the tables only when there is something to make up for: the first call finds neither rules
// nor a stored forecast and writes blank rows tagged with the preset.
TEST_F(Rebuild, TheTableGuaranteeStoresABlankForecastForAProfileWithoutRules) {
  daily_total("2025-12-31", 100.0, 0.0, 0.0, 100.0);
  ForecastEngineSettings s;
  s.preset_scenario = "Base - Stable";
  auto e = engine(s);
  e->ensure_user_forecast_tables();
  EXPECT_EQ(rows("SELECT count(*), min(year), max(year), min(preset_scenario), max(type) FROM forecast_by_year_user"),
            (V{"5|2026|2030|Base - Stable|"}));
  // The breakdown is written as well, and with no flows the balance stays at 100 in each of the 60
  // months.
  EXPECT_EQ(rows("SELECT count(*), min(total_balance) FROM forecast_balance_breakdown_by_day_user"), (V{"60|100.0"}));

  // With rules and stored tables it changes nothing.
  seed_rules(R"(- id: salary
  mode: absolute_value
  value: 1200
  target: {metric: Income, from: '2026'}
)");
  // Even a new engine that now sees a rule leaves the stored blank forecast alone. The salary
  // would appear only through a rebuild.
  engine()->ensure_user_forecast_tables();
  EXPECT_EQ(rows("SELECT count(*), max(type) FROM forecast_by_year_user"), (V{"5|"}));
}

TEST_F(Rebuild, TheSeedRulesOfTheSelectionAreStored) {
  seed_rules(R"(- id: salary
  mode: absolute_value
  value: 1200
  target: {metric: Income, category: Salary, from: '2026'}
- id: bought
  mode: absolute_value
  value: 300
  dimensions: {housing: Buy}
  target: {metric: Expenses, category: Mortgage, from: '2026'}
)");
  // No scenario is selected, so the rule tied to housing "Buy" does not apply and only the one
  // without dimensions is stored.
  auto e = engine();
  e->initialize_user_forecast_from_seed_parameters();
  EXPECT_EQ(rows("SELECT type, child, amount FROM forecast_by_year_user WHERE type != ''"),
            (V{"Income|salary|1200.0"}));
}

}  // namespace
}  // namespace corvane::forecast::testing
