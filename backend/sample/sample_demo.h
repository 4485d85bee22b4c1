// The Sample profile's scenario demonstration as fixed data: two scenario
// dimensions (life plan and outlook) with their options, the market presets
// of the scenario grid, the constants of the demo's life events and the
// sixteen forecast rules, tagged "sample_demo", that make each option
// project a different future. Also writes the demonstration into a profile:
// the rules into its partition of the live rule file (replacing earlier demo
// rules, keeping the user's own) and the two dimensions into its scenario
// dimension tables (replacing whatever it had).
//
// Every demo rule is scoped to one option of one dimension, never to a whole
// combination: every combination picks up the rules of both its options.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "forecast/forecast_parameters.h"
#include "forecast/scenario_dimensions.h"
#include "forecast/values.h"

namespace corvane::db {
class Connection;
}

namespace corvane::sample {

inline constexpr std::string_view SAMPLE_DEMO_ORIGIN = "sample_demo";

// The scenario grid's preset columns, in this order (the server's default
// presets are the same list).
inline constexpr std::array<std::string_view, 6> PRESET_SCENARIOS{
    "Best - Economic Boom", "Good - High Growth", "Base - Stable",
    "Bad - Recession",      "Worst - Economic Collapse", "Custom"};

inline constexpr int DEFAULT_PLAN_HORIZON_AGE = 90;    // plan end = birth year + 90
inline constexpr int DEFAULT_PLAN_HORIZON_YEARS = 50;  // plan end = current year + 50 without a birth year
inline constexpr int DEFAULT_RETIREMENT_AGE = 65;      // retirement = birth year + 65

inline constexpr double HOME_MORTGAGE_MONTHLY = 2500.0;  // the rule uses 12 times it
inline constexpr int HOME_PURCHASE_OFFSET_YEARS = 3;
inline constexpr double HOME_MORTGAGE_GROWTH_RATE = 2.0;
inline constexpr double CHILD_ANNUAL_COST = 17000.0;
inline constexpr int CHILD_AGE_OUT = 18;  // a child's costs end 18 years after its birth year
inline constexpr int CHILD_1_OFFSET_YEARS = 2;
inline constexpr int CHILD_2_OFFSET_YEARS = 4;
inline constexpr double CHILD_COST_GROWTH_RATE = 3.0;
inline constexpr double BEST_CAREER_GROWTH_ANNUAL = 12000.0;
inline constexpr double BEST_CAREER_GROWTH_RATE = 5.0;
inline constexpr double WORST_HIGHER_COSTS_ANNUAL = 9000.0;
inline constexpr double WORST_HIGHER_COSTS_RATE = 3.0;
inline constexpr double BUSINESS_STARTUP_COST = 20000.0;
inline constexpr int BUSINESS_OFFSET_YEARS = 1;
inline constexpr double BUSINESS_INCOME_ANNUAL = 30000.0;  // from the year after the start
inline constexpr double BUSINESS_INCOME_RATE = 6.0;
inline constexpr double RENTAL_DOWN_PAYMENT = 40000.0;
inline constexpr int RENTAL_OFFSET_YEARS = 1;
inline constexpr double RENTAL_INCOME_ANNUAL = 18000.0;  // from the year after the purchase
inline constexpr double RENTAL_INCOME_RATE = 3.0;

// One demo dimension; each option's value and label are the same text.
struct SampleDimension {
  std::string_view dim_key;
  std::string_view label;
  std::span<const std::string_view> options;
};

inline constexpr std::array<std::string_view, 5> LIFE_PLAN_OPTIONS{
    "Continues as-is", "Buy a Home", "Start a Family", "Start a Business", "Buy a Rental Property"};
inline constexpr std::array<std::string_view, 3> OUTLOOK_OPTIONS{"Base", "Worst", "Best"};

// The two demo dimensions in display order: 5 x 3 = 15 combinations.
inline constexpr std::array<SampleDimension, 2> SAMPLE_DIMENSIONS{{
    {"life_plan", "Life Plan", LIFE_PLAN_OPTIONS},
    {"outlook", "Outlook", OUTLOOK_OPTIONS},
}};

// Lower-cased; letters and digits kept, a blank, "-" or "+" turned into "_",
// every other character dropped; runs of "_" collapsed, "_" stripped at both
// ends. "Continues as-is" gives "continues_as_is".
std::string _slug(std::string_view text);

// The first option of each dimension: life_plan "Continues as-is", outlook
// "Base" (neither has demo rules).
forecast::ScenarioSelection _default_sample_selection();

// SAMPLE_DIMENSIONS as the scenario functions take them, with positions 0, 1,
// ... and each option's label equal to its value.
std::vector<forecast::ScenarioDimension> _dimension_definitions();

// The 16 demo rules for the current year `current_year`, in their fixed
// order: each line's fixed first-year rule ("_seed") before its growth rule
// ("_growth"); the business start-up cost and the rental down payment are
// single fixed rules.
forecast::Json build_sample_demo_rules(int current_year);

// Writes the demo rules for `current_year` into the profile's partition of
// the live rule file: first adds the seed rules the partition lacks, then
// drops every live rule of origin "sample_demo" (trimmed, without case) and
// appends the fresh set after the remaining rules. Other partitions stay.
// Returns the number of demo rules written (16). Throws
// forecast::RuleFileError when the partition could not be written. The rule
// file paths default to the current path settings.
int _write_sample_demo_rules(const forecast::ProfileRef& profile, int current_year,
                             const forecast::OptionalPath& seed_path = std::nullopt,
                             const forecast::OptionalPath& live_path = std::nullopt);

// Replaces the profile's scenario dimensions by the two demo dimensions on the
// caller's connection (setup tables ensured first) and commits: the deletions
// and insertions become visible together. Inside a transaction the caller
// opened, that transaction is the one committed. Database failures reach the
// caller, with nothing of this call committed.
void _seed_scenario_dimensions(db::Connection& conn, std::int64_t profile_id);

}  // namespace corvane::sample
