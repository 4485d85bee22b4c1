// Change tracking for the derived ledger tables, so that a rebuild whose
// inputs have not changed since the last one can be skipped.
//
// Every table that feeds a combined table or the consolidated rows carries
// three small triggers (insert, update, delete) that clear the "current"
// mark of the affected profile and scope in `ledger_refresh_state`. A
// rebuild sets the mark inside its own transaction once it has written its
// rows. Because the triggers live in the database file, every writer is
// seen: this program, older builds, other tools. A scope counts as current
// only while all of its triggers are in place and the mark was written by
// this rebuild logic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sqlite.h"
#include "ledger/account_types.h"

namespace corvane::ledger::refresh_state {

enum class Scope {
  CheckingAccount,    // combined checking rows
  CreditCard,         // combined credit-card rows
  InvestmentAccount,  // combined investment rows
  Consolidated,       // all_actual_transactions
  // The combined rows that transfer matching reads: cleared by any write to
  // the three combined tables, set by the matching itself before it reads
  // them (see ledger/derived_stamp.h).
  TransferInputs,
  // The rows the balance and cash-flow rollups read: cleared by any write to
  // them, set by the rollups themselves before they read (see the rollup
  // layer of ledger/data_cache.h).
  RollupInputs,
  // The rows the rollups read, as the rollup layer a cache holds saw them:
  // cleared by any write to them but an insert into the checking or the
  // consolidated rows that replaces no row and comes after every row of its
  // profile there (the profile's largest id), set under a token of its own by
  // the rollups before they read (see the rollup layer of
  // ledger/data_cache.cpp). While it stands, rows added are the only change.
  RollupRows,
  // Every ledger row a profile's held ledger answer and forecast are read
  // from: cleared by any write to them, set by a warm-up before it reads
  // them, with a token of its own (see mark_current_with_token).
  HeldReads,
  // The rows a held forecast's transaction facts were read from (those the
  // transaction view reads): cleared by any write to them except a new
  // consolidated row that replaces no row and comes after every row of its
  // profile there (as for RollupRows), set by the forecast before it reads
  // them, with a token of its own. While it stands, the facts plus those of
  // the rows appended since are what a read of every row gives.
  HeldFacts,
};

inline constexpr std::string_view STATE_TABLE = "ledger_refresh_state";

// The scope of a transaction account type's combined table.
Scope scope_of(AccountType account_type);

// The tables whose writes clear the scope's mark, each once.
std::vector<std::string_view> watched_tables(Scope scope);

// Creates the state table and any missing or altered trigger of a table that
// exists and carries profile_id. When a trigger had to be made, every mark
// of its scope is cleared: writes may have gone unseen while it was missing.
void ensure_tracking(db::Connection& conn);

// True when the profile's last rebuild of `scope` is still current.
bool is_current(db::Connection& conn, std::int64_t profile_id, Scope scope);

// Marks the scope current for the profile; called inside the rebuild's
// transaction after its writes. Does nothing while tracking is incomplete.
void mark_current(db::Connection& conn, std::int64_t profile_id, Scope scope);

// For a reader scope whose readers keep what they read in memory: marks the
// scope current under a new token and returns it, or returns an empty text
// when tracking is incomplete. Called before the reads.
std::string mark_current_with_token(db::Connection& conn, std::int64_t profile_id, Scope scope);

// True while nothing the scope watches has changed since `token` was marked
// and no later mark has replaced it: what was read after that mark is still
// what a read now gives. An empty token is never current.
bool is_current_with_token(db::Connection& conn, std::int64_t profile_id, Scope scope, std::string_view token);

// Clears every mark (all profiles, all scopes).
void forget_all(db::Connection& conn);

// Clears the profile's mark of one scope.
void mark_changed(db::Connection& conn, std::int64_t profile_id, Scope scope);

// For a bulk write of this program inside one transaction, every row it
// writes being one of `profile_id`: the change triggers of `table` are
// dropped, so that they do not run once per row, and created again by
// resume() before the transaction commits. The writer marks what its rows
// change itself; the marks of the scopes that readers set are cleared here,
// for that profile alone. If the transaction rolls back instead, the
// triggers come back with it. Below BULK_ROWS rows the triggers stay (their
// cost is small, and dropping them changes the schema for every connection).
inline constexpr std::size_t BULK_ROWS = 1000;

class SuspendedTracking {
 public:
  SuspendedTracking(db::Connection& conn, std::string_view table, std::size_t rows, std::int64_t profile_id);
  void resume();

 private:
  db::Connection& conn_;
  std::vector<std::pair<std::string, std::string>> dropped_;  // name, sql
};

}  // namespace corvane::ledger::refresh_state
