// Table, index and view definitions of the ledger store, and its seeds.
//
// Each CREATE statement here is the one definition of its table: the schema
// set-up creates missing tables with it and the per-profile migration
// rebuilds older tables to it, so the two can never drift apart. Other
// modules that need one of these tables use the constant instead of writing
// their own copy.
#pragma once

#include "appstate/setup_tables.h"

#include <array>
#include <string_view>

namespace corvane::ledger::schema {

// ---- profiles and guided setup -------------------------------------------

inline constexpr std::string_view PROFILES_DDL = R"sql(CREATE TABLE IF NOT EXISTS profiles (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
))sql";

// The guided-setup tables are shared with the server and the Sample tools;
// their one definition lives in appstate.
using appstate::RETIRED_SETUP_TABLES;
using appstate::SCENARIO_DIMENSION_OPTIONS_DDL;
using appstate::SCENARIO_DIMENSIONS_DDL;
using appstate::USER_PREFERENCES_DDL;

// ---- transactions by account type ------------------------------------------
// The statement, combined and bank-link tables of one account type share one
// shape.

inline constexpr std::string_view STATEMENT_CHECKING_ACCOUNT_TRANSACTIONS_DDL =
    R"sql(CREATE TABLE IF NOT EXISTS statement_checking_account_transactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL DEFAULT 1,
    institution_name TEXT,
    date TEXT,
    amount REAL,
    description TEXT,
    balance REAL,
    credit_debit TEXT,
    category TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    hash_id TEXT,
    UNIQUE(profile_id, hash_id)
))sql";

inline constexpr std::string_view CHECKING_ACCOUNT_TRANSACTIONS_DDL =
    R"sql(CREATE TABLE IF NOT EXISTS checking_account_transactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL DEFAULT 1,
    institution_name TEXT,
    date TEXT,
    amount REAL,
    description TEXT,
    balance REAL,
    credit_debit TEXT,
    category TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    hash_id TEXT,
    UNIQUE(profile_id, hash_id)
))sql";

inline constexpr std::string_view PLAID_CHECKING_ACCOUNT_TRANSACTIONS_DDL =
    R"sql(CREATE TABLE IF NOT EXISTS plaid_checking_account_transactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL DEFAULT 1,
    institution_name TEXT,
    date TEXT,
    amount REAL,
    description TEXT,
    balance REAL,
    credit_debit TEXT,
    category TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    hash_id TEXT,
    UNIQUE(profile_id, hash_id)
))sql";

inline constexpr std::string_view STATEMENT_CREDIT_CARD_TRANSACTIONS_DDL =
    R"sql(CREATE TABLE IF NOT EXISTS statement_credit_card_transactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL DEFAULT 1,
    institution_name TEXT,
    date TEXT,
    amount REAL,
    description TEXT,
    category TEXT,
    hash_id TEXT,
    UNIQUE(profile_id, hash_id)
))sql";

inline constexpr std::string_view CREDIT_CARD_TRANSACTIONS_DDL =
    R"sql(CREATE TABLE IF NOT EXISTS credit_card_transactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL DEFAULT 1,
    institution_name TEXT,
    date TEXT,
    amount REAL,
    description TEXT,
    category TEXT,
    hash_id TEXT,
    UNIQUE(profile_id, hash_id)
))sql";

inline constexpr std::string_view PLAID_CREDIT_CARD_TRANSACTIONS_DDL =
    R"sql(CREATE TABLE IF NOT EXISTS plaid_credit_card_transactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL DEFAULT 1,
    institution_name TEXT,
    date TEXT,
    amount REAL,
    description TEXT,
    category TEXT,
    hash_id TEXT,
    UNIQUE(profile_id, hash_id)
))sql";

inline constexpr std::string_view STATEMENT_INVESTMENT_ACCOUNT_TRANSACTIONS_DDL =
    R"sql(CREATE TABLE IF NOT EXISTS statement_investment_account_transactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL DEFAULT 1,
    institution_name TEXT,
    date TEXT,
    amount REAL,
    description TEXT,
    action TEXT,
    hash_id TEXT,
    UNIQUE(profile_id, hash_id)
))sql";

inline constexpr std::string_view INVESTMENT_ACCOUNT_TRANSACTIONS_DDL =
    R"sql(CREATE TABLE IF NOT EXISTS investment_account_transactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL DEFAULT 1,
    institution_name TEXT,
    date TEXT,
    amount REAL,
    description TEXT,
    action TEXT,
    hash_id TEXT,
    UNIQUE(profile_id, hash_id)
))sql";

inline constexpr std::string_view PLAID_INVESTMENT_ACCOUNT_TRANSACTIONS_DDL =
    R"sql(CREATE TABLE IF NOT EXISTS plaid_investment_account_transactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL DEFAULT 1,
    institution_name TEXT,
    date TEXT,
    amount REAL,
    description TEXT,
    action TEXT,
    hash_id TEXT,
    UNIQUE(profile_id, hash_id)
))sql";

// One reported investment balance of a profile on a day.
inline constexpr std::string_view INVESTMENT_ACCOUNT_BALANCE_STATEMENT_DDL =
    R"sql(CREATE TABLE IF NOT EXISTS investment_account_balance_statement (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL DEFAULT 1,
    institution_name TEXT,
    date TEXT,
    amount REAL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    hash_id TEXT,
    UNIQUE(profile_id, hash_id)
))sql";

// The institutions a profile's statements are held under, read per table
// by a skip over this index rather than a pass over every row.
inline constexpr std::array<std::string_view, 4> STATEMENT_INSTITUTION_INDEXES = {
    "CREATE INDEX IF NOT EXISTS idx_statement_checking_institution "
    "ON statement_checking_account_transactions (profile_id, institution_name)",
    "CREATE INDEX IF NOT EXISTS idx_statement_credit_card_institution "
    "ON statement_credit_card_transactions (profile_id, institution_name)",
    "CREATE INDEX IF NOT EXISTS idx_statement_investment_institution "
    "ON statement_investment_account_transactions (profile_id, institution_name)",
    "CREATE INDEX IF NOT EXISTS idx_investment_balance_statement_institution "
    "ON investment_account_balance_statement (profile_id, institution_name)",
};

// The institutions of a profile's combined checking rows, read by a seek
// into this index (transfer matching asks whether there are two).
inline constexpr std::string_view CHECKING_INSTITUTION_INDEX =
    "CREATE INDEX IF NOT EXISTS idx_checking_institution "
    "ON checking_account_transactions (profile_id, institution_name)";

// The column mapping of a profile's last statement import per institution
// and account type (a JSON object of field key to column name, in the
// mapping's order), written in the import's own transaction, and the order
// its slash dates were read in ("day_first" or "month_first", NULL while no
// file told it), and the convention of its card files' signs once one was
// chosen ("charges_negative" or "charges_positive"). A file of an older build
// lacks date_order and sign_convention until set-up adds them.
inline constexpr std::string_view STATEMENT_UPLOAD_MAPPINGS_DDL =
    R"sql(CREATE TABLE IF NOT EXISTS statement_upload_mappings (
    profile_id INTEGER NOT NULL,
    institution_name TEXT NOT NULL,
    account_type TEXT NOT NULL,
    field_mapping TEXT NOT NULL,
    uploaded_at TEXT NOT NULL,
    date_order TEXT,
    sign_convention TEXT,
    PRIMARY KEY (profile_id, institution_name, account_type)
))sql";

// ---- bank connections ------------------------------------------------------

// One linked bank login of a profile and its refresh status; the access
// token itself lives in the bank link's encrypted token store.
inline constexpr std::string_view PLAID_CONNECTIONS_DDL = R"sql(CREATE TABLE IF NOT EXISTS plaid_connections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL DEFAULT 1,
    token_label TEXT NOT NULL,
    item_id TEXT,
    institution_id TEXT,
    institution_name TEXT,
    status TEXT NOT NULL DEFAULT 'idle',
    last_refresh_started_at TEXT,
    last_refresh_at TEXT,
    last_success_at TEXT,
    last_error TEXT,
    last_transactions_saved INTEGER DEFAULT 0,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(profile_id, token_label)
))sql";

// ---- marks and overrides of actual transactions ----------------------------

inline constexpr std::string_view TRANSFER_TRANSACTIONS_DDL = R"sql(CREATE TABLE IF NOT EXISTS transfer_transactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL DEFAULT 1,
    hash_id TEXT,
    transfer_flag BOOLEAN,
    manual_transfer BOOLEAN DEFAULT 0,
    auto_transfer_flag BOOLEAN DEFAULT 0,
    manual_transfer_removal BOOLEAN DEFAULT 0,
    UNIQUE(profile_id, hash_id)
))sql";

inline constexpr std::string_view TRANSACTION_CATEGORY_OVERRIDES_DDL =
    R"sql(CREATE TABLE IF NOT EXISTS transaction_category_overrides (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL DEFAULT 1,
    hash_id TEXT NOT NULL,
    metric TEXT NOT NULL,
    category_name TEXT NOT NULL,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(profile_id, hash_id, metric)
))sql";
inline constexpr std::array<std::string_view, 2> TRANSACTION_CATEGORY_OVERRIDES_INDEXES = {
    "CREATE INDEX IF NOT EXISTS idx_txn_category_overrides_metric ON transaction_category_overrides (metric)",
    "CREATE INDEX IF NOT EXISTS idx_txn_category_overrides_profile_hash "
    "ON transaction_category_overrides (profile_id, hash_id)",
};

inline constexpr std::string_view STOCK_SALE_TRANSACTIONS_DDL =
    R"sql(CREATE TABLE IF NOT EXISTS stock_sale_transactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL DEFAULT 1,
    hash_id TEXT,
    stock_sale_marker BOOLEAN DEFAULT 0,
    manual_override BOOLEAN DEFAULT 1,
    UNIQUE(profile_id, hash_id)
))sql";

// amortize_flag: NULL for none, else the number of months (1 to 360).
inline constexpr std::string_view AMORTIZE_TRANSACTIONS_DDL = R"sql(CREATE TABLE IF NOT EXISTS amortize_transactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL DEFAULT 1,
    hash_id TEXT,
    amortize_flag INTEGER,
    manual_override BOOLEAN DEFAULT 1,
    UNIQUE(profile_id, hash_id)
))sql";

// split_transaction: NULL when not split, else the whole-number split amount.
inline constexpr std::string_view SPLIT_TRANSACTIONS_DDL = R"sql(CREATE TABLE IF NOT EXISTS split_transactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL DEFAULT 1,
    hash_id TEXT,
    split_transaction INTEGER,
    manual_override BOOLEAN DEFAULT 1,
    UNIQUE(profile_id, hash_id)
))sql";

// ---- cash-flow categories --------------------------------------------------

inline constexpr std::string_view USER_CASHFLOW_CATEGORIES_DDL =
    R"sql(CREATE TABLE IF NOT EXISTS user_cashflow_categories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL DEFAULT 1,
    metric TEXT NOT NULL,
    name TEXT NOT NULL,
    sort_order INTEGER DEFAULT 0,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(profile_id, metric, name)
))sql";
inline constexpr std::string_view USER_CASHFLOW_CATEGORIES_INDEX =
    "CREATE INDEX IF NOT EXISTS idx_cashflow_categories_profile_metric "
    "ON user_cashflow_categories (profile_id, metric)";

struct DefaultCategory {
  std::string_view metric;
  std::string_view name;
  int sort_order;
};
// Seeded for the constructing profile, each unless that (profile, metric, name) exists.
inline constexpr std::array<DefaultCategory, 7> DEFAULT_CASHFLOW_CATEGORIES = {{
    {"Income", "Salary", 0},
    {"Income", "Other", 1},
    {"Expenses", "Rent/Mortgage", 0},
    {"Expenses", "Other", 1},
    {"Investments Net Income", "Stocks", 0},
    {"Investments Net Income", "Bonds", 1},
    {"Investments Net Income", "Other", 2},
}};

// ---- forecast storage ------------------------------------------------------

inline constexpr std::string_view FORECAST_BALANCE_RULES_ENGINE_DDL =
    R"sql(CREATE TABLE IF NOT EXISTS forecast_balance_rules_engine (
    profile_id INTEGER PRIMARY KEY,
    payload_json TEXT NOT NULL,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
))sql";

// The balance rules a profile starts with, as stored (the separators are
// part of the stored text).
inline constexpr std::string_view DEFAULT_BALANCE_RULES_PAYLOAD =
    R"json({"items": [{"id": "r_checking", "account": "checking", "minmax": "max", "mode": "percent_of", "basis": "income", "value": "", "percent": "25"}, {"id": "r_investment", "account": "investment", "minmax": "max", "mode": "value", "basis": "income", "value": "", "percent": ""}, {"id": "r_credit_card", "account": "credit_card", "minmax": "max", "mode": "value", "basis": "income", "value": "", "percent": ""}]})json";

inline constexpr std::string_view FORECAST_BALANCE_BREAKDOWN_BY_DAY_USER_DDL =
    R"sql(CREATE TABLE IF NOT EXISTS forecast_balance_breakdown_by_day_user (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL DEFAULT 1,
    forecast_version TEXT NOT NULL DEFAULT '',
    forecast_scenario TEXT NOT NULL DEFAULT '',
    day TEXT NOT NULL,
    checking_balance REAL,
    credit_card_balance REAL,
    investment_balance REAL,
    total_balance REAL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(profile_id, forecast_version, forecast_scenario, day)
))sql";
inline constexpr std::array<std::string_view, 2> FORECAST_BALANCE_BREAKDOWN_BY_DAY_USER_INDEXES = {
    "CREATE INDEX IF NOT EXISTS idx_fbbb_context "
    "ON forecast_balance_breakdown_by_day_user (profile_id, forecast_version, forecast_scenario)",
    "CREATE INDEX IF NOT EXISTS idx_fbbb_context_day "
    "ON forecast_balance_breakdown_by_day_user (profile_id, forecast_version, forecast_scenario, day)",
};

inline constexpr std::string_view FORECAST_BY_YEAR_DDL = R"sql(CREATE TABLE IF NOT EXISTS forecast_by_year (
    profile_id INTEGER NOT NULL DEFAULT 1,
    year INTEGER NOT NULL,
    income_forecast REAL,
    expenses_forecast REAL,
    eoy_balance_forecast REAL,
    PRIMARY KEY (profile_id, year)
))sql";

inline constexpr std::string_view FORECAST_BY_DAY_DDL = R"sql(CREATE TABLE IF NOT EXISTS forecast_by_day (
    profile_id INTEGER NOT NULL DEFAULT 1,
    day TEXT NOT NULL,
    income_forecast REAL,
    expenses_forecast REAL,
    balance_forecast REAL,
    PRIMARY KEY (profile_id, day)
))sql";

inline constexpr std::string_view FORECAST_BY_YEAR_USER_DDL = R"sql(CREATE TABLE IF NOT EXISTS forecast_by_year_user (
    profile_id INTEGER NOT NULL DEFAULT 1,
    year INTEGER NOT NULL,
    type TEXT NOT NULL DEFAULT '',
    category TEXT NOT NULL DEFAULT '',
    child TEXT NOT NULL DEFAULT '',
    amount REAL,
    income_forecast REAL,
    expenses_forecast REAL,
    eoy_balance_forecast REAL,
    forecast_version TEXT NOT NULL DEFAULT '',
    forecast_scenario TEXT NOT NULL DEFAULT '',
    preset_scenario TEXT NOT NULL DEFAULT '',
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (profile_id, year, type, category, child)
))sql";

inline constexpr std::string_view FORECAST_BY_DAY_USER_DDL = R"sql(CREATE TABLE IF NOT EXISTS forecast_by_day_user (
    profile_id INTEGER NOT NULL DEFAULT 1,
    day TEXT NOT NULL,
    type TEXT NOT NULL DEFAULT '',
    category TEXT NOT NULL DEFAULT '',
    child TEXT NOT NULL DEFAULT '',
    amount REAL,
    income_forecast REAL,
    expenses_forecast REAL,
    balance_forecast REAL,
    forecast_version TEXT NOT NULL DEFAULT '',
    forecast_scenario TEXT NOT NULL DEFAULT '',
    preset_scenario TEXT NOT NULL DEFAULT '',
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (profile_id, day, type, category, child)
))sql";

// ---- consolidated transactions, derived rows and the transaction view ------

inline constexpr std::string_view ALL_ACTUAL_TRANSACTIONS_DDL =
    R"sql(CREATE TABLE IF NOT EXISTS all_actual_transactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL DEFAULT 1,
    account_type TEXT NOT NULL,
    institution_name TEXT,
    date TEXT,
    amount REAL,
    description TEXT,
    category TEXT,
    action TEXT,
    stock_sale_marker BOOLEAN DEFAULT 0,
    amortize_flag INTEGER,
    split_transaction INTEGER,
    income_or_expense TEXT,
    is_transfer BOOLEAN DEFAULT 0,
    cashflow_category TEXT DEFAULT 'Other',
    hash_id TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(profile_id, hash_id)
))sql";
// The last one holds a profile's rows in the grid's order (a rebuild stores
// each row's day as its date; the grid shows a day's rows latest id first),
// so that a page of older rows is read from its first row on.
inline constexpr std::array<std::string_view, 6> ALL_ACTUAL_TRANSACTIONS_INDEXES = {
    "CREATE INDEX IF NOT EXISTS idx_all_actual_transactions_date ON all_actual_transactions (date)",
    "CREATE INDEX IF NOT EXISTS idx_all_actual_transactions_account_type ON all_actual_transactions (account_type)",
    "CREATE INDEX IF NOT EXISTS idx_all_actual_transactions_is_transfer ON all_actual_transactions (is_transfer)",
    "CREATE INDEX IF NOT EXISTS idx_all_actual_transactions_stock_sale ON all_actual_transactions (stock_sale_marker)",
    "CREATE INDEX IF NOT EXISTS idx_all_actual_transactions_profile ON all_actual_transactions (profile_id)",
    "CREATE INDEX IF NOT EXISTS idx_all_actual_transactions_grid ON all_actual_transactions (profile_id, date, id)",
};

struct LateColumn {
  std::string_view name;
  std::string_view type;
};
// Columns that an older consolidated table may lack; added where missing.
inline constexpr std::array<LateColumn, 3> ALL_ACTUAL_TRANSACTIONS_LATE_COLUMNS = {{
    {"amortize_flag", "INTEGER"},
    {"split_transaction", "INTEGER"},
    {"cashflow_category", "TEXT"},
}};

inline constexpr std::string_view SHADOW_TRANSACTIONS_DDL = R"sql(CREATE TABLE IF NOT EXISTS shadow_transactions (
    profile_id INTEGER NOT NULL DEFAULT 1,
    child_hash_id TEXT NOT NULL,
    hash_id TEXT,
    date TEXT,
    amortize_value REAL,
    amortize_flag INTEGER,
    split_value REAL,
    unrealized_income REAL,
    shadow_value REAL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (profile_id, child_hash_id)
))sql";

// A profile's derived rows in the grid's order: newest day first, a day's
// rows by child_hash_id.
inline constexpr std::string_view SHADOW_TRANSACTIONS_GRID_INDEX =
    "CREATE INDEX IF NOT EXISTS idx_shadow_transactions_grid ON shadow_transactions "
    "(profile_id, date DESC, child_hash_id)";

inline constexpr std::string_view SHADOW_TRANSFER_TRANSACTIONS_DDL =
    R"sql(CREATE TABLE IF NOT EXISTS shadow_transfer_transactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL DEFAULT 1,
    child_hash_id TEXT,
    transfer_flag BOOLEAN,
    manual_override BOOLEAN DEFAULT 1,
    UNIQUE(profile_id, child_hash_id)
))sql";

inline constexpr std::string_view SHADOW_STOCK_SALE_TRANSACTIONS_DDL =
    R"sql(CREATE TABLE IF NOT EXISTS shadow_stock_sale_transactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL DEFAULT 1,
    child_hash_id TEXT,
    stock_sale_marker BOOLEAN DEFAULT 0,
    manual_override BOOLEAN DEFAULT 1,
    UNIQUE(profile_id, child_hash_id)
))sql";

// Where a retired layout kept its consolidated rows when the current table
// already exists.
inline constexpr std::string_view ALL_TRANSACTIONS_LEGACY_TABLE = "all_transactions_legacy";

// Every actual row followed by every derived row, all profiles; readers
// filter on profile_id. Each row shows at most one category override: the
// one whose metric matches the row's income/expense side, else the one of
// the account type's own metric, else the latest written.
inline constexpr std::string_view ALL_TRANSACTIONS_VIEW_DDL = R"sql(CREATE VIEW all_transactions AS
SELECT
    a.id AS id,
    a.profile_id AS profile_id,
    a.account_type AS account_type,
    a.institution_name AS institution_name,
    a.date AS date,
    a.amount AS amount,
    a.description AS description,
    a.category AS category,
    a.action AS action,
    a.stock_sale_marker AS stock_sale_marker,
    a.amortize_flag AS amortize_flag,
    a.split_transaction AS split_transaction,
    a.income_or_expense AS income_or_expense,
    a.is_transfer AS is_transfer,
    COALESCE(
        (SELECT o.category_name FROM transaction_category_overrides o
         WHERE o.profile_id = a.profile_id AND o.hash_id = a.hash_id
           AND o.metric = CASE a.income_or_expense
                              WHEN 'income' THEN 'Income'
                              WHEN 'expense' THEN 'Expenses'
                              WHEN 'investments net income' THEN 'Investments Net Income' END),
        (SELECT o.category_name FROM transaction_category_overrides o
         WHERE o.profile_id = a.profile_id AND o.hash_id = a.hash_id
           AND o.metric = CASE a.account_type
                              WHEN 'checking_account' THEN 'Income'
                              WHEN 'credit_card' THEN 'Expenses'
                              WHEN 'investment_account' THEN 'Investments Net Income' END),
        (SELECT o.category_name FROM transaction_category_overrides o
         WHERE o.profile_id = a.profile_id AND o.hash_id = a.hash_id
         ORDER BY o.updated_at DESC, o.id DESC LIMIT 1),
        a.cashflow_category, 'Other') AS cashflow_category,
    a.hash_id AS hash_id,
    a.created_at AS created_at,
    NULL AS child_hash_id,
    0 AS is_shadow
FROM all_actual_transactions a
UNION ALL
SELECT
    NULL,
    s.profile_id,
    'shadow',
    NULL,
    s.date,
    s.amount,
    s.description,
    NULL,
    NULL,
    s.stock_sale_marker,
    NULL,
    NULL,
    s.income_or_expense,
    s.is_transfer,
    COALESCE(
        (SELECT o.category_name FROM transaction_category_overrides o
         WHERE o.profile_id = s.profile_id AND o.hash_id = s.child_hash_id
           AND o.metric = CASE s.income_or_expense
                              WHEN 'income' THEN 'Income'
                              WHEN 'expense' THEN 'Expenses'
                              WHEN 'investments net income' THEN 'Investments Net Income' END),
        (SELECT o.category_name FROM transaction_category_overrides o
         WHERE o.profile_id = s.profile_id AND o.hash_id = s.child_hash_id
         ORDER BY o.updated_at DESC, o.id DESC LIMIT 1),
        s.parent_cashflow_category, 'Other'),
    s.hash_id,
    s.created_at,
    s.child_hash_id,
    1
FROM (
    SELECT
        sh.profile_id AS profile_id,
        sh.child_hash_id AS child_hash_id,
        sh.hash_id AS hash_id,
        sh.date AS date,
        sh.created_at AS created_at,
        COALESCE(sh.shadow_value, sh.amortize_value, sh.split_value, sh.unrealized_income) AS amount,
        CASE WHEN sh.unrealized_income IS NOT NULL THEN 'Unrealized Gains'
             WHEN sh.split_value IS NOT NULL THEN 'Split Transaction'
             WHEN sh.amortize_value IS NOT NULL THEN 'Amortized Transaction'
             ELSE 'Shadow Transaction' END AS description,
        CASE WHEN ss.stock_sale_marker = 1 THEN 1 ELSE 0 END AS stock_sale_marker,
        CASE WHEN st.transfer_flag = 1 THEN 1 ELSE 0 END AS is_transfer,
        CASE WHEN sh.unrealized_income IS NOT NULL THEN 'investments net income'
             WHEN (sh.amortize_value IS NOT NULL OR sh.split_value IS NOT NULL)
                  AND p.income_or_expense IS NOT NULL THEN p.income_or_expense
             WHEN COALESCE(sh.shadow_value, sh.amortize_value, sh.split_value, sh.unrealized_income) >= 0
                  THEN 'income'
             ELSE 'expense' END AS income_or_expense,
        p.cashflow_category AS parent_cashflow_category
    FROM shadow_transactions sh
    LEFT JOIN all_actual_transactions p ON p.profile_id = sh.profile_id AND p.hash_id = sh.hash_id
    LEFT JOIN shadow_stock_sale_transactions ss
           ON ss.profile_id = sh.profile_id AND ss.child_hash_id = sh.child_hash_id
    LEFT JOIN shadow_transfer_transactions st
           ON st.profile_id = sh.profile_id AND st.child_hash_id = sh.child_hash_id
) s)sql";

inline constexpr std::array<std::string_view, 19> ALL_TRANSACTIONS_VIEW_COLUMNS = {
    "id",           "profile_id",         "account_type",      "institution_name", "date",
    "amount",       "description",        "category",          "action",           "stock_sale_marker",
    "amortize_flag", "split_transaction", "income_or_expense", "is_transfer",      "cashflow_category",
    "hash_id",      "created_at",         "child_hash_id",     "is_shadow"};

// ---- set-up order ----------------------------------------------------------

struct TableDefinition {
  std::string_view name;
  std::string_view ddl;
};

// The tables that carry profile_id inside their unique key, rebuilt (without
// force) when an older file lacks the column, in this order.
inline constexpr std::array<TableDefinition, 20> PER_PROFILE_MIGRATION_TABLES = {{
    {"statement_checking_account_transactions", STATEMENT_CHECKING_ACCOUNT_TRANSACTIONS_DDL},
    {"checking_account_transactions", CHECKING_ACCOUNT_TRANSACTIONS_DDL},
    {"plaid_checking_account_transactions", PLAID_CHECKING_ACCOUNT_TRANSACTIONS_DDL},
    {"statement_credit_card_transactions", STATEMENT_CREDIT_CARD_TRANSACTIONS_DDL},
    {"credit_card_transactions", CREDIT_CARD_TRANSACTIONS_DDL},
    {"plaid_credit_card_transactions", PLAID_CREDIT_CARD_TRANSACTIONS_DDL},
    {"statement_investment_account_transactions", STATEMENT_INVESTMENT_ACCOUNT_TRANSACTIONS_DDL},
    {"investment_account_transactions", INVESTMENT_ACCOUNT_TRANSACTIONS_DDL},
    {"plaid_investment_account_transactions", PLAID_INVESTMENT_ACCOUNT_TRANSACTIONS_DDL},
    {"investment_account_balance_statement", INVESTMENT_ACCOUNT_BALANCE_STATEMENT_DDL},
    {"transfer_transactions", TRANSFER_TRANSACTIONS_DDL},
    {"user_cashflow_categories", USER_CASHFLOW_CATEGORIES_DDL},
    {"transaction_category_overrides", TRANSACTION_CATEGORY_OVERRIDES_DDL},
    {"stock_sale_transactions", STOCK_SALE_TRANSACTIONS_DDL},
    {"amortize_transactions", AMORTIZE_TRANSACTIONS_DDL},
    {"split_transactions", SPLIT_TRANSACTIONS_DDL},
    {"all_actual_transactions", ALL_ACTUAL_TRANSACTIONS_DDL},
    {"shadow_transactions", SHADOW_TRANSACTIONS_DDL},
    {"shadow_transfer_transactions", SHADOW_TRANSFER_TRANSACTIONS_DDL},
    {"shadow_stock_sale_transactions", SHADOW_STOCK_SALE_TRANSACTIONS_DDL},
}};

// The forecast tables, rebuilt (with force) whenever profile_id is missing or
// outside their keys, in this order.
inline constexpr std::array<TableDefinition, 6> FORECAST_MIGRATION_TABLES = {{
    {"forecast_balance_rules_engine", FORECAST_BALANCE_RULES_ENGINE_DDL},
    {"forecast_balance_breakdown_by_day_user", FORECAST_BALANCE_BREAKDOWN_BY_DAY_USER_DDL},
    {"forecast_by_year", FORECAST_BY_YEAR_DDL},
    {"forecast_by_day", FORECAST_BY_DAY_DDL},
    {"forecast_by_year_user", FORECAST_BY_YEAR_USER_DDL},
    {"forecast_by_day_user", FORECAST_BY_DAY_USER_DDL},
}};

// The definition of a ledger table by name (any table of this file), or an
// empty view when the name is not one of them.
std::string_view table_ddl(std::string_view table);

}  // namespace corvane::ledger::schema
