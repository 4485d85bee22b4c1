// The Sample profile routes of the guided tour: whether the protected Sample
// still matches the shipped demonstration, and its reset to that state.
#pragma once

namespace corvane::server {

// Binds GET /api/sample-profile/status and POST /api/sample-profile/reset.
void register_sample_profile_routes();

}  // namespace corvane::server
