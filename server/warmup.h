// Start-up bootstrap and cache warm-up: the default and Sample profiles, the
// fresh file's schema stamp, the five warm-up steps of a profile, and the
// background Sample scenario precompute.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace corvane::server {

// Ensures the default and Sample profiles and stamps a fresh file; returns the
// Sample id, or nullopt when the bootstrap failed before returning it. A
// failure prints "[startup] ensure_sample_profile failed: {error}" and
// start-up goes on.
std::optional<std::int64_t> run_sample_bootstrap(const std::filesystem::path& db_path, bool was_fresh);

// For the shutdown path: no bootstrap starts from here on, and one that is
// running is waited for, so that a shutdown never cuts the Sample bootstrap
// short (its own transaction would leave nothing of it, but the process
// would report a clean exit over a Sample it left unfinished).
void wait_until_sample_bootstrap_ends();
// Whether run_sample_bootstrap is running now.
bool sample_bootstrap_running();

// The five warm-up steps with their "[startup] step n/5" lines; a failed step
// prints its line and the next one still runs. Never fails.
void warmup_caches(std::int64_t profile_id, const std::filesystem::path& db_path);

// Body of the background precompute thread: waits `delay_seconds`, runs the
// Sample grid precompute under the background slot and reports the outcome.
// Never fails.
void seed_sample_scenarios_in_background(std::int64_t profile_id, const std::filesystem::path& db_path,
                                         double delay_seconds = 2.0);
// Starts that body on a detached thread named "sample-scenario-background".
void start_sample_scenarios_background(std::int64_t profile_id, const std::filesystem::path& db_path);

}  // namespace corvane::server
