/*
 * Runs each schema statement in its own try, tables before indexes, so one failing leaves the rest
 * to run.
 */
#include "server/forecast_custom_rows_schema.h"

#include "common/sqlite.h"

namespace corvane::server {

void _ensure_forecast_custom_rows_schema(db::Connection& conn) noexcept {
  for (std::string_view ddl : {FORECAST_CUSTOM_ROWS_DDL, FORECAST_CUSTOM_ROW_VALUES_DDL, FORECAST_CUSTOM_ROWS_INDEXES_DDL}) {
    try {
      conn.exec(ddl);
    } catch (...) {
    }
  }
}

}  // namespace corvane::server
