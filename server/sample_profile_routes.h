// The Sample profile routes of the guided tour: whether the protected Sample
// still matches the shipped demonstration, and its reset to that state.
#pragma once

#include <cstdint>
#include <optional>

namespace corvane::server {

// The Sample profile's id on the server's database, or nullopt when there is
// none or the lookup fails.
std::optional<std::int64_t> _sample_profile_id_or_none();

// Binds GET /api/sample-profile/status and POST /api/sample-profile/reset.
void register_sample_profile_routes();

}  // namespace corvane::server
