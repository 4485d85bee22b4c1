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
// The columns of a file without a header line, by their places.
constexpr const char* kByPlace = R"({"date_field":"Column 1","amount_field":"Column 4","description_field":"Column 2"})";

struct Upload {
  std::string text;
  const char* account_type = "checking_account";
  const char* mapping = kChecking;
  const char* institution = "Shapes_Bank";
  // What the answer says: the rows it stored, or (status 400) its error;
  // its notes and the lines it left out.
  int status = 200;
  std::int64_t count = 0;
  std::vector<std::string> warnings = {};
  std::string error = {};
  std::vector<std::string> left_out = {};
  // The order chosen for the file's dates ("day_first", "month_first"), and
  // what the answer says of the order used: "order/decided by" ("month_first/
  // file"), when given.
  const char* date_order = nullptr;
  const char* dates = nullptr;
  // The convention chosen for a card file's signs, and what the answer says
  // of the one used: "convention: why", when given.
  const char* sign_convention = nullptr;
  const char* signs = nullptr;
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

// A card export as one issuer writes it, charges positive.
const std::string kChargesPositive =
    "Transaction Date,Clearing Date,Description,Merchant,Category,Type,Amount (USD),Purchased By\n"
    "05/02/2026,05/03/2026,Coffee Roasters,Coffee Roasters,Restaurants,Purchase,6.50,Alex Doe\n"
    "05/04/2026,05/05/2026,Ride Share Trip,Ride Share,Transportation,Purchase,23.10,Alex Doe\n"
    "05/06/2026,05/07/2026,Headphones Store,Headphones,Shopping,Purchase,45.99,Alex Doe\n"
    "05/08/2026,05/09/2026,Music Subscription,Music,Entertainment,Purchase,9.99,Alex Doe\n"
    "05/10/2026,05/10/2026,ACH DEPOSIT INTERNET TRANSFER,,,Payment,-300.00,Alex Doe\n"
    "05/12/2026,05/13/2026,Headphones Store,Headphones,Shopping,Return,-45.99,Alex Doe\n";
constexpr const char* kChargesPositiveMapping =
    R"j({"date_field":"Transaction Date","amount_field":"Amount (USD)","description_field":"Description",)j"
    R"j("category_field":"Category"})j";

// A file written as UTF-16 little-endian text, with or without its
// byte-order mark.
std::string utf16le(std::string_view ascii, bool bom) {
  std::string out = bom ? std::string("\xFF\xFE") : std::string();
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

std::string times(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

const std::vector<Case> kCases = {
    // A description holds at most 2,000 characters (not bytes): one of 2,000
    // "é" (4,000 bytes) is kept; one of 2,001 and one of 10 MB are left out
    // whole, each named with its length.
    {"descriptions past 2,000 characters are left out",
     {{.text = "Date,Description,Amount\n03/02/2026," + times("\xC3\xA9", 2000) + ",-1.00\n03/03/2026," +
               times("\xC3\xA9", 2001) + ",-2.00\n03/04/2026," + std::string(10 << 20, 'x') +
               ",-3.00\n03/05/2026,Grocer,-4.00\n",
       .count = 2,
       .left_out = {"line 3: Description is 2001 characters long; a description can hold at most 2000",
                    "line 4: Description is 10485760 characters long; a description can hold at most 2000"}}},
     {"2026-03-02|-1.00|" + times("\xC3\xA9", 2000), "2026-03-05|-4.00|Grocer"}},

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
    // only; a decimal comma is no amount: its line is left out and named,
    // not read as 1250, 1.23456 or -45.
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
       .count = 3,
       .left_out = {"line 4: Amount '12,50' is not an amount", "line 5: Amount '1.234,56' is not an amount",
                    "line 6: Amount '-4,5' is not an amount"}}},
     {"2026-03-02|-1234.56|INDEX FUND", "2026-03-03|12345.00|INDEX FUND", "2026-03-09|-1000.00|BOND FUND"}},

    // Money as people write it, in a checking file: currency signs and
    // codes on either side, a minus before or after (ASCII or U+2212),
    // parentheses, DR (out) and CR (in).
    {"money forms in a checking file",
     {{.text = "Date,Description,Amount\n"
               "03/02/2026,RENT,\"-$1,666.36\"\n"
               "03/02/2026,PAYROLL,\"$2,500.00\"\n"
               "03/03/2026,INSURANCE,USD -166.59\n"
               "03/04/2026,UTILITIES,\xE2\x88\x92" "147.14\n"
               "03/05/2026,PHONE,154.27-\n"
               "03/06/2026,CABLE,(89.99)\n"
               "03/07/2026,CHEQUE 1042,50.00 DR\n"
               "03/08/2026,DEPOSIT,\"1,200.00CR\"\n"
               "03/09/2026,FEE,\"12,50\"\n",
       .count = 8,
       .left_out = {"line 10: Amount '12,50' is not an amount"}}},
     {"2026-03-02|-1666.36|RENT", "2026-03-02|2500.00|PAYROLL", "2026-03-03|-166.59|INSURANCE",
      "2026-03-04|-147.14|UTILITIES", "2026-03-05|-154.27|PHONE", "2026-03-06|-89.99|CABLE",
      "2026-03-07|-50.00|CHEQUE 1042", "2026-03-08|1200.00|DEPOSIT"}},

    // A statement's total, repeated header, footer and summary line are no
    // transactions: left out and named, with a purchase whose amount cannot
    // be read. The corrected file then adds exactly that purchase.
    {"lines that are no transaction, then the corrected file",
     {{.text = "Posting Date,Description,Amount\n"
               ",Beginning balance as of 12/01/2025,2500.00\n"
               "12/02/2025,GROCER,-62.10\n"
               "12/03/2025,PHARMACY,\"-1,204.33\"\n"
               "Posting Date,Description,Amount\n"
               "12/04/2025,FUEL,-60.00\n"
               "12/05/2025,REFUND,n/a\n"
               ",Total,-1326.43\n"
               "Total,,-1326.43\n"
               "End of statement\n",
       .mapping = R"({"date_field":"Posting Date","amount_field":"Amount","description_field":"Description"})",
       .count = 3,
       .left_out = {"line 2: Posting Date is empty", "line 5: the header line again",
                    "line 7: Amount 'n/a' is not an amount", "line 8: Posting Date is empty",
                    "line 9: Posting Date 'Total' is not a date",
                    "line 10: Posting Date 'End of statement' is not a date, Amount is empty"}},
      {.text = "Posting Date,Description,Amount\n"
               "12/02/2025,GROCER,-62.10\n"
               "12/03/2025,PHARMACY,\"-1,204.33\"\n"
               "12/04/2025,FUEL,-60.00\n"
               "12/05/2025,REFUND,15.00\n",
       .mapping = R"({"date_field":"Posting Date","amount_field":"Amount","description_field":"Description"})",
       .count = 1}},
     {"2025-12-02|-62.10|GROCER", "2025-12-03|-1204.33|PHARMACY", "2025-12-04|-60.00|FUEL",
      "2025-12-05|15.00|REFUND"}},

    // Slash dates in the order of their file: day first when a cell can only
    // be read so (16/01) and none only month first.
    {"a day-first file",
     {{.text = "Date,Description,Amount\n03/01/2026,BAKERY,-6.20\n16/01/2026,BAKERY,-7.10\n05/02/2026,BAKERY,-5.90\n",
       .count = 3,
       .warnings = {"shapes.csv: the dates of column 'Date' were read day first (DD/MM/YYYY), as line 3 "
                    "('16/01/2026') can only be read"}}},
     {"2026-01-03|-6.20|BAKERY", "2026-01-16|-7.10|BAKERY", "2026-02-05|-5.90|BAKERY"}},
    {"a month-first file",
     {{.text = "Date,Description,Amount\n01/03/2026,BAKERY,-6.20\n01/16/2026,BAKERY,-7.10\n02/05/2026,BAKERY,-5.90\n",
       .count = 3}},
     {"2026-01-03|-6.20|BAKERY", "2026-01-16|-7.10|BAKERY", "2026-02-05|-5.90|BAKERY"}},
    {"a file of both orders, day first met first",
     {{.text = "Date,Description,Amount\n03/01/2026,BAKERY,-6.20\n16/01/2026,BAKERY,-7.10\n01/17/2026,BAKERY,-5.90\n",
       .status = 400,
       .error = "shapes.csv: column 'Date' holds dates written in both orders: line 3 ('16/01/2026') can only be "
                "read day first and line 4 ('01/17/2026') only month first. Write every date of the file in one "
                "order and upload it again"}},
     {}},
    {"a file of both orders, month first met first",
     {{.text = "Date,Description,Amount\n01/17/2026,BAKERY,-5.90\n03/01/2026,BAKERY,-6.20\n16/01/2026,BAKERY,-7.10\n",
       .status = 400,
       .error = "shapes.csv: column 'Date' holds dates written in both orders: line 2 ('01/17/2026') can only be "
                "read month first and line 4 ('16/01/2026') only day first. Write every date of the file in one "
                "order and upload it again"}},
     {}},

    // The same purchase on two cards of two issuers is two purchases, and
    // the same gym fee at two credit unions is two fees: each upload stores
    // its rows, and the ledger holds them all. The second upload of each
    // kind says which of its rows the other institution holds too.
    {"two cards and two credit unions holding the same purchase",
     {{.text = "Date,Description,Amount\n01/05/2026,NETFLIX.COM,-15.49\n01/06/2026,GROCER,-40.00\n",
       .account_type = "credit_card", .institution = "Card_One", .count = 2},
      {.text = "Date,Description,Amount\n01/05/2026,NETFLIX.COM,-15.49\n01/07/2026,BOOKS,-12.00\n",
       .account_type = "credit_card", .institution = "Card_Two", .count = 2,
       .warnings = {"1 of these 2 rows is also held under Card_One: the same account under another name?"}},
      {.text = "Date,Description,Amount\n01/19/2026,GYM MEMBERSHIP,-45.00\n",
       .institution = "Maple Leaf Credit Union", .count = 1},
      {.text = "Date,Description,Amount\n01/19/2026,GYM MEMBERSHIP,-45.00\n",
       .institution = "Riverside Credit Union", .count = 1,
       .warnings = {"This row is also held under Maple Leaf Credit Union: the same account under another name?"}}},
     {"2026-01-05|-15.49|NETFLIX.COM", "2026-01-05|-15.49|NETFLIX.COM", "2026-01-06|-40.00|GROCER",
      "2026-01-07|-12.00|BOOKS", "2026-01-19|-45.00|GYM MEMBERSHIP", "2026-01-19|-45.00|GYM MEMBERSHIP"}},

    // One credit union's file sent again under another name, with one row
    // more: stored (they are another institution's rows), and the answer
    // says at once that the rows are held already.
    {"one file sent under two names",
     {{.text = "Date,Description,Amount\n02/02/2026,PAYROLL,1800.00\n02/03/2026,RENT,-950.00\n"
               "02/03/2026,COFFEE,-3.75\n",
       .institution = "Maple Leaf Credit Union", .count = 3},
      {.text = "Date,Description,Amount\n02/02/2026,PAYROLL,1800.00\n02/03/2026,RENT,-950.00\n"
               "02/03/2026,COFFEE,-3.75\n02/04/2026,COFFEE,-3.75\n",
       .institution = "Maple Leaf CU", .count = 4,
       .warnings = {"3 of these 4 rows are also held under Maple Leaf Credit Union: the same account under another "
                    "name?"}}},
     {"2026-02-02|1800.00|PAYROLL", "2026-02-02|1800.00|PAYROLL", "2026-02-03|-3.75|COFFEE",
      "2026-02-03|-3.75|COFFEE", "2026-02-03|-950.00|RENT", "2026-02-03|-950.00|RENT", "2026-02-04|-3.75|COFFEE"}},

    // A plain file of a bank no layout names, with a salary among purchases:
    // uploaded as checking under the bank's name, every sign as written.
    {"a plain date description amount checking file",
     {{.text = "Date,Description,Amount,Reference\n"
               "04/01/2026,PAYROLL ACME,2100.00,A1\n"
               "04/02/2026,GROCER,-34.56,A2\n"
               "04/03/2026,COFFEE,-4.25,A3\n",
       .institution = "Riverside Credit Union",
       .count = 3}},
     {"2026-04-01|2100.00|PAYROLL ACME", "2026-04-02|-34.56|GROCER", "2026-04-03|-4.25|COFFEE"}},

    // Money out and money in in two columns: a row's amount is |credit| -
    // |debit| (the column says which way the money went, whatever sign is
    // written in it); a row with both empty is left out. The
    // salary exported later in one column is the row held already: only the
    // coffee is new.
    {"money in two columns of a checking file",
     {{.text = "Date,Description,Debit Amount,Credit Amount,Balance\n"
               "04/06/2026,RENT,950.00,,1150.00\n"
               "04/07/2026,SALARY,,\"2,100.00\",3250.00\n"
               "04/08/2026,ATM,-12.00,,3238.00\n"
               "04/09/2026,INTEREST NOTICE,,,3238.00\n",
       .mapping = R"({"date_field":"Date","description_field":"Description","debit_field":"Debit Amount",)"
                  R"("credit_field":"Credit Amount","balance_field":"Balance"})",
       .count = 3,
       .left_out = {"line 5: Debit Amount and Credit Amount are empty"}},
      {.text = "Date,Description,Amount\n04/07/2026,SALARY,2100.00\n04/10/2026,COFFEE,-3.00\n", .count = 1}},
     {"2026-04-06|-950.00|RENT", "2026-04-07|2100.00|SALARY", "2026-04-08|-12.00|ATM", "2026-04-10|-3.00|COFFEE"}},

    // A card file of that layout: charges negative, the payment, the
    // refund and the return positive. Three of its four amounts are written
    // positive, and the signs are not turned: the columns give them.
    {"money in two columns of a card file",
     {{.text = "Date,Description,Debit,Credit\n"
               "04/06/2026,BOOKSHOP,42.10,\n"
               "04/07/2026,PAYMENT THANK YOU,,500.00\n"
               "04/08/2026,REFUND BOOKSHOP,,12.00\n"
               "04/09/2026,SHOE STORE CREDIT,,30.00\n"
               "04/10/2026,LATE PAYMENT FEE,25.00,\n",
       .account_type = "credit_card",
       .mapping = R"({"date_field":"Date","description_field":"Description","debit_field":"Debit","credit_field":"Credit"})",
       .institution = "Card_Three",
       .count = 5}},
     {"2026-04-06|-42.10|BOOKSHOP", "2026-04-07|500.00|PAYMENT THANK YOU", "2026-04-08|12.00|REFUND BOOKSHOP",
      "2026-04-09|30.00|SHOE STORE CREDIT", "2026-04-10|-25.00|LATE PAYMENT FEE"}},

    // An issuer that writes its credits negative in the Credit column: the
    // payment and the refund are money in all the same. The cleared
    // purchases: -54.20 and -40.00; the payment +500.00, the refund +12.50.
    {"credits written negative in the credit column of a card file",
     {{.text = "Status,Date,Description,Debit,Credit\n"
               "Cleared,05/01/2026,GROCERY OUTLET,54.20,\n"
               "Cleared,05/03/2026,ONLINE PAYMENT THANK YOU,,-500.00\n"
               "Cleared,05/04/2026,REFUND HARDWARE STORE,,-12.50\n"
               "Cleared,05/06/2026,FUEL STATION,40.00,\n",
       .account_type = "credit_card",
       .mapping = R"({"date_field":"Date","description_field":"Description","debit_field":"Debit",)"
                  R"("credit_field":"Credit","status_field":"Status"})",
       .institution = "Card_Five",
       .count = 4}},
     {"2026-05-01|-54.20|GROCERY OUTLET", "2026-05-03|500.00|ONLINE PAYMENT THANK YOU",
      "2026-05-04|12.50|REFUND HARDWARE STORE", "2026-05-06|-40.00|FUEL STATION"}},

    // A card export that writes charges positive: four purchases, a payment
    // and a return. Only 4 of its 6 amounts are positive (fewer than 75 %),
    // but its payment row (Type Payment, "ACH DEPOSIT ...") is negative:
    // the file is turned. Purchases -6.50, -23.10, -45.99, -9.99; the
    // payment +300.00, the return +45.99.
    {"a card file writing charges positive, told by its payment row",
     {{.text = kChargesPositive,
       .account_type = "credit_card",
       .mapping = kChargesPositiveMapping,
       .institution = "Card_Four",
       .count = 6,
       .signs = "charges_positive: the payment row (ACH DEPOSIT INTERNET TRANSFER) is negative, so this file writes "
                "charges positive"}},
     {"2026-05-02|-6.50|Coffee Roasters", "2026-05-04|-23.10|Ride Share Trip", "2026-05-06|-45.99|Headphones Store",
      "2026-05-08|-9.99|Music Subscription", "2026-05-10|300.00|ACH DEPOSIT INTERNET TRANSFER",
      "2026-05-12|45.99|Headphones Store"}},
    // The same file with its signs chosen as written: stored so. The
    // institution's next file (a purchase of 12.00 and a payment of -100.00)
    // follows that choice, though its payment row is negative.
    {"a card file's sign convention chosen, and the institution's next file",
     {{.text = kChargesPositive,
       .account_type = "credit_card",
       .mapping = kChargesPositiveMapping,
       .institution = "Card_Four",
       .count = 6,
       .sign_convention = "charges_negative",
       .signs = "charges_negative: as chosen: this file writes charges negative"},
      {.text = "Transaction Date,Clearing Date,Description,Merchant,Category,Type,Amount (USD),Purchased By\n"
               "06/01/2026,06/02/2026,Bakery,Bakery,Restaurants,Purchase,12.00,Alex Doe\n"
               "06/05/2026,06/05/2026,ACH DEPOSIT INTERNET TRANSFER,,,Payment,-100.00,Alex Doe\n",
       .account_type = "credit_card",
       .mapping = kChargesPositiveMapping,
       .institution = "Card_Four",
       .count = 2,
       .signs = "charges_negative: as chosen for the last file of Card Four: charges are written negative"}},
     {"2026-05-02|6.50|Coffee Roasters", "2026-05-04|23.10|Ride Share Trip", "2026-05-06|45.99|Headphones Store",
      "2026-05-08|9.99|Music Subscription", "2026-05-10|-300.00|ACH DEPOSIT INTERNET TRANSFER",
      "2026-05-12|-45.99|Headphones Store", "2026-06-01|12.00|Bakery", "2026-06-05|-100.00|ACH DEPOSIT INTERNET TRANSFER"}},

    // One week of April written day first, every day 12 or under: read day
    // first they span 5 to 12 April (7 days), month first 4 May to 4
    // December (214 days); both run in the file's order, so the shorter span
    // decides.
    {"a day-first week with every day 12 or under",
     {{.text = "Date,Description,Amount\n05/04/2026,BAKERY,-6.20\n06/04/2026,BAKERY,-7.10\n"
               "08/04/2026,BAKERY,-5.90\n12/04/2026,GROCER,-40.00\n",
       .count = 4,
       .warnings = {"shapes.csv: every date of column 'Date' reads both ways (day or month first); they were read "
                    "day first (DD/MM/YYYY), under which the file's rows span 7 days, not 214 days"},
       .dates = "day_first/file"}},
     {"2026-04-05|-6.20|BAKERY", "2026-04-06|-7.10|BAKERY", "2026-04-08|-5.90|BAKERY", "2026-04-12|-40.00|GROCER"}},
    // A US file across three months, every day 12 or under: month first
    // (5 and 12 January, 3 February, 10 March) its rows run in date order;
    // day first (1 May, 1 December, 2 March, 3 October) they do not.
    {"a month-first file across months with every day 12 or under",
     {{.text = "Date,Description,Amount\n01/05/2026,PHARMACY,-12.00\n01/12/2026,PHARMACY,-8.00\n"
               "02/03/2026,GROCER,-60.00\n03/10/2026,GROCER,-55.00\n",
       .count = 4,
       .dates = "month_first/file"}},
     {"2026-01-05|-12.00|PHARMACY", "2026-01-12|-8.00|PHARMACY", "2026-02-03|-60.00|GROCER",
      "2026-03-10|-55.00|GROCER"}},
    // 4 March and 3 April, or 3 April and 4 March: in order either way, 30
    // days either way. Nothing tells: month first, and the answer says so.
    {"a file whose dates cannot be told apart",
     {{.text = "Date,Description,Amount\n03/04/2026,GYM,-45.00\n04/03/2026,GYM,-45.00\n",
       .count = 2,
       .warnings = {"shapes.csv: every date of column 'Date' reads both ways (day or month first) and the file does "
                    "not tell which: they were read month first (MM/DD/YYYY)"},
       .dates = "month_first/unknown"}},
     {"2026-03-04|-45.00|GYM", "2026-04-03|-45.00|GYM"}},
    // The person says the file is day first: 02/03 is 2 March.
    {"the order chosen for a file that does not tell",
     {{.text = "Date,Description,Amount\n02/03/2026,GYM,-45.00\n",
       .count = 1,
       .warnings = {"shapes.csv: the dates of column 'Date' were read day first (DD/MM/YYYY), as chosen"},
       .date_order = "day_first",
       .dates = "day_first/chosen"}},
     {"2026-03-02|-45.00|GYM"}},
    // A bank whose file was read day first (16/04 can only be read so) has
    // its next file, which does not tell, read day first too: 02/05 is 2 May.
    {"the order of an institution's last file",
     {{.text = "Date,Description,Amount\n16/04/2026,BAKERY,-6.20\n",
       .institution = "Harbour Bank",
       .count = 1,
       .warnings = {"shapes.csv: the dates of column 'Date' were read day first (DD/MM/YYYY), as line 2 "
                    "('16/04/2026') can only be read"},
       .dates = "day_first/cells"},
      {.text = "Date,Description,Amount\n02/05/2026,BAKERY,-5.90\n",
       .institution = "Harbour Bank",
       .count = 1,
       .warnings = {"shapes.csv: the dates of column 'Date' were read day first (DD/MM/YYYY), as the last file of "
                    "this institution was"},
       .dates = "day_first/remembered"}},
     {"2026-04-16|-6.20|BAKERY", "2026-05-02|-5.90|BAKERY"}},

    // Payments that were reverted, declined or cancelled moved no money:
    // left out and named; completed and pending ones are stored.
    {"rows that moved no money",
     {{.text = "Date,Description,Amount,State\n"
               "04/01/2026,CARD PAYMENT,-30.00,REVERTED\n"
               "04/02/2026,GROCER,-20.00,COMPLETED\n"
               "04/03/2026,CARD PAYMENT,-49.90,DECLINED\n"
               "04/04/2026,TOP-UP,100.00,completed\n"
               "04/05/2026,CAFE,-4.00,PENDING\n"
               "04/06/2026,SHOP,-9.99, cancelled\n",
       .mapping = R"({"date_field":"Date","amount_field":"Amount","description_field":"Description","status_field":"State"})",
       .count = 3,
       .left_out = {"line 2: State 'REVERTED': no money moved", "line 4: State 'DECLINED': no money moved",
                    "line 7: State 'cancelled': no money moved"}}},
     {"2026-04-02|-20.00|GROCER", "2026-04-04|100.00|TOP-UP", "2026-04-05|-4.00|CAFE"}},

    // A file without a header line: its first line is a transaction, and is
    // stored with the others, its columns named by place. Named by the first
    // line's cells instead, the same rows are read (nothing new).
    {"a file without a header line",
     {{.text = "11/02/2025,-48.12,*,,SAFEWAY STORE 1234\n"
               "11/03/2025,-12.00,*,,SHELL OIL 5678\n"
               "11/05/2025,1500.00,*,,DIRECT DEPOSIT ACME\n",
       .mapping = R"({"date_field":"Column 1","amount_field":"Column 2","description_field":"Column 5"})",
       .count = 3}},
     {"2025-11-02|-48.12|SAFEWAY STORE 1234", "2025-11-03|-12.00|SHELL OIL 5678",
      "2025-11-05|1500.00|DIRECT DEPOSIT ACME"}},
    // The same file mapped by its first line's cells, as a page that took
    // that line for the header would send it: the first transaction is still
    // stored.
    {"a file without a header line mapped by its first line's cells",
     {{.text = "11/02/2025,-48.12,*,,SAFEWAY STORE 1234\n"
               "11/03/2025,-12.00,*,,SHELL OIL 5678\n"
               "11/05/2025,1500.00,*,,DIRECT DEPOSIT ACME\n",
       .mapping = R"({"date_field":"11/02/2025","amount_field":"-48.12","description_field":"SAFEWAY STORE 1234"})",
       .count = 3}},
     {"2025-11-02|-48.12|SAFEWAY STORE 1234", "2025-11-03|-12.00|SHELL OIL 5678",
      "2025-11-05|1500.00|DIRECT DEPOSIT ACME"}},

    // Unsigned amounts with a debit or credit marker follow the checking
    // sign rule: a debit is money out, a credit money in; a signed debit
    // stays as written.
    {"unsigned amounts with a debit or credit marker",
     {{.text = "Date,Description,Amount,Transaction Type\n"
               "04/01/2026,COFFEE,5.75,Debit\n"
               "04/01/2026,RENT,300.00,DEBIT\n"
               "04/02/2026,SALARY,2100.00,Credit\n"
               "04/03/2026,GROCER,-99.80,DEBIT\n"
               "04/04/2026,REVERSAL,-10.00,Credit\n",
       .mapping = R"({"date_field":"Date","amount_field":"Amount","description_field":"Description",)"
                  R"("credit_debit_field":"Transaction Type"})",
       .count = 5}},
     {"2026-04-01|-300.00|RENT", "2026-04-01|-5.75|COFFEE", "2026-04-02|2100.00|SALARY", "2026-04-03|-99.80|GROCER",
      "2026-04-04|10.00|REVERSAL"}},

    // The markers banks write for money out and in, in any letter case, as
    // the whole cell: DR, D, Debit, Withdrawal out; CR, C, Credit, Deposit
    // in. A signed amount that agrees stays; one that disagrees turns; a
    // zero stays 0.
    {"DR, CR and the other markers of money out and in",
     {{.text = "Date,Description,Amount,Dr/Cr\n"
               "04/01/2026,RENT,300.00,DR\n"
               "04/02/2026,SALARY,2100.00,cr\n"
               "04/03/2026,ATM,40.00, d \n"
               "04/04/2026,REFUND,12.00,C\n"
               "04/05/2026,CASH,20.00,Withdrawal\n"
               "04/06/2026,CHEQUE IN,150.00,DEPOSIT\n"
               "04/07/2026,FEE,-2.50,DR\n"
               "04/08/2026,CHARGEBACK,-9.99,CR\n"
               "04/09/2026,NOTHING MOVED,0.00,DR\n",
       .mapping = R"({"date_field":"Date","amount_field":"Amount","description_field":"Description",)"
                  R"("credit_debit_field":"Dr/Cr"})",
       .count = 9}},
     {"2026-04-01|-300.00|RENT", "2026-04-02|2100.00|SALARY", "2026-04-03|-40.00|ATM", "2026-04-04|12.00|REFUND",
      "2026-04-05|-20.00|CASH", "2026-04-06|150.00|CHEQUE IN", "2026-04-07|-2.50|FEE", "2026-04-08|9.99|CHARGEBACK",
      "2026-04-09|0.00|NOTHING MOVED"}},
    // A marker that says neither way: in a file of unsigned amounts its row
    // is stored as written and named; in a signed file ("CHECK", "DSLIP"
    // beside amounts that carry their sign) the sign says it all.
    {"a marker that says neither way",
     {{.text = "Date,Description,Amount,DR/CR\n"
               "04/01/2026,RENT,300.00,DR\n"
               "04/02/2026,SALARY,2100.00,CR\n"
               "04/03/2026,ATM,40.00,XX\n",
       .mapping = R"({"date_field":"Date","amount_field":"Amount","description_field":"Description",)"
                  R"("credit_debit_field":"DR/CR"})",
       .count = 3,
       .warnings = {"shapes.csv: column 'DR/CR': 1 cell could not be read as money out or in (DR, CR, Debit, Credit, "
                    "Withdrawal or Deposit), and its row's amount was stored as written, as money in (line 4: 'XX')"}},
      {.text = "Details,Date,Description,Amount\n"
               "DEBIT,04/05/2026,GROCER,-62.10\n"
               "CHECK,04/06/2026,CHECK 1043,-75.00\n"
               "DSLIP,04/07/2026,BRANCH DEPOSIT,150.00\n",
       .mapping = R"({"date_field":"Date","amount_field":"Amount","description_field":"Description",)"
                  R"("credit_debit_field":"Details"})",
       .count = 3}},
     {"2026-04-01|-300.00|RENT", "2026-04-02|2100.00|SALARY", "2026-04-03|40.00|ATM", "2026-04-05|-62.10|GROCER",
      "2026-04-06|-75.00|CHECK 1043", "2026-04-07|150.00|BRANCH DEPOSIT"}},

    // A card export without a header line below three title lines: the
    // refusal names them and says to remove them; the file without them is
    // read by the columns' places.
    {"a headerless card export below title lines",
     {{.text = read_text(test_data("upload/card_title_lines.csv")),
       .account_type = "credit_card",
       .mapping = kByPlace,
       .status = 400,
       .error = "Could not read statement file shapes.csv: line 5: expected 1 fields, saw 4. Lines 1 to 3 ('Barclays "
                "Bank Delaware', 'Account Number: XXXXXXXXXXXX4821', 'Account Balance as of November 30 2026: "
                "\u2026') are a title above the file's transactions, which begin on line 5 and have no header line: "
                "remove the lines above line 5 and upload the file again; its columns are then read by their places "
                "(Column 1, Column 2, \u2026)."},
      {.text = "11/28/2026,\"PAYMENT RECEIVED\",PAYMENT,250.00\r\n11/24/2026,\"AMAZON MKTPLACE PMTS\",DEBIT,-45.99\r\n"
               "11/19/2026,\"SHELL OIL 5521\",DEBIT,-38.40\r\n",
       .account_type = "credit_card",
       .mapping = kByPlace,
       .count = 3}},
     {"2026-11-19|-38.40|SHELL OIL 5521", "2026-11-24|-45.99|AMAZON MKTPLACE PMTS", "2026-11-28|250.00|PAYMENT RECEIVED"}},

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
    // amount, description), not sorted by field key, with the file and the
    // line of its header; and what else the header shows: another
    // delimiter, another letter case, no names at all.
    {"missing columns in the mapping's order",
     {{.text = "\nDate,Description,Amount\n03/02/2026,Payroll,2000.00\n",
       .mapping = R"({"date_field":"Posted","amount_field":"Amt","description_field":"Memo"})",
       .status = 400,
       .error = "shapes.csv, line 2: Missing required columns in CSV: ['Posted', 'Amt', 'Memo']. Found columns: "
                "['Date', 'Description', 'Amount']"}},
     {}},
    // Text this program does not read as CSV is said as what it is, and
    // nothing of it is stored: columns between semicolons (decimal commas
    // in its amounts), UTF-16 with and without its byte-order mark.
    {"a semicolon-separated file and UTF-16 files are said so",
     {{.text = "Datum;Omschrijving;Bedrag\n02-03-2026;Albert Heijn;-12,50\n03-03-2026;Salaris;2000,00\n",
       .status = 400,
       .error = "shapes.csv: This file separates its columns with semicolons; export it with commas, or save it as "
                "CSV (comma delimited)"},
      {.text = utf16le("Date,Description,Amount\n03/02/2026,Payroll,2000.00\n", true),
       .status = 400,
       .error = "shapes.csv: This file is UTF-16 text: save it as UTF-8"},
      {.text = utf16le("Date,Description,Amount\n03/02/2026,Payroll,2000.00\n", false),
       .status = 400,
       .error = "shapes.csv: This file is UTF-16 text: save it as UTF-8"}},
     {}},
    // Headers that are no comma-separated names (a semicolon-separated
    // file is said so before its header is read, above).
    {"headers that are no comma-separated names",
     {{.text = "Date\tDescription\tAmount\n03/02/2026\tPayroll\t2000.00\n",
       .status = 400,
       .error = "shapes.csv, line 1: Missing required columns in CSV: ['Date', 'Amount', 'Description']. Found "
                "columns: ['Date\\tDescription\\tAmount']. The file looks tab-separated: line 1 holds 2 tabs and "
                "no comma. Save or export it as comma-separated values (CSV) and upload it again."},
      {.text = "date,description,amount\n03/02/2026,Payroll,2000.00\n",
       .status = 400,
       .error = "shapes.csv, line 1: Missing required columns in CSV: ['Date', 'Amount', 'Description']. Found "
                "columns: ['date', 'description', 'amount']. Column names are matched exactly, letter case "
                "included: the file has 'date' for 'Date', 'amount' for 'Amount', 'description' for "
                "'Description'."},
      {.text = "03/01/2026,Payroll,2000.00\n03/02/2026,Grocer,-62.10\n",
       .status = 400,
       .error = "shapes.csv, line 1: Missing required columns in CSV: ['Date', 'Amount', 'Description']. Found "
                "columns: ['03/01/2026', 'Payroll', '2000.00']. Line 1 names no columns ('03/01/2026' is a date): "
                "the file has no header line; map its columns by their places (Column 1, Column 2, \u2026) or add a header line "
                "naming them."}},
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
                                          {"institution_name", u.institution, "", ""},
                                          {"account_type", u.account_type, "", ""},
                                          {"field_mapping", u.mapping, "", ""},
                                          {"postprocess", "0", "", ""}};
    if (u.date_order) items.push_back({"date_order", u.date_order, "", ""});
    if (u.sign_convention) items.push_back({"sign_convention", u.sign_convention, "", ""});
    Reply r = client().post_form("/api/upload-transactions?profile_id=" + pid, items);
    ASSERT_EQ(r.status, u.status) << r.text;
    if (u.status != 200) {
      EXPECT_EQ(r.body.value("error", ""), u.error);
      continue;
    }
    EXPECT_EQ(r.body["count"], u.count);
    EXPECT_EQ(r.body["warnings"].get<std::vector<std::string>>(), u.warnings);
    EXPECT_EQ(r.body["left_out"].get<std::vector<std::string>>(), u.left_out);
    EXPECT_EQ(r.body["skipped_rows"], u.left_out.size());
    if (u.dates) {
      EXPECT_EQ(r.body.value("date_order", "") + "/" + r.body.value("date_order_from", ""), u.dates);
    }
    if (u.signs) {
      EXPECT_EQ(r.body.value("sign_convention", "") + ": " + r.body.value("sign_convention_from", ""), u.signs);
    }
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

// Money moved between the household's checking accounts at two
// institutions is a transfer, not income and spending: two transfers (500
// and 250, the second a day apart) pair across the institutions, while a
// gym fee and its refund of the same size at one institution stay a
// purchase and a refund.
TEST_F(StatementShapes, CheckingAccountsAtTwoInstitutionsPairTheirTransfers) {
  Reply made = client().post("/api/profiles", {{"name", "Two checking accounts"}});
  ASSERT_EQ(made.status, 200) << made.text;
  const std::string pid = std::to_string(made.body["profile"]["id"].get<std::int64_t>());
  auto upload = [&](const std::string& text, const std::string& institution) {
    httplib::MultipartFormDataItems items{{"file", text, institution + ".csv", "text/csv"},
                                          {"institution_name", institution, "", ""},
                                          {"account_type", "checking_account", "", ""},
                                          {"field_mapping", kChecking, "", ""}};
    Reply r = client().post_form("/api/upload-transactions?profile_id=" + pid, items);
    ASSERT_EQ(r.status, 200) << r.text;
  };
  upload("Date,Description,Amount\n"
         "03/02/2026,PAYROLL ACME,2000.00\n"
         "03/05/2026,TRANSFER TO SAVINGS,-500.00\n"
         "03/10/2026,GYM MEMBERSHIP,-45.00\n"
         "03/11/2026,GYM REFUND,45.00\n"
         "03/20/2026,TRANSFER TO SAVINGS,-250.00\n",
         "First Bank");
  upload("Date,Description,Amount\n"
         "03/05/2026,TRANSFER FROM CHECKING,500.00\n"
         "03/21/2026,TRANSFER FROM CHECKING,250.00\n"
         "03/25/2026,COFFEE,-4.50\n",
         "Riverside Credit Union");

  Reply d = client().get("/api/data?profile_id=" + pid + "&transactions_limit=0");
  ASSERT_EQ(d.status, 200) << d.text;
  std::vector<std::string> transfers;
  for (const auto& r : d.body["transactions"]["data"])
    if (r.value("is_transfer", 0) != 0)
      transfers.push_back(fmt::format("{}|{:.2f}|{}", r["date"].get<std::string>(), r["amount"].get<double>(),
                                      r["institution_name"].get<std::string>()));
  std::sort(transfers.begin(), transfers.end());
  EXPECT_EQ(transfers, (std::vector<std::string>{"2026-03-05|-500.00|First Bank", "2026-03-05|500.00|Riverside Credit Union",
                                                 "2026-03-20|-250.00|First Bank",
                                                 "2026-03-21|250.00|Riverside Credit Union"}));
  // Income: the pay and the refund, 2000.00 + 45.00; spending (money out):
  // the gym fee and the coffee, -45.00 - 4.50. The transfers, 750.00 each
  // way, are in neither.
  EXPECT_DOUBLE_EQ(d.body["income_by_day"]["total"].get<double>(), 2045.00);
  EXPECT_DOUBLE_EQ(d.body["expenses_by_day"]["total"].get<double>(), -49.50);
}

// A brokerage's history as it writes its actions: the purchase and the sale
// are trades, neither spending nor income; the dividend is income. Income:
// 12.34; spending: none (the -480.00 purchase is no expense, the 519.98 sale
// no income).
TEST_F(StatementShapes, TradesAsBrokeragesWriteThemAreNeitherIncomeNorSpending) {
  Reply made = client().post("/api/profiles", {{"name", "Brokerage history"}});
  ASSERT_EQ(made.status, 200) << made.text;
  const std::string pid = std::to_string(made.body["profile"]["id"].get<std::int64_t>());
  httplib::MultipartFormDataItems items{
      {"file",
       "Run Date,Action,Symbol,Description,Amount\n"
       "03/02/2026,YOU BOUGHT APPLE INC (AAPL) (Cash),AAPL,APPLE INC,-480.00\n"
       "03/09/2026,YOU SOLD MICROSOFT CORP (MSFT) (Cash),MSFT,MICROSOFT CORP,519.98\n"
       "03/16/2026,DIVIDEND RECEIVED,VTI,VANGUARD TOTAL MARKET,12.34\n",
       "history.csv", "text/csv"},
      {"institution_name", "Lakeside Brokerage", "", ""},
      {"account_type", "investment_account", "", ""},
      {"field_mapping",
       R"({"date_field":"Run Date","amount_field":"Amount","description_field":"Description","action_field":"Action"})",
       "", ""}};
  Reply r = client().post_form("/api/upload-transactions?profile_id=" + pid, items);
  ASSERT_EQ(r.status, 200) << r.text;
  ASSERT_EQ(r.body["count"], 3);
  Reply d = client().get("/api/data?profile_id=" + pid + "&transactions_limit=0");
  ASSERT_EQ(d.status, 200) << d.text;
  EXPECT_DOUBLE_EQ(d.body["income_by_day"]["total"].get<double>(), 12.34);
  EXPECT_DOUBLE_EQ(d.body["expenses_by_day"]["total"].get<double>(), 0.0);
}

// What the Upload page is told of a file before sending it: its header line
// (none, or one below a summary), the columns and the configured layout
// they set apart; and, for a chosen layout and columns, the first rows as
// they would be stored, the order of their dates, and a note when the
// layout would turn the signs of a file that looks like a checking account.
TEST_F(StatementShapes, ThePreviewShowsTheHeaderTheLayoutAndTheRowsAsStored) {
  const std::string plain =
      "Date,Description,Amount\n04/01/2026,PAYROLL ACME,2100.00\n04/02/2026,GROCER,-34.56\n04/03/2026,COFFEE,-4.25\n";
  const json amex_mapping = {{"date_field", "Date"}, {"amount_field", "Amount"}, {"description_field", "Description"}};
  struct Case {
    const char* what;
    json body;
    json expected;  // the members of the answer compared
  };
  const std::vector<Case> cases = {
      // Generic names set no layout apart: nothing is detected.
      {"a plain file", {{"head", plain}, {"complete", true}},
       {{"detected", nullptr}, {"header_line", 1}, {"headerless", false},
        {"columns", {"Date", "Description", "Amount"}}}},
      {"a Chase checking export",
       {{"head", "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n"
                 "DEBIT,04/02/2026,GROCER,-34.56,ACH_DEBIT,965.44,\n"},
        {"complete", true}},
       {{"detected", {{"institution", "Chase"}, {"account_type", "checking_account"}}}, {"header_line", 1}}},
      // A summary block above a header of generic names: the header is found
      // by its field names, and no institution is named.
      {"a summary above the header",
       {{"head", "Account Summary\nOpening balance,\"1,000.00\"\n\nDate,Description,Amount,Balance\n"
                 "04/02/2026,GROCER,-34.56,965.44\n"},
        {"complete", true}},
       {{"detected", nullptr}, {"first_line", 1}, {"header_line", 4}}},
      // A first line with a date and an amount above a header is a summary, not a row.
      {"a dated summary line above the header",
       {{"head", "Closing balance,11/30/2026,\"1,000.00\"\nDate,Description,Amount,Balance\n"
                 "04/02/2026,GROCER,-34.56,965.44\n"},
        {"complete", true}},
       {{"headerless", false}, {"header_line", 2}}},
      {"a file without a header line",
       {{"head", "11/02/2025,-48.12,*,,SAFEWAY STORE 1234\n11/03/2025,-12.00,*,,SHELL OIL 5678\n"}, {"complete", true}},
       {{"headerless", true},
        {"header_line", 1},
        {"columns", {"Column 1", "Column 2", "Column 3", "Column 4", "Column 5"}},
        {"first_cells", {"11/02/2025", "-48.12", "*", "", "SAFEWAY STORE 1234"}}}},
      // The plain file under the card layout that turns every sign: the
      // salary would be spending, and the card says so.
      {"a checking file under a layout that turns its signs",
       {{"head", plain},
        {"complete", true},
        {"institution_name", "American_Express"},
        {"account_type", "credit_card"},
        {"field_mapping", amex_mapping}},
       {{"inverted", true},
        {"rows",
         {{{"line", 2}, {"date", "2026-04-01"}, {"amount", -2100.0}, {"description", "PAYROLL ACME"}},
          {{"line", 3}, {"date", "2026-04-02"}, {"amount", 34.56}, {"description", "GROCER"}},
          {{"line", 4}, {"date", "2026-04-03"}, {"amount", 4.25}, {"description", "COFFEE"}}}},
        {"sign_note",
         "American Express credit card statements are read with every sign turned, as their charges are written "
         "positive; but 2 of the first 3 amounts of plain.csv are negative and 2100.00 is positive, as in a checking "
         "account. Stored so, the 2100.00 would be spending and every purchase a credit: if the file writes money "
         "in and out with their signs, choose the institution it comes from (or \u201cAnother institution\u2026\u201d)."}}},
      {"the same file as checking under a typed name",
       {{"head", plain},
        {"complete", true},
        {"institution_name", "Riverside Credit Union"},
        {"account_type", "checking_account"},
        {"field_mapping", amex_mapping}},
       {{"inverted", false},
        {"sign_note", ""},
        {"rows",
         {{{"line", 2}, {"date", "2026-04-01"}, {"amount", 2100.0}, {"description", "PAYROLL ACME"}},
          {{"line", 3}, {"date", "2026-04-02"}, {"amount", -34.56}, {"description", "GROCER"}},
          {{"line", 4}, {"date", "2026-04-03"}, {"amount", -4.25}, {"description", "COFFEE"}}}},
        {"date_order", "month_first"},
        {"date_order_from", "file"}}},
      // A day-first week, read as the file tells, then as the person chose.
      {"dates that read both ways",
       {{"head", "Date,Description,Amount\n05/04/2026,BAKERY,-6.20\n12/04/2026,GROCER,-40.00\n"},
        {"complete", true},
        {"account_type", "checking_account"},
        {"field_mapping", amex_mapping}},
       {{"date_order", "day_first"},
        {"date_order_from", "file"},
        {"date_reason", "as the file's rows then span 7 days, not 214 days"},
        {"rows",
         {{{"line", 2}, {"date", "2026-04-05"}, {"amount", -6.2}, {"description", "BAKERY"}},
          {{"line", 3}, {"date", "2026-04-12"}, {"amount", -40.0}, {"description", "GROCER"}}}}}},
      {"dates that read both ways, month first chosen",
       {{"head", "Date,Description,Amount\n05/04/2026,BAKERY,-6.20\n12/04/2026,GROCER,-40.00\n"},
        {"complete", true},
        {"account_type", "checking_account"},
        {"field_mapping", amex_mapping},
        {"date_order", "month_first"}},
       {{"date_order", "month_first"},
        {"date_order_from", "chosen"},
        {"rows",
         {{{"line", 2}, {"date", "2026-05-04"}, {"amount", -6.2}, {"description", "BAKERY"}},
          {{"line", 3}, {"date", "2026-12-04"}, {"amount", -40.0}, {"description", "GROCER"}}}}}},
      // A card file writing charges positive: its payment row tells, and a
      // choice turns it back; each as the answer says why.
      {"a card file whose payment row is negative",
       {{"head", kChargesPositive},
        {"complete", true},
        {"institution_name", "Card_Six"},
        {"account_type", "credit_card"},
        {"field_mapping", json::parse(kChargesPositiveMapping)}},
       {{"inverted", true},
        {"sign_convention", "charges_positive"},
        {"sign_convention_from",
         "the payment row (ACH DEPOSIT INTERNET TRANSFER) is negative, so this file writes charges positive"},
        {"rows",
         {{{"line", 2}, {"date", "2026-05-02"}, {"amount", -6.5}, {"description", "Coffee Roasters"}},
          {{"line", 3}, {"date", "2026-05-04"}, {"amount", -23.1}, {"description", "Ride Share Trip"}},
          {{"line", 4}, {"date", "2026-05-06"}, {"amount", -45.99}, {"description", "Headphones Store"}},
          {{"line", 5}, {"date", "2026-05-08"}, {"amount", -9.99}, {"description", "Music Subscription"}},
          {{"line", 6}, {"date", "2026-05-10"}, {"amount", 300.0}, {"description", "ACH DEPOSIT INTERNET TRANSFER"}}}}}},
      {"the same card file, charges chosen as negative",
       {{"head", kChargesPositive},
        {"complete", true},
        {"institution_name", "Card_Six"},
        {"account_type", "credit_card"},
        {"field_mapping", json::parse(kChargesPositiveMapping)},
        {"sign_convention", "charges_negative"}},
       {{"inverted", false},
        {"sign_convention", "charges_negative"},
        {"sign_convention_from", "as chosen: this file writes charges negative"},
        {"rows",
         {{{"line", 2}, {"date", "2026-05-02"}, {"amount", 6.5}, {"description", "Coffee Roasters"}},
          {{"line", 3}, {"date", "2026-05-04"}, {"amount", 23.1}, {"description", "Ride Share Trip"}},
          {{"line", 4}, {"date", "2026-05-06"}, {"amount", 45.99}, {"description", "Headphones Store"}},
          {{"line", 5}, {"date", "2026-05-08"}, {"amount", 9.99}, {"description", "Music Subscription"}},
          {{"line", 6}, {"date", "2026-05-10"}, {"amount", -300.0}, {"description", "ACH DEPOSIT INTERNET TRANSFER"}}}}}},
      // Text that is no comma-separated file: what it is, and nothing more.
      {"a semicolon-separated file",
       {{"head", "Buchungstag;Verwendungszweck;Betrag\n01.02.2026;REWE SAGT DANKE;-12,50\n"}, {"complete", true}},
       {{"file_problem",
         "This file separates its columns with semicolons; export it with commas, or save it as CSV (comma "
         "delimited)"},
        {"columns", json::array()}}},
      {"a UTF-16 file's start as a page reads it",
       {{"head", "\xEF\xBF\xBD\xEF\xBF\xBD" + utf16le("Date,Description,Amount\n", false)}, {"complete", true}},
       {{"file_problem", "This file is UTF-16 text: save it as UTF-8"}}},
      {"a declined payment",
       {{"head", "Date,Description,Amount,Status\n04/01/2026,CARD PAYMENT,-49.90,DECLINED\n04/02/2026,GROCER,-20.00,"
                 "Completed\n"},
        {"complete", true},
        {"account_type", "checking_account"},
        {"field_mapping", {{"date_field", "Date"}, {"amount_field", "Amount"}, {"description_field", "Description"},
                           {"status_field", "Status"}}}},
       {{"left_out", {"line 2: Status 'DECLINED': no money moved"}},
        {"left_out_count", 1},
        {"rows", {{{"line", 3}, {"date", "2026-04-02"}, {"amount", -20.0}, {"description", "GROCER"}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json body = c.body;
    body["file_name"] = "plain.csv";
    Reply r = client().post("/api/upload-transactions/preview?profile_id=1", body);
    ASSERT_EQ(r.status, 200) << r.text;
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it) EXPECT_EQ(r.body[it.key()], *it) << it.key();
  }
  // Columns the file lacks: what the import would refuse it for, in its words.
  Reply lacking = client().post("/api/upload-transactions/preview?profile_id=1",
                                {{"head", plain},
                                 {"complete", true},
                                 {"account_type", "checking_account"},
                                 {"field_mapping", {{"date_field", "Posting Date"}, {"amount_field", "Amount"}}}});
  EXPECT_EQ(lacking.status, 200);
  EXPECT_EQ(lacking.body.value("problem", ""),
            "Missing required columns in CSV: ['Posting Date']. Found columns: ['Date', 'Description', 'Amount']");
}

// The profile's rows as the ledger lists them, "date|amount|description" in
// date order.
std::vector<std::string> ledger_rows(JsonClient& client, const std::string& pid) {
  Reply d = client.get("/api/data?profile_id=" + pid + "&transactions_limit=0");
  EXPECT_EQ(d.status, 200) << d.text;
  std::vector<std::string> rows;
  for (const auto& row : d.body["transactions"]["data"])
    if (row.value("is_shadow", 0) == 0)
      rows.push_back(fmt::format("{}|{:.2f}|{}", row["date"].get<std::string>(), row["amount"].get<double>(),
                                 row["description"].get<std::string>()));
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::string new_profile(JsonClient& client, const std::string& name) {
  Reply made = client.post("/api/profiles", {{"name", name}});
  EXPECT_EQ(made.status, 200) << made.text;
  return std::to_string(made.body["profile"]["id"].get<std::int64_t>());
}

// Files uploaded as the preview guesses them (its institution, account type
// and columns, taken as shown): the rows the ledger then holds, worked out
// from each file by hand.
TEST_F(StatementShapes, FilesUploadedAsThePreviewGuessesThemStoreTheirRows) {
  struct Guessed {
    const char* name;
    std::string text;
    const char* chosen_institution;  // chosen on the card, or none
    const char* chosen_type;
    std::string account_type;        // the guess's
    std::vector<std::string> rows;   // "date|amount|description", in date order
  };
  const std::vector<Guessed> cases = {
      // A card issuer chosen for a plain file: its account type is a card's,
      // and its configured turn makes the purchases written positive spending.
      {"a card bank chosen for its card file",
       "Date,Description,Amount\n05/05/2026,BAKERY,6.50\n05/10/2026,PAYMENT RECEIVED - THANK YOU,-300.00\n"
       "05/12/2026,BOOK SHOP,23.10\n",
       "American_Express", nullptr, "credit_card",
       {"2026-05-05|-6.50|BAKERY", "2026-05-10|300.00|PAYMENT RECEIVED - THANK YOU", "2026-05-12|-23.10|BOOK SHOP"}},
      // The day of each purchase, not the day it posted (a day or two
      // later); the two days and no balance are a card's.
      {"a transaction date and a posting date",
       "Type,Trans Date,Post Date,Description,Amount\nSale,05/01/2026,05/02/2026,GROCER,-45.20\n"
       "Sale,05/03/2026,05/04/2026,BAKERY,-6.10\nPayment,05/05/2026,05/05/2026,ONLINE PAYMENT,500.00\n"
       "Sale,05/06/2026,05/08/2026,FUEL,-38.00\n",
       nullptr, nullptr, "credit_card",
       {"2026-05-01|-45.20|GROCER", "2026-05-03|-6.10|BAKERY", "2026-05-05|500.00|ONLINE PAYMENT",
        "2026-05-06|-38.00|FUEL"}},
      // Charges written positive on a card: 3 of 4 amounts positive, turned.
      {"a card file with a posting date after the transaction's",
       "Trans. Date,Post Date,Description,Amount,Category\n05/01/2026,05/02/2026,GROCER,45.20,Groceries\n"
       "05/03/2026,05/05/2026,BAKERY,6.10,Food\n05/05/2026,05/05/2026,INTERNET PAYMENT - THANK YOU,-300.00,Payments\n"
       "05/07/2026,05/08/2026,FUEL,38.00,Gas\n",
       nullptr, "credit_card", "credit_card",
       {"2026-05-01|-45.20|GROCER", "2026-05-03|-6.10|BAKERY", "2026-05-05|300.00|INTERNET PAYMENT - THANK YOU",
        "2026-05-07|-38.00|FUEL"}},
      // The gross column is 0.00 on every row; the contributions are the
      // net. Nothing tells the kind of account: checking is chosen.
      {"a net amount beside a gross amount of zeros, checking chosen",
       "Date,Transaction Type,Description,Gross Amount,Fees,Net Amount\n"
       "05/01/2026,Contribution,PAYROLL DEDUCTION,0.00,0.00,1000.00\n"
       "05/15/2026,Contribution,PAYROLL DEDUCTION,0.00,0.00,1000.00\n",
       nullptr, "checking_account", "checking_account",
       {"2026-05-01|1000.00|PAYROLL DEDUCTION", "2026-05-15|1000.00|PAYROLL DEDUCTION"}},
      {"a name column beside a memo",
       "Date,Name,Memo,Amount\n05/01/2026,INTERAC e-Transfer To: J SMITH,Sent,-40.00\n"
       "05/02/2026,NORTHWIND PAYROLL,Payroll,2100.00\n05/03/2026,HYDRO ONE,Bill,-88.15\n",
       nullptr, nullptr, "checking_account",
       {"2026-05-01|-40.00|INTERAC e-Transfer To: J SMITH", "2026-05-02|2100.00|NORTHWIND PAYROLL",
        "2026-05-03|-88.15|HYDRO ONE"}},
      {"amounts in a column named by the currency",
       "Account Type,Account Number,Transaction Date,Cheque Number,Description 1,Description 2,CAD$,USD$\n"
       "Chequing,01234-5678901,5/20/2026,,SAFEWAY #123,Groceries,-52.10,\n"
       "Chequing,01234-5678901,5/22/2026,,NORTHWIND,Payroll,2100.00,\n",
       nullptr, nullptr, "checking_account",
       {"2026-05-20|-52.10|SAFEWAY #123", "2026-05-22|2100.00|NORTHWIND"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply made = client().post("/api/profiles", {{"name", c.name}});
    ASSERT_EQ(made.status, 200) << made.text;
    const std::string pid = std::to_string(made.body["profile"]["id"].get<std::int64_t>());
    json ask = {{"head", c.text}, {"complete", true}, {"file_name", "guessed.csv"}};
    if (c.chosen_institution) ask["institution_name"] = c.chosen_institution;
    if (c.chosen_type) ask["account_type"] = c.chosen_type;
    Reply preview = client().post("/api/upload-transactions/preview?profile_id=" + pid, ask);
    ASSERT_EQ(preview.status, 200) << preview.text;
    const json& guess = preview.body["guess"];
    EXPECT_EQ(guess["account_type"], c.account_type);
    const std::string institution = guess.value("institution", "").empty() ? "Shapes Bank" : guess["institution"].get<std::string>();
    httplib::MultipartFormDataItems items{{"file", c.text, "guessed.csv", "text/csv"},
                                          {"institution_name", institution, "", ""},
                                          {"account_type", guess["account_type"].get<std::string>(), "", ""},
                                          {"field_mapping", guess["field_mapping"].dump(), "", ""}};
    Reply r = client().post_form("/api/upload-transactions?profile_id=" + pid, items);
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(ledger_rows(client(), pid), c.rows);
    // The rows are held under the guessed account type.
    Reply held = client().get("/api/upload-transactions/institutions?profile_id=" + pid);
    ASSERT_EQ(held.status, 200) << held.text;
    ASSERT_EQ(held.body["institutions"].size(), 1u);
    EXPECT_EQ(held.body["institutions"][0]["account_types"][0]["account_type"], c.account_type);
  }
}

// Files as a register, a payment service and a bank write them, uploaded as
// the Upload page does it (the preview's guess for the account type chosen,
// then the upload with that guess): a register's money out and in, rows
// that moved no money, and the transaction's own time stamp beside the day
// it settled. Every row worked out from the file by hand.
TEST_F(StatementShapes, RegistersStatusesAndTimeStampsAreReadAsTheirFilesMeanThem) {
  struct Guessed {
    const char* name;
    std::string text;
    json mapping;                        // the members of the guess's mapping compared
    std::vector<std::string> left_out;   // by the upload
    std::vector<std::string> rows;       // "date|amount|description", in date order
  };
  const std::vector<Guessed> cases = {
      // A budgeting program's register of one account: its outflows are
      // money out (the rent -1,850.00), its inflows money in.
      {"a register's outflow and inflow",
       "Account,Flag,Date,Payee,Category Group/Category,Category Group,Category,Memo,Outflow,Inflow,Cleared\n"
       "\"Everyday Checking\",\"\",\"06/01/2026\",\"Starting Balance\",\"Inflow: Ready to Assign\",\"Inflow\","
       "\"Ready to Assign\",\"\",$0.00,\"$2,400.00\",\"Reconciled\"\n"
       "\"Everyday Checking\",\"\",\"06/01/2026\",\"Landlord\",\"Bills: Rent\",\"Bills\",\"Rent\",\"June rent\","
       "\"$1,850.00\",$0.00,\"Cleared\"\n"
       "\"Everyday Checking\",\"Red\",\"06/03/2026\",\"Corner Coffee\",\"Wants: Coffee\",\"Wants\",\"Coffee\",\"\","
       "$2.90,$0.00,\"Cleared\"\n"
       "\"Everyday Checking\",\"\",\"06/05/2026\",\"Northwind\",\"Inflow: Ready to Assign\",\"Inflow\","
       "\"Ready to Assign\",\"Paycheck\",$0.00,\"$2,100.00\",\"Uncleared\"\n"
       "\"Everyday Checking\",\"\",\"06/06/2026\",\"Grocer\",\"Needs: Groceries\",\"Needs\",\"Groceries\",\"\","
       "$64.27,$0.00,\"Uncleared\"\n",
       {{"date_field", "Date"}, {"debit_field", "Outflow"}, {"credit_field", "Inflow"}, {"description_field", "Payee"}},
       {},
       {"2026-06-01|-1850.00|Landlord", "2026-06-01|2400.00|Starting Balance", "2026-06-03|-2.90|Corner Coffee",
        "2026-06-05|2100.00|Northwind", "2026-06-06|-64.27|Grocer"}},
      // Denied and canceled (as spelled in the US) or cancelled payments
      // moved no money: left out and named. Completed and pending rows are
      // stored: 500.00, -58.40 and -12.35.
      {"rows denied and canceled",
       "Transaction ID,Date,Description,Amount,Status\n"
       "T1001,06/01/2026,Transfer from Everyday Checking,500.00,Completed\n"
       "T1002,06/02/2026,Card purchase - Bookshop,-24.99,Denied\n"
       "T1003,06/03/2026,Card purchase - Grocer,-58.40,Completed\n"
       "T1004,06/04/2026,Transfer to Savings,-100.00,Canceled\n"
       "T1005,06/05/2026,Card purchase - Fuel,-41.00,CANCELLED\n"
       "T1006,06/06/2026,Card purchase - Pharmacy,-12.35,Pending\n",
       {{"date_field", "Date"}, {"amount_field", "Amount"}, {"status_field", "Status"}},
       {"line 3: Status 'Denied': no money moved", "line 5: Status 'Canceled': no money moved",
        "line 6: Status 'CANCELLED': no money moved"},
       {"2026-06-01|500.00|Transfer from Everyday Checking", "2026-06-03|-58.40|Card purchase - Grocer",
        "2026-06-06|-12.35|Card purchase - Pharmacy"}},
      // A bank's moment of each purchase beside the day it settled: the
      // pizza bought at 23:15 on 31 May settled on 1 June, the transfer of
      // 3 June on 4 June; each is stored on its own day.
      {"a time of each transaction beside the day it settled",
       "Time,BSB / Account Number,Transaction Type,Payee,Description,Category,Total (AUD),Settled Date\n"
       "2026-05-31T23:15:42+10:00,,Purchase,,Night Owl Pizza,takeaway,-32.50,2026-06-01\n"
       "2026-06-02T08:05:10+10:00,,Purchase,,Corner Coffee,coffee,-4.80,2026-06-02\n"
       "2026-06-03T12:00:00+10:00,062-000 12345678,Transfer,Jane Citizen,Rent share,,450.00,2026-06-04\n",
       {{"date_field", "Time"}, {"amount_field", "Total (AUD)"}, {"description_field", "Description"}},
       {},
       {"2026-05-31|-32.50|Night Owl Pizza", "2026-06-02|-4.80|Corner Coffee", "2026-06-03|450.00|Rent share"}},
      {"a time stamp beside the day it posted",
       "Timestamp,Posted Date,Description,Amount\n"
       "2026-06-07 21:40:03,2026-06-08,Cinema,-18.00\n"
       "2026-06-09 09:12:55,2026-06-09,Bakery,-6.20\n",
       {{"date_field", "Timestamp"}, {"amount_field", "Amount"}},
       {},
       {"2026-06-07|-18.00|Cinema", "2026-06-09|-6.20|Bakery"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid = new_profile(client(), c.name);
    // The file's account type chosen on its card, as a person does.
    Reply preview = client().post("/api/upload-transactions/preview?profile_id=" + pid,
                                  {{"head", c.text}, {"complete", true}, {"file_name", "file.csv"},
                                   {"account_type", "checking_account"}});
    ASSERT_EQ(preview.status, 200) << preview.text;
    const json& mapping = preview.body["guess"]["field_mapping"];
    for (auto it = c.mapping.begin(); it != c.mapping.end(); ++it)
      EXPECT_EQ(mapping.value(it.key(), ""), *it) << it.key() << " in " << mapping.dump();
    httplib::MultipartFormDataItems items{{"file", c.text, "file.csv", "text/csv"},
                                          {"institution_name", "Shapes Bank", "", ""},
                                          {"account_type", "checking_account", "", ""},
                                          {"field_mapping", mapping.dump(), "", ""}};
    Reply r = client().post_form("/api/upload-transactions?profile_id=" + pid, items);
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["left_out"].get<std::vector<std::string>>(), c.left_out);
    EXPECT_EQ(ledger_rows(client(), pid), c.rows);
  }
}

// The register's Outflow taken as the amount by hand: the card is told what
// that stores (the rent as +1,850.00 money in) and what to choose instead.
TEST_F(StatementShapes, OneSideOfMoneyInTwoColumnsTakenAsTheAmountIsWarnedOf) {
  const std::string head =
      "Account,Date,Payee,Memo,Outflow,Inflow\n"
      "Everyday Checking,06/01/2026,Landlord,June rent,\"$1,850.00\",$0.00\n"
      "Everyday Checking,06/05/2026,Northwind,Paycheck,$0.00,\"$2,100.00\"\n";
  auto preview = [&](const json& mapping) {
    return client().post("/api/upload-transactions/preview?profile_id=1",
                         {{"head", head}, {"complete", true}, {"file_name", "register.csv"},
                          {"account_type", "checking_account"}, {"field_mapping", mapping}});
  };
  Reply one = preview({{"date_field", "Date"}, {"amount_field", "Outflow"}, {"description_field", "Payee"}});
  ASSERT_EQ(one.status, 200) << one.text;
  EXPECT_EQ(one.body["amount_note"],
            "Outflow holds only the money out, and Inflow the money in: read as the amount, Outflow stores the money "
            "out as money in and none of the money in. Choose Outflow as Money out and Inflow as Money in");
  EXPECT_EQ(one.body["rows"][0]["amount"], 1850.0);
  Reply in = preview({{"date_field", "Date"}, {"amount_field", "Inflow"}, {"description_field", "Payee"}});
  EXPECT_EQ(in.body["amount_note"],
            "Inflow holds only the money in, and Outflow the money out: read as the amount, Inflow stores none of the "
            "money out. Choose Outflow as Money out and Inflow as Money in");
  Reply pair = preview({{"date_field", "Date"}, {"debit_field", "Outflow"}, {"credit_field", "Inflow"},
                        {"description_field", "Payee"}});
  EXPECT_EQ(pair.body["amount_note"], "");
  EXPECT_EQ(pair.body["rows"][0]["amount"], -1850.0);
}

// An aggregator's export of a checking account and a card in one file: the
// preview refuses it as a whole before it is sent, and the upload (as
// checking, and as a card) refuses it naming both accounts, storing nothing.
// A second account met only on line 40,000, past the start the preview
// reads, refuses the upload too.
TEST_F(StatementShapes, AFileOfTwoAccountsIsRefusedNamingBothAndNothingIsStored) {
  const std::string header =
      "\"Date\",\"Description\",\"Original Description\",\"Amount\",\"Transaction Type\",\"Category\","
      "\"Account Name\",\"Labels\",\"Notes\"\n";
  const std::string checking_row =
      "\"6/01/2026\",\"Payroll\",\"NORTHWIND PAYROLL DIR DEP\",\"2100.00\",\"credit\",\"Paycheck\","
      "\"Everyday Checking\",\"\",\"\"\n";
  const std::string both = header + checking_row +
      "\"6/02/2026\",\"Rent\",\"ONLINE TRANSFER TO LANDLORD\",\"1850.00\",\"debit\",\"Mortgage & Rent\","
      "\"Everyday Checking\",\"\",\"\"\n"
      "\"6/03/2026\",\"Grocer\",\"GROCER #112\",\"64.20\",\"debit\",\"Groceries\",\"Rewards Visa\",\"\",\"\"\n"
      "\"6/05/2026\",\"Credit Card Payment\",\"REWARDS VISA AUTOPAY\",\"300.00\",\"debit\",\"Credit Card Payment\","
      "\"Everyday Checking\",\"\",\"\"\n"
      "\"6/05/2026\",\"Credit Card Payment\",\"PAYMENT THANK YOU\",\"300.00\",\"credit\",\"Credit Card Payment\","
      "\"Rewards Visa\",\"\",\"\"\n";
  const std::string accounts =
      "holds the rows of 2 accounts in its column 'Account Name' ('Everyday Checking' and 'Rewards Visa'): upload "
      "each account's rows as a file of its own";
  const std::string pid = new_profile(client(), "Aggregator export");

  Reply preview = client().post("/api/upload-transactions/preview?profile_id=" + pid,
                                {{"head", both}, {"complete", true}, {"file_name", "transactions.csv"}});
  ASSERT_EQ(preview.status, 200) << preview.text;
  EXPECT_EQ(preview.body.value("file_problem", ""), "This file " + accounts);
  EXPECT_EQ(preview.body["columns"], json::array());

  const json mapping = {{"date_field", "Date"}, {"amount_field", "Amount"}, {"description_field", "Description"},
                        {"credit_debit_field", "Transaction Type"}, {"category_field", "Category"}};
  auto upload = [&](const std::string& text, const char* type) {
    httplib::MultipartFormDataItems items{{"file", text, "transactions.csv", "text/csv"},
                                          {"institution_name", "Aggregator", "", ""},
                                          {"account_type", type, "", ""},
                                          {"field_mapping", mapping.dump(), "", ""}};
    return client().post_form("/api/upload-transactions?profile_id=" + pid, items);
  };
  for (const char* type : {"checking_account", "credit_card"}) {
    SCOPED_TRACE(type);
    Reply r = upload(both, type);
    ASSERT_EQ(r.status, 400) << r.text;
    EXPECT_EQ(r.body.value("error", ""), "transactions.csv " + accounts + ". Nothing of it was stored");
  }

  std::string late = header;
  for (int line = 2; line < 40000; ++line) late += checking_row;
  late += "\"6/03/2026\",\"Grocer\",\"GROCER #112\",\"64.20\",\"debit\",\"Groceries\",\"Rewards Visa\",\"\",\"\"\n";
  Reply head = client().post("/api/upload-transactions/preview?profile_id=" + pid,
                             {{"head", late.substr(0, 65536)}, {"complete", false}, {"file_name", "transactions.csv"}});
  ASSERT_EQ(head.status, 200) << head.text;
  EXPECT_FALSE(head.body.contains("file_problem")) << "the start names one account";
  Reply r = upload(late, "checking_account");
  ASSERT_EQ(r.status, 400) << r.text;
  EXPECT_EQ(r.body.value("error", ""), "transactions.csv " + accounts + ". Nothing of it was stored");

  EXPECT_EQ(ledger_rows(client(), pid), std::vector<std::string>{});
  Reply held = client().get("/api/upload-transactions/institutions?profile_id=" + pid);
  EXPECT_EQ(held.body["institutions"], json::array());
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
