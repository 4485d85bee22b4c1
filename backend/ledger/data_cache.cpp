#include "ledger/data_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/stat.h>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/money.h"
#include "common/clock.h"
#include "common/floattext.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "ledger/data_summarizer.h"
#include "ledger/database_manager.h"
#include "ledger/derived_stamp.h"
#include "ledger/refresh_state.h"

namespace corvane::ledger {

using json = nlohmann::ordered_json;

// The ten rollup entries, keys ascending at every level, as the text of
// `"key":{...}` pairs joined by commas: those whose key sorts before
// "success" and those after it, so that the answer can be assembled with
// every key in ascending order; and as JSON, parsed from those texts when
// first asked (few answers need it; the texts are what is sent).
struct RollupLayer {
  std::string text_before_success;
  std::string text_after_success;

  const json& entries() const {
    std::call_once(parsed_once, [&] {
      std::string whole = "{" + text_before_success;
      if (!text_before_success.empty() && !text_after_success.empty()) whole += ',';
      whole += text_after_success + "}";
      parsed = json::parse(whole);
    });
    return *parsed;
  }

 private:
  mutable std::once_flag parsed_once;
  mutable std::optional<json> parsed;
};

// Where a grid row's hash_id, child_hash_id and cashflow_category stand in
// its block's text (offsets from the block's start), so that patches find their rows without decoding them.
// With kPlain the three values are written there as they are (nothing
// escaped); otherwise a patch decodes the row's text.
struct RowKeys {
  static constexpr std::uint8_t kHash = 1, kChild = 2, kShadow = 4, kPlain = 8;
  std::uint32_t hash_at = 0, child_at = 0, category_at = 0;
  std::uint16_t hash_len = 0, child_len = 0, category_len = 0;
  std::uint8_t flags = 0;
};

// Grid rows of a layer, a block at a time, kept only as their JSON text:
// the rows serialised and joined by commas in one text (ends[i] is where
// row i's text ends), so that an answer is sent a block at a time without
// gathering rows. A patch rewrites the values it changes in the texts of
// the rows it changes. Blocks never change once a layer holds them: a patch makes
// new blocks for those it changes and shares the others with the layer it
// replaces.
struct RowBlock {
  std::string text;
  std::vector<std::uint32_t> ends;
  std::vector<RowKeys> keys;

  std::size_t size() const { return ends.size(); }
  // The text of the first `n` rows (1 <= n <= size()).
  std::string_view first_rows_text(std::size_t n) const { return std::string_view(text).substr(0, ends[n - 1]); }
  std::string_view row_text(std::size_t i) const {
    const std::size_t begin = i ? ends[i - 1] + 1 : 0;
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
  std::string_view value(std::uint32_t at, std::uint16_t len) const { return std::string_view(text).substr(at, len); }
};
inline constexpr std::size_t kRowsPerBlock = 256;

// The category records and the grid rows.
struct TransactionLayer {
  json categories = json::array();
  std::string categories_text;
  std::vector<std::shared_ptr<const RowBlock>> blocks;
  std::size_t size = 0;
  std::size_t total_rows = 0;  // of the profile's grid, these rows and any older ones

  const RowBlock& block_of(std::size_t i) const { return *blocks[i / kRowsPerBlock]; }
  std::string_view row_text(std::size_t i) const { return block_of(i).row_text(i % kRowsPerBlock); }
};

namespace {

constexpr const char* kMissSuffix = " \xE2\x80\x94 recomputing";  // " — recomputing"

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void mark(StepTimer* t, std::string_view label) {
  if (t) t->mark(label);
}

double sum_days(const DaySeries& s, double factor = 1.0) {
  double t = 0.0;
  for (const auto& r : s) t += factor < 0 ? -(std::isnan(r.value) ? 0.0 : r.value) : r.value;
  return money::to_cent(t);
}

double sum_months(const MonthSeries& s) {
  double t = 0.0;
  for (const auto& r : s)
    if (r.value) t += *r.value;
  return money::to_cent(t);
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

// ---- grid rows as JSON text, keys in ascending order ----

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

// A grid row's JSON object, keys in ascending order, written at the end of
// `out` (a patched transfer_flag as a boolean, else as 0 or 1);
// `keys` (when given) gets where the key values stand, from the row's start.
void put_row(std::string& out, const TransactionRow& r, bool patched, RowKeys* keys = nullptr) {
  const std::size_t row_at = out.size();
  bool plain = true;
  // Writes a key value and notes where it stands.
  auto put_key = [&](const std::string& v, std::uint32_t& at, std::uint16_t& len) {
    const std::size_t start = out.size();
    put_string(out, v);
    if (out.size() - start != v.size() + 2 || v.size() > 0xFFFF ||
        out.compare(start + 1, v.size(), v) != 0) {
      plain = false;
      return;
    }
    at = static_cast<std::uint32_t>(start + 1 - row_at);
    len = static_cast<std::uint16_t>(v.size());
  };
  RowKeys scratch;
  RowKeys& k = keys ? *keys : scratch;
  k = RowKeys{};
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
  put_key(r.cashflow_category, k.category_at, k.category_len);
  out += ",\"child_hash_id\":";
  if (r.child_hash_id) {
    k.flags |= RowKeys::kChild;
    put_key(*r.child_hash_id, k.child_at, k.child_len);
  } else {
    out += "null";
  }
  out += ",\"date\":";
  put(out, r.date);
  out += ",\"description\":";
  put_string(out, r.description);
  out += ",\"hash_id\":";
  if (r.hash_id) {
    k.flags |= RowKeys::kHash;
    put_key(*r.hash_id, k.hash_at, k.hash_len);
  } else {
    out += "null";
  }
  out += ",\"income_or_expense\":";
  put(out, r.income_or_expense);
  out += ",\"institution_name\":";
  put(out, r.institution_name);
  out += ",\"is_shadow\":";
  out += std::to_string(r.is_shadow);
  out += ",\"is_transfer\":";
  out += std::to_string(r.is_transfer);
  out += ",\"row_id\":";
  put_string(out, r.row_id);
  out += ",\"split_transaction\":";
  put(out, r.split_transaction);
  out += ",\"stock_sale_marker\":";
  out += std::to_string(r.stock_sale_marker);
  out += ",\"transfer_flag\":";
  out += patched ? (r.transfer_flag != 0 ? "true" : "false") : std::to_string(r.transfer_flag);
  out += ",\"vendor\":";
  put_string(out, r.vendor);
  out += '}';
  if (r.is_shadow) k.flags |= RowKeys::kShadow;
  if (plain && out.size() - row_at <= 0xFFFFFFFFu) k.flags |= RowKeys::kPlain;
}

// A grid row read back from its text (what put_row wrote), and whether its
// transfer_flag was patched (written as a boolean).
TransactionRow row_from_text(std::string_view text, bool& patched) {
  const json j = json::parse(text);
  auto opt_text = [&](const char* k) -> std::optional<std::string> {
    const json& v = j.at(k);
    if (v.is_null()) return std::nullopt;
    return v.get<std::string>();
  };
  auto opt_int = [&](const char* k) -> std::optional<std::int64_t> {
    const json& v = j.at(k);
    if (v.is_null()) return std::nullopt;
    return v.get<std::int64_t>();
  };
  TransactionRow r;
  r.account_type = j.at("account_type").get<std::string>();
  r.action = opt_text("action");
  r.amortize_flag = opt_int("amortize_flag");
  if (!j.at("amount").is_null()) r.amount = j.at("amount").get<double>();  // null: none, or not finite
  const json& cashflow_amount = j.at("cashflow_amount");
  r.cashflow_amount = cashflow_amount.is_null() ? std::nan("") : cashflow_amount.get<double>();
  r.cashflow_category = j.at("cashflow_category").get<std::string>();
  r.child_hash_id = opt_text("child_hash_id");
  r.date = opt_text("date");
  r.description = j.at("description").get<std::string>();
  r.hash_id = opt_text("hash_id");
  r.income_or_expense = opt_text("income_or_expense");
  r.institution_name = opt_text("institution_name");
  r.is_shadow = j.at("is_shadow").get<std::int64_t>();
  r.is_transfer = j.at("is_transfer").get<std::int64_t>();
  r.row_id = j.at("row_id").get<std::string>();
  r.split_transaction = opt_int("split_transaction");
  r.stock_sale_marker = j.at("stock_sale_marker").get<std::int64_t>();
  const json& flag = j.at("transfer_flag");
  patched = flag.is_boolean();
  r.transfer_flag = patched ? (flag.get<bool>() ? 1 : 0) : flag.get<std::int64_t>();
  r.vendor = j.at("vendor").get<std::string>();
  return r;
}

// The key fields of row `i` (hash_id, child_hash_id, cashflow_category and
// is_shadow; the others left empty), into `r`.
void key_fields(const RowBlock& block, std::size_t i, TransactionRow& r) {
  const RowKeys& k = block.keys[i];
  if (!(k.flags & RowKeys::kPlain)) {
    bool patched = false;
    r = row_from_text(block.row_text(i), patched);
    return;
  }
  auto field = [&](std::optional<std::string>& out, bool present, std::uint32_t at, std::uint16_t len) {
    if (!present) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    out->assign(block.value(at, len));
  };
  field(r.hash_id, k.flags & RowKeys::kHash, k.hash_at, k.hash_len);
  field(r.child_hash_id, k.flags & RowKeys::kChild, k.child_at, k.child_len);
  r.cashflow_category.assign(block.value(k.category_at, k.category_len));
  r.is_shadow = (k.flags & RowKeys::kShadow) ? 1 : 0;
}

// Appends a row's text (already rendered, with its keys from the row's
// start) to the block.
void append_row(RowBlock& block, std::string_view text, RowKeys keys) {
  if (!block.ends.empty()) block.text += ',';
  const auto at = static_cast<std::uint32_t>(block.text.size());
  block.text += text;
  keys.hash_at += at;
  keys.child_at += at;
  keys.category_at += at;
  block.ends.push_back(static_cast<std::uint32_t>(block.text.size()));
  block.keys.push_back(keys);
}

// A block being changed: the texts of the rows changed so far (the others
// are those of the block) and every row's keys (offsets from each row's
// start); joined into a new block at the end.
struct EditedBlock {
  const RowBlock* from = nullptr;
  std::vector<std::optional<std::string>> rows;
  std::vector<RowKeys> keys;

  // The row's text, to be changed in place.
  std::string& row(std::size_t i) {
    if (!rows[i]) rows[i].emplace(from->row_text(i));
    return *rows[i];
  }
};

EditedBlock edit_block(const RowBlock& block) {
  EditedBlock e;
  e.from = &block;
  e.rows.resize(block.size());
  e.keys.reserve(block.size());
  for (std::size_t i = 0; i < block.size(); ++i) {
    const auto row_at = static_cast<std::uint32_t>(i ? block.ends[i - 1] + 1 : 0);
    RowKeys k = block.keys[i];
    k.hash_at -= row_at;
    k.child_at -= row_at;
    k.category_at -= row_at;
    e.keys.push_back(k);
  }
  return e;
}

// The edited block's rows joined into `out` (emptied first, its memory kept).
void join_into(const EditedBlock& e, RowBlock& out) {
  out.text.clear();
  out.ends.clear();
  out.keys.clear();
  std::size_t bytes = e.from->text.size();
  for (const auto& r : e.rows)
    if (r) bytes += r->size();
  out.text.reserve(bytes);
  out.ends.reserve(e.rows.size());
  out.keys.reserve(e.rows.size());
  for (std::size_t i = 0; i < e.rows.size(); ++i)
    append_row(out, e.rows[i] ? std::string_view(*e.rows[i]) : e.from->row_text(i), e.keys[i]);
}

// Puts the edited block in place of the layer's block `b`. When only this
// layer holds that block (no answer handed out shares it) and the layer is
// the one being changed in place, the block's own memory takes the new rows:
// memory that a patch newly takes is slower to send the first time than
// memory sent before, and a patch touches most blocks of a layer when the
// rows it changes are spread out. `spare` carries a block's worth of memory
// from one block to the next. Otherwise the layer gets a new block and the
// old one stays as it is with the answers that share it.
void store_block(TransactionLayer& layer, std::size_t b, const EditedBlock& e, bool layer_in_place, RowBlock& spare) {
  std::shared_ptr<const RowBlock>& slot = layer.blocks[b];
  if (layer_in_place && slot.use_count() == 1) {
    join_into(e, spare);
    auto& block = const_cast<RowBlock&>(*slot);  // made as a RowBlock, held by nothing else
    std::swap(block.text, spare.text);
    std::swap(block.ends, spare.ends);
    std::swap(block.keys, spare.keys);
    return;
  }
  auto block = std::make_shared<RowBlock>();
  join_into(e, *block);
  slot = std::move(block);
}

// Where the value of `key` (a top-level key of the row, written as
// `,"key":`) begins in a row's text. A key's text cannot occur inside a
// string value, whose quotes are escaped.
std::size_t value_at(const std::string& row, std::string_view key) {
  const std::string marker = ",\"" + std::string(key) + "\":";
  const std::size_t at = row.find(marker);
  if (at == std::string::npos) throw std::logic_error("a grid row's text lacks " + std::string(key));
  return at + marker.size();
}

// Sets a number or boolean value (which runs to the next comma).
void set_scalar(std::string& row, std::string_view key, std::string_view value) {
  const std::size_t at = value_at(row, key);
  const std::size_t end = row.find(',', at);
  std::string out;
  out.reserve(row.size() + value.size());
  out.append(row, 0, at).append(value).append(row, end, std::string::npos);
  row.swap(out);
}

// The transfer fields as a patch writes them: is_transfer 1 or 0 and
// transfer_flag as a boolean (the same text as the row written anew).
void set_transfer(std::string& row, bool is_transfer) {
  set_scalar(row, "is_transfer", is_transfer ? "1" : "0");
  set_scalar(row, "transfer_flag", is_transfer ? "true" : "false");
}

// The category written anew; the keys after it move with the text.
void set_category(std::string& row, RowKeys& k, const std::string& category) {
  std::size_t begin, end;  // the quoted value
  if (k.flags & RowKeys::kPlain) {
    begin = k.category_at - 1;
    end = k.category_at + k.category_len + 1;
  } else {
    begin = value_at(row, "cashflow_category");
    end = begin + 1;
    while (end < row.size() && row[end] != '"') end += row[end] == '\\' ? 2 : 1;
    ++end;
  }
  std::string value;
  put_string(value, category);
  row.replace(begin, end - begin, value);
  if (!(k.flags & RowKeys::kPlain)) return;
  if (value.size() != category.size() + 2 || category.size() > 0xFFFF || value.compare(1, category.size(), category) != 0) {
    k.flags &= static_cast<std::uint8_t>(~RowKeys::kPlain);
    return;
  }
  const auto shift = [&](std::uint32_t& at) { at = static_cast<std::uint32_t>(at + value.size() - (end - begin)); };
  shift(k.child_at);  // both come after the category
  shift(k.hash_at);
  k.category_len = static_cast<std::uint16_t>(category.size());
}

// The layer's category list, as JSON and as the text an answer sends.
void set_categories(TransactionLayer& layer, const std::vector<CashflowCategory>& categories) {
  layer.categories = json::array();
  for (const auto& c : categories)
    layer.categories.push_back(json{{"metric", c.metric}, {"name", c.name}, {"sort_order", c.sort_order}});
  layer.categories_text = dump(layer.categories);
}

// For a read of most of a profile's rows: its pages pass through a small
// page cache of the connection, read from the file one at a time. (A mapped
// file would count every page read as the server's resident memory, some
// 400 MB at a million rows, for as long as the connection lives.)
void read_through_small_cache(db::Connection& conn) { conn.exec("PRAGMA mmap_size = 0; PRAGMA cache_size = -4096"); }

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
std::size_t LedgerDataResponse::transaction_total() const { return transactions_ ? transactions_->total_rows : 0; }

// Both forms carry every key in ascending order, at every level:
// cashflow_categories, the rollups before "success", success, the rollups
// after it, transactions.
json LedgerDataResponse::to_json() const {
  json out = json::object();
  if (transactions_) out["cashflow_categories"] = json{{"data", transactions_->categories}};
  if (rollups_)
    for (auto it = rollups_->entries().begin(); it != rollups_->entries().end(); ++it)
      if (it.key() < "success") out[it.key()] = it.value();
  out["success"] = true;
  if (rollups_)
    for (auto it = rollups_->entries().begin(); it != rollups_->entries().end(); ++it)
      if (it.key() > "success") out[it.key()] = it.value();
  if (transactions_) {
    json rows = json::array();
    for (std::size_t i = 0; i < rows_; ++i) rows.push_back(json::parse(transactions_->row_text(i)));
    out["transactions"] = json{{"data", std::move(rows)}, {"total_rows", transactions_->total_rows}};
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
      const std::size_t n = std::min(left, block.size());
      left -= n;
      if (b && !fn(",")) return;
      if (!fn(block.first_rows_text(n))) return;
    }
    if (!fn("],\"total_rows\":") || !fn(std::to_string(transactions_->total_rows)) || !fn("}")) return;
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
constexpr std::string_view kRollupLogic = "balance-cashflow-rollups 7";
constexpr std::string_view kRollupStamp = "balance_cashflow_rollups";
constexpr std::string_view kRollupLayer = "balance_cashflow_rollups_layer";
// What rows appended later are added to (RollupHistory), stored beside the
// layer, so that the first append after a start needs no computation in full.
constexpr std::string_view kRollupHistory = "balance_cashflow_rollups_history";

// The consolidated rows' columns that the rollups read, in rowid order
// (through the profile's index: a small profile beside a large one reads its
// own rows, not the whole table); and those after a rowid.
constexpr const char* kConsolidatedRowsSql =
    "SELECT date, amount, income_or_expense, stock_sale_marker, amortize_flag, split_transaction, hash_id, "
    "is_transfer FROM all_actual_transactions WHERE profile_id = ? ORDER BY rowid";
constexpr const char* kConsolidatedRowsAfterSql =
    "SELECT date, amount, income_or_expense, stock_sale_marker, amortize_flag, split_transaction, hash_id, "
    "is_transfer FROM all_actual_transactions WHERE profile_id = ?1 AND rowid > ?2 ORDER BY rowid";

// The stamp's digest through the consolidated rows, their count not yet
// added: a digest of rows appended later continues it.
struct ConsolidatedDigest {
  std::unique_ptr<derived_stamp::Digest> digest;
  std::uint64_t rows = 0;
};

ConsolidatedDigest consolidated_digest(db::Connection& conn, std::int64_t profile_id) {
  ConsolidatedDigest c;
  c.digest = std::make_unique<derived_stamp::Digest>();
  c.digest->add_text(kRollupLogic);
  c.digest->add_text(kConsolidatedRowsSql);
  c.rows = c.digest->add_query_rows(conn, kConsolidatedRowsSql, profile_id);
  return c;
}

// The stamp from the digest through the consolidated rows: their count, the
// series tables and the layer's text.
std::string finish_rollup_digest(const ConsolidatedDigest& c, db::Connection& conn, std::int64_t profile_id,
                                 std::string_view layer_text) {
  auto d = c.digest->copy();
  d->end_rows(c.rows);
  for (auto table : ROLLUP_TABLES) d->add_table(conn, table, profile_id);
  d->add_text(layer_text);
  return d->hex();
}

// The series tables alone.
std::string rollup_tables_digest(db::Connection& conn, std::int64_t profile_id) {
  derived_stamp::Digest d;
  for (auto table : ROLLUP_TABLES) d.add_table(conn, table, profile_id);
  return d.hex();
}

// The series of one computation of the rollups.
struct RollupSeries {
  MonthSeries card_month, invest_month, checking_month;
  DaySeries card_day, card_balance, checking_day, invest_day;
  std::array<DaySeries, 3> cashflow;  // net, income, expenses (transfers left out)
  std::vector<DailyTotalBalance> total;
  // The checking accounts whose balance comes from their rows (statements
  // without a balance column), with their first days.
  std::vector<AccountOpening> checking_from_rows;
  // The cards whose balance starts from a debt owed before their first day.
  std::vector<CardOpening> card_openings;
  // The brokerages whose balance comes from their transactions (no balance
  // statement), with their first days.
  std::vector<InvestmentFromRows> invest_from_rows;
};

// ---- the layer's text, keys in ascending order at every level ----

void put_finite(std::string& out, double v) { put_number(out, v); }

// `"key":`
void put_key(std::string& out, std::string_view key) {
  put_string(out, key);
  out += ':';
}

// A day series' records: {"day":...,"<column>":...} with the keys in
// ascending order; values negated (a NaN as 0) with `negate`.
void put_day_records(std::string& out, const DaySeries& s, std::string_view column, bool negate = false) {
  const bool column_first = column < std::string_view("day");
  out += '[';
  bool first = true;
  for (const auto& r : s) {
    if (!first) out += ',';
    first = false;
    const double v = negate ? -(std::isnan(r.value) ? 0.0 : r.value) : r.value;
    out += '{';
    if (column_first) {
      put_key(out, column);
      put_finite(out, v);
      out += ',';
    }
    put_key(out, "day");
    put_string(out, r.day);
    if (!column_first) {
      out += ',';
      put_key(out, column);
      put_finite(out, v);
    }
    out += '}';
  }
  out += ']';
}

// A list of records, `[{...},{...}]`, each record's members written by `fn`.
template <class Items, class Fn>
void put_records(std::string& out, const Items& items, Fn fn) {
  out += '[';
  bool first = true;
  for (const auto& r : items) {
    if (!first) out += ',';
    first = false;
    out += '{';
    fn(r);
    out += '}';
  }
  out += ']';
}

// A month series' records: {"<column>":...,"month":...} (both columns used
// sort before "month").
void put_month_records(std::string& out, const MonthSeries& s, std::string_view column) {
  put_records(out, s, [&](const MonthValue& r) {
    put_key(out, column);
    put(out, r.value);
    out += ',';
    put_key(out, "month");
    put_string(out, r.month);
  });
}

// `"key":{"data":<records>,"<figure>":<value>}`
template <class Records>
void put_entry(std::string& out, std::string_view key, Records records, std::string_view figure, double value) {
  if (!out.empty()) out += ',';
  put_key(out, key);
  out += '{';
  put_key(out, "data");
  records(out);
  out += ',';
  put_key(out, figure);
  put_finite(out, value);
  out += '}';
}

// `,"key":{"data":[{...},...]}`: the accounts a page's note names, each
// record's members written by `fn`.
template <class Items, class Fn>
void put_account_notes(std::string& out, std::string_view key, const Items& items, Fn fn) {
  out += ',';
  put_key(out, key);
  out += '{';
  put_key(out, "data");
  put_records(out, items, fn);
  out += '}';
}

// `"first_day":...,"institution":...`
void put_first_day_and_institution(std::string& out, const std::string& day, const std::optional<std::string>& name) {
  put_key(out, "first_day");
  put_string(out, day);
  out += ',';
  put_key(out, "institution");
  put(out, name);
}

// The layer of a computation's series: the text of its ten entries, the
// keys of every object in ascending order, as the JSON serialiser writes
// them.
std::shared_ptr<RollupLayer> layer_of(const RollupSeries& r) {
  auto layer = std::make_shared<RollupLayer>();
  const DaySeries& net = r.cashflow[0];
  const DaySeries& income = r.cashflow[1];
  const DaySeries& expenses = r.cashflow[2];
  const double card_total = sum_months(r.card_month);
  const double checking_total = sum_months(r.checking_month);
  std::string& before = layer->text_before_success;
  std::string& after = layer->text_after_success;
  before.reserve(64 * (r.checking_day.size() + net.size() + income.size() + expenses.size()) + 4096);
  put_entry(before, "checking_balance_by_day", [&](std::string& o) { put_day_records(o, r.checking_day, "balance"); },
            "total", checking_total);
  put_entry(before, "checking_balance_by_month",
            [&](std::string& o) { put_month_records(o, r.checking_month, "balance"); }, "total", checking_total);
  put_account_notes(before, "checking_balance_from_rows", r.checking_from_rows, [&](const AccountOpening& a) {
    put_first_day_and_institution(before, a.day, a.institution_name);
  });
  put_entry(before, "credit_card_balance_by_day", [&](std::string& o) { put_day_records(o, r.card_balance, "balance"); },
            "latest_balance", r.card_balance.empty() ? 0.0 : r.card_balance.back().value);
  put_entry(before, "credit_card_by_day", [&](std::string& o) { put_day_records(o, r.card_day, "amount"); }, "total",
            card_total);
  put_entry(before, "credit_card_by_month", [&](std::string& o) { put_month_records(o, r.card_month, "amount"); },
            "total", card_total);
  put_account_notes(before, "credit_card_opening_debt", r.card_openings, [&](const CardOpening& c) {
    put_key(before, "debt");
    put_finite(before, c.debt);
    before += ',';
    put_first_day_and_institution(before, c.day, c.institution_name);
  });
  put_entry(before, "expenses_by_day", [&](std::string& o) { put_day_records(o, expenses, "expenses", true); },
            "total", sum_days(expenses, -1.0));
  put_entry(before, "income_by_day", [&](std::string& o) { put_day_records(o, income, "income"); }, "total",
            sum_days(income));
  put_entry(before, "investment", [&](std::string& o) { put_month_records(o, r.invest_month, "amount"); }, "total",
            sum_months(r.invest_month));
  put_account_notes(before, "investment_balance_from_rows", r.invest_from_rows, [&](const InvestmentFromRows& a) {
    put_first_day_and_institution(before, a.day, a.institution_name);
  });
  after.reserve(160 * r.total.size() + 64 * net.size() + 4096);
  put_entry(
      after, "total_balance_by_day",
      [&](std::string& o) {
        o += '[';
        bool first = true;
        for (const auto& t : r.total) {
          if (!first) o += ',';
          first = false;
          o += "{\"checking_balance\":";
          put_finite(o, t.checking_balance);
          o += ",\"credit_card_balance\":";
          put_finite(o, t.credit_card_balance);
          o += ",\"day\":";
          put_string(o, t.day);
          o += ",\"investment_balance\":";
          put_finite(o, t.investment_balance);
          o += ",\"refreshed_at\":";
          put_string(o, t.refreshed_at);
          o += ",\"total_balance\":";
          put_finite(o, t.total_balance);
          o += '}';
        }
        o += ']';
      },
      "latest_total_balance", r.total.empty() ? 0.0 : r.total.back().total_balance);
  put_entry(after, "total_income_by_day", [&](std::string& o) { put_day_records(o, net, "amount"); }, "total",
            sum_days(net));
  return layer;
}

// The definitions of the tables a history's rows come from (those the
// RollupRows mark watches) and of the series tables it writes, as one
// digest: it moves when their columns change. Their triggers and indexes and
// every other table are no part of it, so that another profile's bulk write
// (which drops and restores a table's triggers) or a table or index made for
// something else leaves a profile's history as it is; its own rows' changes
// are told by its RollupRows mark.
std::string rollup_definitions(db::Connection& conn) {
  std::vector<std::string_view> tables = refresh_state::watched_tables(refresh_state::Scope::RollupRows);
  tables.insert(tables.end(), std::begin(ROLLUP_TABLES), std::end(ROLLUP_TABLES));
  auto st = conn.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name IN (" +
                         db::placeholders(tables.size()) + ") ORDER BY name");
  for (std::size_t i = 0; i < tables.size(); ++i) st.bind_text(static_cast<int>(i + 1), tables[i]);
  derived_stamp::Digest d;
  while (st.step()) {
    d.add_text(st.col_text(0));
    d.add_text("\n");
    d.add_text(st.col_text(1));
    d.add_text("\n");
  }
  return d.hex();
}

std::int64_t whole_or_zero(const std::optional<Value>& v) { return v && v->is_int() ? v->as_int() : 0; }

// The largest id of a profile's checking and consolidated rows (0 for
// none), each by a few seeks into an index that ends in the id rather than a
// walk back from the table's last row, which passes every later row of the
// other profiles. The checking rows are indexed by profile and institution:
// the largest id under each of the profile's institutions, found by a skip
// over the names (whose last step, a NULL name, reads the rows without one).
std::int64_t last_checking_id(db::Connection& conn, std::int64_t profile_id) {
  return whole_or_zero(conn.scalar(
      "WITH RECURSIVE names(name) AS ("
      "SELECT (SELECT min(institution_name) FROM checking_account_transactions WHERE profile_id = ?1) "
      "UNION ALL SELECT (SELECT min(institution_name) FROM checking_account_transactions "
      "WHERE profile_id = ?1 AND institution_name > names.name) FROM names WHERE names.name IS NOT NULL) "
      "SELECT max((SELECT max(id) FROM checking_account_transactions "
      "WHERE profile_id = ?1 AND institution_name IS names.name)) FROM names",
      profile_id));
}

std::int64_t last_consolidated_id(db::Connection& conn, std::int64_t profile_id) {
  return whole_or_zero(conn.scalar("SELECT max(id) FROM all_actual_transactions WHERE profile_id = ?", profile_id));
}

}  // namespace

// What the last computation of a cache's rollups read and wrote, so that
// rows appended afterwards can be added to it: the rows the rollups read
// stayed as they were while the RollupRows mark set under `token` stands
// and their tables' definitions are as they were, except for checking and
// consolidated rows appended (an insert that replaced a row, or went in
// below the largest id of the profile's rows, clears the mark): those of the
// profile with ids above the largest ones read.
struct RollupHistory {
  std::string token;
  std::string definitions;  // rollup_definitions()
  std::int64_t checking_last = 0, consolidated_last = 0;
  RollupSeries series;
  CheckingBalances checking;
  bool cashflow_by_day = false;
  std::string tables_digest;     // of the series tables as written
  ConsolidatedDigest consolidated;  // the stamp's digest through the consolidated rows
};

namespace {

// ---- the history as text, kept beside the stored layer ----
//
// Every figure exactly: finite reals as JSON numbers (which read back as the
// same double), the others as "nan", "inf" and "-inf"; days as their count
// from 1970-01-01.

constexpr int kHistoryFormat = 5;

json real_json(double v) {
  if (std::isfinite(v)) return v;
  return std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
}
double real_of(const json& v) {
  if (v.is_number()) return v.get<double>();
  const std::string& t = v.get_ref<const std::string&>();
  if (t == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (t == "inf") return std::numeric_limits<double>::infinity();
  if (t == "-inf") return -std::numeric_limits<double>::infinity();
  throw std::invalid_argument("not a figure: " + t);
}
json opt_real_json(const std::optional<double>& v) { return v ? real_json(*v) : json(nullptr); }
std::optional<double> opt_real_of(const json& v) {
  if (v.is_null()) return std::nullopt;
  return real_of(v);
}
json opt_text_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
std::optional<std::string> opt_text_of(const json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}
json day_json(Day d) { return d.time_since_epoch().count(); }
Day day_of(const json& v) { return Day(std::chrono::days(v.get<std::int64_t>())); }
json opt_day_json(const std::optional<Day>& d) { return d ? day_json(*d) : json(nullptr); }
std::optional<Day> opt_day_of(const json& v) {
  if (v.is_null()) return std::nullopt;
  return day_of(v);
}

json days_json(const DaySeries& s) {
  json out = json::array();
  for (const auto& r : s) out.push_back(json::array({r.day, real_json(r.value)}));
  return out;
}
DaySeries days_of(const json& v) {
  DaySeries out;
  out.reserve(v.size());
  for (const auto& r : v) out.push_back({r[0].get<std::string>(), real_of(r[1])});
  return out;
}
json months_json(const MonthSeries& s) {
  json out = json::array();
  for (const auto& r : s) out.push_back(json::array({r.month, opt_real_json(r.value)}));
  return out;
}
MonthSeries months_of(const json& v) {
  MonthSeries out;
  out.reserve(v.size());
  for (const auto& r : v) out.push_back({r[0].get<std::string>(), opt_real_of(r[1])});
  return out;
}

json checking_json(const CheckingBalances& c) {
  json accounts = json::array();
  for (const auto& a : c.accounts) {
    json months = json::array();
    for (const auto& [first, m] : a.months)
      months.push_back(json::array(
          {day_json(first), day_json(m.day), opt_real_json(m.balance), opt_day_json(m.known_day), real_json(m.known)}));
    accounts.push_back({{"institution_name", opt_text_json(a.institution_name)},
                        {"from_rows", a.from_rows},
                        {"days", days_json(a.days)},
                        {"months", std::move(months)}});
  }
  json held = json::array();
  for (const auto& r : c.held)
    held.push_back(
        json::array({opt_text_json(r.institution_name), r.date, opt_real_json(r.amount), opt_real_json(r.balance)}));
  return {{"columns", json::array({c.has_institution_name, c.has_date, c.has_amount, c.has_balance})},
          {"accounts", std::move(accounts)},
          {"held_from", opt_day_json(c.held_from)},
          {"held", std::move(held)}};
}
CheckingBalances checking_of(const json& v) {
  CheckingBalances c;
  const json& columns = v.at("columns");
  c.has_institution_name = columns.at(0).get<bool>();
  c.has_date = columns.at(1).get<bool>();
  c.has_amount = columns.at(2).get<bool>();
  c.has_balance = columns.at(3).get<bool>();
  for (const auto& a : v.at("accounts")) {
    CheckingBalances::Account account;
    account.institution_name = opt_text_of(a.at("institution_name"));
    account.from_rows = a.at("from_rows").get<bool>();
    account.days = days_of(a.at("days"));
    for (const auto& m : a.at("months"))
      account.months.emplace(day_of(m.at(0)),
                             AccountMonthEnd{day_of(m.at(1)), opt_real_of(m.at(2)), opt_day_of(m.at(3)), real_of(m.at(4))});
    c.accounts.push_back(std::move(account));
  }
  c.held_from = opt_day_of(v.at("held_from"));
  for (const auto& r : v.at("held"))
    c.held.push_back({opt_text_of(r.at(0)), r.at(1).get<std::string>(), opt_real_of(r.at(2)), opt_real_of(r.at(3))});
  return c;
}

json series_json(const RollupSeries& r) {
  json openings = json::array();
  for (const auto& c : r.card_openings)
    openings.push_back(json::array({opt_text_json(c.institution_name), c.day, real_json(c.debt)}));
  json invest_from_rows = json::array();
  for (const auto& a : r.invest_from_rows) invest_from_rows.push_back(json::array({opt_text_json(a.institution_name), a.day}));
  json total = json::array();
  for (const auto& t : r.total)
    total.push_back(json::array({t.day, real_json(t.checking_balance), real_json(t.investment_balance),
                                 real_json(t.credit_card_balance), real_json(t.total_balance), t.refreshed_at}));
  return {{"card_month", months_json(r.card_month)},
          {"invest_month", months_json(r.invest_month)},
          {"checking_month", months_json(r.checking_month)},
          {"card_day", days_json(r.card_day)},
          {"card_balance", days_json(r.card_balance)},
          {"checking_day", days_json(r.checking_day)},
          {"invest_day", days_json(r.invest_day)},
          {"cashflow", json::array({days_json(r.cashflow[0]), days_json(r.cashflow[1]), days_json(r.cashflow[2])})},
          {"total", std::move(total)},
          {"card_openings", std::move(openings)},
          {"invest_from_rows", std::move(invest_from_rows)}};
}
RollupSeries series_of(const json& v) {
  RollupSeries r;
  r.card_month = months_of(v.at("card_month"));
  r.invest_month = months_of(v.at("invest_month"));
  r.checking_month = months_of(v.at("checking_month"));
  r.card_day = days_of(v.at("card_day"));
  r.card_balance = days_of(v.at("card_balance"));
  r.checking_day = days_of(v.at("checking_day"));
  r.invest_day = days_of(v.at("invest_day"));
  for (std::size_t k = 0; k < 3; ++k) r.cashflow[k] = days_of(v.at("cashflow").at(k));
  for (const auto& t : v.at("total"))
    r.total.push_back({t.at(0).get<std::string>(), real_of(t.at(1)), real_of(t.at(2)), real_of(t.at(3)),
                       real_of(t.at(4)), t.at(5).get<std::string>()});
  for (const auto& c : v.at("card_openings"))
    r.card_openings.push_back({opt_text_of(c.at(0)), c.at(1).get<std::string>(), real_of(c.at(2))});
  for (const auto& a : v.at("invest_from_rows"))
    r.invest_from_rows.push_back({opt_text_of(a.at(0)), a.at(1).get<std::string>()});
  return r;
}

// The history's text: what a start needs to take it up again (the
// consolidated rows' digest and the series tables' one are read again then),
// with the stamp of the layer it belongs to.
std::string history_text(const RollupHistory& h, std::string_view stamp) {
  const json v = {{"format", kHistoryFormat},
                  {"stamp", stamp},
                  {"token", h.token},
                  {"definitions", h.definitions},
                  {"checking_last", h.checking_last},
                  {"consolidated_last", h.consolidated_last},
                  {"cashflow_by_day", h.cashflow_by_day},
                  {"series", series_json(h.series)},
                  {"checking", checking_json(h.checking)}};
  return dump(v);
}

// Stores the history of the layer whose stamp is `stamp`, in the caller's
// transaction.
void store_history(db::Connection& conn, std::int64_t profile_id, const RollupHistory& h, std::string_view stamp) {
  derived_stamp::write(conn, profile_id, kRollupHistory, history_text(h, stamp));
}

// The history stored beside the layer of `stamp`, when it still serves: the
// rows it was read from are unchanged and none was added since.
// `consolidated` is the stamp's digest through the consolidated rows.
std::unique_ptr<RollupHistory> stored_history(db::Connection& conn, std::int64_t profile_id_, const std::string& stamp,
                                              ConsolidatedDigest consolidated) {
  try {
    const auto text = derived_stamp::read(conn, profile_id_, kRollupHistory);
    if (!text) return nullptr;
    const json v = json::parse(*text);
    if (v.at("format").get<int>() != kHistoryFormat || v.at("stamp").get<std::string>() != stamp) return nullptr;
    auto h = std::make_unique<RollupHistory>();
    h->token = v.at("token").get<std::string>();
    h->definitions = v.at("definitions").get<std::string>();
    h->checking_last = v.at("checking_last").get<std::int64_t>();
    h->consolidated_last = v.at("consolidated_last").get<std::int64_t>();
    h->cashflow_by_day = v.at("cashflow_by_day").get<bool>();
    if (!refresh_state::is_current_with_token(conn, profile_id_, refresh_state::Scope::RollupRows, h->token) ||
        rollup_definitions(conn) != h->definitions ||
        last_checking_id(conn, profile_id_) != h->checking_last ||
        last_consolidated_id(conn, profile_id_) != h->consolidated_last)
      return nullptr;
    h->series = series_of(v.at("series"));
    h->checking = checking_of(v.at("checking"));
    h->consolidated = std::move(consolidated);
    h->tables_digest = rollup_tables_digest(conn, profile_id_);
    return h;
  } catch (const std::exception&) {
    return nullptr;  // the first append computes in full
  }
}

// How long a read waits for another connection's write transaction before it
// answers without writing and leaves its writes to later.
constexpr std::chrono::milliseconds kReadWait{50};

// The connection's busy wait set to `wait` for the guard's life, then the
// connection's own one again.
class BusyWait {
 public:
  BusyWait(db::Connection& conn, std::chrono::milliseconds wait)
      : conn_(conn), own_(static_cast<int>(conn.busy_timeout().count())) {
    sqlite3_busy_timeout(conn_.handle(), static_cast<int>(wait.count()));
  }
  ~BusyWait() { sqlite3_busy_timeout(conn_.handle(), own_); }
  BusyWait(const BusyWait&) = delete;
  BusyWait& operator=(const BusyWait&) = delete;

 private:
  db::Connection& conn_;
  int own_;  // the connection's own wait, in ms
};

bool is_busy(const db::DbError& e) {
  const int code = e.code() & 0xFF;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

std::mutex& later_writer_lock() {
  static std::mutex m;
  return m;
}

DataCache::LaterWriter& later_writer() {
  static DataCache::LaterWriter w;
  return w;
}

}  // namespace

void DataCache::set_later_rollup_writer(LaterWriter writer) {
  std::lock_guard<std::mutex> guard(later_writer_lock());
  later_writer() = std::move(writer);
}

std::shared_ptr<const RollupLayer> DataCache::stored_rollups() {
  try {
    // The schema set-up and the combined rows first, as every computation
    // begins (a pending change there is written before anything is read).
    DatabaseManager manager(db_path_, {}, Value(profile_id_));
    db::Connection& conn = manager.conn();
    read_through_small_cache(conn);  // the digest reads every consolidated row once
    std::shared_ptr<RollupLayer> layer;
    std::unique_ptr<RollupHistory> history;
    db::Transaction tx(conn, db::Transaction::Kind::Deferred);  // one view of the mark, the rows and the text
    if (refresh_state::is_current(conn, profile_id_, refresh_state::Scope::RollupInputs)) {
      const auto stamp = derived_stamp::read(conn, profile_id_, kRollupStamp);
      const auto text = stamp ? derived_stamp::read(conn, profile_id_, kRollupLayer) : std::nullopt;
      ConsolidatedDigest consolidated;
      if (text) consolidated = consolidated_digest(conn, profile_id_);
      if (text && *stamp == finish_rollup_digest(consolidated, conn, profile_id_, *text)) {
        // The two texts, a line each (compact JSON holds no line break).
        const std::size_t cut = text->find('\n');
        if (cut != std::string::npos) {
          layer = std::make_shared<RollupLayer>();
          layer->text_before_success = text->substr(0, cut);
          layer->text_after_success = text->substr(cut + 1);
          history = stored_history(conn, profile_id_, *stamp, std::move(consolidated));
        }
      }
    }
    tx.commit();
    manager.close();
    // Rows appended from here on are added to what the layer was computed
    // from, as after a computation of this process.
    if (layer) history_ = std::move(history);
    return layer;
  } catch (const std::exception&) {
    return nullptr;  // computed instead
  }
}

bool DataCache::expect_rollups(bool briefly, RollupHistory* history) {
  try {
    DatabaseManager manager(db_path_, {}, Value(profile_id_));
    db::Connection& conn = manager.conn();
    std::optional<BusyWait> wait;
    if (briefly) wait.emplace(conn, kReadWait);
    // From here on any write to an input clears the mark; the old layer goes
    // in the same transaction, so that nothing vouches for tables that a run
    // cut short leaves behind.
    db::Transaction tx(conn);
    derived_stamp::forget(conn, profile_id_, kRollupStamp);
    derived_stamp::forget(conn, profile_id_, kRollupLayer);
    derived_stamp::forget(conn, profile_id_, kRollupHistory);
    refresh_state::mark_current(conn, profile_id_, refresh_state::Scope::RollupInputs);
    if (history) {
      try {
        conn.exec("SAVEPOINT rollup_rows");
        history->token = refresh_state::mark_current_with_token(conn, profile_id_, refresh_state::Scope::RollupRows);
        history->definitions = rollup_definitions(conn);
        history->checking_last = last_checking_id(conn, profile_id_);
        history->consolidated_last = last_consolidated_id(conn, profile_id_);
        conn.exec("RELEASE rollup_rows");
      } catch (const std::exception&) {
        history->token.clear();  // nothing to add rows to later
        conn.exec("ROLLBACK TO rollup_rows");
        conn.exec("RELEASE rollup_rows");
      }
    }
    tx.commit();
    wait.reset();
    manager.close();
    return true;
  } catch (const std::exception&) {
    // The computation below reports any other failure of the database.
    return false;
  }
}

bool DataCache::write_rollups(DataSummarizer& s, const RollupLayer& layer, bool marked, bool briefly,
                              std::unique_ptr<RollupHistory>& history) {
  db::Connection& conn = s.conn();
  std::optional<BusyWait> wait;
  if (briefly) wait.emplace(conn, kReadWait);
  try {
    db::Transaction tx(conn);
    // Whether the rows are still the ones marked before the computation
    // read them (their tables defined as they were, no row added since).
    bool rows_kept = false;
    if (history && !history->token.empty()) {
      try {
        rows_kept =
            rollup_definitions(conn) == history->definitions &&
            refresh_state::is_current_with_token(conn, profile_id_, refresh_state::Scope::RollupRows, history->token) &&
            last_checking_id(conn, profile_id_) == history->checking_last &&
            last_consolidated_id(conn, profile_id_) == history->consolidated_last;
      } catch (const std::exception&) {
        rows_kept = false;
      }
    }
    s.write_held();
    // The layer is stored only when nothing the rollups read changed while
    // they ran; without it the next computation runs in full.
    bool stored = false;
    if (marked) {
      conn.exec("SAVEPOINT rollup_layer");
      try {
        if (refresh_state::is_current(conn, profile_id_, refresh_state::Scope::RollupInputs)) {
          const std::string text = layer.text_before_success + '\n' + layer.text_after_success;
          derived_stamp::write(conn, profile_id_, kRollupLayer, text);
          ConsolidatedDigest c = consolidated_digest(conn, profile_id_);
          const std::string stamp = finish_rollup_digest(c, conn, profile_id_, text);
          derived_stamp::write(conn, profile_id_, kRollupStamp, stamp);
          if (rows_kept) {
            history->consolidated = std::move(c);
            history->tables_digest = rollup_tables_digest(conn, profile_id_);
            history->definitions = rollup_definitions(conn);
            store_history(conn, profile_id_, *history, stamp);
          }
          stored = true;
        }
        conn.exec("RELEASE rollup_layer");
      } catch (const std::exception&) {
        stored = false;
        conn.exec("ROLLBACK TO rollup_layer");
        conn.exec("RELEASE rollup_layer");
      }
    }
    if (!stored || !rows_kept) history.reset();
    tx.commit();
    return true;
  } catch (const db::DbError& e) {
    history.reset();
    if (briefly && is_busy(e)) return false;
    throw;
  } catch (...) {
    history.reset();
    throw;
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
  rollups_changed_ = true;
  transactions_dirty_ = true;
}

void DataCache::invalidate_transactions() {
  std::lock_guard<std::mutex> guard(lock_);
  transactions_dirty_ = true;
}

void DataCache::invalidate_rollups() {
  std::lock_guard<std::mutex> guard(lock_);
  rollups_dirty_ = true;
  rollups_changed_ = true;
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

bool DataCache::rewarm(bool held_current, StepTimer* timer) {
  std::lock_guard<std::mutex> guard(lock_);
  const bool rollups_held = !rollups_dirty_ && cached_rollups_;
  const bool transactions_held = !transactions_dirty_ && cached_transactions_;
  if (held_current && rollups_held && transactions_held) {
    mark(timer, "held layers current, kept");
    return true;
  }
  if (held_current && (rollups_held || transactions_held)) {
    // What the held layer was read from is unchanged: only the dirty one is
    // filled again.
    mark(timer, rollups_held ? "held rollups current, kept" : "held transactions current, kept");
    if (!rollups_held) ensure_rollups_locked(timer, true);
    if (!transactions_held) ensure_transactions_locked(timer);
    return false;
  }
  rollups_dirty_ = transactions_dirty_ = true;
  ensure_rollups_locked(timer, true);
  ensure_transactions_locked(timer);
  return false;
}

void DataCache::refresh_rollups(StepTimer* timer) {
  std::lock_guard<std::mutex> guard(lock_);
  auto layer = extend_rollups(timer);
  cached_rollups_ = layer ? layer : recompute_rollups(timer, false, false);
  rollups_dirty_ = rollups_changed_ = false;
}

std::shared_ptr<const RollupLayer> DataCache::ensure_rollups_locked(StepTimer* timer, bool may_use_stored) {
  if (!rollups_dirty_ && cached_rollups_) {
    mark(timer, "rollups cache HIT");
    return cached_rollups_;
  }
  mark(timer, std::string("rollups cache MISS") + kMissSuffix);
  // A layer that no change was reported to since this process began may come
  // from what the last computation stored, when that is still current.
  auto layer = recompute_rollups(timer, may_use_stored || !rollups_changed_, true);
  cached_rollups_ = layer;
  rollups_dirty_ = rollups_changed_ = false;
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

std::shared_ptr<const RollupLayer> DataCache::recompute_rollups(StepTimer* timer, bool may_use_stored, bool read) {
  if (auto stored = may_use_stored ? stored_rollups() : nullptr) {
    mark(timer, "rollups current, read from the database");
    return stored;
  }
  // A read never waits for another connection's write transaction (another
  // profile's import): when the writes it begins and ends with cannot be
  // made at once, it answers from what it read and leaves the rollup tables
  // to the later writer, which computes them again once the database is free.
  LaterWriter later;
  if (read) {
    std::lock_guard<std::mutex> guard(later_writer_lock());
    later = later_writer();
  }
  const bool briefly = static_cast<bool>(later);
  auto history = std::make_unique<RollupHistory>();
  const bool marked = expect_rollups(briefly, history.get());
  RollupSeries r;
  DataSummarizer s(db_path_, {}, profile_id_);
  mark(timer, "DataSummarizer initialized (rollups)");
  s.hold_writes();  // the getters only read; their tables are written below
  r.card_month = s.get_credit_card_summary_by_month();
  r.invest_month = s.get_investment_account_summary_by_month();
  CheckingBalances checking = s.get_checking_balances();
  r.checking_month = s.get_checking_account_balance_by_month(checking);
  r.card_day = s.get_credit_card_summary_by_day();
  r.card_balance = s.get_credit_card_balance_by_day();
  r.card_openings = s.credit_card_openings();
  r.checking_day = s.get_checking_account_balance_by_day(checking);
  r.checking_from_rows = checking.from_rows();
  r.invest_day = s.get_investment_account_balance_by_day();
  r.invest_from_rows = s.investment_from_rows();
  r.total = s.get_total_balance_by_day(r.checking_day, r.invest_day, r.card_balance);
  r.cashflow[0] = s.get_total_income_by_day(true);
  r.cashflow[1] = s.get_income_by_day(true);
  r.cashflow[2] = s.get_expenses_by_day(true);
  history->cashflow_by_day = s.cashflow_read_by_day();
  s.release_snapshots();
  mark(timer, "rollups computed");

  auto layer = layer_of(r);
  mark(timer, "rollup totals computed");
  history->series = std::move(r);
  history->checking = std::move(checking);
  // Unmarked, the layer could not be stored anyway: the later writer's
  // computation stores it.
  if ((briefly && !marked) || !write_rollups(s, *layer, marked, briefly, history)) {
    history.reset();
    later(profile_id_, db_path_);
    mark(timer, "rollup tables left to the later writer (another write holds the database)");
  }
  history_ = std::move(history);
  s.close();
  return layer;
}

namespace {

// Writes the profile's rows of a series table that `now` changes from
// `before` (the table's rows as the last write left them, both in the order
// of their key, the first column): the rows from the first that differs on
// are removed and written anew. `compared` columns are compared (the rest
// are written as they are). Returns the key written from, if any.
std::optional<std::string> write_changed_rows(db::Connection& conn, std::string_view table, std::int64_t profile_id,
                                              const Table& before, const Table& now, std::size_t compared) {
  const auto& a = before.rows();
  const auto& b = now.rows();
  std::size_t i = 0;
  auto same = [&](const std::vector<Value>& x, const std::vector<Value>& y) {
    for (std::size_t c = 0; c < compared; ++c)
      if (!(x[c] == y[c])) return false;
    return true;
  };
  while (i < a.size() && i < b.size() && same(a[i], b[i])) ++i;
  if (i == a.size() && i == b.size()) return std::nullopt;
  std::string from;
  if (i < a.size() && i < b.size())
    from = std::min(a[i][0].as_text(), b[i][0].as_text());
  else
    from = (i < a.size() ? a[i] : b[i])[0].as_text();
  const std::string t = db::quote_ident(table);
  const std::string key = db::quote_ident(now.columns().at(0).name);
  conn.execute("DELETE FROM " + t + " WHERE profile_id = ? AND " + key + " >= ?", profile_id, from);
  std::string cols = "profile_id";
  for (const auto& c : now.columns()) cols += ", " + db::quote_ident(c.name);
  auto st = conn.prepare("INSERT INTO " + t + " (" + cols + ") VALUES (" + db::placeholders(now.column_count() + 1) +
                         ")");
  for (std::size_t k = i; k < b.size(); ++k) {
    st.reset();
    st.bind(1, Value(profile_id));
    for (std::size_t c = 0; c < b[k].size(); ++c) {
      const Value& v = b[k][c];
      st.bind(static_cast<int>(c + 2), v.is_double() && std::isnan(v.as_double()) ? Value() : v);
    }
    st.run();
  }
  return from;
}

}  // namespace

std::shared_ptr<const RollupLayer> DataCache::extend_rollups(StepTimer* timer) {
  if (!history_) return nullptr;
  std::unique_ptr<RollupHistory> held = std::move(history_);  // put back only once extended
  auto no = [&](std::string_view why) -> std::shared_ptr<const RollupLayer> {
    mark(timer, std::string("rollups not extended (") + std::string(why) + ")");
    return nullptr;
  };
  if (held->token.empty() || !held->cashflow_by_day) return no("not read by day");
  try {
    DataSummarizer s(db_path_, {}, profile_id_);
    db::Connection& conn = s.conn();
    // One write transaction: nothing changes between the reads and the writes.
    db::Transaction tx(conn);
    if (!refresh_state::is_current_with_token(conn, profile_id_, refresh_state::Scope::RollupRows, held->token))
      return no("rows changed");
    if (rollup_definitions(conn) != held->definitions) return no("tables redefined");

    // The rows added since: each dated on a day.
    const CheckingBalances& was = held->checking;
    auto column = [](bool present, const char* name) { return present ? std::string(name) : std::string("NULL"); };
    std::vector<HeldCheckingRow> checking;
    std::int64_t checking_last = held->checking_last;
    std::optional<std::string> first;  // the earliest day added
    auto earliest = [&](const std::string& day) {
      if (!first || day < *first) first = day;
    };
    {
      auto st = conn.prepare("SELECT " + column(was.has_institution_name, "institution_name") + ", " +
                             column(was.has_date, "date") + ", " + column(was.has_amount, "amount") + ", " +
                             column(was.has_balance, "balance") +
                             ", id FROM checking_account_transactions WHERE +profile_id = ? AND id > ? ORDER BY id");
      st.bind_all(profile_id_, held->checking_last);
      while (st.step()) {
        HeldCheckingRow r;
        if (!st.is_null(0)) r.institution_name = st.col_text(0);
        if (st.is_null(1)) return no("a row without a date");
        r.date = st.col_text(1);
        if (!is_day_text(r.date)) return no("a date that is not a day");
        r.amount = read_number(st.col_value(2));
        r.balance = read_number(st.col_value(3));
        checking_last = st.col_int(4);
        earliest(r.date);
        checking.push_back(std::move(r));
      }
    }
    std::vector<std::string> hashes;
    std::int64_t consolidated_last = held->consolidated_last;
    {
      auto st = conn.prepare(
          "SELECT date, hash_id, id, account_type FROM all_actual_transactions WHERE profile_id = ? AND id > ? "
          "ORDER BY id");
      st.bind_all(profile_id_, held->consolidated_last);
      while (st.step()) {
        if (st.is_null(0)) return no("a row without a date");
        // A brokerage's rows may be its balance (one without statements).
        if (!st.is_null(3) && st.col_text(3) == "investment_account") return no("an investment row");
        const std::string date = st.col_text(0);
        if (!is_day_text(date)) return no("a date that is not a day");
        if (!st.is_null(1)) hashes.push_back(st.col_text(1));
        consolidated_last = st.col_int(2);
        earliest(date);
      }
    }
    if (rollup_tables_digest(conn, profile_id_) != held->tables_digest) return no("series tables written");

    RollupSeries next = held->series;
    CheckingBalances balances = held->checking;
    if (first) {
      const Day day = *read_day(*first);
      const std::chrono::year_month_day ymd{day};
      const Day from = std::chrono::sys_days{ymd.year() / ymd.month() / std::chrono::day{1}};
      const std::string from_text = day_text(from);
      if (!checking.empty() && (!balances.held_from || from < *balances.held_from))
        return no("rows dated before the rows held");
      // A derived row of an earlier day reads its parent's class: no added
      // row may be one.
      if (!hashes.empty() && conn.table_exists("shadow_transactions")) {
        auto st = conn.prepare(
            "SELECT 1 FROM shadow_transactions WHERE hash_id = ? AND profile_id = ? AND (date IS NULL OR date < ?) "
            "LIMIT 1");
        for (const auto& h : hashes) {
          st.reset();
          st.bind_all(h, profile_id_, from_text);
          if (st.step()) return no("a derived row of an earlier day");
        }
      }
      if (!balances.add(from, checking)) return no("an account's rows now report its balance");
      next.checking_day = balances.by_day();
      next.checking_month = balances.by_month();

      auto cashflow = s.cashflow_series_from(held->series.cashflow, from_text);
      if (!cashflow) return no("a date that is not a day");
      next.cashflow = std::move(*cashflow);
      mark(timer, "rollups extended from " + from_text);
    } else {
      mark(timer, "rollups extended (no rows added)");
    }
    next.checking_from_rows = balances.from_rows();
    next.total = total_balances(next.checking_day, next.invest_day, next.card_balance, clock::utc_timestamp());
    auto layer = layer_of(next);

    // The tables from their first changed row on.
    const RollupSeries& old = held->series;
    write_changed_rows(conn, "checking_account_balance_by_day", profile_id_, day_series_table(old.checking_day, "balance"),
                       day_series_table(next.checking_day, "balance"), 2);
    write_changed_rows(conn, "checking_account_balance_by_month", profile_id_,
                       month_series_table(old.checking_month, "balance"),
                       month_series_table(next.checking_month, "balance"), 2);
    static constexpr std::pair<const char*, const char*> kCashflowTables[] = {
        {"total_income_by_day", "amount"}, {"income_by_day", "income"}, {"expenses_by_day", "expenses"}};
    for (std::size_t k = 0; k < 3; ++k)
      write_changed_rows(conn, kCashflowTables[k].first, profile_id_,
                         day_series_table(old.cashflow[k], kCashflowTables[k].second),
                         day_series_table(next.cashflow[k], kCashflowTables[k].second), 2);
    // Every row of the totals carries the time of this computation.
    const auto from = write_changed_rows(conn, "daily_total_balances", profile_id_, daily_total_balance_table(old.total),
                                         daily_total_balance_table(next.total), 5);
    const std::string stamp = next.total.empty() ? std::string() : next.total.front().refreshed_at;
    if (from)
      conn.execute("UPDATE daily_total_balances SET refreshed_at = ? WHERE profile_id = ? AND day < ?", stamp,
                   profile_id_, *from);
    else
      conn.execute("UPDATE daily_total_balances SET refreshed_at = ? WHERE profile_id = ?", stamp, profile_id_);

    // The stored layer and its stamp, the consolidated rows' part of the
    // digest continued over the rows added.
    const std::string text = layer->text_before_success + '\n' + layer->text_after_success;
    derived_stamp::write(conn, profile_id_, kRollupLayer, text);
    ConsolidatedDigest c;
    c.digest = held->consolidated.digest->copy();
    c.rows = held->consolidated.rows +
             c.digest->add_query_rows(conn, kConsolidatedRowsAfterSql, profile_id_, held->consolidated_last);
    const std::string layer_stamp = finish_rollup_digest(c, conn, profile_id_, text);
    derived_stamp::write(conn, profile_id_, kRollupStamp, layer_stamp);
    refresh_state::mark_current(conn, profile_id_, refresh_state::Scope::RollupInputs);
    auto next_history = std::make_unique<RollupHistory>();
    next_history->token = refresh_state::mark_current_with_token(conn, profile_id_, refresh_state::Scope::RollupRows);
    next_history->definitions = rollup_definitions(conn);
    next_history->checking_last = checking_last;
    next_history->consolidated_last = consolidated_last;
    next_history->cashflow_by_day = true;
    next_history->tables_digest = rollup_tables_digest(conn, profile_id_);
    next_history->consolidated = std::move(c);
    next_history->series = std::move(next);
    next_history->checking = std::move(balances);
    if (next_history->token.empty())
      derived_stamp::forget(conn, profile_id_, kRollupHistory);
    else
      store_history(conn, profile_id_, *next_history, layer_stamp);
    tx.commit();
    s.close();
    if (!next_history->token.empty()) history_ = std::move(next_history);
    return layer;
  } catch (const std::exception& e) {
    return no(e.what());
  }
}

std::shared_ptr<const TransactionLayer> DataCache::recompute_transactions(StepTimer* timer) {
  auto layer = std::make_shared<TransactionLayer>();
  // Each row is rendered as it is read, into one text; the order is found
  // on small keys and the kept rows' texts copied into their blocks.
  struct Read {
    std::string day;
    bool dated = false;
    bool shadow = false;
    std::int64_t id = 0;
    std::string child;
    std::size_t at = 0, size = 0;
    RowKeys keys;
  };
  std::string texts;
  std::vector<Read> read;
  // Room for the rows that are kept, taken at once (and given back at once).
  texts.reserve(static_cast<std::size_t>(MAX_TRANSACTIONS_LIMIT) * 640);
  std::vector<CashflowCategory> categories;
  {
    DataSummarizer s(db_path_, {}, profile_id_);
    mark(timer, "DataSummarizer initialized (transactions)");
    read_through_small_cache(s.conn());  // the load reads most of the profile's rows once
    db::Transaction view(s.conn(), db::Transaction::Kind::Deferred);  // the rows and their count of one moment
    s.scan_transactions(MAX_TRANSACTIONS_LIMIT, [&](const TransactionRow& r, std::int64_t id) {
      Read k;
      k.at = texts.size();
      put_row(texts, r, false, &k.keys);
      k.size = texts.size() - k.at;
      if (r.date) {
        k.dated = true;
        k.day = *r.date;
      }
      k.shadow = r.is_shadow != 0;
      k.id = id;
      if (r.child_hash_id) k.child = *r.child_hash_id;
      read.push_back(std::move(k));
    });
    layer->total_rows = std::max(read.size(), s.count_all_transactions());
    categories = s.get_cashflow_categories();
    view.commit();
    s.close();
  }
  auto key = [&](std::uint32_t i) {
    const Read& k = read[i];
    return GridOrderKey{k.day, k.dated, k.shadow, k.id, k.child};
  };
  std::vector<std::uint32_t> order(read.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return grid_order_before(key(a), key(b)); });
  const std::size_t kept = std::min(order.size(), static_cast<std::size_t>(MAX_TRANSACTIONS_LIMIT));
  mark(timer, "transactions loaded (" + std::to_string(kept) + " rows)");
  set_categories(*layer, categories);
  layer->size = kept;
  for (std::size_t at = 0; at < kept; at += kRowsPerBlock) {
    auto block = std::make_shared<RowBlock>();
    const std::size_t end = std::min(kept, at + kRowsPerBlock);
    std::size_t bytes = 0;
    for (std::size_t i = at; i < end; ++i) bytes += read[order[i]].size + 1;
    block->text.reserve(bytes);
    block->ends.reserve(end - at);
    block->keys.reserve(end - at);
    for (std::size_t i = at; i < end; ++i) {
      const Read& k = read[order[i]];
      append_row(*block, std::string_view(texts).substr(k.at, k.size), k.keys);
    }
    layer->blocks.push_back(std::move(block));
  }
  return layer;
}

// ---- patches -----------------------------------------------------------------
//
// A patch changes the cached layer itself while no answer handed out holds
// it (answers take their copy of the pointer under the instance lock, which
// the patch holds, so a count of one cannot grow meanwhile); otherwise it
// changes a copy that shares the unchanged blocks, and answers keep theirs.

namespace {

TransactionLayer& layer_to_change(const std::shared_ptr<const TransactionLayer>& cached,
                                  std::shared_ptr<TransactionLayer>& copy) {
  if (cached.use_count() == 1) return const_cast<TransactionLayer&>(*cached);  // made as a TransactionLayer
  copy = std::make_shared<TransactionLayer>(*cached);
  return *copy;
}

}  // namespace

// ---- mark patches --------------------------------------------------------------

namespace {

// The ids a mark patch looks for, compared with a row's ids trimmed (only
// an id that may carry white space at an end is trimmed first).
class PatchIds {
 public:
  explicit PatchIds(const std::vector<std::string>& ids) : wanted_(ids.begin(), ids.end()) {}
  bool empty() const { return wanted_.empty(); }
  bool has(std::string_view id) const {
    if (id.empty()) return false;
    if (!loose(id)) return wanted_.count(id) > 0;
    std::string t = text::strip(id);
    return !t.empty() && wanted_.count(t) > 0;
  }

 private:
  static bool loose(std::string_view t) {
    auto edge = [](unsigned char c) { return c <= 0x20 || c >= 0x7f; };
    return !t.empty() && (edge(static_cast<unsigned char>(t.front())) || edge(static_cast<unsigned char>(t.back())));
  }
  std::set<std::string, std::less<>> wanted_;
};

// A row's own ids: its hash_id and child_hash_id (either may be absent) and
// whether it is a derived row.
struct RowIds {
  std::optional<std::string_view> hash, child;
  bool derived = false;
};

// Rewrites, with `edit`, the text of every cached row that `matches` picks
// from its ids; only the blocks that change are replaced (see above).
void patch_rows(std::shared_ptr<const TransactionLayer>& cached, const std::function<bool(const RowIds&)>& matches,
                const std::function<void(std::string&)>& edit) {
  if (!cached || cached->size == 0) return;
  TransactionRow keys;
  auto ids_of = [&](const RowBlock& block, std::size_t i) {
    const RowKeys& k = block.keys[i];
    RowIds ids;
    if (k.flags & RowKeys::kPlain) {  // the ids read where they stand
      if (k.flags & RowKeys::kHash) ids.hash = block.value(k.hash_at, k.hash_len);
      if (k.flags & RowKeys::kChild) ids.child = block.value(k.child_at, k.child_len);
      ids.derived = (k.flags & RowKeys::kShadow) != 0;
      return ids;
    }
    key_fields(block, i, keys);
    if (keys.hash_id) ids.hash = *keys.hash_id;
    if (keys.child_hash_id) ids.child = *keys.child_hash_id;
    ids.derived = keys.is_shadow != 0;
    return ids;
  };
  const bool in_place = cached.use_count() == 1;
  std::shared_ptr<TransactionLayer> copy;
  TransactionLayer* layer = nullptr;
  RowBlock spare;
  const std::size_t blocks = cached->blocks.size();
  for (std::size_t b = 0; b < blocks; ++b) {
    const RowBlock& block = *cached->blocks[b];  // the same block in a copy
    std::optional<EditedBlock> edited;
    for (std::size_t i = 0; i < block.size(); ++i) {
      if (!matches(ids_of(block, i))) continue;
      if (!edited) edited = edit_block(block);
      edit(edited->row(i));
    }
    if (!edited) continue;
    if (!layer) layer = &layer_to_change(cached, copy);
    store_block(*layer, b, *edited, in_place, spare);
  }
  if (copy) cached = std::move(copy);
}

}  // namespace

namespace {

// A mark of a transaction reaches its own row; a mark of a derived row reaches
// that row alone: a derived row carries its own marks, never its parent's, as
// the rows and the series read them.
std::function<bool(const RowIds&)> marked_rows(const PatchIds& actual, const PatchIds& derived) {
  return [&](const RowIds& r) { return r.derived ? r.child && derived.has(*r.child) : r.hash && actual.has(*r.hash); };
}

}  // namespace

void DataCache::patch_transfer_flags(const std::vector<std::string>& hash_ids,
                                     const std::vector<std::string>& child_hash_ids, bool is_transfer) {
  std::lock_guard<std::mutex> guard(lock_);
  const PatchIds actual(hash_ids), derived(child_hash_ids);
  if (actual.empty() && derived.empty()) return;
  patch_rows(cached_transactions_, marked_rows(actual, derived),
             [&](std::string& row) { set_transfer(row, is_transfer); });
}

void DataCache::patch_stock_sale_markers(const std::vector<std::string>& hash_ids,
                                         const std::vector<std::string>& child_hash_ids, bool is_stock_sale) {
  std::lock_guard<std::mutex> guard(lock_);
  const PatchIds actual(hash_ids), derived(child_hash_ids);
  if (actual.empty() && derived.empty()) return;
  patch_rows(cached_transactions_, marked_rows(actual, derived),
             [&](std::string& row) { set_scalar(row, "stock_sale_marker", is_stock_sale ? "1" : "0"); });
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
  TransactionRow r;
  for (const auto& block : cur.blocks)
    for (std::size_t i = 0; i < block->size(); ++i) {
      key_fields(*block, i, r);
      if (!affected(r)) continue;
      if (!r.is_shadow && r.hash_id) parents.insert(*r.hash_id);
      if (r.is_shadow && r.child_hash_id) children.insert(*r.child_hash_id);
    }
  if (!parents.empty())
    for (const auto& block : cur.blocks)
      for (std::size_t i = 0; i < block->size(); ++i) {
        key_fields(*block, i, r);
        if (r.is_shadow && r.child_hash_id && r.hash_id && parents.count(*r.hash_id)) children.insert(*r.child_hash_id);
      }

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

  const std::vector<CashflowCategory> categories = read_cashflow_categories(conn, profile_id_);

  // Block by block, as for transfer patches.
  const bool in_place = cached_transactions_.use_count() == 1;
  std::shared_ptr<TransactionLayer> copy;
  TransactionLayer& next = layer_to_change(cached_transactions_, copy);
  set_categories(next, categories);
  RowBlock spare;
  if (!now.empty()) {
    for (std::size_t b = 0; b < next.blocks.size(); ++b) {
      const RowBlock& block = *cur.blocks[b];
      std::optional<EditedBlock> edited;
      for (std::size_t i = 0; i < block.size(); ++i) {
        key_fields(block, i, r);
        const auto key = key_of(r);
        if (!key) continue;
        auto it = now.find(*key);
        if (it == now.end() || it->second == r.cashflow_category) continue;
        if (!edited) edited = edit_block(block);
        set_category(edited->row(i), edited->keys[i], it->second);
      }
      if (!edited) continue;
      store_block(next, b, *edited, in_place, spare);
    }
  }
  if (copy) cached_transactions_ = std::move(copy);
}

// ---- older rows -----------------------------------------------------------------
//
// A page is read through the two halves' indexes in the grid's order
// (idx_all_actual_transactions_grid, idx_shadow_transactions_grid): each
// rebuild stores a row's day as its date, so the stored dates order as the
// grid's days. The keys of the page's rows are read from where the page
// starts, the two halves merged (a day's consolidated rows come before its
// derived rows), and then the rows of the days they span are read through
// the transaction view and the page's own kept. A page costs what its rows
// cost wherever it starts: the rows before it are counted from the halves'
// rows per day, read once and kept while nothing is committed.

namespace {

// A row's place in the grid's order, as the halves' indexes hold it.
struct GridKey {
  std::optional<std::string> day;  // the stored date
  bool shadow = false;
  std::int64_t id = 0;  // a consolidated row's id
  std::string child;    // a derived row's child_hash_id

  GridOrderKey order() const {
    return GridOrderKey{day ? std::string_view(*day) : std::string_view(), day.has_value(), shadow, shadow ? 0 : id,
                        child};
  }
};

// Where a page starts: at the grid's first row, at the first row of a day
// (none: the first row without a date), or after a row.
struct PageStart {
  enum Kind { First, FromDay, After } kind = First;
  GridKey key;  // FromDay: its day; After: the row
};

// One half of the grid: its table, its key column and the key's order
// within a day.
struct GridHalf {
  bool shadow;
  const char* table;
  const char* key;
  const char* key_after;  // the condition on the key of the rows after ?3 within a day
  const char* key_order;
};
constexpr GridHalf kHalves[] = {
    {false, "all_actual_transactions", "id", "id < ?3", "id DESC"},
    {true, "shadow_transactions", "child_hash_id", "child_hash_id > ?3", "child_hash_id"},
};

// A part of a half's rows in the grid's order: a condition on them and its
// parameters (?2 the day, ?3 the key), and which part it is.
struct Segment {
  enum Kind { Dated, Undated, ThroughDay, BeforeDay, DayAfterKey, UndatedAfterKey };
  std::string where;
  std::optional<std::string> day;
  std::optional<Value> key;
  Kind kind = Dated;
};

// The parts of a half's rows from `start` on, in the grid's order.
std::vector<Segment> segments_from(const GridHalf& h, const PageStart& start) {
  const Segment dated{"date IS NOT NULL", std::nullopt, std::nullopt, Segment::Dated};
  const Segment undated{"date IS NULL", std::nullopt, std::nullopt, Segment::Undated};
  if (start.kind == PageStart::First) return {dated, undated};
  const std::optional<std::string>& day = start.key.day;
  auto key_value = [&] { return start.key.shadow ? Value(start.key.child) : Value(start.key.id); };
  auto through_day = [&] { return Segment{"date <= ?2", day, std::nullopt, Segment::ThroughDay}; };
  auto before_day = [&] { return Segment{"date < ?2", day, std::nullopt, Segment::BeforeDay}; };
  if (start.kind == PageStart::FromDay) return day ? std::vector<Segment>{through_day(), undated} : std::vector{undated};
  // After a row: the half's later rows of its day (a day's consolidated rows
  // come before its derived rows), then the earlier days.
  const bool own = h.shadow == start.key.shadow;
  if (!day) {
    if (own)
      return {Segment{std::string("date IS NULL AND ") + h.key_after, std::nullopt, key_value(), Segment::UndatedAfterKey}};
    return h.shadow ? std::vector{undated} : std::vector<Segment>{};
  }
  if (own)
    return {Segment{std::string("date = ?2 AND ") + h.key_after, day, key_value(), Segment::DayAfterKey}, before_day(),
            undated};
  return {h.shadow ? through_day() : before_day(), undated};
}

void bind_segment(db::Statement& st, std::int64_t profile_id, const Segment& seg) {
  st.bind(1, Value(profile_id));
  if (seg.day) st.bind(2, Value(*seg.day));
  if (seg.key) st.bind(3, *seg.key);
}

// A half's keys from a start on, in the grid's order, read a segment at a
// time through the half's index.
class HalfKeys {
 public:
  HalfKeys(db::Connection& conn, std::int64_t profile_id, const GridHalf& half, const PageStart& start)
      : conn_(conn), profile_id_(profile_id), half_(half), segments_(segments_from(half, start)) {
    advance();
  }
  const GridKey* head() const { return at_end_ ? nullptr : &head_; }
  void next() { advance(); }

 private:
  void advance() {
    while (true) {
      if (!open_) {
        if (segment_ >= segments_.size()) {
          at_end_ = true;
          return;
        }
        const Segment& seg = segments_[segment_];
        st_ = conn_.prepare(fmt::format("SELECT date, {} FROM {} WHERE profile_id = ?1 AND {} ORDER BY date DESC, {}",
                                        half_.key, half_.table, seg.where, half_.key_order));
        bind_segment(st_, profile_id_, seg);
        open_ = true;
      }
      if (st_.step()) {
        head_.shadow = half_.shadow;
        if (st_.is_null(0))
          head_.day.reset();
        else
          head_.day = st_.col_text(0);
        if (half_.shadow)
          head_.child = st_.col_text(1);
        else
          head_.id = st_.col_int(1);
        return;
      }
      st_ = db::Statement();
      open_ = false;
      ++segment_;
    }
  }

  db::Connection& conn_;
  std::int64_t profile_id_;
  const GridHalf& half_;
  std::vector<Segment> segments_;
  std::size_t segment_ = 0;
  db::Statement st_;
  bool open_ = false;
  bool at_end_ = false;
  GridKey head_;
};

std::size_t count_of(db::Connection& conn, const std::string& sql, std::int64_t profile_id, const Segment& seg) {
  auto st = conn.prepare(sql);
  bind_segment(st, profile_id, seg);
  return st.step() ? static_cast<std::size_t>(st.col_int(0)) : 0;
}

// A half's rows per day, oldest day first, and its rows without a day.
struct DayCounts {
  std::vector<std::string> days;
  std::vector<std::size_t> through;  // the rows of days[0..i]
  std::size_t undated = 0;

  std::size_t dated() const { return through.empty() ? 0 : through.back(); }
  // The rows of the days before `day`, or up to it with it.
  std::size_t up_to(const std::string& day, bool with_it) const {
    const auto it = with_it ? std::upper_bound(days.begin(), days.end(), day)
                            : std::lower_bound(days.begin(), days.end(), day);
    return it == days.begin() ? 0 : through[static_cast<std::size_t>(it - days.begin()) - 1];
  }
};
using GridDayCounts = std::array<DayCounts, 2>;  // the halves of kHalves

GridDayCounts read_day_counts(db::Connection& conn, std::int64_t profile_id) {
  GridDayCounts out;
  for (int k = 0; k < 2; ++k) {
    auto st = conn.prepare(
        fmt::format("SELECT date, COUNT(*) FROM {} WHERE profile_id = ? GROUP BY date ORDER BY date", kHalves[k].table));
    st.bind_all(profile_id);
    DayCounts& c = out[k];
    while (st.step()) {
      const auto rows = static_cast<std::size_t>(st.col_int(1));
      if (st.is_null(0)) {
        c.undated = rows;
        continue;
      }
      c.days.push_back(st.col_text(0));
      c.through.push_back(c.dated() + rows);
    }
  }
  return out;
}

// The day counts of the profile whose pages are read, kept while nothing is
// committed to the database: the pages of a large ledger read one after
// another then count the rows before each from them instead of walking the
// halves' indexes each time. A connection of its own, which never writes,
// tells by its data version whether any connection committed since.
class PageDayCounts {
 public:
  // The counts as of the snapshot `conn` has begun to read; `version_before`
  // is the data version read before that snapshot began.
  std::shared_ptr<const GridDayCounts> get(const std::string& db_path, std::int64_t profile_id, db::Connection& conn,
                                           std::int64_t version_before) {
    std::lock_guard<std::mutex> lk(mu_);
    const std::int64_t now = version(db_path);
    if (counts_ && now == counted_version_ && profile_id == profile_id_) return counts_;
    // Counted in the snapshot, which began after `version_before` was read:
    // a commit between the two only makes the next page count again.
    counts_ = std::make_shared<const GridDayCounts>(read_day_counts(conn, profile_id));
    counted_version_ = version_before;
    profile_id_ = profile_id;
    return counts_;
  }
  // The data version of the database at `db_path` now; -1 when it cannot be read.
  std::int64_t version_now(const std::string& db_path) {
    std::lock_guard<std::mutex> lk(mu_);
    return version(db_path);
  }

 private:
  std::int64_t version(const std::string& db_path) {
    try {
      // Another file at the path (a database replaced) is watched afresh.
      struct stat st {};
      if (::stat(db_path.c_str(), &st) != 0) {
        forget();
        return -1;
      }
      if (!watch_ || db_path != path_ || st.st_ino != inode_ || st.st_dev != device_) {
        forget();
        watch_ = std::make_unique<db::Connection>(db_path, db::OpenMode::ReadOnly);
        path_ = db_path;
        inode_ = st.st_ino;
        device_ = st.st_dev;
      }
      auto v = watch_->scalar("PRAGMA data_version");
      return v && v->is_int() ? v->as_int() + (generation_ << 32) : -1;
    } catch (const std::exception&) {
      forget();
      return -1;
    }
  }
  void forget() {
    watch_.reset();
    counts_.reset();
    ++generation_;  // a new connection's versions never equal an earlier one's
  }

  std::mutex mu_;
  std::unique_ptr<db::Connection> watch_;
  std::string path_;
  ino_t inode_ = 0;
  dev_t device_ = 0;
  std::int64_t generation_ = 0;
  std::shared_ptr<const GridDayCounts> counts_;
  std::int64_t counted_version_ = -1;
  std::int64_t profile_id_ = 0;
};

PageDayCounts& page_day_counts() {
  static PageDayCounts counts;
  return counts;
}

// The rows of the half in segment `seg`: from the day counts, or counted
// within the one day (or among the rows without one) that the segment cuts.
std::size_t segment_rows(db::Connection& conn, std::int64_t profile_id, const GridHalf& h, const DayCounts& days,
                         const Segment& seg) {
  switch (seg.kind) {
    case Segment::Dated: return days.dated();
    case Segment::Undated: return days.undated;
    case Segment::ThroughDay: return days.up_to(*seg.day, true);
    case Segment::BeforeDay: return days.up_to(*seg.day, false);
    case Segment::DayAfterKey:
    case Segment::UndatedAfterKey: break;
  }
  return count_of(conn, fmt::format("SELECT COUNT(*) FROM {} WHERE profile_id = ?1 AND {}", h.table, seg.where),
                  profile_id, seg);
}

// The profile's rows of the half, and of them those from `start` on (none:
// no row).
std::pair<std::size_t, std::size_t> half_counts(db::Connection& conn, std::int64_t profile_id, const GridHalf& h,
                                                const DayCounts& days, const std::optional<PageStart>& start) {
  const std::size_t total = days.dated() + days.undated;
  std::size_t from = 0;
  if (start)
    for (const Segment& seg : segments_from(h, *start)) from += segment_rows(conn, profile_id, h, days, seg);
  return {total, from};
}

// The place of the row named by a page's caller (its row_id and day): the
// page starts after it, or at the first row of its day when no row of that
// day has the id.
PageStart start_after(db::Connection& conn, std::int64_t profile_id, const GridPlace& after) {
  PageStart start{PageStart::FromDay, GridKey{after.day, false, 0, {}}};
  constexpr std::string_view kShadow = "shadow:";
  std::optional<GridKey> found;
  if (after.row_id.rfind(kShadow, 0) == 0) {
    const std::string child = after.row_id.substr(kShadow.size());
    auto st = conn.prepare("SELECT date FROM shadow_transactions WHERE profile_id = ? AND child_hash_id = ?");
    st.bind_all(profile_id, child);
    if (st.step()) found = GridKey{st.is_null(0) ? std::nullopt : st.col_opt_text(0), true, 0, child};
  } else if (const auto colon = after.row_id.find(':'); colon != std::string::npos && colon + 1 < after.row_id.size()) {
    auto st = conn.prepare(
        "SELECT date, id FROM all_actual_transactions WHERE profile_id = ? AND hash_id = ? AND account_type = ?");
    st.bind_all(profile_id, after.row_id.substr(colon + 1), after.row_id.substr(0, colon));
    if (st.step()) found = GridKey{st.is_null(0) ? std::nullopt : st.col_opt_text(0), false, st.col_int(1), {}};
  }
  if (found && found->day == after.day) start = PageStart{PageStart::After, *found};
  return start;
}

// The place of the row before the `offset`-th (from 0) in the grid's order,
// found from each half's rows per day; none when the grid has no more rows.
std::optional<PageStart> start_at(db::Connection& conn, std::int64_t profile_id, const GridDayCounts& counts,
                                  std::size_t offset) {
  if (offset == 0) return PageStart{};
  // Each half's rows per day, newest day first, the rows without a date last.
  struct DayCount {
    std::optional<std::string> day;
    std::size_t rows = 0;
  };
  std::vector<DayCount> days[2];
  for (int k = 0; k < 2; ++k) {
    const DayCounts& c = counts[k];
    for (std::size_t i = c.days.size(); i-- > 0;)
      days[k].push_back({c.days[i], c.through[i] - (i ? c.through[i - 1] : 0)});
    if (c.undated) days[k].push_back({std::nullopt, c.undated});
  }
  auto newer = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && (!b || *a > *b);
  };
  std::size_t before = 0;
  const std::size_t place = offset - 1;  // the row the page follows
  for (std::size_t i = 0, j = 0; i < days[0].size() || j < days[1].size();) {
    std::optional<std::string> day;
    if (j >= days[1].size() || (i < days[0].size() && !newer(days[1][j].day, days[0][i].day)))
      day = days[0][i].day;
    else
      day = days[1][j].day;
    const std::size_t actual = i < days[0].size() && days[0][i].day == day ? days[0][i++].rows : 0;
    const std::size_t derived = j < days[1].size() && days[1][j].day == day ? days[1][j++].rows : 0;
    if (place < before + actual + derived) {
      // The row within its day: a consolidated one (latest id first), else a
      // derived one (by child_hash_id).
      std::size_t within = place - before;
      const bool shadow = within >= actual;
      if (shadow) within -= actual;
      const GridHalf& h = kHalves[shadow ? 1 : 0];
      auto st = conn.prepare(fmt::format("SELECT {} FROM {} WHERE profile_id = ?1 AND {} ORDER BY {} LIMIT 1 OFFSET ?2",
                                         h.key, h.table, day ? "date = ?3" : "date IS NULL", h.key_order));
      st.bind(1, Value(profile_id));
      st.bind(2, Value(static_cast<std::int64_t>(within)));
      if (day) st.bind(3, Value(*day));
      if (!st.step()) return std::nullopt;
      GridKey key{day, shadow, shadow ? 0 : st.col_int(0), shadow ? st.col_text(0) : std::string()};
      return PageStart{PageStart::After, std::move(key)};
    }
    before += actual + derived;
  }
  return std::nullopt;
}

// The page's rows from `start` on, at most `limit` of them.
TransactionPage read_page_from(DataSummarizer& s, std::int64_t profile_id, const GridDayCounts& counts,
                               const std::optional<PageStart>& start, std::size_t limit, std::size_t offset) {
  TransactionPage page;
  db::Connection& conn = s.conn();
  std::size_t total = 0, from = 0;
  for (int k = 0; k < 2; ++k) {
    const auto [t, f] = half_counts(conn, profile_id, kHalves[k], counts[k], start);
    total += t;
    from += f;
  }
  page.total_rows = total;
  // The rows before the page's first one now.
  page.offset = start ? total - from : offset;
  if (!start) return page;

  // The keys of the page, the two halves merged.
  std::vector<GridKey> keys;
  HalfKeys actual(conn, profile_id, kHalves[0], *start), derived(conn, profile_id, kHalves[1], *start);
  while (keys.size() < limit) {
    const GridKey* a = actual.head();
    const GridKey* d = derived.head();
    if (!a && !d) break;
    const bool take_actual = a && (!d || grid_order_before(a->order(), d->order()));
    keys.push_back(take_actual ? *a : *d);
    (take_actual ? actual : derived).next();
  }
  if (keys.empty()) return page;

  // Then the rows of the days the keys span, each written where its key is.
  std::unordered_map<std::int64_t, std::uint32_t> actual_at;
  std::unordered_map<std::string, std::uint32_t> derived_at;
  std::optional<std::pair<std::string, std::string>> days;  // the oldest and the newest
  bool undated = false;
  for (std::uint32_t i = 0; i < keys.size(); ++i) {
    const GridKey& k = keys[i];
    if (k.shadow)
      derived_at.emplace(k.child, i);
    else
      actual_at.emplace(k.id, i);
    if (!k.day) {
      undated = true;
    } else if (!days) {
      days.emplace(*k.day, *k.day);
    } else {
      days->first = std::min(days->first, *k.day);
      days->second = std::max(days->second, *k.day);
    }
  }
  constexpr std::size_t kUnmet = std::numeric_limits<std::size_t>::max();
  std::vector<std::pair<std::size_t, std::size_t>> spans(keys.size(), {kUnmet, 0});
  page.texts.reserve(keys.size() * 600);  // a row's text takes some 500 bytes
  keys = {};
  s.scan_transactions_of_days(days, undated, [&](const TransactionRow& r, std::int64_t id) {
    std::optional<std::uint32_t> at;
    if (r.is_shadow) {
      if (auto it = r.child_hash_id ? derived_at.find(*r.child_hash_id) : derived_at.end(); it != derived_at.end())
        at = it->second;
    } else if (auto it = actual_at.find(id); it != actual_at.end()) {
      at = it->second;
    }
    if (!at) return;
    const std::size_t text_at = page.texts.size();
    put_row(page.texts, r, false);
    spans[*at] = {text_at, page.texts.size() - text_at};
  });
  for (const auto& span : spans)
    if (span.first != kUnmet) page.spans.push_back(span);  // a row that the second reading did not meet is left out
  page.rows = page.spans.size();
  return page;
}

// A page read in one view of the database.
template <class Start>
TransactionPage read_page(const std::string& db_path, std::int64_t profile_id, std::size_t limit, std::size_t offset,
                          Start&& start_of) {
  DataSummarizer s(db_path, {}, profile_id);
  read_through_small_cache(s.conn());
  const std::int64_t version_before = page_day_counts().version_now(db_path);
  db::Transaction view(s.conn(), db::Transaction::Kind::Deferred);
  (void)s.conn().scalar("SELECT COUNT(*) FROM sqlite_master");  // the view's snapshot begins here
  const auto counts = page_day_counts().get(db_path, profile_id, s.conn(), version_before);
  TransactionPage page = read_page_from(s, profile_id, *counts, start_of(s.conn(), *counts), limit, offset);
  view.commit();
  s.close();
  return page;
}

}  // namespace

TransactionPage read_transaction_page(const std::string& db_path, std::int64_t profile_id, std::size_t offset,
                                      std::size_t limit) {
  return read_page(db_path, profile_id, limit, offset, [&](db::Connection& conn, const GridDayCounts& counts) {
    return start_at(conn, profile_id, counts, offset);
  });
}

TransactionPage read_transaction_page(const std::string& db_path, std::int64_t profile_id, const GridPlace& after,
                                      std::size_t limit) {
  return read_page(db_path, profile_id, limit, 0, [&](db::Connection& conn, const GridDayCounts&) {
    return std::optional<PageStart>(start_after(conn, profile_id, after));
  });
}

std::size_t TransactionPage::rows_text_size() const {
  std::size_t n = spans.empty() ? 0 : spans.size() - 1;
  for (const auto& span : spans) n += span.second;
  return n;
}

std::string TransactionPage::rows_text() const {
  std::string out;
  out.reserve(rows_text_size());
  bool first = true;
  for_each_row([&](std::string_view row) {
    if (!first) out += ',';
    first = false;
    out += row;
    return true;
  });
  return out;
}

}  // namespace corvane::ledger
