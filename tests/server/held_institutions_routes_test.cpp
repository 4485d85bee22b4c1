// A typed institution remembered by the real program: listed with the
// mapping of its last upload, and a later upload typed in another case and
// spacing stored under the held name.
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

// Each test gets a fresh folder, a database in it and a running program of its own, so the
// institutions and rows one test stores can't show up in another.
class HeldInstitutionRoutes : public ::testing::Test {
 protected:
  HeldInstitutionRoutes() : served_(dir_ / "budget.db", dir_.path(), at_time_environment("2026-06-15 12:00:00")) {}

  JsonClient& client() { return served_.client(); }
  // Sends the file as a multipart form and hands back the reply unchecked, so each caller must
  // test the status itself. The field_mapping part is sent even when the mapping is empty, and
  // postprocess is 0 to defer the refresh, since these tests read only the rows and the
  // institution list.
  Reply upload(const std::string& pid, const std::string& institution, const std::string& text,
               const std::string& mapping) {
    httplib::MultipartFormDataItems items{{"file", text, "statement.csv", "text/csv"},
                                          {"institution_name", institution, "", ""},
                                          {"account_type", "checking_account", "", ""},
                                          {"field_mapping", mapping, "", ""},
                                          {"postprocess", "0", "", ""}};
    return client().post_form("/api/upload-transactions?profile_id=" + pid, items);
  }
  // The profile's rows as "institution|date|amount|description", sorted.
  std::vector<std::string> rows(const std::string& pid) {
    // The status is not tested here: a reply object without transactions gives an empty list,
    // which then fails the caller's comparison.
    Reply d = client().get("/api/data?profile_id=" + pid + "&transactions_limit=0");
    std::vector<std::string> out;
    for (const auto& r : d.body["transactions"]["data"])
      out.push_back(fmt::format("{}|{}|{:.2f}|{}", r["institution_name"].get<std::string>(), r["date"].get<std::string>(),
                                r["amount"].get<double>(), r["description"].get<std::string>()));
    // Sorting makes the comparison independent of the order in the reply. Text order is by
    // institution first, and the year-month-day dates then fall in time order within each one.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay declared before served_, which is built from its path; members are destroyed in
  // reverse order, so served_ also goes first.
  TempDir dir_;
  ServedProgram served_;
};

TEST_F(HeldInstitutionRoutes, ATypedInstitutionIsOfferedAgainWithItsMappingAndKeepsItsName) {
  Reply made = client().post("/api/profiles", {{"name", "Credit union"}});
  ASSERT_EQ(made.status, 200) << made.text;
  const std::string pid = std::to_string(made.body["profile"]["id"].get<std::int64_t>());
  Reply none = client().get("/api/upload-transactions/institutions?profile_id=" + pid);
  ASSERT_EQ(none.status, 200) << none.text;
  // Equal only to an array that is present and empty; a missing key would read as null and fail.
  EXPECT_EQ(none.body["institutions"], json::array());

  // January's file, its columns mapped by hand.
  const std::string mapping = R"({"date_field":"Date","amount_field":"Amt","description_field":"Memo"})";
  Reply first = upload(pid, "Maple Leaf Credit Union",
                       "Date,Memo,Amt\n01/05/2026,GYM MEMBERSHIP,-45.00\n01/20/2026,PAYROLL,1500.00\n", mapping);
  ASSERT_EQ(first.status, 200) << first.text;
  EXPECT_EQ(first.body["count"], 2);

  Reply listed = client().get("/api/upload-transactions/institutions?profile_id=" + pid);
  ASSERT_EQ(listed.status, 200) << listed.text;
  // Fatal on purpose, because the next line takes element 0.
  ASSERT_EQ(listed.body["institutions"].size(), 1u) << listed.text;
  // A reference into listed, whose mapping is sent again with the second upload, so listed must
  // stay unchanged until then.
  const json& held = listed.body["institutions"][0];
  EXPECT_EQ(held["name"], "Maple Leaf Credit Union");
  EXPECT_EQ(held["configured"], false);
  ASSERT_EQ(held["account_types"].size(), 1u);
  EXPECT_EQ(held["account_types"][0]["account_type"], "checking_account");
  // Objects compare by key and value, so the order of the three fields does not matter.
  EXPECT_EQ(held["account_types"][0]["field_mapping"],
            (json{{"date_field", "Date"}, {"amount_field", "Amt"}, {"description_field", "Memo"}}));
  EXPECT_TRUE(held["account_types"][0]["uploaded_at"].is_string());

  // February's file under the name typed another way, with the mapping the
  // list gave: the payroll of 20 January is in both files and is stored once.
  Reply second = upload(pid, "  maple LEAF   credit_union ",
                        "Date,Memo,Amt\n01/20/2026,PAYROLL,1500.00\n02/05/2026,GYM MEMBERSHIP,-45.00\n"
                        "02/09/2026,GROCER,-61.20\n",
                        held["account_types"][0]["field_mapping"].dump());
  ASSERT_EQ(second.status, 200) << second.text;
  // Three rows are sent and two counted: the payroll matches January's row in date, amount and
  // description. The gym fee has the same amount and text as January's but another date, so it is
  // new.
  EXPECT_EQ(second.body["count"], 2);
  // A configured institution typed in small letters, without a mapping: the
  // configuration's columns are read.
  Reply chase = upload(pid, "chase",
                       "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n"
                       "DEBIT,02/10/2026,HARDWARE,-19.99,ACH,980.01,\n",
                       "");
  ASSERT_EQ(chase.status, 200) << chase.text;

  // Five rows: two from January, two new in February and one from Chase. Both spellings must have
  // ended under the first one typed, or the February rows would stand under another name.
  EXPECT_EQ(rows(pid), (std::vector<std::string>{"Chase|2026-02-10|-19.99|HARDWARE",
                                                 "Maple Leaf Credit Union|2026-01-05|-45.00|GYM MEMBERSHIP",
                                                 "Maple Leaf Credit Union|2026-01-20|1500.00|PAYROLL",
                                                 "Maple Leaf Credit Union|2026-02-05|-45.00|GYM MEMBERSHIP",
                                                 "Maple Leaf Credit Union|2026-02-09|-61.20|GROCER"}));
  // A name of blanks only is no name.
  Reply blank = upload(pid, " \t ", "Date,Memo,Amt\n02/11/2026,TEA,-3.00\n", mapping);
  // The mapping is one that worked before, so the refusal comes from the name alone.
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body.value("error", ""), "Institution name is required");

  Reply after = client().get("/api/upload-transactions/institutions?profile_id=" + pid);
  std::vector<std::string> names;
  // The names are not sorted here, so the order of the reply is tested too. The suffix puts the
  // configured flag into the same comparison: Chase has it although it was typed in small letters.
  for (const auto& h : after.body["institutions"]) names.push_back(h["name"].get<std::string>() + (h["configured"].get<bool>() ? " (configured)" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"Chase (configured)", "Maple Leaf Credit Union"}));
  // Profile 1 holds none of them.
  EXPECT_EQ(client().get("/api/upload-transactions/institutions?profile_id=1").body["institutions"], json::array());
}

}  // namespace
}  // namespace corvane::testing
