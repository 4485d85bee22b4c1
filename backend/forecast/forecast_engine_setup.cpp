// ForecastEngine set-up: the forecast context fixed at construction, the
// context tags of stored forecast rows, inflation and growth rates, the
// growth-rate series, year tokens of rule periods and the rules in use.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "common/floattext.h"
#include "common/text.h"
#include "forecast/forecast_engine.h"
#include "forecast/forecast_engine_internal.h"
#include "forecast/forecast_engine_rules_internal.h"
#include "forecast/forecast_parameters.h"
#include "forecast/preset_scenario_rates.h"

namespace corvane::forecast {

using namespace engine_detail;

// ---- settings from requests ---------------------------------------------------------

ForecastEngineSettings engine_settings_from_json(const Json& settings) {
  // Each member that is absent, null or of an unusable type leaves its field unset, which is how
  // the ForecastEngine constructor knows to look for a saved or default value. Settings that are
  // not an object give a result with every field unset.
  ForecastEngineSettings out;
  if (!settings.is_object()) return out;
  const Json& end_year = member(settings, "end_year");
  if (auto y = whole_number(end_year)) out.end_year = *y;
  if (auto y = whole_number(member(settings, "retirement_year"))) out.retirement_year = *y;
  // NaN is dropped here so that it counts as not given. An infinite number would pass and be
  // brought into 0 to 100 by the constructor.
  if (auto p = number_value(member(settings, "inflation_pct")); p && !std::isnan(*p)) out.inflation_pct = *p;
  const Json& adjusted = member(settings, "inflation_adjusted");
  if (!adjusted.is_null()) out.inflation_adjusted = truth_value(adjusted);
  const Json& version = member(settings, "forecast_version");
  if (!version.is_null()) out.forecast_version = value_text(version);
  const Json& selection = member(settings, "scenario_selection");
  if (selection.is_object()) out.scenario_selection = normalize_selection(selection);
  const Json& preset = member(settings, "preset_scenario");
  if (!preset.is_null()) out.preset_scenario = value_text(preset);
  const Json& excluded = member(settings, "excluded_categories");
  if (excluded.is_array()) {
    std::vector<std::optional<std::string>> items;
    for (const auto& item : excluded) {
      // A null item is kept as an empty optional instead of being skipped, because the constructor
      // reads it as a request to exclude rows without a category.
      if (item.is_null()) {
        items.emplace_back(std::nullopt);
      } else {
        items.emplace_back(value_text(item));
      }
    }
    out.excluded_categories = std::move(items);
  }
  return out;
}

// ---- construction -------------------------------------------------------------------

namespace {

// One column of the profile's saved forecast parameters; none for a missing
// table, column or row, a null, or any failure of the read.
std::optional<Value> saved_parameter(db::Connection& conn, std::int64_t profile_id, std::string_view column) {
  try {
    // The column name is quoted into the text because a placeholder can stand for a value but not
    // for an identifier. The profile id is bound as usual.
    auto v = conn.scalar("SELECT " + db::quote_ident(column) + " FROM forecast_ui_parameters WHERE profile_id = ?",
                         profile_id);
    if (!v || v->is_null()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Accepts the forms a loosely typed column may hold: an integer as it is, a finite double cut
// toward zero (2040.9 gives 2040), and text that parses after stripping. Anything else gives none,
// so the caller's value stays unset.
std::optional<std::int64_t> saved_whole_number(const Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_double()) {
    double d = v.as_double();
    // The bound stays below the largest 64-bit integer, about 9.22e18, since casting a double
    // outside the integer's range is undefined.
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_text()) {
    if (auto i = parse_int64(text::strip(v.as_text()))) return static_cast<std::int64_t>(*i);
  }
  return std::nullopt;
}

}  // namespace

// Settles each value in order of preference: the request, then the profile's saved parameters,
// then a default. The base class is built first, so conn_ and the profile id are ready for the
// saved reads in the body. The parameter profile_id hides the member function of that name, hence
// this->profile_id().
ForecastEngine::ForecastEngine(const std::filesystem::path& db_path, const Value& profile_id,
                               const ForecastEngineSettings& settings, const EnginePreload& preload,
                               const std::filesystem::path& config_path)
    : BaselineForecastEngine(db_path, config_path, settings.end_year.value_or(default_end_year()), profile_id,
                             preload.facts, preload.transactions, preload.baseline, preload.earlier_facts,
                             preload.mark_facts) {
  retirement_year_ = settings.retirement_year;
  std::optional<double> inflation = settings.inflation_pct;
  // Settings built without engine_settings_from_json may still carry NaN. It would slip through
  // both clamps below, as comparisons with NaN are false; resetting it also lets the saved value
  // be tried.
  if (inflation && std::isnan(*inflation)) inflation.reset();
  inflation_adjusted_ = settings.inflation_adjusted.value_or(false);

  if (!retirement_year_) {
    if (auto v = saved_parameter(conn_, this->profile_id(), "retirement_year")) retirement_year_ = saved_whole_number(*v);
  }
  if (!inflation) {
    if (auto v = saved_parameter(conn_, this->profile_id(), "inflation_pct")) {
      inflation = cell_number(*v);
    }
  }
  // Without a saved inflation of its own, the guided setup's inflation
  // answer, as its market-rate rule holds it.
  if (!inflation) inflation = setup_inflation_pct(ProfileRef(this->profile_id()));
  double pct = inflation.value_or(DEFAULT_INFLATION_PCT);
  // Holds the engine's own rate within 0 to 100: -3 becomes 0 and 250 becomes 100. Rates taken
  // from a preset scenario do not pass through this clamp.
  if (pct < 0.0) pct = 0.0;
  if (pct > 100.0) pct = 100.0;
  inflation_pct_ = pct;

  forecast_version_ = settings.forecast_version ? text::strip(*settings.forecast_version) : std::string();

  try {
    scenario_selection_ = settings.scenario_selection ? normalize_selection(*settings.scenario_selection)
                                                      : ScenarioSelection{};
    scenario_key_ = forecast::scenario_key(scenario_selection_);
  } catch (const std::exception&) {
    // The selection and its key are reset together, so that the rules chosen by the selection and
    // the rows tagged with the key still describe the same scenario.
    scenario_selection_.clear();
    scenario_key_ = std::string(BASELINE_SCENARIO_KEY);
  }

  preset_scenario_ = settings.preset_scenario ? text::strip(*settings.preset_scenario) : std::string();
  // The default has to be filled in before the test for "custom", because custom_preset_ is worked
  // out once here and is_custom_preset() just returns it.
  if (preset_scenario_.empty()) preset_scenario_ = std::string(DEFAULT_PRESET_SCENARIO);
  custom_preset_ = fold(preset_scenario_) == "custom";

  // Both are put in their starting state before the implied total is asked for at the end of the
  // constructor.
  _in_implied_build = false;
  _implied_balance_by_day_cache.reset();

  if (settings.excluded_categories) {
    for (const auto& item : *settings.excluded_categories) {
      std::string name = item ? text::strip(*item) : std::string();
      // A null, empty or all-blank entry sets the flag for uncategorized rows instead of adding an
      // empty name to the set. Other names are stripped but keep their case.
      if (name.empty()) {
        exclude_uncategorized_ = true;
      } else {
        excluded_categories_.insert(std::move(name));
      }
    }
  }

  // Only a saved value that folds to "implied" changes the basis. A missing row, a failed read or
  // an unknown word leaves "actuals".
  balance_basis_ = "actuals";
  if (auto v = saved_parameter(conn_, this->profile_id(), "balance_basis")) {
    std::string basis = fold(cell_text(*v));
    if (basis == "implied") balance_basis_ = "implied";
  }

  // This comes last because the call runs on the engine itself and so needs the fields set above.
  // If there is no total, or the call throws, current_balance_ keeps the value it had.
  if (balance_basis_ == "implied") {
    try {
      if (auto total = _implied_total_balance_asof(_current_ymd())) current_balance_ = *total;
    } catch (const std::exception&) {
    }
  }
}

ForecastEngine::~ForecastEngine() = default;

bool ForecastEngine::is_custom_preset() const { return custom_preset_; }

// ---- context tags -------------------------------------------------------------------

Table ForecastEngine::_tag_user_forecast_df_with_context(const Table& table) const {
  // Works on a copy, so the caller's table is unchanged. A tag column that exists is overwritten
  // in every row and keeps its place and declared type; the given type is used just for a column
  // that has to be added.
  Table out = table;
  auto set_column = [&](std::string_view name, ColumnType type, const Value& v) {
    auto idx = out.find_column(name);
    std::size_t i = idx ? *idx : out.add_column({std::string(name), type});
    for (auto& row : out.rows()) row[i] = v;
  };
  // The forecast balance read, _forecast_balance_year_end_series, filters on columns named
  // forecast_version, forecast_scenario and profile_id and strips the version as the constructor
  // does. A change to these names or forms has to be made on both sides.
  set_column("forecast_version", ColumnType::Text, Value(forecast_version_));
  set_column("forecast_scenario", ColumnType::Text, Value(scenario_key_));
  set_column("preset_scenario", ColumnType::Text, Value(preset_scenario_));
  set_column("profile_id", ColumnType::Integer, Value(profile_id()));
  return out;
}

std::optional<Table> ForecastEngine::_tag_user_forecast_df_with_context(const std::optional<Table>& table) const {
  // No table stays no table. An empty table is a different case: it still gains the four tag
  // columns.
  if (!table) return std::nullopt;
  return _tag_user_forecast_df_with_context(*table);
}

// ---- inflation and growth -----------------------------------------------------------

double ForecastEngine::_inflation_pct_for_year(std::optional<std::int64_t> year) const {
  // The preset's rate is used when a year is given and the preset has rates for it. A custom
  // preset, a missing year, a year without rates or a failed lookup all end at the engine's own
  // rate.
  if (!is_custom_preset() && year) {
    try {
      if (auto rates = get_preset_year_rates(preset_scenario_, *year, current_year_)) return rates->inflation_pct;
    } catch (const std::exception&) {
    }
  }
  return inflation_pct_;
}

double ForecastEngine::_effective_growth_rate_pct(std::optional<double> growth_rate_pct,
                                                  std::optional<std::int64_t> year) const {
  // A missing growth rate counts as zero. The rates are added, not compounded: growth of 2.0 with
  // inflation of 3.0 gives 5.0, or 2.0 when inflation_adjusted_ is set.
  double g = growth_rate_pct.value_or(0.0);
  if (inflation_adjusted_) return g;
  return g + _inflation_pct_for_year(year);
}

// Returns records in ascending year order. A custom preset gives one record for each year, while
// another preset leaves out years it has no rates for, so the result can be shorter than the
// range. Callers should match on the record's year, not on its position.
std::vector<GrowthRateYear> ForecastEngine::resolve_growth_rates_series(std::int64_t start_year,
                                                                        std::int64_t end_year) {
  if (end_year < start_year) std::swap(start_year, end_year);
  const bool custom = is_custom_preset();

  std::map<std::int64_t, double> stocks, bonds;
  if (custom) {
    Json rules = Json::array();
    try {
      rules = _load_parameter_rules();
    } catch (const std::exception&) {
      rules = Json::array();
    }
    for (const auto& rule : rules) {
      try {
        if (!rule.is_object()) continue;
        if (!is_yield_on_balance_rule(rule) || rule_is_ignored(rule)) continue;
        const Json& target = member(rule, "target");
        std::string category = folded_text(member(target, "category"));
        if (category != "stocks" && category != "bonds") continue;

        std::string from = trimmed_text(member(target, "from"));
        std::string to = trimmed_text(member(target, "to"));
        // A rule with a start but no end covers a single period: from "2030" and an empty end give
        // 2030 to 2030.
        if (to.empty()) to = from;
        auto y0 = leading_year(_resolve_period_key_tokens(from, "year"));
        auto y1 = leading_year(_resolve_period_key_tokens(to, "year"));
        if (!y0 || !y1) continue;
        if (*y1 < *y0) std::swap(y0, y1);
        double rate = number_value(member(rule, "op_value")).value_or(0.0);
        auto& into = category == "stocks" ? stocks : bonds;
        // The span is cut to the requested years: a rule for 2028 to 2035 in a request for 2030 to
        // 2032 writes three entries. Where rules for the same category overlap, the later one in
        // the list wins.
        for (std::int64_t y = std::max(*y0, start_year); y <= std::min(*y1, end_year); ++y) into[y] = rate;
      } catch (const std::exception&) {
        // A rule that cannot be read is left out of the series.
      }
    }
    // The setup's stock and bond returns replace those rates, as they do in the rebuild.
    const MarketReturns market = market_returns(*this, rules);
    // The loop visits just the years that already hold a rule's rate. A market return for another
    // year adds no entry, and that year reads 0.0 below.
    for (auto* rates : {&stocks, &bonds})
      for (auto& [year, rate] : *rates)
        if (auto set = market.at(rates == &stocks ? "stocks" : "bonds", year)) rate = *set;
  }

  std::vector<GrowthRateYear> out;
  for (std::int64_t year = start_year; year <= end_year; ++year) {
    GrowthRateYear rec;
    rec.year = year;
    rec.year_from_present = year - current_year_;
    std::optional<PresetYearRates> rates;
    if (custom) {
      auto s = stocks.find(year);
      auto b = bonds.find(year);
      rec.stocks_pct = s == stocks.end() ? 0.0 : s->second;
      rec.bonds_pct = b == bonds.end() ? 0.0 : b->second;
    } else {
      try {
        rates = get_preset_year_rates(preset_scenario_, year, current_year_);
      } catch (const std::exception&) {
      }
      // A failed lookup is treated like a year without rates. Leaving the year here also keeps the
      // reads through rates below valid.
      if (!rates) continue;
      rec.stocks_pct = rates->stocks_pct;
      rec.bonds_pct = rates->bonds_pct;
    }
    // The year's inflation as _inflation_pct_for_year gives it: the preset's
    // rate when there is one, otherwise the engine's.
    rec.inflation_pct = custom ? inflation_pct_ : rates->inflation_pct;
    out.push_back(rec);
  }
  return out;
}

// ---- year tokens --------------------------------------------------------------------

std::pair<std::int64_t, std::int64_t> ForecastEngine::_plan_year_window() const {
  // The limit is tested by subtraction because adding the margin to a very large end year would
  // overflow a signed integer, which is undefined. Such an end year gives the largest integer as
  // the last plan year.
  std::int64_t last = end_year_ > std::numeric_limits<std::int64_t>::max() - PLAN_YEAR_MARGIN
                          ? std::numeric_limits<std::int64_t>::max()
                          : end_year_ + PLAN_YEAR_MARGIN;
  return {EARLIEST_PLAN_YEAR, last};
}

// Turns a known year token, with or without an offset, into a year as text. With a retirement year
// of 2040, "@retirement + 5" splits into the token "@retirement" and the digits "5" and gives
// "2045". A missing or blank key gives an empty string, and other keys come back trimmed.
std::string ForecastEngine::_resolve_period_key_tokens(std::optional<std::string_view> key,
                                                       std::optional<std::string_view> period_type) const {
  if (!key) return std::string();
  std::string trimmed = text::strip(*key);
  if (trimmed.empty()) return trimmed;
  if (period_type) {
    std::string pt = fold(*period_type);
    // Tokens are resolved for year periods and when the period type is missing or empty; keys of
    // other period types are returned as trimmed.
    if (!pt.empty() && pt != "year") return trimmed;
  }
  const std::string low = text::lower(trimmed);

  // An offset closes the key: blanks, a sign, blanks, decimal digits.
  std::string token = low;
  // This is a view into low, which therefore has to stay alive and unchanged until the offset is
  // parsed.
  std::string_view digits;
  bool negative = false;
  {
    std::u32string cps = text::to_u32(low);
    std::size_t end = cps.size();
    std::size_t i = end;
    while (i > 0 && cps[i - 1] >= U'0' && cps[i - 1] <= U'9') --i;
    if (i < end) {
      std::size_t digits_begin = i;
      while (i > 0 && text::is_space(cps[i - 1])) --i;
      if (i > 0 && (cps[i - 1] == U'+' || cps[i - 1] == U'-')) {
        bool neg = cps[i - 1] == U'-';
        std::string before = text::strip(text::from_u32(std::u32string_view(cps).substr(0, i - 1)));
        // Only a key that starts like a token is split. In "2030-05" the tail looks like an offset
        // of minus 5, but "2030" is no token, so the key stays whole and is returned as it is.
        if (before.rfind("@", 0) == 0 || before.rfind("${", 0) == 0) {
          token = before;
          negative = neg;
          // The digits are ASCII: they are the tail of `low` byte for byte.
          digits = std::string_view(low).substr(low.size() - (end - digits_begin));
        }
      }
    }
  }

  std::optional<std::int64_t> base;
  if (token == "@end_year" || token == "${end_year}" || token == "@forecast_end_year" || token == "@max_horizon_year") {
    base = end_year_;
  } else if (token == "@current_year" || token == "${current_year}") {
    base = current_year_;
  } else if (token == "@retirement" || token == "@retirement_year" || token == "${retirement_year}") {
    // Without a retirement year the token stands for the end year.
    base = retirement_year_ ? *retirement_year_ : end_year_;
  }
  if (!base) return trimmed;

  std::int64_t offset = 0;
  if (!digits.empty()) {
    auto parsed = parse_int64(digits);
    if (!parsed) throw PeriodTokenError(fmt::format("Year token '{}' has an offset too large for a year", trimmed));
    // The digits carry no sign, so the parsed number is at least zero and negating it cannot
    // overflow.
    offset = negative ? -static_cast<std::int64_t>(*parsed) : static_cast<std::int64_t>(*parsed);
  }
  std::int64_t year = 0;
  auto [lo, hi] = _plan_year_window();
  // The sum is checked for overflow before it is compared with the window, whose two ends are
  // allowed. A token without an offset passes through the same check.
  if (__builtin_add_overflow(*base, offset, &year) || year < lo || year > hi) {
    throw PeriodTokenError(fmt::format("Year token '{}' resolves outside the plan years {} to {}", trimmed, lo, hi));
  }
  return fmt::format("{}", year);
}

// ---- rules in use -------------------------------------------------------------------

namespace {

// A profile whose live list is empty while the seed holds rules, every one of
// them ignored.
bool seed_needs_repair(const Json& data) {
  // A live list that is missing or not an array counts as empty. Seed entries that are not objects
  // are passed over, and a seed made up of nothing else needs no repair.
  const Json& live = member(data, "live_parameters");
  const Json& seed = member(data, "seed_parameters");
  if (live.is_array() && !live.empty()) return false;
  if (!seed.is_array() || seed.empty()) return false;
  bool any_record = false;
  for (const auto& rule : seed) {
    if (!rule.is_object()) continue;
    any_record = true;
    if (!rule_is_ignored(rule)) return false;
  }
  return any_record;
}

}  // namespace

Json ForecastEngine::_load_parameter_rules(bool seed) {
  const ProfileRef profile(profile_id());
  Json data = load_parameters(profile);
  if (seed) return get_seed_parameters(data, scenario_selection_);

  // This first test runs without the lock, so a profile that needs no repair does not wait for it.
  // The test is repeated on fresh data once the lock is held.
  if (seed_needs_repair(data)) {
    try {
      // Read again under the live file's lock, so that a concurrent writer's
      // rules are never replaced by the repair.
      LiveRulesLock lock;
      Json fresh = load_parameters(profile);
      if (seed_needs_repair(fresh)) {
        Json promoted = Json::array();
        for (const auto& rule : member(fresh, "seed_parameters")) promoted.push_back(_promote_seed_rule(rule));
        fresh["live_parameters"] = std::move(promoted);
        save_live_parameters(fresh, profile);  // a failed save is logged by the rule files and ignored here
      }
      // The fresh data is taken even if the second test found nothing to repair, so rules written
      // in the meantime are used. If a step above throws, data stays as first read.
      data = std::move(fresh);
    } catch (const std::exception&) {
    }
  }

  Json active = get_active_parameters(data, scenario_selection_);
  if (active.is_array() && !active.empty()) return active;

  // When no rules are active for the selection, the fallback is every rule that names no scenario
  // dimension and is not ignored, live rules before seed rules. The result may be an empty array.
  Json universal = Json::array();
  for (const char* list : {"live_parameters", "seed_parameters"}) {
    const Json& rules = member(data, list);
    if (!rules.is_array()) continue;
    for (const auto& rule : rules) {
      if (rule.is_object() && rule_dimensions(rule).empty() && !rule_is_ignored(rule)) universal.push_back(rule);
    }
  }
  return universal;
}

// ---- category filters ---------------------------------------------------------------

std::vector<std::string> _parse_multi_category(std::string_view category_filter) {
  // Splits on commas, strips each piece and drops blank ones, so "Food, ,Rent" gives "Food" and
  // "Rent". Order and duplicates are kept. A blank filter gives an empty list, which the month
  // series take as no filter.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= category_filter.size()) {
    std::size_t comma = category_filter.find(',', start);
    std::size_t stop = comma == std::string_view::npos ? category_filter.size() : comma;
    std::string piece = text::strip(category_filter.substr(start, stop - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace corvane::forecast
