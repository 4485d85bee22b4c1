// The consolidated transaction table all_actual_transactions, the derived-row
// tables, the transaction view, and the rebuild of one profile's
// consolidated rows (operations of DatabaseManager).
#include <string>

#include "ledger/database_manager.h"
#include "ledger/ledger_schema.h"
#include "ledger/refresh_state.h"
#include "ledger/schema_internal.h"

namespace corvane::ledger {

namespace {

template <class F>
void silently(F&& fn) {
  try {
    fn();
  } catch (const std::exception&) {
  }
}

// The white space that trimming an action removes: every character that
// counts as white space in Unicode text (as in the description hash).
constexpr std::string_view kActionTrimSet =
    " \t\n\v\f\r\x1c\x1d\x1e\x1f"
    "\xc2\x85\xc2\xa0\xe1\x9a\x80"
    "\xe2\x80\x80\xe2\x80\x81\xe2\x80\x82\xe2\x80\x83\xe2\x80\x84\xe2\x80\x85\xe2\x80\x86"
    "\xe2\x80\x87\xe2\x80\x88\xe2\x80\x89\xe2\x80\x8a"
    "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80";

// A stored date as a day: YYYY-MM-DD... keeps its first ten characters,
// MM/DD/YYYY is rearranged, anything else keeps its first ten characters.
constexpr std::string_view kDayExpr =
    "CASE WHEN c.date IS NULL THEN NULL "
    "WHEN substr(c.date, 1, 10) GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' THEN substr(c.date, 1, 10) "
    "WHEN substr(c.date, 1, 10) GLOB '[0-9][0-9]/[0-9][0-9]/[0-9][0-9][0-9][0-9]' "
    "THEN substr(c.date, 7, 4) || '-' || substr(c.date, 1, 2) || '-' || substr(c.date, 4, 2) "
    "ELSE substr(c.date, 1, 10) END";

// Which of the joined tables hold rows of the profile; a join that cannot
// match is left out of the statement (its columns read as no mark).
struct JoinedTables {
  bool amortize = true, split = true, transfer = true, overrides = true, carry = true, stock_sale = true;
};

std::string rebuild_insert_sql(AccountType t, const JoinedTables& j) {
  std::string_view combined, type_text, metric, category, action, stock_sale, income_or_expense;
  bool investment = false;
  switch (t) {
    case AccountType::CheckingAccount:
      combined = "checking_account_transactions";
      type_text = "checking_account";
      metric = "Income";
      category = "c.category";
      action = "NULL";
      stock_sale = "0";
      // The debit/credit marker wins over the sign.
      income_or_expense =
          "CASE WHEN c.amount IS NULL THEN NULL "
          "WHEN c.credit_debit IS NOT NULL AND instr(lower(c.credit_debit), 'debit') > 0 THEN 'expense' "
          "WHEN c.credit_debit IS NOT NULL AND instr(lower(c.credit_debit), 'credit') > 0 THEN 'income' "
          "WHEN c.amount < 0 THEN 'expense' WHEN c.amount > 0 THEN 'income' ELSE NULL END";
      break;
    case AccountType::CreditCard:
      combined = "credit_card_transactions";
      type_text = "credit_card";
      metric = "Expenses";
      category = "c.category";
      action = "NULL";
      stock_sale = "0";
      income_or_expense = "CASE WHEN c.amount IS NULL THEN NULL ELSE 'expense' END";
      break;
    default:
      investment = true;
      combined = "investment_account_transactions";
      type_text = "investment_account";
      metric = "Investments Net Income";
      category = "NULL";
      action = "c.action";
      stock_sale = j.stock_sale
                       ? "CASE WHEN ss.profile_id IS NOT NULL THEN (CASE WHEN ss.stock_sale_marker = 1 THEN 1 ELSE 0 END) "
                         "WHEN c.action IS NULL THEN 0 "
                         "WHEN lower(trim(c.action, ?2)) IN ('buy', 'sale', 'sell') THEN 1 ELSE 0 END"
                       : "CASE WHEN c.action IS NULL THEN 0 "
                         "WHEN lower(trim(c.action, ?2)) IN ('buy', 'sale', 'sell') THEN 1 ELSE 0 END";
      income_or_expense =
          "CASE WHEN c.amount IS NULL THEN NULL WHEN c.amount < 0 THEN 'expense' "
          "WHEN c.amount > 0 THEN 'income' ELSE NULL END";
      break;
  }
  std::string sql =
      "INSERT OR REPLACE INTO all_actual_transactions (profile_id, account_type, institution_name, date, amount, "
      "description, category, action, stock_sale_marker, amortize_flag, split_transaction, income_or_expense, "
      "is_transfer, cashflow_category, hash_id, created_at) SELECT c.profile_id, '";
  sql += type_text;
  sql += "', c.institution_name, ";
  sql += kDayExpr;
  sql += ", c.amount, c.description, ";
  sql += category;
  sql += ", ";
  sql += action;
  sql += ", ";
  sql += stock_sale;
  sql += j.amortize ? ", am.amortize_flag" : ", NULL";
  sql += j.split ? ", sp.split_transaction, " : ", NULL, ";
  sql += income_or_expense;
  sql += j.transfer ? ", CASE WHEN tr.transfer_flag IS NOT NULL AND tr.transfer_flag <> 0 THEN 1 ELSE 0 END, " : ", 0, ";
  sql += "COALESCE(";
  sql += j.overrides ? "ov.category_name, " : "NULL, ";
  sql += j.carry ? "tmp.cashflow_category, " : "";
  sql += "'Other'), c.hash_id, ?3 FROM ";
  sql += combined;
  sql += " c ";
  if (j.amortize) sql += "LEFT JOIN amortize_transactions am ON am.profile_id = c.profile_id AND am.hash_id = c.hash_id ";
  if (j.split) sql += "LEFT JOIN split_transactions sp ON sp.profile_id = c.profile_id AND sp.hash_id = c.hash_id ";
  if (j.transfer) sql += "LEFT JOIN transfer_transactions tr ON tr.profile_id = c.profile_id AND tr.hash_id = c.hash_id ";
  if (j.overrides) {
    sql += "LEFT JOIN transaction_category_overrides ov ON ov.profile_id = c.profile_id AND ov.hash_id = c.hash_id "
           "AND ov.metric = '";
    sql += metric;
    sql += "' ";
  }
  if (j.carry) sql += "LEFT JOIN temp.tmp_cashflow_categories tmp ON tmp.hash_id = c.hash_id ";
  if (investment && j.stock_sale)
    sql += "LEFT JOIN stock_sale_transactions ss ON ss.profile_id = c.profile_id AND ss.hash_id = c.hash_id ";
  sql += "WHERE +c.profile_id = ?1 ORDER BY c.id";
  return sql;
}

}  // namespace

void DatabaseManager::create_all_transactions_table() {
  // 1. The derived rows' transfer and stock-sale marks.
  silently([&] {
    conn_.exec(schema::SHADOW_TRANSFER_TRANSACTIONS_DDL);
    conn_.exec(schema::SHADOW_STOCK_SALE_TRANSACTIONS_DDL);
  });
  // 2. A retired layout kept the consolidated rows in a table named all_transactions.
  silently([&] {
    if (_get_object_type("all_transactions") != std::optional<std::string>("table")) return;
    std::string_view target =
        conn_.table_exists("all_actual_transactions") ? schema::ALL_TRANSACTIONS_LEGACY_TABLE : "all_actual_transactions";
    detail::LegacyAlterTable legacy(conn_);
    conn_.exec("ALTER TABLE all_transactions RENAME TO " + db::quote_ident(target));
  });
  // 3-5. The table itself (its failure reaches the caller), indexes, late columns.
  conn_.exec(schema::ALL_ACTUAL_TRANSACTIONS_DDL);
  silently([&] {
    for (std::string_view sql : schema::ALL_ACTUAL_TRANSACTIONS_INDEXES) conn_.exec(sql);
  });
  for (const auto& c : schema::ALL_ACTUAL_TRANSACTIONS_LATE_COLUMNS)
    _ensure_column("all_actual_transactions", c.name, c.type);
  // 6. Derived rows.
  silently([&] { conn_.exec(schema::SHADOW_TRANSACTIONS_DDL); });
  // 7. The view, made anew unless the stored one is already this definition.
  silently([&] {
    auto stored = conn_.scalar("SELECT sql FROM sqlite_master WHERE type = 'view' AND name = 'all_transactions'");
    if (stored && stored->is_text() && stored->as_text() == schema::ALL_TRANSACTIONS_VIEW_DDL) return;
    in_write_transaction([&] {
      conn_.exec("DROP VIEW IF EXISTS all_transactions");
      conn_.exec(schema::ALL_TRANSACTIONS_VIEW_DDL);
    });
  });
}

void DatabaseManager::refresh_all_transactions_unconditionally() {
  in_write_transaction([&] {
    std::size_t rows = 0;
    for (std::string_view table : {"all_actual_transactions", "checking_account_transactions",
                                   "credit_card_transactions", "investment_account_transactions"})
      rows += static_cast<std::size_t>(
          conn_.scalar("SELECT COUNT(*) FROM " + std::string(table) + " WHERE profile_id = ?", profile_id_)->as_int());
    refresh_state::SuspendedTracking tracking(conn_, "all_actual_transactions", rows);
    // Carry-over: a category written straight into a consolidated row
    // survives the rebuild unless an override of the row's metric says otherwise.
    conn_.exec("DROP TABLE IF EXISTS temp.tmp_cashflow_categories");
    conn_.exec("CREATE TEMP TABLE tmp_cashflow_categories (hash_id TEXT PRIMARY KEY, cashflow_category TEXT)");
    // A carried "Other" (or nothing) gives what no carry-over gives, so only
    // other categories need carrying.
    conn_.execute(
        "INSERT OR IGNORE INTO temp.tmp_cashflow_categories (hash_id, cashflow_category) "
        "SELECT hash_id, cashflow_category FROM all_actual_transactions WHERE +profile_id = ? AND hash_id IS NOT NULL "
        "AND cashflow_category IS NOT NULL AND cashflow_category <> 'Other'",
        profile_id_);
    JoinedTables joined;
    joined.carry = conn_.changes() > 0;
    auto has_rows = [&](std::string_view table) {
      return conn_.scalar("SELECT 1 FROM " + std::string(table) + " WHERE profile_id = ? LIMIT 1", profile_id_)
          .has_value();
    };
    joined.amortize = has_rows("amortize_transactions");
    joined.split = has_rows("split_transactions");
    joined.transfer = has_rows("transfer_transactions");
    joined.overrides = has_rows("transaction_category_overrides");
    joined.stock_sale = has_rows("stock_sale_transactions");
    conn_.execute("DELETE FROM all_actual_transactions WHERE profile_id = ?", profile_id_);
    const std::string now = detail::sql_timestamp();
    for (AccountType t : TRANSACTION_ACCOUNT_TYPES) {
      auto st = conn_.prepare(rebuild_insert_sql(t, joined));
      st.bind(1, Value(profile_id_));
      if (t == AccountType::InvestmentAccount) st.bind(2, Value(kActionTrimSet));
      st.bind(3, Value(now));
      st.run();
    }
    conn_.exec("DROP TABLE IF EXISTS temp.tmp_cashflow_categories");
    tracking.resume();
    refresh_state::mark_current(conn_, profile_id_, refresh_state::Scope::Consolidated);
  });
}

void DatabaseManager::refresh_all_transactions_table() {
  create_all_transactions_table();
  create_stock_sale_table();
  create_amortize_table();
  create_split_table();
  create_transaction_category_override_table();
  for (AccountType t : TRANSACTION_ACCOUNT_TYPES)
    if (!conn_.table_exists(account_table_names(t).combined)) return;
  if (refresh_state::is_current(conn_, profile_id_, refresh_state::Scope::Consolidated)) return;
  refresh_all_transactions_unconditionally();
}

}  // namespace corvane::ledger
