#include <gtest/gtest.h>

#include "ledger/database_manager.h"
#include "ledger_test_support.h"
#include "support/test_support.h"

namespace corvane::ledger {
namespace {

using corvane::testing::TempDir;
using testing::rows_of;
using testing::shipped_config;
using V = std::vector<std::string>;

class Consolidated : public ::testing::Test {
 protected:
  void SetUp() override { m_ = std::make_unique<DatabaseManager>(dir_ / "c.db", shipped_config(), 1); }
  db::Connection& c() { return m_->conn(); }

  // A combined row written straight into a combined table, with the given hash.
  void combined(const std::string& type, const std::string& hash, const Value& date, const Value& amount,
                const Value& extra = Value(), int profile = 1) {
    if (type == "checking")
      c().execute("INSERT INTO checking_account_transactions (profile_id, institution_name, date, amount, "
                  "description, credit_debit, hash_id) VALUES (?, 'Bank', ?, ?, 'row', ?, ?)",
                  profile, date, amount, extra, hash);
    else if (type == "card")
      c().execute("INSERT INTO credit_card_transactions (profile_id, institution_name, date, amount, description, "
                  "category, hash_id) VALUES (?, 'Card', ?, ?, 'row', ?, ?)",
                  profile, date, amount, extra, hash);
    else
      c().execute("INSERT INTO investment_account_transactions (profile_id, institution_name, date, amount, "
                  "description, action, hash_id) VALUES (?, 'Broker', ?, ?, 'row', ?, ?)",
                  profile, date, amount, extra, hash);
  }
  V actual(const std::string& columns, int profile = 1) {
    return rows_of(c(), "SELECT " + columns + " FROM all_actual_transactions WHERE profile_id = " +
                            std::to_string(profile) + " ORDER BY hash_id");
  }
  TempDir dir_;
  std::unique_ptr<DatabaseManager> m_;
};

// The construction's refresh relies on the tables its own set-up has just
// made; a rebuild after construction makes whatever source is missing again.
TEST_F(Consolidated, ARebuildAfterConstructionMakesMissingSourceTablesAgain) {
  // Opened again: the first construction on a new file also migrates, the
  // second finds nothing to migrate.
  m_.reset();
  m_ = std::make_unique<DatabaseManager>(dir_ / "c.db", shipped_config(), 1);
  combined("checking", "c1", Value("2024-01-05"), Value(50.0));
  for (const char* t : {"split_transactions", "amortize_transactions", "stock_sale_transactions",
                        "transaction_category_overrides"})
    c().exec(std::string("DROP TABLE ") + t);
  m_->refresh_all_transactions_table();
  EXPECT_EQ(rows_of(c(), "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('split_transactions', "
                         "'amortize_transactions', 'stock_sale_transactions', 'transaction_category_overrides') "
                         "ORDER BY name"),
            (V{"amortize_transactions", "split_transactions", "stock_sale_transactions",
               "transaction_category_overrides"}));
  EXPECT_EQ(actual("hash_id, amount"), (V{"c1|50.0"}));
}

TEST_F(Consolidated, ClassifiesEveryKindOfRow) {
  combined("checking", "c1", Value("2024-01-05 00:00:00"), Value(50.0), Value("ACH DEBIT"));
  combined("checking", "c2", Value("01/05/2024"), Value(-5.0), Value("Credit"));
  combined("checking", "c3", Value("1/5/2024"), Value(0.0));
  combined("checking", "c4", Value(), Value(-7.0));
  combined("checking", "c5", Value("2024-02-01"), Value());
  combined("card", "k1", Value("2024-01-01"), Value(25.0), Value("Refund"));
  combined("card", "k2", Value("2024-01-01"), Value(-25.0));
  combined("invest", "i1", Value("2024-01-01"), Value(-100.0), Value(" Sell \xC2\xA0"));
  combined("invest", "i2", Value("2024-01-01"), Value(4.0), Value("Dividend"));
  combined("invest", "i3", Value("2024-01-01"), Value(0.0), Value("buy"));
  combined("invest", "i4", Value("2024-01-01"), Value(1.0));
  m_->refresh_all_transactions_table();
  EXPECT_EQ(actual("hash_id, account_type, date, income_or_expense, stock_sale_marker, category, action"),
            (V{"c1|checking_account|2024-01-05|expense|0|NULL|NULL", "c2|checking_account|2024-01-05|income|0|NULL|NULL",
               "c3|checking_account|1/5/2024|NULL|0|NULL|NULL", "c4|checking_account|NULL|expense|0|NULL|NULL",
               "c5|checking_account|2024-02-01|NULL|0|NULL|NULL",
               "i1|investment_account|2024-01-01|expense|1|NULL| Sell \xC2\xA0",
               "i2|investment_account|2024-01-01|income|0|NULL|Dividend",
               "i3|investment_account|2024-01-01|NULL|1|NULL|buy", "i4|investment_account|2024-01-01|income|0|NULL|NULL",
               "k1|credit_card|2024-01-01|expense|0|Refund|NULL", "k2|credit_card|2024-01-01|expense|0|NULL|NULL"}));
}

TEST_F(Consolidated, MarksAreJoinedBackIn) {
  combined("invest", "i1", Value("2024-01-01"), Value(-100.0), Value("Sell"));
  combined("invest", "i2", Value("2024-01-01"), Value(5.0), Value("Interest"));
  combined("checking", "c1", Value("2024-01-01"), Value(-10.0));
  c().exec("INSERT INTO stock_sale_transactions (profile_id, hash_id, stock_sale_marker) VALUES (1, 'i1', 0), (1, 'i2', 1);"
           "INSERT INTO transfer_transactions (profile_id, hash_id, transfer_flag) VALUES (1, 'c1', 1), (1, 'i1', 0);"
           "INSERT INTO amortize_transactions (profile_id, hash_id, amortize_flag) VALUES (1, 'c1', 12);"
           "INSERT INTO split_transactions (profile_id, hash_id, split_transaction) VALUES (1, 'i2', 3);");
  m_->refresh_all_transactions_table();
  EXPECT_EQ(actual("hash_id, stock_sale_marker, is_transfer, amortize_flag, split_transaction"),
            (V{"c1|0|1|12|NULL", "i1|0|0|NULL|NULL", "i2|1|0|NULL|3"}));
}

TEST_F(Consolidated, CategoryChoicesSurviveTheRebuild) {
  combined("checking", "c1", Value("2024-01-01"), Value(-10.0));
  combined("checking", "c2", Value("2024-01-01"), Value(-20.0));
  combined("card", "k1", Value("2024-01-01"), Value(-30.0));
  m_->refresh_all_transactions_table();
  // Written straight into the consolidated rows, as the category edits do.
  c().exec("UPDATE all_actual_transactions SET cashflow_category = 'Dining' WHERE hash_id IN ('c1', 'k1');"
           "INSERT INTO transaction_category_overrides (profile_id, hash_id, metric, category_name) VALUES "
           "(1, 'c2', 'Expenses', 'Groceries'), (1, 'k1', 'Expenses', 'Travel');");
  m_->refresh_all_transactions_table();
  // The rebuild reads the override of the account type's metric only ("Income" for checking).
  EXPECT_EQ(actual("hash_id, cashflow_category"), (V{"c1|Dining", "c2|Other", "k1|Travel"}));
  // The view shows an override of any metric.
  EXPECT_EQ(rows_of(c(), "SELECT hash_id, cashflow_category FROM all_transactions ORDER BY hash_id"),
            (V{"c1|Dining", "c2|Groceries", "k1|Travel"}));
}

// Category edits as the category routes make them (overrides, and the
// category written straight into the rows they select) keep current rows
// current: the rows are then exactly those a rebuild writes, also where the
// route's own row write missed what an override of a row's own metric says.
TEST_F(Consolidated, CategoryEditsKeepCurrentRowsCurrentAndAsARebuildWritesThem) {
  combined("checking", "c1", Value("2024-01-01"), Value(-50.0));  // an expense; its own metric is Income
  combined("checking", "c2", Value("2024-01-02"), Value(100.0));
  combined("card", "k1", Value("2024-01-03"), Value(-20.0));      // its own metric is Expenses
  c().exec("INSERT INTO transaction_category_overrides (profile_id, hash_id, metric, category_name) VALUES "
           "(1, 'c1', 'Income', 'Salary')");
  m_->refresh_all_transactions_table();
  auto edit = [&](const std::string& sql) {
    db::Transaction tx(c());
    const bool current = consolidated_rows_current(c(), 1);
    c().exec(sql);
    consolidated_categories_follow(c(), 1, current);
    tx.commit();
  };
  struct Step {
    std::string what, sql;
    V expected;
  };
  const std::vector<Step> steps = {
      // c1 keeps its Income override's Salary (a rebuild reads checking rows'
      // Income overrides), k1 takes Food.
      {"c1 and k1 reassigned under Expenses to Food",
       "INSERT INTO transaction_category_overrides (profile_id, hash_id, metric, category_name) VALUES "
       "(1, 'c1', 'Expenses', 'Food'), (1, 'k1', 'Expenses', 'Food');"
       "UPDATE all_actual_transactions SET cashflow_category = 'Food' WHERE hash_id IN ('c1', 'k1')",
       {"c1|Salary", "c2|Other", "k1|Food"}},
      {"Food renamed Groceries under Expenses",
       "UPDATE transaction_category_overrides SET category_name = 'Groceries' WHERE metric = 'Expenses' AND "
       "category_name = 'Food';"
       "UPDATE all_actual_transactions SET cashflow_category = 'Groceries' WHERE income_or_expense = 'expense' AND "
       "cashflow_category = 'Food'",
       {"c1|Salary", "c2|Other", "k1|Groceries"}},
      // The route writes 'Other' into income rows only; c1, an expense, has
      // it from its Income override.
      {"Salary deleted under Income",
       "UPDATE transaction_category_overrides SET category_name = 'Other' WHERE metric = 'Income' AND "
       "category_name = 'Salary';"
       "UPDATE all_actual_transactions SET cashflow_category = 'Other' WHERE income_or_expense = 'income' AND "
       "cashflow_category = 'Salary'",
       {"c1|Other", "c2|Other", "k1|Groceries"}},
  };
  for (const auto& step : steps) {
    edit(step.sql);
    EXPECT_TRUE(consolidated_rows_current(c(), 1)) << step.what;
    EXPECT_EQ(actual("hash_id, cashflow_category"), step.expected) << step.what;
    detail::rewrite_all_transactions(*m_);
    EXPECT_EQ(actual("hash_id, cashflow_category"), step.expected) << step.what << ": as a rebuild writes them";
  }
  // Rows that were not current stay not current: the next rebuild decides.
  c().exec("UPDATE all_actual_transactions SET cashflow_category = 'X' WHERE hash_id = 'c2'");
  edit("UPDATE all_actual_transactions SET cashflow_category = 'Y' WHERE hash_id = 'k1'");
  EXPECT_FALSE(consolidated_rows_current(c(), 1));
}

TEST_F(Consolidated, ViewListsEachTransactionOnceWhateverItsOverrides) {
  combined("checking", "c1", Value("2024-01-01"), Value(-10.0));
  combined("checking", "c2", Value("2024-01-01"), Value(10.0));
  combined("invest", "i1", Value("2024-01-01"), Value(10.0), Value("Dividend"));
  c().exec("INSERT INTO transaction_category_overrides (profile_id, hash_id, metric, category_name, updated_at) VALUES "
           "(1, 'c1', 'Income', 'Refunds', '2024-01-02 00:00:00'), (1, 'c1', 'Expenses', 'Dining', '2024-01-01 00:00:00'),"
           "(1, 'c2', 'Expenses', 'Old', '2024-01-01 00:00:00'), (1, 'c2', 'Investments Net Income', 'New', '2024-03-01 00:00:00'),"
           "(1, 'i1', 'Income', 'Side', '2024-01-01 00:00:00'), (1, 'i1', 'Investments Net Income', 'Stocks', '2023-01-01 00:00:00');");
  m_->refresh_all_transactions_table();
  // The override of the row's own side wins; without one, the latest.
  EXPECT_EQ(rows_of(c(), "SELECT hash_id, income_or_expense, cashflow_category FROM all_transactions ORDER BY hash_id"),
            (V{"c1|expense|Dining", "c2|income|New", "i1|income|Side"}));
}

TEST_F(Consolidated, DerivedRowsInTheView) {
  combined("card", "p1", Value("2024-01-01"), Value(-90.0));
  m_->refresh_all_transactions_table();
  c().exec("UPDATE all_actual_transactions SET cashflow_category = 'Travel' WHERE hash_id = 'p1';"
           "INSERT INTO shadow_transactions (profile_id, child_hash_id, hash_id, date, split_value, shadow_value) VALUES "
           "(1, 's1', 'p1', '2024-01-01', 30.0, 30.0);"
           "INSERT INTO shadow_transactions (profile_id, child_hash_id, hash_id, date, amortize_value) VALUES "
           "(1, 's2', 'gone', '2024-01-01', 0.0);"
           "INSERT INTO shadow_transactions (profile_id, child_hash_id, hash_id, date, unrealized_income, shadow_value) VALUES "
           "(1, 'g1', 'g1', '2024-01-02', -4.0, -4.0);"
           "INSERT INTO shadow_transfer_transactions (profile_id, child_hash_id, transfer_flag) VALUES (1, 's1', 1);"
           "INSERT INTO shadow_stock_sale_transactions (profile_id, child_hash_id, stock_sale_marker) VALUES (1, 'g1', 1);"
           "INSERT INTO transaction_category_overrides (profile_id, hash_id, metric, category_name) VALUES "
           "(1, 'g1', 'Investments Net Income', 'Stocks');");
  EXPECT_EQ(rows_of(c(), "SELECT child_hash_id, id, account_type, institution_name, amount, description, "
                         "income_or_expense, is_transfer, stock_sale_marker, cashflow_category, hash_id, is_shadow "
                         "FROM all_transactions WHERE is_shadow = 1 ORDER BY child_hash_id"),
            (V{"g1|NULL|shadow|NULL|-4.0|Unrealized Gains|investments net income|0|1|Stocks|g1|1",
               "s1|NULL|shadow|NULL|30.0|Split Transaction|expense|1|0|Travel|p1|1",
               "s2|NULL|shadow|NULL|0.0|Amortized Transaction|income|0|0|Other|gone|1"}));
}

TEST_F(Consolidated, AHashUnderTwoAccountTypesKeepsTheLaterType) {
  combined("checking", "same", Value("2024-01-01"), Value(-1.0));
  combined("invest", "same", Value("2024-01-01"), Value(-1.0));
  m_->refresh_all_transactions_table();
  EXPECT_EQ(actual("hash_id, account_type"), V{"same|investment_account"});
}

TEST_F(Consolidated, RebuildOfOneProfileLeavesTheOthers) {
  c().exec("INSERT INTO statement_checking_account_transactions (profile_id, date, amount, hash_id) "
           "VALUES (2, '2024-01-01', -1.0, 'a')");
  DatabaseManager two(dir_ / "c.db", shipped_config(), 2);
  auto before = actual("id, hash_id, created_at", 2);
  ASSERT_EQ(before.size(), 1u);
  combined("checking", "b", Value("2024-01-01"), Value(-2.0));
  m_->refresh_all_transactions_table();
  EXPECT_EQ(actual("id, hash_id, created_at", 2), before);
  EXPECT_EQ(actual("hash_id"), V{"b"});
}

TEST_F(Consolidated, EveryWriteToAnInputIsSeenByTheNextConstruction) {
  combined("checking", "c1", Value("2024-01-01"), Value(-10.0));
  m_->refresh_all_transactions_table();
  // A direct change without its mark is undone by a rebuild, as it always was.
  c().exec("UPDATE all_actual_transactions SET is_transfer = 1 WHERE hash_id = 'c1'");
  m_.reset();
  {
    DatabaseManager m(dir_ / "c.db", shipped_config(), 1);
    EXPECT_EQ(rows_of(m.conn(), "SELECT is_transfer FROM all_actual_transactions"), V{"0"});
    m.conn().exec("INSERT INTO transfer_transactions (profile_id, hash_id, transfer_flag) VALUES (1, 'c1', 1)");
  }
  {
    DatabaseManager m(dir_ / "c.db", shipped_config(), 1);
    EXPECT_EQ(rows_of(m.conn(), "SELECT is_transfer FROM all_actual_transactions"), V{"1"});
    // A row written by another program into a statement table reaches the combined and consolidated rows.
    db::Connection other(dir_ / "c.db");
    other.exec("INSERT INTO statement_checking_account_transactions (profile_id, date, amount, description, hash_id) "
               "VALUES (1, '2024-05-01', 3.0, 'x', 'c9')");
  }
  DatabaseManager m(dir_ / "c.db", shipped_config(), 1);
  EXPECT_EQ(rows_of(m.conn(), "SELECT hash_id FROM all_actual_transactions ORDER BY hash_id"), V{"c9"});
}

}  // namespace
}  // namespace corvane::ledger

// ---------------------------------------------------------------------------
// The refresh that keeps rows in place against the plain rebuild that writes
// every row anew: after any change to the inputs both must leave the same
// rows, in the same order, with the same columns.

#include <random>

namespace corvane::ledger {
namespace {

// Every column of the profile's consolidated rows but id and created_at, with
// its stored type, in id order.
V consolidated_rows(db::Connection& c, int profile = 1) {
  std::string cols;
  for (std::string_view col : {"profile_id", "account_type", "institution_name", "date", "amount", "description",
                               "category", "action", "stock_sale_marker", "amortize_flag", "split_transaction",
                               "income_or_expense", "is_transfer", "cashflow_category", "hash_id"}) {
    if (!cols.empty()) cols += ", ";
    cols += "typeof(" + std::string(col) + "), " + std::string(col);
  }
  return rows_of(c, "SELECT " + cols + " FROM all_actual_transactions WHERE profile_id = " + std::to_string(profile) +
                        " ORDER BY id");
}

// Random changes to the inputs of the consolidated rows, as SQL that gives
// the same result on two files holding the same rows.
class InputChanges {
 public:
  explicit InputChanges(unsigned seed) : rng_(seed) {}

  std::string next() {
    const std::string table = combined_table();
    const std::string h = hash();
    switch (pick(12)) {
      case 0:
      case 1:
      case 2: return insert_combined(table, h);
      case 3: return "DELETE FROM " + table + " WHERE id = (SELECT id FROM " + table + " ORDER BY id LIMIT 1 OFFSET " +
                     std::to_string(pick(8)) + ")";
      case 4: {
        std::string a = amount(), d = date();
        return "UPDATE " + table + " SET amount = " + a + ", date = " + d + " WHERE hash_id = " + h;
      }
      case 5: return "INSERT OR REPLACE INTO transfer_transactions (profile_id, hash_id, transfer_flag) VALUES (1, " + h +
                     ", " + choose({"0", "1", "NULL", "2"}) + ")";
      case 6: {
        std::string mark = choose({"stock_sale_transactions (profile_id, hash_id, stock_sale_marker)",
                                   "amortize_transactions (profile_id, hash_id, amortize_flag)",
                                   "split_transactions (profile_id, hash_id, split_transaction)"});
        return "INSERT OR REPLACE INTO " + mark + " VALUES (1, " + h + ", " + choose({"0", "1", "12", "NULL", "'7'"}) +
               ")";
      }
      case 7: return "DELETE FROM " +
                     choose({"transfer_transactions", "stock_sale_transactions", "amortize_transactions",
                             "split_transactions", "transaction_category_overrides"}) +
                     " WHERE hash_id = " + h;
      case 8: {
        std::string metric = choose({"'Income'", "'Expenses'", "'Investments Net Income'"});
        return "INSERT OR REPLACE INTO transaction_category_overrides (profile_id, hash_id, metric, category_name) "
               "SELECT 1, " + h + ", " + metric + ", " + category() + " WHERE " + h + " IS NOT NULL";
      }
      case 9: return "UPDATE all_actual_transactions SET cashflow_category = " + choose({"NULL", "'Dining'", "'Other'"}) +
                     " WHERE profile_id = 1 AND hash_id = " + h;
      case 10: return "UPDATE all_actual_transactions SET is_transfer = 1 - is_transfer, amount = amount + 1 "
                      "WHERE profile_id = 1 AND hash_id = " + h;
      default: {
        // A row taken out and put back: it moves to the end of its table.
        std::string columns = "profile_id, institution_name, date, amount, description, " +
                              std::string(type_ == 0 ? "balance, credit_debit, category, created_at, "
                                          : type_ == 1 ? "category, " : "action, ") + "hash_id";
        return "CREATE TEMP TABLE moved AS SELECT " + columns + " FROM " + table +
               " WHERE profile_id = 1 AND hash_id = " + h + "; DELETE FROM " + table +
               " WHERE profile_id = 1 AND hash_id = " + h + "; INSERT INTO " + table + " (" + columns + ") SELECT " +
               columns + " FROM temp.moved; DROP TABLE temp.moved";
      }
    }
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string choose(std::initializer_list<const char*> options) {
    auto it = options.begin();
    std::advance(it, pick(static_cast<int>(options.size())));
    return *it;
  }
  std::string combined_table() {
    type_ = pick(3);
    return type_ == 0 ? "checking_account_transactions" : type_ == 1 ? "credit_card_transactions"
                                                                     : "investment_account_transactions";
  }
  // A small pool, so that hashes meet under two account types and marks
  // find their rows; now and then none.
  std::string hash() { return pick(15) == 0 ? "NULL" : "'h" + std::to_string(pick(40)) + "'"; }
  std::string amount() { return choose({"-12.5", "40.0", "0.0", "NULL", "-0.1", "1e3", "'n/a'"}); }
  std::string date() {
    return choose({"'2024-01-05'", "'2024-01-05 10:00:00'", "'01/05/2024'", "'1/5/2024'", "NULL", "'2023-12-31'"});
  }
  std::string category() { return choose({"'Dining'", "'Other'", "'Travel'"}); }
  std::string insert_combined(const std::string& table, const std::string& h) {
    std::string column = type_ == 0 ? "credit_debit" : type_ == 1 ? "category" : "action";
    std::string value = type_ == 0   ? choose({"'DEBIT'", "'credit'", "NULL", "'x'"})
                        : type_ == 1 ? choose({"'Refund'", "NULL", "'Shopping'"})
                                     : choose({"' Sell '", "'buy'", "'Dividend'", "NULL"});
    std::string description = pick(10) == 0 ? "X'6869'" : choose({"'coffee'", "'rent'", "NULL"});
    std::string d = date(), a = amount();
    return "INSERT OR IGNORE INTO " + table + " (profile_id, institution_name, date, amount, description, " + column +
           ", hash_id) VALUES (1, 'Bank', " + d + ", " + a + ", " + description + ", " + value + ", " + h + ")";
  }

  std::mt19937 rng_;
  int type_ = 0;
};

TEST(ConsolidatedRefresh, KeepsRowsInPlaceYetEqualsTheFullRebuild) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    TempDir dir;
    DatabaseManager fast(dir / "fast.db", testing::shipped_config(), 1);
    DatabaseManager plain(dir / "plain.db", testing::shipped_config(), 1);
    for (auto* m : {&fast, &plain})
      m->conn().exec("INSERT INTO checking_account_transactions (profile_id, date, amount, hash_id) VALUES "
                     "(2, '2024-01-01', 5.0, 'other')");
    InputChanges changes(seed);
    for (int step = 0; step < 80; ++step) {
      std::string sql = changes.next();
      fast.conn().exec(sql);
      plain.conn().exec(sql);
      fast.refresh_all_transactions_table();
      detail::rewrite_all_transactions(plain);
      ASSERT_EQ(consolidated_rows(fast.conn()), consolidated_rows(plain.conn())) << "seed " << seed << " step "
                                                                                 << step << ": " << sql;
    }
    EXPECT_EQ(consolidated_rows(fast.conn(), 2), V{}) << "profile 2 was never rebuilt here";
    EXPECT_FALSE(consolidated_rows(fast.conn()).empty());
  }
}

TEST(ConsolidatedRefresh, ManyChangedRowsAndUnchangedRowsKeepTheirIds) {
  TempDir dir;
  DatabaseManager m(dir / "c.db", testing::shipped_config(), 1);
  auto& c = m.conn();
  c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
         "INSERT INTO checking_account_transactions (profile_id, institution_name, date, amount, description, hash_id) "
         "SELECT 1, 'Bank', '2024-01-' || printf('%02d', 1 + i % 28), i * 1.5 - 900, 'row ' || i, 'h' || i FROM n;"
         "INSERT INTO credit_card_transactions (profile_id, institution_name, date, amount, description, hash_id) "
         "VALUES (1, 'Card', '2024-02-01', -3.0, 'card', 'k1')");
  m.refresh_all_transactions_table();
  auto ids = [&] { return rows_of(c, "SELECT id FROM all_actual_transactions WHERE profile_id = 1 ORDER BY id"); };
  const V before = ids();

  // One mark: that row is updated in place, every row keeps its id.
  c.exec("INSERT INTO transfer_transactions (profile_id, hash_id, transfer_flag) VALUES (1, 'h7', 1)");
  m.refresh_all_transactions_table();
  EXPECT_EQ(ids(), before);
  EXPECT_EQ(rows_of(c, "SELECT hash_id FROM all_actual_transactions WHERE is_transfer = 1"), V{"h7"});

  // Every row changed: written anew, and still what the plain rebuild writes.
  c.exec("UPDATE checking_account_transactions SET credit_debit = 'DEBIT'");
  m.refresh_all_transactions_table();
  const V fast = consolidated_rows(c);
  detail::rewrite_all_transactions(m);
  EXPECT_EQ(consolidated_rows(c), fast);
  EXPECT_EQ(rows_of(c, "SELECT COUNT(*) FROM all_actual_transactions WHERE income_or_expense = 'expense'"),
            V{"1501"});
  // The change tracking is back in place after the bulk writes: three
  // triggers of the consolidated rows' own mark, three of the held answers',
  // four of the rows the rollups were computed from and four of the held
  // forecast facts' (two of each for inserts, which leave the mark while
  // they add a row after every other).
  EXPECT_EQ(rows_of(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND "
                       "tbl_name = 'all_actual_transactions'"),
            V{"14"});
}

}  // namespace
}  // namespace corvane::ledger
