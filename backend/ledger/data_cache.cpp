#include "ledger/data_cache.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "common/floattext.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "ledger/data_summarizer.h"
#include "ledger/database_manager.h"
#include "ledger/derived_stamp.h"
#include "ledger/refresh_state.h"

namespace corvane::ledger {

using json = nlohmann::ordered_json;

// The ten rollup entries, keys ascending at every level, as JSON and as the
// text of `"key":{...}` pairs joined by commas: those whose key sorts before
// "success" and those after it, so that the answer can be assembled with
// every key in ascending order.
struct RollupLayer {
  json entries = json::object();
  std::string text_before_success;
  std::string text_after_success;
};

// Grid rows of a layer, a block at a time, with the rows serialised and
// joined by commas in one text (ends[i] is where row i's text ends), so that
// an answer is sent a block at a time without gathering rows. Blocks never
// change once a layer holds them: a transfer patch copies the blocks it
// changes and shares the others with the layer it replaces.
struct RowBlock {
  std::vector<TransactionRow> rows;
  std::vector<char> patched;  // transfer_flag carried as a boolean
  std::string text;
  std::vector<std::size_t> ends;

  // The text of the first `n` rows (1 <= n <= rows.size()).
  std::string_view first_rows_text(std::size_t n) const { return std::string_view(text).substr(0, ends[n - 1]); }
};
inline constexpr std::size_t kRowsPerBlock = 256;

// The category records and the grid rows.
struct TransactionLayer {
  json categories = json::array();
  std::string categories_text;
  std::vector<std::shared_ptr<const RowBlock>> blocks;
  std::size_t size = 0;

  const RowBlock& block_of(std::size_t i) const { return *blocks[i / kRowsPerBlock]; }
  const TransactionRow& row(std::size_t i) const { return block_of(i).rows[i % kRowsPerBlock]; }
  bool patched(std::size_t i) const { return block_of(i).patched[i % kRowsPerBlock] != 0; }
};

namespace {

constexpr const char* kMissSuffix = " \xE2\x80\x94 recomputing";  // " — recomputing"

json number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }
template <class T>
json optional(const std::optional<T>& v) {
  if (!v) return json(nullptr);
  if constexpr (std::is_same_v<T, double>) return number(*v);
  else return json(*v);
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void mark(StepTimer* t, std::string_view label) {
  if (t) t->mark(label);
}

json day_records(const DaySeries& s, std::string_view column, double factor = 1.0) {
  json out = json::array();
  for (const auto& r : s) {
    json rec = json::object();
    rec["day"] = r.day;
    double v = r.value;
    if (factor < 0) v = -(std::isnan(v) ? 0.0 : v);
    rec[std::string(column)] = number(v);
    out.push_back(std::move(rec));
  }
  return out;
}

json month_records(const MonthSeries& s, std::string_view column) {
  json out = json::array();
  for (const auto& r : s) {
    json rec = json::object();
    rec["month"] = r.month;
    rec[std::string(column)] = optional(r.value);
    out.push_back(std::move(rec));
  }
  return out;
}

double sum_days(const DaySeries& s, double factor = 1.0) {
  double t = 0.0;
  for (const auto& r : s) t += factor < 0 ? -(std::isnan(r.value) ? 0.0 : r.value) : r.value;
  return t;
}

double sum_months(const MonthSeries& s) {
  double t = 0.0;
  for (const auto& r : s)
    if (r.value) t += *r.value;
  return t;
}

// A grid row, keys in ascending order.
json row_json(const TransactionRow& r, bool patched) {
  json j = json::object();
  j["account_type"] = r.account_type;
  j["action"] = optional(r.action);
  j["amortize_flag"] = optional(r.amortize_flag);
  j["amount"] = optional(r.amount);
  j["cashflow_amount"] = number(r.cashflow_amount);
  j["cashflow_category"] = r.cashflow_category;
  j["child_hash_id"] = optional(r.child_hash_id);
  j["date"] = optional(r.date);
  j["description"] = r.description;
  j["hash_id"] = optional(r.hash_id);
  j["income_or_expense"] = optional(r.income_or_expense);
  j["institution_name"] = optional(r.institution_name);
  j["is_shadow"] = r.is_shadow;
  j["is_transfer"] = r.is_transfer;
  j["row_id"] = r.row_id;
  j["split_transaction"] = optional(r.split_transaction);
  j["stock_sale_marker"] = r.stock_sale_marker;
  if (patched)
    j["transfer_flag"] = r.transfer_flag != 0;
  else
    j["transfer_flag"] = r.transfer_flag;
  j["vendor"] = r.vendor;
  return j;
}

// The same object with the keys of every object in ascending order.
json sorted_keys(const json& j) {
  if (j.is_array()) {
    json out = json::array();
    for (const auto& v : j) out.push_back(sorted_keys(v));
    return out;
  }
  if (!j.is_object()) return j;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  json out = json::object();
  for (const auto& k : keys) out[k] = sorted_keys(j.at(k));
  return out;
}

// ---- grid rows as JSON text, written directly (the same content as row_json) ----

void put_string(std::string& out, std::string_view s) {
  std::string repaired;
  if (!text::is_valid_utf8(s)) {
    repaired = text::from_u32(text::to_u32(s));  // invalid sequences become U+FFFD
    s = repaired;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void put_number(std::string& out, double v) {
  if (std::isfinite(v))
    out += format_float(v);
  else
    out += "null";
}

void put(std::string& out, const std::optional<std::string>& v) {
  if (v) put_string(out, *v);
  else out += "null";
}
void put(std::string& out, const std::optional<double>& v) {
  if (v) put_number(out, *v);
  else out += "null";
}
void put(std::string& out, const std::optional<std::int64_t>& v) {
  if (v) out += std::to_string(*v);
  else out += "null";
}

// The same content as row_json, written directly at the end of `out`.
void put_row(std::string& out, const TransactionRow& r, bool patched) {
  out += "{\"account_type\":";
  put_string(out, r.account_type);
  out += ",\"action\":";
  put(out, r.action);
  out += ",\"amortize_flag\":";
  put(out, r.amortize_flag);
  out += ",\"amount\":";
  put(out, r.amount);
  out += ",\"cashflow_amount\":";
  put_number(out, r.cashflow_amount);
  out += ",\"cashflow_category\":";
  put_string(out, r.cashflow_category);
  out += ",\"child_hash_id\":";
  put(out, r.child_hash_id);
  out += ",\"date\":";
  put(out, r.date);
  out += ",\"description\":";
  put_string(out, r.description);
  out += ",\"hash_id\":";
  put(out, r.hash_id);
  out += ",\"income_or_expense\":";
  put(out, r.income_or_expense);
  out += ",\"institution_name\":";
  put(out, r.institution_name);
  out += ",\"is_shadow\":" + std::to_string(r.is_shadow);
  out += ",\"is_transfer\":" + std::to_string(r.is_transfer);
  out += ",\"row_id\":";
  put_string(out, r.row_id);
  out += ",\"split_transaction\":";
  put(out, r.split_transaction);
  out += ",\"stock_sale_marker\":" + std::to_string(r.stock_sale_marker);
  out += ",\"transfer_flag\":";
  out += patched ? (r.transfer_flag != 0 ? "true" : "false") : std::to_string(r.transfer_flag);
  out += ",\"vendor\":";
  put_string(out, r.vendor);
  out += '}';
}

// Serialises the block's rows into its joined text.
void render_block(RowBlock& block) {
  std::size_t guess = 0;
  for (const auto& r : block.rows) guess += 360 + r.description.size() + r.vendor.size();
  block.text.clear();
  block.text.reserve(guess);
  block.ends.clear();
  block.ends.reserve(block.rows.size());
  for (std::size_t i = 0; i < block.rows.size(); ++i) {
    if (i) block.text += ',';
    put_row(block.text, block.rows[i], block.patched[i] != 0);
    block.ends.push_back(block.text.size());
  }
  block.text.shrink_to_fit();
}

std::mutex& registry_lock() {
  static std::mutex m;
  return m;
}

std::map<std::pair<std::int64_t, std::string>, std::shared_ptr<DataCache>>& registry() {
  static std::map<std::pair<std::int64_t, std::string>, std::shared_ptr<DataCache>> r;
  return r;
}

}  // namespace

// ---- the answer ----------------------------------------------------------------

LedgerDataResponse::LedgerDataResponse() = default;
LedgerDataResponse::~LedgerDataResponse() = default;
LedgerDataResponse::LedgerDataResponse(const LedgerDataResponse&) = default;
LedgerDataResponse& LedgerDataResponse::operator=(const LedgerDataResponse&) = default;

std::size_t LedgerDataResponse::transaction_count() const { return transactions_ ? rows_ : 0; }

// Both forms carry every key in ascending order, at every level:
// cashflow_categories, the rollups before "success", success, the rollups
// after it, transactions.
json LedgerDataResponse::to_json() const {
  json out = json::object();
  if (transactions_) out["cashflow_categories"] = json{{"data", transactions_->categories}};
  if (rollups_)
    for (auto it = rollups_->entries.begin(); it != rollups_->entries.end(); ++it)
      if (it.key() < "success") out[it.key()] = it.value();
  out["success"] = true;
  if (rollups_)
    for (auto it = rollups_->entries.begin(); it != rollups_->entries.end(); ++it)
      if (it.key() > "success") out[it.key()] = it.value();
  if (transactions_) {
    json rows = json::array();
    for (std::size_t i = 0; i < rows_; ++i) rows.push_back(row_json(transactions_->row(i), transactions_->patched(i)));
    out["transactions"] = json{{"data", std::move(rows)}};
  }
  return out;
}

void LedgerDataResponse::for_each_text_piece(const std::function<bool(std::string_view)>& fn) const {
  if (!fn("{")) return;
  if (transactions_) {
    if (!fn("\"cashflow_categories\":{\"data\":") || !fn(transactions_->categories_text) || !fn("},")) return;
  }
  if (rollups_ && !rollups_->text_before_success.empty()) {
    if (!fn(rollups_->text_before_success) || !fn(",")) return;
  }
  if (!fn("\"success\":true")) return;
  if (rollups_ && !rollups_->text_after_success.empty()) {
    if (!fn(",") || !fn(rollups_->text_after_success)) return;
  }
  if (transactions_) {
    if (!fn(",\"transactions\":{\"data\":[")) return;
    std::size_t left = rows_;
    for (std::size_t b = 0; left > 0 && b < transactions_->blocks.size(); ++b) {
      const RowBlock& block = *transactions_->blocks[b];
      const std::size_t n = std::min(left, block.rows.size());
      left -= n;
      if (b && !fn(",")) return;
      if (!fn(block.first_rows_text(n))) return;
    }
    if (!fn("]}")) return;
  }
  fn("}");
}

std::size_t LedgerDataResponse::text_size() const {
  std::size_t n = 0;
  for_each_text_piece([&](std::string_view piece) {
    n += piece.size();
    return true;
  });
  return n;
}

std::string LedgerDataResponse::dump() const {
  std::string out;
  out.reserve(text_size());
  for_each_text_piece([&](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}


// ---- rollups kept in the database ----------------------------------------------
//
// The rollups read the combined, consolidated, split, amortised, transfer
// and derived rows of the profile, and write the nine series tables. A
// computed layer is stored (as the text of its entries) with a stamp over
// the consolidated rows' columns that the rollups read, the series tables
// and that text, once the RollupInputs mark, set before the rollups read,
// shows that none of their other inputs changed meanwhile. A
// later computation with the mark still set and the stamp equal to a fresh
// digest would give the same layer and the same tables, and is replaced by
// the stored layer; any write to an input clears the mark, and any write to
// an output or to the stored text changes the digest.

namespace {

// Bumped whenever the rollups would give a different layer or different
// tables from the same rows, so that layers of an older build no longer count.
constexpr std::string_view kRollupLogic = "balance-cashflow-rollups 1";
constexpr std::string_view kRollupStamp = "balance_cashflow_rollups";
constexpr std::string_view kRollupLayer = "balance_cashflow_rollups_layer";

constexpr std::string_view kRollupTables[] = {
    "credit_card_summary_by_day",      "credit_card_balance_by_day", "checking_account_balance_by_day",
    "checking_account_balance_by_month", "investment_account_balance_by_day", "daily_total_balances",
    "total_income_by_day",             "income_by_day",              "expenses_by_day"};

std::string rollup_digest(db::Connection& conn, std::int64_t profile_id, std::string_view layer_text) {
  derived_stamp::Digest d;
  d.add_text(kRollupLogic);
  d.add_query(conn,
              "SELECT date, amount, income_or_expense, stock_sale_marker, amortize_flag, split_transaction, hash_id, "
              "is_transfer FROM all_actual_transactions NOT INDEXED WHERE profile_id = ? ORDER BY rowid",
              profile_id);
  for (auto table : kRollupTables) d.add_table(conn, table, profile_id);
  d.add_text(layer_text);
  return d.hex();
}

// The layer's two texts of `"key":{...}` pairs from its sorted entries.
void split_rollup_texts(RollupLayer& layer) {
  const json& e = layer.entries;
  json before = json::object(), after = json::object();
  for (auto it = e.begin(); it != e.end(); ++it) (it.key() < "success" ? before : after)[it.key()] = it.value();
  auto inner = [](const json& part) {
    std::string text = dump(part);  // "{...}"
    return text.size() > 2 ? text.substr(1, text.size() - 2) : std::string();
  };
  layer.text_before_success = inner(before);
  layer.text_after_success = inner(after);
}

}  // namespace

std::shared_ptr<const RollupLayer> DataCache::stored_rollups() {
  try {
    // The schema set-up and the combined rows first, as every computation
    // begins (a pending change there is written before anything is read).
    DatabaseManager manager(db_path_, {}, Value(profile_id_));
    db::Connection& conn = manager.conn();
    // The digest reads every consolidated row once: mapped, the pages are
    // read in place rather than copied into the connection's cache.
    conn.exec("PRAGMA mmap_size = 1073741824");
    std::shared_ptr<RollupLayer> layer;
    db::Transaction tx(conn, db::Transaction::Kind::Deferred);  // one view of the mark, the rows and the text
    if (refresh_state::is_current(conn, profile_id_, refresh_state::Scope::RollupInputs)) {
      const auto stamp = derived_stamp::read(conn, profile_id_, kRollupStamp);
      const auto text = stamp ? derived_stamp::read(conn, profile_id_, kRollupLayer) : std::nullopt;
      if (text && *stamp == rollup_digest(conn, profile_id_, *text)) {
        layer = std::make_shared<RollupLayer>();
        layer->entries = json::parse(*text);
        split_rollup_texts(*layer);
      }
    }
    tx.commit();
    manager.close();
    return layer;
  } catch (const std::exception&) {
    return nullptr;  // computed instead
  }
}

void DataCache::expect_rollups() {
  try {
    DatabaseManager manager(db_path_, {}, Value(profile_id_));
    db::Connection& conn = manager.conn();
    // From here on any write to an input clears the mark; the old layer goes
    // in the same transaction, so that nothing vouches for tables that a run
    // cut short leaves behind.
    db::Transaction tx(conn);
    derived_stamp::forget(conn, profile_id_, kRollupStamp);
    derived_stamp::forget(conn, profile_id_, kRollupLayer);
    refresh_state::mark_current(conn, profile_id_, refresh_state::Scope::RollupInputs);
    tx.commit();
    manager.close();
  } catch (const std::exception&) {
    // The computation below reports any failure of the database.
  }
}

void DataCache::remember_rollups(const RollupLayer& layer) {
  try {
    db::Connection conn{std::filesystem::path(db_path_)};
    db::Transaction tx(conn);
    // Stored only when nothing the rollups read changed while they ran.
    if (refresh_state::is_current(conn, profile_id_, refresh_state::Scope::RollupInputs)) {
      const std::string text = dump(layer.entries);
      derived_stamp::write(conn, profile_id_, kRollupLayer, text);
      derived_stamp::write(conn, profile_id_, kRollupStamp, rollup_digest(conn, profile_id_, text));
    }
    tx.commit();
  } catch (const std::exception&) {
    // Without a stored layer the next computation runs in full.
  }
}

// ---- the registry ----------------------------------------------------------------

DataCache::DataCache(std::int64_t profile_id, std::string db_path)
    : profile_id_(profile_id), db_path_(std::move(db_path)) {}

DataCache::~DataCache() = default;

std::shared_ptr<DataCache> DataCache::get(std::int64_t profile_id, const std::string& db_path) {
  std::lock_guard<std::mutex> guard(registry_lock());
  auto& slot = registry()[{profile_id, db_path}];
  if (!slot) slot.reset(new DataCache(profile_id, db_path));
  return slot;
}

void DataCache::remove(std::int64_t profile_id, const std::string& db_path) {
  std::shared_ptr<DataCache> dropped;  // released outside the registry lock
  std::lock_guard<std::mutex> guard(registry_lock());
  auto it = registry().find({profile_id, db_path});
  if (it == registry().end()) return;
  dropped = std::move(it->second);
  registry().erase(it);
}

// ---- flags -----------------------------------------------------------------------

void DataCache::invalidate() {
  std::lock_guard<std::mutex> guard(lock_);
  rollups_dirty_ = true;
  transactions_dirty_ = true;
}

void DataCache::invalidate_rollups() {
  std::lock_guard<std::mutex> guard(lock_);
  rollups_dirty_ = true;
}

void DataCache::mark_mutation() {
  unsaved_count_.fetch_add(1);
  invalidate_rollups();
}

// ---- reads -----------------------------------------------------------------------

LedgerDataResponse DataCache::get_data(std::int64_t transactions_limit, StepTimer* timer) {
  std::lock_guard<std::mutex> guard(lock_);
  LedgerDataResponse r;
  r.rollups_ = ensure_rollups_locked(timer);
  r.transactions_ = ensure_transactions_locked(timer);
  std::size_t all = r.transactions_->size;
  std::int64_t limit = std::min(transactions_limit, MAX_TRANSACTIONS_LIMIT);
  r.rows_ = (limit > 0 && static_cast<std::size_t>(limit) < all) ? static_cast<std::size_t>(limit) : all;
  return r;
}

LedgerDataResponse DataCache::get_rollups(StepTimer* timer) {
  std::lock_guard<std::mutex> guard(lock_);
  LedgerDataResponse r;
  r.rollups_ = ensure_rollups_locked(timer);
  return r;
}

void DataCache::_ensure_rollups(StepTimer* timer) {
  std::lock_guard<std::mutex> guard(lock_);
  ensure_rollups_locked(timer, true);
}

void DataCache::_ensure_transactions(StepTimer* timer) {
  std::lock_guard<std::mutex> guard(lock_);
  ensure_transactions_locked(timer);
}

std::shared_ptr<const RollupLayer> DataCache::ensure_rollups_locked(StepTimer* timer, bool may_use_stored) {
  if (!rollups_dirty_ && cached_rollups_) {
    mark(timer, "rollups cache HIT");
    return cached_rollups_;
  }
  mark(timer, std::string("rollups cache MISS") + kMissSuffix);
  auto layer = recompute_rollups(timer, may_use_stored);
  cached_rollups_ = layer;
  rollups_dirty_ = false;
  return layer;
}

std::shared_ptr<const TransactionLayer> DataCache::ensure_transactions_locked(StepTimer* timer) {
  if (!transactions_dirty_ && cached_transactions_) {
    mark(timer, "transactions cache HIT");
    return cached_transactions_;
  }
  mark(timer, std::string("transactions cache MISS") + kMissSuffix);
  auto layer = recompute_transactions(timer);
  cached_transactions_ = layer;
  transactions_dirty_ = false;
  return layer;
}

std::shared_ptr<const RollupLayer> DataCache::recompute_rollups(StepTimer* timer, bool may_use_stored) {
  if (auto stored = may_use_stored ? stored_rollups() : nullptr) {
    mark(timer, "rollups current, read from the database");
    return stored;
  }
  expect_rollups();
  MonthSeries card_month, invest_month, checking_month;
  DaySeries card_day, card_balance, checking_day, invest_day, net, income, expenses;
  std::vector<DailyTotalBalance> total;
  {
    DataSummarizer s(db_path_, {}, profile_id_);
    mark(timer, "DataSummarizer initialized (rollups)");
    card_month = s.get_credit_card_summary_by_month();
    invest_month = s.get_investment_account_summary_by_month();
    checking_month = s.get_checking_account_balance_by_month();
    card_day = s.get_credit_card_summary_by_day();
    card_balance = s.get_credit_card_balance_by_day();
    checking_day = s.get_checking_account_balance_by_day();
    invest_day = s.get_investment_account_balance_by_day();
    total = s.get_total_balance_by_day(checking_day, invest_day, card_balance);
    net = s.get_total_income_by_day(true);
    income = s.get_income_by_day(true);
    expenses = s.get_expenses_by_day(true);
    s.close();
  }
  mark(timer, "rollups computed");

  auto layer = std::make_shared<RollupLayer>();
  json& e = layer->entries;
  const double card_total = sum_months(card_month);
  const double checking_total = sum_months(checking_month);
  json total_rows = json::array();
  for (const auto& r : total) {
    json rec = json::object();
    rec["day"] = r.day;
    rec["checking_balance"] = number(r.checking_balance);
    rec["investment_balance"] = number(r.investment_balance);
    rec["credit_card_balance"] = number(r.credit_card_balance);
    rec["total_balance"] = number(r.total_balance);
    rec["refreshed_at"] = r.refreshed_at;
    total_rows.push_back(std::move(rec));
  }
  e["credit_card_by_month"] = json{{"data", month_records(card_month, "amount")}, {"total", number(card_total)}};
  e["investment"] = json{{"data", month_records(invest_month, "amount")}, {"total", number(sum_months(invest_month))}};
  e["checking_balance_by_month"] =
      json{{"data", month_records(checking_month, "balance")}, {"total", number(checking_total)}};
  e["credit_card_by_day"] = json{{"data", day_records(card_day, "amount")}, {"total", number(card_total)}};
  e["credit_card_balance_by_day"] =
      json{{"data", day_records(card_balance, "balance")},
           {"latest_balance", number(card_balance.empty() ? 0.0 : card_balance.back().value)}};
  e["checking_balance_by_day"] = json{{"data", day_records(checking_day, "balance")}, {"total", number(checking_total)}};
  e["total_balance_by_day"] =
      json{{"data", std::move(total_rows)},
           {"latest_total_balance", number(total.empty() ? 0.0 : total.back().total_balance)}};
  e["total_income_by_day"] = json{{"data", day_records(net, "amount")}, {"total", number(sum_days(net))}};
  e["income_by_day"] = json{{"data", day_records(income, "income")}, {"total", number(sum_days(income))}};
  e["expenses_by_day"] =
      json{{"data", day_records(expenses, "expenses", -1.0)}, {"total", number(sum_days(expenses, -1.0))}};
  e = sorted_keys(e);
  split_rollup_texts(*layer);
  mark(timer, "rollup totals computed");
  remember_rollups(*layer);
  return layer;
}

std::shared_ptr<const TransactionLayer> DataCache::recompute_transactions(StepTimer* timer) {
  auto layer = std::make_shared<TransactionLayer>();
  std::vector<TransactionRow> rows;
  std::vector<CashflowCategory> categories;
  {
    DataSummarizer s(db_path_, {}, profile_id_);
    mark(timer, "DataSummarizer initialized (transactions)");
    rows = s.get_all_transactions(MAX_TRANSACTIONS_LIMIT);
    categories = s.get_cashflow_categories();
    s.close();
  }
  mark(timer, "transactions loaded (" + std::to_string(rows.size()) + " rows)");
  for (const auto& c : categories)
    layer->categories.push_back(json{{"metric", c.metric}, {"name", c.name}, {"sort_order", c.sort_order}});
  layer->categories_text = dump(layer->categories);
  layer->size = rows.size();
  for (std::size_t at = 0; at < rows.size(); at += kRowsPerBlock) {
    auto block = std::make_shared<RowBlock>();
    const std::size_t end = std::min(rows.size(), at + kRowsPerBlock);
    block->rows.assign(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(at)),
                       std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(end)));
    block->patched.assign(block->rows.size(), 0);
    render_block(*block);
    layer->blocks.push_back(std::move(block));
  }
  return layer;
}

// ---- transfer patches ----------------------------------------------------------

void DataCache::patch_transfer_flags(const std::vector<std::string>& hash_ids, bool is_transfer) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!cached_transactions_ || cached_transactions_->size == 0) return;
  const std::set<std::string> wanted(hash_ids.begin(), hash_ids.end());
  // Only an id that may carry white space at an end is trimmed first.
  auto loose = [](const std::string& t) {
    auto edge = [](unsigned char c) { return c <= 0x20 || c >= 0x7f; };
    return !t.empty() && (edge(static_cast<unsigned char>(t.front())) || edge(static_cast<unsigned char>(t.back())));
  };
  auto matches = [&](const TransactionRow& r) {
    for (const auto* id : {&r.hash_id, &r.child_hash_id}) {
      if (!*id || (*id)->empty()) continue;
      if (!loose(**id)) {
        if (wanted.count(**id)) return true;
        continue;
      }
      std::string t = text::strip(**id);
      if (!t.empty() && wanted.count(t)) return true;
    }
    return false;
  };
  // Copy on the first change, block by block: answers already handed out
  // keep the old layer, and unchanged blocks are shared with it.
  std::shared_ptr<TransactionLayer> next;
  const TransactionLayer& cur = *cached_transactions_;
  for (std::size_t b = 0; b < cur.blocks.size(); ++b) {
    std::shared_ptr<RowBlock> copy;
    const RowBlock& block = *cur.blocks[b];
    for (std::size_t i = 0; i < block.rows.size(); ++i) {
      if (!matches(block.rows[i])) continue;
      if (!copy) copy = std::make_shared<RowBlock>(block);
      TransactionRow& r = copy->rows[i];
      r.transfer_flag = is_transfer ? 1 : 0;
      r.is_transfer = is_transfer ? 1 : 0;
      copy->patched[i] = 1;
    }
    if (!copy) continue;
    render_block(*copy);
    if (!next) next = std::make_shared<TransactionLayer>(cur);
    next->blocks[b] = std::move(copy);
  }
  if (next) cached_transactions_ = std::move(next);
}

// ---- category patches ----------------------------------------------------------

void DataCache::patch_cashflow_categories(db::Connection& conn,
                                          const std::function<bool(const TransactionRow&)>& affected) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!cached_transactions_ || transactions_dirty_) return;
  const TransactionLayer& cur = *cached_transactions_;

  // A grid row is one actual row (its hash_id) or one derived row (its
  // child_hash_id); derived rows also carry their parent's hash_id and take
  // its category unless they have their own.
  auto key_of = [](const TransactionRow& r) -> std::optional<std::string> {
    const auto& id = r.is_shadow ? r.child_hash_id : r.hash_id;
    if (!id) return std::nullopt;
    return std::string(r.is_shadow ? "s:" : "a:") + *id;
  };
  std::set<std::string> parents, children;
  for (const auto& block : cur.blocks)
    for (const auto& r : block->rows) {
      if (!affected(r)) continue;
      if (!r.is_shadow && r.hash_id) parents.insert(*r.hash_id);
      if (r.is_shadow && r.child_hash_id) children.insert(*r.child_hash_id);
    }
  if (!parents.empty())
    for (const auto& block : cur.blocks)
      for (const auto& r : block->rows)
        if (r.is_shadow && r.child_hash_id && r.hash_id && parents.count(*r.hash_id)) children.insert(*r.child_hash_id);

  // One indexed look-up per row; the is_shadow term leaves the view's other
  // half out of each.
  std::map<std::string, std::string> now;
  auto read = [&](const char* where, const std::set<std::string>& ids, const char* prefix) {
    if (ids.empty()) return;
    auto st = conn.prepare(std::string("SELECT v.cashflow_category FROM all_transactions v WHERE v.profile_id = ? AND ") +
                           where);
    for (const auto& id : ids) {
      st.reset();
      st.bind_all(profile_id_, id);
      if (st.step()) now[prefix + id] = st.is_null(0) ? std::string("Other") : st.col_text(0);
    }
  };
  read("v.is_shadow = 0 AND v.hash_id = ?", parents, "a:");
  read("v.is_shadow = 1 AND v.child_hash_id = ?", children, "s:");

  std::vector<CashflowCategory> categories;
  {
    auto st = conn.prepare(
        "SELECT metric, name, sort_order FROM user_cashflow_categories WHERE profile_id = ? "
        "ORDER BY metric, sort_order, name");
    st.bind_all(profile_id_);
    while (st.step()) categories.push_back({st.col_text(0), st.col_text(1), st.col_int(2)});
  }

  // Copy on the first change, block by block, as for transfer patches.
  auto next = std::make_shared<TransactionLayer>(cur);
  next->categories = json::array();
  for (const auto& c : categories)
    next->categories.push_back(json{{"metric", c.metric}, {"name", c.name}, {"sort_order", c.sort_order}});
  next->categories_text = dump(next->categories);
  if (!now.empty()) {
    for (std::size_t b = 0; b < cur.blocks.size(); ++b) {
      std::shared_ptr<RowBlock> copy;
      const RowBlock& block = *cur.blocks[b];
      for (std::size_t i = 0; i < block.rows.size(); ++i) {
        const auto key = key_of(block.rows[i]);
        if (!key) continue;
        auto it = now.find(*key);
        if (it == now.end() || it->second == block.rows[i].cashflow_category) continue;
        if (!copy) copy = std::make_shared<RowBlock>(block);
        TransactionRow& r = copy->rows[i];
        r.cashflow_category = it->second;
      }
      if (!copy) continue;
      render_block(*copy);
      next->blocks[b] = std::move(copy);
    }
  }
  cached_transactions_ = std::move(next);
}

}  // namespace corvane::ledger
