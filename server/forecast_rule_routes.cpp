// GET /api/forecast/parameters and DELETE /api/forecast/parameters/<rule_id>:
// the rules behind a profile's forecast (the shared seed rules and the
// profile's live partition) and the removal of one, which marks it ignored
// in the live partition instead of deleting it.
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "forecast/forecast_parameters.h"
#include "server/forecast_routes.h"
#include "server/http.h"
#include "server/request_values.h"
#include "server/state.h"

namespace corvane::server {

namespace {

void get_forecast_parameters(const Request& req, httplib::Response& res) {
  const std::int64_t pid = profile_id_from_request(req);
  const RuleFilePaths& paths = rule_file_paths();
  const forecast::Json data = forecast::load_parameters(forecast::ProfileRef(pid), paths.seed, paths.live);
  send_json(res, {{"success", true},
                  {"profile_id", pid},
                  {"seed_parameters", server_json(forecast::member(data, "seed_parameters"))},
                  {"live_parameters", server_json(forecast::member(data, "live_parameters"))},
                  {"active_parameters", server_json(forecast::get_active_parameters(data))}});
}

void delete_forecast_parameter_rule(const Request& req, httplib::Response& res) {
  const std::string rule_id = text::strip(req.path_param(1));
  if (rule_id.empty()) throw HttpFailure(400, "rule_id is required");
  const std::int64_t pid = profile_id_from_request(req);
  const RuleFilePaths& paths = rule_file_paths();
  const forecast::ProfileRef profile(pid);

  forecast::LiveRulesLock lock(paths.live);
  if (!forecast::ignore_live_rule_by_id(rule_id, profile, paths.live)) {
    // Not found, or found and the file could not be written: only the first
    // is the user's to hear as "not found".
    const std::string wanted = forecast::folded_text(forecast::Json(rule_id));
    const forecast::Json live = forecast::load_live_parameters(profile, paths.live);
    for (const auto& rule : forecast::_rule_list(forecast::member(live, "live_parameters")))
      if (forecast::folded_text(forecast::member(rule, "id")) == wanted)
        throw std::runtime_error("the live rule file could not be written");
    throw HttpFailure(404, "Rule not found: " + rule_id);
  }
  send_json(res, {{"success", true}});
}

}  // namespace

void register_forecast_rule_routes() {
  bind_handler("get_forecast_parameters", get_forecast_parameters);
  bind_handler("delete_forecast_parameter_rule", delete_forecast_parameter_rule);
}

}  // namespace corvane::server
