/*
 * Prepares a database file for use: it creates the schema and profiles, fills the Sample profile
 * from five statement files, sets up forecast rules and seeds profile 1's defaults.
 * initialize_database runs the parts in order, starting with ensure_sample_profile, which gives a
 * new file its schema. The Sample import runs in one transaction that ends with a completion mark,
 * so an interrupted run is recognised and repeated at the next start. Before the import the
 * statement files are checked for age and, outside a packaged install, generated anew. Profile 1's
 * forecast is rebuilt only when a stored digest of its inputs and outputs no longer matches. Many
 * seeding steps swallow their errors, so a failed default doesn't stop the rest.
 */
#include "sample/initialize_db.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <utility>

#include "appstate/forecast_ui_parameters.h"
#include "banklink/plaid_data_retriever.h"
#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/csv.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "forecast/forecast_engine.h"
#include "forecast/forecast_parameters.h"
#include "ledger/app_paths.h"
#include "ledger/database_manager.h"
#include "ledger/derived_stamp.h"
#include "ledger/refresh_state.h"
#include "forecast/preset_scenario_rates.h"
#include "ledger/ledger_schema.h"
#include "ledger/profile_ids.h"
#include "ledger/schema_compatibility.h"
#include "sample/generate_sample_data.h"
#include "sample/sample_demo.h"
#include "sample/sample_scenarios.h"

namespace corvane::sample {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Creates the file when it is missing, and waits up to INITIALIZER_BUSY_TIMEOUT for a lock held by
// another connection before giving up.
db::Connection open_connection(const fs::path& db_path) {
  return db::Connection(db_path, db::OpenMode::ReadWriteCreate, INITIALIZER_BUSY_TIMEOUT);
}

// Runs fn and swallows whatever it throws.
template <class F>
void ignoring_failure(F&& fn) noexcept {
  // The catch takes exceptions of every type, because one that left this noexcept function would
  // end the process.
  try {
    fn();
  } catch (...) {
  }
}

std::string error_text(const std::exception& e) { return e.what(); }

// "M/D/YYYY" with one- or two-digit month and day and a four-digit year, as a
// valid calendar date.
std::optional<year_month_day> parse_mdy(std::string_view s) {
  // Takes a run of digits, and the separator if `stop` is not 0, off the front of `s`. The lambda
  // changes `s` itself, so each call goes on where the last one ended and the calls have to run in
  // reading order.
  auto read_part = [&](std::size_t min_digits, std::size_t max_digits, char stop,
                       int& out) -> bool {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    // With the length limited to four digits before the conversion, the number always fits an int
    // and from_chars needs no error check.
    if (n < min_digits || n > max_digits) return false;
    std::from_chars(s.data(), s.data() + n, out);
    s.remove_prefix(n);
    if (stop) {
      if (s.empty() || s.front() != stop) return false;
      s.remove_prefix(1);
    }
    return true;
  };
  int m = 0, d = 0, y = 0;
  // The || operators run the calls from left to right and stop at the first failure. "7/4/2026"
  // gives 7, 4 and 2026 and leaves `s` empty; "7/4/26" fails on the four-digit year, and "7/4/2026
  // x" on the text left over.
  if (!read_part(1, 2, '/', m) || !read_part(1, 2, '/', d) || !read_part(4, 4, 0, y) || !s.empty())
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  // Digits of the right length can still name no real day: 2/30/2026 and 13/1/2026 are turned down
  // here.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// A table name can't be bound as a parameter, so it is quoted into the SQL text while the profile
// id is bound. Callers either check that the table exists or catch the error.
std::int64_t count_rows(db::Connection& conn, std::string_view table, std::int64_t profile_id) {
  auto v = conn.scalar(fmt::format("SELECT COUNT(*) FROM {} WHERE profile_id = ?", db::quote_ident(table)),
                       profile_id);
  return v && v->is_int() ? v->as_int() : 0;
}

}  // namespace

// Flushes after each line, so that progress and warnings show at once even when the output goes to
// a pipe or the process ends soon after.
void emit_line(std::string_view line) {
  std::cout << line << '\n' << std::flush;
}

namespace {

// Ignores the case of ASCII letters in the name; if several profiles match, the one with the
// lowest id is taken.
std::optional<std::int64_t> profile_named_sample(db::Connection& conn) {
  auto v = conn.scalar("SELECT id FROM profiles WHERE name = ? COLLATE NOCASE ORDER BY id LIMIT 1",
                       std::string(SAMPLE_PROFILE_NAME));
  if (v && v->is_int()) return v->as_int();
  return std::nullopt;
}

// Asks for the table, not for a row in it: its presence alone tells that this file has already
// been through the one-time marking by name.
bool sample_mark_exists(db::Connection& conn) {
  return conn.scalar("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sample_profile_mark'").has_value();
}

// Each mark goes to the row with id 1, the one find_sample_profile_id reads, so a later mark takes
// the place of an earlier one.
void mark_sample_profile(db::Connection& conn, std::int64_t profile_id) {
  conn.execute("INSERT OR REPLACE INTO sample_profile_mark (id, profile_id) VALUES (1, ?)", profile_id);
}

}  // namespace

// The name counts only while the mark table is absent. After that the Sample is still found when
// it has been renamed, and another profile given its name is not mistaken for it here.
std::optional<std::int64_t> find_sample_profile_id(db::Connection& conn) {
  if (!sample_mark_exists(conn)) return profile_named_sample(conn);
  // The join drops a mark whose profile has been deleted, so the caller gets nullopt and not the
  // id of a profile that is gone.
  auto v = conn.scalar(
      "SELECT m.profile_id FROM sample_profile_mark AS m JOIN profiles AS p ON p.id = m.profile_id WHERE m.id = 1");
  if (v && v->is_int()) return v->as_int();
  return std::nullopt;
}

// Gives an empty string when the profile doesn't exist, its name is not text or the query fails;
// callers can't tell these cases apart.
std::string profile_name(db::Connection& conn, std::int64_t profile_id) {
  try {
    auto v = conn.scalar("SELECT name FROM profiles WHERE id = ?", profile_id);
    if (v && v->is_text()) return v->as_text();
  } catch (const std::exception&) {
  }
  return {};
}

// ---------------------------------------------------------------------------
// The Sample profile

namespace {

// The statement tables an import of the Sample files writes, balance
// statements included.
constexpr std::string_view SAMPLE_STATEMENT_TABLES[] = {
    "statement_checking_account_transactions", "statement_credit_card_transactions",
    "statement_investment_account_transactions", "investment_account_balance_statement"};

// Test hook. CORVANE_TEST_BOOTSTRAP_SIGNAL="<step>:KILL" ends the process
// with SIGKILL right after that step of ensure_sample_profile (a power cut
// or kill -9 there); "<step>:TERM" sends the process SIGTERM there and goes
// on, as a shutdown request arriving mid-bootstrap would. Read once.
struct StopPlan {
  // Holds the numeric value of a SampleBootstrapStep, which after_step compares with the step just
  // finished.
  int step = 0;
  int signal = 0;
};

// "3:TERM" gives step 3 with SIGTERM; "3" alone gives step 3 with SIGKILL, as does any word other
// than TERM after the colon. Text that doesn't start with a number turns the hook off.
std::optional<StopPlan> read_stop_plan() {
  const char* v = std::getenv("CORVANE_TEST_BOOTSTRAP_SIGNAL");
  if (!v || !*v) return std::nullopt;
  std::string_view text(v);
  const auto colon = text.find(':');
  StopPlan plan;
  const std::string_view step = text.substr(0, colon);
  if (std::from_chars(step.data(), step.data() + step.size(), plan.step).ec != std::errc()) return std::nullopt;
  const std::string_view sig = colon == std::string_view::npos ? "KILL" : text.substr(colon + 1);
  plan.signal = sig == "TERM" ? SIGTERM : SIGKILL;
  return plan;
}

void after_step(SampleBootstrapStep step) {
  // A static local, so the environment is read at the first call and a later change to the
  // variable has no effect.
  static const std::optional<StopPlan> plan = read_stop_plan();
  if (!plan || plan->step != static_cast<int>(step)) return;
  // SIGKILL gives the process no chance to empty its buffers, so what has been printed so far is
  // written out first.
  std::fflush(stdout);
  ::kill(::getpid(), plan->signal);
}

// A missing table means the same as a missing row, since write_completion_mark creates the table
// together with the first mark.
bool has_completion_mark(db::Connection& conn, std::int64_t profile_id) {
  if (!conn.table_exists(SAMPLE_BOOTSTRAP_TABLE)) return false;
  return conn
      .scalar(fmt::format("SELECT 1 FROM {} WHERE profile_id = ?", db::quote_ident(SAMPLE_BOOTSTRAP_TABLE)),
              profile_id)
      .has_value();
}

// Called inside the transaction of complete_sample_profile, so the mark is stored together with
// the rows it vouches for or not at all. SQLite rolls back the CREATE TABLE as well.
void write_completion_mark(db::Connection& conn, std::int64_t profile_id) {
  const std::string table = db::quote_ident(SAMPLE_BOOTSTRAP_TABLE);
  conn.exec(fmt::format("CREATE TABLE IF NOT EXISTS {} (profile_id INTEGER PRIMARY KEY, completed_at TEXT NOT NULL)",
                        table));
  conn.execute(fmt::format("INSERT OR REPLACE INTO {} (profile_id, completed_at) VALUES (?, ?)", table), profile_id,
               clock::utc_sql_timestamp());
}

// The rows a cut-short import left: the Sample's statement rows go, and the
// combined and consolidated rows are rebuilt from what remains (bank-link
// rows, if any), so that a file that fails to import again leaves no stale
// combined rows behind.
void remove_partial_sample(ledger::DatabaseInsertManager& manager) {
  // These deletions belong to the caller's transaction: if the new import is cut short too, the
  // old partial rows come back and the next run again sees Partial.
  db::Connection& conn = manager.conn();
  for (std::string_view table : SAMPLE_STATEMENT_TABLES)
    if (conn.table_exists(table))
      conn.execute(fmt::format("DELETE FROM {} WHERE profile_id = ?", db::quote_ident(table)), manager.profile_id());
  manager.refresh_all_combined_transactions();
}

// The Sample's one transaction: import (unless complete), setup mark,
// birthday, completion mark.
void complete_sample_profile(ledger::DatabaseInsertManager& manager) {
  // Uses the manager's own connection, so that tx also covers what the import writes through the
  // manager.
  db::Connection& conn = manager.conn();
  const std::int64_t sample_id = manager.profile_id();
  db::Transaction tx(conn);
  // Read before the first change, because the import alters the row counts it is judged by. Below,
  // `state` therefore means the profile as this run found it.
  const SampleBootstrapState state = _sample_bootstrap_state(conn, sample_id);
  // Partial passes through both conditions: its rows are removed, then it is imported like Empty.
  // Unmarked and Complete skip the import, and Unmarked can still get its completion mark further
  // down.
  if (state == SampleBootstrapState::Partial) remove_partial_sample(manager);
  if (state == SampleBootstrapState::Empty || state == SampleBootstrapState::Partial) {
    // Counts up once per file, so the enumerators from CheckingFile on must follow each other in
    // the order _load_files works: checking, two cards, investment transactions, investment
    // balances. A skipped file also counts, which keeps the steps in line.
    int file_step = static_cast<int>(SampleBootstrapStep::CheckingFile);
    _load_masked_data(manager, std::nullopt, [&] { after_step(static_cast<SampleBootstrapStep>(file_step++)); });
  }
  // Setup mark and birthday are written on every run, even when the state is Complete, so the
  // birthday moves with the calendar and the Sample keeps its age.
  _mark_setup_complete(conn, sample_id);
  after_step(SampleBootstrapStep::SetupComplete);
  _set_sample_birthdate(conn, sample_id);
  after_step(SampleBootstrapStep::Birthday);
  // Without any statement transaction imported the import is tried again
  // at the next run.
  if (state != SampleBootstrapState::Complete && _sample_profile_has_data(conn, sample_id))
    write_completion_mark(conn, sample_id);
  // A stop before this point rolls back the import, the marks and the birthday together, and the
  // next run starts from the same state as this one.
  tx.commit();
  after_step(SampleBootstrapStep::Committed);
}

}  // namespace

// Returns the Sample's id after several stages, each of which finds out what is already there, so
// a repeated call carries on after an interrupted one. Errors in the schema, the profiles or the
// import reach the caller; trouble with the forecast rules is swallowed, and trouble with the
// scenarios is only printed.
std::int64_t ensure_sample_profile(const fs::path& db_path, bool seed_scenarios) {
  // A new file: the ledger's whole schema and its version first, in one
  // transaction of their own.
  if (schema_compatibility::is_fresh_database(db_path)) {
    ledger::DatabaseManager schema(db_path, {}, Value(1));
    schema.close();
  }

  std::int64_t sample_id = 0;
  {
    // The enclosing block closes this connection before the later stages open their own on the
    // same file.
    db::Connection conn = open_connection(db_path);
    db::Transaction tx(conn);
    conn.exec(ledger::schema::PROFILES_DDL);
    // OR IGNORE leaves an existing profile 1 alone, including a name the user has given it.
    conn.execute("INSERT OR IGNORE INTO profiles (id, name, created_at) VALUES (1, 'Personal', ?)", clock::utc_sql_timestamp());
    // A file of before the mark: the profile named Sample is the Sample,
    // marked once.
    if (!sample_mark_exists(conn)) {
      // Table and mark are made in the same transaction. Once the table exists the lookup by name
      // in this branch never runs again, so a table committed without its mark would lose that one
      // chance.
      conn.exec(SAMPLE_PROFILE_MARK_DDL);
      if (auto named = profile_named_sample(conn)) mark_sample_profile(conn, *named);
    }
    // The order decides which profile becomes the Sample: a marked one wins whatever its name,
    // then one that bears the name, and only then is a new one made.
    if (auto found = find_sample_profile_id(conn)) {
      sample_id = *found;
    } else if (auto named = profile_named_sample(conn)) {
      // No Sample is marked, but a profile holds its name: it is taken as
      // the Sample rather than one named otherwise beside it.
      sample_id = *named;
      mark_sample_profile(conn, sample_id);
    } else {
      sample_id = ledger::next_profile_id(conn);  // never a deleted profile's id
      conn.execute("INSERT INTO profiles (id, name, created_at) VALUES (?, ?, ?)", sample_id,
                   std::string(SAMPLE_PROFILE_NAME), clock::utc_sql_timestamp());
      mark_sample_profile(conn, sample_id);
    }
    tx.commit();
  }
  after_step(SampleBootstrapStep::Profiles);

  // Has to follow the commit above, because it opens a connection of its own and reads the list of
  // profiles from the file, the new Sample included.
  bootstrap_live_forecast_parameters(db_path, sample_id);
  after_step(SampleBootstrapStep::RulePartitions);

  {
    // Works on the Sample's id, not on profile 1; the import and the clean-up of partial rows take
    // their profile from this manager.
    ledger::DatabaseInsertManager manager(db_path, {}, Value(sample_id));
    after_step(SampleBootstrapStep::Ledger);
    complete_sample_profile(manager);
    manager.close();
  }

  if (!seed_scenarios) return sample_id;

  // Failures arrive in two ways, as summary.error or as an exception. Both end in a warning line,
  // since the profile is already committed and usable without scenarios.
  try {
    SampleScenarioSummary summary =
        ensure_sample_scenarios(db_path, sample_id, false, [](std::string_view line) { emit_line(line); });
    if (summary.error) {
      emit_line(fmt::format("  WARNING: sample scenario seeding failed ({})", *summary.error));
    } else if (summary.seeded) {
      emit_line(fmt::format("  Seeded sample scenarios: {} rules, {} scenario-analysis values (through {})",
                            summary.rules, summary.analysis_rows,
                            summary.plan_end_year ? std::to_string(*summary.plan_end_year) : "None"));
    }
  } catch (const std::exception& e) {
    emit_line(fmt::format("  WARNING: could not seed sample scenarios ({})", error_text(e)));
  }
  return sample_id;
}

// Rows in the checking table alone mean Partial. Balance statements together with rows in a
// transaction table mean Unmarked, an import finished before there was a completion mark. Balance
// statements alone are still Partial, because _sample_profile_has_data doesn't count them.
SampleBootstrapState _sample_bootstrap_state(db::Connection& conn, std::int64_t profile_id) {
  if (has_completion_mark(conn, profile_id)) return SampleBootstrapState::Complete;
  bool any = false;
  for (std::string_view table : SAMPLE_STATEMENT_TABLES) {
    // A table that doesn't exist counts as one without rows for this profile.
    if (!conn.table_exists(table) || count_rows(conn, table, profile_id) == 0) continue;
    any = true;
    // The older import committed file by file, the balance statements last.
    if (table == "investment_account_balance_statement" && _sample_profile_has_data(conn, profile_id))
      return SampleBootstrapState::Unmarked;
  }
  return any ? SampleBootstrapState::Partial : SampleBootstrapState::Empty;
}

void bootstrap_live_forecast_parameters(const fs::path& db_path, std::optional<std::int64_t> sample_profile_id) noexcept {
  try {
    std::vector<forecast::ProfileRef> profiles;
    ignoring_failure([&] {
      // Opens without the create mode: a missing database makes the read fail, and the fallback to
      // profile 1 below applies.
      db::Connection conn(db_path, db::OpenMode::ReadWrite, INITIALIZER_BUSY_TIMEOUT);
      auto st = conn.prepare("SELECT id, name FROM profiles ORDER BY id");
      // Collected in a local list and moved over only after the last row, so a read that fails
      // halfway leaves `profiles` empty and not cut short.
      std::vector<forecast::ProfileRef> read;
      while (st.step()) {
        if (st.is_null(0)) continue;
        Value id = st.col_value(0);
        if (!id.is_int()) continue;
        std::string name = st.is_null(1) ? std::string() : text::strip(st.col_text(1));
        read.emplace_back(id.as_int(), name);
      }
      profiles = std::move(read);
    });
    if (profiles.empty()) profiles.emplace_back(1, "Personal");

    const fs::path seed = app_paths::seed_forecast_path();
    const fs::path live = app_paths::live_forecast_path(db_path);
    // Held until the function returns, so the migration and the changes for all profiles happen
    // under one lock on the live rules.
    forecast::LiveRulesLock lock(live);

    ignoring_failure([&] {
      // Ties rules of the origin SAMPLE_DEMO_ORIGIN to the Sample profile. Stays empty when the
      // caller passes no id, as initialize_debug_database does.
      std::map<std::string, forecast::ProfileRef> exclusive;
      if (sample_profile_id)
        exclusive.emplace(std::string(SAMPLE_DEMO_ORIGIN), forecast::ProfileRef(*sample_profile_id));
      forecast::migrate_legacy_live_parameters(profiles, exclusive, live);
    });
    // Each step has its own guard, so a failure for one profile holds back neither its remaining
    // steps nor the other profiles.
    for (const forecast::ProfileRef& p : profiles) {
      ignoring_failure([&] { forecast::initialize_live_from_seed(p, seed, live); });
      ignoring_failure([&] { forecast::ensure_base_seed_rules_in_live(p, seed, live); });
      // The name is empty when the profile's name is NULL or blank; the live rules then keep the
      // name they have.
      if (!p.name.empty()) ignoring_failure([&] { forecast::rename_live_parameters(p, p.name, live); });
    }
  } catch (...) {
  }
}

// Picks the birth year that makes the Sample exactly SAMPLE_AGE_YEARS old today. If the age were
// 25 and the birthday June 15, June 14, 2026 would give 2026 - 25 = 2001, lowered to 2000, and
// June 15 would give 2001.
std::string _sample_birthdate_ymd() {
  const year_month_day today = clock::today();
  int birth_year = static_cast<int>(today.year()) - SAMPLE_AGE_YEARS;
  const year_month_day birthday_this_year{today.year(), month{SAMPLE_BIRTHDAY_MONTH}, day{SAMPLE_BIRTHDAY_DAY}};
  // A strict comparison: on the birthday itself the new age already counts.
  if (today < birthday_this_year) --birth_year;
  return fmt::format("{:04d}-{:02d}-{:02d}", birth_year, SAMPLE_BIRTHDAY_MONTH, SAMPLE_BIRTHDAY_DAY);
}

void _set_sample_birthdate(const fs::path& db_path, std::int64_t profile_id) {
  db::Connection conn = open_connection(db_path);
  _set_sample_birthdate(conn, profile_id);
}

void _set_sample_birthdate(db::Connection& conn, std::int64_t profile_id) {
  const std::string birthday = _sample_birthdate_ymd();
  ignoring_failure([&] {
    ensure_forecast_ui_parameters_schema(conn);
    const std::string now = clock::utc_sql_timestamp();
    // Insert and update together cover both cases: the first makes the row if there is none, the
    // second sets the date in one that exists. INSERT OR REPLACE would reset the row's other
    // columns, such as the plan end year.
    conn.execute(
        "INSERT OR IGNORE INTO forecast_ui_parameters (profile_id, birthdate_ymd, updated_at) VALUES (?, ?, ?)",
        profile_id, birthday, now);
    conn.execute("UPDATE forecast_ui_parameters SET birthdate_ymd = ?, updated_at = ? WHERE profile_id = ?",
                 birthday, now, profile_id);
  });
}

void _mark_setup_complete(const fs::path& db_path, std::int64_t profile_id) {
  db::Connection conn = open_connection(db_path);
  _mark_setup_complete(conn, profile_id);
}

void _mark_setup_complete(db::Connection& conn, std::int64_t profile_id) {
  ignoring_failure([&] {
    // A database without this table is left as it is; the table is not created here.
    if (!conn.table_exists("user_preferences")) return;
    // Adds the row if the profile has none; the update that follows sets the flag in a row that
    // was already there and keeps its other preferences.
    conn.execute("INSERT OR IGNORE INTO user_preferences (profile_id, setup_complete) VALUES (?, 1)", profile_id);
    conn.execute("UPDATE user_preferences SET setup_complete = 1 WHERE profile_id = ?", profile_id);
  });
}

bool _sample_profile_has_data(const fs::path& db_path, std::int64_t profile_id) {
  db::Connection conn = open_connection(db_path);
  return _sample_profile_has_data(conn, profile_id);
}

// Looks at transactions only. Balance statements don't count, so an import that brought in nothing
// else gets no completion mark.
bool _sample_profile_has_data(db::Connection& conn, std::int64_t profile_id) {
  for (std::string_view table : {"statement_checking_account_transactions", "statement_credit_card_transactions",
                                 "statement_investment_account_transactions"}) {
    // The try sits inside the loop, so a table that is missing or can't be read doesn't keep the
    // others from being checked.
    try {
      if (count_rows(conn, table, profile_id) > 0) return true;
    } catch (const std::exception&) {
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// The Sample files

fs::path sample_data_dir() { return app_paths::resource_path({"sample_data"}); }

// Without a folder the application's own sample_data is used. Either way the files are checked,
// and generated if need be, before the first import reads them.
void _load_masked_data(ledger::DatabaseInsertManager& db, const std::optional<fs::path>& folder,
                       const std::function<void()>& after_file) {
  const fs::path dir = folder ? *folder : sample_data_dir();
  if (folder)
    _ensure_sample_data_files(dir, app_paths::is_frozen());
  else
    _ensure_sample_data_files();
  // The argument order makes the import follow SAMPLE_FILES, which the step counter in
  // complete_sample_profile depends on.
  _load_files(db, {{"Chase", dir / CHECKING_FILE}},
              {{"Chase", dir / CHASE_CARD_FILE}, {"American_Express", dir / AMEX_CARD_FILE}},
              {{"Charles_Schwab", dir / INVEST_TXN_FILE}}, {{"Charles_Schwab", dir / INVEST_BALANCE_FILE}},
              after_file);
}

namespace {
// Adds up over the life of the process and over every call of _load_files; nothing here sets it
// back to zero.
std::atomic<std::size_t> skipped_files{0};
}  // namespace

std::size_t skipped_file_count() { return skipped_files.load(); }

// Gives one line for rows left out, if there are any, followed by one for each note; an import
// with neither gives an empty list.
std::vector<std::string> import_report_lines(const fs::path& path, const ledger::ImportReport& report) {
  std::vector<std::string> out;
  if (report.left_out_count > 0) out.push_back("  WARNING: " + ledger::describe_left_out(path.string(), report));
  for (const auto& note : ledger::import_notes(path.string(), report)) out.push_back("  WARNING: " + note);
  return out;
}

void _load_files(ledger::DatabaseInsertManager& db, const StatementFiles& checking, const StatementFiles& credit_card,
                 const StatementFiles& investment, const StatementFiles& investment_balance,
                 const std::function<void()>& after_file) {
  // A file that fails is counted and reported, and the loop goes on with the next one. The
  // caller's hook runs after each file, whether it was imported or skipped.
  auto each = [&](const StatementFiles& files, ledger::AccountType type) {
    for (const auto& [institution, path] : files) {
      try {
        db.import_statement(type, institution, path);
        // The report belongs to the latest import, so it has to be read before the next file is
        // started.
        for (const auto& line : import_report_lines(path, db.last_import_report())) emit_line(line);
      } catch (const std::exception& e) {
        ++skipped_files;
        emit_line(fmt::format("  WARNING: skipped {} ({})", path.string(), error_text(e)));
      }
      if (after_file) after_file();
    }
  };
  each(checking, ledger::AccountType::CheckingAccount);
  each(credit_card, ledger::AccountType::CreditCard);
  each(investment, ledger::AccountType::InvestmentAccount);
  each(investment_balance, ledger::AccountType::InvestmentAccountBalanceStatement);
}

// The checking file speaks for all five, because the generator puts them in place together. Stale
// also covers a file that is missing, can't be read or holds no valid date.
bool _sample_data_is_stale(const fs::path& folder) {
  const fs::path checking = folder / CHECKING_FILE;
  // With an error code the check returns false and doesn't throw, so a path that can't be examined
  // counts as stale.
  std::error_code ec;
  if (!fs::is_regular_file(checking, ec)) return true;
  auto newest = _newest_sample_date(checking);
  if (!newest) return true;
  const auto age = sys_days(clock::today()) - sys_days(*newest);
  // The limit itself is still fresh: with a limit of 30 days and a newest row of March 1, the data
  // is fresh on March 31 and stale on April 1. A newest date in the future gives a negative age
  // and is fresh.
  return age > days{SAMPLE_DATA_MAX_AGE_DAYS};
}

void _ensure_sample_data_files() { _ensure_sample_data_files(sample_data_dir(), app_paths::is_frozen()); }

void _ensure_sample_data_files(const fs::path& folder, bool packaged) {
  if (!_sample_data_is_stale(folder)) return;
  // A packaged install gets only the warning, and the import goes on with whatever files are
  // there.
  if (packaged) {
    emit_line(
        "  WARNING: bundled sample data is missing or stale; installed resources are read-only and will not be "
        "regenerated.");
    return;
  }
  try {
    // The seed is fixed, so what changes from one regeneration to another is the window of dates,
    // which ends today. A failure becomes a warning and the import still runs.
    generate(folder, DEFAULT_SEED);
  } catch (const std::exception& e) {
    emit_line(fmt::format("  WARNING: could not auto-generate sample data ({}); run '{} --out {}' manually.",
                          error_text(e), "generate_sample_data", folder.string()));
  }
}

// Compares every row and so doesn't rely on the file being sorted. A file with only a header, or
// without a single valid date, gives nullopt.
std::optional<year_month_day> _newest_sample_date(const fs::path& path) {
  std::optional<std::string> content;
  try {
    content = read_file(path);
  } catch (...) {
    return std::nullopt;
  }
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  csv::ParseResult parsed = csv::parse(*content);
  if (parsed.records.empty() || parsed.records.front().fields.empty()) return std::nullopt;
  const auto& header = parsed.records.front().fields;
  // The second column is the fallback when the header has no "Posting Date".
  std::size_t column = 1;
  if (auto it = std::find(header.begin(), header.end(), "Posting Date"); it != header.end())
    column = static_cast<std::size_t>(it - header.begin());
  std::optional<year_month_day> newest;
  for (std::size_t i = 1; i < parsed.records.size(); ++i) {
    const auto& fields = parsed.records[i].fields;
    // Rows too short to reach the column are passed over, as are dates that parse_mdy turns down;
    // one bad row doesn't spoil the result.
    if (column >= fields.size()) continue;
    auto d = parse_mdy(text::strip(fields[column]));
    if (d && (!newest || sys_days(*d) > sys_days(*newest))) newest = d;
  }
  return newest;
}

// ---------------------------------------------------------------------------
// Default rows of profile 1

void ensure_forecast_ui_parameters_schema(db::Connection& conn) {
  appstate::ensure_forecast_ui_parameters_schema(conn, appstate::UiParametersCreator::Initializer);
}

void seed_forecast_balance_rules_engine_defaults(const fs::path& db_path) noexcept {
  ignoring_failure([&] {
    db::Connection conn = open_connection(db_path);
    conn.exec(ledger::schema::FORECAST_BALANCE_RULES_ENGINE_DDL);
    // A payload already stored for profile 1 is kept. OR IGNORE covers a row that another
    // connection adds between this check and the insert.
    if (!conn.scalar("SELECT 1 FROM forecast_balance_rules_engine WHERE profile_id = 1"))
      conn.execute(
          "INSERT OR IGNORE INTO forecast_balance_rules_engine (profile_id, payload_json, updated_at) "
          "VALUES (1, ?, ?)",
          std::string(ledger::schema::DEFAULT_BALANCE_RULES_PAYLOAD), clock::utc_sql_timestamp());
  });
}

void seed_forecast_ui_parameters_defaults(const fs::path& db_path) noexcept {
  ignoring_failure([&] {
    db::Connection conn = open_connection(db_path);
    ensure_forecast_ui_parameters_schema(conn);
    // Takes effect only when profile 1 has no row yet; an existing one keeps all its values. The
    // NULL columns leave birthday, plan end and retirement year unset.
    conn.execute(
        "INSERT OR IGNORE INTO forecast_ui_parameters (profile_id, birthdate_ymd, plan_end_year, retirement_year, "
        "inflation_pct, inflation_adjusted, updated_at) VALUES (1, NULL, NULL, NULL, 2.0, 0, ?)",
        clock::utc_sql_timestamp());
  });
}

namespace {

// The stamp of profile 1's forecast as the initialiser builds it from the
// seed rules. Bumped whenever that build would write different rows from
// the same inputs.
constexpr std::string_view kSeedForecastStamp = "seed_forecast";
// Goes into every digest, so a changed text makes all stored stamps differ and the forecast is
// built once more.
constexpr std::string_view kSeedForecastLogic = "seed forecast 1";

// Tables that the forecast never reads: statements, bank-link rows and the
// combined, transfer, split and amortisation rows reach it only through the
// consolidated and shadow rows; the rest is bookkeeping or the scenario
// grid.
bool unread_by_forecast(std::string_view t) {
  // Names are matched from their start, and a name shorter than a prefix simply doesn't match. A
  // table found in neither list counts as read by the forecast, so a newly added one can cause a
  // needless rebuild but not an outdated forecast.
  static constexpr std::string_view kPrefixes[] = {"sqlite_", "statement_", "plaid_", "transfer_transaction",
                                                   "scenario_analysis", "sample_"};
  for (std::string_view p : kPrefixes)
    if (t.substr(0, p.size()) == p) return true;
  static constexpr std::string_view kTables[] = {"checking_account_transactions", "credit_card_transactions",
                                                 "investment_account_transactions", "investment_account_balance_statement",
                                                 "stock_sale_transactions", "amortize_transactions", "split_transactions",
                                                 "unrealized_gains",
                                                 ledger::refresh_state::STATE_TABLE, ledger::derived_stamp::STAMP_TABLE};
  return std::find(std::begin(kTables), std::end(kTables), t) != std::end(kTables);
}

// The tables the forecast build writes.
bool forecast_output(std::string_view t) {
  // 12 and 26 are the lengths of the two prefixes and must change along with them.
  // forecast_balance_rules_engine matches neither, so it counts as an input.
  return t.substr(0, 12) == "forecast_by_" || t.substr(0, 26) == "forecast_balance_breakdown";
}

// The digest of what profile 1's forecast reads (`outputs` false: the rule
// and rate files, today's date, every table it may read, each table's
// refreshed_at column left out since no forecast reads it) or of what it
// writes (`outputs` true).
std::string seed_forecast_digest(db::Connection& conn, bool outputs) {
  // The result depends on the order in which things are added, so that order is fixed and the
  // tables are sorted by name.
  ledger::derived_stamp::Digest d;
  d.add_text(kSeedForecastLogic);
  if (!outputs) {
    // Makes the inputs differ from one day to the next, so a forecast built yesterday is never
    // taken as current.
    d.add_text(clock::today_text());
    d.add_file(forecast::seed_forecast_parameters_path());
    d.add_file(forecast::live_forecast_parameters_path());
    d.add_file(forecast::default_preset_growth_rates_path());
  }
  std::vector<std::string> tables;
  {
    // The names are collected first and the statement is finished with its block, before the
    // tables themselves are read.
    auto st = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (st.step()) tables.push_back(st.col_text(0));
  }
  for (const std::string& t : tables)
    if (!unread_by_forecast(t) && forecast_output(t) == outputs) d.add_table(conn, t, 1, {"refreshed_at"});
  return d.hex();
}

// The stamp from the digest of the inputs and that of the outputs.
std::string seed_forecast_stamp(const std::string& inputs, db::Connection& conn) {
  // With the outputs included, the stamp stops matching when forecast rows are changed or deleted,
  // even if no input has moved.
  return inputs + ":" + seed_forecast_digest(conn, true);
}

// The digest of the inputs, and whether the stored stamp shows the forecast
// current, from one consistent view of every table read.
std::pair<std::string, bool> read_seed_forecast_state(db::Connection& conn) {
  // Deferred takes no write lock for what is only a read, while all the queries still see the same
  // state of the database.
  db::Transaction tx(conn, db::Transaction::Kind::Deferred);
  std::string inputs = seed_forecast_digest(conn, false);
  const auto stored = ledger::derived_stamp::read(conn, 1, kSeedForecastStamp);
  // Without a stored stamp the && stops early, and the forecast tables are not read for nothing.
  const bool current = stored && *stored == seed_forecast_stamp(inputs, conn);
  tx.commit();
  return {std::move(inputs), current};
}

}  // namespace

bool _profile_one_forecast_is_current(const fs::path& db_path) {
  db::Connection conn = open_connection(db_path);
  return read_seed_forecast_state(conn).second;
}

void _rebuild_profile_one_forecast(const fs::path& db_path) noexcept {
  ignoring_failure([&] {
    // Nothing to do when nothing the build reads or writes has changed since
    // its last run through here.
    std::optional<std::string> before;
    // If the check fails, the forecast is still built. `before` is then empty and no stamp is
    // stored, so the next run builds again.
    try {
      db::Connection conn = open_connection(db_path);
      auto [inputs, current] = read_seed_forecast_state(conn);
      // Leaves the lambda, and with it the whole rebuild.
      if (current) return;
      // Kept from before the build, to be compared with the inputs once it is done.
      before = std::move(inputs);
    } catch (const std::exception&) {
      before.reset();  // built without a stamp
    }

    // If the build throws, the code below is not reached and no new stamp is written, so the next
    // run tries again.
    forecast::ForecastEngine engine(db_path, Value(1));
    engine.initialize_user_forecast_from_seed_parameters();
    engine.close();

    if (!before) return;
    db::Connection conn = open_connection(db_path);
    // The second look at the inputs, the digest of the new rows and the stamp share one
    // transaction, so no change by another connection can slip in between them.
    db::Transaction tx(conn);
    // Stored only when nothing the build reads changed while it ran, so that
    // the stamp never vouches for rows built from older inputs.
    if (seed_forecast_digest(conn, false) == *before)
      ledger::derived_stamp::write(conn, 1, kSeedForecastStamp, seed_forecast_stamp(*before, conn));
    tx.commit();
  });
}

// ---------------------------------------------------------------------------
// Whole initialisation and the development import

void initialize_database(const fs::path& db_path, bool initialize_plaid, bool populate_plaid_sample,
                         bool seed_sample_scenarios) {
  // The rebuild comes after the steps that can write tables it reads. The last three calls are
  // noexcept and can't stop a start, whereas errors from the Sample profile or the bank-link
  // tables reach the caller.
  ensure_sample_profile(db_path, seed_sample_scenarios);
  if (initialize_plaid) initialize_plaid_tables(db_path, populate_plaid_sample);
  _rebuild_profile_one_forecast(db_path);
  seed_forecast_balance_rules_engine_defaults(db_path);
  seed_forecast_ui_parameters_defaults(db_path);
}

// The paths here and in the three functions below are relative, so they depend on the directory
// the process is started in.
StatementFiles debug_checking_files() { return {{"Chase", "data/chase_checking.csv"}}; }
StatementFiles debug_credit_card_files() {
  return {{"Chase", "data/chase_credit_card.csv"}, {"American_Express", "data/amex_credit_card.csv"}};
}
StatementFiles debug_investment_files() { return {{"Charles_Schwab", "data/schwab_investment_transactions.csv"}}; }
StatementFiles debug_investment_balance_files() {
  return {{"Charles_Schwab", "data/schwab_investment_balances.csv"}};
}

void initialize_debug_database(const fs::path& db_path) {
  {
    // The development files go into profile 1, and no Sample profile is made on this path. A file
    // that is missing is reported as skipped and doesn't end the run.
    ledger::DatabaseInsertManager manager(db_path, {}, Value(1));
    _load_files(manager, debug_checking_files(), debug_credit_card_files(), debug_investment_files(),
                debug_investment_balance_files());
    initialize_plaid_tables(db_path, false);
    // Comes before the rebuild, so that the live rules are in place when the forecast is built.
    bootstrap_live_forecast_parameters(db_path);
    _rebuild_profile_one_forecast(db_path);
    manager.close();
  }
  seed_forecast_balance_rules_engine_defaults(db_path);
  seed_forecast_ui_parameters_defaults(db_path);
}

// ---------------------------------------------------------------------------
// Bank-link tables and mock rows

void initialize_plaid_tables(const fs::path& db_path, bool populate_sample_data) {
  {
    // Opened and closed again for the sake of the schema that opening it sets up; nothing else is
    // done with this manager.
    ledger::DatabaseManager manager(db_path, {}, Value(1));
    manager.close();
  }
  seed_forecast_balance_rules_engine_defaults(db_path);
  seed_forecast_ui_parameters_defaults(db_path);
  if (populate_sample_data) populate_plaid_sample_data(db_path);
}

namespace {

banklink::PlaidTransaction mock_transaction(std::string id, std::string account, std::string date, std::string name,
                                            double amount, std::vector<std::string> category) {
  banklink::PlaidTransaction t;
  t.transaction_id = std::move(id);
  t.account_id = std::move(account);
  t.date = std::move(date);
  t.name = std::move(name);
  t.amount = amount;
  // An empty list becomes "Food and Drink", so each mock transaction has at least one category.
  t.category = category.empty() ? std::vector<std::string>{"Food and Drink"} : std::move(category);
  return t;
}

std::vector<banklink::PlaidAccount> mock_accounts() {
  banklink::PlaidAccount a;
  a.account_id = "acc_123";
  a.current_balance = 1000.00;
  banklink::PlaidAccount b;
  b.account_id = "acc_456";
  b.current_balance = 2500.50;
  return {a, b};
}

}  // namespace

void populate_plaid_sample_data(const fs::path& db_path) {
  banklink::PlaidData checking;
  checking.accounts = mock_accounts();
  // Money spent is positive and money received negative, as the bank-link service reports it: the
  // coffee is 5.50 and the salary -2000.00.
  checking.transactions = {
      mock_transaction("txn_1", "acc_123", "2024-01-15", "Starbucks", 5.50, {"Food and Drink"}),
      mock_transaction("txn_2", "acc_123", "2024-01-16", "Grocery Store", 45.20, {"Food and Drink", "Groceries"}),
      mock_transaction("txn_3", "acc_456", "2024-01-17", "Gas Station", 35.00, {"Gas Stations"}),
      mock_transaction("txn_4", "acc_123", "2024-01-18", "Salary Deposit", -2000.00, {"Transfer", "Payroll"}),
  };
  banklink::PlaidData card;
  card.accounts = mock_accounts();
  card.transactions = {
      mock_transaction("txn_5", "acc_789", "2024-01-19", "Amazon Purchase", 89.99, {"Shops", "Online"}),
      mock_transaction("txn_6", "acc_789", "2024-01-20", "Restaurant", 32.50, {"Food and Drink", "Restaurants"}),
  };
  // Used only to store the rows built above through save_data, with fixed test strings as
  // credentials. Both sets go to profile 1, the first as a checking account and the second as a
  // credit card.
  banklink::PlaidDataRetriever client("sandbox", std::string("test_client_id"), std::string("test_secret"));
  client.save_data(checking, db_path, "Plaid_Sandbox", "checking_account", Value(1));
  client.save_data(card, db_path, "Plaid_Sandbox", "credit_card", Value(1));
}

}  // namespace corvane::sample
