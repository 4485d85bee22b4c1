// Pieces shared by the forecast benchmarks.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "common/value.h"

namespace corvane::bench {

// "YYYY-MM-DD" of 2021-01-01 plus `days`.
inline std::string day_after(int days) {
  using namespace std::chrono;
  year_month_day d{sys_days{year{2021} / 1 / 1} + std::chrono::days{days}};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// An empty table with the transaction columns the forecast service hands to
// the engine.
inline Table engine_transactions_table() {
  return Table({{"date", ColumnType::Text},
                {"amount", ColumnType::Real},
                {"account_type", ColumnType::Text},
                {"income_or_expense", ColumnType::Text},
                {"cashflow_category", ColumnType::Text},
                {"description", ColumnType::Text},
                {"is_transfer", ColumnType::Integer},
                {"stock_sale_marker", ColumnType::Integer},
                {"split_transaction", ColumnType::Integer},
                {"amortize_flag", ColumnType::Integer},
                {"is_shadow", ColumnType::Integer}});
}

}  // namespace corvane::bench
