// The statement importers of DatabaseInsertManager.
#include <unordered_set>

#include "common/csv.h"
#include "ledger/database_manager.h"
#include "ledger/refresh_state.h"
#include "ledger/statement_parser.h"
#include "ledger/transaction_identity.h"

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

// One statement row as it is stored.
struct StatementRow {
  Value date, amount, description, balance, credit_debit, category, action;
  std::string hash_id;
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
  CheckingAccountStatementParser checking(shared_config());
  CreditCardStatementParser card(shared_config());
  InvestmentAccountStatementParser investment(shared_config());
  InvestmentAccountBalanceStatementParser balances(shared_config());
  switch (account_type) {
    case AccountType::CheckingAccount:
      table = &checking.parse_checking_account_statement(institution_name, csv_file_path);
      break;
    case AccountType::CreditCard: table = &card.parse_credit_card_statement(institution_name, csv_file_path); break;
    case AccountType::InvestmentAccount:
      table = &investment.parse_investment_account_statement(institution_name, csv_file_path, mapping);
      break;
    case AccountType::InvestmentAccountBalanceStatement:
      table = &balances.parse_investment_account_balance_statement(institution_name, csv_file_path, mapping);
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
  const Value institution(institution_name);
  auto text_cell = [](const std::vector<std::optional<std::string>>& row, std::optional<std::size_t> c) -> Value {
    if (!c || !row[*c]) return Value();
    return Value(*row[*c]);
  };
  auto number_cell = [&](const std::vector<std::optional<std::string>>& row, std::optional<std::size_t> c) -> Value {
    if (!c || !row[*c]) return Value();
    auto v = spec.investment_amounts ? parse_investment_amount(*row[*c]) : parse_plain_number(*row[*c]);
    return v ? Value(*v) : Value();
  };

  std::vector<StatementRow> records;
  records.reserve(table->rows.size());
  std::unordered_set<std::string> in_file;
  in_file.reserve(table->rows.size());
  for (const auto& row : table->rows) {
    StatementRow r;
    if (c_date && row[*c_date]) {
      auto d = parse_statement_date(*row[*c_date]);
      if (d) r.date = Value(*d);
    }
    r.amount = number_cell(row, c_amount);
    if (account_type != AccountType::InvestmentAccountBalanceStatement) r.description = text_cell(row, c_description);
    if (account_type == AccountType::CheckingAccount) {
      if (c_balance && row[*c_balance]) {
        auto b = parse_plain_number(*row[*c_balance]);
        if (b) r.balance = Value(*b);
      }
      r.credit_debit = text_cell(row, c_credit_debit);
    }
    if (account_type == AccountType::CheckingAccount || account_type == AccountType::CreditCard)
      r.category = text_cell(row, c_category);
    if (account_type == AccountType::InvestmentAccount) r.action = text_cell(row, c_action);
    if (spec.card_signs) {
      if (invert && r.amount.is_double()) r.amount = Value(-r.amount.as_double());
      auto a = _normalize_credit_card_statement_amount(r.amount, r.description, r.category);
      r.amount = a ? Value(*a) : Value();
    }
    r.hash_id = _generate_hash_id(r.amount, r.date, r.description, institution);
    // 6. Within the file the first of equal rows wins.
    if (!in_file.insert(r.hash_id).second) continue;
    records.push_back(std::move(r));
  }

  // 7-8. Rows the profile does not hold yet, in one transaction: the
  // existence test and the insert see the same table.
  std::int64_t inserted = 0;
  in_write_transaction([&] {
    std::unordered_set<std::string> existing;
    const bool bulk = records.size() > 256;
    if (bulk) {
      auto st = conn_.prepare("SELECT hash_id FROM " + db::quote_ident(table_name) +
                              " WHERE profile_id = ? AND hash_id IS NOT NULL");
      st.bind_all(profile_id());
      while (st.step()) existing.insert(st.col_text(0));
    }
    std::vector<const StatementRow*> fresh;
    for (const auto& r : records)
      if (!(bulk ? existing.count(r.hash_id) > 0 : _hash_exists(table_name, r.hash_id))) fresh.push_back(&r);
    if (fresh.empty()) return;
    // The rows change the account type's combined table; the change triggers
    // are not needed (nor run once per row) for this program's own insert.
    if (account_type != AccountType::InvestmentAccountBalanceStatement)
      refresh_state::mark_changed(conn_, profile_id(), refresh_state::scope_of(account_type));
    refresh_state::SuspendedTracking tracking(conn_, table_name, fresh.size());
    auto ins = conn_.prepare(spec.insert_sql);
    for (const StatementRow* row : fresh) {
      const StatementRow& r = *row;
      ins.reset();
      ins.clear_bindings();
      ins.bind(1, Value(profile_id()));
      ins.bind(2, institution);
      ins.bind(3, r.date);
      ins.bind(4, r.amount);
      if (account_type != AccountType::InvestmentAccountBalanceStatement) ins.bind(5, r.description);
      if (account_type == AccountType::CheckingAccount) {
        ins.bind(6, r.balance);
        ins.bind(7, r.credit_debit);
      }
      if (account_type == AccountType::CheckingAccount || account_type == AccountType::CreditCard)
        ins.bind(8, r.category);
      if (account_type == AccountType::InvestmentAccount) ins.bind(9, r.action);
      ins.bind(11, Value(r.hash_id));
      ins.run();
      ++inserted;
    }
    ins = db::Statement();
    tracking.resume();
  });

  // 9. The account type's combined table and the consolidated rows.
  if (account_type != AccountType::InvestmentAccountBalanceStatement) refresh_combined_transactions(account_type, true);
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
