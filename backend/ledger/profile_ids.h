// Profile ids are never given twice. A new profile takes 1 + the largest id
// the database has ever known: every row of `profiles`, every profile_id
// value of any table (rows a profile left behind) and the ids of deleted
// profiles, which `retire_profile_id` records in `retired_profile_ids`. So a
// new profile never inherits a deleted one's rows, rules, bank connections or
// tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::db {
class Connection;
}

namespace corvane::ledger {

inline constexpr std::string_view RETIRED_PROFILE_IDS_DDL = R"sql(CREATE TABLE IF NOT EXISTS retired_profile_ids (
    id INTEGER PRIMARY KEY,
    retired_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
))sql";

// The id for a new profile (at least 2: id 1 is the default profile). Call
// it inside the write transaction that inserts the profile, so that no other
// writer takes the same id in between. Failures reach the caller.
std::int64_t next_profile_id(db::Connection& conn);

// Every table with a profile_id column, by name.
std::vector<std::string> tables_with_profile_id(db::Connection& conn);

// Records a deleted profile's id (creating the table when missing), inside
// the caller's transaction. Failures reach the caller.
void retire_profile_id(db::Connection& conn, std::int64_t profile_id);

}  // namespace corvane::ledger
