// Program entry. Until the server and the launcher window exist, it reports
// where the program keeps its files and whether the chosen database can be
// used.
#include <fmt/format.h>

#include <cstdio>
#include <exception>

#include "ledger/app_paths.h"
#include "ledger/schema_compatibility.h"

int main() {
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
