// Figures that must agree with the money and with each other, read off the
// real program after statements are uploaded as banks write them: a card
// refund lowers spending in the Ledger and in the forecast alike, a card
// file that opens with a payment never shows a purchase raising the
// balance, a person's own deposit into a brokerage is no market gain, and
// sums of cents read as cents. Every household has a profile of its own on
// one server whose clock stands at noon today; its statements are last
// year's, so this year's forecast reads them as actuals.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>

#include "common/clock.h"
#include "forecast_api_support.h"
#include "forecast_scratch.h"

namespace corvane::testing {
namespace {

class MoneyFiguresTest : public ForecastServerSuiteWith<clock_at_noon_today> {
 protected:
  static json data(std::int64_t p) {
    auto r = server->get(fmt::format("/api/data?profile_id={}", p));
    EXPECT_EQ(r.status, 200) << r.text.substr(0, 300);
    return r.body;
  }
  static std::string raw_data(std::int64_t p) { return server->get(fmt::format("/api/data?profile_id={}", p)).text; }
  static void save_settings(std::int64_t p, const json& settings) {
    json body = settings;
    body["profile_id"] = p;
    auto r = server->post("/api/forecast/ui-parameters", body);
    ASSERT_EQ(r.status, 200) << r.text.substr(0, 300);
  }
  // A day series of the answer as day -> value.
  static std::map<std::string, double> days(const json& d, const char* key, const char* value) {
    std::map<std::string, double> out;
    for (const auto& r : d[key]["data"])
      if (r[value].is_number()) out[r["day"].get<std::string>()] = r[value].get<double>();
    return out;
  }
  // The sum of a day series over the days that begin with `prefix` (a month
  // or a year).
  static double sum_of(const json& d, const char* key, const char* value, const std::string& prefix) {
    double sum = 0.0;
    for (const auto& [day, v] : days(d, key, value))
      if (day.compare(0, prefix.size(), prefix) == 0) sum += v;
    return sum;
  }
  static json row_of(const json& d, const std::string& description) {
    for (const auto& r : d["transactions"]["data"])
      if (r.value("is_shadow", 0) == 0 && r["description"] == description) return r;
    ADD_FAILURE() << "no row " << description;
    return json::object();
  }

  // The household's checking statement of last year in the Chase layout,
  // balances running from `opening`: each (month, day, description, amount).
  struct Line {
    int month, day;
    const char* what;
    double amount;
  };
  static std::string checking_file(const std::vector<Line>& lines, double opening) {
    std::string out = "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n";
    double balance = opening;
    for (const auto& l : lines) {
      balance += l.amount;
      out += fmt::format("{},{:02}/{:02}/{},{},{:.2f},ACH,{:.2f},\n", l.amount > 0 ? "CREDIT" : "DEBIT", l.month,
                         l.day, last_year, l.what, l.amount, balance);
    }
    return out;
  }
  // A card statement of last year in the Chase card layout.
  static std::string card_file(const std::vector<Line>& lines) {
    std::string out = "Transaction Date,Post Date,Description,Category,Type,Amount,Memo\n";
    for (const auto& l : lines) {
      const std::string day = fmt::format("{:02}/{:02}/{}", l.month, l.day, last_year);
      const char* type = l.amount < 0 ? "Sale" : std::string_view(l.what).find("Payment") == 0 ? "Payment" : "Return";
      out += fmt::format("{},{},{},Shopping,{},{:.2f},\n", day, day, l.what, type, l.amount);
    }
    return out;
  }
  static std::string day_of(int month, int day) { return fmt::format("{:04}-{:02}-{:02}", last_year, month, day); }

  static inline const int last_year = clock::current_year() - 1;
};

// Salary 4,000 on the 1st and rent 1,600 on the 3rd of every month of last
// year (on 31 December in December); on the card in May purchases of 300 and 500 and a return of 40.
// May: spending 1,600 + 300 + 500 - 40 = 2,360 (not 2,440, the return
// counted as a purchase), net 4,000 - 2,360 = 1,640 (not 1,560). The year:
// 12 x 1,600 + 760 = 19,960 of spending, which the forecast reads as last
// year's expenses (at 0 % inflation this year's expenses are exactly them).
TEST_F(MoneyFiguresTest, ACardRefundLowersSpendingInTheLedgerAndTheForecastAlike) {
  const std::int64_t p = server->create_profile("A card refund");
  std::vector<Line> checking;
  for (int m = 1; m <= 12; ++m) {
    checking.push_back({m, 1, "ACME PAYROLL", 4000.0});
    checking.push_back({m, m == 12 ? 31 : 3, "LANDLORD RENT", -1600.0});  // the statements cover the whole year
  }
  server->upload(p, checking_file(checking, 10000.0), "Chase");
  server->upload(p,
                 card_file({{5, 10, "FURNITURE BARN", -300.0},
                            {5, 12, "ELECTRONICS HUB", -500.0},
                            {5, 20, "FURNITURE BARN RETURN", 40.0}}),
                 "Chase", "credit_card");
  save_settings(p, {{"inflation_pct", 0}});

  const json d = data(p);
  const std::string may = fmt::format("{}-05", last_year), year = std::to_string(last_year);
  // The answer carries spending negative, as the Spending card reads it.
  EXPECT_NEAR(sum_of(d, "expenses_by_day", "expenses", may), -2360.0, 1e-9);
  EXPECT_NEAR(days(d, "expenses_by_day", "expenses").at(day_of(5, 20)), 40.0, 1e-9);  // the return's day
  EXPECT_NEAR(sum_of(d, "income_by_day", "income", may), 4000.0, 1e-9);
  EXPECT_NEAR(sum_of(d, "total_income_by_day", "amount", may), 1640.0, 1e-9);
  EXPECT_NEAR(d["expenses_by_day"]["total"].get<double>(), -19960.0, 1e-9);
  EXPECT_NEAR(d["total_income_by_day"]["total"].get<double>(), 48000.0 - 19960.0, 1e-9);

  auto r = server->get(fmt::format("/api/forecast?profile_id={}", p));
  ASSERT_EQ(r.status, 200) << r.text.substr(0, 300);
  double expenses = 0.0, income = 0.0;
  for (const auto& row : r.body["forecast_by_day"]["data"]) {
    if (row["day"].get<std::string>().compare(0, 4, std::to_string(last_year + 1)) != 0) continue;
    if (!row["amount"].is_number()) continue;
    if (row["type"] == "Expenses") expenses += row["amount"].get<double>();
    if (row["type"] == "Income") income += row["amount"].get<double>();
  }
  EXPECT_NEAR(expenses, -sum_of(d, "expenses_by_day", "expenses", year), 1e-6);
  EXPECT_NEAR(expenses, 19960.0, 1e-6);
  EXPECT_NEAR(income, 48000.0, 1e-6);
}

// A card export that opens by paying 3,529.29 of a bill from before its
// first day, then a sofa of 2,988.00 and a dinner of 45.10: its rows add up
// to +3,529.29, +541.29, +496.19, so the card owed 3,529.29 before 2 March
// and its balance reads 0, -2,988.00, -3,033.10. Checking (4,972.33 after
// the card's autopay on 1 March) is unchanged, so the net balance falls by
// the sofa's 2,988.00 on 10 March (4,972.33 to 1,984.33), and the answer
// names the card and its opening debt for the page's note.
TEST_F(MoneyFiguresTest, ACardFileThatOpensWithAPaymentStartsFromTheDebtItPaid) {
  const std::int64_t p = server->create_profile("A card file opening with a payment");
  server->upload(p,
                 checking_file({{3, 1, "ACME PAYROLL", 5000.0}, {3, 1, "CHASE CREDIT CRD AUTOPAY", -3529.29}},
                               3501.62),
                 "Chase");
  server->upload(p,
                 card_file({{3, 2, "Payment Thank You-Mobile", 3529.29},
                            {3, 10, "SOFA WORLD", -2988.00},
                            {3, 20, "CORNER BISTRO", -45.10}}),
                 "Chase", "credit_card");

  const json d = data(p);
  const auto card = days(d, "credit_card_balance_by_day", "balance");
  ASSERT_FALSE(card.empty());
  EXPECT_EQ(card.begin()->first, day_of(3, 2));
  EXPECT_EQ(card.at(day_of(3, 2)), 0.0);
  EXPECT_EQ(card.at(day_of(3, 9)), 0.0);
  EXPECT_EQ(card.at(day_of(3, 10)), -2988.00);
  EXPECT_EQ(card.at(day_of(3, 20)), -3033.10);
  for (const auto& [day, balance] : card) EXPECT_LE(balance, 0.0) << day;
  const auto total = days(d, "total_balance_by_day", "total_balance");
  EXPECT_EQ(total.at(day_of(3, 9)), 4972.33);
  EXPECT_EQ(total.at(day_of(3, 10)), 1984.33);
  EXPECT_EQ(total.at(day_of(3, 20)), 1939.23);
  EXPECT_EQ(d["credit_card_balance_by_day"]["latest_balance"], -3033.10);
  EXPECT_EQ(d["credit_card_opening_debt"]["data"],
            json::array({{{"debt", 3529.29}, {"first_day", day_of(3, 2)}, {"institution", "Chase"}}}));

  // A card whose rows never rise above 0 starts from nothing and is named in
  // no note.
  const std::int64_t plain = server->create_profile("A card file of purchases");
  server->upload(plain, card_file({{3, 10, "SOFA WORLD", -2988.00}, {3, 20, "Payment Thank You-Mobile", 1000.0}}),
                 "Chase", "credit_card");
  const json e = data(plain);
  EXPECT_EQ(days(e, "credit_card_balance_by_day", "balance").at(day_of(3, 20)), -1988.00);
  EXPECT_EQ(e["credit_card_opening_debt"]["data"], json::array());
}

// Brokerage balances of 10,000.00 on 30 August and 11,157.66 on 30
// September, and the person's deposit of 1,000 on 6 September, paired with
// its checking counterpart as a transfer: the market moved 11,157.66 -
// 10,000.00 - 1,000 = 157.66, which is the gain of 30 September (not
// 1,157.66); the first balance day has nothing to compare with (0).
// September's net cash flow is the salary and the gain, 3,157.66; its
// income the salary alone.
TEST_F(MoneyFiguresTest, ADepositBetweenTwoBalanceDaysIsNoMarketGain) {
  const std::int64_t p = server->create_profile("A deposit into a brokerage");
  server->upload(p,
                 checking_file({{8, 1, "ACME PAYROLL", 3000.0},
                                {9, 1, "ACME PAYROLL", 3000.0},
                                {9, 6, "MONEYLINK TRANSFER TO SCHWAB", -1000.0}},
                               7000.0),
                 "Chase");
  server->upload(p,
                 fmt::format("Date,Action,Symbol,Description,Quantity,Price,Fees & Comm,Amount\n"
                             "09/06/{},MoneyLink Deposit,,MONEYLINK TRANSFER,,,,1000.00\n",
                             last_year),
                 "Charles_Schwab", "investment_account");
  server->upload(p, fmt::format("Date,Amount\n09/30/{0},11157.66\n08/30/{0},10000.00\n", last_year), "Charles_Schwab",
                 "investment_account_balance_statement");

  const json d = data(p);
  EXPECT_EQ(row_of(d, "MONEYLINK TRANSFER TO SCHWAB").value("is_transfer", 0), 1);
  EXPECT_EQ(row_of(d, "MONEYLINK TRANSFER").value("is_transfer", 0), 1);
  std::map<std::string, double> gains;
  for (const auto& r : d["transactions"]["data"])
    if (r.value("is_shadow", 0) == 1 && r["description"] == "Unrealized Gains") gains[r["date"]] = r["amount"];
  EXPECT_EQ(gains, (std::map<std::string, double>{{day_of(8, 30), 0.0}, {day_of(9, 30), 157.66}}));
  const std::string september = fmt::format("{}-09", last_year);
  EXPECT_NEAR(sum_of(d, "total_income_by_day", "amount", september), 3157.66, 1e-9);
  EXPECT_NEAR(sum_of(d, "income_by_day", "income", september), 3000.0, 1e-9);
  EXPECT_EQ(days(d, "total_balance_by_day", "investment_balance").at(day_of(9, 30)), 11157.66);
}

// A brokerage with deposits but no balance statement: 750 moved from
// checking on the 5th of every month of last year (the 31st in December;
// 9,000 in all) and a purchase of shares of 2,000 in March (a trade: money
// moving inside it).
// Its balance is the running total of its flows, 9,000 at the end of last
// year, in the Ledger and in the forecast, which starts from the Ledger's
// split of 31 December: checking 1,000 + 12 x 3,000 - 9,000 = 28,000, total
// 37,000 (not 28,000 with the 9,000 gone). This January's row: the month's
// 3,000 (at 0 % inflation, last year's income of 36,000 over twelve months)
// goes to investments, checking holding more than its 25 % of income, and
// the 9,000 earns the seed returns (60 % at 7 %, 40 % at 4 %: 5.8 %), 43.50
// in the month: checking 28,000, investments 12,043.50, total 40,043.50.
TEST_F(MoneyFiguresTest, ABrokerageWithoutBalanceStatementsCountsItsDepositsInTheLedgerAndTheForecast) {
  const std::int64_t p = server->create_profile("A brokerage without balance statements");
  std::vector<Line> checking;
  std::string deposits = "Date,Action,Symbol,Description,Quantity,Price,Fees & Comm,Amount\n";
  for (int m = 1; m <= 12; ++m) {
    checking.push_back({m, 1, "ACME PAYROLL", 3000.0});
    const int day = m == 12 ? 31 : 5;  // the statements cover the whole year
    checking.push_back({m, day, "MONEYLINK TRANSFER TO SCHWAB", -750.0});
    deposits += fmt::format("{:02}/{:02}/{},MoneyLink Deposit,,MONEYLINK TRANSFER,,,,750.00\n", m, day, last_year);
    if (m == 3) deposits += fmt::format("03/06/{},Buy,VOO,VANGUARD S&P 500 ETF,4,$500.00,,-2000.00\n", last_year);
  }
  server->upload(p, checking_file(checking, 1000.0), "Chase");
  server->upload(p, deposits, "Charles_Schwab", "investment_account");
  save_settings(p, {{"inflation_pct", 0}});

  const json d = data(p);
  const auto investment = days(d, "total_balance_by_day", "investment_balance");
  EXPECT_EQ(investment.at(day_of(1, 4)), 0.0);
  EXPECT_EQ(investment.at(day_of(1, 5)), 750.0);
  EXPECT_EQ(investment.at(day_of(3, 6)), 2250.0);
  EXPECT_EQ(investment.at(day_of(12, 31)), 9000.0);
  EXPECT_EQ(days(d, "total_balance_by_day", "checking_balance").at(day_of(12, 31)), 28000.0);
  EXPECT_EQ(days(d, "total_balance_by_day", "total_balance").at(day_of(12, 31)), 37000.0);
  EXPECT_EQ(d["investment_balance_from_rows"]["data"],
            json::array({{{"first_day", day_of(1, 5)}, {"institution", "Charles_Schwab"}}}));

  auto r = server->get(fmt::format("/api/forecast?profile_id={}", p));
  ASSERT_EQ(r.status, 200) << r.text.substr(0, 300);
  const json* january = nullptr;
  for (const auto& b : r.body["forecast_by_day"]["balance_breakdown_by_day"])
    if (b["day"] == fmt::format("{}-01-01", last_year + 1)) january = &b;
  ASSERT_NE(january, nullptr);
  EXPECT_NEAR((*january)["checking_balance"].get<double>(), 28000.0, 1e-6);
  EXPECT_NEAR((*january)["investment_balance"].get<double>(), 12043.50, 1e-6);
  EXPECT_NEAR((*january)["total_balance"].get<double>(), 40043.50, 1e-6);
}

// Rows of 0.10 and 0.20, ten of 0.10, then 1000.01 and -999.99, one a day
// from 2 January, in a checking file without a balance column: the balance
// runs 0.1, 0.3, 0.4 ... 1.3 (12 January), 1001.31, 1.32 (14 January), in the
// answer, in the stored rollups and in the totals, as cents and never as the
// binary fractions (0.30000000000000004, 1.2999999999999998,
// 1.3199999999999816) the additions leave.
TEST_F(MoneyFiguresTest, SumsOfCentsAreKeptToTheCent) {
  const std::int64_t p = server->create_profile("Cents");
  std::string csv = "Date,Description,Amount\n";
  std::vector<double> amounts = {0.10, 0.20};
  for (int i = 0; i < 10; ++i) amounts.push_back(0.10);
  amounts.push_back(1000.01);
  amounts.push_back(-999.99);
  for (std::size_t i = 0; i < amounts.size(); ++i)
    csv += fmt::format("{}-01-{:02},ROW {},{:.2f}\n", last_year, i + 2, i + 1, amounts[i]);
  server->upload(p, csv, "Credit Union", "checking_account",
                 {{"date_field", "Date"}, {"description_field", "Description"}, {"amount_field", "Amount"}});

  const std::string text = raw_data(p);
  for (const char* fraction : {"0.30000000000000004", "1.2999999999999998", "1.3199999999999816", "1.31999999999998"})
    EXPECT_EQ(text.find(fraction), std::string::npos) << fraction;
  const json d = json::parse(text);
  const auto balance = days(d, "checking_balance_by_day", "balance");
  EXPECT_EQ(balance.at(day_of(1, 3)), 0.3);
  EXPECT_EQ(balance.at(day_of(1, 13)), 1.3);
  EXPECT_EQ(balance.at(day_of(1, 14)), 1001.31);
  EXPECT_EQ(balance.at(day_of(1, 15)), 1.32);
  EXPECT_EQ(d["total_balance_by_day"]["latest_total_balance"], 1.32);
  EXPECT_EQ(d["income_by_day"]["total"], 1001.31);
  EXPECT_EQ(d["expenses_by_day"]["total"], -999.99);
  EXPECT_EQ(d["total_income_by_day"]["total"], 1.32);

  const std::string where = fmt::format("WHERE profile_id = {} AND day = '{}'", p, day_of(1, 15));
  for (const char* sql : {"SELECT balance FROM checking_account_balance_by_day ",
                          "SELECT total_balance FROM daily_total_balances ",
                          "SELECT checking_balance FROM daily_total_balances "}) {
    const Table t = server->query(sql + where);
    ASSERT_EQ(t.row_count(), 1u) << sql;
    EXPECT_EQ(t.row(0)[0].number().value_or(0.0), 1.32) << sql;
  }
  const Table day3 = server->query(fmt::format(
      "SELECT balance FROM checking_account_balance_by_day WHERE profile_id = {} AND day = '{}'", p, day_of(1, 3)));
  ASSERT_EQ(day3.row_count(), 1u);
  EXPECT_EQ(day3.row(0)[0].number().value_or(0.0), 0.3);
}

}  // namespace
}  // namespace corvane::testing
