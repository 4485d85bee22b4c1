/*
 * Rebuilds the rows derived from a profile's ledger: split parts and monthly instalments of marked
 * transactions, and the daily gain of investment balances that money moved in or out does not
 * explain. TransactionSplitter turns marks into child rows through derive_parent and stores them
 * in shadow_transactions; get_derived_transactions_for_hashes reads them back beside their
 * parents. UnrealizedGainsDetector fills unrealized_gains, which refresh_shadow_transactions
 * copies into shadow_transactions, so gains must be refreshed first for new values to show up
 * there. Each refresh deletes and rewrites its rows inside one transaction.
 */
#include "ledger/accounting_engine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <unordered_set>

#include "common/money.h"
#include "common/floattext.h"
#include "common/text.h"
#include "ledger/database_manager.h"
#include "ledger/database_query_manager.h"
#include "ledger/ledger_schema.h"
#include "ledger/transaction_identity.h"

namespace corvane::ledger {

namespace fs = std::filesystem;

namespace {

// hash_id is made from the day alone, so this key allows one gain per profile and day, and two
// profiles can hold the same id without clashing.
constexpr std::string_view kUnrealizedGainsDdl = R"sql(CREATE TABLE IF NOT EXISTS unrealized_gains (
    profile_id INTEGER NOT NULL DEFAULT 1,
    hash_id TEXT NOT NULL,
    date TEXT,
    value REAL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (profile_id, hash_id)
))sql";
constexpr std::string_view kUnrealizedGainsIndex =
    "CREATE INDEX IF NOT EXISTS idx_unrealized_gains_profile_date ON unrealized_gains (profile_id, date)";

fs::path or_default(const fs::path& p) { return p.empty() ? fs::path(DEFAULT_DERIVED_DATABASE) : p; }

db::Connection open(const fs::path& p) { return db::Connection(p, db::OpenMode::ReadWriteCreate, DERIVED_ROWS_BUSY_TIMEOUT); }

// A mark value as a whole number: integers, reals without a fraction and
// decimal whole-number text; anything else is unreadable.
std::optional<std::int64_t> whole_number(const Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_double()) {
    double d = v.as_double();
    // The bound keeps the cast within std::int64_t. 12.0 reads as 12, while 12.5, NaN and infinity
    // are unreadable.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18) return static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  if (v.is_text()) return parse_int64(text::trim_ascii(v.as_text()));
  return std::nullopt;
}

// One row to be written to shadow_transactions. The members are filled by position in brace lists,
// so their order must not change without changing those lists. Of amortize_value, split_value and
// unrealized_income a row sets at most the one that tells its kind; shadow_value repeats that
// amount so readers can take it from one column.
struct ShadowRow {
  std::string child_hash_id;
  std::string hash_id;
  std::string date;
  Value amortize_value, amortize_flag, split_value, unrealized_income, shadow_value;
};

// The split parts or instalments of one parent; none when its date, amount
// or mark cannot be read.
void derive_parent(const std::string& hash, const Value& date, const Value& amount, const Value& split,
                   const Value& months, std::vector<ShadowRow>& out) {
  auto day = TransactionSplitter::_parse_date(date);
  auto a = read_number(amount);
  if (!day || !a) return;
  const std::string day_s = day_text(*day);
  // A split mark takes precedence: once it is present no instalments are made, even when the mark
  // itself cannot be read.
  if (!split.is_null()) {
    auto s = whole_number(split);
    if (!s) return;
    // The sign of the mark is ignored and the part takes the sign of the amount. An amount of -100
    // with a mark of 30 gives a part of -30 and a rest of -70, and a mark of -30 gives the same.
    double part = std::fabs(static_cast<double>(*s));
    if (*a < 0) part = -part;
    double rest = *a - part;
    // The mark goes into the child ids, so changing it from 30 to 40 gives both parts new ids, and
    // flags stored under the old ids no longer join to them.
    const std::string extra = std::to_string(*s);
    out.push_back({TransactionSplitter::_child_hash_id("split", hash, 1, *day, extra), hash, day_s, Value(), Value(),
                   Value(part), Value(), Value(part)});
    out.push_back({TransactionSplitter::_child_hash_id("split", hash, 2, *day, extra), hash, day_s, Value(), Value(),
                   Value(rest), Value(), Value(rest)});
    return;
  }
  if (months.is_null()) return;
  auto n = whole_number(months);
  // Refusing counts below 1 also rules out a division by zero on the next line, and the upper
  // bound limits one parent to 360 rows.
  if (!n || *n < 1 || *n > 360) return;
  // The share is not rounded: 100 over 3 months is about 33.3333 each time, so the instalments add
  // up to the amount apart from floating-point error.
  const double each = *a / static_cast<double>(*n);
  for (std::int64_t i = 1; i <= *n; ++i) {
    // Each date is counted from the parent's day, not from the previous instalment. A parent of 31
    // January gives the last day of February and then 31 March; stepping on from February would
    // lose the 31.
    Day d = TransactionSplitter::_add_months(*day, static_cast<int>(i - 1));
    // The number of months is kept in the row but is not part of the id, so extending 12
    // instalments to 24 leaves the ids of the first 12 unchanged.
    out.push_back({TransactionSplitter::_child_hash_id("amortize", hash, i, d), hash, day_text(d), Value(each),
                   Value(*n), Value(), Value(), Value(each)});
  }
}

// Expects an open transaction in which the outdated rows are already deleted. INSERT OR REPLACE
// overwrites a row with the same key, but a child that is no longer derived would stay behind
// without that deletion.
void write_shadow_rows(db::Connection& c, std::int64_t profile, const std::vector<ShadowRow>& rows) {
  auto ins = c.prepare(
      "INSERT OR REPLACE INTO shadow_transactions (profile_id, child_hash_id, hash_id, date, amortize_value, "
      "amortize_flag, split_value, unrealized_income, shadow_value) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const auto& r : rows) {
    ins.reset();
    ins.bind_all(profile, r.child_hash_id, r.hash_id, r.date, r.amortize_value, r.amortize_flag, r.split_value,
                 r.unrealized_income, r.shadow_value);
    ins.run();
  }
}

// An institution as the gains tell them apart: the trimmed name without
// ASCII letter case ("" for none).
std::string institution_key(const Value& v) { return text::ascii_lower(text::strip(v.text().value_or(""))); }

// Runs one optional step and swallows its standard exceptions, so a step that fails does not stop
// the rest of a refresh. Steps that gather rows fill a local vector and move it out at the end,
// because whatever was written to an outer variable before the exception would remain.
template <class F>
void contributes_nothing_on_failure(F&& fn) {
  try {
    fn();
  } catch (const std::exception&) {
  }
}

}  // namespace

// Keeps the first occurrence of each trimmed id. Without this a repeated hash would have its
// parent derived twice in refresh_shadow_transactions_for_hashes and be counted twice in the
// returned total.
std::vector<std::string> normalize_hash_ids(const std::vector<std::string>& hash_ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& h : hash_ids) {
    std::string t = text::strip(h);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// ---- TransactionSplitter ------------------------------------------------------

TransactionSplitter::TransactionSplitter(const fs::path& db_path, const Value& profile_id)
    : db_path_(or_default(db_path)), profile_id_(coerce_profile_id(profile_id)) {}

// Reads three shapes: "2024-03-05", which a time part may follow, "3/5/2024" with the month first,
// and "20240305". Without a readable day derive_parent produces no rows for the transaction.
std::optional<Day> TransactionSplitter::_parse_date(const Value& v) {
  if (v.is_null()) return std::nullopt;
  std::string s = text::strip(v.text().value_or(""));
  if (s.empty()) return std::nullopt;
  // Only the first ten characters count (a time part is dropped).
  std::u32string u = text::to_u32(s);
  if (u.size() > 10) u.resize(10);
  s = text::from_u32(u);
  // Splits the text into exactly three non-negative numbers, or gives nothing. The bound of 99999
  // keeps the cast to int in range.
  auto ints = [](std::string_view text, char sep) -> std::optional<std::array<int, 3>> {
    std::array<int, 3> out{};
    std::size_t part = 0, start = 0;
    // The loop runs one step past the last character so that the final part, which no separator
    // follows, is closed as well.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && text[i] != sep) continue;
      if (part == 3) return std::nullopt;
      auto n = parse_int64(text.substr(start, i - start));
      if (!n || *n < 0 || *n > 99999) return std::nullopt;
      out[part++] = static_cast<int>(*n);
      start = i + 1;
    }
    if (part != 3) return std::nullopt;
    return out;
  };
  auto make = [](int y, int m, int d) -> std::optional<Day> {
    using namespace std::chrono;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
    // ok rejects days the calendar does not have, such as 30 February.
    if (!ymd.ok() || y < 1) return std::nullopt;
    return sys_days{ymd};
  };
  if (s.find('-') != std::string::npos && s.size() == 10) {
    if (auto p = ints(s, '-'); p && s[4] == '-')
      if (auto d = make((*p)[0], (*p)[1], (*p)[2])) return d;
  }
  if (s.find('/') != std::string::npos) {
    // "3/5/2024" splits into 3, 5 and 2024 and is passed on as year 2024, month 3, day 5.
    if (auto p = ints(s, '/'))
      if (auto d = make((*p)[2], (*p)[0], (*p)[1])) return d;
  }
  // The basic ISO form YYYYMMDD.
  if (s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return make(std::stoi(s.substr(0, 4)), std::stoi(s.substr(4, 2)), std::stoi(s.substr(6, 2)));
  return std::nullopt;
}

// Works on a month index that starts at 0. November plus 3 months is 10 + 3 = 13, which is one
// year and index 1, so February of the next year.
Day TransactionSplitter::_add_months(Day d, int months) {
  using namespace std::chrono;
  year_month_day ymd{d};
  int total = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1 + months;
  // Integer division truncates toward zero, so negative totals are rounded down by hand. January
  // minus 1 month gives -1, hence -1 year and month index 11, the December before.
  int years = total >= 0 ? total / 12 : -((-total + 11) / 12);
  int month_index = total - years * 12;
  year_month target{ymd.year() + std::chrono::years{years}, month{static_cast<unsigned>(month_index + 1)}};
  unsigned last = static_cast<unsigned>(year_month_day_last{target.year(), month_day_last{target.month()}}.day());
  // A day the target month lacks becomes its last day: 31 January 2024 plus one month is 29
  // February 2024.
  unsigned dd = std::min(static_cast<unsigned>(ymd.day()), last);
  return sys_days{target.year() / target.month() / day{dd}};
}

// The id is a hash of "kind|parent|index|day|extra", so deriving the same child again gives the
// same id. The stock sale and transfer flags of child rows are joined by this id; changing the
// format would detach the stored flags from their rows.
std::string TransactionSplitter::_child_hash_id(std::string_view kind, std::string_view parent, std::int64_t index,
                                                Day day, std::string_view extra) {
  std::string text(kind);
  text += '|';
  text += parent;
  text += '|';
  text += std::to_string(index);
  text += '|';
  text += day_text(day);
  text += '|';
  text += extra;
  return sha256_hex(text);
}

void TransactionSplitter::_ensure_shadow_schema(db::Connection& c) {
  c.exec(schema::SHADOW_TRANSACTIONS_DDL);
  // A table created without these columns gets them added here. Every column is tried on its own,
  // so one failure does not keep the others from being added; only a failure of the table
  // statement above reaches the caller.
  for (std::string_view col : {"split_value", "unrealized_income", "shadow_value"}) {
    contributes_nothing_on_failure([&] {
      if (!c.column_exists("shadow_transactions", col))
        c.exec("ALTER TABLE shadow_transactions ADD COLUMN " + db::quote_ident(col) + " REAL");
    });
  }
  contributes_nothing_on_failure([&] {
    c.exec("CREATE INDEX IF NOT EXISTS idx_shadow_transactions_hash_id ON shadow_transactions (hash_id)");
  });
  contributes_nothing_on_failure([&] {
    c.exec("CREATE INDEX IF NOT EXISTS idx_shadow_transactions_profile_date ON shadow_transactions (profile_id, date)");
  });
}

// Rebuilds all shadow rows of the profile and returns how many were derived. The three groups are
// gathered first, then the old rows are deleted and the new ones written, with a single commit at
// the end. A group whose query fails, for example because its table does not exist, stays empty
// while the others are still written.
std::int64_t TransactionSplitter::refresh_shadow_transactions() {
  db::Connection c = open(db_path_);
  _ensure_shadow_schema(c);
  db::Transaction tx(c);
  std::vector<ShadowRow> instalments, splits, gains;
  // Hashes that carry a split mark, readable or not; the instalment query below passes over them.
  std::set<std::string> split_marked;
  contributes_nothing_on_failure([&] {
    auto st = c.prepare(
        "SELECT hash_id FROM split_transactions WHERE profile_id = ? AND split_transaction IS NOT NULL "
        "AND hash_id IS NOT NULL AND trim(hash_id) <> ''");
    st.bind_all(profile_id_);
    while (st.step()) split_marked.insert(st.col_text(0));
  });
  contributes_nothing_on_failure([&] {
    auto st = c.prepare(
        "SELECT m.hash_id, t.date, t.amount, m.amortize_flag FROM amortize_transactions m "
        "JOIN all_actual_transactions t ON t.profile_id = m.profile_id AND t.hash_id = m.hash_id "
        "WHERE m.profile_id = ? AND m.amortize_flag IS NOT NULL AND t.date IS NOT NULL AND t.amount IS NOT NULL "
        "ORDER BY m.id");
    st.bind_all(profile_id_);
    // Collected locally and moved out only after the last row, so an exception halfway leaves
    // instalments empty rather than partly filled.
    std::vector<ShadowRow> rows;
    while (st.step()) {
      std::string hash = st.col_text(0);
      // Gives the split mark precedence here too. derive_parent cannot decide it in this pass,
      // since it is handed an empty split value; the per-hash refresh passes both marks and
      // reaches the same outcome.
      if (split_marked.count(hash)) continue;
      derive_parent(hash, st.col_value(1), st.col_value(2), Value(), st.col_value(3), rows);
    }
    instalments = std::move(rows);
  });
  contributes_nothing_on_failure([&] {
    auto st = c.prepare(
        "SELECT m.hash_id, t.date, t.amount, m.split_transaction FROM split_transactions m "
        "JOIN all_actual_transactions t ON t.profile_id = m.profile_id AND t.hash_id = m.hash_id "
        "WHERE m.profile_id = ? AND m.split_transaction IS NOT NULL AND t.date IS NOT NULL AND t.amount IS NOT NULL "
        "ORDER BY m.id");
    st.bind_all(profile_id_);
    std::vector<ShadowRow> rows;
    while (st.step()) derive_parent(st.col_text(0), st.col_value(1), st.col_value(2), st.col_value(3), Value(), rows);
    splits = std::move(rows);
  });
  contributes_nothing_on_failure([&] {
    // Gains have no parent transaction, so each becomes a row whose child id and hash id are both
    // its own id.
    auto st = c.prepare(
        "SELECT hash_id, date, value FROM unrealized_gains WHERE profile_id = ? AND hash_id IS NOT NULL "
        "AND trim(hash_id) <> '' AND date IS NOT NULL AND trim(date) <> '' ORDER BY date, hash_id");
    st.bind_all(profile_id_);
    std::vector<ShadowRow> rows;
    while (st.step()) {
      std::string id = st.col_text(0);
      std::u32string day = text::to_u32(text::strip(st.col_text(1)));
      if (day.size() > 10) day.resize(10);
      // A value that cannot be read as a number leaves g empty; the row is still written, with its
      // day but no amount.
      Value g;
      if (auto n = read_number(st.col_value(2))) g = Value(*n);
      rows.push_back({id, id, text::from_u32(day), Value(), Value(), Value(), g, g});
    }
    gains = std::move(rows);
  });
  // Deleting by profile, not by id, also removes the children of marks that have since been taken
  // away.
  c.execute("DELETE FROM shadow_transactions WHERE profile_id = ?", profile_id_);
  write_shadow_rows(c, profile_id_, instalments);
  write_shadow_rows(c, profile_id_, splits);
  write_shadow_rows(c, profile_id_, gains);
  tx.commit();
  return static_cast<std::int64_t>(instalments.size() + splits.size() + gains.size());
}

// Does the same for the given parents only and leaves the other rows alone. It reads no gains, so
// new values in unrealized_gains reach shadow_transactions only through the full refresh. An empty
// list returns 0 before the database is opened.
std::int64_t TransactionSplitter::refresh_shadow_transactions_for_hashes(const std::vector<std::string>& hash_ids) {
  auto hashes = normalize_hash_ids(hash_ids);
  if (hashes.empty()) return 0;
  db::Connection c = open(db_path_);
  _ensure_shadow_schema(c);
  db::Transaction tx(c);
  std::vector<ShadowRow> rows;
  // SQLite limits the number of bound parameters in a statement. A full chunk uses 401 of them,
  // 400 hashes and the profile.
  for (const auto& chunk : db::chunked(hashes, 400)) {
    std::vector<Value> params{Value(profile_id_)};
    for (const auto& h : chunk) params.emplace_back(h);
    c.execute_values("DELETE FROM shadow_transactions WHERE profile_id = ? AND hash_id IN (" +
                         db::placeholders(chunk.size()) + ")",
                     params);
  }
  // The outer joins return a transaction even when it has no mark. derive_parent then adds
  // nothing, and since its old children are already deleted, removing a mark removes its rows.
  auto st = c.prepare(
      "SELECT t.date, t.amount, s.split_transaction, m.amortize_flag FROM all_actual_transactions t "
      "LEFT JOIN split_transactions s ON s.profile_id = t.profile_id AND s.hash_id = t.hash_id "
      "LEFT JOIN amortize_transactions m ON m.profile_id = t.profile_id AND m.hash_id = t.hash_id "
      "WHERE t.profile_id = ? AND t.hash_id = ?");
  for (const auto& h : hashes) {
    st.reset();
    st.bind_all(profile_id_, h);
    // A hash without a transaction ends here: its old shadow rows are gone and nothing replaces
    // them.
    if (!st.step()) continue;
    derive_parent(h, st.col_value(0), st.col_value(1), st.col_value(2), st.col_value(3), rows);
    st.reset();
  }
  write_shadow_rows(c, profile_id_, rows);
  tx.commit();
  return static_cast<std::int64_t>(rows.size());
}

// Returns the marked parents and their stored children as one list of the same row type. It only
// reads, so after a mark has changed one of the refresh methods must run before the children match
// it.
std::vector<DerivedTransactionRow> TransactionSplitter::get_derived_transactions_for_hashes(
    const std::vector<std::string>& hash_ids) {
  auto hashes = normalize_hash_ids(hash_ids);
  std::vector<DerivedTransactionRow> out;
  if (hashes.empty()) return out;
  db::Connection c = open(db_path_);
  auto opt_text = [](const Value& v) -> std::optional<std::string> { return v.text(); };
  for (const auto& chunk : db::chunked(hashes, 400)) {
    std::vector<Value> params{Value(profile_id_)};
    for (const auto& h : chunk) params.emplace_back(h);
    const std::string in = "(" + db::placeholders(chunk.size()) + ")";
    // Only transactions with a mark are returned as parents; other requested hashes add no parent
    // row.
    Table parents = c.query_values(
        "SELECT hash_id, account_type, institution_name, date, amount, description, category, action, "
        "stock_sale_marker, amortize_flag, split_transaction, income_or_expense, is_transfer "
        "FROM all_actual_transactions WHERE profile_id = ? AND hash_id IN " + in +
            " AND (split_transaction IS NOT NULL OR amortize_flag IS NOT NULL)",
        params);
    for (const auto& r : parents.rows()) {
      DerivedTransactionRow d;
      d.hash_id = opt_text(r[0]);
      // The prefixes "parent:" and "shadow:" keep row ids of the two kinds apart, even where a
      // child row has no child id and falls back to the parent's hash.
      d.row_id = "parent:" + d.hash_id.value_or("");
      d.account_type = opt_text(r[1]);
      d.institution_name = opt_text(r[2]);
      d.date = opt_text(r[3]);
      d.amount = read_number(r[4]);
      d.description = opt_text(r[5]);
      d.category = opt_text(r[6]);
      d.action = opt_text(r[7]);
      d.stock_sale_marker = r[8];
      d.amortize_flag = r[9];
      d.split_transaction = r[10];
      d.income_or_expense = opt_text(r[11]);
      d.is_transfer = r[12];
      d.is_shadow = 0;
      out.push_back(std::move(d));
    }
    // The outer joins keep a child whose parent or flags are not found, with nulls in those
    // columns. The last condition leaves out gain rows, which set neither split_value nor
    // amortize_value.
    Table shadows = c.query_values(
        "SELECT sh.child_hash_id, sh.hash_id, sh.date, sh.shadow_value, sh.amortize_value, sh.split_value, "
        "p.income_or_expense, ss.stock_sale_marker, st.transfer_flag FROM shadow_transactions sh "
        "LEFT JOIN all_actual_transactions p ON p.profile_id = sh.profile_id AND p.hash_id = sh.hash_id "
        "LEFT JOIN shadow_stock_sale_transactions ss ON ss.profile_id = sh.profile_id "
        "AND ss.child_hash_id = COALESCE(sh.child_hash_id, sh.hash_id) "
        "LEFT JOIN shadow_transfer_transactions st ON st.profile_id = sh.profile_id "
        "AND st.child_hash_id = COALESCE(sh.child_hash_id, sh.hash_id) "
        "WHERE sh.profile_id = ? AND sh.hash_id IN " + in +
            " AND (sh.split_value IS NOT NULL OR sh.amortize_value IS NOT NULL)",
        params);
    for (const auto& r : shadows.rows()) {
      DerivedTransactionRow d;
      d.child_hash_id = opt_text(r[0]);
      d.hash_id = opt_text(r[1]);
      d.row_id = "shadow:" + (d.child_hash_id ? *d.child_hash_id : d.hash_id.value_or(""));
      d.account_type = "shadow";
      d.date = opt_text(r[2]);
      // Takes the first readable number from shadow_value, amortize_value and split_value, in that
      // order. The fallbacks serve rows without a shadow_value, such as those already stored when
      // _ensure_shadow_schema added that column.
      for (int i : {3, 4, 5})
        if (!d.amount) d.amount = read_number(r[i]);
      d.description = r[5].is_null() ? "Amortized Transaction" : "Split Transaction";
      // Null from the outer join, meaning no flag is stored for this child, becomes 0.
      d.stock_sale_marker = Value(r[7] == Value(1) ? 1 : 0);
      d.amortize_flag = Value();
      d.split_transaction = Value();
      // The parent's class wins if there is one. Otherwise the sign decides, with 0 counted as
      // income; an unreadable amount is taken as -1.0 and so becomes an expense.
      if (auto cls = opt_text(r[6]))
        d.income_or_expense = cls;
      else
        d.income_or_expense = d.amount.value_or(-1.0) >= 0 ? "income" : "expense";
      d.is_transfer = Value(r[8] == Value(1) ? 1 : 0);
      d.is_shadow = 1;
      out.push_back(std::move(d));
    }
  }
  // All parents come before all children. Within each group the date decides and then row_id, so
  // the order does not depend on how the hashes were divided into chunks. Dates are compared as
  // text, and a row without a date sorts first in its group.
  std::stable_sort(out.begin(), out.end(), [](const DerivedTransactionRow& a, const DerivedTransactionRow& b) {
    if (a.is_shadow != b.is_shadow) return a.is_shadow < b.is_shadow;
    const std::string da = a.date.value_or(""), db_ = b.date.value_or("");
    if (da != db_) return da < db_;
    return a.row_id < b.row_id;
  });
  return out;
}

// ---- UnrealizedGainsDetector ------------------------------------------------------

UnrealizedGainsDetector::UnrealizedGainsDetector(const fs::path& db_path, const Value& profile_id,
                                                 const fs::path& config_path)
    : db_path_(or_default(db_path)), config_path_(config_path), profile_id_(coerce_profile_id(profile_id)) {}

// Depends on the day alone, so a refresh gives a day's gain the same id as before, whatever its
// new value.
std::string UnrealizedGainsDetector::_hash_for_day(std::string_view day) {
  return sha256_hex("unrealized|" + std::string(day));
}

// Reads balances and flows, groups both by institution, computes a gain per balance day and then
// replaces the profile's stored gains. Nothing is deleted until the computation is done, so an
// exception while reading leaves the old gains in place. Without usable balances the stored gains
// are cleared and the result is 0.
std::int64_t UnrealizedGainsDetector::refresh_unrealized_gains() {
  Table balances, flows;
  {
    // The block ends the life of the query manager before the connection for writing is opened. An
    // exception from close is ignored, because both tables have been read by then.
    DatabaseQueryManager q(db_path_, config_path_, profile_id_);
    balances = q.get_investment_account_balances_by_institution();
    flows = q.get_investment_account_transactions();
    try {
      q.close();
    } catch (...) {
    }
  }

  // Each institution's balance days in order.
  std::map<std::string, std::vector<std::pair<std::string, double>>> days_of;
  if (auto dc = balances.find_column("date")) {
    auto bc = balances.find_column("balance");
    auto ic = balances.find_column("institution_name");
    for (const auto& r : balances.rows()) {
      auto t = r[*dc].text();
      if (!t) continue;
      std::u32string u = text::to_u32(*t);
      if (u.size() > 10) u.resize(10);
      std::string day = text::from_u32(u);
      if (day.empty() || !bc) continue;
      auto b = read_number(r[*bc]);
      if (!b) continue;
      // Without an institution column all balances fall under the empty key and are treated as one
      // institution.
      std::string inst = ic ? institution_key(r[*ic]) : std::string();
      days_of[inst].emplace_back(std::move(day), *b);
    }
    for (auto& [inst, days] : days_of)
      std::stable_sort(days.begin(), days.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  // Money moved in or out per institution and day; trades (is_trade_action)
  // move none. The flows of an institution without balance statements
  // belong to the one institution that has them; with several such
  // institutions no balance shows what those flows moved, and they enter no
  // gain.
  std::map<std::string, std::map<std::string, double>> flows_of;
  auto fd = flows.find_column("date"), fa = flows.find_column("amount"), fact = flows.find_column("action");
  auto finst = flows.find_column("institution_name");
  // Without a date or an amount column no flows are counted, and each gain is then the plain
  // change in balance.
  if (fd && fa) {
    for (const auto& r : flows.rows()) {
      auto d = read_day_value(r[*fd]);
      if (!d) continue;
      if (fact && r[*fact].is_text() && is_trade_action(r[*fact].as_text())) continue;
      std::string inst = finst ? institution_key(r[*finst]) : std::string();
      if (!days_of.count(inst)) {
        // This also passes over the flow when there are no balances at all, so begin is reached
        // only with exactly one institution in the map.
        if (days_of.size() != 1) continue;
        inst = days_of.begin()->first;
      }
      // Several flows on one day add up, and an unreadable amount counts as 0.
      flows_of[inst][day_text(*d)] += read_number(r[*fa]).value_or(0.0);
    }
  }

  // Each institution's gain of a balance day is its change since its own
  // previous balance day less its own flows since that day (the day itself
  // included): a person's deposit between two statements moves the balance
  // and is no gain. Its first balance day has nothing to compare with, so
  // its gain is 0 and the flows up to it enter none. The day's gain is the
  // sum over the institutions with a balance that day, to the cent.
  std::map<std::string, double> gain_of_day;
  for (const auto& [inst, days] : days_of) {
    // The lookup adds an empty map for an institution without flows, so the loop below finds
    // nothing to subtract.
    const auto& own_flows = flows_of[inst];
    for (std::size_t i = 0; i < days.size(); ++i) {
      double gain = 0.0;
      if (i > 0) {
        gain = days[i].second - days[i - 1].second;
        // upper_bound skips flows on the previous balance day, which that day's own gain has
        // already taken in. With 1000 on 2024-01-31, 1300 on 2024-02-29 and a deposit of 250 on
        // 2024-02-10 the gain is 300 - 250 = 50. Days are compared as text, so balances and flows
        // must use the same form of date.
        for (auto f = own_flows.upper_bound(days[i - 1].first); f != own_flows.end() && f->first <= days[i].first; ++f)
          gain -= f->second;
      }
      gain_of_day[days[i].first] += gain;
    }
  }
  // Rounded once, after the institutions are summed, so that rounding errors of the single gains
  // do not add up.
  for (auto& [day, gain] : gain_of_day) gain = money::to_cent(gain);

  db::Connection c = open(db_path_);
  c.exec(kUnrealizedGainsDdl);
  // The index only speeds up lookups, so failing to create it is tolerated, whereas a failure to
  // create the table stops the refresh.
  contributes_nothing_on_failure([&] { c.exec(kUnrealizedGainsIndex); });
  db::Transaction tx(c);
  // Clears the profile first, so a day that no longer has a balance does not keep an old gain.
  c.execute("DELETE FROM unrealized_gains WHERE profile_id = ?", profile_id_);
  auto ins = c.prepare("INSERT OR REPLACE INTO unrealized_gains (profile_id, hash_id, date, value) VALUES (?, ?, ?, ?)");
  for (const auto& [day, gain] : gain_of_day) {
    ins.reset();
    ins.bind_all(profile_id_, _hash_for_day(day), day, gain);
    ins.run();
  }
  tx.commit();
  // The number of days with a gain row, days with a gain of 0 included.
  return static_cast<std::int64_t>(gain_of_day.size());
}

}  // namespace corvane::ledger
