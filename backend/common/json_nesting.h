// How deeply JSON text from outside may nest its arrays and objects: as
// deeply as the rule file's reader allows (common/yaml_plain.h). Deeper text
// is refused before it is parsed, because copying, writing or comparing such
// a value recurses once per level.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane {

inline constexpr std::size_t kMaxJsonNesting = 64;

// Whether `text` opens more than `limit` arrays and objects inside one
// another (brackets inside strings do not count). Text that is not JSON is
// measured the same way; its parse refuses it.
bool json_nested_deeper_than(std::string_view text, std::size_t limit = kMaxJsonNesting);

}  // namespace corvane
