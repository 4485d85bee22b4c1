// POST /api/forecast/balance-rules: replaces the profile's balance rules (the
// order in which a month's net cash flow fills or drains the checking,
// investment and credit-card balances); the profile's forecast held in
// memory, whose yields and balances they shape, is built again at its next read.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "common/sqlite.h"
#include "common/text.h"
#include "forecast/forecast_service.h"
#include "ledger/database_manager.h"
#include "server/db_pool.h"
#include "server/forecast_request.h"
#include "server/forecast_routes.h"
#include "server/http.h"

namespace corvane::server {

namespace {

std::string one_of(const std::string& value, std::initializer_list<const char*> allowed, const char* fallback) {
  for (const char* a : allowed)
    if (value == a) return value;
  return fallback;
}

// A cap as stored: null for none (null or blank); refused for a value that
// is no number, has a comma that does not separate thousands, or lies beyond
// any household's figures, naming the rule by its place in the list.
forecast::Json number_or_null(const json& item, const char* key, std::size_t position, const char* what) {
  const forecast::Json given = forecast_json(member_of(item, key));
  if (auto why = forecast::figure_problem(given, what))
    throw BodyShapeError::refused_value(key, fmt::format("Balance rule {}: {}", position, *why));
  auto n = forecast::number_value(given);
  return n ? forecast::Json(*n) : forecast::Json(nullptr);
}

// The stored form of one posted rule (`position`: from 1); nullopt for an
// item without an id, which is skipped. Every member is read by its kind,
// also one the rule's mode leaves unused.
std::optional<forecast::Json> clean_item(const json& item, std::size_t position) {
  // The id: `id`, else `rule_id` when `id` is missing, null or empty.
  std::string id = strict_text(item, "id");
  const std::string rule_id = strict_text(item, "rule_id");
  if (id.empty()) id = rule_id;
  const std::string account =
      one_of(strict_text(item, "account"), {"checking", "investment", "credit_card"}, "checking");
  const std::string minmax = one_of(strict_text(item, "minmax"), {"min", "max"}, "max");
  const std::string mode = one_of(strict_text(item, "mode"), {"value", "percent_of"}, "value");
  const std::string basis = one_of(strict_text(item, "basis"), {"income", "expenses", "investments"}, "income");
  const forecast::Json value = number_or_null(item, "value", position, "amount");
  const forecast::Json percent = number_or_null(item, "percent", position, "percentage");
  if (id.empty()) return std::nullopt;

  const bool percent_of = mode == "percent_of";
  forecast::Json out = forecast::Json::object();
  out["id"] = id;
  out["account"] = account;
  out["minmax"] = minmax;
  out["mode"] = mode;
  out["basis"] = percent_of ? forecast::Json(basis) : forecast::Json(nullptr);
  out["value"] = percent_of ? forecast::Json(nullptr) : value;
  out["percent"] = percent_of ? percent : forecast::Json(nullptr);
  return out;
}

void save_forecast_balance_rules_engine(const Request& req, httplib::Response& res) {
  const json& body = object_body(req);
  const std::int64_t pid = profile_id_from_request(req);
  const std::string version = strict_text(body, "forecast_version");
  const Selection selection = selection_from_payload(req, &body);
  const json* items = list_member(body, "items");
  if (!items) throw BodyShapeError("items", "a list", nullptr);

  forecast::Json cleaned = forecast::Json::array();
  // An entry that is no object is refused (skipped, it would delete the rule
  // it stood for).
  for (std::size_t i = 0; i < items->size(); ++i) {
    const json& item = object_entry(*items, i, "items");
    auto c = read_inside(fmt::format("items[{}]", i), [&] { return clean_item(item, i + 1); });
    if (c) cleaned.push_back(std::move(*c));
  }
  forecast::Json document = forecast::Json::object();
  document["forecast_version"] = version;
  document["scenario_key"] = selection_scenario_key(selection);
  document["items"] = cleaned;

  {
    // The ledger store's set-up makes the table (and the default document of
    // a profile that has none).
    ledger::DatabaseManager manager(request_db_path(), {}, Value(pid));
    manager.close();
  }
  {
    auto lease = lease_connection();
    lease->execute(
        "INSERT INTO forecast_balance_rules_engine (profile_id, payload_json, updated_at) "
        "VALUES (?, ?, CURRENT_TIMESTAMP) ON CONFLICT (profile_id) DO UPDATE SET "
        "payload_json = excluded.payload_json, updated_at = excluded.updated_at",
        pid, document.dump());
  }

  // The yields of the lines earn on the balances these rules fill, so the
  // held forecast is no longer what the rules give: the next read builds it.
  forecast::ForecastService::get(pid, request_db_path())->saved_settings_changed();
  send_json(res, {{"success", true}, {"saved", cleaned.size()}});
}

}  // namespace

void register_forecast_balance_rules_routes() {
  bind_handler("save_forecast_balance_rules_engine", save_forecast_balance_rules_engine);
}

}  // namespace corvane::server
