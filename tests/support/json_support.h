// JSON helpers for tests: strict comparison and short literals.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

namespace corvane::testing {

using OrderedJson = nlohmann::ordered_json;

// Parses JSON text keeping the key order of the text.
inline OrderedJson ordered_json(const std::string& text) { return OrderedJson::parse(text, nullptr, true, false); }

// Equality that also demands the same kind of value everywhere (nlohmann's
// own == takes 17000 and 17000.0 for equal) and the same key order.
inline ::testing::AssertionResult same_typed(const OrderedJson& a, const OrderedJson& b,
                                             const std::string& where = "$") {
  auto kind = [](const OrderedJson& v) {
    if (v.is_number_float()) return std::string("real");
    if (v.is_number_integer()) return std::string("integer");
    return std::string(v.type_name());
  };
  if (kind(a) != kind(b)) return ::testing::AssertionFailure() << where << ": " << kind(a) << " vs " << kind(b);
  if (a.is_object()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << where << ": sizes differ";
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key())
        return ::testing::AssertionFailure() << where << ": key " << ia.key() << " vs " << ib.key();
      auto r = same_typed(ia.value(), ib.value(), where + "." + ia.key());
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << where << ": sizes differ";
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto r = same_typed(a[i], b[i], where + "[" + std::to_string(i) + "]");
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    if (std::isnan(x) && std::isnan(y)) return ::testing::AssertionSuccess();
    if (std::signbit(x) != std::signbit(y)) return ::testing::AssertionFailure() << where << ": sign differs";
  }
  if (a != b) return ::testing::AssertionFailure() << where << ": " << a.dump() << " vs " << b.dump();
  return ::testing::AssertionSuccess();
}

}  // namespace corvane::testing
