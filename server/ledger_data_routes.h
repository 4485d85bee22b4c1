// The ledger of one profile for the browser front end: GET /api/data and
// /api/data/rollups (served from the profile's data cache), GET
// /api/data/transactions (the grid rows older than the cached ones), the
// unsaved-changes badge (POST /api/data/save, GET /api/data/status) and
// POST /api/refresh, which recomputes what the ledger derives from the
// actual transactions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvane::ledger {
class DataCache;
}

namespace corvane::server {

// The data cache of a profile of the request database, which every route
// that reads or changes the profile's ledger goes through.
std::shared_ptr<ledger::DataCache> request_ledger_cache(std::int64_t profile_id);

// The transaction limit of GET /api/data from its query text: absent or not
// an integer gives the default (20000); clamped to 0..50000, 0 meaning
// every cached row.
std::int64_t transactions_limit_from_query(const std::optional<std::string>& value);

void register_ledger_data_routes();

}  // namespace corvane::server
