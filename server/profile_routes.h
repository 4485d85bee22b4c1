// Profiles and the process-wide active profile: GET/POST /api/active-profile,
// GET/POST /api/profiles, POST /api/profiles/delete and /api/profiles/rename,
// and the warm-up a profile switch starts.
#pragma once

#include <cstdint>
#include <filesystem>

namespace corvane::server {

// Body of the thread a profile switch starts: transfers, unrealised gains,
// shadow rows, the data cache and the forecast of the profile, each with a
// begin line and a success or failure line ("[profile-switch] …"), then
// "[profile-switch] All caches ready.". A failed step does not stop the
// next. Never fails.
void _warm_caches_for_profile(std::int64_t profile_id, const std::filesystem::path& db_path);

// Binds the six profile routes.
void register_profile_routes();

}  // namespace corvane::server
