// Statement files as a household's banks write them, taken to the real
// program as the Upload page takes them (the preview's guess, then the
// upload): a checking export of unsigned amounts beside a DR/CR column,
// read into November's income and spending; and files of which nothing can
// be stored, which no answer calls a success. The server's clock stands at
// 15 December 2026, after the statements' November.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "served_program.h"
#include "support/test_support.h"

namespace corvane::testing {
namespace {

using json = nlohmann::json;

class HouseholdStatements : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    served_ = new ServedProgram(*dir_ / "budget.db", dir_->path(), at_time_environment("2026-12-15 12:00:00"));
  }
  static void TearDownTestSuite() {
    delete served_;
    delete dir_;
  }
  static JsonClient& client() { return served_->client(); }

  static std::string new_profile(const std::string& name) {
    Reply made = client().post("/api/profiles", {{"name", name}});
    EXPECT_EQ(made.status, 200) << made.text;
    return std::to_string(made.body["profile"]["id"].get<std::int64_t>());
  }
  static Reply preview(const std::string& pid, const std::string& text, const std::string& file_name) {
    return client().post("/api/upload-transactions/preview?profile_id=" + pid,
                         {{"head", text}, {"complete", true}, {"file_name", file_name}});
  }
  static Reply upload(const std::string& pid, const std::string& text, const std::string& file_name,
                      const std::string& institution, const std::string& account_type, const json& mapping) {
    httplib::MultipartFormDataItems items{{"file", text, file_name, "text/csv"},
                                          {"institution_name", institution, "", ""},
                                          {"account_type", account_type, "", ""},
                                          {"field_mapping", mapping.dump(), "", ""}};
    return client().post_form("/api/upload-transactions?profile_id=" + pid, items);
  }
  static json data(const std::string& pid) {
    Reply d = client().get("/api/data?profile_id=" + pid + "&transactions_limit=0");
    EXPECT_EQ(d.status, 200) << d.text.substr(0, 300);
    return d.body;
  }
  // The rows the ledger lists, "date|amount|description" in date order.
  static std::vector<std::string> rows(const json& d) {
    std::vector<std::string> out;
    for (const auto& r : d["transactions"]["data"])
      if (r.value("is_shadow", 0) == 0)
        out.push_back(fmt::format("{}|{:.2f}|{}", r["date"].get<std::string>(), r["amount"].get<double>(),
                                  r["description"].get<std::string>()));
    std::sort(out.begin(), out.end());
    return out;
  }
  // A day series of the answer summed over the days of a month ("2026-11").
  static double month_sum(const json& d, const char* key, const char* value, const std::string& month) {
    double sum = 0.0;
    for (const auto& r : d[key]["data"])
      if (r[value].is_number() && r["day"].get<std::string>().compare(0, month.size(), month) == 0)
        sum += r[value].get<double>();
    return sum;
  }
  static json held(const std::string& pid) {
    Reply h = client().get("/api/upload-transactions/institutions?profile_id=" + pid);
    EXPECT_EQ(h.status, 200) << h.text;
    return h.body["institutions"];
  }

  static TempDir* dir_;
  static ServedProgram* served_;
};

TempDir* HouseholdStatements::dir_ = nullptr;
ServedProgram* HouseholdStatements::served_ = nullptr;

// November of a checking account whose export writes every amount unsigned
// and says each row's way in a DR/CR column, dated YYYYMMDD: three credits
// (payroll 1,200.00 twice, interest 70.41: 2,470.41 in) and five debits
// (groceries 123.45, rent 1,500.00, electricity 87.60, phone 65.00, fuel
// 165.28: 1,941.33 out), so November nets 529.08. Read as written, the
// month had 4,411.74 of income and no spending.
TEST_F(HouseholdStatements, ACheckingExportWithADrCrColumnStoresItsDebitsAsMoneyOut) {
  const std::string pid = new_profile("DR/CR checking");
  const std::string text = read_text(test_data("upload/checking_dr_cr.csv"));

  // The guess offers the column, and the rows as they will be stored.
  Reply p = preview(pid, text, "checking_dr_cr.csv");
  ASSERT_EQ(p.status, 200) << p.text;
  const json& guess = p.body["guess"];
  EXPECT_EQ(guess["institution"], "");
  EXPECT_EQ(guess["account_type"], "checking_account");
  EXPECT_EQ(guess["field_mapping"], json::parse(R"({"date_field":"Posting Date","amount_field":"Amount",
                                                    "description_field":"Narrative","credit_debit_field":"DR/CR"})"));
  ASSERT_GE(p.body["rows"].size(), 3u);
  EXPECT_EQ(p.body["rows"][2], json::parse(R"({"line":4,"date":"2026-11-05","amount":-1500.0,
                                               "description":"RENT PAYMENT ZELLE"})"));

  Reply r = upload(pid, text, "checking_dr_cr.csv", "Harbor Bank", "checking_account", guess["field_mapping"]);
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["message"], "Successfully uploaded 8 new record(s)");
  EXPECT_EQ(r.body["warnings"], json::array());
  const json d = data(pid);
  EXPECT_EQ(rows(d), (std::vector<std::string>{
                         "2026-11-02|1200.00|PAYROLL NORTHWIND LTD", "2026-11-03|-123.45|GROCERY MART 0412",
                         "2026-11-05|-1500.00|RENT PAYMENT ZELLE", "2026-11-09|-87.60|CITY ELECTRIC AUTOPAY",
                         "2026-11-12|-65.00|MOBILE PHONE BILL", "2026-11-18|-165.28|SHELL OIL 5521",
                         "2026-11-20|1200.00|PAYROLL NORTHWIND LTD", "2026-11-30|70.41|INTEREST PAID"}));
  // The month as the Ledger's cards read it (spending carried negative).
  EXPECT_NEAR(month_sum(d, "income_by_day", "income", "2026-11"), 2470.41, 1e-9);
  EXPECT_NEAR(month_sum(d, "expenses_by_day", "expenses", "2026-11"), -1941.33, 1e-9);
  EXPECT_NEAR(month_sum(d, "total_income_by_day", "amount", "2026-11"), 529.08, 1e-9);

  // The same file again: every row is held already, which is still a success.
  Reply again = upload(pid, text, "checking_dr_cr.csv", "Harbor Bank", "checking_account", guess["field_mapping"]);
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(again.body["success"], true);
  EXPECT_EQ(again.body["message"], "Successfully uploaded 0 new record(s)");
  EXPECT_EQ(rows(data(pid)).size(), 8u);
}

// A Dutch bank's export writes its amounts "84,23", quoted, between commas:
// the preview says so before anything is sent, and the upload is refused
// in the same words, storing nothing. A file none of whose lines has a date
// the program reads (dates written with points) stores nothing either and
// is answered as a failure naming its lines, never with a success line.
TEST_F(HouseholdStatements, FilesOfWhichNoRowCanBeReadStoreNothingAndAreNoSuccess) {
  const std::string pid = new_profile("Nothing to store");
  const std::string dutch = read_text(test_data("upload/decimal_comma_nl.csv"));
  const std::string said =
      "This file writes amounts with a decimal comma (84,23); export it with a decimal point (84.23), or save it as "
      "CSV with a point as its decimal separator";

  Reply p = preview(pid, dutch, "decimal_comma_nl.csv");
  ASSERT_EQ(p.status, 200) << p.text;
  EXPECT_EQ(p.body["file_problem"], said);
  EXPECT_EQ(p.body["columns"], json::array());

  const json by_hand = {{"date_field", "Datum"}, {"amount_field", "Bedrag (EUR)"}, {"description_field", "Naam / Omschrijving"}};
  Reply r = upload(pid, dutch, "decimal_comma_nl.csv", "ING", "checking_account", by_hand);
  EXPECT_EQ(r.status, 400) << r.text;
  EXPECT_EQ(r.body["success"], false);
  EXPECT_EQ(r.body["error"], "decimal_comma_nl.csv: " + said);

  const std::string dotted =
      "Buchungstag,Verwendungszweck,Betrag\n"
      "02.11.2026,REWE SAGT DANKE,-12.50\n"
      "03.11.2026,GEHALT NOVEMBER,2000.00\n"
      "05.11.2026,STADTWERKE,-64.00\n"
      "09.11.2026,MIETE,-850.00\n";
  Reply none = upload(pid, dotted, "konto.csv", "Sparkasse", "checking_account",
                      {{"date_field", "Buchungstag"}, {"amount_field", "Betrag"}, {"description_field", "Verwendungszweck"}});
  EXPECT_EQ(none.status, 400) << none.text;
  EXPECT_EQ(none.body["success"], false);
  EXPECT_EQ(none.body["error"],
            "konto.csv: no line could be read as a transaction, so nothing was stored (line 2: Buchungstag "
            "'02.11.2026' is not a date; line 3: Buchungstag '03.11.2026' is not a date; line 4: Buchungstag "
            "'05.11.2026' is not a date and 1 more)");

  // Neither left a row, nor an institution with its columns to offer again.
  EXPECT_EQ(rows(data(pid)), std::vector<std::string>{});
  EXPECT_EQ(held(pid), json::array());
}

}  // namespace
}  // namespace corvane::testing
