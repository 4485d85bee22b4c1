/*
 * Holds the server's route table and turns its path templates into regular expressions. One
 * translator, to_regex, feeds both the pattern handed out for a single route and the list of
 * compiled expressions that a lookup scans, so the two read a template the same way. A lookup
 * takes a method and a path and answers with a pointer into the table itself, so a found route and
 * an entry of the index are the same object. The table is constant; the compiled list is built
 * from it on the first lookup and kept from then on.
 */
#include "server/routes.h"

#include <regex>
#include <string>

namespace corvane::server {

namespace {

using K = FailureKey;
using P = ProfileRows;

// The last column says what a route may store for its request profile:
// reads whose work sets up the profile's rows are IfExists, writes of the
// request profile's rows are AnyId, or ActiveAtZero for the setup routes,
// which take 0 as the active profile. Reads is for the other routes that
// act on a request profile and store none of its rows; None for routes
// that name no request profile (the profile routes check their own ids).
const std::vector<RouteSpec> kRoutes = {
    {"/", {"GET"}, "index", K::None, false, P::None},
    {"/api/active-profile", {"GET"}, "get_active_profile", K::None, false, P::None},
    {"/api/active-profile", {"POST"}, "set_active_profile", K::None, false, P::None},
    {"/api/profiles", {"GET"}, "list_profiles", K::Message, false, P::None},
    {"/api/profiles", {"POST"}, "create_profile", K::Message, false, P::None},
    {"/api/profiles/delete", {"POST"}, "delete_profile", K::Message, false, P::None},
    {"/api/profiles/rename", {"POST"}, "rename_profile", K::Message, false, P::None},
    {"/api/setup/status", {"GET"}, "setup_status", K::Message, false, P::Reads},
    {"/api/setup/reset", {"POST"}, "setup_reset", K::Message, false, P::ActiveAtZero},
    {"/api/scenario-dimensions", {"GET"}, "get_scenario_dimensions", K::Message, false, P::Reads},
    {"/api/scenario-dimensions", {"POST"}, "save_scenario_dimensions", K::Message, false, P::ActiveAtZero},
    {"/api/setup/preview", {"POST"}, "setup_preview", K::None, false, P::None},
    {"/api/setup/preview-rules", {"POST"}, "setup_preview_rules", K::None, false, P::None},
    {"/api/setup/seed", {"POST"}, "setup_seed", K::Message, false, P::ActiveAtZero},
    {"/api/profiles/import-actuals", {"POST"}, "import_profile_actuals", K::Error, true, P::AnyId},
    {"/api/profiles/import-forecast", {"POST"}, "import_profile_forecast", K::Error, false, P::None},
    {"/api/refresh", {"POST"}, "refresh", K::Message, true, P::AnyId},
    {"/api/sample-profile/status", {"GET"}, "sample_profile_status", K::Error, true, P::None},
    {"/api/sample-profile/reset", {"POST"}, "sample_profile_reset", K::Error, true, P::None},
    {"/api/refresh/plaid", {"POST"}, "refresh_plaid", K::Message, true, P::AnyId},
    {"/api/data", {"GET"}, "get_data", K::Message, true, P::IfExists},
    {"/api/data/rollups", {"GET"}, "get_data_rollups", K::Message, true, P::IfExists},
    {"/api/data/transactions", {"GET"}, "get_data_transactions", K::Message, true, P::IfExists},
    {"/api/data/save", {"POST"}, "save_data", K::Error, false, P::Reads},
    {"/api/data/status", {"GET"}, "data_status", K::Error, false, P::Reads},
    {"/api/forecast", {"GET"}, "get_forecast", K::Message, true, P::IfExists},
    {"/api/forecast/parameters", {"GET"}, "get_forecast_parameters", K::Message, true, P::Reads},
    {"/api/forecast/parameters/<rule_id>", {"DELETE"}, "delete_forecast_parameter_rule", K::Error, true, P::AnyId},
    {"/api/forecast/ui-parameters", {"GET"}, "get_forecast_ui_parameters", K::Error, true, P::Reads},
    {"/api/forecast/ui-parameters", {"POST"}, "save_forecast_ui_parameters", K::Error, true, P::AnyId},
    {"/api/forecast/preset-growth-rates", {"GET"}, "get_forecast_preset_growth_rates", K::Error, true, P::None},
    {"/api/forecast/preset-growth-rates-series", {"GET"}, "get_forecast_preset_growth_rates_series",
      K::Error, true, P::IfExists},
    {"/api/forecast/override", {"POST"}, "apply_forecast_override", K::Error, true, P::AnyId},
    {"/api/forecast/save", {"POST"}, "save_forecast", K::Error, true, P::AnyId},
    {"/api/forecast/preview", {"POST"}, "preview_forecast_override", K::Error, true, P::IfExists},
    {"/api/forecast/reset", {"POST"}, "reset_forecast_to_baseline", K::Error, true, P::AnyId},
    {"/api/forecast/custom-rows", {"GET"}, "get_forecast_custom_rows", K::Error, true, P::Reads},
    {"/api/forecast/custom-rows", {"POST"}, "create_forecast_custom_row", K::Error, true, P::AnyId},
    {"/api/forecast/custom-rows/<row_id>", {"PATCH", "POST"}, "update_forecast_custom_row", K::Error, true, P::AnyId},
    {"/api/forecast/custom-rows/<row_id>", {"DELETE"}, "delete_forecast_custom_row", K::Error, true, P::AnyId},
    {"/api/forecast/scenario-analysis", {"POST"}, "forecast_scenario_analysis", K::Error, true, P::Reads},
    {"/api/forecast/scenario-analysis/compute", {"POST"}, "forecast_scenario_analysis_compute",
      K::Error, true, P::AnyId},
    {"/api/forecast/scenario-analysis/progress", {"GET"}, "forecast_scenario_analysis_progress",
      K::None, false, P::Reads},
    {"/api/forecast/balance-rules", {"POST"}, "save_forecast_balance_rules_engine", K::Error, true, P::AnyId},
    {"/api/cashflow/categories", {"POST"}, "cashflow_add_category", K::Error, true, P::AnyId},
    {"/api/cashflow/categories/reorder", {"POST"}, "cashflow_reorder_categories", K::Error, true, P::AnyId},
    {"/api/cashflow/categories/rename", {"POST"}, "cashflow_rename_category", K::Error, true, P::AnyId},
    {"/api/cashflow/categories/delete", {"POST"}, "cashflow_delete_category", K::Error, true, P::AnyId},
    {"/api/cashflow/vendor/reassign", {"POST"}, "cashflow_reassign_vendor", K::Error, true, P::AnyId},
    {"/api/cashflow/transaction/reassign", {"POST"}, "cashflow_reassign_transaction", K::Error, true, P::AnyId},
    {"/api/shadow-transactions", {"POST"}, "get_shadow_transactions", K::Error, true, P::Reads},
    {"/api/mark-transfer", {"POST"}, "mark_transfer", K::Error, true, P::AnyId},
    {"/api/mark-stock-sale", {"POST"}, "mark_stock_sale", K::Error, true, P::AnyId},
    {"/api/mark-amortize", {"POST"}, "mark_amortize", K::Error, true, P::AnyId},
    {"/api/mark-split", {"POST"}, "mark_split", K::Error, true, P::AnyId},
    {"/api/plaid-data", {"GET"}, "get_plaid_data", K::Message, true, P::IfExists},
    {"/plaid-connect", {"GET"}, "plaid_connect", K::None, false, P::None},
    {"/api/plaid/create-link-token", {"POST"}, "create_link_token", K::Error, true, P::None},
    {"/api/plaid/exchange-public-token", {"POST"}, "exchange_public_token", K::Error, true, P::AnyId},
    {"/api/plaid/connections", {"GET"}, "list_plaid_connections", K::Message, false, P::Reads},
    {"/api/plaid/connections/<int:connection_id>/refresh", {"POST"}, "refresh_plaid_connection",
      K::Message, true, P::AnyId},
    {"/api/plaid/connections/<int:connection_id>", {"DELETE"}, "delete_plaid_connection", K::Message, false, P::AnyId},
    {"/api/statement-config", {"GET"}, "get_statement_config", K::Error, false, P::None},
    {"/api/upload-transactions", {"POST"}, "upload_transactions", K::Error, true, P::AnyId},
    {"/api/upload-transactions/finalize", {"POST"}, "finalize_upload_transactions", K::Error, true, P::AnyId},
    {"/api/upload-transactions/progress", {"GET"}, "get_upload_progress", K::Error, false, P::None},
    {"/api/upload-transactions/institutions", {"GET"}, "get_held_institutions", K::Error, false, P::Reads},
    {"/api/upload-transactions/preview", {"POST"}, "preview_upload", K::Error, false, P::Reads},
    {"/api/institutions", {"GET"}, "get_institutions", K::Error, false, P::None},
};

// "/a/<x>/<int:y>" -> "/a/([^/]+)/([0-9]+)", everything else literal.
std::string to_regex(std::string_view path) {
  // The result carries no anchors: find_route matches the whole path by using regex_match. Each
  // placeholder becomes one capture group, numbered from left to right, so
  // "/api/forecast/custom-rows/<row_id>" gives "/api/forecast/custom-rows/([^/]+)", with the row
  // id in group 1.
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] == '<') {
      // Every "<" in a template needs a ">" after it, because the position of that ">" is both
      // where the name ends and where the scan goes on.
      auto end = path.find('>', i);
      auto name = path.substr(i + 1, end - i - 1);
      // Only the prefix "int:" affects the pattern; the rest of the name is dropped. An int
      // placeholder takes digits alone, so "-5" or "12a" matches no such route. The number of
      // digits has no limit, so a match does not promise that the value fits 64 bits. Both forms
      // need at least one character, and neither crosses a slash.
      out += name.rfind("int:", 0) == 0 ? "([0-9]+)" : "([^/]+)";
      i = end + 1;
      continue;
    }
    // Characters with a meaning in a regular expression get a backslash, so that a template "/a.b"
    // would match only "/a.b" and not "/axb".
    if (std::string_view(".^$|()[]{}*+?\\").find(path[i]) != std::string_view::npos) out += '\\';
    out += path[i++];
  }
  return out;
}

// A table entry paired with its ready expression. The pointer does not own the entry; it stays
// valid because the table is constant and never reallocates.
struct CompiledRoute {
  const RouteSpec* spec;
  std::regex re;
};

// Compiles the expressions once, in table order, and returns the same list on every call. The
// first call must come after the table has been initialized, so not from the static initializer of
// another source file, whose order relative to this one is not fixed.
const std::vector<CompiledRoute>& compiled() {
  // Initialization of a local static is thread-safe, so concurrent first lookups wait for one
  // build. An expression that fails to compile throws out of that call, and the next call tries
  // the build again.
  static const std::vector<CompiledRoute> c = [] {
    std::vector<CompiledRoute> v;
    // The loop variable has to be a reference: its address is stored, and the address of a copy
    // would dangle after the iteration.
    for (const auto& r : kRoutes) v.push_back({&r, std::regex(to_regex(r.path))});
    return v;
  }();
  return c;
}

}  // namespace

// The order of the entries is also the order in which find_route tries them.
const std::vector<RouteSpec>& route_index() { return kRoutes; }

// Builds the text anew on each call and does not touch the compiled list.
std::string route_pattern(const RouteSpec& route) { return to_regex(route.path); }

// The first entry that fits both method and path wins, so a new template that overlaps an earlier
// one for the same method must stand before it to be reached.
const RouteSpec* find_route(std::string_view method, std::string_view path) {
  // regex_match has no overload for a string_view, so the path is copied once, before the loop.
  const std::string p(path);
  for (const auto& c : compiled()) {
    bool method_ok = false;
    // Methods compare exactly, case included, and a GET entry does not answer for HEAD.
    for (auto m : c.spec->methods) method_ok = method_ok || m == method;
    // A path that fits under another method does not end the search, since one path may have
    // several entries: DELETE on "/api/forecast/custom-rows/7" passes over the PATCH and POST
    // entry and finds the next one. Testing the method first also spares the costlier expression
    // match.
    if (method_ok && std::regex_match(p, c.re)) return c.spec;
  }
  // Null covers both an unknown path and a known path asked with a method it does not take; the
  // caller cannot tell which from this result.
  return nullptr;
}

// Anything but Message falls to "error", which would include a value newly added to FailureKey.
// The view refers to a string literal and so never expires.
std::string_view failure_key_name(FailureKey key) { return key == FailureKey::Message ? "message" : "error"; }

}  // namespace corvane::server
