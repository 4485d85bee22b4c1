// Content stamps of derived ledger state, so that a rebuild whose inputs and
// outputs are byte for byte what they were right after its last run can be
// skipped.
//
// A stamp is a SHA-256 digest over everything a rebuild reads and writes: the
// rows of the tables involved (every column, or every column but the named
// ones, in storage order), the bytes of files and any further text (a logic
// version, a date, parameters). It is stored under a name per profile in
// `derived_input_stamps` once the rebuild has finished, and compared with a
// fresh digest before the next run. Since the digest covers the outputs too,
// a run cut short (a crash, a kill) or any later write by anyone, this
// program or another tool, gives a different digest, and the rebuild runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.h"

namespace corvane::ledger::derived_stamp {

inline constexpr std::string_view STAMP_TABLE = "derived_input_stamps";

class Digest {
 public:
  Digest();
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void add_text(std::string_view text);
  // The file's bytes, or a mark of its absence.
  void add_file(const std::filesystem::path& path);
  // The table's column names and its rows (the profile's rows when the table
  // has a profile_id column, else all), in rowid order where the table has
  // one; `skipped_columns` are left out. A missing table adds a mark of its
  // absence.
  void add_table(db::Connection& conn, std::string_view table, std::int64_t profile_id,
                 std::initializer_list<std::string_view> skipped_columns = {});
  // The rows of a query taking the profile id as its one parameter, every
  // column typed, in the order the query gives.
  void add_query(db::Connection& conn, const std::string& sql, std::int64_t profile_id);
  // The digest as 64 hexadecimal digits; the digest cannot be fed afterwards.
  std::string hex();

  // For a query's rows added in parts: add_query() is add_text(sql), the
  // rows of one or more queries giving the same columns (each taking the
  // profile id as ?1 and, when given, `after` as ?2), then end_rows() with
  // their total count.
  std::uint64_t add_query_rows(db::Connection& conn, const std::string& sql, std::int64_t profile_id,
                               std::optional<std::int64_t> after = std::nullopt);
  void end_rows(std::uint64_t rows);
  // A digest fed with everything this one was, to be fed on independently.
  std::unique_ptr<Digest> copy() const;

 private:
  void flush();
  void add_rows(db::Statement& st, int columns);
  std::uint64_t feed_rows(db::Statement& st, int columns);
  void* ctx_;
  std::string buffer_;
};

// The stored stamp of `name` for the profile, if any.
std::optional<std::string> read(db::Connection& conn, std::int64_t profile_id, std::string_view name);
// Stores the stamp (creating the table when missing).
void write(db::Connection& conn, std::int64_t profile_id, std::string_view name, std::string_view stamp);
// Removes the stamp of `name` for the profile.
void forget(db::Connection& conn, std::int64_t profile_id, std::string_view name);

// ---- transfer matching -------------------------------------------------------
//
// Matching reads the three combined tables and the person's marks in
// transfer_transactions, and writes transfer_transactions, the two match
// tables and the consolidated rows' transfer flags. The combined rows are
// watched by the change triggers of refresh_state's TransferInputs scope,
// whose mark a run sets before it reads them; the stamp covers the rest.

// The digest of the rows matching writes for the profile (its marks among
// them): transfer_transactions and the two match tables.
std::string transfer_matching_digest(db::Connection& conn, std::int64_t profile_id);
inline constexpr std::string_view TRANSFER_MATCHING = "transfer_matching";

// Transfer matching for the profile unless nothing it reads or writes has
// changed since its last run through here (the TransferInputs mark still
// set and the stamp equal to the digest); the consolidated rows are brought
// up to date in either case (that rebuild skips itself when current). A run
// stores its stamp afterwards only when its inputs did not change while it
// ran. Returns true when matching ran.
bool refresh_transfers_unless_current(const std::filesystem::path& db_path, std::int64_t profile_id);

// ---- split and amortised rows --------------------------------------------------
//
// The rebuild of shadow_transactions reads the split and amortise marks, the
// date and amount of each marked consolidated row, and unrealized_gains; it
// writes shadow_transactions alone. Its stamp covers all of those, so a
// profile whose marks, marked rows and gains are as they were (most often a
// switch back, or an upload of new rows) is not rebuilt.
inline constexpr std::string_view SHADOW_ROWS = "shadow_rows";
std::string shadow_rows_digest(db::Connection& conn, std::int64_t profile_id);

// The rebuild unless its stamp shows its rows current; the rows it wrote,
// or nullopt when it was skipped. The stamp is stored after a rebuild only
// when its inputs did not change while it ran.
std::optional<std::int64_t> refresh_shadow_unless_current(const std::filesystem::path& db_path,
                                                          std::int64_t profile_id);

}  // namespace corvane::ledger::derived_stamp
