// A new user's first forecast year on the real program, its clock at noon on
// 15 December 2026: statements that begin this autumn carry no balance at
// the end of 2025, so the balances start on the statements' last day and the
// first year adds only what falls after it; and the year before them is
// read from the calendar months they cover whole, scaled to a year (by
// their days only when they cover no whole month), the answer naming them.
// Four weeks on, at noon on 15 January 2027, the same statements lie inside
// last year and stand in for it by the same months.
//
// The October household: a checking export from 1 October 2026 to 10
// December 2026, opening balance 1,000; each month pay 4,000 on the 1st,
// rent 2,000 on the 3rd and groceries 500 on the 10th. The Ledger reads
// 2,500.00 on 31 October and 5,500.00 on 10 December. The forecast is the
// shipped rules: last year's income and expenses grown by the 2 % inflation,
// and 7 % on 60 % and 4 % on 40 % of the investment balance of the year
// before (5.8 %); checking holds at most 25 % of the year's income.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>

#include "forecast_api_support.h"

namespace corvane::testing {
namespace {

std::map<std::string, std::string> clock_at_15_december_2026() {
  return at_time_environment("2026-12-15 12:00:00");
}
std::map<std::string, std::string> clock_at_15_january_2027() {
  return at_time_environment("2027-01-15 12:00:00");
}

// The households and the reads of a suite whose server's clock `Clock` gives.
template <std::map<std::string, std::string> (*Clock)()>
class FirstYearSuite : public ForecastServerSuiteWith<Clock> {
 protected:
  using ForecastServerSuiteWith<Clock>::server;
  struct Row {
    int year, month, day;
    const char* what;
    double amount;
  };
  // A profile holding a checking statement (the Chase layout, its balance
  // column running from `opening`) uploaded as the Upload page sends it.
  static std::int64_t profile_with(const std::string& name, const std::vector<Row>& rows, double opening) {
    std::string csv = "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n";
    double balance = opening;
    for (const auto& r : rows)
      csv += fmt::format("{},{:02}/{:02}/{},{},{:.2f},ACH,{:.2f},\n", r.amount > 0 ? "CREDIT" : "DEBIT", r.month, r.day,
                         r.year, r.what, r.amount, balance += r.amount);
    const std::int64_t id = server->create_profile(name);
    server->upload(id, csv, "Chase");
    return id;
  }
  // Pay, rent and groceries of each month from (year, month) to 10 December 2026.
  static std::vector<Row> household_from(int year, int month) {
    std::vector<Row> rows;
    for (int y = year, m = month; y < 2026 || (y == 2026 && m <= 12); m == 12 ? (++y, m = 1) : ++m) {
      rows.push_back({y, m, 1, "ACME PAYROLL", 4000.0});
      rows.push_back({y, m, 3, "LANDLORD RENT", -2000.0});
      rows.push_back({y, m, 10, "CORNER GROCER", -500.0});
    }
    return rows;
  }
  static json forecast(std::int64_t profile) {
    Reply r = server->get(fmt::format("/api/forecast?profile_id={}", profile));
    EXPECT_EQ(r.status, 200) << r.text.substr(0, 300);
    return r.body["forecast_by_day"];
  }
  // A year's sum of the month rows of a type (and line, when named).
  static double year_sum(const json& answer, int year, const std::string& type, const std::string& category = "") {
    double sum = 0.0;
    for (const auto& r : answer["data"])
      if (r.value("type", "") == type && (category.empty() || r.value("category", "") == category) &&
          r["day"].get<std::string>().compare(0, 4, std::to_string(year)) == 0)
        sum += r["amount"].is_number() ? r["amount"].get<double>() : 0.0;
    return sum;
  }
  static std::map<std::string, json> balance_rows(const json& answer) {
    std::map<std::string, json> out;
    for (const auto& b : answer["balance_breakdown_by_day"]) out[b["day"].get<std::string>()] = b;
    return out;
  }
  static double total_at(const std::map<std::string, json>& rows, const std::string& day) {
    auto it = rows.find(day);
    if (it == rows.end()) {
      ADD_FAILURE() << "no balance row " << day;
      return 0.0;
    }
    return it->second["total_balance"].get<double>();
  }
  static double ledger_balance(std::int64_t profile) {
    Reply r = server->get(fmt::format("/api/data?profile_id={}", profile));
    EXPECT_EQ(r.status, 200) << r.text.substr(0, 300);
    return r.body["total_balance_by_day"]["latest_total_balance"].get<double>();
  }
  // This year's salary and spending lines, as the year table shows them.
  static void expect_this_year(const json& answer, double salary, double spending, int year = 2026) {
    EXPECT_NEAR(year_sum(answer, year, "Income", "Salary"), salary, 0.005);
    EXPECT_NEAR(year_sum(answer, year, "Expenses", "Other"), spending, 0.005);
  }
  static json seed_lines() {
    return json::parse(R"([{"type": "Expenses", "category": "Other", "child": "seed_expenses"},
                           {"type": "Income", "category": "Salary", "child": "seed_income"}])");
  }
};

class ForecastFirstYearTest : public FirstYearSuite<clock_at_15_december_2026> {};

TEST_F(ForecastFirstYearTest, StatementsFromOctoberStartTheBalancesOnTheirLastDayAndStandInByTheirWholeMonths) {
  const std::int64_t p = profile_with("From October", household_from(2026, 10), 1000.0);
  EXPECT_NEAR(ledger_balance(p), 5500.0, 1e-6);
  const json answer = forecast(p);

  // October and November are whole (the statements begin on 1 October; 10
  // December ends none): two pays of 4,000 and two months of 2,500, scaled
  // by 12 / 2 to 48,000 and 30,000, grown 2 % to 2026. (Its 71 days would
  // hold three pays: 12,000 x 365 / 71 x 1.02 = 62,923.94.)
  expect_this_year(answer, 48960.0, 30600.0);
  EXPECT_EQ(answer["scaled_years"],
            json::array({{{"year", 2025}, {"covered_days", 61}, {"days_in_year", 365}, {"covered_months", 2},
                          {"stand_in_from", "2026-10-01"}, {"lines", seed_lines()}}}));

  // The balances start from the 5,500.00 of 10 December, the last day of the
  // statements: no row before December (the months before are the
  // Ledger's), and December's row adds the 21 of its 31 days after the
  // 10th of its net of (48,960 - 30,600) / 12 = 1,530: 1,036.45.
  EXPECT_EQ(answer["balances_from"], json({{"day", "2026-12-10"}, {"last_statement_day", true}}));
  const auto rows = balance_rows(answer);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.begin()->first, "2026-12-01");
  const double end_2026 = total_at(rows, "2026-12-01");
  EXPECT_NEAR(end_2026, 5500.0 + 1530.0 * 21 / 31, 1e-6);  // 6,536.45
  // All of it in checking, below its 25 % of 48,960 (12,240): 2027 earns nothing.
  EXPECT_NEAR(rows.at("2026-12-01")["checking_balance"].get<double>(), end_2026, 1e-6);
  EXPECT_NEAR(year_sum(answer, 2027, "Investments Net Income"), 0.0, 1e-9);

  // 2027 adds its whole year: (48,960 - 30,600) x 1.02 = 18,727.20, to
  // 25,263.65; checking fills to 25 % of 49,939.20 (12,484.80) and the rest,
  // 12,778.85, is invested and earns 5.8 % in 2028: 741.17.
  const double net_2027 = year_sum(answer, 2027, "Income") - year_sum(answer, 2027, "Expenses") +
                          year_sum(answer, 2027, "Investments Net Income");
  EXPECT_NEAR(net_2027, 18727.20, 0.005);
  EXPECT_NEAR(total_at(rows, "2027-12-01"), end_2026 + net_2027, 1e-6);
  EXPECT_NEAR(total_at(rows, "2027-12-01"), 25263.65, 0.005);
  EXPECT_NEAR(rows.at("2027-12-01")["checking_balance"].get<double>(), 12484.80, 0.005);
  EXPECT_NEAR(year_sum(answer, 2028, "Investments Net Income"), (25263.65 - 12484.80) * 0.058, 0.005);
  const double net_2028 = year_sum(answer, 2028, "Income") - year_sum(answer, 2028, "Expenses") +
                          year_sum(answer, 2028, "Investments Net Income");
  EXPECT_NEAR(total_at(rows, "2028-12-01"), total_at(rows, "2027-12-01") + net_2028, 1e-6);

  // Rebuilt, saved, and read back from the store by the next server: the
  // same rows, and the same day named.
  ASSERT_EQ(server->get(fmt::format("/api/forecast?profile_id={}&refresh=1", p)).status, 200);
  ASSERT_EQ(server->post("/api/forecast/save", {{"profile_id", p}}).status, 200);
  server->restart();
  ASSERT_TRUE(server->ok());
  const json stored = forecast(p);
  EXPECT_EQ(stored["balances_from"], answer["balances_from"]);
  EXPECT_EQ(balance_rows(stored), rows);
}

TEST_F(ForecastFirstYearTest, TheSameHouseholdAYearLongerStartsFromTheEndOfLastYearAsBefore) {
  // From 1 October 2025: 5,500 at the end of 2025, 23,500 on 10 December
  // 2026. The latest 365 days (11 December 2025 to 10 December 2026) stand
  // in for 2025: 12 pays, 12 rents and 12 grocery bills, a year whole.
  const std::int64_t p = profile_with("From October last year", household_from(2025, 10), 1000.0);
  EXPECT_NEAR(ledger_balance(p), 23500.0, 1e-6);
  const json answer = forecast(p);
  expect_this_year(answer, 48960.0, 30600.0);
  EXPECT_TRUE(answer["balances_from"].is_null());
  const auto rows = balance_rows(answer);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.begin()->first, "2026-01-01");
  EXPECT_NEAR(total_at(rows, "2026-12-01"), 5500.0 + 18360.0, 1e-6);  // 23,860.00
}

TEST_F(ForecastFirstYearTest, TwentyDaysCoverNoWholeMonthAndStandInByTheirDays) {
  // 21 November to 10 December 2026: groceries on 21 November and 10
  // December, pay on 1 December, rent on 3 December. 20 days: 4,000 x 365
  // / 20 = 73,000 and 3,000 x 365 / 20 = 54,750, grown 2 %.
  const std::int64_t p = profile_with("Twenty days",
                                      {{2026, 11, 21, "CORNER GROCER", -500.0},
                                       {2026, 12, 1, "ACME PAYROLL", 4000.0},
                                       {2026, 12, 3, "LANDLORD RENT", -2000.0},
                                       {2026, 12, 10, "CORNER GROCER", -500.0}},
                                      1000.0);
  const json answer = forecast(p);
  expect_this_year(answer, 74460.0, 55845.0);
  EXPECT_EQ(answer["scaled_years"], json::array({{{"year", 2025},
                                                  {"covered_days", 20},
                                                  {"days_in_year", 365},
                                                  {"stand_in_from", "2026-11-21"},
                                                  {"lines", seed_lines()}}}));
  EXPECT_EQ(answer["balances_from"], json({{"day", "2026-12-10"}, {"last_statement_day", true}}));
}

// The same October household four weeks on, the clock at noon on 15
// January 2027: its statements of 1 October to 10 December 2026 now lie
// inside last year, the base of this year's forecast, and none come after.
// They are shorter than a year, so they stand in by the months they cover
// whole, as for a year before them; and the balance of 10 December is the
// one known at the end of 2026, so the balances start there as every year's
// do, and 2027 adds its whole year to it once.
class ForecastFirstYearInJanuaryTest : public FirstYearSuite<clock_at_15_january_2027> {};

TEST_F(ForecastFirstYearInJanuaryTest, StatementsThatEndLastYearStandInByTheirWholeMonthsAndTheBalanceOfTheirLastDayStartsTheYear) {
  const std::int64_t p = profile_with("October, read in January", household_from(2026, 10), 1000.0);
  EXPECT_NEAR(ledger_balance(p), 5500.0, 1e-6);
  const json answer = forecast(p);

  // October and November 2026 whole: 8,000 of pay and 5,000 of spending, x
  // 12 / 2 = 48,000 and 30,000, grown 2 % into 2027. (Their 71 days, three
  // pays, scaled to 365 read 12,000 x 365 / 71 x 1.02 = 62,923.94 and
  // 7,500 x 365 / 71 x 1.02 = 39,327.46.)
  expect_this_year(answer, 48960.0, 30600.0, 2027);
  EXPECT_EQ(answer["scaled_years"],
            json::array({{{"year", 2026}, {"covered_days", 61}, {"days_in_year", 365}, {"covered_months", 2},
                          {"stand_in_from", "2026-10-01"}, {"lines", seed_lines()}}}));

  // 31 December 2026 holds the 5,500.00 of 10 December: the balances start
  // there, with no later day to name, and the first row is January 2027,
  // which adds its whole month of (48,960 - 30,600) / 12 = 1,530 once.
  EXPECT_TRUE(answer["balances_from"].is_null());
  const auto rows = balance_rows(answer);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.begin()->first, "2027-01-01");
  EXPECT_NEAR(total_at(rows, "2027-01-01"), 7030.0, 1e-6);
  // Checking holds at most 25 % of 48,960 = 12,240: in May the balance of
  // 5,500 + 5 x 1,530 = 13,150 leaves 910 invested.
  EXPECT_NEAR(rows.at("2027-05-01")["checking_balance"].get<double>(), 12240.0, 1e-6);
  EXPECT_NEAR(rows.at("2027-05-01")["investment_balance"].get<double>(), 910.0, 1e-6);
  // The end of 2027: 5,500 + 18,360 = 23,860.00, of it 11,620 invested,
  // which earns 5.8 % in 2028: 673.96. 2028 adds 49,939.20 - 31,212.00 and
  // those yields: 43,261.16.
  EXPECT_NEAR(total_at(rows, "2027-12-01"), 23860.0, 1e-6);
  EXPECT_NEAR(rows.at("2027-12-01")["investment_balance"].get<double>(), 11620.0, 1e-6);
  EXPECT_NEAR(year_sum(answer, 2027, "Investments Net Income"), 0.0, 1e-9);
  EXPECT_NEAR(year_sum(answer, 2028, "Investments Net Income"), 673.96, 0.005);
  EXPECT_NEAR(year_sum(answer, 2028, "Income", "Salary"), 49939.20, 0.005);
  EXPECT_NEAR(year_sum(answer, 2028, "Expenses", "Other"), 31212.0, 0.005);
  EXPECT_NEAR(total_at(rows, "2028-12-01"), 43261.16, 0.005);
}

}  // namespace
}  // namespace corvane::testing
