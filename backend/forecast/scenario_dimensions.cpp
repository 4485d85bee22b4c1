/*
 * Reads scenario dimensions from JSON, brings selections into one normal form and derives their
 * key, display label and possible combinations. The centre is normalize_dim_key, where keys
 * written differently, such as "Child Count" and "child-count", meet as child_count. scenario_key
 * and selection_label normalise their input again even when a JSON overload has just done so,
 * which lets callers pass raw selections. cartesian_selections and combination_count share
 * distinct_values, so blank and repeated options are treated alike in both. Nothing is kept
 * between calls.
 */
#include "forecast/scenario_dimensions.h"

#include <nlohmann/json.hpp>

#include <set>
#include <utility>

#include "common/text.h"

namespace corvane::forecast {

namespace {

// The percent sign is escaped along with the two separators, because otherwise a literal "%3D" in
// a value would read the same as an escaped "=". Here "a=b" becomes "a%3Db" while "a%3Db" becomes
// "a%253Db", so different texts keep different keys.
std::string escape_key_part(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '%': out += "%25"; break;
      case '=': out += "%3D"; break;
      case '|': out += "%7C"; break;
      default: out += c;
    }
  }
  return out;
}

// Distinct non-blank option values of a dimension, trimmed, in option order.
std::vector<std::string> distinct_values(const ScenarioDimension& d) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& o : d.options) {
    std::string v = text::strip(o.value);
    // Insertion fails for a value already seen, so the first occurrence decides the place. The
    // options " own", "rent" and "own" give own, rent; the comparison respects case, so "Own"
    // would count as a further value.
    if (v.empty() || !seen.insert(v).second) continue;
    out.push_back(std::move(v));
  }
  return out;
}

std::optional<std::int64_t> optional_id(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return whole_number(v);
}

}  // namespace

std::vector<ScenarioDimension> dimensions_from_json(const Json& dimensions) {
  std::vector<ScenarioDimension> out;
  if (!dimensions.is_array()) return out;
  for (const Json& d : dimensions) {
    ScenarioDimension dim;
    dim.id = optional_id(member(d, "id"));
    dim.dim_key = value_text(member(d, "dim_key"));
    dim.label = value_text(member(d, "label"));
    // An absent or unreadable position becomes 0. Dimensions and options stay in the order of the
    // JSON lists; position is carried along but does not sort them.
    dim.position = whole_number(member(d, "position")).value_or(0);
    // member returns a reference to the element or to a shared null, so an absent list fails the
    // array test and the dimension is kept without options.
    const Json& options = member(d, "options");
    if (options.is_array()) {
      for (const Json& o : options) {
        ScenarioOption opt;
        if (o.is_object()) {
          opt.id = optional_id(member(o, "id"));
          opt.value = value_text(member(o, "value"));
          opt.label = value_text(member(o, "label"));
          opt.position = whole_number(member(o, "position")).value_or(0);
        } else {
          // A bare option sets only the value; with the label left empty, selection_label shows
          // the value itself.
          opt.value = value_text(o);
        }
        dim.options.push_back(std::move(opt));
      }
    }
    out.push_back(std::move(dim));
  }
  return out;
}

std::string normalize_dim_key(std::string_view key) {
  // The text is decoded to code points first, so a letter outside ASCII is tested whole rather
  // than byte by byte. In " Housing - Type! " the space, dash and space between the words yield
  // one underscore and the exclamation mark is dropped, giving housing_type.
  std::u32string in = text::to_u32(text::lower(text::strip(key)));
  std::u32string out;
  out.reserve(in.size());
  for (char32_t c : in) {
    char32_t put;
    if (c == U' ' || c == U'-' || c == U'_') {
      put = U'_';
    } else if (text::is_letter_or_digit(c)) {
      put = c;
    } else {
      // A dropped character leaves no separator behind: "a.b" becomes "ab", while "a . b" becomes
      // "a_b" because of its spaces.
      continue;
    }
    // Runs of underscores collapse; a leading one would be stripped anyway.
    if (put == U'_' && (out.empty() || out.back() == U'_')) continue;
    out.push_back(put);
  }
  while (!out.empty() && out.back() == U'_') out.pop_back();
  return text::from_u32(out);
}

std::string normalize_dim_key(const Json& key) { return normalize_dim_key(std::string_view(value_text(key))); }

ScenarioSelection normalize_selection(const Json& selection) {
  ScenarioSelection out;
  if (!selection.is_object()) return out;
  // The JSON type keeps insertion order, so of two keys that normalise alike the one written later
  // overwrites the earlier. A later entry with a blank value is skipped before that and leaves the
  // earlier value standing.
  for (auto it = selection.begin(); it != selection.end(); ++it) {
    std::string key = normalize_dim_key(std::string_view(it.key()));
    if (key.empty()) continue;
    std::string value = trimmed_text(it.value());
    if (value.empty()) continue;
    out[std::move(key)] = std::move(value);
  }
  return out;
}

ScenarioSelection normalize_selection(const ScenarioSelection& selection) {
  ScenarioSelection out;
  // Here "later" means later in the map's byte order, not in the order the caller added the
  // entries: "Child" sorts before "child", so the value under "child" wins.
  for (const auto& [k, v] : selection) {
    std::string key = normalize_dim_key(std::string_view(k));
    if (key.empty()) continue;
    std::string value = text::strip(v);
    if (value.empty()) continue;
    out[std::move(key)] = std::move(value);
  }
  return out;
}

std::string scenario_key(const ScenarioSelection& selection) {
  // Normalising and sorting make the text independent of the order and spelling of the choices.
  // Housing "buy" with children "1|2" gives "children=1%7C2|housing=buy".
  ScenarioSelection norm = normalize_selection(selection);
  if (norm.empty()) return std::string(BASELINE_SCENARIO_KEY);
  // std::map orders UTF-8 keys bytewise, which is code-point order.
  std::string out;
  for (const auto& [k, v] : norm) {
    if (!out.empty()) out += '|';
    out += escape_key_part(k);
    out += '=';
    out += escape_key_part(v);
  }
  return out;
}

std::string scenario_key(const Json& selection) { return scenario_key(normalize_selection(selection)); }

std::string selection_label(const ScenarioSelection& selection, const std::vector<ScenarioDimension>& dimensions) {
  ScenarioSelection norm = normalize_selection(selection);
  if (norm.empty()) return "Base";

  std::vector<std::string> order;
  // placed keeps a key from being listed twice when two dimensions normalise to the same key, and
  // lets the second pass add just the chosen keys that no dimension covers.
  std::set<std::string> placed;
  for (const auto& d : dimensions) {
    std::string key = normalize_dim_key(std::string_view(d.dim_key));
    if (norm.count(key) && placed.insert(key).second) order.push_back(key);
  }
  for (const auto& [k, v] : norm)
    if (placed.insert(k).second) order.push_back(k);

  // Labels are found by normalised key and trimmed value, the form the selection has after
  // normalising. If a value occurs twice under one key, the later option decides its label.
  std::map<std::pair<std::string, std::string>, std::string> labels;
  for (const auto& d : dimensions) {
    std::string key = normalize_dim_key(std::string_view(d.dim_key));
    for (const auto& o : d.options) {
      std::string value = text::strip(o.value);
      if (value.empty()) continue;
      std::string label = text::strip(o.label);
      labels[{key, value}] = label.empty() ? value : label;
    }
  }

  std::string out;
  for (const auto& key : order) {
    // at cannot throw here, because order holds only keys that are in norm.
    const std::string& value = norm.at(key);
    auto it = labels.find({key, value});
    if (!out.empty()) out += " + ";
    out += it == labels.end() ? value : it->second;
  }
  return out;
}

std::string selection_label(const Json& selection, const std::vector<ScenarioDimension>& dimensions) {
  return selection_label(normalize_selection(selection), dimensions);
}

std::vector<ScenarioSelection> cartesian_selections(const std::vector<ScenarioDimension>& dimensions,
                                                    std::int64_t limit) {
  struct Axis {
    std::string key;
    std::vector<std::string> values;
  };
  std::vector<Axis> axes;
  for (const auto& d : dimensions) {
    std::string key = normalize_dim_key(std::string_view(d.dim_key));
    if (key.empty()) continue;
    auto values = distinct_values(d);
    if (values.empty()) continue;
    axes.push_back({std::move(key), std::move(values)});
  }
  if (axes.empty()) return {ScenarioSelection{}};

  const std::int64_t cap = std::max<std::int64_t>(1, limit);
  std::vector<ScenarioSelection> out;
  // digits holds the current option index of each axis, like a counter whose bases are the axis
  // sizes. Axes of 2 and 3 values run through (0,0), (0,1), (0,2), (1,0), (1,1), (1,2) and stop
  // when the first digit overflows.
  std::vector<std::size_t> digits(axes.size(), 0);
  while (static_cast<std::int64_t>(out.size()) < cap) {
    ScenarioSelection s;
    // A later axis with the same key wins, as with any repeated key.
    for (std::size_t i = 0; i < axes.size(); ++i) s[axes[i].key] = axes[i].values[digits[i]];
    out.push_back(std::move(s));
    // Odometer step: the last axis turns fastest.
    std::size_t i = axes.size();
    while (i > 0) {
      --i;
      if (++digits[i] < axes[i].values.size()) break;
      digits[i] = 0;
      if (i == 0) return out;
    }
  }
  return out;
}

std::int64_t combination_count(const std::vector<ScenarioDimension>& dimensions) {
  std::int64_t total = 1;
  for (const auto& d : dimensions) {
    auto n = static_cast<std::int64_t>(distinct_values(d).size());
    // A dimension without usable options is passed over, since multiplying by 0 would wipe out the
    // whole product.
    if (n == 0) continue;
    // Dividing first detects overflow without causing it: total * n exceeds INT64_MAX exactly when
    // total is greater than INT64_MAX / n.
    if (total > INT64_MAX / n) return INT64_MAX;
    total *= n;
  }
  return total;
}

Json selection_to_json(const ScenarioSelection& selection) {
  Json out = Json::object();
  for (const auto& [k, v] : selection) out[k] = v;
  return out;
}

}  // namespace corvane::forecast
