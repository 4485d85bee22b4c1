/*
 * Finds a table's CREATE statement by exact name in three constant lists, giving an empty view for
 * a name in none of them.
 */
#include "ledger/ledger_schema.h"

namespace corvane::ledger::schema {

std::string_view table_ddl(std::string_view table) {
  // Tables that neither migration list carries, listed here so that the lookup still finds them.
  static constexpr TableDefinition kOthers[] = {
      {"profiles", PROFILES_DDL},
      {"user_preferences", USER_PREFERENCES_DDL},
      {"scenario_dimensions", SCENARIO_DIMENSIONS_DDL},
      {"scenario_dimension_options", SCENARIO_DIMENSION_OPTIONS_DDL},
      {"plaid_connections", PLAID_CONNECTIONS_DDL},
  };
  for (const auto& t : PER_PROFILE_MIGRATION_TABLES)
    if (t.name == table) return t.ddl;
  for (const auto& t : FORECAST_MIGRATION_TABLES)
    if (t.name == table) return t.ddl;
  for (const auto& t : kOthers)
    if (t.name == table) return t.ddl;
  return {};
}

}  // namespace corvane::ledger::schema
