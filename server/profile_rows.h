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
// The folded names of every profile (a missing name as "").
std::set<std::string> folded_profile_names(db::Connection& conn);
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
