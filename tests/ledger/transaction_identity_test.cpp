/*
 * Checks how a transaction gets its identity hash and how stored rows are combined using the same
 * rules. The first tests call free functions on literal values: the text that is hashed, the
 * folding of descriptions, the sign rules for card and bank-link amounts, and the trade test. The
 * CombinedTables tests insert statement and bank-link rows, refresh through a DatabaseManager on a
 * temporary database, and read the combined tables back as pipe-joined strings. The hash covers
 * the institution, so equal charges from two sources carry different hashes and the refresh has to
 * match them on the other fields.
 */
#include "ledger/transaction_identity.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "ledger/database_manager.h"
#include "ledger_test_support.h"
#include "support/test_support.h"

namespace corvane::ledger {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using testing::rows_of;
using testing::shipped_config;
using V = std::vector<std::string>;

TEST(TransactionIdentity, HashOfTheWorkedExample) {
  Value amount(-12.5), date("2024-01-05"), description("  coffee \t  shop  "), institution("Chase");
  EXPECT_EQ(hash_input_text(amount, date, description, institution),
            "amount:-12.5000000000|date:2024-01-05|description:COFFEE SHOP|institution_name:Chase");
  // The digest is spelled out because hash_id is stored with the rows: a change to the hashed
  // text, even in spacing or decimals, would give the same transaction a new identity.
  EXPECT_EQ(_generate_hash_id(amount, date, description, institution),
            "14e609732ddd82fa02418782d21332f3107276895231fff45724a7a51aa1b100");
  // The record form picks its four fields by key, so their order does not matter, and profile_id
  // and category do not enter the hash.
  Record r{{"institution_name", institution}, {"date", date}, {"amount", amount}, {"description", description},
           {"profile_id", Value(9)}, {"category", Value("ignored")}};
  EXPECT_EQ(_generate_hash_id(r), _generate_hash_id(amount, date, description, institution));
  // A record with only a date still gets a hash instead of failing.
  EXPECT_EQ(_generate_hash_id(Record{{"date", date}}),
            "a306bc448ebee9ce5fcdc2e5124f054d0c3d7139c58ad48a3ce595d93b83f04f");
}

TEST(TransactionIdentity, WhatCountsAsTheSameDescription) {
  // Dereferences the optional, so it is only for non-null values; the null case is checked
  // separately below.
  auto norm = [](std::string s) { return *normalize_hash_description(Value(s)); };
  EXPECT_EQ(norm("Coffee Shop"), "COFFEE SHOP");
  EXPECT_EQ(norm("\xC2\xA0 coffee\x1F\x0B shop\r\n"), "COFFEE SHOP");  // no-break space, separators, VT
  // The literal is split because a C++ hex escape takes in every hex digit that follows, and "e"
  // is one. The same holds for "b" in the next two cases.
  EXPECT_EQ(norm("stra\xC3\x9F" "e"), "STRASSE");                      // full upper-case mapping
  EXPECT_EQ(norm("caf\xC3\xA9\xE2\x80\x83" "bar"), "CAF\xC3\x89 BAR");     // em space inside
  EXPECT_EQ(norm("a\xE2\x80\x8B" "b"), "A\xE2\x80\x8B" "B");            // zero-width space is no white space
  EXPECT_FALSE(normalize_hash_description(Value()).has_value());
  EXPECT_EQ(*normalize_hash_description(Value(5)), "5");

  // The ASCII fast path agrees with the Unicode definition for every ASCII character.
  for (char32_t c = 0; c < 0x80; ++c) {
    // The letters on both sides keep the tested character in the middle; at an edge, white space
    // would be trimmed instead of becoming a single space.
    std::string s = "x";
    s += text::from_u32(std::u32string(1, c));
    s += "y";
    bool space = text::is_space(c);
    EXPECT_EQ(norm(s), space ? "X Y" : text::upper(s)) << static_cast<int>(c);
  }
}

TEST(TransactionIdentity, AmountsAndOtherValuesAsTheyAreHashed) {
  auto text = [](const Value& amount) { return hash_input_text(amount, Value(), Value(), Value()); };
  // The sum is 0.30000000000000004 as a double; ten decimals drop that noise, so it hashes like
  // 0.3.
  EXPECT_EQ(text(Value(0.1 + 0.2)), "amount:0.3000000000|date:None|description:None|institution_name:None");
  EXPECT_EQ(text(Value(-0.0)).substr(0, 21), "amount:-0.0000000000|");
  // Integers and text are written as they stand, without the ten decimals that doubles get, so 5
  // and 5.0 give different hashes.
  EXPECT_EQ(text(Value(5)).substr(0, 9), "amount:5|");
  EXPECT_EQ(text(Value("7.5")).substr(0, 11), "amount:7.5|");
  // The first amount rounds to 1.0000000000 and the second to 1.0000000001, so a difference in the
  // tenth decimal is still a different transaction.
  EXPECT_NE(_generate_hash_id(Value(1.00000000001), Value("d"), Value("x"), Value("i")),
            _generate_hash_id(Value(1.0000000001), Value("d"), Value("x"), Value("i")));
  // Dates are hashed as text: two spellings of one day are two identities.
  EXPECT_NE(_generate_hash_id(Value(1.0), Value("2024-01-05"), Value("x"), Value("i")),
            _generate_hash_id(Value(1.0), Value("2024-1-5"), Value("x"), Value("i")));
}

TEST(TransactionIdentity, CreditCardCredits) {
  struct Case {
    Value amount, description, category;
    std::optional<double> expected;
  };
  // A credit word in the description or the category makes the amount positive, whatever its sign
  // was; without one the sign stays. Numeric text is read as a number, and an amount that is null
  // or unreadable gives no value.
  const std::vector<Case> cases = {
      {Value(45.1), Value("AUTOPAY 123"), Value(), 45.1},
      {Value(-45.1), Value("autopay 123"), Value(), 45.1},
      {Value(-30.0), Value("GROCER"), Value("Food"), -30.0},
      {Value(30.0), Value("GROCER"), Value("Food"), 30.0},
      {Value(-12.0), Value("SHOP"), Value("Store credit"), 12.0},
      {Value(-9.0), Value("UNRETURNABLE ITEM"), Value(), 9.0},  // plain substring test
      {Value(-500.0), Value("  thank you  "), Value(), 500.0},
      {Value("7.5"), Value(), Value(), 7.5},
      {Value("seven"), Value("REFUND"), Value(), std::nullopt},
      {Value(), Value("REFUND"), Value(), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_normalize_credit_card_statement_amount(c.amount, c.description, c.category), c.expected)
        << (c.description.text() ? *c.description.text() : "");
}

TEST(TransactionIdentity, BankLinkCheckingSignRule) {
  EXPECT_EQ(apply_plaid_checking_sign(Value(20.0), Value("debit")), Value(-20.0));
  EXPECT_EQ(apply_plaid_checking_sign(Value(20.0), Value("DEBIT")), Value(-20.0));
  // Case is ignored but the trailing space is not trimmed, so this matches neither word and the
  // amount passes through unchanged.
  EXPECT_EQ(apply_plaid_checking_sign(Value(20.0), Value("debit ")), Value(20.0));
  // Debit sets the sign instead of flipping it, so applying the rule again to an amount already
  // stored as negative does no harm.
  EXPECT_EQ(apply_plaid_checking_sign(Value(-20.0), Value("debit")), Value(-20.0));
  EXPECT_EQ(apply_plaid_checking_sign(Value(-20.0), Value("credit")), Value(20.0));
  EXPECT_EQ(apply_plaid_checking_sign(Value(0.0), Value("credit")), Value(0.0));
  EXPECT_EQ(apply_plaid_checking_sign(Value(), Value("debit")), Value());
}

// A trade by the first words of its action, whole words in any case: as
// the shipped layout writes them and as brokerages write them.
TEST(TransactionIdentity, TradesByTheFirstWordsOfTheirAction) {
  // The words are matched exactly, not by stem: "REINVESTMENT" counts and "Reinvest" does not.
  // "YOU SOLD" passes on its second word.
  const std::pair<const char*, bool> cases[] = {
      {"Buy", true},
      {" sell ", true},
      {"Sale", true},
      {"YOU BOUGHT APPLE INC (AAPL) (Cash)", true},
      {"YOU SOLD MICROSOFT CORP (MSFT) (Margin)", true},
      {"REINVESTMENT VANGUARD TOTAL STOCK", true},
      {"Buy to Open", true},
      {"\xC2\xA0Sell", true},  // after a no-break space
      {"DIVIDEND RECEIVED", false},
      {"Reinvest Shares", false},  // the Sample's dividend reinvestment, no trade as before
      {"Non-Qualified Div", false},
      {"Bank Interest", false},
      {"MoneyLink Deposit", false},
      {"SALES TAX REFUND", false},  // "sales" is no "sale"
      {"TRANSFER OF ASSETS SOLD", false},  // the trade word is not among the first two
      {"Buyback", false},
      {"", false},
  };
  for (const auto& [action, trade] : cases) EXPECT_EQ(is_trade_action(action), trade) << action;
}

// Combined tables ----------------------------------------------------------------

class CombinedTables : public ::testing::Test {
 protected:
  void SetUp() override { m_ = std::make_unique<DatabaseManager>(dir_ / "c.db", shipped_config(), 1); }
  db::Connection& c() { return m_->conn(); }
  // Hashes the amount as given, before any bank-link sign rule. The credit_debit argument is used
  // only for checking tables, where an empty string is stored as null; for other tables it is
  // ignored.
  void add(const std::string& table, const std::string& institution, const std::string& date, double amount,
           const std::string& description, int profile = 1, const std::string& credit_debit = "") {
    Value hash(_generate_hash_id(Value(amount), Value(date), Value(description), Value(institution)));
    if (table.find("checking") != std::string::npos)
      c().execute("INSERT INTO " + table +
                      " (profile_id, institution_name, date, amount, description, credit_debit, hash_id) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?)",
                  profile, institution, date, amount, description,
                  credit_debit.empty() ? Value() : Value(credit_debit), hash);
    else
      c().execute("INSERT INTO " + table +
                      " (profile_id, institution_name, date, amount, description, hash_id) VALUES (?, ?, ?, ?, ?, ?)",
                  profile, institution, date, amount, description, hash);
  }
  // Declared before the manager, so it is destroyed after it and the database is closed while its
  // directory still exists.
  TempDir dir_;
  std::unique_ptr<DatabaseManager> m_;
};

TEST_F(CombinedTables, StatementRowWinsOverTheSameBankLinkRow) {
  add("statement_checking_account_transactions", "Chase", "2024-01-05", -12.5, "Coffee  Shop");
  // The debit turns 12.5 into -12.5 and the description folds to COFFEE SHOP, so this equals the
  // Chase row and is left out, although institution and hash differ.
  add("plaid_checking_account_transactions", "Plaid", "2024-01-05", 12.5, "COFFEE SHOP", 1, "debit");
  add("plaid_checking_account_transactions", "Plaid", "2024-01-06", 30.0, "REFUND", 1, "credit");
  m_->refresh_combined_transactions(AccountType::CheckingAccount);
  EXPECT_EQ(rows_of(c(), "SELECT institution_name, date, amount FROM checking_account_transactions ORDER BY id"),
            (V{"Chase|2024-01-05|-12.5", "Plaid|2024-01-06|30.0"}));
  EXPECT_EQ(rows_of(c(), "SELECT account_type, amount FROM all_actual_transactions ORDER BY id"),
            (V{"checking_account|-12.5", "checking_account|30.0"}));
}

// The same charge on the statements of two institutions is two purchases;
// a bank-link row is left out when a statement row of any institution holds
// it, and otherwise kept, also beside an equal bank-link row of another
// institution.
TEST_F(CombinedTables, StatementRowsOfTwoInstitutionsAreEachKept) {
  add("statement_credit_card_transactions", "Amex", "2024-02-01", -5.0, "TEA");
  add("statement_credit_card_transactions", "Chase", "2024-02-01", -5.0, "tea");
  add("plaid_credit_card_transactions", "Plaid", "2024-02-01", -5.0, "Tea");
  add("plaid_credit_card_transactions", "Plaid", "2024-02-02", -9.0, "LUNCH");
  add("plaid_credit_card_transactions", "Other link", "2024-02-02", -9.0, "LUNCH");
  m_->refresh_combined_transactions("credit_card");
  EXPECT_EQ(rows_of(c(), "SELECT institution_name, date, amount FROM credit_card_transactions ORDER BY id"),
            (V{"Amex|2024-02-01|-5.0", "Chase|2024-02-01|-5.0", "Plaid|2024-02-02|-9.0", "Other link|2024-02-02|-9.0"}));
  // Two teas and two lunches: -5 - 5 - 9 - 9 = -28.
  EXPECT_EQ(rows_of(c(), "SELECT COUNT(*), SUM(amount) FROM all_actual_transactions"), V{"4|-28.0"});
}

TEST_F(CombinedTables, BankLinkDebitsTurnNegativeInStoreAndInCombinedRows) {
  add("plaid_checking_account_transactions", "Plaid", "2024-03-01", 20.0, "ATM", 1, "DEBIT");
  add("plaid_checking_account_transactions", "Plaid", "2024-03-02", 20.0, "ODD", 1, "debit ");
  m_->refresh_combined_transactions(AccountType::CheckingAccount);
  EXPECT_EQ(rows_of(c(), "SELECT amount FROM checking_account_transactions ORDER BY id"), (V{"-20.0", "20.0"}));
  // Drops the first manager before the file is opened again; c() must not be called after this.
  m_.reset();
  DatabaseManager again(dir_ / "c.db", shipped_config(), 1);
  EXPECT_EQ(rows_of(again.conn(), "SELECT amount FROM plaid_checking_account_transactions ORDER BY id"),
            (V{"-20.0", "20.0"}));
}

TEST_F(CombinedTables, RowsWithoutHashGetOneAndOtherProfilesStayAsTheyAre) {
  add("statement_investment_account_transactions", "Schwab", "2024-01-01", 10.0, "DIV", 2);
  // Plain SQL is used because add() fills in hash_id for every row.
  c().exec("INSERT INTO statement_investment_account_transactions (profile_id, institution_name, date, amount, description)"
           " VALUES (1, 'Schwab', '2024-01-02', -3.0, 'FEE')");
  // Opening a manager for profile 2 is enough to build its combined rows; no refresh is called for
  // it here.
  DatabaseManager two(dir_ / "c.db", shipped_config(), 2);
  auto before = rows_of(c(), "SELECT * FROM investment_account_transactions WHERE profile_id = 2");
  m_->refresh_combined_transactions(AccountType::InvestmentAccount);
  EXPECT_EQ(rows_of(c(), "SELECT hash_id FROM investment_account_transactions WHERE profile_id = 1"),
            V{_generate_hash_id(Value(-3.0), Value("2024-01-02"), Value("FEE"), Value("Schwab"))});
  EXPECT_EQ(rows_of(c(), "SELECT * FROM investment_account_transactions WHERE profile_id = 2"), before);
  // Without this, two empty results would also compare equal above.
  EXPECT_EQ(before.size(), 1u);
}

TEST_F(CombinedTables, UnsupportedAccountTypeChangesNothing) {
  add("statement_checking_account_transactions", "Chase", "2024-01-05", -1.0, "X");
  m_->refresh_all_combined_transactions();
  auto before = rows_of(c(), "SELECT * FROM checking_account_transactions");
  // Caught by hand so that the message can be checked too; FAIL covers the case where nothing is
  // thrown.
  try {
    m_->refresh_combined_transactions("savings_account");
    FAIL();
  } catch (const UnsupportedAccountType& e) {
    EXPECT_EQ(std::string(e.what()), "Unsupported account type: savings_account");
  }
  // A valid enumerator can be unsupported as well: this one is refused just like the unknown name.
  EXPECT_THROW(m_->refresh_combined_transactions(AccountType::InvestmentAccountBalanceStatement),
               UnsupportedAccountType);
  EXPECT_EQ(rows_of(c(), "SELECT * FROM checking_account_transactions"), before);
}

}  // namespace
}  // namespace corvane::ledger
