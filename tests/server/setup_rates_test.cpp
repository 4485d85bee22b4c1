// The guided setup's answers as the forecast then runs on them, on the real
// program with its clock on 16 December: the market-rate answers (inflation,
// stock and bond returns) and the stored rules of their old form, a new
// user's first statements standing in for last year, offsets before this
// year and a seed body that is not JSON.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <set>
#include <string>
#include <tuple>

#include "common/clock.h"
#include "forecast/forecast_engine.h"
#include "forecast/forecast_parameters.h"
#include "forecast_api_support.h"
#include "forecast_scratch.h"

namespace corvane::testing {
namespace {

std::map<std::string, std::string> clock_on_16_december() {
  return at_time_environment(fmt::format("{:04}-12-16 12:00:00", clock::current_year()));
}

class SetupRatesTest : public ForecastServerSuiteWith<clock_on_16_december> {
 protected:
  // A checking statement line ("MM/DD/YYYY").
  static std::string line(int year, int month, int day, const char* what, double amount, double balance) {
    return fmt::format("{},{:02}/{:02}/{},{},{:.2f},ACH,{:.2f},\n", amount > 0 ? "CREDIT" : "DEBIT", month, day, year,
                       what, amount, balance);
  }
  static void upload(std::int64_t id, const std::string& csv, const char* institution, const char* account_type) {
    httplib::MultipartFormDataItems items{{"file", csv, "statement.csv", "text/csv"},
                                          {"institution_name", institution, "", ""},
                                          {"account_type", account_type, "", ""}};
    auto up = server->post_form(fmt::format("/api/upload-transactions?profile_id={}", id), items);
    EXPECT_EQ(up.status, 200) << up.text.substr(0, 500);
  }
  // A new profile holding the checking statement `lines`, uploaded as a
  // person does, and an investment balance statement when one is given.
  static std::int64_t profile_with(const std::string& name, const std::string& lines,
                                   const std::string& investment_balances = "") {
    auto made = server->post("/api/profiles", {{"name", name}});
    EXPECT_EQ(made.status, 200) << made.text;
    const std::int64_t id = made.body["profile"]["id"].get<std::int64_t>();
    upload(id, "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n" + lines, "Chase",
           "checking_account");
    if (!investment_balances.empty())
      upload(id, "Date,Amount\n" + investment_balances, "Charles_Schwab", "investment_account_balance_statement");
    return id;
  }
  // Last year in full: payroll 3,000 on the 1st of each month and rent
  // 1,000 on the 28th (31 December the last), 100,000 invested at its end.
  static std::int64_t last_year_profile(const std::string& name) {
    const int base = clock::current_year() - 1;
    std::string lines;
    double balance = 5000.0;
    for (int m = 1; m <= 12; ++m) {
      lines += line(base, m, 1, "ACME PAYROLL", 3000.0, balance += 3000.0);
      lines += line(base, m, m == 12 ? 31 : 28, "LANDLORD RENT", -1000.0, balance -= 1000.0);
    }
    return profile_with(name, lines, fmt::format("12/31/{},100000.00\n", base));
  }
  // The forecast as the page reads it: with the inflation of the settings.
  static json forecast(std::int64_t profile, const std::string& extra = "") {
    auto settings = server->get(fmt::format("/api/forecast/ui-parameters?profile_id={}", profile));
    EXPECT_EQ(settings.status, 200) << settings.text;
    const double inflation = settings.body["parameters"]["inflation_pct"].get<double>();
    auto r = server->get(fmt::format("/api/forecast?profile_id={}&inflation_pct={}{}", profile, inflation, extra));
    EXPECT_EQ(r.status, 200) << r.text.substr(0, 500);
    return r.body;
  }
  static Years line_years(const json& answer, const std::string& type, const std::string& category,
                          const std::string& child = "") {
    Years out;
    for (const auto& r : answer["forecast_by_day"]["data"]) {
      if (r.value("type", "") != type || r.value("category", "") != category) continue;
      if (!child.empty() && r.value("child", "") != child) continue;
      out[std::stoi(r["day"].get<std::string>().substr(0, 4))] += r["amount"].is_number() ? r["amount"].get<double>() : 0;
    }
    return out;
  }
  static std::vector<std::string> override_lines(const json& answer) {
    std::set<std::string> out;
    for (const auto& r : answer["forecast_by_day"]["data"])
      if (r.value("child", "").rfind("setup_override_", 0) == 0) out.insert(r.value("child", ""));
    return {out.begin(), out.end()};
  }
  static json seed(const json& body) {
    auto r = server->post("/api/setup/seed", body);
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body;
  }
  static void wait_for_sample_seeding() {
    ASSERT_TRUE(server->process().wait_for_stdout("[scenario-background]", std::chrono::seconds(300)))
        << server->process().out();
  }

  // The figures of the market-rate answers 3, 6 and 3.5 on last_year_profile:
  // last year's 12,000 of rent grows 3 % a year (12,360 this year, 12,730.80
  // the next), and 60 % of the 100,000 earns 6 % in stocks (3,600) and 40 %
  // earns 3.5 % in bonds (1,400). Next year both earn on the balance this
  // year leaves, so their ratio is 0.6 x 6 : 0.4 x 3.5 = 3.6 : 1.4.
  void expect_market_rates(const json& answer, const std::string& step) const {
    const Years other = line_years(answer, "Expenses", "Other", "seed_expenses");
    EXPECT_NEAR(other.at(year), 12360.0, 1e-6) << step;
    EXPECT_NEAR(other.at(year + 1), 12730.8, 1e-6) << step;
    EXPECT_NEAR(other.at(year + 10) / other.at(year + 9), 1.03, 1e-12) << step;
    const Years stocks = line_years(answer, "Investments Net Income", "Stocks");
    const Years bonds = line_years(answer, "Investments Net Income", "Bonds");
    EXPECT_NEAR(stocks.at(year), 3600.0, 1e-6) << step;
    EXPECT_NEAR(bonds.at(year), 1400.0, 1e-6) << step;
    EXPECT_NEAR(stocks.at(year + 1) / bonds.at(year + 1), 3.6 / 1.4, 1e-9) << step;
    EXPECT_EQ(override_lines(answer), std::vector<std::string>{}) << step;
    EXPECT_EQ(answer["forecast_by_day"]["start_day"], fmt::format("{}-01-01", year)) << step;
  }

  const int year = clock::current_year();
};

TEST_F(SetupRatesTest, TheMarketRateAnswersSetTheForecastsInflationAndReturns) {
  const std::int64_t p = last_year_profile("Market rates");

  // Without answers: 2 % inflation (12,240 this year), 7 % and 4 % returns
  // (4,200 and 1,600).
  const json before = forecast(p);
  EXPECT_NEAR(line_years(before, "Expenses", "Other", "seed_expenses").at(year), 12240.0, 1e-6);
  EXPECT_NEAR(line_years(before, "Investments Net Income", "Stocks").at(year), 4200.0, 1e-6);
  EXPECT_NEAR(line_years(before, "Investments Net Income", "Bonds").at(year), 1600.0, 1e-6);

  seed({{"profile_id", p},
        {"answers", {{"override_inflation_pct", 3}, {"override_stocks_pct", 6}, {"override_bonds_pct", "3.5"}}}});
  // The inflation answer is the forecast's inflation setting, as the page shows it.
  auto settings = server->get(fmt::format("/api/forecast/ui-parameters?profile_id={}", p));
  EXPECT_EQ(settings.body["parameters"]["inflation_pct"], 3.0);
  expect_market_rates(forecast(p), "as the page reads it");
  auto bare = server->get(fmt::format("/api/forecast?profile_id={}&refresh=1", p));
  expect_market_rates(bare.body, "without an inflation in the request");

  // The rates the Custom growth series reports are those the forecast ran on.
  auto series = server->get(fmt::format(
      "/api/forecast/preset-growth-rates-series?profile_id={}&preset_scenario=Custom&start_year={}&end_year={}", p,
      year, year + 1));
  ASSERT_EQ(series.status, 200) << series.text;
  ASSERT_EQ(series.body["series"].size(), 2u) << series.text;
  for (const auto& y : series.body["series"]) {
    EXPECT_EQ(y["stocks_pct"], 6.0) << series.text;
    EXPECT_EQ(y["bonds_pct"], 3.5) << series.text;
    EXPECT_EQ(y["inflation_pct"], 3.0) << series.text;
  }

  // A later inflation setting of the person's own wins over the answer, in
  // the page's plain read too: the forecast stored under the setup's 3 %
  // stands for that setting only.
  auto saved = server->post("/api/forecast/ui-parameters", {{"profile_id", p}, {"inflation_pct", 2.5}});
  ASSERT_EQ(saved.status, 200) << saved.text;
  for (const char* read : {"", "&refresh=1"}) {
    const Years other = line_years(forecast(p, read), "Expenses", "Other", "seed_expenses");
    EXPECT_NEAR(other.at(year), 12300.0, 1e-6) << read;  // 12,000 x 1.025
  }
}

// Setup run again (reset, then a seed without the market-rate answers): the
// earlier setup's rates no longer hold. The forecast runs at the default 2 %
// inflation and 7 % and 4 % returns again (12,240, 4,200 and 1,600 this
// year), the rule preview lists no market-rate rule, and none stays in the
// rule file. An inflation the person chose on the Forecast page since the
// first setup is theirs and stays.
TEST_F(SetupRatesTest, ASecondSetupWithoutTheMarketRateAnswersRunsAtTheDefaultRates) {
  const std::int64_t p = last_year_profile("Setup twice");
  const json rates = {{"override_inflation_pct", 3}, {"override_stocks_pct", 6}, {"override_bonds_pct", "3.5"}};
  auto preview = server->post("/api/setup/preview-rules", {{"answers", rates}});
  ASSERT_EQ(preview.status, 200) << preview.text;
  std::vector<std::pair<std::string, double>> listed;
  for (const auto& r : preview.body["override_rules"]) listed.emplace_back(r["id"], r["growth_rate"].get<double>());
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, double>>{
                        {"setup_override_inflation", 3.0}, {"setup_override_stocks", 6.0}, {"setup_override_bonds", 3.5}}));
  seed({{"profile_id", p}, {"answers", rates}});
  expect_market_rates(forecast(p), "first setup");

  auto reset = server->post("/api/setup/reset", {{"profile_id", p}});
  ASSERT_EQ(reset.status, 200) << reset.text;
  const json again = {{"country", "Canada"}, {"override_inflation_pct", ""}};
  preview = server->post("/api/setup/preview-rules", {{"answers", again}});
  ASSERT_EQ(preview.status, 200) << preview.text;
  EXPECT_EQ(preview.body["override_rules"], json::array()) << preview.text;
  seed({{"profile_id", p}, {"answers", again}});

  auto settings = server->get(fmt::format("/api/forecast/ui-parameters?profile_id={}", p));
  EXPECT_EQ(settings.body["parameters"]["inflation_pct"], 2.0) << settings.text;
  for (const char* read : {"", "&refresh=1"}) {
    const json answer = forecast(p, read);
    EXPECT_NEAR(line_years(answer, "Expenses", "Other", "seed_expenses").at(year), 12240.0, 1e-6) << read;
    EXPECT_NEAR(line_years(answer, "Investments Net Income", "Stocks").at(year), 4200.0, 1e-6) << read;
    EXPECT_NEAR(line_years(answer, "Investments Net Income", "Bonds").at(year), 1600.0, 1e-6) << read;
  }
  const auto [seed_path, live_path] = forecast::configure_forecast_paths(server->db());
  const auto live = forecast::load_live_parameters(forecast::ProfileRef(p), live_path);
  for (const auto& r : live["live_parameters"]) EXPECT_FALSE(forecast::market_rate_rule(r).has_value()) << r.dump();

  // The person's own inflation, chosen after a setup's answer, outlasts a
  // setup run again without the answer: 12,000 x 1.025 = 12,300.
  seed({{"profile_id", p}, {"answers", rates}});
  ASSERT_EQ(server->post("/api/forecast/ui-parameters", {{"profile_id", p}, {"inflation_pct", 2.5}}).status, 200);
  seed({{"profile_id", p}, {"answers", json::object()}});
  settings = server->get(fmt::format("/api/forecast/ui-parameters?profile_id={}", p));
  EXPECT_EQ(settings.body["parameters"]["inflation_pct"], 2.5) << settings.text;
  EXPECT_NEAR(line_years(forecast(p, "&refresh=1"), "Expenses", "Other", "seed_expenses").at(year), 12300.0, 1e-6);
}

TEST_F(SetupRatesTest, StoredMarketRateRulesOfTheOldFormTakeEffect) {
  wait_for_sample_seeding();
  const std::int64_t p = last_year_profile("Old form");
  // The three rules as a setup of last year stored them (from last year to
  // the end), and no inflation setting of the profile's own.
  const auto [seed_path, live_path] = forecast::configure_forecast_paths(server->db());
  const forecast::ProfileRef profile(p, "Old form");
  forecast::Json data = forecast::load_parameters(profile, seed_path, live_path);
  for (const auto& [metric, category, base, rate] :
       {std::tuple{"Expenses", "Other", "inflation", 3.0}, std::tuple{"Investments Net Income", "Stocks", "stocks", 6.0},
        std::tuple{"Investments Net Income", "Bonds", "bonds", 3.5}}) {
    std::string source_metric = metric == std::string("Expenses") ? "expenses" : "investments_net_income";
    data = forecast::upsert_live_parameter(
        std::move(data),
        forecast::Json{{"id", fmt::format("setup_override_{}", base)},
                       {"mode", "absolute_growth"},
                       {"target",
                        {{"metric", metric}, {"category", category}, {"child", ""}, {"period_type", "year"},
                         {"from", std::to_string(year - 1)}, {"to", "@end_year"}, {"ignore", false}}},
                       {"source",
                        {{"table", "forecast"}, {"metric", source_metric}, {"category", category}, {"child", ""},
                         {"agg", "sum"}, {"period_type", "year"}, {"from", "-1"}, {"to", "-1"}}},
                       {"op_mode", "growth_rate"},
                       {"op_value", rate},
                       {"ignore", false}});
  }
  forecast::store_live_parameters(data, profile, live_path);

  auto settings = server->get(fmt::format("/api/forecast/ui-parameters?profile_id={}", p));
  EXPECT_EQ(settings.body["parameters"]["inflation_pct"], 3.0) << settings.text;
  expect_market_rates(forecast(p, "&refresh=1"), "old form, as the page reads it");
  auto bare = server->get(fmt::format("/api/forecast?profile_id={}&refresh=1", p));
  expect_market_rates(bare.body, "old form, without an inflation in the request");
}

// A month's pay counted as often as it comes: by their 106 days the
// statements below read 8 pays, 23,200 x 365 / 106 = 79,886.79 a year.
TEST_F(SetupRatesTest, FirstStatementsOfThisYearStandInForLastYearByTheirWholeMonthsAndTheAnswerSaysSo) {
  // Payroll 2,900 on the 1st and 15th from 1 September to 15 December (106
  // days): September, October and November are whole, 6 payments of 2,900,
  // 17,400, scaled by 12 / 3 to 69,600 a year.
  std::string lines;
  double balance = 1000.0;
  for (int m = 9; m <= 12; ++m)
    for (int d : {1, 15}) lines += line(year, m, d, "ACME PAYROLL", 2900.0, balance += 2900.0);
  const std::int64_t p = profile_with("First statements", lines);

  // Last year is not in them: the three months stand in, and this year's
  // salary is 69,600 grown by the 2 % inflation.
  const int base = year - 1;
  const int days = forecast::ForecastEngine::_days_in_year(base);
  const json answer = forecast(p, "&refresh=1");
  const Years salary = line_years(answer, "Income", "Salary", "seed_income");
  EXPECT_NEAR(salary.at(year), 69600.0 * 1.02, 1e-6);
  EXPECT_NEAR(salary.at(year + 1), 69600.0 * 1.02 * 1.02, 1e-6);
  const json scaled = answer["forecast_by_day"]["scaled_years"];
  ASSERT_EQ(scaled.size(), 1u) << scaled.dump();
  EXPECT_EQ(scaled[0]["year"], base);
  EXPECT_EQ(scaled[0]["covered_days"], 91);
  EXPECT_EQ(scaled[0]["covered_months"], 3);
  EXPECT_EQ(scaled[0]["days_in_year"], days);
  EXPECT_EQ(scaled[0]["stand_in_from"], fmt::format("{}-09-01", year));
  EXPECT_FALSE(scaled[0].contains("stand_in_to"));
  // Both lines that read last year say so (the spending one reads no spending).
  EXPECT_EQ(scaled[0]["lines"], json::parse(R"([{"type":"Expenses","category":"Other","child":"seed_expenses"},
                                                {"type":"Income","category":"Salary","child":"seed_income"}])"));
}

TEST_F(SetupRatesTest, OffsetsBeforeThisYearReadAsThisYear) {
  // A purchase five years ago, a first child five years ago and a spacing
  // that goes back: every line starts this year, never before it.
  const json answers = {{"future_housing_plan", "own"},
                        {"future_housing_purchase_offset_years", -5},
                        {"future_dependents_min", 2},
                        {"future_dependents_max", 2},
                        {"future_first_child_offset_years", -5},
                        {"future_child_spacing_years", -3}};
  const json dims = json::array({"future_housing", "future_children"});
  auto preview = server->post("/api/setup/preview-rules", {{"answers", answers}, {"dimensions", dims}});
  ASSERT_EQ(preview.status, 200) << preview.text;
  std::map<std::string, std::pair<std::string, std::string>> spans;
  for (const auto& r : preview.body["rules"]) spans[r["child"]] = {r["from"], r["to"]};
  // First-year rules and growth rules alike; a child's costs run 19 years.
  const std::string y = std::to_string(year);
  for (const auto& r : preview.body["rules"])
    EXPECT_GE(r["from"].get<std::string>(), y) << r.dump();
  EXPECT_EQ(spans.size(), 3u);

  const std::int64_t p = profile_with("Past purchase", line(year, 12, 1, "ACME PAYROLL", 2000.0, 3000.0));
  seed({{"profile_id", p}, {"answers", answers}, {"dimensions", dims}});
  const json answer = forecast(p, "&refresh=1");
  EXPECT_EQ(answer["forecast_by_day"]["start_day"], fmt::format("{}-01-01", year));
  // The mortgage (2,500 a month) from this year; both children born this year.
  const Years mortgage = line_years(answer, "Expenses", "Housing", "Mortgage");
  EXPECT_EQ(mortgage.begin()->first, year);
  EXPECT_NEAR(mortgage.at(year), 30000.0, 1e-6);
  for (const char* child : {"Child 1", "Child 2"}) {
    const Years care = line_years(answer, "Expenses", "Childcare", child);
    EXPECT_NEAR(care.at(year), 17000.0, 1e-6) << child;
    EXPECT_EQ(care.count(year + 19), 0u) << child;
  }
}

TEST_F(SetupRatesTest, ASeedBodyThatIsNotJsonIsRefusedAndStoresNothing) {
  const std::int64_t p = profile_with("Kept answers", line(year, 12, 1, "ACME PAYROLL", 2000.0, 3000.0));
  seed({{"profile_id", p},
        {"answers", {{"country", "Canada"}, {"future_housing_plan", "either"}}},
        {"dimensions", {"future_housing"}}});
  const std::string stored = fmt::format(
      "SELECT (SELECT country FROM user_preferences WHERE profile_id = {0}) || '/' || "
      "(SELECT COUNT(*) FROM scenario_dimension_options o JOIN scenario_dimensions d ON o.dimension_id = d.id "
      "WHERE d.profile_id = {0})",
      p);
  auto state = [&] { return server->query(stored).row(0)[0].as_text(); };
  ASSERT_EQ(state(), "Canada/2");

  struct Case {
    const char* body;
    const char* content_type;
    const char* says;
  };
  const std::string cut = fmt::format(R"({{"profile_id": {}, "answers": {{"country": "Fr)", p);
  for (const Case& c : {Case{cut.c_str(), "application/json", "could not be read as JSON"},
                        Case{"profile_id=1&answers=", "application/json", "could not be read as JSON"},
                        Case{cut.c_str(), "text/plain", "must be sent as JSON"}}) {
    auto r = server->post_raw("/api/setup/seed", c.body, c.content_type);
    EXPECT_EQ(r.status, 400) << c.body << ": " << r.text;
    EXPECT_EQ(r.body["success"], false) << r.text;
    EXPECT_NE(r.body.value("message", "").find(c.says), std::string::npos) << r.text;
    EXPECT_EQ(state(), "Canada/2") << c.body;
  }
  // A readable body with no answers is a seed without answers, as before.
  seed({{"profile_id", p}});
  EXPECT_EQ(server->count(fmt::format("SELECT COUNT(*) FROM user_preferences WHERE profile_id = {} AND country IS NULL "
                                      "AND setup_complete = 1",
                                      p)),
            1);
}

}  // namespace
}  // namespace corvane::testing
