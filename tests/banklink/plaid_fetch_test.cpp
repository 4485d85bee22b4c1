/*
 * Runs the bank-link fetch from request to stored rows against a fake bank service and a SQLite
 * file in a temporary directory. A fetch checks credentials and days_back, asks for accounts, then
 * for transactions page by page, converts and saves the rows by account type, and rebuilds the
 * combined tables. The FetchTest cases drive that whole path and then read the database and the
 * requests the fake recorded. The SaveData cases hand data straight to save_data and need no
 * service.
 */
#include "banklink/plaid_fetch.h"

#include <gtest/gtest.h>

#include "banklink/plaid_api.h"
#include "banklink/support/fake_bank_service.h"
#include "common/sqlite.h"
#include "ledger/database_manager.h"
#include "support/test_support.h"

namespace corvane::banklink {
namespace {

using namespace std::chrono;
using corvane::testing::ClockGuard;
using corvane::testing::EnvGuard;
using corvane::testing::FakeBankService;
using corvane::testing::TempDir;
using nlohmann::json;

json account(const std::string& id, const std::string& type, const std::string& subtype, double balance) {
  return {{"account_id", id}, {"type", type}, {"subtype", subtype}, {"balances", {{"current", balance}}}};
}

// Amounts carry the service's sign: positive is money out, negative is money in. No transaction_id
// is set, so a test that depends on ids adds them itself.
json txn(const std::string& account, const std::string& date, const std::string& name, double amount,
         const std::string& category = "Shops") {
  return {{"account_id", account},  {"date", date},
          {"name", name},           {"merchant_name", nullptr},
          {"amount", amount},       {"category", {category, "More"}},
          {"transaction_code", nullptr}};
}

// A stand-in bank, a fresh database, credentials set and the clock pinned.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fetch takes its address from the environment, so this has to be set before the first
    // fetch for the requests to reach the fake.
    env.set(PLAID_BASE_URL_ENV, bank.base_url());
    env.set("PLAID_CLIENT_ID", FakeBankService::kClientId);
    env.set("PLAID_SECRET", FakeBankService::kSecret);
  }
  // days_back and profile are Value rather than int so that a test can pass text or null and see
  // how it is refused.
  FetchResult fetch(const Value& days_back = Value(730), std::optional<std::string> label = std::nullopt,
                    const Value& profile = Value(1)) {
    return fetch_and_save_plaid_data(FakeBankService::kAccessToken, db(), days_back, label, profile);
  }
  std::filesystem::path db() const { return dir.path() / "ledger.db"; }
  // Opens a new connection for each query, so a test sees what the fetch left in the database
  // file.
  Table rows(const std::string& sql) {
    db::Connection conn(db());
    return conn.query(sql);
  }
  // A table name cannot be bound as a parameter, so it is quoted into the statement, while the
  // profile is bound. COUNT(*) yields one row even for an empty table, so there is a value to
  // dereference.
  std::int64_t count(const std::string& table, int profile = 1) {
    db::Connection conn(db());
    return conn.scalar("SELECT COUNT(*) FROM " + db::quote_ident(table) + " WHERE profile_id = ?", profile)->as_int();
  }

  // The request window is counted back from this day, so the expected start dates below can be
  // written as constants.
  ClockGuard clock{2024y / June / 30};
  TempDir dir;
  FakeBankService bank;
  EnvGuard env;
};

TEST_F(FetchTest, MissingCredentialsFailBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::optional<std::string> value;  // unset, or set to the empty text
  };
  // One variable is unset and the other is empty. Both count as not set, and the message names the
  // pair whichever one is at fault.
  for (const Case& c : {Case{"PLAID_SECRET", std::nullopt}, Case{"PLAID_CLIENT_ID", ""}}) {
    EnvGuard local;
    local.set(c.name, c.value);
    FetchResult r = fetch();
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "PLAID_CLIENT_ID and PLAID_SECRET environment variables must be set");
    EXPECT_EQ(r.total_saved, 0);
  }
  // Checked after the loop, so it covers both cases.
  EXPECT_TRUE(bank.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(db())) << "nothing touched the database either";
}

TEST_F(FetchTest, SortsAccountsIntoTypesAndSavesConvertedRows) {
  // Five accounts end up in three tables: savings joins checking, and the loan, which matches no
  // rule, falls back to checking too.
  bank.set_accounts(json::array({account("chk", "depository", "checking", 1200.0),
                                 account("sav", "depository", "savings", 5000.0),
                                 account("card", "credit", "credit card", -300.0),
                                 account("brk", "investment", "brokerage", 90000.0),
                                 account("loan", "loan", "student", -12000.0)}));
  // Set so that the test can follow the code into the action column of the investment table.
  json brokerage_buy = txn("brk", "2024-06-03", "Buy VTI", -1500);
  brokerage_buy["transaction_code"] = "purchase";
  // Seven transactions are sent and six are saved: "elsewhere" is not among the accounts the
  // service listed, so its row is dropped.
  bank.set_transactions(json::array({txn("chk", "2024-06-01", "Coffee", 12.5, "Food and Drink"),
                                     txn("chk", "2024-06-02", "Salary", -200),
                                     txn("sav", "2024-06-02", "Interest", -3.25),
                                     txn("card", "2024-06-04", "Amazon", 89.99), brokerage_buy,
                                     txn("loan", "2024-06-05", "Loan payment", 100),
                                     txn("elsewhere", "2024-06-05", "Not ours", 1)}));

  FetchResult r = fetch();
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.total_saved, 6);
  EXPECT_EQ(r.message, "Successfully fetched and saved 6 transaction(s)");
  EXPECT_EQ(bank.requests_to("/accounts/get").size(), 1u);
  auto tx_requests = bank.requests_to("/transactions/get");
  ASSERT_EQ(tx_requests.size(), 1u);
  EXPECT_EQ(tx_requests[0].body["start_date"], "2022-07-01");  // 730 days before 2024-06-30
  EXPECT_EQ(tx_requests[0].body["end_date"], "2024-06-30");
  EXPECT_EQ(bank.requests().size(), 2u);

  // Sorting by description within a date fixes the order of the two rows of 2024-06-02: Interest,
  // then Salary.
  Table checking = rows(
      "SELECT description, amount, credit_debit, balance, category, institution_name FROM "
      "plaid_checking_account_transactions WHERE profile_id = 1 ORDER BY date, description");
  ASSERT_EQ(checking.row_count(), 4u) << "checking, savings and the unmatched loan share one table";
  struct Want {
    const char* description;
    double amount;
    const char* credit_debit;
    double balance;
  };
  // The sign is flipped on saving: 12.5 out becomes -12.5 and debit, -200 in becomes 200.0 and
  // credit. The balance is the account's current one, not a running total, so Coffee and Salary
  // both show 1200.0.
  const Want want[] = {{"Coffee", -12.5, "debit", 1200.0},
                       {"Interest", 3.25, "credit", 5000.0},
                       {"Salary", 200.0, "credit", 1200.0},
                       {"Loan payment", -100.0, "debit", -12000.0}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(checking.at(i, "description").text(), want[i].description);
    EXPECT_DOUBLE_EQ(*checking.at(i, "amount").number(), want[i].amount);
    EXPECT_EQ(checking.at(i, "credit_debit").text(), want[i].credit_debit);
    EXPECT_DOUBLE_EQ(*checking.at(i, "balance").number(), want[i].balance);
    // The institution name used when the caller passes no label.
    EXPECT_EQ(checking.at(i, "institution_name").text(), "Plaid_Production");
  }
  EXPECT_EQ(checking.at(0, "category").text(), "Food and Drink");

  Table card = rows("SELECT amount, category FROM plaid_credit_card_transactions WHERE profile_id = 1");
  ASSERT_EQ(card.row_count(), 1u);
  EXPECT_DOUBLE_EQ(*card.at(0, "amount").number(), -89.99);
  EXPECT_EQ(card.at(0, "category").text(), "Shops");

  Table inv = rows("SELECT amount, action, description FROM plaid_investment_account_transactions WHERE profile_id = 1");
  ASSERT_EQ(inv.row_count(), 1u);
  // Investment amounts keep the sign they were sent with: -1500 stays -1500.0, unlike the checking
  // and card rows above.
  EXPECT_DOUBLE_EQ(*inv.at(0, "amount").number(), -1500.0);
  EXPECT_EQ(inv.at(0, "action").text(), "purchase");

  // The combined tables were rebuilt from the new rows.
  EXPECT_EQ(count("checking_account_transactions"), 4);
  EXPECT_EQ(count("credit_card_transactions"), 1);
  EXPECT_EQ(count("investment_account_transactions"), 1);
}

TEST_F(FetchTest, SecondFetchSavesNothingButStillRebuildsCombinedTables) {
  bank.set_accounts(json::array({account("chk", "depository", "checking", 100.0)}));
  bank.set_transactions(json::array({txn("chk", "2024-06-01", "Coffee", 4.5), txn("chk", "2024-06-02", "Lunch", 11)}));
  ASSERT_EQ(fetch().total_saved, 2);
  {
    // A change to a stored bank-link row that the next rebuild must carry over.
    db::Connection conn(db());
    // The row's hash_id is left as it was, so the second fetch still recognises Lunch as stored
    // and does not write over the edit.
    conn.exec("UPDATE plaid_checking_account_transactions SET category = 'Edited' WHERE description = 'Lunch'");
  }
  FetchResult again = fetch();
  EXPECT_TRUE(again.success) << again.message;
  EXPECT_EQ(again.total_saved, 0);
  EXPECT_EQ(again.message, "Successfully fetched and saved 0 transaction(s)");
  EXPECT_EQ(count("plaid_checking_account_transactions"), 2);
  Table combined = rows("SELECT category FROM checking_account_transactions WHERE description = 'Lunch'");
  ASSERT_EQ(combined.row_count(), 1u);
  EXPECT_EQ(combined.at(0, "category").text(), "Edited") << "combined rows rebuilt although nothing was new";
}

TEST_F(FetchTest, PagesWhenTheServiceHoldsMoreThanItsFirstAnswer) {
  bank.set_accounts(json::array({account("chk", "depository", "checking", 100.0)}));
  json all = json::array();
  // The date is built with a fixed "0" before the day, which holds only while d stays a single
  // digit.
  for (int d = 1; d <= 9; ++d) all.push_back(txn("chk", "2024-05-0" + std::to_string(d), "row", d));
  bank.set_transactions(all);
  // The first answer holds 4 of the 9 rows, so the next request starts at offset 4. Two requests
  // suffice only because the second brings the other 5, more than this default page.
  bank.set_default_page_size(4);
  FetchResult r = fetch();
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.total_saved, 9);
  auto reqs = bank.requests_to("/transactions/get");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body["options"]["offset"], 4);
}

TEST_F(FetchTest, ServiceErrorIsReportedWithoutWhatWasSent) {
  bank.set_accounts(json::array({account("chk", "depository", "checking", 100.0)}));
  // Called directly because the fixture's fetch() sends the fake's valid token.
  FetchResult r = fetch_and_save_plaid_data("access-sandbox-from-an-old-link", db());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.total_saved, 0);
  EXPECT_NE(r.message.find("INVALID_ACCESS_TOKEN"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("provided access token is in an invalid format"), std::string::npos) << r.message;
  // The message passes on the service's error code and text but must hold none of the three values
  // sent with the request, since it may be shown or logged.
  for (const char* secret : {"access-sandbox-from-an-old-link", FakeBankService::kSecret, FakeBankService::kClientId})
    EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
  EXPECT_EQ(bank.requests().size(), 1u) << "the accounts request failed; nothing else was asked";
}

TEST_F(FetchTest, DuplicatesWithinAndAcrossLoginsAreStoredOnce) {
  bank.set_accounts(json::array({account("chk", "depository", "checking", 100.0)}));
  // One transaction the service lists twice (its id twice) is one row; two
  // purchases alike in every field but their ids are two (two coffees).
  json listed = txn("chk", "2024-06-01", "Coffee  shop", 4.5);
  // The two entries share an id, while their names differ in case and in a doubled blank. They
  // still count as one row.
  listed["transaction_id"] = "txn-coffee";
  json again = txn("chk", "2024-06-01", "coffee shop", 4.5);
  again["transaction_id"] = "txn-coffee";
  bank.set_transactions(json::array({listed, again}));
  EXPECT_EQ(fetch().total_saved, 1) << "the same purchase listed twice in one answer";

  // A second login with the same purchase on another account: both logins
  // name their rows Plaid_Production, so the content hash is the same.
  bank.set_accounts(json::array({account("other-chk", "depository", "checking", 7.0)}));
  // Account and balance differ from the first login, yet nothing is saved, so neither takes part
  // in deciding whether a row is already stored.
  bank.set_transactions(json::array({txn("other-chk", "2024-06-01", "COFFEE SHOP", 4.5)}));
  EXPECT_EQ(fetch().total_saved, 0);

  // Under a label of its own it is a different row, and another profile keeps its own copy.
  EXPECT_EQ(fetch(Value(730), std::string("Second Bank")).total_saved, 1);
  EXPECT_EQ(fetch(Value(730), std::nullopt, Value(2)).total_saved, 1);
  // Profile 1 holds the Plaid_Production row and the Second Bank row; profile 2 holds its single
  // copy.
  EXPECT_EQ(count("plaid_checking_account_transactions", 1), 2);
  EXPECT_EQ(count("plaid_checking_account_transactions", 2), 1);
}

TEST_F(FetchTest, DaysBackMustBeANumber) {
  // Numeric text such as "30" is refused just like null and "thirty"; it is not converted.
  for (const Value& bad : {Value("30"), Value(), Value("thirty")}) {
    FetchResult r = fetch(bad);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.total_saved, 0);
    EXPECT_NE(r.message.find("days_back"), std::string::npos) << r.message;
  }
  EXPECT_TRUE(bank.requests().empty());
  // A fraction is cut off, not rounded: 7.9 counts as 7 days and gives 2024-06-23, where 8 would
  // give 2024-06-22. A service with no accounts set up is still a success.
  EXPECT_TRUE(fetch(Value(7.9)).success);
  EXPECT_EQ(bank.requests_to("/transactions/get").at(0).body["start_date"], "2024-06-23");
}

TEST_F(FetchTest, AFailingInsertIsAnErrorNotZeroSaved) {
  bank.set_accounts(json::array({account("chk", "depository", "checking", 100.0)}));
  bank.set_transactions(json::array({txn("chk", "2024-06-01", "Coffee", 4.5), txn("chk", "2024-06-02", "Tea", 3)}));
  // One day back starts the window on 2024-06-29, after both transactions. The trigger below needs
  // the table to exist but still be empty.
  ASSERT_TRUE(fetch(Value(1)).success);  // creates the schema (the window holds no transactions)
  {
    db::Connection conn(db());
    // Only Tea is refused, so Coffee could be inserted by itself. That is what lets the last check
    // tell a rolled-back batch from a partly saved one.
    conn.exec(
        "CREATE TRIGGER refuse_tea BEFORE INSERT ON plaid_checking_account_transactions "
        "WHEN NEW.description = 'Tea' BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  }
  FetchResult r = fetch();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.total_saved, 0);
  EXPECT_NE(r.message.find("disk says no"), std::string::npos) << r.message;
  EXPECT_EQ(count("plaid_checking_account_transactions"), 0) << "the batch is one transaction";
}

TEST(AccountTypeMapping, SubstringRulesInOrder) {
  struct Case {
    std::optional<std::string> type, subtype;
    const char* expected;
  };
  // Case is ignored, and either field can decide: "other" with subtype "brokerage" is an
  // investment account. Whatever matches no rule, including an account with neither field, becomes
  // a checking account.
  const Case cases[] = {
      {"depository", "checking", "checking_account"}, {"depository", "savings", "checking_account"},
      {"DEPOSITORY", "cd", "checking_account"},       {"credit", "credit card", "credit_card"},
      {"investment", "ira", "investment_account"},    {"brokerage", "brokerage", "investment_account"},
      {"other", "brokerage", "investment_account"},   {"loan", "mortgage", "checking_account"},
      {std::nullopt, std::nullopt, "checking_account"},
  };
  for (const auto& c : cases) {
    PlaidAccount a;
    a.type = c.type;
    a.subtype = c.subtype;
    EXPECT_EQ(get_account_type_from_plaid_account(a), c.expected) << c.type.value_or("-") << "/" << c.subtype.value_or("-");
  }
}

// The saving path fed directly, as the bootstrap's mock rows are.
TEST(SaveData, MockRowsAreConvertedStoredOnceAndCombined) {
  TempDir dir;
  EnvGuard env;
  env.set(PLAID_BASE_URL_ENV, std::nullopt);
  auto db = dir.path() / "ledger.db";
  PlaidDataRetriever client("sandbox", "test_client_id", "test_secret");

  PlaidData empty;
  // With nothing to save, the call returns before the database is opened, so the file is not even
  // created.
  EXPECT_EQ(client.save_data(empty, db, "Plaid_Sandbox"), 0);
  EXPECT_FALSE(std::filesystem::exists(db)) << "no transactions: no database access";

  PlaidData data;
  // These accounts carry no type, so the table is chosen by the account type passed to save_data.
  // The last value is the current balance, which is copied to the rows of that account.
  data.accounts = {{"acc_123", std::nullopt, std::nullopt, std::nullopt, 1000.0},
                   {"acc_456", std::nullopt, std::nullopt, std::nullopt, 2500.5}};
  auto mock = [](const char* id, const char* acc, const char* date, const char* name, double amount,
                 std::vector<std::string> cat) {
    PlaidTransaction t;
    t.transaction_id = id;
    t.account_id = acc;
    t.date = date;
    t.name = name;
    t.amount = amount;
    t.category = std::move(cat);
    return t;
  };
  // The signs are the service's own: 5.50 is spent, and -2000.00 is received and stored as 2000.0.
  // Of several categories only the first is kept, so the deposit becomes "Transfer".
  data.transactions = {mock("txn_1", "acc_123", "2024-01-15", "Starbucks", 5.50, {"Food and Drink"}),
                       mock("txn_3", "acc_456", "2024-01-17", "Gas Station", 35.00, {"Gas Stations"}),
                       mock("txn_4", "acc_123", "2024-01-18", "Salary Deposit", -2000.00, {"Transfer", "Payroll"})};
  EXPECT_EQ(client.save_data(data, db, "Plaid_Sandbox", "checking_account", Value(1)), 3);
  EXPECT_EQ(client.save_data(data, db, "Plaid_Sandbox", "checking_account", Value(1)), 0) << "a second run adds none";

  db::Connection conn(db);
  Table t = conn.query(
      "SELECT description, amount, credit_debit, balance, category, hash_id FROM plaid_checking_account_transactions "
      "ORDER BY date");
  ASSERT_EQ(t.row_count(), 3u);
  EXPECT_DOUBLE_EQ(*t.at(1, "balance").number(), 2500.5);
  EXPECT_DOUBLE_EQ(*t.at(2, "amount").number(), 2000.0);
  EXPECT_EQ(t.at(2, "credit_debit").text(), "credit");
  EXPECT_EQ(t.at(2, "category").text(), "Transfer");
  EXPECT_EQ(t.at(0, "hash_id").text()->size(), 64u);
  // save_data refills the combined table itself; no separate rebuild call is made here.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM checking_account_transactions")->as_int(), 3);

  // A balance statement is not a kind of transaction table this path can save to, so the type is
  // rejected with an exception instead of a count of 0.
  EXPECT_THROW(client.save_data(data, db, "Plaid_Sandbox", "investment_account_balance_statement"),
               std::invalid_argument);
}

// Two coffees of 4.50 on one day in one fetch are two purchases: both are
// saved, the same fetch again saves none. A statement of the same account
// holding the same two leaves two rows in the combined table, not four; a
// later fetch with a third coffee adds the third.
TEST(SaveData, IdenticalTransactionsOfOneFetchAreEachKept) {
  TempDir dir;
  EnvGuard env;
  env.set(PLAID_BASE_URL_ENV, std::nullopt);
  auto db = dir.path() / "ledger.db";
  PlaidDataRetriever client("sandbox", "test_client_id", "test_secret");
  // The ids run from txn_0 to txn_(n-1), so coffees(3) is coffees(2) plus one new id. The account
  // list stays empty, and the rows are saved even without an account to match.
  auto coffees = [](int n) {
    PlaidData data;
    for (int i = 0; i < n; ++i) {
      PlaidTransaction t;
      t.transaction_id = "txn_" + std::to_string(i);
      t.account_id = "acc_1";
      t.date = "2024-01-15";
      t.name = "Corner Coffee";
      t.amount = 4.50;  // money out, as the bank service writes it
      data.transactions.push_back(t);
    }
    return data;
  };
  // The distinct ids keep two otherwise equal rows apart within one fetch. The repeat finds both
  // already stored and adds none.
  EXPECT_EQ(client.save_data(coffees(2), db, "Plaid_Sandbox", "checking_account", Value(1)), 2);
  EXPECT_EQ(client.save_data(coffees(2), db, "Plaid_Sandbox", "checking_account", Value(1)), 0);

  const auto statement = dir.path() / "statement.csv";
  // The statement writes money out as negative and the date as month first, while the service sent
  // 4.50 and 2024-01-15. Both must reach the same stored form for the rows to be recognised as the
  // same purchases.
  corvane::testing::write_text(statement,
                               "Date,Description,Amount\n01/15/2024,Corner Coffee,-4.50\n01/15/2024,Corner Coffee,-4.50\n");
  {
    ledger::DatabaseInsertManager m(db, {}, Value(1));
    // Both statement rows are inserted although the fetched ones are already there; the overlap is
    // resolved only in the combined table.
    EXPECT_EQ(m.insert_checking_account_data(
                  "Chase", statement,
                  ledger::FieldMapping::from_pairs(
                      {{"date_field", "Date"}, {"amount_field", "Amount"}, {"description_field", "Description"}})),
              2);
    m.close();
  }
  // Count and sum are read together as one text: two rows of -4.5 give "2 -9.0", whereas four
  // unmerged rows would give "4 -18.0".
  auto combined = [&] {
    db::Connection conn(db);
    return conn.scalar("SELECT COUNT(*) || ' ' || SUM(amount) FROM checking_account_transactions")->as_text();
  };
  EXPECT_EQ(combined(), "2 -9.0");
  // Two of the three coffees are matched to stored rows and one is new, so the combined sum
  // becomes 3 times -4.5, or -13.5.
  EXPECT_EQ(client.save_data(coffees(3), db, "Plaid_Sandbox", "checking_account", Value(1)), 1);
  EXPECT_EQ(combined(), "3 -13.5");
}

}  // namespace
}  // namespace corvane::banklink
