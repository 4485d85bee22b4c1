// Rules generated from the guided setup's answers and dimensions.
#include "forecast/guided_setup_rules.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "support/json_support.h"
#include "support/test_support.h"

namespace corvane::forecast {
namespace {

using namespace std::chrono;
using corvane::testing::ClockGuard;
using corvane::testing::ordered_json;
using corvane::testing::same_typed;

// Checks how guided setup answers and dimension options become forecast rules. A line item comes
// out as a pair: a first-year rule with a fixed amount, then a growth rule that takes over the
// following year. The fixture sets the date, so expected years can be written as offsets from this
// constant. The tests call a generator and compare either whole rules or the ids and periods that
// the helpers pull out of them, and the last ones cover the combined set, bad input and the
// summaries. Some JSON literals spell out years such as 2039, so changing this constant means
// changing them as well.
constexpr int Y = 2026;

// Rules hold their years as text, so the offset is added first and the sum then turned into a
// string: yr(8) is "2034".
std::string yr(int offset) { return std::to_string(Y + offset); }

std::vector<std::string> ids(const Json& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.value("id", std::string("<none>")));
  return out;
}

// (from, to, amount or null) of each rule, for compact period checks.
struct Period {
  // Text rather than numbers, because an end can also be the marker "@end_year".
  std::string from, to;
  Json amount;
};

std::vector<Period> periods(const Json& rules) {
  std::vector<Period> out;
  // Growth rules have no amount in their source, so the null default stands for them. The years
  // must be strings here, since get throws on another type.
  for (const auto& r : rules) out.push_back({r["target"]["from"].get<std::string>(), r["target"]["to"].get<std::string>(),
                   r["source"].value("amount", Json())});
  return out;
}

// Compares in order, so the expected list must name first-year and growth rules alternately,
// dependent by dependent or child by child.
void expect_periods(const Json& rules, const std::vector<Period>& want) {
  auto got = periods(rules);
  // The loop below indexes both lists by the same i, so unequal sizes must stop here. The
  // assertion leaves only this helper; the calling test carries on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].from, want[i].from) << "rule " << i;
    EXPECT_EQ(got[i].to, want[i].to) << "rule " << i;
    EXPECT_TRUE(same_typed(got[i].amount, want[i].amount)) << "rule " << i;
  }
}

// GoogleTest builds a new fixture for each test, so the clock is set again every time and no test
// depends on another having run.
class GuidedRules : public ::testing::Test {
 protected:
  // The generators take no date argument, so the current year has to be set from outside. Without
  // this, expectations such as "2039" would hold only in one calendar year.
  ClockGuard clock{year{Y} / March / 15};
};

// Traces one dependent through both rules: aged 5 in 2026, 18 comes 13 years later, so the
// reduction starts in 2039 with the cost of 12000 negated. The growth rule starts in 2040 and
// reads the same category and child one year back ("-1" to "-1"), which is why the first-year rule
// must come before it.
TEST_F(GuidedRules, CurrentDependentsUnder18GetAReductionFromTheYearTheyTurn18) {
  Json answers = ordered_json(R"({"current_dependents_count": 2, "current_dependent_ages": [5, 20],
                                  "current_dependent_annual_costs": [12000, 9000]})");
  Json rules = generate_universal_existing_child_rules(answers);

  // Dependent 2 is past 18 and gets nothing.
  Json want = ordered_json(R"([
    {"id": "setup_existing_1_dependent_1_reduction_seed", "source_origin": "guided_setup", "ignore": false,
     "negative": true, "mode": "absolute_growth",
     "target": {"metric": "Expenses", "category": "Childcare Reduction", "child": "Dependent 1",
                "period_type": "year", "from": "2039", "to": "2039", "ignore": false},
     "source": {"table": "fixed", "amount": -12000.0},
     "op_mode": "growth_rate", "op_value": 0},
    {"id": "setup_existing_1_dependent_1_reduction_growth", "source_origin": "guided_setup", "ignore": false,
     "negative": true, "mode": "absolute_growth",
     "target": {"metric": "Expenses", "category": "Childcare Reduction", "child": "Dependent 1",
                "period_type": "year", "from": "2040", "to": "@end_year", "ignore": false},
     "source": {"table": "forecast", "metric": "expenses", "category": "Childcare Reduction",
                "child": "Dependent 1", "agg": "sum", "period_type": "year", "from": "-1", "to": "-1"},
     "op_mode": "growth_rate", "op_value": 0.0}
  ])");
  // The expected text writes op_value as 0 in the first-year rule and 0.0 in the growth rule. The
  // library's own == treats those two as equal, so a plain comparison could not tell them apart.
  EXPECT_TRUE(same_typed(rules, want)) << rules.dump(2);
}

// Each row of the table leaves out or spoils some answers and lists the periods that should
// result. The start is always the current year plus 18 minus the age, so an offset of 8 shows that
// the fallback age of 10 was used.
TEST_F(GuidedRules, CurrentDependentAnswersFallBackPerEntry) {
  struct Case {
    const char* answers;
    std::vector<Period> want;  // first-year rule, growth rule of each dependent
  };
  // Null marks a growth rule, which takes its value from the forecast and so has no amount.
  const Json none;
  const std::vector<Case> cases = {
      // No age and no cost: aged 10, the default cost.
      {R"({"current_dependents_count": 1})", {{yr(8), yr(8), -30000.0}, {yr(9), "@end_year", none}}},
      // The single cost stands in for a dependent without an entry of its own.
      {R"({"current_dependents_count": 2, "current_dependent_ages": [17], "current_dependent_annual_costs": [500],
           "current_dependent_annual_cost": 4000})",
       {{yr(1), yr(1), -500.0}, {yr(2), "@end_year", none}, {yr(8), yr(8), -4000.0}, {yr(9), "@end_year", none}}},
      // Text forms, a real age cut to its whole part, unreadable entries.
      {R"({"current_dependents_count": " 2 ", "current_dependent_ages": [" 7 ", 16.9],
           "current_dependent_annual_costs": ["1500", ""]})",
       {{yr(11), yr(11), -1500.0}, {yr(12), "@end_year", none}, {yr(2), yr(2), -30000.0}, {yr(3), "@end_year", none}}},
      {R"({"current_dependents_count": 1, "current_dependent_ages": ["2.5"], "current_dependent_annual_costs": "x"})",
       {{yr(8), yr(8), -30000.0}, {yr(9), "@end_year", none}}},
      // A negative cost still reduces the expenses.
      {R"({"current_dependents_count": 1, "current_dependent_ages": [0], "current_dependent_annual_costs": [-800]})",
       {{yr(18), yr(18), -800.0}, {yr(19), "@end_year", none}}},
      // Aged exactly 18: nothing left to reduce.
      {R"({"current_dependents_count": 1, "current_dependent_ages": [18]})", {}},
      {R"({"current_dependents_count": 0})", {}},
      {R"({"current_dependents_count": -3})", {}},
      {R"({"current_dependents_count": "2.5"})", {}},
      {R"({"current_dependents_count": null})", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    // Adds the answers to any failure message below, the helper's included, since the table rows
    // share the same lines of code.
    SCOPED_TRACE(c.answers);
    Json rules = generate_universal_existing_child_rules(ordered_json(c.answers));
    expect_periods(rules, c.want);
    for (const auto& r : rules) {
      EXPECT_EQ(r["negative"], true);
      // Dependents who already exist apply whatever options a scenario picks, so their rules must
      // not be tied to a dimension.
      EXPECT_FALSE(r.contains("dimensions"));
    }
  }
}

// With no answers the defaults show: the first child arrives in two years, the next two years
// after that, at 17000 a year.
TEST_F(GuidedRules, FutureChildrenOptionGivesOneLinePerChild) {
  Json rules = generate_rules_for_dimension_option("future_children", "2", Json::object());
  // The ids carry the option, then the child's number, then its name, so the "2_1" in the first
  // one means option 2, child 1.
  EXPECT_EQ(ids(rules), (std::vector<std::string>{
                            "setup_future_children_2_1_child_1_seed", "setup_future_children_2_1_child_1_growth",
                            "setup_future_children_2_2_child_2_seed", "setup_future_children_2_2_child_2_growth"}));
  // The growth rule ends 18 years after the birth year rather than at "@end_year": a birth in 2028
  // gives 2029 to 2046, and one in 2030 gives 2031 to 2048.
  expect_periods(rules, {{yr(2), yr(2), 17000.0}, {yr(3), yr(20), Json()}, {yr(4), yr(4), 17000.0}, {yr(5), yr(22), Json()}});

  // One child's pair is enough for the full comparison, as the periods and ids above already cover
  // the second child.
  Json first_pair = Json::array({rules[0], rules[1]});
  Json want = ordered_json(R"([
    {"id": "setup_future_children_2_1_child_1_seed", "source_origin": "guided_setup", "ignore": false,
     "dimensions": {"future_children": "2"}, "mode": "absolute_growth",
     "target": {"metric": "Expenses", "category": "Childcare", "child": "Child 1",
                "period_type": "year", "from": "2028", "to": "2028", "ignore": false},
     "source": {"table": "fixed", "amount": 17000.0},
     "op_mode": "growth_rate", "op_value": 0},
    {"id": "setup_future_children_2_1_child_1_growth", "source_origin": "guided_setup", "ignore": false,
     "dimensions": {"future_children": "2"}, "mode": "absolute_growth",
     "target": {"metric": "Expenses", "category": "Childcare", "child": "Child 1",
                "period_type": "year", "from": "2029", "to": "2046", "ignore": false},
     "source": {"table": "forecast", "metric": "expenses", "category": "Childcare", "child": "Child 1",
                "agg": "sum", "period_type": "year", "from": "-1", "to": "-1"},
     "op_mode": "growth_rate", "op_value": 0.0}
  ])");
  EXPECT_TRUE(same_typed(first_pair, want)) << first_pair.dump(2);

  // A count must be a positive whole number; zero, negatives, words, fractions and blank text give
  // no rules instead of an error.
  for (const char* none : {"0", "-1", "two", "1.5", ""})
    EXPECT_TRUE(generate_rules_for_dimension_option("future_children", none, Json::object()).empty()) << none;
}

// Birth years come from the list of offsets when it has enough entries for the option, otherwise
// from the first-child offset plus a fixed spacing. With offset 1 and spacing 3, three children
// are born at 1, 4 and 7.
TEST_F(GuidedRules, FutureChildBirthYears) {
  struct Case {
    const char* answers;
    // Kept as JSON because an option can arrive as text, with or without spaces, or as a number.
    Json option;
    std::vector<int> births;  // offsets from Y
  };
  // In the row with spacing 1.7 the list is text, not an array, so it is passed over; the spacing
  // is cut to 1 and the births fall at 0 and 1. With first offset 1 and spacing -3, the second
  // child would land at -2 and is raised to 0.
  const std::vector<Case> cases = {
      {R"({"future_child_start_offsets": [1, 5]})", "2", {1, 5}},
      // Too short for three children: first-child offset and spacing instead.
      {R"({"future_child_start_offsets": [1, 5], "future_first_child_offset_years": 1,
           "future_child_spacing_years": 3})",
       "3", {1, 4, 7}},
      // An unreadable entry i counts as 2 x i.
      {R"({"future_child_start_offsets": ["soon", 5, null]})", "3", {2, 5, 6}},
      {R"({"future_child_start_offsets": "1,5", "future_first_child_offset_years": "0",
           "future_child_spacing_years": 1.7})",
       "2", {0, 1}},
      // Offsets before this year read as this year (they once moved the
      // forecast's first year back): born this year, costs to Y + 18.
      {R"({"future_first_child_offset_years": -2})", " 1 ", {0}},
      {R"({"future_first_child_offset_years": 1, "future_child_spacing_years": -3})", "2", {1, 0}},
      {R"({"future_child_start_offsets": [-4, 3]})", "2", {0, 3}},
      {R"({})", 1, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers);
    Json rules = generate_rules_for_dimension_option("future_children", c.option, ordered_json(c.answers));
    // Two rules per child: index 2i is the first-year rule and 2i + 1 the growth rule. Stopping on
    // a wrong size keeps the indexing below within bounds.
    ASSERT_EQ(rules.size(), 2 * c.births.size());
    for (std::size_t i = 0; i < c.births.size(); ++i) {
      EXPECT_EQ(rules[2 * i]["target"]["from"], yr(c.births[i]));
      EXPECT_EQ(rules[2 * i + 1]["target"]["to"], yr(c.births[i] + 18));
      // The scope holds the trimmed text of the option, so " 1 " and the number 1 both end up as
      // "1".
      EXPECT_EQ(rules[2 * i]["dimensions"]["future_children"], trimmed_text(c.option));
    }
  }
}

// Rent starts in the current year, while buying starts after a purchase offset, three years by
// default. Both are ordinary expenses, so neither carries the negative flag that the childcare
// reduction has.
TEST_F(GuidedRules, HousingOptions) {
  Json rent = generate_rules_for_dimension_option("future_housing", "Rent", Json::object());
  Json own = generate_rules_for_dimension_option("future_housing", "Own", Json::object());
  EXPECT_EQ(ids(rent), (std::vector<std::string>{"setup_rent_future_housing_rent_seed",
                                                 "setup_rent_future_housing_rent_growth"}));
  EXPECT_EQ(ids(own), (std::vector<std::string>{"setup_housing_future_housing_own_seed",
                                                "setup_housing_future_housing_own_growth"}));
  expect_periods(rent, {{yr(0), yr(0), 24000.0}, {yr(1), "@end_year", Json()}});
  expect_periods(own, {{yr(3), yr(3), 30000.0}, {yr(4), "@end_year", Json()}});
  for (const auto& r : rent) {
    EXPECT_EQ(r["target"]["child"], "Rent");
    EXPECT_EQ(r["dimensions"], Json::object({{"future_housing", "Rent"}}));
  }
  for (const auto& r : own) {
    EXPECT_EQ(r["target"]["category"], "Housing");
    EXPECT_EQ(r["target"]["child"], "Mortgage");
    EXPECT_EQ(r["dimensions"], Json::object({{"future_housing", "Own"}}));
    EXPECT_FALSE(r.contains("negative"));
  }

  // The current-housing dimension uses the same lines, the purchase year included.
  Json answers = ordered_json(R"({"future_housing_purchase_offset_years": "5", "future_mortgage_monthly": "1800.5",
                                  "future_rent_monthly": 950})");
  // The dimension name and option are deliberately irregular: spaces and capitals must still lead
  // to the same lines as the tidy spelling.
  Json current_own = generate_rules_for_dimension_option("Current Housing", " OWN ", answers);
  EXPECT_EQ(ids(current_own), (std::vector<std::string>{"setup_housing_current_housing_own_seed",
                                                        "setup_housing_current_housing_own_growth"}));
  // Monthly answers become yearly amounts: 1800.5 x 12 = 21606. The text "5" is read as a number
  // and moves the start to 2031.
  expect_periods(current_own, {{yr(5), yr(5), 21606.0}, {yr(6), "@end_year", Json()}});
  // The key is normalized to "current_housing", but the value is only trimmed and keeps its
  // capitals.
  EXPECT_EQ(current_own[0]["dimensions"], Json::object({{"current_housing", "OWN"}}));
  // The purchase offset of 5 in the same answers leaves rent alone: it still starts this year, at
  // 950 x 12 = 11400.
  expect_periods(generate_rules_for_dimension_option("current_housing", "rent", answers),
                 {{yr(0), yr(0), 11400.0}, {yr(1), "@end_year", Json()}});

  EXPECT_TRUE(generate_rules_for_dimension_option("future_housing", "Either", answers).empty());
}

// Both options share one category and child and differ in sign: contributing less gives -6000 and
// sets the negative flag, while contributing more leaves the flag out altogether. Keeping
// contributions the same needs no rule.
TEST_F(GuidedRules, RetirementChangeOptions) {
  Json more = generate_rules_for_dimension_option("retirement_change", "Contribute More", Json::object());
  Json less = generate_rules_for_dimension_option("retirement_change", "Contribute Less", Json::object());
  EXPECT_EQ(ids(more), (std::vector<std::string>{"setup_retirement_retirement_change_contribute_more_seed",
                                                 "setup_retirement_retirement_change_contribute_more_growth"}));
  EXPECT_EQ(ids(less), (std::vector<std::string>{"setup_retirement_retirement_change_contribute_less_seed",
                                                 "setup_retirement_retirement_change_contribute_less_growth"}));
  expect_periods(more, {{yr(0), yr(0), 6000.0}, {yr(1), "@end_year", Json()}});
  expect_periods(less, {{yr(0), yr(0), -6000.0}, {yr(1), "@end_year", Json()}});
  for (const auto& r : more) {
    EXPECT_EQ(r["target"]["category"], "Retirement Savings");
    EXPECT_EQ(r["target"]["child"], "401k");
    EXPECT_FALSE(r.contains("negative"));
  }
  for (const auto& r : less) EXPECT_EQ(r["negative"], true);
  EXPECT_TRUE(generate_rules_for_dimension_option("retirement_change", "Contribute Same", Json::object()).empty());
}

// Mixes usable dimensions with entries that must yield nothing: a bare string, a key without
// letters or digits, an unknown dimension, and options whose value is blank, null or absent.
TEST_F(GuidedRules, WholeSetInDimensionAndOptionOrder) {
  Json answers = ordered_json(R"({"current_dependents_count": 1, "current_dependent_ages": [12]})");
  Json dimensions = ordered_json(R"([
    {"dim_key": "Retirement-Change", "options": [{"value": "Contribute Less"}, {"value": "Contribute Same"}]},
    "not a dimension",
    {"dim_key": "!!!", "options": [{"value": "Own"}]},
    {"dim_key": "risk_tolerance", "options": [{"value": "Moderate"}]},
    {"dim_key": "future_housing", "options": ["Own", {"value": "  "}, {"value": null}, {"label": "Rent"},
                                              {"value": "Own", "label": "again"}]},
    {"dim_key": "future_children", "options": [{"value": 1, "label": "1 Kid"}]},
    {"dim_key": "future_housing", "options": [{"value": "Rent"}, {"value": "Own"}]}
  ])");
  Json rules = generate_all_guided_setup_rules(answers, dimensions);
  // Dependents come first, then the dimensions as listed. Rent appears only after the child, which
  // shows that the earlier option with just a label produced nothing. The second "Own" repeats ids
  // already present and is dropped.
  EXPECT_EQ(ids(rules), (std::vector<std::string>{
                            "setup_existing_1_dependent_1_reduction_seed",
                            "setup_existing_1_dependent_1_reduction_growth",
                            "setup_retirement_retirement_change_contribute_less_seed",
                            "setup_retirement_retirement_change_contribute_less_growth",
                            "setup_housing_future_housing_own_seed",
                            "setup_housing_future_housing_own_growth",
                            "setup_future_children_1_1_child_1_seed",
                            "setup_future_children_1_1_child_1_growth",
                            "setup_rent_future_housing_rent_seed",
                            "setup_rent_future_housing_rent_growth",
                        }));
  // Index 2 is the first rule after the dependent's pair. "Retirement-Change" must have become
  // "retirement_change" for the scope to match.
  EXPECT_EQ(rules[2]["dimensions"], Json::object({{"retirement_change", "Contribute Less"}}));
  EXPECT_EQ(rules[6]["dimensions"], Json::object({{"future_children", "1"}}));
  for (const auto& r : rules) EXPECT_EQ(r["source_origin"], "guided_setup");

  // Without dimensions only the current dependents' rules remain.
  EXPECT_EQ(generate_all_guided_setup_rules(answers, Json::array()).size(), 2u);
  EXPECT_EQ(generate_all_guided_setup_rules(answers, Json()).size(), 2u);
}

TEST_F(GuidedRules, OptionIdsUseTheSlugOfTheValue) {
  // A real option value keeps its text in the scope; its slug turns the point into "_".
  Json rules = generate_rules_for_dimension_option("future_children", 1.0, Json::object());
  ASSERT_EQ(rules.size(), 2u);
  // The slug of "1.0" is "1_0", and the following 1 is the child's number.
  EXPECT_EQ(rules[0]["id"], "setup_future_children_1_0_1_child_1_seed");
  EXPECT_EQ(rules[0]["dimensions"], Json::object({{"future_children", "1.0"}}));
  // A sign is no letter or digit: "+2" shares the ids of "2", and the second is dropped as a repeat.
  Json both = generate_all_guided_setup_rules(
      Json::object(), ordered_json(R"([{"dim_key": "future_children", "options": ["+2", "2"]}])"));
  // Two children with two rules each make four; eight would mean that the repeated ids had been
  // kept.
  ASSERT_EQ(both.size(), 4u);
  EXPECT_EQ(both[0]["id"], "setup_future_children_2_1_child_1_seed");
  EXPECT_EQ(both[0]["dimensions"], Json::object({{"future_children", "+2"}}));
}

// Null, an array, text and a number are all refused with the same exception by each of the three
// generators, rather than being treated as empty answers.
TEST_F(GuidedRules, AnswersMustBeAMapping) {
  for (const Json& bad : {Json(), Json::array(), Json("answers"), Json(3)}) {
    EXPECT_THROW(generate_all_guided_setup_rules(bad, Json::array()), std::invalid_argument);
    EXPECT_THROW(generate_universal_existing_child_rules(bad), std::invalid_argument);
    EXPECT_THROW(generate_rules_for_dimension_option("future_housing", "Own", bad), std::invalid_argument);
  }
}

// A summary flattens a rule's target, source and growth fields into one object. Five entries go in
// and four come out, because the one that is not an object is left out.
TEST_F(GuidedRules, Summaries) {
  Json rules = generate_rules_for_dimension_option("future_housing", "Own", Json::object());
  Json universal = generate_universal_existing_child_rules(ordered_json(R"({"current_dependents_count": 1})"));
  rules.push_back(universal[0]);
  rules.push_back("not a rule");
  // The sparsest case: absent fields come out as null, absent dimensions as an empty object, and
  // the null category leaves an empty step in the path.
  rules.push_back(ordered_json(R"({"id": "bare", "target": {"metric": "Income", "category": null}, "negative": false})"));

  Json summaries = summarize_generated_rules(rules);
  Json want = ordered_json(R"([
    {"id": "setup_housing_future_housing_own_seed", "dimensions": {"future_housing": "Own"},
     "metric": "Expenses", "category": "Housing", "child": "Mortgage", "from": "2029", "to": "2029",
     "amount": 30000.0, "growth_rate": 0, "negative": false,
     "parameter_path": "Forecast Parameters \u2192 Expenses \u2192 Housing \u2192 Mortgage"},
    {"id": "setup_housing_future_housing_own_growth", "dimensions": {"future_housing": "Own"},
     "metric": "Expenses", "category": "Housing", "child": "Mortgage", "from": "2030", "to": "@end_year",
     "amount": null, "growth_rate": 0.0, "negative": false,
     "parameter_path": "Forecast Parameters \u2192 Expenses \u2192 Housing \u2192 Mortgage"},
    {"id": "setup_existing_1_dependent_1_reduction_seed", "dimensions": {},
     "metric": "Expenses", "category": "Childcare Reduction", "child": "Dependent 1", "from": "2034", "to": "2034",
     "amount": -30000.0, "growth_rate": 0, "negative": true,
     "parameter_path": "Forecast Parameters \u2192 Expenses \u2192 Childcare Reduction \u2192 Dependent 1"},
    {"id": "bare", "dimensions": {}, "metric": "Income", "category": null, "child": null, "from": null, "to": null,
     "amount": null, "growth_rate": null, "negative": false,
     "parameter_path": "Forecast Parameters \u2192 Income \u2192  \u2192 "}
  ])");
  EXPECT_TRUE(same_typed(summaries, want)) << summaries.dump(2);
  // Input that is not a list gives an empty result instead of throwing.
  EXPECT_TRUE(summarize_generated_rules(Json("x")).empty());
}

}  // namespace
}  // namespace corvane::forecast
