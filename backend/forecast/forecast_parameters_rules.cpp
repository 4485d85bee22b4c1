// The rule half of forecast_parameters: scoping rules by scenario
// dimensions, their order, and the edits made to a profile's live rules.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "common/clock.h"
#include "common/text.h"
#include "forecast/forecast_parameters.h"

namespace corvane::forecast {

namespace {

std::string unix_seconds_text() { return value_text(Json(clock::now_utc().time_since_epoch().count())); }

// "param_<Unix seconds>", with "_2", "_3", ... only when a rule of `rules`
// already carries that id.
std::string new_param_id(const Json& rules) {
  std::set<std::string> taken;
  if (rules.is_array())
    for (const Json& r : rules) taken.insert(value_text(member(r, "id")));
  std::string base = "param_" + unix_seconds_text();
  if (!taken.count(base)) return base;
  for (int i = 2;; ++i) {
    std::string candidate = base + "_" + std::to_string(i);
    if (!taken.count(candidate)) return candidate;
  }
}

// The rule with `id` as its first key.
Json with_id_first(const Json& rule, const std::string& id) {
  Json out = Json::object();
  out["id"] = id;
  for (auto it = rule.begin(); it != rule.end(); ++it)
    if (it.key() != "id") out[it.key()] = it.value();
  return out;
}

// A copy marked ignored, on the rule and on its target.
Json ignored_copy(const Json& rule) {
  Json copy = rule;
  copy["ignore"] = true;
  Json target = member(rule, "target").is_object() ? member(rule, "target") : Json::object();
  target["ignore"] = true;
  copy["target"] = std::move(target);
  return copy;
}

Json list_or_empty(const Json& v) { return v.is_array() ? v : Json::array(); }

// Trimmed text of an optional payload field; `fallback` when it is blank.
std::string text_or(const Json& v, std::string_view fallback) {
  std::string t = trimmed_text(v);
  return t.empty() ? std::string(fallback) : t;
}

// A payload part that must be a mapping when it holds anything at all.
Json mapping_part(const Json& v, const char* what) {
  if (v.is_object()) return v;
  if (is_blank_value(v)) return Json::object();
  throw std::invalid_argument(std::string(what) + " must be an object");
}

bool same_folded(const Json& a, const Json& b) { return folded_text(a) == folded_text(b); }

bool rule_is_ignored_text(const Json& rule) {
  return truth_value(member(rule, "ignore")) || truth_value(member(member(rule, "target"), "ignore"));
}

}  // namespace

// ---- scoping ----

ScenarioSelection rule_dimensions(const Json& rule) { return normalize_selection(member(rule, "dimensions")); }

namespace {

// Whether every dimension of a rule has the selection's value; both normalised.
bool dimensions_match(const ScenarioSelection& dims, const ScenarioSelection& normalized_selection) {
  for (const auto& [k, v] : dims) {
    auto it = normalized_selection.find(k);
    if (it == normalized_selection.end() || it->second != v) return false;
  }
  return true;
}

// Object rules in the order of their dimension counts (stable).
Json in_universal_first_order(std::vector<std::pair<std::size_t, const Json*>> keyed) {
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (const auto& [n, r] : keyed) out.push_back(*r);
  return out;
}

}  // namespace

bool rule_applies_to_context(const Json& rule, const ScenarioSelection& selection) {
  if (!rule.is_object()) return false;
  ScenarioSelection dims = rule_dimensions(rule);
  if (dims.empty()) return true;
  return dimensions_match(dims, normalize_selection(selection));
}

Json sort_rules_universal_first(const Json& rules) {
  std::vector<std::pair<std::size_t, const Json*>> keyed;
  if (rules.is_array())
    for (const Json& r : rules)
      if (r.is_object()) keyed.emplace_back(rule_dimensions(r).size(), &r);
  return in_universal_first_order(std::move(keyed));
}

Json filter_parameters_by_context(const Json& rules, const ScenarioSelection& selection) {
  // The selection is normalised once, and each rule's dimensions are read
  // once for both the match and the order.
  std::vector<std::pair<std::size_t, const Json*>> applying;
  if (rules.is_array()) {
    const ScenarioSelection sel = normalize_selection(selection);
    for (const Json& r : rules) {
      if (!r.is_object()) continue;
      ScenarioSelection dims = rule_dimensions(r);
      if (dims.empty() || dimensions_match(dims, sel)) applying.emplace_back(dims.size(), &r);
    }
  }
  return in_universal_first_order(std::move(applying));
}

Json get_active_parameters(const Json& data, const std::optional<ScenarioSelection>& selection) {
  const Json& live = member(data, "live_parameters");
  const Json& seed = member(data, "seed_parameters");
  Json candidates = live.is_array() && !live.empty() ? live : list_or_empty(seed);
  if (!selection) return candidates;
  return filter_parameters_by_context(candidates, *selection);
}

Json get_seed_parameters(const Json& data, const std::optional<ScenarioSelection>& selection) {
  Json seed = list_or_empty(member(data, "seed_parameters"));
  if (!selection) return seed;
  return filter_parameters_by_context(seed, *selection);
}

// ---- editing ----

std::string _rule_key(const Json& rule) {
  const Json& t = member(rule, "target");
  const Json& s = member(rule, "source");
  if ((!t.is_null() && !t.is_object()) || (!s.is_null() && !s.is_object())) return std::string();
  const Json& allocation = s.is_object() && s.contains("allocation_percent") ? member(s, "allocation_percent")
                                                                              : member(s, "allocation");
  const Json* fields[] = {&member(rule, "mode"),   &member(t, "metric"),      &member(t, "category"),
                          &member(t, "child"),     &member(t, "period_type"), &member(t, "from"),
                          &member(t, "to"),        &member(s, "table"),       &member(s, "metric"),
                          &member(s, "category"),  &member(s, "child"),       &allocation,
                          &member(s, "period_type"), &member(s, "from"),      &member(s, "to"),
                          &member(rule, "op_mode")};
  std::string key;
  bool first = true;
  for (const Json* f : fields) {
    if (!first) key += "||";
    first = false;
    key += folded_text(*f);
  }
  return key;
}

bool ignore_live_rule_by_id(std::string_view rule_id, const ProfileRef& profile, const OptionalPath& live_path) {
  std::string wanted = text::lower(text::strip(rule_id));
  if (wanted.empty()) return false;
  std::filesystem::path path = live_path ? *live_path : live_forecast_parameters_path();
  LiveRulesLock lock(path);
  Json data = load_parameters(profile, std::nullopt, path);
  Json& live = data["live_parameters"];
  if (!live.is_array()) return false;
  for (Json& r : live) {
    if (!r.is_object() || folded_text(member(r, "id")) != wanted) continue;
    r = ignored_copy(r);
    return save_live_parameters(data, profile, path);
  }
  return false;
}

std::optional<MarketRate> market_rate_rule(const Json& rule) {
  if (!rule.is_object()) return std::nullopt;
  const std::string id = text::lower(trimmed_text(member(rule, "id")));
  if (id == "setup_override_inflation") return MarketRate::Inflation;
  if (id == "setup_override_stocks") return MarketRate::Stocks;
  if (id == "setup_override_bonds") return MarketRate::Bonds;
  return std::nullopt;
}

std::optional<double> setup_inflation_pct(const Json& rules) {
  std::optional<double> out;
  if (!rules.is_array()) return out;
  for (const Json& rule : rules) {
    if (market_rate_rule(rule) != MarketRate::Inflation) continue;
    if (rule_is_ignored_text(rule)) continue;
    if (auto pct = number_value(member(rule, "op_value")); pct && std::isfinite(*pct)) out = pct;
  }
  return out;
}

std::optional<double> setup_inflation_pct(const ProfileRef& profile, const OptionalPath& live_path) {
  try {
    return setup_inflation_pct(member(load_live_parameters(profile, live_path), "live_parameters"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// Drops from data["live_parameters"] every rule `drop` picks and every entry
// that is not a mapping; a live list that is no list is left as it is.
Json& drop_live_rules(Json& data, const std::function<bool(const Json&)>& drop) {
  if (!data.is_object()) return data;
  auto it = data.find("live_parameters");
  if (it != data.end() && !it->is_array()) return data;
  Json kept = Json::array();
  if (it != data.end())
    for (const Json& r : *it)
      if (r.is_object() && !drop(r)) kept.push_back(r);
  data["live_parameters"] = std::move(kept);
  return data;
}

}  // namespace

Json& remove_rules_by_source_origin(Json& data, std::string_view origin) {
  const std::string tag = text::lower(text::strip(origin));
  return drop_live_rules(data, [&](const Json& r) { return folded_text(member(r, "source_origin")) == tag; });
}

Json& remove_market_rate_rules(Json& data, MarketRate rate) {
  return drop_live_rules(data, [&](const Json& r) { return market_rate_rule(r) == rate; });
}

Json upsert_live_parameter(Json data, const Json& rule) {
  if (!rule.is_object()) throw std::invalid_argument("a rule must be an object");
  if (!data.is_object()) {
    data = Json::object();
    data["version"] = 1;
    data["seed_parameters"] = Json::array();
    data["live_parameters"] = Json::array();
  }
  Json working = list_or_empty(member(data, "live_parameters"));
  const Json& seed = member(data, "seed_parameters");
  if (working.empty() && seed.is_array() && !seed.empty()) working = seed;

  Json r = rule;
  if (value_text(member(r, "id")).empty()) r = with_id_first(r, new_param_id(working));

  std::string child = folded_text(member(member(r, "target"), "child"));
  if (!child.empty()) {
    for (Json& existing : working) {
      if (existing.is_object() && folded_text(member(existing, "id")) == child) {
        existing = ignored_copy(existing);
        break;
      }
    }
  }

  std::string id = value_text(member(r, "id"));
  std::string key = _rule_key(r);
  bool replaced = false;
  for (Json& existing : working) {
    if (!existing.is_object()) continue;
    bool same_id = !id.empty() && value_text(member(existing, "id")) == id;
    bool same_key = !key.empty() && _rule_key(existing) == key;
    if (same_id || same_key) {
      existing = r;
      replaced = true;
      break;
    }
  }
  if (!replaced) working.push_back(r);
  data["live_parameters"] = std::move(working);
  return data;
}

Json payload_to_rule(const Json& payload) {
  Json p = mapping_part(payload, "payload");
  Json t = mapping_part(member(p, "target"), "target");
  Json s = mapping_part(member(p, "source"), "source");

  Json rule = Json::object();
  rule["id"] = "param_" + unix_seconds_text();
  std::string mode = text_or(member(p, "mode"), "absolute_value");
  rule["mode"] = mode;

  Json target = Json::object();
  target["metric"] = trimmed_text(member(t, "metric"));
  target["category"] = trimmed_text(member(t, "category"));
  target["child"] = trimmed_text(member(t, "child"));
  std::string target_period = text_or(member(t, "period_type"), "year");
  target["period_type"] = target_period;
  std::string from = trimmed_text(member(t, "from"));
  target["from"] = from;
  target["to"] = text_or(member(t, "to"), from);
  rule["target"] = std::move(target);

  if (!s.empty()) {
    Json source = Json::object();
    source["table"] = text_or(member(s, "table"), "forecast");
    source["metric"] = trimmed_text(member(s, "metric"));
    source["category"] = trimmed_text(member(s, "category"));
    source["child"] = trimmed_text(member(s, "child"));
    source["agg"] = text_or(member(s, "agg"), "sum");
    source["allocation_percent"] = s.contains("allocation_percent") ? s["allocation_percent"] : member(s, "allocation");
    source["period_type"] = text_or(member(s, "period_type"), "year");
    std::string source_from = trimmed_text(member(s, "from"));
    source["from"] = source_from;
    source["to"] = text_or(member(s, "to"), source_from);
    // A fixed source's yearly amount is the rule's base: without it the
    // stored rule would grow from nothing.
    if (!member(s, "amount").is_null()) source["amount"] = s["amount"];
    rule["source"] = std::move(source);
  }

  if (!member(p, "value").is_null()) rule["value"] = p["value"];
  if (!member(p, "op_mode").is_null()) rule["op_mode"] = trimmed_text(p["op_mode"]);
  if (!member(p, "op_value").is_null()) rule["op_value"] = p["op_value"];

  if (text::lower(mode) == "percentage_of") {
    const Json& given = member(p, "percentage_mode").is_null() ? member(p, "percentageMode") : member(p, "percentage_mode");
    std::string pm = trimmed_text(given);
    if (pm.empty() && text::lower(target_period) == "year") pm = "per_year";
    if (!pm.empty()) rule["percentage_mode"] = pm;
  }
  if (!member(p, "ignore").is_null()) rule["ignore"] = truth_value(p["ignore"]);
  return rule;
}

namespace {

// The forecast line a rule writes: its metric's type, its category and its
// child, which is the rule's id when the target names none (as the rebuild
// applies it). Empty type: not a line of the item layout.
struct RuleLine {
  std::string type, category, child;
  bool operator==(const RuleLine&) const = default;
};

std::string line_type_of(const Json& metric) {
  const std::string m = folded_text(metric);
  if (m == "income") return "Income";
  if (m == "expense" || m == "expenses") return "Expenses";
  if (m == "investments" || m == "investments net income" || m == "investments_net_income")
    return "Investments Net Income";
  return std::string();
}

RuleLine line_of(const Json& rule) {
  const Json& t = member(rule, "target");
  std::string child = trimmed_text(member(t, "child"));
  if (child.empty()) child = trimmed_text(member(rule, "id"));
  return {line_type_of(member(t, "metric")), trimmed_text(member(t, "category")), std::move(child)};
}

// Where an edit of `line` goes among `rules`: just after the last rule that
// writes the line; none when no rule writes it. A child that names a rule's
// id in other letter case is that rule's line.
std::optional<std::size_t> last_rule_of_line(const Json& rules, RuleLine& line) {
  std::optional<std::size_t> last;
  const std::string folded_child = text::lower(line.child);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Json& r = rules[i];
    if (!r.is_object()) continue;
    RuleLine l = line_of(r);
    if (l.type != line.type || l.category != line.category || text::lower(l.child) != folded_child) continue;
    line.child = l.child;
    last = i;
  }
  return last;
}

// A seed rule that the payload restates: the same identity key, or the same
// line item, years and mode when the payload names no child.
const Json* restated_seed_rule(const Json& seed, const Json& rule) {
  const std::string rule_key = _rule_key(rule);
  for (const Json& sr : seed)
    if (sr.is_object() && !rule_key.empty() && _rule_key(sr) == rule_key) return &sr;
  const Json& rt = member(rule, "target");
  if (!folded_text(member(rt, "child")).empty()) return nullptr;
  for (const Json& sr : seed) {
    if (!sr.is_object()) continue;
    const Json& st = member(sr, "target");
    bool same = same_folded(member(st, "metric"), member(rt, "metric")) &&
                same_folded(member(st, "category"), member(rt, "category")) &&
                same_folded(member(st, "period_type"), member(rt, "period_type")) &&
                same_folded(member(st, "from"), member(rt, "from")) && same_folded(member(st, "to"), member(rt, "to")) &&
                same_folded(member(sr, "mode"), member(rule, "mode")) &&
                folded_text(member(sr, "percentage_mode")) == folded_text(member(rule, "percentage_mode"));
    if (same) return &sr;
  }
  return nullptr;
}

Json promoted_seed(const Json& seed) {
  Json out = Json::array();
  for (const Json& sr : seed) out.push_back(_promote_seed_rule(sr));
  return out;
}

}  // namespace

Json upsert_live_parameter_from_payload(const Json& payload, const ProfileRef& profile,
                                        const OptionalPath& seed_path, const OptionalPath& live_path) {
  std::filesystem::path path = live_path ? *live_path : live_forecast_parameters_path();
  LiveRulesLock lock(path);
  Json data = load_parameters(profile, seed_path, path);
  Json rule = payload_to_rule(payload);
  const Json seed = list_or_empty(member(data, "seed_parameters"));
  Json live = list_or_empty(member(data, "live_parameters"));

  // An edit of a line that rules already write is laid over them: it writes
  // its own years and nothing else, so the line's other years keep what its
  // rules give them (their sources read as before), a later edit wins the
  // years it covers, and deleting an edit brings back what lay beneath it.
  RuleLine line = line_of(rule);
  const bool names_line = !line.type.empty() && !trimmed_text(member(member(rule, "target"), "child")).empty();
  Json working = live.empty() ? promoted_seed(seed) : live;
  std::optional<std::size_t> at = names_line ? last_rule_of_line(working, line) : std::nullopt;
  if (at) {
    Json target = member(rule, "target");
    target["child"] = line.child;
    rule["target"] = std::move(target);
    const Json& top = working[*at];
    // Editing the same years of the line's topmost edit again changes that edit.
    if (!rule_is_ignored_text(top) && value_text(member(top, "id")).rfind("param_", 0) == 0 &&
        trimmed_text(member(top, "source_origin")).empty() && _rule_key(top) == _rule_key(rule)) {
      rule["id"] = top["id"];
      working[*at] = std::move(rule);
    } else {
      rule["id"] = new_param_id(working);
      working.insert(working.begin() + static_cast<std::ptrdiff_t>(*at + 1), std::move(rule));
    }
    data["live_parameters"] = std::move(working);
  } else if (const Json* restated = restated_seed_rule(seed, rule)) {
    // The payload restates a seed rule: it takes that rule's id and place.
    const std::string seed_id = trimmed_text(member(*restated, "id"));
    Json target = member(rule, "target");
    target["ignore"] = false;
    rule["target"] = std::move(target);
    rule["id"] = seed_id;
    rule["ignore"] = false;
    bool replaced = false;
    for (Json& existing : working)
      if (existing.is_object() && folded_text(member(existing, "id")) == text::lower(seed_id)) {
        existing = rule;
        replaced = true;
        break;
      }
    if (!replaced) working.push_back(std::move(rule));
    data["live_parameters"] = std::move(working);
  } else {
    // A new line: an empty partition starts as the seed rules, as stored.
    Json rules = live.empty() ? seed : live;
    rule["id"] = new_param_id(rules);
    const std::string key = _rule_key(rule);
    bool replaced = false;
    for (Json& existing : rules)
      if (existing.is_object() && !key.empty() && _rule_key(existing) == key) {
        rule["id"] = existing["id"];
        existing = rule;
        replaced = true;
        break;
      }
    if (!replaced) rules.push_back(std::move(rule));
    data["live_parameters"] = std::move(rules);
  }
  store_live_parameters(data, profile, path);
  return data;
}

}  // namespace corvane::forecast
