// Program entry. With --server it runs the API server in this process;
// otherwise the desktop launcher, which until its window exists reports where
// the program keeps its files and whether the chosen database can be used.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "common/allocator.h"
#include "common/resources.h"
#include "ledger/app_paths.h"
#include "ledger/schema_compatibility.h"
#include "server/serve.h"

namespace {

int run_launcher() {
  namespace ap = corvane::app_paths;
  namespace sc = corvane::schema_compatibility;
  try {
    auto db = ap::configured_database_path();
    auto r = sc::inspect_database(db);
    fmt::print("Configuration folder: {}\n", ap::user_config_dir().string());
    fmt::print("Configuration file:   {}\n", ap::config_path().string());
    fmt::print("Database file:        {}\n", db.string());
    fmt::print("Database state:       {}{}\n", r.state, r.detail.empty() ? "" : " (" + r.detail + ")");
    fmt::print("Resource root:        {}\n", ap::resource_root().string());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> argv_text(argv, argv + argc);
  std::optional<std::string> db_path_env;
  auto server_args = corvane::server::server_arguments(argv_text, db_path_env);
  if (!server_args) return run_launcher();

  // The server rebuilds forecasts again and again; keep their memory.
  corvane::tune_allocator_for_repeated_rebuilds();
  // Before any server code runs, so every load-time path follows this file.
  if (db_path_env) ::setenv("FENNICK_DB_PATH", db_path_env->c_str(), 1);
  std::vector<char*> cargs;
  for (auto& a : *server_args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  corvane::server::ServeOptions options;
  options.self_command = {corvane::resources::executable_path().string(), "--server"};
  return corvane::server::serve_main(static_cast<int>(server_args->size()), cargs.data(), options);
}
