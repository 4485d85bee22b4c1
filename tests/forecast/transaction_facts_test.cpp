// The transaction facts an engine reads from the database: the same facts,
// row for row and in the same order, as parsing the transaction view's rows,
// whether or not the profile has category overrides (which a profile without
// any lets the read skip).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine_fixture.h"
#include "forecast/forecast_engine_internal.h"
#include "forecast/forecast_service.h"
#include "ledger/refresh_state.h"

namespace corvane::forecast::testing {
namespace {

// Writes each row as one line of eleven fields joined by "|". Category, vendor and class are
// looked up through f, so two fact sets compare by the texts their rows lead to. The component and
// raw class are cast to int so that fmt prints them as numbers. The lines keep the order of
// f.rows, which makes a comparison of two results depend on row order too.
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

// Each round compares an engine's own read of the facts with TransactionFacts::from_table over
// rows queried from the view, after running that round's override SQL.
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
  // Profile 1 has four rows at this point: h1, h2 and h3 from checking and c1 from the card. h4
  // belongs to profile 2 and must not be counted.
  auto first = engine();
  ASSERT_EQ(first->shared_facts()->size(), 4u);
  // The parent's hash is looked up in the consolidated table, so the shadow row below refers to
  // the parent as that table names it. at(0) throws if the payroll row is not there.
  const std::string parent = rows("SELECT hash_id FROM all_actual_transactions WHERE profile_id = 1 AND "
                                  "description = 'PAYROLL DD'")
                                 .at(0);
  // Adds a derived row of 1250 under the 2500 payroll row. The parent stays in the view, so the
  // profile goes from four rows to five.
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
  // The order matters: nothing is undone between cases, so the override in profile 2 is still
  // there when the third case runs, and the case without overrides has to come first.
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
    // Queried after the overrides are inserted, so both sides see the same ledger. There is no
    // ORDER BY: the order compared is the one in which the view itself gives its rows.
    Table view = c().query("SELECT " + columns + " FROM all_transactions WHERE profile_id = ?", 1);
    auto e = engine();
    const auto facts = e->shared_facts();
    EXPECT_EQ(rendered(*facts), rendered(*TransactionFacts::from_table(view)));
    // Four statement rows and the derived child1. An override changes a row's category, not the
    // number of rows, so the count is the same in each case.
    EXPECT_EQ(facts->size(), 5u);
  }
  // The overrides of the last case are read.
  std::vector<std::string> categories;
  // The comparison above would also hold if both reads missed the overrides, so the two names are
  // looked for directly: Coffee on an actual row, Split pay on child1.
  auto e = engine();
  for (const auto& r : e->shared_facts()->rows) categories.push_back(e->shared_facts()->category(r).name);
  EXPECT_NE(std::find(categories.begin(), categories.end(), "Coffee"), categories.end());
  EXPECT_NE(std::find(categories.begin(), categories.end(), "Split pay"), categories.end());
}

// The facts as every computation reads them: each row (in order) with its
// texts, the history's days and which columns were read.
std::vector<std::string> shown(const TransactionFacts& f) {
  std::vector<std::string> out = rendered(f);
  // One closing line for what belongs to the whole set, so facts with equal rows still differ if
  // their day range or column flags do. Three rows give four strings.
  out.push_back(fmt::format("history {} {}; columns {}{}{}{}{}", f.history_first_day, f.history_last_day,
                            f.has_transfer, f.has_stock_sale, f.has_split, f.has_amortize, f.has_class));
  return out;
}

// After each change of the ledger, the facts a service holds once it is
// told of the change are those a read of every row gives; only a change
// that appended rows and nothing else lets it add the appended rows' facts
// to those it held instead.
TEST_F(TransactionFactsTest, AfterAnAppendOnlyTheAppendedRowsAreReadAndTheFactsAreThoseOfAWholeRead) {
  engine();  // the schema
  auto checking = [&](const std::string& values) {
    c().exec("INSERT INTO statement_checking_account_transactions (profile_id, institution_name, date, amount, "
             "description, balance, hash_id) VALUES " + values);
  };
  checking("(1, 'Bank', '2025-01-05', -12.5, 'coffee shop', 100.0, 'h1'), "
           "(1, 'Bank', '2025-02-06', 2500.0, 'PAYROLL DD', 2600.0, 'h2'), "
           "(1, 'Bank', '2025-03-07', -40.0, '  Grocer ', 2560.0, 'h3'), "
           "(2, 'Bank', '2025-03-07', -9.0, 'other profile', 10.0, 'h4')");
  // Clears held services first, so that the one fetched next starts from this test's ledger; the
  // same call ends the test.
  ForecastService::invalidate_all();
  auto service = ForecastService::get(1, db());
  // Besides checking for h1 to h3, this makes the service read its facts before the first case,
  // which needs held facts to append to.
  ASSERT_EQ(service->base_figures().facts->size(), 3u);
  // Called inside a change, not up front, because consolidated rows can be written anew by an
  // earlier case and the id has to be the current one.
  const auto actual_id = [&](const std::string& description) {
    return rows("SELECT id FROM all_actual_transactions WHERE profile_id = 1 AND description = '" + description + "'")
        .at(0);
  };
  auto card = [&](const std::string& values) {
    c().exec("INSERT INTO statement_credit_card_transactions (profile_id, institution_name, date, amount, "
             "description, category, hash_id) VALUES " + values);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    bool appended;  // only the appended rows are read
  };
  // The cases share one ledger and one service and build on each other: RENT from the first is
  // marked a transfer later, c2 is added and then deleted, and c3 is named as a parent before it
  // exists. Reordering them changes what they test.
  const std::vector<Case> cases = {
      {"rows appended after the last day",
       [&] {
         checking("(1, 'Bank', '2026-02-10', -900.0, 'RENT', 1660.0, 'h5'), "
                  "(1, 'Bank', '2026-02-11', 3.0, 'REFUND', 1663.0, 'h6')");
       },
       true},
      {"a row appended inside the held days, and a row of another profile",
       [&] { checking("(1, 'Bank', '2025-02-20', -7.25, 'BAKERY', 0, 'h7'), (2, 'Bank', '2026-01-01', 1.0, 'x', 0, 'h8')"); },
       true},
      {"a card row of a new category", [&] { card("(1, 'Card', '2026-01-15', -30.0, 'TARGET', 'Shopping', 'c1')"); },
       true},
      {"nothing changed", [] {}, true},
      // The consolidated rows list the card rows after the checking rows:
      // they are written anew after the new checking row.
      {"a checking row appended before the card rows", [&] { checking("(1, 'Bank', '2026-03-01', -5.0, 'PARKING', 0, 'h9')"); },
       false},
      {"an earlier row edited",
       [&] { c().exec("UPDATE statement_checking_account_transactions SET amount = -13.5 WHERE hash_id = 'h1'"); }, false},
      {"a card row appended after the edit", [&] { card("(1, 'Card', '2026-02-15', -12.0, 'CAFE', 'Dining', 'c2')"); },
       true},
      {"an earlier row marked a transfer",
       [&] { c().exec("UPDATE all_actual_transactions SET is_transfer = 1 WHERE id = " + actual_id("RENT")); }, false},
      {"a category override",
       [&] {
         // The coffee shop row is already among the held facts and its category changes, so adding
         // rows at the end could not bring the facts up to date.
         c().exec("INSERT INTO transaction_category_overrides (profile_id, hash_id, metric, category_name) "
                  "SELECT 1, hash_id, 'Expenses', 'Coffee' FROM all_actual_transactions WHERE description = 'coffee shop'");
       },
       false},
      {"a row deleted", [&] { c().exec("DELETE FROM statement_credit_card_transactions WHERE hash_id = 'c2'"); }, false},
      {"a derived row, its parent not in the ledger yet",
       [&] {
         // No row has the hash c3 yet. When a later case appends it, that is a card append like
         // the one before it, yet a whole read is expected because this derived row then has its
         // parent.
         c().exec("INSERT INTO shadow_transactions (profile_id, child_hash_id, hash_id, date, split_value) VALUES "
                  "(1, 'child1', 'c3', '2026-03-03', 10.0)");
       },
       false},
      {"a card row appended after the derived rows", [&] { card("(1, 'Card', '2026-03-02', -4.0, 'BOOKS', 'Books', 'c4')"); },
       true},
      {"the derived row's parent appended", [&] { card("(1, 'Card', '2026-03-03', -20.0, 'GIFT', 'Gifts', 'c3')"); },
       false},
      {"the mark replaced by another reader",
       [&] {
         card("(1, 'Card', '2026-03-04', -1.0, 'TIP', 'Dining', 'c5')");
         // The card row alone would be a plain append. Renewing the HeldFacts mark from outside
         // the service is what makes a whole read necessary.
         ledger::refresh_state::mark_current_with_token(c(), 1, ledger::refresh_state::Scope::HeldFacts);
       },
       false},
      {"the marks cleared", [&] { c().exec("UPDATE ledger_refresh_state SET is_current = 0"); }, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.change();
    service->history_changed();
    // Taken after the service is told of the change and before base_figures, so the difference
    // covers the read that base_figures causes.
    const std::int64_t before = service->facts_appended();
    const auto held = service->base_figures().facts;
    // The counter counts reads, not rows: the first case appends two rows and adds 1, and "nothing
    // changed" appends none and still adds 1. A whole read adds 0.
    EXPECT_EQ(service->facts_appended() - before, k.appended ? 1 : 0);
    // A separate engine reads the same ledger in full and serves as the reference. The check that
    // it did not append keeps the comparison from setting one appended result against another.
    auto whole = engine();
    EXPECT_FALSE(whole->facts_appended());
    EXPECT_EQ(shown(*held), shown(*whole->shared_facts()));
  }
  // A refresh from the ledger reads every row.
  const std::int64_t before = service->facts_appended();
  service->refresh_from_history();
  EXPECT_EQ(service->facts_appended(), before);
  ForecastService::invalidate_all();
}

}  // namespace
}  // namespace corvane::forecast::testing
