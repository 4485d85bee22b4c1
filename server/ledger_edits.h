// Reading the JSON bodies of the ledger edit routes (cash-flow categories,
// reassignments and manual marks) and the schema routines of the marks.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::db {
class Connection;
}

namespace corvane::server {

// Their members are read by the typed reader (server/request_values.h).

// When an id names no transaction (`actual`: hash ids) or derived row
// (`derived`: child hash ids) of the profile, the 404 answer that names
// them (all of them under `unknown_ids`), so that the route stores nothing;
// nullopt when every id names a row.
std::optional<nlohmann::json> unknown_ids_answer(db::Connection& conn, std::int64_t profile_id,
                                                 const std::vector<std::string>& actual,
                                                 const std::vector<std::string>& derived);

// The vendor of a transaction: the first four characters of its trimmed
// description, upper-cased (full Unicode case mapping).
std::string vendor_key(std::string_view description);

// Schema routines of the mark routes. Each makes sure the tables its route
// writes exist in their current layout; when one is missing or lacks its
// columns, it constructs a ledger insert manager for `profile_id` (which runs
// the ledger store's whole schema set-up and migration) and closes it again.
// `conn` is only looked at, never written. Failures are swallowed.
void _ensure_transfer_table_schema(db::Connection& conn, std::int64_t profile_id);
void _ensure_shadow_transfer_table_schema(db::Connection& conn, std::int64_t profile_id);
void _ensure_stock_sale_table_schema(db::Connection& conn, std::int64_t profile_id);
void _ensure_shadow_stock_sale_table_schema(db::Connection& conn, std::int64_t profile_id);
// Always constructs the manager: besides the tables, the set-up stores the
// profile's default balance rules when it has none.
void _ensure_forecast_balance_rules_engine_schema(db::Connection& conn, std::int64_t profile_id);

// POST /api/cashflow/categories (add, reorder, rename, delete) and the
// vendor and transaction reassignments.
void register_cashflow_routes();
// POST /api/shadow-transactions and the four mark routes.
void register_mark_routes();

}  // namespace corvane::server
