// Saved forecast settings of a profile (table forecast_ui_parameters) as
// forecast-engine settings, the profile forecast rebuild that every rebuild
// no request drives goes through, and the GET/POST
// /api/forecast/ui-parameters routes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace corvane::server {

// The settings a forecast service or engine is built with when no request
// drives the forecast. Never a retirement year or excluded categories: the
// engine uses the saved retirement year.
struct ForecastEngineSettings {
  std::string forecast_version;
  std::map<std::string, std::string> scenario_selection;  // as stored, not snapped
  std::string preset_scenario = "Custom";
  bool inflation_adjusted = false;
  std::optional<double> inflation_pct;  // none: the engine falls back to 2.0
  // The saved plan end year when it lies after the current year (the year
  // the Forecast page reads to); none: the engine's default horizon.
  std::optional<std::int64_t> end_year;
};

// The profile's saved settings; the baseline context when it has no row or
// anything fails. Never fails.
ForecastEngineSettings forecast_engine_settings_for_profile(std::int64_t profile_id,
                                                            const std::filesystem::path& db_path);

// Rebuilds the profile's in-memory forecast from its live rules under its
// saved settings (after making sure its live rules hold every base seed
// rule). Failures of the forecast service reach the caller.
void refresh_forecast_for_profile(std::int64_t profile_id, const std::filesystem::path& db_path);

// Binds GET and POST /api/forecast/ui-parameters.
void register_forecast_settings_routes();

}  // namespace corvane::server
