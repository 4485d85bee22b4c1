// The kind of account a statement file comes from, taken to the real program
// as the Upload page takes it: the preview guesses the file's institution,
// account type and columns, the file is uploaded with them (a name typed
// for the institution when the guess has none), and the ledger then lists
// its rows, every one worked out by hand from the file. One server serves
// the suite on a clock set to 15 January 2027; each file has a profile of
// its own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "served_program.h"
#include "support/test_support.h"

namespace corvane::testing {
namespace {

using json = nlohmann::json;

struct KindCase {
  const char* name;
  std::string text;
  // Chosen on the file's card before the guess is read, when given.
  const char* chosen_institution = nullptr;
  // The guess: its institution ("" none) and account type, and what
  // decided the type.
  std::string institution = {};
  std::string account_type = {};
  std::string from = {};
  // The rows the ledger then lists, "date|amount|description".
  std::vector<std::string> rows = {};
  // A brokerage history's income and spending as the ledger totals them
  // (its trades are neither), when given.
  std::optional<double> income = std::nullopt, spending = std::nullopt;
};

// Files that guess right as they are: the kind of account, and every row as
// the bank meant it.
const std::vector<KindCase> kRightAsTheyAre = {
    // The sample statements' layouts, as the sample files write them.
    {"Chase checking",
     "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n"
     "CREDIT,12/15/2026,NORTHWIND ANALYTICS BONUS DD,3000.00,ACH_CREDIT,5600.91,\n"
     "CREDIT,12/14/2026,VENMO PAYMENT FROM PELLAM ORRIS,50.00,QUICKPAY_CREDIT,2600.91,\n"
     "DEBIT,12/13/2026,GRANITE STUDENT LN AUTOPAY,-247.50,ACH_DEBIT,2550.91,\n"
     "CREDIT,12/13/2026,VENMO PAYMENT FROM QUENDRA VOSK,50.00,QUICKPAY_CREDIT,2798.41,\n"
     "DEBIT,12/07/2026,SAFEGUARD INSURANCE PREM,-118.40,ACH_DEBIT,2748.41,\n",
     nullptr, "Chase", "checking_account", "columns",
     {"2026-12-07|-118.40|SAFEGUARD INSURANCE PREM", "2026-12-13|-247.50|GRANITE STUDENT LN AUTOPAY",
      "2026-12-13|50.00|VENMO PAYMENT FROM QUENDRA VOSK", "2026-12-14|50.00|VENMO PAYMENT FROM PELLAM ORRIS",
      "2026-12-15|3000.00|NORTHWIND ANALYTICS BONUS DD"}},
    // Charges negative, the payment positive; each row on its transaction date.
    {"Chase card",
     "Transaction Date,Post Date,Description,Category,Type,Amount,Memo\n"
     "12/15/2026,12/15/2026,TARGET #5723,Shopping,Sale,-58.35,\n"
     "12/12/2026,12/12/2026,MCDONALD'S F328,Food & Drink,Sale,-7.92,\n"
     "12/12/2026,12/13/2026,NETFLIX.COM,Entertainment,Sale,-15.49,\n"
     "12/06/2026,12/06/2026,AUTOMATIC PAYMENT - THANK YOU,Payment,Payment,1161.32,\n"
     "12/05/2026,12/07/2026,TST* RIVERSIDE BISTRO,Food & Drink,Sale,-150.00,\n",
     nullptr, "Chase", "credit_card", "columns",
     {"2026-12-05|-150.00|TST* RIVERSIDE BISTRO", "2026-12-06|1161.32|AUTOMATIC PAYMENT - THANK YOU",
      "2026-12-12|-15.49|NETFLIX.COM", "2026-12-12|-7.92|MCDONALD'S F328", "2026-12-15|-58.35|TARGET #5723"}},
    // Charges written positive, the payment negative: every sign turned.
    {"American Express card",
     "Date,Description,Amount\n"
     "12/13/2026,MCDONALD'S F7783,9.39\n"
     "12/10/2026,METROFIBER INTERNET,65.00\n"
     "12/06/2026,AMZN Mktp US*NKI05MQN,61.88\n"
     "12/06/2026,MOBILE PAYMENT - THANK YOU,-1041.81\n"
     "12/05/2026,STARBUCKS STORE 08337,5.73\n",
     "American_Express", "American_Express", "credit_card", "institution",
     {"2026-12-05|-5.73|STARBUCKS STORE 08337", "2026-12-06|-61.88|AMZN Mktp US*NKI05MQN",
      "2026-12-06|1041.81|MOBILE PAYMENT - THANK YOU", "2026-12-10|-65.00|METROFIBER INTERNET",
      "2026-12-13|-9.39|MCDONALD'S F7783"}},
    {"Schwab investment history",
     "Date,Action,Symbol,Description,Quantity,Price,Fees & Comm,Amount\n"
     "11/19/2026,Buy,VOO,VANGUARD S&P 500 ETF,2.4975,$566.24,,-1414.18\n"
     "11/18/2026,MoneyLink Deposit,,MONEYLINK TRANSFER,,,,1414.16\n"
     "11/16/2026,Bank Interest,,SCHWAB BANK INT,,,,0.65\n"
     "09/24/2026,Non-Qualified Div,BNDW,VANGUARD TOTAL WORLD BOND ETF,,,,32.50\n",
     nullptr, "Charles_Schwab", "investment_account", "columns",
     {"2026-09-24|32.50|VANGUARD TOTAL WORLD BOND ETF", "2026-11-16|0.65|SCHWAB BANK INT",
      "2026-11-18|1414.16|MONEYLINK TRANSFER", "2026-11-19|-1414.18|VANGUARD S&P 500 ETF"}},
    // Unsigned amounts, each row's way in its DR/CR column.
    {"DR/CR checking",
     "Posting Date,Value Date,Narrative,Amount,DR/CR\n"
     "20261102,20261102,PAYROLL NORTHWIND LTD,1200.00,CR\n"
     "20261103,20261103,GROCERY MART 0412,123.45,DR\n"
     "20261105,20261105,RENT PAYMENT ZELLE,1500.00,DR\n"
     "20261130,20261130,INTEREST PAID,70.41,CR\n",
     nullptr, "", "checking_account", "rows",
     {"2026-11-02|1200.00|PAYROLL NORTHWIND LTD", "2026-11-03|-123.45|GROCERY MART 0412",
      "2026-11-05|-1500.00|RENT PAYMENT ZELLE", "2026-11-30|70.41|INTEREST PAID"}},
    // The opening balance line has no amount: left out.
    {"running balance checking",
     "Date,Description,Amount,Running Bal.\n"
     "11/02/2026,Beginning balance as of 11/02/2026,,1250.00\n"
     "11/03/2026,GROCERY MART,-54.20,1195.80\n"
     "11/06/2026,NORTHWIND PAYROLL,\"1,200.00\",\"2,395.80\"\n"
     "11/09/2026,CITY ELECTRIC,-87.60,\"2,308.20\"\n",
     nullptr, "", "checking_account", "columns",
     {"2026-11-03|-54.20|GROCERY MART", "2026-11-06|1200.00|NORTHWIND PAYROLL", "2026-11-09|-87.60|CITY ELECTRIC"}},
    // Money out and in apart: each row is its credit less its debit.
    {"card number card",
     "Transaction Date,Posted Date,Card No.,Description,Category,Debit,Credit\n"
     "2026-11-03,2026-11-04,4821,GROCERY MART,Merchandise,54.20,\n"
     "2026-11-07,2026-11-08,4821,SHELL OIL 5521,Gas/Automotive,41.75,\n"
     "2026-11-10,2026-11-10,4821,CAPITAL ONE AUTOPAY PYMT,Payment/Credit,,250.00\n",
     nullptr, "", "credit_card", "columns",
     {"2026-11-03|-54.20|GROCERY MART", "2026-11-07|-41.75|SHELL OIL 5521",
      "2026-11-10|250.00|CAPITAL ONE AUTOPAY PYMT"}},
    {"debit and credit card with a posted date",
     "Posted Date,Description,Debit,Credit\n"
     "11/04/2026,GROCERY MART,54.20,\n"
     "11/06/2026,BOOK SHOP,23.10,\n"
     "11/10/2026,ONLINE PAYMENT THANK YOU,,250.00\n",
     nullptr, "", "credit_card", "columns",
     {"2026-11-04|-54.20|GROCERY MART", "2026-11-06|-23.10|BOOK SHOP", "2026-11-10|250.00|ONLINE PAYMENT THANK YOU"}},
};

// Files that once guessed wrong, each now of its kind: every row as the bank
// meant it.
const std::vector<KindCase> kToldByWhatTheyShow = {
    // A card that writes its charges positive, the payment and a cashback
    // credit negative: the five purchases are 235.99 of spending, the
    // payment and the cashback money in.
    {"Discover card",
     "Trans. Date,Post Date,Description,Amount,Category\n"
     "11/02/2026,11/03/2026,WHOLE FOODS MARKET #10234,45.20,Supermarkets\n"
     "11/04/2026,11/05/2026,STARBUCKS STORE 08337,6.10,Restaurants\n"
     "11/07/2026,11/07/2026,INTERNET PAYMENT - THANK YOU,-300.00,Payments and Credits\n"
     "11/09/2026,11/10/2026,SHELL OIL 57444,38.00,Gasoline\n"
     "11/12/2026,11/13/2026,AMAZON.COM*AB12C,112.70,Merchandise\n"
     "11/15/2026,11/15/2026,CASHBACK BONUS REDEMPTION PYMT/STMT CRDT,-25.00,Awards and Rebate Credits\n"
     "11/18/2026,11/19/2026,NETFLIX.COM,33.99,Services\n",
     nullptr, "", "credit_card", "columns",
     {"2026-11-02|-45.20|WHOLE FOODS MARKET #10234", "2026-11-04|-6.10|STARBUCKS STORE 08337",
      "2026-11-07|300.00|INTERNET PAYMENT - THANK YOU", "2026-11-09|-38.00|SHELL OIL 57444",
      "2026-11-12|-112.70|AMAZON.COM*AB12C", "2026-11-15|25.00|CASHBACK BONUS REDEMPTION PYMT/STMT CRDT",
      "2026-11-18|-33.99|NETFLIX.COM"}},
    // Money out and in apart, the credits written negative: the payment
    // against the purchases tells a card.
    {"Citi card",
     "Status,Date,Description,Debit,Credit\n"
     "Cleared,11/28/2026,AMAZON MKTPLACE PMTS AMZN.COM/BILL WA,45.99,\n"
     "Cleared,11/21/2026,TRADER JOE S #552,62.14,\n"
     "Cleared,11/15/2026,\"ONLINE PAYMENT, THANK YOU\",,-500.00\n"
     "Cleared,11/10/2026,SHELL OIL 57444,41.30,\n"
     "Cleared,11/05/2026,AMAZON MKTPLACE REFUND,,-23.99\n",
     nullptr, "", "credit_card", "rows",
     {"2026-11-05|23.99|AMAZON MKTPLACE REFUND", "2026-11-10|-41.30|SHELL OIL 57444",
      "2026-11-15|500.00|ONLINE PAYMENT, THANK YOU", "2026-11-21|-62.14|TRADER JOE S #552",
      "2026-11-28|-45.99|AMAZON MKTPLACE PMTS AMZN.COM/BILL WA"}},
    // A buy of 5 shares at 204.93 with 0.03 of fees, a sale of 2 at 410.02
    // less 0.02, and a dividend: only the dividend is income, nothing is
    // spending.
    {"Fidelity history",
     "Run Date,Action,Symbol,Description,Type,Quantity,Price ($),Commission ($),Fees ($),Accrued Interest ($),"
     "Amount ($),Settlement Date\n"
     "03/02/2026,YOU BOUGHT APPLE INC (AAPL) (Cash),AAPL,APPLE INC,Cash,5,204.93,0,0.03,,-1024.68,03/03/2026\n"
     "03/09/2026,DIVIDEND RECEIVED VANGUARD TOTAL STK MKT ETF (VTI) (Cash),VTI,VANGUARD TOTAL STK MKT ETF,Cash,,,,,,"
     "12.34,\n"
     "03/16/2026,YOU SOLD MICROSOFT CORP (MSFT) (Cash),MSFT,MICROSOFT CORP,Cash,-2,410.02,0,0.02,,820.02,03/17/2026\n",
     nullptr, "", "investment_account", "columns",
     {"2026-03-02|-1024.68|APPLE INC", "2026-03-09|12.34|VANGUARD TOTAL STK MKT ETF", "2026-03-16|820.02|MICROSOFT CORP"},
     12.34, 0.0},
    // 40 units at 25.48 and 4.95 of commission: a net amount of -1,024.15,
    // a trade.
    {"Questrade history",
     "Transaction Date,Settlement Date,Action,Symbol,Description,Quantity,Price,Gross Amount,Commission,Net Amount,"
     "Currency,Account #,Activity Type,Account Type\n"
     "2026-03-02 12:00:00 AM,2026-03-04 12:00:00 AM,Buy,XEQT.TO,ISHARES CORE EQUITY ETF PORTFOLIO,40,25.48,-1019.20,"
     "-4.95,-1024.15,CAD,51234567,Trades,Individual TFSA\n"
     "2026-03-27 12:00:00 AM,2026-03-31 12:00:00 AM,DIV,XEQT.TO,ISHARES CORE EQUITY ETF PORTFOLIO DIST ON 40 SHS,0,"
     "0.00,0.00,0.00,8.76,CAD,51234567,Dividends,Individual TFSA\n",
     nullptr, "", "investment_account", "columns",
     {"2026-03-02|-1024.15|ISHARES CORE EQUITY ETF PORTFOLIO",
      "2026-03-27|8.76|ISHARES CORE EQUITY ETF PORTFOLIO DIST ON 40 SHS"},
     8.76, 0.0},
    // A bank account's export with a card layout's columns (Transaction
    // Date, Amount, Description, Category) beside a column saying each
    // row's way: pay and deposits are money in.
    {"unsigned amounts beside a credit/debit indicator",
     "Transaction Date,Amount,Credit Debit Indicator,type,Type Group,Description,Category\n"
     "11/01/2026,2450.00,Credit,Direct Deposit,Deposit,NORTHWIND LTD PAYROLL,Income\n"
     "11/03/2026,54.20,Debit,Point Of Sale,Purchase,GROCERY MART 0412,Groceries\n"
     "11/05/2026,1500.00,Debit,ACH Debit,Payment,RENT PAYMENT ZELLE,Housing\n"
     "11/12/2026,300.00,Credit,Mobile Deposit,Deposit,MOBILE CHECK DEPOSIT,Transfers\n"
     "11/15/2026,87.60,Debit,ACH Debit,Payment,CITY ELECTRIC AUTOPAY,Utilities\n",
     nullptr, "", "checking_account", "rows",
     {"2026-11-01|2450.00|NORTHWIND LTD PAYROLL", "2026-11-03|-54.20|GROCERY MART 0412",
      "2026-11-05|-1500.00|RENT PAYMENT ZELLE", "2026-11-12|300.00|MOBILE CHECK DEPOSIT",
      "2026-11-15|-87.60|CITY ELECTRIC AUTOPAY"}},
    // The same file with the bank's own name typed: still a bank account.
    {"the indicator file with its bank typed",
     "Transaction Date,Amount,Credit Debit Indicator,type,Type Group,Description,Category\n"
     "11/01/2026,2450.00,Credit,Direct Deposit,Deposit,NORTHWIND LTD PAYROLL,Income\n"
     "11/03/2026,54.20,Debit,Point Of Sale,Purchase,GROCERY MART 0412,Groceries\n",
     "Keystone Federal Credit Union", "Keystone Federal Credit Union", "checking_account", "rows",
     {"2026-11-01|2450.00|NORTHWIND LTD PAYROLL", "2026-11-03|-54.20|GROCERY MART 0412"}},
    // A store card writing purchases positive: 1,390.58 of purchases are
    // spending, the payment money in.
    {"store card",
     "Transaction Date,Posting Date,Reference Number,Description,Amount\n"
     "10/28/2026,10/29/2026,24492156301000012345678,HOME DEPOT 6812 SAN JOSE CA,249.99\n"
     "11/02/2026,11/03/2026,24492156306000023456789,LOWES #01234 SAN JOSE CA,512.40\n"
     "11/06/2026,11/06/2026,74431066310000034567890,PAYMENT - THANK YOU,-400.00\n"
     "11/09/2026,11/10/2026,24492156313000045678901,HOME DEPOT 6812 SAN JOSE CA,89.19\n"
     "11/14/2026,11/15/2026,24492156318000056789012,HOME DEPOT.COM,539.00\n",
     nullptr, "", "credit_card", "columns",
     {"2026-10-28|-249.99|HOME DEPOT 6812 SAN JOSE CA", "2026-11-02|-512.40|LOWES #01234 SAN JOSE CA",
      "2026-11-06|400.00|PAYMENT - THANK YOU", "2026-11-09|-89.19|HOME DEPOT 6812 SAN JOSE CA",
      "2026-11-14|-539.00|HOME DEPOT.COM"}},
    // American Express typed as people write it: that institution, a card,
    // its purchases written positive turned.
    {"Amex typed",
     "Date,Description,Amount\n"
     "12/13/2026,MCDONALD'S F7783,9.39\n"
     "12/10/2026,METROFIBER INTERNET,65.00\n",
     "Amex", "American_Express", "credit_card", "institution",
     {"2026-12-10|-65.00|METROFIBER INTERNET", "2026-12-13|-9.39|MCDONALD'S F7783"}},
};

class StatementKinds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    served_ = new ServedProgram(*dir_ / "budget.db", dir_->path(), at_time_environment("2027-01-15 12:00:00"));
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
  static Reply preview(const std::string& pid, const KindCase& c) {
    json ask = {{"head", c.text}, {"complete", true}, {"file_name", "statement.csv"}};
    if (c.chosen_institution) ask["institution_name"] = c.chosen_institution;
    return client().post("/api/upload-transactions/preview?profile_id=" + pid, ask);
  }
  static Reply upload(const std::string& pid, const std::string& text, const std::string& institution,
                      const std::string& account_type, const json& mapping) {
    httplib::MultipartFormDataItems items{{"file", text, "statement.csv", "text/csv"},
                                          {"institution_name", institution, "", ""},
                                          {"account_type", account_type, "", ""},
                                          {"field_mapping", mapping.dump(), "", ""}};
    return client().post_form("/api/upload-transactions?profile_id=" + pid, items);
  }
  // The rows the ledger lists, "date|amount|description", sorted.
  static std::vector<std::string> rows(const std::string& pid) {
    Reply d = client().get("/api/data?profile_id=" + pid + "&transactions_limit=0");
    EXPECT_EQ(d.status, 200) << d.text.substr(0, 300);
    std::vector<std::string> out;
    for (const auto& r : d.body["transactions"]["data"])
      if (r.value("is_shadow", 0) == 0)
        out.push_back(fmt::format("{}|{:.2f}|{}", r["date"].get<std::string>(), r["amount"].get<double>(),
                                  r["description"].get<std::string>()));
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> held_types(const std::string& pid) {
    Reply h = client().get("/api/upload-transactions/institutions?profile_id=" + pid);
    EXPECT_EQ(h.status, 200) << h.text;
    std::vector<std::string> out;
    for (const auto& i : h.body["institutions"])
      for (const auto& t : i["account_types"]) out.push_back(t["account_type"].get<std::string>());
    return out;
  }

  // Previews the file, uploads it as guessed and compares what the ledger lists.
  static void upload_as_guessed(const KindCase& c) {
    SCOPED_TRACE(c.name);
    const std::string pid = new_profile(c.name);
    Reply p = preview(pid, c);
    ASSERT_EQ(p.status, 200) << p.text;
    const json& guess = p.body["guess"];
    EXPECT_EQ(guess["institution"], c.institution);
    ASSERT_EQ(guess["account_type"], c.account_type) << guess.dump();
    EXPECT_EQ(guess["account_type_from"], c.from);
    // Whenever a type is preselected, the card says why.
    EXPECT_NE(guess["reasons"]["account_type"], "");
    const std::string institution = c.institution.empty() ? std::string("Harbor Bank") : c.institution;
    Reply r = upload(pid, c.text, institution, c.account_type, guess["field_mapping"]);
    ASSERT_EQ(r.status, 200) << r.text;
    std::vector<std::string> expected = c.rows;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows(pid), expected);
    EXPECT_EQ(held_types(pid), std::vector<std::string>{c.account_type});
    if (c.income || c.spending) {
      Reply d = client().get("/api/data?profile_id=" + pid + "&transactions_limit=0");
      ASSERT_EQ(d.status, 200);
      if (c.income) {
        EXPECT_NEAR(d.body["income_by_day"]["total"].get<double>(), *c.income, 1e-9);
      }
      if (c.spending) {
        EXPECT_NEAR(d.body["expenses_by_day"]["total"].get<double>(), *c.spending, 1e-9);
      }
    }
  }

  static TempDir* dir_;
  static ServedProgram* served_;
};

TempDir* StatementKinds::dir_ = nullptr;
ServedProgram* StatementKinds::served_ = nullptr;

TEST_F(StatementKinds, FilesThatGuessRightAsTheyAreKeepTheirKindAndRows) {
  for (const auto& c : kRightAsTheyAre) upload_as_guessed(c);
}

TEST_F(StatementKinds, FilesAreOfTheKindTheirColumnsRowsOrInstitutionShow) {
  for (const auto& c : kToldByWhatTheyShow) upload_as_guessed(c);
}

// A file of Date, Description and Amount only, its rows all spending: nothing
// tells whether it is a bank account's or a card's. Nothing is preselected,
// the preview says why and reads no rows, the upload is refused without a
// type, and once the person chooses Checking the rows are stored as written.
TEST_F(StatementKinds, AFileThatTellsNoKindIsAskedAndStoredAsChosen) {
  const std::string pid = new_profile("Told nothing");
  const std::string text = "Date,Description,Amount\n"
                           "11/03/2026,GROCERY MART,-54.20\n"
                           "11/05/2026,CORNER COFFEE,-4.50\n"
                           "11/09/2026,CITY ELECTRIC,-87.60\n";
  Reply p = preview(pid, {.name = "plain", .text = text});
  ASSERT_EQ(p.status, 200) << p.text;
  const json& guess = p.body["guess"];
  EXPECT_TRUE(guess["account_type"].is_null()) << guess.dump();
  EXPECT_EQ(guess["account_type_from"], "none");
  EXPECT_EQ(guess["reasons"]["account_type"],
            "Nothing in this file says whether it is a bank account, a card or a brokerage account: choose its "
            "account type");
  EXPECT_FALSE(p.body.contains("rows"));
  // Choosing an institution of two kinds before any type: still asked.
  EXPECT_TRUE(p.body["guesses"]["account_types"]["Chase"][""]["account_type"].is_null());
  EXPECT_EQ(p.body["guesses"]["account_types"]["American_Express"][""]["account_type"], "credit_card");

  Reply refused = upload(pid, text, "Harbor Bank", "", guess["field_mapping"]);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body.value("error", ""), "Account type is required");
  EXPECT_EQ(rows(pid), std::vector<std::string>{});

  Reply chosen = client().post("/api/upload-transactions/preview?profile_id=" + pid,
                               {{"head", text}, {"complete", true}, {"file_name", "statement.csv"},
                                {"account_type", "checking_account"}});
  ASSERT_EQ(chosen.status, 200) << chosen.text;
  EXPECT_EQ(chosen.body["guess"]["account_type_from"], "chosen");
  EXPECT_EQ(chosen.body["rows"].size(), 3u);
  Reply r = upload(pid, text, "Harbor Bank", "checking_account", chosen.body["guess"]["field_mapping"]);
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(rows(pid), (std::vector<std::string>{"2026-11-03|-54.20|GROCERY MART", "2026-11-05|-4.50|CORNER COFFEE",
                                                 "2026-11-09|-87.60|CITY ELECTRIC"}));
}

}  // namespace
}  // namespace corvane::testing
