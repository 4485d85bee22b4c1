/*
 * Checks what DatabaseQueryManager returns for one profile: filtering, row order, column sets and
 * the daily investment balance. Each test stores its rows through the fixture's connection first
 * and then constructs a manager over the same file. Results are flattened by render into one
 * string per row, so a single comparison covers both content and order.
 */
#include "ledger/database_query_manager.h"

#include "derived_fixture.h"
#include "ledger_test_support.h"

namespace corvane::ledger {
namespace {

using testing::rows_of;
using testing::shipped_config;
using testing::V;

// Joins the chosen cells of a row with '|' and keeps the table's row order. A null cell becomes
// the word NULL, so a day without a balance reads "2024-02-28|NULL" instead of dereferencing a
// missing text.
V render(const Table& t, std::vector<std::string> columns) {
  V out;
  for (std::size_t i = 0; i < t.row_count(); ++i) {
    std::string line;
    for (std::size_t k = 0; k < columns.size(); ++k) {
      if (k) line += '|';
      const Value& v = t.at(i, columns[k]);
      line += v.is_null() ? std::string("NULL") : *v.text();
    }
    out.push_back(line);
  }
  return out;
}

class QueryManager : public testing::DerivedFixture {
 protected:
  // The default profile matches the default of the fixture's row helpers, so a test names a
  // profile only when it wants a foreign row.
  DatabaseQueryManager manager(int profile = 1) { return DatabaseQueryManager(db(), shipped_config(), profile); }
};

TEST_F(QueryManager, AProfileWithoutRowsGetsEmptyTablesWithTheColumns) {
  // The one stored row belongs to profile 2, so the empty result comes from the profile filter and
  // not from an empty table.
  checking("other", Value("2024-01-01"), Value(1.0), Value(), 2);
  auto q = manager();
  Table t = q.get_checking_account_transactions();
  EXPECT_TRUE(t.empty());
  std::vector<std::string> names;
  for (const auto& col : t.columns()) names.push_back(col.name);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "profile_id", "institution_name", "date", "amount", "description",
                                             "balance", "credit_debit", "category", "created_at", "hash_id"}));
  for (const Table& u : {q.get_credit_card_transactions(), q.get_investment_account_transactions(),
                         q.get_investment_account_balance_statement(), q.get_plaid_checking_account_transactions(),
                         q.get_plaid_credit_card_transactions(), q.get_plaid_investment_account_transactions(),
                         q.get_all_transactions()}) {
    EXPECT_TRUE(u.empty());
    EXPECT_TRUE(u.has_column("profile_id"));
  }
  EXPECT_TRUE(q.get_investment_account_balances().empty());
}

TEST_F(QueryManager, TableReadsFilterByInstitutionAndClosedDayRange) {
  checking("a", Value("2024-01-01"), Value(1.0));
  checking("b", Value("2024-01-05"), Value(2.0));
  checking("c", Value("2024-01-10"), Value(3.0));
  checking("d", Value(), Value(4.0));
  checking("e", Value("2024-01-05"), Value(5.0), Value(), 2);
  // Written as raw SQL because this row comes last in stored order and shares its date with "b".
  // Its institution contains "Bank" without being equal to it.
  c().execute("INSERT INTO statement_checking_account_transactions (profile_id, institution_name, date, amount, "
              "description, hash_id) VALUES (1, 'Other Bank', '2024-01-05', 6.0, 'elsewhere', 'f')");
  auto q = manager();
  // Newest first, one date in stored order, no date last; profile 2 never.
  EXPECT_EQ(render(q.get_checking_account_transactions(), {"hash_id"}), (V{"c", "b", "f", "a", "d"}));
  // Both bounds are inclusive: "b" and "f" lie on the first day and "c" on the last. The undated
  // "d" drops out once a bound is set.
  EXPECT_EQ(render(q.get_checking_account_transactions("", "2024-01-05", "2024-01-10"), {"hash_id"}),
            (V{"c", "b", "f"}));
  // The institution must match as a whole, so "Other Bank" and its row "f" are left out.
  EXPECT_EQ(render(q.get_checking_account_transactions("Bank", "2024-01-05"), {"hash_id"}), (V{"c", "b"}));
  EXPECT_EQ(render(q.get_checking_account_transactions("", "", "2024-01-01"), {"hash_id"}), (V{"a"}));
  // A value that looks like SQL is only a value.
  EXPECT_TRUE(q.get_checking_account_transactions("x' OR '1'='1").empty());
}

TEST_F(QueryManager, InvestmentBalanceIsOneRowPerDay) {
  balance_statement(Value("2024-03-01"), Value(100.0));
  balance_statement(Value("2024-03-01"), Value(110.0));  // exported again with a corrected figure
  balance_statement(Value("2024-02-28"), Value(), 1, "Second Broker");
  // Within one day the later time wins over the later insert: 16:00 with 90.0 is kept although
  // 09:00 with 80.0 is stored after it.
  balance_statement(Value("2024-02-27 16:00:00"), Value(90.0));
  balance_statement(Value("2024-02-27 09:00:00"), Value(80.0));  // earlier in the day, stored later
  // A missing date, a day that does not exist and a text that is no date yield no row at all,
  // whereas the null amount above still yields its day.
  balance_statement(Value(), Value(1.0));
  balance_statement(Value("02/30/2024"), Value(2.0));
  balance_statement(Value("soon"), Value(3.0));
  balance_statement(Value("2024-03-01"), Value(999.0), 2);
  auto q = manager();
  EXPECT_EQ(render(q.get_investment_account_balances(), {"date", "balance"}),
            (V{"2024-02-27|90.0", "2024-02-28|NULL", "2024-03-01|110.0"}));
  EXPECT_EQ(render(manager(2).get_investment_account_balances(), {"date", "balance"}), (V{"2024-03-01|999.0"}));
}

TEST_F(QueryManager, TransactionViewReadKeepsToTheProfile) {
  checking("a", Value("2024-01-01"), Value(-1.0));
  card("b", Value("2024-01-02"), Value(-2.0));
  card("z", Value("2024-01-02"), Value(-2.5), 2);
  Table t = manager().get_all_transactions();
  EXPECT_EQ(t.column_count(), 19u);
  auto hashes = render(t, {"hash_id", "account_type"});
  // Sorted here because the test fixes only which rows appear, not their order.
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(hashes, (V{"a|checking_account", "b|credit_card"}));
}

}  // namespace
}  // namespace corvane::ledger
