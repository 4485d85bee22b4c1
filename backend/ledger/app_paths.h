// Where the program keeps and finds its files: the configuration folder and
// config.json, the default database, the resource root with its reference
// files, and the live rule file beside a database.
//
// Nothing here caches: each call reads the environment, the platform and the
// configuration file anew, so a database path exported into FENNICK_DB_PATH
// after start-up is seen by every later call.
//
// A compiled program has no module file to stand on, so the roots are found
// from the executable (see common/resources.h):
//  - project root: the folder holding `backend/reference` nearest above the
//    executable (the source tree for a build tree), else the source tree the
//    program was built from;
//  - packaged build (`is_frozen`): the resources were found in an installed
//    layout, `<prefix>/share/corvane-budgeting`; that folder is then both the
//    project root and the resource root.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::app_paths {

inline constexpr std::string_view APP_NAME = "Corvane Budgeting";
inline constexpr std::string_view APP_SLUG = "corvane-budgeting";
inline constexpr std::string_view CONFIG_FILENAME = "config.json";
inline constexpr std::string_view DEFAULT_DATABASE_FILENAME = "corvane_budgeting.db";

// "~" to the home folder, absolute against the working folder, symbolic links
// followed as far as the path exists. The path need not exist.
std::filesystem::path resolve_path(const std::filesystem::path& p);
std::filesystem::path home_dir();

bool is_frozen();
std::filesystem::path project_root();
std::filesystem::path resource_root();
std::filesystem::path resource_path(std::initializer_list<std::string_view> parts);

std::filesystem::path user_config_dir();
std::filesystem::path config_path();
std::filesystem::path default_database_path();

// The configuration object; empty for a missing, unreadable, non-UTF-8,
// invalid or non-object file.
nlohmann::json load_config();
// Writes the mapping as sorted, two-blank-indented, ASCII-escaped JSON through
// config.tmp renamed over config.json. File-system errors are thrown.
void save_config(const nlohmann::json& config);

// The configuration file as the database choice sees it, for a person who
// must know why a database file was opened.
struct ConfigFileState {
  bool exists = false;
  // Why the file could not be read ("it is not valid JSON: ..."); empty when
  // it was read.
  std::string problem;
  // The database file it names (resolved), when it names one.
  std::optional<std::filesystem::path> database_path;
};
ConfigFileState inspect_config();

std::filesystem::path configured_database_path();
std::filesystem::path set_configured_database_path(const std::filesystem::path& p);
std::filesystem::path ensure_database_parent(const std::filesystem::path& p);

std::filesystem::path live_forecast_path(const std::filesystem::path& database_path);
std::filesystem::path legacy_live_forecast_path();
std::filesystem::path copy_legacy_live_rules_if_needed(const std::filesystem::path& database_path);

std::filesystem::path seed_forecast_path();
std::filesystem::path statement_parser_config_path();
std::filesystem::path preset_growth_rates_path();

}  // namespace corvane::app_paths
