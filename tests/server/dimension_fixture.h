// Two scenario dimensions of a profile for the tests of the forecast
// settings and routes: "housing" (Rent, Own) and "kids" (0 "None", 2 "Two"),
// with ids 10 * profile and 10 * profile + 1.
#pragma once

#include <cstdint>
#include <filesystem>

#include "appstate/setup_tables.h"
#include "common/sqlite.h"

namespace corvane::testing {

inline void add_housing_and_kids(const std::filesystem::path& db, std::int64_t profile) {
  db::Connection c(db);
  appstate::ensure_setup_tables(c);
  c.execute("INSERT INTO scenario_dimensions (id, profile_id, dim_key, label, position) VALUES "
            "(?, ?, 'housing', 'Housing', 0), (?, ?, 'kids', 'Kids', 1)",
            profile * 10, profile, profile * 10 + 1, profile);
  c.execute("INSERT INTO scenario_dimension_options (dimension_id, value, label, position) VALUES "
            "(?, 'Rent', 'Rent', 0), (?, 'Own', 'Own', 1), (?, '0', 'None', 0), (?, '2', 'Two', 1)",
            profile * 10, profile * 10, profile * 10 + 1, profile * 10 + 1);
}

}  // namespace corvane::testing
