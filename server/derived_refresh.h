// The recompute of everything the ledger derives from a profile's actual
// transactions: rollups with transfer matching, the forecast service's
// context, unrealised gains and shadow rows, then the data cache. Shared by
// POST /api/refresh, the bank refresh and the Sample reset.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane {
class StepTimer;
}

namespace corvane::server {

// Four stages in order (rollups, forecast invalidation, gains then shadow
// rows, data cache); one status text per stage of the first three, failures
// included, in that order. `timer` may be null. Never fails.
std::vector<std::string> _recompute_derived_after_actuals(std::int64_t profile_id,
                                                          const std::filesystem::path& db_path, StepTimer* timer);

}  // namespace corvane::server
