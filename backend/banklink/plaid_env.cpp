/*
 * Fills the process environment from a file of KEY=VALUE lines and answers two questions about the
 * bank variables from there. load_env chooses the path, has _parse_env_file turn the file into an
 * ordered list and sets the entries one by one. credentials_present and plaid_environment look at
 * the process environment and not at the file, so load_env has to run before them for the file's
 * values to count.
 */
#include "banklink/plaid_env.h"

#include <cstdlib>
#include <map>
#include <system_error>

#include "banklink/banklink_common.h"
#include "common/atomic_file.h"
#include "common/text.h"
#include "ledger/app_paths.h"

namespace corvane::banklink {

namespace fs = std::filesystem;

fs::path _default_env_path() {
  if (app_paths::is_frozen()) return app_paths::user_config_dir() / ".env";
  return app_paths::project_root() / ".env";
}


EnvEntries _parse_env_file(const fs::path& path) {
  EnvEntries entries;
  auto raw = read_file(path);
  if (!raw || !text::is_valid_utf8(*raw)) return entries;
  std::string_view body = *raw;
  // Without this a UTF-8 byte order mark would become part of the first key.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);

  // Maps a key to its position in entries, so a repeated key replaces the value in place: A=1,
  // B=2, A=3 gives A=3, B=2.
  std::map<std::string, std::size_t, std::less<>> index;
  for (std::string_view raw_line : split_lines(body)) {
    std::string line = text::strip(raw_line);
    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= 7 && text::starts_with_ci(line, "export") && line[6] == ' ') line = text::strip(line.substr(7));
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = text::strip(std::string_view(line).substr(0, eq));
    std::string value = text::strip(std::string_view(line).substr(eq + 1));
    // The size test keeps a value that is one lone quote from counting as both ends of a pair.
    if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\''))
      value = value.substr(1, value.size() - 2);
    if (key.empty()) continue;
    // The process environment cannot hold a NUL inside a name or a value.
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
    auto it = index.find(key);
    if (it != index.end()) {
      entries[it->second].second = std::move(value);
    } else {
      index.emplace(key, entries.size());
      entries.emplace_back(std::move(key), std::move(value));
    }
  }
  return entries;
}

bool load_env(const std::optional<fs::path>& env_path, bool override) {
  fs::path path = env_path ? *env_path : _default_env_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  for (const auto& [key, value] : _parse_env_file(path)) {
    if (override || std::getenv(key.c_str()) == nullptr) ::setenv(key.c_str(), value.c_str(), 1);
  }
  return true;
}

bool credentials_present() {
  return env_nonempty("PLAID_CLIENT_ID").has_value() && env_nonempty("PLAID_SECRET").has_value();
}

std::string plaid_environment(std::string_view default_name) {
  std::string value = env_nonempty("PLAID_ENVIRONMENT").value_or(std::string(default_name));
  return text::lower(text::strip(value));
}

}  // namespace corvane::banklink
