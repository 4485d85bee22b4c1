#include "server/profile_rows.h"

#include <fmt/format.h>

#include <cstdio>

#include "common/name_limit.h"
#include "common/sqlite.h"
#include "common/text.h"

namespace corvane::server {

bool profile_row_exists(db::Connection& conn, std::int64_t id) {
  if (!conn.table_exists("profiles")) return false;
  return conn.scalar("SELECT 1 FROM profiles WHERE id = ?", id).has_value();
}

std::string folded_profile_name(std::string_view name) { return text::lower(text::strip(name)); }

std::set<std::string> folded_profile_names(db::Connection& conn) {
  std::set<std::string> names;
  auto st = conn.prepare(conn.table_exists("unfinished_profiles")
                             ? "SELECT name FROM profiles UNION ALL SELECT name FROM unfinished_profiles"
                             : "SELECT name FROM profiles");
  while (st.step()) names.insert(folded_profile_name(st.col_opt_text(0).value_or("")));
  return names;
}

std::string first_free_suffixed_name(std::string_view base, const std::set<std::string>& taken) {
  for (std::int64_t n = 2;; ++n) {
    const std::string suffix = fmt::format("_{}", n);
    const std::size_t room = text::kNameLengthLimit > suffix.size() ? text::kNameLengthLimit - suffix.size() : 0;
    std::string name = std::string(text::first_chars(base, room)) + suffix;
    if (!taken.count(folded_profile_name(name))) return name;
  }
}

std::shared_mutex& profile_write_mutex(std::int64_t id) {
  // A fixed set of locks, one per residue of the id: requests naming any
  // number of ids take no memory; a delete may wait for an upload into
  // another profile of the same residue, which is harmless.
  static std::shared_mutex locks[64];
  return locks[static_cast<std::uint64_t>(id) % 64];
}

ProfileDeleteHold::ProfileDeleteHold(std::int64_t id) : lock_(profile_write_mutex(id), std::try_to_lock) {
  if (lock_.owns_lock()) return;
  std::fprintf(stderr, "[profiles] the delete of profile %lld waits for an upload to end\n", static_cast<long long>(id));
  lock_.lock();
}

}  // namespace corvane::server
