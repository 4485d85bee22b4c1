// Reading values out of lenient JSON request bodies, shared by the route
// families.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace corvane::server {

// A body value as an integer: a JSON integer; a JSON number with its
// fraction dropped; a text holding a decimal integer (sign and blanks
// around it allowed). Anything else, and numbers outside the 64-bit range,
// do not convert.
std::optional<std::int64_t> json_integer(const nlohmann::json& v);

// The value as a truth value: false for null, false, 0, and an empty text,
// list or object; true for everything else.
bool json_truthy(const nlohmann::json& v);

}  // namespace corvane::server
