// A profile's scenario dimensions: GET and POST /api/scenario-dimensions,
// the wholesale replacement of the list that the guided setup shares, the
// saved selection and horizon in the profile's forecast settings row, and the
// pruning of scenario-grid cells no combination needs any more.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "appstate/setup_tables.h"
#include "forecast/scenario_dimensions.h"
#include "server/http.h"
#include "server/scenario_selection.h"

namespace corvane::server {

// The dimensions as the scenario-key routines take them.
std::vector<forecast::ScenarioDimension> to_forecast_dimensions(const std::vector<ScenarioDimension>& dims);

// {id, dim_key, label, position, options: [{id, value, label, position}]}.
json dimension_json(const ScenarioDimension& d);
json dimensions_json(const std::vector<ScenarioDimension>& dims);

// Deletes the options of all the profile's dimensions, then the dimensions,
// and inserts `dims` with positions 0, 1, 2 ... in order, each followed by
// its options with positions 0, 1, 2 .... Runs on the caller's connection,
// inside the caller's transaction; failures reach the caller.
void replace_scenario_dimensions(db::Connection& conn, std::int64_t profile_id,
                                 const std::vector<forecast::ScenarioDimension>& dims);

// Stores the normalised selection as the profile's saved selection (a row is
// inserted when the profile has none), on the caller's connection inside
// the caller's transaction, the forecast settings table already ensured;
// failures reach the caller.
void store_scenario_selection(db::Connection& conn, std::int64_t profile_id, const Selection& selection);

// The same in a transaction of its own, the table ensured first, committed.
// Failures are swallowed; nothing of a failed call is committed.
void persist_scenario_selection(db::Connection& conn, std::int64_t profile_id, const Selection& selection) noexcept;

// The profile's saved plan end year and retirement year; none for a missing
// row or value, and both none on any failure.
std::pair<std::optional<int>, std::optional<int>> forecast_horizon_for_profile(db::Connection& conn,
                                                                              std::int64_t profile_id) noexcept;

// Deletes the profile's scenario-grid cells whose scenario key belongs to no
// combination of `dims` (every version and preset of that key). Failures
// are swallowed.
void prune_orphan_scenario_analysis(db::Connection& conn, std::int64_t profile_id,
                                    const std::vector<forecast::ScenarioDimension>& dims) noexcept;

// The answer of both routes for the profile, read on `conn`.
json scenario_dimensions_response(db::Connection& conn, std::int64_t profile_id);

// Binds GET and POST /api/scenario-dimensions.
void register_scenario_dimension_routes();

}  // namespace corvane::server
