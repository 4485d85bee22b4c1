// GET /api/forecast/preset-growth-rates and
// /api/forecast/preset-growth-rates-series: the stock, bond and inflation
// rates a forecast context grows with, from the preset growth-rate table or,
// for the preset "Custom", from the profile's own investment growth rules.
// Read only: no lock, no forecast service.
#include <algorithm>
#include <limits>

#include "common/clock.h"
#include "common/text.h"
#include "forecast/forecast_engine.h"
#include "forecast/preset_scenario_rates.h"
#include "server/forecast_request.h"
#include "server/forecast_routes.h"
#include "server/forecast_settings.h"
#include "server/http.h"

namespace corvane::server {

namespace {

// A series holds at most this many years.
constexpr std::uint64_t kMaxSeriesYears = 100;

// The preset's rates for a year. Years far beyond the table's rows all get
// its first or last row; they are brought into a range where the distance
// from the present year cannot overflow.
std::optional<forecast::PresetYearRates> rates_for(const std::string& preset, std::int64_t year, std::int64_t now) {
  constexpr std::int64_t kFar = std::int64_t{1} << 62;
  return forecast::get_preset_year_rates(preset, std::clamp(year, -kFar, kFar), now);
}

json series_entry(std::int64_t year, std::int64_t year_from_present, double stocks, double bonds, double inflation) {
  return {{"year", year},
          {"year_from_present", year_from_present},
          {"stocks_pct", stocks},
          {"bonds_pct", bonds},
          {"inflation_pct", inflation}};
}

void get_forecast_preset_growth_rates(const Request& req, httplib::Response& res) {
  const std::string preset = query_label(req, "preset_scenario");
  const auto year = query_integer(req, "year");
  if (preset.empty() || !year) throw HttpFailure(400, "preset_scenario and year are required");
  const bool adjusted = query_integer(req, "inflation_adjusted").value_or(0) != 0;
  // A table that cannot be read is said so, not taken for one without the preset.
  forecast::require_preset_growth_rates();

  auto rates = rates_for(preset, *year, clock::current_year());
  if (!rates) throw HttpFailure(404, "Rates not found");
  send_json(res, {{"success", true},
                  {"preset_scenario", preset},
                  {"year", *year},
                  {"year_from_present", rates->year_from_present},
                  {"rates",
                   {{"stocks_pct", rates->stocks_pct},
                    {"bonds_pct", rates->bonds_pct},
                    {"inflation_pct", rates->inflation_pct}}},
                  {"effective",
                   {{"stocks_pct", forecast::effective_growth_rate_pct(rates->stocks_pct, rates->inflation_pct, adjusted)},
                    {"bonds_pct", forecast::effective_growth_rate_pct(rates->bonds_pct, rates->inflation_pct, adjusted)}}}});
}

// The "Custom" series: the profile's yearly investment growth rules. Any
// failure gives an empty series.
json custom_series(const Request& req, std::int64_t start, std::int64_t end) {
  json series = json::array();
  try {
    const std::int64_t now = clock::current_year();
    // The engine counts years from start to end inclusive and measures them
    // from the present year: both must stay inside the integer range.
    if (end == std::numeric_limits<std::int64_t>::max()) return series;
    std::int64_t unused = 0;
    if (__builtin_sub_overflow(start, now, &unused)) return series;

    const std::int64_t pid = profile_id_from_request(req);
    const ForecastEngineSettings saved = forecast_engine_settings_for_profile(pid, request_db_path());
    forecast::ForecastEngineSettings s;
    s.end_year = end;
    s.preset_scenario = std::string(forecast::DEFAULT_PRESET_SCENARIO);
    const auto version = req.query("forecast_version");
    s.forecast_version = version ? *version : saved.forecast_version;
    const auto inflation = query_number(req, "inflation_pct");
    s.inflation_pct = inflation ? inflation : saved.inflation_pct;
    s.inflation_adjusted = saved.inflation_adjusted;
    const Selection selection = selection_from_request_args(req);
    s.scenario_selection = forecast::ScenarioSelection(selection.begin(), selection.end());
    if (auto retirement = query_integer(req, "retirement_year")) s.retirement_year = *retirement;

    forecast::ForecastEngine engine(request_db_path(), Value(pid), s);
    for (const auto& y : engine.resolve_growth_rates_series(start, end))
      series.push_back(series_entry(y.year, y.year_from_present, y.stocks_pct, y.bonds_pct, y.inflation_pct));
    engine.close();
  } catch (const BodyShapeError&) {
    throw;  // a scenario selection that is none is refused, not an empty series
  } catch (const std::exception&) {
    return json::array();
  }
  return series;
}

void get_forecast_preset_growth_rates_series(const Request& req, httplib::Response& res) {
  const std::string preset = query_label(req, "preset_scenario");
  std::int64_t start = query_integer(req, "start_year").value_or(clock::current_year());
  std::int64_t end = query_integer(req, "end_year").value_or(start);
  if (end < start) std::swap(start, end);
  // Counted in entries, so years near the ends of the integer range cannot
  // overflow.
  const std::uint64_t span = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start);
  const std::uint64_t count = span >= kMaxSeriesYears - 1 ? kMaxSeriesYears : span + 1;
  end = static_cast<std::int64_t>(static_cast<std::uint64_t>(start) + (count - 1));

  json series = json::array();
  if (!preset.empty() && text::ascii_lower(preset) != "custom") {
    forecast::require_preset_growth_rates();
    const std::int64_t now = clock::current_year();
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto year = static_cast<std::int64_t>(static_cast<std::uint64_t>(start) + i);
      auto rates = rates_for(preset, year, now);
      if (!rates) continue;
      series.push_back(series_entry(year, rates->year_from_present, rates->stocks_pct, rates->bonds_pct,
                                    rates->inflation_pct));
    }
  } else if (!preset.empty()) {
    series = custom_series(req, start, end);
  }
  send_json(res, {{"success", true},
                  {"preset_scenario", preset},
                  {"start_year", start},
                  {"end_year", end},
                  {"series", series}});
}

}  // namespace

void register_preset_rate_routes() {
  bind_handler("get_forecast_preset_growth_rates", get_forecast_preset_growth_rates);
  bind_handler("get_forecast_preset_growth_rates_series", get_forecast_preset_growth_rates_series);
}

}  // namespace corvane::server
