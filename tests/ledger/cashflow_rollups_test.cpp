/*
 * Checks the cash-flow side of the ledger summariser against small sets of planted rows: the net,
 * income and expense series by day, the transaction grid and the category list. Rows enter through
 * statement helpers, marks go in as plain SQL, and a rebuild turns them into consolidated and
 * derived rows, which the summariser then reads through a view. If that view cannot be read, the
 * series come from a fallback and a warning is printed. Order matters: derived rows follow the
 * marks only after a rebuild, and a summariser kept across calls must notice writes made in
 * between.
 */
#include <fmt/format.h>
#include "ledger/accounting_engine.h"

#include "common/floattext.h"
#include "derived_fixture.h"
#include "ledger_test_support.h"

namespace corvane::ledger {
namespace {

using testing::days_of;
using testing::shipped_config;
using testing::V;

class Cashflow : public testing::DerivedFixture {
 protected:
  // Fields stand in the order in which series() fills them by position, so reordering them would
  // swap the series without a compile error.
  struct Series {
    V net, income, expenses;
  };
  // Asks one summariser for all three series. A braced list is evaluated left to right, so net is
  // always read first, then income, then expenses.
  Series series(int profile = 1) {
    auto s = summarizer(profile);
    return {days_of(s->get_total_income_by_day()), days_of(s->get_income_by_day()), days_of(s->get_expenses_by_day())};
  }
  // Derived rows are made from a profile's parents and marks. Constructing the manager first
  // brings the consolidated rows up to date, and it is closed before the splitter writes the
  // parts. Call this after the marks are inserted, and once for each profile concerned.
  void shadow_rebuild(int profile = 1) {
    DatabaseManager(db(), shipped_config(), profile).close();
    TransactionSplitter(db(), profile).refresh_shadow_transactions();
  }
};

// A card row is an expense whatever its sign: a credit on it (a refund, a
// payment left unpaired) lowers spending by its amount and raises the net.
TEST_F(Cashflow, ClassesSignsAndExclusionsWithACardCreditLoweringSpending) {
  checking("salary", Value("2024-03-01"), Value(2000.0));
  checking("rent", Value("2024-03-01"), Value(-900.0));
  card("refund", Value("2024-03-02"), Value(30.0));
  card("meal", Value("2024-03-02"), Value(-12.5));
  // A buy only moves money into a holding, so it is left out of all three series; the dividend of
  // the same day still counts, leaving 7.0 for 2024-03-03.
  investment("buy", Value("2024-03-03"), Value(-400.0), Value("buy"));
  investment("div", Value("2024-03-03"), Value(7.0), Value("Dividend"));
  checking("moved", Value("2024-03-04"), Value(-250.0));
  card("paid", Value("2024-03-05"), Value(250.0));
  // Both sides of the payment are marked, so 2024-03-04 and 2024-03-05 vanish from the series
  // instead of showing as days with 0.0.
  c().exec("INSERT INTO transfer_transactions (profile_id, hash_id, transfer_flag) VALUES (1, 'moved', 1), (1, 'paid', 1)");
  auto s = series();
  // The net is the signed sum of the day: 2000 - 900 = 1100 on the first, 30 - 12.5 = 17.5 on the
  // second.
  EXPECT_EQ(s.net, (V{"2024-03-01=1100.0", "2024-03-02=17.5", "2024-03-03=7.0"}));
  EXPECT_EQ(s.income, (V{"2024-03-01=2000.0", "2024-03-03=7.0"}));
  EXPECT_EQ(s.expenses, (V{"2024-03-01=900.0", "2024-03-02=-17.5"}));
  // Asking for the expenses also stores them per profile and day, so the table must agree with the
  // returned series, negative day included.
  EXPECT_EQ(rows("SELECT profile_id, day, expenses FROM expenses_by_day ORDER BY day"),
            (V{"1|2024-03-01|900.0", "1|2024-03-02|-17.5"}));
  EXPECT_EQ(testing::columns_of(c(), "total_income_by_day"), (V{"profile_id INTEGER PK1", "day TEXT PK2", "amount REAL"}));

  // An unmark brings the pair back at the next call: the card payment left
  // unpaired is a credit on the card, which lowers spending.
  c().exec("UPDATE transfer_transactions SET transfer_flag = 0, manual_transfer_removal = 1");
  s = series();
  // The two sides land on different days but cancel out over the period: 250 spent from checking
  // on the fourth, -250 on the card on the fifth.
  EXPECT_EQ(s.expenses, (V{"2024-03-01=900.0", "2024-03-02=-17.5", "2024-03-04=250.0", "2024-03-05=-250.0"}));
}

TEST_F(Cashflow, MarkedParentsCountThroughTheirParts) {
  card("amort", Value("2024-01-31"), Value(-600.0));
  card("split", Value("2024-01-10"), Value(-100.0));
  card("bad", Value("2024-01-11"), Value(-70.0));  // an invalid month count still removes the parent
  card("split", Value("2024-01-10"), Value(-100.0), 2);
  // The 600 becomes six parts of 100, and the split gives 40 and the remaining 60 on the parent's
  // own day. A count of 0 yields no parts, so the 70 of 'bad' appears nowhere.
  c().exec("INSERT INTO amortize_transactions (profile_id, hash_id, amortize_flag) VALUES (1, 'amort', 6), (1, 'bad', 0);"
           "INSERT INTO split_transactions (profile_id, hash_id, split_transaction) VALUES (1, 'split', 40);");
  balance_statement(Value("2024-01-01"), Value(1000.0));
  balance_statement(Value("2024-01-02"), Value(1500.0));
  // Compares successive balance statements: the first has nothing before it and gives 0.0, the
  // second gives 1500 - 1000 = 500.
  UnrealizedGainsDetector(db(), 1, shipped_config()).refresh_unrealized_gains();
  shadow_rebuild(1);
  shadow_rebuild(2);
  auto s = series();
  // Parts of a month-end parent stay on month ends, so 31 January is followed by 29 February in
  // this leap year and then by 31 March, not 29 March.
  EXPECT_EQ(s.expenses, (V{"2024-01-10=100.0", "2024-01-31=100.0", "2024-02-29=100.0", "2024-03-31=100.0",
                           "2024-04-30=100.0", "2024-05-31=100.0", "2024-06-30=100.0"}));
  // Gain rows carry a class of their own, neither income nor expense, so even a positive one
  // leaves this series empty.
  EXPECT_EQ(s.income, V{});
  // The gain of +500 counts in the net series only.
  EXPECT_EQ(s.net, (V{"2024-01-01=0.0", "2024-01-02=500.0", "2024-01-10=-100.0", "2024-01-31=-100.0",
                      "2024-02-29=-100.0", "2024-03-31=-100.0", "2024-04-30=-100.0", "2024-05-31=-100.0",
                      "2024-06-30=-100.0"}));
  // A split mark of profile 1 leaves profile 2's same transaction counted.
  EXPECT_EQ(series(2).expenses, (V{"2024-01-10=100.0"}));
}

// The three series share one read of the rows while nothing is written in
// between; a write by anyone makes the next series read again.
TEST_F(Cashflow, LaterSeriesSeeWritesMadeInBetween) {
  card("k1", Value("2024-03-01"), Value(-10.0));
  // The same summariser must serve all the reads below; a new one would hold no earlier rows and
  // the test would prove nothing.
  auto s = summarizer();
  EXPECT_EQ(days_of(s->get_total_income_by_day()), (V{"2024-03-01=-10.0"}));
  // Set directly on the consolidated row, with no transfer mark behind it. A rebuild would put the
  // flag back to 0, so none may run between these steps.
  c().exec("UPDATE all_actual_transactions SET is_transfer = 1 WHERE hash_id = 'k1'");
  EXPECT_EQ(days_of(s->get_expenses_by_day()), V{});
  c().exec("UPDATE all_actual_transactions SET is_transfer = 0 WHERE hash_id = 'k1'");
  EXPECT_EQ(days_of(s->get_expenses_by_day()), (V{"2024-03-01=10.0"}));
  // Through the summariser's own writer as well.
  s->_get_insert_manager().conn().exec("UPDATE all_actual_transactions SET amount = -12.0 WHERE hash_id = 'k1'");
  EXPECT_EQ(days_of(s->get_expenses_by_day()), (V{"2024-03-01=12.0"}));
  EXPECT_EQ(days_of(s->get_total_income_by_day(false)), (V{"2024-03-01=-12.0"}));
}

// A schema change on the summariser's own connection changes no row and is
// no other connection's commit; the next series must read again all the same.
TEST_F(Cashflow, ASchemaChangeOnTheSummarisersConnectionEndsTheSharedRead) {
  card("k", Value("2024-03-02"), Value(-40.0));
  auto s = summarizer();
  EXPECT_EQ(days_of(s->get_total_income_by_day()), (V{"2024-03-02=-40.0"}));
  s->conn().exec("DROP TABLE shadow_transactions");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(days_of(s->get_expenses_by_day()), (V{"2024-03-02=40.0"}));
  std::string out = ::testing::internal::GetCapturedStdout();
  // The amount alone cannot show a new read, since rows kept from the first call would also give
  // 40.0. Only the warning proves that the view was tried again after the drop.
  EXPECT_NE(out.find("expenses_by_day: reading the transaction view failed"), std::string::npos) << out;
}

TEST_F(Cashflow, DaysAreNormalisedAndMissingDaysGroupFirst) {
  card("k", Value("2024-03-15"), Value(-1.0));
  auto s = summarizer();
  // These rows have no parent to take a class from, so their negative amounts make them expenses.
  // The slash date joins the planted row's day (1 + 2 = 3.0), the time is cut from the third, and
  // the missing date becomes an empty key that sorts first.
  c().exec("INSERT INTO shadow_transactions (profile_id, child_hash_id, hash_id, date, shadow_value) VALUES "
           "(1, 'x1', 'none', '03/15/2024', -2.0), (1, 'x2', 'none', NULL, -3.0), (1, 'x3', 'none', '2024-03-16 08:00', -4.0)");
  EXPECT_EQ(days_of(s->get_expenses_by_day()), (V{"=3.0", "2024-03-15=3.0", "2024-03-16=4.0"}));
}

TEST_F(Cashflow, TheFallbackIsUsedWithAWarningWhenTheViewCannotBeRead) {
  checking("a", Value("2024-03-01"), Value(100.0));
  checking("b", Value("2024-03-01"), Value(-40.0));
  card("t", Value("2024-03-02"), Value(-40.0));
  c().exec("INSERT INTO transfer_transactions (profile_id, hash_id, transfer_flag) VALUES (1, 't', 1)");
  auto s = summarizer();
  s->get_credit_card_summary_by_day();  // the summariser's writer exists from here on
  // The view reads this table, so dropping it makes every read of the view fail while the
  // consolidated rows stay intact for the fallback.
  c().exec("DROP TABLE shadow_transactions");
  ::testing::internal::CaptureStdout();
  auto net = s->get_total_income_by_day();
  auto income = s->get_income_by_day();
  auto expenses = s->get_expenses_by_day();
  std::string out = ::testing::internal::GetCapturedStdout();
  // The fallback leaves out transfers as well: the marked card row would otherwise add 2024-03-02
  // to the net and to the expenses.
  EXPECT_EQ(days_of(net), (V{"2024-03-01=60.0"}));
  EXPECT_EQ(days_of(income), (V{"2024-03-01=100.0"}));
  EXPECT_EQ(days_of(expenses), (V{"2024-03-01=40.0"}));
  EXPECT_NE(out.find("total_income_by_day"), std::string::npos) << out;
  EXPECT_NE(out.find("fallback"), std::string::npos) << out;
  // The database's own error text has to reach the warning, so that the cause of the fallback can
  // be told from the output.
  EXPECT_NE(out.find("no such table"), std::string::npos) << out;
  EXPECT_EQ(rows("SELECT day, expenses FROM expenses_by_day"), (V{"2024-03-01|40.0"}));
}

// The cash-flow rows are read from the two arms of the transaction view
// directly; they must be exactly the rows the view itself gives.
TEST_F(Cashflow, DirectRowsAreTheRowsOfTheView) {
  checking("c_in", Value("2024-01-01"), Value(10.0));
  checking("c_out", Value("2024-01-02"), Value(-10.0));
  checking("c_zero", Value("2024-01-03"), Value(0.0));
  checking("c_none", Value("2024-01-03"), Value());
  card("k_split", Value("2024-01-04"), Value(-90.0));
  card("k_amort", Value("2024-01-31"), Value(-60.0));
  card("k_refund", Value("2024-01-05"), Value(15.0));
  card("k_xfer", Value("2024-01-06"), Value(-40.0));
  investment("i_buy", Value("2024-01-07"), Value(-300.0), Value("buy"));
  investment("i_sold_marked_off", Value("2024-01-07"), Value(300.0), Value("Sell"));
  investment("i_div", Value("2024-01-08"), Value(3.0), Value("Dividend"));
  // Marks that must not remove a parent are mixed in: profile 2's split mark on 'c_in' and an
  // amortize mark holding NULL on 'c_zero'. The sale marker of 0 overrides what the action "Sell"
  // would give, so that row counts.
  c().exec("INSERT INTO split_transactions (profile_id, hash_id, split_transaction) VALUES (1, 'k_split', 30), (2, 'c_in', 1);"
           "INSERT INTO amortize_transactions (profile_id, hash_id, amortize_flag) VALUES (1, 'k_amort', 3), (1, 'c_zero', NULL);"
           "INSERT INTO transfer_transactions (profile_id, hash_id, transfer_flag) VALUES (1, 'k_xfer', 1);"
           "INSERT INTO stock_sale_transactions (profile_id, hash_id, stock_sale_marker) VALUES (1, 'i_sold_marked_off', 0);");
  balance_statement(Value("2024-01-01"), Value(100.0));
  balance_statement(Value("2024-01-02"), Value(90.0));
  UnrealizedGainsDetector(db(), 1, shipped_config()).refresh_unrealized_gains();
  shadow_rebuild();
  // Marks on derived rows, and an orphan derived row.
  c().exec("INSERT INTO shadow_transactions (profile_id, child_hash_id, hash_id, date, shadow_value) VALUES "
           "(1, 'orphan', 'gone', '2024-01-09', 0.0), (1, 'orphan2', 'gone', '2024-01-09', -1.0);"
           "INSERT INTO shadow_transfer_transactions (profile_id, child_hash_id, transfer_flag) VALUES (1, 'orphan2', 1);"
           "INSERT INTO shadow_stock_sale_transactions (profile_id, child_hash_id, stock_sale_marker) "
           "SELECT 1, child_hash_id, 1 FROM shadow_transactions WHERE hash_id = 'k_amort' LIMIT 1;");
  // The reference filter, written against the view. It drops sale-marked rows and parents that
  // their parts replace, looking at the mark tables as well as the row's own columns. The
  // is_shadow test is essential: parts carry their parent's hash, so without it they would be
  // dropped along with the parent.
  const std::string view_rows =
      "SELECT v.date, v.amount, v.income_or_expense FROM all_transactions v WHERE v.profile_id = ?1 "
      "AND COALESCE(v.stock_sale_marker, 0) = 0 AND NOT (COALESCE(v.is_shadow, 0) = 0 AND (v.amortize_flag IS NOT NULL "
      "OR v.split_transaction IS NOT NULL OR EXISTS (SELECT 1 FROM split_transactions s WHERE s.profile_id = ?1 "
      "AND s.hash_id = v.hash_id AND s.split_transaction IS NOT NULL) OR EXISTS (SELECT 1 FROM amortize_transactions m "
      "WHERE m.profile_id = ?1 AND m.hash_id = v.hash_id AND m.amortize_flag IS NOT NULL)))";
  // Neither query promises an order, so the rows are sorted before comparing; duplicates are kept,
  // so a row given twice still shows. The class is bound only when asked for, because otherwise
  // the SQL has no second parameter.
  auto sorted = [&](const std::string& sql, const std::optional<std::string>& cls) {
    auto st = c().prepare(sql);
    st.bind(1, Value(1));
    if (cls) st.bind(2, Value(*cls));
    V out;
    while (st.step())
      out.push_back(st.col_value(0).text().value_or("NULL") + "|" + st.col_value(1).text().value_or("NULL") + "|" +
                    st.col_value(2).text().value_or("NULL"));
    std::sort(out.begin(), out.end());
    return out;
  };
  for (bool exclude : {true, false}) {
    for (std::optional<std::string> cls : {std::optional<std::string>(), std::optional<std::string>("income"),
                                           std::optional<std::string>("expense")}) {
      SCOPED_TRACE(cls.value_or("every class") + (exclude ? ", transfers excluded" : ""));
      std::string reference = view_rows;
      if (cls) reference += " AND v.income_or_expense = ?2";
      if (exclude) reference += " AND COALESCE(v.is_transfer, 0) = 0";
      auto expected = sorted(reference, cls);
      // Guards against two empty results passing as equal in one of the six combinations.
      EXPECT_GE(expected.size(), 3u);
      EXPECT_EQ(sorted(cashflow_rows_sql(cls.has_value(), exclude), cls), expected);
    }
  }
}

TEST_F(Cashflow, GridRowsNewestFirstWithEveryField) {
  checking("old", Value("2024-01-01"), Value(-5.0));
  checking("new", Value("2024-02-01"), Value(7.0), Value(), 1, "  paycheck deposit ");
  card("split", Value("2024-01-15"), Value(-100.0));
  investment("inv", Value("2024-01-20"), Value(-50.0), Value("Buy"));
  c().exec("INSERT INTO split_transactions (profile_id, hash_id, split_transaction) VALUES (1, 'split', 40);"
           "INSERT INTO transfer_transactions (profile_id, hash_id, transfer_flag) VALUES (1, 'old', 1);");
  shadow_rebuild();
  auto s = summarizer();
  // A limit of 0 means no limit. Unlike the series, the grid shows a split parent beside its two
  // parts, so four planted rows give six.
  auto all = s->get_all_transactions(0);
  ASSERT_EQ(all.size(), 6u);
  V order;
  // Only the part of the row id before the colon is compared, as the hashes of derived rows are
  // generated.
  for (const auto& r : all) order.push_back(r.date.value_or("-") + " " + r.row_id.substr(0, r.row_id.find(':')));
  EXPECT_EQ(order, (V{"2024-02-01 checking_account", "2024-01-20 investment_account", "2024-01-15 credit_card",
                      "2024-01-15 shadow", "2024-01-15 shadow", "2024-01-01 checking_account"}));
  const TransactionRow& paid = all[0];
  EXPECT_EQ(paid.row_id, "checking_account:new");
  // The vendor is the first four characters of the description, without its leading blanks and in
  // capitals; the description itself keeps its blanks.
  EXPECT_EQ(paid.vendor, "PAYC");
  EXPECT_EQ(paid.description, "  paycheck deposit ");
  EXPECT_EQ(paid.institution_name, std::optional<std::string>("Bank"));
  EXPECT_EQ(paid.income_or_expense, std::optional<std::string>("income"));
  EXPECT_EQ(paid.cashflow_amount, 7.0);
  EXPECT_EQ(paid.cashflow_category, "Other");
  EXPECT_EQ(paid.is_shadow, 0);
  EXPECT_EQ(all[1].action, std::optional<std::string>("Buy"));
  EXPECT_EQ(all[1].stock_sale_marker, 1);
  EXPECT_EQ(all[2].split_transaction, std::optional<std::int64_t>(40));
  const TransactionRow& part = all[3];
  // Both parts share the parent's hash 'split', so the row id is built from the child hash to stay
  // unique.
  EXPECT_EQ(part.row_id, "shadow:" + part.child_hash_id.value_or("?"));
  EXPECT_EQ(part.account_type, "shadow");
  EXPECT_EQ(part.vendor, "SPLI");
  EXPECT_EQ(part.hash_id, std::optional<std::string>("split"));
  EXPECT_EQ(part.institution_name, std::nullopt);
  EXPECT_EQ(part.is_shadow, 1);
  EXPECT_EQ(all[5].is_transfer, 1);
  EXPECT_EQ(all[5].transfer_flag, 1);

  auto two = s->get_all_transactions(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].row_id, all[0].row_id);
  EXPECT_EQ(two[1].row_id, all[1].row_id);
  EXPECT_EQ(s->get_all_transactions().size(), 6u);  // default limit 2000
  EXPECT_EQ(transaction_vendor(""), "");
  // Four characters are counted, not four bytes, so no accented letter is cut in half. Only the
  // plain t is capitalised, and the blank in fourth place is kept.
  EXPECT_EQ(transaction_vendor("\xC3\xA9t\xC3\xA9 caf\xC3\xA9"), "\xC3\xA9T\xC3\xA9 ");
}

TEST_F(Cashflow, AGridLimitKeepsTheRowsOfTheWholeOrder) {
  // A cut at a day is taken only where every date begins with one; the kept
  // rows are those of the whole order in every case.
  struct Case {
    std::string name;
    Value odd_date;  // one more row's date
  } cases[] = {{"days only", Value("2024-01-02")},
               {"a day with a time", Value("2024-01-02 10:30")},
               {"another form", Value("01/02/2024")},
               {"no date", Value()},
               {"not a date", Value("soon")}};
  // Goes into the hashes so that no case reuses those of an earlier one. The deletes clear the
  // sources and the rebuild replaces what was made from them; the count of 16 below would reveal
  // leftovers.
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c().exec("DELETE FROM statement_checking_account_transactions; DELETE FROM statement_credit_card_transactions;"
             "DELETE FROM split_transactions");
    // Several rows a day make limits fall inside a day. With "days only", 2024-01-04 has three
    // rows and 2024-01-03 has six, so limits 4 to 8 cut through the latter, where a wrong order
    // among equal dates would show.
    for (int d = 1; d <= 4; ++d)
      for (int i = 0; i < 3; ++i)
        checking(fmt::format("c{}-{}-{}", n, d, i), Value(fmt::format("2024-01-0{}", d)), Value(-1.0 * (i + 1)));
    checking(fmt::format("odd{}", n), k.odd_date, Value(-9.0));
    card(fmt::format("split{}", n), Value("2024-01-03"), Value(-100.0));
    c().execute("INSERT INTO split_transactions (profile_id, hash_id, split_transaction) VALUES (1, ?, 40)",
                fmt::format("split{}", n));
    ++n;
    shadow_rebuild();
    auto s = summarizer();
    const auto all = s->get_all_transactions(0);
    ASSERT_EQ(all.size(), 16u);  // 12 + 1 + the split card row and its two parts
    // Runs one past the 16 rows, where the limit must return them all and no more.
    for (std::int64_t limit = 1; limit <= 17; ++limit) {
      SCOPED_TRACE(limit);
      const auto some = s->get_all_transactions(limit);
      ASSERT_EQ(some.size(), std::min<std::size_t>(static_cast<std::size_t>(limit), all.size()));
      for (std::size_t i = 0; i < some.size(); ++i) EXPECT_EQ(some[i].row_id, all[i].row_id);
    }
  }
}

TEST_F(Cashflow, GridRecreatesAMissingView) {
  checking("a", Value("2024-01-01"), Value(-5.0));
  auto s = summarizer();
  // Dropped after the summariser was made, so the view has to be created again by the grid read
  // itself.
  c().exec("DROP VIEW all_transactions");
  EXPECT_EQ(s->get_all_transactions(0).size(), 1u);
}

TEST_F(Cashflow, CategoriesOfEachProfileOnce) {
  // The result is not needed; it brings profile 2 into play before profile 1 is listed, so
  // defaults leaking across profiles would show up as duplicates.
  summarizer(2);
  c().exec("INSERT INTO user_cashflow_categories (profile_id, metric, name, sort_order) VALUES (1, 'Expenses', 'Dining', 2)");
  V got;
  for (const auto& k : summarizer(1)->get_cashflow_categories())
    got.push_back(k.metric + "/" + k.name + "/" + std::to_string(k.sort_order));
  // Sorted by metric, then by sort order, which puts the added Dining after the default Other. The
  // first name itself contains a slash: "Rent/Mortgage".
  EXPECT_EQ(got, (V{"Expenses/Rent/Mortgage/0", "Expenses/Other/1", "Expenses/Dining/2", "Income/Salary/0",
                    "Income/Other/1", "Investments Net Income/Stocks/0", "Investments Net Income/Bonds/1",
                    "Investments Net Income/Other/2"}));
  // Seven defaults and no Dining, since that was added for profile 1 alone.
  EXPECT_EQ(summarizer(2)->get_cashflow_categories().size(), 7u);
}

}  // namespace
}  // namespace corvane::ledger
