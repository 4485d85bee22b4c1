// The wizard's strict number reading and its number texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>

#include "launcher/wizard_values.h"

namespace corvane::wizard {
namespace {

using nlohmann::json;

// Blanks around the number are allowed, and leading zeros stay decimal, so "007" is 7. A bad
// character refuses the whole text: "12abc" gives no value, not 12.
TEST(WizardNumbers, WholeNumbersAreASignAndDigits) {
  struct Case {
    const char* text;
    std::optional<long long> value;
  };
  // An empty {} means the text must be refused. The lowest long long is written as a subtraction
  // because 9223372036854775808 does not fit the type before the minus applies.
  const Case cases[] = {
      {"25", 25},          {"  -3 ", -3},     {"+7", 7},           {"\t0\n", 0},
      {"007", 7},          {"2.5", {}},       {"2.", {}},          {"1e3", {}},
      {"25,000", {}},      {"0x10", {}},      {"12abc", {}},       {"", {}},
      {"   ", {}},         {"-", {}},         {"+-1", {}},         {"1 2", {}},
      {"١٢", {}},          {"inf", {}},       {"9223372036854775807", 9223372036854775807LL},
      {"9223372036854775808", {}},            {"-9223372036854775808", (-9223372036854775807LL - 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(read_whole(c.text), c.value) << '"' << c.text << '"';
}

TEST(WizardNumbers, DecimalNumbersAreFiniteAndWholeTextOnly) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // The two range ends differ: "1e-400" underflows to 0.0 and is accepted, while "1e400" overflows
  // and is refused, as are the spelled-out infinities and hex floats.
  const Case cases[] = {
      {"2.5", 2.5},      {" -3.25 ", -3.25}, {"+4", 4.0},         {".5", 0.5},       {"5.", 5.0},
      {"1e3", 1000.0},   {"1.5E-2", 0.015},  {"2500", 2500.0},    {"1e-400", 0.0},   {"inf", {}},
      {"-inf", {}},      {"nan", {}},        {"infinity", {}},    {"1e400", {}},     {"0x1p3", {}},
      {"25,000", {}},    {"3.5%", {}},       {"1e", {}},          {"e5", {}},        {".", {}},
      {"", {}},          {"abc", {}},        {"1.2.3", {}},       {"- 1", {}},       {"++1", {}},
  };
  for (const auto& c : cases) {
    auto v = read_decimal(c.text);
    // ASSERT rather than EXPECT: on a mismatch the test must stop here, or *c.value below could
    // read an empty optional.
    ASSERT_EQ(v.has_value(), c.value.has_value()) << '"' << c.text << '"';
    if (v) {
      EXPECT_DOUBLE_EQ(*v, *c.value) << c.text;
    }
  }
}

// The cut goes toward zero, so -2.7 gives -2, where rounding down would give -3.
TEST(WizardNumbers, TruncatedReadsCutToTheWholePart) {
  EXPECT_EQ(read_truncated("2.7"), 2);
  EXPECT_EQ(read_truncated("-2.7"), -2);
  EXPECT_EQ(read_truncated("25"), 25);
  EXPECT_EQ(read_truncated("1e3"), 1000);
  EXPECT_EQ(read_truncated("abc"), std::nullopt);
  // A finite double, but far beyond long long, so there is no whole part to return.
  EXPECT_EQ(read_truncated("1e300"), std::nullopt);
}

TEST(WizardTexts, CurrencyCodes) {
  EXPECT_EQ(currency_code("USD - US Dollar"), "USD");
  EXPECT_EQ(currency_code("JPY - Japanese Yen"), "JPY");
  EXPECT_EQ(currency_code("Other"), "Other");
  EXPECT_EQ(currency_code("USD"), "USD");
}

TEST(WizardTexts, PlainEntryAndDollarTexts) {
  EXPECT_EQ(plain_text(json(2500.0)), "2500.0");
  EXPECT_EQ(plain_text(json(3)), "3");
  EXPECT_EQ(plain_text(json("Moderate")), "Moderate");
  EXPECT_EQ(plain_text(json()), "");
  // Unlike plain_text, the entry form drops the ".0" of a whole float; a real fraction, as in
  // 2600.5, stays.
  EXPECT_EQ(entry_text(json(2500.0)), "2500");
  EXPECT_EQ(entry_text(json(2600.5)), "2600.5");
  EXPECT_EQ(entry_text(json(3)), "3");
  EXPECT_EQ(dollars(30000.0), "30,000");
  // Rounding comes before grouping: 12499.6 becomes 12500, then "12,500".
  EXPECT_EQ(dollars(12499.6), "12,500");
  EXPECT_EQ(dollars(999.4), "999");
  EXPECT_EQ(dollars(1234567.0), "1,234,567");
  EXPECT_EQ(dollars(-6000.0), "-6,000");
  EXPECT_EQ(dollars(0.0), "0");
  // Years are shown to one decimal: 30 / 365 = 0.08, shown as 0.1.
  EXPECT_EQ(days_label(30), "30 days (~0.1 years)");
  EXPECT_EQ(days_label(730), "730 days (~2.0 years)");
  EXPECT_EQ(days_label(2190), "2190 days (~6.0 years)");
}

TEST(WizardTexts, JsonNumbersAndSuccess) {
  EXPECT_EQ(json_whole(json(3)), 3);
  EXPECT_EQ(json_whole(json(3.0)), 3);
  // A fraction is refused here, not cut as read_truncated does.
  EXPECT_EQ(json_whole(json(3.5)), std::nullopt);
  EXPECT_EQ(json_whole(json("12")), 12);
  EXPECT_EQ(json_whole(json(true)), std::nullopt);
  EXPECT_TRUE(json_success(json{{"success", true}}));
  // Only the boolean true counts, not its text.
  EXPECT_FALSE(json_success(json{{"success", "true"}}));
  EXPECT_FALSE(json_success(std::nullopt));
  EXPECT_FALSE(json_success(json::array()));
}

}  // namespace
}  // namespace corvane::wizard
