// Decides, without changing anything, whether a database file can be used by
// this version of the program, and stamps a freshly set-up file with the
// schema version.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::schema_compatibility {

inline constexpr int SCHEMA_VERSION = 1;

struct RequiredTable {
  std::string_view table;
  std::vector<std::string_view> columns;
};
// The tables a usable file must hold, tested in this order.
const std::vector<RequiredTable>& LEGACY_REQUIRED_SCHEMA();

struct CompatibilityResult {
  std::filesystem::path path;
  std::string state;  // "fresh", "compatible", "compatible-legacy", "incompatible"
  int version = 0;
  std::string detail;
  bool is_fresh() const { return state == "fresh"; }
};

class IncompatibleDatabaseError : public std::runtime_error {
 public:
  explicit IncompatibleDatabaseError(CompatibilityResult r)
      : std::runtime_error(r.detail), result_(std::move(r)) {}
  const CompatibilityResult& result() const { return result_; }

 private:
  CompatibilityResult result_;
};

// Never writes and never creates the file. A file that holds tables is also
// checked page by page (PRAGMA quick_check, a fraction of a second at 100k
// transactions); a damaged one is "incompatible" with version -1. Throws only
// when the file system refuses the existence and size test.
CompatibilityResult inspect_database(const std::filesystem::path& path);
// Whether inspect_database would find the file fresh, without the page check.
bool is_fresh_database(const std::filesystem::path& path);
// The inspection result unless it is "incompatible"; then throws
// IncompatibleDatabaseError with the detail.
CompatibilityResult require_compatible_database(const std::filesystem::path& path);
// Writes SCHEMA_VERSION into user_version when `was_fresh`.
void stamp_fresh_database(const std::filesystem::path& path, bool was_fresh);

}  // namespace corvane::schema_compatibility
