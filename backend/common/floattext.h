// Number text in the forms the stored formats expect.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Shortest text that reads back as the same double, always with a "." or an
// exponent so a whole number stays recognisably real: 2500.0, 14.4068, 1e-05,
// 1e+16, -0.0, nan, inf, -inf. Fixed notation is used for decimal exponents
// from -4 up to 15, scientific outside that range.
std::string format_float(double v);

// Fixed notation with `digits` decimals, independent of any locale
// ("%.<digits>f" in the C locale): 12.5 with 10 digits is "12.5000000000".
std::string format_fixed(double v, int digits);

// format_fixed appended to `out` (no temporary string).
void append_fixed(std::string& out, double v, int digits);

// The amount text that goes into a transaction's content hash: "%.10f".
inline std::string hash_amount_text(double v) { return format_fixed(v, 10); }

// Parses a whole decimal text (optional sign, digits) into int64 without
// overflow; nullopt for anything else.
std::optional<long long> parse_int64(std::string_view s);

// Parses a decimal or scientific real, independent of locale, accepting the
// whole text only (leading/trailing blanks are not trimmed here).
std::optional<double> parse_double(std::string_view s);

}  // namespace corvane
