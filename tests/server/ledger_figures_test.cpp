// The figures a person reads off the ledger after uploading statements to
// the real program: which rows count as transfers, the balance a day closes
// with, the balances of several accounts of one kind, and splits. One server
// serves the whole suite; each set of statements has a profile of its own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "served_program.h"
#include "support/test_support.h"

namespace corvane::testing {
namespace {

using json = nlohmann::json;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The same checking statement in the two orders banks export: the last day
// (12 March) holds a payroll credit and then a purchase, and 8 March a fee
// without a balance before the card payment. The card statement holds one
// purchase of nearly the size of the checking purchase, four days later, and
// the card payment's arrival three days after it left checking.
constexpr const char* kNewestFirst = "ledger_figures/checking_newest_first.csv";
constexpr const char* kOldestFirst = "ledger_figures/checking_oldest_first.csv";

// A household's last quarter of 2025: checking at Chase (newest first, from
// 1 October) and at a credit union (its own columns, oldest first, from 8
// October), with rows on the same days (15 October, 10 December) and on
// days of their own, and a Chase card. The second profile adds two
// brokerage balance statements (Schwab newest first from 1 October,
// Vanguard with its own columns from 15 October) that share 31 October.
constexpr const char* kTwoBanks = "two banks";
constexpr const char* kTwoBrokers = "two banks and two brokers";
// Card purchases of -12.50, -12.00 and -0.75 and a refund of +20.00.
constexpr const char* kSplits = "splits";

struct Upload {
  const char* file;
  const char* institution;
  const char* account_type;
  const char* mapping = nullptr;
};

const std::vector<Upload> kTwoBankUploads = {
    {"ledger_figures/two_banks_chase.csv", "Chase", "checking_account"},
    {"ledger_figures/two_banks_credit_union.csv", "Credit_Union", "checking_account",
     R"({"date_field":"Date","amount_field":"Amt","description_field":"Memo","balance_field":"RunningBal"})"},
    {"ledger_figures/two_banks_card.csv", "Chase", "credit_card"},
};
const std::vector<Upload> kBrokerUploads = {
    {"ledger_figures/two_brokers_schwab.csv", "Charles_Schwab", "investment_account_balance_statement"},
    {"ledger_figures/two_brokers_vanguard.csv", "Vanguard", "investment_account_balance_statement",
     R"({"date_field":"As of","amount_field":"Total Value"})"},
};

class LedgerFigures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The quarter is last year's: the forecast starts from its balances.
    served_ = new ServedProgram(*dir_ / "budget.db", dir_->path(), at_time_environment("2026-03-16 12:00:00"));
    auto profile = [](const char* key, const std::string& name, const std::vector<Upload>& uploads) {
      Reply made = client().post("/api/profiles", {{"name", name}});
      ASSERT_EQ(made.status, 200) << made.text;
      const std::int64_t pid = made.body["profile"]["id"];
      for (const auto& u : uploads) upload(pid, u);
      profiles_[key] = pid;
    };
    for (const char* file : {kNewestFirst, kOldestFirst})
      profile(file, file == kNewestFirst ? "Newest first" : "Oldest first",
              {{file, "Chase", "checking_account"}, {"ledger_figures/card.csv", "Chase", "credit_card"}});
    profile(kTwoBanks, "Two banks", kTwoBankUploads);
    std::vector<Upload> with_brokers = kTwoBankUploads;
    with_brokers.insert(with_brokers.end(), kBrokerUploads.begin(), kBrokerUploads.end());
    profile(kTwoBrokers, "Two brokers", with_brokers);
    profile(kSplits, "Splits", {{"ledger_figures/split_card.csv", "Chase", "credit_card"}});
  }
  static void TearDownTestSuite() {
    delete served_;
    delete dir_;
    profiles_.clear();
  }

  static JsonClient& client() { return served_->client(); }

  static void upload(std::int64_t pid, const Upload& u) {
    httplib::MultipartFormDataItems items{{"file", read_file(test_data(u.file)), "statement.csv", "text/csv"},
                                          {"institution_name", u.institution, "", ""},
                                          {"account_type", u.account_type, "", ""}};
    if (u.mapping) items.push_back({"field_mapping", u.mapping, "", ""});
    Reply r = client().post_form("/api/upload-transactions?profile_id=" + std::to_string(pid), items);
    ASSERT_EQ(r.status, 200) << u.file << ": " << r.text;
  }

  static std::string query(std::int64_t pid) { return "?profile_id=" + std::to_string(pid); }

  static json data(std::int64_t pid) {
    Reply r = client().get("/api/data" + query(pid) + "&transactions_limit=0");
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body;
  }

  static bool shadow(const json& row) { return row.value("is_shadow", 0) != 0; }

  // The profile's actual transaction of that description.
  static json row_of(const json& d, const std::string& description) {
    for (const auto& r : d["transactions"]["data"])
      if (!shadow(r) && r["description"] == description) return r;
    ADD_FAILURE() << "no row " << description;
    return json::object();
  }

  // A day series' values as day -> value.
  static std::map<std::string, double> by_key(const json& series, const char* key, const char* value) {
    std::map<std::string, double> out;
    for (const auto& r : series["data"])
      if (r[value].is_number()) out[r[key].get<std::string>()] = r[value].get<double>();
    return out;
  }

  static double spending(const json& d) {
    double sum = 0;
    for (const auto& [day, v] : by_key(d["expenses_by_day"], "day", "expenses")) sum += v;
    return sum;
  }

  static inline TempDir* dir_ = nullptr;
  static inline ServedProgram* served_ = nullptr;
  static inline std::map<std::string, std::int64_t> profiles_;  // statement set -> its profile
};

TEST_F(LedgerFigures, OnlyMoneyMovingBetweenTheAccountsIsATransfer) {
  struct Case {
    const char* description;
    double amount;  // as stored: a card payment arrives positive
    bool transfer;
  } cases[] = {
      {"CHASE CREDIT CRD AUTOPAY", -250.04, true},
      {"Payment Thank You-Mobile", 250.00, true},
      // Two purchases of about the same size, four days apart.
      {"KROGER #123", -91.65, false},
      {"WALGREENS #456", -91.57, false},
      {"PAYROLL NORTHWIND", 2000.00, false},
  };
  for (const char* file : {kNewestFirst, kOldestFirst}) {
    SCOPED_TRACE(file);
    const json d = data(profiles_.at(file));
    for (const auto& c : cases) {
      const json r = row_of(d, c.description);
      EXPECT_NEAR(r.value("amount", 0.0), c.amount, 1e-9) << c.description;
      EXPECT_EQ(r.value("is_transfer", -1) != 0, c.transfer) << c.description;
    }
    // Both purchases and the fee are spending; the payment is not.
    EXPECT_NEAR(spending(d), -91.65 - 91.57 - 2.50, 1e-6) << d["expenses_by_day"].dump();
  }
}

TEST_F(LedgerFigures, ADayClosesWithTheBalanceAfterItsLastTransaction) {
  for (const char* file : {kNewestFirst, kOldestFirst}) {
    SCOPED_TRACE(file);
    const json d = data(profiles_.at(file));
    const auto daily = by_key(d["checking_balance_by_day"], "day", "balance");
    const std::map<std::string, double> expected = {
        {"2024-03-01", 28360.99}, {"2024-03-07", 28360.99},
        {"2024-03-08", 28108.45},  // the fee without a balance adds no figure of its own
        {"2024-03-11", 28108.45}, {"2024-03-12", 30016.80}};
    for (const auto& [day, balance] : expected) {
      ASSERT_TRUE(daily.count(day)) << day;
      EXPECT_NEAR(daily.at(day), balance, 1e-9) << day;
    }
    EXPECT_EQ(daily.rbegin()->first, "2024-03-12");
    EXPECT_NEAR(by_key(d["checking_balance_by_month"], "month", "balance").at("2024-03"), 30016.80, 1e-9);
    // The Checking card of the page reads the last day of the total series.
    EXPECT_NEAR(d["total_balance_by_day"]["data"].back()["checking_balance"].get<double>(), 30016.80, 1e-9);
    EXPECT_NEAR(row_of(d, "ATM FEE").value("amount", 0.0), -2.50, 1e-9);
    // The grid lists the newest day first, and a day's rows latest first.
    std::vector<std::string> checking;
    for (const auto& r : d["transactions"]["data"])
      if (r["account_type"] == "checking_account") checking.push_back(r["description"]);
    EXPECT_EQ(checking, (std::vector<std::string>{"KROGER #123", "PAYROLL NORTHWIND", "CHASE CREDIT CRD AUTOPAY",
                                                  "ATM FEE", "OPENING DEPOSIT"}));
  }
}

// The month-end checking balances as month -> balance.
std::map<std::string, double> by_month(const json& d) {
  std::map<std::string, double> out;
  for (const auto& r : d["checking_balance_by_month"]["data"])
    if (r["balance"].is_number()) out[r["month"].get<std::string>()] = r["balance"].get<double>();
  return out;
}

// The forecast's starting balance, read off its answer: the first month of
// the breakdown closes at the start plus that month's income, less its
// expenses, plus its investment income.
double forecast_start(JsonClient& client, std::int64_t pid) {
  Reply r = client.get("/api/forecast?profile_id=" + std::to_string(pid));
  EXPECT_EQ(r.status, 200) << r.text;
  const json& f = r.body["forecast_by_day"];
  if (f["balance_breakdown_by_day"].empty()) {
    ADD_FAILURE() << "no breakdown: " << r.text.substr(0, 400);
    return 0.0;
  }
  const json& first = f["balance_breakdown_by_day"].front();
  double net = 0.0;
  for (const auto& row : f["data"]) {
    if (row["day"] != first["day"] || !row["amount"].is_number()) continue;
    const double amount = row["amount"].get<double>();
    if (row["type"] == "Income" || row["type"] == "Investments Net Income") net += amount;
    if (row["type"] == "Expenses") net -= amount;
  }
  return first["total_balance"].get<double>() - net;
}

struct DayBalances {
  const char* day;
  double checking, investment, card, total;
};

// Each row of the total series that `expected` lists, and the series' days.
void expect_totals(const json& d, const char* first, const char* last, std::size_t days,
                   const std::vector<DayBalances>& expected) {
  const json& rows = d["total_balance_by_day"]["data"];
  ASSERT_EQ(rows.size(), days);
  EXPECT_EQ(rows.front()["day"], first);
  EXPECT_EQ(rows.back()["day"], last);
  std::map<std::string, json> by_day;
  for (const auto& r : rows) by_day[r["day"].get<std::string>()] = r;
  for (const auto& e : expected) {
    SCOPED_TRACE(e.day);
    ASSERT_TRUE(by_day.count(e.day));
    const json& r = by_day.at(e.day);
    EXPECT_NEAR(r["checking_balance"].get<double>(), e.checking, 1e-9);
    EXPECT_NEAR(r["investment_balance"].get<double>(), e.investment, 1e-9);
    EXPECT_NEAR(r["credit_card_balance"].get<double>(), e.card, 1e-9);
    EXPECT_NEAR(r["total_balance"].get<double>(), e.total, 1e-9);
  }
}

// Chase closes 1 Oct 2000.00; 15 Oct 3500.00 then 2300.00 (payroll, then
// rent); 20 Nov 2217.55; 24 Nov 2117.55; 10 Dec 3617.55. The credit union
// closes 8 Oct 500.00; 15 Oct 500.42; 10 Dec 440.42; 18 Dec 1240.42. Each
// account carries its balance until its next row, counts 0 before its
// first, and is added to the other:
//   1-7 Oct 2000.00 + 0 = 2000.00     8-14 Oct 2000.00 + 500.00 = 2500.00
//   15 Oct-19 Nov 2300.00 + 500.42 = 2800.42
//   20-23 Nov 2217.55 + 500.42 = 2717.97   24 Nov-9 Dec 2117.55 + 500.42 = 2617.97
//   10-17 Dec 3617.55 + 440.42 = 4057.97   18 Dec 3617.55 + 1240.42 = 4857.97
// The card (one row in four positive, so its sums are the changes): 20 Oct
// -45.00, 10 Nov -107.30, 25 Nov -7.30 (the payment of 100.00), 5 Dec -27.29,
// carried to 18 Dec. 1 Oct to 18 Dec is 31 + 30 + 18 = 79 days.
const std::vector<DayBalances> kTwoBankDays = {
    {"2025-10-01", 2000.00, 0, 0, 2000.00},           {"2025-10-07", 2000.00, 0, 0, 2000.00},
    {"2025-10-08", 2500.00, 0, 0, 2500.00},           {"2025-10-15", 2800.42, 0, 0, 2800.42},
    {"2025-10-20", 2800.42, 0, -45.00, 2755.42},      {"2025-11-10", 2800.42, 0, -107.30, 2693.12},
    {"2025-11-20", 2717.97, 0, -107.30, 2610.67},     {"2025-11-24", 2617.97, 0, -107.30, 2510.67},
    {"2025-11-25", 2617.97, 0, -7.30, 2610.67},       {"2025-12-05", 2617.97, 0, -27.29, 2590.68},
    {"2025-12-10", 4057.97, 0, -27.29, 4030.68},      {"2025-12-18", 4857.97, 0, -27.29, 4830.68},
};

// Month ends: October 2300.00 + 500.42; November 2117.55 + the credit
// union's October balance carried (it has no November row) 500.42; December
// 3617.55 + 1240.42.
void expect_two_bank_month_ends(const json& d) {
  const auto months = by_month(d);
  ASSERT_EQ(months.size(), 3u);
  EXPECT_NEAR(months.at("2025-10"), 2800.42, 1e-9);
  EXPECT_NEAR(months.at("2025-11"), 2617.97, 1e-9);
  EXPECT_NEAR(months.at("2025-12"), 4857.97, 1e-9);
}

TEST_F(LedgerFigures, TwoCheckingAccountsAreAddedDayByDay) {
  const std::int64_t pid = profiles_.at(kTwoBanks);
  const json d = data(pid);
  const auto daily = by_key(d["checking_balance_by_day"], "day", "balance");
  ASSERT_EQ(daily.size(), 79u);
  for (const auto& e : kTwoBankDays) EXPECT_NEAR(daily.at(e.day), e.checking, 1e-9) << e.day;
  expect_two_bank_month_ends(d);
  expect_totals(d, "2025-10-01", "2025-12-18", 79, kTwoBankDays);
  // The Total card and the forecast both start from the last day's total.
  EXPECT_NEAR(d["total_balance_by_day"]["latest_total_balance"].get<double>(), 4830.68, 1e-9);
  EXPECT_NEAR(forecast_start(client(), pid), 4830.68, 1e-6);
}

// The same household with two brokerage statements: Schwab 10000.00 on 1 Oct,
// 9800.00 on 31 Oct, 10100.00 on 28 Nov, 10250.00 on 15 Dec; Vanguard
// 5000.00 on 15 Oct, 5050.00 on 31 Oct, 5200.00 on 1 Dec, 5175.50 on 20 Dec:
//   1-14 Oct 10000.00 + 0 = 10000.00      15-30 Oct 10000.00 + 5000.00 = 15000.00
//   31 Oct-27 Nov 9800.00 + 5050.00 = 14850.00   28-30 Nov 10100.00 + 5050.00 = 15150.00
//   1-14 Dec 10100.00 + 5200.00 = 15300.00  15-19 Dec 10250.00 + 5200.00 = 15450.00
//   20 Dec 10250.00 + 5175.50 = 15425.50
// The range now runs to 20 Dec (81 days), checking and the card carried.
TEST_F(LedgerFigures, TwoBrokerageStatementsAreAddedDayByDay) {
  const std::int64_t pid = profiles_.at(kTwoBrokers);
  const json d = data(pid);
  const std::map<std::string, double> investment = {
      {"2025-10-01", 10000.00}, {"2025-10-14", 10000.00}, {"2025-10-15", 15000.00}, {"2025-10-31", 14850.00},
      {"2025-11-28", 15150.00}, {"2025-12-01", 15300.00}, {"2025-12-15", 15450.00}, {"2025-12-20", 15425.50}};
  std::vector<DayBalances> expected;
  for (const auto& e : kTwoBankDays) {
    // The investment balance on the checking days above, from the table.
    auto at = investment.upper_bound(e.day);
    const double inv = std::prev(at)->second;
    expected.push_back({e.day, e.checking, inv, e.card, e.total + inv});
  }
  expected.push_back({"2025-10-31", 2800.42, 14850.00, -45.00, 17605.42});
  expected.push_back({"2025-12-20", 4857.97, 15425.50, -27.29, 20256.18});
  expect_totals(d, "2025-10-01", "2025-12-20", 81, expected);
  expect_two_bank_month_ends(d);
  EXPECT_NEAR(d["total_balance_by_day"]["latest_total_balance"].get<double>(), 20256.18, 1e-9);
  EXPECT_NEAR(forecast_start(client(), pid), 20256.18, 1e-6);
}

// A split is the amount split off the transaction, whatever its sign: the
// part carries the transaction's sign, the remainder is the rest. A split of
// 0, or of the whole transaction or more (at the cent), is refused with a
// sentence, and nothing is stored.
TEST_F(LedgerFigures, ASplitIsASizeThatMustLeaveSomething) {
  const std::int64_t pid = profiles_.at(kSplits);
  const json before = data(pid);
  const std::string sandwich = row_of(before, "SANDWICH SHOP")["hash_id"],
                    hardware = row_of(before, "HARDWARE DEPOT")["hash_id"],
                    parking = row_of(before, "PARKING METER")["hash_id"],
                    refund = row_of(before, "BOOKSHOP REFUND")["hash_id"];
  const std::string kZero =
      "A split of 0 splits nothing off: enter the amount to split off the transaction, or leave it blank to clear "
      "the split.";
  // A split that is no amount to split off at all is refused naming it.
  const std::string kSplit = "split_transaction";
  struct Refused {
    json ids;
    json split;
    std::string error;
    std::string field = "";
  } refused[] = {
      {sandwich, 0, kZero, kSplit},
      {sandwich, "0", kZero, kSplit},
      {sandwich, "-0", kZero, kSplit},
      {sandwich, "13", "The split (13) is larger than SANDWICH SHOP on 2024-03-14 (-12.50): split off at most 12."},
      {sandwich, -13, "The split (-13) is larger than SANDWICH SHOP on 2024-03-14 (-12.50): split off at most 12."},
      {sandwich, "12.50",
       "The split (12.50) is the whole of SANDWICH SHOP on 2024-03-14 (-12.50) and would leave nothing: split off "
       "at most 12."},
      {hardware, "12",
       "The split (12) is the whole of HARDWARE DEPOT on 2024-03-10 (-12.00) and would leave nothing: split off at "
       "most 11."},
      {sandwich, "5.25",
       "Enter the split as a whole amount such as 50, without cents, or leave it blank to clear the split.", kSplit},
      {parking, "1", "Nothing can be split off PARKING METER on 2024-03-06 (-0.75): a split is a whole amount smaller "
                     "than the transaction."},
      // One transaction of a list that does not fit: none is split.
      {json::array({refund, sandwich}), "13",
       "The split (13) is larger than SANDWICH SHOP on 2024-03-14 (-12.50): split off at most 12."},
  };
  for (const auto& c : refused) {
    json body = {{"split_transaction", c.split}};
    body[c.ids.is_array() ? "hash_ids" : "hash_id"] = c.ids;
    Reply r = client().post("/api/mark-split" + query(pid), body);
    EXPECT_EQ(r.status, 400) << body.dump();
    json expected{{"success", false}, {"error", c.error}};
    if (!c.field.empty()) expected["field"] = c.field;
    EXPECT_EQ(r.body, expected) << body.dump();
  }
  json d = data(pid);
  for (const auto& r : d["transactions"]["data"]) {
    EXPECT_FALSE(shadow(r)) << r.dump();
    EXPECT_TRUE(r["split_transaction"].is_null()) << r.dump();
  }
  EXPECT_NEAR(spending(d), spending(before), 1e-9);

  // Splits that fit, either sign typed: part and remainder on the day.
  struct Fits {
    std::string hash;
    json split;
    double part, rest;
  } fits[] = {
      {sandwich, 5, -5.00, -7.50},   {sandwich, "-5", -5.00, -7.50}, {sandwich, "12", -12.00, -0.50},
      {hardware, "11", -11.00, -1.00}, {refund, "-5", 5.00, 15.00},
  };
  for (const auto& f : fits) {
    SCOPED_TRACE(f.split.dump());
    Reply r = client().post("/api/mark-split" + query(pid), {{"hash_id", f.hash}, {"split_transaction", f.split}});
    ASSERT_EQ(r.status, 200) << r.text;
    std::vector<double> parts;
    for (const auto& row : r.body["derived_rows"])
      if (row["is_shadow"] == 1) parts.push_back(row["amount"].get<double>());
    ASSERT_EQ(parts.size(), 2u) << r.text;
    std::sort(parts.begin(), parts.end());
    EXPECT_NEAR(parts[0], std::min(f.part, f.rest), 1e-9);
    EXPECT_NEAR(parts[1], std::max(f.part, f.rest), 1e-9);
    // A later refusal keeps the split that stands.
    EXPECT_EQ(client().post("/api/mark-split" + query(pid), {{"hash_id", f.hash}, {"split_transaction", "0"}}).status,
              400);
  }
  d = data(pid);
  std::map<std::string, std::vector<double>> parts;
  for (const auto& r : d["transactions"]["data"])
    if (shadow(r)) parts[r["hash_id"].get<std::string>()].push_back(r["amount"].get<double>());
  EXPECT_EQ(parts.size(), 3u);
  for (auto& [hash, p] : parts) std::sort(p.begin(), p.end());
  EXPECT_EQ(parts[sandwich].size(), 2u);
  EXPECT_NEAR(parts[sandwich][0], -12.00, 1e-9);
  EXPECT_NEAR(parts[sandwich][1], -0.50, 1e-9);
  EXPECT_NEAR(row_of(d, "SANDWICH SHOP")["split_transaction"].get<double>(), 12, 0);
  // Spending is unchanged: the parts add up to their purchases.
  EXPECT_NEAR(spending(d), spending(before), 1e-6);
}

}  // namespace
}  // namespace corvane::testing
