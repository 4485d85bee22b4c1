#include "ledger/schema_compatibility.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "common/server_file_lock.h"
#include "common/sqlite.h"
#include "ledger/app_paths.h"

namespace corvane::schema_compatibility {

namespace fs = std::filesystem;

const std::vector<RequiredTable>& LEGACY_REQUIRED_SCHEMA() {
  static const std::vector<RequiredTable> tables = {
      {"profiles", {"id", "name"}},
      {"user_preferences", {"profile_id", "setup_complete"}},
      {"all_actual_transactions", {"date", "amount", "hash_id", "profile_id"}},
      {"forecast_by_day_user", {"day", "type", "child", "amount", "category", "profile_id"}},
  };
  return tables;
}

namespace {

CompatibilityResult result(const fs::path& p, std::string state, int version, std::string detail = {}) {
  return CompatibilityResult{p, std::move(state), version, std::move(detail)};
}

// The first problems SQLite's structural check of every page finds (b-tree
// pages, cells, overflow chains, the free list and that every page is used
// once), or none for an intact file.
std::vector<std::string> damage_found(db::Connection& conn) {
  std::vector<std::string> problems;
  try {
    auto st = conn.prepare("PRAGMA quick_check(3)");
    while (st.step()) {
      // A row may hold several problems, one per line, after a line naming
      // the schema ("*** in database main ***").
      std::istringstream lines(st.col_text(0));
      for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.rfind("*** ", 0) != 0 && problems.size() < 3) problems.push_back(line);
    }
  } catch (const db::DbError& e) {
    // Pages so broken that the check itself stops.
    if (e.code() != SQLITE_CORRUPT) throw;
    problems.push_back(e.what());
  }
  if (problems.size() == 1 && problems.front() == "ok") problems.clear();
  return problems;
}

// A file in WAL mode (both version bytes of its header 2) whose log is
// missing or empty holds its whole content itself, while no server can be
// writing it. A read-only connection would create "-wal" and "-shm" beside
// it and leave them there (also beside a file it cannot write); read as
// immutable, it gets nothing beside it. A file a server holds is never read
// as immutable: its log may be empty now and fill while it is read (SQLite
// would then read pages of two moments as one file and find it damaged),
// and under another name (a hard link) its log is not seen at all.
bool whole_in_main_file(const fs::path& p) {
  if (server_file_lock::held_by_a_server(p)) return false;
  std::ifstream in(p, std::ios::binary);
  char header[20] = {};
  if (!in.read(header, sizeof header)) return false;
  if (std::memcmp(header, "SQLite format 3", 16) != 0 || header[18] != 2 || header[19] != 2) return false;
  std::error_code ec;
  const auto wal_size = fs::file_size(fs::path(p.string() + "-wal"), ec);
  if (ec) return ec == std::errc::no_such_file_or_directory;
  return wal_size == 0;
}

CompatibilityResult inspect_open(const fs::path& p, bool check_pages) {
  // Read-only, literal path (or a percent-encoded URI): nothing is written,
  // and "?", "#" or "%" in the name cannot turn it into another file. A log
  // with content is part of the database and is read with it; then SQLite
  // may add its index file beside it.
  db::Connection conn(p, whole_in_main_file(p) ? db::OpenMode::ReadOnlyImmutable : db::OpenMode::ReadOnly,
                      std::chrono::milliseconds(5000));
  int version = 0;
  if (auto v = conn.scalar("PRAGMA user_version")) version = static_cast<int>(v->as_int());

  std::vector<std::string> tables;
  {
    auto st = conn.prepare("SELECT name FROM sqlite_master WHERE type='table'");
    while (st.step()) tables.push_back(st.col_text(0));
  }
  bool any_user_table = std::any_of(tables.begin(), tables.end(),
                                    [](const std::string& t) { return t.rfind("sqlite_", 0) != 0; });
  if (!any_user_table) return result(p, "fresh", 0);

  if (version != 0 && version != SCHEMA_VERSION)
    return result(p, "incompatible", version,
                  fmt::format("Database schema version {} is not supported; this app requires {}.", version,
                              SCHEMA_VERSION));

  std::set<std::string> present(tables.begin(), tables.end());
  for (const auto& req : LEGACY_REQUIRED_SCHEMA()) {
    if (!present.count(std::string(req.table)))
      return result(p, "incompatible", 0,
                    fmt::format("The unversioned database is missing required table '{}'.", req.table));
    auto cols = conn.column_names(req.table);
    std::set<std::string> have(cols.begin(), cols.end());
    std::vector<std::string> missing;
    for (auto c : req.columns)
      if (!have.count(std::string(c))) missing.emplace_back(c);
    if (!missing.empty()) {
      std::sort(missing.begin(), missing.end());
      return result(p, "incompatible", 0,
                    fmt::format("Table '{}' is missing required columns: {}.", req.table,
                                fmt::join(missing, ", ")));
    }
  }
  // A damaged file is refused before anything writes into it: writes into
  // broken pages would spread the damage.
  if (check_pages) {
    if (auto problems = damage_found(conn); !problems.empty())
      return result(p, "incompatible", -1,
                    fmt::format("This database file is damaged and cannot be used ({}). Restore it from a backup.",
                                fmt::join(problems, "; ")));
  }
  return result(p, version == SCHEMA_VERSION ? "compatible" : "compatible-legacy", version);
}

CompatibilityResult inspect(const fs::path& path, bool check_pages) {
  fs::path p = app_paths::resolve_path(path);
  struct stat sb {};
  if (::stat(p.c_str(), &sb) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return result(p, "fresh", 0);
    throw fs::filesystem_error("cannot inspect database file", p, std::error_code(errno, std::generic_category()));
  }
  if (S_ISREG(sb.st_mode) && sb.st_size == 0) return result(p, "fresh", 0);
  try {
    return inspect_open(p, check_pages);
  } catch (const std::exception& e) {
    return result(p, "incompatible", -1, std::string("Could not read this SQLite database: ") + e.what());
  }
}

}  // namespace

CompatibilityResult inspect_database(const fs::path& path) { return inspect(path, true); }

bool is_fresh_database(const fs::path& path) { return inspect(path, false).is_fresh(); }

CompatibilityResult require_compatible_database(const fs::path& path) {
  CompatibilityResult r = inspect_database(path);
  if (r.state == "incompatible") throw IncompatibleDatabaseError(r);
  return r;
}

void stamp_fresh_database(const fs::path& path, bool was_fresh) {
  if (!was_fresh) return;
  db::Connection conn(app_paths::resolve_path(path), db::OpenMode::ReadWrite);
  conn.exec(fmt::format("PRAGMA user_version = {}", SCHEMA_VERSION));
}

}  // namespace corvane::schema_compatibility
