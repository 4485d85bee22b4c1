/*
 * Reads YAML text into ordered JSON in two stages. yaml-cpp first builds a node tree, then a
 * Converter walks it, applying the limits and tag rules and resolving untagged scalars through
 * resolve_plain and the word functions. If the first load fails, parse rewrites over-long one-line
 * keys with explicit_long_keys and tries once more. load_file adds the file's own checks before
 * handing its text to parse. Failures of the library are rethrown as Error, so callers need to
 * know only this namespace's exceptions.
 */
#include "common/yaml_plain.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/floattext.h"
#include "common/text.h"

namespace corvane::yaml_plain {

namespace {

using json = nlohmann::ordered_json;

// The full form of the "!!" shorthand: "!!int" arrives as this prefix followed by "int".
constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

bool is_null_word(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Only these spellings count, so "y", "n" and "tRUE" stay text.
std::optional<bool> bool_word(std::string_view s) {
  for (std::string_view w : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})
    if (s == w) return true;
  for (std::string_view w : {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})
    if (s == w) return false;
  return std::nullopt;
}

std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [-+]?(0|[1-9][0-9_]*)
std::optional<json> int_word(std::string_view s) {
  // The sign is dropped only for checking the shape; the conversion below starts again from s,
  // which still has it.
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body.empty() || !is_digit(body[0])) return std::nullopt;
  // A leading zero makes the word text, so "007" keeps its zeros; "0" and "-0" pass.
  if (body[0] == '0' && body.size() > 1) return std::nullopt;
  for (char c : body)
    if (!is_digit(c) && c != '_') return std::nullopt;
  std::string digits = without_underscores(s);
  // from_chars accepts a minus sign but not a plus.
  if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
  // 9223372036854775807 is the largest value that stays an integer; one more makes from_chars
  // report a range error and continues to the real below.
  long long v = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (res.ec == std::errc() && res.ptr == digits.data() + digits.size()) return json(v);
  // Too large for 64 bits: keep it as a real, as a reader of the file would.
  auto d = parse_double(digits);
  if (d) return json(*d);
  return std::nullopt;
}

// [-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+]?[0-9]+)? and the infinities and NaN.
std::optional<json> float_word(std::string_view s) {
  for (std::string_view w : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})
    if (s == w) return json(std::numeric_limits<double>::infinity());
  for (std::string_view w : {"-.inf", "-.Inf", "-.INF"})
    if (s == w) return json(-std::numeric_limits<double>::infinity());
  for (std::string_view w : {".nan", ".NaN", ".NAN"})
    if (s == w) return json(std::numeric_limits<double>::quiet_NaN());
  // From here i moves over sign, digits, point, fraction and exponent in turn, and the word is a
  // real only if i ends at n.
  std::size_t i = 0, n = s.size();
  if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_start = i;
  if (i < n && is_digit(s[i])) {
    while (i < n && (is_digit(s[i]) || s[i] == '_')) ++i;
  }
  bool had_int = i > int_start;
  // The point is required, so "1e5" is not a real, and as int_word refuses it too, it ends as
  // text.
  if (i >= n || s[i] != '.') return std::nullopt;
  ++i;
  std::size_t frac_start = i;
  while (i < n && (is_digit(s[i]) || s[i] == '_')) ++i;
  // Digits may be missing on one side of the point, as in "5." or ".5", but not on both.
  if (!had_int && i == frac_start) return std::nullopt;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_start = i;
    while (i < n && is_digit(s[i])) ++i;
    if (i == exp_start) return std::nullopt;
  }
  // Something is left over, as in "1.2.3", so the word is not a number.
  if (i != n) return std::nullopt;
  std::string t = without_underscores(s);
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  auto d = parse_double(t);
  if (!d) return std::nullopt;
  return json(*d);
}

// Tries each kind in turn and falls back to text, so an unmatched word is never an error: "yes"
// gives true, "12" an integer, "1.50" a real, and "2024-01-05" stays text.
json resolve_plain(const std::string& s) {
  if (is_null_word(s)) return json(nullptr);
  if (auto b = bool_word(s)) return json(*b);
  if (auto i = int_word(s)) return *i;
  if (auto f = float_word(s)) return *f;
  return json(s);
}

// Converts one document. The node count runs on through the whole walk and is never reset, so each
// document needs its own Converter, and the limits must outlive it because only a reference is
// kept.
class Converter {
 public:
  explicit Converter(const Limits& limits) : limits_(limits) {}

  json convert(const YAML::Node& node, std::size_t depth) {
    // Counting happens on each visit, so an anchored node reached through three aliases is counted
    // again for each of them, with all it contains.
    if (++nodes_ > limits_.max_nodes)
      throw LimitError("YAML document has more than " + std::to_string(limits_.max_nodes) + " nodes");
    if (depth > limits_.max_depth)
      throw LimitError("YAML document is nested deeper than " + std::to_string(limits_.max_depth) + " levels");
    const std::string& tag = node.Tag();
    std::string_view core;
    // yaml-cpp reports "?" or nothing for an untagged plain scalar and "!" for a quoted one; this
    // is how "12" in quotes stays text while a bare 12 becomes a number.
    bool plain = tag.empty() || tag == "?";
    bool non_specific = tag == "!";
    if (!plain && !non_specific) {
      if (tag.rfind(kCoreTag, 0) != 0) throw Error(where(node) + "unsupported YAML tag '" + tag + "'");
      core = std::string_view(tag).substr(kCoreTag.size());
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        // An empty value may carry the null tag or none; a tag such as "!!int" with nothing after
        // it is refused.
        if (!core.empty() && core != "null") throw Error(where(node) + "unsupported YAML tag '" + tag + "'");
        return json(nullptr);
      case YAML::NodeType::Scalar: {
        const std::string& s = node.Scalar();
        if (!text::is_valid_utf8(s)) throw Error(where(node) + "text is not valid UTF-8");
        if (plain) return resolve_plain(s);
        if (non_specific || core == "str") return json(s);
        if (core == "null") {
          if (is_null_word(s)) return json(nullptr);
        } else if (core == "bool") {
          if (auto b = bool_word(s)) return json(*b);
        } else if (core == "int") {
          if (auto i = int_word(s)) return *i;
        } else if (core == "float") {
          if (auto f = float_word(s)) return *f;
          if (auto i = int_word(s)) return json(static_cast<double>(i->get<long long>()));
        } else {
          throw Error(where(node) + "unsupported YAML tag '" + tag + "'");
        }
        // Reached when the tag is known but the word does not fit it, as with "!!int abc".
        throw Error(where(node) + "'" + s + "' does not match its tag '" + tag + "'");
      }
      case YAML::NodeType::Sequence: {
        if (!core.empty() && core != "seq") throw Error(where(node) + "unsupported YAML tag '" + tag + "'");
        json out = json::array();
        for (const auto& item : node) out.push_back(convert(item, depth + 1));
        return out;
      }
      case YAML::NodeType::Map: {
        if (!core.empty() && core != "map") throw Error(where(node) + "unsupported YAML tag '" + tag + "'");
        json out = json::object();
        for (const auto& kv : node) {
          // Keys go through the same conversion as values, so they count as nodes and have their
          // tags checked.
          json key = convert(kv.first, depth + 1);
          std::string name;
          if (key.is_string()) {
            name = key.get<std::string>();
          } else if (key.is_null()) {
            name = "null";
          } else if (key.is_boolean() || key.is_number()) {
            // JSON keys are text, so the spelling in the file is kept: the key 1.50 is named
            // "1.50", not "1.5", and yes stays "yes".
            name = kv.first.Scalar();
          } else {
            throw Error(where(kv.first) + "mapping keys must be scalars");
          }
          // Compares the final names, so a bare 1 and a quoted "1" are the same key, as are ~ and
          // null.
          if (limits_.unique_keys && out.contains(name))
            throw Error(where(kv.first) + "the key '" + name + "' appears twice in one mapping");
          // Without unique_keys a repeated key takes the later value but keeps its first position.
          out[name] = convert(kv.second, depth + 1);
        }
        return out;
      }
    }
    return json(nullptr);
  }

 private:
  static std::string where(const YAML::Node& node) {
    auto m = node.Mark();
    // A node without a position has a negative line and gets no prefix; the others count from
    // zero, hence the added one.
    if (m.line < 0) return "";
    return "line " + std::to_string(m.line + 1) + ": ";
  }

  const Limits& limits_;
  std::size_t nodes_ = 0;
};

// The longest key YAML reads before a ":" on the same line.
constexpr std::size_t kLongestImplicitKey = 1024;

// Where the key that starts `rest` ends (the position of its ":"), for a
// line holding "key: value" or "key:"; npos when it holds no such key.
std::size_t implicit_key_end(std::string_view rest) {
  if (rest.empty()) return std::string_view::npos;
  std::size_t end = std::string_view::npos;
  // A backslash skips the character after it, so an escaped quote does not end the key. For "ab":
  // 1 the closing quote is at 3 and end becomes 4, the place of the colon.
  if (rest[0] == '"') {
    for (std::size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] == '\\') {
        ++i;
      } else if (rest[i] == '"') {
        end = i + 1;
        break;
      }
    }
  } else if (rest[0] == '\'') {
    for (std::size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] != '\'') continue;
      // Two single quotes in a row stand for one quote inside the key, so both are passed over.
      if (i + 1 < rest.size() && rest[i + 1] == '\'') {
        ++i;
        continue;
      }
      end = i + 1;
      break;
    }
  } else if (std::string_view("?:-#&*!|>%@`{}[],").find(rest[0]) == std::string_view::npos) {
    // A plain key runs to the first colon followed by a space, or to a colon that ends the line.
    end = rest.find(": ");
    if (end == std::string_view::npos && rest.back() == ':') end = rest.size() - 1;
  }
  // A closing quote proves nothing by itself: the colon must follow at once, and then a space or
  // the end of the line.
  if (end == std::string_view::npos || end >= rest.size() || rest[end] != ':') return std::string_view::npos;
  if (end + 1 < rest.size() && rest[end + 1] != ' ') return std::string_view::npos;
  return end;
}

// The text with every key longer than YAML's limit that stands before its
// ":" on one line (after the indentation and any "- " of list items)
// written as an explicit "? key" entry, its ":" on the next line at the
// key's column; the text itself when it holds no such key.
std::string explicit_long_keys(std::string_view text) {
  std::string out;
  bool changed = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    const std::size_t stop = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(start, stop - start);
    start = stop;
    std::string_view body = line;
    std::string_view eol;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    // The line ending is set aside and put back after the value, so CRLF lines keep theirs.
    eol = line.substr(body.size());
    // A key cannot be longer than its line, so shorter lines are copied without a closer look.
    if (body.size() > kLongestImplicitKey) {
      std::size_t col = body.find_first_not_of(' ');
      // Steps over nested list marks, so for "- - key" col ends at 4, where the key starts.
      while (col != std::string_view::npos && body.compare(col, 2, "- ") == 0)
        col = body.find_first_not_of(' ', col + 2);
      if (col != std::string_view::npos) {
        const std::string_view rest = body.substr(col);
        const std::size_t end = implicit_key_end(rest);
        if (end != std::string_view::npos && end > kLongestImplicitKey) {
          out.append(body.substr(0, col));
          out += "? ";
          out.append(rest.substr(0, end));
          out += '\n';
          // The colon must stand in the column of the question mark: "- KEY: 1" has col 2 and
          // becomes "- ? KEY", then "  : 1".
          out.append(col, ' ');
          out.append(rest.substr(end));
          out.append(eol);
          changed = true;
          continue;
        }
      }
    }
    out.append(line);
  }
  return changed ? out : std::string(text);
}

// The reader's failure where it arose ("line 3, column 7: illegal map
// value"), without the library's own prefix.
std::string reader_error(const YAML::Exception& e) {
  if (e.mark.is_null()) return e.msg;
  return "line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) + ": " + e.msg;
}

}  // namespace

json parse(std::string_view text, const Limits& limits) {
  // Tested before loading, so an oversized text costs no parsing.
  if (text.size() > limits.max_bytes)
    throw LimitError("YAML text is larger than " + std::to_string(limits.max_bytes) + " bytes");
  YAML::Node root;
  try {
    std::string owned(text);
    root = YAML::Load(owned);
  } catch (const YAML::Exception& e) {
    // A key past the limit, as earlier builds wrote long names, is read as
    // the explicit key it stands for; anything else wrong stays wrong.
    bool read = false;
    if (text.size() > kLongestImplicitKey) {
      std::string fixed = explicit_long_keys(text);
      // Each rewritten key adds at least "? " and a line feed, so an equal size means nothing was
      // changed and a second load would fail the same way.
      if (fixed.size() != text.size()) {
        try {
          root = YAML::Load(fixed);
          read = true;
        } catch (const YAML::Exception&) {
        }
      }
    }
    // A failed second load is dropped and the first failure reported, because its position refers
    // to the text the caller passed.
    if (!read) throw Error(reader_error(e));
  }
  Converter conv(limits);
  try {
    return conv.convert(root, 0);
  } catch (const YAML::Exception& e) {
    // Only library exceptions are translated here; the Error and LimitError thrown by the
    // Converter pass through as they are.
    throw Error(reader_error(e));
  }
}

json load_file(const std::filesystem::path& path, const Limits& limits) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot open " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file sets a failure flag on ss but not on in, so it goes on as empty text and parses
  // to null.
  if (in.bad()) throw Error("cannot read " + path.string());
  std::string text = ss.str();
  // The byte order mark is removed before the checks so that it cannot become part of the first
  // key.
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  if (!text::is_valid_utf8(text)) throw Error(path.string() + " is not valid UTF-8 text");
  return parse(text, limits);
}

}  // namespace corvane::yaml_plain
