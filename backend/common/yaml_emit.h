// Writing plain data as YAML, the counterpart of yaml_plain::parse.
//
// One fixed layout: block style, keys in insertion order, two-space
// indentation with sequence items at the indentation of their parent key, no
// anchors or aliases, empty lists and mappings as [] and {}. Text is quoted
// whenever a plain scalar could read back as something else (a number, a
// date, a boolean, null, an indicator); characters outside printable ASCII
// are escaped inside double quotes, so the output is pure ASCII; reals always
// keep a decimal point (17000.0, 1.0e+16) and whole numbers have none. What
// emit writes, yaml_plain::parse reads back with the same values and types.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace corvane::yaml_plain {

// The value as a YAML document, ending with a line feed.
std::string emit(const nlohmann::ordered_json& value);

}  // namespace corvane::yaml_plain
