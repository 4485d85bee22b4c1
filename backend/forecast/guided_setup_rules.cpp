/*
 * Builds forecast rules as JSON from the setup answers and condenses finished rules into review
 * rows. An entry point checks that the answers are a mapping, reads the current year once and
 * passes both to existing_child_rules or option_rules. Those two fill a LineItem per forecast
 * line, and append_line_item turns it into a seed and growth pair. generate_all_guided_setup_rules
 * joins the results and keeps the first rule for each id, so id prefixes must stay distinct
 * between lines. Nothing is kept between calls.
 */
#include "forecast/guided_setup_rules.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/clock.h"
#include "common/floattext.h"
#include "common/text.h"
#include "forecast/scenario_dimensions.h"

namespace corvane::forecast {

namespace {

using Year = std::int64_t;

// ---- reading answers ----

// A whole number, text holding one (blanks around it allowed), or a real cut
// to its whole part; nullopt for anything else (null, "", "2.5", lists,
// booleans, non-finite or out-of-range reals).
std::optional<std::int64_t> read_whole(const Json& v) {
  if (v.is_number_float()) {
    // Truncation goes toward zero, so 2.9 gives 2 and -2.9 gives -2. The 9.0e18 bound sits just
    // under the 64-bit limit of about 9.22e18, which keeps the cast below defined; NaN passes
    // through trunc and is caught by isfinite.
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  // JSON booleans are neither numbers nor strings here, so true does not count as 1.
  if (v.is_number() || v.is_string()) return whole_number(v);
  return std::nullopt;
}

std::int64_t read_whole(const Json& v, std::int64_t fallback) { return read_whole(v).value_or(fallback); }

// A real number or number text; nullopt for null, blank text, anything else
// and non-finite values (a NaN amount could not be stored in a rule file).
std::optional<double> read_number(const Json& v) {
  auto d = number_value(v);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

double read_number(const Json& v, double fallback) { return read_number(v).value_or(fallback); }

const Json& require_answers(const Json& answers) {
  if (!answers.is_object()) throw std::invalid_argument("the setup answers must be a mapping");
  return answers;
}

// ---- year arithmetic ----
// Answers may hold any offset; years saturate instead of overflowing, and
// the forecast refuses a rule whose years lie outside its window.

Year add_years(Year a, Year b) {
  Year out = 0;
  // A sum can only overflow when both operands have the same sign, so the sign of b alone tells
  // which limit was passed.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<Year>::max() : std::numeric_limits<Year>::min();
  return out;
}

Year sub_years(Year a, Year b) {
  Year out = 0;
  // Subtracting a negative b is what overflows upward, hence the test is the reverse of the one in
  // add_years.
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<Year>::max() : std::numeric_limits<Year>::min();
  return out;
}

Year mul_years(Year a, Year b) {
  Year out = 0;
  // An overflowing product has no zero factor, so differing signs mean it went below the minimum
  // and equal signs mean it went above the maximum.
  if (__builtin_mul_overflow(a, b, &out))
    return (a < 0) != (b < 0) ? std::numeric_limits<Year>::min() : std::numeric_limits<Year>::max();
  return out;
}

std::string int_text(std::int64_t v) { return value_text(Json(v)); }

// ---- slugs ----

// Trimmed, lower-cased, every character other than a letter or digit turned
// into "_" (runs kept), "_" stripped at both ends; "x" when nothing remains.
std::string id_slug(const Json& value) {
  // Works on code points, so an accented letter is judged as one character and not as separate
  // bytes. "Contribute More" becomes "contribute_more", and " A--b! " becomes "a__b".
  std::u32string u = text::to_u32(text::lower(trimmed_text(value)));
  for (char32_t& c : u)
    if (!text::is_letter_or_digit(c)) c = U'_';
  std::size_t b = u.find_first_not_of(U'_');
  if (b == std::u32string::npos) return "x";
  std::size_t e = u.find_last_not_of(U'_');
  return text::from_u32(std::u32string_view(u).substr(b, e - b + 1));
}

// A line's child label inside an id: spaces to "_", lower-cased.
std::string label_slug(std::string_view label) {
  // Unlike id_slug this leaves punctuation alone and strips nothing: "Dependent 1" gives
  // "dependent_1". Replacing byte by byte is fine in UTF-8, where a space byte never occurs inside
  // a longer character.
  std::string out = text::lower(label);
  for (char& c : out)
    if (c == ' ') c = '_';
  return out;
}

// A metric as a forecast source names it: lower case, spaces to "_".
std::string source_metric(std::string_view metric) { return label_slug(metric); }

// ---- line items ----

struct LineItem {
  // Must be unique per line; append_line_item adds "_seed" and "_growth" to it to form the two
  // rule ids.
  std::string id_prefix;
  std::string metric;
  std::string category;
  std::string child;
  Year start = 0;
  std::optional<Year> end;  // nullopt: "@end_year"
  // Yearly amount with its sign already applied. Setting negative does not flip it, so a reduction
  // needs both a negative amount and the flag.
  double amount = 0.0;
  bool negative = false;
};

Json rule_head(const std::string& id, const Json& scope, bool negative) {
  Json rule = Json::object();
  rule["id"] = id;
  rule["source_origin"] = GUIDED_SETUP_ORIGIN;
  rule["ignore"] = false;
  // The key is left out for an empty scope, which is how the current-dependent rules stay free of
  // any dimension.
  if (!scope.empty()) rule["dimensions"] = scope;
  if (negative) rule["negative"] = true;
  rule["mode"] = "absolute_growth";
  return rule;
}

Json line_target(const LineItem& item, const std::string& from, const std::string& to) {
  Json target = Json::object();
  target["metric"] = item.metric;
  target["category"] = item.category;
  target["child"] = item.child;
  target["period_type"] = "year";
  target["from"] = from;
  target["to"] = to;
  target["ignore"] = false;
  return target;
}

// The first-year rule and the growth rule of one line; nothing when the line
// would end before it starts.
void append_line_item(Json& out, const LineItem& item, const Json& scope) {
  // An end equal to the start is still accepted. The end years set here are a birth year plus 18,
  // saturated, so they never fall before the start.
  if (item.end && *item.end < item.start) return;
  std::string start = int_text(item.start);

  // The seed covers exactly one year, with the same from and to, and holds the only literal amount
  // of the pair. A line starting in 2030 at 30000 gets a seed for 2030 to 2030.
  Json seed = rule_head(item.id_prefix + "_seed", scope, item.negative);
  seed["target"] = line_target(item, start, start);
  seed["source"] = Json::object({{"table", "fixed"}, {"amount", item.amount}});
  seed["op_mode"] = "growth_rate";
  seed["op_value"] = 0;
  out.push_back(std::move(seed));

  // Starts one year after the seed so the two never cover the same year: a seed in 2030 is
  // followed by growth from 2031. It finds its base through metric, category and child, so these
  // must name the same line as the seed's target.
  Json growth = rule_head(item.id_prefix + "_growth", scope, item.negative);
  growth["target"] =
      line_target(item, int_text(add_years(item.start, 1)), item.end ? int_text(*item.end) : std::string("@end_year"));
  Json source = Json::object();
  source["table"] = "forecast";
  source["metric"] = source_metric(item.metric);
  source["category"] = item.category;
  source["child"] = item.child;
  source["agg"] = "sum";
  source["period_type"] = "year";
  source["from"] = "-1";
  source["to"] = "-1";
  growth["source"] = std::move(source);
  growth["op_mode"] = "growth_rate";
  growth["op_value"] = 0.0;
  out.push_back(std::move(growth));
}

// The label brings its own trailing space: "Child " and 2 give "Child 2".
std::string numbered(std::string_view label, std::int64_t i) { return std::string(label) + int_text(i); }

// ---- the generators, for a given current year ----

Json existing_child_rules(const Json& answers, Year y) {
  Json out = Json::array();
  // A missing or unreadable count reads as 0 and yields no rules, even when ages or costs are
  // listed.
  std::int64_t count = read_whole(member(answers, "current_dependents_count"), 0);
  if (count <= 0) return out;
  const Json& ages = member(answers, "current_dependent_ages");
  const Json& costs = member(answers, "current_dependent_annual_costs");
  double fallback_cost = read_number(member(answers, "current_dependent_annual_cost"), DEFAULT_EXISTING_CHILD_ANNUAL_COST);

  for (std::int64_t i = 1; i <= count; ++i) {
    auto index = static_cast<std::size_t>(i - 1);
    std::int64_t age = DEFAULT_EXISTING_CHILD_AGE;
    // The lists may be shorter than the count. A dependent beyond the end, or with an unreadable
    // entry, takes the default age of 10.
    if (ages.is_array() && index < ages.size()) age = read_whole(ages[index], DEFAULT_EXISTING_CHILD_AGE);
    double cost = fallback_cost;
    // The cost is looked up in three steps: the dependent's own entry, then the shared annual
    // cost, then 30000.
    if (costs.is_array() && index < costs.size()) cost = read_number(costs[index], fallback_cost);

    // With a current year of 2025, age 10 gives 2033. Age 20 would give a year in the past, so the
    // difference is held at 0 and the result is 2025, which the next test drops.
    Year turning = add_years(y, std::max<Year>(0, sub_years(DEFAULT_CHILD_AGE_OUT, age)));
    if (turning <= y) continue;

    LineItem item;
    item.child = numbered("Dependent ", i);
    // The first dependent's prefix is "setup_existing_1_dependent_1_reduction". It depends on
    // position and not on age or cost, so changed answers keep the same ids.
    item.id_prefix = "setup_existing_" + int_text(i) + "_" + label_slug(item.child) + "_reduction";
    item.metric = "Expenses";
    item.category = "Childcare Reduction";
    item.start = turning;
    // The sign of the answer is ignored: 12000 and -12000 both become -12000. No end is set, so
    // the reduction runs to "@end_year".
    item.amount = -std::fabs(cost);
    item.negative = true;
    append_line_item(out, item, Json::object());
  }
  return out;
}

Json option_rules(const Json& dim_key, const Json& option_value, const Json& answers, Year y) {
  Json out = Json::array();
  std::string key = normalize_dim_key(dim_key);
  if (key.empty()) return out;
  std::string value = trimmed_text(option_value);
  // The scope keeps the option's own letter case, only trimmed, while the lower-cased copy serves
  // the comparisons below.
  Json scope = Json::object({{key, value}});
  // Holding both key and option keeps ids apart across dimensions: "Own" gives
  // "future_housing_own" under one housing key and "current_housing_own" under the other.
  std::string option_prefix = id_slug(Json(key)) + "_" + id_slug(option_value);
  std::string folded = text::lower(value);

  if (key == "future_children") {
    // The option value itself is the number of children. Text such as "None" or "2.5" reads as 0
    // and gives no rules.
    std::int64_t n = read_whole(option_value, 0);
    if (n <= 0) return out;
    const Json& offsets = member(answers, "future_child_start_offsets");
    // The offsets are used only when they cover all n children; a shorter list is ignored as a
    // whole and not mixed with the spacing.
    bool use_offsets = offsets.is_array() && offsets.size() >= static_cast<std::uint64_t>(n);
    std::int64_t first = read_whole(member(answers, "future_first_child_offset_years"), DEFAULT_FUTURE_CHILD_SPACING_YEARS);
    std::int64_t spacing = read_whole(member(answers, "future_child_spacing_years"), DEFAULT_FUTURE_CHILD_SPACING_YEARS);
    double cost = read_number(member(answers, "future_child_annual_cost"), DEFAULT_FUTURE_CHILD_ANNUAL_COST);
    for (std::int64_t i = 1; i <= n; ++i) {
      Year birth = 0;
      // An unreadable entry in a used list falls back to twice the child's number, so child 3 gets
      // 6 years. Without the list, a first offset of 2 and a spacing of 2 put children 1 and 2 in
      // 2027 and 2029 when the current year is 2025.
      if (use_offsets)
        birth = add_years(y, read_whole(offsets[static_cast<std::size_t>(i - 1)], mul_years(2, i)));
      else
        birth = add_years(add_years(y, first), mul_years(i - 1, spacing));
      // Years from now below 0 read as 0: the forecast never begins before this year.
      birth = std::max(birth, y);
      LineItem item;
      item.child = numbered("Child ", i);
      // The child count is part of the prefix, so child 1 under option "2"
      // ("setup_future_children_2_1_child_1") differs from child 1 under option "3".
      item.id_prefix = "setup_" + option_prefix + "_" + int_text(i) + "_" + label_slug(item.child);
      item.metric = "Expenses";
      item.category = "Childcare";
      item.start = birth;
      // Counted from the clamped birth year, so a birth in 2027 gives an end of 2045.
      item.end = add_years(birth, DEFAULT_CHILD_AGE_OUT);
      item.amount = cost;
      append_line_item(out, item, scope);
    }
    return out;
  }

  // Both housing keys read the same future_* answers; only the scope and the ids tell their rules
  // apart.
  if (key == "future_housing" || key == "current_housing") {
    LineItem item;
    item.metric = "Expenses";
    item.category = "Housing";
    if (folded == "own") {
      item.id_prefix = "setup_housing_" + option_prefix;
      item.child = "Mortgage";
      // A negative offset is raised to the current year. The default of 3 years turns 2025 into
      // 2028.
      item.start = std::max(y, add_years(y, read_whole(member(answers, "future_housing_purchase_offset_years"),
                                                       DEFAULT_HOUSING_PURCHASE_OFFSET_YEARS)));
      // Answers are monthly but lines are yearly, so the default of 2500 becomes 30000.
      item.amount = read_number(member(answers, "future_mortgage_monthly"), DEFAULT_MORTGAGE_MONTHLY) * 12.0;
    } else if (folded == "rent") {
      item.id_prefix = "setup_rent_" + option_prefix;
      item.child = "Rent";
      // Rent has no offset and starts in the current year.
      item.start = y;
      item.amount = read_number(member(answers, "future_rent_monthly"), DEFAULT_RENT_MONTHLY) * 12.0;
    } else {
      return out;
    }
    append_line_item(out, item, scope);
    return out;
  }

  if (key == "retirement_change") {
    LineItem item;
    item.id_prefix = "setup_retirement_" + option_prefix;
    item.metric = "Expenses";
    item.category = "Retirement Savings";
    item.child = "401k";
    item.start = y;
    // The match ignores case but needs the exact wording with one space, so "contribute_more"
    // gives no rules.
    if (folded == "contribute more") {
      item.amount = DEFAULT_RETIREMENT_CONTRIBUTION_ANNUAL;
    } else if (folded == "contribute less") {
      // The same 6000 with its sign turned, flagged negative like the childcare reduction.
      item.amount = -DEFAULT_RETIREMENT_CONTRIBUTION_ANNUAL;
      item.negative = true;
    } else {
      return out;
    }
    append_line_item(out, item, scope);
  }
  return out;
}

// A null becomes empty text, leaving an empty segment in the path and keeping the number of arrows
// constant.
std::string path_part(const Json& v) { return v.is_null() ? std::string() : value_text(v); }

}  // namespace

Json generate_universal_existing_child_rules(const Json& answers) {
  return existing_child_rules(require_answers(answers), clock::current_year());
}

Json generate_rules_for_dimension_option(const Json& dim_key, const Json& option_value, const Json& answers) {
  return option_rules(dim_key, option_value, require_answers(answers), clock::current_year());
}

Json generate_all_guided_setup_rules(const Json& answers, const Json& dimensions) {
  require_answers(answers);
  // One reading serves the whole set, so a run that crosses New Year cannot mix rules based on two
  // different years.
  const Year y = clock::current_year();
  Json out = existing_child_rules(answers, y);
  std::set<std::string> seen;
  // Current-dependent ids go in first, so on a clash the universal rule is the one that stays.
  for (const Json& r : out) seen.insert(value_text(member(r, "id")));
  if (!dimensions.is_array()) return out;

  for (const Json& dim : dimensions) {
    if (!dim.is_object()) continue;
    std::string key = normalize_dim_key(member(dim, "dim_key"));
    if (key.empty()) continue;
    const Json& options = member(dim, "options");
    if (!options.is_array()) continue;
    for (const Json& option : options) {
      // An option is either a mapping with a "value" or the bare value itself.
      const Json& value = option.is_object() ? member(option, "value") : option;
      if (value.is_null() || trimmed_text(value).empty()) continue;
      for (Json& rule : option_rules(Json(key), value, answers, y)) {
        // The id is tested before the move below, since a moved-from rule would no longer hold it.
        // Seed and growth are tested separately; a repeated option loses both.
        if (!seen.insert(value_text(member(rule, "id"))).second) continue;
        out.push_back(std::move(rule));
      }
    }
  }
  return out;
}

Json summarize_generated_rules(const Json& rules) {
  Json out = Json::array();
  if (!rules.is_array()) return out;
  for (const Json& rule : rules) {
    if (!rule.is_object()) continue;
    const Json& target = member(rule, "target");
    const Json& dims = member(rule, "dimensions");
    RuleSummary s = Json::object();
    s["id"] = member(rule, "id");
    s["dimensions"] = dims.is_object() ? dims : Json::object();
    for (const char* key : {"metric", "category", "child", "from", "to"}) s[key] = member(target, key);
    // Of the generated rules only a seed has an amount in its source; the growth rule takes its
    // figure from the year before.
    s["amount"] = member(member(rule, "source"), "amount");
    s["growth_rate"] = member(rule, "op_value");
    s["negative"] = truth_value(member(rule, "negative"));
    // A mortgage rule reads "Forecast Parameters → Expenses → Housing → Mortgage".
    s["parameter_path"] = "Forecast Parameters \u2192 " + path_part(member(target, "metric")) + " \u2192 " +
                          path_part(member(target, "category")) + " \u2192 " + path_part(member(target, "child"));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace corvane::forecast
