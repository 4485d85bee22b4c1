// The guided setup's rules stored as a profile's live rules and rebuilt for
// scenario selections: every line starts with its fixed first-year amount
// and is carried into the second year at 0 % growth plus inflation; lines of
// options outside the selection stay out.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "engine_fixture.h"
#include "forecast/forecast_parameters.h"
#include "forecast/guided_setup_rules.h"

namespace corvane::forecast::testing {
namespace {

using Line = std::tuple<std::string, std::string, std::string>;  // type, category, child

// Amount per (line, year) of the rebuilt year table, scaffold rows left out.
std::map<std::pair<Line, std::int64_t>, double> amounts(const Table& by_year) {
  std::map<std::pair<Line, std::int64_t>, double> out;
  for (std::size_t r = 0; r < by_year.row_count(); ++r) {
    Line line{by_year.at(r, "type").as_text(), by_year.at(r, "category").as_text(), by_year.at(r, "child").as_text()};
    // Scaffold rows are recognised by their empty type.
    if (std::get<0>(line).empty()) continue;
    // Rows of the same line and year are added together, starting from 0, and an amount that is
    // not a number counts as 0.
    out[{line, by_year.at(r, "year").as_int()}] += by_year.at(r, "amount").number().value_or(0.0);
  }
  return out;
}

class GuidedSetupRebuild : public EngineFixture {
 protected:
  GuidedSetupRebuild() {
    // The first dependent, aged 5, turns 18 thirteen years after 2026, which matches the 2039
    // start of the reduction expected below. The second is already 20 and gets no line.
    const Json answers = {{"current_dependents_count", 2},
                          {"current_dependent_ages", {5, 20}},
                          {"current_dependent_annual_costs", {12000, 9000}}};
    const Json dimensions = Json::array(
        {{{"dim_key", "future_children"}, {"options", {{{"value", "2"}}}}},
         {{"dim_key", "future_housing"}, {"options", {{{"value", "Rent"}}, {{"value", "Own"}}}}},
         {{"dim_key", "retirement_change"},
          {"options", {{{"value", "Contribute More"}}, {{"value", "Contribute Same"}}, {{"value", "Contribute Less"}}}}}});
    rules_ = generate_all_guided_setup_rules(answers, dimensions);
    // An ASSERT cannot be used in a constructor because it returns from the function, so a failed
    // save is recorded and the test body still runs.
    EXPECT_TRUE(save_live_parameters(Json{{"version", 1}, {"live_parameters", rules_}}, ProfileRef(1)));
  }

  // The profile's rules for the selection, rebuilt in memory.
  std::map<std::pair<Line, std::int64_t>, double> rebuild(const ScenarioSelection& selection) {
    ForecastEngineSettings s;
    // The horizon has to include the second year of the latest line, which starts in 2039 and is
    // checked again in 2040.
    s.end_year = 2041;
    s.scenario_selection = selection;
    // The rules are read back from the store and not taken from rules_, so the test also covers
    // saving and loading them.
    auto e = engine(s);
    return amounts(e->rebuild_user_forecast_from_parameters(e->_load_parameter_rules(), true, false).by_year);
  }

  Json rules_;
};

struct Expected {
  Line line;
  std::int64_t first_year;
  double first_amount;  // the second year holds first_amount × 1.02 (inflation 2 %)
};

void expect_lines(const std::map<std::pair<Line, std::int64_t>, double>& got, const std::vector<Expected>& want) {
  // Counting the distinct lines catches unwanted ones, which the loop over the expected lines
  // would miss. A line with nothing but zero amounts still counts.
  std::set<Line> lines;
  for (const auto& [key, amount] : got) lines.insert(key.first);
  EXPECT_EQ(lines.size(), want.size());
  for (const auto& w : want) {
    const auto& [type, category, child] = w.line;
    // Names the line in failure messages, since the loop reports the same source position for each
    // one.
    SCOPED_TRACE(category + " / " + child);
    auto first = got.find({w.line, w.first_year});
    auto second = got.find({w.line, w.first_year + 1});
    auto before = got.find({w.line, w.first_year - 1});
    // Asserted because the iterators are dereferenced next. A failure leaves this helper, but the
    // calling test goes on.
    ASSERT_NE(first, got.end());
    ASSERT_NE(second, got.end());
    EXPECT_NEAR(first->second, w.first_amount, 1e-6);
    // For example, childcare of 17000 must become 17340, and a reduction of -12000 must become
    // -12240.
    EXPECT_NEAR(second->second, w.first_amount * 1.02, 1e-6);
    // A line that has not started may have no row for the year before or a row holding 0; both are
    // accepted.
    if (before != got.end()) {
      EXPECT_EQ(before->second, 0.0);
    }
  }
}

TEST_F(GuidedSetupRebuild, RentMoreAndTwoChildren) {
  // One choice for children yields two lines, starting in 2028 and 2030. No Mortgage line may
  // appear, because Own was not selected.
  expect_lines(rebuild({{"future_children", "2"}, {"future_housing", "Rent"}, {"retirement_change", "Contribute More"}}),
               {
                   {{"Expenses", "Childcare Reduction", "Dependent 1"}, 2039, -12000.0},
                   {{"Expenses", "Childcare", "Child 1"}, 2028, 17000.0},
                   {{"Expenses", "Childcare", "Child 2"}, 2030, 17000.0},
                   {{"Expenses", "Housing", "Rent"}, 2026, 24000.0},
                   {{"Expenses", "Retirement Savings", "401k"}, 2026, 6000.0},
               });
}

TEST_F(GuidedSetupRebuild, OwnAndLess) {
  // With no choice for future_children there are no childcare lines. Contributing less is the
  // mirror of contributing more, -6000 instead of 6000.
  expect_lines(rebuild({{"future_housing", "Own"}, {"retirement_change", "Contribute Less"}}),
               {
                   {{"Expenses", "Childcare Reduction", "Dependent 1"}, 2039, -12000.0},
                   {{"Expenses", "Housing", "Mortgage"}, 2029, 30000.0},
                   {{"Expenses", "Retirement Savings", "401k"}, 2026, -6000.0},
               });
}

TEST_F(GuidedSetupRebuild, TheSameOptionLeavesRetirementAloneAndTheBaselineKeepsOnlyUniversalLines) {
  expect_lines(rebuild({{"retirement_change", "Contribute Same"}}),
               {{{"Expenses", "Childcare Reduction", "Dependent 1"}, 2039, -12000.0}});
  // An empty selection leaves out the rules tied to an option, so just the line from the current
  // dependent remains, the same result as for "Contribute Same".
  expect_lines(rebuild({}), {{{"Expenses", "Childcare Reduction", "Dependent 1"}, 2039, -12000.0}});
}

}  // namespace
}  // namespace corvane::forecast::testing
