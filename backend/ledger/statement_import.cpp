// The statement importers of DatabaseInsertManager.
#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <numeric>

#include <sqlite3.h>

#include "common/csv.h"
#include "ledger/database_manager.h"
#include "ledger/refresh_state.h"
#include "ledger/statement_parser.h"
#include "ledger/schema_internal.h"
#include "ledger/transaction_identity.h"
#include "ledger/transaction_identity_internal.h"

namespace corvane::ledger {

namespace fs = std::filesystem;

namespace {

enum class Required { EveryMappedColumn, DateAmountDescription, DateAmount };

struct KindSpec {
  AccountType type;
  Required required;
  bool investment_amounts;  // "$" and "," removed before reading the number
  bool card_signs;
  std::string_view insert_sql;
};

const KindSpec& spec_of(AccountType t) {
  static const KindSpec checking{
      AccountType::CheckingAccount, Required::EveryMappedColumn, false, false,
      "INSERT INTO statement_checking_account_transactions (profile_id, institution_name, date, amount, description, "
      "balance, credit_debit, category, hash_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?11)"};
  static const KindSpec card{
      AccountType::CreditCard, Required::DateAmountDescription, false, true,
      "INSERT INTO statement_credit_card_transactions (profile_id, institution_name, date, amount, description, "
      "category, hash_id) VALUES (?1, ?2, ?3, ?4, ?5, ?8, ?11)"};
  static const KindSpec investment{
      AccountType::InvestmentAccount, Required::EveryMappedColumn, true, false,
      "INSERT INTO statement_investment_account_transactions (profile_id, institution_name, date, amount, "
      "description, action, hash_id) VALUES (?1, ?2, ?3, ?4, ?5, ?9, ?11)"};
  static const KindSpec balance{
      AccountType::InvestmentAccountBalanceStatement, Required::DateAmount, true, false,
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

// One statement row as it is stored. Text cells point into the parsed table,
// which outlives the rows.
struct StatementRow {
  std::optional<std::string> date;
  std::optional<double> amount, balance;
  const std::string* description = nullptr;
  const std::string* credit_debit = nullptr;
  const std::string* category = nullptr;
  const std::string* action = nullptr;
  std::array<char, 64> hash_id{};

  std::string_view hash() const { return {hash_id.data(), hash_id.size()}; }
};

// A text in the quoting a reader of the message expects: single quotes,
// double quotes when the text holds a single quote and no double quote.
std::string repr_text(std::string_view s) {
  char q = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == q) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  out += q;
  return out;
}

std::string bracketed(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += repr_text(names[i]);
  }
  return out + "]";
}

std::vector<std::string> missing_columns(const FieldMapping& mapping, const csv::HeaderTable& table, Required rule) {
  std::vector<std::string> missing;
  auto check = [&](FieldKey k) {
    auto col = mapping.get(k);
    if (col && !table.find(*col)) missing.emplace_back(*col);
  };
  switch (rule) {
    case Required::EveryMappedColumn:
      for (const auto& [key, column] : mapping.entries())
        if (!table.find(column)) missing.push_back(column);
      break;
    case Required::DateAmountDescription:
      check(FieldKey::Date);
      check(FieldKey::Amount);
      check(FieldKey::Description);
      break;
    case Required::DateAmount:
      check(FieldKey::Date);
      check(FieldKey::Amount);
      break;
  }
  return missing;
}

// The whole-file sign test of a credit-card statement: three quarters or
// more of the non-zero amounts positive means charges are written positive.
bool mostly_positive(const csv::HeaderTable& table, std::optional<std::size_t> amount_column) {
  if (!amount_column) return false;
  std::size_t positive = 0, negative = 0;
  for (const auto& row : table.rows) {
    const auto& cell = row[*amount_column];
    if (!cell) continue;
    auto v = parse_plain_number(*cell);
    if (!v) continue;
    if (*v > 0) ++positive;
    if (*v < 0) ++negative;
  }
  std::size_t total = positive + negative;
  return total > 0 && static_cast<double>(positive) / static_cast<double>(total) >= 0.75;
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

std::int64_t DatabaseInsertManager::import_statement(AccountType account_type, std::string_view institution_name,
                                                     const fs::path& csv_file_path,
                                                     const std::optional<FieldMapping>& field_mapping) {
  const KindSpec& spec = spec_of(account_type);
  const std::string_view type_name = account_type_name(account_type);
  const std::string_view table_name = statement_table_name(account_type);

  // 1. Mapping: the caller's, else the configuration's.
  FieldMapping mapping =
      (field_mapping && !field_mapping->empty()) ? *field_mapping : _get_field_mapping(institution_name, type_name);

  // 2. The file as a table of cells.
  const csv::HeaderTable* table = nullptr;
  CheckingAccountStatementParser checking_parser(shared_config());
  CreditCardStatementParser card_parser(shared_config());
  InvestmentAccountStatementParser investment_parser(shared_config());
  InvestmentAccountBalanceStatementParser balance_parser(shared_config());
  switch (account_type) {
    case AccountType::CheckingAccount:
      table = &checking_parser.parse_checking_account_statement(institution_name, csv_file_path);
      break;
    case AccountType::CreditCard: table = &card_parser.parse_credit_card_statement(institution_name, csv_file_path); break;
    case AccountType::InvestmentAccount:
      table = &investment_parser.parse_investment_account_statement(institution_name, csv_file_path, mapping);
      break;
    case AccountType::InvestmentAccountBalanceStatement:
      table = &balance_parser.parse_investment_account_balance_statement(institution_name, csv_file_path, mapping);
      break;
  }

  // 3. Required columns.
  auto missing = missing_columns(mapping, *table, spec.required);
  if (!missing.empty())
    throw StatementImportError("Missing required columns in CSV: " + bracketed(missing) +
                               ". Found columns: " + bracketed(table->columns));

  auto column = [&](FieldKey k) -> std::optional<std::size_t> {
    auto name = mapping.get(k);
    if (!name) return std::nullopt;
    return table->find(*name);
  };
  const auto c_date = column(FieldKey::Date), c_amount = column(FieldKey::Amount),
             c_description = column(FieldKey::Description), c_balance = column(FieldKey::Balance),
             c_credit_debit = column(FieldKey::CreditDebit), c_category = column(FieldKey::Category),
             c_action = column(FieldKey::Action);

  // 4. Credit-card sign, decided once for the whole file.
  bool invert = false;
  if (spec.card_signs) {
    invert = mostly_positive(*table, c_amount) || _should_invert_amount(institution_name, "credit_card");
  }

  // 5. Rows to records.
  const std::string institution(institution_name);
  using Cells = std::vector<std::optional<std::string>>;
  auto text_cell = [](const Cells& row, std::optional<std::size_t> c) -> const std::string* {
    if (!c || !row[*c]) return nullptr;
    return &*row[*c];
  };
  auto number_cell = [&](const Cells& row, std::optional<std::size_t> c) -> std::optional<double> {
    if (!c || !row[*c]) return std::nullopt;
    return spec.investment_amounts ? parse_investment_amount(*row[*c]) : parse_plain_number(*row[*c]);
  };
  const bool checking = account_type == AccountType::CheckingAccount;
  const bool card = account_type == AccountType::CreditCard;
  const bool investment = account_type == AccountType::InvestmentAccount;
  const bool balances_kind = account_type == AccountType::InvestmentAccountBalanceStatement;

  std::vector<StatementRow> records(table->rows.size());
  std::string hashed;
  for (std::size_t i = 0; i < table->rows.size(); ++i) {
    const Cells& row = table->rows[i];
    StatementRow& r = records[i];
    if (c_date && row[*c_date]) r.date = parse_statement_date(*row[*c_date]);
    r.amount = number_cell(row, c_amount);
    if (!balances_kind) r.description = text_cell(row, c_description);
    if (checking) {
      if (c_balance && row[*c_balance]) r.balance = parse_plain_number(*row[*c_balance]);
      r.credit_debit = text_cell(row, c_credit_debit);
    }
    if (checking || card) r.category = text_cell(row, c_category);
    if (investment) r.action = text_cell(row, c_action);
    if (spec.card_signs && r.amount) {
      if (invert) *r.amount = -*r.amount;
      *r.amount = detail::credit_card_statement_amount(*r.amount, r.description, r.category);
    }
    hashed.clear();
    detail::append_hash_input(hashed, r.amount, r.date ? &*r.date : nullptr, r.description, &institution);
    detail::sha256_hex_to(hashed, r.hash_id.data());
  }

  // 6. Within the file the first of equal rows wins: rows in hash order,
  // file order among equal hashes, all but the first of each run dropped.
  std::vector<std::uint32_t> by_hash(records.size());
  std::iota(by_hash.begin(), by_hash.end(), 0u);
  std::sort(by_hash.begin(), by_hash.end(), [&](std::uint32_t a, std::uint32_t b) {
    int c = std::memcmp(records[a].hash_id.data(), records[b].hash_id.data(), 64);
    return c != 0 ? c < 0 : a < b;
  });
  std::vector<char> keep(records.size(), 0);
  std::vector<std::uint32_t> unique_by_hash;  // kept rows, in hash order
  unique_by_hash.reserve(by_hash.size());
  for (std::size_t k = 0; k < by_hash.size(); ++k) {
    if (k > 0 && records[by_hash[k]].hash() == records[by_hash[k - 1]].hash()) continue;
    keep[by_hash[k]] = 1;
    unique_by_hash.push_back(by_hash[k]);
  }
  by_hash = {};

  // 7-9 in one write transaction: the existence test and the insert see the
  // same table, and the rebuilds after the insert know exactly which rows it
  // added. The rebuilds run inside a savepoint, so that their failure keeps
  // the inserted rows while leaving the derived tables as they were.
  std::int64_t inserted = 0;
  std::exception_ptr rebuild_error;
  in_write_transaction([&] {
    ImportBaseline baseline;
    if (!balances_kind) baseline = import_baseline(account_type);

    // 7. Rows the profile holds already.
    const std::string table_sql = db::quote_ident(table_name);
    const bool has_profile = conn_.column_exists(table_name, "profile_id");
    const std::string where_profile = has_profile ? "profile_id = ? AND " : "";
    auto bind_profile = [&](db::Statement& st) {
      if (has_profile) st.bind_int(1, profile_id());
    };
    if (!unique_by_hash.empty()) {
      // Reading the profile's hashes once costs about as much as some
      // sixteen lookups per row; for a small file among many stored rows
      // each row is looked up instead.
      auto max_id = conn_.scalar("SELECT MAX(rowid) FROM " + table_sql);
      const std::int64_t stored = max_id && max_id->is_int() ? max_id->as_int() : 0;
      if (static_cast<std::int64_t>(unique_by_hash.size()) * 16 >= stored) {
        std::vector<std::array<char, 64>> present;
        auto st = conn_.prepare("SELECT hash_id FROM " + table_sql + " WHERE " + where_profile +
                                "typeof(hash_id) = 'text' AND length(CAST(hash_id AS BLOB)) = 64");
        bind_profile(st);
        while (st.step()) {
          auto& h = present.emplace_back();
          std::memcpy(h.data(), sqlite3_column_text(st.handle(), 0), 64);
        }
        std::sort(present.begin(), present.end());
        auto it = present.begin();
        for (std::uint32_t i : unique_by_hash) {  // both in hash order
          const auto& h = records[i].hash_id;
          while (it != present.end() && std::memcmp(it->data(), h.data(), 64) < 0) ++it;
          if (it != present.end() && std::memcmp(it->data(), h.data(), 64) == 0) keep[i] = 0;
        }
      } else {
        auto st = conn_.prepare("SELECT 1 FROM " + table_sql + " WHERE " + where_profile + "hash_id = ? LIMIT 1");
        for (std::uint32_t i : unique_by_hash) {
          st.reset();
          bind_profile(st);
          st.bind_text(has_profile ? 2 : 1, records[i].hash());
          if (st.step()) keep[i] = 0;
        }
      }
    }
    std::size_t fresh = 0;
    for (char k : keep) fresh += k ? 1 : 0;

    // 8. One prepared insert for the new rows, in file order.
    if (fresh > 0) {
      // The rows change the account type's combined table; the change
      // triggers are not needed (nor run once per row) for this program's
      // own insert.
      if (!balances_kind) refresh_state::mark_changed(conn_, profile_id(), refresh_state::scope_of(account_type));
      refresh_state::SuspendedTracking tracking(conn_, table_name, fresh);
      auto ins = conn_.prepare(spec.insert_sql);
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
      for (std::size_t i = 0; i < records.size(); ++i) {
        if (!keep[i]) continue;
        const StatementRow& r = records[i];
        ins.reset();
        ins.bind_int(1, profile_id());
        ins.bind_text(2, institution);
        text_or_null(3, r.date ? &*r.date : nullptr);
        number_or_null(4, r.amount);
        if (!balances_kind) text_or_null(5, r.description);
        if (checking) {
          number_or_null(6, r.balance);
          text_or_null(7, r.credit_debit);
        }
        if (checking || card) text_or_null(8, r.category);
        if (investment) text_or_null(9, r.action);
        ins.bind_text(11, r.hash());
        ins.run();
        ++inserted;
      }
      ins = db::Statement();
      tracking.resume();
    }

    // 9. The account type's combined table and the consolidated rows.
    if (balances_kind) return;
    conn_.exec("SAVEPOINT statement_import_rebuild");
    try {
      refresh_after_statement_import(account_type, baseline, inserted > 0);
      conn_.exec("RELEASE statement_import_rebuild");
    } catch (const std::exception&) {
      rebuild_error = std::current_exception();
      conn_.exec("ROLLBACK TO statement_import_rebuild");
      conn_.exec("RELEASE statement_import_rebuild");
    }
  });
  if (rebuild_error) std::rethrow_exception(rebuild_error);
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
