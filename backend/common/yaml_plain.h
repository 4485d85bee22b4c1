// Reading YAML as plain data: mappings, lists and scalars only.
//
// The result is JSON-shaped (an ordered_json keeps the mapping order of the
// file). Scalars resolve as YAML 1.1 plain data does: null (~, null, empty),
// booleans (true/false, yes/no, on/off in their usual spellings), decimal
// integers, reals written with a "." (and .inf, .nan); everything else, and
// every quoted scalar, is text. Tags other than the standard plain-data ones
// are refused, and limits on size, node count (aliases counted each time they
// are used) and depth keep a hostile file from exhausting memory or time.
// A mapping key written on one line before its ":" that is longer than
// YAML's 1024-character limit for such keys (as earlier builds wrote long
// names) is read as the explicit key it stands for.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace corvane::yaml_plain {

struct Limits {
  std::size_t max_bytes = 16u << 20;
  std::size_t max_nodes = 1'000'000;
  std::size_t max_depth = 64;
  // Refuse a mapping that names the same key twice (otherwise the last one
  // wins), for files whose every entry must survive a rewrite.
  bool unique_keys = false;
};

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A document that the limits refuse: too large, too many nodes or too deep.
class LimitError : public Error {
 public:
  using Error::Error;
};

// The first document of the text; null for an empty document. Throws Error
// with the parser's message (and line) for text that is not plain YAML data.
nlohmann::ordered_json parse(std::string_view text, const Limits& limits = {});

// The file read as UTF-8 text and parsed; file-system failures are thrown as Error too.
nlohmann::ordered_json load_file(const std::filesystem::path& path, const Limits& limits = {});

}  // namespace corvane::yaml_plain
