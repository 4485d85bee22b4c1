// The cash-flow category routes: each profile's ordered category list per
// metric (add, reorder, rename, delete) and the reassignment of
// transactions to a category, stored as per-transaction overrides and
// written into the transaction's consolidated row.
//
// Every route validates its body first, then makes all its changes on one
// connection in one transaction and commits once; an answer that ends a
// route early commits nothing. Consolidated rows that were current before a
// route's changes are current after them (the route brings their categories
// to what a rebuild would give), so a category edit is never a reason to
// rebuild them. A successful write counts one unsaved change
// on the profile's ledger cache and patches the change into its cached rows;
// the cached rollups stay, since none of them reads a category.
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <functional>
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include "common/sqlite.h"
#include "common/name_limit.h"
#include "common/text.h"
#include "ledger/data_cache.h"
#include "ledger/data_summarizer.h"
#include "ledger/database_manager.h"
#include "server/db_pool.h"
#include "server/derived_refresh.h"
#include "server/http.h"
#include "server/ledger_data_routes.h"
#include "server/ledger_edits.h"
#include "server/request_values.h"

namespace corvane::server {

namespace {

struct Metric {
  std::string_view name;       // "Income", ...
  std::string_view direction;  // its income_or_expense in the transaction rows
};

constexpr Metric kMetrics[] = {
    {"Income", "income"},
    {"Expenses", "expense"},
    {"Investments Net Income", "investments net income"},
};

// The body's metric, which must be one of the three names exactly.
const Metric& metric_of(const json& body) {
  const std::string m = strict_text(body, "metric");
  for (const auto& metric : kMetrics)
    if (m == metric.name) return metric;
  throw HttpFailure(400, "Invalid metric");
}

bool is_other(const std::string& name) { return text::lower(name) == "other"; }

// 400 for a category name past the length bound, before anything is stored.
void refuse_long_name(const std::string& name) {
  if (auto why = text::overlong_name("category", name)) throw HttpFailure(400, *why);
}

// Equality as SQLite's NOCASE compares: ASCII letters without case.
bool same_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

using RowFilter = std::function<bool(const ledger::TransactionRow&)>;

// After a committed write: one unsaved change, and the cached grid follows
// it (the category list, and the rows `affected` selects), so that the next
// read is answered from memory. When the patch cannot be read, the cached
// rows are recomputed at the next read instead.
void after_category_write(db::Connection& conn, std::int64_t pid, const RowFilter& affected) {
  auto cache = request_ledger_cache(pid);
  cache->count_patched_edit();
  forecast_follows_ledger(pid);
  try {
    cache->patch_cashflow_categories(conn, affected);
  } catch (const std::exception&) {
    cache->invalidate();
  }
}

RowFilter no_rows() {
  return [](const ledger::TransactionRow&) { return false; };
}

RowFilter rows_named(const std::string& name) {
  return [name](const ledger::TransactionRow& r) { return same_nocase(r.cashflow_category, name); };
}

RowFilter rows_of(const std::vector<std::string>& hash_ids) {
  auto ids = std::make_shared<const std::set<std::string>>(hash_ids.begin(), hash_ids.end());
  return [ids](const ledger::TransactionRow& r) {
    return (r.hash_id && ids->count(*r.hash_id)) || (r.child_hash_id && ids->count(*r.child_hash_id));
  };
}

// vendor_key(description) in SQL, trimmed as the vendor asked for is (the
// key of "CVS PHARMACY" is "CVS "), so the vendor filter runs inside the
// transaction view, before the view works out the other columns of a row.
void vendor_key_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const unsigned char* t = sqlite3_value_text(argv[0]);
  const int n = sqlite3_value_bytes(argv[0]);
  std::string key =
      t ? text::strip(vendor_key(std::string_view(reinterpret_cast<const char*>(t), static_cast<std::size_t>(n))))
        : std::string();
  sqlite3_result_text(ctx, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}

void add_vendor_key_function(db::Connection& conn) {
  int rc = sqlite3_create_function_v2(conn.handle(), "vendor_key", 1,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, vendor_key_sql,
                                      nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw db::DbError(rc, sqlite3_errmsg(conn.handle()));
}

// Whether the metric has a category of that name (without letter case).
bool category_exists(db::Connection& conn, std::int64_t pid, const Metric& metric, const std::string& name) {
  return conn
      .scalar("SELECT 1 FROM user_cashflow_categories WHERE profile_id = ? AND metric = ? AND name = ? COLLATE NOCASE",
              pid, metric.name, name)
      .has_value();
}

std::int64_t next_sort_order(db::Connection& conn, std::int64_t pid, const Metric& metric) {
  auto v = conn.scalar("SELECT COALESCE(MAX(sort_order), 0) + 1 FROM user_cashflow_categories "
                       "WHERE profile_id = ? AND metric = ?",
                       pid, metric.name);
  return v && v->is_int() ? v->as_int() : 1;
}

// The target category of a reassignment, added at the end of the metric's
// list when the metric has none of that name.
void ensure_target_category(db::Connection& conn, std::int64_t pid, const Metric& metric, const std::string& name) {
  if (category_exists(conn, pid, metric, name)) return;
  conn.execute("INSERT OR IGNORE INTO user_cashflow_categories (profile_id, metric, name, sort_order) "
               "VALUES (?, ?, ?, ?)",
               pid, metric.name, name, next_sort_order(conn, pid, metric));
}

// Stores the category choice of each id (override upserted on profile,
// hash and metric) and writes it into the id's consolidated row.
void assign_category(db::Connection& conn, std::int64_t pid, const Metric& metric, const std::string& category,
                     const std::vector<std::string>& hash_ids) {
  auto upsert = conn.prepare(
      "INSERT INTO transaction_category_overrides (profile_id, hash_id, metric, category_name, updated_at) "
      "VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP) "
      "ON CONFLICT (profile_id, hash_id, metric) DO UPDATE SET "
      "category_name = excluded.category_name, updated_at = CURRENT_TIMESTAMP");
  auto row = conn.prepare("UPDATE all_actual_transactions SET cashflow_category = ? WHERE profile_id = ? AND hash_id = ?");
  for (const auto& id : hash_ids) {
    upsert.reset();
    upsert.bind_all(pid, id, metric.name, category);
    upsert.run();
    try {
      row.reset();
      row.bind_all(category, pid, id);
      row.run();
    } catch (const std::exception&) {
      // The override holds the choice; the row follows at its next rebuild.
      // A failure that ended the whole transaction is not ignored.
      if (!conn.in_transaction()) throw;
    }
  }
}

void cashflow_add_category(const Request& req, httplib::Response& res) {
  const json& body = object_body(req);
  const std::int64_t pid = profile_id_from_request(req);
  const Metric& metric = metric_of(body);
  const std::string name = strict_text(body, "name");
  if (name.empty()) throw HttpFailure(400, "Category name is required");
  refuse_long_name(name);

  auto lease = lease_connection();
  db::Transaction tx(*lease);
  if (category_exists(*lease, pid, metric, name)) throw HttpFailure(409, "Category already exists");
  const std::int64_t order = next_sort_order(*lease, pid, metric);
  lease->execute("INSERT INTO user_cashflow_categories (profile_id, metric, name, sort_order) VALUES (?, ?, ?, ?)", pid,
                 metric.name, name, order);
  tx.commit();
  after_category_write(*lease, pid, no_rows());
  send_json(res, {{"success", true}, {"metric", metric.name}, {"name", name}, {"sort_order", order}});
}

void cashflow_reorder_categories(const Request& req, httplib::Response& res) {
  const json& body = object_body(req);
  const std::int64_t pid = profile_id_from_request(req);
  const Metric& metric = metric_of(body);
  const json* listed = list_member(body, "ordered_names");
  if (!listed || listed->empty())
    throw BodyShapeError::refused_value("ordered_names", "ordered_names must be a non-empty list");
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    std::string n = scalar_text((*listed)[i], fmt::format("ordered_names[{}]", i));
    if (n.empty() || !seen.insert(n).second) continue;
    refuse_long_name(n);
    names.push_back(std::move(n));
  }
  if (names.empty()) throw HttpFailure(400, "ordered_names must contain valid category names");

  auto lease = lease_connection();
  db::Transaction tx(*lease);
  auto add = lease->prepare(
      "INSERT OR IGNORE INTO user_cashflow_categories (profile_id, metric, name, sort_order) VALUES (?, ?, ?, 0)");
  auto place = lease->prepare(
      "UPDATE user_cashflow_categories SET sort_order = ? WHERE profile_id = ? AND metric = ? AND name = ?");
  for (std::size_t i = 0; i < names.size(); ++i) {
    add.reset();
    add.bind_all(pid, metric.name, names[i]);
    add.run();
    place.reset();
    place.bind_all(static_cast<std::int64_t>(i), pid, metric.name, names[i]);
    place.run();
  }
  tx.commit();
  after_category_write(*lease, pid, no_rows());
  send_json(res, {{"success", true}});
}

void cashflow_rename_category(const Request& req, httplib::Response& res) {
  const json& body = object_body(req);
  const std::int64_t pid = profile_id_from_request(req);
  const Metric& metric = metric_of(body);
  const std::string old_name = strict_text(body, "old_name");
  const std::string new_name = strict_text(body, "new_name");
  if (old_name.empty() || new_name.empty()) throw HttpFailure(400, "old_name and new_name are required");
  if (is_other(old_name)) throw HttpFailure(400, "Other cannot be renamed");
  if (is_other(new_name)) throw HttpFailure(400, "Category name cannot be Other");
  refuse_long_name(new_name);

  auto lease = lease_connection();
  db::Connection& conn = *lease;
  db::Transaction tx(conn);
  const bool consolidated_current = ledger::consolidated_rows_current(conn, pid);
  if (!category_exists(conn, pid, metric, old_name))
    conn.execute("INSERT INTO user_cashflow_categories (profile_id, metric, name, sort_order) VALUES (?, ?, ?, 0)", pid,
                 metric.name, old_name);
  // The category under change counts too: a change of letter case alone is refused.
  if (category_exists(conn, pid, metric, new_name)) throw HttpFailure(409, "Category already exists");
  conn.execute("UPDATE user_cashflow_categories SET name = ? WHERE profile_id = ? AND metric = ? AND name = ? COLLATE NOCASE",
               new_name, pid, metric.name, old_name);
  conn.execute("UPDATE transaction_category_overrides SET category_name = ?, updated_at = CURRENT_TIMESTAMP "
               "WHERE profile_id = ? AND metric = ? AND category_name = ? COLLATE NOCASE",
               new_name, pid, metric.name, old_name);
  // Only the rows of the metric's own direction: a transaction of another
  // metric whose category merely shares the name keeps it.
  conn.execute("UPDATE all_actual_transactions SET cashflow_category = ? "
               "WHERE profile_id = ? AND income_or_expense = ? AND cashflow_category = ? COLLATE NOCASE",
               new_name, pid, metric.direction, old_name);
  ledger::consolidated_categories_follow(conn, pid, consolidated_current);
  tx.commit();
  after_category_write(conn, pid, rows_named(old_name));
  send_json(res, {{"success", true}});
}

void cashflow_delete_category(const Request& req, httplib::Response& res) {
  const json& body = object_body(req);
  const std::int64_t pid = profile_id_from_request(req);
  const Metric& metric = metric_of(body);
  const std::string name = strict_text(body, "name");
  if (name.empty()) throw HttpFailure(400, "Category name is required");
  if (is_other(name)) throw HttpFailure(400, "Other cannot be deleted");

  auto lease = lease_connection();
  db::Connection& conn = *lease;
  db::Transaction tx(conn);
  const bool consolidated_current = ledger::consolidated_rows_current(conn, pid);
  conn.execute("UPDATE transaction_category_overrides SET category_name = 'Other', updated_at = CURRENT_TIMESTAMP "
               "WHERE profile_id = ? AND metric = ? AND category_name = ? COLLATE NOCASE",
               pid, metric.name, name);
  conn.execute("UPDATE all_actual_transactions SET cashflow_category = 'Other' "
               "WHERE profile_id = ? AND income_or_expense = ? AND cashflow_category = ? COLLATE NOCASE",
               pid, metric.direction, name);
  conn.execute("DELETE FROM user_cashflow_categories WHERE profile_id = ? AND metric = ? AND name = ? COLLATE NOCASE",
               pid, metric.name, name);
  ledger::consolidated_categories_follow(conn, pid, consolidated_current);
  tx.commit();
  after_category_write(conn, pid, rows_named(name));
  send_json(res, {{"success", true}});
}

void cashflow_reassign_vendor(const Request& req, httplib::Response& res) {
  const json& body = object_body(req);
  const std::int64_t pid = profile_id_from_request(req);
  const Metric& metric = metric_of(body);
  const std::string vendor = text::upper(strict_text(body, "vendor"));
  const std::string category = strict_text(body, "category");
  const std::string source = strict_text(body, "source_category");
  if (vendor.empty()) throw HttpFailure(400, "Vendor is required");
  if (category.empty()) throw HttpFailure(400, "Category is required");
  refuse_long_name(category);

  auto lease = lease_connection();
  db::Connection& conn = *lease;
  db::Transaction tx(conn);
  const bool consolidated_current = ledger::consolidated_rows_current(conn, pid);
  ensure_target_category(conn, pid, metric, category);

  // Transfers, stock sales and the actual rows that carry an amortisation or
  // a split keep their category.
  add_vendor_key_function(conn);
  std::string sql =
      "SELECT hash_id FROM all_transactions "
      "WHERE profile_id = ? AND income_or_expense = ? AND vendor_key(description) = ? "
      "AND COALESCE(stock_sale_marker, 0) = 0 AND COALESCE(is_transfer, 0) = 0 "
      "AND NOT (is_shadow = 0 AND (amortize_flag IS NOT NULL OR split_transaction IS NOT NULL))";
  if (!source.empty()) sql += " AND COALESCE(cashflow_category, 'Other') = ? COLLATE NOCASE";
  auto st = conn.prepare(sql);
  st.bind_all(pid, metric.direction, vendor);
  if (!source.empty()) st.bind_text(4, source);
  std::vector<std::string> ids;
  std::set<std::string> seen;
  while (st.step()) {
    if (st.is_null(0)) continue;
    std::string id = st.col_text(0);
    if (seen.insert(id).second) ids.push_back(std::move(id));
  }
  st = db::Statement();
  if (ids.empty()) {
    // Nothing matched: nothing is stored, the new category included.
    send_json(res, {{"success", true}, {"updated", 0}});
    return;
  }
  assign_category(conn, pid, metric, category, ids);
  ledger::consolidated_categories_follow(conn, pid, consolidated_current);
  tx.commit();
  after_category_write(conn, pid, rows_of(ids));
  send_json(res, {{"success", true}, {"updated", ids.size()}});
}

void cashflow_reassign_transaction(const Request& req, httplib::Response& res) {
  const json& body = object_body(req);
  const std::int64_t pid = profile_id_from_request(req);
  const Metric& metric = metric_of(body);
  const std::string category = strict_text(body, "category");
  if (category.empty()) throw HttpFailure(400, "Category is required");
  refuse_long_name(category);
  // The ids are texts, a number read as its digits.
  const auto ids = cleaned_text_list(member_of(body, "hash_ids"), "hash_ids", NumberText::Read);
  if (!ids || ids->empty()) throw BodyShapeError::refused_value("hash_ids", "hash_ids must be a non-empty list");

  auto lease = lease_connection();
  db::Connection& conn = *lease;
  db::Transaction tx(conn);
  // An id that names no transaction of the profile is refused: an override
  // stored for it would count as a reassignment that changed nothing.
  if (auto refused = unknown_ids_answer(conn, pid, *ids, {})) return send_json(res, *refused, 404);
  const bool consolidated_current = ledger::consolidated_rows_current(conn, pid);
  ensure_target_category(conn, pid, metric, category);
  assign_category(conn, pid, metric, category, *ids);
  ledger::consolidated_categories_follow(conn, pid, consolidated_current);
  tx.commit();
  after_category_write(conn, pid, rows_of(*ids));
  send_json(res, {{"success", true}, {"updated", ids->size()}});
}

}  // namespace

void register_cashflow_routes() {
  bind_handler("cashflow_add_category", cashflow_add_category);
  bind_handler("cashflow_reorder_categories", cashflow_reorder_categories);
  bind_handler("cashflow_rename_category", cashflow_rename_category);
  bind_handler("cashflow_delete_category", cashflow_delete_category);
  bind_handler("cashflow_reassign_vendor", cashflow_reassign_vendor);
  bind_handler("cashflow_reassign_transaction", cashflow_reassign_transaction);
}

}  // namespace corvane::server
