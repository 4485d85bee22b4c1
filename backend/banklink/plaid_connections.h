// The bank connections of a profile (one row per linked bank login in
// `plaid_connections`) with the refresh status the bank-link panel shows.
// Access tokens are not kept here: the token store holds them under the same
// token label.
//
// Status moves idle -> refreshing -> ok | error; nothing returns a connection
// to idle. Every operation is one short transaction on its own connection.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace corvane::banklink {

inline constexpr std::string_view CONNECTION_STATUS_IDLE = "idle";
inline constexpr std::string_view CONNECTION_STATUS_REFRESHING = "refreshing";
inline constexpr std::string_view CONNECTION_STATUS_OK = "ok";
inline constexpr std::string_view CONNECTION_STATUS_ERROR = "error";

struct PlaidConnectionRecord {
  std::int64_t id = 0;
  std::int64_t profile_id = 1;
  std::string token_label;
  std::optional<std::string> item_id;
  std::optional<std::string> institution_id;
  std::optional<std::string> institution_name;
  std::string status{CONNECTION_STATUS_IDLE};
  std::optional<std::string> last_refresh_started_at;
  std::optional<std::string> last_refresh_at;
  std::optional<std::string> last_success_at;
  std::optional<std::string> last_error;
  std::int64_t last_transactions_saved = 0;
  std::optional<std::string> created_at;
  // What the latest refresh left out (rows without a date or an amount),
  // in words; null when it left nothing out.
  std::optional<std::string> last_refresh_note;
};

// The record under its column names (null for absent values), as the
// connection routes answer it.
nlohmann::json to_json(const PlaidConnectionRecord& record);

class PlaidConnectionStore {
 public:
  // Normalises the profile id (absent, not a whole number, zero or negative
  // become 1) and creates the table when it is missing (and its column
  // last_refresh_note, which tables of earlier builds lack).
  explicit PlaidConnectionStore(std::filesystem::path db_path, const Value& profile_id = Value(1));

  // Ordered by institution name (the token label where the name is null),
  // ASCII letters compared without case, then by id.
  std::vector<PlaidConnectionRecord> list_connections() const;
  std::optional<PlaidConnectionRecord> get(std::int64_t connection_id) const;
  std::optional<PlaidConnectionRecord> get_by_label(std::string_view token_label) const;
  std::int64_t count() const;

  // Inserts a new "idle" connection, or updates the given identity fields of
  // an existing one (a nullopt argument keeps the stored value; the status
  // stays). Returns the connection id.
  std::int64_t upsert(std::string_view token_label, const std::optional<std::string>& item_id = std::nullopt,
                      const std::optional<std::string>& institution_id = std::nullopt,
                      const std::optional<std::string>& institution_name = std::nullopt);

  void mark_refreshing(std::int64_t connection_id);
  // A failure with no or an empty error stores "Unknown error". The count
  // is read as a whole number (0 when it does not convert). `note` says what
  // the refresh left out; every result replaces the one before.
  void mark_result(std::int64_t connection_id, bool success, const std::optional<std::string>& error = std::nullopt,
                   const Value& saved_count = Value(0), const std::optional<std::string>& note = std::nullopt);

  // Removes the connection; its token label, or nullopt when the profile has
  // no connection of that id.
  std::optional<std::string> delete_connection(std::int64_t connection_id);

  const std::filesystem::path db_path;
  const std::int64_t profile_id;
};

}  // namespace corvane::banklink
