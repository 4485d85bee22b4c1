/*
 * Reads a profile's marks over a leased connection: the ledger's from its stored stamp, the
 * forecast's from forecast::scenario_cell_inputs, both inside one savepoint when asked for
 * together.
 */
#include "server/change_marks.h"

#include <exception>

#include "common/sqlite.h"
#include "forecast/forecast_service.h"
#include "ledger/derived_stamp.h"
#include "server/db_pool.h"

namespace corvane::server {

namespace {

std::string ledger_mark(db::Connection& conn, std::int64_t profile_id) {
  try {
    return ledger::derived_stamp::read(conn, profile_id, forecast::LEDGER_CHANGE_MARK_STAMP).value_or("");
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

std::string ledger_change_mark(std::int64_t profile_id) {
  auto lease = lease_connection();
  return ledger_mark(*lease, profile_id);
}

ChangeMarks change_marks(std::int64_t profile_id) {
  auto lease = lease_connection();
  ChangeMarks out;
  // One snapshot for both.
  lease->exec("SAVEPOINT change_marks");
  try {
    // A ledger read that fails gives "" and the forecast is still read; a failure of the forecast
    // read reaches the catch.
    out.ledger = ledger_mark(*lease, profile_id);
    out.forecast = forecast::scenario_cell_inputs(*lease, profile_id);
  } catch (...) {
    // ROLLBACK TO leaves the savepoint open; the RELEASE after it ends it.
    lease->exec("ROLLBACK TO change_marks");
    lease->exec("RELEASE change_marks");
    throw;
  }
  lease->exec("RELEASE change_marks");
  return out;
}

}  // namespace corvane::server
