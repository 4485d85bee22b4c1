// The Sample profile's forecast saved and the real program started again:
// the Forecast page's scenario and preset pickers still change the answer,
// each choice reading its own forecast, the one its scenario-grid cell holds.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/sqlite.h"
#include "forecast_scratch.h"
#include "served_database.h"

namespace corvane::testing {
namespace {

using json = nlohmann::json;

// A query value, percent-encoded.
std::string url_encode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

struct Choice {
  std::string plan, outlook, preset;
};

// The read as the Forecast page sends it, and its balances by day.
struct PageRead {
  std::vector<std::pair<std::string, double>> totals;  // day, total balance
  std::string scenario_key;
};

TEST(SavedForecastProcess, AfterASaveAndARestartEachScenarioAndPresetReadsItsOwnForecast) {
  ServedDatabase served(clock_at_noon_today());
  const std::int64_t sample = query_int(served.db(), "SELECT id FROM profiles WHERE name = 'Sample' COLLATE NOCASE");
  ASSERT_GT(sample, 0);
  // The Sample's saved version, which the page sends with every read.
  std::string version;
  {
    db::Connection c(served.db());
    auto v = c.scalar("SELECT forecast_version FROM forecast_ui_parameters WHERE profile_id = ?", sample);
    if (v && v->text()) version = *v->text();
  }
  auto read = [&](const Choice& c, bool refresh) {
    const json selection = {{"life_plan", c.plan}, {"outlook", c.outlook}};
    Reply r = served.get(fmt::format(
        "/api/forecast?profile_id={}&forecast_version={}&inflation_adjusted=0&inflation_pct=2&preset_scenario={}"
        "&scenario_selection={}{}",
        sample, url_encode(version), url_encode(c.preset), url_encode(selection.dump()), refresh ? "&refresh=1" : ""));
    EXPECT_EQ(r.status, 200) << r.text.substr(0, 300);
    PageRead out;
    for (const auto& row : r.body["forecast_by_day"]["balance_breakdown_by_day"])
      out.totals.emplace_back(row["day"], row["total_balance"]);
    const auto& data = r.body["forecast_by_day"]["data"];
    if (!data.empty()) out.scenario_key = data[0].value("forecast_scenario", "");
    return out;
  };
  // The total at the end of a year: the year's last breakdown day.
  auto at_end_of = [](const PageRead& p, std::int64_t year) {
    double last = 0;
    for (const auto& [day, total] : p.totals)
      if (day <= fmt::format("{}-12-31", year)) last = total;
    return last;
  };
  // A year of the grid well into the plan, where the choices part ways.
  const std::int64_t grid_year = clock::current_year() + 14;
  auto cell = [&](const PageRead& p, const std::string& preset) {
    db::Connection c(served.db());
    auto v = c.scalar("SELECT value FROM scenario_analysis WHERE profile_id = ? AND forecast_version = ? AND "
                      "scenario_key = ? AND preset_scenario = ? AND metric = 'balance' AND end_year = ?",
                      sample, version, p.scenario_key, preset, grid_year);
    return v && v->number() ? *v->number() : -1.0;
  };

  const Choice saved{"Continues as-is", "Base", "Base - Stable"};
  const PageRead shown = read(saved, false);
  ASSERT_FALSE(shown.totals.empty());
  ASSERT_EQ(served.post("/api/forecast/save", {{"profile_id", sample}}).status, 200);
  served.restart();

  const Choice others[] = {
      {"Continues as-is", "Worst", "Best - Economic Boom"},
      {"Continues as-is", "Worst", "Bad - Recession"},
      {"Buy a Home", "Best", "Best - Economic Boom"},
  };
  for (const auto& c : others) {
    const std::string step = c.plan + " / " + c.outlook + " / " + c.preset;
    const PageRead plain = read(c, false);
    const PageRead rebuilt = read(c, true);
    ASSERT_EQ(plain.totals.size(), rebuilt.totals.size()) << step;
    for (std::size_t i = 0; i < plain.totals.size(); ++i) {
      ASSERT_EQ(plain.totals[i].first, rebuilt.totals[i].first) << step;
      ASSERT_NEAR(plain.totals[i].second, rebuilt.totals[i].second, 1e-6) << step << ", " << plain.totals[i].first;
    }
    EXPECT_GT(std::abs(at_end_of(plain, grid_year) - at_end_of(shown, grid_year)), 1.0)
        << step << ": the saved forecast's figure";
    EXPECT_NEAR(at_end_of(plain, grid_year), cell(plain, c.preset), 0.01) << step << ": its grid cell";
  }
  // The saved choice itself: what was saved.
  const PageRead again = read(saved, false);
  ASSERT_EQ(again.totals.size(), shown.totals.size());
  EXPECT_NEAR(again.totals.back().second, shown.totals.back().second, 1e-6);
  EXPECT_NEAR(at_end_of(again, grid_year), cell(again, saved.preset), 0.01) << "the saved choice's grid cell";
}

}  // namespace
}  // namespace corvane::testing
