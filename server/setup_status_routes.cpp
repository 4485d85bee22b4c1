/*
 * Reads and clears one profile's setup flag in user_preferences. Both handlers settle the profile
 * first, lease a connection and make sure the tables exist before any query runs. A status request
 * answers its own database failures with the flag as false, while a failed reset leaves the
 * handler as an exception and never reports success.
 */
#include "server/setup_status_routes.h"

#include <cmath>
#include <stdexcept>

#include "appstate/setup_tables.h"
#include "common/sqlite.h"
#include "server/db_pool.h"
#include "server/http.h"
#include "server/scenario_selection.h"

namespace corvane::server {

namespace {

// The stored flag read as a whole number; NULL counts as 0.
bool flag_set(const Value& v) {
  if (v.is_null()) return false;
  if (v.is_int()) return v.as_int() != 0;
  // The fraction is dropped before the test: 0.5 becomes 0 and reads as not set, 1.5 becomes 1 and
  // reads as set.
  if (v.is_double()) return std::trunc(v.as_double()) != 0.0;
  if (v.is_text()) {
    // Text that is no whole number falls through to the throw, which setup_status turns into its
    // failure answer.
    if (auto n = integer_text(v.as_text())) return *n != 0;
  }
  throw std::runtime_error("setup_complete is not a whole number");
}

void setup_status(const Request& req, httplib::Response& res) {
  // Read outside the try because the failure answer also names the profile.
  const std::int64_t pid = fallback_profile_id(req);
  json answer;
  try {
    auto lease = lease_connection();
    db::Connection& conn = *lease;
    appstate::ensure_setup_tables(conn);
    auto st = conn.prepare(
        "SELECT setup_complete, country, currency, display_name FROM user_preferences WHERE profile_id = ?");
    st.bind_all(pid);
    // With no row the answer leaves out country, currency and display_name; a row holding NULLs
    // gives them as empty strings.
    if (!st.step()) {
      answer = {{"success", true}, {"setup_complete", false}, {"profile_id", pid}};
    } else {
      answer = {{"success", true},
                {"setup_complete", flag_set(st.col_value(0))},
                {"profile_id", pid},
                {"country", st.col_opt_text(1).value_or("")},
                {"currency", st.col_opt_text(2).value_or("")},
                {"display_name", st.col_opt_text(3).value_or("")}};
    }
  } catch (...) {
    // The launcher then treats the profile as not set up.
    send_caught_failure(req, res, FailureKey::Message, std::current_exception(),
                        {{"setup_complete", false}, {"profile_id", pid}});
    return;
  }
  send_json(res, answer);
}

void setup_reset(const Request& req, httplib::Response& res) {
  const std::int64_t pid = fallback_profile_id(req);
  {
    auto lease = lease_connection();
    db::Connection& conn = *lease;
    appstate::ensure_setup_tables(conn);
    db::Transaction tx(conn);
    // Gives a profile without a row one to update. OR IGNORE passes over a conflicting row, whose
    // other answers survive because the UPDATE touches only the flag and the time.
    conn.execute("INSERT OR IGNORE INTO user_preferences (profile_id, setup_complete) VALUES (?, 0)", pid);
    conn.execute("UPDATE user_preferences SET setup_complete = 0, updated_at = CURRENT_TIMESTAMP WHERE profile_id = ?",
                 pid);
    tx.commit();
  }
  send_json(res, {{"success", true}, {"profile_id", pid}});
}

}  // namespace

void register_setup_status_routes() {
  bind_handler("setup_status", setup_status);
  bind_handler("setup_reset", setup_reset);
}

}  // namespace corvane::server
