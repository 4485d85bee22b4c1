#include "server/profile_rows.h"

#include <exception>

#include "common/sqlite.h"
#include "common/text.h"

namespace corvane::server {

bool profile_row_exists(db::Connection& conn, std::int64_t id) {
  try {
    return conn.scalar("SELECT 1 FROM profiles WHERE id = ?", id).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

std::string folded_profile_name(std::string_view name) { return text::lower(text::strip(name)); }

std::set<std::string> folded_profile_names(db::Connection& conn) {
  std::set<std::string> names;
  auto st = conn.prepare("SELECT name FROM profiles");
  while (st.step()) names.insert(folded_profile_name(st.col_opt_text(0).value_or("")));
  return names;
}

}  // namespace corvane::server
