/*
 * Turns an ordered JSON tree into block-style YAML by appending to one output string. The plain
 * emit sends a scalar or empty container to scalar_text, while emit_map and emit_seq call each
 * other for filled containers, passing the column where their entries start. Keys and strings
 * share text_scalar, which picks the lightest quoting that keeps them text. The emit with limits
 * walks the tree with count_nodes first, so node count and depth are settled before any text is
 * made, and checks the byte size on the result. same_data compares two trees without writing them.
 */
#include "common/yaml_emit.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

#include "common/floattext.h"
#include "common/text.h"

namespace corvane::yaml_plain {

using Json = nlohmann::ordered_json;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A key written before its ":" on one line may be at most this long (YAML's
// limit for implicit keys; the reader refuses a longer one). A longer key
// (a long name, or one whose characters are escaped) is written as an
// explicit "? key" entry instead. The output is ASCII, so bytes are
// characters.
constexpr std::size_t kLongestImplicitKey = 1024;

// Bytes are taken as unsigned so that those of non-ASCII characters compare above 0x7E instead of
// as negative numbers. Tabs and line feeds fail too, which sends such text to double quotes.
bool printable_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// Words that a YAML reader (1.1 or 1.2 schema) takes for null, a boolean or
// a special real, or for a merge or value key.
bool special_word(std::string_view s) {
  if (s.size() > 5) return false;  // longer than any of them: no copy of a long text
  // Lower-casing covers every spelling at once, such as "NULL" and "True"; a mixed form like
  // "nULL" is quoted too, which costs only the quotes.
  std::string low = text::ascii_lower(s);
  for (std::string_view w : {"null", "~", "true", "false", "yes", "no", "on", "off", "y", "n", ".inf", ".nan", "=", "<<"})
    if (low == w) return true;
  return false;
}

// Decides whether text can stand without quotes. A wrong "no" only adds quotes, but a wrong "yes"
// changes the value on reading, so doubtful cases answer no. Empty text needs quotes because a
// bare empty scalar reads as null.
bool plain_ok(const std::string& s) {
  if (s.empty() || !printable_ascii(s)) return false;
  if (special_word(s)) return false;
  const char first = s.front();
  // The minus sign is in this set, so "-5" and "-.inf" as text are quoted here, and so is a
  // leading space, which a reader would drop.
  static constexpr std::string_view kIndicators = " -?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(first) != std::string_view::npos) {
    return false;
  }
  // Anything that starts like a number (dates, times, 1_000) stays quoted.
  if (is_digit(first) || s.rfind("...", 0) == 0) return false;
  // Catches "+5", ".5" and "+.inf", which would read back as numbers; "+" alone or ".x" goes on to
  // the later tests.
  if ((first == '+' || first == '.') && s.size() > 1 && (is_digit(s[1]) || s[1] == '.')) return false;
  // A bare trailing space would be lost, and a trailing colon would turn the text into a mapping
  // key.
  if (s.back() == ' ' || s.back() == ':') return false;
  // Only these pairs split a scalar or start a comment, so "a:b" and "a#b" may stay plain while
  // "a: b" and "a #b" may not.
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return false;
  return true;
}

void append_hex(std::string& out, char prefix, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '\\';
  out += prefix;
  // Writes the highest digit first and pads with zeros: 0xE9 with two digits gives E, then 9.
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

// Works on code points, not bytes, because one escape stands for a whole character. Invalid UTF-8
// arrives from to_u32 as U+FFFD and is written as that escape.
std::string double_quoted(std::string_view s) {
  std::string out = "\"";
  for (char32_t c : text::to_u32(s)) {
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\0': out += "\\0"; continue;
      case U'\a': out += "\\a"; continue;
      case U'\b': out += "\\b"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\v': out += "\\v"; continue;
      case U'\f': out += "\\f"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\x1B': out += "\\e"; continue;
      default: break;
    }
    if (c >= 0x20 && c <= 0x7E) {
      out += static_cast<char>(c);
    } else if (c < 0x100) {
      append_hex(out, 'x', c, 2);
    } else if (c < 0x10000) {
      append_hex(out, 'u', c, 4);
    } else {
      append_hex(out, 'U', c, 8);
    }
  }
  out += '"';
  return out;
}

std::string text_scalar(const std::string& s) {
  if (plain_ok(s)) return s;
  if (printable_ascii(s)) {
    std::string out = "'";
    for (char c : s) {
      // Inside single quotes the quote itself is the only character that needs care, and doubling
      // it is its escape: 'tis is written as '''tis'.
      if (c == '\'') out += '\'';
      out += c;
    }
    out += '\'';
    return out;
  }
  return double_quoted(s);
}

std::string real_scalar(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  std::string s = format_float(v);
  // float_word in the reader demands a point, so a real without one would come back as a whole
  // number or as text.
  if (s.find('.') != std::string::npos) return s;
  auto e = s.find_first_of("eE");
  if (e != std::string::npos) {
    // The point has to go before the exponent: "1e+16" becomes "1.0e+16".
    s.insert(e, ".0");
  } else {
    s += ".0";
  }
  return s;
}

std::string scalar_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: return real_scalar(v.get<double>());
    case Json::value_t::string: return text_scalar(v.get_ref<const std::string&>());
    // The emitters pass only values that is_block rejects, so a container that gets here is empty.
    case Json::value_t::object: return "{}";
    case Json::value_t::array: return "[]";
    default: return "null";
  }
}

bool is_block(const Json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

void emit_map(std::string& out, const Json& map, std::size_t indent, bool inline_first);
void emit_seq(std::string& out, const Json& seq, std::size_t indent, bool inline_first);

// Writes one entry per key at column indent. With inline_first the caller has just written "- ",
// so the first key continues that line and only later keys are indented.
void emit_map(std::string& out, const Json& map, std::size_t indent, bool inline_first) {
  bool first = true;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!(first && inline_first)) out.append(indent, ' ');
    first = false;
    const std::string key = text_scalar(it.key());
    // The length is that of the written form, quotes and escapes included: 200 characters escaped
    // as \U take 2002 bytes and pass the limit.
    if (key.size() > kLongestImplicitKey) {
      // "? key" on a line of its own, then ":" and the value.
      out += "? ";
      out += key;
      out += '\n';
      out.append(indent, ' ');
    } else {
      out += key;
    }
    out += ':';
    const Json& v = it.value();
    if (!is_block(v)) {
      out += ' ';
      out += scalar_text(v);
      out += '\n';
    } else if (v.is_object()) {
      out += '\n';
      emit_map(out, v, indent + 2, false);
    } else {
      out += '\n';
      // The list keeps its parent key's column; the "- " marks it as the key's value, so {"a":[1]}
      // gives "a:" and then "- 1" below it.
      emit_seq(out, v, indent, false);
    }
  }
}

void emit_seq(std::string& out, const Json& seq, std::size_t indent, bool inline_first) {
  bool first = true;
  for (const Json& v : seq) {
    if (!(first && inline_first)) out.append(indent, ' ');
    first = false;
    out += "- ";
    if (!is_block(v)) {
      out += scalar_text(v);
      out += '\n';
    } else if (v.is_object()) {
      // Adds two because "- " is two columns wide, which lines later keys up with the first:
      // [{"a":1,"b":2}] gives "- a: 1" and then "  b: 2".
      emit_map(out, v, indent + 2, true);
    } else {
      // A nested list starts on the same line, so [[1,2]] gives "- - 1" and then "  - 2".
      emit_seq(out, v, indent + 2, true);
    }
  }
}

}  // namespace

namespace {

// Counts the nodes parse would make of the value (every value, list item and
// mapping key) at the depths it would see them, refusing as parse does; the
// recursion stops one level below the depth limit.
void count_nodes(const Json& v, std::size_t depth, std::size_t& nodes, const Limits& limits) {
  auto node_at = [&](std::size_t d) {
    if (++nodes > limits.max_nodes)
      throw LimitError("would hold more than " + std::to_string(limits.max_nodes) + " values");
    if (d > limits.max_depth)
      throw LimitError("would be nested deeper than " + std::to_string(limits.max_depth) + " levels");
  };
  // For {"a":[1,2]} the count is five: the mapping, the key, the list and two items, the items at
  // depth 2.
  node_at(depth);
  if (v.is_array()) {
    for (const Json& item : v) count_nodes(item, depth + 1, nodes, limits);
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      node_at(depth + 1);  // the key
      count_nodes(it.value(), depth + 1, nodes, limits);
    }
  }
}

std::string size_text(std::size_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string emit(const Json& value, const Limits& limits) {
  std::size_t nodes = 0;
  // Must come before the plain emit, whose recursion has no depth check of its own.
  count_nodes(value, 0, nodes, limits);
  std::string text = emit(value);
  if (text.size() > limits.max_bytes) throw LimitError("would be larger than " + size_text(limits.max_bytes));
  return text;
}

bool same_data(const Json& a, const Json& b) {
  const bool a_real = a.is_number_float(), b_real = b.is_number_float();
  // The kinds are compared first because JSON equality treats 1 and 1.0 as equal.
  if (a_real != b_real) return false;
  if (a_real) {
    const double x = a.get<double>(), y = b.get<double>();
    // NaN never equals itself, so two NaNs are matched by hand.
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    // The sign test separates 0.0 from -0.0, which compare equal.
    return x == y && std::signbit(x) == std::signbit(y);
  }
  // Signed and unsigned storage both count as whole numbers, so a 5 built as unsigned matches the
  // signed 5 that parse makes.
  if (a.is_number_integer() || b.is_number_integer()) return a.is_number_integer() && b.is_number_integer() && a == b;
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both mappings are walked in step, so the same keys in another order differ; the size test
    // above keeps ib within b.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !same_data(ia.value(), ib.value())) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_data(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

std::string emit(const Json& value) {
  std::string out;
  if (!is_block(value)) {
    out = scalar_text(value);
    out += '\n';
  } else if (value.is_object()) {
    emit_map(out, value, 0, false);
  } else {
    emit_seq(out, value, 0, false);
  }
  return out;
}

}  // namespace corvane::yaml_plain
