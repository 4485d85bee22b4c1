// The bank-link routes: the connect page, the link token, the exchange of a
// new link's public token with its first fetch, a profile's connections with
// their refresh status, the refresh and removal of one connection, the bank
// refresh of all connections followed by the derived recompute, and the
// monthly summary of the bank-link rows.
//
// No answer or output line carries an access token, the secret or a request
// body.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/value.h"

namespace corvane::banklink {
class TokenStore;
struct PlaidConnectionRecord;
}  // namespace corvane::banklink

namespace corvane::server {

// The profile's token store on the server's database file, or null when it
// cannot be built (the store is then "unavailable").
std::unique_ptr<banklink::TokenStore> _get_token_store(std::int64_t profile_id = 1);

// The single access token of the time before several connections existed:
// PLAID_ACCESS_TOKEN, else the shell start-up file's export line, else the
// token file's "default" entry.
std::optional<std::string> get_plaid_access_token();

// The access token of one connection: its label in its profile's token
// store, else, for the "legacy" label only, get_plaid_access_token().
std::optional<std::string> get_access_token_for_connection(const banklink::PlaidConnectionRecord& conn);

// Registers a legacy token as the single connection of a profile that
// exists and has none. Never runs for the Sample profile, which must not
// take in a person's bank token and rows, nor for an id that is no profile.
// Never fails.
void ensure_legacy_connection_registered(std::int64_t profile_id, const std::filesystem::path& db_path);

struct PlaidRefreshOutcome {
  std::vector<std::string> lines;  // one per connection
  std::int64_t total_saved = 0;
  bool had_connections = false;
};

// Refreshes the profile's connections (only those of `connection_ids` when
// given) one after the other, recording each result on its connection.
// `days_back` is handed to the fetch as it came in the request.
PlaidRefreshOutcome _refresh_plaid_connections(std::int64_t profile_id, const std::filesystem::path& db_path,
                                               const Value& days_back,
                                               const std::optional<std::vector<std::int64_t>>& connection_ids = std::nullopt);

// Text with &, <, >, " and ' written as character references.
std::string html_escape(std::string_view text);

// Binds the bank-link routes.
void register_banklink_routes();

}  // namespace corvane::server
