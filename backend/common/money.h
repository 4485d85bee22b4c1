#pragma once
// Money figures are kept to the cent wherever they are added up: a sum of
// amounts read from statements (0.10 + 0.20) reads 0.3, never the binary
// fraction the additions leave.
#include <cmath>

namespace corvane::money {

// `v` to the nearest cent (halves to even on the scaled value, the default
// rounding mode); a value that is not finite is kept as it is.
inline double to_cent(double v) {
  if (!std::isfinite(v)) return v;
  return std::nearbyint(v * 100.0) / 100.0;
}

}  // namespace corvane::money
