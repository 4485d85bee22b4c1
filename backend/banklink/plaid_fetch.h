// Fetch and save: the one routine that turns an access token into saved
// ledger rows. It reads the accounts of one bank login and its transactions
// of the last days, sorts the accounts into the ledger's account types and
// saves each type's transactions through the bank-link client, which also
// rebuilds the combined tables. No failure escapes it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "banklink/plaid_data_retriever.h"
#include "common/value.h"

namespace corvane::banklink {

inline constexpr std::int64_t DEFAULT_FETCH_DAYS_BACK = 730;
inline constexpr std::string_view DEFAULT_FETCH_INSTITUTION = "Plaid_Production";
inline constexpr std::string_view MISSING_CREDENTIALS_MESSAGE =
    "PLAID_CLIENT_ID and PLAID_SECRET environment variables must be set";

struct FetchResult {
  bool success = false;
  // "Successfully fetched and saved {n} transaction(s)", else the failure's text.
  std::string message;
  // Rows inserted; 0 on any failure.
  std::int64_t total_saved = 0;
  // Rows without a date or an amount, not stored (on success).
  SkippedBankRows skipped;
};

// {"success", "message", "total_saved"}
nlohmann::json to_json(const FetchResult& result);

// "checking_account" for depository types (and anything unrecognised),
// "credit_card" for credit types, "investment_account" for investment types
// and brokerage subtypes (substring tests on the lower-cased texts).
std::string get_account_type_from_plaid_account(const PlaidAccount& account);

// Fetches from the production environment with PLAID_CLIENT_ID and
// PLAID_SECRET: the accounts (one request), then the transactions of the last
// `days_back` days (one request, more only when the service pages), and saves
// each account type's transactions. Rows are named `institution_label`, else
// "Plaid_Production". `days_back` must be a number of days.
FetchResult fetch_and_save_plaid_data(std::string_view access_token, const std::filesystem::path& db_path,
                                      const Value& days_back = Value(DEFAULT_FETCH_DAYS_BACK),
                                      const std::optional<std::string>& institution_label = std::nullopt,
                                      const Value& profile_id = Value(1));

}  // namespace corvane::banklink
