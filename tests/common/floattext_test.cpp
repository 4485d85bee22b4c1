/*
 * Pins the exact text that doubles turn into and the numbers that text turns back into.
 * format_float gives a form that parse_double must read back to the same value, while the fixed
 * forms print a set number of decimals.
 */
#include "common/floattext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane {
namespace {

TEST(FormatFloat, StoredForms) {
  // The cases sit on both sides of the switch in notation: 0.0001 and 1e15 are written out, 1e-05
  // and 1e+16 take an exponent of at least two digits. Whole numbers that are written out keep a
  // .0, and negative zero keeps its sign.
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {2500.0, "2500.0"},
      {14.4068, "14.4068"},
      {0.1, "0.1"},
      {-3.5, "-3.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {123456789.0, "123456789.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e100, "1e+100"},
      {-2.5e-7, "-2.5e-07"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.v), c.text) << c.text;
  EXPECT_EQ(format_float(std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(format_float(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(format_float(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(FormatFloat, RoundTrips) {
  for (double v : {1.0 / 3.0, 2.0 / 3.0, 1e-300, 123.456e200, 5e-324, 0.07, 99999999999999.99}) {
    auto t = format_float(v);
    // EXPECT_EQ on doubles is exact, so the text must lose no bit, down to 5e-324, the smallest
    // positive double.
    EXPECT_EQ(parse_double(t).value(), v) << t;
  }
}

TEST(HashAmountText, IsPercentPoint10f) {
  EXPECT_EQ(hash_amount_text(-42.5), "-42.5000000000");
  EXPECT_EQ(hash_amount_text(0.1), "0.1000000000");
  // The double nearest to 1234567.891 shows its error in the tenth decimal.
  EXPECT_EQ(hash_amount_text(1234567.891), "1234567.8910000001");
  EXPECT_EQ(hash_amount_text(-0.0), "-0.0000000000");
  EXPECT_EQ(hash_amount_text(1e20), "100000000000000000000.0000000000");
  // Correct rounding of the binary value, as printf does.
  char buf[64];
  for (double v : {0.00000000005, 2.675, 1.00000000005, -123.45678901234}) {
    std::snprintf(buf, sizeof buf, "%.10f", v);
    EXPECT_EQ(hash_amount_text(v), buf);
  }
  // Appending gives the same text; more decimals than fit on the stack too.
  std::string out = "amount:";
  append_fixed(out, -12.5, 10);
  EXPECT_EQ(out, "amount:-12.5000000000");
  EXPECT_EQ(format_fixed(0.5, 70), "0.5" + std::string(69, '0'));
}

TEST(ParseNumbers, WholeTextOnly) {
  EXPECT_EQ(parse_int64("42").value(), 42);
  EXPECT_EQ(parse_int64("-7").value(), -7);
  EXPECT_EQ(parse_int64("+7").value(), 7);
  EXPECT_FALSE(parse_int64("99999999999999999999"));
  EXPECT_FALSE(parse_int64("4 2"));
  EXPECT_FALSE(parse_int64(""));
  EXPECT_DOUBLE_EQ(parse_double("1.5e3").value(), 1500.0);
  EXPECT_DOUBLE_EQ(parse_double("-.5").value(), -0.5);
  // Overflow gives infinity here, whereas parse_int64 above returns no value.
  EXPECT_TRUE(std::isinf(parse_double("1e999").value()));
  EXPECT_TRUE(std::isinf(parse_double("-Infinity").value()));
  EXPECT_TRUE(std::isnan(parse_double("NaN").value()));
  EXPECT_FALSE(parse_double("1.5x"));
  EXPECT_FALSE(parse_double("+-1"));
}

}  // namespace
}  // namespace corvane
