// The Sample profile's scenario demonstration and its precomputed grid.
//
// ensure_sample_scenarios gives the Sample the two demo dimensions and the
// sixteen demo rules, fixes a stable forecast context in its settings,
// removes its stored forecast, records a baseline of its rules and settings,
// warms its derived data and then runs one forecast per demo combination and
// market preset (15 x 6), storing the year-end total balance of every year of
// the plan in `scenario_analysis` and a baseline copy of that grid. A later
// call that finds the grid complete returns at once, unless forced.
//
// The part before the grid (the dimensions, rules, settings, baseline and
// derived data) is also `prepare_sample_demo`, which the server runs before
// it listens: the Sample's figures are then the same from its first read on,
// and the background grid only reads the ledger. ensure_sample_scenarios
// skips that part when it finds it done.
//
// Each block of heavy work runs inside the scenario slot when a slot factory
// is given (the server's priority gate); no database connection is held
// across blocks, and the forecast runs hold no write transaction: the grid
// is written at the end in one short transaction.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/derived_pipeline.h"
#include "common/value.h"
#include "sample/initialize_db.h"

namespace corvane::db {
class Connection;
}

namespace corvane::sample {

// What a precompute did.
struct SampleScenarioSummary {
  bool seeded = false;        // seeding and grid computation ran to their end
  std::int64_t rules = 0;     // demo rules written
  std::int64_t analysis_rows = 0;  // grid values stored
  std::optional<std::string> error;
  // The error is the database's lock held by another writer beyond the wait
  // (a long upload, say): a later run may well succeed.
  bool database_busy = false;
  std::optional<int> plan_end_year;    // once the context was computed
  std::optional<int> retirement_year;  // once the context was computed

  bool operator==(const SampleScenarioSummary&) const = default;
};

// The summary as one JSON object line (keys seeded, rules, analysis_rows,
// error, and the two years when present).
std::string summary_text(const SampleScenarioSummary& summary);

// The demo's forecast context for today.
struct SampleForecastContext {
  int current_year = 0;
  std::string version;  // "v" + YYYYMMDD
  int plan_end_year = 0;
  int retirement_year = 0;
};

// Receives one progress line at a time.
using ProgressFn = std::function<void(std::string_view)>;
// Makes one scoped guard that is held around a block of heavy work.
using ScenarioSlotFactory = std::function<std::shared_ptr<void>()>;

// Columns of forecast_ui_parameters captured in the baseline, in order.
inline constexpr std::array<std::string_view, 8> _UI_PARAMETER_COLUMNS{
    "plan_end_year",   "retirement_year",  "inflation_pct",          "inflation_adjusted",
    "preset_scenario", "forecast_version", "scenario_selection_json", "balance_basis"};
// Columns of scenario_analysis copied into the grid baseline.
inline constexpr std::array<std::string_view, 6> _SCENARIO_ANALYSIS_COLUMNS{
    "forecast_version", "scenario_key", "preset_scenario", "metric", "end_year", "value"};

inline constexpr std::string_view SAMPLE_DEFAULT_PRESET = "Base - Stable";
inline constexpr std::string_view NO_GRID_VALUES_ERROR =
    "computed no scenario-analysis values (no forecast balances available)";

// Runs the whole precompute (see above). Never throws for an ordinary
// failure: it is reported in `error`.
SampleScenarioSummary ensure_sample_scenarios(const std::filesystem::path& db_path = std::filesystem::path(DEFAULT_DB_PATH),
                                              std::int64_t profile_id = 2, bool force = false,
                                              const ProgressFn& progress = {},
                                              const ScenarioSlotFactory& scenario_slot = {});

// Plan end at birth year + 90 (current year + 50 without a birth year),
// retirement at birth year + 65 (current year + 40), both at least next year,
// retirement at most the plan end. The birth year is the first four
// characters of the saved birthdate_ymd when they are digits.
SampleForecastContext sample_forecast_context(db::Connection& conn, std::int64_t profile_id);

// Ensures the settings table, creates the profile's row when missing and sets
// the demo's version, plan end, retirement, default selection, the preset
// "Base - Stable" where unset, and updated_at; commits.
void _seed_ui_parameters(db::Connection& conn, std::int64_t profile_id, std::string_view version,
                         int plan_end_year, int retirement_year);
// Deletes the profile's stored forecast rows (each table on its own); commits.
void _clear_persisted_forecast(db::Connection& conn, std::int64_t profile_id);

// Creates sample_profile_baseline and sample_scenario_analysis_baseline when
// missing.
void ensure_sample_baseline_tables(db::Connection& conn);

// The profile's live rules as a list (empty when it has none).
nlohmann::ordered_json live_rule_list(std::int64_t profile_id);

// Records the profile's live rules and captured settings; commits.
void capture_forecast_baseline(db::Connection& conn, std::int64_t profile_id);
// Replaces the profile's grid baseline by a copy of its scenario_analysis
// rows; commits.
void capture_scenario_analysis_baseline(db::Connection& conn, std::int64_t profile_id);

// The profile's captured settings: those of _UI_PARAMETER_COLUMNS the table
// has, from its row; an empty object when the table or row is missing.
nlohmann::ordered_json read_captured_ui_parameters(db::Connection& conn, std::int64_t profile_id);

// Whether the grid holds at least every demo combination for every preset
// and more than one end year. Any failure counts as not complete.
bool _already_seeded(db::Connection& conn, std::int64_t profile_id);

// The stamp (see ledger/derived_stamp.h) that prepare_sample_demo stores
// once the whole set-up is made; a Sample reset keeps it (the reset makes
// its own set-up).
inline constexpr std::string_view SAMPLE_DEMO_PREPARED_STAMP = "sample_demo_prepared";
// Whether the demo set-up was made whole (its stamp is stored). Any failure
// counts as not made.
bool _sample_demo_prepared(db::Connection& conn, std::int64_t profile_id);

// The seeding block of the precompute on the caller's connection: the demo
// context, the demo rules written into the profile's partition, the demo
// dimensions, the stored forecast cleared, the demo settings and the
// forecast baseline. Returns the context and the number of rules written;
// failures reach the caller. With `summary`, the years and the rule count
// are put into it as soon as they are known.
struct SampleDemoSeeding {
  SampleForecastContext context;
  int rules = 0;
};
SampleDemoSeeding _seed_sample_demo(db::Connection& conn, std::int64_t profile_id,
                                    SampleScenarioSummary* summary = nullptr);

// The demo set-up before the grid: unless forced, nothing when the grid is
// complete or the set-up was made (see _sample_demo_prepared); else the
// seeding block, the warm-up of the profile's derived data and, once that
// succeeded, the stamp, each inside the scenario slot when a factory is
// given. Returns what the seeding gave when it ran; its failures reach the
// caller (a failed derived step as its own failure, the set-up unstamped).
std::optional<SampleDemoSeeding> prepare_sample_demo(const std::filesystem::path& db_path, std::int64_t profile_id,
                                                     bool force = false, const ScenarioSlotFactory& scenario_slot = {},
                                                     SampleScenarioSummary* summary = nullptr);
// The derived-data steps the grid reads: transfers, unrealised gains,
// shadow rows and the rollups, each step's outcome returned.
ledger::pipeline::RunResult _warm_profile_caches(const std::filesystem::path& db_path, std::int64_t profile_id);

// The year-end total balances of a breakdown table (`day`,
// `total_balance`): the last readable row of each calendar year.
std::vector<std::pair<int, double>> _year_end_balances(const Table* breakdown);

}  // namespace corvane::sample
