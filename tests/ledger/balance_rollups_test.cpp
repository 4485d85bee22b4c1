#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "common/floattext.h"
#include "derived_fixture.h"
#include "ledger_test_support.h"
#include "support/test_support.h"

namespace corvane::ledger {
namespace {

using testing::columns_of;
using testing::days_of;
using testing::months_of;
using testing::V;

class BalanceRollups : public testing::DerivedFixture {};

std::string fmt_key(int profile) {
  std::string k = "k";
  k += std::to_string(profile);
  k += '_';
  return k;
}

TEST_F(BalanceRollups, CheckingBalancesForwardFillAndPickMonthEnds) {
  checking("m1", Value("2024-03-03"), Value(-50.0), Value(900.0));  // stored first: the day's first transaction
  checking("m2", Value("2024-03-03"), Value(50.0), Value(950.0));
  checking("m0", Value("2024-02-28"), Value(1.0), Value(800.0));
  checking("y1", Value("2024-05-01"), Value(1.0), Value(100.0));
  checking("y2", Value("2024-05-04 10:30:00"), Value(1.0), Value(130.0));
  checking("nodate", Value(), Value(1.0), Value(5.0));
  checking("nobal", Value("2024-05-06"), Value(1.0));
  auto s = summarizer();
  auto daily = s->get_checking_account_balance_by_day();
  ASSERT_EQ(daily.front().day, "2024-02-28");
  EXPECT_EQ(daily.back().day, "2024-05-04");  // a day without a balance adds nothing
  EXPECT_EQ(daily.size(), 67u);
  auto at = [&](const std::string& day) {
    for (const auto& r : daily)
      if (r.day == day) return r.value;
    return -1.0;
  };
  EXPECT_EQ(at("2024-03-03"), 950.0);  // of one day's rows, the one stored last
  EXPECT_EQ(at("2024-03-02"), 800.0);
  EXPECT_EQ(days_of(DaySeries(daily.end() - 4, daily.end())),
            (V{"2024-05-01=100.0", "2024-05-02=100.0", "2024-05-03=100.0", "2024-05-04=130.0"}));
  // Month-end: the balance the month's last date closes with, as in the
  // daily series; a row without a balance on the last date gives an empty
  // balance.
  EXPECT_EQ(months_of(s->get_checking_account_balance_by_month()),
            (V{"2024-02=800.0", "2024-03=950.0", "2024-05=null"}));
  EXPECT_EQ(rows("SELECT profile_id, month, balance FROM checking_account_balance_by_month ORDER BY month"),
            (V{"1|2024-02|800.0", "1|2024-03|950.0", "1|2024-05|NULL"}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM checking_account_balance_by_day WHERE profile_id = 1"), V{"67"});
  EXPECT_EQ(columns_of(c(), "checking_account_balance_by_day"),
            (V{"profile_id INTEGER PK1", "day TEXT PK2", "balance REAL"}));
}

// Rows of a day stored in another order than they happened (a file imported
// before the importer ordered each day's rows): where the day's balances link
// its rows into one chain, the day closes on the chain's last balance;
// otherwise on the row stored last.
TEST_F(BalanceRollups, ADayClosesOnTheLastBalanceOfItsChainWhateverTheStoredOrder) {
  checking("a3", Value("2024-03-29"), Value(-10.0), Value(70.0));  // newest first: the day's last transaction
  checking("a2", Value("2024-03-29"), Value(-20.0), Value(80.0));
  checking("a1", Value("2024-03-29"), Value(100.0), Value(100.0));
  checking("b1", Value("2024-04-30"), Value(-5.25), Value(94.75));  // stored in the order they happened
  checking("b2", Value("2024-04-30"), Value(-4.75), Value(90.0));
  checking("c2", Value("2024-05-31"), Value(-1.0), Value(50.0));  // no chain (the balances don't link): stored order
  checking("c1", Value("2024-05-31"), Value(-1.0), Value(60.0));
  auto s = summarizer();
  auto daily = s->get_checking_account_balance_by_day();
  auto at = [&](const std::string& day) {
    for (const auto& r : daily)
      if (r.day == day) return r.value;
    return -1.0;
  };
  EXPECT_EQ(at("2024-03-29"), 70.0);
  EXPECT_EQ(at("2024-04-30"), 90.0);
  EXPECT_EQ(at("2024-05-31"), 60.0);
  EXPECT_EQ(months_of(s->get_checking_account_balance_by_month()),
            (V{"2024-03=70.0", "2024-04=90.0", "2024-05=60.0"}));
}

// Two accounts whose rows of one day were stored interleaved and newest
// first (a file of each imported before the importer ordered a day's rows):
// each account's own chain gives its close, and the closes are added.
TEST_F(BalanceRollups, EachAccountClosesOnItsOwnChainAndTheAccountsAreAdded) {
  auto row = [&](const char* hash, const char* day, double amount, const Value& balance, const char* bank) {
    checking(hash, Value(day), Value(amount), balance, 1, {}, bank);
  };
  row("a3", "2024-03-29", -10.0, Value(70.0), "A");  // A: 100 -> 80 -> 70
  row("b2", "2024-03-29", -5.0, Value(45.0), "B");   // B: 50 -> 45
  row("a2", "2024-03-29", -20.0, Value(80.0), "A");
  row("b1", "2024-03-29", 50.0, Value(50.0), "B");
  row("a1", "2024-03-29", 100.0, Value(100.0), "A");
  row("a4", "2024-04-10", -10.0, Value(60.0), "A");
  row("b3", "2024-04-30", -1.0, Value(), "B");  // B's last row of April has no balance
  row("c1", "2024-05-02", 7.0, Value(7.0), "C");
  auto s = summarizer();
  // 29 Mar 70 + 45; 10 Apr 60 + 45 (B's row without a balance adds no
  // figure); 2 May 60 + 45 + 7.
  auto daily = s->get_checking_account_balance_by_day();
  ASSERT_EQ(daily.size(), 35u);
  EXPECT_EQ(days_of({daily.front(), daily[11], daily[12], daily.back()}),
            (V{"2024-03-29=115.0", "2024-04-09=115.0", "2024-04-10=105.0", "2024-05-02=112.0"}));
  // Month ends: March 70 + 45; April's is empty, B's own month end having no
  // balance; May C's 7 with A's 60 and B's 45 carried.
  EXPECT_EQ(months_of(s->get_checking_account_balance_by_month()),
            (V{"2024-03=115.0", "2024-04=null", "2024-05=112.0"}));
}

// A checking account whose statements carry no balance (a bank's
// Date,Description,Amount export) beside one that reports its balances:
// its balance is the running total of its rows from 0 before its first
// day, the other's stays the one it reports, and the two are added.
TEST_F(BalanceRollups, AnAccountWithoutBalancesRunsItsRowsFromZeroBesideOneThatReportsThem) {
  auto row = [&](const char* hash, const char* day, double amount, const Value& balance, const char* bank) {
    checking(hash, Value(day), Value(amount), balance, 1, {}, bank);
  };
  row("u1", "2024-03-01", 1000.0, Value(), "Credit Union");  // 1 Mar: 1000 - 200 = 800
  row("u2", "2024-03-01", -200.0, Value(), "Credit Union");
  row("u3", "2024-03-04", -50.0, Value(), "Credit Union");   // 4 Mar: 750
  row("u4", "2024-04-02", 10.0, Value(), "Credit Union");    // 2 Apr: 760
  row("b1", "2024-03-03", 20.0, Value(500.0), "Bank");       // Bank from 3 Mar: 500, then 450
  row("b2", "2024-04-01", -50.0, Value(450.0), "Bank");
  balance_statement(Value("2024-03-10"), Value(1000.0));
  auto s = summarizer();
  const auto daily = s->get_checking_account_balance_by_day();
  ASSERT_EQ(daily.size(), 33u);  // 1 March to 2 April
  // 1 and 2 Mar the union's 800 alone; 3 Mar with the bank's 500; 4 Mar
  // 750 + 500; 1 Apr 750 + 450; 2 Apr 760 + 450.
  EXPECT_EQ(days_of({daily[0], daily[1], daily[2], daily[3], daily[31], daily[32]}),
            (V{"2024-03-01=800.0", "2024-03-02=800.0", "2024-03-03=1300.0", "2024-03-04=1250.0", "2024-04-01=1200.0",
               "2024-04-02=1210.0"}));
  EXPECT_EQ(months_of(s->get_checking_account_balance_by_month()), (V{"2024-03=1250.0", "2024-04=1210.0"}));

  // The openings: the bank's 500 on 3 March after that day's 20 (480
  // before it), the union's from its rows, the broker's 1000.
  auto text = [](const std::vector<AccountOpening>& openings) {
    V out;
    for (const auto& o : openings)
      out.push_back(o.account_type + " " + o.institution_name.value_or("-") + " " + o.day + " " +
                    format_float(o.balance_before()) + (o.from_rows ? " from rows" : ""));
    std::sort(out.begin(), out.end());
    return out;
  };
  const V all = {"checking_account Bank 2024-03-03 480.0", "checking_account Credit Union 2024-03-01 0.0 from rows",
                 "investment_account_balance_statement Broker 2024-03-10 1000.0"};
  EXPECT_EQ(text(s->get_account_openings()), all);
  struct Case {
    std::optional<std::string> after;
    V openings;  // those a split of that day cannot hold, and the account from rows
  } cases[] = {
      {std::nullopt, all},
      {"2024-03-02", all},
      {"2024-03-03", {all[1], all[2]}},
      {"2024-03-10", {all[1]}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.after.value_or("every account"));
    EXPECT_EQ(text(read_account_openings(c(), 1, k.after)), k.openings);
  }
  // With the brokerage's daily balances stored, the one account of its kind
  // is read from them: the same openings.
  s->get_investment_account_balance_by_day();
  for (const auto& k : cases) {
    SCOPED_TRACE("stored series: " + k.after.value_or("every account"));
    EXPECT_EQ(text(read_account_openings(c(), 1, k.after)), k.openings);
  }
  // A household of the union alone: its opening from its stored series.
  checking("v1", Value("2024-03-01"), Value(1000.0), Value(), 2, {}, "Credit Union");
  checking("v2", Value("2024-03-02"), Value(-5.0), Value(), 2, {}, "Credit Union");
  summarizer(2)->get_checking_account_balance_by_day();
  const auto alone = read_account_openings(c(), 2, std::string("2024-03-05"));
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0], (AccountOpening{"checking_account", "2024-03-01", 1000.0, 1000.0, "Credit Union", true}));
}

// The snapshot's order on many rows: newest date first, rows of one date in
// the order they were stored, rows without a date last.
TEST_F(BalanceRollups, SnapshotRowsAreNewestFirstInStoredOrderWithinADay) {
  std::vector<std::pair<std::optional<std::string>, double>> stored;  // date, amount in stored order
  for (int i = 0; i < 200; ++i) {
    std::optional<std::string> date;
    if (i % 17 != 5) date = fmt::format("2024-{:02}-{:02}", 1 + (i * 7) % 12, 1 + (i * 13) % 5);
    checking(fmt::format("h{:03}", i), date ? Value(*date) : Value(), Value(double(i)), Value(10.0));
    stored.emplace_back(date, double(i));
  }
  auto expected = stored;
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
    return a.first && *a.first > *b.first;
  });
  auto s = summarizer();
  const Snapshot& snap = s->checking_snapshot();
  ASSERT_EQ(snap.rows.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(snap.rows[i].amount, expected[i].second) << i;
    EXPECT_EQ(snap.rows[i].date, expected[i].first) << i;
  }
}

// The card's stored rows follow the card convention (charges negative): its
// balance is their running total, never negated, so a purchase always lowers
// it. Where the total rises above 0 (the first rows pay a bill from before
// them) the card owed its highest point before its first day.
TEST_F(BalanceRollups, CardBalanceIsTheRunningTotalNeverNegatedFromAnImpliedOpeningDebt) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, double>> rows;
    V expected;
    double opening_debt;  // 0: none
  };
  const std::vector<Case> cases = {
      // Totals 40, 100, 100, 0: it owed 100 before 1 June.
      {"credits first: from the debt they paid",
       {{"2024-06-01", 40.0}, {"2024-06-02", 60.0}, {"2024-06-04", -100.0}},
       {"2024-06-01=-60.0", "2024-06-02=0.0", "2024-06-03=0.0", "2024-06-04=-100.0"},
       100.0},
      {"charges first: the running total as it is",
       {{"2024-06-01", -40.0}, {"2024-06-02", -60.0}, {"2024-06-03", 30.0}},
       {"2024-06-01=-40.0", "2024-06-02=-100.0", "2024-06-03=-70.0"},
       0.0},
      // Totals 50, 30.
      {"half the rows credits", {{"2024-06-01", 50.0}, {"2024-06-02", -20.0}}, {"2024-06-01=0.0", "2024-06-02=-20.0"}, 50.0},
      // Totals -10, 30, 30: the highest point comes after the first day.
      {"a total that rises above 0 later",
       {{"2024-06-01", -10.0}, {"2024-06-02", 40.0}, {"2024-06-03", 0.0}},
       {"2024-06-01=-40.0", "2024-06-02=0.0", "2024-06-03=0.0"},
       30.0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    int profile = static_cast<int>(i) + 1;
    const std::string prefix = fmt_key(profile);
    int n = 0;
    for (const auto& [day, amount] : cases[i].rows) card(prefix + std::to_string(n++), Value(day), Value(amount), profile);
    card(prefix + "nodate", Value(), Value(500.0), profile);
    auto s = summarizer(profile);
    EXPECT_EQ(days_of(s->get_credit_card_balance_by_day()), cases[i].expected);
    const auto& openings = s->credit_card_openings();
    if (cases[i].opening_debt == 0.0) {
      EXPECT_TRUE(openings.empty());
    } else {
      ASSERT_EQ(openings.size(), 1u);
      EXPECT_EQ(openings[0].day, "2024-06-01");
      EXPECT_EQ(openings[0].debt, cases[i].opening_debt);
    }
  }
  EXPECT_EQ(rows("SELECT day, balance FROM credit_card_balance_by_day WHERE profile_id = 1 ORDER BY day"),
            (V{"2024-06-01|-60.0", "2024-06-02|0.0", "2024-06-03|0.0", "2024-06-04|-100.0"}));
}

TEST_F(BalanceRollups, CardAndInvestmentSums) {
  card("a", Value("2024-02-10"), Value(-10.0));
  card("b", Value("2024-02-10"), Value(-5.5));
  card("c", Value("2024-01-31"), Value(-1.0));
  card("d", Value(), Value(-100.0));  // no date: in no sum
  card("e", Value("2024-03-01"), Value(-2.0), 2);
  investment("i1", Value("2024-04-02"), Value(100.0), Value("Buy"));
  investment("i2", Value("2024-03-15"), Value(-40.0));
  auto s = summarizer();
  EXPECT_EQ(months_of(s->get_credit_card_summary_by_month()), (V{"2024-01=-1.0", "2024-02=-15.5"}));
  EXPECT_EQ(days_of(s->get_credit_card_summary_by_day()), (V{"2024-01-31=-1.0", "2024-02-10=-15.5"}));
  EXPECT_EQ(months_of(s->get_investment_account_summary_by_month()), (V{"2024-03=-40.0", "2024-04=100.0"}));
  EXPECT_EQ(rows("SELECT profile_id, day, amount FROM credit_card_summary_by_day ORDER BY day"),
            (V{"1|2024-01-31|-1.0", "1|2024-02-10|-15.5"}));
}

TEST_F(BalanceRollups, BankLinkMonthSummaries) {
  c().exec(
      "INSERT INTO plaid_checking_account_transactions (profile_id, date, amount, description, balance, credit_debit, "
      "hash_id) VALUES (1, '2024-02-20', 1, 'a', 500, 'credit', 'p1'), (1, '2024-02-27', 1, 'b', NULL, 'credit', 'p2'),"
      "(1, '2024-01-05', 1, 'c', 300, 'credit', 'p3');"
      "INSERT INTO plaid_credit_card_transactions (profile_id, date, amount, description, hash_id) VALUES "
      "(1, '2024-02-01', -3, 'a', 'q1'), (1, '2023-12-01', -4, 'b', 'q2'), (1, 'never', -9, 'c', 'q3');"
      "INSERT INTO plaid_investment_account_transactions (profile_id, date, amount, description, hash_id) VALUES "
      "(1, '2024-02-01', 7, 'a', 'r1');");
  auto s = summarizer();
  // A bank-link row without a balance is passed over for the month end.
  EXPECT_EQ(months_of(s->get_plaid_checking_account_balance_by_month()), (V{"2024-01=300.0", "2024-02=500.0"}));
  EXPECT_EQ(months_of(s->get_plaid_credit_card_summary_by_month()), (V{"2023-12=-4.0", "2024-02=-3.0"}));
  EXPECT_EQ(months_of(s->get_plaid_investment_account_summary_by_month()), (V{"2024-02=7.0"}));
  EXPECT_EQ(months_of(summarizer(2)->get_plaid_credit_card_summary_by_month()), V{});
}

TEST_F(BalanceRollups, TotalBalancesAlignTheThreeSeries) {
  corvane::testing::ClockGuard clock(std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{2024} /
                                                                                    6 / 30}} +
                                     std::chrono::hours{12});
  checking("c1", Value("2024-05-01"), Value(1.0), Value(1000.0));
  checking("c2", Value("2024-05-05"), Value(1.0), Value(1200.0));
  balance_statement(Value("2024-05-03"), Value(500.0));
  balance_statement(Value("2024-05-04"), Value(550.0));
  card("k1", Value("2024-05-02"), Value(-30.0));
  auto s = summarizer();
  auto total = s->get_total_balance_by_day();
  V got;
  for (const auto& r : total)
    got.push_back(r.day + " " + format_float(r.checking_balance) + " " + format_float(r.investment_balance) + " " +
                  format_float(r.credit_card_balance) + " " + format_float(r.total_balance) + " " + r.refreshed_at);
  EXPECT_EQ(got, (V{"2024-05-01 1000.0 0.0 0.0 1000.0 2024-06-30T12:00:00",
                    "2024-05-02 1000.0 0.0 -30.0 970.0 2024-06-30T12:00:00",
                    "2024-05-03 1000.0 500.0 -30.0 1470.0 2024-06-30T12:00:00",
                    "2024-05-04 1000.0 550.0 -30.0 1520.0 2024-06-30T12:00:00",
                    "2024-05-05 1200.0 550.0 -30.0 1720.0 2024-06-30T12:00:00"}));
  // Computing the total also stored the three inputs.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM investment_account_balance_by_day"), V{"2"});
  EXPECT_EQ(rows("SELECT day, total_balance, refreshed_at FROM daily_total_balances WHERE day = '2024-05-05'"),
            (V{"2024-05-05|1720.0|2024-06-30T12:00:00"}));
  EXPECT_EQ(columns_of(c(), "daily_total_balances"),
            (V{"profile_id INTEGER PK1", "day TEXT PK2", "checking_balance REAL", "investment_balance REAL",
               "credit_card_balance REAL", "total_balance REAL", "refreshed_at TEXT"}));

  // Series handed in are used as they are.
  auto given = s->get_total_balance_by_day(DaySeries{{"2024-01-01", 5.0}}, DaySeries{}, DaySeries{});
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].total_balance, 5.0);
}

TEST_F(BalanceRollups, EmptySeriesEmptyTheStoredPartitions) {
  checking("c1", Value("2024-05-01"), Value(1.0), Value(10.0));
  balance_statement(Value("2024-05-01"), Value(10.0));
  card("k1", Value("2024-05-01"), Value(-1.0));
  checking("o1", Value("2024-05-01"), Value(1.0), Value(10.0), 2);
  summarizer()->get_total_balance_by_day();
  summarizer(2)->get_total_balance_by_day();
  c().exec("DELETE FROM statement_checking_account_transactions WHERE profile_id = 1;"
           "DELETE FROM statement_credit_card_transactions; DELETE FROM investment_account_balance_statement;");
  auto total = summarizer()->get_total_balance_by_day();
  EXPECT_TRUE(total.empty());
  EXPECT_EQ(rows("SELECT profile_id, COUNT(*) FROM daily_total_balances GROUP BY profile_id"), (V{"2|1"}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM investment_account_balance_by_day WHERE profile_id = 1"), V{"0"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM checking_account_balance_by_day WHERE profile_id = 1"), V{"0"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM checking_account_balance_by_day WHERE profile_id = 2"), V{"1"});
}

TEST(ForwardFill, KeepsTheLastEventOfADayAndDropsUnusableEvents) {
  using std::chrono::year;
  auto d = [](int day) { return std::optional<Day>(std::chrono::sys_days{year{2024} / 5 / day}); };
  auto s = DataSummarizer::_build_forward_filled_daily_series(
      {{d(4), 40.0}, {d(4), 41.0}, {std::nullopt, 99.0}, {d(2), std::nullopt}, {d(1), 10.0}});
  EXPECT_EQ(days_of(s), (V{"2024-05-01=10.0", "2024-05-02=10.0", "2024-05-03=10.0", "2024-05-04=41.0"}));
  EXPECT_TRUE(DataSummarizer::_build_forward_filled_daily_series({}).empty());
}

}  // namespace
}  // namespace corvane::ledger
