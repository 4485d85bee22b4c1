// The forecast a read shows is the one the rules, the saved settings and the
// ledger give now: after each change of a setting that the forecast reads
// (balance rules, balance basis, retirement year, birth date, plan end,
// inflation), the next plain read, as the page makes it, is a refreshed read
// line for line and balance for balance, and the figures are those worked
// out by hand for the household; under the implied basis, brokerages first
// reported after the household's first day start from their first balance.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <tuple>

#include "common/clock.h"
#include "forecast_api_support.h"
#include "forecast_scratch.h"

namespace corvane::testing {
namespace {

class ForecastCurrentTest : public ForecastServerSuiteWith<clock_at_noon_today> {
 protected:
  static void upload(std::int64_t profile, const std::string& account_type, const std::string& institution,
                     const std::string& csv, const std::string& mapping = "") {
    httplib::MultipartFormDataItems items{{"file", csv, "statement.csv", "text/csv"},
                                          {"institution_name", institution, "", ""},
                                          {"account_type", account_type, "", ""}};
    if (!mapping.empty()) items.push_back({"field_mapping", mapping, "", ""});
    auto up = server->post_form(fmt::format("/api/upload-transactions?profile_id={}", profile), items);
    ASSERT_EQ(up.status, 200) << up.text.substr(0, 500);
  }
  static json read(std::int64_t profile, const std::string& query) {
    auto r = server->get(fmt::format("/api/forecast?profile_id={}{}", profile, query));
    EXPECT_EQ(r.status, 200) << r.text.substr(0, 500);
    return r.body["forecast_by_day"];
  }
  // The query of the Forecast page's read: the context of the saved settings.
  static std::string page_query(std::int64_t profile) {
    const json p = server->get(fmt::format("/api/forecast/ui-parameters?profile_id={}", profile)).body["parameters"];
    std::string q = fmt::format("&forecast_version={}&scenario_selection={}&preset_scenario={}&inflation_adjusted={}"
                                "&inflation_pct={}",
                                url_encode(p["forecast_version"]), url_encode(p["scenario_selection"].dump()),
                                url_encode(p["preset_scenario"]), p["inflation_adjusted"].get<int>(),
                                p["inflation_pct"].get<double>());
    if (p["plan_end_year"].is_number_integer() && p["plan_end_year"].get<int>() > clock::current_year())
      q += fmt::format("&end_year={}", p["plan_end_year"].get<int>());
    return q;
  }
  // The yearly amounts of one line.
  static Years line(const json& f, const std::string& type, const std::string& category) {
    Years out;
    for (const auto& r : f["data"])
      if (r.value("type", "") == type && r.value("category", "") == category)
        out[std::stoi(r["day"].get<std::string>().substr(0, 4))] += r["amount"].get<double>();
    return out;
  }
  static const json& breakdown_on(const json& f, const std::string& day) {
    for (const auto& b : f["balance_breakdown_by_day"])
      if (b["day"] == day) return b;
    static const json none;
    ADD_FAILURE() << "no breakdown row on " << day;
    return none;
  }
  // Lines and balances, row by row.
  static void expect_same(const json& plain, const json& refreshed, const std::string& step) {
    auto close = [](const json& a, const json& b) {
      if (!a.is_number() || !b.is_number()) return a == b;
      const double x = a.get<double>(), y = b.get<double>();
      return std::fabs(x - y) <= 1e-9 * std::max(1.0, std::fabs(y));
    };
    // The first row that differs, and how many do.
    auto compare = [&](const char* table, std::initializer_list<const char*> same, std::initializer_list<const char*> near) {
      const json &x = plain[table], &y = refreshed[table];
      ASSERT_EQ(x.size(), y.size()) << step << ", " << table;
      std::size_t differ = 0, first = 0;
      for (std::size_t i = 0; i < x.size(); ++i) {
        bool equal = true;
        for (const char* k : same) equal = equal && x[i][k] == y[i][k];
        for (const char* k : near) equal = equal && close(x[i][k], y[i][k]);
        if (!equal && differ++ == 0) first = i;
      }
      EXPECT_EQ(differ, 0u) << step << ", " << table << ": " << differ << " rows differ, the first "
                            << (differ ? x[first].dump() + " where a refreshed read gives " + y[first].dump() : "");
    };
    compare("data", {"day", "type", "category", "child"}, {"amount"});
    compare("balance_breakdown_by_day", {"day"},
            {"checking_balance", "credit_card_balance", "investment_balance", "total_balance"});
    EXPECT_EQ(plain["start_day"], refreshed["start_day"]) << step;
    EXPECT_EQ(plain["end_day"], refreshed["end_day"]) << step;
  }

  const int year = clock::current_year();
};

TEST_F(ForecastCurrentTest, AfterEachSettingChangeTheNextReadIsTheForecastTheSettingsGive) {
  // Last year: salary 4,000 on the 1st, rent 1,500 on the 3rd, groceries 400
  // on the last day of each month, and 2,000 moved to savings kept elsewhere
  // on 15 June (marked a transfer); 12,850 on the account before the first
  // row. Two brokerages report their first balances later: 10,000 on 31
  // March and 5,000 on 15 April.
  const int base = year - 1;
  const std::int64_t p = server->post("/api/profiles", {{"name", "Household"}}).body["profile"]["id"];
  std::string checking = "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n";
  double balance = 12850.0;
  auto row = [&](int m, int d, const char* what, double amount) {
    balance += amount;
    checking += fmt::format("{},{:02}/{:02}/{},{},{:.2f},ACH,{:.2f},\n", amount > 0 ? "CREDIT" : "DEBIT", m, d, base,
                            what, amount, balance);
  };
  for (int m = 1; m <= 12; ++m) {
    row(m, 1, "ACME PAYROLL", 4000.0);
    row(m, 3, "LANDLORD RENT", -1500.0);
    if (m == 6) row(6, 15, "SAVINGS TRANSFER", -2000.0);
    row(m, static_cast<int>(static_cast<unsigned>((std::chrono::year{base} / m / std::chrono::last).day())),
        "CORNER GROCER", -400.0);
  }
  upload(p, "checking_account", "Chase", checking);
  const std::string mapping = R"({"date_field": "Date", "amount_field": "Amount"})";
  upload(p, "investment_account_balance_statement", "Northwind", fmt::format("Date,Amount\n03/31/{},10000.00\n", base),
         mapping);
  upload(p, "investment_account_balance_statement", "Harbor", fmt::format("Date,Amount\n04/15/{},5000.00\n", base),
         mapping);
  const std::string transfer = server->query(fmt::format(
      "SELECT hash_id FROM all_actual_transactions WHERE profile_id = {} AND description = 'SAVINGS TRANSFER'", p))
                                   .row(0)[0]
                                   .text()
                                   .value_or("");
  ASSERT_EQ(server->post("/api/mark-transfer", {{"profile_id", p}, {"hash_id", transfer}}).status, 200);

  // The base year whole: income 48,000, expenses 12 x 1,900 = 22,800 (the
  // transfer is none), this year 2 % more: 48,960 and 23,256. On 31
  // December the checking account holds 12,850 + 12 x 2,100 - 2,000 =
  // 36,050 and the brokerages 15,000. The yields earn 7 % on 60 % and 4 % on
  // 40 % of that: 630 and 240 this year. The year's net, 48,960 - 23,256 +
  // 870 = 26,574, all goes to investment (checking is above its cap, 25 % of
  // the income), 2,214.50 a month: 17,214.50 on 1 January, 41,574 at the
  // year's end, on which next year's stocks earn 0.042 x 41,574 = 1,746.108.
  json f = read(p, page_query(p));
  EXPECT_NEAR(line(f, "Income", "Salary").at(year), 48960.0, 1e-6);
  EXPECT_NEAR(line(f, "Expenses", "Other").at(year), 23256.0, 1e-6);
  EXPECT_NEAR(line(f, "Investments Net Income", "Stocks").at(year), 630.0, 1e-6);
  EXPECT_NEAR(line(f, "Investments Net Income", "Bonds").at(year), 240.0, 1e-6);
  EXPECT_NEAR(line(f, "Investments Net Income", "Stocks").at(year + 1), 1746.108, 1e-6);
  const std::string jan1 = fmt::format("{}-01-01", year);
  EXPECT_NEAR(breakdown_on(f, jan1)["checking_balance"].get<double>(), 36050.0, 1e-6);
  EXPECT_NEAR(breakdown_on(f, jan1)["investment_balance"].get<double>(), 17214.5, 1e-6);
  EXPECT_NEAR(breakdown_on(f, jan1)["total_balance"].get<double>(), 53264.5, 1e-6);

  // Each change, then the plain reads (the page's, and one without any
  // context) against refreshed ones. Before each change the context it is
  // read in is the one held.
  auto changed = [&](const std::string& step, bool bare_first, auto&& change) -> json {
    read(p, bare_first ? "" : page_query(p));
    change();
    json page;
    // The plain read first, then the refreshed one.
    auto page_read = [&] {
      const std::string q = page_query(p);
      page = read(p, q);
      const json refreshed = read(p, q + "&refresh=1");
      expect_same(page, refreshed, step + ", the page's read");
    };
    auto bare_read = [&] {
      const json plain = read(p, "");
      const json refreshed = read(p, "&refresh=1");
      expect_same(plain, refreshed, step + ", a read without a context");
    };
    if (bare_first) {
      bare_read();
      page_read();
    } else {
      page_read();
      bare_read();
    }
    return page;
  };
  auto settings = [&](const json& body) {
    json b = body;
    b["profile_id"] = p;
    ASSERT_EQ(server->post("/api/forecast/ui-parameters", b).status, 200);
  };

  // Balance rules: checking up to 50,000 first. It takes 50,000 - 36,050 =
  // 13,950 of this year's 26,574; investment ends the year at 15,000 +
  // 12,624 = 27,624, and next year's stocks earn 1,160.208.
  f = changed("balance rules", false, [&] {
    json items = json::parse(R"([{"id": "c", "account": "checking", "minmax": "max", "mode": "value", "value": 50000},
                                 {"id": "i", "account": "investment"}])");
    ASSERT_EQ(server->post("/api/forecast/balance-rules", {{"profile_id", p}, {"items", items}}).status, 200);
  });
  EXPECT_NEAR(line(f, "Investments Net Income", "Stocks").at(year + 1), 1160.208, 1e-6);
  EXPECT_NEAR(breakdown_on(f, jan1)["checking_balance"].get<double>(), 36050.0 + 2214.5, 1e-6);

  // The implied basis: the balances move by the cash flows alone, so the
  // transfer no longer lowers them: checking 38,050 on 31 December, and
  // the brokerages, first reported after the first day, 15,000: 53,050.
  // January's 2,214.50 goes to checking; this year's yields are as before.
  f = changed("balance basis", false, [&] { settings({{"balance_basis", "implied"}}); });
  EXPECT_NEAR(breakdown_on(f, jan1)["checking_balance"].get<double>(), 38050.0 + 2214.5, 1e-6);
  EXPECT_NEAR(breakdown_on(f, jan1)["investment_balance"].get<double>(), 15000.0, 1e-6);
  EXPECT_NEAR(breakdown_on(f, jan1)["total_balance"].get<double>(), 53050.0 + 2214.5, 1e-6);
  EXPECT_NEAR(line(f, "Investments Net Income", "Stocks").at(year), 630.0, 1e-6);
  // Checking fills to 50,000 with 11,950: investment ends the year at
  // 15,000 + 14,624 = 29,624; next year's stocks 1,244.208.
  EXPECT_NEAR(line(f, "Investments Net Income", "Stocks").at(year + 1), 1244.208, 1e-6);

  // Retirement: the salary stops in the retirement year (an edit from
  // @retirement on), moved from five to three years on.
  settings({{"retirement_year", year + 5}});
  json stop = {{"profile_id", p},
               {"mode", "absolute_value"},
               {"value", 0},
               {"target",
                {{"metric", "Income"}, {"category", "Salary"}, {"child", "seed_income"}, {"period_type", "year"},
                 {"from", "@retirement"}, {"to", "@end_year"}}}};
  ASSERT_EQ(server->post("/api/forecast/override", stop).status, 200);
  f = changed("retirement year", false, [&] { settings({{"retirement_year", year + 3}}); });
  EXPECT_NEAR(line(f, "Income", "Salary").at(year + 2), 48000.0 * std::pow(1.02, 3), 1e-6);
  EXPECT_EQ(line(f, "Income", "Salary").at(year + 3), 0.0);
  EXPECT_EQ(line(f, "Income", "Salary").at(year + 4), 0.0);

  // The birth date: read by no figure; the forecast stays as it was.
  const json before_birthday = f;
  f = changed("birth date", false, [&] { settings({{"birthdate_ymd", "1980-05-17"}}); });
  expect_same(f, before_birthday, "birth date");

  // The plan end, twenty years on: the forecast runs to it and no further.
  f = changed("plan end", false, [&] { settings({{"plan_end_year", year + 20}}); });
  EXPECT_EQ(f["end_day"], fmt::format("{}-12-01", year + 20));
  EXPECT_EQ(f["balance_breakdown_by_day"].back()["day"], fmt::format("{}-12-01", year + 20));

  // Inflation at 3 %: this year's salary 48,000 x 1.03 = 49,440.
  f = changed("inflation", true, [&] { settings({{"inflation_pct", 3}}); });
  EXPECT_NEAR(line(f, "Income", "Salary").at(year), 49440.0, 1e-6);
  EXPECT_NEAR(line(read(p, ""), "Income", "Salary").at(year), 49440.0, 1e-6);
}

}  // namespace
}  // namespace corvane::testing
