#include "ledger/transaction_identity.h"

#include <openssl/sha.h>

#include <cmath>
#include <unordered_set>

#include "common/floattext.h"
#include "common/text.h"
#include "ledger/database_manager.h"
#include "ledger/refresh_state.h"
#include "ledger/schema_internal.h"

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

std::string collapse_upper_ascii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_blank = false;
  for (char c : s) {
    if (is_ascii_space(c)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) {
      out += ' ';
      pending_blank = false;
    }
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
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

std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * SHA256_DIGEST_LENGTH, '0');
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string _generate_hash_id(const Value& amount, const Value& date, const Value& description,
                              const Value& institution_name) {
  return sha256_hex(hash_input_text(amount, date, description, institution_name));
}

std::string _generate_hash_id(const Record& record) {
  return _generate_hash_id(field_or_null(record, "amount"), field_or_null(record, "date"),
                           field_or_null(record, "description"), field_or_null(record, "institution_name"));
}

Value apply_plaid_checking_sign(const Value& amount, const Value& credit_debit) {
  if (!amount.is_number()) return amount;
  std::string marker = credit_debit.is_null() ? std::string() : text::ascii_lower(text_form(credit_debit));
  double a = *amount.number();
  bool flip = (marker == "debit" && a > 0) || (marker == "credit" && a < 0);
  if (!flip) return amount;
  if (amount.is_int()) return Value(static_cast<long long>(-amount.as_int()));
  return Value(-amount.as_double());
}

std::optional<double> _normalize_credit_card_statement_amount(const Value& amount, const Value& description,
                                                              const Value& category) {
  std::optional<double> a;
  if (amount.is_number()) {
    a = amount.number();
  } else if (amount.is_text()) {
    a = parse_double(text::trim_ascii(amount.as_text()));
  }
  if (!a) return std::nullopt;

  static constexpr std::string_view kDescriptionMarkers[] = {
      "PAYMENT", "AUTOPAY",  "ONLINE PAYMENT", "ELECTRONIC PAYMENT", "PAYMENT RECEIVED", "THANK YOU",
      "REFUND",  "RETURN",   "REVERSAL",       "CHARGEBACK",         "DISPUTE",          "ADJUSTMENT"};
  static constexpr std::string_view kCategoryMarkers[] = {"PAYMENT", "CREDIT", "REFUND"};

  std::string desc = description.is_null() ? std::string() : strip_upper(text_form(description));
  std::string cat = category.is_null() ? std::string() : strip_upper(text_form(category));
  bool credit = false;
  for (std::string_view m : kDescriptionMarkers)
    if (desc.find(m) != std::string::npos) credit = true;
  for (std::string_view m : kCategoryMarkers)
    if (cat.find(m) != std::string::npos) credit = true;
  return credit ? std::fabs(*a) : *a;
}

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
  static const Value null_value;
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
    refresh_state::SuspendedTracking tracking(conn_, names.combined,
                                              count(combined) + count(statement) + count(plaid));
    conn_.execute("DELETE FROM " + combined + " WHERE profile_id = ?", profile_id_);

    // Rows agreeing in date, amount and normalised description are one
    // transaction whatever their institution: the first one seen wins,
    // statement rows before bank-link rows, each in id order. The hashed
    // text itself serves as the key (equal texts, equal digests).
    std::unordered_set<std::string> seen;
    bool statement_rows_as_stored = true;  // every row kept, every row with its hash
    std::size_t statement_count = 0;
    {
      auto st = conn_.prepare("SELECT amount, date, description, hash_id FROM " + statement +
                              " WHERE +profile_id = ? ORDER BY id");
      st.bind_all(profile_id_);
      while (st.step()) {
        ++statement_count;
        Value hash = st.col_value(3);
        if (hash.is_null() || (hash.is_text() && hash.as_text().empty())) statement_rows_as_stored = false;
        if (!seen.insert(hash_input_text(st.col_value(0), st.col_value(1), st.col_value(2), null_value)).second)
          statement_rows_as_stored = false;
      }
    }
    seen.clear();
    seen.reserve(statement_count);

    std::string insert_sql = "INSERT OR REPLACE INTO " + combined + " (" + column_list(columns) + ") VALUES (" +
                             db::placeholders(columns.size()) + ")";
    auto ins = conn_.prepare(insert_sql);
    auto take = [&](std::vector<Value>& row) {
      const Value& h = row[i_hash];
      if (h.is_null() || (h.is_text() && h.as_text().empty()))
        row[i_hash] = Value(_generate_hash_id(row[i_amount], row[i_date], row[i_desc], row[i_inst]));
      if (!seen.insert(hash_input_text(row[i_amount], row[i_date], row[i_desc], null_value)).second) return;
      ins.reset();
      ins.bind_values(row);
      ins.run();
    };

    if (statement_rows_as_stored) {
      // The common case: the statement rows go across as they are, in one statement.
      conn_.execute("INSERT OR REPLACE INTO " + combined + " (" + column_list(columns) + ") SELECT " +
                        column_list(columns) + " FROM " + statement + " WHERE +profile_id = ? ORDER BY id",
                    profile_id_);
      auto st = conn_.prepare("SELECT amount, date, description FROM " + statement +
                              " WHERE +profile_id = ? ORDER BY id");
      st.bind_all(profile_id_);
      while (st.step()) seen.insert(hash_input_text(st.col_value(0), st.col_value(1), st.col_value(2), null_value));
    } else {
      for (auto& row : fetch_rows(conn_, names.statement, columns, profile_id_)) take(row);
    }

    auto plaid_rows = fetch_rows(conn_, names.plaid, columns, profile_id_);
    for (auto& row : plaid_rows) {
      if (account_type == AccountType::CheckingAccount)
        row[i_amount] = apply_plaid_checking_sign(row[i_amount], row[i_cd]);
      take(row);
    }
    ins = db::Statement();
    tracking.resume();
    refresh_state::mark_current(conn_, profile_id_, refresh_state::scope_of(account_type));
  });
}

void DatabaseManager::refresh_combined_transactions(AccountType account_type, bool rebuild_all_transactions) {
  account_table_names(account_type);  // refuses the balance statements before anything changes
  if (!refresh_state::is_current(conn_, profile_id_, refresh_state::scope_of(account_type)))
    refresh_combined_unconditionally(account_type);
  if (rebuild_all_transactions) {
    try {
      refresh_all_transactions_table();
    } catch (const std::exception& e) {
      detail::warn("rebuilding consolidated transactions", e);
    }
  }
}

void DatabaseManager::refresh_combined_transactions(std::string_view account_type, bool rebuild_all_transactions) {
  refresh_combined_transactions(parse_transaction_account_type(account_type), rebuild_all_transactions);
}

void DatabaseManager::refresh_all_combined_transactions() {
  for (AccountType t : TRANSACTION_ACCOUNT_TYPES) refresh_combined_transactions(t, false);
  try {
    refresh_all_transactions_table();
  } catch (const std::exception& e) {
    detail::warn("rebuilding consolidated transactions", e);
  }
}

}  // namespace corvane::ledger
