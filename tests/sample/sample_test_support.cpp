/*
 * Supplies the Sample suites with a reference day read from the shipped checking file, a guard for
 * the process-wide rule-file paths, and a row count for checks on a database.
 */
#include "sample_test_support.h"


#include <stdexcept>

#include "common/clock.h"
#include "common/sqlite.h"
#include "forecast/forecast_parameters.h"
#include "sample/initialize_db.h"

namespace corvane::sample::test {

namespace fs = std::filesystem;

ForecastPathsGuard::ForecastPathsGuard()
    : seed_(forecast::seed_forecast_parameters_path()), live_(forecast::live_forecast_parameters_path()) {}

ForecastPathsGuard::~ForecastPathsGuard() { forecast::set_forecast_parameter_paths(seed_, live_); }

std::chrono::year_month_day shipped_sample_day() {
  auto d = _newest_sample_date(sample_data_dir() / "checking_account.csv");
  if (!d) throw std::runtime_error("the shipped checking file has no posting date");
  return *d;
}

std::string shipped_sample_noon() { return clock::format_date(shipped_sample_day()) + " 12:00:00"; }

std::int64_t count(const fs::path& db, const std::string& sql) {
  // The query is wrapped as a subquery, so it must be a single SELECT without a closing semicolon.
  // Read-only access keeps a check from changing what it checks.
  db::Connection conn(db, db::OpenMode::ReadOnly);
  auto v = conn.scalar("SELECT COUNT(*) FROM (" + sql + ")");
  return v ? v->as_int() : 0;
}

}  // namespace corvane::sample::test
