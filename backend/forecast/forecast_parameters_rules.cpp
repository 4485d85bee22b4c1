// The rule half of forecast_parameters: scoping rules by scenario
// dimensions, their order, and the edits made to a profile's live rules.
#include <nlohmann/json.hpp>

#include <algorithm>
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

Json& remove_rules_by_source_origin(Json& data, std::string_view origin) {
  if (!data.is_object()) return data;
  auto it = data.find("live_parameters");
  if (it != data.end() && !it->is_array()) return data;
  std::string tag = text::lower(text::strip(origin));
  Json kept = Json::array();
  if (it != data.end())
    for (const Json& r : *it)
      if (r.is_object() && folded_text(member(r, "source_origin")) != tag) kept.push_back(r);
  data["live_parameters"] = std::move(kept);
  return data;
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

// A plain year ("2028"), or "@current_year" read from the clock; anything
// else (other tokens, months, offsets) is not known here.
std::optional<std::int64_t> known_year(const Json& v, bool current_allowed) {
  const std::string t = trimmed_text(v);
  if (t.size() == 4 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::stoll(t);
  if (current_allowed && text::lower(t) == "@current_year") return clock::current_year();
  return std::nullopt;
}

// The parts of a seed rule's years that an override of its line leaves out:
// copies of the seed rule, limited to the years before the override's first
// year and after its last, that write the same line (their child names the
// seed rule). Year rules only; a year that cannot be known here gives no part.
std::vector<Json> uncovered_seed_parts(const Json& seed_rule, const Json& override_rule, const std::string& seed_id) {
  std::vector<Json> parts;
  const Json& st = member(seed_rule, "target");
  const Json& ot = member(override_rule, "target");
  if (text::lower(trimmed_text(member(st, "period_type"))) != "year" ||
      text::lower(trimmed_text(member(ot, "period_type"))) != "year")
    return parts;
  auto part = [&](const Json& from, const Json& to) {
    Json r = _promote_seed_rule(seed_rule);
    Json t = member(r, "target");
    t["child"] = seed_id;
    t["from"] = from;
    t["to"] = to;
    r["target"] = std::move(t);
    return r;
  };
  const auto seed_from = known_year(member(st, "from"), true);
  const auto edit_from = known_year(member(ot, "from"), false);
  if (seed_from && edit_from && *seed_from < *edit_from)
    parts.push_back(part(member(st, "from"), Json(std::to_string(*edit_from - 1))));
  const auto edit_to = known_year(member(ot, "to"), false);
  const std::string seed_to_text = text::lower(trimmed_text(member(st, "to")));
  const auto seed_to = known_year(member(st, "to"), false);
  if (edit_to && (seed_to ? *edit_to < *seed_to : seed_to_text == "@end_year"))
    parts.push_back(part(Json(std::to_string(*edit_to + 1)), member(st, "to")));
  return parts;
}

}  // namespace

Json upsert_live_parameter_from_payload(const Json& payload, const ProfileRef& profile,
                                        const OptionalPath& seed_path, const OptionalPath& live_path) {
  std::filesystem::path path = live_path ? *live_path : live_forecast_parameters_path();
  LiveRulesLock lock(path);
  Json data = load_parameters(profile, seed_path, path);
  Json rule = payload_to_rule(payload);
  Json seed = list_or_empty(member(data, "seed_parameters"));
  Json live = list_or_empty(member(data, "live_parameters"));

  // Which seed rule, if any, produces the line this override edits.
  const Json* matched = nullptr;
  const std::string rule_id = value_text(member(rule, "id"));
  const std::string rule_key = _rule_key(rule);
  for (const Json& sr : seed) {
    if (!sr.is_object()) continue;
    if ((!rule_id.empty() && value_text(member(sr, "id")) == rule_id) || (!rule_key.empty() && _rule_key(sr) == rule_key)) {
      matched = &sr;
      break;
    }
  }
  const std::string child = folded_text(member(member(rule, "target"), "child"));
  if (!matched && !child.empty()) {
    for (const Json& sr : seed)
      if (sr.is_object() && folded_text(member(sr, "id")) == child) {
        matched = &sr;
        break;
      }
  }
  if (!matched) {
    const Json& rt = member(rule, "target");
    for (const Json& sr : seed) {
      if (!sr.is_object()) continue;
      const Json& st = member(sr, "target");
      bool same = same_folded(member(st, "metric"), member(rt, "metric")) &&
                  same_folded(member(st, "category"), member(rt, "category")) &&
                  same_folded(member(st, "period_type"), member(rt, "period_type")) &&
                  same_folded(member(st, "from"), member(rt, "from")) && same_folded(member(st, "to"), member(rt, "to")) &&
                  same_folded(member(sr, "mode"), member(rule, "mode"));
      std::string spm = folded_text(member(sr, "percentage_mode"));
      std::string rpm = folded_text(member(rule, "percentage_mode"));
      if (same && spm == rpm) {
        matched = &sr;
        break;
      }
    }
  }

  std::string matched_id = matched ? trimmed_text(member(*matched, "id")) : std::string();
  if (!matched_id.empty()) {
    const std::string folded_id = text::lower(matched_id);
    if (live.empty())
      for (const Json& sr : seed) live.push_back(_promote_seed_rule(sr));
    Json kept = Json::array();
    for (const Json& lr : live) {
      if (lr.is_object()) {
        std::string id = trimmed_text(member(lr, "id"));
        if (!id.empty() && text::lower(id) != folded_id &&
            folded_text(member(member(lr, "target"), "child")) == folded_id)
          continue;  // an earlier override of the same seed line
      }
      kept.push_back(lr);
    }
    live = std::move(kept);
    // An edit of some of the line's years keeps the seed rule for the
    // others, placed before the edit; a line the person removed stays removed.
    auto current = std::find_if(live.begin(), live.end(), [&](const Json& lr) {
      return lr.is_object() && text::lower(trimmed_text(member(lr, "id"))) == folded_id;
    });
    const bool removed = current != live.end() && (truth_value(member(*current, "ignore")) ||
                                                   truth_value(member(member(*current, "target"), "ignore")));
    if (!removed) {
      std::size_t at = static_cast<std::size_t>(current - live.begin());
      for (Json part : uncovered_seed_parts(*matched, rule, matched_id)) {
        part["id"] = new_param_id(live);
        live.insert(live.begin() + static_cast<std::ptrdiff_t>(at++), std::move(part));
      }
    }
    rule["id"] = matched_id;
    rule["ignore"] = false;
    Json target = member(rule, "target");
    target["ignore"] = false;
    if (folded_text(member(target, "child")) == folded_id) target["child"] = "";
    rule["target"] = std::move(target);
  } else {
    // Two overrides in the same second must not share an id, or the later
    // one would replace the earlier one whatever line it writes.
    const Json& working = live.empty() ? seed : live;
    rule["id"] = new_param_id(working);
  }

  data["live_parameters"] = std::move(live);
  data = upsert_live_parameter(std::move(data), rule);
  store_live_parameters(data, profile, path);
  return data;
}

}  // namespace corvane::forecast
