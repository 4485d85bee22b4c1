// The warm-ups that profile switches start. At most one runs at a time; a
// switch made while one runs is taken up when it ends, and it ends early, at
// the next step boundary, when the switch it serves is no longer the latest
// (the latest switch wins). Rapid switching therefore never piles up warm-up
// threads, their database writes or their memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace corvane::server {

// The profile a later switch chose while the given warm-up ran, or nullopt
// while its own switch is still the latest.
using SupersededBy = std::function<std::optional<std::int64_t>()>;

// Records the switch to `profile_id` and starts the warm-up thread when none
// runs. `warm` defaults to _warm_caches_for_profile (tests give their own);
// it returns false when it ended early.
void start_switch_warmup(std::int64_t profile_id, const std::filesystem::path& db_path);
void start_switch_warmup(
    std::int64_t profile_id, const std::filesystem::path& db_path,
    const std::function<bool(std::int64_t, const std::filesystem::path&, const SupersededBy&)>& warm);

// ---- what a warm-up leaves held, kept while it is current ----
//
// A warm-up of a profile (at start-up or after a switch) leaves the
// profile's ledger answer and forecast in memory. The next switch to the
// profile keeps them, instead of building them again, while they are exactly
// what building them now would give: the ledger rows they were read from are
// unchanged (a change mark in the database, set before they were read and
// cleared by any write to those rows), and for the forecast also its saved
// settings, the rule files and its own tables, and no other caller has
// replaced what the service holds since.

// Before a warm-up fills the profile's ledger answer and forecast anew:
// marks the ledger rows as read from now on. Never fails (without a mark
// nothing is kept next time).
void note_ledger_read(std::int64_t profile_id, const std::filesystem::path& db_path);

// Step 4 of a switch: the profile's ledger answer kept when it is current,
// else filled again (the rollups from what is stored when that is current).
// Throws what filling it throws.
void warm_ledger_answer(std::int64_t profile_id, const std::filesystem::path& db_path);

// Step 5 of a warm-up: the profile's forecast rebuilt from its saved
// settings, as refresh_forecast_for_profile does, unless `may_keep` and the
// held one is current. Throws what the rebuild throws.
void warm_forecast(std::int64_t profile_id, const std::filesystem::path& db_path, bool may_keep);

// Waits until no warm-up runs and every switch so far has been warmed or
// superseded; false when `limit` passed first.
bool wait_for_switch_warmups(std::chrono::milliseconds limit);

}  // namespace corvane::server
