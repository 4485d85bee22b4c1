// The institutions a profile holds, the mapping each one's last import used,
// and the name a typed institution is stored under.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ledger/database_manager.h"
#include "ledger/held_institutions.h"
#include "ledger_test_support.h"
#include "support/test_support.h"

namespace corvane::ledger {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_text;
using testing::shipped_config;
using V = std::vector<std::string>;

class HeldInstitutions : public ::testing::Test {
 protected:
  DatabaseInsertManager& manager(int profile = 1) {
    auto& m = managers_[profile];
    if (!m) m = std::make_unique<DatabaseInsertManager>(dir_ / "l.db", shipped_config(), profile);
    return *m;
  }
  fs::path file(const std::string& text) {
    fs::path p = dir_ / fmt::format("f{}.csv", ++files_);
    write_text(p, text);
    return p;
  }
  // Each institution as "name: type=mapping, ..." (mapping "-" when none
  // was kept), in the listed order.
  V listed(int profile = 1) {
    V out;
    for (const auto& h : held_institutions(manager(profile).conn(), profile)) {
      std::string line = h.name + ":";
      for (const auto& a : h.accounts) {
        std::string columns;
        if (a.mapping)
          for (const auto& [key, column] : a.mapping->entries())
            columns += fmt::format("{}{}={}", columns.empty() ? "" : ",", field_key_name(key), column);
        line += fmt::format(" {}[{}]", account_type_name(a.account_type), a.mapping ? columns : "-");
      }
      out.push_back(line);
    }
    return out;
  }

  TempDir dir_;
  int files_ = 0;
  std::map<int, std::unique_ptr<DatabaseInsertManager>> managers_;
};

const std::string kUnionChecking = "Date,Memo,Amt,Bal\n01/05/2026,COFFEE,-4.50,995.50\n";

TEST_F(HeldInstitutions, EachTypeKeepsTheMappingOfItsLastImport) {
  const auto first = FieldMapping::from_pairs({{"date_field", "Date"}, {"amount_field", "Amt"}, {"description_field", "Memo"}});
  const auto second = FieldMapping::from_pairs(
      {{"date_field", "Date"}, {"amount_field", "Amt"}, {"description_field", "Memo"}, {"balance_field", "Bal"}});
  const auto card = FieldMapping::from_pairs({{"date_field", "Posted"}, {"amount_field", "Charge"}, {"description_field", "Payee"}});
  auto& m = manager();
  EXPECT_EQ(m.insert_checking_account_data("Maple Leaf Credit Union", file(kUnionChecking), first), 1);
  m.insert_credit_card_account_data("Maple Leaf Credit Union", file("Posted,Payee,Charge\n01/07/2026,BOOKS,-12.00\n"), card);
  // Next month's file, the balance mapped too; nothing in it is new.
  EXPECT_EQ(m.insert_checking_account_data("Maple Leaf Credit Union", file(kUnionChecking), second), 0);
  // Through the configuration: its mapping is the one used.
  m.insert_checking_account_data("Chase", file("Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n"
                                               "DEBIT,01/08/2026,GROCER,-20.00,ACH,975.50,\n"));
  // A file that fails keeps nothing, neither rows nor mapping.
  EXPECT_THROW(m.insert_checking_account_data("Harbor CU", file(kUnionChecking),
                                              FieldMapping::from_pairs({{"date_field", "When"}})),
               StatementImportError);
  // Rows stored before mappings were kept: held, without a mapping.
  m.conn().execute("INSERT INTO statement_credit_card_transactions (profile_id, institution_name, hash_id) "
                   "VALUES (1, 'old bank', 'h1')");
  // Another profile's import is its own.
  manager(2).insert_checking_account_data("Riverside", file(kUnionChecking), first);

  EXPECT_EQ(listed(), (V{"Chase: checking_account[date_field=Posting Date,amount_field=Amount,description_field="
                         "Description,balance_field=Balance,credit_debit_field=Details]",
                         "Maple Leaf Credit Union: checking_account[date_field=Date,amount_field=Amt,description_field="
                         "Memo,balance_field=Bal] credit_card[date_field=Posted,amount_field=Charge,description_field=Payee]",
                         "old bank: credit_card[-]"}));
  EXPECT_EQ(listed(2), V{"Riverside: checking_account[date_field=Date,amount_field=Amt,description_field=Memo]"});
}

TEST_F(HeldInstitutions, ANameEqualButForCaseOrSpacingIsTheConfiguredOrHeldOne) {
  const auto mapping = FieldMapping::from_pairs({{"date_field", "Date"}, {"amount_field", "Amt"}, {"description_field", "Memo"}});
  auto& m = manager();
  m.insert_checking_account_data("Maple Leaf Credit Union", file(kUnionChecking), mapping);
  m.insert_checking_account_data("Caisse Épargne", file(kUnionChecking), mapping);
  // Two spellings held from before; the one imported last is taken.
  m.conn().execute("INSERT INTO statement_checking_account_transactions (profile_id, institution_name, hash_id) "
                   "VALUES (1, 'Harbor CU', 'h1'), (1, 'harbor cu', 'h2')");
  m.conn().execute("INSERT INTO statement_upload_mappings (profile_id, institution_name, account_type, "
                   "field_mapping, uploaded_at) VALUES (1, 'harbor cu', 'checking_account', "
                   "'{\"date_field\": \"Date\"}', '2026-01-02 10:00:00'), (1, 'Harbor CU', 'credit_card', "
                   "'{\"date_field\": \"Date\"}', '2026-01-01 10:00:00')");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Maple Leaf Credit Union", "Maple Leaf Credit Union"},
      {"  maple leaf   CREDIT union\t", "Maple Leaf Credit Union"},
      {"Maple_Leaf_Credit_Union", "Maple Leaf Credit Union"},
      {"CAISSE ÉPARGNE", "Caisse Épargne"},
      {"CHASE", "Chase"},
      {"american express", "American_Express"},
      {"HARBOR  CU", "harbor cu"},
      {"Harbor CU", "Harbor CU"},
      // A short name people write for a configured one.
      {"Amex", "American_Express"},
      {"AmEx", "American_Express"},
      {"Schwab", "Charles_Schwab"},
      // More than case or spacing: a name of its own, trimmed.
      {"Chas", "Chas"},
      {"Maple Leaf Credit", "Maple Leaf Credit"},
      {"MapleLeaf Credit Union", "MapleLeaf Credit Union"},
      {" New  Bank ", "New  Bank"},
  };
  for (const auto& [typed, stored] : cases)
    EXPECT_EQ(stored_institution_name(m.conn(), 1, typed, m.config()), stored) << typed;
  // Another profile holds none of them.
  EXPECT_EQ(stored_institution_name(m.conn(), 2, "maple leaf credit union", m.config()), "maple leaf credit union");
}

}  // namespace
}  // namespace corvane::ledger
