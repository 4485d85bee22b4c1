// Small forecast tables and payloads for the rule application and rebuild
// tests.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <tuple>
#include <vector>

#include "common/value.h"
#include "forecast/forecast_engine.h"
#include "support/json_support.h"

namespace corvane::forecast::testing {

// One item-layout row: year (or day), type, category, child, amount.
struct ItemRow {
  int year;
  std::string type, category, child;
  double amount;
};

inline Table year_table(const std::vector<ItemRow>& rows) {
  Table t = ForecastEngine::_empty_year_df();
  for (const auto& r : rows) t.add_row({Value(r.year), Value(r.type), Value(r.category), Value(r.child), Value(r.amount)});
  return t;
}

inline Json payload(const std::string& text) { return corvane::testing::ordered_json(text); }

// The sum of the amounts of a line item in a year (item layout).
inline double amount_of(const Table& by_year, int year, const std::string& type, const std::string& category,
                        const std::string& child) {
  double sum = 0.0;
  for (std::size_t i = 0; i < by_year.row_count(); ++i) {
    if (by_year.at(i, "year").number() != static_cast<double>(year)) continue;
    if (by_year.at(i, "type") != Value(type) || by_year.at(i, "category") != Value(category) ||
        by_year.at(i, "child") != Value(child))
      continue;
    if (auto a = by_year.at(i, "amount").number()) sum += *a;
  }
  return sum;
}

// Amounts of a line item, year by year from `first` to `last`.
inline std::vector<double> amounts_of(const Table& by_year, int first, int last, const std::string& type,
                                      const std::string& category, const std::string& child) {
  std::vector<double> out;
  for (int y = first; y <= last; ++y) out.push_back(amount_of(by_year, y, type, category, child));
  return out;
}

inline void expect_near_all(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-9 * std::max(1.0, std::fabs(want[i]))) << "at " << i;
}

// The message of the ForecastRuleError (or other error) a call throws; "" when it does not throw.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::string();
}

}  // namespace corvane::forecast::testing
