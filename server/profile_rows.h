// Reading the profiles table the same way in every route family that looks
// at it: whether a profile's row exists, and the profile names compared
// without regard to blanks and letter case.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace corvane::db {
class Connection;
}

namespace corvane::server {

// Whether the profiles table holds a row with that id, read through `conn`
// (false when the file has no profiles table). A lookup that fails throws:
// it says nothing about the profile, so it is never read as "not found".
bool profile_row_exists(db::Connection& conn, std::int64_t id);

// A profile name as names are compared: trimmed and lower-cased (full
// Unicode case mapping).
std::string folded_profile_name(std::string_view name);
// The folded names of every profile (a missing name as ""), and those that
// profiles being created hold (see unfinished_profiles).
std::set<std::string> folded_profile_names(db::Connection& conn);

// A profile being created holds its id and name here until its set-up is
// written; only then is its row of `profiles` inserted, in the transaction
// that removes this one, so a creation that fails (a full disk) never lists
// a profile. What a failed creation wrote under its id is removed at the
// next creation, or at the latest at the next start. The profile_id column
// keeps the id from being given to another profile meanwhile.
inline constexpr std::string_view UNFINISHED_PROFILES_DDL = R"sql(CREATE TABLE IF NOT EXISTS unfinished_profiles (
    profile_id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    started_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
))sql";
// The first of "{base}_2", "{base}_3", … whose folded form is not in
// `taken` (folded names). Each stays within the names' bound of 200
// characters: the base is shortened before the suffix when both would not fit.
std::string first_free_suffixed_name(std::string_view base, const std::set<std::string>& taken);

// Writing a profile's statement rows and deleting the profile exclude each
// other, so that no row is ever left under a deleted id: an upload (and the
// refresh after it) holds its profile shared from before it looks the
// profile up until its last write; the delete holds it alone, waiting for
// the uploads that run, and an upload that comes later finds the profile gone.
std::shared_mutex& profile_write_mutex(std::int64_t id);
class ProfileWriteHold {
 public:
  explicit ProfileWriteHold(std::int64_t id) : lock_(profile_write_mutex(id)) {}

 private:
  std::shared_lock<std::shared_mutex> lock_;
};
class ProfileDeleteHold {
 public:
  // Waits for the uploads that hold the profile, saying so on the standard
  // error stream: "[profiles] the delete of profile N waits for an upload
  // to end".
  explicit ProfileDeleteHold(std::int64_t id);

 private:
  std::unique_lock<std::shared_mutex> lock_;
};

}  // namespace corvane::server
