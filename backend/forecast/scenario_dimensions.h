// Scenario dimensions, selections and scenario keys.
//
// A scenario dimension is an axis along which the user varies the future
// (housing, number of children, ...) with an ordered list of options. A
// forecast context picks at most one option per dimension: a
// ScenarioSelection. Tables, caches and queries carry the selection as one
// text, its scenario key; the empty selection is the baseline, whose key is
// the empty text.
//
// Everything here is a pure function of its arguments and safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forecast/values.h"

namespace corvane::forecast {

// Most dimensions a profile may keep (enforced by the API server and the wizard).
inline constexpr int MAX_DIMENSIONS = 5;
// Most options in one dimension (enforced by the API server).
inline constexpr int MAX_OPTIONS_PER_DIMENSION = 12;
// Most combinations a profile's dimensions may imply; the default cut of
// cartesian_selections.
inline constexpr int MAX_TOTAL_COMBINATIONS = 500;
// Scenario key of the empty selection.
inline constexpr std::string_view BASELINE_SCENARIO_KEY = "";

// Dimension key -> option value. Keys are normalised dimension keys, values
// non-empty text without surrounding white space, compared exactly (case
// matters). Ordered by key in code-point order.
using ScenarioSelection = std::map<std::string, std::string>;

struct ScenarioOption {
  std::optional<std::int64_t> id;
  std::string value;
  std::string label;  // may be empty: the value is shown then
  std::int64_t position = 0;
};

struct ScenarioDimension {
  std::optional<std::int64_t> id;
  std::string dim_key;
  std::string label;
  std::int64_t position = 0;
  std::vector<ScenarioOption> options;
};

// Dimension records from JSON (a list of {dim_key, label, options: [{value,
// label}, ...]}, as the setup requests build them, with optional id and
// position). Values become their text (a whole number its digits, null the
// empty text); an option given as a bare value is that value; anything that
// is not a list gives no dimensions, a missing options list no options.
std::vector<ScenarioDimension> dimensions_from_json(const Json& dimensions);

// Letters and digits (Unicode categories L and N) kept after trimming and
// lower-casing; space, "-" and "_" become "_"; everything else dropped; runs
// of "_" collapsed; "_" stripped at both ends. May be empty.
std::string normalize_dim_key(std::string_view key);
inline std::string normalize_dim_key(const std::string& key) { return normalize_dim_key(std::string_view(key)); }
inline std::string normalize_dim_key(const char* key) { return normalize_dim_key(std::string_view(key)); }
std::string normalize_dim_key(const Json& key);  // any value through value_text; null gives ""

// Keys through normalize_dim_key, values as trimmed text; entries with an
// empty key or value dropped; a later entry wins over an earlier one with the
// same normalised key. Anything but a mapping gives the empty selection.
ScenarioSelection normalize_selection(const Json& selection);
ScenarioSelection normalize_selection(const ScenarioSelection& selection);

// Canonical text of a selection: "key=value" pairs sorted by key in
// code-point order, joined by "|", with "%", "=" and "|" in keys and values
// written "%25", "%3D", "%7C". The baseline gives "".
std::string scenario_key(const Json& selection);
std::string scenario_key(const ScenarioSelection& selection);

// Display text: "Base" for the baseline; otherwise the chosen options' labels
// (label, else value; the value itself when the option is unknown) joined by
// " + ", listed dimensions first in their order, then other keys in
// code-point order.
std::string selection_label(const ScenarioSelection& selection, const std::vector<ScenarioDimension>& dimensions = {});
std::string selection_label(const Json& selection, const std::vector<ScenarioDimension>& dimensions = {});

// Every combination of one option per usable dimension, the first dimension
// varying slowest, cut after max(1, limit) combinations. Dimensions with an
// empty key or no non-blank option are skipped; blank and repeated option
// values are ignored. Never empty: without usable dimensions, one baseline.
std::vector<ScenarioSelection> cartesian_selections(const std::vector<ScenarioDimension>& dimensions,
                                                    std::int64_t limit = MAX_TOTAL_COMBINATIONS);

// Product of the distinct non-blank option counts of the dimensions that have
// any (keys are not looked at); 1 when none has. Not cut: callers compare it
// with MAX_TOTAL_COMBINATIONS. Saturates at INT64_MAX instead of wrapping.
std::int64_t combination_count(const std::vector<ScenarioDimension>& dimensions);

// A selection as a JSON mapping (keys in code-point order).
Json selection_to_json(const ScenarioSelection& selection);

}  // namespace corvane::forecast
