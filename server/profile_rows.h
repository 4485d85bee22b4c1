// Reading the profiles table the same way in every route family that looks
// at it: whether a profile's row exists, and the profile names compared
// without regard to blanks and letter case.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace corvane::db {
class Connection;
}

namespace corvane::server {

// Whether the profiles table holds a row with that id, read through `conn`;
// false when the lookup fails.
bool profile_row_exists(db::Connection& conn, std::int64_t id);

// A profile name as names are compared: trimmed and lower-cased (full
// Unicode case mapping).
std::string folded_profile_name(std::string_view name);
// The folded names of every profile (a missing name as "").
std::set<std::string> folded_profile_names(db::Connection& conn);

}  // namespace corvane::server
