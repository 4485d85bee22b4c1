// The years of a forecast on the real program, read as a person reads them:
// a base year the statements cover only in part (read from the latest 365
// days of statements when they run past it, from the whole months of a
// shorter history, also one that ends in it, else scaled to a whole year,
// and said so), edits that start before this year (refused) and the delete
// of a rule that did (the forecast before it, span included), a growth edit
// that reads the final amount of its base year whatever order the edits
// were made in, and the year, number and length checks of the edit routes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <tuple>

#include "common/clock.h"
#include "forecast/forecast_parameters.h"
#include "ledger/ledger_dates.h"
#include "forecast_api_support.h"
#include "forecast_scratch.h"

namespace corvane::testing {
namespace {

// One month row as a person sees it: day, type, category, child, amount.
using MonthRow = std::tuple<std::string, std::string, std::string, std::string, double>;

class ForecastYearsTest : public ForecastServerSuiteWith<clock_at_noon_today> {
 protected:
  // A checking statement line ("MM/DD/YYYY").
  static std::string line(int year, int month, int day, const char* what, double amount, double balance) {
    return fmt::format("{},{:02}/{:02}/{},{},{:.2f},ACH,{:.2f},\n", amount > 0 ? "CREDIT" : "DEBIT", month, day, year,
                       what, amount, balance);
  }
  // A new profile holding the checking statement `lines`, uploaded as a person does.
  static std::int64_t profile_with(const std::string& name, const std::string& lines) {
    const std::int64_t id = server->create_profile(name);
    server->upload(id, "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n" + lines, "Chase");
    return id;
  }
  static json forecast(std::int64_t profile, const std::string& query = "") {
    auto r = server->get(fmt::format("/api/forecast?profile_id={}&{}", profile, query));
    EXPECT_EQ(r.status, 200) << r.text.substr(0, 500);
    return r.body;
  }
  // The yearly amounts of one line in the month rows of a forecast read.
  static Years line_years(const json& answer, const std::string& type, const std::string& category,
                          const std::string& child) {
    Years out;
    for (const auto& r : answer["forecast_by_day"]["data"]) {
      if (r.value("type", "") != type || r.value("category", "") != category || r.value("child", "") != child) continue;
      out[std::stoi(r["day"].get<std::string>().substr(0, 4))] += r["amount"].is_number() ? r["amount"].get<double>() : 0;
    }
    return out;
  }
  static std::vector<MonthRow> month_rows(const json& answer) {
    std::vector<MonthRow> out;
    for (const auto& r : answer["forecast_by_day"]["data"])
      out.emplace_back(r.value("day", ""), r.value("type", ""), r.value("category", ""), r.value("child", ""),
                       r["amount"].is_number() ? r["amount"].get<double>() : 0.0);
    return out;
  }
  static void expect_same_rows(const json& got, const json& want, const std::string& step) {
    EXPECT_EQ(got["forecast_by_day"]["start_day"], want["forecast_by_day"]["start_day"]) << step;
    EXPECT_EQ(got["forecast_by_day"]["end_day"], want["forecast_by_day"]["end_day"]) << step;
    const auto a = month_rows(got), b = month_rows(want);
    ASSERT_EQ(a.size(), b.size()) << step;
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(std::get<0>(a[i]), std::get<0>(b[i])) << step << ", row " << i;
      EXPECT_EQ(std::get<2>(a[i]) + "/" + std::get<3>(a[i]), std::get<2>(b[i]) + "/" + std::get<3>(b[i])) << step;
      EXPECT_NEAR(std::get<4>(a[i]), std::get<4>(b[i]), 1e-9 * std::max(1.0, std::fabs(std::get<4>(b[i])))) << step;
    }
  }
  static json salary_edit(std::int64_t profile, const std::string& from, const std::string& to, const json& value) {
    return {{"profile_id", profile},
            {"mode", "absolute_value"},
            {"value", value},
            {"target",
             {{"metric", "Income"}, {"category", "Salary"}, {"child", "seed_income"}, {"period_type", "year"},
              {"from", from}, {"to", to}}}};
  }
  // The newest edit among the profile's live rules.
  static std::string newest_edit(std::int64_t profile) {
    json live = server->get(fmt::format("/api/forecast/parameters?profile_id={}", profile)).body["live_parameters"];
    std::string id;
    for (const auto& r : live)
      if (r["id"].get<std::string>().rfind("param_", 0) == 0 && !r.value("ignore", false)) id = r["id"];
    return id;
  }
  // The server's Sample seeding writes the live rule file in the background:
  // a test that compares or writes the file waits for it.
  static void wait_for_sample_seeding() {
    ASSERT_TRUE(server->process().wait_for_stdout("[scenario-background]", std::chrono::seconds(300)))
        << server->process().out();
  }

  const int year = clock::current_year();
};

TEST_F(ForecastYearsTest, ABaseYearCoveredInPartIsReadFromTheLatestDaysOrAShorterHistorysWholeMonthsAlsoWhereItEndsInTheYearOrScaledAfterAYearOfStatementsAndTheAnswerSaysSo) {
  using namespace std::chrono;
  const int base = year - 1;
  const int days = forecast::ForecastEngine::_days_in_year(base);
  auto ymd = [](sys_days d) { return ledger::day_text(d); };
  auto last_day_of = [](int y, int m) { return static_cast<int>(static_cast<unsigned>((std::chrono::year{y} / m / last).day())); };

  struct Household {
    std::string name;
    std::string lines;
    double income = 0.0, expenses = 0.0;  // the base year's, as the forecast reads it
    json scaled;                          // the answer's note
  };
  std::vector<Household> households;
  {
    // Statements from 2 October of last year to 30 November of this year:
    // salary 4,000 on the 2nd, rent 1,500 on the 3rd, groceries 400 on the
    // last day of each month, and holiday shopping of 1,200 on 25 November
    // and 20 December. The base year holds only 91 days of them, the holiday
    // season among them; the latest 365 days, 1 December to 30 November (2
    // December in a leap year), stand in for it whole: 12 salaries = 48,000,
    // 12 rents + 12 grocery bills + the December shopping = 18,000 + 4,800
    // + 1,200 = 24,000. (The 91 days scaled would read 12,000 x 365 / 91 =
    // 48,131.87 and 8,100 x 365 / 91 = 32,489.01.)
    std::string lines;
    double balance = 12850.0;
    for (int k = 0; k < 14; ++k) {
      const int y = k < 3 ? base : year, m = k < 3 ? 10 + k : k - 2;
      lines += line(y, m, 2, "ACME PAYROLL", 4000.0, balance += 4000.0);
      lines += line(y, m, 3, "LANDLORD RENT", -1500.0, balance -= 1500.0);
      if (y == base && m >= 11) lines += line(y, m, m == 11 ? 25 : 20, "HOLIDAY SHOP", -1200.0, balance -= 1200.0);
      lines += line(y, m, last_day_of(y, m), "CORNER GROCER", -400.0, balance -= 400.0);
    }
    const sys_days to = sys_days(std::chrono::year{year} / November / 30);
    households.push_back(
        {"October to November", lines, 48000.0, 24000.0,
         json::parse(fmt::format(R"([{{"year": {}, "covered_days": 365, "days_in_year": {}, "stand_in_from": "{}",
             "stand_in_to": "{}", "lines": [{{"type": "Expenses", "category": "Other", "child": "seed_expenses"}},
             {{"type": "Income", "category": "Salary", "child": "seed_income"}}]}}])",
                                 base, days, ymd(to - std::chrono::days(364)), ymd(to)))});
  }
  {
    // Statements from 1 October of last year (salary 5,700, rent 2,000 and
    // groceries 500 a month) to 1 January of this year: a history shorter
    // than a year, which stands in by the months it covers whole, October
    // to December, scaled by 12 / 3: 3 salaries = 17,100 -> 68,400 a year;
    // expenses 3 x 2,500 = 7,500 -> 30,000. (Its 93 days, with the salary
    // of 1 January a fourth, read 22,800 x 365 / 93 = 89,483.87.)
    std::string lines;
    double balance = 10000.0;
    for (int m = 10; m <= 12; ++m) {
      lines += line(base, m, 1, "ACME PAYROLL", 5700.0, balance += 5700.0);
      lines += line(base, m, 3, "LANDLORD RENT", -2000.0, balance -= 2000.0);
      lines += line(base, m, 15, "CORNER GROCER", -500.0, balance -= 500.0);
    }
    lines += line(year, 1, 1, "ACME PAYROLL", 5700.0, balance += 5700.0);
    households.push_back(
        {"October to January", lines, 68400.0, 30000.0,
         json::parse(fmt::format(R"([{{"year": {0}, "covered_days": 92, "days_in_year": {1}, "covered_months": 3,
             "stand_in_from": "{0}-10-01", "stand_in_to": "{0}-12-31", "lines": [
             {{"type": "Expenses", "category": "Other", "child": "seed_expenses"}},
             {{"type": "Income", "category": "Salary", "child": "seed_income"}}]}}])",
                                 base, days))});
  }
  {
    // Statements of last year from 2 January to 30 June, none after: a
    // history shorter than a year that ends in its base year stands in by
    // the months it covers whole as well, February to June, scaled by 12 /
    // 5: the salaries of 2 February to 2 June, 5 x 4,000 = 20,000 -> 48,000
    // a year, and the rents of 3 February to 3 May and 30 June, 5 x 1,500 =
    // 7,500 -> 18,000. (Its 180 days, 181 in a leap year, with the salary
    // and rent of January a sixth, read 24,000 x 365 / 180 = 48,666.67 and
    // 9,000 x 365 / 180 = 18,250.)
    std::string lines;
    double balance = 5000.0;
    for (int m = 1; m <= 6; ++m) {
      lines += line(base, m, 2, "ACME PAYROLL", 4000.0, balance += 4000.0);
      lines += line(base, m, m == 6 ? 30 : 3, "LANDLORD RENT", -1500.0, balance -= 1500.0);
    }
    const int month_days = static_cast<int>(
        (sys_days(std::chrono::year{base} / June / 30) - sys_days(std::chrono::year{base} / February / 1)).count() + 1);
    households.push_back(
        {"January to June", lines, 48000.0, 18000.0,
         json::parse(fmt::format(R"([{{"year": {0}, "covered_days": {1}, "days_in_year": {2}, "covered_months": 5,
             "stand_in_from": "{0}-02-01", "lines": [
             {{"type": "Expenses", "category": "Other", "child": "seed_expenses"}},
             {{"type": "Income", "category": "Salary", "child": "seed_income"}}]}}])",
                                 base, month_days, days))});
  }
  {
    // The same from 2 June of the year before, a history of more than a
    // year that ends on 30 June of its base year: the base year's days
    // covered are scaled as before. 1 January to 30 June, 181 days (182 in
    // a leap year); 6 salaries of 4,000 = 24,000 -> 24,000 x 365 / 181 =
    // 48,397.79; 6 rents of 1,500 = 9,000 -> 18,149.17.
    std::string lines;
    double balance = 5000.0;
    for (int k = 0; k < 13; ++k) {
      const int y = k < 7 ? base - 1 : base, m = k < 7 ? 6 + k : k - 6;
      lines += line(y, m, 2, "ACME PAYROLL", 4000.0, balance += 4000.0);
      lines += line(y, m, y == base && m == 6 ? 30 : 3, "LANDLORD RENT", -1500.0, balance -= 1500.0);
    }
    const int covered = static_cast<int>(
        (sys_days(std::chrono::year{base} / June / 30) - sys_days(std::chrono::year{base} / January / 1)).count() + 1);
    households.push_back(
        {"June to June", lines, 24000.0 * days / covered, 9000.0 * days / covered,
         json::parse(fmt::format(R"([{{"year": {}, "covered_days": {}, "days_in_year": {}, "lines": [
             {{"type": "Expenses", "category": "Other", "child": "seed_expenses"}},
             {{"type": "Income", "category": "Salary", "child": "seed_income"}}]}}])",
                                 base, covered, days))});
  }

  for (const auto& h : households) {
    SCOPED_TRACE(h.name);
    const std::int64_t p = profile_with(h.name, h.lines);
    // Each year of the forecast grows the base by the 2 % inflation.
    auto expect_base = [&](const json& answer, const std::string& step) {
      const Years salary = line_years(answer, "Income", "Salary", "seed_income");
      const Years spending = line_years(answer, "Expenses", "Other", "seed_expenses");
      for (int k : {0, 1, 10}) {
        EXPECT_NEAR(salary.at(year + k), h.income * std::pow(1.02, k + 1), 1e-6) << step << ", year " << year + k;
        EXPECT_NEAR(spending.at(year + k), h.expenses * std::pow(1.02, k + 1), 1e-6) << step << ", year " << year + k;
      }
      EXPECT_EQ(answer["forecast_by_day"]["scaled_years"], h.scaled) << step;
    };
    expect_base(forecast(p), "after the upload");
    expect_base(forecast(p, "refresh=1"), "rebuilt");
    // Saved and read back in another context: the stored forecast and its note.
    ASSERT_EQ(server->post("/api/forecast/save", {{"profile_id", p}}).status, 200);
    expect_base(forecast(p, "inflation_pct=2.0"), "stored");
  }
  if (days == 365) {
    // This year's salary of the October-to-November household: 48,000 x 1.02.
    EXPECT_NEAR(line_years(forecast(server->count("SELECT id FROM profiles WHERE name = 'October to November'")),
                           "Income", "Salary", "seed_income").at(year),
                48960.0, 1e-6);
  }

  // A history that covers its base year whole reads as before: last year's
  // statements of the first profile run from 1 January to 15 December,
  // those of the Sample from before last year to this December.
  const std::int64_t sample = server->count("SELECT id FROM profiles WHERE name = 'Sample' COLLATE NOCASE");
  const json shown = forecast(sample);
  EXPECT_EQ(shown["forecast_by_day"]["scaled_years"], json::array());
  const Table actual = server->query(fmt::format(
      "SELECT ABS(SUM(amount)) FROM all_transactions WHERE profile_id = {} AND income_or_expense = 'income' "
      "AND substr(date, 1, 4) = '{}' AND COALESCE(is_transfer, 0) = 0 AND COALESCE(stock_sale_marker, 0) = 0 "
      "AND split_transaction IS NULL AND amortize_flag IS NULL",
      sample, base));
  const double sample_income = actual.row(0)[0].number().value_or(0.0);
  ASSERT_GT(sample_income, 10000.0);
  EXPECT_NEAR(line_years(shown, "Income", "Salary", "seed_income").at(year), sample_income * 1.02, 1e-6);
}

TEST_F(ForecastYearsTest, EditsBeforeThisYearAreRefusedAndADeleteGivesBackTheForecastBeforeARule) {
  wait_for_sample_seeding();
  const std::string rules_before = server->settled_live_rules();
  const json before = forecast(1, "refresh=1");
  ASSERT_EQ(before["forecast_by_day"]["start_day"], fmt::format("{}-01-01", year));

  // A new edit that starts before this year: the years before come from the statements.
  for (const std::string& from : {std::to_string(year - 2), std::string("1999"), std::string("@current_year-1")}) {
    for (const char* route : {"/api/forecast/override", "/api/forecast/preview"}) {
      SCOPED_TRACE(from + " " + route);
      auto r = server->post(route, salary_edit(1, from, "@end_year", 200));
      EXPECT_EQ(r.status, 400) << r.text.substr(0, 300);
      EXPECT_EQ(r.body["field"], "target.from");
      EXPECT_NE(r.body.value("error", "").find("come from your statements"), std::string::npos) << r.text;
    }
  }
  EXPECT_EQ(read_text(server->live_rules()), rules_before);

  // A rule of that shape stored before reads as it did: the forecast starts
  // in its first year.
  const auto [seed, live] = forecast::configure_forecast_paths(server->db());
  forecast::upsert_live_parameter_from_payload(salary_edit(1, std::to_string(year - 2), "@end_year", 200),
                                               forecast::ProfileRef(1), seed, live);
  const json widened = forecast(1, "refresh=1");
  EXPECT_EQ(widened["forecast_by_day"]["start_day"], fmt::format("{}-01-01", year - 2));
  EXPECT_NEAR(line_years(widened, "Income", "Salary", "seed_income").at(year - 2), 200.0, 1e-9);

  // Its delete gives back the forecast before it, its first year included.
  ASSERT_EQ(server->del("/api/forecast/parameters/" + newest_edit(1), {{"profile_id", 1}}).status, 200);
  expect_same_rows(forecast(1, "refresh=1"), before, "the stored rule deleted");

  // So does the delete of an edit that runs past the horizon.
  ASSERT_EQ(server->post("/api/forecast/override", salary_edit(1, std::to_string(year + 3), "@end_year+2", 500)).status,
            200);
  const Years past = line_years(forecast(1), "Income", "Salary", "seed_income");
  EXPECT_EQ(past.rbegin()->first, year + 52);
  EXPECT_NEAR(past.at(year + 52), 500.0, 1e-9);
  ASSERT_EQ(server->del("/api/forecast/parameters/" + newest_edit(1), {{"profile_id", 1}}).status, 200);
  expect_same_rows(forecast(1, "refresh=1"), before, "the edit past the horizon deleted");
}

TEST_F(ForecastYearsTest, AGrowthEditReadsItsBaseYearAsTheLaterEditLeavesIt) {
  // Last year's salary: 12 x 4,000 = 48,000, the year covered whole (the
  // statements run on into January).
  const int base = year - 1;
  std::string lines;
  double balance = 5000.0;
  for (int m = 1; m <= 12; ++m) lines += line(base, m, 1, "ACME PAYROLL", 4000.0, balance += 4000.0);
  lines += line(year, 1, 1, "ACME PAYROLL", 4000.0, balance += 4000.0);
  const std::int64_t p = profile_with("Growth then base", lines);

  const int y4 = year + 4;  // 2030 when this year is 2026
  json growth = {{"profile_id", p},
                 {"mode", "absolute_growth"},
                 {"op_mode", "growth_rate"},
                 {"op_value", 3},
                 {"target",
                  {{"metric", "Income"}, {"category", "Salary"}, {"child", "seed_income"}, {"period_type", "year"},
                   {"from", std::to_string(y4 + 1)}, {"to", std::to_string(y4 + 3)}}},
                 {"source",
                  {{"table", "forecast"}, {"metric", "income"}, {"category", "Salary"}, {"child", "seed_income"},
                   {"agg", "sum"}, {"period_type", "year"}, {"from", "-1"}, {"to", "-1"}}}};
  const json base_year = salary_edit(p, std::to_string(y4), std::to_string(y4), 100000);
  auto salary = [&] { return line_years(forecast(p), "Income", "Salary", "seed_income"); };
  auto seed = [&](int y) { return 48000.0 * std::pow(1.02, y - base); };

  // Grown 3 % a year (5 % with inflation) from the year before: 48,000 x
  // 1.02^5 = 52,995.87 in the fifth year, then 55,645.67, 58,427.96, 61,349.35.
  ASSERT_EQ(server->post("/api/forecast/override", growth).status, 200);
  Years shown = salary();
  EXPECT_NEAR(shown.at(y4 + 1), 55645.67, 0.005);
  EXPECT_NEAR(shown.at(y4 + 3), 61349.35, 0.005);

  // The base year set afterwards to 100,000: the growth reads it as it now
  // stands, 105,000, 110,250 and 115,762.50; the other years keep the seed.
  ASSERT_EQ(server->post("/api/forecast/override", base_year).status, 200);
  const Years after = salary();
  const Years want = [&] {
    Years w;
    for (const auto& [y, v] : after) w[y] = seed(y);
    w[y4] = 100000.0;
    w[y4 + 1] = 105000.0;
    w[y4 + 2] = 110250.0;
    w[y4 + 3] = 115762.5;
    return w;
  }();
  ASSERT_EQ(after.size(), want.size());
  for (const auto& [y, v] : want) EXPECT_NEAR(after.at(y), v, 1e-6) << y;
  const json rebuilt = forecast(p, "refresh=1");

  // Made in the other order, the two edits give the same forecast.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(server->del("/api/forecast/parameters/" + newest_edit(p), {{"profile_id", p}}).status, 200);
  ASSERT_EQ(server->post("/api/forecast/override", base_year).status, 200);
  ASSERT_EQ(server->post("/api/forecast/override", growth).status, 200);
  expect_same_rows(forecast(p, "refresh=1"), rebuilt, "the other order");
}

TEST_F(ForecastYearsTest, YearsAndNumbersThatWouldBeReadAsSomethingElseAreRefusedQuotingWhatWasSent) {
  wait_for_sample_seeding();
  const std::string rules_before = server->settled_live_rules();
  const std::string y = std::to_string(year + 4);
  struct Case {
    const char* field;
    json sent;
  } cases[] = {
      {"from", "20300"}, {"from", "2030abc"}, {"from", "2030-06-15"}, {"from", "2046.5"}, {"from", 2046.5},
      {"from", "99999"}, {"to", "20300"},     {"to", "2030abc"},      {"to", "2030-06-15"}, {"to", "2046.5"},
  };
  for (const auto& c : cases) {
    json body = salary_edit(1, y, y, 1000);
    body["target"][c.field] = c.sent;
    const std::string quoted = c.sent.is_string() ? c.sent.get<std::string>() : c.sent.dump();
    for (const char* route : {"/api/forecast/override", "/api/forecast/preview"}) {
      SCOPED_TRACE(std::string(c.field) + " " + quoted + " " + route);
      auto r = server->post(route, body);
      EXPECT_EQ(r.status, 400) << r.text.substr(0, 300);
      EXPECT_EQ(r.body["field"], std::string("target.") + c.field);
      EXPECT_NE(r.body.value("error", "").find("\u201c" + quoted + "\u201d"), std::string::npos) << r.text;
    }
  }

  // A number too large to read names the field it was in; a body cut short
  // says it could not be read.
  const std::string text = salary_edit(1, y, y, 1).dump();
  const std::string huge = text.substr(0, text.find("\"value\":") + 8) + "1e400" + text.substr(text.find("\"value\":") + 9);
  ASSERT_NE(huge.find("1e400"), std::string::npos);
  for (const char* route : {"/api/forecast/override", "/api/forecast/preview"}) {
    SCOPED_TRACE(route);
    auto r = server->post_raw(route, huge, "application/json");
    EXPECT_EQ(r.status, 400) << r.text;
    EXPECT_EQ(r.body["field"], "value");
    EXPECT_NE(r.body.value("error", "").find("1e400"), std::string::npos) << r.text;
    auto cut = server->post_raw(route, R"({"profile_id": 1, "target": {"metric": "Income", "from": )", "application/json");
    EXPECT_EQ(cut.status, 400) << cut.text;
    EXPECT_EQ(cut.body["field"], "target.from");
    EXPECT_NE(cut.body.value("error", "").find("could not be read"), std::string::npos) << cut.text;
  }
  EXPECT_EQ(read_text(server->live_rules()), rules_before);
}

TEST_F(ForecastYearsTest, ARefusalQuotesAtMostTheFirstHundredCharactersAndCustomRowFieldsHaveALimit) {
  wait_for_sample_seeding();
  const std::string rules_before = server->settled_live_rules();
  const std::string y = std::to_string(year + 4);
  const std::string long_text = "7" + std::string(899999, 'x');
  const std::function<void(json&)> changes[] = {
      [&](json& b) { b["target"]["metric"] = long_text; },      [&](json& b) { b["mode"] = long_text; },
      [&](json& b) { b["target"]["period_type"] = long_text; }, [&](json& b) { b["target"]["from"] = long_text; },
      [&](json& b) { b["target"]["to"] = long_text; },          [&](json& b) { b["value"] = long_text; },
  };
  for (const auto& change : changes) {
    json body = salary_edit(1, y, y, 1000);
    change(body);
    for (const char* route : {"/api/forecast/override", "/api/forecast/preview"}) {
      SCOPED_TRACE(route);
      auto r = server->post(route, body);
      EXPECT_EQ(r.status, 400);
      EXPECT_LT(r.text.size(), 2000u) << r.text.substr(0, 300);
      // The first 100 characters, then an ellipsis.
      EXPECT_NE(r.body.value("error", "").find("\u201c7" + std::string(99, 'x') + "\u2026\u201d"), std::string::npos)
          << r.text.substr(0, 400);
    }
  }
  EXPECT_EQ(read_text(server->live_rules()), rules_before);

  // Custom rows keep at most 200 characters a field.
  for (const char* field : {"metric", "vendor", "category", "id"}) {
    SCOPED_TRACE(field);
    json row = {{"profile_id", 1}, {"metric", "Expenses"}, {"vendor", "Gym"}};
    row[field] = long_text;
    auto r = server->post("/api/forecast/custom-rows", row);
    EXPECT_EQ(r.status, 400);
    EXPECT_LT(r.text.size(), 2000u);
    EXPECT_NE(r.body.value("error", "").find(field), std::string::npos) << r.text.substr(0, 300);
    row[field] = std::string(200, 'e');
    EXPECT_EQ(server->post("/api/forecast/custom-rows", row).status, 200);
    row[field] = std::string(201, 'e');
    EXPECT_EQ(server->post("/api/forecast/custom-rows", row).status, 400);
  }
  EXPECT_EQ(server->count("SELECT COUNT(*) FROM forecast_custom_rows WHERE length(metric) > 200 OR length(vendor) > 200 "
                          "OR length(category) > 200 OR length(id) > 200"),
            0);
}

}  // namespace
}  // namespace corvane::testing
