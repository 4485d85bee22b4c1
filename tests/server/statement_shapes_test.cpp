// Statement files in the shapes banks write them, uploaded to the real
// program: what each upload answers (its row count, its warnings or its
// error) and the rows the ledger then lists. Each case has a profile of its
// own; one server serves them all, on a clock set to 15 June 2026.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "served_program.h"
#include "support/test_support.h"

namespace corvane::testing {
namespace {

using json = nlohmann::json;

constexpr const char* kChecking = R"({"date_field":"Date","amount_field":"Amount","description_field":"Description"})";

struct Upload {
  std::string text;
  const char* account_type = "checking_account";
  const char* mapping = kChecking;
  // What the answer says: the rows it stored, or (status 500) its error.
  int status = 200;
  std::int64_t count = 0;
  std::vector<std::string> warnings = {};
  std::string error = {};
};

struct Case {
  const char* name;
  std::vector<Upload> uploads;
  // The profile's rows afterwards as the ledger lists them, "date|amount|
  // description" in date order.
  std::vector<std::string> rows;
};

const std::string kCoffees =
    "Date,Description,Amount\n"
    "03/02/2026,Corner Coffee,-4.50\n"
    "03/02/2026,Corner Coffee,-4.50\n"
    "03/03/2026,Book Shop,-18.00\n";

const std::vector<Case> kCases = {
    {"lines of blanks only are blank lines",
     {{.text = "Date,Description,Amount\n"
               "03/02/2026,Payroll,2000.00\n"
               ",,\n"
       " , , \n"
       "   \n"
       "03/03/2026,Grocer,-62.10\n",
       .count = 2}},
     {"2026-03-02|2000.00|Payroll", "2026-03-03|-62.10|Grocer"}},

    // Two coffees of 4.50 at one shop on one day are two purchases; the
    // same file again stores nothing, and a later statement that overlaps
    // it stores only its new row (a third coffee, two days later).
    {"identical rows are each kept, once",
     {{.text = kCoffees, .count = 3},
      {.text = kCoffees, .count = 0},
      {.text = kCoffees + "03/05/2026,Corner Coffee,-4.50\n", .count = 1}},
     {"2026-03-02|-4.50|Corner Coffee", "2026-03-02|-4.50|Corner Coffee", "2026-03-03|-18.00|Book Shop",
      "2026-03-05|-4.50|Corner Coffee"}},

    // A comma is a thousands separator between groups of three digits
    // only; a decimal comma is no amount, and is reported, not read as
    // 1250, 1.23456 or -45.
    {"comma amounts in an investment file",
     {{.text = "Date,Action,Description,Amount\n"
       "03/02/2026,Buy,INDEX FUND,\"-1,234.56\"\n"
       "03/03/2026,Sell,INDEX FUND,\"12,345\"\n"
       "03/04/2026,Div,INDEX FUND,\"12,50\"\n"
       "03/05/2026,Div,BOND FUND,\"1.234,56\"\n"
       "03/06/2026,Buy,BOND FUND,\"-4,5\"\n"
       "03/09/2026,Buy,BOND FUND,\"-$1,000.00\"\n",
       .account_type = "investment_account",
       .mapping = R"({"date_field":"Date","amount_field":"Amount","description_field":"Description","action_field":"Action"})",
       .count = 6,
       .warnings = {"shapes.csv: column 'Amount': 3 cells could not be read and were stored empty (line 4: '12,50', "
                    "line 5: '1.234,56', line 6: '-4,5')"}}},
     {"2026-03-02|-1234.56|INDEX FUND", "2026-03-03|12345.00|INDEX FUND", "2026-03-04|null|INDEX FUND",
      "2026-03-05|null|BOND FUND", "2026-03-06|null|BOND FUND", "2026-03-09|-1000.00|BOND FUND"}},

    // In 2026 a two-digit year up to 27 (next year) is this century's, a
    // later one the last century's.
    {"two-digit years",
     {{.text = "Date,Description,Amount\n"
       "12/31/69,Old cheque,-10.00\n"
       "01/02/27,Next year,-20.00\n"
       "03/04/28,Long ago,-30.00\n",
       .count = 3}},
     {"1928-03-04|-30.00|Long ago", "1969-12-31|-10.00|Old cheque", "2027-01-02|-20.00|Next year"}},

    // The missing columns in the order the mapping gives them (date,
    // amount, description), not sorted by field key.
    {"missing columns in the mapping's order",
     {{.text = "Date,Description,Amount\n03/02/2026,Payroll,2000.00\n",
       .mapping = R"({"date_field":"Posted","amount_field":"Amt","description_field":"Memo"})",
       .status = 500,
       .error = "Missing required columns in CSV: ['Posted', 'Amt', 'Memo']. Found columns: ['Date', "
                "'Description', 'Amount']"}},
     {}},
};

class StatementShapes : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    served_ = new ServedProgram(*dir_ / "budget.db", dir_->path(), at_time_environment("2026-06-15 12:00:00"));
  }
  static void TearDownTestSuite() {
    delete served_;
    delete dir_;
  }
  static JsonClient& client() { return served_->client(); }

  static TempDir* dir_;
  static ServedProgram* served_;
};

TempDir* StatementShapes::dir_ = nullptr;
ServedProgram* StatementShapes::served_ = nullptr;

TEST_P(StatementShapes, UploadsAnswerAndStoreWhatTheFileHolds) {
  const Case& c = GetParam();
  Reply made = client().post("/api/profiles", {{"name", c.name}});
  ASSERT_EQ(made.status, 200) << made.text;
  const std::string pid = std::to_string(made.body["profile"]["id"].get<std::int64_t>());

  for (std::size_t i = 0; i < c.uploads.size(); ++i) {
    SCOPED_TRACE("upload " + std::to_string(i + 1));
    const Upload& u = c.uploads[i];
    httplib::MultipartFormDataItems items{{"file", u.text, "shapes.csv", "text/csv"},
                                          {"institution_name", "Shapes_Bank", "", ""},
                                          {"account_type", u.account_type, "", ""},
                                          {"field_mapping", u.mapping, "", ""},
                                          {"postprocess", "0", "", ""}};
    Reply r = client().post_form("/api/upload-transactions?profile_id=" + pid, items);
    ASSERT_EQ(r.status, u.status) << r.text;
    if (u.status != 200) {
      EXPECT_EQ(r.body.value("error", ""), u.error);
      continue;
    }
    EXPECT_EQ(r.body["count"], u.count);
    EXPECT_EQ(r.body["warnings"].get<std::vector<std::string>>(), u.warnings);
  }

  Reply d = client().get("/api/data?profile_id=" + pid + "&transactions_limit=0");
  ASSERT_EQ(d.status, 200) << d.text;
  std::vector<std::string> rows;
  for (const auto& r : d.body["transactions"]["data"]) {
    if (r.value("is_shadow", 0) != 0) continue;
    const std::string amount = r["amount"].is_number() ? fmt::format("{:.2f}", r["amount"].get<double>()) : "null";
    rows.push_back(fmt::format("{}|{}|{}", r["date"].get<std::string>(), amount, r["description"].get<std::string>()));
  }
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, c.rows);
}

INSTANTIATE_TEST_SUITE_P(Files, StatementShapes, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name))
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name;
                         });

}  // namespace
}  // namespace corvane::testing
