// The scenario grid of the real program against the forecast the page reads:
// every cell the worker stores is the year-end total balance of its own
// refreshed forecast read, and after a change of the ledger between two
// grids the next grid shows the ledger as it is now, not the figures the
// first grid read.
//
// Profile 1's ledger (last year, 1 January to 15 December): 5000 of salary
// and 2000 + 500 of spending each month, ending at a balance of 40000, all
// of it checking. The seed rules carry last year's income and spending into
// every year, scaled to a whole year from the 349 days the history covers;
// the investment returns earn nothing on the investment balance of 0, and
// with the saved inflation at 0 the "Custom" preset grows nothing. So this
// year ends at 40000 + (60000 - 30000) x 365 / 349 = 71375.36. A bonus of
// 12000 paid on 20 December makes it 52000 + (72000 - 30000) x 365 / 354
// = 95305.08 (in a year after a leap year, 366 days over 350 and 355).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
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
  // Queues every cell of the grid and waits until the worker has stored them.
  static void compute(int end_year) {
    json body = grid_body(end_year);
    body["recompute"] = true;
    auto queued = server->post("/api/forecast/scenario-analysis/compute?profile_id=1", body);
    ASSERT_EQ(queued.status, 200) << queued.text;
    ASSERT_EQ(queued.body["queued"], 8);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      const json p = server->get("/api/forecast/scenario-analysis/progress?profile_id=1").body["progress"];
      if (!p["running"].get<bool>() && p["pending"] == 0) {
        ASSERT_EQ(p["error"], "") << p.dump();
        return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), until) << p.dump();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // scenario key -> preset -> value, as the grid read shows them.
  static std::map<std::string, std::map<std::string, double>> grid(int end_year) {
    auto r = server->post("/api/forecast/scenario-analysis?profile_id=1", grid_body(end_year));
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["missing"], 0) << r.text;
    std::map<std::string, std::map<std::string, double>> out;
    for (const auto& row : r.body["rows"])
      for (const char* preset : kPresets) {
        EXPECT_TRUE(row["exact"][preset].get<bool>()) << row.dump();
        if (row["values"][preset].is_number()) out[row["scenario_key"]][preset] = row["values"][preset].get<double>();
      }
    return out;
  }
  // The total balance at the end of the year in a refreshed forecast read of
  // the cell's selection and preset (the last breakdown row of that year).
  static double refreshed_read(const std::string& key, const std::string& preset, int end_year) {
    const std::string query =
        fmt::format("/api/forecast?profile_id=1&refresh=1&end_year={}&preset_scenario={}&scenario_selection={}",
                    end_year, url_encode(preset), url_encode(forecast::selection_to_json(selection_of_key(key)).dump()));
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
};

TEST_F(ScenarioGridForecastTest, CellsAreTheirRefreshedReadsBeforeAndAfterALedgerChange) {
  const int year = clock::current_year();
  server->add_dimensions(1);  // housing Rent/Own x kids 0/2: four combinations
  ASSERT_EQ(server->post("/api/forecast/ui-parameters", {{"profile_id", 1}, {"inflation_pct", 0}}).status, 200);
  // The page reads the forecast before its grid: the service holds the
  // ledger's figures the cells start from.
  ASSERT_EQ(server->get("/api/forecast?profile_id=1").status, 200);

  // Days of last year, and those up to its 15 and 20 December.
  using namespace std::chrono;
  const sys_days jan1{std::chrono::year{year - 1} / January / 1};
  const double days = (sys_days{std::chrono::year{year} / January / 1} - jan1).count();
  const double to_15 = (sys_days{std::chrono::year{year - 1} / December / 15} - jan1).count() + 1;
  const double to_20 = to_15 + 5;

  compute(year);
  expect_cells_are_their_reads(year, 40000.0 + 30000.0 * days / to_15, "first grid");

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
  expect_cells_are_their_reads(year, 52000.0 + 42000.0 * days / to_20, "after the bonus");
}

}  // namespace
}  // namespace corvane::testing
