// The figures a person reads off the ledger after uploading a checking
// statement and a card statement to the real program: which rows count as
// transfers, the balance a day closes with, and splits that do not fit their
// transaction. One server serves the whole suite; each statement order has a
// profile of its own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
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

class LedgerFigures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    served_ = new ServedProgram(*dir_ / "budget.db", dir_->path());
    for (const char* file : {kNewestFirst, kOldestFirst}) {
      Reply made = client().post("/api/profiles", {{"name", file == kNewestFirst ? "Newest first" : "Oldest first"}});
      ASSERT_EQ(made.status, 200) << made.text;
      const std::int64_t pid = made.body["profile"]["id"];
      upload(pid, file, "checking_account");
      upload(pid, "ledger_figures/card.csv", "credit_card");
      profiles_[file] = pid;
    }
  }
  static void TearDownTestSuite() {
    delete served_;
    delete dir_;
    profiles_.clear();
  }

  static JsonClient& client() { return served_->client(); }

  static void upload(std::int64_t pid, const std::string& file, const std::string& account_type) {
    httplib::MultipartFormDataItems items{{"file", read_file(test_data(file)), "statement.csv", "text/csv"},
                                          {"institution_name", "Chase", "", ""},
                                          {"account_type", account_type, "", ""}};
    Reply r = client().post_form("/api/upload-transactions?profile_id=" + std::to_string(pid), items);
    ASSERT_EQ(r.status, 200) << file << ": " << r.text;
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
  static inline std::map<std::string, std::int64_t> profiles_;  // statement file -> its profile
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

TEST_F(LedgerFigures, ASplitMustFitItsTransaction) {
  const std::int64_t pid = profiles_.at(kNewestFirst);
  const json before = data(pid);
  const std::string kroger = row_of(before, "KROGER #123")["hash_id"], payroll = row_of(before, "PAYROLL NORTHWIND")["hash_id"];
  struct Refused {
    json ids;
    json split;
    std::string error;
  } refused[] = {
      {kroger, "-100", "The split (-100) is larger than KROGER #123 on 2024-03-12 (-91.65): split off at most 91."},
      {kroger, -92, "The split (-92) is larger than KROGER #123 on 2024-03-12 (-91.65): split off at most 91."},
      {kroger, "50", "The split must have the sign of KROGER #123 on 2024-03-12 (-91.65): enter -50 to split 50 off it."},
      {payroll, "-5",
       "The split must have the sign of PAYROLL NORTHWIND on 2024-03-12 (2000.00): enter 5 to split 5 off it."},
      // One transaction of a list that does not fit: none is split.
      {json::array({kroger, payroll}), "-5",
       "The split must have the sign of PAYROLL NORTHWIND on 2024-03-12 (2000.00): enter 5 to split 5 off it."},
  };
  for (const auto& c : refused) {
    json body = {{"split_transaction", c.split}};
    body[c.ids.is_array() ? "hash_ids" : "hash_id"] = c.ids;
    Reply r = client().post("/api/mark-split" + query(pid), body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(r.body, (json{{"success", false}, {"error", c.error}})) << body.dump();
  }
  json d = data(pid);
  for (const auto& r : d["transactions"]["data"]) {
    EXPECT_FALSE(shadow(r)) << r.dump();
    EXPECT_TRUE(r["split_transaction"].is_null()) << r.dump();
  }
  EXPECT_NEAR(spending(d), spending(before), 1e-9);

  // Splits that fit: the parts carry the transaction's sign and add up to it.
  struct Fits {
    std::string hash;
    int split;
    double part, rest;
  } fits[] = {{kroger, -91, -91.0, -0.65}, {payroll, 5, 5.0, 1995.0}};
  for (const auto& f : fits) {
    Reply r = client().post("/api/mark-split" + query(pid), {{"hash_id", f.hash}, {"split_transaction", f.split}});
    ASSERT_EQ(r.status, 200) << r.text;
  }
  d = data(pid);
  for (const auto& f : fits) {
    std::vector<double> parts;
    for (const auto& r : d["transactions"]["data"])
      if (shadow(r) && r["hash_id"] == f.hash) parts.push_back(r["amount"].get<double>());
    std::sort(parts.begin(), parts.end());
    ASSERT_EQ(parts.size(), 2u) << f.split;
    EXPECT_NEAR(parts[0], std::min(f.part, f.rest), 1e-9);
    EXPECT_NEAR(parts[1], std::max(f.part, f.rest), 1e-9);
  }
  EXPECT_NEAR(spending(d), spending(before), 1e-6);
}

}  // namespace
}  // namespace corvane::testing
