/*
 * Maps account types to their names and tables, and names back to types. Parsing compares against
 * account_type_name, so each name is spelled in one place for both directions. Balance statements
 * have a single table of their own, so account_table_names and parse_transaction_account_type
 * throw for them.
 */
#include "ledger/account_types.h"

namespace corvane::ledger {

std::string_view account_type_name(AccountType t) {
  switch (t) {
    case AccountType::CheckingAccount: return "checking_account";
    case AccountType::CreditCard: return "credit_card";
    case AccountType::InvestmentAccount: return "investment_account";
    case AccountType::InvestmentAccountBalanceStatement: return "investment_account_balance_statement";
  }
  // Reached only by a value outside the enumerators, since each of those returns above.
  return "";
}

std::optional<AccountType> parse_account_type(std::string_view name) {
  // A new enumerator must be added to this list as well, or its name could not be parsed back.
  for (AccountType t : {AccountType::CheckingAccount, AccountType::CreditCard, AccountType::InvestmentAccount,
                        AccountType::InvestmentAccountBalanceStatement})
    if (account_type_name(t) == name) return t;
  return std::nullopt;
}

AccountTableNames account_table_names(AccountType t) {
  switch (t) {
    case AccountType::CheckingAccount:
      return {"statement_checking_account_transactions", "checking_account_transactions",
              "plaid_checking_account_transactions"};
    case AccountType::CreditCard:
      return {"statement_credit_card_transactions", "credit_card_transactions", "plaid_credit_card_transactions"};
    case AccountType::InvestmentAccount:
      return {"statement_investment_account_transactions", "investment_account_transactions",
              "plaid_investment_account_transactions"};
    case AccountType::InvestmentAccountBalanceStatement: break;
  }
  throw UnsupportedAccountType(account_type_name(t));
}

AccountType parse_transaction_account_type(std::string_view name) {
  auto t = parse_account_type(name);
  // The exception carries the text as given, so an unknown name appears in the message as the
  // caller wrote it.
  if (!t || *t == AccountType::InvestmentAccountBalanceStatement) throw UnsupportedAccountType(name);
  return *t;
}

std::string_view statement_table_name(AccountType t) {
  // Answered before the lookup, because account_table_names throws for this type.
  if (t == AccountType::InvestmentAccountBalanceStatement) return "investment_account_balance_statement";
  return account_table_names(t).statement;
}

}  // namespace corvane::ledger
