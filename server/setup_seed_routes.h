// The guided setup's server side: POST /api/setup/preview and
// /api/setup/preview-rules (answers and picked axes projected into scenario
// dimensions and rules; nothing read or written) and POST /api/setup/seed
// (answers, dimensions, saved selection, profile name and rules stored, the
// profile's forecast rebuilt and saved).
#pragma once

#include <cstdint>

#include "forecast/values.h"
#include "server/http.h"

namespace corvane::server {

// Most dependents any one answer or option stands for in the projection and
// the generated rules: the future-children range gives at most the values 0
// to this cap. The stored answers keep what was sent.
inline constexpr std::int64_t MAX_SETUP_DEPENDENTS = 100;

// The picked axes of a request body (`scenario_axes`, `sub_scenario_axes`,
// then `dimensions`) projected into at most five dimensions
// [{dim_key, label, options: [{value, label}]}]. Throws for answers that are
// not an object and for an axis list that is neither a list nor text.
forecast::Json wizard_dimensions_from_payload(const json& body);

// Binds the three routes.
void register_setup_seed_routes();

}  // namespace corvane::server
