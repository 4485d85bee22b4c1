// The statement importers of DatabaseInsertManager.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "common/csv.h"
#include "common/text.h"
#include "ledger/database_manager.h"
#include "ledger/derived_pipeline.h"
#include "ledger/held_institutions.h"
#include "ledger/refresh_state.h"
#include "ledger/statement_layouts.h"
#include "ledger/statement_parser.h"
#include "ledger/schema_internal.h"
#include "ledger/transaction_identity.h"
#include "ledger/transaction_identity_internal.h"

namespace corvane::ledger {

namespace fs = std::filesystem;

namespace {

struct KindSpec {
  AccountType type;
  std::string_view insert_sql;
};

const KindSpec& spec_of(AccountType t) {
  static const KindSpec checking{
      AccountType::CheckingAccount,
      "INSERT INTO statement_checking_account_transactions (profile_id, institution_name, date, amount, description, "
      "balance, credit_debit, category, hash_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?11)"};
  static const KindSpec card{
      AccountType::CreditCard,
      "INSERT INTO statement_credit_card_transactions (profile_id, institution_name, date, amount, description, "
      "category, hash_id) VALUES (?1, ?2, ?3, ?4, ?5, ?8, ?11)"};
  static const KindSpec investment{
      AccountType::InvestmentAccount,
      "INSERT INTO statement_investment_account_transactions (profile_id, institution_name, date, amount, "
      "description, action, hash_id) VALUES (?1, ?2, ?3, ?4, ?5, ?9, ?11)"};
  static const KindSpec balance{
      AccountType::InvestmentAccountBalanceStatement,
      "INSERT INTO investment_account_balance_statement (profile_id, institution_name, date, amount, hash_id) "
      "VALUES (?1, ?2, ?3, ?4, ?11)"};
  switch (t) {
    case AccountType::CheckingAccount: return checking;
    case AccountType::CreditCard: return card;
    case AccountType::InvestmentAccount: return investment;
    case AccountType::InvestmentAccountBalanceStatement: break;
  }
  return balance;
}

// The SHA-256 digest behind a hash_id, for the de-duplication of a file.
using Digest = std::array<unsigned char, 32>;

struct DigestHash {
  std::size_t operator()(const Digest& d) const {
    std::size_t k;
    std::memcpy(&k, d.data(), sizeof k);  // a digest is evenly spread already
    return k;
  }
};

// A set of digests (open addressing), far smaller than a set of hash_id
// texts: 32 bytes a row and a fifth more for free slots. Each digest carries
// flags: stored already, met in the file being read.
class DigestSet {
 public:
  static constexpr unsigned char kStored = 1, kInFile = 2;

  explicit DigestSet(std::size_t expected) { resize(std::max<std::size_t>(1024, expected + expected / 4)); }
  // Gives its memory back (the set is empty afterwards).
  void release() {
    slots_ = {};
    used_ = {};
    size_ = 0;
  }
  // Adds `flag` to the digest's flags; returns the flags it had (0 when it
  // was not in the set).
  unsigned char mark(const Digest& d, unsigned char flag) {
    if ((size_ + 1) * 5 > slots_.size() * 4) resize(slots_.size() + slots_.size() / 2);
    std::size_t i = place(d);
    const unsigned char before = used_[i];
    if (!before) {
      slots_[i] = d;
      ++size_;
    }
    used_[i] = static_cast<unsigned char>(before | flag);
    return before;
  }

 private:
  std::size_t place(const Digest& d) const {
    std::uint64_t k;
    std::memcpy(&k, d.data(), sizeof k);  // a digest is evenly spread already
    const std::size_t n = slots_.size();
    // The slot of k in [0, n) without a division.
    auto i = static_cast<std::size_t>((static_cast<unsigned __int128>(k) * n) >> 64);
    while (used_[i] && slots_[i] != d)
      if (++i == n) i = 0;
    return i;
  }
  void resize(std::size_t slots) {
    std::vector<Digest> old = std::move(slots_);
    std::vector<unsigned char> old_used = std::move(used_);
    slots_.assign(slots, Digest{});
    used_.assign(slots, 0);
    for (std::size_t i = 0; i < old.size(); ++i)
      if (old_used[i]) {
        std::size_t j = place(old[i]);
        used_[j] = old_used[i];
        slots_[j] = old[i];
      }
  }
  std::vector<Digest> slots_;
  std::vector<unsigned char> used_;
  std::size_t size_ = 0;
};

// A stored hash_id read back as its digest: 64 lowercase hexadecimal digits,
// the only form an imported row's hash can equal.
bool digest_of_hex(const unsigned char* text, int length, Digest& out) {
  if (length != 64) return false;
  auto nibble = [](unsigned char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (int i = 0; i < 32; ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[static_cast<std::size_t>(i)] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

void hex_of_digest(const Digest& d, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 0x0F];
  }
}

// One row of a statement as the reading thread hands it on: its cells read
// into what is stored, its identity digest made. The strings keep their
// capacity from batch to batch, so a long file costs no allocation a row.
struct ReadRow {
  std::size_t line = 0;
  Digest digest{};
  Digest key{};  // the identity without the institution (when rows of others are compared)
  std::optional<double> amount, balance;
  bool has_date = false, has_description = false, has_credit_debit = false, has_category = false,
       has_action = false;
  std::string date, description, credit_debit, category, action;
  // The balance cell that could not be read (kept only when there is one).
  bool balance_unreadable = false;
  std::string bad_balance;
  // The credit/debit cell says neither money out nor in.
  bool credit_debit_unread = false;
};

// Rows handed from the thread that reads, parses and hashes a statement file
// to the thread that writes them, a few bounded batches at a time: the two
// overlap, and what is held between them does not grow with the file.
class RowHandOver {
 public:
  static constexpr std::size_t kBatchRows = 2048;
  static constexpr std::size_t kBatches = 4;  // in flight at most
  struct Batch {
    std::vector<ReadRow> rows;  // grows to kBatchRows as needed, then reused
    std::size_t count = 0;
  };
  // Thrown on the reading side once the writing side has given up.
  struct Cancelled {};

  RowHandOver() {
    for (auto& b : batches_) idle_.push_back(&b);
  }

  // Reading side: an empty batch to fill (waits while every batch is taken).
  Batch* take_empty() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return cancelled_ || !idle_.empty(); });
    if (cancelled_) throw Cancelled{};
    Batch* b = idle_.back();
    idle_.pop_back();
    b->count = 0;
    return b;
  }
  void hand_over(Batch* b) {
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(b);
    }
    changed_.notify_all();
  }
  // The end of the rows, with the failure that ended them early (if any).
  void finish(std::exception_ptr error) {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      error_ = std::move(error);
    }
    changed_.notify_all();
  }

  // Writing side: the next filled batch in file order; null at the end.
  Batch* next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
    if (ready_.empty()) return nullptr;
    Batch* b = ready_.front();
    ready_.erase(ready_.begin());
    return b;
  }
  void give_back(Batch* b) {
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(b);
    }
    changed_.notify_all();
  }
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
  }
  // After the reading side has finished.
  std::exception_ptr error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  std::array<Batch, kBatches> batches_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Batch*> idle_, ready_;
  bool finished_ = false, cancelled_ = false;
  std::exception_ptr error_;
};

// Hands a statement's rows to `write` so that the rows of each day are
// stored in the order they happened, whatever the file's order: the last
// stored row of a day is then its last transaction, the one whose balance
// closes the day. A file whose dates run newest first (decided at its first
// change of date) lists each day's last transaction first, so each run of
// rows of one date is handed on in reverse; a file whose dates run oldest
// first, or that holds one date only, is handed on as read. Rows without a
// date stay where they are. Held rows are swapped out of the reading
// thread's batch, so both keep their strings' capacity.
template <class Write>
class DayOrder {
 public:
  explicit DayOrder(Write& write) : write_(write) {}

  void add(ReadRow& r) {
    if (direction_ == Direction::OldestFirst) return write_(r);
    if (direction_ == Direction::Unknown && r.has_date && dated_) {
      const std::string& seen = pool_[*dated_].date;
      if (r.date != seen) {
        direction_ = r.date < seen ? Direction::NewestFirst : Direction::OldestFirst;
        flush();
        if (direction_ == Direction::OldestFirst) return write_(r);
      }
    }
    if (direction_ == Direction::NewestFirst && held_ > 0 && !same_run(pool_[held_ - 1], r)) flush();
    if (held_ == pool_.size()) pool_.emplace_back();
    std::swap(pool_[held_], r);
    if (pool_[held_].has_date && !dated_) dated_ = held_;
    ++held_;
  }
  // The rows still held, once the file is read.
  void finish() { flush(); }

 private:
  enum class Direction { Unknown, OldestFirst, NewestFirst };

  static bool same_run(const ReadRow& a, const ReadRow& b) { return a.has_date && b.has_date && a.date == b.date; }

  void flush() {
    const bool reverse = direction_ == Direction::NewestFirst;
    for (std::size_t start = 0; start < held_;) {
      std::size_t end = start + 1;
      while (end < held_ && same_run(pool_[start], pool_[end])) ++end;
      if (reverse)
        for (std::size_t i = end; i-- > start;) write_(pool_[i]);
      else
        for (std::size_t i = start; i < end; ++i) write_(pool_[i]);
      start = end;
    }
    held_ = 0;
    dated_.reset();
  }

  Write& write_;
  Direction direction_ = Direction::Unknown;
  std::vector<ReadRow> pool_;
  std::size_t held_ = 0;
  std::optional<std::size_t> dated_;  // a held row with a date (all held dated rows share it while undecided)
};

// The cells of one column that could not be read, for the report of a file.
struct UnreadableTally {
  static constexpr std::size_t kLines = 5;
  UnreadableCells cells;
  // Keeps the first kLines lines of the file, in line order, whatever the
  // order in which the rows are written (a day's rows may be reversed).
  void add(std::size_t line, const std::string& cell) {
    ++cells.count;
    const auto at = static_cast<std::int64_t>(line);
    auto& lines = cells.lines;
    if (lines.size() == kLines && at > lines.back()) return;
    const auto k = static_cast<std::size_t>(std::upper_bound(lines.begin(), lines.end(), at) - lines.begin());
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(k), at);
    cells.cells.insert(cells.cells.begin() + static_cast<std::ptrdiff_t>(k), cell.size() > 200 ? cell.substr(0, 200) : cell);
    if (lines.size() > kLines) {
      lines.pop_back();
      cells.cells.pop_back();
    }
  }
};

// The lines of a file that are no transaction, in line order (the reading
// thread meets them so): the first kLeftOutListed, and how many.
struct LeftOutTally {
  std::vector<std::string> lines;
  std::int64_t count = 0;
  void add(std::size_t line, std::string_view why) {
    ++count;
    if (lines.size() < ImportReport::kLeftOutListed) lines.push_back(fmt::format("line {}: {}", line, why));
  }
};

// The refusal of a file none of whose lines could be read as a
// transaction: the file and its first such lines with why.
std::string no_row_read(const std::string& file, const LeftOutTally& left_out) {
  constexpr std::size_t kShown = 3;
  std::string lines;
  for (std::size_t i = 0; i < left_out.lines.size() && i < kShown; ++i) lines += (i ? "; " : "") + left_out.lines[i];
  const auto shown = static_cast<std::int64_t>(std::min(left_out.lines.size(), kShown));
  if (shown < left_out.count) lines += fmt::format(" and {} more", left_out.count - shown);
  return fmt::format("{}: no line could be read as a transaction, so nothing was stored ({})", file, lines);
}

// A message ended as a sentence, for a sentence to follow it.
std::string sentence(std::string text) {
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

// The first 64 KiB of a file, which the messages on its first lines read;
// none when it cannot be opened.
std::optional<std::string> file_start(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(std::size_t(1) << 16, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

// For a file that failed on its header or on a line with more fields than
// the header: where the header was read and, when the expected columns stand
// on a later line (summary lines above the header), where they are. With
// `always` false only the second case says anything.
std::string header_hint(const fs::path& path, const std::vector<std::string>& expected, bool always) {
  if (expected.empty()) return {};
  const auto start = file_start(path);
  if (!start) return {};
  const std::string& head = *start;
  csv::ReadOptions options;
  options.skip_initial_space = true;
  const csv::ParseResult parsed = csv::parse(head, options);
  auto names_all = [&](const csv::Record& rec) {
    return std::all_of(expected.begin(), expected.end(), [&](const std::string& col) {
      return std::find(rec.fields.begin(), rec.fields.end(), col) != rec.fields.end();
    });
  };
  auto line_text = [](const csv::Record& rec) {
    std::string text;
    for (const auto& f : rec.fields) text += (text.empty() ? "" : ",") + f;
    return quoted_cell(text);
  };
  const csv::Record* header = nullptr;
  constexpr std::size_t kLooked = 50;
  for (std::size_t i = 0; i < parsed.records.size() && i < kLooked; ++i) {
    const csv::Record& rec = parsed.records[i];
    if (csv::is_blank_line(rec.fields)) continue;
    if (!header) {
      header = &rec;
      // A header with the expected columns is not what went wrong.
      if (names_all(rec)) return {};
      continue;
    }
    if (names_all(rec))
      return fmt::format(
          " The header is read from line {}, the first line that is not blank ({}); the expected columns {} are on "
          "line {}: remove the lines above line {} (a summary above the header) and try again.",
          header->line, line_text(*header), bracketed(expected), rec.line, rec.line);
  }
  if (!always || !header) return {};
  return fmt::format(" The header is read from line {}, the first line that is not blank ({}), and should name the "
                     "columns {}.",
                     header->line, line_text(*header), bracketed(expected));
}

// For a file whose transactions have no header line and stand below title
// lines (a bank's name, the account, a balance): which lines are the
// title, that they are to be removed, and how the columns are then read.
// Empty for any other file.
std::string title_lines_hint(const fs::path& path, const nlohmann::ordered_json& config) {
  const auto start = file_start(path);
  if (!start) return {};
  const FirstLines read = first_lines(*start, HEADER_SEARCH_LINES);
  const auto& lines = read.cells;
  const auto& numbers = read.numbers;
  const HeaderPlace place = find_header(lines, nlohmann::json::parse(config.dump()));
  if (!place.headerless || place.index == 0) return {};
  std::string titles;
  for (std::size_t i = 0; i < place.index; ++i) titles += (i ? ", " : "") + quoted_cell(line_text(lines[i]));
  const std::size_t first = numbers.front(), last = numbers[place.index - 1], rows = numbers[place.index];
  const std::string which = first == last ? fmt::format("Line {} ({}) is a title", first, titles)
                                          : fmt::format("Lines {} to {} ({}) are a title", first, last, titles);
  return fmt::format(" {} above the file's transactions, which begin on line {} and have no header line: remove the "
                     "lines above line {} and upload the file again; its columns are then read by their places "
                     "(Column 1, Column 2, \u2026).",
                     which, rows, rows);
}

// The column whose cells the investment kinds cut to their first 10
// characters: the mapping's date_field, else the configuration's.
std::optional<std::string> date_column_to_cut(const nlohmann::ordered_json& config, std::string_view institution,
                                              std::string_view account_type, const FieldMapping& mapping) {
  if (auto d = mapping.get(FieldKey::Date)) return std::string(*d);
  const nlohmann::ordered_json* node = &config;
  for (std::string_view key : {institution, account_type, std::string_view("fields"), std::string_view("date_field")}) {
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(std::string(key));
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  if (!node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

// How many of a file's rows (`keys`: their identities without the
// institution, dated `first` to `last`) equal rows of `table` that the
// profile holds under each other institution: the same date, amount and
// description. A row held twice elsewhere meets two of the file's, not one.
// Most first, then by name.
std::vector<ImportReport::AlsoHeld> rows_held_elsewhere(db::Connection& conn, std::string_view table,
                                                        std::int64_t profile_id, const std::string& institution,
                                                        std::vector<Digest> keys, const std::string& first,
                                                        const std::string& last) {
  std::vector<ImportReport::AlsoHeld> out;
  if (keys.empty()) return out;
  std::sort(keys.begin(), keys.end());
  const bool has_description = conn.column_exists(table, "description");
  const bool has_profile = conn.column_exists(table, "profile_id");
  // The other institutions' rows only, through the (profile_id,
  // institution_name) index.
  auto st = conn.prepare(std::string("SELECT institution_name, amount, date, ") +
                         (has_description ? "description" : "NULL") + " FROM " + db::quote_ident(table) +
                         " WHERE " + (has_profile ? "profile_id = ?4 AND " : "") +
                         "(institution_name < ?1 OR institution_name > ?1) AND date >= ?2 AND date <= ?3");
  st.bind_text(1, institution);
  st.bind_text(2, first);
  st.bind_text(3, last);
  if (has_profile) st.bind_int(4, profile_id);
  std::map<std::string, std::map<Digest, std::int64_t>> held;  // institution -> key -> rows
  std::string hashed, date, description;
  Digest key;
  sqlite3_stmt* raw = st.handle();
  while (st.step()) {
    const int amount_type = sqlite3_column_type(raw, 1);
    if (amount_type != SQLITE_FLOAT && amount_type != SQLITE_INTEGER) continue;
    if (sqlite3_column_type(raw, 2) != SQLITE_TEXT) continue;
    date = st.col_text(2);
    const bool described = sqlite3_column_type(raw, 3) != SQLITE_NULL;
    if (described) description = st.col_text(3);
    hashed.clear();
    detail::append_hash_input(hashed, sqlite3_column_double(raw, 1), &date, described ? &description : nullptr,
                              nullptr);
    detail::sha256_to(hashed, key.data());
    if (!std::binary_search(keys.begin(), keys.end(), key)) continue;
    ++held[st.is_null(0) ? std::string() : st.col_text(0)][key];
  }
  for (const auto& [name, counts] : held) {
    std::int64_t rows = 0;
    for (const auto& [k, n] : counts) {
      const auto [lo, hi] = std::equal_range(keys.begin(), keys.end(), k);
      rows += std::min<std::int64_t>(n, hi - lo);
    }
    out.push_back({name, rows});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.rows > b.rows; });
  return out;
}

}  // namespace

bool DatabaseInsertManager::_hash_exists(std::string_view table_name, std::string_view hash_id) {
  std::string table = db::quote_ident(table_name);
  if (conn_.column_exists(table_name, "profile_id"))
    return conn_.scalar("SELECT 1 FROM " + table + " WHERE profile_id = ? AND hash_id = ? LIMIT 1", profile_id(),
                        hash_id)
        .has_value();
  return conn_.scalar("SELECT 1 FROM " + table + " WHERE hash_id = ? LIMIT 1", hash_id).has_value();
}

std::string describe_unreadable_cells(std::string_view file, const UnreadableCells& cells) {
  std::string lines;
  for (std::size_t i = 0; i < cells.lines.size(); ++i) {
    lines += fmt::format("{}line {}", i ? ", " : "", cells.lines[i]);
    if (i < cells.cells.size()) lines += ": " + quoted_cell(cells.cells[i]);
  }
  const auto shown = static_cast<std::int64_t>(cells.lines.size());
  if (shown < cells.count) lines += fmt::format(" and {} more", cells.count - shown);
  const bool one = cells.count == 1;
  if (cells.kind == UnreadableCells::Kind::CreditDebit)
    return fmt::format("{}: column '{}': {} {} could not be read as money out or in (DR, CR, Debit, Credit, "
                       "Withdrawal or Deposit), and {} stored as written, as money in ({})",
                       file, cells.column, cells.count, one ? "cell" : "cells",
                       one ? "its row's amount was" : "their rows' amounts were", lines);
  return fmt::format("{}: column '{}': {} {} could not be read and {} stored empty ({})", file, cells.column,
                     cells.count, one ? "cell" : "cells", one ? "was" : "were", lines);
}

std::string describe_left_out(std::string_view file, const ImportReport& report) {
  if (report.left_out_count == 0) return {};
  std::string lines;
  for (const auto& l : report.left_out) lines += (lines.empty() ? "" : "; ") + l;
  const auto shown = static_cast<std::int64_t>(report.left_out.size());
  if (shown < report.left_out_count) lines += fmt::format(" and {} more", report.left_out_count - shown);
  return fmt::format("{}: {} {} not stored ({})", file, report.left_out_count,
                     report.left_out_count == 1 ? "line was" : "lines were", lines);
}

std::string describe_also_held(const ImportReport& report, const ImportReport::AlsoHeld& also) {
  const std::string which = report.rows == 1 ? "This row is"
                                             : fmt::format("{} of these {} rows {}", also.rows, report.rows,
                                                           also.rows == 1 ? "is" : "are");
  return fmt::format("{} also held under {}: the same account under another name?", which, also.institution);
}

std::vector<std::string> import_notes(std::string_view file, const ImportReport& report) {
  std::vector<std::string> out;
  if (std::string dates = describe_date_order(file, report.date_column, report.dates); !dates.empty())
    out.push_back(std::move(dates));
  for (const auto& also : report.also_held) out.push_back(describe_also_held(report, also));
  for (const auto& cells : report.unreadable) out.push_back(describe_unreadable_cells(file, cells));
  return out;
}

namespace {

// The header line of a file as its reader takes it (the first line that is
// not blank) and its text; none when the file cannot be read.
struct HeaderLine {
  std::size_t line = 0;
  std::string text;
};
std::optional<HeaderLine> header_line(const fs::path& path) {
  const auto start = file_start(path);
  if (!start) return std::nullopt;
  const std::string& head = *start;
  std::size_t at = head.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0, line = 1;
  while (at < head.size()) {
    std::size_t end = head.find('\n', at);
    if (end == std::string::npos) end = head.size();
    std::string_view text(head.data() + at, end - at);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.find_first_not_of(" \t,") != std::string_view::npos) return HeaderLine{line, std::string(text)};
    at = end + 1;
    ++line;
  }
  return std::nullopt;
}

std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// What else is wrong with a header that lacks columns: a delimiter other
// than the comma, names that differ only in letter case, or no names at all
// (a first line of data, unless `header_placed`: a summary above the header
// is told of already). Each as a sentence after a blank.
std::string missing_columns_hints(const HeaderLine& header, const std::vector<std::string>& missing,
                                  const std::vector<std::string>& found, bool header_placed) {
  std::string out;
  const std::size_t commas = static_cast<std::size_t>(std::count(header.text.begin(), header.text.end(), ','));
  const std::size_t semicolons = static_cast<std::size_t>(std::count(header.text.begin(), header.text.end(), ';'));
  const std::size_t tabs = static_cast<std::size_t>(std::count(header.text.begin(), header.text.end(), '\t'));
  auto separated = [&](std::string_view what, std::size_t n, std::string_view one, std::string_view many) {
    out += fmt::format(" The file looks {}-separated: line {} holds {} and {}. Save or export it as comma-separated "
                       "values (CSV) and upload it again.",
                       what, header.line, counted(n, one, many), commas ? counted(commas, "comma", "commas") : "no comma");
  };
  if (tabs > commas && tabs >= semicolons)
    separated("tab", tabs, "tab", "tabs");
  else if (semicolons > commas)
    separated("semicolon", semicolons, "semicolon", "semicolons");
  std::vector<std::string> cases;
  for (const auto& want : missing)
    for (const auto& have : found)
      if (text::ascii_lower(want) == text::ascii_lower(have))
        cases.push_back(fmt::format("{} for {}", quoted_text(have), quoted_text(want)));
  if (!cases.empty()) {
    std::string list;
    for (const auto& c : cases) list += (list.empty() ? "" : ", ") + c;
    out += " Column names are matched exactly, letter case included: the file has " + list + ".";
  }
  for (const auto& have : header_placed ? std::vector<std::string>() : found)
    if (parse_statement_date(have) || parse_statement_amount(have)) {
      out += fmt::format(" Line {} names no columns ({} is a {}): the file has no header line; map its columns by "
                         "their places (Column 1, Column 2, \u2026) or add a header line naming them.",
                         header.line, quoted_text(have), parse_statement_date(have) ? "date" : "number");
      break;
    }
  return out;
}

}  // namespace

std::int64_t DatabaseInsertManager::import_statement(AccountType account_type, std::string_view institution_name,
                                                     const fs::path& csv_file_path,
                                                     const std::optional<FieldMapping>& field_mapping,
                                                     std::string_view file_name,
                                                     std::optional<DateOrder> date_order,
                                                     std::optional<SignConvention> sign_convention) {
  report_ = {};
  // 1. Mapping: the caller's, else the configuration's.
  const FieldMapping mapping = (field_mapping && !field_mapping->empty())
                                   ? *field_mapping
                                   : _get_field_mapping(institution_name, account_type_name(account_type));
  auto expected = [&] { return required_columns(account_type, mapping); };
  const std::string shown_name = file_name.empty() ? csv_file_path.string() : std::string(file_name);
  // The order of the file's slash dates to begin with: the one chosen for
  // it, else the one the institution's last file was read in, else month
  // first until the file tells.
  DateReading dates;
  if (date_order) {
    dates.order = *date_order;
    dates.from = DateOrderFrom::Chosen;
  } else if (auto remembered = remembered_date_order(conn_, profile_id(), institution_name, account_type)) {
    dates.order = *remembered;
    dates.from = DateOrderFrom::Remembered;
  }
  // The convention of a card file's signs chosen for it, else the one
  // chosen for the institution's last file.
  SignStart sign_start;
  if (account_type == AccountType::CreditCard) {
    sign_start.chosen = sign_convention;
    if (!sign_convention)
      sign_start.remembered = remembered_sign_convention(conn_, profile_id(), institution_name, account_type);
  }
  try {
    // Read again while the file tells another order (a cell that reads
    // only so, the rows' own order): at most twice.
    for (int reading = 0;; ++reading) {
      try {
        report_ = {};
        return import_rows(account_type, institution_name, csv_file_path, mapping, file_name, dates, sign_start);
      } catch (const ReadDatesAgain& again) {
        if (reading == 2) throw StatementImportError(shown_name + ": the order of its dates cannot be decided");
        dates = again.reading;
      }
    }
  } catch (const StatementFileError& e) {
    if (!e.about_layout()) throw;
    if (std::string titles = title_lines_hint(csv_file_path, config()); !titles.empty())
      throw StatementFileError(sentence(e.what()) + titles, true);
    std::string hint = header_hint(csv_file_path, expected(), true);
    if (auto header = header_line(csv_file_path)) hint += missing_columns_hints(*header, {}, {}, true);
    if (hint.empty()) throw;
    throw StatementFileError(sentence(e.what()) + hint, true);
  } catch (const MissingColumns& e) {
    const auto header = header_line(csv_file_path);
    std::string text = header ? fmt::format("{}, line {}: {}", shown_name, header->line, e.what())
                              : fmt::format("{}: {}", shown_name, e.what());
    if (std::string titles = title_lines_hint(csv_file_path, config()); !titles.empty())
      throw StatementImportError(sentence(text) + titles);
    std::string hints = header_hint(csv_file_path, expected(), false);
    if (header) hints += missing_columns_hints(*header, e.missing(), e.found(), !hints.empty());
    throw StatementImportError(hints.empty() ? text : sentence(text) + hints);
  } catch (const StatementImportError& e) {
    const std::string hint = header_hint(csv_file_path, expected(), false);
    if (hint.empty()) throw;
    throw StatementImportError(sentence(e.what()) + hint);
  }
}

std::int64_t DatabaseInsertManager::import_rows(AccountType account_type, std::string_view institution_name,
                                                const fs::path& csv_file_path, const FieldMapping& mapping,
                                                std::string_view file_name, const DateReading& dates,
                                                const SignStart& sign_start) {
  const KindSpec& spec = spec_of(account_type);
  const std::string_view type_name = account_type_name(account_type);
  const std::string_view table_name = statement_table_name(account_type);

  const bool checking = account_type == AccountType::CheckingAccount;
  const bool card = account_type == AccountType::CreditCard;
  const bool investment = account_type == AccountType::InvestmentAccount;
  const bool balances_kind = account_type == AccountType::InvestmentAccountBalanceStatement;

  // Progress, for a caller that shows it: each phase counts from 0.
  std::error_code size_error;
  const auto file_bytes = fs::file_size(csv_file_path, size_error);
  ImportProgress* const progress = progress_;
  auto begin_phase = [&](ImportProgress::Phase phase) {
    if (!progress) return;
    if (progress->on_phase) progress->on_phase(phase);  // while the last phase's counts stand
    progress->rows_read.store(0);
    progress->rows_written.store(0);
    progress->rows_total.store(0);
    progress->new_rows.store(0);
    progress->bytes_read.store(0);
    progress->bytes_total.store(size_error ? 0 : static_cast<std::uint64_t>(file_bytes));
    progress->phase.store(static_cast<int>(phase));
  };
  std::function<void(std::uint64_t)> on_bytes;
  if (progress) on_bytes = [progress](std::uint64_t n) { progress->bytes_read.store(n, std::memory_order_relaxed); };

  // 2. The file is read block by block; its rows are handed on one at a time.
  // A failure that reading a whole file finds first (the file itself, then a
  // missing date column to cut, then missing columns) still goes first: the
  // later ones wait until the whole file is read.
  std::optional<std::string> cut_column;
  std::string cut_error;
  if (investment || balances_kind) {
    cut_column = date_column_to_cut(config(), institution_name, type_name, mapping);
    if (!cut_column)
      cut_error = "Missing field key 'date_field' in the column mapping for " + std::string(institution_name) + " " +
                  std::string(type_name);
  }
  // The header: 3. required columns, then where each field's cells are (a
  // file without a header line has its columns by place). A row without a
  // date or an amount is not stored, so a mapping that names no column for
  // either stores nothing and is refused. Each line is read into its row by
  // the reader, in the date order `dates` begins with.
  const std::string shown_name = file_name.empty() ? csv_file_path.string() : std::string(file_name);
  auto reader_of = [&] { return StatementRowReader(account_type, mapping, dates, shown_name, cut_column, cut_error); };
  using Fields = std::vector<std::string>;

  // 4. Credit-card sign, decided once for the whole file by a first reading
  // of its transactions (a total line is none). Money in two columns
  // carries its sign in them.
  std::optional<SignReading> signs_read;
  if (card && !mapping.two_money_columns()) {
    std::int64_t rows_read = 0;
    StatementRowReader signs = reader_of();
    CardSignEvidence evidence;
    StatementRow row;
    std::string why;
    auto count_sign = [&](Fields& fields, std::size_t line) {
      if (progress && ++rows_read % 512 == 0) progress->rows_read.store(rows_read, std::memory_order_relaxed);
      if (signs.read(fields, line, row, why)) evidence.add(row);
    };
    begin_phase(ImportProgress::Phase::CheckingSigns);
    read_statement_file(
        csv_file_path, [&](const Fields& columns) { return signs.take_header(columns); }, count_sign, file_name,
        on_bytes);
    if (progress) progress->rows_read.store(rows_read);
    signs.throw_refusal();
    SignStart start = sign_start;
    start.institution = std::string(institution_name);
    start.configured_positive = _should_invert_amount(institution_name, "credit_card");
    signs_read = evidence.decide(start);
  }
  StatementRowReader rows = reader_of();
  rows.invert_card_amounts(signs_read && signs_read->turned());

  // 5-9 in one write transaction: the existence test and the insert see the
  // same table, and the rebuilds after the insert know exactly which rows it
  // added.
  std::int64_t inserted = 0;
  const std::string institution(institution_name);
  // A line of a statement takes some 60 bytes or more.
  const std::size_t expected_rows = size_error ? 0 : static_cast<std::size_t>(file_bytes / 64);
  UnreadableTally bad_balance, bad_marker;
  // Whether any amount of a checking file is written negative: its amounts
  // are signed, and a marker that says neither way changes nothing.
  bool written_negative = false;
  // The lines that are no transaction are not stored (met by the reading
  // thread, read here once it has ended): a date or amount that cannot be
  // read, is missing, or lies outside the years a statement holds.
  LeftOutTally left_out;
  // The file's rows as they would be held under another institution, when
  // the statement table holds rows of another institution to compare them
  // with.
  std::vector<Digest> file_keys;
  std::string first_date, last_date;
  // SQLite's temporary storage (the statement journals and transient tables
  // of the insert and the rebuilds) goes to a temporary file while the
  // import runs: kept in memory it grows with the file.
  struct TemporaryStorageOnDisk {
    db::Connection& conn;
    std::optional<Value> before;
    explicit TemporaryStorageOnDisk(db::Connection& c) : conn(c) {
      if (conn.in_transaction()) return;  // the setting cannot change inside one
      before = conn.scalar("PRAGMA temp_store");
      conn.exec("PRAGMA temp_store = FILE");
    }
    ~TemporaryStorageOnDisk() {
      try {
        if (before && before->is_int() && !conn.in_transaction())
          conn.exec("PRAGMA temp_store = " + std::to_string(before->as_int()));
      } catch (...) {
      }
    }
  } temporary_storage(conn_);
  // The import's commit is durable once the log is synced. Copying the log
  // into the database file (the checkpoint SQLite runs right after a commit
  // that leaves a long log) is left to the next commit on the file, of any
  // connection, or to the close of its last connection: the import answers
  // once its rows are safe. A log that an earlier import left waiting is
  // copied before this import begins, so that at most one import's log waits.
  struct CheckpointLater {
    db::Connection& conn;
    std::optional<Value> before;
    explicit CheckpointLater(db::Connection& c) : conn(c) {
      if (conn.in_transaction()) return;  // the caller's commit decides
      try {
        conn.exec("PRAGMA wal_checkpoint(PASSIVE)");  // next to nothing when no log waits
      } catch (const db::DbError&) {
        // busy elsewhere: the log is copied by whoever holds it
      }
      before = conn.scalar("PRAGMA wal_autocheckpoint");
      conn.exec("PRAGMA wal_autocheckpoint = 0");
    }
    ~CheckpointLater() {
      try {
        if (before && before->is_int()) conn.exec("PRAGMA wal_autocheckpoint = " + std::to_string(before->as_int()));
      } catch (...) {
      }
    }
  } checkpoint_later(conn_);
  in_write_transaction([&] {
    ImportBaseline baseline;
    if (!balances_kind) baseline = import_baseline(account_type);

    const std::string table_sql = db::quote_ident(table_name);
    const bool has_profile = conn_.column_exists(table_name, "profile_id");
    const std::string where_profile = has_profile ? "profile_id = ? AND " : "";
    auto bind_profile = [&](db::Statement& st) {
      if (has_profile) st.bind_int(1, profile_id());
    };

    // 6-7. A row is new when no stored row of the profile has its hash. A
    // row identical to an earlier one of the file is a transaction of its
    // own, with its occurrence in its hash (a balance statement's repeated
    // line is the same day's balance, and is dropped). Reading the
    // profile's hashes once costs about as much as some sixteen lookups per
    // row; for a small file among many stored rows each row is looked up
    // instead.
    DigestSet seen(expected_rows);
    std::unordered_map<Digest, std::int64_t, DigestHash> repeats;  // rows of a digest after its first
    auto max_id = conn_.scalar("SELECT MAX(rowid) FROM " + table_sql);
    const std::int64_t stored = max_id && max_id->is_int() ? max_id->as_int() : 0;
    const bool preload = static_cast<std::int64_t>(expected_rows) * 16 >= stored;
    if (preload && stored > 0) {
      auto st = conn_.prepare("SELECT hash_id FROM " + table_sql + " WHERE " + where_profile +
                              "typeof(hash_id) = 'text'");
      bind_profile(st);
      Digest d;
      while (st.step())
        if (digest_of_hex(sqlite3_column_text(st.handle(), 0), sqlite3_column_bytes(st.handle(), 0), d))
          seen.mark(d, DigestSet::kStored);
    }
    db::Statement lookup;
    if (!preload) lookup = conn_.prepare("SELECT 1 FROM " + table_sql + " WHERE " + where_profile + "hash_id = ? LIMIT 1");

    // Whether the table holds rows of the profile under another institution,
    // with which the file's rows are compared once they are read.
    // Two seeks of the (profile_id, institution_name) index: a name below
    // this one, a name above it.
    bool compare_others = false;
    if (conn_.column_exists(table_name, "institution_name")) {
      const std::string where = " WHERE " + std::string(has_profile ? "profile_id = ?2 AND " : "");
      auto st = conn_.prepare("SELECT EXISTS (SELECT 1 FROM " + table_sql + where +
                              "institution_name < ?1) OR EXISTS (SELECT 1 FROM " + table_sql + where +
                              "institution_name > ?1)");
      st.bind_text(1, institution);
      if (has_profile) st.bind_int(2, profile_id());
      compare_others = st.step() && st.col_int(0) != 0;
    }

    // 8. One prepared insert, the new rows in file order (the rows of one day
    // in the order they happened).
    db::Statement ins = conn_.prepare(spec.insert_sql);
    // The rows change the account type's combined table. Past a few rows
    // the change triggers are not needed (nor run once per row) for this
    // program's own insert.
    std::optional<refresh_state::SuspendedTracking> tracking;
    auto text_or_null = [&](int index, const std::string* t) {
      if (t)
        ins.bind_text(index, *t);
      else
        ins.bind_null(index);
    };
    auto number_or_null = [&](int index, const std::optional<double>& v) {
      if (v)
        ins.bind_double(index, *v);
      else
        ins.bind_null(index);
    };

    // 5. Each row to its record and hashed on a reading thread, in file
    // order; here each one is tested and inserted, while the next ones are read.
    RowHandOver hand_over;
    begin_phase(ImportProgress::Phase::ReadingRows);
    auto read_rows = [&] {
      std::int64_t rows_read = 0;
      std::string hashed;
      RowHandOver::Batch* batch = nullptr;
      auto put = [](std::string& to, bool& has, const std::string* from) {
        has = from != nullptr;
        if (from) to.assign(*from);
      };
      StatementRow row;
      std::string why;
      auto on_row = [&](Fields& fields, std::size_t line) {
        if (progress && ++rows_read % 512 == 0) progress->rows_read.store(rows_read, std::memory_order_relaxed);
        // A line whose date or amount cannot be read is no transaction, nor
        // is one that moved no money.
        if (!rows.read(fields, line, row, why)) {
          left_out.add(line, why);
          return;
        }
        if (!batch) batch = hand_over.take_empty();
        if (batch->count == batch->rows.size()) batch->rows.emplace_back();
        ReadRow& r = batch->rows[batch->count];
        r.line = line;
        r.amount = row.amount;
        r.balance = row.balance;
        hashed.clear();
        detail::append_hash_input(hashed, r.amount, &row.date, row.description, &institution);
        detail::sha256_to(hashed, r.digest.data());
        if (compare_others) {
          hashed.clear();
          detail::append_hash_input(hashed, r.amount, &row.date, row.description, nullptr);
          detail::sha256_to(hashed, r.key.data());
        }
        put(r.date, r.has_date, &row.date);
        put(r.description, r.has_description, row.description);
        put(r.credit_debit, r.has_credit_debit, row.credit_debit);
        put(r.category, r.has_category, row.category);
        put(r.action, r.has_action, row.action);
        r.balance_unreadable = row.balance_cell && !row.balance;
        if (r.balance_unreadable) r.bad_balance = *row.balance_cell;
        r.credit_debit_unread = row.credit_debit_unread && row.written != 0;
        written_negative = written_negative || row.written < 0;
        if (++batch->count == RowHandOver::kBatchRows) {
          hand_over.hand_over(batch);
          batch = nullptr;
        }
      };
      try {
        read_statement_file(
            csv_file_path, [&](const Fields& columns) { return rows.take_header(columns); }, on_row, file_name,
            on_bytes);
        if (progress) progress->rows_read.store(rows_read);
        if (batch && batch->count > 0) hand_over.hand_over(batch);
        hand_over.finish(nullptr);
      } catch (const RowHandOver::Cancelled&) {
        hand_over.finish(nullptr);
      } catch (...) {
        hand_over.finish(std::current_exception());
      }
    };
    // The reading thread ends before this scope does, on every way out.
    struct Reader {
      RowHandOver& hand_over;
      std::thread thread;
      ~Reader() {
        if (!thread.joinable()) return;
        hand_over.cancel();
        thread.join();
      }
    } reader{hand_over, std::thread(read_rows)};

    char hex[64];
    auto text_of = [](bool has, const std::string& t) { return has ? &t : nullptr; };
    std::string rehashed;
    // Rows are numbered in the order they are written (the rows of a day in
    // the order they happened), so that the first of identical rows keeps
    // the plain identity and the lowest id.
    std::int64_t file_rows = 0;
    auto write_row = [&](ReadRow& r) {
      ++file_rows;
      if (compare_others) {
        file_keys.push_back(r.key);
        if (first_date.empty() || r.date < first_date) first_date = r.date;
        if (r.date > last_date) last_date = r.date;
      }
      unsigned char before = seen.mark(r.digest, DigestSet::kInFile);
      if (before & DigestSet::kInFile) {
        if (balances_kind) return;
        const std::int64_t occurrence = ++repeats[r.digest] + 1;
        rehashed.clear();
        detail::append_hash_input(rehashed, r.amount, text_of(r.has_date, r.date),
                                  text_of(r.has_description, r.description), &institution);
        append_occurrence(rehashed, occurrence);
        detail::sha256_to(rehashed, r.digest.data());
        before = seen.mark(r.digest, DigestSet::kInFile);
        if (before & DigestSet::kInFile) return;
      }
      if (before & DigestSet::kStored) return;
      hex_of_digest(r.digest, hex);
      const std::string_view hash(hex, sizeof hex);
      if (!preload) {
        lookup.reset();
        bind_profile(lookup);
        lookup.bind_text(has_profile ? 2 : 1, hash);
        if (lookup.step()) return;
      }

      if (inserted == 0 && !balances_kind)
        refresh_state::mark_changed(conn_, profile_id(), refresh_state::scope_of(account_type));
      if (inserted == static_cast<std::int64_t>(refresh_state::BULK_ROWS))
        tracking.emplace(conn_, table_name, refresh_state::BULK_ROWS, profile_id());
      ins.reset();
      ins.bind_int(1, profile_id());
      ins.bind_text(2, institution);
      text_or_null(3, text_of(r.has_date, r.date));
      number_or_null(4, r.amount);
      if (!balances_kind) text_or_null(5, text_of(r.has_description, r.description));
      if (checking) {
        number_or_null(6, r.balance);
        text_or_null(7, text_of(r.has_credit_debit, r.credit_debit));
      }
      if (checking || card) text_or_null(8, text_of(r.has_category, r.category));
      if (investment) text_or_null(9, text_of(r.has_action, r.action));
      ins.bind_text(11, hash);
      ins.run();
      ++inserted;
      if (r.balance_unreadable) bad_balance.add(r.line, r.bad_balance);
      if (r.credit_debit_unread) bad_marker.add(r.line, r.credit_debit);
    };
    DayOrder order(write_row);
    while (RowHandOver::Batch* batch = hand_over.next()) {
      for (std::size_t k = 0; k < batch->count; ++k) order.add(batch->rows[k]);
      hand_over.give_back(batch);
    }
    order.finish();
    reader.thread.join();
    seen.release();  // the rows are read: the rebuilds below need their memory more
    if (auto error = hand_over.error()) std::rethrow_exception(error);
    rows.throw_refusal();
    // Every line read: the file's own rows may tell the order of its dates
    // (the import then begins again in that order).
    const DateReading& read_dates = rows.finish();
    // A file none of whose lines could be read stores nothing, and says so:
    // no upload of it is a success.
    if (file_rows == 0 && rows.unreadable_lines() > 0) throw StatementImportError(no_row_read(shown_name, left_out));
    // The next file of this institution is offered the same columns, and
    // its dates are read in this file's order unless it tells otherwise.
    std::optional<DateOrder> order_known;
    if (read_dates.from != DateOrderFrom::None && read_dates.from != DateOrderFrom::Unknown)
      order_known = read_dates.order;
    // A convention chosen for a card file is the institution's until another is.
    std::optional<SignConvention> sign_chosen;
    if (signs_read && signs_read->from == SignFrom::Chosen) sign_chosen = signs_read->convention;
    remember_import_mapping(conn_, profile_id(), institution, account_type, rows.stored_mapping(), order_known,
                            sign_chosen);
    report_.dates = read_dates;
    report_.signs = signs_read;
    ins = db::Statement();
    lookup = db::Statement();
    if (tracking) tracking->resume();
    report_.rows = file_rows;
    if (compare_others)
      report_.also_held =
          rows_held_elsewhere(conn_, table_name, profile_id(), institution, std::move(file_keys), first_date, last_date);

    // Stored with the rows: their derived data (balances, gains, the
    // forecast) is out of date until a run of its steps succeeds, also
    // after a process ended before that run.
    if (inserted > 0) pipeline::mark_out_of_date_in(conn_, profile_id());

    // 9. The account type's combined table and the consolidated rows.
    if (balances_kind) return;
    begin_phase(ImportProgress::Phase::RebuildingCombined);
    // Each new row is written once to the combined and once to the
    // consolidated rows (more when they were not current).
    if (progress) {
      progress->rows_total.store(2 * inserted);
      progress->new_rows.store(inserted);
    }
    // A failure here (a full disk at any of its steps) fails the import
    // with its own cause, and the transaction takes the rows back with it:
    // nothing of the file is stored.
    refresh_after_statement_import(account_type, baseline, inserted > 0);
  });
  report_.left_out = std::move(left_out.lines);
  report_.left_out_count = left_out.count;
  report_.date_column = std::string(mapping.get(FieldKey::Date).value_or(""));
  if (bad_balance.cells.count > 0) {
    bad_balance.cells.column = std::string(mapping.get(FieldKey::Balance).value_or(""));
    report_.unreadable.push_back(std::move(bad_balance.cells));
  }
  if (bad_marker.cells.count > 0 && !written_negative) {
    bad_marker.cells.kind = UnreadableCells::Kind::CreditDebit;
    bad_marker.cells.column = std::string(mapping.get(FieldKey::CreditDebit).value_or(""));
    report_.unreadable.push_back(std::move(bad_marker.cells));
  }
  return inserted;
}

std::int64_t DatabaseInsertManager::insert_checking_account_data(std::string_view institution_name,
                                                                 const fs::path& csv_file_path,
                                                                 const std::optional<FieldMapping>& field_mapping) {
  return import_statement(AccountType::CheckingAccount, institution_name, csv_file_path, field_mapping);
}

std::int64_t DatabaseInsertManager::insert_credit_card_account_data(std::string_view institution_name,
                                                                    const fs::path& csv_file_path,
                                                                    const std::optional<FieldMapping>& field_mapping) {
  return import_statement(AccountType::CreditCard, institution_name, csv_file_path, field_mapping);
}

std::int64_t DatabaseInsertManager::insert_investment_account_data(std::string_view institution_name,
                                                                   const fs::path& csv_file_path,
                                                                   const std::optional<FieldMapping>& field_mapping) {
  return import_statement(AccountType::InvestmentAccount, institution_name, csv_file_path, field_mapping);
}

std::int64_t DatabaseInsertManager::insert_investment_account_balance_statement(
    std::string_view institution_name, const fs::path& csv_file_path, const std::optional<FieldMapping>& field_mapping) {
  return import_statement(AccountType::InvestmentAccountBalanceStatement, institution_name, csv_file_path,
                          field_mapping);
}

}  // namespace corvane::ledger
