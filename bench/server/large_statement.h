// Large checking histories for the benchmarks: a statement in the Chase
// layout of any number of rows, 26 vendors, spread evenly over some years.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>

namespace corvane::bench {

// 26 vendors; BOOKSHOP (vendor "BOOK") takes one row in a hundred.
inline const char* const kStatementVendors[] = {
    "SUMMIT RIDGE APTS RENT", "CITY POWER BILL",  "ATM WITHDRAWAL",  "NORTHWIND ANALYTICS PAYROLL DD",
    "Zelle payment from",     "GROCERY MART",     "HARBOR GAS",      "LAKESIDE WATER UTIL",
    "METRO TRANSIT",          "PINE STREET CAFE", "QUICK PHARMACY",  "RIVERBEND INSURANCE",
    "SUNSET FITNESS",         "TOWNSHIP TAX",     "UPTOWN CINEMA",   "VALLEY HARDWARE",
    "WESTGATE DENTAL",        "XPRESS PARKING",   "YELLOWBIRD TAXI", "ZENITH MOBILE",
    "ACME STREAMING",         "BLUE CRANE BAKERY", "CEDAR VET CLINIC", "DELTA AIRWAYS",
    "EVERGREEN DAYCARE"};
inline constexpr int kStatementVendorCount = sizeof(kStatementVendors) / sizeof(kStatementVendors[0]);

// The last day of last year, from this machine's clock: a statement that
// ends there lies inside the years an import accepts.
inline std::chrono::sys_days last_day_of_last_year() {
  using namespace std::chrono;
  const year_month_day today{floor<days>(system_clock::now())};
  return sys_days{(today.year() - years{1}) / December / 31};
}

inline std::string mmddyyyy(std::chrono::sys_days d) {
  const std::chrono::year_month_day ymd{d};
  return fmt::format("{:02d}/{:02d}/{:04d}", static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     static_cast<int>(ymd.year()));
}

// A checking statement in the Chase layout, newest row first, its rows
// spread evenly over `span` days that end on `last`; `first` numbers the
// rows, so that files of other numbers hold other rows.
inline void write_statement(const std::filesystem::path& p, int rows, int first, std::int64_t span,
                            std::chrono::sys_days last, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> cents(100, 250000), vendor(0, kStatementVendorCount - 1);
  std::ofstream out(p, std::ios::binary);
  out << "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\r\n";
  double balance = 1.0e6;
  for (int k = 0; k < rows; ++k) {
    const int i = first + rows - 1 - k;
    const int m = vendor(rng);
    const bool book = i % 100 == 0;
    const bool credit = !book && (m == 3 || m == 4);
    const double amount = (credit ? 1 : -1) * cents(rng) / 100.0;
    balance -= amount;  // newest first: the balance before this row
    const auto day = last - std::chrono::days{static_cast<std::int64_t>(k) * span / std::max(rows, 1)};
    out << (credit ? "CREDIT" : "DEBIT") << ',' << mmddyyyy(day) << ',' << (book ? "BOOKSHOP" : kStatementVendors[m])
        << " #" << i << ',' << fmt::format("{:.2f}", amount) << ',' << (credit ? "ACH_CREDIT" : "ACH_DEBIT") << ','
        << fmt::format("{:.2f}", balance + amount) << ",\r\n";
  }
}

}  // namespace corvane::bench
