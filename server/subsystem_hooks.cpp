// The server's wiring to the other subsystems. A hook left empty here does
// nothing yet; each is replaced by the real routine as that subsystem lands.
#include <sqlite3.h>

#include "banklink/plaid_env.h"
#include "common/text.h"
#include "ledger/app_paths.h"
#include "ledger/database_manager.h"
#include "ledger/schema_compatibility.h"
#include "server/hooks.h"

namespace corvane::server {

Hooks default_hooks() {
  Hooks h;

  h.preload_components = {
      {"sqlite", [] {
         if (sqlite3_initialize() != SQLITE_OK) throw std::runtime_error("SQLite could not be initialised");
       }},
      {"unicode (ICU)", [] { (void)text::upper("corvane"); }},
  };

  h.load_env = [] { banklink::load_env(); };

  h.configure_forecast_paths = [](const std::filesystem::path& db) {
    return RuleFilePaths{app_paths::seed_forecast_path(), app_paths::live_forecast_path(db)};
  };

  // Until the database initialiser's Sample bootstrap is wired in, the
  // ledger store's set-up prepares the file: the schema and the profile
  // (1, "Personal"), but no Sample profile (so no Sample precompute).
  h.ensure_sample_profile = [](const std::filesystem::path& db) -> std::optional<std::int64_t> {
    ledger::DatabaseManager manager(db, {}, Value(1));
    manager.close();
    return std::nullopt;
  };
  h.stamp_fresh_database = [](const std::filesystem::path& db, bool was_fresh) {
    schema_compatibility::stamp_fresh_database(db, was_fresh);
  };

  // Warm-up steps: wired when the ledger's summariser, derived rows and data
  // cache land.
  h.refresh_transfers = {};
  h.refresh_unrealized_gains = {};
  h.refresh_shadow_transactions = {};
  h.warm_rollups = {};
  h.warm_transactions = {};

  // Forecasting: wired when the rule files and the forecast service land.
  h.ensure_base_seed_rules_in_live = {};
  h.rebuild_forecast_service = {};
  h.save_all_forecast_services = {};

  // Scenario grid: wired when the Sample precompute and the cell computation land.
  h.ensure_sample_scenarios = {};
  h.compute_scenario_cell = {};
  return h;
}

Hooks& hooks() {
  static Hooks h = default_hooks();
  return h;
}

}  // namespace corvane::server
