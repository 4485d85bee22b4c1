// Writing plain data as YAML, the counterpart of yaml_plain::parse.
//
// One fixed layout: block style, keys in insertion order, two-space
// indentation with sequence items at the indentation of their parent key, no
// anchors or aliases, empty lists and mappings as [] and {}, a key longer
// than YAML's 1024-character limit for "key:" as an explicit "? key" entry
// followed by ":" and its value on the next line. Text is quoted
// whenever a plain scalar could read back as something else (a number, a
// date, a boolean, null, an indicator); characters outside printable ASCII
// are escaped inside double quotes, so the output is pure ASCII; reals always
// keep a decimal point (17000.0, 1.0e+16) and whole numbers have none. What
// emit writes, yaml_plain::parse reads back with the same values and types.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "common/yaml_plain.h"

namespace corvane::yaml_plain {

// The value as a YAML document, ending with a line feed.
std::string emit(const nlohmann::ordered_json& value);

// The same, refused with LimitError when parse with `limits` would refuse
// the text: more bytes than max_bytes, more nodes than max_nodes (every
// value, list item and mapping key is one) or nodes deeper than max_depth.
// The limits are checked before the text is built.
std::string emit(const nlohmann::ordered_json& value, const Limits& limits);

// Whether two values are the same plain data: the same kinds everywhere (a
// whole number is not a real), mappings with the same keys in the same
// order, reals that are equal or both NaN, with the same sign. parse of what
// emit wrote is the same data as what it was given, except for text that is
// not UTF-8 (written with U+FFFD in its place).
bool same_data(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

}  // namespace corvane::yaml_plain
