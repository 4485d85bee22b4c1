// Rule application on year periods of the item layout: payload reading,
// periods, the sign rule, fixed values, shares of a source and growth
// chains, the fixed error messages, and storing the result.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_fixture.h"
#include "forecast/preset_scenario_rates.h"
#include "rules_test_support.h"

namespace corvane::forecast::testing {
namespace {

// The rate is a yearly percentage, so 2.0 means 2 %. The flag chooses how growth rules treat that
// rate: with true, income and expenses grow at the bare rule rate and investment income loses
// inflation; with false, income and expenses gain it and investment income grows at the bare rate.
ForecastEngineSettings with_inflation(double pct, bool adjusted) {
  ForecastEngineSettings s;
  s.inflation_pct = pct;
  s.inflation_adjusted = adjusted;
  return s;
}

// Runs a rule on a year table held in memory, so a test can check the returned tables without
// going through the database. The tests on storing call the engine directly instead, because they
// need other flags.
class ApplyYear : public EngineFixture {
 protected:
  // The input table is const and the outcome comes back in the returned tables, which is why
  // several tests reuse one table for a series of independent rules.
  ForecastTables apply(ForecastEngine& e, const std::string& json, const Table& by_year) {
    Table by_day = ForecastEngine::_empty_day_df();
    // The first flag is what makes the engine store its result; the tests on storing pass true
    // there and then query the user tables.
    return e.apply_override(payload(json), false, false, &by_year, &by_day, true);
  }
};

// ---- routines -----------------------------------------------------------------------

TEST_F(ApplyYear, PeriodsRelativeOffsetsTypesAndTheSignRule) {
  auto e = engine();
  using std::chrono::February;
  using std::chrono::January;
  // The range includes its last day: 2026 is no leap year, so February ends on the 28th. A bare
  // year read as a month, as in the check after this one, starts in January.
  auto feb = e->_period_to_range("month", "2026-02");
  EXPECT_EQ(feb.first, year{2026} / February / 1);
  EXPECT_EQ(feb.second, year{2026} / February / 28);
  EXPECT_EQ(e->_period_to_range("month", "2026").first, year{2026} / January / 1);
  EXPECT_EQ(e->_period_to_range("", "2026-03-05 10:00").second, year{2026} / March / 5);  // empty type: a day
  // The period type is matched without regard to case. The fixture's plan ends in 2030, so one
  // year before the end is 2029.
  auto y = e->_period_to_range("YEAR", "@end_year-1");
  EXPECT_EQ(y.first, year{2029} / January / 1);
  EXPECT_EQ(y.second, year{2029} / December / 31);

  // An offset is a whole number from -50 to 0, with blanks around it allowed. Anything else gives
  // no offset instead of an error, so "2026" can still be read as a calendar year and "@end_year"
  // as a token. The bounds are tested from both sides: -50 passes while -51 does not, and 0 passes
  // while 1 does not.
  for (auto [text, offset] : std::vector<std::pair<std::string, std::optional<std::int64_t>>>{
           {"0", 0}, {"-1", -1}, {" -50 ", -50}, {"+0", 0}, {"1", std::nullopt}, {"-51", std::nullopt},
           {"2026", std::nullopt}, {"@end_year", std::nullopt}, {"-1.0", std::nullopt}, {"", std::nullopt}})
    EXPECT_EQ(ForecastEngine::_parse_relative_year_offset(text), offset) << text;

  // Blanks, case, underscores and the singular are evened out to the spelling stored in the type
  // column. A metric with no such type gives an empty string, and a target with the metric
  // "Balance" is refused with the message checked in the failure test below.
  EXPECT_EQ(ForecastEngine::_normalize_type_from_metric(" Expense "), "Expenses");
  EXPECT_EQ(ForecastEngine::_normalize_type_from_metric("investments_net_income"), "Investments Net Income");
  EXPECT_EQ(ForecastEngine::_normalize_type_from_metric("Balance"), "");

  // An expense loses its minus sign unless the third argument asks to keep it, while income passes
  // through unchanged. A missing amount counts as 0.
  EXPECT_EQ(ForecastEngine::_amount_for_target_type("Expenses", -500.0), 500.0);
  EXPECT_EQ(ForecastEngine::_amount_for_target_type("Expenses", -500.0, true), -500.0);
  EXPECT_EQ(ForecastEngine::_amount_for_target_type("Income", -500.0), -500.0);
  EXPECT_EQ(ForecastEngine::_amount_for_target_type("expenses", -500.0), -500.0);  // the type is compared exactly
  EXPECT_EQ(ForecastEngine::_amount_for_target_type("Expenses", std::nullopt), 0.0);
}

TEST_F(ApplyYear, YearsOutsideThePlanFailTheRule) {
  auto e = engine();  // end year 2030: plan years 1900 to 2130
  EXPECT_EQ(error_of([&] { e->_period_to_range("year", "9999"); }),
            "Year 9999 of period '9999' is outside the plan years 1900 to 2130");
  // Text that is not a number gets its own message, apart from the one for a readable year that
  // lies outside the plan.
  EXPECT_EQ(error_of([&] { e->_period_to_range("year", "20x6"); }), "Invalid year: 20x6");
  // The offset has twenty digits, more than a 64-bit integer can hold. The overflow has to surface
  // as the period error, not as a wrapped year or some other exception type.
  EXPECT_THROW(e->_period_to_range("year", "@end_year+99999999999999999999"), PeriodTokenError);
}

// ---- absolute_value -----------------------------------------------------------------

TEST_F(ApplyYear, AbsoluteValueFillsEachTargetYearAndExclusiveClearsTheLinesOtherYears) {
  auto e = engine();
  Table before = year_table({{2025, "Income", "Salary", "job", 50.0},
                             {2027, "Income", "Salary", "job", 70.0},
                             {2025, "Income", "Other", "", 9.0}});
  // `to` before `from`, blanks around the category: the years 2026 to 2028.
  const std::string rule =
      R"({"mode": " Absolute_Value ", "value": 120, "target": {"metric": "income", "period_type": "year",
          "from": "2028", "to": "2026", "category": " Salary ", "child": "job"}})";
  // The rule does not mention "exclusive", so the default applies: the line's 50 in 2025 becomes
  // 0, but its row stays. That is why five year rows come out, four for Salary and one for Other.
  // The line with category Other differs from the target and keeps its 9.
  auto out = apply(*e, rule, before);
  expect_near_all(amounts_of(out.by_year, 2025, 2028, "Income", "Salary", "job"), {0.0, 120.0, 120.0, 120.0});
  EXPECT_EQ(amount_of(out.by_year, 2025, "Income", "Other", ""), 9.0);
  // Sorted by year, type, category, child.
  EXPECT_EQ(rows_of(out.by_year, {"year", "category"}),
            (std::vector<std::string>{"2025|Other", "2025|Salary", "2026|Salary", "2027|Salary", "2028|Salary"}));
  // Twelve month rows per year row.
  EXPECT_EQ(out.by_day.row_count(), 60u);
  // A year amount is split evenly over its months: 9 / 12 = 0.75 for Other and 120 / 12 = 10 for
  // Salary. The two lines of 2025 fill the day rows 0 to 23, so index 24 is the first row of
  // January 2026.
  EXPECT_EQ(rows_of(out.by_day, {"day", "category", "amount"})[0], "2025-01-01|Other|0.75");
  EXPECT_EQ(rows_of(out.by_day, {"day", "category", "amount"})[24], "2026-01-01|Salary|10.0");

  // With "exclusive" off, the years outside the target keep their amounts, here 50 in 2025 and 70
  // in 2027. Leaving out "to" narrows the target to the single year in "from".
  auto kept = apply(*e, R"({"value": 120, "exclusive": false, "mode": "absolute_value",
      "target": {"metric": "Income", "period_type": "year", "from": "2026", "category": "Salary", "child": "job"}})",
                    before);
  expect_near_all(amounts_of(kept.by_year, 2025, 2027, "Income", "Salary", "job"), {50.0, 120.0, 70.0});
}

TEST_F(ApplyYear, ExpensesAreStoredAsMagnitudesUnlessNegative) {
  auto e = engine();
  Table empty = ForecastEngine::_empty_year_df();
  const std::string target = R"("target": {"metric": "Expenses", "period_type": "year", "from": "2026"})";
  // These payloads name no mode and are applied as absolute_value. The target has no category or
  // child either, so the amount is stored under empty strings, which the lookup has to use as
  // well.
  EXPECT_EQ(amount_of(apply(*e, R"({"value": -500, )" + target + "}", empty).by_year, 2026, "Expenses", "", ""), 500.0);
  EXPECT_EQ(amount_of(apply(*e, R"({"value": -500, "negative": true, )" + target + "}", empty).by_year, 2026,
                      "Expenses", "", ""),
            -500.0);
  // The same -500 on an income target keeps its sign, which shows that the magnitude rule depends
  // on the type and not on the value.
  EXPECT_EQ(amount_of(apply(*e, R"({"value": -500, "target": {"metric": "Income", "period_type": "year", "from": "2026"}})",
                            empty)
                          .by_year,
                      2026, "Income", "", ""),
            -500.0);
}

// ---- absolute_growth ----------------------------------------------------------------

struct GrowthCase {
  const char* name;
  // Passed to with_inflation: true means amounts are in today's money.
  bool adjusted;
  std::string metric;
  // Spliced in directly after op_value, so a non-empty text has to begin with a comma to keep the
  // JSON valid.
  std::string extra;  // more payload fields
  std::vector<double> want;  // 2026, 2027, 2028
};

// The first target year takes the source amount unchanged, and later years multiply the year
// before by one factor. Inflation is added to or taken from the rate in points, not compounded
// with it: 10 % and 2 % give 1.12, hence 100, 112, 125.44, where compounding would give 112.2 for
// 2027. Investment income in today's money uses 10 - 2 = 8 %, hence 100, 108, 116.64.
TEST_F(ApplyYear, GrowthChainsForwardFromTheAnchor) {
  // Flat inflation 2 %, a fixed source of 100 anchored on the first target year.
  const std::vector<GrowthCase> cases = {
      {"income in today's money", true, "Income", "", {100.0, 110.0, 121.0}},
      {"income in future money adds inflation", false, "Income", "", {100.0, 112.0, 125.44}},
      {"expenses are magnitudes", true, "Expenses", "", {100.0, 110.0, 121.0}},
      {"a negative expense keeps its sign", true, "Expenses", R"(, "negative": true)", {-100.0, -110.0, -121.0}},
      {"investment income in today's money takes inflation off", true, "Investments Net Income", "",
       {100.0, 108.0, 116.64}},
      {"investment income in future money grows at the rate", false, "Investments Net Income", "",
       {100.0, 110.0, 121.0}},
  };
  for (const auto& c : cases) {
    // Inflation is part of the settings an engine is built with, so a fresh engine is made for
    // every case.
    auto e = engine(with_inflation(2.0, c.adjusted));
    // Expense cases feed in -100. The positive amounts expected of the plain expense case
    // therefore prove that the sign was dropped, and the negative ones that the "negative" field
    // kept it.
    const double amount = c.want[0] < 0 || c.metric == "Expenses" ? -100.0 : 100.0;
    const std::string rule = R"({"mode": "absolute_growth", "op_mode": "growth_rate", "op_value": 10)" + c.extra +
                             R"(, "source": {"table": "fixed", "amount": )" + std::to_string(amount) +
                             R"(}, "target": {"metric": ")" + c.metric +
                             R"(", "period_type": "year", "from": "2026", "to": "2028"}})";
    auto out = apply(*e, rule, ForecastEngine::_empty_year_df());
    // The stored rows carry the normalised type, so the lookup goes through the same function
    // instead of using the metric as written in the payload.
    const std::string type = ForecastEngine::_normalize_type_from_metric(c.metric);
    SCOPED_TRACE(c.name);
    expect_near_all(amounts_of(out.by_year, 2026, 2028, type, "", ""), c.want);
  }
}

TEST_F(ApplyYear, GrowthChainsBackwardFromAForecastSourceAnchoredOnItsLastYear) {
  // The source window is 2026 alone, where each line holds 100; the target
  // years run from 2025 to 2028. Flat inflation 2 %.
  Table source = year_table({{2026, "Income", "Salary", "", 100.0},
                             {2027, "Income", "Salary", "", 999.0},
                             {2026, "Expenses", "Rent", "", 100.0},
                             {2026, "Investments Net Income", "Stocks", "", 100.0}});
  struct Case {
    const char* metric;
    // JSON fields that pick the source line. The metric here may be spelled differently from the
    // target's, as "investments" is for investment income.
    const char* source;
    bool adjusted;
    double step;  // the yearly growth factor
  };
  const std::vector<Case> cases = {
      {"Income", R"("metric": "income", "category": "Salary")", true, 1.10},
      {"Income", R"("metric": "income", "category": "Salary")", false, 1.12},
      {"Expenses", R"("metric": "expenses", "category": "Rent")", true, 1.10},
      {"Expenses", R"("metric": "expenses", "category": "Rent")", false, 1.12},
      {"Investments Net Income", R"("metric": "investments", "category": "Stocks")", true, 1.08},
      {"Investments Net Income", R"("metric": "investments", "category": "Stocks")", false, 1.10},
  };
  for (const auto& c : cases) {
    auto e = engine(with_inflation(2.0, c.adjusted));
    // No op_mode is given, so growth_rate applies. The window ends in 2026, so the 999 that Salary
    // holds in 2027 must not become the anchor or enter the chain.
    const std::string rule = R"({"mode": "absolute_growth", "op_value": 10, "source": {"table": "forecast", )" +
                             std::string(c.source) + R"(, "from": "2026", "to": "2026"},
        "target": {"metric": ")" + c.metric + R"(", "period_type": "year", "from": "2025", "to": "2028",
                   "category": "Plan"}})";
    SCOPED_TRACE(std::string(c.metric) + (c.adjusted ? " in today's money" : " in future money"));
    // The anchor year 2026 holds the source's 100. Going back one year divides by the factor and
    // going forward multiplies: with 1.10 that is about 90.91, 100, 110, 121. The target category
    // "Plan" keeps the results apart from the source rows.
    expect_near_all(amounts_of(apply(*e, rule, source).by_year, 2025, 2028,
                               ForecastEngine::_normalize_type_from_metric(c.metric), "Plan", ""),
                    {100.0 / c.step, 100.0, 100.0 * c.step, 100.0 * c.step * c.step});
  }
}

TEST_F(ApplyYear, GrowthUnderAPresetTakesThePresetsInflationOfEachYear) {
  // The flat 2 % is set on purpose beside the preset: if the engine used it instead of the
  // preset's yearly rates, the expected amounts would not match.
  ForecastEngineSettings s = with_inflation(2.0, false);
  s.preset_scenario = "Bad - Recession";
  auto e = engine(s);
  // The expected rates come from the preset lookup itself, so the test follows when the preset's
  // figures change. The result is dereferenced unchecked, so the scenario name has to be one the
  // lookup knows.
  auto rates = [&](int y) { return get_preset_year_rates("Bad - Recession", y, 2026)->inflation_pct; };
  auto out = apply(*e, R"({"mode": "absolute_growth", "op_value": 0, "source": {"table": "fixed", "amount": 100},
      "target": {"metric": "Income", "period_type": "year", "from": "2026", "to": "2028"}})",
                   ForecastEngine::_empty_year_df());
  // The rule's own rate is 0, which leaves inflation as the sole cause of growth. The step into a
  // year uses that year's rate, and 2028 builds on the amount already reached in 2027.
  const double y27 = 100.0 * (1.0 + rates(2027) / 100.0);
  expect_near_all(amounts_of(out.by_year, 2026, 2028, "Income", "", ""), {100.0, y27, y27 * (1.0 + rates(2028) / 100.0)});
}

TEST_F(ApplyYear, PlusAddsTheYearlyAmountPerYearFromTheAnchor) {
  auto e = engine();
  Table source = year_table({{2026, "Income", "Salary", "", 100.0}});
  auto out = apply(*e, R"({"mode": "absolute_growth", "op_mode": "plus", "op_value": 10,
      "source": {"table": "forecast", "metric": "income", "category": "Salary", "from": "2026", "to": "2026"},
      "target": {"metric": "Income", "period_type": "year", "from": "2025", "to": "2027", "category": "Plan"}})",
                   source);
  // The amount moves in a straight line from the 100 of 2026: 10 less for the year before it and
  // 10 more for the year after.
  expect_near_all(amounts_of(out.by_year, 2025, 2027, "Income", "Plan", ""), {90.0, 100.0, 110.0});
}

TEST_F(ApplyYear, RateOfReturnOnABalanceWithAnAllocation) {
  // No stored breakdown: the forecast balance source falls back to the
  // actual year-end balances; "-1" counts from the first target year.
  daily_total("2025-06-30", 1000.0, 50000.0, 0.0, 51000.0);
  // The amounts after the day are checking, investment, card and total. This later row is the
  // year-end balance of 2025; the June row must not be picked.
  daily_total("2025-12-31", 2000.0, 100000.0, -500.0, 101500.0);
  auto e = engine();
  // The argument is placed inside the source object behind "to", so a non-empty one starts with a
  // comma.
  auto rule = [](const std::string& allocation) {
    return R"({"mode": "absolute_growth", "op_mode": "rate_of_return", "op_value": 5,
        "source": {"table": "forecast", "metric": "balance", "child": "investment", "from": "-1", "to": "-1")" +
           allocation + R"(}, "target": {"metric": "Investments Net Income", "period_type": "year",
        "from": "2026", "to": "2027", "category": "Stocks"}})";
  };
  Table empty = ForecastEngine::_empty_year_df();
  // The child "investment" selects 100000, not the total of 101500. 60 % of it is 60000, and 5 %
  // of that is 3000. Both target years get the same 3000, since the return is taken on the source
  // balance and does not chain from year to year.
  expect_near_all(amounts_of(apply(*e, rule(R"(, "allocation_percent": 60)"), empty).by_year, 2026, 2027,
                             "Investments Net Income", "Stocks", ""),
                  {3000.0, 3000.0});
  // The shorter key "allocation" is read too, and a number given as text is accepted: 100000 * 40
  // % * 5 % = 2000.
  expect_near_all(amounts_of(apply(*e, rule(R"(, "allocation": "40")"), empty).by_year, 2026, 2026,
                             "Investments Net Income", "Stocks", ""),
                  {2000.0});
  // An allocation of 0 is a real share and gives 0. It must not be taken for a missing one, which
  // stands for the whole balance and gives 5000 in the next check.
  expect_near_all(amounts_of(apply(*e, rule(R"(, "allocation_percent": 0)"), empty).by_year, 2026, 2026,
                             "Investments Net Income", "Stocks", ""),
                  {0.0});
  expect_near_all(amounts_of(apply(*e, rule(""), empty).by_year, 2026, 2026, "Investments Net Income", "Stocks", ""),
                  {5000.0});
  // The "assets" group: checking plus investment.
  expect_near_all(amounts_of(apply(*e, R"({"mode": "absolute_growth", "op_mode": "rate_of_return", "op_value": 10,
        "source": {"table": "actuals", "metric": "balance", "category": "Assets", "from": "2025", "to": "2025"},
        "target": {"metric": "Income", "period_type": "year", "from": "2026"}})",
                                   empty)
                                 .by_year,
                             2026, 2026, "Income", "", ""),
                  {10200.0});
}

// ---- percentage_of ------------------------------------------------------------------

TEST_F(ApplyYear, AggregateSharesSpreadByGregorianDayCounts) {
  // 7310 of actual income in 2025, spread over 2027 (365 days) and 2028 (366).
  // The history (2024-09-01 to 2026-01-10) covers 2025 whole.
  auto e = engine_with({{"2025-02-01", 5000.0, "checking_account", "income"},
                        {"2025-09-01", 2310.0, "checking_account", "income"},
                        {"2024-09-01", 999.0, "checking_account", "income"},
                        {"2026-01-10", -10.0, "checking_account", "expense"}});
  Table empty = ForecastEngine::_empty_year_df();
  // The source window takes in 5000 + 2310 = 7310; the entries of 2024 and 2026 lie outside it.
  // The percentage mode is left out so that the checks below can put different ones in front of
  // the same body.
  const std::string body = R"("mode": "percentage_of", "value": 100,
      "source": {"table": "actuals", "metric": "income", "from": "2025", "to": "2025"},
      "target": {"metric": "Income", "period_type": "year", "from": "2027", "to": "2028"})";
  // The two target years have 365 + 366 = 731 days, so 7310 comes to 10 a day: 3650 for 2027 and
  // 3660 for the leap year 2028. An even split would give 3655 twice.
  auto spread = apply(*e, R"({"percentage_mode": "Aggregate", )" + body + "}", empty);
  expect_near_all(amounts_of(spread.by_year, 2027, 2028, "Income", "", ""), {3650.0, 3660.0});
  // The camel-case key is read too.
  auto camel = apply(*e, R"({"percentageMode": "total", )" + body + "}", empty);
  expect_near_all(amounts_of(camel.by_year, 2027, 2028, "Income", "", ""), {3650.0, 3660.0});
  // Without a percentage mode a year period is per-year: years outside the
  // source window get 0.
  auto per_year = apply(*e, "{" + body + "}", empty);
  expect_near_all(amounts_of(per_year.by_year, 2027, 2028, "Income", "", ""), {0.0, 0.0});
}

TEST_F(ApplyYear, PerYearSharesOfRelativeWindowsTakeTheMeanOfTheirYears) {
  auto e = engine();
  Table source = year_table({{2024, "Income", "Salary", "", 30.0},
                             {2025, "Income", "Salary", "", 60.0},
                             {2026, "Income", "Salary", "", 90.0},
                             {2026, "Expenses", "Rent", "", 1000.0}});
  // An empty "to" leaves the key out of the payload altogether, which is a different case from
  // sending an empty text.
  auto rule = [](const std::string& from, const std::string& to) {
    return R"({"mode": "percentage_of", "value": 50, "source": {"metric": "income", "category": "Salary", "from": ")" +
           from + R"(")" + (to.empty() ? "" : R"(, "to": ")" + to + R"(")") +
           R"(}, "target": {"metric": "Income", "period_type": "year", "from": "2026", "category": "Bonus"}})";
  };
  // Seen from 2026 the window covers 2024 to 2026, whose mean is (30 + 60 + 90) / 3 = 60, and half
  // of that is 30. The rent of 1000 is an expense and must not enter the mean.
  EXPECT_DOUBLE_EQ(amount_of(apply(*e, rule("-2", "0"), source).by_year, 2026, "Income", "Bonus", ""), 30.0);
  // Without "to" the window still runs up to the target year: 2025 and 2026 have a mean of 75, and
  // half of that is 37.5. A window of 2025 alone would give 30.
  EXPECT_DOUBLE_EQ(amount_of(apply(*e, rule("-1", ""), source).by_year, 2026, "Income", "Bonus", ""), 37.5);
}

TEST_F(ApplyYear, PerYearSharesCarryTheLastNonZeroSourceValueForward) {
  auto e = engine();
  const std::string rule = R"({"mode": "percentage_of", "value": 100,
      "source": {"table": "forecast", "metric": "income", "category": "Salary", "from": "0", "to": "0"},
      "target": {"metric": "Income", "period_type": "year", "from": "2026", "to": "2028", "category": "Copy"}})";
  Table within = year_table({{2026, "Income", "Salary", "", 100.0},
                             {2027, "Income", "Salary", "", 0.0},
                             {2029, "Income", "Salary", "", 555.0}});  // after the window: no part
  // 2027 holds 0 and 2028 has no row, yet both get the 100 of 2026, because a zero does not count
  // as a value to carry.
  expect_near_all(amounts_of(apply(*e, rule, within).by_year, 2026, 2028, "Income", "Copy", ""), {100.0, 100.0, 100.0});
  Table earlier = year_table({{2024, "Income", "Salary", "", 80.0}, {2025, "Income", "Salary", "", 0.0}});
  // With no source row from 2026 on, the search goes back before the target years. It passes over
  // the 0 of 2025 and finds the 80 of 2024, which then serves the three target years.
  expect_near_all(amounts_of(apply(*e, rule, earlier).by_year, 2026, 2028, "Income", "Copy", ""), {80.0, 80.0, 80.0});
}

TEST_F(ApplyYear, ForecastSourcesNeverReadTheRulesOwnWrites) {
  auto e = engine();
  // The rule writes the very line it reads: each year takes half of what
  // the line held before the rule.
  Table before = year_table({{2026, "Income", "Salary", "", 100.0}, {2027, "Income", "Salary", "", 200.0}});
  // The source names no category and so takes in the income as a whole, which here is just the
  // Salary line being replaced. Reading after writing would take a share of a share, such as 25
  // instead of 50 for 2026.
  auto out = apply(*e, R"({"mode": "percentage_of", "value": 50, "percentage_mode": "per_year",
      "source": {"metric": "income", "from": "2026", "to": "2027"},
      "target": {"metric": "Income", "period_type": "year", "from": "2026", "to": "2027", "category": "Salary"}})",
                   before);
  expect_near_all(amounts_of(out.by_year, 2026, 2027, "Income", "Salary", ""), {50.0, 100.0});
}

TEST_F(ApplyYear, AnInvestmentTargetUsesTheItemColumnsOfAStoredLegacyTable) {
  auto e = engine();
  Table stored = year_table({{2026, "Income", "", "", 10.0}});
  // The column is added after the row exists and lands behind year, type, category, child and
  // amount, which makes it index 5 in the next statement.
  stored.add_column({"income_forecast", ColumnType::Real});
  stored.row(0)[5] = Value(1234.0);
  auto out = apply(*e, R"({"value": 7, "target": {"metric": "Investments", "period_type": "year", "from": "2026"}})",
                   stored);
  // The old wide column is dropped and its 1234 is not carried into any amount checked here: the
  // income row keeps its own 10, and the rule's 7 goes into a new row of its own type.
  EXPECT_FALSE(out.by_year.has_column("income_forecast"));
  EXPECT_EQ(amount_of(out.by_year, 2026, "Investments Net Income", "", ""), 7.0);
  EXPECT_EQ(amount_of(out.by_year, 2026, "Income", "", ""), 10.0);
}

// ---- failures -----------------------------------------------------------------------

TEST_F(ApplyYear, EveryFaultyPayloadFailsWithItsFixedMessage) {
  auto e = engine();
  const std::string year_target = R"("target": {"metric": "Income", "period_type": "year", "from": "2026"})";
  // Puts the given fields in front of a valid year target, so that the error comes from those
  // fields and not from the target.
  auto with = [&](const std::string& fields) { return "{" + fields + ", " + year_target + "}"; };
  // Pairs a payload with its exact message. Mode and period type are quoted back trimmed and in
  // lower case, so " Multiply " appears as multiply. A blank or non-numeric value counts as
  // missing, and a growth rule without op_mode is reported as growth_rate.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", "target.metric is required"},
      {R"({"target": {"metric": "Income", "to": "2026"}})", "target.from is required"},
      {R"({"value": 1, "target": {"metric": "Income", "from": "2026-02-30"}})", "Invalid day: 2026-02-30"},
      {R"({"value": 1, "target": {"metric": "Income", "period_type": "month", "from": "2x26-01"}})",
       "Invalid month: 2x26-01"},
      {R"({"value": 1, "target": {"metric": "Income", "period_type": "Week", "from": "2026"}})",
       "Unsupported period_type: week"},
      {R"({"value": 1, "target": {"metric": "Balance", "period_type": "year", "from": "2026"}})",
       "target.metric must be Income, Expenses, or Investments Net Income for the new forecast schema"},
      {with(R"("mode": "absolute_value")"), "value is required for mode=absolute_value"},
      {with(R"("mode": "absolute_value", "value": "lots")"), "value is required for mode=absolute_value"},
      {with(R"("mode": "percentage_of")"), "value is required for mode=percentage_of (percentage)"},
      {with(R"("mode": "percentage_of", "value": 5, "source": {"period_type": "month"})"),
       "For year-only overrides, source.period_type must be 'year'"},
      {with(R"("mode": "absolute_growth", "op_value": 5, "source": {"period_type": "day"})"),
       "For year-only overrides, source.period_type must be 'year'"},
      {with(R"("mode": "percentage_of", "value": 5, "source": {"table": "fixed"})"),
       "source.table must be 'forecast' or 'actuals'"},
      {with(R"("mode": "absolute_growth", "op_value": 5, "source": {"table": "budget"})"),
       "source.table must be 'forecast', 'actuals', or 'fixed'"},
      {with(R"("mode": "absolute_growth", "op_value": " ")"), "op_value is required for op_mode=growth_rate (percent)"},
      {with(R"("mode": "absolute_growth", "op_mode": "plus")"),
       "op_value is required for op_mode=plus (currency per year)"},
      {with(R"("mode": "absolute_growth", "op_mode": "rate_of_return")"),
       "op_value is required for op_mode=rate_of_return (percent)"},
      {with(R"("mode": "absolute_growth", "op_mode": "times", "op_value": 2)"),
       "op_mode must be 'growth_rate', 'rate_of_return', or 'plus'"},
      {with(R"("mode": " Multiply ", "value": 2)"), "Unsupported mode: multiply"},
  };
  const Table before = year_table({{2026, "Income", "", "", 42.0}});
  for (const auto& [json, message] : cases) {
    std::string got = error_of([&] { apply(*e, json, before); });
    EXPECT_EQ(got, message) << json;
  }
  // The first fault is the one reported.
  EXPECT_EQ(error_of([&] { apply(*e, with(R"("mode": "percentage_of", "source": {"table": "x"})"), before); }),
            "value is required for mode=percentage_of (percentage)");
  // The checks above compare message texts alone; this one pins down the exception type that
  // callers can catch.
  EXPECT_THROW(apply(*e, "{}", before), ForecastRuleError);
}

// ---- storing ------------------------------------------------------------------------

TEST_F(ApplyYear, PersistingStoresTheMaterialisedMonthsOfTheNewYearTable) {
  auto e = engine();
  Table before = year_table({{2026, "Income", "", "", 12.0}});
  Table stale = ForecastEngine::_empty_day_df();
  // A day row that disagrees with the year table. The day table has to be rebuilt from the new
  // year rows, so this 999 must show up neither in the result nor in the stored sum.
  stale.add_row({Value("2026-01-01"), Value("Income"), Value(""), Value(""), Value(999.0)});
  auto out = e->apply_override(
      payload(R"({"value": 24, "target": {"metric": "Income", "period_type": "year", "from": "2026"}})"), true, false,
      &before, &stale, false);
  EXPECT_EQ(out.by_day.row_count(), 12u);
  // One row, not two: the target line's old 12 is replaced by 24. The preset column reads "Custom"
  // although no preset was chosen.
  EXPECT_EQ(rows("SELECT year, type, amount, forecast_scenario, preset_scenario FROM forecast_by_year_user"),
            (std::vector<std::string>{"2026|Income|24.0||Custom"}));
  // 24 / 12 = 2 for each month, and the twelve rows add up to 24 again. A larger sum would mean
  // that the stale row had been stored as well.
  EXPECT_EQ(rows("SELECT count(*), sum(amount), min(day) FROM forecast_by_day_user WHERE profile_id = 1"),
            (std::vector<std::string>{"12|24.0|2026-01-01"}));

  // A failing rule writes nothing.
  EXPECT_THROW(e->apply_override(payload(R"({"target": {"metric": "Income", "period_type": "year", "from": "2026"}})"),
                                 true, false, &before, &stale, false),
               ForecastRuleError);
  // The failing payload has no value. The 24 from the call before must still be there, so a rule
  // may not clear or replace stored rows and then fail.
  EXPECT_EQ(rows("SELECT amount FROM forecast_by_year_user"), (std::vector<std::string>{"24.0"}));
}

TEST_F(ApplyYear, WithoutTablesHandedOverTheStoredOnesAreReadAndReplaced) {
  auto e = engine();
  // A profile without rules first gets its blank stored forecast, then the rule.
  e->apply_override(payload(R"({"value": 100, "target": {"metric": "Income", "period_type": "year", "from": "2026",
                                 "category": "Salary"}})"));
  // This call depends on the one before having stored its result under the default arguments: no
  // tables are handed over, so the salary of 100 can only come from the database.
  auto second = e->apply_override(payload(R"({"value": 5, "target": {"metric": "Expenses", "period_type": "year",
                                            "from": "2027", "category": "Food"}})"),
                                  true, false);
  EXPECT_EQ(amount_of(second.by_year, 2026, "Income", "Salary", ""), 100.0);
  // The second rule writes another line, and its clearing of other years stays within that line,
  // so the stored salary survives the replacement of the table.
  EXPECT_EQ(rows("SELECT year, type, category, amount FROM forecast_by_year_user WHERE type != '' ORDER BY year"),
            (std::vector<std::string>{"2026|Income|Salary|100.0", "2027|Expenses|Food|5.0"}));
  EXPECT_EQ(rows("SELECT count(*) FROM forecast_by_year_user WHERE type = ''"), (std::vector<std::string>{"5"}));
  // The blank rows are spread over months too: 5 blank and 2 rule rows make 7 year rows, and 7 *
  // 12 = 84.
  EXPECT_EQ(rows("SELECT count(*) FROM forecast_by_day_user"), (std::vector<std::string>{"84"}));
}

}  // namespace
}  // namespace corvane::forecast::testing
