/*
 * Turns numbers into text with std::to_chars and text into numbers with std::from_chars, neither
 * of which looks at the locale. format_float rearranges the shortest scientific digits into fixed
 * or exponent notation, while append_fixed does the work of format_fixed. Both parsers step over a
 * leading plus themselves, because from_chars refuses it.
 */
#include "common/floattext.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace corvane {

std::string format_float(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Both zeros compare equal to 0.0, so only the sign bit tells -0.0 apart.
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]XX
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);

  bool negative = sci[0] == '-';
  std::size_t start = negative ? 1 : 0;
  std::size_t epos = sci.find('e');
  std::string mantissa = sci.substr(start, epos - start);
  // atoi takes the sign after the e as well: "e-05" gives -5, "e+16" gives 16.
  int exponent = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);

  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    int n = static_cast<int>(digits.size());
    if (exponent < 0) {
      out += "0.";
      // 0.0012 has digits "12" and exponent -3, so two zeros go between the point and the digits.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (exponent + 1 >= n) {
      // 2500 has digits "25" and exponent 3: two zeros fill it up to the units place, then ".0"
      // marks it as real.
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
      out += ".0";
    } else {
      // 14.4068 has digits "144068" and exponent 1, so the point goes after two digits.
      out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exponent + 1));
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  int a = std::abs(exponent);
  // The exponent has at least two digits: 1e-05, but 1e+100.
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

void append_fixed(std::string& out, double v, int digits) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
    return;
  }
  // 309 integer digits at most, plus sign, point and decimals.
  constexpr int kStackDigits = 64;
  if (digits >= 0 && digits <= kStackDigits) {
    char buf[400 + kStackDigits];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
    out.append(buf, res.ptr);
    return;
  }
  // More than 64 decimals need a buffer sized by the request, for example 500 bytes for 100
  // decimals.
  std::string buf(400 + static_cast<std::size_t>(digits), '\0');
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, digits);
  out.append(buf.data(), res.ptr);
}

std::string format_fixed(double v, int digits) {
  std::string out;
  append_fixed(out, v, digits);
  return out;
}

std::optional<long long> parse_int64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (*b == '+') ++b;
  if (b == e) return std::nullopt;
  long long out = 0;
  auto res = std::from_chars(b, e, out);
  // Overflow shows in ec, and trailing text in ptr: "12x" stops at the x and is refused.
  if (res.ec != std::errc() || res.ptr != e) return std::nullopt;
  return out;
}

std::optional<double> parse_double(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (*b == '+') {
    ++b;
    // With the plus removed, from_chars would take "+-5" as -5, so a second sign is refused here.
    if (b == e || *b == '-') return std::nullopt;
  }
  double out = 0;
  auto res = std::from_chars(b, e, out, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow reads as an infinity, underflow as zero, as strtod does.
    std::string copy(s);
    // strtod needs a terminating NUL, which a string_view does not promise, hence the copy.
    return std::strtod(copy.c_str(), nullptr);
  }
  if (res.ec != std::errc() || res.ptr != e) {
    // from_chars does not take "inf"/"nan" spelled in other cases; accept the
    // usual spellings.
    std::string low;
    for (const char* p = b; p != e; ++p) low.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
    bool neg = false;
    std::string_view body = low;
    if (!body.empty() && body[0] == '-') {
      neg = true;
      body.remove_prefix(1);
    }
    if (body == "inf" || body == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
    if (body == "nan") return std::nan("");
    return std::nullopt;
  }
  return out;
}

}  // namespace corvane
