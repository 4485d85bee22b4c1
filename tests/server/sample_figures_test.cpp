// The Sample profile's figures as a new database shows them: the ledger's
// totals, this year's and next year's forecast and a cell of the scenario
// grid, read through the real server's routes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>

#include "forecast_api_support.h"
#include "sample/sample_test_support.h"
#include "served_database.h"

namespace corvane::testing {
namespace {

using json = nlohmann::json;

// The figures the Sample shipped with: its committed statement files imported
// into a new database at noon of their last posting day (the clock pinned
// there, so no figure follows the machine's day), with the demo rules and the
// grid the server seeds in the background. A change of any of them changes
// what every new user sees first.
TEST(SampleFigures, ANewDatabaseShowsTheFiguresTheSampleShippedWith) {
  TempDir dir;
  const auto day = sample::test::shipped_sample_day();
  const int year = static_cast<int>(day.year());
  ServedProgram served(dir / "budget.db", dir.path(),
                       base_env(dir.path(), at_time_environment(sample::test::shipped_sample_noon())),
                       std::chrono::seconds(120));
  ASSERT_TRUE(served.process().wait_for_stdout("[scenario-background] Sample scenarios ready",
                                               std::chrono::seconds(180)))
      << served.process().out();
  const std::int64_t sample =
      query_int(dir / "budget.db", "SELECT id FROM profiles WHERE name = 'Sample' COLLATE NOCASE");
  ASSERT_GT(sample, 0);
  auto& client = served.client();

  // The ledger: income and expenses, its rows, and the trades and transfers
  // left out of both.
  Reply data = client.get(fmt::format("/api/data?profile_id={}", sample));
  ASSERT_EQ(data.status, 200) << data.text.substr(0, 300);
  EXPECT_NEAR(data.body["income_by_day"]["total"].get<double>(), 155311.44, 0.005);
  EXPECT_NEAR(data.body["expenses_by_day"]["total"].get<double>(), -114727.67, 0.005);
  const json& rows = data.body["transactions"]["data"];
  EXPECT_EQ(rows.size(), 2574u);
  int stock_sales = 0, transfers = 0;
  for (const auto& row : rows) {
    stock_sales += row.value("stock_sale_marker", 0) != 0;
    transfers += row.value("is_transfer", 0) != 0;
  }
  EXPECT_EQ(stock_sales, 24);
  EXPECT_EQ(transfers, 144);

  // The forecast the Forecast page opens on (the saved version, scenario and
  // preset): each year's totals by line, and the year-end total balance.
  Reply ui = client.get(fmt::format("/api/forecast/ui-parameters?profile_id={}", sample));
  ASSERT_EQ(ui.status, 200) << ui.text;
  const json& saved = ui.body["parameters"];
  EXPECT_EQ(saved["balance_basis"], "actuals");
  const std::string version = saved["forecast_version"].get<std::string>();
  const std::string preset = saved["preset_scenario"].get<std::string>();
  EXPECT_EQ(preset, "Base - Stable");
  Reply forecast = client.get(fmt::format("/api/forecast?profile_id={}&forecast_version={}&preset_scenario={}", sample,
                                          url_encode(version), url_encode(preset)));
  ASSERT_EQ(forecast.status, 200) << forecast.text.substr(0, 300);
  std::map<std::pair<int, std::string>, double> totals;
  for (const auto& row : forecast.body["forecast_by_day"]["data"])
    totals[{std::stoi(row["day"].get<std::string>().substr(0, 4)), row["type"].get<std::string>()}] +=
        row["amount"].get<double>();
  std::map<int, double> year_end;
  for (const auto& row : forecast.body["forecast_by_day"]["balance_breakdown_by_day"]) {
    const std::string d = row["day"].get<std::string>();
    if (d.substr(5, 2) == "12") year_end[std::stoi(d.substr(0, 4))] = row["total_balance"].get<double>();
  }
  const struct {
    int year;
    double income, expenses, investments, balance;
  } years[] = {
      {year, 76458.87, 56618.41, 1903.60, 58870.06},
      {year + 1, 78370.34, 58033.87, 2422.19, 81628.73},
  };
  for (const auto& want : years) {
    EXPECT_NEAR((totals[{want.year, "Income"}]), want.income, 0.01) << want.year;
    EXPECT_NEAR((totals[{want.year, "Expenses"}]), want.expenses, 0.01) << want.year;
    EXPECT_NEAR((totals[{want.year, "Investments Net Income"}]), want.investments, 0.01) << want.year;
    EXPECT_NEAR(year_end[want.year], want.balance, 0.01) << want.year;
  }

  // A cell of the grid as the Scenarios page reads it: the year-end balance
  // ten years on, for the life plan kept as it is under the base outlook.
  Reply grid = client.post(fmt::format("/api/forecast/scenario-analysis?profile_id={}", sample),
                           {{"end_year", year + 10}, {"forecast_version", version}});
  ASSERT_EQ(grid.status, 200) << grid.text.substr(0, 300);
  EXPECT_EQ(grid.body["missing"], 0);
  EXPECT_EQ(grid.body["stale"], 0);
  const json* cell = nullptr;
  for (const auto& row : grid.body["rows"])
    if (row["scenario_key"] == "life_plan=Continues as-is|outlook=Base") cell = &row;
  ASSERT_NE(cell, nullptr) << grid.text.substr(0, 300);
  EXPECT_EQ((*cell)["exact"][preset], true);
  EXPECT_NEAR((*cell)["values"][preset].get<double>(), 383054.95, 0.01);
}

}  // namespace
}  // namespace corvane::testing
