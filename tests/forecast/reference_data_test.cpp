// The shipped seed rules and preset growth rates are usable as they are.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <set>

#include "forecast/forecast_parameters.h"
#include "forecast/preset_scenario_rates.h"
#include "ledger/app_paths.h"

namespace corvane::forecast {
namespace {

// Loads the seed rules and the preset growth rates from their default paths and checks the data
// itself rather than the code that reads it. The first test walks every seed rule for required
// fields, permitted values and a distinct id; the second requires a full, finite set of rates for
// each named preset.
TEST(ReferenceData, SeedRulesAreCompleteAndDistinct) {
  Json seed = load_seed_parameters(app_paths::seed_forecast_path());
  EXPECT_EQ(seed["version"], 1);
  const Json& rules = seed["seed_parameters"];
  ASSERT_TRUE(rules.is_array());
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(rules.empty());
  std::set<std::string> ids;
  for (const Json& r : rules) {
    ASSERT_TRUE(r.is_object());
    std::string id = trimmed_text(member(r, "id"));
    EXPECT_FALSE(id.empty());
    // Ids are compared in folded form, so two spellings that fold to the same text count as a
    // repeat.
    EXPECT_TRUE(ids.insert(folded_text(Json(id))).second) << "repeated id " << id;
    const Json& t = member(r, "target");
    EXPECT_TRUE(std::set<std::string>({"Income", "Expenses", "Investments Net Income"}).count(value_text(member(t, "metric"))))
        << id;
    EXPECT_EQ(value_text(member(t, "period_type")), "year") << id;
    EXPECT_FALSE(trimmed_text(member(t, "from")).empty()) << id;
    EXPECT_FALSE(trimmed_text(member(t, "to")).empty()) << id;
    EXPECT_TRUE(std::set<std::string>({"absolute_value", "percentage_of", "absolute_growth"}).count(value_text(member(r, "mode"))))
        << id;
    EXPECT_FALSE(truth_value(member(r, "ignore"))) << id;
    EXPECT_TRUE(rule_dimensions(r).empty()) << id << ": seed rules are universal";
    EXPECT_FALSE(_rule_key(r).empty()) << id;
  }
}

TEST(ReferenceData, EveryMarketPresetCoversAHundredYears) {
  auto table = load_preset_growth_rates(default_preset_growth_rates_path());
  for (const char* preset : {"Best - Economic Boom", "Good - High Growth", "Base - Stable", "Bad - Recession",
                             "Worst - Economic Collapse"}) {
    auto it = table->find(preset);
    ASSERT_NE(it, table->end()) << preset;
    // Exactly 100 rows, together with finding each offset from 0 to 99 below, leaves no room for
    // gaps or extra years.
    ASSERT_EQ(it->second.size(), 100u) << preset;
    for (std::int64_t offset = 0; offset < 100; ++offset) {
      auto row = it->second.find(offset);
      ASSERT_NE(row, it->second.end()) << preset << " " << offset;
      for (double v : {row->second.stocks_pct, row->second.bonds_pct, row->second.inflation_pct}) {
        EXPECT_TRUE(std::isfinite(v));
        EXPECT_GT(v, -100.0);
        EXPECT_LT(v, 100.0);
      }
    }
  }
  // The five names above were all found, so a size of five rules out any other preset.
  EXPECT_EQ(table->size(), 5u);
  EXPECT_FALSE(get_preset_year_rates("Custom", 2030, 2025));
}

}  // namespace
}  // namespace corvane::forecast
