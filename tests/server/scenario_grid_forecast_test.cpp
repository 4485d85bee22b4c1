// The scenario grid of the real program against the forecast the page reads:
// every cell the worker stores is the year-end total balance of its own
// refreshed forecast read, and after a change of the ledger between two
// grids the next grid shows the ledger as it is now, not the figures the
// first grid read.
//
// Profile 1's ledger (last year, 1 January to 15 December): 5000 of salary
// and 2000 + 500 of spending each month, ending at a balance of 40000, all
// of it checking. The seed rules carry last year's income and spending into
// every year; a history shorter than a year, they are read from the months
// it covers whole, January to November, scaled by 12 / 11: 60000 and 30000.
// The investment returns earn nothing on the investment balance of 0, and
// with the saved inflation at 0 the "Custom" preset grows nothing. So this
// year ends at 40000 + 60000 - 30000 = 70000. A bonus of 12000 paid on 20
// December makes the balance 52000 but falls in no whole month: 82000.
// (Scaled by the days covered, they read 71375.36 and 95305.08.)
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "common/clock.h"
#include "forecast_api_support.h"
#include "forecast/scenario_dimensions.h"
#include "forecast_scratch.h"

namespace corvane::testing {
namespace {

class ScenarioGridForecastTest : public ForecastServerSuiteWith<clock_at_noon_today> {
 protected:
  static constexpr const char* kPresets[] = {"Custom", "Base - Stable"};

  static json grid_body(int end_year) {
    return {{"end_year", end_year}, {"preset_scenarios", {kPresets[0], kPresets[1]}}};
  }
  // Queues every cell of the grid (with `recompute`, else those "Compute
  // missing" queues) and waits until the worker has stored them.
  static void compute(int end_year, std::int64_t profile = 1, bool recompute = true) {
    json body = grid_body(end_year);
    if (recompute) body["recompute"] = true;
    auto queued = server->post(fmt::format("/api/forecast/scenario-analysis/compute?profile_id={}", profile), body);
    ASSERT_EQ(queued.status, 200) << queued.text;
    ASSERT_EQ(queued.body["queued"], 8);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      const json p =
          server->get(fmt::format("/api/forecast/scenario-analysis/progress?profile_id={}", profile)).body["progress"];
      if (!p["running"].get<bool>() && p["pending"] == 0) {
        ASSERT_EQ(p["error"], "") << p.dump();
        return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), until) << p.dump();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  static json grid_answer(int end_year, std::int64_t profile = 1) {
    auto r = server->post(fmt::format("/api/forecast/scenario-analysis?profile_id={}", profile), grid_body(end_year));
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body;
  }
  // scenario key -> preset -> value, as the grid read shows them, every
  // cell computed and current.
  static std::map<std::string, std::map<std::string, double>> grid(int end_year, std::int64_t profile = 1) {
    const json answer = grid_answer(end_year, profile);
    EXPECT_EQ(answer["missing"], 0) << answer.dump();
    EXPECT_EQ(answer["out_of_date"], 0) << answer.dump();
    std::map<std::string, std::map<std::string, double>> out;
    for (const auto& row : answer["rows"])
      for (const char* preset : kPresets) {
        EXPECT_TRUE(row["exact"][preset].get<bool>()) << row.dump();
        if (row["values"][preset].is_number()) out[row["scenario_key"]][preset] = row["values"][preset].get<double>();
      }
    return out;
  }
  // The total balance at the end of the year in a refreshed forecast read of
  // the cell's selection and preset (the last breakdown row of that year).
  static double refreshed_read(const std::string& key, const std::string& preset, int end_year,
                               std::int64_t profile = 1, bool refresh = true) {
    const std::string query = fmt::format(
        "/api/forecast?profile_id={}{}&end_year={}&preset_scenario={}&scenario_selection={}", profile,
        refresh ? "&refresh=1" : "", end_year, url_encode(preset),
        url_encode(forecast::selection_to_json(selection_of_key(key)).dump()));
    auto r = server->get(query);
    EXPECT_EQ(r.status, 200) << r.text.substr(0, 500);
    std::optional<double> out;
    std::string latest;
    for (const auto& b : r.body["forecast_by_day"]["balance_breakdown_by_day"]) {
      const std::string day = b["day"];
      if (day.substr(0, 4) != std::to_string(end_year) || day < latest) continue;
      latest = day;
      out = b["total_balance"].get<double>();
    }
    EXPECT_TRUE(out) << "no breakdown row in " << end_year << " for " << key << " / " << preset;
    return out.value_or(NAN);
  }
  // Every cell against its refreshed read; the "Custom" cells are `custom`.
  static void expect_cells_are_their_reads(int end_year, double custom, const std::string& step) {
    const auto cells = grid(end_year);
    ASSERT_EQ(cells.size(), 4u) << step;
    for (const auto& [key, values] : cells) {
      ASSERT_EQ(values.size(), 2u) << step << ": " << key;
      for (const auto& [preset, value] : values)
        EXPECT_NEAR(value, refreshed_read(key, preset, end_year), 0.005) << step << ": " << key << " / " << preset;
      EXPECT_NEAR(values.at("Custom"), custom, 0.005) << step << ": " << key;
    }
  }
  // Every cell of the profile's grid against the forecast a plain read of
  // its scenario and preset shows.
  static void expect_cells_are_plain_reads(int end_year, std::int64_t profile, const std::string& step) {
    const auto cells = grid(end_year, profile);
    ASSERT_EQ(cells.size(), 4u) << step;
    for (const auto& [key, values] : cells) {
      ASSERT_EQ(values.size(), 2u) << step << ": " << key;
      for (const auto& [preset, value] : values)
        EXPECT_NEAR(value, refreshed_read(key, preset, end_year, profile, false), 0.005)
            << step << ": " << key << " / " << preset;
    }
  }
};

TEST_F(ScenarioGridForecastTest, CellsAreTheirRefreshedReadsBeforeAndAfterALedgerChangeLastYearReadFromItsWholeMonths) {
  const int year = clock::current_year();
  server->add_dimensions(1);  // housing Rent/Own x kids 0/2: four combinations
  ASSERT_EQ(server->post("/api/forecast/ui-parameters", {{"profile_id", 1}, {"inflation_pct", 0}}).status, 200);
  // The page reads the forecast before its grid: the service holds the
  // ledger's figures the cells start from.
  ASSERT_EQ(server->get("/api/forecast?profile_id=1").status, 200);

  compute(year);
  expect_cells_are_their_reads(year, 70000.0, "first grid");

  // A bonus paid last year, uploaded between two grids.
  const std::string csv = fmt::format(
      "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n"
      "CREDIT,12/20/{},ACME BONUS,12000,ACH,52000,\n",
      year - 1);
  httplib::MultipartFormDataItems items{{"file", csv, "statement.csv", "text/csv"},
                                        {"institution_name", "Chase", "", ""},
                                        {"account_type", "checking_account", "", ""}};
  auto up = server->post_form("/api/upload-transactions?profile_id=1", items);
  ASSERT_EQ(up.status, 200) << up.text.substr(0, 500);

  compute(year);
  expect_cells_are_their_reads(year, 82000.0, "after the bonus");
}

// A grid computed, then a change of what its cells are made of: a rule
// edited, the balance rules saved, a small upload. Every cell is answered
// out of date (not exact) until "Compute missing" computes it again, and then
// equals the forecast read of its scenario and preset. Profile 40 holds the
// same ledger as profile 1 (see the file's head); its grid is of the end of
// the year after next, where the balance rules move the investment returns.
TEST_F(ScenarioGridForecastTest, ACellComputedBeforeAChangeIsOutOfDateUntilComputedAgain) {
  const int year = clock::current_year();
  const int end = year + 2;
  const std::int64_t p = 40;
  server->add_dimensions(p);
  ASSERT_EQ(server->post("/api/forecast/ui-parameters", {{"profile_id", p}, {"inflation_pct", 0}}).status, 200);
  ASSERT_EQ(server->get(fmt::format("/api/forecast?profile_id={}", p)).status, 200);
  compute(end, p, false);  // every cell is missing: all 8 queued
  expect_cells_are_plain_reads(end, p, "first grid");
  const auto first = grid(end, p);

  const std::string bonus = fmt::format(
      "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n"
      "CREDIT,12/20/{},ACME BONUS,12000,ACH,52000,\n",
      year - 1);
  struct Change {
    const char* what;
    std::function<void()> make;
  } changes[] = {
      {"a rule edited",
       [&] {
         // The salary of every year from this one: 90,000 instead of last year's 60,000.
         const json edit = {{"profile_id", p},
                            {"mode", "absolute_value"},
                            {"value", 90000},
                            {"target",
                             {{"metric", "Income"}, {"category", "Salary"}, {"child", "seed_income"},
                              {"period_type", "year"}, {"from", std::to_string(year)}, {"to", "@end_year"}}}};
         auto r = server->post("/api/forecast/override", edit);
         ASSERT_EQ(r.status, 200) << r.text.substr(0, 300);
       }},
      {"the balance rules saved",
       [&] {
         // Checking holds up to 100,000 before anything is invested.
         const json items = json::array({{{"id", "r_checking"}, {"account", "checking"}, {"minmax", "max"},
                                          {"mode", "value"}, {"basis", nullptr}, {"value", 100000}, {"percent", nullptr}},
                                         {{"id", "r_investment"}, {"account", "investment"}, {"minmax", "max"},
                                          {"mode", "value"}, {"basis", nullptr}, {"value", nullptr}, {"percent", nullptr}}});
         auto r = server->post("/api/forecast/balance-rules", {{"profile_id", p}, {"items", items}});
         ASSERT_EQ(r.status, 200) << r.text.substr(0, 300);
       }},
      {"a small upload", [&] { server->upload(p, bonus, "Chase"); }},
  };
  auto before = first;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    c.make();
    // The cells show their old values, each out of date and none exact.
    const json answer = grid_answer(end, p);
    EXPECT_EQ(answer["missing"], 0);
    EXPECT_EQ(answer["out_of_date"], 8);
    EXPECT_EQ(answer["stale"], 8);
    for (const auto& row : answer["rows"])
      for (const char* preset : kPresets) {
        EXPECT_EQ(row["exact"][preset], false) << row.dump();
        EXPECT_EQ(row["out_of_date"][preset], true) << row.dump();
        EXPECT_NEAR(row["values"][preset].get<double>(), before.at(row["scenario_key"]).at(preset), 1e-6);
      }
    // "Compute missing" computes them again: each is then its forecast read,
    // which the change moved.
    compute(end, p, false);
    expect_cells_are_plain_reads(end, p, c.what);
    const auto after = grid(end, p);
    EXPECT_GT(std::fabs(after.begin()->second.at("Custom") - before.begin()->second.at("Custom")), 1.0);
    before = after;
  }
}

}  // namespace
}  // namespace corvane::testing
