// One profile's connection to the database, and the schema set-up that every
// construction runs.
//
// Constructing a DatabaseManager opens the file and brings the whole schema
// up to date: leftovers of interrupted table rebuilds are resolved, missing
// tables, indexes and the transaction view are created, older tables are
// rebuilt to carry profile_id, the profile's defaults are seeded, bank-link
// checking signs are fixed and the profile's combined and consolidated rows
// are brought up to date. A file of any age is current once any manager has
// been constructed on it.
//
// Managers are short-lived and belong to the thread that made them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/resources.h"
#include "common/sqlite.h"
#include "common/value.h"
#include "ledger/account_types.h"
#include "ledger/field_mapping.h"
#include "ledger/frame_writer.h"
#include "ledger/statement_rows.h"
#include "ledger/transaction_identity.h"

namespace corvane::ledger {

// A profile id as callers hand it over: an integer, a number or a text. An
// absent value, one that does not convert, and any result of 0 or less give 1.
std::int64_t coerce_profile_id(const Value& profile_id);

// The statement-parser configuration does not exist; the text is
// "Config file not found: " followed by the path.
class ConfigNotFoundError : public resources::ResourceFileError {
 public:
  explicit ConfigNotFoundError(const std::filesystem::path& path)
      : resources::ResourceFileError("Config file not found: " + path.string()) {}
};

// How the statement configuration is named in what a person reads.
inline constexpr std::string_view kStatementConfigDescribed = "The statement configuration";

// Whether nothing is at `path` (a folder on the way that cannot be looked
// into is no answer: the read then says why).
bool statement_config_missing(const std::filesystem::path& path);

// The statement-parser configuration at `path`, parsed. A missing file
// throws ConfigNotFoundError; one that is a folder, may not be read, is not
// UTF-8 text or not YAML throws resources::ResourceFileError saying so. It
// is never read as an empty configuration.
std::shared_ptr<const nlohmann::ordered_json> load_statement_config(const std::filesystem::path& path);

// A configuration lookup that finds no entry: the institution, the account
// type under it, or the `fields` of that entry.
class ConfigEntryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Creates user_preferences, scenario_dimensions and scenario_dimension_options
// when missing and drops the retired scenario tables (their failures ignored).
// Seeds nothing. For callers that need the setup tables on a connection of
// their own.
void create_setup_tables(db::Connection& conn);

class DatabaseManager;
struct ImportProgress;

namespace detail {
// The profile's consolidated rows deleted and written anew, every one: the
// plain form of the consolidated rebuild, which the faster paths must equal.
void rewrite_all_transactions(DatabaseManager& manager);
}  // namespace detail

// For a write of a person's category choices (their overrides, and the
// categories written straight into the consolidated rows so that the next
// read shows them), on `conn` inside the write's transaction. Call
// `consolidated_rows_current` before the write and
// `consolidated_categories_follow` after it, with what the first answered:
// when the profile's consolidated rows were current, the rows whose
// category the rebuild would now set otherwise (an override of the row's own
// metric goes first) are given it, and the rows count as current again, so
// that no later start or read rebuilds them for a category alone.
bool consolidated_rows_current(db::Connection& conn, std::int64_t profile_id);
void consolidated_categories_follow(db::Connection& conn, std::int64_t profile_id, bool were_current);

class DatabaseManager {
 public:
  // `db_path` empty: backend/test_database.db when that file exists relative
  // to the working folder, else test_database.db. `config_path` empty: the
  // shipped statement-parser configuration. The configuration is loaded
  // before the database is opened, so a missing one (ConfigNotFoundError)
  // leaves the database file untouched.
  explicit DatabaseManager(const std::filesystem::path& db_path = {},
                           const std::filesystem::path& config_path = {}, const Value& profile_id = Value(1));
  virtual ~DatabaseManager();
  DatabaseManager(const DatabaseManager&) = delete;
  DatabaseManager& operator=(const DatabaseManager&) = delete;

  const std::filesystem::path& db_path() const { return db_path_; }
  // The configuration file actually read (see _load_config).
  const std::filesystem::path& config_path() const { return config_path_; }
  // The parsed statement-parser configuration; null when the file is empty.
  const nlohmann::ordered_json& config() const { return *config_; }
  std::shared_ptr<const nlohmann::ordered_json> shared_config() const { return config_; }
  std::int64_t profile_id() const { return profile_id_; }

  // The manager's connection. Callers may run statements on it directly; it
  // must not be used after close().
  db::Connection& conn() { return conn_; }
  bool is_open() const { return conn_.is_open(); }
  // Closes the connection, discarding uncommitted work; a second call does nothing.
  void close();

  // ---- schema probes (exact, case-sensitive names) ----
  bool _table_exists(std::string_view table);  // throws when the query fails
  bool _view_exists(std::string_view view);    // false when the query fails
  std::optional<std::string> _get_object_type(std::string_view name);
  bool _column_exists(std::string_view table, std::string_view column);
  std::vector<std::string> _table_columns(std::string_view table);
  // Adds the column when the table exists and lacks it; failures are ignored.
  void _ensure_column(std::string_view table, std::string_view column, std::string_view declared_type);

  // ---- configuration ----
  // The `fields` mapping of an institution's entry for an account type.
  // Fails with "Institution '<i>' not found in config", with "Account type
  // '<t>' not found for <i>", or naming the missing `fields` key; refuses
  // keys outside the field keys (UnknownFieldKey).
  FieldMapping _get_field_mapping(std::string_view institution_name, std::string_view account_type) const;
  // Whether the configuration asks for every amount of that institution's
  // statements of that type to be negated (`transforms.invert_amount`, or
  // the short form `invert_amount`).
  bool _should_invert_amount(std::string_view institution_name, std::string_view account_type) const;

  // ---- set-up pieces ----
  void _ensure_profiles_table();
  void _ensure_setup_tables();
  void _drop_orphan_migration_tables();
  // Brings one table to `ddl`: creates it when missing; rebuilds it when it
  // lacks profile_id (or, with `force`, when profile_id is outside its
  // primary key and unique indexes), keeping every row (profile 1 for rows
  // that had none). The rebuild runs in one transaction, so a failure leaves
  // the table as it was. Failures are ignored.
  void _recreate_table_with_ddl_and_profile_id(std::string_view table, std::string_view ddl, bool force = false);

  // One operation per ledger table, each creating only what is missing.
  void create_statement_checking_account_table();
  void create_checking_account_table();
  void create_statement_credit_card_table();
  void create_credit_card_table();
  void create_statement_investment_account_table();
  void create_investment_account_table();
  void create_investment_account_balance_statement_table();
  void create_plaid_checking_account_table();
  void create_plaid_credit_card_table();
  void create_plaid_investment_account_table();
  void create_plaid_connections_table();
  void create_transfer_table();
  void create_cashflow_category_table();
  void create_forecast_balance_rules_engine_table();
  void create_forecast_balance_breakdown_by_day_table();
  void create_transaction_category_override_table();
  void create_all_transactions_table();
  void create_stock_sale_table();
  void create_amortize_table();
  void create_split_table();

  void _create_tables();

  // ---- identity and combined tables ----
  static AccountTableNames _get_account_table_names(AccountType account_type);
  // The columns copied into a combined table, in order.
  static const std::vector<std::string_view>& _get_account_columns(AccountType account_type);
  static const std::vector<std::string_view>& _get_account_columns(std::string_view account_type);
  // The profile's rows of a table keyed by `columns`, in id order.
  std::vector<Record> _fetch_account_records(std::string_view table, const std::vector<std::string_view>& columns);
  // Applies the bank-link checking sign rule to a checking record; other
  // account types come back unchanged.
  static Record& _normalize_plaid_record(AccountType account_type, Record& record);
  // The sign rule over every profile's stored bank-link checking rows.
  void _normalize_existing_plaid_amounts();

  // Rebuilds the combined table of one account type for the profile from its
  // statement rows and the bank-link rows not already present, then (flag
  // set) the consolidated rows. Throws UnsupportedAccountType for any other
  // type, before anything changes.
  void refresh_combined_transactions(AccountType account_type, bool rebuild_all_transactions = true);
  void refresh_combined_transactions(std::string_view account_type, bool rebuild_all_transactions = true);
  // The three combined tables in turn, then the consolidated rows once.
  void refresh_all_combined_transactions();

  // ---- rows written ----
  // `expression`, a value an INSERT ... SELECT of a rebuild writes, wrapped so
  // that each row the statement writes is counted, as it is written, in the
  // progress of the import running on this manager (if any).
  static std::string counted(std::string_view expression);
  void note_row_written() { count_rows_written(1); }

  // ---- consolidated rows ----
  // Rebuilds the profile's rows of all_actual_transactions from its combined
  // tables, marks and category choices.
  void refresh_all_transactions_table();

 protected:
  // Where an import running on this manager reports its progress (none:
  // nowhere); the rebuilds after its rows count the rows they write there.
  ImportProgress* progress_ = nullptr;
  void count_rows_written(std::int64_t rows);

  // For a manager whose work after the set-up reads the profile's rows once
  // each and writes small tables (summaries, forecasts): the large page
  // cache that the set-up's rebuilds use is given back, as it would only add
  // its size to the memory of every such read.
  void read_mostly();

  // Runs `fn` inside one write transaction: BEGIN IMMEDIATE, or a savepoint
  // when the caller already holds a transaction on this connection.
  template <class F>
  void in_write_transaction(F&& fn);

  // What a statement import needs to know, read inside its write
  // transaction before it inserts: whether the account type's combined rows
  // and the consolidated rows were up to date, and where the new statement
  // rows will start.
  struct ImportBaseline {
    bool combined_current = false;
    bool consolidated_current = false;
    std::int64_t statement_max_id = 0;  // the new rows get larger ids
  };
  ImportBaseline import_baseline(AccountType account_type);
  // The rebuilds that follow a statement import, inside the import's write
  // transaction. With up-to-date derived rows and only new statement rows,
  // the new rows are added to the combined and consolidated tables (the same
  // rows a full rebuild writes, in the same order); otherwise the combined
  // table is rebuilt whole and the consolidated rows refreshed. A failure of
  // the combined step is thrown; one of the consolidated step is reported
  // and leaves the consolidated rows as they were, unless the file could not
  // take the write or the transaction ended with it (then it is thrown).
  void refresh_after_statement_import(AccountType account_type, const ImportBaseline& baseline, bool rows_added);

  db::Connection conn_;

 private:
  std::shared_ptr<const nlohmann::ordered_json> _load_config();
  void create_table(std::string_view ddl);
  // The rebuild of _recreate_table_with_ddl_and_profile_id; true when the
  // table was rebuilt. Throws on failure.
  bool recreate_table(std::string_view table, std::string_view ddl, bool force);
  bool needs_profile_rebuild(std::string_view table, bool force);
  void create_table_set();
  void refresh_combined_unconditionally(AccountType account_type);

  // Adds the profile's statement rows with an id above `after_statement_id`
  // to the combined table, leaving out those that repeat an earlier
  // statement row; valid only while the combined rows were current before
  // those rows were inserted. Returns the largest combined id before the
  // append, or nothing (and writes nothing) when the profile has bank-link
  // rows of the type, which a full rebuild must place after them.
  std::optional<std::int64_t> append_statement_rows_to_combined(AccountType account_type,
                                                                std::int64_t after_statement_id);
  // True when the statement table can be copied whole into the empty
  // combined table, ids included, giving exactly the rows (and ids) the
  // append would write: every statement row is one of the profile's
  // `new_rows` rows above `after_statement_id`, their ids follow the
  // combined table's next id without a gap, and both tables have the same
  // columns.
  bool statement_copies_whole(const AccountTableNames& names, std::int64_t after_statement_id, std::int64_t new_rows);
  void refresh_all_transactions_unconditionally();
  // Creates the tables the consolidated rows are read from (unless the
  // construction's set-up has just made them); false when a combined table
  // is still missing (nothing to consolidate yet).
  bool prepare_consolidated_sources();
  // Brings the consolidated rows up to date after combined rows of one type
  // with ids above `after_combined_id` were appended to up-to-date data.
  void refresh_all_transactions_after_append(AccountType account_type, std::int64_t after_combined_id);
  // The rows a full rebuild would write, compared in order with the stored
  // rows from a starting point: rows that match keep their place (changed
  // columns are updated), everything from the first row out of place on is
  // written anew. See consolidated_transactions.cpp.
  struct ConsolidatedStart;
  void refresh_consolidated_from(const ConsolidatedStart& start);
  friend void detail::rewrite_all_transactions(DatabaseManager& manager);

  std::filesystem::path db_path_;
  std::filesystem::path config_path_;
  std::shared_ptr<const nlohmann::ordered_json> config_;
  std::int64_t profile_id_ = 1;
  // Set only while the construction's set-up refreshes the combined and
  // consolidated rows right after it created every table they are read from.
  bool consolidated_sources_made_ = false;
};

}  // namespace corvane::ledger

namespace corvane::ledger {

template <class F>
void DatabaseManager::in_write_transaction(F&& fn) {
  if (conn_.in_transaction()) {
    conn_.exec("SAVEPOINT ledger_write");
    try {
      fn();
    } catch (...) {
      try {
        conn_.exec("ROLLBACK TO ledger_write");
        conn_.exec("RELEASE ledger_write");
      } catch (...) {
      }
      throw;
    }
    conn_.exec("RELEASE ledger_write");
  } else {
    db::Transaction tx(conn_);
    fn();
    tx.commit();
  }
}

}  // namespace corvane::ledger

namespace corvane::ledger {

// Whether the statement-parser configuration asks for every amount of an
// institution's statements of the account type to be negated
// (`transforms.invert_amount`, or the short form `invert_amount`).
bool configured_to_invert(const nlohmann::ordered_json& config, std::string_view institution_name,
                          std::string_view account_type);

// StatementImportError (ledger/statement_rows.h): an import that stops
// before anything is stored: missing columns, a missing configuration entry,
// an unreadable file, dates in two orders.

// The cells of one column of an imported file that could not be read as
// what the column holds: a balance, so that the rows were stored with NULL
// there; a credit/debit marker that says neither money out nor in, in a
// file whose amounts are all written unsigned, so that the rows' amounts
// were stored as written (empty cells are not counted, they hold nothing).
struct UnreadableCells {
  enum class Kind { Balance, CreditDebit };
  Kind kind = Kind::Balance;
  std::string column;               // the file's column
  std::int64_t count = 0;           // rows with such a cell
  std::vector<std::int64_t> lines;  // the first few of them, as lines of the file
  std::vector<std::string> cells;   // the cell of each of those lines, as written
};

// What an import read of its file, besides the rows it stored.
struct ImportReport {
  // The lines that were no transaction and were not stored: their date or
  // amount cannot be read, is missing or lies outside the years a
  // statement holds (a total line, a repeated header, a footer). The first
  // kLeftOutListed of them in line order, each as "line 32: Posting Date
  // 'Total' is not a date", and how many there were.
  static constexpr std::size_t kLeftOutListed = 200;
  std::vector<std::string> left_out;
  std::int64_t left_out_count = 0;
  // Cells stored empty.
  std::vector<UnreadableCells> unreadable;
  // The file's transaction rows (new or held already), and how many of them
  // equal rows of the same kind already held under each other institution
  // (the same date, amount and description), most first.
  std::int64_t rows = 0;
  struct AlsoHeld {
    std::string institution;
    std::int64_t rows = 0;
  };
  std::vector<AlsoHeld> also_held;
  // The order the file's slash dates were read in, and what decided it.
  DateReading dates;
  std::string date_column;
  // A card file of one amount column: the convention its signs were read by, and why.
  std::optional<SignReading> signs;
  bool day_first() const { return dates.from != DateOrderFrom::None && dates.order == DateOrder::DayFirst; }
};

// How far a running import has come, for another thread to show: the
// importer stores the counts as it reads and the phase as each begins.
struct ImportProgress {
  enum class Phase : int {
    NotStarted,
    CheckingSigns,      // a credit-card file's first reading, for its amounts' sign
    ReadingRows,        // the rows read, checked against the stored ones and stored
    RebuildingCombined  // the account type's combined rows and the consolidated rows
  };
  std::atomic<int> phase{static_cast<int>(Phase::NotStarted)};
  std::atomic<std::int64_t> rows_read{0};    // data rows of the file read in this phase, new or not
  std::atomic<std::uint64_t> bytes_read{0};  // of the file, in this phase
  std::atomic<std::uint64_t> bytes_total{0};
  // While the combined and consolidated rows are rebuilt: the rows written
  // to those tables so far, counted as they are written, and the rows the
  // rebuild writes (each new row once to each table; a full rebuild, needed
  // when the derived rows were not current, writes more than that); and the
  // new rows of the file those writes bring into the ledger, which a person
  // is shown (each row once).
  std::atomic<std::int64_t> rows_written{0};
  std::atomic<std::int64_t> rows_total{0};
  std::atomic<std::int64_t> new_rows{0};
  // Told each phase as it begins (before the counts start again from 0),
  // on the importing thread.
  std::function<void(Phase)> on_phase;

  Phase current() const { return static_cast<Phase>(phase.load()); }
};

// One line for a person: "{file}: column '{column}': 3 cells could not be
// read and were stored empty (line 4: '1e400', line 5: 'nan', line 6: 'inf')".
std::string describe_unreadable_cells(std::string_view file, const UnreadableCells& cells);
// The lines left out, in one line: "{file}: 2 lines were not stored (line
// 3: Posting Date '02/30/2024' is not a date; line 5: Amount 'x' is not an
// amount)"; empty when none was.
std::string describe_left_out(std::string_view file, const ImportReport& report);
// "41 of these 44 rows are also held under Maple Leaf Credit Union: the same
// account under another name?"
std::string describe_also_held(const ImportReport& report, const ImportReport::AlsoHeld& also);
// The report's notes in the order a person reads them: the order of the
// dates (describe_date_order), the rows also held elsewhere, the cells
// stored empty.
std::vector<std::string> import_notes(std::string_view file, const ImportReport& report);

// A DatabaseManager with the statement importers. Construction does exactly
// what the base constructor does.
class DatabaseInsertManager : public DatabaseManager {
 public:
  using DatabaseManager::DatabaseManager;

  // Each importer reads one statement CSV file of the institution through
  // `field_mapping` (absent or empty: the configuration's mapping for the
  // institution and account type), stores the rows the profile does not hold
  // yet in its statement table, and, for the three transaction kinds,
  // rebuilds that account type's combined table and the consolidated rows
  // (also when nothing was new). Returns the number of rows inserted. Every
  // failure is thrown with a message; a file that fails stores nothing.
  std::int64_t insert_checking_account_data(std::string_view institution_name,
                                            const std::filesystem::path& csv_file_path,
                                            const std::optional<FieldMapping>& field_mapping = std::nullopt);
  std::int64_t insert_credit_card_account_data(std::string_view institution_name,
                                               const std::filesystem::path& csv_file_path,
                                               const std::optional<FieldMapping>& field_mapping = std::nullopt);
  std::int64_t insert_investment_account_data(std::string_view institution_name,
                                              const std::filesystem::path& csv_file_path,
                                              const std::optional<FieldMapping>& field_mapping = std::nullopt);
  std::int64_t insert_investment_account_balance_statement(
      std::string_view institution_name, const std::filesystem::path& csv_file_path,
      const std::optional<FieldMapping>& field_mapping = std::nullopt);
  // The importer of an account type. Messages name the file as `file_name`
  // (its path when empty), so that an uploaded file is named as the person
  // knows it rather than by the server's temporary copy. A file whose
  // expected columns sit below its first line (summary lines above the
  // header) fails with a message saying where the header was read and where
  // the columns are. The file's slash dates are read in `date_order` when
  // one is chosen, else in the order the institution's last file of this
  // type was read in, else month first, unless the file itself tells (a
  // cell that reads only day first, or rows that run in date order only so).
  // A card file of one amount column is turned when `sign_convention` says
  // it writes charges positive; without one, as the institution's last
  // chosen convention says, else as its rows tell (CardSignEvidence). A
  // convention chosen is remembered for the institution's next file.
  std::int64_t import_statement(AccountType account_type, std::string_view institution_name,
                                const std::filesystem::path& csv_file_path,
                                const std::optional<FieldMapping>& field_mapping = std::nullopt,
                                std::string_view file_name = {},
                                std::optional<DateOrder> date_order = std::nullopt,
                                std::optional<SignConvention> sign_convention = std::nullopt);

  // What the last import (successful or not) read of its file besides the
  // rows it stored: the lines left out, the cells stored empty, the rows also
  // held under another institution, the order of its dates.
  const ImportReport& last_import_report() const { return report_; }

  // Where the following imports report their progress (none: nowhere). The
  // record must outlive them.
  void set_import_progress(ImportProgress* progress) { progress_ = progress; }

  // Whether the table holds a row of the profile with that hash (of any
  // profile when the table has no profile_id column).
  bool _hash_exists(std::string_view table_name, std::string_view hash_id);

  // The partition writer of the derived tables (ledger/frame_writer.h).
  std::int64_t replace_table_partition_from_dataframe(const Table& rows, std::string_view table_name,
                                                      const Partition& partition,
                                                      const std::vector<std::string>& primary_key = {});

 private:
  std::int64_t import_rows(AccountType account_type, std::string_view institution_name,
                           const std::filesystem::path& csv_file_path, const FieldMapping& mapping,
                           std::string_view file_name, const DateReading& dates, const SignStart& sign_start);
  ImportReport report_;
};

}  // namespace corvane::ledger
