// sample_scenarios: seeds the Sample profile's demo scenarios and
// precomputes its scenario grid.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "common/allocator.h"
#include "common/sqlite.h"
#include "forecast/forecast_parameters.h"
#include "ledger/schema_compatibility.h"
#include "sample/sample_scenarios.h"

namespace {

// The id of the profile named Sample (without letter case), if any.
std::optional<std::int64_t> sample_profile_id(const std::string& db_path) {
  corvane::db::Connection conn(db_path, corvane::db::OpenMode::ReadWrite, corvane::sample::INITIALIZER_BUSY_TIMEOUT);
  return corvane::sample::find_sample_profile_id(conn);
}

}  // namespace

int main(int argc, char** argv) {
  namespace sample = corvane::sample;
  CLI::App app{"Seed demo scenarios for the Sample profile"};
  std::string db_path{sample::DEFAULT_DB_PATH};
  std::int64_t profile_id = 2;
  bool force = false;
  app.add_option("--db-path", db_path, "Path to the database file (default: backend/database.db)");
  app.add_option("--profile-id", profile_id, "Id of the Sample profile (default: 2)");
  app.add_flag("--force", force, "Seed and recompute even when the grid is complete");
  CLI11_PARSE(app, argc, argv);
  // The grid is many forecast rebuilds in a row; keep their memory.
  corvane::tune_allocator_for_repeated_rebuilds();

  try {
    // A file the server would refuse is left as it is.
    corvane::schema_compatibility::require_compatible_database(db_path);
    std::optional<std::int64_t> sample_id = sample_profile_id(db_path);
    if (!sample_id || *sample_id != profile_id) {
      std::fprintf(stderr, "sample_scenarios: error: profile %lld is not the %s profile of %s%s\n",
                   static_cast<long long>(profile_id), std::string(sample::SAMPLE_PROFILE_NAME).c_str(),
                   db_path.c_str(),
                   sample_id ? (" (that is profile " + std::to_string(*sample_id) + ")").c_str()
                             : " (it has none; run initialize_db first)");
      return 2;
    }
    // Rules go to the live rule file beside this database.
    corvane::forecast::configure_forecast_paths(db_path);
    const sample::SampleScenarioSummary summary = sample::ensure_sample_scenarios(db_path, profile_id, force);
    std::printf("%s\n", sample::summary_text(summary).c_str());
    std::fflush(stdout);
    return summary.error ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sample_scenarios: error: %s\n", e.what());
    return 1;
  }
}
