#include "ledger/derived_stamp.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "common/atomic_file.h"
#include "ledger/accounting_engine.h"
#include "ledger/data_summarizer.h"
#include "ledger/database_manager.h"
#include "ledger/refresh_state.h"

namespace corvane::ledger::derived_stamp {

namespace fs = std::filesystem;

namespace {

// Bumped whenever transfer matching would write different rows from the
// same inputs, so that stamps of an older build no longer count.
constexpr std::string_view kTransferMatchingLogic = "transfer-matching 2";
// Likewise for the split and amortised rows.
constexpr std::string_view kShadowRowsLogic = "shadow-rows 1";

constexpr std::size_t kFlushAt = 1 << 16;

EVP_MD_CTX* context(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// Lengths and numbers as eight little-endian bytes.
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_bytes(std::string& out, char tag, const void* data, std::size_t size) {
  out.push_back(tag);
  put_u64(out, size);
  out.append(static_cast<const char*>(data), size);
}

bool has_rowid(db::Connection& conn, std::string_view table) {
  auto sql = conn.scalar("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", std::string(table));
  if (!sql || !sql->is_text()) return false;
  std::string text = sql->as_text();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text.find("WITHOUT ROWID") == std::string::npos;
}

void ensure_table(db::Connection& conn) {
  conn.exec(fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (profile_id INTEGER NOT NULL, name TEXT NOT NULL, stamp TEXT NOT NULL, "
      "PRIMARY KEY (profile_id, name)) WITHOUT ROWID",
      db::quote_ident(STAMP_TABLE)));
}

}  // namespace

Digest::Digest() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(context(ctx_), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
  buffer_.reserve(kFlushAt + 4096);
}

Digest::~Digest() { EVP_MD_CTX_free(context(ctx_)); }

void Digest::flush() {
  if (buffer_.empty()) return;
  if (EVP_DigestUpdate(context(ctx_), buffer_.data(), buffer_.size()) != 1) throw std::runtime_error("SHA-256 failed");
  buffer_.clear();
}

void Digest::add_text(std::string_view text) {
  put_bytes(buffer_, 'x', text.data(), text.size());
  if (buffer_.size() >= kFlushAt) flush();
}

void Digest::add_file(const fs::path& path) {
  add_text(path.string());
  // A folder or a file the program may not read counts as none.
  const std::optional<std::string> bytes = read_file(path);
  if (!bytes) {
    buffer_.push_back('!');
    return;
  }
  put_bytes(buffer_, 'f', bytes->data(), bytes->size());
  if (buffer_.size() >= kFlushAt) flush();
}

void Digest::add_table(db::Connection& conn, std::string_view table, std::int64_t profile_id,
                       std::initializer_list<std::string_view> skipped_columns) {
  add_text(table);
  if (!conn.table_exists(table)) {
    buffer_.push_back('!');
    return;
  }
  std::vector<std::string> columns;
  bool profile_column = false;
  for (auto& c : conn.column_names(table)) {
    if (c == "profile_id") profile_column = true;
    if (std::find(skipped_columns.begin(), skipped_columns.end(), c) != skipped_columns.end()) continue;
    columns.push_back(c);
  }
  std::string select;
  for (const auto& c : columns) {
    add_text(c);
    if (!select.empty()) select += ", ";
    select += db::quote_ident(c);
  }
  if (select.empty()) select.push_back('1');
  // A plain scan in storage order: the rows of one profile are most often
  // most of a table, and walking an index to them costs more.
  std::string sql = fmt::format("SELECT {} FROM {} NOT INDEXED", select, db::quote_ident(table));
  if (profile_column) sql += " WHERE profile_id = ?";
  if (has_rowid(conn, table)) sql += " ORDER BY rowid";
  auto st = conn.prepare(sql);
  if (profile_column) st.bind_all(profile_id);
  add_rows(st, static_cast<int>(columns.size()));
}

void Digest::add_query(db::Connection& conn, const std::string& sql, std::int64_t profile_id) {
  add_text(sql);
  auto st = conn.prepare(sql);
  st.bind_all(profile_id);
  add_rows(st, st.column_count());
}

std::uint64_t Digest::add_query_rows(db::Connection& conn, const std::string& sql, std::int64_t profile_id,
                                     std::optional<std::int64_t> after) {
  auto st = conn.prepare(sql);
  st.bind(1, Value(profile_id));
  if (after) st.bind(2, Value(*after));
  return feed_rows(st, st.column_count());
}

void Digest::end_rows(std::uint64_t rows) {
  buffer_.push_back('#');
  put_u64(buffer_, rows);
}

std::unique_ptr<Digest> Digest::copy() const {
  auto out = std::make_unique<Digest>();
  if (EVP_MD_CTX_copy_ex(context(out->ctx_), context(ctx_)) != 1) throw std::runtime_error("SHA-256 failed");
  out->buffer_ = buffer_;
  return out;
}

void Digest::add_rows(db::Statement& st, int n) { end_rows(feed_rows(st, n)); }

std::uint64_t Digest::feed_rows(db::Statement& st, int n) {
  sqlite3_stmt* raw = st.handle();
  std::uint64_t rows = 0;
  while (st.step()) {
    ++rows;
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(raw, i)) {
        case SQLITE_NULL: buffer_.push_back('n'); break;
        case SQLITE_INTEGER:
          buffer_.push_back('i');
          put_u64(buffer_, static_cast<std::uint64_t>(sqlite3_column_int64(raw, i)));
          break;
        case SQLITE_FLOAT: {
          const double d = sqlite3_column_double(raw, i);
          std::uint64_t bits;
          std::memcpy(&bits, &d, sizeof bits);
          buffer_.push_back('r');
          put_u64(buffer_, bits);
          break;
        }
        case SQLITE_TEXT: {
          const unsigned char* t = sqlite3_column_text(raw, i);
          put_bytes(buffer_, 't', t, static_cast<std::size_t>(sqlite3_column_bytes(raw, i)));
          break;
        }
        default: {
          const void* b = sqlite3_column_blob(raw, i);
          put_bytes(buffer_, 'b', b, static_cast<std::size_t>(sqlite3_column_bytes(raw, i)));
        }
      }
    }
    if (buffer_.size() >= kFlushAt) flush();
  }
  return rows;
}

std::string Digest::hex() {
  flush();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context(ctx_), out, &length) != 1) throw std::runtime_error("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[out[i] >> 4]);
    text.push_back(kHex[out[i] & 0x0F]);
  }
  return text;
}

std::optional<std::string> read(db::Connection& conn, std::int64_t profile_id, std::string_view name) {
  if (!conn.table_exists(STAMP_TABLE)) return std::nullopt;
  auto v = conn.scalar(fmt::format("SELECT stamp FROM {} WHERE profile_id = ? AND name = ?", db::quote_ident(STAMP_TABLE)),
                       profile_id, std::string(name));
  if (v && v->is_text()) return v->as_text();
  return std::nullopt;
}

void write(db::Connection& conn, std::int64_t profile_id, std::string_view name, std::string_view stamp) {
  ensure_table(conn);
  conn.execute(fmt::format("INSERT OR REPLACE INTO {} (profile_id, name, stamp) VALUES (?, ?, ?)",
                           db::quote_ident(STAMP_TABLE)),
               profile_id, std::string(name), std::string(stamp));
}

void forget(db::Connection& conn, std::int64_t profile_id, std::string_view name) {
  if (!conn.table_exists(STAMP_TABLE)) return;
  conn.execute(fmt::format("DELETE FROM {} WHERE profile_id = ? AND name = ?", db::quote_ident(STAMP_TABLE)),
               profile_id, std::string(name));
}

// ---- transfer matching -------------------------------------------------------

namespace {

// The person's own marks (rows whose manual columns are set): the part of
// transfer_transactions that matching reads and never writes.
std::string manual_marks_digest(db::Connection& conn, std::int64_t profile_id) {
  Digest d;
  d.add_text("manual marks");
  if (conn.table_exists("transfer_transactions")) {
    std::string where, select = "hash_id";
    for (const char* c : {"manual_transfer", "manual_transfer_removal"}) {
      if (!conn.column_exists("transfer_transactions", c)) continue;
      if (!where.empty()) where += " OR ";
      where += fmt::format("COALESCE({}, 0) <> 0", c);
      select += fmt::format(", {}", c);
    }
    if (!where.empty())
      d.add_query(conn,
                  fmt::format("SELECT {} FROM transfer_transactions WHERE profile_id = ? AND ({}) ORDER BY rowid",
                              select, where),
                  profile_id);
  }
  return d.hex();
}

}  // namespace

std::string transfer_matching_digest(db::Connection& conn, std::int64_t profile_id) {
  Digest d;
  d.add_text(kTransferMatchingLogic);
  d.add_table(conn, "transfer_transactions", profile_id);
  d.add_table(conn, "transfer_transaction_matches", profile_id);
  d.add_table(conn, "transfer_transactions_detailed", profile_id);
  return d.hex();
}

bool refresh_transfers_unless_current(const fs::path& db_path, std::int64_t profile_id) {
  using refresh_state::Scope;
  std::string before;
  {
    // The schema set-up and migration first, as every rebuild begins.
    DatabaseManager manager(db_path, {}, Value(profile_id));
    db::Connection& conn = manager.conn();
    bool current = false;
    {
      db::Transaction tx(conn, db::Transaction::Kind::Deferred);  // one consistent view of the mark and the rows
      if (refresh_state::is_current(conn, profile_id, Scope::TransferInputs)) {
        const std::optional<std::string> stored = read(conn, profile_id, TRANSFER_MATCHING);
        current = stored && *stored == transfer_matching_digest(conn, profile_id);
      }
      tx.commit();
    }
    if (current) {
      // Matching is current; the consolidated rows may still lag behind
      // another change (their rebuild skips itself when they are current).
      manager.refresh_all_transactions_table();
      manager.close();
      return false;
    }
    // From here on any write to the combined rows clears the mark. The old
    // stamp goes in the same transaction, so that a run cut short leaves
    // nothing that vouches for its rows.
    db::Transaction tx(conn);
    forget(conn, profile_id, TRANSFER_MATCHING);
    refresh_state::mark_current(conn, profile_id, Scope::TransferInputs);
    before = manual_marks_digest(conn, profile_id);
    tx.commit();
    manager.close();
  }
  {
    // A failure closes the summariser's connections through its destructor.
    DataSummarizer summarizer(db_path, {}, Value(profile_id));
    summarizer.refresh_transfer_transactions();
    summarizer.close();
  }
  try {
    db::Connection conn(db_path);
    db::Transaction tx(conn);
    // Stored only when nothing that matching reads changed while it ran, so
    // that the stamp never vouches for rows computed from older inputs.
    if (refresh_state::is_current(conn, profile_id, Scope::TransferInputs) &&
        manual_marks_digest(conn, profile_id) == before)
      write(conn, profile_id, TRANSFER_MATCHING, transfer_matching_digest(conn, profile_id));
    tx.commit();
  } catch (const std::exception&) {
    // Without a stamp the next run matches again.
  }
  return true;
}

// ---- split and amortised rows --------------------------------------------------

namespace {

// What the rebuild reads; with `rows`, also what it wrote.
std::string shadow_digest(db::Connection& conn, std::int64_t profile_id, bool rows) {
  Digest d;
  d.add_text(kShadowRowsLogic);
  for (std::string_view table : {"split_transactions", "amortize_transactions", "unrealized_gains"})
    d.add_table(conn, table, profile_id);
  // The marked rows' own dates and amounts (an edit of either moves their
  // instalments), looked up from the few marks (CROSS JOIN keeps the marks
  // the outer loop: a walk of every consolidated row takes 0.4 s at
  // 1,000,000 rows).
  if (conn.table_exists("all_actual_transactions"))
    for (std::string_view marks : {"split_transactions", "amortize_transactions"})
      if (conn.table_exists(marks))
        d.add_query(conn,
                    fmt::format("SELECT t.hash_id, t.date, t.amount FROM {} m CROSS JOIN all_actual_transactions t "
                                "ON t.profile_id = m.profile_id AND t.hash_id = m.hash_id WHERE m.profile_id = ?1 "
                                "ORDER BY t.hash_id, t.date, t.amount",
                                db::quote_ident(marks)),
                    profile_id);
  // The rows without the time each was written.
  if (rows) d.add_table(conn, "shadow_transactions", profile_id, {"created_at"});
  return d.hex();
}

}  // namespace

std::string shadow_rows_digest(db::Connection& conn, std::int64_t profile_id) {
  return shadow_digest(conn, profile_id, true);
}

std::optional<std::int64_t> refresh_shadow_unless_current(const fs::path& db_path, std::int64_t profile_id) {
  std::string inputs;
  {
    db::Connection conn(db_path);
    db::Transaction tx(conn, db::Transaction::Kind::Deferred);  // one consistent view of the stamp and the rows
    const std::optional<std::string> stored = read(conn, profile_id, SHADOW_ROWS);
    const bool current = stored && *stored == shadow_rows_digest(conn, profile_id);
    if (!current) inputs = shadow_digest(conn, profile_id, false);
    tx.commit();
    if (current) return std::nullopt;
  }
  const std::int64_t rows = TransactionSplitter(db_path, Value(profile_id)).refresh_shadow_transactions();
  try {
    db::Connection conn(db_path);
    db::Transaction tx(conn);
    // Stored only when what the rebuild reads is what it read, so that the
    // stamp never vouches for rows computed from older inputs.
    if (shadow_digest(conn, profile_id, false) == inputs)
      write(conn, profile_id, SHADOW_ROWS, shadow_rows_digest(conn, profile_id));
    tx.commit();
  } catch (const std::exception&) {
    // Without a stamp the next run rebuilds.
  }
  return rows;
}

}  // namespace corvane::ledger::derived_stamp
