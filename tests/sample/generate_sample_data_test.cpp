/*
 * Exercises the sample data generator from its rounding and calendar helpers up to the CSV files
 * it leaves on disk. Most checks go through generate_on, which fixes the clock, runs generate and
 * reads each file back both as raw text and as a parsed table. The fixture does that once and
 * lends the result read-only to its tests, while the window tests call build_history with an
 * explicit end day and never touch the disk. Money is compared mostly in whole cents, so sums
 * across rows and files can be tested for exact equality.
 */
#include "sample/generate_sample_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/csv.h"
#include "common/floattext.h"
#include "support/test_support.h"

namespace corvane::sample {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using corvane::testing::ClockGuard;
using corvane::testing::read_text;
using corvane::testing::TempDir;
using corvane::testing::write_text;

// --- helpers ---------------------------------------------------------------

sys_days mdy(const std::string& s) {
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void. The parse therefore goes on after a wrong length.
  EXPECT_EQ(s.size(), 10u) << s;
  // Cuts by position: "12/14/2026" gives 2026 from offset 6, month 12 from offset 0 and day 14
  // from offset 3.
  return sys_days{year{std::stoi(s.substr(6, 4))} / std::stoi(s.substr(0, 2)) / std::stoi(s.substr(3, 2))};
}
// Rounding to an integer removes the binary error of the product, so "-150.00" is exactly -15000
// and later additions stay exact.
long long cents(const std::string& s) { return std::llround(parse_double(s).value() * 100.0); }
long long cents(double v) { return std::llround(v * 100.0); }
std::string iso(sys_days d) { return clock::format_date(year_month_day{d}); }
std::string iso(year_month_day d) { return clock::format_date(d); }

// One parsed CSV file. Rows keep the order they have in the file, which several tests depend on,
// and hold the fields as unconverted text.
struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  // A missing column records a failure and returns 0, so the caller still gets an index and
  // carries on; any mismatches reported after that may only be a consequence.
  std::size_t col(const std::string& name) const {
    for (std::size_t i = 0; i < header.size(); ++i)
      if (header[i] == name) return i;
    ADD_FAILURE() << "no column " << name;
    return 0;
  }
};

// The first record becomes the header and the rest become rows. Empty text gives an empty table,
// so callers that index rows check for emptiness first.
Table parse_table(const std::string& text) {
  auto parsed = csv::parse(text);
  EXPECT_TRUE(parsed.errors.empty());
  Table t;
  if (parsed.records.empty()) return t;
  t.header = parsed.records[0].fields;
  for (std::size_t i = 1; i < parsed.records.size(); ++i) t.rows.push_back(parsed.records[i].fields);
  return t;
}

// Everything one run produced. The raw text serves the byte-level checks and the tables serve the
// checks by field; both maps are keyed by file name.
struct Generated {
  fs::path dir;
  SampleSummary summary;
  std::map<std::string, std::string> text;
  std::map<std::string, Table> table;
  // Uses at(), so an unknown file name throws instead of quietly adding an empty table, and the
  // lookup also works on a const object.
  const Table& operator[](std::string_view name) const { return table.at(std::string(name)); }
};

// The guard has to exist before generate is called, since generate takes no day argument and the
// window it writes ends on the clock's current day. Files are read back at once, so the result no
// longer needs the folder.
Generated generate_on(const fs::path& dir, year_month_day day, std::int64_t seed = DEFAULT_SEED) {
  ClockGuard clock(day);
  Generated g;
  g.dir = dir;
  g.summary = generate(dir, seed);
  for (std::string_view name : SAMPLE_FILES) {
    std::string n(name);
    g.text[n] = read_text(dir / n);
    g.table[n] = parse_table(g.text[n]);
  }
  return g;
}

// Directory iteration has no specified order, so the names are sorted to allow comparison with a
// literal list.
std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// --- building blocks -------------------------------------------------------

TEST(SampleBuildingBlocks, R2RoundsToTheCentWithHalfCentsUp) {
  // The double nearest 1.005 lies slightly below it, as does the one nearest 2.675, yet both must
  // go up, so r2 has to absorb representation error. The allowance must stay tiny: 7.85499 is only
  // 0.00001 short of the half cent and still goes down. "Up" means towards positive infinity,
  // hence -0.125 gives -0.12 and not -0.13.
  struct Case {
    double in, out;
  };
  for (Case c : {Case{2.675, 2.68}, Case{1.005, 1.01}, Case{0.125, 0.13}, Case{-0.125, -0.12}, Case{1850.0, 1850.0},
                 Case{2723.08 - 5.994, 2717.09}, Case{7.85499, 7.85}, Case{-1850.004, -1850.0}}) {
    EXPECT_EQ(r2(c.in), c.out) << c.in;
  }
  // A negative value that rounds to zero is a plain zero, never "-0.00".
  EXPECT_FALSE(std::signbit(r2(-0.004)));
}

TEST(SampleBuildingBlocks, CalendarHelpers) {
  EXPECT_EQ(clamp_day(2025, 2, 31), 2025y / February / 28);
  EXPECT_EQ(clamp_day(2024, 2, 30), 2024y / February / 29);
  EXPECT_EQ(clamp_day(2025, 4, 30), 2025y / April / 30);
  // The day is clamped after the months are added: two months on from December 2024 is February
  // 2025, where day 31 becomes 28.
  EXPECT_EQ(add_months(2024y / December / 1, 2, 31), 2025y / February / 28);
  // Thirteen months crosses two year ends, from December 2024 to January 2026.
  EXPECT_EQ(add_months(2024y / December / 1, 13, 2), 2026y / January / 2);
  EXPECT_EQ(add_months(2024y / December / 1, 0, 14), 2024y / December / 14);
  struct Case {
    year_month_day in, out;
  };
  // Saturday and Sunday both move to the following Monday; a day that is already a weekday must
  // come back unchanged.
  for (Case c : {Case{2025y / April / 19, 2025y / April / 21},   // Saturday
                 Case{2025y / April / 20, 2025y / April / 21},   // Sunday
                 Case{2025y / April / 18, 2025y / April / 18},   // Friday
                 Case{2025y / April / 21, 2025y / April / 21}}) {  // Monday
    EXPECT_EQ(year_month_day{next_weekday(sys_days{c.in})}, c.out);
  }
}

TEST(SampleBuildingBlocks, GenerationWindow) {
  struct Case {
    year_month_day end, start, first_payday;
  };
  // The window opens on the first of the month 24 months before the end's month, whatever the end
  // day is, so 29 February 2024 needs no matching day in 2022. The first payday is the first
  // Friday on or after the start: 1 December 2024 is a Sunday, which gives the 6th.
  for (Case c : {Case{2026y / December / 14, 2024y / December / 1, 2024y / December / 6},
                 Case{2026y / January / 31, 2024y / January / 1, 2024y / January / 5},
                 Case{2024y / February / 29, 2022y / February / 1, 2022y / February / 4},
                 Case{2026y / November / 30, 2024y / November / 1, 2024y / November / 1}}) {  // START a Friday
    GenerationWindow w = generation_window(c.end);
    EXPECT_EQ(year_month_day{w.start}, c.start);
    EXPECT_EQ(year_month_day{w.first_payday}, c.first_payday);
    EXPECT_EQ(year_month_day{w.end}, c.end);
    // Both ends belong to the window; the days just outside are tested next, so an off-by-one on
    // either side shows up.
    EXPECT_TRUE(w.contains(w.start) && w.contains(w.end));
    EXPECT_FALSE(w.contains(w.start - days{1}) || w.contains(w.end + days{1}));
  }
}

// --- one run on 14 December 2026 --------------------------------------------

class GeneratedSample : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so its tests share a single generation. The folder must be
  // created first, because the run writes into it.
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    g_ = new Generated(generate_on(tmp_->path() / "out", END));
  }
  static void TearDownTestSuite() {
    delete g_;
    delete tmp_;
  }
  static constexpr year_month_day END = 2026y / December / 14;
  // Valid only between suite setup and teardown. The const reference keeps one test from changing
  // what the next one reads.
  static const Generated& g() { return *g_; }
  static inline TempDir* tmp_ = nullptr;
  static inline Generated* g_ = nullptr;
};

// Each column is tied to a kind, and the kind decides which pattern its values must match. The
// same list also yields the expected header line, so names, order and formats are checked from one
// place.
TEST_F(GeneratedSample, FilesHaveTheirHeadersLineEndsAndFieldForms) {
  enum Kind { Date, Money, Empty, Text, Qty, Price };
  struct Column {
    std::string name;
    Kind kind;
  };
  const std::map<std::string, std::vector<Column>> layout{
      {"checking_account.csv",
       {{"Details", Text}, {"Posting Date", Date}, {"Description", Text}, {"Amount", Money}, {"Type", Text},
        {"Balance", Money}, {"Check or Slip #", Empty}}},
      {"credit_card_chase.csv",
       {{"Transaction Date", Date}, {"Post Date", Date}, {"Description", Text}, {"Category", Text}, {"Type", Text},
        {"Amount", Money}, {"Memo", Empty}}},
      {"credit_card_amex.csv", {{"Date", Date}, {"Description", Text}, {"Amount", Money}}},
      {"investment_transactions.csv",
       {{"Date", Date}, {"Action", Text}, {"Symbol", Text}, {"Description", Text}, {"Quantity", Qty},
        {"Price", Price}, {"Fees & Comm", Empty}, {"Amount", Money}}},
      {"investment_balances.csv", {{"Date", Date}, {"Amount", Money}}},
  };
  // Money always shows two decimals, while quantities allow one to four and prices one or two
  // after a dollar sign.
  const std::regex date_re(R"(\d\d/\d\d/\d{4})"), money_re(R"(-?\d+\.\d\d)"),
      qty_re(R"(\d+\.\d{1,4})"), price_re(R"(\$\d+\.\d{1,2})");
  // Together with the lookups by name below, equal sizes mean that no sample file is missing from
  // the layout.
  ASSERT_EQ(layout.size(), SAMPLE_FILES.size());
  for (const auto& [name, columns] : layout) {
    SCOPED_TRACE(name);
    const std::string& text = g().text.at(name);
    // Header line, exactly.
    std::string header;
    for (const Column& c : columns) header += (header.empty() ? "" : ",") + c.name;
    // Two extra characters are compared so that the line end is included; a surplus column after
    // the expected ones would fail here too.
    ASSERT_EQ(text.substr(0, header.size() + 2), header + "\r\n");
    // CRLF on every line, the last included; plain ASCII; nothing quoted.
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Plain char may be signed, and a byte of 0x80 or more would then be negative and pass the
      // ASCII test.
      unsigned char ch = static_cast<unsigned char>(text[i]);
      ASSERT_LT(ch, 0x80u) << "at byte " << i;
      if (ch == '\n') {
        ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at byte " << i;
      }
      if (ch == '\r') {
        ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at byte " << i;
      }
    }
    EXPECT_EQ(text.find('"'), std::string::npos);

    const Table& t = g()[name];
    ASSERT_FALSE(t.rows.empty());
    for (const auto& row : t.rows) {
      // Fatal, because the loop below indexes the row by column number.
      ASSERT_EQ(row.size(), columns.size());
      for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::string& v = row[i];
        switch (columns[i].kind) {
          case Date: EXPECT_TRUE(std::regex_match(v, date_re)) << columns[i].name << " " << v; break;
          case Money: EXPECT_TRUE(std::regex_match(v, money_re)) << columns[i].name << " " << v; break;
          case Empty: EXPECT_EQ(v, "") << columns[i].name; break;
          case Text: EXPECT_EQ(v.find(','), std::string::npos); break;
          // Quantity and price may be blank since only buys fill them in; the brokerage test
          // checks which rows do.
          case Qty: EXPECT_TRUE(v.empty() || std::regex_match(v, qty_re)) << v; break;
          case Price: EXPECT_TRUE(v.empty() || std::regex_match(v, price_re)) << v; break;
        }
      }
    }
  }
}

// These numbers follow from the calendar alone, so a new seed must not change them; a new END
// would. The comments by each group show how the dates lead to the counts.
TEST_F(GeneratedSample, CountsThatDoNotDependOnTheDraws) {
  const SampleSummary& s = g().summary;
  // One balance row per calendar day, newest first, weekends included.
  const Table& bal = g()[INVEST_BALANCE_FILE];
  // From 1 December 2024 to 1 December 2026 is 730 days; 13 more reach the 14th, and counting both
  // ends makes 744.
  ASSERT_EQ(bal.rows.size(), 744u);
  EXPECT_EQ(s.invest_balance_days, 744);
  sys_days expect = sys_days{END};
  for (const auto& row : bal.rows) {
    EXPECT_EQ(mdy(row[0]), expect);
    expect -= days{1};
  }
  EXPECT_EQ(mdy(bal.rows.back()[0]), sys_days{2024y / December / 1});
  EXPECT_EQ(cents(bal.rows.back()[1]), cents(s.invest_start_value));
  EXPECT_EQ(cents(bal.rows.front()[1]), cents(s.invest_end_value));
  // 1 December 2024 is a Sunday: the walk has not moved yet.
  EXPECT_EQ(s.invest_start_value, INVEST_START_VALUE);

  // Investment rows by action.
  const Table& inv = g()[INVEST_TXN_FILE];
  std::map<std::string, int> by_action;
  for (const auto& row : inv.rows) ++by_action[row[inv.col("Action")]];
  // Deposits fall on the 18th and interest on the 16th, so December 2026 has neither by the 14th
  // and 24 of the 25 months remain. Dividends come on the 24th of every third month, December 2024
  // to September 2026, which is 8, each paired with a reinvestment. The sum is 88.
  EXPECT_EQ(by_action, (std::map<std::string, int>{{"MoneyLink Deposit", 24},
                                                   {"Buy", 24},
                                                   {"Non-Qualified Div", 8},
                                                   {"Reinvest Shares", 8},
                                                   {"Bank Interest", 24}}));
  EXPECT_EQ(s.invest_txn_rows, 88);

  // Checking rows by description, for the fixed and calendar-driven ones.
  const Table& chk = g()[CHECKING_FILE];
  std::map<std::string, std::vector<sys_days>> dates;
  for (const auto& row : chk.rows) dates[row[chk.col("Description")]].push_back(mdy(row[chk.col("Posting Date")]));
  // Sorted by date so that front() is the earliest and neighbouring differences are positive.
  for (auto& [_, v] : dates) std::sort(v.begin(), v.end());
  const auto& pay = dates["NORTHWIND ANALYTICS PAYROLL DD"];
  // The last day lies 738 days after 6 December 2024; 738 / 14 is 52 whole steps, plus the first
  // payday makes 53.
  ASSERT_EQ(pay.size(), 53u);
  EXPECT_EQ(pay.front(), sys_days{2024y / December / 6});
  for (std::size_t i = 1; i < pay.size(); ++i) EXPECT_EQ(pay[i] - pay[i - 1], days{14});
  // The bonus of 15 December 2026 would fall one day after the window ends, so just two remain.
  EXPECT_EQ(dates["NORTHWIND ANALYTICS BONUS DD"],
            (std::vector<sys_days>{sys_days{2024y / December / 15}, sys_days{2025y / December / 15}}));
  // One per calendar month touched by the window, both Decembers included, makes 25.
  EXPECT_EQ(dates["SUMMIT RIDGE APTS RENT"].size(), 25u);
  EXPECT_EQ(dates["GRANITE STUDENT LN AUTOPAY"].size(), 25u);
  EXPECT_EQ(dates["SAFEGUARD INSURANCE PREM"].size(), 25u);
  EXPECT_EQ(dates["CITY POWER & LIGHT UTIL"].size(), 24u);  // 16 December 2026 is after the window
  EXPECT_EQ(dates["SCHWAB BROKERAGE MONEYLINK"].size(), 24u);

  // Card payments: every month from January 2025 to December 2026, on the 6th.
  std::vector<sys_days> sixths;
  // December 2024 has no payment because no earlier month of spending exists inside the window.
  for (year_month ym = 2025y / January; ym <= 2026y / December; ym += months{1}) sixths.push_back(sys_days{ym / 6});
  EXPECT_EQ(dates["CHASE CREDIT CRD AUTOPAY"], sixths);
  EXPECT_EQ(dates["AMEX EPAYMENT ACH PMT"], sixths);

  EXPECT_EQ(s.checking_rows, static_cast<std::int64_t>(chk.rows.size()));
  EXPECT_EQ(s.chase_rows, static_cast<std::int64_t>(g()[CHASE_CARD_FILE].rows.size()));
  EXPECT_EQ(s.amex_rows, static_cast<std::int64_t>(g()[AMEX_CARD_FILE].rows.size()));
}

// The file is newest first, so the running balance is rebuilt from the last row to the first, each
// row adding its amount to the balance printed below it. The lowest value seen on the way must
// agree with the summary.
TEST_F(GeneratedSample, CheckingBalanceRunsFromTheBottomRowUp) {
  const Table& t = g()[CHECKING_FILE];
  const std::size_t date = t.col("Posting Date"), amount = t.col("Amount"), balance = t.col("Balance"),
                    details = t.col("Details"), type = t.col("Type");
  const std::set<std::string> types{"ACH_CREDIT", "QUICKPAY_CREDIT", "ACH_DEBIT", "ATM"};
  // The minimum starts from the opening balance, so it counts even if every later balance is
  // higher.
  long long below = cents(CHECKING_START_BALANCE), low = below;
  // Comparing before the decrement lets an unsigned index run down through 0 without wrapping; an
  // empty table skips the loop.
  for (std::size_t i = t.rows.size(); i-- > 0;) {
    const auto& row = t.rows[i];
    SCOPED_TRACE("row " + std::to_string(i + 2));
    EXPECT_EQ(cents(row[balance]), below + cents(row[amount]));
    below = cents(row[balance]);
    low = std::min(low, below);
    EXPECT_EQ(row[details], cents(row[amount]) > 0 ? "CREDIT" : "DEBIT");
    EXPECT_TRUE(types.count(row[type])) << row[type];
    if (i + 1 < t.rows.size()) {
      const auto& next = t.rows[i + 1];  // the row below: older, or a credit of the same day
      ASSERT_GE(mdy(row[date]), mdy(next[date]));
      if (mdy(row[date]) == mdy(next[date])) {
        // Read upwards, a day's credits are booked before its debits. The reverse order would let
        // the balance dip before money of the same day arrives and so change the reported minimum.
        EXPECT_FALSE(cents(row[amount]) > 0 && cents(next[amount]) <= 0) << "credit above a debit";
      }
    }
  }
  EXPECT_EQ(cents(t.rows.front()[balance]), cents(g().summary.checking_end_balance));
  EXPECT_EQ(low, cents(g().summary.checking_min_balance));
}

// Collects spending per month and payments per day for both cards, then requires that the payment
// on the 6th equals the previous month's spending and that checking has exactly one debit for the
// same amount. The two cards use opposite signs, so each loop turns its figures into positive
// cents first.
TEST_F(GeneratedSample, CardPaymentsPayThePreviousMonthsSpendWithACheckingDebit) {
  const Table& chk = g()[CHECKING_FILE];
  // A multiset keeps identical debits apart, so a payment booked twice gives a count of 2 and
  // fails.
  std::multiset<std::tuple<sys_days, std::string, long long>> debits;
  for (const auto& row : chk.rows)
    debits.insert({mdy(row[chk.col("Posting Date")]), row[chk.col("Description")], cents(row[chk.col("Amount")])});

  // Chase: purchases negative and posted 0 to 2 days late, counted by the
  // month of the post date; payments positive on equal dates.
  const Table& chase = g()[CHASE_CARD_FILE];
  std::map<year_month, long long> chase_spend;
  std::map<sys_days, long long> chase_paid;
  for (const auto& row : chase.rows) {
    sys_days td = mdy(row[0]), pd = mdy(row[1]);
    long long a = cents(row[5]);
    if (row[4] == "Sale") {
      EXPECT_LT(a, 0);
      EXPECT_GE(pd - td, days{0});
      EXPECT_LE(pd - td, days{2});
      year_month_day p{pd};
      // Keyed by post date: a purchase made on 31 January and posted on 2 February belongs to
      // February and is paid on 6 March.
      chase_spend[p.year() / p.month()] -= a;
    } else {
      ASSERT_EQ(row[4], "Payment");
      EXPECT_EQ(row[2], "AUTOMATIC PAYMENT - THANK YOU");
      EXPECT_EQ(row[3], "Payment");
      EXPECT_EQ(td, pd);
      EXPECT_GT(a, 0);
      chase_paid[td] += a;
    }
  }
  // American Express: purchases positive, payments negative.
  const Table& amex = g()[AMEX_CARD_FILE];
  std::map<year_month, long long> amex_spend;
  std::map<sys_days, long long> amex_paid;
  for (const auto& row : amex.rows) {
    sys_days d = mdy(row[0]);
    long long a = cents(row[2]);
    // This file has no type column, so the fixed description is what marks a payment.
    if (row[1] == "MOBILE PAYMENT - THANK YOU") {
      EXPECT_LT(a, 0);
      amex_paid[d] -= a;
    } else {
      EXPECT_GT(a, 0) << row[1];
      year_month_day p{d};
      amex_spend[p.year() / p.month()] += a;
    }
  }

  for (auto [spend, paid, debit] :
       {std::tuple{&chase_spend, &chase_paid, "CHASE CREDIT CRD AUTOPAY"},
        std::tuple{&amex_spend, &amex_paid, "AMEX EPAYMENT ACH PMT"}}) {
    SCOPED_TRACE(debit);
    std::size_t payments = 0;
    for (year_month ym = 2025y / January; ym <= 2026y / December; ym += months{1}) {
      sys_days sixth{ym / 6};
      // The payment of 6 January 2025 covers December 2024. A month without spending would be
      // inserted as 0 and stopped by the next assertion.
      long long owed = (*spend)[ym - months{1}];
      ASSERT_GT(owed, 0);
      // The lookup adds a zero entry if the day is missing, so after the loop every 6th is a key
      // and any surplus in the final size must come from a payment on another day.
      EXPECT_EQ((*paid)[sixth], owed) << iso(sixth);
      EXPECT_EQ(debits.count({sixth, debit, -owed}), 1u) << iso(sixth);
      ++payments;
    }
    EXPECT_EQ(paid->size(), payments);  // no payment on any other day
  }
}

// First sorts the brokerage rows by action and checks each kind, then joins the per-day totals
// with the checking debits and the daily balances.
TEST_F(GeneratedSample, BrokerageTiesToCheckingAndBuysNeverMoveTheMarketValue) {
  const Table& chk = g()[CHECKING_FILE];
  std::map<sys_days, long long> moneylink;
  for (const auto& row : chk.rows)
    if (row[chk.col("Description")] == "SCHWAB BROKERAGE MONEYLINK")
      moneylink[mdy(row[chk.col("Posting Date")])] -= cents(row[chk.col("Amount")]);

  const Table& inv = g()[INVEST_TXN_FILE];
  const std::map<std::string, std::string> etfs{{"VT", "VANGUARD TOTAL WORLD STOCK ETF"},
                                                {"VOO", "VANGUARD S&P 500 ETF"},
                                                {"BNDW", "VANGUARD TOTAL WORLD BOND ETF"}};
  std::map<sys_days, long long> deposits, interest, buys;
  for (std::size_t i = 0; i < inv.rows.size(); ++i) {
    const auto& row = inv.rows[i];
    sys_days d = mdy(row[0]);
    year_month_day ymd{d};
    const std::string &action = row[1], &symbol = row[2], &desc = row[3], &qty = row[4], &price = row[5];
    long long a = cents(row[7]);
    if (action == "MoneyLink Deposit") {
      EXPECT_EQ(ymd.day(), day{18});
      EXPECT_EQ(symbol, "");
      EXPECT_EQ(desc, "MONEYLINK TRANSFER");
      EXPECT_GE(a, 40000);
      deposits[d] += a;
    } else if (action == "Buy") {
      ASSERT_TRUE(etfs.count(symbol)) << symbol;
      EXPECT_EQ(desc, etfs.at(symbol));
      // Drops the leading dollar sign, which parse_double is not meant to see.
      double q = parse_double(qty).value(), p = parse_double(price.substr(1)).value();
      // The amount is the rounded product, so the product must be rounded too: 3.5 shares at
      // 100.25 make 350.875, which is booked as 350.88.
      EXPECT_EQ(cents(r2(q * p)), -a);
      EXPECT_LT(a, 0);
      buys[d] = a;
    } else if (action == "Non-Qualified Div") {
      EXPECT_EQ(ymd.day(), day{24});
      // Months 3, 6, 9 and 12 only.
      EXPECT_EQ(static_cast<unsigned>(ymd.month()) % 3, 0u);
      EXPECT_TRUE(etfs.count(symbol));
      EXPECT_GE(a, 1200);
      EXPECT_LE(a, 3400);
      // The reinvestment follows directly below, same fund, same day.
      ASSERT_LT(i + 1, inv.rows.size());
      const auto& next = inv.rows[i + 1];
      EXPECT_EQ(next[1], "Reinvest Shares");
      EXPECT_EQ(next[0], row[0]);
      EXPECT_EQ(next[2], symbol);
      // The reinvestment spends exactly what the dividend paid, so the pair nets to zero cash.
      EXPECT_EQ(cents(next[7]), -a);
    } else if (action == "Bank Interest") {
      EXPECT_EQ(ymd.day(), day{16});
      EXPECT_EQ(desc, "SCHWAB BANK INT");
      EXPECT_GE(a, 5);
      EXPECT_LE(a, 90);
      interest[d] += a;
    } else {
      EXPECT_EQ(action, "Reinvest Shares");
    }
    if (action != "Buy") {
      EXPECT_TRUE(qty.empty() && price.empty()) << action;
    }
  }
  // Every deposit has its checking debit, and its buy on the next weekday
  // from the 19th for about the same money.
  EXPECT_EQ(deposits, moneylink);
  for (const auto& [d, amount] : deposits) {
    // The day after the deposit is always the 19th here; if that is a Saturday, the buy is
    // expected on Monday the 21st.
    sys_days buy_day = next_weekday(d + days{1});
    ASSERT_TRUE(buys.count(buy_day)) << iso(d);
    // Both sides are in cents, so the tolerance is five cents. Quantities have at most four
    // decimals and cannot hit every amount: at a price of 100.00, one step of 0.0001 shares is
    // already a cent.
    EXPECT_NEAR(static_cast<double>(-buys[buy_day]), static_cast<double>(amount), 5.0);
  }
  EXPECT_EQ(buys.size(), deposits.size());

  // The market value never drops below zero; on a weekend it moves only by
  // that day's deposit and interest.
  const Table& bal = g()[INVEST_BALANCE_FILE];
  // The row below is the day before. The oldest row has no predecessor, so the loop stops one
  // short.
  for (std::size_t i = 0; i + 1 < bal.rows.size(); ++i) {
    sys_days d = mdy(bal.rows[i][0]);
    long long today = cents(bal.rows[i][1]), before = cents(bal.rows[i + 1][1]);
    EXPECT_GE(today, 0);
    weekday w{d};
    if (w == Saturday || w == Sunday) {
      // Days without a deposit or interest read as 0 from the maps. Saturday 18 January 2025, for
      // instance, may rise by its deposit and by nothing else.
      EXPECT_EQ(today, before + deposits[d] + interest[d]) << iso(d);
    }
  }
}

// Amounts are drawn at random, so only their limits and days can be tested. Limits are written in
// signed cents: a utility bill of at least 35.00 is -3500 or lower.
TEST_F(GeneratedSample, BillsAndCashKeepTheirFloorsAndDays) {
  const Table& t = g()[CHECKING_FILE];
  std::set<year_month> atm_months;
  for (const auto& row : t.rows) {
    const std::string& desc = row[t.col("Description")];
    year_month_day d{mdy(row[t.col("Posting Date")])};
    long long a = cents(row[t.col("Amount")]);
    if (desc == "CITY POWER & LIGHT UTIL") {
      EXPECT_EQ(d.day(), day{16});
      EXPECT_LE(a, -3500);
    } else if (desc == "ATM WITHDRAWAL 0042") {
      EXPECT_EQ(row[t.col("Type")], "ATM");
      // Withdrawals come in steps of 20.00 between 40.00 and 100.00.
      EXPECT_TRUE(a == -4000 || a == -6000 || a == -8000 || a == -10000) << a;
      EXPECT_GE(d.day(), day{8});
      EXPECT_LE(d.day(), day{25});
      // insert reports false when the month is already present, which is how a second withdrawal
      // is caught.
      EXPECT_TRUE(atm_months.insert(d.year() / d.month()).second) << "two withdrawals in one month";
    } else if (desc.rfind("Zelle payment from ", 0) == 0) {
      EXPECT_GE(a, 1800);
      EXPECT_LE(a, 14000);
    }
  }
}

// One dinner of 150.00 three days before the end is followed by two repayments of 50.00 on the
// next two days, leaving a third of the bill. Exact dates and amounts are pinned because other
// data must not be mistaken for these rows.
TEST_F(GeneratedSample, SignatureRowsAreUniqueAndSitJustBeforeTheEnd) {
  const Table& chase = g()[CHASE_CARD_FILE];
  int dinners = 0;
  for (const auto& row : chase.rows)
    if (row[2] == SIGNATURE_DINNER.description) {
      ++dinners;
      EXPECT_EQ(mdy(row[0]), sys_days{2026y / December / 11});
      EXPECT_EQ(row[3], SIGNATURE_DINNER.category);
      EXPECT_EQ(row[5], "-150.00");
    }
  EXPECT_EQ(dinners, 1);

  const Table& chk = g()[CHECKING_FILE];
  std::map<std::string, std::vector<std::string>> paybacks;
  for (const auto& row : chk.rows)
    if (row[2].rfind("VENMO", 0) == 0) paybacks[row[2]].push_back(row[1] + " " + row[3] + " " + row[4]);
  // Comparing the whole map also rejects a third payer or a second payment from either one.
  EXPECT_EQ(paybacks, (std::map<std::string, std::vector<std::string>>{
                          {"VENMO PAYMENT FROM QUENDRA VOSK", {"12/12/2026 50.00 QUICKPAY_CREDIT"}},
                          {"VENMO PAYMENT FROM PELLAM ORRIS", {"12/13/2026 50.00 QUICKPAY_CREDIT"}}}));

  // No other row in any file carries one of the three descriptions.
  for (std::string_view name : SAMPLE_FILES) {
    const std::string& text = g().text.at(std::string(name));
    for (std::string needle : {"TST* RIVERSIDE BISTRO", "VENMO PAYMENT FROM QUENDRA VOSK",
                               "VENMO PAYMENT FROM PELLAM ORRIS"}) {
      std::size_t n = 0;
      // Searching on from p + 1 steps past the start of each hit, and find returns npos when none
      // is left.
      for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
      EXPECT_LE(n, 1u) << name << " " << needle;
    }
  }
}

// --- the window's edges ------------------------------------------------------

TEST(SampleWindow, CardPaymentsWaitForTheSixth) {
  struct Case {
    year_month_day end;
    bool paid_this_month;
  };
  // The three ends are the day before the payment, the payment day itself and the first of the
  // month. The 6th counts as inside the window, so only the second end has a March payment.
  for (Case c : {Case{2026y / March / 5, false}, Case{2026y / March / 6, true}, Case{2026y / March / 1, false}}) {
    SampleHistory h = build_history(DEFAULT_SEED, c.end);
    const sys_days sixth{2026y / March / 6}, feb_sixth{2026y / February / 6};
    auto chase_payments_on = [&](sys_days d) {
      return std::count_if(h.chase.begin(), h.chase.end(),
                           [&](const ChaseRow& r) { return r.ctype == "Payment" && r.tdate == d; });
    };
    auto amex_payments_on = [&](sys_days d) {
      // AmexRow is judged by sign here: purchases are positive, so a negative amount is a payment.
      return std::count_if(h.amex.begin(), h.amex.end(),
                           [&](const AmexRow& r) { return r.amount < 0 && r.date == d; });
    };
    EXPECT_EQ(chase_payments_on(sixth), c.paid_this_month ? 1 : 0) << iso(c.end);
    EXPECT_EQ(amex_payments_on(sixth), c.paid_this_month ? 1 : 0) << iso(c.end);
    // The February payment must exist for all three ends, which shows that only the month cut
    // short loses its payment.
    EXPECT_EQ(chase_payments_on(feb_sixth), 1);
    // Nothing is ever dated after the end, apart from Chase post dates.
    for (const auto& r : h.checking) EXPECT_LE(r.date, sys_days{c.end});
    for (const auto& r : h.chase) EXPECT_LE(r.tdate, sys_days{c.end});
    for (const auto& r : h.invest) EXPECT_LE(r.date, sys_days{c.end});
  }
}

// The window can close between a deposit and its buy. The deposit then stands alone, since the buy
// must not be pulled forward or dated after the end.
TEST(SampleWindow, DepositWithoutBuyWhenTheBuyDayIsAfterTheEnd) {
  struct Case {
    year_month_day end;
    year_month_day deposit;
    std::optional<year_month_day> buy;
  };
  for (Case c : {Case{2026y / March / 18, 2026y / March / 18, std::nullopt},
                 Case{2026y / March / 19, 2026y / March / 18, 2026y / March / 19},
                 // 19 April 2025 is a Saturday: the buy waits for Monday.
                 Case{2025y / April / 20, 2025y / April / 18, std::nullopt},
                 Case{2025y / April / 21, 2025y / April / 18, 2025y / April / 21}}) {
    SCOPED_TRACE(iso(c.end));
    SampleHistory h = build_history(DEFAULT_SEED, c.end);
    std::vector<InvestRow> last_month;
    for (const auto& r : h.invest)
      if (year_month_day{r.date} >= c.deposit && year_month_day{r.date} <= c.end &&
          (r.action == "MoneyLink Deposit" || r.action == "Buy"))
        last_month.push_back(r);
    // Fatal, because front() on an empty vector is undefined.
    ASSERT_FALSE(last_month.empty());
    EXPECT_EQ(last_month.front().action, "MoneyLink Deposit");
    EXPECT_EQ(year_month_day{last_month.front().date}, c.deposit);
    if (c.buy) {
      ASSERT_EQ(last_month.size(), 2u);
      EXPECT_EQ(last_month[1].action, "Buy");
      EXPECT_EQ(year_month_day{last_month[1].date}, *c.buy);
    } else {
      EXPECT_EQ(last_month.size(), 1u);
    }
  }
}

// --- determinism and the files on disk ----------------------------------------

TEST(SampleFiles, SameSeedSameDayIsByteIdenticalOtherwiseNot) {
  TempDir tmp;
  Generated a = generate_on(tmp / "a", 2026y / December / 14);
  Generated b = generate_on(tmp / "b", 2026y / December / 14);
  Generated other_seed = generate_on(tmp / "c", 2026y / December / 14, DEFAULT_SEED + 1);
  Generated other_day = generate_on(tmp / "d", 2027y / January / 3);
  for (std::string_view name : SAMPLE_FILES) {
    std::string n(name);
    EXPECT_EQ(a.text[n], b.text[n]) << n;
    EXPECT_NE(a.text[n], other_seed.text[n]) << n;
    EXPECT_NE(a.text[n], other_day.text[n]) << n;
  }
  // Another day moves the window: 3 January 2027 starts on 1 January 2025.
  EXPECT_EQ(other_day[INVEST_BALANCE_FILE].rows.back()[0], "01/01/2025");
  // The newest row is the clock's day itself, so the window includes today.
  EXPECT_EQ(other_day[INVEST_BALANCE_FILE].rows.front()[0], "01/03/2027");
}

// The first run uses another day and seed, so anything surviving from it would make the second run
// differ from the one in a fresh folder. Its target also lies two missing folders deep, which
// generate has to create.
TEST(SampleFiles, ReplacesItsOwnFilesAndLeavesNothingElseBehind) {
  TempDir tmp;
  fs::path out = tmp / "nested" / "sample_data";
  generate_on(out, 2026y / June / 30, 1);
  write_text(out / "notes.txt", "mine");
  Generated second = generate_on(out, 2026y / December / 14);
  Generated fresh = generate_on(tmp / "fresh", 2026y / December / 14);
  for (std::string_view name : SAMPLE_FILES) EXPECT_EQ(second.text[std::string(name)], fresh.text[std::string(name)]);
  // An exact listing shows both that the unrelated file stays and that no temporary entry remains.
  EXPECT_EQ(folder_entries(out),
            (std::vector<std::string>{"checking_account.csv", "credit_card_amex.csv", "credit_card_chase.csv",
                                      "investment_balances.csv", "investment_transactions.csv", "notes.txt"}));
  EXPECT_EQ(read_text(out / "notes.txt"), "mine");
}

TEST(SampleFiles, AFailedRunLeavesTheOldFilesAsTheyWere) {
  TempDir tmp;
  fs::path out = tmp / "sample_data";
  // An earlier day than in the failing run, so the old and new contents differ and a file left
  // swapped would be noticed.
  Generated old = generate_on(out, 2026y / June / 30);
  // Something that is not a file stands where the last file goes, so the
  // swap fails after the first four files were already renamed into place.
  fs::remove(out / INVEST_BALANCE_FILE);
  // The inner folder makes the blocking directory non-empty, so a rename cannot simply replace it.
  fs::create_directories(out / INVEST_BALANCE_FILE / "blocker");
  {
    // Scoped to this block so the guard is gone before a second one is set further down.
    ClockGuard clock(2026y / December / 14);
    EXPECT_THROW(generate(out, DEFAULT_SEED), fs::filesystem_error);
  }
  // These four had already been replaced when the fifth failed, so matching the old text means
  // they were put back.
  for (std::string_view name : {CHECKING_FILE, CHASE_CARD_FILE, AMEX_CARD_FILE, INVEST_TXN_FILE})
    EXPECT_EQ(read_text(out / name), old.text[std::string(name)]) << name;
  EXPECT_TRUE(fs::is_directory(out / INVEST_BALANCE_FILE));
  // Four restored files plus the blocking directory make five entries.
  EXPECT_EQ(folder_entries(out).size(), 5u) << "a temporary folder was left behind";

  // A folder that cannot be created is an error too, and writes nothing.
  write_text(tmp / "plain-file", "x");
  ClockGuard clock(2026y / December / 14);
  // Two variants: a regular file stands as the parent of the target, then as the target itself.
  EXPECT_THROW(generate(tmp / "plain-file" / "out", DEFAULT_SEED), fs::filesystem_error);
  EXPECT_THROW(generate(tmp / "plain-file", DEFAULT_SEED), fs::filesystem_error);
  EXPECT_EQ(read_text(tmp / "plain-file"), "x");
}

// The files shipped under sample_data/ are this generator's output for the
// default seed on the day they were made (the newest daily balance). A change
// to the generator, or a platform whose arithmetic gives other numbers, shows
// here.
TEST(SampleFiles, ShippedSampleDataIsReproducedByteForByte) {
  const fs::path shipped = fs::path(CORVANE_SOURCE_DIR) / "sample_data";
  ASSERT_TRUE(fs::exists(shipped / INVEST_BALANCE_FILE)) << shipped;
  Table bal = parse_table(read_text(shipped / INVEST_BALANCE_FILE));
  ASSERT_FALSE(bal.rows.empty());
  TempDir tmp;
  // The end day comes from the data's newest balance row and not from today's date, so the test
  // gives the same result whenever it runs.
  Generated again = generate_on(tmp / "again", year_month_day{mdy(bal.rows.front()[0])});
  // Compared inside EXPECT_TRUE so that a mismatch prints the file name instead of two complete
  // files.
  for (std::string_view name : SAMPLE_FILES)
    EXPECT_TRUE(read_text(shipped / name) == again.text[std::string(name)]) << name << " differs";
}

// --- the printed summary -------------------------------------------------------

TEST(SampleSummaryText, MoneyHasThousandsCommasAndTwoDecimals) {
  struct Case {
    double v;
    const char* text;
  };
  // The values sit around the places where grouping goes wrong: 100 needs no comma, 1000000 needs
  // two, and in -123456.78 the sign must not count as a digit, which would give "-,123,456.78".
  for (Case c : {Case{0, "0.00"}, Case{12.3, "12.30"}, Case{100, "100.00"}, Case{1234.5, "1,234.50"},
                 Case{123456.78, "123,456.78"}, Case{1000000, "1,000,000.00"}, Case{-0.5, "-0.50"},
                 Case{-1234.5, "-1,234.50"}, Case{-123456.78, "-123,456.78"}}) {
    EXPECT_EQ(format_money_grouped(c.v), c.text) << c.v;
  }
}

TEST(SampleSummaryText, LinesInKeyOrderWithAWarningWhenCheckingWentNegative) {
  // Filled by position, so reordering the fields of SampleSummary would change what these numbers
  // mean; the distinct values make a swap visible in the text.
  SampleSummary s{266, 1482.4, 5600.91, 933, 542, 88, 744, 8200.0, 42595.84};
  const std::string body =
      "Generated synthetic sample data:\n"
      "  checking_rows             : 266\n"
      "  checking_min_balance      : 1,482.40\n"
      "  checking_end_balance      : 5,600.91\n"
      "  chase_rows                : 933\n"
      "  amex_rows                 : 542\n"
      "  invest_txn_rows           : 88\n"
      "  invest_balance_days       : 744\n"
      "  invest_start_value        : 8,200.00\n"
      "  invest_end_value          : 42,595.84\n";
  EXPECT_EQ(format_summary(s), body);
  s.checking_min_balance = -12.5;
  std::string warned = format_summary(s);
  const std::string warning = "  WARNING: checking balance went negative; adjust parameters.\n";
  // The expected text is spliced from the first one: everything before the minimum line, the new
  // line, then everything from the end balance on. This shows that the warning is the only
  // addition and comes last.
  EXPECT_EQ(warned, body.substr(0, body.find("  checking_min_balance")) + "  checking_min_balance      : -12.50\n" +
                        body.substr(body.find("  checking_end_balance")) + warning);
}

}  // namespace
}  // namespace corvane::sample
