// Where the server calls into the other subsystems (ledger store,
// forecasting, bank link, Sample bootstrap). Each hook has a default in
// server/subsystem_hooks.cpp; an empty hook does nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "appstate/scenario_gate.h"
#include "ledger/derived_pipeline.h"
#include "server/forecast_settings.h"
#include "server/state.h"

namespace corvane::server {

// One component that start-up loads ahead of time on the pre-load thread.
struct PreloadComponent {
  std::string name;
  std::function<void()> load;  // throws when loading fails
};

// What the Sample scenario precompute reports.
struct SampleScenarioSummary {
  std::optional<std::string> error;
  bool seeded = false;
  std::int64_t stored_values = 0;
  bool database_busy = false;  // the error is another writer's lock held beyond the wait
};

struct Hooks {
  // ---- start-up ----
  std::vector<PreloadComponent> preload_components;
  // Bank credentials from the .env file.
  std::function<void()> load_env;
  // Points the process's seed and live rule files at the resource's seed
  // file and the database's own live rule file; returns the two paths.
  std::function<RuleFilePaths(const std::filesystem::path& db_path)> configure_forecast_paths;

  // ---- bootstrap (before listening) ----
  // Ensures the default and Sample profiles (and the Sample data) without
  // computing the scenario grid; returns the Sample profile's id.
  std::function<std::optional<std::int64_t>(const std::filesystem::path& db_path)> ensure_sample_profile;
  std::function<void(const std::filesystem::path& db_path, bool was_fresh)> stamp_fresh_database;
  // Finishes a Sample reset that was cut short; true when there was one.
  std::function<bool(const std::filesystem::path& db_path, std::int64_t sample_id)> finish_sample_reset;

  // ---- derived data (ledger/derived_pipeline.h) ----
  // Work in place of a step's own in every run of the server's (tests); none
  // (the default) runs the step's own.
  std::function<std::optional<ledger::pipeline::StepFn>(ledger::pipeline::Step)> derived_step;

  // ---- forecasting ----
  // Appends the missing base seed rules to the profile's live partition.
  std::function<void(std::int64_t profile_id, const RuleFilePaths& paths)> ensure_base_seed_rules_in_live;
  // Drops the cached context of the profile's forecast service and rebuilds it
  // in memory under `settings`.
  std::function<void(std::int64_t profile_id, const std::filesystem::path& db_path,
                     const ForecastEngineSettings& settings)>
      rebuild_forecast_service;
  // The rules the guided setup's answers and dimensions generate (throws when
  // they cannot be made); empty: the forecasting subsystem's own.
  std::function<nlohmann::ordered_json(const nlohmann::ordered_json& answers, const nlohmann::ordered_json& dimensions)>
      generate_guided_setup_rules;
  // Saves every registered forecast service; returns one failure text per
  // service that could not be saved.
  std::function<std::vector<std::string>()> save_all_forecast_services;

  // ---- scenario grid ----
  // The Sample profile's grid precompute; `slot_gate` is the gate whose
  // background slot each heavy section holds. `progress` prints one line.
  std::function<SampleScenarioSummary(const std::filesystem::path& db_path, std::int64_t profile_id,
                                      const std::function<void(std::string_view)>& progress,
                                      appstate::ScenarioGate* slot_gate)>
      ensure_sample_scenarios;
  // One scenario-grid cell of the worker.
  appstate::ScenarioGate::CellComputer compute_scenario_cell;
};

// The process's hooks, filled with the defaults on first use. Set them before
// the server starts; they are only read afterwards.
Hooks& hooks();

// The defaults (the routines of the other subsystems that are wired in).
Hooks default_hooks();

}  // namespace corvane::server
