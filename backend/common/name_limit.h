// The length bound of the names a person gives (a category, a rule's
// category or line, a field of a custom row), and the characters a profile
// name may not hold.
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

// Why a name holding a control character (U+0000 to U+001F, U+007F to
// U+009F: a NUL, a tab, a line end) is refused, naming the first one and its
// place: "The {what} holds a control character (U+0000) at character 4; a
// name can hold none."; none for a name without one. `name` is UTF-8.
inline std::optional<std::string> control_character_in_name(std::string_view what, std::string_view name) {
  std::size_t place = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if ((c & 0xC0) == 0x80) continue;  // inside a character
    ++place;
    unsigned code = 0x100;
    if (c < 0x20 || c == 0x7F)
      code = c;
    else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F &&
             static_cast<unsigned char>(name[i + 1]) >= 0x80)
      code = static_cast<unsigned char>(name[i + 1]);
    if (code == 0x100) continue;
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::string u = {'U', '+', '0', '0', kHex[code >> 4], kHex[code & 0xF]};
    return "The " + std::string(what) + " holds a control character (" + u + ") at character " +
           std::to_string(place) + "; a name can hold none.";
  }
  return std::nullopt;
}

// Why a profile name is refused (too long, a control character); none for a
// name it may have.
inline std::optional<std::string> refused_profile_name(std::string_view name) {
  if (auto why = overlong_name("profile name", name)) return why;
  return control_character_in_name("profile name", name);
}

}  // namespace corvane::text
