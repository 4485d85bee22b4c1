// The transaction facts an engine reads from the database: the same facts,
// row for row and in the same order, as parsing the transaction view's rows,
// whether or not the profile has category overrides (which a profile without
// any lets the read skip).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine_fixture.h"
#include "forecast/forecast_engine_internal.h"

namespace corvane::forecast::testing {
namespace {

std::vector<std::string> rendered(const TransactionFacts& f) {
  std::vector<std::string> out;
  for (const auto& r : f.rows) {
    const auto& c = f.category(r);
    out.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", r.day_number, r.amount_value, r.cash_flow_value,
                              r.flags, static_cast<int>(r.component), static_cast<int>(r.raw_class), c.name, c.key,
                              c.uncategorized, f.vendor(r), f.klass(r)));
  }
  return out;
}

using TransactionFactsTest = EngineFixture;

TEST_F(TransactionFactsTest, ReadFactsAreTheViewsRowsParsedWithAndWithoutOverrides) {
  engine();  // the schema
  c().exec(
      "INSERT INTO statement_checking_account_transactions (profile_id, institution_name, date, amount, "
      "description, balance, hash_id) VALUES "
      "(1, 'Bank', '2026-01-05', -12.5, 'coffee shop', 100.0, 'h1'), "
      "(1, 'Bank', '2026-01-06', 2500.0, 'PAYROLL DD', 2600.0, 'h2'), "
      "(1, 'Bank', '2026-01-07', -40.0, '  Grocer ', 2560.0, 'h3'), "
      "(2, 'Bank', '2026-01-07', -9.0, 'other profile', 10.0, 'h4')");
  c().exec(
      "INSERT INTO statement_credit_card_transactions (profile_id, institution_name, date, amount, description, "
      "category, hash_id) VALUES (1, 'Card', '2026-02-01', -30.0, 'TARGET', 'Shopping', 'c1')");
  auto first = engine();
  ASSERT_EQ(first->shared_facts()->size(), 4u);
  const std::string parent = rows("SELECT hash_id FROM all_actual_transactions WHERE profile_id = 1 AND "
                                  "description = 'PAYROLL DD'")
                                 .at(0);
  c().exec(fmt::format("INSERT INTO shadow_transactions (profile_id, child_hash_id, hash_id, date, split_value) "
                       "VALUES (1, 'child1', '{}', '2026-01-06', 1250.0)",
                       parent));

  const std::string columns =
      "date, amount, is_transfer, stock_sale_marker, split_transaction, amortize_flag, is_shadow, "
      "cashflow_category, description, income_or_expense, account_type";
  struct Case {
    const char* name;
    std::vector<std::string> overrides;  // SQL run before the read
  };
  const std::vector<Case> cases = {
      {"no override in the profile", {}},
      {"an override in another profile only",
       {"INSERT INTO transaction_category_overrides (profile_id, hash_id, metric, category_name) "
        "SELECT 2, hash_id, 'Expenses', 'Elsewhere' FROM all_actual_transactions WHERE profile_id = 2"}},
      {"overrides of an actual and a derived row",
       {"INSERT INTO transaction_category_overrides (profile_id, hash_id, metric, category_name) "
        "SELECT 1, hash_id, 'Expenses', 'Coffee' FROM all_actual_transactions WHERE description = 'coffee shop'",
        "INSERT INTO transaction_category_overrides (profile_id, hash_id, metric, category_name) "
        "VALUES (1, 'child1', 'Income', 'Split pay')"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (const auto& sql : k.overrides) c().exec(sql);
    Table view = c().query("SELECT " + columns + " FROM all_transactions WHERE profile_id = ?", 1);
    auto e = engine();
    const auto facts = e->shared_facts();
    EXPECT_EQ(rendered(*facts), rendered(*TransactionFacts::from_table(view)));
    EXPECT_EQ(facts->size(), 5u);
  }
  // The overrides of the last case are read.
  std::vector<std::string> categories;
  auto e = engine();
  for (const auto& r : e->shared_facts()->rows) categories.push_back(e->shared_facts()->category(r).name);
  EXPECT_NE(std::find(categories.begin(), categories.end(), "Coffee"), categories.end());
  EXPECT_NE(std::find(categories.begin(), categories.end(), "Split pay"), categories.end());
}

}  // namespace
}  // namespace corvane::forecast::testing
