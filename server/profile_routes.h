// Profiles and the process-wide active profile: GET/POST /api/active-profile,
// GET/POST /api/profiles, POST /api/profiles/delete and /api/profiles/rename,
// and the warm-up a profile switch starts.
#pragma once

#include <cstddef>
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
// returns false. Never fails. `ticket`, when given, is told once the data
// cache is warm and once the warm-up ends.
class WarmupTicket;
bool _warm_caches_for_profile(std::int64_t profile_id, const std::filesystem::path& db_path,
                              const SupersededBy& superseded = {}, WarmupTicket* ticket = nullptr);

// A switch's warm-up under way, counted from before the switch answers
// until its warm-up ends or gives way, so that GET and POST
// /api/active-profile can say whether the active profile's caches are warm
// yet.
class WarmupTicket {
 public:
  explicit WarmupTicket(std::int64_t profile_id);
  ~WarmupTicket();
  WarmupTicket(const WarmupTicket&) = delete;
  WarmupTicket& operator=(const WarmupTicket&) = delete;
  // The data cache is warm (what the ledger page reads).
  void ledger_ready();
  // Every cache is warm (also the data cache); the destructor calls it.
  void done();

 private:
  std::int64_t profile_id_;
  bool ledger_ready_ = false;
  bool done_ = false;
};

struct ProfileReadiness {
  bool ledger_ready = true;  // no warm-up of the profile has yet to fill its data cache
  bool caches_ready = true;  // no warm-up of the profile is under way
};
ProfileReadiness profile_readiness(std::int64_t profile_id);

// Removes what creations of profiles that did not finish (a full disk, a
// process ended part-way) wrote under their ids, retiring the ids; such a
// profile was never listed. A creation under way in this process is left
// alone. Returns how many were removed; what cannot be removed yet stays for
// a later call. Never throws. Profile creation and the server's start call it.
std::size_t remove_unfinished_profiles(const std::filesystem::path& db) noexcept;

// Binds the six profile routes.
void register_profile_routes();

}  // namespace corvane::server
