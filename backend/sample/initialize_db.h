// The database initialiser: the default profile "Personal" (id 1), the
// protected demonstration profile "Sample" with its imported statements,
// setup flag and birthday, every profile's partition of the live rule file,
// profile 1's default balance rules and forecast settings, and the bank-link
// tables with their optional mock rows.
//
// Every step may run again on an initialised database without harm: a second
// run adds no profile, partition, transaction or default row. What runs
// again every time is the Sample birthday (the Sample person is always
// SAMPLE_AGE_YEARS old) and, in the whole initialisation, profile 1's
// forecast built from the seed rules.
//
// Progress and warnings are plain lines on standard output, flushed at once,
// beginning with two blanks ("  WARNING: ...").
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::db {
class Connection;
}
namespace corvane::ledger {
class DatabaseInsertManager;
struct ImportReport;
}

namespace corvane::sample {

inline constexpr std::string_view SAMPLE_PROFILE_NAME = "Sample";
inline constexpr int SAMPLE_AGE_YEARS = 25;
inline constexpr unsigned SAMPLE_BIRTHDAY_MONTH = 6;
inline constexpr unsigned SAMPLE_BIRTHDAY_DAY = 15;

// Database of every operation and of the command line unless given,
// relative to the working folder.
inline constexpr std::string_view DEFAULT_DB_PATH = "backend/database.db";

// Busy time-out of the initialiser's own connections.
inline constexpr std::chrono::milliseconds INITIALIZER_BUSY_TIMEOUT{5000};

// A checking file whose newest posting date lies more than this many days
// before today makes the sample files stale.
inline constexpr int SAMPLE_DATA_MAX_AGE_DAYS = 45;

// (institution, statement file) pairs of one account type.
using StatementFiles = std::vector<std::pair<std::string, std::filesystem::path>>;

// ---- the Sample profile ---------------------------------------------------

// Makes sure profiles 1 "Personal" and "Sample" (matched without letter
// case; created with the next free id when missing) exist, bootstraps the
// rule partitions, completes the Sample (below), and with `seed_scenarios`
// then runs the Sample scenario precompute (without a scenario slot) and
// prints its outcome. Returns the Sample's id. A new file first gets the
// ledger's whole schema and the schema version in one transaction.
//
// Completing the Sample is one transaction on the ledger manager's
// connection: the import of the five files (when the Sample is not complete
// yet), its setup mark, its birthday and the completion mark. A process
// ended at any point leaves all of it or none of it. A Sample that holds
// statement rows but no completion mark (the import of an older release
// was cut short) loses those rows and is imported again in the same
// transaction; no other profile is touched. An older release's Sample with
// its balance statements (its last file) counts as complete and gets the
// mark.
//
// Failures of the profile step (the database cannot be opened, a lock held
// past the busy time-out), of the ledger manager's construction (among
// others the missing statement-parser configuration) and of the Sample's
// transaction itself reach the caller; what was committed before stays.
std::int64_t ensure_sample_profile(const std::filesystem::path& db_path = std::filesystem::path(DEFAULT_DB_PATH),
                                   bool seed_scenarios = true);

// The table of completion marks: one row per Sample profile whose import
// was committed whole.
inline constexpr std::string_view SAMPLE_BOOTSTRAP_TABLE = "sample_profile_bootstrap";

enum class SampleBootstrapState {
  Empty,     // no statement rows: import
  Partial,   // statement rows without a completion mark: remove them, import again
  Unmarked,  // an older release's complete import: mark it
  Complete,  // the completion mark is there
};
// Reads the Sample's state on `conn` (inside the caller's transaction).
SampleBootstrapState _sample_bootstrap_state(db::Connection& conn, std::int64_t profile_id);

// The points of ensure_sample_profile after which the test hook may stop
// the process (see initialize_db.cpp); the five file steps follow one
// another only while the Sample is being imported.
enum class SampleBootstrapStep : int {
  Profiles = 1,    // profiles committed
  RulePartitions,  // rule partitions bootstrapped
  Ledger,          // ledger manager constructed (schema set up)
  CheckingFile,    // each Sample file imported, inside the transaction
  ChaseCardFile,
  AmexCardFile,
  InvestmentFile,
  BalanceFile,
  SetupComplete,   // setup mark written, inside the transaction
  Birthday,        // birthday written, inside the transaction
  Committed,       // the Sample's transaction committed
};
inline constexpr int SAMPLE_BOOTSTRAP_STEPS = static_cast<int>(SampleBootstrapStep::Committed);

// The whole initialisation: ensure_sample_profile (the precompute with
// `seed_sample_scenarios`), the bank-link table step (mock rows with
// `populate_plaid_sample`) when `initialize_plaid`, profile 1's forecast from
// the seed rules (a failure ignored), then the two default seeders.
void initialize_database(const std::filesystem::path& db_path = std::filesystem::path(DEFAULT_DB_PATH),
                         bool initialize_plaid = true, bool populate_plaid_sample = false,
                         bool seed_sample_scenarios = false);

// Gives every profile of the database its partition of the live rule file
// beside it: folds an older shared rule list into partitions (demo rules of
// the Sample, when its id is given, to the Sample alone), fills empty
// partitions with the seed rules, adds missing seed rules and labels each
// partition with its profile's name. Never fails.
void bootstrap_live_forecast_parameters(const std::filesystem::path& db_path,
                                        std::optional<std::int64_t> sample_profile_id = std::nullopt) noexcept;

// "YYYY-06-15" of the year that makes the Sample person SAMPLE_AGE_YEARS
// old today (the clock's local date).
std::string _sample_birthdate_ymd();
// Writes that birthday (and updated_at) into the profile's forecast settings
// row, creating the row when missing. Statement failures are ignored. The
// connection form writes inside the caller's transaction, if any.
void _set_sample_birthdate(const std::filesystem::path& db_path, std::int64_t profile_id);
void _set_sample_birthdate(db::Connection& conn, std::int64_t profile_id);

// Sets the profile's setup_complete to 1 (row created when missing) when the
// database has a user_preferences table. Statement failures are ignored.
void _mark_setup_complete(const std::filesystem::path& db_path, std::int64_t profile_id);
void _mark_setup_complete(db::Connection& conn, std::int64_t profile_id);

// Whether the profile holds rows in any of the three statement transaction
// tables (balance statements and bank-link rows are not counted).
bool _sample_profile_has_data(const std::filesystem::path& db_path, std::int64_t profile_id);
bool _sample_profile_has_data(db::Connection& conn, std::int64_t profile_id);

// ---- the Sample files -------------------------------------------------------

// The resource root's sample_data folder.
std::filesystem::path sample_data_dir();

// Makes sure the sample files are fresh, then imports the five of them,
// each on its own: a failing file prints "  WARNING: skipped {path}
// ({error})" and the next one follows. `folder` defaults to sample_data_dir().
// `after_file` runs after each file, imported or skipped.
void _load_masked_data(ledger::DatabaseInsertManager& db,
                       const std::optional<std::filesystem::path>& folder = std::nullopt,
                       const std::function<void()>& after_file = {});

// Imports four lists of (institution, path) pairs in this order of lists,
// each file on its own with the "skipped" warning line when it fails. After
// a file, its warning lines (import_report_lines).
void _load_files(ledger::DatabaseInsertManager& db, const StatementFiles& checking,
                 const StatementFiles& credit_card, const StatementFiles& investment,
                 const StatementFiles& investment_balance, const std::function<void()>& after_file = {});

// What an import read of a file besides its rows, each line "  WARNING: "
// and the importer's description, naming the file by its path: the lines
// left out (ledger::describe_left_out), then its notes (ledger::import_notes).
std::vector<std::string> import_report_lines(const std::filesystem::path& path, const ledger::ImportReport& report);

// How many statement files this process was asked to import and skipped
// because they failed (the "skipped" warning lines printed).
std::size_t skipped_file_count();

// Whether the files in `folder` need regenerating: checking_account.csv is
// missing, has no readable posting date, or its newest one lies more than
// SAMPLE_DATA_MAX_AGE_DAYS days before today.
bool _sample_data_is_stale(const std::filesystem::path& folder);

// Regenerates stale sample files with the generator's default seed; in a
// packaged build (read-only resources) only warns. A failing generator
// warns and the files stay as they are. The no-argument form works on
// sample_data_dir() and the build's packaging.
void _ensure_sample_data_files();
void _ensure_sample_data_files(const std::filesystem::path& folder, bool packaged);

// The newest date of the "Posting Date" column (else the second column) of
// a CSV file, read as M/D/YYYY; none without a header, without such a date
// or when the file cannot be read.
std::optional<std::chrono::year_month_day> _newest_sample_date(const std::filesystem::path& path);

// ---- default rows of profile 1 ----------------------------------------------

// Creates forecast_ui_parameters when missing and adds the later columns an
// older table lacks (no conversion of the old single-row layout); commits.
void ensure_forecast_ui_parameters_schema(db::Connection& conn);
// Profile 1's default balance rules, only when it has none. Never fails.
void seed_forecast_balance_rules_engine_defaults(const std::filesystem::path& db_path) noexcept;
// Profile 1's default forecast settings, only when it has none. Never fails.
void seed_forecast_ui_parameters_defaults(const std::filesystem::path& db_path) noexcept;

// ---- development import -----------------------------------------------------

// The developer's own statement files under data/ (relative to the working
// folder), imported into profile 1, then the bank-link tables, the rule
// partitions, profile 1's forecast and the default seeders.
void initialize_debug_database(const std::filesystem::path& db_path = std::filesystem::path(DEFAULT_DB_PATH));
// The file list of the development import.
StatementFiles debug_checking_files();
StatementFiles debug_credit_card_files();
StatementFiles debug_investment_files();
StatementFiles debug_investment_balance_files();

// ---- bank-link tables and mock rows ------------------------------------------

// Creates the ledger's tables (the bank-link ones among them) through a
// manager of profile 1, seeds profile 1's defaults and, with
// `populate_sample_data`, writes the mock rows. Failures of the manager and
// of the mock rows reach the caller.
void initialize_plaid_tables(const std::filesystem::path& db_path = std::filesystem::path(DEFAULT_DB_PATH),
                             bool populate_sample_data = false);
// Saves two mock accounts with four checking and two card transactions of
// profile 1 (institution "Plaid_Sandbox") through the bank-link client's save
// path; sends no request. Failures reach the caller.
void populate_plaid_sample_data(const std::filesystem::path& db_path = std::filesystem::path(DEFAULT_DB_PATH));

// Builds profile 1's forecast from the seed rules unless it is current: its
// stamp (ledger/derived_stamp.h) equals the digest of everything the build
// reads (the rule and rate files, today's date, the tables it may read) and
// writes. A build
// stores the stamp only when its inputs did not change while it ran. Any
// failure is ignored.
void _rebuild_profile_one_forecast(const std::filesystem::path& db_path) noexcept;
// Whether that build would be skipped now.
bool _profile_one_forecast_is_current(const std::filesystem::path& db_path);

// One output line, flushed at once.
void emit_line(std::string_view line);

// The Sample profile is what the initialiser made as the Sample, whatever it
// is named: the one row of this table names it. A file of before the mark is
// migrated once, when the initialiser creates the table: the profile named
// Sample then (letter case aside, the lowest id) is marked.
inline constexpr std::string_view SAMPLE_PROFILE_MARK_DDL =
    "CREATE TABLE IF NOT EXISTS sample_profile_mark (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "profile_id INTEGER NOT NULL)";

// The id of the Sample profile: the marked profile while it exists; in a file
// the initialiser has not marked yet, the profile named Sample (letter case
// aside, the lowest id). nullopt when there is none. Errors of the read are
// thrown.
std::optional<std::int64_t> find_sample_profile_id(db::Connection& conn);

// The stored name of a profile; "" when it has none or cannot be read.
std::string profile_name(db::Connection& conn, std::int64_t profile_id);

}  // namespace corvane::sample
