// The seeded pseudo-random source of the sample tools.
//
// The engine is std::mt19937_64, whose output sequence the C++ standard fixes
// for a given seed. The standard library's distributions are not fixed (each
// library maps engine output to values its own way), so every transform here
// is our own and uses only IEEE-exact arithmetic (+, -, *, /, sqrt) and a
// logarithm built from them: the same seed gives the same values with every
// compiler, standard library and maths library. The sample library is built
// with floating-point contraction off so no fused multiply-add changes a
// rounding either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <stdexcept>

namespace corvane::sample {

class SampleRandom {
 public:
  explicit SampleRandom(std::uint64_t seed) : engine_(seed) {}

  // Uniform in [0, 1): the top 53 bits of one engine draw.
  double fraction();
  // lo + (hi - lo) * fraction(): uniform between the bounds.
  double uniform(double lo, double hi);
  // Uniform integer in [lo, hi], both included, by rejection (no modulo bias).
  // Throws std::invalid_argument when hi < lo.
  std::int64_t integer(std::int64_t lo, std::int64_t hi);
  // A uniform index into a list of n elements (n > 0).
  std::size_t index(std::size_t n);
  // One element of a non-empty list, each equally likely.
  template <class T>
  const T& choice(std::span<const T> items) {
    if (items.empty()) throw std::invalid_argument("choice from an empty list");
    return items[index(items.size())];
  }
  // A normal deviate (Marsaglia's polar method; the second deviate of each
  // accepted pair is dropped, so every call draws afresh).
  double normal(double mean, double stddev);

 private:
  std::mt19937_64 engine_;
};

// Natural logarithm of a positive finite x from exact arithmetic only:
// x = m * 2^e with m in [sqrt(1/2), sqrt(2)), ln m by its atanh series.
// Agrees with std::log to within a few units in the last place; unlike it,
// it gives the same bits on every platform.
double portable_log(double x);

}  // namespace corvane::sample
