// The account types of the ledger and the tables that belong to each.
//
// Request text and file contents are parsed into AccountType at the boundary;
// table names then come from the constant table below, never from the text.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::ledger {

enum class AccountType {
  CheckingAccount,
  CreditCard,
  InvestmentAccount,
  InvestmentAccountBalanceStatement,
};

inline constexpr AccountType TRANSACTION_ACCOUNT_TYPES[] = {
    AccountType::CheckingAccount, AccountType::CreditCard, AccountType::InvestmentAccount};

// "checking_account", "credit_card", "investment_account",
// "investment_account_balance_statement".
std::string_view account_type_name(AccountType t);
// Exact (case-sensitive) match of one of the four names.
std::optional<AccountType> parse_account_type(std::string_view name);

// Thrown for an account type without combined tables; the text is
// "Unsupported account type: " followed by the type.
class UnsupportedAccountType : public std::invalid_argument {
 public:
  explicit UnsupportedAccountType(std::string_view name)
      : std::invalid_argument("Unsupported account type: " + std::string(name)) {}
};

// The three tables of one transaction account type.
struct AccountTableNames {
  std::string_view statement;  // "statement_<type>_transactions"
  std::string_view combined;   // "<type>_transactions"
  std::string_view plaid;      // "plaid_<type>_transactions"
};

// Throws UnsupportedAccountType for the balance statements.
AccountTableNames account_table_names(AccountType t);
// Parses the text first; throws UnsupportedAccountType for anything but the
// three transaction account types.
AccountType parse_transaction_account_type(std::string_view name);

// The table a statement import of that type writes.
std::string_view statement_table_name(AccountType t);

}  // namespace corvane::ledger
