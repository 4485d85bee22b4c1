/*
 * Checks a seeded random source by its results: equal seeds repeat a mixed sequence of draws,
 * fractions and integers keep to their ranges, and large samples have the expected shares, mean
 * and spread. The generators are built from fixed seeds inside the tests, so the statistical
 * tolerances are judged on the same draws in each run. The last test sets portable_log against
 * std::log and pins its special values.
 */
#include "sample/sample_random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

namespace corvane::sample {
namespace {

TEST(SampleRandom, SameSeedSameDrawsOtherSeedOthers) {
  SampleRandom a(20260710), b(20260710), c(20260711);
  bool differs = false;
  for (int i = 0; i < 50; ++i) {
    double x = a.fraction(), y = b.fraction(), z = c.fraction();
    EXPECT_EQ(x, y);
    // One differing fraction in 50 rounds is enough, so a chance match between the two seeds does
    // no harm.
    differs = differs || x != z;
    EXPECT_EQ(a.integer(-3, 9), b.integer(-3, 9));
    EXPECT_EQ(a.normal(1.0, 2.0), b.normal(1.0, 2.0));
  }
  EXPECT_TRUE(differs);
}

TEST(SampleRandom, FractionStaysInHalfOpenUnitInterval) {
  SampleRandom r(1);
  // Each extreme starts at the opposite end, so the first draw replaces both.
  double lo = 1, hi = 0;
  for (int i = 0; i < 100000; ++i) {
    double f = r.fraction();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
    lo = std::min(lo, f);
    hi = std::max(hi, f);
  }
  // Of 100000 even draws about 100 fall below 0.001 and about 100 above 0.999.
  EXPECT_LT(lo, 0.001);
  EXPECT_GT(hi, 0.999);
}

TEST(SampleRandom, IntegerCoversBothBoundsAndNothingElse) {
  struct Case {
    std::int64_t lo, hi;
  };
  for (Case c : {Case{0, 2}, Case{100, 105}, Case{-5, -1}, Case{7, 7}, Case{-2, 2}}) {
    SampleRandom r(42);
    std::set<std::int64_t> seen;
    for (int i = 0; i < 2000; ++i) {
      std::int64_t v = r.integer(c.lo, c.hi);
      ASSERT_GE(v, c.lo);
      ASSERT_LE(v, c.hi);
      seen.insert(v);
    }
    // The draws were already held inside the bounds, so a full count means that no value was
    // missed: -2..2 needs 2 - (-2) + 1 = 5.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.hi - c.lo + 1)) << c.lo << ".." << c.hi;
  }
  // The whole 64-bit range is a valid span, not an overflow.
  SampleRandom r(3);
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min(), MAX = std::numeric_limits<std::int64_t>::max();
  bool negative = false, positive = false;
  for (int i = 0; i < 64; ++i) {
    std::int64_t v = r.integer(MIN, MAX);
    negative = negative || v < 0;
    positive = positive || v > 0;
  }
  EXPECT_TRUE(negative && positive);
  EXPECT_THROW(r.integer(5, 4), std::invalid_argument);
  EXPECT_THROW(r.index(0), std::invalid_argument);
}

TEST(SampleRandom, IntegerGivesEveryValueItsShare) {
  SampleRandom r(9);
  std::vector<int> counts(3);
  const int n = 30000;
  for (int i = 0; i < n; ++i) ++counts[static_cast<std::size_t>(r.integer(0, 2))];
  // Each value expects 10000 draws with a standard deviation of about 82, so 400 is nearly five
  // deviations.
  for (int c : counts) EXPECT_NEAR(c, n / 3, 400);
}

TEST(SampleRandom, NormalDeviatesHaveTheAskedMeanAndSpread) {
  SampleRandom r(20260710);
  const int n = 40000;
  double sum = 0, sq = 0;
  int beyond_two = 0;
  for (int i = 0; i < n; ++i) {
    double x = r.normal(5.0, 2.0);
    sum += x;
    sq += (x - 5.0) * (x - 5.0);
    if (std::abs(x - 5.0) > 4.0) ++beyond_two;
  }
  // The mean of 40000 draws has a standard error of 2 / 200 = 0.01, a fifth of this tolerance.
  EXPECT_NEAR(sum / n, 5.0, 0.05);
  EXPECT_NEAR(std::sqrt(sq / n), 2.0, 0.05);
  // About 4.55 % of a normal lies beyond two standard deviations.
  EXPECT_NEAR(static_cast<double>(beyond_two) / n, 0.0455, 0.005);
}

TEST(SampleRandom, PortableLogMatchesTheLibraryLog) {
  for (double x : {1.0, 2.0, 0.5, 0.7071067811865475, 0.7071067811865476, 1.4142135623730951, 1e-300, 4.9e-324,
                   1e300, 0.123456789, 0.999999999, 1.000000001, 3.0, 10.0, 12345.678}) {
    double want = std::log(x);
    double got = portable_log(x);
    // The tolerance is relative, about 2.8e-13 for x = 1e300, whose log is near 691. The floor of
    // 1e-300 matters for x = 1, where the wanted log and so the relative part are zero.
    EXPECT_NEAR(got, want, std::max(4e-16 * std::abs(want), 1e-300)) << x;
  }
  EXPECT_EQ(portable_log(1.0), 0.0);
  EXPECT_TRUE(std::isnan(portable_log(-1.0)));
  EXPECT_EQ(portable_log(0.0), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(portable_log(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace corvane::sample
