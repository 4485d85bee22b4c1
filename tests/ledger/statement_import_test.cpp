#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "ledger/app_paths.h"
#include "ledger/database_manager.h"
#include "ledger/statement_parser.h"
#include "ledger/statement_rows.h"
#include "ledger_test_support.h"
#include "support/test_support.h"

namespace corvane::ledger {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_text;
using testing::rows_of;
using testing::shipped_config;
using V = std::vector<std::string>;

FieldMapping mapping(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return FieldMapping::from_pairs(pairs);
}

class StatementImport : public ::testing::Test {
 protected:
  DatabaseInsertManager& manager(int profile = 1) {
    auto& m = managers_[profile];
    if (!m) m = std::make_unique<DatabaseInsertManager>(dir_ / "l.db", shipped_config(), profile);
    return *m;
  }
  fs::path file(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    write_text(p, text);
    return p;
  }
  V rows(const std::string& sql) { return rows_of(manager().conn(), sql); }

  TempDir dir_;
  std::map<int, std::unique_ptr<DatabaseInsertManager>> managers_;
};

const FieldMapping kChecking = FieldMapping::from_pairs(
    {{"date_field", "Posting Date"}, {"amount_field", "Amount"}, {"description_field", "Description"}});
const FieldMapping kCard = FieldMapping::from_pairs(
    {{"date_field", "Date"}, {"amount_field", "Amount"}, {"description_field", "Description"}});

TEST_F(StatementImport, MissingColumnsAreNamedAndNothingIsStored) {
  auto p = file("a.csv", "Date,Description,Amount\n01/05/2024,Coffee,-3.50\n");
  try {
    manager().insert_checking_account_data("Chase", p, kChecking);
    FAIL() << "import succeeded";
  } catch (const StatementImportError& e) {
    EXPECT_EQ(std::string(e.what()), p.string() +
                                          ", line 1: Missing required columns in CSV: ['Posting Date']. Found "
                                          "columns: ['Date', 'Description', 'Amount']");
  }
  // A checking mapping's every column is required, the category too; a
  // card mapping's category is not.
  auto q = file("b.csv", "Posting Date,Amount,Description\n01/05/2024,-3.50,Bob's\n");
  try {
    manager().insert_checking_account_data("Chase", q, mapping({{"date_field", "Posting Date"},
                                                                {"amount_field", "Amount"},
                                                                {"category_field", "Bob's \"cat\""}}));
    FAIL() << "import succeeded";
  } catch (const StatementImportError& e) {
    EXPECT_EQ(std::string(e.what()), q.string() +
                                          ", line 1: Missing required columns in CSV: ['Bob\\'s \"cat\"']. Found "
                                          "columns: ['Posting Date', 'Amount', 'Description']");
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM statement_checking_account_transactions"), V{"0"});
  auto c = file("c.csv", "Date,Amount,Description\n01/05/2024,-3.50,Tea\n");
  EXPECT_EQ(manager().insert_credit_card_account_data(
                "Visa", c, mapping({{"date_field", "Date"}, {"amount_field", "Amount"},
                                    {"description_field", "Description"}, {"category_field", "Category"}})),
            1);
  EXPECT_EQ(rows("SELECT category FROM statement_credit_card_transactions"), V{"NULL"});
}

TEST_F(StatementImport, RowsAreStoredOncePerProfile) {
  // Two coffees of one day are two purchases (a file never repeats a row):
  // the second has its occurrence in its identity, and the same file read
  // again stores neither once more.
  auto p = file("a.csv",
                "Posting Date,Amount,Description\n"
                "01/05/2024,-3.50,Coffee Shop\n"
                "01/05/2024,-3.50,coffee  shop\n"  // the same shop again
                "01/06/2024,1200.00,Payroll\n");
  EXPECT_EQ(manager().insert_checking_account_data("Chase", p, kChecking), 3);
  EXPECT_EQ(manager().insert_checking_account_data("Chase", p, kChecking), 0);
  EXPECT_EQ(manager(2).insert_checking_account_data("Chase", p, kChecking), 3);
  EXPECT_EQ(rows("SELECT profile_id, date, amount, description FROM statement_checking_account_transactions ORDER BY id"),
            (V{"1|2024-01-05|-3.5|Coffee Shop", "1|2024-01-05|-3.5|coffee  shop", "1|2024-01-06|1200.0|Payroll",
               "2|2024-01-05|-3.5|Coffee Shop", "2|2024-01-05|-3.5|coffee  shop", "2|2024-01-06|1200.0|Payroll"}));
  // The first keeps the identity a single such row has.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM statement_checking_account_transactions WHERE hash_id = '" +
                 _generate_hash_id(Value(-3.5), Value("2024-01-05"), Value("Coffee Shop"), Value("Chase")) + "'"),
            V{"2"});
  EXPECT_EQ(rows("SELECT profile_id, COUNT(*) FROM checking_account_transactions GROUP BY profile_id"),
            (V{"1|3", "2|3"}));
  EXPECT_EQ(rows("SELECT profile_id, income_or_expense FROM all_actual_transactions ORDER BY profile_id, amount"),
            (V{"1|expense", "1|expense", "1|income", "2|expense", "2|expense", "2|income"}));
}

TEST_F(StatementImport, CreditCardSignsFollowTheWholeFile) {
  const std::string header = "Date,Description,Amount\n";
  struct Case {
    std::string name, lines;
    V stored;  // amounts by file order
  };
  const std::vector<Case> cases = {
      // 3 of 4 non-zero amounts positive: exactly three quarters, inverted.
      {"three_to_one.csv", "01/01/2024,SHOP A,10.00\n01/02/2024,SHOP B,20.00\n01/03/2024,SHOP C,30.00\n"
                           "01/04/2024,SHOP D,-5.00\n01/05/2024,SHOP E,0\n",
       V{"-10.0", "-20.0", "-30.0", "5.0", "0.0"}},
      // A total line is no transaction: its amount is not counted (3 of 5
      // would not invert the file).
      {"total_line.csv", "01/01/2024,SHOP A,10.00\n01/02/2024,SHOP B,20.00\n01/03/2024,SHOP C,30.00\n"
                         "01/04/2024,SHOP D,-5.00\n,TOTAL,-55.00\n",
       V{"-10.0", "-20.0", "-30.0", "5.0"}},
      // 2 of 3: not inverted.
      {"two_to_one.csv", "01/01/2024,SHOP A,10.00\n01/02/2024,SHOP B,20.00\n01/03/2024,SHOP C,-5.00\n",
       V{"10.0", "20.0", "-5.0"}},
      // Nothing readable: not inverted.
      {"unreadable.csv", "01/01/2024,SHOP A,ten\n01/02/2024,SHOP B,0\n", V{"0.0"}},
      // A payment written negative tells that the file writes charges
      // positive, however few of its amounts are: turned, and the other
      // negative row is a credit.
      {"payment_written_negative_turns_the_file.csv", "01/01/2024,PAYMENT - THANK YOU,-500.00\n01/02/2024,SHOP,-42.10\n",
       V{"500.0", "42.1"}},
      // Payments written positive: charges are negative as written, though
      // most amounts are positive (the refunds).
      {"payments_written_positive.csv", "01/01/2024,PAYMENT - THANK YOU,500.00\n01/02/2024,SHOP,-42.10\n"
                                        "01/03/2024,SHOP REFUND,12.00\n01/04/2024,BOOKS REFUND,8.00\n",
       V{"500.0", "-42.1", "12.0", "8.0"}},
      {"inverted_credits.csv", "01/01/2024,SHOP A,42.10\n01/02/2024,SHOP B,12.00\n01/03/2024,SHOP C,8.00\n"
                               "01/04/2024,AUTOPAY THANK YOU,-99.00\n",
       V{"-42.1", "-12.0", "-8.0", "99.0"}},
  };
  int profile = 10;
  for (const auto& c : cases) {
    auto p = file(c.name, header + c.lines);
    manager(profile).insert_credit_card_account_data("Visa", p, kCard);
    EXPECT_EQ(rows("SELECT amount FROM statement_credit_card_transactions WHERE profile_id = " +
                   std::to_string(profile) + " ORDER BY id"),
              c.stored)
        << c.name;
    ++profile;
  }
}

// What a card file's rows say of its sign convention, and the words the
// person is shown. Payment words count as whole words only, a fee that
// names a payment is a charge, and a choice (for the file, else remembered
// for the institution) goes before the rows.
TEST(CardSigns, TheRowsThePersonAndTheInstitutionDecide) {
  const FieldMapping plain = FieldMapping::from_pairs(
      {{"date_field", "Date"}, {"amount_field", "Amount"}, {"description_field", "Description"}});
  struct Case {
    const char* what;
    std::string text;
    SignStart start;
    std::string expected;  // "convention: reason"
  };
  const std::string typed =
      "Transaction Date,Clearing Date,Description,Merchant,Category,Type,Amount (USD),Purchased By\n"
      "05/02/2026,05/03/2026,Coffee Roasters,Coffee Roasters,Restaurants,Purchase,6.50,Alex\n"
      "05/10/2026,05/10/2026,Online transfer,,,Payment,-300.00,Alex\n"
      "05/12/2026,05/13/2026,Headphones Store,Headphones,Shopping,Return,-45.99,Alex\n";
  const std::vector<Case> cases = {
      {"a Type cell of Payment, written negative", typed, {},
       "charges_positive: the payment row (Online transfer) is negative, so this file writes charges positive"},
      {"ACH as a word; EACH and MACHINE are none",
       "Date,Description,Amount\n01/02/2026,EACH SHOP,5.00\n01/03/2026,MACHINE SHOP,-5.00\n"
       "01/04/2026,ACH PMT RECEIVED,-80.00\n01/05/2026,ACH PMT RECEIVED,-70.00\n01/06/2026,CAFE,4.00\n",
       {},
       "charges_positive: the payment rows (ACH PMT RECEIVED) are negative, so this file writes charges positive"},
      {"late payment fees are charges",
       "Date,Description,Amount\n01/02/2026,PAYMENT THANK YOU,100.00\n01/03/2026,LATE PAYMENT FEE,-25.00\n"
       "01/04/2026,LATE PAYMENT FEE,-25.00\n",
       {},
       "charges_negative: the payment row (PAYMENT THANK YOU) is positive, so this file writes charges negative"},
      {"payment rows of both signs, the most deciding",
       "Date,Description,Amount\n01/02/2026,AUTOPAY,-100.00\n01/03/2026,AUTO-PMT,-90.00\n"
       "01/04/2026,PAYMENT REVERSED,100.00\n01/05/2026,SHOP,12.00\n",
       {},
       "charges_positive: 2 of the 3 payment rows (AUTOPAY; AUTO-PMT) are negative, so this file writes charges "
       "positive"},
      {"no payment row: the share of positive amounts",
       "Date,Description,Amount\n01/02/2026,SHOP,6.50\n01/03/2026,SHOP,23.10\n01/04/2026,SHOP,-45.99\n", {},
       "charges_negative: no payment row tells the sign, and 2 of the 3 amounts are positive (fewer than 75 %), so "
       "this file writes charges negative"},
      {"no payment row: the layout's configuration",
       "Date,Description,Amount\n01/02/2026,SHOP,-6.50\n", {std::nullopt, std::nullopt, true, "American_Express"},
       "charges_positive: no payment row tells the sign, and American Express card files write charges positive"},
      {"chosen for the file", typed, {SignConvention::ChargesNegative, std::nullopt, false, ""},
       "charges_negative: as chosen: this file writes charges negative"},
      {"chosen for the institution's last file", typed,
       {std::nullopt, SignConvention::ChargesNegative, false, "Card_Four"},
       "charges_negative: as chosen for the last file of Card Four: charges are written negative"},
  };
  const FieldMapping typed_mapping = FieldMapping::from_pairs({{"date_field", "Transaction Date"},
                                                               {"amount_field", "Amount (USD)"},
                                                               {"description_field", "Description"}});
  for (const auto& c : cases) {
    const bool is_typed = c.text == typed;
    auto read = read_card_signs(c.text, true, AccountType::CreditCard, is_typed ? typed_mapping : plain, {}, c.start,
                                "card.csv");
    ASSERT_TRUE(read) << c.what;
    EXPECT_EQ(std::string(sign_convention_name(read->convention)) + ": " + read->reason, c.expected) << c.what;
  }
  // Money in two columns, and other kinds, carry their signs as written.
  EXPECT_FALSE(read_card_signs(typed, true, AccountType::CheckingAccount, typed_mapping, {}, {}, "card.csv"));
  EXPECT_FALSE(read_card_signs("Date,Debit,Credit\n01/02/2026,5.00,\n", true, AccountType::CreditCard,
                               FieldMapping::from_pairs({{"date_field", "Date"}, {"debit_field", "Debit"},
                                                         {"credit_field", "Credit"}}),
                               {}, {}, "card.csv"));
}

TEST_F(StatementImport, ProgressNamesEachPhaseWithTheCountsOfTheOneBefore) {
  // Every row counts as read; a card file is read twice. The last line
  // repeats the first: a second purchase, stored too.
  std::string text = "Date,Description,Amount\n";
  for (int i = 0; i < 1500; ++i) text += "01/05/2024,Shop " + std::to_string(i % 1499) + ",-3.50\n";
  auto p = file("card.csv", text);
  ImportProgress progress;
  struct Seen {
    ImportProgress::Phase phase;
    std::int64_t rows;
    std::uint64_t bytes, total;
  };
  std::vector<Seen> seen;
  progress.on_phase = [&](ImportProgress::Phase ph) {
    seen.push_back({ph, progress.rows_read.load(), progress.bytes_read.load(), progress.bytes_total.load()});
  };
  manager().set_import_progress(&progress);
  EXPECT_EQ(manager().insert_credit_card_account_data("Chase", p, kCard), 1500);
  const std::uint64_t size = fs::file_size(p);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].phase, ImportProgress::Phase::CheckingSigns);
  EXPECT_EQ(seen[1].phase, ImportProgress::Phase::ReadingRows);
  EXPECT_EQ(seen[1].bytes, size);  // the first reading went through the whole file
  EXPECT_EQ(seen[1].rows, 1500);   // and counted its rows, which its stage shows
  EXPECT_EQ(seen[2].phase, ImportProgress::Phase::RebuildingCombined);
  EXPECT_EQ(seen[2].rows, 1500);
  EXPECT_EQ(seen[2].bytes, size);
  EXPECT_EQ(seen[2].total, size);
  EXPECT_EQ(progress.current(), ImportProgress::Phase::RebuildingCombined);
  // The 1500 new rows, each written once to the combined and once to the
  // consolidated rows.
  EXPECT_EQ(progress.rows_written.load(), 2 * 1500);
  EXPECT_EQ(progress.rows_total.load(), 2 * 1500);
}

TEST_F(StatementImport, ALaterStatementsRowsAreCountedAsTheyAreWritten) {
  // A second statement's rows are added to the combined and to the
  // consolidated rows after another profile's rows: each once, in the order
  // the statement table holds them, and each counted as written there.
  auto statement = [&](const std::string& name, int first, int rows) {
    std::string text = "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n";
    for (int i = first; i < first + rows; ++i)
      text += fmt::format("DEBIT,01/{:02d}/2024,Shop {},-{}.25,ACH_DEBIT,100.00,\n", 1 + i % 28, i, 1 + i % 90);
    return file(name, text);
  };
  ASSERT_EQ(manager().insert_checking_account_data("Chase", statement("a.csv", 0, 3000)), 3000);
  ASSERT_EQ(manager(2).insert_checking_account_data("Chase", statement("b.csv", 3000, 500)), 500);
  ImportProgress progress;
  manager().set_import_progress(&progress);
  ASSERT_EQ(manager().insert_checking_account_data("Chase", statement("c.csv", 10000, 4000)), 4000);
  EXPECT_EQ(progress.rows_written.load(), 2 * 4000);
  EXPECT_EQ(progress.rows_total.load(), 2 * 4000);
  const V stored = rows("SELECT hash_id FROM statement_checking_account_transactions WHERE profile_id = 1 ORDER BY id");
  ASSERT_EQ(stored.size(), 7000u);
  EXPECT_EQ(rows("SELECT hash_id FROM checking_account_transactions WHERE profile_id = 1 ORDER BY id"), stored);
  EXPECT_EQ(rows("SELECT hash_id FROM all_actual_transactions WHERE profile_id = 1 ORDER BY id"), stored);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM all_actual_transactions WHERE profile_id = 2"), V{"500"});
}

TEST_F(StatementImport, ConfiguredInversionAppliesToAPassedMappingToo) {
  auto cfg = file("cfg.yaml",
                  "Amex:\n  credit_card:\n    fields: {date_field: Date, amount_field: Amount, description_field: Description}\n"
                  "    invert_amount: 'false'\n"  // a quoted text counts as set
                  "Plain:\n  credit_card:\n    fields: {date_field: Date}\n    transforms: {invert_amount: false}\n");
  DatabaseInsertManager m(dir_ / "l.db", cfg, 1);
  EXPECT_TRUE(m._should_invert_amount("Amex", "credit_card"));
  EXPECT_FALSE(m._should_invert_amount("Plain", "credit_card"));
  EXPECT_FALSE(m._should_invert_amount("Nobody", "credit_card"));
  auto p = file("a.csv", "Date,Description,Amount\n01/01/2024,SHOP,-10.00\n01/02/2024,SHOP 2,-3.00\n");
  EXPECT_EQ(m.insert_credit_card_account_data("Amex", p, kCard), 2);
  EXPECT_EQ(rows_of(m.conn(), "SELECT amount FROM statement_credit_card_transactions ORDER BY id"), (V{"10.0", "3.0"}));
}

TEST_F(StatementImport, CellRules) {
  auto p = file("inv.csv",
                "\xEF\xBB\xBF" "Date, Action, Description, Amount\r\n"
                "01/05/2024 as of 01/04/2024, Buy, \"VANGUARD, INC\", \"-$1,234.50\"\r\n"
                "2024-01-06T10:00:00Z, Sell, X, \"$2,000\"\r\n"
                "02/30/2024, Div, Y, (5.00)\r\n"
                "\r\n"
                ", , , \r\n");
  FieldMapping inv = mapping({{"date_field", "Date"}, {"amount_field", "Amount"}, {"description_field", "Description"},
                              {"action_field", "Action"}});
  // The line of a day that does not exist is no transaction, and is named.
  EXPECT_EQ(manager().insert_investment_account_data("Broker", p, inv), 2);
  EXPECT_EQ(rows("SELECT date, amount, description, action FROM statement_investment_account_transactions ORDER BY id"),
            (V{"2024-01-05|-1234.5|VANGUARD, INC|Buy", "2024-01-06|2000.0|X|Sell"}));
  EXPECT_EQ(manager().last_import_report().left_out, V{"line 4: Date '02/30/2024' is not a date"});
  // The same amount text in a checking file is read the same way.
  auto q = file("chk.csv", "Posting Date,Amount,Description\n1/5/2024 00:00,\"-$1,234.50\",A\n01/07/24,+12.5e1,B\n");
  EXPECT_EQ(manager().insert_checking_account_data("Chase", q, kChecking), 2);
  EXPECT_EQ(rows("SELECT date, amount FROM statement_checking_account_transactions ORDER BY id"),
            (V{"2024-01-05|-1234.5", "2024-01-07|125.0"}));
}

TEST(StatementCells, DatesAndNumbers) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> dates = {
      {"01/05/2024", "2024-01-05"},   {"1/5/2024", "2024-01-05"},       {"12-31-2023", "2023-12-31"},
      {"2024-01-05", "2024-01-05"},   {"2024-01-05 13:45:00", "2024-01-05"}, {"2024-01-05T23:59:59-05:00", "2024-01-05"},
      {"2024/1/5", "2024-01-05"},     {"20240105", "2024-01-05"},       {"Jan 5, 2024", "2024-01-05"},
      {"5 January 2024", "2024-01-05"}, {"05-Jan-2024", "2024-01-05"},  {" 01/05/2024 ", "2024-01-05"},
      {"02/30/2024", std::nullopt},   {"13/01/2024", std::nullopt},     {"2024-13-01", std::nullopt},
      {"yesterday", std::nullopt},    {"", std::nullopt},               {"01/05/2024x", std::nullopt},
      {"02/29/2023", std::nullopt},   {"02/29/2024", "2024-02-29"}};
  for (const auto& [in, out] : dates) EXPECT_EQ(parse_statement_date(in), out) << in;

  const std::vector<std::pair<std::string, std::optional<double>>> plain = {
      {"12.5", 12.5}, {" -3 ", -3.0}, {"+4.", 4.0}, {".5", 0.5}, {"1e3", 1000.0}, {"1.5E-1", 0.15},
      {"$5", std::nullopt}, {"1,000", std::nullopt}, {"(5)", std::nullopt}, {"", std::nullopt},
      {"nan", std::nullopt}, {"inf", std::nullopt}, {"1e", std::nullopt}, {"--1", std::nullopt}};
  for (const auto& [in, out] : plain) EXPECT_EQ(parse_plain_number(in), out) << in;

  // Amounts and balances as people write money: thousands separators,
  // accounting negatives, currency signs and codes on either side, minus
  // signs before or after (ASCII or U+2212); DR and CR where the file is a
  // checking statement. Anything else that is not a plain number is not read.
  struct Money {
    std::string cell;
    std::optional<double> plain, checking;  // without and with DR / CR
  };
  const std::optional<double> none;
  const std::vector<Money> amounts = {
      {"1,234.56", 1234.56, 1234.56},  {"-1,234.56", -1234.56, -1234.56}, {"+12,000", 12000.0, 12000.0},
      {"1,234,567.8", 1234567.8, 1234567.8}, {"(12.00)", -12.0, -12.0}, {" ( 1,234.50 ) ", -1234.5, -1234.5},
      {"(0)", 0.0, 0.0},               {"12.5", 12.5, 12.5},
      {"-$1,666.36", -1666.36, -1666.36}, {"$2,500.00", 2500.0, 2500.0}, {"$-7", -7.0, -7.0},
      {"($1,234.50)", -1234.5, -1234.5}, {"$(5.00)", -5.0, -5.0},      {"USD -166.59", -166.59, -166.59},
      {"-USD 5", -5.0, -5.0},          {"12.50 EUR", 12.5, 12.5},       {"US$5", 5.0, 5.0},
      {"\xE2\x82\xAC" "9.99", 9.99, 9.99}, {"\xC2\xA3 3", 3.0, 3.0},    {"\xE2\x88\x92" "147.14", -147.14, -147.14},
      {"154.27-", -154.27, -154.27},   {"$154.27-", -154.27, -154.27},  {"1\xC2\xA0" "000", none, none},
      {"50.00 DR", none, -50.0},       {"50.00DR", none, -50.0},        {"1,200.00 CR", none, 1200.0},
      {"-50.00 DR", none, -50.0},      {"-50.00 cr", none, none},       {"(50.00) CR", none, none},
      {"+5 DR", none, none},           {"5 DR CR", none, none},
      {"1,23", none, none},            {"12,34.5", none, none},         {"1234,567", none, none},
      {",123", none, none},            {"1,", none, none},              {"1.234,56", none, none},
      {"12,50", none, none},           {"(-12)", none, none},           {"-(12)", none, none},
      {"(12", none, none},             {"()", none, none},              {"--1", none, none},
      {"-12-", none, none},            {"$$12", none, none},            {"USD EUR 1", none, none},
      {"$ ", none, none},              {"Total", none, none},           {"1e400", none, none},
      {"(1e400)", none, none},         {"nan", none, none},             {"inf", none, none},
      {"", none, none}};
  for (const auto& m : amounts) {
    EXPECT_EQ(parse_statement_amount(m.cell), m.plain) << m.cell;
    EXPECT_EQ(parse_statement_amount(m.cell, true), m.checking) << m.cell << " (checking)";
  }
}

// The credit/debit markers a checking file's rows carry, read as the whole
// cell in any letter case; and money written with a decimal comma, which
// no amount reads and which refuses the file by what it is.
TEST(StatementCells, MarkersAndDecimalCommas) {
  const std::optional<MoneyWay> out = MoneyWay::Out, in = MoneyWay::In, neither;
  const std::vector<std::pair<std::string, std::optional<MoneyWay>>> markers = {
      {"DR", out},       {"dr", out},     {" D ", out},        {"Debit", out},   {"WITHDRAWAL", out},
      {"CR", in},        {"Cr", in},      {"c", in},           {"CREDIT", in},   {"Deposit", in},
      {"", neither},     {"DRCR", neither}, {"D R", neither},  {"CHECK", neither}, {"ACH_DEBIT", neither},
      {"Debits", neither}, {"DSLIP", neither}};
  for (const auto& [cell, way] : markers) EXPECT_EQ(credit_debit_marker(cell), way) << cell;

  const std::vector<std::pair<std::string, std::optional<std::string>>> commas = {
      {"84,23", "84.23"},          {"-84,23", "-84.23"},     {" 1.234,56 ", "1234.56"}, {"12,5", "12.5"},
      {"\xE2\x82\xAC 2.310,50", "\xE2\x82\xAC 2310.50"}, {"(84,23)", "(84.23)"}, {"84,23-", "84.23-"},
      {"0,05", "0.05"},            {"1,234", std::nullopt},  {"1,234.56", std::nullopt}, {"84.23", std::nullopt},
      {"12,345,67", std::nullopt}, {"1.23,45", std::nullopt}, {"12.,50", std::nullopt}, {",50", std::nullopt},
      {"84,", std::nullopt},       {"84,234", std::nullopt}, {"Smith, J", std::nullopt}, {"", std::nullopt}};
  for (const auto& [cell, point] : commas) EXPECT_EQ(decimal_comma_amount(cell), point) << cell;

  const std::string said =
      "This file writes amounts with a decimal comma (-84,23); export it with a decimal point (-84.23), or save it as "
      "CSV with a point as its decimal separator";
  EXPECT_EQ(text_not_comma_separated("Datum,Omschrijving,Bedrag\n20261130,Albert Heijn,\"-84,23\"\n"), said);
  // Of a longer start only whole lines are looked at: a start cut inside
  // "1,000" never makes it a "1,00".
  std::string long_file = "Date,Description,Amount\n";
  while (long_file.size() < 20000) long_file += "11/02/2026,GROCER,\"1,000\"\n";
  for (std::size_t cut = 16390; cut < 16420; ++cut)
    EXPECT_EQ(text_not_comma_separated(std::string_view(long_file).substr(0, cut)), std::nullopt) << cut;
  // A column of decimal points among decimal-comma look-alikes, thousands
  // separators, and commas in text: no decimal-comma file.
  EXPECT_EQ(text_not_comma_separated("Date,Amount,Memo\n03/02/2026,\"12,50\",x\n03/03/2026,-4.10,y\n"), std::nullopt);
  EXPECT_EQ(text_not_comma_separated("Date,Quantity,Memo\n03/02/2026,\"1,000\",\"Smith, J\"\n"), std::nullopt);
}

// A file's account column names the account each row belongs to: a file of
// several is refused, naming them (three, and how many more); a column of
// the account's type, of another party's account (empty where there is
// none) or of one account refuses nothing.
TEST(StatementAccounts, AFileNamingSeveralAccountsIsRefusedNamingThem) {
  struct Case {
    const char* what;
    std::string text;
    std::string refusal;
  };
  const std::string of = "x.csv holds the rows of ";
  const std::string own = ": upload each account's rows as a file of its own";
  const Case cases[] = {
      {"two accounts", "Date,Amount,Account Name\n06/01/2026,-5.00,Checking\n06/02/2026,-6.00, Visa \n06/03/2026,1.00,Checking\n",
       of + "2 accounts in its column 'Account Name' ('Checking' and 'Visa')" + own},
      {"four, each named", "Date,Amount,Account #\n06/01/2026,-1.00,1\n06/01/2026,-1.00,2\n06/01/2026,-1.00,3\n06/01/2026,-1.00,4\n",
       of + "4 accounts in its column 'Account #' ('1', '2', '3' and '4')" + own},
      {"five, three named", "Date,Amount,Acct No.\n06/01/2026,-1.00,A\n06/01/2026,-1.00,B\n06/01/2026,-1.00,A\n"
                            "06/01/2026,-1.00,C\n06/01/2026,-1.00,D\n06/01/2026,-1.00,E\n",
       of + "5 accounts in its column 'Acct No.' ('A', 'B', 'C' and 2 more)" + own},
      {"lines that are no transaction name none", "Date,Amount,Account\n06/01/2026,-1.00,Checking\nTotal,,All accounts\n", ""},
      {"one account", "Date,Amount,Account Number\n06/01/2026,-1.00,01234-5678901\n06/02/2026,-2.00,01234-5678901\n", ""},
      {"the account's type", "Date,Amount,Account Type\n06/01/2026,-1.00,Chequing\n06/02/2026,-2.00,Savings\n", ""},
      {"another party's account", "Date,Payee,Account number,Amount\n06/01/2026,Jane,DE89370400440532013000,-40.00\n"
                                  "06/02/2026,Grocer,,-12.00\n06/03/2026,Landlord,DE02120300000000202051,-900.00\n", ""},
      {"a payee's account by its name", "Date,Amount,Payee Account\n06/01/2026,-1.00,111\n06/02/2026,-2.00,222\n", ""},
      {"no header line", "06/01/2026,-1.00,Checking\n06/02/2026,-2.00,Visa\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(several_accounts(c.text, true, "x.csv"), c.refusal);
  }
  // A start whose last line may be cut reads that line as no row.
  EXPECT_EQ(several_accounts("Date,Amount,Account\n06/01/2026,-1.00,Checking\n06/02/2026,-2.00,Vi", false, "x.csv"), "");
}

TEST_F(StatementImport, UnknownMappingKeysAreRefused) {
  EXPECT_THROW(mapping({{"date_field", "Date"}, {"symbol_field", "Symbol"}}), UnknownFieldKey);
  try {
    mapping({{"date_field", "Date"}, {"profile_id); DROP TABLE x; --", "Amount"}});
    FAIL();
  } catch (const UnknownFieldKey& e) {
    EXPECT_NE(std::string(e.what()).find("Unknown field key in column mapping"), std::string::npos);
  }
  // A configuration entry with an unknown key is refused the same way, storing nothing.
  auto cfg = file("cfg.yaml", "Broker:\n  investment_account:\n    fields: {date_field: Date, amount_field: Amount, "
                              "symbol_field: Symbol}\n");
  DatabaseInsertManager m(dir_ / "l.db", cfg, 1);
  auto p = file("a.csv", "Date,Amount,Symbol\n01/01/2024,5,VOO\n");
  EXPECT_THROW(m.insert_investment_account_data("Broker", p), UnknownFieldKey);
  EXPECT_EQ(rows_of(m.conn(), "SELECT COUNT(*) FROM statement_investment_account_transactions"), V{"0"});
}

TEST_F(StatementImport, ConfigurationEntriesAndUnreadableFiles) {
  auto p = file("a.csv", "Date,Amount\n01/01/2024,5\n");
  auto message = [&](auto&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { manager().insert_checking_account_data("Nobody", p); }),
            "Institution 'Nobody' not found in config");
  EXPECT_EQ(message([&] { manager().insert_checking_account_data("American_Express", p); }),
            "Account type 'checking_account' not found for American_Express");
  EXPECT_EQ(message([&] { manager().insert_checking_account_data("Chase", dir_ / "none.csv", kChecking); }),
            "Could not open statement file " + (dir_ / "none.csv").string());
  auto bad = file("bad.csv", "Posting Date,Amount,Description\n01/01/2024,5,A\n01/02/2024,6,B,extra\n");
  EXPECT_EQ(message([&] { manager().insert_checking_account_data("Chase", bad, kChecking); }),
            "Could not read statement file " + bad.string() + ": line 3: expected 3 fields, saw 4");
  // Messages name the file as the caller knows it.
  EXPECT_EQ(message([&] { manager().import_statement(AccountType::CheckingAccount, "Chase", bad, kChecking, "mine.csv"); }),
            "Could not read statement file mine.csv: line 3: expected 3 fields, saw 4");
  // An investment mapping without a date column, and none configured.
  EXPECT_NE(message([&] {
              manager().insert_investment_account_data("Broker", p, mapping({{"amount_field", "Amount"}}));
            }).find("'date_field'"),
            std::string::npos);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM statement_checking_account_transactions"), V{"0"});
}

// A file whose first line is not its header says where the header was read
// and where the expected columns are; nothing of it is stored.
TEST_F(StatementImport, SummaryLinesAboveTheHeaderAreNamedWithTheirLines) {
  const std::string header = "Posting Date,Amount,Description\n";
  const std::string row = "01/05/2024,-3.50,Coffee\n";
  const std::string expected = "['Posting Date', 'Amount', 'Description']";
  struct Case {
    std::string text, message;
  };
  const std::vector<Case> cases = {
      // Fewer fields above the header: the header line has more fields than the "header".
      {"Account Summary\nBalance,1234.00\n\n" + header + row,
       "Could not read statement file s.csv: line 2: expected 1 fields, saw 2. The header is read from line 1, the "
       "first line that is not blank ('Account Summary'); the expected columns " + expected +
           " are on line 4: remove the lines above line 4 (a summary above the header) and try again."},
      // As many fields above it: the columns are missing from the "header".
      {"Summary,as of,01/31/2024\n" + header + row,
       "s.csv, line 1: Missing required columns in CSV: ['Posting Date', 'Amount', 'Description']. Found columns: "
       "['Summary', 'as of', '01/31/2024']. The header is read from line 1, the first line that is not blank ('Summary,as "
       "of,01/31/2024'); the expected columns " + expected +
           " are on line 2: remove the lines above line 2 (a summary above the header) and try again."},
      // No line names the columns.
      {"Statement\n1,2\n",
       "Could not read statement file s.csv: line 2: expected 1 fields, saw 2. The header is read from line 1, the "
       "first line that is not blank ('Statement'), and should name the columns " + expected + "."},
  };
  for (const auto& c : cases) {
    auto p = file("s.csv", c.text);
    try {
      manager().import_statement(AccountType::CheckingAccount, "Chase", p, kChecking, "s.csv");
      ADD_FAILURE() << "import succeeded: " << c.text;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM statement_checking_account_transactions"), V{"0"});
}

// The lines left out are named in line order, also when a newest-first
// file's days are stored in the order they happened.
TEST_F(StatementImport, LinesLeftOutAreNamedInLineOrder) {
  std::string text = "Posting Date,Amount,Description\n";
  for (int day = 9; day >= 1; --day)
    for (int k = 0; k < 2; ++k)
      text += "01/0" + std::to_string(day) + "/2024," + (k ? "x1" : "-1.00") + ",Row " + std::to_string(k) + "\n";
  EXPECT_EQ(manager().insert_checking_account_data("Chase", file("newest.csv", text), kChecking), 9);
  const auto& report = manager().last_import_report();
  EXPECT_EQ(report.left_out_count, 9);
  EXPECT_EQ(report.rows, 9);
  V lines;
  for (int line = 3; line <= 19; line += 2) lines.push_back("line " + std::to_string(line) + ": Amount 'x1' is not an amount");
  EXPECT_EQ(report.left_out, lines);
  EXPECT_EQ(describe_left_out("newest.csv", report).substr(0, 96),
            "newest.csv: 9 lines were not stored (line 3: Amount 'x1' is not an amount; line 5: Amount 'x1' i");
  EXPECT_EQ(rows("SELECT COUNT(*), MIN(date), MAX(date) FROM statement_checking_account_transactions"),
            V{"9|2024-01-01|2024-01-09"});
}

TEST_F(StatementImport, HeaderOnlyFileStillRebuildsTheCombinedTable) {
  manager().conn().exec("INSERT INTO statement_checking_account_transactions (profile_id, date, amount, hash_id) "
                        "VALUES (1, '2024-01-01', 1.0, 'h')");
  auto p = file("empty.csv", "Posting Date,Amount,Description\r\n");
  EXPECT_EQ(manager().insert_checking_account_data("Chase", p, kChecking), 0);
  EXPECT_EQ(rows("SELECT hash_id FROM checking_account_transactions"), V{"h"});
  EXPECT_EQ(rows("SELECT hash_id FROM all_actual_transactions"), V{"h"});
}

TEST_F(StatementImport, BalanceStatementsRebuildNothing) {
  auto p = file("bal.csv", "Date,Amount\n01/02/2024,\"$10,000.00\"\n01/02/2024,\"$10,000.00\"\n01/03/2024,10100\n");
  FieldMapping bal = mapping({{"date_field", "Date"}, {"amount_field", "Amount"}});
  EXPECT_EQ(manager().insert_investment_account_balance_statement("Broker", p, bal), 2);
  EXPECT_EQ(rows("SELECT date, amount FROM investment_account_balance_statement ORDER BY id"),
            (V{"2024-01-02|10000.0", "2024-01-03|10100.0"}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM all_actual_transactions"), V{"0"});
}

TEST_F(StatementImport, StatementAndBankLinkCopiesOfOneTransactionLeaveOneCombinedRow) {
  auto p = file("a.csv", "Posting Date,Amount,Description\n03/01/2024,-20.00,ATM WITHDRAWAL\n");
  manager().insert_checking_account_data("Chase", p, kChecking);
  manager().conn().execute(
      "INSERT INTO plaid_checking_account_transactions (profile_id, institution_name, date, amount, description, "
      "credit_debit, hash_id) VALUES (1, 'Plaid', '2024-03-01', 20.0, 'atm withdrawal', 'debit', ?)",
      _generate_hash_id(Value(20.0), Value("2024-03-01"), Value("atm withdrawal"), Value("Plaid")));
  manager().refresh_combined_transactions(AccountType::CheckingAccount);
  EXPECT_EQ(rows("SELECT institution_name, amount FROM checking_account_transactions"), V{"Chase|-20.0"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM all_transactions"), V{"1"});
}

TEST_F(StatementImport, TheFiveSampleFilesThroughTheShippedConfiguration) {
  const fs::path data = app_paths::resource_path({"sample_data"});
  if (!fs::exists(data / "checking_account.csv")) GTEST_SKIP() << "no sample files";
  struct File {
    std::string name, institution;
    AccountType type;
    std::string table;
  };
  const std::vector<File> files = {
      {"checking_account.csv", "Chase", AccountType::CheckingAccount, "statement_checking_account_transactions"},
      {"credit_card_chase.csv", "Chase", AccountType::CreditCard, "statement_credit_card_transactions"},
      {"credit_card_amex.csv", "American_Express", AccountType::CreditCard, "statement_credit_card_transactions"},
      {"investment_transactions.csv", "Charles_Schwab", AccountType::InvestmentAccount,
       "statement_investment_account_transactions"},
      {"investment_balances.csv", "Charles_Schwab", AccountType::InvestmentAccountBalanceStatement,
       "investment_account_balance_statement"},
  };
  for (const auto& f : files) {
    auto table = read_statement_csv(data / f.name);
    auto inserted = manager().import_statement(f.type, f.institution, data / f.name);
    EXPECT_EQ(inserted, static_cast<std::int64_t>(table.rows.size())) << f.name;
    EXPECT_EQ(rows("SELECT COUNT(*) FROM " + f.table + " WHERE institution_name = '" + f.institution +
                   "' AND (date IS NULL OR amount IS NULL)"),
              V{"0"})
        << f.name;
  }
  // Charges are negative and payments positive on both cards.
  EXPECT_EQ(rows("SELECT institution_name, SUM(amount < 0) > 0, SUM(amount > 0) > 0, "
                 "SUM(amount > 0 AND description NOT LIKE '%PAYMENT%') FROM statement_credit_card_transactions "
                 "GROUP BY institution_name ORDER BY 1"),
            (V{"American_Express|1|1|0", "Chase|1|1|0"}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM all_actual_transactions WHERE stock_sale_marker = 1"),
            rows("SELECT COUNT(*) FROM statement_investment_account_transactions WHERE lower(action) IN ('buy', 'sell')"));
}

}  // namespace
}  // namespace corvane::ledger

namespace corvane::ledger {
namespace {

TEST_F(StatementImport, BulkImportsKeepChangeTrackingInPlace) {
  auto triggers = [&] {
    return rows("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'ledger_refresh_%'");
  };
  const V before = triggers();
  std::string text = "Posting Date,Amount,Description\n";
  for (int i = 0; i < 1500; ++i) text += "01/05/2024,-" + std::to_string(i) + ".25,Row " + std::to_string(i) + "\n";
  EXPECT_EQ(manager().insert_checking_account_data("Chase", file("bulk.csv", text), kChecking), 1500);
  EXPECT_EQ(triggers(), before);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM all_actual_transactions"), V{"1500"});
  {
    // A later change by another program is still seen by the next construction.
    db::Connection other(dir_ / "l.db");
    other.exec("UPDATE statement_checking_account_transactions SET description = 'Changed' WHERE id = 1");
  }
  managers_.clear();
  EXPECT_EQ(rows("SELECT description FROM all_actual_transactions ORDER BY id LIMIT 1"), V{"Changed"});
}

}  // namespace
}  // namespace corvane::ledger

// ---------------------------------------------------------------------------
// After an import the combined and consolidated rows are those of a full
// rebuild, however the import reached them (adding its rows to up-to-date
// tables, or rebuilding because something else changed).

#include <random>

#include "ledger/refresh_state.h"

namespace corvane::ledger {
namespace {

// Every row of the profile's combined and consolidated tables, with stored
// types, in id order (ids and the consolidated created_at left out).
V derived_rows(db::Connection& c) {
  V out;
  auto add = [&](const std::string& table, std::initializer_list<std::string_view> columns) {
    std::string cols;
    for (std::string_view col : columns) {
      if (!cols.empty()) cols += ", ";
      cols += "typeof(" + std::string(col) + "), " + std::string(col);
    }
    out.push_back("== " + table);
    for (auto& r : rows_of(c, "SELECT " + cols + " FROM " + table + " WHERE profile_id = 1 ORDER BY id"))
      out.push_back(std::move(r));
  };
  add("checking_account_transactions", {"institution_name", "date", "amount", "description", "balance",
                                        "credit_debit", "category", "created_at", "hash_id"});
  add("credit_card_transactions", {"institution_name", "date", "amount", "description", "category", "hash_id"});
  add("investment_account_transactions", {"institution_name", "date", "amount", "description", "action", "hash_id"});
  add("all_actual_transactions", {"account_type", "institution_name", "date", "amount", "description", "category",
                                  "action", "stock_sale_marker", "amortize_flag", "split_transaction",
                                  "income_or_expense", "is_transfer", "cashflow_category", "hash_id"});
  return out;
}

TEST_F(StatementImport, EveryImportLeavesTheRowsOfAFullRebuild) {
  const FieldMapping checking = mapping({{"date_field", "Date"}, {"amount_field", "Amount"},
                                         {"description_field", "Description"}, {"credit_debit_field", "Type"}});
  const FieldMapping card = mapping({{"date_field", "Date"}, {"amount_field", "Amount"},
                                     {"description_field", "Description"}});
  const FieldMapping invest = mapping({{"date_field", "Date"}, {"amount_field", "Amount"},
                                       {"description_field", "Description"}, {"action_field", "Action"}});
  std::mt19937 rng(7);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  // A small pool of lines, so that files repeat each other, and the same
  // line reaches a second institution (the same transaction for the
  // combined table) or a second account type.
  auto line = [&](int type) {
    int k = pick(30);
    std::string day = "01/" + std::to_string(10 + k % 12) + "/2024";
    std::string amount = std::to_string(k % 7 == 0 ? 0 : (k % 2 ? -1 : 1) * (5 + k)) + ".25";
    std::string description = k % 5 == 0 ? "  Coffee   shop " : "Shop " + std::to_string(k % 9);
    std::string last = type == 0 ? (k % 3 ? "DEBIT" : "CREDIT") : type == 2 ? (k % 4 ? "Buy" : "Dividend") : "";
    return day + "," + amount + "," + description + (type == 1 ? "" : "," + last);
  };
  auto& m = manager();
  auto& c = m.conn();
  for (int step = 0; step < 40; ++step) {
    // Now and then something else changes in between.
    switch (pick(8)) {
      case 0:
        c.execute("INSERT OR IGNORE INTO plaid_checking_account_transactions (profile_id, institution_name, date, "
                  "amount, description, credit_debit, hash_id) VALUES (1, 'Plaid', '2024-01-1' || ?, 6.25, 'Shop 1', "
                  "'debit', 'p' || ?)",
                  pick(3), pick(5));
        break;
      case 1:
        c.exec("INSERT OR REPLACE INTO transfer_transactions (profile_id, hash_id, transfer_flag) SELECT 1, hash_id, 1 "
               "FROM all_actual_transactions WHERE profile_id = 1 ORDER BY id LIMIT 1");
        break;
      case 2:
        c.exec("UPDATE all_actual_transactions SET cashflow_category = 'Dining' WHERE id = (SELECT MAX(id) FROM "
               "all_actual_transactions WHERE profile_id = 1)");
        break;
      case 3:
        c.execute("INSERT INTO statement_credit_card_transactions (profile_id, institution_name, date, amount, "
                  "description) VALUES (1, 'Elsewhere', '2024-01-1' || ?, -7.25, 'Shop 2')",
                  pick(3));
        break;
      default: break;
    }
    const int type = pick(3);
    const std::string institution = pick(3) ? "Chase" : "Other Bank";
    std::string text = type == 0 ? "Date,Amount,Description,Type\n"
                       : type == 1 ? "Date,Amount,Description\n"
                                   : "Date,Amount,Description,Action\n";
    for (int n = 1 + pick(8); n > 0; --n) text += line(type) + "\n";
    auto p = file("s" + std::to_string(step) + ".csv", text);
    if (type == 0) m.insert_checking_account_data(institution, p, checking);
    if (type == 1) m.insert_credit_card_account_data(institution, p, card);
    if (type == 2) m.insert_investment_account_data(institution, p, invest);
    const V after_import = derived_rows(c);

    // The full rebuilds of what the import rebuilds: its account type's
    // combined rows, then every consolidated row.
    const AccountType t = TRANSACTION_ACCOUNT_TYPES[type];
    refresh_state::mark_changed(c, 1, refresh_state::scope_of(t));
    m.refresh_combined_transactions(t, false);
    detail::rewrite_all_transactions(m);
    ASSERT_EQ(after_import, derived_rows(c)) << "step " << step << "\n" << text;
  }
  EXPECT_GT(std::stoi(rows("SELECT COUNT(*) FROM all_actual_transactions")[0]), 30);
}

// A category written straight into a consolidated row stays with its hash
// when an import adds a row of a later account type that takes that hash
// over, and the rows are again those of a full rebuild.
TEST_F(StatementImport, AnAddedRowKeepsTheCategoryWrittenIntoTheRowItReplaces) {
  auto& m = manager();
  auto& c = m.conn();
  m.insert_checking_account_data(
      "Chase", file("k.csv", "Date,Amount,Description\n01/10/2024,-5.25,Shop 1\n01/11/2024,-6.25,Shop 2\n"),
      mapping({{"date_field", "Date"}, {"amount_field", "Amount"}, {"description_field", "Description"}}));
  // As a category route writes it: the rows stay current.
  const bool current = consolidated_rows_current(c, 1);
  ASSERT_TRUE(current);
  c.exec("UPDATE all_actual_transactions SET cashflow_category = 'Dining' WHERE profile_id = 1");
  consolidated_categories_follow(c, 1, current);
  m.insert_credit_card_account_data(
      "Chase", file("c.csv", "Date,Amount,Description\n01/10/2024,-5.25,Shop 1\n01/12/2024,-7.25,Shop 3\n"),
      mapping({{"date_field", "Date"}, {"amount_field", "Amount"}, {"description_field", "Description"}}));
  EXPECT_EQ(rows("SELECT account_type || '|' || description || '|' || cashflow_category FROM all_actual_transactions "
                 "WHERE profile_id = 1 ORDER BY id"),
            (V{"checking_account|Shop 2|Dining", "credit_card|Shop 1|Dining", "credit_card|Shop 3|Other"}));
  const V after_import = derived_rows(c);
  detail::rewrite_all_transactions(m);
  EXPECT_EQ(derived_rows(c), after_import);
}

// An import that fails stores nothing of its file: importing it again adds
// every row.
TEST_F(StatementImport, AFailedCombinedRebuildStoresNothingOfTheFile) {
  auto& m = manager();
  auto p = file("a.csv", "Posting Date,Amount,Description\n01/05/2024,-3.50,Coffee\n01/06/2024,9.00,Refund\n");
  m.conn().exec("CREATE TRIGGER refuse BEFORE INSERT ON checking_account_transactions "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  try {
    m.insert_checking_account_data("Chase", p, kChecking);
    ADD_FAILURE() << "import succeeded";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "refused");
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM statement_checking_account_transactions"), V{"0"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM checking_account_transactions"), V{"0"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM all_actual_transactions"), V{"0"});
  m.conn().exec("DROP TRIGGER refuse");
  EXPECT_EQ(m.insert_checking_account_data("Chase", p, kChecking), 2);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM checking_account_transactions"), V{"2"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM all_actual_transactions"), V{"2"});
}

// A failure in the rebuilds after the insert is reported as itself, and
// nothing of the file is stored. SQLite ends the rebuild's statement alone
// when the database is full there (as max_page_count makes it); when the
// disk fills while a large import's pages go out to the log, it rolls the
// whole transaction back, which a trigger's RAISE(ROLLBACK) does too: the
// cause must not give way to "no such savepoint". The consolidated step,
// whose other failures are caught up later, fails the import the same way.
TEST_F(StatementImport, AFailureInTheRebuildsIsNamedAsItselfAlsoWhenTheTransactionIsGone) {
  struct Case {
    const char* what;
    const char* setup;  // makes the next import's rebuild fail
    bool max_pages;     // the file may grow by only 20 pages
  };
  // 20 pages hold the two statement rows, not the 100 kB that each combined
  // or consolidated row adds beside it.
  const Case cases[] = {
      {"full database", "CREATE TRIGGER fail AFTER INSERT ON checking_account_transactions "
                        "BEGIN INSERT INTO ballast VALUES (zeroblob(100000)); END", true},
      {"whole transaction rolled back", "CREATE TRIGGER fail AFTER INSERT ON checking_account_transactions "
                                        "BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END", false},
      {"full database in the consolidated rows", "CREATE TRIGGER fail AFTER INSERT ON all_actual_transactions "
                                                 "BEGIN INSERT INTO ballast VALUES (zeroblob(100000)); END", true},
      {"transaction rolled back in the consolidated rows",
       "CREATE TRIGGER fail AFTER INSERT ON all_actual_transactions "
       "BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END", false},
  };
  int profile = 1;
  for (const Case& c : cases) {
    auto& m = manager(profile++);
    auto p = file("a.csv", "Posting Date,Amount,Description\n01/05/2024,-3.50,Coffee\n01/06/2024,9.00,Refund\n");
    m.conn().exec("CREATE TABLE IF NOT EXISTS ballast (b BLOB)");
    m.conn().exec(c.setup);
    if (c.max_pages)
      m.conn().exec(fmt::format("PRAGMA max_page_count = {}", m.conn().scalar("PRAGMA page_count")->as_int() + 20));
    try {
      m.insert_checking_account_data("Chase", p, kChecking);
      ADD_FAILURE() << c.what << ": import succeeded";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "database or disk is full") << c.what;
    }
    const std::string where = " WHERE profile_id = " + std::to_string(profile - 1);
    for (const char* table : {"statement_checking_account_transactions", "checking_account_transactions",
                              "all_actual_transactions"})
      EXPECT_EQ(rows(std::string("SELECT COUNT(*) FROM ") + table + where), V{"0"}) << c.what << ": " << table;
    // With room again the file is stored whole.
    m.conn().exec("DROP TRIGGER fail; PRAGMA max_page_count = 1073741823");
    m.insert_checking_account_data("Chase", p, kChecking);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM all_actual_transactions" + where), V{"2"}) << c.what;
  }
}

TEST_F(StatementImport, AFailedConsolidatedRebuildIsCaughtUpLater) {
  auto& m = manager();
  auto p = file("a.csv", "Posting Date,Amount,Description\n01/05/2024,-3.50,Coffee\n");
  m.insert_checking_account_data("Chase", p, kChecking);
  m.conn().exec("CREATE TRIGGER refuse BEFORE INSERT ON all_actual_transactions "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto q = file("b.csv", "Posting Date,Amount,Description\n01/07/2024,-8.00,Lunch\n");
  EXPECT_EQ(m.insert_checking_account_data("Chase", q, kChecking), 1);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM checking_account_transactions"), V{"2"});
  EXPECT_EQ(rows("SELECT description FROM all_actual_transactions"), V{"Coffee"});
  m.conn().exec("DROP TRIGGER refuse");
  managers_.clear();
  EXPECT_EQ(rows("SELECT description FROM all_actual_transactions ORDER BY id"), (V{"Coffee", "Lunch"}));
}

}  // namespace
}  // namespace corvane::ledger

// ---------------------------------------------------------------------------
// A first statement into empty tables goes across into the combined table
// whole (ids included); the rows, ids and schema are those of the row-by-row
// append, and a leftover sequence of the combined table is still followed.

namespace corvane::ledger {
namespace {

// The tables' layout (the import's own marks, kept beside the derived data's
// stamps, are no part of it).
V schema_rows(db::Connection& c) {
  return rows_of(c, "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE tbl_name <> 'derived_input_stamps' "
                    "ORDER BY type, name");
}

TEST_F(StatementImport, AFirstBulkImportKeepsTheSchemaIdsAndRowsOfAFullRebuild) {
  struct Case {
    const char* name;
    bool combined_sequence_ahead;  // a combined row was written and deleted before
  };
  for (const Case& k : {Case{"fresh", false}, Case{"sequence ahead", true}}) {
    SCOPED_TRACE(k.name);
    managers_.clear();
    fs::remove(dir_ / "l.db");
    fs::remove(dir_ / "l.db-wal");
    fs::remove(dir_ / "l.db-shm");
    auto& m = manager();
    auto& c = m.conn();
    if (k.combined_sequence_ahead) {
      c.exec("INSERT INTO checking_account_transactions (profile_id, hash_id) VALUES (1, 'x')");
      c.exec("DELETE FROM checking_account_transactions");
    }
    const V schema = schema_rows(c);
    std::string text = "Posting Date,Amount,Description,Type\n";
    for (int i = 0; i < 1500; ++i)
      text += "01/" + std::to_string(10 + i % 12) + "/2024,-" + std::to_string(i) + ".25,Row " + std::to_string(i) +
              "," + (i % 3 ? "DEBIT" : "CREDIT") + "\n";
    text += "01/10/2024,-0.25,Row 0,DEBIT\n";  // the first line again: a second transaction
    const FieldMapping checking = mapping({{"date_field", "Posting Date"}, {"amount_field", "Amount"},
                                           {"description_field", "Description"}, {"credit_debit_field", "Type"}});
    EXPECT_EQ(m.insert_checking_account_data("Chase", file("bulk.csv", text), checking), 1501);
    EXPECT_EQ(schema_rows(c), schema);

    // Each combined row has the id the row-by-row append gives it.
    const std::string offset = k.combined_sequence_ahead ? "1" : "0";
    EXPECT_EQ(rows_of(c, "SELECT COUNT(*) FROM statement_checking_account_transactions s JOIN "
                         "checking_account_transactions t ON t.id = s.id + " + offset +
                         " AND t.hash_id = s.hash_id AND t.created_at IS s.created_at"),
              V{"1501"});
    EXPECT_EQ(rows_of(c, "SELECT seq FROM sqlite_sequence WHERE name = 'checking_account_transactions'"),
              V{std::to_string(1501 + (k.combined_sequence_ahead ? 1 : 0))});
    EXPECT_EQ(rows_of(c, "SELECT COUNT(*) FROM all_actual_transactions"), V{"1501"});

    const V after_import = derived_rows(c);
    refresh_state::mark_changed(c, 1, refresh_state::Scope::CheckingAccount);
    m.refresh_combined_transactions(AccountType::CheckingAccount, false);
    detail::rewrite_all_transactions(m);
    EXPECT_EQ(after_import, derived_rows(c));
  }
}

}  // namespace
}  // namespace corvane::ledger
