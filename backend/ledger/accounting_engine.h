// Derived rows of the ledger: split parts and amortisation instalments of
// marked purchases (TransactionSplitter) and the daily unrealised
// investment gains (UnrealizedGainsDetector), whose copies join the derived
// rows.
//
// Both work on one profile, open a plain connection per operation (busy
// time-out 5 s) and close it before returning; they run no schema set-up of
// the managers, only their own tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.h"
#include "common/value.h"
#include "ledger/ledger_dates.h"

namespace corvane::ledger {

// The busy time-out of the derived-row connections. Marks, uploads, refreshes
// and warm-ups rebuild these rows while other writers work: they wait their
// turn rather than fail with "database is locked".
inline constexpr std::chrono::milliseconds DERIVED_ROWS_BUSY_TIMEOUT{60000};

// The database used when none is given.
inline constexpr std::string_view DEFAULT_DERIVED_DATABASE = "backend/database.db";

// One parent or derived row of get_derived_transactions_for_hashes.
struct DerivedTransactionRow {
  std::string row_id;  // "parent:<hash_id>" or "shadow:<child_hash_id>"
  std::optional<std::string> account_type;  // "shadow" for derived rows
  std::optional<std::string> institution_name;
  std::optional<std::string> date;
  std::optional<double> amount;
  std::optional<std::string> description;  // "Split Transaction" / "Amortized Transaction" for derived rows
  std::optional<std::string> category;
  std::optional<std::string> action;
  Value stock_sale_marker;
  Value amortize_flag;
  Value split_transaction;
  std::optional<std::string> income_or_expense;
  Value is_transfer;
  std::optional<std::string> hash_id;
  std::optional<std::string> child_hash_id;
  std::int64_t is_shadow = 0;
};

class TransactionSplitter {
 public:
  explicit TransactionSplitter(const std::filesystem::path& db_path = {}, const Value& profile_id = Value(1));

  const std::filesystem::path& db_path() const { return db_path_; }
  std::int64_t profile_id() const { return profile_id_; }

  // Rebuilds every derived row of the profile (instalments, split parts,
  // copies of the unrealised gains) in one transaction: on failure the old
  // rows stay. Returns the number of rows written.
  std::int64_t refresh_shadow_transactions();
  // Rebuilds the split and instalment rows of the listed parents only, in
  // one transaction. An empty list (after trimming, dropping blanks and
  // repeats) returns 0 without opening the database.
  std::int64_t refresh_shadow_transactions_for_hashes(const std::vector<std::string>& hash_ids);
  // The listed parents that carry a split or amortisation value, then their
  // split and instalment rows, by is_shadow, date and row id.
  std::vector<DerivedTransactionRow> get_derived_transactions_for_hashes(const std::vector<std::string>& hash_ids);

  // ---- routines ----
  // A date as the splitter reads it (see the source for the forms).
  static std::optional<Day> _parse_date(const Value& v);
  // The same day `months` months later (earlier when negative), lowered to
  // the month's last day when that month is shorter.
  static Day _add_months(Day d, int months);
  // SHA-256 hex of "<kind>|<parent>|<index>|<YYYY-MM-DD>|<extra>".
  static std::string _child_hash_id(std::string_view kind, std::string_view parent_hash_id, std::int64_t index,
                                    Day day, std::string_view extra = {});
  // Creates shadow_transactions, its late columns and its indexes where missing.
  static void _ensure_shadow_schema(db::Connection& conn);

 private:
  std::filesystem::path db_path_;
  std::int64_t profile_id_;
};

class UnrealizedGainsDetector {
 public:
  explicit UnrealizedGainsDetector(const std::filesystem::path& db_path = {}, const Value& profile_id = Value(1),
                                   const std::filesystem::path& config_path = {});

  // Recomputes the profile's daily unrealised gains and replaces its rows
  // of unrealized_gains in one transaction: each institution's gain of one
  // of its balance days is the change since its own previous balance day
  // minus its own flows of that day other than trades, and a day's gain is
  // the sum over the institutions (one row per day). Returns the number of
  // days written (0 when the profile has no balances).
  std::int64_t refresh_unrealized_gains();

  // SHA-256 hex of "unrealized|<YYYY-MM-DD>".
  static std::string _hash_for_day(std::string_view day);

 private:
  std::filesystem::path db_path_;
  std::filesystem::path config_path_;
  std::int64_t profile_id_;
};

// Normalises a list of hash ids: trimmed, blanks dropped, repeats counted
// once at their first place.
std::vector<std::string> normalize_hash_ids(const std::vector<std::string>& hash_ids);

}  // namespace corvane::ledger
