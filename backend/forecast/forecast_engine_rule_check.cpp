// The check of a rule payload before it is stored or previewed: the reasons
// the rule application would refuse it, read the way the application reads
// the payload, told in plain words with the field they concern.
#include <nlohmann/json.hpp>

#include <cmath>

#include <fmt/format.h>

#include "common/name_limit.h"
#include "common/text.h"
#include "forecast/forecast_engine.h"
#include "forecast/forecast_engine_internal.h"
#include "forecast/forecast_engine_rules_internal.h"
#include "forecast/forecast_parameters.h"

namespace corvane::forecast {

using namespace engine_detail;
using namespace std::chrono;

namespace {

// A payload value as the person wrote it, for a message: its first 100
// characters, so that a refusal never echoes a long value whole.
std::string shown(const Json& v) {
  if (v.is_string()) return text::shortened(v.get_ref<const std::string&>());
  return text::shortened(v.dump());
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

// Whether a period key, tokens resolved, is written whole as a period of its
// type: a year of four digits; a month "2030-04" (or "2030-4", or a bare year
// for its January); a day "2030-04-15". The rule application reads only the
// first characters of a key, so "2030abc" or "20300" would be read as 2030.
bool whole_period_key(std::string_view key, std::string_view period) {
  if (period == "year") return key.size() == 4 && all_digits(key);
  if (period == "month") {
    if (key.size() == 4) return all_digits(key);
    return (key.size() == 6 || key.size() == 7) && all_digits(key.substr(0, 4)) && key[4] == '-' &&
           all_digits(key.substr(5));
  }
  return key.size() == 10 && is_ymd_form(key);
}

bool is_scalar(const Json& v) { return v.is_null() || v.is_string() || v.is_number() || v.is_boolean(); }

// What a value is, in a refusal's words.
const char* kind_words(const Json& v) {
  if (v.is_object()) return "an object";
  if (v.is_array()) return v.empty() ? "an empty list" : "a list";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_string()) return "text";
  return "a number";
}

bool blank(const Json& v) { return v.is_null() || (v.is_string() && text::strip(v.get<std::string>()).empty()); }

std::string period_words(const std::string& period) {
  if (period == "month") return "a month such as 2030-04";
  if (period == "day") return "a date such as 2030-04-15";
  return "a year such as 2030, or @current_year, @end_year or @retirement";
}

std::string year_list_text(const std::string& period) { return period == "year" ? "year" : period; }

}  // namespace

std::optional<RuleProblem> ForecastEngine::check_rule_payload(const Json& raw, bool as_stored_rule) const {
  if (!raw.is_object()) return RuleProblem{"", "The edit must be a JSON object."};
  for (const char* part : {"target", "source"})
    if (!blank(member(raw, part)) && !member(raw, part).is_object())
      return RuleProblem{part, fmt::format("The {} must be an object.", part)};

  // A name is text (null: none): a list or an object is never stored as its
  // JSON text, nor a number or a truth value as its digits or words.
  for (const char* part : {"target", "source"}) {
    for (const char* key : {"category", "child"}) {
      const Json& name = member(member(raw, part), key);
      if (!name.is_null() && !name.is_string())
        return RuleProblem{fmt::format("{}.{}", part, key),
                           fmt::format("{}.{} must be text, not {}", part, key, kind_words(name))};
    }
  }

  // The source's other members, which an edit of an amount stores without
  // reading them: its names are text, its periods a year, month or day
  // (text or a number), its figures numbers. A list or an object would
  // reach the rule file as its JSON text.
  const Json& sent_source = member(raw, "source");
  for (const char* key : {"table", "metric", "agg", "period_type"}) {
    const Json& v = member(sent_source, key);
    if (!v.is_null() && !v.is_string())
      return RuleProblem{fmt::format("source.{}", key), fmt::format("source.{} must be text, not {}", key, kind_words(v))};
  }
  for (const char* key : {"from", "to"}) {
    const Json& v = member(sent_source, key);
    if (!v.is_null() && (!is_scalar(v) || v.is_boolean()))
      return RuleProblem{fmt::format("source.{}", key),
                         fmt::format("source.{} must be a year, a month or a date, not {}", key, kind_words(v))};
  }
  for (const auto& [key, what] : {std::pair{"amount", "base amount"}, std::pair{"allocation_percent", "allocation"},
                                  std::pair{"allocation", "allocation"}})
    if (auto why = figure_problem(member(sent_source, key), what)) return RuleProblem{fmt::format("source.{}", key), *why};

  // What the rebuild applies: the rule the override stores, as a payload.
  const Json payload = as_stored_rule ? _rule_to_payload(payload_to_rule(raw)) : raw;
  const Json& target = member(payload, "target");
  const Json& metric = member(target, "metric");
  if (blank(metric)) return RuleProblem{"target.metric", "Choose a metric: Income, Expenses or Investments Net Income."};
  if (!is_scalar(metric) || _normalize_type_from_metric(value_text(metric)).empty())
    return RuleProblem{"target.metric", fmt::format("The metric must be Income, Expenses or Investments Net Income, "
                                                    "not \u201c{}\u201d.",
                                                    shown(metric))};

  // The names a rule stores are texts, bounded as the person's category
  // names are.
  for (const char* part : {"target", "source"}) {
    for (const char* key : {"category", "child"}) {
      const Json& name = member(member(payload, part), key);
      if (!name.is_string()) continue;
      if (auto why = text::overlong_name(std::string_view(key) == "child" ? "line" : "category",
                                         name.get_ref<const std::string&>()))
        return RuleProblem{fmt::format("{}.{}", part, key), *why};
    }
  }

  std::string period = fold(value_text(member(target, "period_type")));
  if (period.empty()) period = "day";
  if (period != "year" && period != "month" && period != "day")
    return RuleProblem{"target.period_type", fmt::format("The period must be year, month or day, not \u201c{}\u201d.",
                                                         shown(member(target, "period_type")))};

  // From and to, each resolved and read as the application reads them.
  const char* names[2] = {"From", "To"};
  const char* fields[2] = {"target.from", "target.to"};
  const Json& to_raw = blank(member(target, "to")) ? member(target, "from") : member(target, "to");
  const Json* keys[2] = {&member(target, "from"), &to_raw};
  const bool to_given = !blank(member(target, "to"));
  std::optional<Ymd> first_day;
  int first_key = 0;
  std::string resolved_keys[2];
  for (int i = 0; i < 2; ++i) {
    const Json& key = *keys[i];
    const std::string what = fmt::format("{} {}", names[i], year_list_text(period));
    if (blank(key)) return RuleProblem{fields[i], fmt::format("{} is missing: enter {}.", what, period_words(period))};
    if (!is_scalar(key) || key.is_boolean())
      return RuleProblem{fields[i], fmt::format("{} must be {}.", what, period_words(period))};
    const std::string sent = text::strip(value_text(key));
    try {
      const std::string resolved = _resolve_period_key_tokens(sent, period);
      if (!whole_period_key(resolved, period)) throw ForecastRuleError("not a whole period");
      const auto range = _period_to_range(period, resolved);
      resolved_keys[i] = resolved;
      if (!first_day || sys_days(range.first) < sys_days(*first_day)) {
        first_day = range.first;
        first_key = i;
      }
    } catch (const PeriodTokenError& e) {
      return RuleProblem{fields[i], fmt::format("{} \u201c{}\u201d cannot be used: {}.", what, shown(key), e.what())};
    } catch (const std::exception&) {
      const auto [lo, hi] = _plan_year_window();
      const auto year = whole_period_key(sent, period) ? leading_year(sent) : std::nullopt;
      if (year && (*year < lo || *year > hi))
        return RuleProblem{fields[i], fmt::format("{} {} lies outside the years a forecast can hold ({} to {}).", what,
                                                  sent, lo, std::min<std::int64_t>(hi, 9999))};
      return RuleProblem{fields[i], fmt::format("{} must be {}, not \u201c{}\u201d.", what, period_words(period),
                                                shown(key))};
    }
  }
  // The years before this one come from the statements: an edit starts in
  // this year or later.
  if (first_day && year_of(*first_day) < current_year()) {
    const int i = to_given ? first_key : 0;
    return RuleProblem{fields[i],
                       fmt::format("{} {} {} lies before this year: the years before {} come from your statements, "
                                   "so a change starts in {} or later.",
                                   names[i], year_list_text(period), resolved_keys[i], current_year(), current_year())};
  }

  std::string mode = fold(value_text(member(payload, "mode")));
  if (mode.empty()) mode = "absolute_value";
  if (mode != "absolute_value" && mode != "percentage_of" && mode != "absolute_growth")
    return RuleProblem{"mode", fmt::format("The kind of edit \u201c{}\u201d is not one the forecast knows: use "
                                           "absolute_value (an amount), percentage_of (a share of another line) or "
                                           "absolute_growth (growth from a base).",
                                           shown(member(payload, "mode")))};

  const Json& value = member(payload, "value");
  if (auto why = figure_problem(value, "value")) return RuleProblem{"value", *why};
  if (mode == "absolute_value" && blank(value)) return RuleProblem{"value", "The amount is missing: enter a number."};
  if (mode == "percentage_of" && blank(value))
    return RuleProblem{"value", "The percentage is missing: enter a number."};

  // The operator: the year path reads op_mode alone, the others its aliases too.
  const Json& op = member(payload, "operator");
  const Json* op_mode = &member(payload, "op_mode");
  const Json* op_value = &member(payload, "op_value");
  if (period != "year") {
    if (blank(*op_mode)) op_mode = &member(payload, "operator_mode");
    if (blank(*op_mode) && op.is_object()) op_mode = &member(op, "mode");
    if (op_value->is_null()) op_value = &member(payload, "operator_value");
    if (op_value->is_null() && op.is_object()) op_value = &member(op, "value");
  }
  const std::string op_text = fold(value_text(*op_mode));
  if (!op_text.empty() && op_text != "growth_rate" && op_text != "rate_of_return" && op_text != "plus")
    return RuleProblem{"op_mode", fmt::format("The way of growing \u201c{}\u201d is not one the forecast knows: use "
                                              "growth_rate, rate_of_return or plus.",
                                              shown(*op_mode))};
  if (auto why = figure_problem(*op_value, "rate")) return RuleProblem{"op_value", *why};
  if (mode == "absolute_growth" && blank(*op_value))
    return RuleProblem{"op_value", op_text == "plus" ? "The yearly step is missing: enter an amount."
                                                     : "The rate is missing: enter a percentage."};

  if (mode == "absolute_value") return std::nullopt;

  // The source of a share or of growth.
  const Json& source = member(payload, "source");
  std::string table = fold(value_text(member(source, "table")));
  if (table.empty()) table = "forecast";
  const bool fixed_allowed = mode == "absolute_growth" && period == "year";
  if (table != "forecast" && table != "actuals" && !(fixed_allowed && table == "fixed"))
    return RuleProblem{"source.table",
                       fmt::format("The source must be {}, not \u201c{}\u201d.",
                                   fixed_allowed ? "forecast, actuals or fixed" : "forecast or actuals",
                                   shown(member(source, "table")))};
  if (auto why = figure_problem(member(source, "amount"), "base amount")) return RuleProblem{"source.amount", *why};
  std::string source_period = fold(value_text(member(source, "period_type")));
  if (source_period.empty()) source_period = period == "year" ? "year" : period;
  if (period == "year" && source_period != "year")
    return RuleProblem{"source.period_type", "The source of a yearly edit must be read by year."};
  if (source_period != "year" && source_period != "month" && source_period != "day")
    return RuleProblem{"source.period_type", fmt::format("The source period must be year, month or day, not \u201c{}\u201d.",
                                                         shown(member(source, "period_type")))};
  for (const char* key : {"from", "to"}) {
    const Json& v = member(source, key);
    if (blank(v)) continue;
    const std::string field = fmt::format("source.{}", key);
    if (!is_scalar(v) || v.is_boolean())
      return RuleProblem{field, fmt::format("The source's {} must be {}.", key, period_words(source_period))};
    if (period == "year" && _parse_relative_year_offset(value_text(v))) continue;
    try {
      const std::string resolved = _resolve_period_key_tokens(text::strip(value_text(v)), source_period);
      if (!whole_period_key(resolved, source_period)) throw ForecastRuleError("not a whole period");
      _period_to_range(source_period, resolved);
    } catch (const std::exception&) {
      return RuleProblem{field, fmt::format("The source's {} must be {}{}, not \u201c{}\u201d.", key,
                                            period_words(source_period),
                                            period == "year" ? " or a number of years back such as -1" : "", shown(v))};
    }
  }
  return std::nullopt;
}

}  // namespace corvane::forecast
