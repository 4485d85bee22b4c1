// Profiles and the process-wide active profile: GET/POST /api/active-profile,
// GET/POST /api/profiles, POST /api/profiles/delete and /api/profiles/rename,
// and the warm-up a profile switch starts.
#pragma once

#include <cstdint>
#include <filesystem>

#include "server/switch_warmup.h"

namespace corvane::server {

// The warm-up a profile switch starts (server/switch_warmup.h runs it):
// transfers, unrealised gains, shadow rows, the data cache and the forecast
// of the profile, each with a begin line and a success or failure line
// ("[profile-switch] …"), then "[profile-switch] All caches ready.". A failed
// step does not stop the next. When `superseded` names a profile chosen since,
// it stops before its next step (or its ready line) with a line saying so and
// returns false. Never fails.
bool _warm_caches_for_profile(std::int64_t profile_id, const std::filesystem::path& db_path,
                              const SupersededBy& superseded = {});

// Binds the six profile routes.
void register_profile_routes();

}  // namespace corvane::server
