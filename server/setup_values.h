// Readings of single setup answers as the seed stores them, and the title
// case the dimension labels use. Answers of unexpected types are converted,
// never refused. Unlike other body values, a setup answer of null is no
// answer at all, and true and false count as 1 and 0.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/request_values.h"

namespace corvane::server {

// A truth answer: null gives none; false, 0, "", [] and {} give 0; any other
// value gives 1.
std::optional<std::int64_t> opt_bool(const nlohmann::json& v);
// A whole-number answer: null and "" give none; a number with a fraction is
// cut toward zero, true gives 1, text holding a whole decimal number (blanks
// around it allowed) gives that number; anything else, and numbers beyond
// the 64-bit range, give none.
std::optional<std::int64_t> opt_int(const nlohmann::json& v);
// A number answer: null and "" give none; numbers, true/false and number
// text give their value; anything else, and infinities or NaN, give none.
std::optional<double> opt_float(const nlohmann::json& v);
// A text answer: trimmed; empty gives none. Numbers give their plain text.
std::optional<std::string> opt_text(const nlohmann::json& v);

// Every letter that begins the text or follows a non-letter upper-cased
// (title case), every other letter lower-cased.
std::string title_case(std::string_view s);

}  // namespace corvane::server
