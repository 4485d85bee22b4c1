/*
 * Turns one access token into saved ledger rows and reports the outcome as a FetchResult. The
 * accounts are read first and grouped by ledger type; a single transaction download is then split
 * among the groups by account id. The groups are saved one after another, because save_data writes
 * one account type per call. Exceptions thrown once the credentials are known end as the result's
 * message.
 */
#include "banklink/plaid_fetch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "banklink/banklink_common.h"
#include "common/text.h"
#include "ledger/database_manager.h"

namespace corvane::banklink {

nlohmann::json to_json(const FetchResult& r) {
  return nlohmann::json{{"success", r.success}, {"message", r.message}, {"total_saved", r.total_saved}};
}

std::string get_account_type_from_plaid_account(const PlaidAccount& account) {
  std::string type = text::lower(account.type.value_or(""));
  std::string subtype = text::lower(account.subtype.value_or(""));
  // The order decides mixed cases: type "depository" with subtype "brokerage" gives a checking
  // account, since the subtype is looked at only after the depository and credit tests have
  // failed.
  if (type.find("depository") != std::string::npos) return "checking_account";
  if (type.find("credit") != std::string::npos) return "credit_card";
  if (type.find("investment") != std::string::npos || subtype.find("brokerage") != std::string::npos)
    return "investment_account";
  return "checking_account";
}

namespace {

// Fractions round down, so 2.5 gives 2 and -0.5 gives -1. The finite and range tests come before
// the cast because converting a double that does not fit the integer type is undefined. Other
// kinds of value throw, which the caller turns into a failed result.
std::int64_t days_back_of(const Value& days_back) {
  constexpr double kLimit = 3660000;  // ten thousand years
  if (days_back.is_int() && std::llabs(days_back.as_int()) <= static_cast<long long>(kLimit)) return days_back.as_int();
  if (days_back.is_double() && std::isfinite(days_back.as_double()) && std::fabs(days_back.as_double()) <= kLimit)
    return static_cast<std::int64_t>(std::floor(days_back.as_double()));
  throw std::invalid_argument(
      fmt::format("days_back must be a number of days, got {}", days_back.text().value_or("nothing")));
}

struct AccountGroup {
  std::string account_type;
  std::vector<PlaidAccount> accounts;
};

}  // namespace

FetchResult fetch_and_save_plaid_data(std::string_view access_token, const std::filesystem::path& db_path,
                                      const Value& days_back, const std::optional<std::string>& institution_label,
                                      const Value& profile_id) {
  auto client_id = env_nonempty("PLAID_CLIENT_ID");
  auto secret = env_nonempty("PLAID_SECRET");
  if (!client_id || !secret) return {false, std::string(MISSING_CREDENTIALS_MESSAGE), 0, {}};

  try {
    std::int64_t days = days_back_of(days_back);
    std::int64_t pid = normalize_profile_id(profile_id);
    // The fetch always goes to production, whatever environment the link was
    // made in.
    PlaidDataRetriever retriever("production", *client_id, *secret, std::string(access_token));

    // The schema, bank-link tables included, exists before anything is fetched.
    ledger::DatabaseManager(db_path, {}, Value(pid)).close();

    std::vector<PlaidAccount> accounts = retriever.get_accounts();
    std::vector<AccountGroup> groups;
    for (const auto& account : accounts) {
      std::string type = get_account_type_from_plaid_account(account);
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.account_type == type; });
      // The insertion may move the vector's storage, so the iterator is taken anew from insert.
      // Groups stay in the order in which their types first appear.
      if (it == groups.end()) it = groups.insert(groups.end(), AccountGroup{type, {}});
      it->accounts.push_back(account);
    }
    std::string institution = institution_label ? *institution_label : std::string(DEFAULT_FETCH_INSTITUTION);

    PlaidData fetched = retriever.get_transactions(std::nullopt, std::nullopt, days);

    std::int64_t total = 0;
    SkippedBankRows skipped;
    for (const auto& group : groups) {
      std::set<std::string, std::less<>> ids;
      for (const auto& a : group.accounts)
        if (!a.account_id.empty()) ids.insert(a.account_id);
      PlaidData picked;
      picked.accounts = group.accounts;
      // A transaction with an empty account id, or one outside this group's accounts, is left out
      // here and does not enter the skipped count.
      for (const auto& t : fetched.transactions)
        if (!t.account_id.empty() && ids.count(t.account_id)) picked.transactions.push_back(t);
      if (picked.transactions.empty()) continue;
      total += retriever.save_data(picked, db_path, institution, group.account_type, Value(pid));
      // Merged straight after the save, because last_skipped describes the latest save_data call
      // and the next group replaces it.
      skipped.merge(retriever.last_skipped);
    }
    return {true, fmt::format("Successfully fetched and saved {} transaction(s)", total), total, std::move(skipped)};
  } catch (const std::exception& e) {
    return {false, e.what(), 0, {}};
  } catch (...) {
    return {false, "Unknown error", 0, {}};
  }
}

}  // namespace corvane::banklink
