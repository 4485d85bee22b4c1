/*
 * Measures bracket depth in one scan without parsing, and stops as soon as the limit is passed.
 */
#include "common/json_nesting.h"

namespace corvane {

bool json_nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      // A closing bracket at depth 0 is ignored, since the unsigned count would wrap around.
      if (depth > 0) --depth;
    } else if (c == '"') {
      // Skip the string, escapes included.
      for (++i; i < n && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    }
  }
  return false;
}

}  // namespace corvane
