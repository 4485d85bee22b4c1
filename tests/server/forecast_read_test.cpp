// The forecast read, overrides and previews of the real program over a
// temporary database with a small ledger in profile 1.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "forecast_api_support.h"

namespace corvane::testing {
namespace {

// The helpers are static, so `server` does not belong to one fixture object, and what one test
// writes may still be there for another. Tests that change rules or rows therefore mostly add a
// profile with an id of their own, such as 3, 6 or 9. Keep ids apart when adding a test.
class ForecastReadTest : public ForecastServerSuite {
 protected:
  // The query is appended as it stands, so the caller encodes reserved characters. A status other
  // than 200 is recorded but does not stop the test: the body is returned all the same and later
  // checks run on it.
  static json forecast(const std::string& query) {
    auto r = server->get("/api/forecast?" + query);
    EXPECT_EQ(r.status, 200) << r.text.substr(0, 2000);
    return r.body;
  }
  // A missing "live_parameters" comes back as null, and a loop over null runs zero times. Tests
  // that depend on finding a rule check for it afterwards.
  static json live_rules(std::int64_t profile) {
    return server->get("/api/forecast/parameters?profile_id=" + std::to_string(profile)).body["live_parameters"];
  }
  // Returns a copy, so it may be called on a temporary answer. Both keys must be present, because
  // the const operator[] of the JSON library has no defined result for a missing key.
  static json rows(const json& answer) { return answer["forecast_by_day"]["data"]; }

  // Sum of the amounts of one line in a list of rows ("year" or "day" rows),
  // restricted to periods starting with `period` when given.
  static double line_sum(const json& list, const std::string& type, const std::string& category,
                         const std::string& child, const std::string& period = "") {
    double sum = 0;
    for (const auto& r : list) {
      // A missing key is compared as an empty string, so a row of another layout is skipped
      // instead of throwing.
      if (r.value("type", "") != type || r.value("category", "") != category || r.value("child", "") != child)
        continue;
      // Year rows hold an integer and day rows a text. Turning both into text lets one prefix
      // filter serve both: "2030" matches the year row 2030 and the day row "2030-03-01", while
      // "2030-03" matches only the day row.
      std::string p = r.contains("day") ? r["day"].get<std::string>() : std::to_string(r["year"].get<int>());
      if (!period.empty() && p.rfind(period, 0) != 0) continue;
      // Amounts that are no number, null for one, add nothing. A sum of 0 can therefore mean that
      // the line is absent, that its amounts are zero or that they cancel out.
      if (r["amount"].is_number()) sum += r["amount"].get<double>();
    }
    return sum;
  }
  // Counts the rows of a line whose amount is a number other than zero. Given month rows, it tells
  // how many months a rule touched, which a sum cannot show; rows carried with 0.0 do not count.
  static int line_months(const json& list, const std::string& type, const std::string& category,
                         const std::string& child) {
    int n = 0;
    for (const auto& r : list)
      if (r.value("type", "") == type && r.value("category", "") == category && r.value("child", "") == child &&
          r["amount"].is_number() && r["amount"].get<double>() != 0.0)
        ++n;
    return n;
  }
  // The rule has a start and no end. The tests rely on it covering just the year in `from`: a sum
  // over the whole horizon without a period still equals `value`. The year is sent as text, and
  // category "Test" keeps the line apart from the ledger's own.
  static json override_body(std::int64_t profile, const std::string& child, int year, double value) {
    return {{"profile_id", profile},
            {"mode", "absolute_value"},
            {"value", value},
            {"target",
             {{"metric", "Expenses"}, {"category", "Test"}, {"child", child}, {"period_type", "year"},
              {"from", std::to_string(year)}}}};
  }

  // Expected dates are built from the current year, so that the tests do not age with the
  // calendar.
  const int year = clock::current_year();
};

TEST_F(ForecastReadTest, WithoutParametersTheSavedSelectionIsReadUncut) {
  server->add_profile(3, "Dimensions");
  server->add_dimensions(3);
  // A custom row made without a selection lands in the saved one.
  ASSERT_EQ(server->post("/api/forecast/custom-rows", {{"profile_id", 3}, {"id", "mine"}, {"metric", "Income"}}).status,
            200);

  // Three ways of sending no selection: the parameter left out, an empty object, and a blank text.
  // The last also asks for the baseline, and the answer must still report use_baseline as false.
  for (const std::string& query : std::vector<std::string>{"profile_id=3", "profile_id=3&scenario_selection=" + url_encode("{}"),
                                  "profile_id=3&scenario_selection=%20&use_baseline=1"}) {
    SCOPED_TRACE(query);
    auto a = forecast(query);
    const auto& f = a["forecast_by_day"];
    EXPECT_TRUE(f["end_year"].is_null());
    EXPECT_EQ(f["use_baseline"], false);
    ASSERT_FALSE(f["data"].empty());
    // The scenario tag of a row shows which selection was used. Each row is checked, so a table
    // mixed from two selections fails too.
    for (const auto& r : f["data"]) ASSERT_EQ(r["forecast_scenario"], "housing=Own|kids=2");
    EXPECT_EQ(f["data"].back()["day"], std::to_string(year + 50) + "-12-01");
    EXPECT_EQ(f["start_day"], f["data"].front()["day"]);
    EXPECT_EQ(f["end_day"], f["data"].back()["day"]);
    EXPECT_EQ(a["forecast_custom_rows"]["data"],
              json::parse(R"([{"id": "mine", "metric": "Income", "vendor": "<double click to rename>", "category": null}])"));
  }
  // A selection that is sent is used as sent, not snapped onto the dimensions.
  auto other = forecast("profile_id=3&scenario_selection=" + url_encode(R"({"Housing": "Rent"})"));
  // The key is lowercased, but kids is not filled in from the saved selection. The custom row made
  // above belongs to the saved selection, so this context has none.
  EXPECT_EQ(rows(other).front()["forecast_scenario"], "housing=Rent");
  EXPECT_TRUE(other["forecast_custom_rows"]["data"].empty());
}

TEST_F(ForecastReadTest, AnEndYearCutsRowsAndValuesButNotTheBreakdownAndALongerOneRebuilds) {
  const int cut = year + 4;
  ASSERT_EQ(server->post("/api/forecast/custom-rows", {{"profile_id", 1}, {"id", "side"}, {"metric", "Income"}}).status,
            200);
  // The four values are inserted out of order and probe the cut from both sides: 31 December of
  // the cut year stays and 1 January after it goes. The one with a time part must come back as a
  // plain day, and the answer must be sorted by day.
  server->exec("INSERT INTO forecast_custom_row_values_by_day (profile_id, forecast_version, scenario_key, "
               "preset_scenario, row_id, day, amount) VALUES "
               "(1, '', '', 'Custom', 'side', '" + std::to_string(cut) + "-12-01', 10.0), "
               "(1, '', '', 'Custom', 'side', '" + std::to_string(cut) + "-06-01T00:00:00', 20.0), "
               "(1, '', '', 'Custom', 'side', '" + std::to_string(cut) + "-12-31', 5.0), "
               "(1, '', '', 'Custom', 'side', '" + std::to_string(cut + 1) + "-01-01', 30.0)");

  auto whole = forecast("profile_id=1");
  ASSERT_FALSE(whole["forecast_by_day"]["balance_breakdown_by_day"].empty());
  // A copy, since it is compared further down with the breakdown of a second answer.
  const json last_breakdown = whole["forecast_by_day"]["balance_breakdown_by_day"].back();
  // This holds only while no longer table is held for profile 1. The end of this test shows that a
  // table once built to year + 60 is kept for later reads.
  EXPECT_EQ(last_breakdown["day"], std::to_string(year + 50) + "-12-01");

  auto a = forecast("profile_id=1&end_year=" + std::to_string(cut));
  const auto& f = a["forecast_by_day"];
  EXPECT_EQ(f["end_year"], cut);
  EXPECT_EQ(f["end_day"], std::to_string(cut) + "-12-01");
  EXPECT_EQ(f["data"].back()["day"], std::to_string(cut) + "-12-01");
  EXPECT_EQ(f["balance_breakdown_by_day"].back(), last_breakdown);
  EXPECT_EQ(a["forecast_custom_row_values_by_day"]["data"],
            json::parse(R"([{"row_id": "side", "day": ")" + std::to_string(cut) + R"(-06-01", "amount": 20.0},
                            {"row_id": "side", "day": ")" + std::to_string(cut) + R"(-12-01", "amount": 10.0},
                            {"row_id": "side", "day": ")" + std::to_string(cut) + R"(-12-31", "amount": 5.0}])"));
  // The rows kept are the rows of the whole forecast: last year's salary,
  // carried forward with inflation.
  const double income = line_sum(f["data"], "Income", "Salary", "seed_income", std::to_string(cut));
  EXPECT_GT(income, 60000.0);
  // Exact equality is intended: the cut filters the table already built, so the same amounts are
  // added in both sums. A recomputation over a shorter span could differ.
  EXPECT_EQ(income, line_sum(rows(whole), "Income", "Salary", "seed_income", std::to_string(cut)));

  // The table built so far ends at year + 50, so an end year of year + 60 cannot be met by cutting
  // and makes the service build a longer one.
  auto longer = forecast("profile_id=1&end_year=" + std::to_string(year + 60));
  EXPECT_EQ(rows(longer).back()["day"], std::to_string(year + 60) + "-12-01");
  // A cut well before the last year needs no rebuild and keeps the longer table.
  EXPECT_EQ(rows(forecast("profile_id=1")).back()["day"], std::to_string(year + 60) + "-12-01");
}

TEST_F(ForecastReadTest, AnEndYearFarOutIsClampedToThePlanYears) {
  server->add_profile(6, "Far");
  // The requested year would mean a huge table if taken literally. It is held to year + 200, and
  // the answer reports the clamped year, not the one sent.
  auto a = forecast("profile_id=6&end_year=1000000000");
  EXPECT_EQ(a["forecast_by_day"]["end_year"], year + 200);
  EXPECT_EQ(rows(a).back()["day"], std::to_string(year + 200) + "-12-01");
  // The override's rebuild is held to the same years (end_year, else horizon_end_year).
  for (const char* key : {"end_year", "horizon_end_year"}) {
    json body = override_body(6, "Far", year + 1, 10.0);
    // The second value is a text with blanks around it and exceeds a 32-bit integer, so it covers
    // trimming and overflow as well as the clamp. The comparison goes through std::string because
    // `key` is a char pointer, and == on two pointers would compare addresses.
    body[key] = key == std::string("end_year") ? json(1000000000) : json(" 3000000000 ");
    auto o = server->post("/api/forecast/override", body);
    ASSERT_EQ(o.status, 200) << o.text.substr(0, 500);
    EXPECT_EQ(o.body["forecast_by_day"]["data"].back()["day"], std::to_string(year + 200) + "-12-01") << key;
  }
  // Before the plan years: nothing is left after the cut.
  auto early = forecast("profile_id=6&end_year=-5");
  // The lower bound is 1900, so -5 is raised to it. No forecast row is that old, which leaves an
  // empty table, and the start and end days are null instead of texts.
  EXPECT_EQ(early["forecast_by_day"]["end_year"], 1900);
  EXPECT_TRUE(rows(early).empty());
  EXPECT_TRUE(early["forecast_by_day"]["start_day"].is_null());
  EXPECT_TRUE(early["forecast_by_day"]["end_day"].is_null());
}

TEST_F(ForecastReadTest, RefreshRebuildsOnlyForANonZeroInteger) {
  server->add_profile(9, "Refresh");
  // The override both writes the rule to the live file and rebuilds the held table. The test needs
  // the two to agree at first, so that deleting the rule can make them differ.
  auto stored = server->post("/api/forecast/override", override_body(9, "Gym", year + 1, 1200.0));
  ASSERT_EQ(stored.status, 200) << stored.text;
  EXPECT_NEAR(line_sum(rows(forecast("profile_id=9")), "Expenses", "Test", "Gym"), 1200.0, 1e-6);

  // Removing the rule changes the live file only.
  std::string id;
  for (const auto& r : live_rules(9))
    if (r["target"]["child"] == "Gym") id = r["id"];
  // With an empty id the DELETE below would address another path, so the test stops here if the
  // rule was not found.
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(server->del("/api/forecast/parameters/" + id + "?profile_id=9").status, 200);
  // None of these values asks for a rebuild, "1.0" included, so the held table still shows 1200
  // although its rule is gone. Only refresh=1 reads the rules again and brings the line to 0.
  for (const char* no : {"x", "0", "", "1.0"})
    EXPECT_NEAR(line_sum(rows(forecast(std::string("profile_id=9&refresh=") + no)), "Expenses", "Test", "Gym"),
                1200.0, 1e-6)
        << no;
  EXPECT_EQ(line_sum(rows(forecast("profile_id=9&refresh=1")), "Expenses", "Test", "Gym"), 0.0);
}

TEST_F(ForecastReadTest, InflationAdjustedReadsOnlyAnInteger) {
  // Thirty years out the inflation has compounded enough for the adjusted and the plain salary to
  // differ clearly.
  const std::string far = std::to_string(year + 30);
  const double plain = line_sum(rows(forecast("profile_id=1")), "Income", "Salary", "seed_income", far);
  // "true" is no integer and is read as if the parameter were not set, so the sum must equal the
  // plain one exactly.
  const double word = line_sum(rows(forecast("profile_id=1&inflation_adjusted=true")), "Income", "Salary", "seed_income", far);
  const double adjusted = line_sum(rows(forecast("profile_id=1&inflation_adjusted=1")), "Income", "Salary", "seed_income", far);
  EXPECT_GT(plain, 0.0);
  EXPECT_EQ(word, plain);
  EXPECT_NE(adjusted, plain);
}

TEST_F(ForecastReadTest, AForecastOfTheEarlierLayoutIsAnsweredWithItsExpensesNegated) {
  server->add_profile(4, "Earlier");
  const std::string y = std::to_string(year + 1);
  // These rows fill the income, expenses and balance columns and no type, category or child. The
  // second has a NULL expense to cover a value that cannot be negated.
  server->exec("INSERT INTO forecast_by_day_user (profile_id, day, income_forecast, expenses_forecast, balance_forecast) "
               "VALUES (4, '" + y + "-01-01', 100.0, 40.0, 60.0), (4, '" + y + "-02-01', 100.0, NULL, 120.0)");
  server->exec("INSERT INTO forecast_by_year_user (profile_id, year, income_forecast, expenses_forecast, "
               "eoy_balance_forecast) VALUES (4, " + y + ", 1200.0, 480.0, 720.0)");
  auto a = forecast("profile_id=4");
  // Exactly two rows prove that the stored forecast was answered as it is; a rebuild would have
  // produced months up to the end of the horizon.
  ASSERT_EQ(rows(a).size(), 2u) << rows(a).dump();
  EXPECT_EQ(rows(a)[0]["expenses_forecast"], -40.0);
  EXPECT_EQ(rows(a)[0]["income_forecast"], 100.0);
  EXPECT_EQ(rows(a)[1]["expenses_forecast"], 0.0);  // a value that is no number counts as 0
  // The current layout keeps its expense amounts positive.
  for (const auto& r : rows(forecast("profile_id=1")))
    if (r["type"] == "Expenses") {
      ASSERT_GE(r["amount"].get<double>(), 0.0);
    }
}

TEST_F(ForecastReadTest, AProfileWhoseRulesAreAllIgnoredHasNoAmountsAndNoBreakdown) {
  server->add_profile(10, "Ignored");
  // A new profile has no live rules. The override copies the seed rules into the live file and
  // adds its own, which gives the loop below something to delete.
  ASSERT_EQ(server->post("/api/forecast/override", override_body(10, "X", year + 1, 1200.0)).status, 200);
  for (const auto& r : live_rules(10))
    ASSERT_EQ(server->del("/api/forecast/parameters/" + r["id"].get<std::string>() + "?profile_id=10").status, 200);
  auto a = forecast("profile_id=10&refresh=1");
  // Without this check the loop after it would pass on an empty table. The months must still be
  // there, with every amount at zero.
  ASSERT_FALSE(rows(a).empty());
  for (const auto& r : rows(a)) ASSERT_EQ(r["amount"], 0.0) << r.dump();
  EXPECT_TRUE(a["forecast_by_day"]["balance_breakdown_by_day"].empty());
}

TEST_F(ForecastReadTest, ABreakdownOfAnotherContextIsRecomputedForTheOneRead) {
  // The stored breakdown is of the baseline version; a read of another
  // version loads it, filters it away and computes its own.
  ASSERT_FALSE(forecast("profile_id=40")["forecast_by_day"]["balance_breakdown_by_day"].empty());
  ASSERT_EQ(server->post("/api/forecast/save", {{"profile_id", 40}}).status, 200);
  // Makes sure that a stored breakdown of the baseline version really exists. Otherwise the read
  // below would compute its own for want of any, and the filtering would go untested.
  ASSERT_GT(server->count("SELECT COUNT(*) FROM forecast_balance_breakdown_by_day_user WHERE profile_id = 40 AND "
                          "forecast_version = ''"),
            0);
  auto other = forecast("profile_id=40&forecast_version=v9");
  const auto& breakdown = other["forecast_by_day"]["balance_breakdown_by_day"];
  ASSERT_FALSE(breakdown.empty());
  EXPECT_EQ(breakdown.front().size(), 5u);  // day and the four balances only
  // ISO days sort as text in calendar order. The strict comparison also rules out a day that
  // appears twice, as it would if stored and computed rows were mixed.
  for (std::size_t i = 1; i < breakdown.size(); ++i)
    ASSERT_LT(breakdown[i - 1]["day"].get<std::string>(), breakdown[i]["day"].get<std::string>());
}

// ---- overrides and previews -------------------------------------------------------

TEST_F(ForecastReadTest, AnOverrideOfAProfileWithoutRulesStartsFromTheSeedRules) {
  server->add_profile(5, "Fresh");
  auto before = server->get("/api/forecast/parameters?profile_id=5").body;
  ASSERT_TRUE(before["live_parameters"].empty());
  auto o = server->post("/api/forecast/override", override_body(5, "Phone", year + 2, 600.0));
  ASSERT_EQ(o.status, 200) << o.text;
  EXPECT_NEAR(line_sum(o.body["forecast_by_year"]["data"], "Expenses", "Test", "Phone", std::to_string(year + 2)),
              600.0, 1e-6);
  // No period is given here, so the sum spans the whole horizon. Together with the year total
  // above it proves that the 600 falls in one year and is not repeated in later ones.
  EXPECT_NEAR(line_sum(o.body["forecast_by_day"]["data"], "Expenses", "Test", "Phone"), 600.0, 1e-6);

  auto after = server->get("/api/forecast/parameters?profile_id=5").body;
  const auto& live = after["live_parameters"];
  // The live rules must be the seed rules in their order with the new one at the end. The ids are
  // compared by position, so a reordering fails as well.
  ASSERT_EQ(live.size(), before["seed_parameters"].size() + 1);
  for (std::size_t i = 0; i < before["seed_parameters"].size(); ++i)
    EXPECT_EQ(live[i]["id"], before["seed_parameters"][i]["id"]);
  EXPECT_EQ(live.back()["target"]["child"], "Phone");
  EXPECT_FALSE(live.back().contains("dimensions"));
  // The rebuilt context is what the read answers.
  EXPECT_NEAR(line_sum(rows(forecast("profile_id=5")), "Expenses", "Test", "Phone"), 600.0, 1e-6);
}

TEST_F(ForecastReadTest, APayloadTheEngineRefusesIsRefusedBeforeAnythingIsStored) {
  server->add_profile(13, "Refused");
  ASSERT_EQ(server->post("/api/forecast/override", override_body(13, "Ok", year + 1, 1.0)).status, 200);
  // Taken after one accepted override, so that the live file has content. Comparing its full text
  // at the end catches any write by a refused payload, even one that leaves the rules equal.
  const std::string file = server->settled_live_rules();
  struct Case {
    json target;
    std::string field;
  } cases[] = {
      {{{"category", "Test"}, {"from", std::to_string(year + 1)}}, "target.metric"},
      {{{"metric", "  "}, {"from", std::to_string(year + 1)}}, "target.metric"},
      {{{"metric", "Expenses"}, {"child", "NoFrom"}}, "target.from"},
      {"not a mapping", "target"},
  };
  for (const auto& c : cases) {
    json body = override_body(13, "Bad", year + 1, 5.0);
    // Replaces the whole target, so the valid metric, child and year of the default body cannot
    // hide what the case leaves out.
    body["target"] = c.target;
    auto r = server->post("/api/forecast/override", body);
    EXPECT_EQ(r.status, 400) << c.target.dump();
    EXPECT_EQ(r.body["success"], false);
    EXPECT_EQ(r.body["field"], c.field);
    EXPECT_FALSE(r.body.contains("traceback"));
  }
  EXPECT_EQ(read_text(server->live_rules()), file);
}

TEST_F(ForecastReadTest, NegativeExpensesArePreviewedNegativeAndStoredAsPositive) {
  server->add_profile(14, "Negative");
  // The read makes the service hold a forecast for the new profile; a save with nothing held would
  // write nothing.
  forecast("profile_id=14");
  ASSERT_EQ(server->post("/api/forecast/save", {{"profile_id", 14}}).status, 200);
  json body = override_body(14, "Refund", year + 1, -1200.0);
  // The value is already -1200 and the flag goes with it. The preview must keep the sign, while
  // the override turns it into a positive expense of 1200.
  body["negative"] = true;
  auto preview = server->post("/api/forecast/preview", body);
  ASSERT_EQ(preview.status, 200) << preview.text;
  EXPECT_EQ(preview.body["custom_row_saved"], false);
  EXPECT_NEAR(line_sum(preview.body["forecast_by_year"]["data"], "Expenses", "Test", "Refund"), -1200.0, 1e-6);
  auto o = server->post("/api/forecast/override", body);
  ASSERT_EQ(o.status, 200) << o.text;
  EXPECT_NEAR(line_sum(o.body["forecast_by_year"]["data"], "Expenses", "Test", "Refund"), 1200.0, 1e-6);
}

TEST_F(ForecastReadTest, APayloadWithoutPeriodTypeIsAYearRuleButADayPreview) {
  server->add_profile(11, "Periods");
  forecast("profile_id=11");
  ASSERT_EQ(server->post("/api/forecast/save", {{"profile_id", 11}}).status, 200);
  const std::string y = std::to_string(year + 1);
  // Builds the payload by hand because override_body always sets period_type, and its absence is
  // what this test is about.
  auto body = [&](const std::string& child, const std::string& day) {
    return json{{"profile_id", 11}, {"mode", "absolute_value"}, {"value", 900.0},
                {"target", {{"metric", "Expenses"}, {"category", "Test"}, {"child", child}, {"from", day}}}};
  };
  // The preview reads the payload as a day: the month rows hold month starts,
  // so the middle of March touches none and the first of March one.
  auto preview = server->post("/api/forecast/preview", body("Dentist", y + "-03-15"));
  ASSERT_EQ(preview.status, 200) << preview.text;
  EXPECT_EQ(line_months(preview.body["forecast_by_day"]["data"], "Expenses", "Test", "Dentist"), 0);
  preview = server->post("/api/forecast/preview", body("Dentist", y + "-03-01"));
  // A reference into `preview`, so that variable must not be assigned again while `days` is in
  // use.
  const auto& days = preview.body["forecast_by_day"]["data"];
  EXPECT_EQ(line_months(days, "Expenses", "Test", "Dentist"), 1);
  EXPECT_NEAR(line_sum(days, "Expenses", "Test", "Dentist", y + "-03"), 900.0, 1e-6);

  // The stored rule is a year rule: a date would be stored as its year, so
  // the override refuses it, quoting it; a year covers the whole year.
  auto refused = server->post("/api/forecast/override", body("Dentist", y + "-03-15"));
  EXPECT_EQ(refused.status, 400) << refused.text;
  EXPECT_EQ(refused.body["field"], "target.from");
  EXPECT_NE(refused.body.value("error", "").find("\u201c" + y + "-03-15\u201d"), std::string::npos) << refused.text;
  auto o = server->post("/api/forecast/override", body("Dentist", y));
  ASSERT_EQ(o.status, 200) << o.text;
  EXPECT_EQ(line_months(o.body["forecast_by_day"]["data"], "Expenses", "Test", "Dentist"), 12);
  EXPECT_NEAR(line_sum(o.body["forecast_by_year"]["data"], "Expenses", "Test", "Dentist", y), 900.0, 1e-6);
  // Counts the stored rules for the line. One means that neither the two previews nor the refused
  // override left a rule behind.
  int stored = 0;
  for (const auto& r : live_rules(11))
    if (r["target"]["child"] == "Dentist") {
      EXPECT_EQ(r["target"]["period_type"], "year");
      ++stored;
    }
  EXPECT_EQ(stored, 1);
}

TEST_F(ForecastReadTest, ACustomRowPreviewStoresItsValuesFromABaseWithTheOtherRows) {
  server->add_profile(12, "Custom rows");
  forecast("profile_id=12");
  ASSERT_EQ(server->post("/api/forecast/save", {{"profile_id", 12}}).status, 200);
  const std::string y = std::to_string(year + 1);
  for (const char* id : {"A", "B"})
    ASSERT_EQ(server->post("/api/forecast/custom-rows",
                           {{"profile_id", 12}, {"id", id}, {"metric", "Expenses"}, {"category", "Cat"}})
                  .status,
              200);
  // Twelve months of 100 give A a yearly total of 1200, the base for the percentage further down.
  for (int m = 1; m <= 12; ++m)
    server->exec(fmt::format("INSERT INTO forecast_custom_row_values_by_day (profile_id, forecast_version, "
                             "scenario_key, preset_scenario, row_id, day, amount) VALUES "
                             "(12, '', '', 'Custom', 'A', '{}-{:02d}-01', 100.0)",
                             y, m));
  // B's own earlier values are never part of its base.
  server->exec("INSERT INTO forecast_custom_row_values_by_day (profile_id, forecast_version, scenario_key, "
               "preset_scenario, row_id, day, amount) VALUES (12, '', '', 'Custom', 'B', '" + y + "-01-01', 7777.0)");
  auto values_of = [&](const std::string& row) {
    std::vector<std::pair<std::string, double>> out;
    auto t = server->query("SELECT day, amount FROM forecast_custom_row_values_by_day WHERE profile_id = 12 AND "
                           "row_id = '" + row + "' ORDER BY day");
    for (const auto& r : t.rows()) out.emplace_back(*r[0].text(), *r[1].number());
    return out;
  };

  // A result without rows for the row keeps its earlier values.
  json miss = override_body(12, "Elsewhere", year + 1, 50.0);
  // The payload targets Test/Elsewhere, so the result has no line for B. The odd amount 7777 makes
  // it plain whether B's earlier value was left alone.
  miss["custom_row_id"] = "B";
  auto r = server->post("/api/forecast/preview", miss);
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["custom_row_saved"], false);
  EXPECT_EQ(values_of("B"), (std::vector<std::pair<std::string, double>>{{y + "-01-01", 7777.0}}));

  // A row id that names no custom row of the profile stores nothing, and a
  // number is no row id.
  for (const json& id : {json("987654"), json(" Nowhere ")}) {
    // An id made of digits is accepted as text but names no row, hence 404. The same digits sent
    // as a JSON number below fail earlier, as a malformed field, with 400.
    json unknown = override_body(12, "987654", year + 1, 50.0);
    unknown["custom_row_id"] = id;
    r = server->post("/api/forecast/preview", unknown);
    EXPECT_EQ(r.status, 404) << r.text;
    EXPECT_EQ(r.body, (json{{"success", false}, {"error", "custom row not found"}})) << r.text;
  }
  json numbered = override_body(12, "987654", year + 1, 50.0);
  numbered["custom_row_id"] = 987654;
  r = server->post("/api/forecast/preview", numbered);
  EXPECT_EQ(r.status, 400) << r.text;
  EXPECT_EQ(r.body["field"], "custom_row_id") << r.text;
  EXPECT_EQ(server->query("SELECT COUNT(*) FROM forecast_custom_row_values_by_day WHERE profile_id = 12 AND row_id "
                          "NOT IN ('A', 'B')").rows()[0][0].as_int(),
            0);

  // B as half of A: its base holds A's values.
  json half = {{"profile_id", 12}, {"customRowId", " B "}, {"mode", "percentage_of"}, {"value", 50},
               {"target", {{"metric", "Expenses"}, {"category", "Cat"}, {"child", "B"}, {"period_type", "year"}, {"from", y}}},
               {"source", {{"table", "forecast"}, {"metric", "expenses"}, {"category", "Cat"}, {"child", "A"},
                           {"period_type", "year"}, {"from", y}}}};
  // The id is sent under its other spelling, customRowId, and with blanks, and must still find B.
  // Half of A's 1200 is 600 for the year, stored as 12 months of 50. B's old 7777 must be
  // replaced: had it stayed, January would not be 50.
  r = server->post("/api/forecast/preview", half);
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["custom_row_saved"], true);
  EXPECT_NEAR(line_sum(r.body["forecast_by_year"]["data"], "Expenses", "Cat", "A", y), 1200.0, 1e-6);
  EXPECT_NEAR(line_sum(r.body["forecast_by_year"]["data"], "Expenses", "Cat", "B", y), 600.0, 1e-6);
  auto b = values_of("B");
  ASSERT_EQ(b.size(), 12u);
  for (const auto& [d, amount] : b) EXPECT_NEAR(amount, 50.0, 1e-9) << d;
  EXPECT_EQ(b.front().first, y + "-01-01");
  EXPECT_EQ(values_of("A").size(), 12u);

  // From the actuals the other rows play no part.
  half["source"]["table"] = "Actuals";
  r = server->post("/api/forecast/preview", half);
  ASSERT_EQ(r.status, 200) << r.text;
  // A is a custom row, so a base made for the actuals does not hold it and its line sums to 0.
  // Half of nothing is 0 for B as well.
  EXPECT_EQ(line_sum(r.body["forecast_by_year"]["data"], "Expenses", "Cat", "A", y), 0.0);
  EXPECT_EQ(line_sum(r.body["forecast_by_year"]["data"], "Expenses", "Cat", "B", y), 0.0);
  // And the read answers the stored values of the context.
  auto read = forecast("profile_id=12");
  // Twelve rows of A and twelve of B. This checks the number of rows, not their amounts.
  EXPECT_EQ(read["forecast_custom_row_values_by_day"]["data"].size(), 24u);
}

TEST_F(ForecastReadTest, SaveWritesTheHeldContextAndResetRebuildsFromTheSeedInMemory) {
  server->add_profile(15, "Save");
  auto o = server->post("/api/forecast/override", override_body(15, "Club", year + 1, 2400.0));
  ASSERT_EQ(o.status, 200) << o.text;
  const std::string stored = "SELECT COUNT(*) FROM forecast_by_year_user WHERE profile_id = 15 AND child = 'Club'";
  // An override changes the rules and the held table only; the database gets the line with the
  // save that follows. Here the profile id is sent in the query with an empty body.
  EXPECT_EQ(server->count(stored), 0);
  ASSERT_EQ(server->post("/api/forecast/save?profile_id=15", json::object()).body, json::parse(R"({"success": true})"));
  EXPECT_EQ(server->count(stored), 1);

  const std::string file = server->settled_live_rules();
  ASSERT_EQ(server->post("/api/forecast/reset", {{"profile_id", 15}}).body, json::parse(R"({"success": true})"));
  // The reset drops the line from the held table but leaves the live file and the saved forecast
  // as they were. That is why a read in another context can still find the 2400.
  EXPECT_EQ(line_sum(rows(forecast("profile_id=15")), "Expenses", "Test", "Club"), 0.0);
  EXPECT_EQ(read_text(server->live_rules()), file);
  // A read in another context (an explicit inflation) loads the stored forecast.
  EXPECT_NEAR(line_sum(rows(forecast("profile_id=15&inflation_pct=2.0")), "Expenses", "Test", "Club"), 2400.0, 1e-6);
  // A profile whose service holds nothing saves nothing.
  server->add_profile(16, "Nothing");
  // Saving with nothing held is answered as a success, so the row count below is what shows that
  // nothing was written.
  EXPECT_EQ(server->post("/api/forecast/save", {{"profile_id", 16}}).status, 200);
  EXPECT_EQ(server->count("SELECT COUNT(*) FROM forecast_by_day_user WHERE profile_id = 16"), 0);
}

}  // namespace
}  // namespace corvane::testing
