// Forecast rules generated from the guided setup's answers.
//
// The setup wizard asks about current dependents, future children, housing
// and retirement contributions, and lets the user turn some of these topics
// into scenario dimensions. These routines turn the answers (SetupAnswers: a
// JSON mapping) and the setup's dimensions into forecast rules tagged with
// the source_origin "guided_setup":
//   - universal rules for the current dependents: each dependent's cost comes
//     off the expenses from the year the dependent turns 18;
//   - for every option of every dimension, the rules that choosing it
//     implies, scoped to that one option ({dim_key: value}), so the rule set
//     grows with the number of options, not of combinations.
//
// Each generated forecast line is a pair of rules: a fixed first-year rule
// (id ending "_seed") and a 0 % growth rule from the next year on (id ending
// "_growth") that carries the year before forward.
//
// The routines are pure: they read the answers, the dimensions and the
// current year of the program clock, and touch no file or database. The
// setup confirmation replaces every live rule of origin "guided_setup" by a
// fresh set, so rules the user made or edited survive a second setup.
#pragma once

#include <cstdint>
#include <string_view>

#include "forecast/values.h"

namespace corvane::forecast {

inline constexpr std::string_view GUIDED_SETUP_ORIGIN = "guided_setup";

inline constexpr double DEFAULT_FUTURE_CHILD_ANNUAL_COST = 17000.0;
inline constexpr double DEFAULT_EXISTING_CHILD_ANNUAL_COST = 30000.0;
inline constexpr std::int64_t DEFAULT_CHILD_AGE_OUT = 18;
// Years from now to the first future child, and between future children.
inline constexpr std::int64_t DEFAULT_FUTURE_CHILD_SPACING_YEARS = 2;
inline constexpr std::int64_t DEFAULT_HOUSING_PURCHASE_OFFSET_YEARS = 3;
inline constexpr double DEFAULT_MORTGAGE_MONTHLY = 2500.0;
inline constexpr double DEFAULT_RENT_MONTHLY = 2000.0;
inline constexpr double DEFAULT_RETIREMENT_CONTRIBUTION_ANNUAL = 6000.0;
// Age taken for a current dependent whose age is not given.
inline constexpr std::int64_t DEFAULT_EXISTING_CHILD_AGE = 10;

// One review row of a rule for the wizard: {id, dimensions, metric,
// category, child, from, to, amount, growth_rate, negative, parameter_path},
// keys in that order.
using RuleSummary = Json;

// The whole guided rule set: the current-dependent rules, then for each
// dimension (a list of {dim_key, options: [{value, label} or bare values]})
// and each of its options in order, the option's rules. A rule whose id was
// already produced is dropped, so a repeated option adds nothing. Entries
// that are not mappings, keys that normalise to nothing and blank option
// values are skipped. Throws std::invalid_argument when `answers` is not a
// mapping.
Json generate_all_guided_setup_rules(const Json& answers, const Json& dimensions);

// The universal current-dependent rules ("Expenses" / "Childcare Reduction"
// / "Dependent i", minus the dependent's yearly cost from the year it turns
// 18 to "@end_year", `negative` true). Dependents aged 18 or more get none.
// Throws std::invalid_argument when `answers` is not a mapping.
Json generate_universal_existing_child_rules(const Json& answers);

// The rules one option of one dimension implies, scoped to that option:
// future_children n (one childcare line per child 1..n), future_housing and
// current_housing Own (mortgage) or Rent (rent), retirement_change
// Contribute More or Contribute Less (401k). Any other dimension or option
// gives none. Throws std::invalid_argument when `answers` is not a mapping.
Json generate_rules_for_dimension_option(const Json& dim_key, const Json& option_value, const Json& answers);

// One RuleSummary per mapping entry of a rule list, in order; anything that
// is not a list gives an empty list.
Json summarize_generated_rules(const Json& rules);

}  // namespace corvane::forecast
