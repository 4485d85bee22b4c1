#include "launcher/entry.h"

#include <cstdlib>
#include <optional>

#include "server/serve.h"

namespace corvane::launcher {

int app_entry(const std::vector<std::string>& argv, const EntryRoles& roles) {
  std::optional<std::string> db_path_env;
  auto server_args = server::server_arguments(argv, db_path_env);
  if (!server_args) return roles.launcher(argv.empty() ? std::string("corvane") : argv.front());
  // Before any server code runs, so every load-time path follows this file.
  if (db_path_env) ::setenv("FENNICK_DB_PATH", db_path_env->c_str(), 1);
  return roles.server(*server_args);
}

}  // namespace corvane::launcher
