// Placeholders for the engine operations that are still being written (rule
// sources, rule application and the rebuild from rules), so that the library
// links. Each one says so when called. Whoever implements an operation in its
// own source file removes its placeholder here.
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "forecast/forecast_engine.h"

namespace corvane::forecast {

namespace {

// Throws std::logic_error with the member's name in the text: "apply_override" gives
// "ForecastEngine::apply_override is not available yet". The name is passed by hand, so renaming a
// member means changing its string too. [[noreturn]] lets members with a result end without a
// return statement. A member may have one definition in the program, so a second one elsewhere
// clashes with the one here when linking.
[[noreturn]] void pending(const char* operation) {
  throw std::logic_error(std::string("ForecastEngine::") + operation + " is not available yet");
}

}  // namespace

// ---- rule sources ----
std::vector<double> ForecastEngine::_forecast_year_series(const Table&, const std::vector<std::int64_t>&,
                                                          std::string_view, std::string_view,
                                                          std::string_view) const {
  pending("_forecast_year_series");
}
// The parameters have no names because the body reads none of them, which also keeps
// unused-parameter warnings away.
std::vector<double> ForecastEngine::_forecast_day_series(const Table&, const std::vector<std::chrono::year_month_day>&,
                                                         std::string_view, std::string_view, std::string_view) const {
  pending("_forecast_day_series");
}
// The result type is the one TransactionFacts::Totals::month_series holds, keyed by range,
// category, vendor and the months' first days.
MonthIncomeExpense ForecastEngine::_actuals_month_series(std::chrono::year_month_day, std::chrono::year_month_day,
                                                         const std::vector<std::chrono::year_month_day>&, bool,
                                                         std::string_view, std::string_view) {
  pending("_actuals_month_series");
}
double ForecastEngine::_select_balance_component_row(const BalanceRow&, std::string_view, std::string_view) {
  pending("_select_balance_component_row");
}
std::vector<double> ForecastEngine::_actuals_balance_year_end_series(const std::vector<std::int64_t>&,
                                                                     std::string_view, std::string_view) {
  pending("_actuals_balance_year_end_series");
}
std::vector<double> ForecastEngine::_forecast_balance_year_end_series(const std::vector<std::int64_t>&,
                                                                      std::string_view, std::string_view) {
  pending("_forecast_balance_year_end_series");
}

// ---- rule application ----
ForecastTables ForecastEngine::apply_override(const Json&, bool, bool, const Table*, const Table*, bool) {
  pending("apply_override");
}
std::pair<std::chrono::year_month_day, std::chrono::year_month_day> ForecastEngine::_period_to_range(
    std::string_view, std::string_view) const {
  pending("_period_to_range");
}
std::optional<std::int64_t> ForecastEngine::_parse_relative_year_offset(std::string_view) {
  pending("_parse_relative_year_offset");
}
std::string ForecastEngine::_normalize_type_from_metric(std::string_view) { pending("_normalize_type_from_metric"); }
double ForecastEngine::_amount_for_target_type(std::string_view, std::optional<double>, bool) {
  pending("_amount_for_target_type");
}
Table ForecastEngine::_sanitize_df(const Table&) { pending("_sanitize_df"); }
Table ForecastEngine::_empty_year_df() { pending("_empty_year_df"); }
// Month materialisation adds rows of five cells to this table: day, type, category, child and
// amount, in that order. materialize_keeping_months then writes the amount by its index, 4. The
// columns of the table returned here have to keep that order.
Table ForecastEngine::_empty_day_df() { pending("_empty_day_df"); }

// ---- rebuild from rules ----
std::pair<std::int64_t, std::int64_t> ForecastEngine::_extract_rule_year_bounds(const Json&) const {
  pending("_extract_rule_year_bounds");
}
ForecastTables ForecastEngine::_create_blank_forecast_dfs(std::int64_t, std::int64_t) const {
  pending("_create_blank_forecast_dfs");
}
void ForecastEngine::_initialize_user_forecast_tables_blank(std::int64_t, std::int64_t) {
  pending("_initialize_user_forecast_tables_blank");
}
Json ForecastEngine::_rule_to_payload(const Json&) { pending("_rule_to_payload"); }
// Both stored-forecast reads call this before their try block when asked to refresh, so an
// exception from here reaches their caller and is not turned into an empty table.
void ForecastEngine::ensure_user_forecast_tables() { pending("ensure_user_forecast_tables"); }
ForecastTables ForecastEngine::rebuild_user_forecast_from_parameters(const Json&, bool, bool) {
  // Being a std::logic_error, what is thrown is also a std::exception, so a handler for that type
  // catches it like a failed read.
  pending("rebuild_user_forecast_from_parameters");
}
void ForecastEngine::initialize_user_forecast_from_seed_parameters() {
  pending("initialize_user_forecast_from_seed_parameters");
}

}  // namespace corvane::forecast
