/*
 * Checks what constructing a DatabaseManager does to a SQLite file: creating the schema, adding
 * seed rows, and upgrading or repairing older layouts. A typical test prepares a file in a
 * TempDir, runs the constructor through make(), then opens its own db::Connection to compare
 * columns, rows and sqlite_master entries with expected text. The constructor is the step under
 * test, so many calls drop the returned manager at once. expected_tables() is the shared reference
 * for column layouts, used for fresh and migrated files alike. Running set-up again on a finished
 * file must leave its snapshot unchanged.
 */
#include "ledger/database_manager.h"

#include <gtest/gtest.h>

#include <map>

#include "ledger/ledger_schema.h"
#include "ledger_test_support.h"
#include "support/test_support.h"

namespace corvane::ledger {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_text;
using testing::columns_of;
using testing::rows_of;
using testing::shipped_config;
using testing::snapshot;
using V = std::vector<std::string>;

// Called as a bare statement, this builds a manager and destroys it at the end of that statement,
// so set-up has run and the object is gone before the test opens the file itself. The
// configuration is the shipped one; tests about configuration paths call the constructor directly
// instead.
DatabaseManager make(const fs::path& db, const Value& profile = Value(1)) {
  return DatabaseManager(db, shipped_config(), profile);
}

// The declared shape of every table the set-up creates.
const std::map<std::string, V>& expected_tables() {
  // Built once, on first use, by a lambda that is called on the spot; later calls return a
  // reference to the same map. Each string is one column in the form compared with columns_of():
  // name, type, NOT NULL, default, then PKn for its place in the primary key. The vectors are
  // compared in order, so moving a column fails a test just as renaming it does.
  static const std::map<std::string, V> tables = [] {
    // One layout serves the statement, plaid and combined checking tables, so a column added to
    // one of them must be added to all three or this shared list has to be split. The card and
    // investment lists below work the same way.
    const V checking = {"id INTEGER PK1", "profile_id INTEGER NOT NULL DEFAULT 1", "institution_name TEXT",
                        "date TEXT", "amount REAL", "description TEXT", "balance REAL", "credit_debit TEXT",
                        "category TEXT", "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP", "hash_id TEXT"};
    const V card = {"id INTEGER PK1", "profile_id INTEGER NOT NULL DEFAULT 1", "institution_name TEXT",
                    "date TEXT", "amount REAL", "description TEXT", "category TEXT", "hash_id TEXT"};
    const V investment = {"id INTEGER PK1", "profile_id INTEGER NOT NULL DEFAULT 1", "institution_name TEXT",
                          "date TEXT", "amount REAL", "description TEXT", "action TEXT", "hash_id TEXT"};
    // Common start of the tables that attach a flag to a transaction through hash_id. These
    // strings show no UNIQUE constraints, so a change to uniqueness has to be covered by
    // behaviour, as in FailedCopyLeavesTheOriginalTableAndRows.
    const V mark_head = {"id INTEGER PK1", "profile_id INTEGER NOT NULL DEFAULT 1", "hash_id TEXT"};
    // Takes head by value and appends to that copy, so mark_head stays as it is and can start
    // several tables. The tail lands after the head, which matches the column order in the
    // database.
    auto with = [](V head, V tail) {
      head.insert(head.end(), tail.begin(), tail.end());
      return head;
    };
    // Shared end of the two user forecast tables. In those tables the key runs over profile,
    // period, type, category and child (PK1 to PK5); the version and scenario columns here carry
    // no PK mark and so are not part of it.
    const V user_forecast_tail = {"forecast_version TEXT NOT NULL DEFAULT ''",
                                  "forecast_scenario TEXT NOT NULL DEFAULT ''",
                                  "preset_scenario TEXT NOT NULL DEFAULT ''",
                                  "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP"};
    return std::map<std::string, V>{
        {"profiles", {"id INTEGER PK1", "name TEXT NOT NULL", "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP"}},
        {"user_preferences",
         {"profile_id INTEGER PK1", "country TEXT", "currency TEXT", "display_name TEXT",
          "primary_income_source TEXT", "secondary_income_sources_json TEXT", "income_variability TEXT",
          "currently_owns_home INTEGER", "current_dependents_count INTEGER",
          "currently_contributing_retirement INTEGER", "future_housing_plan TEXT", "future_dependents_min INTEGER",
          "future_dependents_max INTEGER", "future_retirement_changes_json TEXT", "primary_goal TEXT",
          "goal_target_year INTEGER", "risk_tolerance TEXT", "trajectory_assignments_json TEXT",
          "override_inflation_pct REAL", "override_stocks_pct REAL", "override_bonds_pct REAL",
          "plaid_days_back INTEGER", "actuals_method TEXT", "setup_complete INTEGER NOT NULL DEFAULT 0",
          "setup_completed_at TIMESTAMP", "extras_json TEXT", "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP"}},
        {"scenario_dimensions",
         {"id INTEGER PK1", "profile_id INTEGER NOT NULL", "dim_key TEXT NOT NULL", "label TEXT NOT NULL",
          "position INTEGER NOT NULL DEFAULT 0", "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP"}},
        {"scenario_dimension_options",
         {"id INTEGER PK1", "dimension_id INTEGER NOT NULL", "value TEXT NOT NULL", "label TEXT NOT NULL",
          "position INTEGER NOT NULL DEFAULT 0", "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP"}},
        {"statement_checking_account_transactions", checking},
        {"checking_account_transactions", checking},
        {"plaid_checking_account_transactions", checking},
        {"statement_credit_card_transactions", card},
        {"credit_card_transactions", card},
        {"plaid_credit_card_transactions", card},
        {"statement_investment_account_transactions", investment},
        {"investment_account_transactions", investment},
        {"plaid_investment_account_transactions", investment},
        {"investment_account_balance_statement",
         {"id INTEGER PK1", "profile_id INTEGER NOT NULL DEFAULT 1", "institution_name TEXT", "date TEXT",
          "amount REAL", "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP", "hash_id TEXT"}},
        {"plaid_connections",
         {"id INTEGER PK1", "profile_id INTEGER NOT NULL DEFAULT 1", "token_label TEXT NOT NULL", "item_id TEXT",
          "institution_id TEXT", "institution_name TEXT", "status TEXT NOT NULL DEFAULT 'idle'",
          "last_refresh_started_at TEXT", "last_refresh_at TEXT", "last_success_at TEXT", "last_error TEXT",
          "last_transactions_saved INTEGER DEFAULT 0", "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP"}},
        {"transfer_transactions",
         with(mark_head, {"transfer_flag BOOLEAN", "manual_transfer BOOLEAN DEFAULT 0",
                          "auto_transfer_flag BOOLEAN DEFAULT 0", "manual_transfer_removal BOOLEAN DEFAULT 0"})},
        {"user_cashflow_categories",
         {"id INTEGER PK1", "profile_id INTEGER NOT NULL DEFAULT 1", "metric TEXT NOT NULL", "name TEXT NOT NULL",
          "sort_order INTEGER DEFAULT 0", "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP"}},
        {"transaction_category_overrides",
         {"id INTEGER PK1", "profile_id INTEGER NOT NULL DEFAULT 1", "hash_id TEXT NOT NULL",
          "metric TEXT NOT NULL", "category_name TEXT NOT NULL", "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP"}},
        {"stock_sale_transactions",
         with(mark_head, {"stock_sale_marker BOOLEAN DEFAULT 0", "manual_override BOOLEAN DEFAULT 1"})},
        {"amortize_transactions", with(mark_head, {"amortize_flag INTEGER", "manual_override BOOLEAN DEFAULT 1"})},
        {"split_transactions", with(mark_head, {"split_transaction INTEGER", "manual_override BOOLEAN DEFAULT 1"})},
        {"forecast_balance_rules_engine",
         {"profile_id INTEGER PK1", "payload_json TEXT NOT NULL", "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP"}},
        {"forecast_balance_breakdown_by_day_user",
         {"id INTEGER PK1", "profile_id INTEGER NOT NULL DEFAULT 1", "forecast_version TEXT NOT NULL DEFAULT ''",
          "forecast_scenario TEXT NOT NULL DEFAULT ''", "day TEXT NOT NULL", "checking_balance REAL",
          "credit_card_balance REAL", "investment_balance REAL", "total_balance REAL",
          "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP", "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP"}},
        {"forecast_by_year",
         {"profile_id INTEGER NOT NULL DEFAULT 1 PK1", "year INTEGER NOT NULL PK2", "income_forecast REAL",
          "expenses_forecast REAL", "eoy_balance_forecast REAL"}},
        {"forecast_by_day",
         {"profile_id INTEGER NOT NULL DEFAULT 1 PK1", "day TEXT NOT NULL PK2", "income_forecast REAL",
          "expenses_forecast REAL", "balance_forecast REAL"}},
        {"forecast_by_year_user",
         with({"profile_id INTEGER NOT NULL DEFAULT 1 PK1", "year INTEGER NOT NULL PK2",
               "type TEXT NOT NULL DEFAULT '' PK3", "category TEXT NOT NULL DEFAULT '' PK4",
               "child TEXT NOT NULL DEFAULT '' PK5", "amount REAL", "income_forecast REAL",
               "expenses_forecast REAL", "eoy_balance_forecast REAL"},
              user_forecast_tail)},
        {"forecast_by_day_user",
         with({"profile_id INTEGER NOT NULL DEFAULT 1 PK1", "day TEXT NOT NULL PK2",
               "type TEXT NOT NULL DEFAULT '' PK3", "category TEXT NOT NULL DEFAULT '' PK4",
               "child TEXT NOT NULL DEFAULT '' PK5", "amount REAL", "income_forecast REAL",
               "expenses_forecast REAL", "balance_forecast REAL"},
              user_forecast_tail)},
        {"all_actual_transactions",
         {"id INTEGER PK1", "profile_id INTEGER NOT NULL DEFAULT 1", "account_type TEXT NOT NULL",
          "institution_name TEXT", "date TEXT", "amount REAL", "description TEXT", "category TEXT", "action TEXT",
          "stock_sale_marker BOOLEAN DEFAULT 0", "amortize_flag INTEGER", "split_transaction INTEGER",
          "income_or_expense TEXT", "is_transfer BOOLEAN DEFAULT 0", "cashflow_category TEXT DEFAULT 'Other'",
          "hash_id TEXT", "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP"}},
        {"shadow_transactions",
         {"profile_id INTEGER NOT NULL DEFAULT 1 PK1", "child_hash_id TEXT NOT NULL PK2", "hash_id TEXT",
          "date TEXT", "amortize_value REAL", "amortize_flag INTEGER", "split_value REAL",
          "unrealized_income REAL", "shadow_value REAL", "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP"}},
        {"shadow_transfer_transactions",
         {"id INTEGER PK1", "profile_id INTEGER NOT NULL DEFAULT 1", "child_hash_id TEXT", "transfer_flag BOOLEAN",
          "manual_override BOOLEAN DEFAULT 1"}},
        {"shadow_stock_sale_transactions",
         {"id INTEGER PK1", "profile_id INTEGER NOT NULL DEFAULT 1", "child_hash_id TEXT",
          "stock_sale_marker BOOLEAN DEFAULT 0", "manual_override BOOLEAN DEFAULT 1"}},
    };
  }();
  return tables;
}

// Uses profile 5 rather than the default in order to tell apart the seeds that follow the
// requested profile from those fixed to profile 1.
TEST(DatabaseManagerSetUp, FreshFileForProfileFiveHoldsExactlyTheSeeds) {
  TempDir dir;
  {
    // The inner scope destroys the manager before the test opens its own connection, so the checks
    // below read what was really left in the file.
    auto m = make(dir / "fresh.db", 5);
    EXPECT_EQ(m.profile_id(), 5);
  }
  db::Connection c(dir / "fresh.db");
  // The loop is driven by the expected map, so a newly added table is covered only once it has an
  // entry there. The table name is streamed to show which comparison failed.
  for (const auto& [table, columns] : expected_tables()) EXPECT_EQ(columns_of(c, table), columns) << table;

  // Opening as profile 5 creates no profile row with id 5: the single profile is 1, Personal, and
  // the preferences row belongs to it too. The categories and forecast rules checked next are
  // stored under 5.
  EXPECT_EQ(rows_of(c, "SELECT id, name FROM profiles"), V{"1|Personal"});
  EXPECT_EQ(rows_of(c, "SELECT profile_id, setup_complete FROM user_preferences"), V{"1|0"});
  // The ids confirm the insertion order, while sort_order starts again at 0 within each metric:
  // Salary 0, Other 1, then Rent/Mortgage 0. The parentheses around V{...} are needed because the
  // preprocessor would otherwise split the macro argument at the commas between the braces.
  EXPECT_EQ(rows_of(c, "SELECT id, profile_id, metric, name, sort_order FROM user_cashflow_categories ORDER BY id"),
            (V{"1|5|Income|Salary|0", "2|5|Income|Other|1", "3|5|Expenses|Rent/Mortgage|0", "4|5|Expenses|Other|1",
               "5|5|Investments Net Income|Stocks|0", "6|5|Investments Net Income|Bonds|1",
               "7|5|Investments Net Income|Other|2"}));
  // The payload is compared as text, not as parsed JSON, so a change in key order or spacing fails
  // here even when the meaning is the same.
  EXPECT_EQ(rows_of(c, "SELECT profile_id, payload_json FROM forecast_balance_rules_engine"),
            V{"5|{\"items\": [{\"id\": \"r_checking\", \"account\": \"checking\", \"minmax\": \"max\", "
              "\"mode\": \"percent_of\", \"basis\": \"income\", \"value\": \"\", \"percent\": \"25\"}, "
              "{\"id\": \"r_investment\", \"account\": \"investment\", \"minmax\": \"max\", \"mode\": \"value\", "
              "\"basis\": \"income\", \"value\": \"\", \"percent\": \"\"}, {\"id\": \"r_credit_card\", "
              "\"account\": \"credit_card\", \"minmax\": \"max\", \"mode\": \"value\", \"basis\": \"income\", "
              "\"value\": \"\", \"percent\": \"\"}]}"});
  for (const char* t : {"all_actual_transactions", "checking_account_transactions", "statement_credit_card_transactions",
                        "plaid_connections", "scenario_dimensions"})
    EXPECT_EQ(rows_of(c, std::string("SELECT COUNT(*) FROM ") + t), V{"0"}) << t;

  // Restricting names to the idx_ prefix leaves out the indexes SQLite makes itself for UNIQUE and
  // PRIMARY KEY, whose names begin with sqlite_autoindex. The expected list is alphabetical
  // because of ORDER BY, so a new index has to be inserted at its sorted place.
  EXPECT_EQ(rows_of(c, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name"),
            (V{"idx_all_actual_transactions_account_type", "idx_all_actual_transactions_date",
               "idx_all_actual_transactions_grid", "idx_all_actual_transactions_is_transfer",
               "idx_all_actual_transactions_profile", "idx_all_actual_transactions_stock_sale",
               "idx_cashflow_categories_profile_metric", "idx_checking_institution", "idx_fbbb_context",
               "idx_fbbb_context_day", "idx_investment_balance_statement_institution",
               "idx_shadow_transactions_grid", "idx_statement_checking_institution",
               "idx_statement_credit_card_institution", "idx_statement_investment_institution",
               "idx_txn_category_overrides_metric", "idx_txn_category_overrides_profile_hash"}));
  // Preparing the statement is enough to learn the column names, so this works although the view
  // has no rows. SELECT * also makes the comparison depend on the order in which the view declares
  // its columns.
  auto view = c.prepare("SELECT * FROM all_transactions");
  V view_columns;
  for (int i = 0; i < view.column_count(); ++i) view_columns.push_back(view.column_name(i));
  EXPECT_EQ(view_columns, V(schema::ALL_TRANSACTIONS_VIEW_COLUMNS.begin(), schema::ALL_TRANSACTIONS_VIEW_COLUMNS.end()));
}

TEST(DatabaseManagerSetUp, ProfileIdsAreCoerced) {
  // Anything that does not give a positive whole number becomes 1: plain words, 0, -3 and null.
  // Text may have spaces around it, so " 12 " gives 12. Numbers and text differ on fractions: the
  // number 7.9 is cut to 7, but the text "7.5" is rejected and gives 1.
  const std::vector<std::pair<Value, std::int64_t>> cases = {
      {Value("abc"), 1}, {Value(0), 1}, {Value(-3), 1}, {Value(), 1}, {Value("7"), 7},
      {Value(" 12 "), 12}, {Value(7.9), 7},  {Value("7.5"), 1}, {Value(4), 4}};
  // text() is tested before it is dereferenced, and a value without text is labelled "null" in the
  // failure message.
  for (const auto& [in, out] : cases) EXPECT_EQ(coerce_profile_id(in), out) << (in.text() ? *in.text() : "null");
}

// Covers three configuration outcomes: a path that cannot be found, a path rescued by the
// "backend/" fallback, and a file that is found but cannot be parsed.
TEST(DatabaseManagerSetUp, MissingConfigurationFailsBeforeTheFileIsTouched) {
  TempDir dir;
  fs::path missing = dir / "nowhere" / "statement_parser_config.yaml";
  try {
    DatabaseManager m(dir / "x.db", missing);
    // Reached only if the constructor did not throw. The try block, rather than EXPECT_THROW,
    // gives access to the exception so that its exact message, including the full path, can be
    // checked.
    FAIL() << "construction succeeded";
  } catch (const ConfigNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Config file not found: " + missing.string());
  }
  // The configuration must be resolved before the database is opened, since opening first could
  // leave a new file behind after a failed start.
  EXPECT_FALSE(fs::exists(dir / "x.db"));

  // A path through a "backend/" folder that does not exist falls back to the same path without it.
  fs::create_directories(dir / "ref");
  write_text(dir / "ref" / "cfg.yaml", "Bank:\n  checking_account:\n    fields:\n      date_field: D\n");
  DatabaseManager m(dir / "y.db", dir / "backend" / "ref" / "cfg.yaml");
  // config_path() must report the path that was actually used, not the one passed in. Reading the
  // mapping on the next line shows that the content was loaded from there as well.
  EXPECT_EQ(m.config_path(), dir / "ref" / "cfg.yaml");
  EXPECT_EQ(m._get_field_mapping("Bank", "checking_account").get(FieldKey::Date), "D");

  // The bracket is never closed, so this is malformed YAML in an existing file. It has to raise an
  // error rather than be treated as an empty configuration.
  write_text(dir / "bad.yaml", "a: [1, 2\n");
  EXPECT_THROW(DatabaseManager(dir / "z.db", dir / "bad.yaml"), std::runtime_error);
}

// Set-up runs on every construction, so each step has to be repeatable: seeds must not be inserted
// twice and tables already in the current layout must be left as they are. Both calls use profile
// 3, because another profile would bring seeds of its own.
TEST(DatabaseManagerSetUp, SecondConstructionChangesNothing) {
  TempDir dir;
  make(dir / "a.db", 3);
  std::string before = snapshot(dir / "a.db");
  make(dir / "a.db", 3);
  EXPECT_EQ(snapshot(dir / "a.db"), before);
}

TEST(DatabaseManagerSetUp, SeedsReturnButNeverOverwrite) {
  TempDir dir;
  make(dir / "a.db");
  {
    db::Connection c(dir / "a.db");
    // Each statement imitates one user change: a seed deleted, a category added that differs from
    // a seed only in case, a seed reordered, the rules payload replaced, and the profile renamed.
    c.exec("DELETE FROM user_cashflow_categories WHERE name = 'Bonds';"
           "INSERT INTO user_cashflow_categories (profile_id, metric, name, sort_order) VALUES (1, 'Income', 'salary', 9);"
           "UPDATE user_cashflow_categories SET sort_order = 5 WHERE name = 'Stocks';"
           "UPDATE forecast_balance_rules_engine SET payload_json = '{\"items\": []}';"
           "UPDATE profiles SET name = 'Home' WHERE id = 1;");
  }
  make(dir / "a.db");
  db::Connection c(dir / "a.db");
  // Bonds returns with its seeded order 1, while Stocks keeps the edited 5. Salary and salary both
  // survive, so names are matched with regard to case. ORDER BY uses SQLite's default binary
  // comparison, which puts capitals first, and that is why salary comes last.
  EXPECT_EQ(rows_of(c, "SELECT metric, name, sort_order FROM user_cashflow_categories "
                       "WHERE name IN ('Bonds', 'Stocks', 'salary', 'Salary') ORDER BY name"),
            (V{"Investments Net Income|Bonds|1", "Income|Salary|0", "Investments Net Income|Stocks|5",
               "Income|salary|9"}));
  EXPECT_EQ(rows_of(c, "SELECT payload_json FROM forecast_balance_rules_engine"), V{"{\"items\": []}"});
  // The profile seed must yield to an existing id 1 whatever its name is; otherwise a renamed
  // profile would be reset or gain a second Personal beside it.
  EXPECT_EQ(rows_of(c, "SELECT id, name FROM profiles"), V{"1|Home"});
}

// The profile seed can also collide by name. Here Personal already belongs to id 4, so the seed is
// skipped without an error and without changing that row, yet the preferences row for profile 1 is
// still created.
TEST(DatabaseManagerSetUp, PersonalTakenByAnotherProfileCreatesNoProfileOne) {
  TempDir dir;
  {
    db::Connection c(dir / "a.db");
    // Only the profiles table exists beforehand; the constructor has to create everything else
    // around it.
    c.exec(schema::PROFILES_DDL);
    c.exec("INSERT INTO profiles (id, name) VALUES (4, 'Personal')");
  }
  make(dir / "a.db");
  db::Connection c(dir / "a.db");
  EXPECT_EQ(rows_of(c, "SELECT id, name FROM profiles"), V{"4|Personal"});
  EXPECT_EQ(rows_of(c, "SELECT profile_id FROM user_preferences"), V{"1"});
}

// A file from before tables carried profile_id: a statement table and the
// consolidated table without it, a forecast table keyed without it, a view
// over the old shape and the retired setup tables.
void write_old_layout(const fs::path& p) {
  db::Connection c(p);
  // Details the migration has to cope with: legacy_note has no place in the current layout,
  // forecast_by_year_user has profile_id but outside its primary key, and the overrides are unique
  // without regard to profile. The view selects a profile_id its table lacks. SQLite accepts that
  // when the view is created and reports it only later, and it can refuse to rename tables while
  // such a view exists.
  c.exec(R"sql(
    CREATE TABLE statement_checking_account_transactions (id INTEGER PRIMARY KEY AUTOINCREMENT,
      institution_name TEXT, date TEXT, amount REAL, description TEXT, balance REAL, credit_debit TEXT,
      hash_id TEXT UNIQUE, legacy_note TEXT);
    INSERT INTO statement_checking_account_transactions (institution_name, date, amount, description, hash_id, legacy_note)
      VALUES ('Chase', '2024-01-05', -12.5, 'COFFEE', 'h1', 'x'), ('Chase', '2024-01-06', 100.0, 'PAY', 'h2', 'y');
    CREATE TABLE all_actual_transactions (id INTEGER PRIMARY KEY AUTOINCREMENT, account_type TEXT NOT NULL,
      institution_name TEXT, date TEXT, amount REAL, description TEXT, category TEXT, action TEXT,
      stock_sale_marker BOOLEAN DEFAULT 0, income_or_expense TEXT, is_transfer BOOLEAN DEFAULT 0, hash_id TEXT UNIQUE,
      created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
    INSERT INTO all_actual_transactions (account_type, date, amount, hash_id) VALUES ('checking_account', '2024-01-05', -12.5, 'h1');
    CREATE TABLE forecast_by_year_user (year INTEGER NOT NULL, type TEXT NOT NULL DEFAULT '',
      category TEXT NOT NULL DEFAULT '', child TEXT NOT NULL DEFAULT '', amount REAL, profile_id INTEGER DEFAULT 1,
      PRIMARY KEY (year, type, category, child));
    INSERT INTO forecast_by_year_user (year, type, category, child, amount, profile_id) VALUES (2030, 'Income', 'Salary', '', 5.0, 1);
    CREATE TABLE transaction_category_overrides (id INTEGER PRIMARY KEY AUTOINCREMENT, hash_id TEXT NOT NULL,
      metric TEXT NOT NULL, category_name TEXT NOT NULL, UNIQUE(hash_id, metric));
    INSERT INTO transaction_category_overrides (hash_id, metric, category_name) VALUES ('h1', 'Expenses', 'Coffee');
    CREATE VIEW all_transactions AS SELECT profile_id, hash_id FROM all_actual_transactions;
    CREATE TABLE scenario_axes (id INTEGER);
    CREATE TABLE scenario_catalog (id INTEGER);
  )sql");
}

TEST(DatabaseManagerMigration, OldLayoutKeepsEveryRowUnderProfileOne) {
  TempDir dir;
  write_old_layout(dir / "old.db");
  make(dir / "old.db");

  db::Connection c(dir / "old.db");
  // The rebuilt table must equal a fresh one, column order included: profile_id, category and
  // created_at are gained and legacy_note is dropped.
  EXPECT_EQ(columns_of(c, "statement_checking_account_transactions"),
            expected_tables().at("statement_checking_account_transactions"));
  // Row ids are carried over rather than assigned again. Columns the old table did not have take
  // their defaults, so profile_id is 1 and category is NULL.
  EXPECT_EQ(rows_of(c, "SELECT id, profile_id, date, amount, description, category, hash_id "
                       "FROM statement_checking_account_transactions ORDER BY id"),
            (V{"1|1|2024-01-05|-12.5|COFFEE|NULL|h1", "2|1|2024-01-06|100.0|PAY|NULL|h2"}));
  EXPECT_EQ(columns_of(c, "forecast_by_year_user"), expected_tables().at("forecast_by_year_user"));
  EXPECT_EQ(rows_of(c, "SELECT profile_id, year, type, category, amount FROM forecast_by_year_user"),
            V{"1|2030|Income|Salary|5.0"});
  EXPECT_EQ(rows_of(c, "SELECT profile_id, hash_id, metric, category_name FROM transaction_category_overrides"),
            V{"1|h1|Expenses|Coffee"});
  EXPECT_EQ(columns_of(c, "all_actual_transactions"), expected_tables().at("all_actual_transactions"));
  // In LIKE an underscore matches any single character, so each one is escaped to find only real
  // __old__ and __new__ names. An empty result means that the temporary copies and both retired
  // tables are gone.
  EXPECT_EQ(rows_of(c, "SELECT name FROM sqlite_master WHERE name LIKE '%\\_\\_old\\_\\_%' ESCAPE '\\' OR "
                       "name LIKE '%\\_\\_new\\_\\_%' ESCAPE '\\' OR name IN ('scenario_axes', 'scenario_catalog')"),
            V{});
  // The view is the current one, over the migrated rows (rebuilt from the combined table).
  EXPECT_EQ(rows_of(c, "SELECT profile_id, account_type, date, amount, cashflow_category, is_shadow "
                       "FROM all_transactions ORDER BY date"),
            (V{"1|checking_account|2024-01-05|-12.5|Coffee|0", "1|checking_account|2024-01-06|100.0|Other|0"}));
  // Named indexes and this profile's seeds exist already.
  EXPECT_EQ(rows_of(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_txn_category_overrides_profile_hash'"),
            V{"1"});
  EXPECT_EQ(rows_of(c, "SELECT COUNT(*) FROM user_cashflow_categories"), V{"7"});

  // Once migrated, the file must count as current. If a rebuild were triggered on every start,
  // this second pass would show it whenever it altered the snapshot.
  std::string before = snapshot(dir / "old.db");
  make(dir / "old.db");
  EXPECT_EQ(snapshot(dir / "old.db"), before);
}

TEST(DatabaseManagerMigration, FailedCopyLeavesTheOriginalTableAndRows) {
  TempDir dir;
  {
    // Two rows with one hash cannot both enter UNIQUE(profile_id, hash_id).
    db::Connection c(dir / "dup.db");
    // With no profile_id column the table qualifies for a rebuild. Both rows would be copied as
    // profile 1 with hash h, and the second (1, h) breaks the unique rule.
    c.exec("CREATE TABLE stock_sale_transactions (id INTEGER PRIMARY KEY, hash_id TEXT, stock_sale_marker BOOLEAN);"
           "INSERT INTO stock_sale_transactions (hash_id, stock_sale_marker) VALUES ('h', 1), ('h', 0);");
  }
  std::string old_sql;
  {
    db::Connection c(dir / "dup.db");
    // sqlite_master keeps the text of the CREATE statement, so comparing it later shows that the
    // old definition is still in place as well as the rows.
    old_sql = rows_of(c, "SELECT sql FROM sqlite_master WHERE name = 'stock_sale_transactions'").at(0);
  }
  // The failed rebuild must not escape as an exception: construction finishes, and this one table
  // stays in its old layout.
  make(dir / "dup.db");
  db::Connection c(dir / "dup.db");
  EXPECT_EQ(rows_of(c, "SELECT sql FROM sqlite_master WHERE name = 'stock_sale_transactions'"), V{old_sql});
  EXPECT_EQ(rows_of(c, "SELECT id, hash_id, stock_sale_marker FROM stock_sale_transactions ORDER BY id"),
            (V{"1|h|1", "2|h|0"}));
  // The abandoned copy has to be removed too, because a later start looks for such names when it
  // searches for leftovers.
  EXPECT_EQ(rows_of(c, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%\\_\\_%\\_\\_%' ESCAPE '\\'"), V{"0"});
}

// Calls the rebuild step directly on a small table to show when it acts: the table is missing, or
// force is set and profile_id is not yet part of the primary key.
TEST(DatabaseManagerMigration, RecreateHonoursForceAndExistingKeys) {
  TempDir dir;
  auto m = make(dir / "a.db");
  // The reference belongs to the manager, so m has to stay alive for the whole test, unlike in the
  // tests that discard it after set-up.
  auto& c = m.conn();
  c.exec("CREATE TABLE t (a TEXT, profile_id INTEGER, PRIMARY KEY (a)); INSERT INTO t VALUES ('x', 2);");
  const std::string ddl = "CREATE TABLE IF NOT EXISTS t (profile_id INTEGER NOT NULL DEFAULT 1, a TEXT, "
                          "b TEXT DEFAULT 'd', PRIMARY KEY (profile_id, a))";
  m._recreate_table_with_ddl_and_profile_id("t", ddl);  // has profile_id, no force: untouched
  // Still two columns: b from the DDL was not added, which shows that the call returned without
  // rebuilding.
  EXPECT_EQ(columns_of(c, "t").size(), 2u);
  m._recreate_table_with_ddl_and_profile_id("t", ddl, true);  // profile_id outside the key: rebuilt
  // The stored profile 2 is copied and not replaced by the column default of 1. Only b, which the
  // old table lacked, is filled from its default.
  EXPECT_EQ(rows_of(c, "SELECT profile_id, a, b FROM t"), V{"2|x|d"});
  std::string sql = rows_of(c, "SELECT sql FROM sqlite_master WHERE name = 't'").at(0);
  m._recreate_table_with_ddl_and_profile_id("t", ddl, true);  // now inside the key: untouched
  EXPECT_EQ(rows_of(c, "SELECT sql FROM sqlite_master WHERE name = 't'"), V{sql});
  m._recreate_table_with_ddl_and_profile_id("u", "CREATE TABLE u (profile_id INTEGER)");  // missing: created
  EXPECT_TRUE(m._table_exists("u"));
}

TEST(DatabaseManagerMigration, LeftoversAreRestoredWhenTheyHoldTheOnlyCopy) {
  TempDir dir;
  make(dir / "a.db");
  {
    db::Connection c(dir / "a.db");
    // An interrupted rebuild: the rows live only in the old copy.
    c.exec("ALTER TABLE split_transactions RENAME TO split_transactions__old__1700000000;"
           "INSERT INTO split_transactions__old__1700000000 (profile_id, hash_id, split_transaction) VALUES (1, 'h', 40);"
           // A stale copy beside its intact table.
           "INSERT INTO amortize_transactions (profile_id, hash_id, amortize_flag) VALUES (1, 'a', 12);"
           "CREATE TABLE amortize_transactions__new__1700000000 AS SELECT * FROM amortize_transactions;"
           // The only copy of a table that came back empty in the meantime.
           "INSERT INTO stock_sale_transactions (profile_id, hash_id, stock_sale_marker) VALUES (1, 's', 1);"
           "ALTER TABLE stock_sale_transactions RENAME TO stock_sale_transactions__new__1700000000;");
    // Runs after the rename, so it creates an empty table beside the filled copy. The mere
    // presence of the main table therefore cannot decide that a leftover may be deleted; its rows
    // have to be considered too.
    c.exec(schema::STOCK_SALE_TRANSACTIONS_DDL);
  }
  make(dir / "a.db");
  db::Connection c(dir / "a.db");
  EXPECT_EQ(rows_of(c, "SELECT profile_id, hash_id, split_transaction FROM split_transactions"), V{"1|h|40"});
  EXPECT_EQ(rows_of(c, "SELECT hash_id, amortize_flag FROM amortize_transactions"), V{"a|12"});
  EXPECT_EQ(rows_of(c, "SELECT hash_id, stock_sale_marker FROM stock_sale_transactions"), V{"s|1"});
  // Every leftover must be gone after recovery, whether it was restored or discarded.
  EXPECT_EQ(rows_of(c, "SELECT name FROM sqlite_master WHERE name LIKE '%\\_\\_%\\_\\_%' ESCAPE '\\'"), V{});
}

// Starts from a layout in which all_transactions was a real table. Tables and views share one set
// of names in SQLite, so the table has to give up the name before the view can be created.
TEST(DatabaseManagerMigration, RetiredConsolidatedTableIsHandedOver) {
  TempDir dir;
  {
    db::Connection c(dir / "a.db");
    c.exec("CREATE TABLE all_transactions (id INTEGER PRIMARY KEY AUTOINCREMENT, profile_id INTEGER NOT NULL DEFAULT 1,"
           " account_type TEXT NOT NULL, institution_name TEXT, date TEXT, amount REAL, description TEXT,"
           " category TEXT, action TEXT, stock_sale_marker BOOLEAN DEFAULT 0, income_or_expense TEXT,"
           " is_transfer BOOLEAN DEFAULT 0, hash_id TEXT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
           " UNIQUE(profile_id, hash_id));"
           "INSERT INTO all_transactions (account_type, date, amount, hash_id) VALUES ('checking_account', '2024-01-01', 1.0, 'h');");
  }
  make(dir / "a.db");
  db::Connection c(dir / "a.db");
  EXPECT_EQ(rows_of(c, "SELECT type FROM sqlite_master WHERE name = 'all_transactions'"), V{"view"});
  auto columns = c.column_names("all_actual_transactions");
  // The old table has 14 columns and gains amortize_flag, split_transaction and cashflow_category,
  // making 17. It already had profile_id, so it is extended in place, and its column order differs
  // from a fresh file. Code that reads this table should therefore name its columns and not rely
  // on their position.
  EXPECT_EQ(columns.size(), 17u);
  EXPECT_EQ(columns.back(), "cashflow_category");  // a late column, added at the end
  // The consolidated rows are rebuilt from the (empty) combined tables.
  EXPECT_EQ(rows_of(c, "SELECT COUNT(*) FROM all_transactions"), V{"0"});
}

}  // namespace
}  // namespace corvane::ledger
