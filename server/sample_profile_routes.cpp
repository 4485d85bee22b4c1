#include "server/sample_profile_routes.h"

#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "appstate/scenario_gate.h"
#include "common/sqlite.h"
#include "common/step_timer.h"
#include "forecast/forecast_service.h"
#include "ledger/data_cache.h"
#include "sample/sample_profile_reset.h"
#include "server/derived_refresh.h"
#include "server/http.h"
#include "server/request_values.h"
#include "server/warmup.h"

namespace corvane::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSampleNotFound = "Sample profile not found";

std::int64_t require_sample_profile() {
  auto sid = request_sample_profile_id();
  if (!sid) throw HttpFailure(404, std::string(kSampleNotFound));
  return *sid;
}

// {success, sample_profile_id} and the status record's keys.
json status_answer(std::int64_t sid, const sample::SampleProfileStatus& status) {
  json out = server_json(sample::status_to_json(status));
  out["success"] = true;
  out["sample_profile_id"] = sid;
  return out;
}

void sample_profile_status(const Request&, httplib::Response& res) {
  const std::int64_t sid = require_sample_profile();
  send_json(res, status_answer(sid, sample::sample_profile_status(request_db_path(), sid)));
}

// Resets the halves `what` names, the derived data after the actuals. The
// halves are recorded as pending before the first write and the record goes
// after the last, so that a reset cut short is finished by the next reset or
// the next start; a recompute that reported a failure leaves it recorded.
// True when the grid must be recomputed.
bool reset_halves(const fs::path& db, std::int64_t sid, sample::PendingReset what, StepTimer* timer) {
  if (!what.actuals && !what.forecast) return false;
  sample::record_pending_sample_reset(db, sid, what);
  bool complete = true;
  bool reseed = false;
  if (what.actuals) {
    sample::reset_sample_actuals(db, sid);
    DerivedRun run;
    run.timer = timer;
    // Every forecast context goes after the reset: the next read builds it.
    std::erase(run.steps, ledger::pipeline::Step::Forecast);
    complete = refresh_derived_data(sid, db, run).ok();
  }
  if (what.forecast) reseed = sample::reset_sample_forecast(db, sid);
  if (complete) sample::clear_pending_sample_reset(db, sid);
  return reseed;
}

void sample_profile_reset(const Request& req, httplib::Response& res) {
  auto timer = make_timer("api.sample_profile.reset", &req);
  try {
    const std::int64_t sid = require_sample_profile();
    const fs::path db = request_db_path();
    // An unfinished earlier reset counts as modified for its halves.
    const sample::SampleProfileStatus before = sample::sample_profile_status(db, sid);

    appstate::ScenarioGate& gate = appstate::scenario_gate();
    gate.drain();
    bool reseed = false;
    {
      appstate::ForegroundSection fg(gate, /*wait_for_idle=*/true);
      reseed = reset_halves(db, sid, {before.actuals_modified, before.forecast_modified}, timer.get());
      // Every profile's unsaved forecast context goes, not only the Sample's.
      forecast::ForecastService::invalidate_all();
      ledger::DataCache::get(sid, db.string())->invalidate();
    }
    if (reseed) start_sample_scenarios_background(sid, db);

    json out = status_answer(sid, sample::sample_profile_status(db, sid));
    out["reset_actuals"] = before.actuals_modified;
    out["reset_forecast"] = before.forecast_modified;
    out["scenario_reseed"] = reseed;
    timer->done("response jsonify");
    send_json(res, out);
  } catch (const HttpFailure&) {
    throw;
  } catch (...) {
    try {
      timer->done("ERROR (exception raised)");
    } catch (...) {
    }
    throw;
  }
}

}  // namespace

bool finish_interrupted_sample_reset(const fs::path& db_path, std::int64_t sample_id) {
  std::error_code ec;
  if (!fs::exists(db_path, ec)) return false;  // no file, nothing left unfinished
  std::optional<sample::PendingReset> pending;
  {
    db::Connection conn(db_path, db::OpenMode::ReadWrite);
    pending = sample::pending_sample_reset(conn, sample_id);
  }
  if (!pending) return false;
  // Before listening: no scenario work runs, and no forecast or ledger
  // answer has been built from the unfinished state.
  (void)reset_halves(db_path, sample_id, *pending, nullptr);
  return true;
}

void register_sample_profile_routes() {
  bind_handler("sample_profile_status", sample_profile_status);
  bind_handler("sample_profile_reset", sample_profile_reset);
}

}  // namespace corvane::server
