#include "server/ledger_data_routes.h"

#include <algorithm>

#include "appstate/scenario_gate.h"
#include "ledger/data_cache.h"
#include "server/derived_refresh.h"
#include "server/http.h"

namespace corvane::server {

namespace {

std::shared_ptr<ledger::DataCache> cache_of(const Request& req) {
  return ledger::DataCache::get(profile_id_from_request(req), request_db_path().string());
}

// A ledger read under the scenario pause (no new scenario cell starts while
// it runs), answered with the cache's own text.
template <class Read>
void ledger_read(const Request& req, httplib::Response& res, std::string_view op, Read&& read) {
  auto timer = make_timer(op, &req);
  timer->mark("request received");
  try {
    appstate::ForegroundSection pause(appstate::scenario_gate());
    const std::string body = read(*cache_of(req), timer.get()).dump();
    timer->done("response jsonify");
    res.status = 200;
    res.set_content(body, "application/json");
  } catch (...) {
    timer->done("ERROR (exception raised)");
    throw;
  }
}

void get_data(const Request& req, httplib::Response& res) {
  const std::int64_t limit = transactions_limit_from_query(req.query("transactions_limit"));
  ledger_read(req, res, "api.data",
              [&](ledger::DataCache& cache, StepTimer* t) { return cache.get_data(limit, t); });
}

void get_data_rollups(const Request& req, httplib::Response& res) {
  ledger_read(req, res, "api.data.rollups", [](ledger::DataCache& cache, StepTimer* t) { return cache.get_rollups(t); });
}

void save_data(const Request& req, httplib::Response& res) {
  // Every edit route has written its change already: only the badge's
  // counter goes back to 0.
  cache_of(req)->acknowledge_save();
  send_json(res, {{"success", true}, {"unsaved_count", 0}});
}

void data_status(const Request& req, httplib::Response& res) {
  auto cache = cache_of(req);
  const std::int64_t n = cache->unsaved_count();
  send_json(res, {{"success", true}, {"unsaved_count", n}, {"has_unsaved_changes", n > 0}});
}

void refresh(const Request& req, httplib::Response& res) {
  auto timer = make_timer("api.refresh", &req);
  timer->mark("request received");
  const std::int64_t pid = profile_id_from_request(req);
  std::vector<std::string> details;
  try {
    appstate::ScenarioGate& gate = appstate::scenario_gate();
    gate.drain();
    timer->mark("scenario queue drained");
    // After the cell in flight, if any; none starts until the pause ends.
    appstate::ForegroundSection pause(gate, /*wait_for_idle=*/true);
    details = _recompute_derived_after_actuals(pid, request_db_path(), timer.get());
  } catch (...) {
    timer->done("ERROR (exception raised)");
    throw;
  }
  timer->done("response jsonify");
  send_json(res, {{"success", true}, {"message", "Data refreshed successfully"}, {"details", details}});
}

}  // namespace

std::int64_t transactions_limit_from_query(const std::optional<std::string>& value) {
  std::int64_t limit = ledger::DEFAULT_TRANSACTIONS_LIMIT;
  if (value) {
    if (auto n = integer_text(*value)) limit = *n;
  }
  return std::clamp<std::int64_t>(limit, 0, ledger::MAX_TRANSACTIONS_LIMIT);
}

void register_ledger_data_routes() {
  bind_handler("get_data", get_data);
  bind_handler("get_data_rollups", get_data_rollups);
  bind_handler("save_data", save_data);
  bind_handler("data_status", data_status);
  bind_handler("refresh", refresh);
}

}  // namespace corvane::server
