#include "sample/sample_random.h"

#include <cmath>
#include <limits>

namespace corvane::sample {

double SampleRandom::fraction() {
  // 2^-53 is exact; so is the product of a 53-bit integer with it.
  return static_cast<double>(engine_() >> 11) * 0x1.0p-53;
}

double SampleRandom::uniform(double lo, double hi) { return lo + (hi - lo) * fraction(); }

std::int64_t SampleRandom::integer(std::int64_t lo, std::int64_t hi) {
  if (hi < lo) throw std::invalid_argument("integer range with hi < lo");
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) + 1;
  std::uint64_t r = engine_();
  if (span != 0) {
    // Draws below 2^64 mod span would favour the low values; draw again.
    const std::uint64_t threshold = (0 - span) % span;
    while (r < threshold) r = engine_();
    r %= span;
  }
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + r);
}

std::size_t SampleRandom::index(std::size_t n) {
  if (n == 0) throw std::invalid_argument("index into an empty list");
  return static_cast<std::size_t>(integer(0, static_cast<std::int64_t>(n) - 1));
}

double SampleRandom::normal(double mean, double stddev) {
  double u, v, s;
  do {
    u = 2.0 * fraction() - 1.0;
    v = 2.0 * fraction() - 1.0;
    s = u * u + v * v;
  } while (s >= 1.0 || s == 0.0);
  return mean + stddev * (u * std::sqrt(-2.0 * portable_log(s) / s));
}

double portable_log(double x) {
  if (std::isnan(x) || x < 0) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0) return -std::numeric_limits<double>::infinity();
  if (std::isinf(x)) return x;
  int e = 0;
  double m = std::frexp(x, &e);  // exact: m in [0.5, 1)
  if (m < 0x1.6a09e667f3bcdp-1) {  // sqrt(1/2)
    m *= 2.0;
    --e;
  }
  // ln m = 2 atanh(f) = 2 (f + f^3/3 + f^5/5 + ...), |f| <= 0.1716, so
  // twelve terms reach below one part in 10^18.
  const double f = (m - 1.0) / (m + 1.0);
  const double f2 = f * f;
  double p = 1.0 / 23.0;
  for (int k = 10; k >= 0; --k) p = p * f2 + 1.0 / (2.0 * k + 1.0);
  const double ln_m = 2.0 * f * p;
  // ln 2 split so that e * LN2_HI is exact for every exponent of a double.
  constexpr double LN2_HI = 6.93147180369123816490e-01;  // 0x1.62e42feep-1
  constexpr double LN2_LO = 1.90821492927058770002e-10;
  const double de = static_cast<double>(e);
  return de * LN2_HI + (ln_m + de * LN2_LO);
}

}  // namespace corvane::sample
