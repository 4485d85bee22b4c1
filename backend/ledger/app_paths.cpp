/*
 * Turns environment variables, config.json and the executable's resource root into absolute
 * locations for settings, database and rule files. Paths given by a person or a caller pass
 * through resolve_path, so differently spelled forms of one file meet in one path. The database
 * choice reads config.json through inspect_config, which keeps the reason for a failure, while
 * changes go through load_config and save_config, which keep the other keys. Folders are made only
 * by the functions that save, copy or prepare a database's parent; the rest just compute or read.
 */
#include "ledger/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/atomic_file.h"
#include "common/env.h"
#include "common/resources.h"
#include "common/text.h"

namespace corvane::app_paths {

namespace fs = std::filesystem;

namespace {

// Splits "~user/x" at the first slash: slash is 5, so the name is the 4 characters from index 1
// and the rest is "x". A tilde elsewhere in the path is left as it stands.
fs::path expand_user(const fs::path& p) {
  std::string s = p.string();
  if (s.empty() || s[0] != '~') return p;
  std::size_t slash = s.find('/');
  std::string user = s.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : s.substr(slash + 1);
  fs::path home;
  if (user.empty()) {
    home = home_dir();
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    // An unknown account leaves the path unexpanded, so resolve_path then treats "~name" as an
    // ordinary folder under the working folder.
    if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found) return p;
    home = found->pw_dir;
  }
  // Joining an empty rest would leave a trailing separator on the home folder.
  return rest.empty() ? home : home / rest;
}

}  // namespace

fs::path home_dir() {
  // HOME wins over the account database, so a run can be pointed at another home; the root folder
  // is the last resort.
  if (auto h = env_nonempty("HOME")) return *h;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_dir;
  return "/";
}

fs::path resolve_path(const fs::path& p) {
  fs::path abs = fs::absolute(expand_user(p));
  std::error_code ec;
  fs::path out = fs::weakly_canonical(abs, ec);
  // When links cannot be followed, "." and ".." are still removed, by text alone.
  if (ec) return abs.lexically_normal();
  // weakly_canonical keeps a trailing separator as an empty last element.
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

bool is_frozen() { return resources::locate().installed; }

fs::path project_root() { return resources::locate().root; }

fs::path resource_root() { return resources::locate().root; }

fs::path resource_path(std::initializer_list<std::string_view> parts) {
  fs::path p = resource_root();
  for (auto part : parts) p /= fs::path(std::string(part));
  return p;
}

fs::path user_config_dir() {
  // The override names the folder itself: no application name is appended, unlike the platform
  // defaults below.
  if (auto v = env_nonempty("FENNICK_CONFIG_DIR")) return resolve_path(*v);
#if defined(__APPLE__)
  return home_dir() / "Library" / "Application Support" / std::string(APP_NAME);
#elif defined(_WIN32)
  if (auto v = env_nonempty("LOCALAPPDATA")) return fs::path(*v) / std::string(APP_NAME);
  return home_dir() / "AppData" / "Local" / std::string(APP_NAME);
#else
  if (auto v = env_nonempty("XDG_CONFIG_HOME")) return fs::path(*v) / std::string(APP_SLUG);
  return home_dir() / ".config" / std::string(APP_SLUG);
#endif
}

fs::path config_path() { return user_config_dir() / std::string(CONFIG_FILENAME); }

fs::path default_database_path() { return user_config_dir() / std::string(DEFAULT_DATABASE_FILENAME); }

nlohmann::json load_config() {
  auto raw = read_file(config_path());
  if (!raw || !text::is_valid_utf8(*raw)) return nlohmann::json::object();
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so falls
  // into the next check.
  nlohmann::json j = nlohmann::json::parse(*raw, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return nlohmann::json::object();
  return j;
}

void save_config(const nlohmann::json& config) {
  fs::path target = config_path();
  create_private_directories(target.parent_path());
  fs::path temp = target;
  // config.json becomes config.tmp in the same folder, which keeps the rename within one file
  // system.
  temp.replace_extension(".tmp");
  std::string body = config.dump(2, ' ', /*ensure_ascii=*/true) + "\n";
  atomic_write_file_via(target, temp, body, mode_for_rewrite(target));
}

ConfigFileState inspect_config() {
  ConfigFileState state;
  const fs::path path = config_path();
  std::error_code ec;
  state.exists = fs::exists(path, ec);
  if (!state.exists) return state;
  auto raw = read_file(path);
  if (!raw) {
    state.problem = "it cannot be opened";
    return state;
  }
  if (!text::is_valid_utf8(*raw)) {
    state.problem = "it is not UTF-8 text";
    return state;
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(*raw);
  } catch (const nlohmann::json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 2, column 3: ..."
    std::string why = e.what();
    if (auto end = why.find("] "); why.rfind("[json.exception", 0) == 0 && end != std::string::npos)
      why.erase(0, end + 2);
    state.problem = "it is not valid JSON: " + why;
    return state;
  }
  if (!j.is_object()) {
    state.problem = "it holds no JSON object";
    return state;
  }
  auto it = j.find("database_path");
  // The type is tested first because get_ref throws on a non-string; a blank value counts as no
  // choice.
  if (it != j.end() && it->is_string() && !text::strip(it->get_ref<const std::string&>()).empty())
    state.database_path = resolve_path(it->get<std::string>());
  return state;
}

// The environment comes first, then the file, then the default. An unreadable or invalid file
// leads to the default without an error; callers who need the reason ask inspect_config.
fs::path configured_database_path() {
  if (auto v = env_nonempty("FENNICK_DB_PATH")) return resolve_path(*v);
  if (auto named = inspect_config().database_path) return *named;
  return default_database_path();
}

// FENNICK_DB_PATH, when set, still outranks the path stored here.
fs::path set_configured_database_path(const fs::path& p) {
  fs::path resolved = resolve_path(p);
  nlohmann::json cfg = load_config();
  cfg["database_path"] = resolved.string();
  save_config(cfg);
  return resolved;
}

fs::path ensure_database_parent(const fs::path& p) {
  fs::path resolved = resolve_path(p);
  create_private_directories(resolved.parent_path());
  return resolved;
}

fs::path live_forecast_path(const fs::path& database_path) {
  fs::path db = resolve_path(database_path);
  // For "/data/home.db" this gives "/data/home.forecast-rules.yaml".
  return db.parent_path() / (db.stem().string() + ".forecast-rules.yaml");
}

fs::path legacy_live_forecast_path() {
  return project_root() / "backend" / "reference" / "live_forecast_parameters.yaml";
}

fs::path copy_legacy_live_rules_if_needed(const fs::path& database_path) {
  fs::path dest = live_forecast_path(database_path);
  fs::path legacy = legacy_live_forecast_path();
  // An existing live file is never overwritten, so repeated calls keep later edits.
  if (!fs::exists(dest) && fs::exists(legacy)) {
    // The copy holds the person's rules: private from the start, whatever
    // the rights of the development-era file.
    auto bytes = read_file(legacy);
    if (!bytes) throw fs::filesystem_error("cannot read the legacy rule file", legacy, std::make_error_code(std::errc::io_error));
    create_private_directories(dest.parent_path());
    atomic_write_file(dest, *bytes);
    // The copy takes the old file's modification time, so it does not look newly edited.
    fs::last_write_time(dest, fs::last_write_time(legacy));
  }
  return dest;
}

fs::path seed_forecast_path() { return resource_path({"backend", "reference", "seed_forecast_parameters.yaml"}); }

fs::path statement_parser_config_path() {
  return resource_path({"backend", "reference", "statement_parser_config.yaml"});
}

fs::path preset_growth_rates_path() {
  return resource_path({"backend", "reference", "preset_scenario_growth_rates.csv"});
}

}  // namespace corvane::app_paths
