// The forecast routes of the Forecast page: the read (GET /api/forecast), the
// override, preview, save and reset, the rule list and delete, custom rows,
// balance rules and the preset growth rates.
#pragma once

#include <functional>

#include "forecast/forecast_service.h"

namespace corvane::server {

// Binds every route listed above.
void register_forecast_routes();

// Each family on its own (register_forecast_routes binds them all).
void register_forecast_read_routes();  // read, override, preview, save, reset
void register_forecast_rule_routes();
void register_forecast_custom_rows_routes();
void register_forecast_balance_rules_routes();
void register_preset_rate_routes();

// The service step of POST /api/forecast/override: store the payload as a
// live rule of the service's profile and rebuild the context. When it fails,
// the route applies the payload to the stored tables instead. Tests replace
// it to reach that fallback; an empty function restores the real step.
using OverrideServiceStep = std::function<forecast::ForecastServiceTables(
    forecast::ForecastService& service, const forecast::Json& payload, const forecast::ForecastEngineSettings& settings)>;
void set_override_service_step(OverrideServiceStep step);
// The real step (tests wrap it).
forecast::ForecastServiceTables store_rule_and_rebuild(forecast::ForecastService& service,
                                                       const forecast::Json& payload,
                                                       const forecast::ForecastEngineSettings& settings);

}  // namespace corvane::server
