// The Sample profile routes of the guided tour: whether the protected Sample
// still matches the shipped demonstration, and its reset to that state.
#pragma once

#include <cstdint>
#include <filesystem>

namespace corvane::server {

// Binds GET /api/sample-profile/status and POST /api/sample-profile/reset.
void register_sample_profile_routes();

// Finishes a Sample reset that was cut short (its halves are recorded as
// pending until the reset's last write): the halves are reset again, with
// the derived-data recompute after the actuals. The start-up bootstrap
// calls it; false when no reset was pending.
bool finish_interrupted_sample_reset(const std::filesystem::path& db_path, std::int64_t sample_id);

}  // namespace corvane::server
