// The bank-link client: one environment of the bank service and, once known,
// one access token. It asks for the link token that starts the link flow in
// the browser, exchanges the flow's public token for an access token, reads
// accounts and transactions, turns transactions into ledger records of one
// account type and saves the new ones into that type's bank-link table.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace corvane::banklink {

class PlaidApiClient;

// What the program reads of one account.
struct PlaidAccount {
  std::string account_id;
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::string> subtype;
  std::optional<double> current_balance;
};

// What the program reads of one transaction. A positive amount is money
// leaving the account, as the service reports it. The amount defaults to 0.0
// when the service leaves it out; an explicit null or a value that is no
// number gives none.
struct PlaidTransaction {
  std::string transaction_id;
  std::string account_id;
  std::optional<std::string> date;  // "YYYY-MM-DD"
  std::optional<std::string> name;
  std::optional<std::string> merchant_name;
  std::optional<double> amount = 0.0;
  std::vector<std::string> category;  // most general first
  std::optional<std::string> transaction_code;
  std::optional<std::string> investment_transaction_type;
};

struct PlaidData {
  std::vector<PlaidAccount> accounts;
  std::vector<PlaidTransaction> transactions;
  std::int64_t total_transactions = 0;
  std::string request_id;
};

// One ledger record made from a transaction. Which fields a record carries
// depends on its account type (see bank_link_record_fields).
struct BankLinkRecord {
  std::optional<std::string> institution_name;
  std::optional<std::string> date;
  std::optional<double> amount;
  std::optional<std::string> description;
  std::optional<std::string> category;
  std::optional<std::string> credit_debit;
  std::optional<double> balance;
  std::optional<std::string> action;
  std::int64_t profile_id = 1;
  std::string hash_id;
};

// The rows of a bank answer that the ledger cannot place, having no date or
// no amount: skipped, counted, and the first few named.
struct SkippedBankRows {
  static constexpr std::size_t kNamed = 5;
  std::int64_t count = 0;
  // "“COFFEE CART” of -4.50 (no date)", "“PAYROLL” on 2026-03-01 (no amount)"
  std::vector<std::string> named;

  void add(const BankLinkRecord& record);
  void merge(const SkippedBankRows& other);
  // "2 bank rows were not saved, without a date or an amount: {names}[ and
  // {n} more]"; empty when none was skipped.
  std::string text() const;
};

// The record's columns in order for an account type:
//   checking_account:   institution_name, date, amount, description, category, credit_debit, balance
//   credit_card:        institution_name, date, amount, description, category
//   investment_account: institution_name, date, amount, description, action
//   any other type:     institution_name, date, amount, description, category
// each followed by profile_id and hash_id.
std::vector<std::string_view> bank_link_record_fields(std::string_view account_type);
// The record's value of one of those fields.
Value bank_link_record_value(const BankLinkRecord& record, std::string_view field);

// Account id -> current balance (none when the account reports none).
using AccountBalances = std::map<std::string, std::optional<double>, std::less<>>;

inline constexpr std::string_view SANDBOX_DEFAULT_INSTITUTION = "ins_109508";

class PlaidDataRetriever {
 public:
  // `environment` is lower-cased and must be "sandbox", "development" or
  // "production". Client id and secret default to PLAID_CLIENT_ID and
  // PLAID_SECRET. In the sandbox, without an access token and with real
  // looking credentials (none of "test", "test_client_id", "test_secret"),
  // a sandbox access token is obtained at once; a failure there is ignored.
  explicit PlaidDataRetriever(std::string_view environment = "sandbox",
                              std::optional<std::string> client_id = std::nullopt,
                              std::optional<std::string> secret = std::nullopt,
                              std::optional<std::string> access_token = std::nullopt);
  ~PlaidDataRetriever();
  PlaidDataRetriever(const PlaidDataRetriever&) = delete;
  PlaidDataRetriever& operator=(const PlaidDataRetriever&) = delete;

  std::string create_link_token(const std::optional<std::string>& user_id = std::nullopt);
  // Keeps the access token and the item id (none when the answer has none).
  std::string exchange_public_token(std::string_view public_token);
  std::string _create_sandbox_access_token(std::string_view institution_id = SANDBOX_DEFAULT_INSTITUTION);

  std::vector<PlaidAccount> get_accounts();
  // Transactions from `start_date` (default: end less `days_back` days) to
  // `end_date` (default: today). The first request asks for the service's
  // default page; only when its total is larger than what arrived are the
  // remaining rows asked for page by page.
  PlaidData get_transactions(std::optional<std::chrono::year_month_day> start_date = std::nullopt,
                             std::optional<std::chrono::year_month_day> end_date = std::nullopt,
                             std::int64_t days_back = 30);
  PlaidData get_data(std::int64_t days_back = 30);

  BankLinkRecord _convert_plaid_transaction_to_record(const PlaidTransaction& transaction,
                                                      const AccountBalances& account_info,
                                                      std::string_view institution_name,
                                                      std::string_view account_type = "checking_account") const;

  // Converts, hashes and de-duplicates the transactions and inserts those
  // the profile's bank-link table of the account type does not hold yet, in
  // one transaction; then rebuilds that type's combined table (also when
  // nothing was new). Rows without a date or an amount are not stored: they
  // are counted and named in last_skipped. Returns the number of rows
  // inserted. Without transactions it returns 0 and touches no database.
  // When `data` is none, the last 30 days are fetched first. Failures reach
  // the caller.
  std::int64_t save_data(const std::optional<PlaidData>& data, const std::filesystem::path& db_path,
                         std::string_view institution_name = "Plaid", std::string_view account_type = "checking_account",
                         const Value& profile_id = Value(1));

  std::string environment;
  std::string client_id;
  std::string secret;
  std::optional<std::string> access_token;
  std::optional<std::string> item_id;
  // The rows the latest save_data skipped.
  SkippedBankRows last_skipped;

 private:
  const std::string& require_access_token() const;
  std::unique_ptr<PlaidApiClient> client_;
};

// Account id -> current balance for every account with a non-empty id.
AccountBalances account_balances(const std::vector<PlaidAccount>& accounts);

}  // namespace corvane::banklink
