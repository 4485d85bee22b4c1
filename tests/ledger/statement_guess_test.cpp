// The one guess of a statement file's institution, account type and
// columns: what choosing an institution sets, the last upload's columns
// before the configured ones, the layout a file lacks, and the note for a
// card's rows read as checking.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <string_view>

#include "ledger/statement_guess.h"
#include "ledger/statement_layouts.h"
#include "support/test_support.h"

namespace corvane::ledger {
namespace {

using nlohmann::json;

json config() {
  return json::parse(R"({
    "American_Express": {"credit_card": {"fields": {"date_field": "Date", "amount_field": "Amount",
                                                    "description_field": "Description"}}},
    "Chase": {"checking_account": {"fields": {"date_field": "Posting Date", "amount_field": "Amount",
                                              "description_field": "Description", "balance_field": "Balance",
                                              "credit_debit_field": "Details"}},
              "credit_card": {"fields": {"date_field": "Transaction Date", "amount_field": "Amount",
                                         "description_field": "Description", "category_field": "Category"}}}
  })");
}

// A file's text as the guess sees it: its first line the header, the rest
// its rows, each read as the importer reads a line.
GuessedFile file_of(std::string_view text) {
  const FirstLines lines = first_lines(text, std::numeric_limits<std::size_t>::max());
  return {lines.cells.front(), {lines.cells.begin() + 1, lines.cells.end()}};
}

FieldMapping mapping(std::vector<std::pair<std::string, std::string>> pairs) { return FieldMapping::from_pairs(pairs); }

TEST(StatementGuess, AChosenInstitutionSetsItsAccountType) {
  const std::vector<RememberedLayout> held = {
      {"Harbor Credit Union", "checking_account", mapping({{"date_field", "When"}, {"amount_field", "Sum"}}), "2026-03-01 10:00:00"},
      {"Harbor Credit Union", "credit_card", mapping({{"date_field", "Day"}, {"amount_field", "Charge"}}), "2026-05-01 10:00:00"}};
  struct Case {
    const char* what;
    std::vector<std::string> header;
    const char* institution;
    const char* shown;
    const char* type;
    const char* from;
  };
  const Case cases[] = {
      {"a card issuer's one layout", {"Date", "Description", "Amount"}, "American_Express", "checking_account", "credit_card", "institution"},
      {"of two layouts, the one the columns fit", {"Transaction Date", "Description", "Amount", "Category"}, "Chase", "checking_account", "credit_card", "columns"},
      {"of two layouts, neither fitting: the one shown", {"Date", "Description", "Amount"}, "Chase", "credit_card", "credit_card", "chosen"},
      {"of two layouts, neither fitting, none shown: none", {"Date", "Description", "Amount"}, "Chase", "", "", "none"},
      {"a held institution: the layout of its last uploads the file fits", {"When", "Sum"}, "Harbor Credit Union", "credit_card", "checking_account", "columns"},
      {"a held institution, no layout fitting: the one shown when it holds it", {"Date", "Amount"}, "Harbor Credit Union", "checking_account", "checking_account", "chosen"},
      {"a name nobody holds keeps the type shown", {"Date", "Amount"}, "Riverside Bank", "investment_account", "investment_account", "chosen"},
      {"a name nobody holds, no type shown: the one the file's columns tell", {"Date", "Amount", "Balance"}, "Riverside Bank", "", "checking_account", "columns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const StatementGuess g = guess_statement({c.header, {}}, config(), held, {c.institution, c.shown, false});
    EXPECT_EQ(g.account_type, c.type);
    EXPECT_EQ(g.account_type_from, c.from);
  }
  const StatementGuess amex = guess_statement({{"Date", "Description", "Amount"}, {}}, config(), {}, {"American_Express", "checking_account", false});
  EXPECT_EQ(amex.account_type_reason, "American Express statements are credit card statements");
  // A type chosen by the person stays.
  EXPECT_EQ(guess_statement({{"Date", "Amount"}, {}}, config(), {}, {"American_Express", "checking_account", true}).account_type,
            "checking_account");
}

// Nothing in a plain file tells its kind of account: none is preselected,
// the reason says so, and the answer carries null; each choice a card
// offers (no type shown included) is answered likewise.
TEST(StatementGuess, NoAccountTypeWithoutEvidence) {
  const GuessedFile plain{{"Date", "Description", "Amount"}, {{"03/02/2026", "GROCER", "-62.10"}, {"03/03/2026", "FUEL", "-40.00"}}};
  const StatementGuess g = guess_statement(plain, config(), {}, {});
  EXPECT_EQ(g.account_type, "");
  EXPECT_EQ(g.account_type_from, "none");
  EXPECT_EQ(g.account_type_reason,
            "Nothing in this file says whether it is a bank account, a card or a brokerage account: choose its account type");
  const auto answer = guess_json(g);
  EXPECT_TRUE(answer["account_type"].is_null());
  EXPECT_EQ(answer["field_mapping"].dump(), R"({"date_field":"Date","amount_field":"Amount","description_field":"Description"})");
  const auto choices = guess_choices_json(plain, config(), {});
  EXPECT_EQ(choices["account_types"]["Chase"][""].dump(),
            R"({"account_type":null,"account_type_from":"none","reason":"Nothing in this file says whether it is a bank account, a card or a brokerage account: choose its account type"})");
  EXPECT_EQ(choices["account_types"]["American_Express"][""]["account_type"], "credit_card");
  EXPECT_EQ(choices["account_types"]["Chase"]["credit_card"]["account_type_from"], "chosen");
}

// The files of the table the Upload page's and the setup wizard's tests
// read: the guess preselects each one's institution and account type (or
// none), with the columns of that type.
TEST(StatementGuess, TheFilesOfTheSharedTable) {
  const json table = json::parse(corvane::testing::read_text(corvane::testing::test_data("upload/guess_cases.json")));
  for (const auto& c : table["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const GuessedFile file = file_of(c["file"].get<std::string>());
    GuessChoice choice;
    if (c.contains("choose")) choice.institution = c["choose"].get<std::string>();
    const StatementGuess g = guess_statement(file, table["config"], {}, choice);
    EXPECT_EQ(g.institution, c["institution"]);
    EXPECT_EQ(g.account_type, c["guessed_type"].is_null() ? "" : c["guessed_type"].get<std::string>());
    if (!c["guessed_type"].is_null()) {
      EXPECT_EQ(json::parse(mapping_json(g.mapping).dump()), c["field_mapping"]);
    }
  }
}

TEST(StatementGuess, TheLastUploadsColumnsThenTheConfiguredOnesThenTheNames) {
  const std::vector<RememberedLayout> held = {
      {"Chase", "checking_account", mapping({{"date_field", "Trans Date"}, {"amount_field", "Value"}, {"description_field", "Payee"}}), ""}};
  // The file has every column of the last upload: those, in the file's spelling.
  StatementGuess g = guess_statement({{"trans date", "Payee", "Value", "Bal"}, {}}, config(), held, {"Chase", "checking_account", true});
  EXPECT_EQ(g.mapping_from, "last_upload");
  EXPECT_EQ(mapping_json(g.mapping).dump(), R"({"date_field":"trans date","amount_field":"Value","description_field":"Payee"})");
  EXPECT_FALSE(g.layout_gap);
  // Neither layout's columns: guessed by name, and the configured layout's
  // columns the file lacks are named.
  g = guess_statement({{"Date", "Memo", "Amount"}, {}}, config(), held, {"Chase", "checking_account", true});
  EXPECT_EQ(g.mapping_from, "keywords");
  EXPECT_EQ(mapping_json(g.mapping).dump(), R"({"date_field":"Date","amount_field":"Amount","description_field":"Memo"})");
  ASSERT_TRUE(g.layout_gap);
  EXPECT_EQ(g.layout_gap->missing, (std::vector<std::string>{"Posting Date", "Description", "Balance", "Details"}));
  // Nothing chosen: the layout the columns set apart.
  g = guess_statement({{"Details", "Posting Date", "Description", "Amount", "Type", "Balance"}, {}}, config(), held, {});
  EXPECT_EQ(g.institution, "Chase");
  EXPECT_EQ(g.institution_from, "columns");
  EXPECT_EQ(g.mapping_from, "configured");
}

TEST(StatementGuess, AmountColumns) {
  struct Case {
    const char* what;
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    const char* amount;  // "" none
  };
  const Case cases[] = {
      {"a gross column before the net one", {"Date", "Gross Amount", "Net Amount"}, {{"1/2/2026", "1000.00", "990.00"}}, "Net Amount"},
      {"a gross column alone is still an amount", {"Date", "Gross Amount"}, {{"1/2/2026", "10.00"}}, "Gross Amount"},
      {"zeros in every first row", {"Date", "Amount", "Memo"}, {{"1/2/2026", "0.00", "a"}, {"1/3/2026", "$0", "b"}}, ""},
      {"zeros in some rows only", {"Date", "Amount"}, {{"1/2/2026", "0.00"}, {"1/3/2026", "-4.10"}}, "Amount"},
      {"a currency's name", {"Date", "Description", "USD$"}, {{"1/2/2026", "x", "-4.10"}}, "USD$"},
      {"a currency in brackets", {"Date", "Description", "(EUR)"}, {{"1/2/2026", "x", "-4.10"}}, "(EUR)"},
      {"a word that is no currency", {"Date", "Description", "CAT$"}, {{"1/2/2026", "x", "-4.10"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const StatementGuess g = guess_statement({c.header, c.rows}, json::object(), {}, {"", "checking_account", true});
    EXPECT_EQ(std::string(g.mapping.get(FieldKey::Amount).value_or("")), c.amount);
  }
}

// The transaction's own day or moment before the day it posted or settled;
// money out and in written apart, as registers and banks name them.
TEST(StatementGuess, DateAndMoneyColumns) {
  struct Case {
    const char* what;
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    std::string expected;  // "date_field|amount_field|debit_field|credit_field"
  };
  const Case cases[] = {
      {"a time stamp beside the settled day", {"Timestamp", "Settled Date", "Amount"},
       {{"2026-05-31 23:15:42", "2026-06-01", "-4.00"}}, "Timestamp|Amount||"},
      {"the transaction's time beside the posted day", {"Posted Date", "Transaction Time", "Amount"},
       {{"06/02/2026", "06/01/2026 11:15 PM", "-4.00"}}, "Transaction Time|Amount||"},
      {"a column of moments by its cells", {"Time", "Description", "Total (AUD)", "Settled Date"},
       {{"2026-05-31T23:15:42+10:00", "Pizza", "-32.50", "2026-06-01"}}, "Time|Total (AUD)||"},
      {"a day beside its time of day", {"Date", "Time", "Amount"}, {{"01/06/2026", "10:15:42", "-4.00"}}, "Date|Amount||"},
      {"a settled day alone", {"Settled Date", "Amount"}, {{"2026-06-01", "-4.00"}}, "Settled Date|Amount||"},
      {"a trade's day before its settlement", {"Settlement Date", "Trade Date", "Amount"}, {{"06/03/2026", "06/01/2026", "-4.00"}},
       "Trade Date|Amount||"},
      {"a register's outflow and inflow", {"Date", "Payee", "Outflow", "Inflow"}, {{"06/01/2026", "Rent", "$1,850.00", "$0.00"}},
       "Date||Outflow|Inflow"},
      {"money out and in", {"Date", "Description", "Money Out", "Money In", "Balance"}, {}, "Date||Money Out|Money In"},
      {"paid out and in", {"Date", "Type", "Description", "Paid out", "Paid in", "Balance"}, {}, "Date||Paid out|Paid in"},
      {"withdrawals and deposits", {"Date", "Description", "Withdrawals", "Deposits"}, {}, "Date||Withdrawals|Deposits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const StatementGuess g = guess_statement({c.header, c.rows}, json::object(), {}, {"", "checking_account", true});
    auto at = [&](FieldKey k) { return std::string(g.mapping.get(k).value_or("")); };
    EXPECT_EQ(at(FieldKey::Date) + "|" + at(FieldKey::Amount) + "|" + at(FieldKey::Debit) + "|" + at(FieldKey::Credit),
              c.expected);
  }
}

// What a file shows of its kind of account, nothing chosen: each file as
// its bank writes it (its first rows), the type guessed ("" asked), what
// decided it, and the start of the reason.
TEST(StatementGuess, TheKindOfAccountIsWhatTheFileShows) {
  struct Case {
    const char* what;
    std::string text;  // header and rows, no quoted cells
    const char* type;
    const char* from;
    const char* reason;  // its start
  };
  const Case cases[] = {
      {"a balance", "Date,Description,Amount,Balance\n11/03/2026,GROCER,-54.20,1195.80\n", "checking_account", "columns",
       "the file has a balance column (Balance)"},
      {"a balance written in one word", "Date,Amt,Memo,RunningBal\n06/01/2026,-45.00,GYM,1155.00\n", "checking_account",
       "columns", "the file has a balance column (RunningBal)"},
      {"pay coming in", "Date,Description,Amount\n11/01/2026,ACME CORP DIR DEP,2100.00\n11/03/2026,GROCER,-54.20\n",
       "checking_account", "rows", "its rows hold pay coming in (\u201cACME CORP DIR DEP\u201d)"},
      {"a payroll deduction is no pay", "Date,Description,Amount\n11/01/2026,PAYROLL DEDUCTION,1000.00\n", "", "none",
       "Nothing in this file"},
      {"unsigned amounts beside DR and CR",
       "Posting Date,Narrative,Amount,DR/CR\n20261102,PAY,1200.00,CR\n20261103,GROCER,123.45,DR\n", "checking_account",
       "rows", "its amounts are written unsigned beside a column saying which way each went (DR/CR)"},
      {"signed amounts beside DR and CR tell nothing of it",
       "Date,Description,Amount,DR/CR\n11/02/2026,SHOP,-12.00,DR\n11/03/2026,REFUND,12.00,CR\n", "", "none",
       "Nothing in this file"},
      {"an account column naming a chequing account",
       "Account Type,Account Number,Transaction Date,Description 1,CAD$\nChequing,01234-5678901,4/2/2026,GROCER,-52.10\n",
       "checking_account", "rows", "its Account Type column names the account (Chequing)"},
      {"an account column naming a card",
       "Date,Account,Description,Amount\n11/03/2026,Visa Signature,GROCER,-54.20\n", "credit_card", "rows",
       "its Account column names the account (Visa Signature)"},
      {"an account column naming two kinds tells nothing",
       "Date,Account Name,Description,Amount\n11/03/2026,Checking,GROCER,-54.20\n11/04/2026,Visa,FUEL,-40.00\n", "",
       "none", "Nothing in this file"},
      {"a card number", "Date,Card Number,Description,Amount\n11/03/2026,XXXX4821,GROCER,-54.20\n", "credit_card",
       "columns", "the file has a card number column (Card Number) and no balance"},
      {"a purchase date beside a posting date",
       "Transaction Date,Posting Date,Description,Amount\n11/02/2026,11/03/2026,GROCER,54.20\n", "credit_card",
       "columns", "the file has the day of each transaction (Transaction Date) beside the day it posted (Posting Date)"},
      {"the two dates beside a balance are a bank's",
       "Transaction Date,Posted Date,Description,Amount,Balance\n11/02/2026,11/03/2026,GROCER,-54.20,945.80\n",
       "checking_account", "columns", "the file has a balance column"},
      {"a settlement date is no posting date",
       "Transaction Date,Settlement Date,Description,Amount\n11/02/2026,11/04/2026,GROCER,-54.20\n", "", "none",
       "Nothing in this file"},
      {"a Type column of sales and payments",
       "Date,Description,Type,Amount\n11/02/2026,GROCER,Sale,-45.20\n11/03/2026,ONLINE PMT,Payment,500.00\n",
       "credit_card", "rows", "its Type column names purchases and payments"},
      // Charges positive, the payment negative; a cashback credit beside it
      // (also negative) does not hide it.
      {"payments against the other rows",
       "Date,Description,Amount\n11/02/2026,GROCER,45.20\n11/04/2026,BAKERY,6.10\n"
       "11/07/2026,INTERNET PAYMENT - THANK YOU,-300.00\n11/15/2026,CASHBACK BONUS REDEMPTION,-25.00\n",
       "credit_card", "rows", "its payments (\u201cINTERNET PAYMENT - THANK YOU\u201d) go against the sign"},
      // A checking account pays its card out of its money, as it spends;
      // money someone paid in is no card payment.
      {"a checking account paying its card",
       "Date,Description,Amount\n11/02/2026,GROCER,-45.20\n11/04/2026,BAKERY,-6.10\n"
       "11/07/2026,CARD AUTOPAY PAYMENT,-300.00\n11/09/2026,VENMO PAYMENT FROM J DOE,50.00\n",
       "", "none", "Nothing in this file"},
      {"columns of securities",
       "Date,Action,Symbol,Description,Quantity,Price,Amount\n11/19/2026,Buy,VOO,S&P 500 ETF,2.4975,566.24,-1414.18\n",
       "investment_account", "columns", "the file has columns of the securities traded (Symbol, Quantity, Price)"},
      {"buys and sells",
       "Date,Activity,Description,Amount\n11/19/2026,Buy,S&P 500 ETF,-1414.18\n11/20/2026,Sell,BOND ETF,500.00\n",
       "investment_account", "rows", "its Activity column holds trades (\u201cBuy\u201d)"},
      {"a brokerage writing its names in one word",
       "TransactionDate,TransactionType,SecurityType,Symbol,Quantity,Amount,Price,Commission,Description\n"
       "11/19/26,Bought,EQ,VOO,2,-1100.00,550.00,0,VANGUARD S&P 500 ETF\n",
       "investment_account", "columns", "the file has columns of the securities traded (Symbol, Quantity, Price)"},
      {"a history of instruments and trade codes",
       "Activity Date,Process Date,Settle Date,Instrument,Description,Trans Code,Quantity,Price,Amount\n"
       "3/2/2026,3/2/2026,3/4/2026,AAPL,Apple,Buy,5,$204.93,($1024.65)\n",
       "investment_account", "columns", "the file has columns of the securities traded (Instrument, Quantity, Price)"},
      {"shares at a share price",
       "Account Number,Trade Date,Settlement Date,Transaction Type,Transaction Description,Investment Name,Symbol,"
       "Shares,Share Price,Principal Amount,Commission Fees,Net Amount,Accrued Interest,Account Type\n"
       "12345678,2026-03-02,2026-03-03,Buy,Buy,VANGUARD TOTAL STOCK MARKET ETF,VTI,4,256.17,-1024.68,0,-1024.68,0,CASH\n",
       "investment_account", "columns", "the file has columns of the securities traded (Symbol, Shares, Share Price)"},
      // A card's Type column says Sale: no trade.
      {"a sale is no trade", "Date,Description,Type,Amount\n11/02/2026,GROCER,Sale,-45.20\n", "credit_card", "rows",
       "its Type column names purchases and payments"},
      {"a balance and a card number: both shown, none chosen",
       "Date,Card No.,Description,Amount,Balance\n11/03/2026,4821,GROCER,-54.20,945.80\n", "", "none",
       "This file shows both a bank account (the file has a balance column (Balance)) and a card (the file has a card "
       "number column (Card No.))"},
      // A brokerage's cash balance does not make it a bank account.
      {"securities beside a cash balance",
       "Date,Symbol,Quantity,Amount,Cash Balance\n11/19/2026,VOO,2,-1100.00,900.00\n", "investment_account", "columns",
       "the file has columns of the securities traded"},
      // No header line: the amounts are the column of money.
      {"a card without a header line",
       "Column 1,Column 2,Column 3,Column 4,Column 5\n11/02/2026,-48.12,*,,SAFEWAY STORE\n11/05/2026,-62.40,*,,SHELL OIL\n"
       "11/10/2026,500.00,*,,ONLINE PAYMENT THANK YOU\n11/12/2026,-23.10,*,,AMAZON MKTPLACE\n",
       "credit_card", "rows", "its payments (\u201cONLINE PAYMENT THANK YOU\u201d)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const StatementGuess g = guess_statement(file_of(c.text), config(), {}, {});
    EXPECT_EQ(g.account_type, c.type);
    EXPECT_EQ(g.account_type_from, c.from);
    EXPECT_EQ(g.account_type_reason.substr(0, std::string(c.reason).size()), c.reason) << g.account_type_reason;
  }
}

// The institution the person names, and the profile's earlier uploads.
TEST(StatementGuess, TheInstitutionNamedAndTheLayoutsUploadedBefore) {
  const GuessedFile plain{{"Date", "Description", "Amount"}, {{"11/03/2026", "GROCER", "-54.20"}}};
  // A card issuer typed; a short name of a configured one, which is that one.
  StatementGuess g = guess_statement(plain, config(), {}, {"Discover", std::nullopt, false});
  EXPECT_EQ(g.account_type, "credit_card");
  EXPECT_EQ(g.account_type_from, "institution");
  EXPECT_EQ(g.account_type_reason, "Discover issues cards");
  g = guess_statement(plain, config(), {}, {"Amex", std::nullopt, false});
  EXPECT_EQ(g.institution, "American_Express");
  EXPECT_EQ(g.account_type, "credit_card");
  // An issuer typed for a file with a balance: both shown alike, asked.
  g = guess_statement({{"Date", "Description", "Amount", "Balance"}, {}}, config(), {}, {"Capital One", std::nullopt, false});
  EXPECT_EQ(g.account_type, "");
  // A bank's name tells nothing.
  EXPECT_EQ(guess_statement(plain, config(), {}, {"Riverside Bank", std::nullopt, false}).account_type, "");

  // Columns uploaded before as a card's (one of them a name that sets them
  // apart): that kind, whatever the institution was.
  const std::vector<RememberedLayout> held = {
      {"Maple Card Union", "credit_card", mapping({{"date_field", "When"}, {"amount_field", "Sum"}, {"description_field", "Shop"}}),
       "2026-05-01 10:00:00"},
      {"Harbor Bank", "checking_account", mapping({{"date_field", "Date"}, {"amount_field", "Amount"}, {"description_field", "Description"}}),
       "2026-06-01 10:00:00"}};
  g = guess_statement({{"When", "Shop", "Sum"}, {}}, config(), held, {});
  EXPECT_EQ(g.account_type, "credit_card");
  EXPECT_EQ(g.account_type_from, "last_upload");
  EXPECT_EQ(g.account_type_reason, "The last statement uploaded with these columns (Maple Card Union) was a credit card statement");
  // Generic names uploaded before tell nothing of the next file.
  EXPECT_EQ(guess_statement(plain, config(), held, {}).account_type, "");
}

// A configured layout whose columns a file has is taken only when nothing in
// the file says otherwise: a column of each row's way beside unsigned
// amounts, or a balance, is not in a card's layout.
TEST(StatementGuess, ALayoutIsTakenOnlyWhenNothingContradictsIt) {
  const std::vector<std::string> header = {"Transaction Date", "Amount", "Credit Debit Indicator", "Description", "Category"};
  const std::vector<std::vector<std::string>> rows = {{"11/01/2026", "2450.00", "Credit", "NORTHWIND PAYROLL", "Income"},
                                                      {"11/03/2026", "54.20", "Debit", "GROCER", "Groceries"}};
  ASSERT_TRUE(match_layout(header, config()));
  EXPECT_EQ(match_layout(header, config())->account_type, "credit_card");
  EXPECT_FALSE(detect_layout(header, config(), rows));
  EXPECT_EQ(layout_contradiction(*match_layout(header, config()), header, rows, config()),
            "its Credit Debit Indicator column, which that layout does not read, says which way each amount went");
  // Signed amounts beside the same column: the layout stands.
  const std::vector<std::vector<std::string>> signed_rows = {{"11/01/2026", "2450.00", "Credit", "PAY", "Income"},
                                                             {"11/03/2026", "-54.20", "Debit", "GROCER", "Groceries"}};
  ASSERT_TRUE(detect_layout(header, config(), signed_rows));
  const StatementGuess g = guess_statement({header, rows}, config(), {}, {});
  EXPECT_EQ(g.institution, "");
  EXPECT_EQ(g.account_type, "checking_account");
  EXPECT_EQ(g.institution_reason,
            "Its columns resemble those of Chase credit card statements, but its Credit Debit Indicator column, which that "
            "layout does not read, says which way each amount went");
  // The configured checking layout reads its own Details column.
  EXPECT_TRUE(detect_layout({"Details", "Posting Date", "Description", "Amount", "Balance"}, config(),
                            {{"DEBIT", "12/14/2026", "CITY WATER", "-50.00", "2600.91"}}));
}

TEST(StatementGuess, ACardsRowsUnderCheckingGetANote) {
  const std::vector<ReadAmount> card = {{-6.50, "BAKERY"}, {-23.10, "BOOK SHOP"}, {-45.99, "GROCER"}, {300.00, "AUTOPAY PAYMENT - THANK YOU"}};
  EXPECT_EQ(card_file_note("amex.csv", card, false),
            "amex.csv looks like a credit card statement: its payments (\u201cAUTOPAY PAYMENT - THANK YOU\u201d) go against "
            "the sign of nearly every other row, and it has no balance column. If it is a card's, choose Credit card as "
            "its account type: as checking, its charges and payments are stored as spending and income.");
  // The same rows with a balance column; a checking account paying its card
  // (the payment spends, as its other rows do); a pay day among purchases.
  EXPECT_EQ(card_file_note("a.csv", card, true), "");
  EXPECT_EQ(card_file_note("a.csv", {{-6.50, "BAKERY"}, {-23.10, "BOOK SHOP"}, {-300.00, "CARD PAYMENT"}, {2100.00, "PAYROLL"}}, false), "");
  EXPECT_EQ(card_file_note("a.csv", {{-6.50, "BAKERY"}, {-23.10, "BOOK SHOP"}, {2100.00, "PAYROLL"}}, false), "");
  // Charges positive: a cashback credit against them beside the payment
  // leaves the note.
  EXPECT_NE(card_file_note("d.csv", {{45.20, "GROCER"}, {6.10, "BAKERY"}, {-300.00, "INTERNET PAYMENT - THANK YOU"},
                                     {-25.00, "CASHBACK BONUS REDEMPTION PYMT/STMT CRDT"}, {38.00, "FUEL"}}, false),
            "");
}

}  // namespace
}  // namespace corvane::ledger
