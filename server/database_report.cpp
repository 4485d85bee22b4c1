/*
 * Resolves the opened path and the default path, compares them with each other and with the path
 * the configuration file gives, and words the start-up lines from the outcome.
 */
#include "server/database_report.h"

#include <fmt/format.h>

#include "ledger/app_paths.h"

namespace corvane::server {

namespace fs = std::filesystem;

std::vector<std::string> database_report_lines(const fs::path& db) {
  const fs::path chosen = app_paths::resolve_path(db);
  const fs::path fallback = app_paths::resolve_path(app_paths::default_database_path());
  const fs::path config = app_paths::config_path();
  const app_paths::ConfigFileState state = app_paths::inspect_config();
  // The command line or FENNICK_DB_PATH (which the program's entry sets
  // from the command line) otherwise: the path alone.
  std::string source;
  // Tested before the default, so a configuration file that names the default path is still
  // reported as the source.
  if (state.database_path && *state.database_path == chosen)
    source = " (named in " + config.string() + ")";
  else if (chosen == fallback)
    source = " (the default)";
  std::vector<std::string> lines{fmt::format("[startup] database file: {}{}", chosen.string(), source)};

  // A chosen path other than the default gets no second line, whatever state the configuration
  // file is in.
  if (chosen == fallback && state.exists && !state.database_path) {
    const std::string what = state.problem.empty()
                                 ? std::string("names no database file (no text under \"database_path\")")
                                 : "could not be read (" + state.problem + ")";
    lines.push_back(fmt::format("[startup]   configuration file {} {}: the default database file is opened",
                                config.string(), what));
  }
  return lines;
}

}  // namespace corvane::server
