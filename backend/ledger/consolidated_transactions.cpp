// The consolidated transaction table all_actual_transactions, the derived-row
// tables, the transaction view, and the rebuild of one profile's
// consolidated rows (operations of DatabaseManager).
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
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

// The metric whose category override a consolidated row of the account type
// takes.
std::string_view branch_metric(AccountType t) {
  switch (t) {
    case AccountType::CheckingAccount: return "Income";
    case AccountType::CreditCard: return "Expenses";
    default: return "Investments Net Income";
  }
}

// The columns of a consolidated row, in table order, as the rebuild writes
// them; created_at follows.
constexpr std::string_view kRowColumns =
    "profile_id, account_type, institution_name, date, amount, description, category, action, stock_sale_marker, "
    "amortize_flag, split_transaction, income_or_expense, is_transfer, cashflow_category, hash_id";
constexpr int kRowColumnCount = 15;
constexpr int kHashColumn = 14;

// The rows of one account type that a rebuild writes: the SELECT of the
// rebuild's INSERT, without its order. ?1 is the profile, ?3 the time of the
// rebuild. With `with_combined_id` the
// combined row's id follows created_at.
std::string rebuild_select_sql(AccountType t, const JoinedTables& j, bool with_combined_id) {
  std::string_view combined, type_text, category, action, stock_sale, income_or_expense;
  const std::string_view metric = branch_metric(t);
  bool investment = false;
  switch (t) {
    case AccountType::CheckingAccount:
      combined = "checking_account_transactions";
      type_text = "checking_account";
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
      category = "c.category";
      action = "NULL";
      stock_sale = "0";
      income_or_expense = "CASE WHEN c.amount IS NULL THEN NULL ELSE 'expense' END";
      break;
    default:
      investment = true;
      combined = "investment_account_transactions";
      type_text = "investment_account";
      category = "NULL";
      action = "c.action";
      stock_sale = j.stock_sale
                       ? "CASE WHEN ss.profile_id IS NOT NULL THEN (CASE WHEN ss.stock_sale_marker = 1 THEN 1 ELSE 0 END) "
                         "ELSE ledger_is_trade(c.action) END"
                       : "ledger_is_trade(c.action)";
      income_or_expense =
          "CASE WHEN c.amount IS NULL THEN NULL WHEN c.amount < 0 THEN 'expense' "
          "WHEN c.amount > 0 THEN 'income' ELSE NULL END";
      break;
  }
  std::string sql = "SELECT c.profile_id, '";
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
  sql += "'Other'), ";
  // The rows written are counted as they are written; rows read are not.
  sql += with_combined_id ? std::string("c.hash_id") : DatabaseManager::counted("c.hash_id");
  sql += ", ?3";
  if (with_combined_id) sql += ", c.id";
  sql += " FROM ";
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
  sql += "WHERE +c.profile_id = ?1";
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
  silently([&] { conn_.exec(schema::SHADOW_TRANSACTIONS_GRID_INDEX); });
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

// Where a refresh of the consolidated rows starts comparing: the rows before
// it are known to be what a full rebuild writes, in its order.
struct DatabaseManager::ConsolidatedStart {
  std::size_t type_index = 0;                      // index in TRANSACTION_ACCOUNT_TYPES
  std::optional<std::int64_t> combined_from_id;    // that type's combined rows from this id on (none: all)
  std::int64_t existing_from_id = std::numeric_limits<std::int64_t>::min();  // stored rows from this id on
  bool reuse_rows = true;                          // false: every row from the start written anew
};

namespace {

// Two result cells hold the same stored value: the same type and the same
// bytes. A value that only differs by its type counts as changed; writing it
// again is harmless, keeping a changed one would not be.
bool same_cell(sqlite3_stmt* a, int ia, sqlite3_stmt* b, int ib) {
  const int type = sqlite3_column_type(a, ia);
  if (type != sqlite3_column_type(b, ib)) return false;
  switch (type) {
    case SQLITE_NULL: return true;
    case SQLITE_INTEGER: return sqlite3_column_int64(a, ia) == sqlite3_column_int64(b, ib);
    case SQLITE_FLOAT: {
      double x = sqlite3_column_double(a, ia), y = sqlite3_column_double(b, ib);
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case SQLITE_TEXT: {
      const unsigned char* x = sqlite3_column_text(a, ia);
      const unsigned char* y = sqlite3_column_text(b, ib);
      int n = sqlite3_column_bytes(a, ia);
      return n == sqlite3_column_bytes(b, ib) && (n == 0 || std::memcmp(x, y, static_cast<std::size_t>(n)) == 0);
    }
    default: {
      const void* x = sqlite3_column_blob(a, ia);
      const void* y = sqlite3_column_blob(b, ib);
      int n = sqlite3_column_bytes(a, ia);
      return n == sqlite3_column_bytes(b, ib) && (n == 0 || std::memcmp(x, y, static_cast<std::size_t>(n)) == 0);
    }
  }
}

struct RowUpdate {
  std::int64_t id;
  std::vector<Value> values;  // the row's columns, kRowColumns order
};

}  // namespace

// A full rebuild deletes the profile's rows and writes, for each account type
// in turn, its combined rows in id order, a later row replacing an earlier
// one with the same hash. Here the rows it would write are read in that
// order next to the stored rows in id order. While both agree row by row in
// their hash, the stored row keeps its place (and its id); columns that
// differ are updated. From the first row where they part, the stored rows are
// deleted and the rest written as the full rebuild writes them. The result is
// the full rebuild's rows in the full rebuild's order; rows that kept their
// place keep their id and, when unchanged, their created_at.
void DatabaseManager::refresh_consolidated_from(const ConsolidatedStart& start) {
  // Carry-over: a category written straight into a consolidated row
  // survives the rebuild unless an override of the row's metric says otherwise.
  conn_.exec("DROP TABLE IF EXISTS temp.tmp_cashflow_categories");
  conn_.exec("CREATE TEMP TABLE tmp_cashflow_categories (hash_id TEXT PRIMARY KEY, cashflow_category TEXT)");
  // A carried "Other" (or nothing) gives what no carry-over gives, so only
  // other categories need carrying.
  constexpr std::size_t kTypes = std::size(TRANSACTION_ACCOUNT_TYPES);
  if (start.reuse_rows && start.combined_from_id) {
    // After an append only the combined rows from the start on are read: the
    // categories of their hashes are all the rebuild can carry (a hash is
    // held once by the profile's consolidated rows).
    std::string hashes;
    for (std::size_t i = start.type_index; i < kTypes; ++i) {
      if (!hashes.empty()) hashes += " UNION ALL ";
      hashes += "SELECT hash_id FROM " + std::string(account_table_names(TRANSACTION_ACCOUNT_TYPES[i]).combined) +
                (i == start.type_index ? " WHERE id >= ?2 AND +profile_id = ?1" : " WHERE profile_id = ?1");
    }
    conn_.execute(
        "INSERT OR IGNORE INTO temp.tmp_cashflow_categories (hash_id, cashflow_category) "
        "SELECT hash_id, cashflow_category FROM all_actual_transactions WHERE profile_id = ?1 AND hash_id IN (" +
            hashes + ") AND cashflow_category IS NOT NULL AND cashflow_category <> 'Other'",
        profile_id_, *start.combined_from_id);
  } else {
    conn_.execute(
        "INSERT OR IGNORE INTO temp.tmp_cashflow_categories (hash_id, cashflow_category) "
        "SELECT hash_id, cashflow_category FROM all_actual_transactions WHERE +profile_id = ? AND hash_id IS NOT NULL "
        "AND cashflow_category IS NOT NULL AND cashflow_category <> 'Other'",
        profile_id_);
  }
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
  const std::string now = clock::utc_sql_timestamp();

  // The rows of account type i that a full rebuild writes, from combined id
  // `from_id` on (none: all of them).
  auto prepare_rows = [&](std::size_t i, std::optional<std::int64_t> from_id, bool insert) {
    AccountType t = TRANSACTION_ACCOUNT_TYPES[i];
    std::string sql = insert ? "INSERT OR REPLACE INTO all_actual_transactions (" + std::string(kRowColumns) +
                                   ", created_at) " + rebuild_select_sql(t, joined, false)
                             : rebuild_select_sql(t, joined, true);
    if (from_id) sql += " AND c.id >= ?4";
    sql += " ORDER BY c.id";
    auto st = conn_.prepare(sql);
    st.bind_int(1, profile_id_);
    st.bind_text(3, now);
    if (from_id) st.bind_int(4, *from_id);
    return st;
  };

  // Where the stored rows and the rebuilt rows part: the rebuilt row (its
  // type and combined id) and the stored row (its id) at that point, either
  // of them absent when its side has no rows left.
  std::size_t part_type = start.type_index;
  std::optional<std::int64_t> part_combined_id = start.combined_from_id;
  bool rebuilt_left = true;  // until the comparison says otherwise
  std::optional<std::int64_t> part_existing_id;
  std::vector<RowUpdate> updates;

  if (!start.reuse_rows) {
    part_existing_id = start.existing_from_id;
  } else {
    auto stored = conn_.prepare("SELECT id, " + std::string(kRowColumns) +
                                " FROM all_actual_transactions WHERE profile_id = ? AND id >= ? ORDER BY id");
    stored.bind_int(1, profile_id_).bind_int(2, start.existing_from_id);
    std::vector<db::Statement> rebuilt;
    for (std::size_t i = start.type_index; i < kTypes; ++i)
      rebuilt.push_back(prepare_rows(i, i == start.type_index ? start.combined_from_id : std::nullopt, false));
    std::size_t current = 0;
    auto next_rebuilt = [&] {
      while (current < rebuilt.size()) {
        if (rebuilt[current].step()) return true;
        ++current;
      }
      return false;
    };

    // Rows whose columns changed are updated in place while they are few;
    // past that, writing everything from the first of them is cheaper.
    std::size_t compared = 0;
    struct Mark {
      std::size_t type;
      std::int64_t combined_id, existing_id;
    };
    std::optional<Mark> first_update;
    bool have_rebuilt = next_rebuilt(), have_stored = stored.step();
    while (have_rebuilt && have_stored) {
      sqlite3_stmt* r = rebuilt[current].handle();
      sqlite3_stmt* e = stored.handle();
      if (!same_cell(r, kHashColumn, e, kHashColumn + 1)) break;
      ++compared;
      bool same = true;
      for (int c = 0; c < kRowColumnCount && same; ++c) same = same_cell(r, c, e, c + 1);
      if (!same) {
        if (!first_update)
          first_update = Mark{start.type_index + current, sqlite3_column_int64(r, kRowColumnCount + 1),
                              sqlite3_column_int64(e, 0)};
        // A blob would be written back as text by an update; such a row is
        // written anew like everything after it.
        bool has_blob = false;
        for (int c = 0; c < kRowColumnCount; ++c) has_blob = has_blob || sqlite3_column_type(r, c) == SQLITE_BLOB;
        if (!has_blob && updates.size() < std::max<std::size_t>(1000, compared / 8)) {
          RowUpdate u{sqlite3_column_int64(e, 0), {}};
          u.values.reserve(kRowColumnCount);
          for (int c = 0; c < kRowColumnCount; ++c) u.values.push_back(rebuilt[current].col_value(c));
          updates.push_back(std::move(u));
        } else {
          // Too many changes: everything from the first changed row is written anew.
          // (A row that cannot be updated in place ends the comparison the same way.)
          updates.clear();
          part_type = first_update->type;
          part_combined_id = first_update->combined_id;
          part_existing_id = first_update->existing_id;
          have_rebuilt = have_stored = false;
          first_update.reset();
          rebuilt.clear();
          break;
        }
      }
      have_rebuilt = next_rebuilt();
      have_stored = stored.step();
    }
    if (!rebuilt.empty()) {
      // The comparison ran to a parting point or to the end of a side.
      rebuilt_left = have_rebuilt;
      if (have_rebuilt) {
        part_type = start.type_index + current;
        part_combined_id = sqlite3_column_int64(rebuilt[current].handle(), kRowColumnCount + 1);
      }
      if (have_stored) part_existing_id = sqlite3_column_int64(stored.handle(), 0);
    }
  }

  // How many rows the writes touch, for the change tracking.
  auto count = [&](const std::string& sql, std::int64_t bound) {
    auto v = conn_.scalar(sql, profile_id_, bound);
    return static_cast<std::size_t>(v && v->is_int() ? v->as_int() : 0);
  };
  std::size_t touched = updates.size();
  if (part_existing_id)
    touched += count("SELECT COUNT(*) FROM all_actual_transactions WHERE profile_id = ? AND id >= ?", *part_existing_id);
  if (rebuilt_left)
    for (std::size_t i = part_type; i < kTypes; ++i)
      touched += count("SELECT COUNT(*) FROM " +
                           std::string(account_table_names(TRANSACTION_ACCOUNT_TYPES[i]).combined) +
                           " WHERE profile_id = ? AND id >= ?",
                       i == part_type && part_combined_id ? *part_combined_id
                                                          : std::numeric_limits<std::int64_t>::min());

  if (touched > 0) {
    refresh_state::SuspendedTracking tracking(conn_, "all_actual_transactions", touched, profile_id_);
    if (!updates.empty()) {
      auto upd = conn_.prepare(
          "UPDATE all_actual_transactions SET account_type = ?2, institution_name = ?3, date = ?4, amount = ?5, "
          "description = ?6, category = ?7, action = ?8, stock_sale_marker = ?9, amortize_flag = ?10, "
          "split_transaction = ?11, income_or_expense = ?12, is_transfer = ?13, cashflow_category = ?14, "
          "created_at = ?16 WHERE id = ?17");
      for (const auto& u : updates) {
        upd.reset();
        for (int c = 1; c < kRowColumnCount - 1; ++c) upd.bind(c + 1, u.values[static_cast<std::size_t>(c)]);
        upd.bind_text(16, now);
        upd.bind_int(17, u.id);
        upd.run();
      }
      count_rows_written(static_cast<std::int64_t>(updates.size()));
    }
    if (part_existing_id)
      conn_.execute("DELETE FROM all_actual_transactions WHERE profile_id = ? AND id >= ?", profile_id_,
                    *part_existing_id);
    if (rebuilt_left)
      for (std::size_t i = part_type; i < kTypes; ++i)
        prepare_rows(i, i == part_type ? part_combined_id : std::nullopt, true).run();
    tracking.resume();
  }
  conn_.exec("DROP TABLE IF EXISTS temp.tmp_cashflow_categories");
  refresh_state::mark_current(conn_, profile_id_, refresh_state::Scope::Consolidated);
}

void DatabaseManager::refresh_all_transactions_unconditionally() {
  in_write_transaction([&] { refresh_consolidated_from(ConsolidatedStart{}); });
}

bool DatabaseManager::prepare_consolidated_sources() {
  if (!consolidated_sources_made_) {
    create_all_transactions_table();
    create_stock_sale_table();
    create_amortize_table();
    create_split_table();
    create_transaction_category_override_table();
  }
  for (AccountType t : TRANSACTION_ACCOUNT_TYPES)
    if (!conn_.table_exists(account_table_names(t).combined)) return false;
  return true;
}

void DatabaseManager::refresh_all_transactions_after_append(AccountType account_type, std::int64_t after_combined_id) {
  if (!prepare_consolidated_sources()) return;
  ConsolidatedStart start;
  while (TRANSACTION_ACCOUNT_TYPES[start.type_index] != account_type) ++start.type_index;
  start.combined_from_id = after_combined_id + 1;
  in_write_transaction([&] {
    // The stored rows up to the last one of this type or an earlier one are
    // what the full rebuild writes first; they are not compared again.
    std::string types;
    for (std::size_t i = 0; i <= start.type_index; ++i)
      types += std::string(i ? ", '" : "'") + std::string(account_type_name(TRANSACTION_ACCOUNT_TYPES[i])) + "'";
    // Walked back from the profile's last row: only the rows of later types
    // are passed over, not every row of the profile.
    auto last = conn_.scalar("SELECT id FROM all_actual_transactions WHERE profile_id = ? AND +account_type IN (" +
                                 types + ") ORDER BY id DESC LIMIT 1",
                             profile_id_);
    if (last && last->is_int()) start.existing_from_id = last->as_int() + 1;
    refresh_consolidated_from(start);
  });
}

void detail::rewrite_all_transactions(DatabaseManager& manager) {
  DatabaseManager::ConsolidatedStart start;
  start.reuse_rows = false;
  manager.in_write_transaction([&] { manager.refresh_consolidated_from(start); });
}

bool consolidated_rows_current(db::Connection& conn, std::int64_t profile_id) {
  return refresh_state::is_current(conn, profile_id, refresh_state::Scope::Consolidated);
}

void consolidated_categories_follow(db::Connection& conn, std::int64_t profile_id, bool were_current) {
  if (!were_current) return;
  // The rebuild's category: the override of the row's own metric, else the
  // category the row holds (a category route writes none empty).
  std::string metric_of_type = "CASE a.account_type";
  for (AccountType t : TRANSACTION_ACCOUNT_TYPES)
    metric_of_type += fmt::format(" WHEN '{}' THEN '{}'", account_type_name(t), branch_metric(t));
  metric_of_type += " END";
  conn.execute("UPDATE all_actual_transactions AS a SET cashflow_category = o.category_name "
               "FROM transaction_category_overrides AS o WHERE a.profile_id = ?1 AND o.profile_id = ?1 AND "
               "o.hash_id = a.hash_id AND o.category_name IS NOT NULL AND o.metric = " +
                   metric_of_type + " AND a.cashflow_category IS NOT o.category_name",
               profile_id);
  refresh_state::mark_current(conn, profile_id, refresh_state::Scope::Consolidated);
}

void DatabaseManager::refresh_all_transactions_table() {
  if (!prepare_consolidated_sources()) return;
  if (refresh_state::is_current(conn_, profile_id_, refresh_state::Scope::Consolidated)) return;
  refresh_all_transactions_unconditionally();
}

}  // namespace corvane::ledger
