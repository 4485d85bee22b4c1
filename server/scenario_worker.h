// The scenario-analysis worker's side in the server: the computation of one
// grid cell (the default of hooks().compute_scenario_cell) and the enqueue
// that hands cells to the process's scenario gate, whose worker computes
// them one at a time and stores each value in `scenario_analysis`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "appstate/scenario_gate.h"

namespace corvane::server {

// Years a grid cell may ask for: the years a request may name as the end of
// a forecast (clamp_request_year, server/request_values.h).
int clamp_grid_year(std::int64_t year);

// Whether a grid year ends before the forecast's first day (1 January of
// the current year): the grid has no value there, neither computed nor
// borrowed from another year.
bool grid_year_before_forecast(std::int64_t year);

// The last year the cell's forecast runs to: the later of the cell's year
// and the profile's saved plan end year, kept within the grid years.
int cell_engine_end_year(const appstate::ScenarioCellTask& task);

// The projected total balance at the end of the cell's year, computed in
// memory from the profile's active rules for the cell's selection and
// preset; none when the year ends before the forecast's first day, the
// profile has no rules or no forecast day falls on or before
// "{end_year}-12-31" (the last such day's balance otherwise). The run
// starts from the ledger figures the profile's forecast service holds
// (ForecastService::base_figures), so the cells of a grid read the ledger
// once between two changes of it. Throws when the forecast run fails.
// Writes nothing to the forecast tables.
std::optional<double> compute_scenario_cell_value(const appstate::ScenarioCellTask& task);

// What the cell's value is computed from (forecast::scenario_cell_inputs of
// its profile), read on a short connection of its own; the gate's worker
// stores it with the value.
std::string scenario_cell_inputs_of(const appstate::ScenarioCellTask& task);

// Queues the cells on the process's gate and makes sure a worker runs;
// returns the number queued.
std::size_t enqueue_scenario_compute(std::vector<appstate::ScenarioCellTask> tasks);

}  // namespace corvane::server
