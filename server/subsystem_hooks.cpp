// The server's wiring to the other subsystems. A hook left empty here does
// nothing.
#include <sqlite3.h>

#include <memory>

#include "banklink/plaid_env.h"
#include "common/text.h"
#include "forecast/forecast_parameters.h"
#include "forecast/forecast_service.h"
#include "forecast/preset_scenario_rates.h"
#include "ledger/app_paths.h"
#include "ledger/data_cache.h"
#include "ledger/database_manager.h"
#include "ledger/schema_compatibility.h"
#include "sample/initialize_db.h"
#include "sample/sample_scenarios.h"
#include "server/hooks.h"
#include "server/log.h"
#include "server/sample_profile_routes.h"
#include "server/scenario_worker.h"

namespace corvane::server {

namespace {

// The saved settings as the forecast engine takes them: no retirement year
// or excluded categories, so the engine uses the saved retirement year.
forecast::ForecastEngineSettings engine_settings(const ForecastEngineSettings& s) {
  forecast::ForecastEngineSettings e;
  e.forecast_version = s.forecast_version;
  e.scenario_selection = forecast::ScenarioSelection(s.scenario_selection.begin(), s.scenario_selection.end());
  e.preset_scenario = s.preset_scenario;
  e.inflation_adjusted = s.inflation_adjusted;
  e.inflation_pct = s.inflation_pct;
  e.end_year = s.end_year;
  return e;
}

}  // namespace

Hooks default_hooks() {
  Hooks h;

  h.preload_components = {
      {"sqlite", [] {
         if (sqlite3_initialize() != SQLITE_OK) throw std::runtime_error("SQLite could not be initialised");
       }},
      {"unicode (ICU)", [] { (void)text::upper("corvane"); }},
      {"preset growth rates", [] { (void)forecast::load_preset_growth_rates(); }},
  };

  h.load_env = [] { banklink::load_env(); };

  h.configure_forecast_paths = [](const std::filesystem::path& db) {
    auto [seed, live] = forecast::configure_forecast_paths(db);
    return RuleFilePaths{seed, live};
  };

  // The default and Sample profiles with the Sample's data, and the Sample's
  // demo set-up with its derived rows, so that its first read already gives
  // the figures every later one does; the Sample's scenario grid is left to
  // the background precompute (which makes the set-up itself when it failed
  // here).
  h.ensure_sample_profile = [](const std::filesystem::path& db) -> std::optional<std::int64_t> {
    const std::int64_t sample_id = sample::ensure_sample_profile(db, false);
    try {
      sample::prepare_sample_demo(db, sample_id);
    } catch (...) {
      print_line("[startup] The Sample's demo set-up failed (the background precompute tries again): " +
                 failure_text(std::current_exception()));
    }
    return sample_id;
  };
  h.stamp_fresh_database = [](const std::filesystem::path& db, bool was_fresh) {
    schema_compatibility::stamp_fresh_database(db, was_fresh);
  };
  h.finish_sample_reset = finish_interrupted_sample_reset;

  h.ensure_base_seed_rules_in_live = [](std::int64_t profile_id, const RuleFilePaths& paths) {
    forecast::ensure_base_seed_rules_in_live(forecast::ProfileRef(profile_id), paths.seed, paths.live);
  };
  // The profile's forecast service drops its context and rebuilds it in
  // memory; the service is held across both, so no other caller loads a
  // context in between.
  h.rebuild_forecast_service = [](std::int64_t profile_id, const std::filesystem::path& db,
                                  const ForecastEngineSettings& settings) {
    auto service = forecast::ForecastService::get(profile_id, db);
    auto held = service->hold();
    service->invalidate();
    service->refresh(engine_settings(settings));
  };
  h.save_all_forecast_services = [] { return forecast::ForecastService::save_all(); };

  // Each heavy block of the Sample precompute holds the gate's background slot.
  h.ensure_sample_scenarios = [](const std::filesystem::path& db, std::int64_t profile_id,
                                 const std::function<void(std::string_view)>& progress,
                                 appstate::ScenarioGate* slot_gate) {
    sample::ScenarioSlotFactory slot;
    if (slot_gate)
      slot = [slot_gate]() -> std::shared_ptr<void> { return std::make_shared<appstate::BackgroundSlot>(slot_gate); };
    const sample::SampleScenarioSummary s = sample::ensure_sample_scenarios(db, profile_id, false, progress, slot);
    return SampleScenarioSummary{s.error, s.seeded, s.analysis_rows, s.database_busy};
  };
  // One scenario-grid cell: a forecast run in memory on the worker thread.
  h.compute_scenario_cell = compute_scenario_cell_value;
  return h;
}

Hooks& hooks() {
  static Hooks h = default_hooks();
  return h;
}

}  // namespace corvane::server
