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

// After a write that changes what the profile's forecast reads (its
// transactions, their categories, their transfer, stock-sale, amortise and
// split marks, its balances): the forecast service forgets its context and
// its preloaded ledger, and the stored forecast counts as out of date until
// the next save, so the next read rebuilds from the rules and the ledger as
// it is now. Never fails; a failure is logged.
void forecast_follows_ledger(std::int64_t profile_id);
void forecast_follows_ledger(std::int64_t profile_id, const std::filesystem::path& db_path);

// Four stages in order (rollups, forecast invalidation, gains then shadow
// rows, data cache); one status text per stage of the first three, failures
// included, in that order. `timer` may be null. Never fails.
std::vector<std::string> _recompute_derived_after_actuals(std::int64_t profile_id,
                                                          const std::filesystem::path& db_path, StepTimer* timer);

}  // namespace corvane::server
