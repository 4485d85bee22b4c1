// Readings of single setup answers as the seed stores them, and the title
// case the dimension labels use. Each answer is read by the typed reader
// (server/request_values.h) under its key path "answers.<key>": a value of
// the wrong kind is refused. A setup answer of null, or of blank text, is no
// answer at all.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/request_values.h"

namespace corvane::server {

// The answer `key` of `answers` as a yes/no (yes_no_value): none when it is
// absent or null, else 0 or 1.
std::optional<std::int64_t> opt_bool(const nlohmann::json& answers, std::string_view key);
// ... as a whole number (whole_number_value): none when absent, null or
// blank.
std::optional<std::int64_t> opt_int(const nlohmann::json& answers, std::string_view key);
// ... as a number (number_value): none when absent, null or blank.
std::optional<double> opt_float(const nlohmann::json& answers, std::string_view key);
// ... as text (scalar_text), trimmed: none when absent, null or blank.
std::optional<std::string> opt_text(const nlohmann::json& answers, std::string_view key);

// Every letter that begins the text or follows a non-letter upper-cased
// (title case), every other letter lower-cased.
std::string title_case(std::string_view s);

}  // namespace corvane::server
