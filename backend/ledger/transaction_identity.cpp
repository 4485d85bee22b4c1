#include "ledger/transaction_identity.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "common/floattext.h"
#include "common/text.h"
#include "ledger/database_manager.h"
#include "ledger/refresh_state.h"
#include "ledger/schema_internal.h"
#include "ledger/transaction_identity_internal.h"

namespace corvane::ledger {

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The white space of ASCII: TAB, LF, VT, FF, CR, the separators 0x1C-0x1F
// and the blank (Zs, or bidirectional class WS, B or S).
bool is_ascii_space(char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

void append_collapse_upper_ascii(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  bool pending_blank = false;
  for (char c : s) {
    if (is_ascii_space(c)) {
      pending_blank = out.size() > start;
      continue;
    }
    if (pending_blank) {
      out += ' ';
      pending_blank = false;
    }
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
}

std::string collapse_upper_ascii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_collapse_upper_ascii(out, s);
  return out;
}

std::string collapse_upper(std::string_view s) {
  if (is_ascii(s)) return collapse_upper_ascii(s);
  std::string joined;
  for (const auto& part : text::split_whitespace(s)) {
    if (!joined.empty()) joined += ' ';
    joined += part;
  }
  return text::upper(joined);
}

// Trimmed (white space as above) and upper-cased, inner runs kept.
std::string strip_upper(std::string_view s) {
  if (is_ascii(s)) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_ascii_space(s[b])) ++b;
    while (e > b && is_ascii_space(s[e - 1])) --e;
    std::string out(s.substr(b, e - b));
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  return text::upper(text::strip(s));
}

// A value's text form: text unchanged, an integer in decimal, a real in its
// shortest round-trip form.
std::string text_form(const Value& v) {
  if (v.is_text()) return v.as_text();
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_double()) return format_float(v.as_double());
  return "None";
}

void append_hash_value(std::string& out, const Value& v) {
  if (v.is_null()) {
    out += "None";
  } else if (v.is_double()) {
    out += hash_amount_text(v.as_double());
  } else if (v.is_int()) {
    out += std::to_string(v.as_int());
  } else {
    out += v.as_text();
  }
}

const Value& field_or_null(const Record& r, std::string_view key) {
  static const Value null_value;
  auto it = r.find(key);
  return it == r.end() ? null_value : it->second;
}

}  // namespace

std::optional<std::string> normalize_hash_description(const Value& description) {
  if (description.is_null()) return std::nullopt;
  if (description.is_text()) return collapse_upper(description.as_text());
  return collapse_upper(text_form(description));
}

namespace detail {

void append_hash_input(std::string& out, const std::optional<double>& amount, const std::string* date,
                       const std::string* description, const std::string* institution) {
  out += "amount:";
  if (amount)
    append_fixed(out, *amount, 10);
  else
    out += "None";
  out += "|date:";
  out += date ? std::string_view(*date) : std::string_view("None");
  out += "|description:";
  if (!description)
    out += "None";
  else if (is_ascii(*description))
    append_collapse_upper_ascii(out, *description);
  else
    out += collapse_upper(*description);
  out += "|institution_name:";
  out += institution ? std::string_view(*institution) : std::string_view("None");
}

}  // namespace detail

std::string hash_input_text(const Value& amount, const Value& date, const Value& description,
                            const Value& institution_name) {
  std::string out;
  out.reserve(96);
  out += "amount:";
  append_hash_value(out, amount);
  out += "|date:";
  append_hash_value(out, date);
  out += "|description:";
  auto d = normalize_hash_description(description);
  out += d ? *d : "None";
  out += "|institution_name:";
  append_hash_value(out, institution_name);
  return out;
}

namespace {

// The digest is fetched from the provider once; each thread keeps one context
// and re-initialises it per hash, which costs far less than the one-shot
// SHA256() (a fetch and a fresh context per call).
const EVP_MD* sha256_digest() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  DigestContext() = default;
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

bool sha256_evp(std::string_view text, unsigned char* digest) {
  thread_local DigestContext context;
  const EVP_MD* md = sha256_digest();
  unsigned int length = 0;
  return md && context.ctx && EVP_DigestInit_ex2(context.ctx, md, nullptr) == 1 &&
         EVP_DigestUpdate(context.ctx, text.data(), text.size()) == 1 &&
         EVP_DigestFinal_ex(context.ctx, digest, &length) == 1 && length == SHA256_DIGEST_LENGTH;
}

}  // namespace

void detail::sha256_to(std::string_view text, unsigned char* out) {
  if (!sha256_evp(text, out)) SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
}

void detail::sha256_hex_to(std::string_view text, char* out) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  sha256_to(text, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
}

std::string sha256_hex(std::string_view text) {
  std::string out(2 * SHA256_DIGEST_LENGTH, '0');
  detail::sha256_hex_to(text, out.data());
  return out;
}

std::string _generate_hash_id(const Value& amount, const Value& date, const Value& description,
                              const Value& institution_name) {
  return sha256_hex(hash_input_text(amount, date, description, institution_name));
}

void append_occurrence(std::string& hash_input, std::int64_t occurrence) {
  if (occurrence < 2) return;
  hash_input += "|occurrence:";
  hash_input += std::to_string(occurrence);
}

std::string _generate_hash_id(const Value& amount, const Value& date, const Value& description,
                              const Value& institution_name, std::int64_t occurrence) {
  std::string text = hash_input_text(amount, date, description, institution_name);
  append_occurrence(text, occurrence);
  return sha256_hex(text);
}

std::string BatchIdentities::hash_id(const Value& amount, const Value& date, const Value& description,
                                     const Value& institution_name) {
  std::string plain = _generate_hash_id(amount, date, description, institution_name);
  const std::int64_t occurrence = ++seen_[plain];
  if (occurrence == 1) return plain;
  return _generate_hash_id(amount, date, description, institution_name, occurrence);
}

std::string _generate_hash_id(const Record& record) {
  return _generate_hash_id(field_or_null(record, "amount"), field_or_null(record, "date"),
                           field_or_null(record, "description"), field_or_null(record, "institution_name"));
}

double checking_signed_amount(double amount, std::string_view credit_debit) {
  if (amount == 0 || credit_debit.size() < 5 || credit_debit.size() > 6) return amount;
  const std::string marker = text::ascii_lower(credit_debit);
  if ((amount > 0 && marker == "debit") || (amount < 0 && marker == "credit")) return -amount;
  return amount;
}

bool is_trade_action(std::string_view action) {
  static constexpr std::string_view kTrades[] = {"buy", "bought", "sell", "sold", "sale", "reinvestment"};
  // Words are runs of letters and digits in the Unicode sense, so that any
  // white space or punctuation parts them.
  const std::u32string text = text::to_u32(action);
  std::size_t i = 0;
  for (int word = 0; word < 2; ++word) {
    while (i < text.size() && !text::is_letter_or_digit(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && text::is_letter_or_digit(text[i])) ++i;
    if (i == start) return false;
    const std::string lower = text::ascii_lower(text::from_u32(std::u32string_view(text).substr(start, i - start)));
    for (std::string_view t : kTrades)
      if (lower == t) return true;
  }
  return false;
}

Value apply_plaid_checking_sign(const Value& amount, const Value& credit_debit) {
  if (!amount.is_number()) return amount;
  std::string marker = credit_debit.is_null() ? std::string() : text_form(credit_debit);
  double a = *amount.number();
  bool flip = checking_signed_amount(a, marker) != a;
  if (!flip) return amount;
  if (amount.is_int()) return Value(static_cast<long long>(-amount.as_int()));
  return Value(-amount.as_double());
}

namespace {

// Whether the text, trimmed of white space and upper-cased, contains one of
// the markers (all upper-case ASCII); for ASCII text without a copy.
template <std::size_t N>
bool marks_ascii(std::string_view s, const std::string_view (&markers)[N]) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_ascii_space(s[b])) ++b;
  while (e > b && is_ascii_space(s[e - 1])) --e;
  s = s.substr(b, e - b);
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  for (std::string_view m : markers) {
    if (m.size() > s.size()) continue;
    for (std::size_t i = 0; i + m.size() <= s.size(); ++i) {
      std::size_t k = 0;
      while (k < m.size() && upper(s[i + k]) == m[k]) ++k;
      if (k == m.size()) return true;
    }
  }
  return false;
}

constexpr std::string_view kCardDescriptionMarkers[] = {
    "PAYMENT", "AUTOPAY",  "ONLINE PAYMENT", "ELECTRONIC PAYMENT", "PAYMENT RECEIVED", "THANK YOU",
    "REFUND",  "RETURN",   "REVERSAL",       "CHARGEBACK",         "DISPUTE",          "ADJUSTMENT"};
constexpr std::string_view kCardCategoryMarkers[] = {"PAYMENT", "CREDIT", "REFUND"};

}  // namespace

std::optional<double> _normalize_credit_card_statement_amount(const Value& amount, const Value& description,
                                                              const Value& category) {
  std::optional<double> a;
  if (amount.is_number()) {
    a = amount.number();
  } else if (amount.is_text()) {
    a = parse_double(text::trim_ascii(amount.as_text()));
  }
  if (!a) return std::nullopt;

  std::string desc = description.is_null() ? std::string() : strip_upper(text_form(description));
  std::string cat = category.is_null() ? std::string() : strip_upper(text_form(category));
  bool credit = false;
  for (std::string_view m : kCardDescriptionMarkers)
    if (desc.find(m) != std::string::npos) credit = true;
  for (std::string_view m : kCardCategoryMarkers)
    if (cat.find(m) != std::string::npos) credit = true;
  return credit ? std::fabs(*a) : *a;
}

double detail::credit_card_statement_amount(double amount, const std::string* description,
                                            const std::string* category) {
  if ((description && !is_ascii(*description)) || (category && !is_ascii(*category))) {
    // Full Unicode upper-casing can change lengths and letters: the general rule.
    auto a = _normalize_credit_card_statement_amount(Value(amount), description ? Value(*description) : Value(),
                                                     category ? Value(*category) : Value());
    return a ? *a : amount;
  }
  bool credit = (description && marks_ascii(*description, kCardDescriptionMarkers)) ||
                (category && marks_ascii(*category, kCardCategoryMarkers));
  return credit ? std::fabs(amount) : amount;
}

namespace {

// The rule by which a combined table leaves a row out. A statement row is
// kept unless an earlier one holds the same transaction of the same
// institution (a copy stored under a new hash_id, as an import of another
// profile's rows stores one): rows of two institutions are two purchases,
// whatever they share. A bank-link row is left out when a statement row
// already holds it (the same transaction fetched and uploaded: the same
// date, amount and normalised description, whatever institution each source
// names); the k-th of several identical bank-link rows (its occurrence is in
// its hash_id) meets the k-th statement row of them. A row's occurrence is
// read off its hash_id only when its key was met before: the rows of a key
// come in occurrence order, so the first one is taken for the first.
class StatementHeldKeys {
 public:
  // A statement row: true when it is kept (and then holds its key).
  bool keeps_statement_row(const Value& amount, const Value& date, const Value& description, const Value& institution,
                           const Value& hash_id) {
    std::string own = hash_input_text(amount, date, description, institution);
    const std::int64_t rows = ++statement_rows_[own];
    if (rows > 1) {
      const std::int64_t k = occurrence_of(own, hash_id, rows);
      if (k < 2) return false;
      append_occurrence(own, k);
      if (!statement_repeats_.insert(std::move(own)).second) return false;
    }
    ++held_[hash_input_text(amount, date, description, Value())];
    return true;
  }
  // A bank-link row: true when it is kept, false when a statement row
  // holds it.
  bool keeps_bank_link_row(const Value& amount, const Value& date, const Value& description,
                           const Value& institution, const Value& hash_id) {
    const std::string key = hash_input_text(amount, date, description, Value());
    const std::int64_t rows = ++bank_link_rows_[key];
    const auto held = held_.find(key);
    if (held == held_.end()) return true;
    const std::int64_t k =
        rows == 1 ? 1 : occurrence_of(hash_input_text(amount, date, description, institution), hash_id, rows);
    return k > held->second;
  }

 private:
  // The occurrence, from 2 to `most`, whose id a row of identity text
  // `plain` holds; 1 for the plain id, and for any id that is none of them.
  static std::int64_t occurrence_of(const std::string& plain, const Value& hash_id, std::int64_t most) {
    if (!hash_id.is_text()) return 1;
    if (sha256_hex(plain) == hash_id.as_text()) return 1;
    // In occurrence order the latest is the likeliest.
    for (std::int64_t k = most; k >= 2; --k) {
      std::string text = plain;
      append_occurrence(text, k);
      if (sha256_hex(text) == hash_id.as_text()) return k;
    }
    return 1;
  }

  std::unordered_map<std::string, std::int64_t> statement_rows_;  // identity -> statement rows of it
  std::unordered_set<std::string> statement_repeats_;             // identity and occurrence (2 and up) taken
  std::unordered_map<std::string, std::int64_t> held_;            // key without institution -> statement rows kept
  std::unordered_map<std::string, std::int64_t> bank_link_rows_;  // key -> bank-link rows of it
};

}  // namespace

// ---------------------------------------------------------------------------
// Combined tables (operations of DatabaseManager)

AccountTableNames DatabaseManager::_get_account_table_names(AccountType account_type) {
  return account_table_names(account_type);
}

const std::vector<std::string_view>& DatabaseManager::_get_account_columns(AccountType account_type) {
  static const std::vector<std::string_view> checking = {"profile_id", "institution_name", "date",
                                                         "amount",     "description",      "balance",
                                                         "credit_debit", "category",       "created_at",
                                                         "hash_id"};
  static const std::vector<std::string_view> card = {"profile_id", "institution_name", "date",   "amount",
                                                     "description", "category",        "hash_id"};
  static const std::vector<std::string_view> investment = {"profile_id", "institution_name", "date",   "amount",
                                                           "description", "action",          "hash_id"};
  switch (account_type) {
    case AccountType::CheckingAccount: return checking;
    case AccountType::CreditCard: return card;
    case AccountType::InvestmentAccount: return investment;
    case AccountType::InvestmentAccountBalanceStatement: break;
  }
  throw UnsupportedAccountType(account_type_name(account_type));
}

const std::vector<std::string_view>& DatabaseManager::_get_account_columns(std::string_view account_type) {
  return _get_account_columns(parse_transaction_account_type(account_type));
}

namespace {

std::string column_list(const std::vector<std::string_view>& columns) {
  std::string out;
  for (auto c : columns) {
    if (!out.empty()) out += ", ";
    out += db::quote_ident(c);
  }
  return out;
}

// The same as the SELECT list of an INSERT ... SELECT whose rows are counted
// as they are written.
std::string counted_column_list(const std::vector<std::string_view>& columns) {
  std::string out;
  for (auto c : columns) {
    if (!out.empty()) out += ", ";
    out += c == "hash_id" ? DatabaseManager::counted(db::quote_ident(c)) : db::quote_ident(c);
  }
  return out;
}

// The profile's rows of `table` with `columns`, in id order (created_at
// order for a table without id).
std::vector<std::vector<Value>> fetch_rows(db::Connection& conn, std::string_view table,
                                           const std::vector<std::string_view>& columns, std::int64_t profile_id) {
  std::string order = conn.column_exists(table, "id") ? "id" : "created_at";
  // "+profile_id" keeps the planner on the table itself, read in id order,
  // rather than the (profile_id, hash_id) index followed by a sort.
  auto st = conn.prepare("SELECT " + column_list(columns) + " FROM " + db::quote_ident(table) +
                         " WHERE +profile_id = ? ORDER BY " + order);
  st.bind_all(profile_id);
  std::vector<std::vector<Value>> rows;
  const int n = static_cast<int>(columns.size());
  while (st.step()) {
    std::vector<Value> row;
    row.reserve(columns.size());
    for (int i = 0; i < n; ++i) row.push_back(st.col_value(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::size_t index_of(const std::vector<std::string_view>& columns, std::string_view name) {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return i;
  return columns.size();
}

}  // namespace

std::vector<Record> DatabaseManager::_fetch_account_records(std::string_view table,
                                                            const std::vector<std::string_view>& columns) {
  std::vector<Record> out;
  for (auto& row : fetch_rows(conn_, table, columns, profile_id_)) {
    Record r;
    for (std::size_t i = 0; i < columns.size(); ++i) r.emplace(std::string(columns[i]), std::move(row[i]));
    out.push_back(std::move(r));
  }
  return out;
}

Record& DatabaseManager::_normalize_plaid_record(AccountType account_type, Record& record) {
  if (account_type != AccountType::CheckingAccount) return record;
  auto it = record.find("amount");
  if (it == record.end()) return record;
  it->second = apply_plaid_checking_sign(it->second, field_or_null(record, "credit_debit"));
  return record;
}

void DatabaseManager::_normalize_existing_plaid_amounts() {
  if (!conn_.table_exists("plaid_checking_account_transactions")) return;
  static constexpr std::string_view kNeedsFlip =
      " amount IS NOT NULL AND ((lower(COALESCE(credit_debit, '')) = 'debit' AND amount > 0) OR "
      "(lower(COALESCE(credit_debit, '')) = 'credit' AND amount < 0))";
  // Read first: on a current file there is nothing to change, and nothing is written.
  if (!conn_.scalar("SELECT 1 FROM plaid_checking_account_transactions WHERE" + std::string(kNeedsFlip) + " LIMIT 1"))
    return;
  in_write_transaction(
      [&] { conn_.exec("UPDATE plaid_checking_account_transactions SET amount = -amount WHERE" + std::string(kNeedsFlip)); });
}

void DatabaseManager::refresh_combined_unconditionally(AccountType account_type) {
  const AccountTableNames names = account_table_names(account_type);
  const auto& columns = _get_account_columns(account_type);
  const std::size_t i_amount = index_of(columns, "amount"), i_date = index_of(columns, "date"),
                    i_desc = index_of(columns, "description"), i_inst = index_of(columns, "institution_name"),
                    i_hash = index_of(columns, "hash_id"), i_cd = index_of(columns, "credit_debit");
  const std::string statement = db::quote_ident(names.statement), combined = db::quote_ident(names.combined);

  in_write_transaction([&] {
    // New combined rows make the consolidated rows stale; this program's own
    // bulk write runs without the per-row change triggers.
    refresh_state::mark_changed(conn_, profile_id_, refresh_state::Scope::Consolidated);
    auto count = [&](const std::string& table) {
      return static_cast<std::size_t>(
          conn_.scalar("SELECT COUNT(*) FROM " + table + " WHERE profile_id = ?", profile_id_)->as_int());
    };
    const std::string plaid = db::quote_ident(names.plaid);
    const std::size_t plaid_count = count(plaid);
    refresh_state::SuspendedTracking tracking(conn_, names.combined, count(combined) + count(statement) + plaid_count,
                                              profile_id_);
    conn_.execute("DELETE FROM " + combined + " WHERE profile_id = ?", profile_id_);

    // The statement rows go in but for copies of one another, each with its
    // hash; a bank-link row goes in unless a statement row holds it
    // (StatementHeldKeys).
    std::string insert_sql = "INSERT OR REPLACE INTO " + combined + " (" + column_list(columns) + ") VALUES (" +
                             db::placeholders(columns.size()) + ")";
    auto ins = conn_.prepare(insert_sql);
    auto insert = [&](std::vector<Value>& row) {
      ins.reset();
      ins.bind_values(row);
      ins.run();
      count_rows_written(1);
    };
    auto hash_of = [&](std::vector<Value>& row) -> const Value& {
      Value& h = row[i_hash];
      if (h.is_null() || (h.is_text() && h.as_text().empty()))
        h = Value(_generate_hash_id(row[i_amount], row[i_date], row[i_desc], row[i_inst]));
      return h;
    };
    StatementHeldKeys held;
    bool statement_rows_as_stored = true;  // every row kept, every row with its hash
    {
      auto st = conn_.prepare("SELECT amount, date, description, institution_name, hash_id FROM " + statement +
                              " WHERE +profile_id = ? ORDER BY id");
      st.bind_all(profile_id_);
      while (st.step()) {
        Value hash = st.col_value(4);
        if (hash.is_null() || (hash.is_text() && hash.as_text().empty())) statement_rows_as_stored = false;
        if (!held.keeps_statement_row(st.col_value(0), st.col_value(1), st.col_value(2), st.col_value(3), hash))
          statement_rows_as_stored = false;
      }
    }
    if (statement_rows_as_stored) {
      // The common case: the statement rows go across as they are, in one
      // statement, and `held` already holds their keys.
      conn_.execute("INSERT OR REPLACE INTO " + combined + " (" + column_list(columns) + ") SELECT " +
                        counted_column_list(columns) + " FROM " + statement + " WHERE +profile_id = ? ORDER BY id",
                    profile_id_);
    } else {
      held = StatementHeldKeys();
      for (auto& row : fetch_rows(conn_, names.statement, columns, profile_id_))
        if (held.keeps_statement_row(row[i_amount], row[i_date], row[i_desc], row[i_inst], hash_of(row))) insert(row);
    }

    if (plaid_count > 0) {
      auto plaid_rows = fetch_rows(conn_, names.plaid, columns, profile_id_);
      for (auto& row : plaid_rows) {
        if (account_type == AccountType::CheckingAccount)
          row[i_amount] = apply_plaid_checking_sign(row[i_amount], row[i_cd]);
        if (held.keeps_bank_link_row(row[i_amount], row[i_date], row[i_desc], row[i_inst], hash_of(row))) insert(row);
      }
    }
    ins = db::Statement();
    tracking.resume();
    refresh_state::mark_current(conn_, profile_id_, refresh_state::scope_of(account_type));
  });
}

bool DatabaseManager::statement_copies_whole(const AccountTableNames& names, std::int64_t after_statement_id,
                                             std::int64_t new_rows) {
  const std::string statement = db::quote_ident(names.statement), combined = db::quote_ident(names.combined);
  // Every statement row is one of the profile's new rows, and the combined
  // table holds no row of any profile.
  if (conn_.scalar("SELECT 1 FROM " + statement + " WHERE rowid <= ? LIMIT 1", after_statement_id)) return false;
  if (conn_.scalar("SELECT 1 FROM " + combined + " LIMIT 1")) return false;
  // The same columns in the same order, the copied ones among them.
  const auto from = conn_.column_names(names.statement), to = conn_.column_names(names.combined);
  if (from != to || std::find(from.begin(), from.end(), "id") == from.end()) return false;
  // The ids the combined table hands out next are the statement table's.
  auto sequence = [&](std::string_view table) -> std::int64_t {
    if (!conn_.table_exists("sqlite_sequence")) return 0;
    auto v = conn_.scalar("SELECT seq FROM sqlite_sequence WHERE name = ?", table);
    return v && v->is_int() ? v->as_int() : 0;
  };
  // The new rows (counted for the profile) fill their ids without a gap.
  auto st = conn_.prepare("SELECT MIN(rowid), MAX(rowid) FROM " + statement);
  if (!st.step() || st.col_value(0).is_null()) return false;
  const std::int64_t first = st.col_int(0), last = st.col_int(1);
  return first == sequence(names.combined) + 1 && last - first + 1 == new_rows;
}

std::optional<std::int64_t> DatabaseManager::append_statement_rows_to_combined(AccountType account_type,
                                                                               std::int64_t after_statement_id) {
  const AccountTableNames names = account_table_names(account_type);
  const auto& columns = _get_account_columns(account_type);
  const std::string statement = db::quote_ident(names.statement), combined = db::quote_ident(names.combined);

  // Bank-link rows come after every statement row in a full rebuild; new
  // statement rows cannot simply follow them.
  if (conn_.scalar("SELECT 1 FROM " + db::quote_ident(names.plaid) + " WHERE profile_id = ? LIMIT 1", profile_id_))
    return std::nullopt;
  // The new rows come from this program's importer: each has its own
  // content hash (identical rows with their occurrence), one institution. A
  // date stored as anything but text or null is not theirs.
  if (conn_.scalar("SELECT 1 FROM " + statement + " WHERE +profile_id = ? AND rowid > ? AND date IS NOT NULL AND "
                   "typeof(date) <> 'text' LIMIT 1",
                   profile_id_, after_statement_id))
    return std::nullopt;

  std::optional<std::int64_t> before;
  in_write_transaction([&] {
    refresh_state::mark_changed(conn_, profile_id_, refresh_state::Scope::Consolidated);
    auto max_id = conn_.scalar("SELECT MAX(rowid) FROM " + combined);
    before = max_id && max_id->is_int() ? max_id->as_int() : 0;

    // A new row is no copy of an earlier statement row (StatementHeldKeys):
    // its hash, the identity it was imported under, is new to the profile.
    // Every new row goes across.
    auto new_rows = conn_.scalar("SELECT COUNT(*) FROM " + statement + " WHERE +profile_id = ? AND rowid > ?",
                                 profile_id_, after_statement_id);
    refresh_state::SuspendedTracking tracking(conn_, names.combined,
                                              static_cast<std::size_t>(new_rows ? new_rows->as_int() : 0), profile_id_);
    if (new_rows && new_rows->is_int() &&
        statement_copies_whole(names, after_statement_id, new_rows->as_int())) {
      // The first rows of both tables: the statement table goes across
      // whole, ids included (they are the ids the combined table would give
      // them). SQLite copies such a table with its index in index order
      // instead of inserting each key where it falls.
      conn_.exec("INSERT INTO " + combined + " SELECT * FROM " + statement);
      count_rows_written(conn_.changes());
    } else {
      conn_.execute("INSERT OR REPLACE INTO " + combined + " (" + column_list(columns) + ") SELECT " +
                        counted_column_list(columns) + " FROM " + statement + " WHERE +profile_id = ? AND rowid > ?"
                        " ORDER BY rowid",
                    profile_id_, after_statement_id);
    }
    tracking.resume();
    refresh_state::mark_current(conn_, profile_id_, refresh_state::scope_of(account_type));
  });
  return before;
}

DatabaseManager::ImportBaseline DatabaseManager::import_baseline(AccountType account_type) {
  ImportBaseline b;
  b.combined_current = refresh_state::is_current(conn_, profile_id_, refresh_state::scope_of(account_type));
  b.consolidated_current = refresh_state::is_current(conn_, profile_id_, refresh_state::Scope::Consolidated);
  auto max_id = conn_.scalar("SELECT MAX(rowid) FROM " + db::quote_ident(account_table_names(account_type).statement));
  b.statement_max_id = max_id && max_id->is_int() ? max_id->as_int() : 0;
  return b;
}

namespace {

// A failed rebuild of the consolidated rows is reported and caught up later
// (the rows stay marked stale), unless the file could not take the write (a
// full disk, an I/O error) or the failure ended the caller's transaction:
// then it is the caller's failure. Call inside the catch.
void report_consolidated_failure(db::Connection& conn, bool in_transaction, const std::exception& e) {
  if (db::is_storage_failure(e) || (in_transaction && !conn.in_transaction())) throw;
  detail::warn("rebuilding consolidated transactions", e);
}

}  // namespace

void DatabaseManager::refresh_after_statement_import(AccountType account_type, const ImportBaseline& baseline,
                                                    bool rows_added) {
  if (!rows_added) {
    refresh_combined_transactions(account_type, true);
    return;
  }
  std::optional<std::int64_t> appended_after;
  if (baseline.combined_current)
    appended_after = append_statement_rows_to_combined(account_type, baseline.statement_max_id);
  if (!appended_after) refresh_combined_unconditionally(account_type);
  const bool in_transaction = conn_.in_transaction();
  try {
    if (appended_after && baseline.consolidated_current)
      refresh_all_transactions_after_append(account_type, *appended_after);
    else
      refresh_all_transactions_table();
  } catch (const std::exception& e) {
    report_consolidated_failure(conn_, in_transaction, e);
  }
}

void DatabaseManager::refresh_combined_transactions(AccountType account_type, bool rebuild_all_transactions) {
  account_table_names(account_type);  // refuses the balance statements before anything changes
  if (!refresh_state::is_current(conn_, profile_id_, refresh_state::scope_of(account_type)))
    refresh_combined_unconditionally(account_type);
  if (rebuild_all_transactions) {
    const bool in_transaction = conn_.in_transaction();
    try {
      refresh_all_transactions_table();
    } catch (const std::exception& e) {
      report_consolidated_failure(conn_, in_transaction, e);
    }
  }
}

void DatabaseManager::refresh_combined_transactions(std::string_view account_type, bool rebuild_all_transactions) {
  refresh_combined_transactions(parse_transaction_account_type(account_type), rebuild_all_transactions);
}

void DatabaseManager::refresh_all_combined_transactions() {
  for (AccountType t : TRANSACTION_ACCOUNT_TYPES) refresh_combined_transactions(t, false);
  const bool in_transaction = conn_.in_transaction();
  try {
    refresh_all_transactions_table();
  } catch (const std::exception& e) {
    report_consolidated_failure(conn_, in_transaction, e);
  }
}

}  // namespace corvane::ledger
