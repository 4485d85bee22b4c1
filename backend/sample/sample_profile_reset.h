// Whether the Sample profile still matches the shipped demonstration, the
// transactions the Sample tour points at, and the two resets.
//
// Actuals: the person's edits of transactions live in small per-profile
// tables over the imported statements (marks, splits, categories); the
// actuals are modified when any such edit exists. Forecast: the rules (the
// profile's partition of the live rule file) and the forecast settings are
// compared with the baseline that the scenario precompute recorded; custom
// forecast rows, changed dimensions or a missing baseline count as modified.
//
// reset_sample_actuals removes every edit (never the imported statements);
// the caller then re-runs transfer detection and the derived-data
// recompute. reset_sample_forecast restores rules, dimensions, settings and
// grid from the baseline, or, without one, rebuilds the demo from scratch and
// tells the caller to recompute the grid.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::db {
class Connection;
}

namespace corvane::sample {

inline constexpr std::string_view TOUR_DINNER_DESCRIPTION = "TST* RIVERSIDE BISTRO";
inline constexpr double TOUR_DINNER_AMOUNT = 150.0;
inline constexpr std::array<std::string_view, 2> TOUR_PAYBACK_DESCRIPTIONS{"VENMO PAYMENT FROM QUENDRA VOSK",
                                                                          "VENMO PAYMENT FROM PELLAM ORRIS"};
inline constexpr double TOUR_PAYBACK_AMOUNT = 50.0;

// The tables of the person's edits of actual transactions, in order.
inline constexpr std::array<std::string_view, 6> _ACTUALS_OVERRIDE_TABLES{
    "split_transactions",          "amortize_transactions",          "stock_sale_transactions",
    "shadow_transfer_transactions", "shadow_stock_sale_transactions", "transaction_category_overrides"};

struct TourTransactions {
  std::optional<std::string> dinner_hash_id;
  std::vector<std::string> payback_hash_ids;  // in the order of the two friends; missing ones left out
};

struct SampleProfileStatus {
  bool actuals_modified = false;
  bool forecast_modified = false;
  bool modified = false;
  std::optional<std::string> dinner_hash_id;
  std::vector<std::string> payback_hash_ids;
};

// {actuals_modified, dinner_hash_id, forecast_modified, modified, payback_hash_ids}.
nlohmann::ordered_json status_to_json(const SampleProfileStatus& status);

// What the precompute recorded for the profile.
struct LoadedBaseline {
  nlohmann::ordered_json rules;          // list
  nlohmann::ordered_json ui_parameters;  // object
  std::int64_t scenario_rows = 0;        // rows of the grid copy
};

// Opens its own connection. The halves of an unfinished reset count as
// modified. Missing tables never fail a test; other
// failures (a corrupt baseline text, a settings value that is no number
// where one is expected, a database that cannot be opened) reach the caller.
SampleProfileStatus sample_profile_status(const std::filesystem::path& db_path, std::int64_t profile_id);

// The newest transaction of each tour description whose amount matches
// (within 0.005).
TourTransactions tour_transactions(db::Connection& conn, std::int64_t profile_id);

// None when the baseline table or the profile's row is missing.
std::optional<LoadedBaseline> _load_baseline(db::Connection& conn, std::int64_t profile_id);

bool _actuals_modified(db::Connection& conn, std::int64_t profile_id);
bool _dimensions_modified(db::Connection& conn, std::int64_t profile_id);
bool _forecast_modified(db::Connection& conn, std::int64_t profile_id);

// Each rule as JSON text with its keys sorted at every level; the texts sorted.
std::vector<std::string> _canonical_rules(const nlohmann::ordered_json& rules);
// The captured settings with the defaults a saved row falls back on filled in.
nlohmann::json _canonical_settings(const nlohmann::ordered_json& settings);

// Deletes the profile's edits, marks, derived rows and categories, clears its
// categories in the consolidated rows, and lets a ledger manager restore the
// default categories and rebuild the rows. Database failures are thrown.
void reset_sample_actuals(const std::filesystem::path& db_path, std::int64_t profile_id);

// Restores the forecast half; true when there was no baseline, so the grid
// must be recomputed. Database and rule-file failures are thrown.
bool reset_sample_forecast(const std::filesystem::path& db_path, std::int64_t profile_id);

// A reset in progress. Its halves are recorded before the reset's first
// write and the record is removed after its last, so that a reset cut short
// (a kill, a power cut, a failure part-way) still counts as modified for
// those halves and is finished by the next reset or the next start.
inline constexpr std::string_view SAMPLE_RESET_PENDING_TABLE = "sample_profile_reset_pending";
struct PendingReset {
  bool actuals = false;
  bool forecast = false;
};
// The unfinished reset of the profile, if any.
std::optional<PendingReset> pending_sample_reset(db::Connection& conn, std::int64_t profile_id);
// Records the halves about to be reset (added to an unfinished reset's).
void record_pending_sample_reset(const std::filesystem::path& db_path, std::int64_t profile_id, PendingReset halves);
void clear_pending_sample_reset(const std::filesystem::path& db_path, std::int64_t profile_id);

// Every seed rule, activated, followed by the 16 demo rules for the year.
nlohmann::ordered_json _pristine_rules(int current_year);

}  // namespace corvane::sample
