// The rule list and delete, and the preset growth-rate routes, of the real
// program. The rates are checked against the shipped preset table itself.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "forecast/preset_scenario_rates.h"
#include "forecast_api_support.h"

namespace corvane::testing {
namespace {

// The shipped table: preset -> offset -> {stocks, bonds, inflation}.
using Rates = std::map<std::string, std::map<int, std::array<double, 3>>>;

// Splits the table by hand instead of using the program's own reader, so a mistake in that reader
// cannot hide itself in the expected values. If the file cannot be opened, the header check fails
// and the map stays empty.
Rates shipped_rates() {
  Rates out;
  std::ifstream in(forecast::default_preset_growth_rates_path());
  std::string line;
  std::getline(in, line);
  // The fields below are taken by position, so a reordered or added column has to fail here before
  // its numbers are taken for another rate.
  EXPECT_EQ(line, "preset_scenario,year_from_present,stocks_pct,bonds_pct,inflation_pct");
  while (std::getline(in, line)) {
    // A plain split at commas, without any handling of quotes: it holds as long as no preset name
    // contains a comma.
    std::stringstream ss(line);
    std::string preset, offset, s, b, i;
    std::getline(ss, preset, ',');
    std::getline(ss, offset, ',');
    std::getline(ss, s, ',');
    std::getline(ss, b, ',');
    std::getline(ss, i, ',');
    // Skips blank lines, whose empty offset would make std::stoi throw.
    if (preset.empty()) continue;
    out[preset][std::stoi(offset)] = {std::stod(s), std::stod(b), std::stod(i)};
  }
  return out;
}

// The server is shared by the tests, so those that change rules or settings add profiles of their
// own (20 to 24). A new test that writes should take an unused number as well.
class ForecastRulesRatesTest : public ForecastServerSuite {
 protected:
  static json parameters(std::int64_t profile) {
    auto r = server->get("/api/forecast/parameters?profile_id=" + std::to_string(profile));
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body;
  }
  // Besides adding a rule of 100 for next year, a first override fills the profile's live
  // partition. Tests post it before deleting seed rules, since a delete finds only live ones.
  static json override_body(std::int64_t profile) {
    return {{"profile_id", profile},
            {"mode", "absolute_value"},
            {"value", 100.0},
            {"target",
             {{"metric", "Expenses"}, {"category", "Test"}, {"child", "Line"}, {"period_type", "year"},
              {"from", std::to_string(clock::current_year() + 1)}}}};
  }

  const int year = clock::current_year();
  // The fixture is built anew for each test, so the table is read from disk each time.
  const Rates rates = shipped_rates();
};

// ---- rules ----

TEST_F(ForecastRulesRatesTest, AProfileWithoutLiveRulesListsTheSeedRulesAsActive) {
  // Nothing is written for this profile, so its live list stays empty and the active list has to
  // fall back to the seed rules.
  server->add_profile(20, "Seed only");
  auto p = parameters(20);
  EXPECT_EQ(p["success"], true);
  EXPECT_EQ(p["profile_id"], 20);
  EXPECT_TRUE(p["live_parameters"].empty());
  ASSERT_FALSE(p["seed_parameters"].empty());
  EXPECT_EQ(p["active_parameters"], p["seed_parameters"]);
  EXPECT_EQ(p["seed_parameters"][0]["id"], "seed_income");

  // With live rules those are the active ones, ignored ones included.
  server->add_profile(23, "Live");
  ASSERT_EQ(server->post("/api/forecast/override", override_body(23)).status, 200);
  ASSERT_EQ(server->del("/api/forecast/parameters/seed_bonds?profile_id=23").status, 200);
  p = parameters(23);
  EXPECT_EQ(p["active_parameters"], p["live_parameters"]);
  // The override brought in a copy of the seed rules plus its own. The deleted seed_bonds is still
  // counted, because a delete marks a rule and does not remove it: with 5 seed rules the live list
  // has 6.
  EXPECT_EQ(p["live_parameters"].size(), p["seed_parameters"].size() + 1);
}

TEST_F(ForecastRulesRatesTest, ADeleteMarksTheRuleIgnoredOnceAndAgainAndFindsItInOtherCase) {
  server->add_profile(21, "Deletes");
  ASSERT_EQ(server->post("/api/forecast/override", override_body(21)).status, 200);
  const std::string before = server->settled_live_rules();
  // The first path has the id in other case and the profile in the query, the second the exact id.
  // The rule is already ignored by then, and the answer must be the same success.
  for (const std::string& path :
       {std::string("/api/forecast/parameters/SEED_Income?profile_id=21"), std::string("/api/forecast/parameters/seed_income")}) {
    auto r = server->del(path, {{"profile_id", 21}});  // the second takes the profile from the body
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body, json::parse(R"({"success": true})"));
  }
  EXPECT_NE(read_text(server->live_rules()), before);
  auto live = parameters(21)["live_parameters"];
  int found = 0;
  for (const auto& rule : live) {
    if (rule["id"] != "seed_income") {
      // A rule without the ignore field counts as not ignored, so this fails only if the delete
      // reached a rule other than the one named.
      EXPECT_NE(rule.value("ignore", false), true) << rule.dump();
      continue;
    }
    ++found;
    EXPECT_EQ(rule["ignore"], true);
    EXPECT_EQ(rule["target"]["ignore"], true);
  }
  // Guards the loop in both directions: with no match its checks would not have run, and two would
  // mean that the other-case id had added a rule.
  EXPECT_EQ(found, 1);
}

TEST_F(ForecastRulesRatesTest, ADeleteOfARuleOutsideTheLivePartitionIsNotFound) {
  server->add_profile(22, "Empty partition");
  // seed_income exists as a seed rule, but profile 22 has had no override and so has no live copy
  // to mark. Spaces around an id are trimmed, so the second case names the bare id in its error,
  // and an id of spaces only counts as missing: 400, not 404.
  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"/api/forecast/parameters/seed_income?profile_id=22", 404, "Rule not found: seed_income"},
      {"/api/forecast/parameters/%20seed_income%20?profile_id=22", 404, "Rule not found: seed_income"},
      {"/api/forecast/parameters/no-such-rule?profile_id=1", 404, "Rule not found: no-such-rule"},
      {"/api/forecast/parameters/%20%20?profile_id=22", 400, "rule_id is required"},
  };
  for (const auto& c : cases) {
    auto r = server->del(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, json({{"success", false}, {"error", c.error}})) << c.path;
  }
  // A refused delete must not copy the seed rules into the live partition on its way.
  EXPECT_TRUE(parameters(22)["live_parameters"].empty());
}

// ---- preset growth rates ----

TEST_F(ForecastRulesRatesTest, OneYearOfAPresetIsItsRowForTheOffsetClampedAtTheEnds) {
  const std::string base = "Base - Stable";
  // The 100 rows, offsets 0 to 99, are what makes 99 the upper clamp in the cases below.
  ASSERT_EQ(rates.at(base).size(), 100u);
  // The row is the year minus the current year, held to 0 to 99: 3 stays 3, 200 becomes 99 and -10
  // becomes 0. Only a non-zero integer switches the adjustment on, so 1 and 7 do, while 0 and the
  // word true do not. With the smallest 64-bit year a plain subtraction would overflow, so it has
  // to be clamped without one.
  struct Case {
    std::string query;
    std::int64_t year;
    int row;
    bool adjusted;
  } cases[] = {
      {"year=" + std::to_string(year + 3), year + 3, 3, false},
      {"year=" + std::to_string(year + 3) + "&inflation_adjusted=1", year + 3, 3, true},
      {"year=" + std::to_string(year + 3) + "&inflation_adjusted=true", year + 3, 3, false},
      {"year=" + std::to_string(year + 3) + "&inflation_adjusted=0", year + 3, 3, false},
      {"year=" + std::to_string(year + 200), year + 200, 99, false},
      {"year=" + std::to_string(year - 10), year - 10, 0, false},
      {"year=-9223372036854775808&inflation_adjusted=7", INT64_MIN, 0, true},
      {"year=9223372036854775807", INT64_MAX, 99, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The name is sent with a space on either side and must come back trimmed.
    auto r = server->get("/api/forecast/preset-growth-rates?preset_scenario=" + url_encode(" " + base + " ") + "&" +
                         c.query);
    ASSERT_EQ(r.status, 200) << r.text;
    const auto& row = rates.at(base).at(c.row);
    EXPECT_EQ(r.body["success"], true);
    EXPECT_EQ(r.body["preset_scenario"], base);
    // The year is echoed as asked, even far outside the table; only the offset in the next check
    // is clamped.
    EXPECT_EQ(r.body["year"], c.year);
    EXPECT_EQ(r.body["year_from_present"], c.row);
    EXPECT_DOUBLE_EQ(r.body["rates"]["stocks_pct"].get<double>(), row[0]);
    EXPECT_DOUBLE_EQ(r.body["rates"]["bonds_pct"].get<double>(), row[1]);
    EXPECT_DOUBLE_EQ(r.body["rates"]["inflation_pct"].get<double>(), row[2]);
    // Inflation is added to the growth rates in percentage points: a row of 5, 3 and 2 would give
    // 7 for stocks and 5 for bonds when adjusted, and 5 and 3 when not.
    EXPECT_DOUBLE_EQ(r.body["effective"]["stocks_pct"].get<double>(), row[0] + (c.adjusted ? row[2] : 0.0));
    EXPECT_DOUBLE_EQ(r.body["effective"]["bonds_pct"].get<double>(), row[1] + (c.adjusted ? row[2] : 0.0));
  }
}

TEST_F(ForecastRulesRatesTest, OneYearRefusesAMissingPresetOrYearAndAnUnknownPreset) {
  // A request that names a preset and a whole year but matches no row is a 404, and Custom is one
  // of those here. A blank name, a missing year or a fractional one counts as not given and is a
  // 400.
  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"preset_scenario=Custom&year=" + std::to_string(year), 404, "Rates not found"},
      {"preset_scenario=Nope&year=" + std::to_string(year), 404, "Rates not found"},
      {"year=" + std::to_string(year), 400, "preset_scenario and year are required"},
      {"preset_scenario=%20&year=" + std::to_string(year), 400, "preset_scenario and year are required"},
      {"preset_scenario=Custom", 400, "preset_scenario and year are required"},
      {"preset_scenario=Custom&year=2030.5", 400, "preset_scenario and year are required"},
  };
  for (const auto& c : cases) {
    auto r = server->get("/api/forecast/preset-growth-rates?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, json({{"success", false}, {"error", c.error}})) << c.query;
  }
}

TEST_F(ForecastRulesRatesTest, ASeriesIsSwappedCutToAHundredYearsAndCountsItsEntries) {
  const std::string worst = "Worst - Economic Collapse";
  // Checks with EXPECT because the fatal form can only be used in a function that returns nothing.
  auto series = [&](const std::string& query) {
    auto r = server->get("/api/forecast/preset-growth-rates-series?" + query);
    EXPECT_EQ(r.status, 200) << query << " " << r.text;
    return r.body;
  };
  // The ends come in the wrong order. Swapped, 2000 to 2100 would be 101 years, so the last is cut
  // and the series ends at 2099.
  auto s = series("preset_scenario=" + url_encode(worst) + "&start_year=2100&end_year=2000");
  EXPECT_EQ(s["start_year"], 2000);
  EXPECT_EQ(s["end_year"], 2099);
  ASSERT_EQ(s["series"].size(), 100u);
  for (int i = 0; i < 100; ++i) {
    const auto& e = s["series"][i];
    const int y = 2000 + i;
    // Years up to the current one share row 0. If the current year were 2030, then 2000 to 2030
    // would use row 0, 2031 row 1 and 2099 row 69.
    const int row = std::clamp(y - year, 0, 99);
    ASSERT_EQ(e["year"], y);
    ASSERT_EQ(e["year_from_present"], row);
    ASSERT_DOUBLE_EQ(e["stocks_pct"].get<double>(), rates.at(worst).at(row)[0]);
    ASSERT_DOUBLE_EQ(e["bonds_pct"].get<double>(), rates.at(worst).at(row)[1]);
    ASSERT_DOUBLE_EQ(e["inflation_pct"].get<double>(), rates.at(worst).at(row)[2]);
  }

  // Without an end year the series is the start year alone.
  s = series("preset_scenario=" + url_encode(worst) + "&start_year=" + std::to_string(year + 5));
  ASSERT_EQ(s["series"].size(), 1u);
  EXPECT_EQ(s["end_year"], year + 5);
  // A start that is not a number falls back to the current year, and an empty end to the start.
  s = series("preset_scenario=" + url_encode(worst) + "&start_year=x&end_year=");
  EXPECT_EQ(s["start_year"], year);
  EXPECT_EQ(s["series"].size(), 1u);

  // At the ends of the integer range the entries are counted, never overflowing.
  s = series("preset_scenario=" + url_encode(worst) + "&start_year=9223372036854775800&end_year=9223372036854775807");
  // Both ends are included: ...800 to ...807 is eight years. The last is the largest 64-bit value,
  // so a loop that stepped past it to stop would overflow.
  EXPECT_EQ(s["series"].size(), 8u);
  EXPECT_EQ(s["series"].back()["year"], INT64_MAX);
  // Swapped and cut as before: the hundred years are counted from the smallest value, so the end
  // is that value plus 99.
  s = series("preset_scenario=" + url_encode(worst) + "&start_year=9223372036854775807&end_year=-9223372036854775808");
  EXPECT_EQ(s["start_year"], INT64_MIN);
  EXPECT_EQ(s["end_year"], INT64_MIN + 99);
  EXPECT_EQ(s["series"].size(), 100u);
  EXPECT_EQ(series("preset_scenario=custom&start_year=9223372036854775800&end_year=9223372036854775807")["series"],
            json::array());

  // Unlike the route for one year, an unknown preset is no error here: it succeeds with an empty
  // series and the range as asked. A missing preset name also gives an empty series.
  EXPECT_EQ(series("preset_scenario=Nope&start_year=2030&end_year=2040"),
            json::parse(R"({"success": true, "preset_scenario": "Nope", "start_year": 2030, "end_year": 2040,
                            "series": []})"));
  EXPECT_EQ(series("start_year=2030")["series"], json::array());
}

TEST_F(ForecastRulesRatesTest, TheCustomSeriesComesFromTheProfilesInvestmentRules) {
  // The seed's stock and bond rules give their rates; the profile's saved
  // inflation is the series' inflation.
  server->add_profile(24, "Custom rates");
  ASSERT_EQ(server->post("/api/forecast/ui-parameters", {{"profile_id", 24}, {"inflation_pct", 3.5}}).status, 200);
  // Both ends count, so this range gives three entries.
  const std::string range = "&start_year=" + std::to_string(year) + "&end_year=" + std::to_string(year + 2);
  auto r = server->get("/api/forecast/preset-growth-rates-series?profile_id=24&preset_scenario=Custom" + range);
  ASSERT_EQ(r.status, 200) << r.text;
  ASSERT_EQ(r.body["series"].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto& e = r.body["series"][i];
    EXPECT_EQ(e["year"], year + i);
    EXPECT_EQ(e["year_from_present"], i);
    EXPECT_EQ(e["stocks_pct"], 7.0);
    EXPECT_EQ(e["bonds_pct"], 4.0);
    EXPECT_EQ(e["inflation_pct"], 3.5);
  }
  // The query's inflation wins over the saved one.
  r = server->get("/api/forecast/preset-growth-rates-series?profile_id=24&preset_scenario=Custom&inflation_pct=1.25" +
                  range);
  EXPECT_EQ(r.body["series"][0]["inflation_pct"], 1.25);

  // Without investment growth rules (both ignored), in capitals: zero rates.
  ASSERT_EQ(server->post("/api/forecast/override", override_body(24)).status, 200);
  // The override just above gave the profile live copies of these rules; without it both deletes
  // would be 404.
  for (const char* id : {"seed_stocks", "seed_bonds"})
    ASSERT_EQ(server->del(std::string("/api/forecast/parameters/") + id + "?profile_id=24").status, 200);
  r = server->get("/api/forecast/preset-growth-rates-series?profile_id=24&preset_scenario=CUSTOM" + range);
  ASSERT_EQ(r.status, 200) << r.text;
  // The name is matched without regard to case but returned as it was sent.
  EXPECT_EQ(r.body["preset_scenario"], "CUSTOM");
  ASSERT_EQ(r.body["series"].size(), 3u);
  for (const auto& e : r.body["series"]) {
    EXPECT_EQ(e["stocks_pct"], 0.0);
    EXPECT_EQ(e["bonds_pct"], 0.0);
    // Still the saved 3.5: the 1.25 in the earlier query applied to that request only, and
    // ignoring the growth rules leaves inflation as it was.
    EXPECT_EQ(e["inflation_pct"], 3.5);
  }
}

}  // namespace
}  // namespace corvane::testing
