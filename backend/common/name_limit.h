// The length bound of the names a person gives: a category, a rule's
// category or line, a field of a custom row.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"

namespace corvane::text {

// The most characters such a name may have.
inline constexpr std::size_t kNameLengthLimit = 200;

// Why a name past that limit is refused, quoting its first 100 characters:
// "The {what} “{start}…” is {n} characters long; it can hold at most 200.";
// none for a name within it.
inline std::optional<std::string> overlong_name(std::string_view what, std::string_view name) {
  const std::size_t n = length(name);
  if (n <= kNameLengthLimit) return std::nullopt;
  return "The " + std::string(what) + " \u201c" + shortened(name) + "\u201d is " + std::to_string(n) +
         " characters long; it can hold at most " + std::to_string(kNameLengthLimit) + ".";
}

}  // namespace corvane::text
