// initialize_db: prepares a database file with the default and Sample
// profiles, the bank-link tables and, on request, the Sample scenario grid.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>

#include "forecast/forecast_parameters.h"
#include "ledger/schema_compatibility.h"
#include "sample/initialize_db.h"

namespace {

constexpr const char* EXAMPLES = R"(Examples:
  initialize_db                                   # Full initialization without Plaid sample data
  initialize_db --debug                           # Also load your own statement files from data/ into the Personal profile
  initialize_db --plaid-sample                    # Full initialization with Plaid sample data
  initialize_db --plaid-only                      # Only the Plaid tables, left empty
  initialize_db --plaid-only --plaid-sample       # Only the Plaid tables, with sample data
  initialize_db --populate-plaid                  # Fill the existing Plaid tables with sample data
  initialize_db --skip-sample-scenarios           # Fast rebuild; the running server fills Scenario Analysis in the background)";

}  // namespace

int main(int argc, char** argv) {
  namespace sample = corvane::sample;
  CLI::App app{"Initialize database with statement files and/or Plaid tables"};
  app.footer(EXAMPLES);
  bool plaid_only = false, plaid_sample = false, populate_plaid = false, debug = false;
  bool seed_scenarios = false, skip_scenarios = false;
  std::string db_path{sample::DEFAULT_DB_PATH};
  app.add_flag("--plaid-only", plaid_only, "Only initialize Plaid tables (skip regular statement file initialization)");
  app.add_flag("--plaid-sample", plaid_sample,
               "Populate Plaid tables with sandbox sample data (default: False, creates empty tables)");
  app.add_flag("--populate-plaid", populate_plaid,
               "Populate existing Plaid tables with sample data (requires tables to already exist)");
  app.add_flag("--debug", debug, "Load real (unmasked) CSV files from data/ into the Personal profile");
  app.add_option("--db-path", db_path, "Path to the database file (default: backend/database.db)");
  auto* seed = app.add_flag("--seed-sample-scenarios", seed_scenarios,
                            "Synchronously pre-compute the Sample profile's Scenario Analysis snapshot during "
                            "initialization.");
  auto* skip = app.add_flag("--skip-sample-scenarios", skip_scenarios,
                            "Skip pre-computing the Sample profile's Scenario Analysis snapshot (default). The "
                            "running server seeds it in the background.");
  seed->excludes(skip);
  skip->excludes(seed);
  CLI11_PARSE(app, argc, argv);

  try {
    // A file the server would refuse is left as it is.
    corvane::schema_compatibility::require_compatible_database(db_path);
    // The rules of every step go to the live rule file beside this database.
    corvane::forecast::configure_forecast_paths(db_path);
    if (populate_plaid) {
      sample::seed_forecast_balance_rules_engine_defaults(db_path);
      sample::seed_forecast_ui_parameters_defaults(db_path);
      sample::populate_plaid_sample_data(db_path);
    } else if (plaid_only) {
      sample::initialize_plaid_tables(db_path, plaid_sample);
    } else {
      sample::initialize_database(db_path, true, plaid_sample, seed_scenarios);
      if (debug) sample::initialize_debug_database(db_path);
    }
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "initialize_db: error: %s\n", e.what());
    return 1;
  }
  // A statement file it was asked to import and skipped (its warning line
  // printed, the rest done) is a failure of the run.
  return sample::skipped_file_count() > 0 ? 1 : 0;
}
