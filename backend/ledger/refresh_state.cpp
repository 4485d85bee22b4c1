#include "ledger/refresh_state.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <mutex>
#include <random>

#include "common/clock.h"

namespace corvane::ledger::refresh_state {

namespace {

// Bumped whenever a rebuild would write different rows from the same
// inputs, so marks written by an older rebuild no longer count. 2: an
// investment action is a trade by its first words ("YOU BOUGHT ...").
constexpr std::int64_t kRebuildLogicVersion = 2;

constexpr std::string_view kStateDdl = R"sql(CREATE TABLE IF NOT EXISTS ledger_refresh_state (
    profile_id INTEGER NOT NULL DEFAULT 1,
    scope TEXT NOT NULL,
    is_current INTEGER NOT NULL DEFAULT 0,
    logic_version INTEGER NOT NULL DEFAULT 0,
    refreshed_at TEXT,
    PRIMARY KEY (profile_id, scope)
) WITHOUT ROWID)sql";

std::string_view scope_name(Scope s) {
  switch (s) {
    case Scope::CheckingAccount: return "checking_account";
    case Scope::CreditCard: return "credit_card";
    case Scope::InvestmentAccount: return "investment_account";
    case Scope::Consolidated: return "consolidated";
    case Scope::TransferInputs: return "transfer_inputs";
    case Scope::RollupInputs: return "rollup_inputs";
    case Scope::RollupRows: return "rollup_rows";
    case Scope::HeldReads: return "held_reads";
    case Scope::HeldFacts: return "held_facts";
  }
  return "";
}

struct Tracked {
  std::string_view table;
  Scope scope;
  // False: an insert clears the mark only when it replaces a row (one of the
  // same id, or of the same profile and hash_id) or its id is below the
  // largest of its profile's rows.
  bool inserts = true;
};

constexpr Tracked kTracked[] = {
    {"statement_checking_account_transactions", Scope::CheckingAccount},
    {"plaid_checking_account_transactions", Scope::CheckingAccount},
    {"statement_credit_card_transactions", Scope::CreditCard},
    {"plaid_credit_card_transactions", Scope::CreditCard},
    {"statement_investment_account_transactions", Scope::InvestmentAccount},
    {"plaid_investment_account_transactions", Scope::InvestmentAccount},
    {"checking_account_transactions", Scope::Consolidated},
    {"credit_card_transactions", Scope::Consolidated},
    {"investment_account_transactions", Scope::Consolidated},
    {"transfer_transactions", Scope::Consolidated},
    {"stock_sale_transactions", Scope::Consolidated},
    {"amortize_transactions", Scope::Consolidated},
    {"split_transactions", Scope::Consolidated},
    {"transaction_category_overrides", Scope::Consolidated},
    {"all_actual_transactions", Scope::Consolidated},
    {"checking_account_transactions", Scope::TransferInputs},
    {"credit_card_transactions", Scope::TransferInputs},
    {"investment_account_transactions", Scope::TransferInputs},
    {"checking_account_transactions", Scope::RollupInputs},
    {"credit_card_transactions", Scope::RollupInputs},
    {"investment_account_transactions", Scope::RollupInputs},
    {"investment_account_balance_statement", Scope::RollupInputs},
    {"split_transactions", Scope::RollupInputs},
    {"amortize_transactions", Scope::RollupInputs},
    {"transfer_transactions", Scope::RollupInputs},
    {"shadow_transactions", Scope::RollupInputs},
    {"shadow_stock_sale_transactions", Scope::RollupInputs},
    {"shadow_transfer_transactions", Scope::RollupInputs},
    {"checking_account_transactions", Scope::RollupRows, false},
    {"credit_card_transactions", Scope::RollupRows},
    {"investment_account_transactions", Scope::RollupRows},
    {"investment_account_balance_statement", Scope::RollupRows},
    {"split_transactions", Scope::RollupRows},
    {"amortize_transactions", Scope::RollupRows},
    {"transfer_transactions", Scope::RollupRows},
    {"shadow_transactions", Scope::RollupRows},
    {"shadow_stock_sale_transactions", Scope::RollupRows},
    {"shadow_transfer_transactions", Scope::RollupRows},
    {"all_actual_transactions", Scope::RollupRows, false},
    {"statement_checking_account_transactions", Scope::HeldReads},
    {"plaid_checking_account_transactions", Scope::HeldReads},
    {"statement_credit_card_transactions", Scope::HeldReads},
    {"plaid_credit_card_transactions", Scope::HeldReads},
    {"statement_investment_account_transactions", Scope::HeldReads},
    {"plaid_investment_account_transactions", Scope::HeldReads},
    {"checking_account_transactions", Scope::HeldReads},
    {"credit_card_transactions", Scope::HeldReads},
    {"investment_account_transactions", Scope::HeldReads},
    {"investment_account_balance_statement", Scope::HeldReads},
    {"transfer_transactions", Scope::HeldReads},
    {"stock_sale_transactions", Scope::HeldReads},
    {"amortize_transactions", Scope::HeldReads},
    {"split_transactions", Scope::HeldReads},
    {"transaction_category_overrides", Scope::HeldReads},
    {"user_cashflow_categories", Scope::HeldReads},
    {"all_actual_transactions", Scope::HeldReads},
    {"shadow_transactions", Scope::HeldReads},
    {"shadow_stock_sale_transactions", Scope::HeldReads},
    {"shadow_transfer_transactions", Scope::HeldReads},
    {"all_actual_transactions", Scope::HeldFacts, false},
    {"transaction_category_overrides", Scope::HeldFacts},
    {"shadow_transactions", Scope::HeldFacts},
    {"shadow_stock_sale_transactions", Scope::HeldFacts},
    {"shadow_transfer_transactions", Scope::HeldFacts},
};

// Scopes whose marks a reader sets, never a writer.
bool reader_scope(Scope s) {
  return s == Scope::TransferInputs || s == Scope::RollupInputs || s == Scope::RollupRows || s == Scope::HeldReads ||
         s == Scope::HeldFacts;
}

// The trigger names of a tracked table in a scope: the consolidated and
// account scopes keep the names they were first created with; a reader
// scope's carry the scope's name.
std::string trigger_base(const Tracked& t) {
  std::string base = "ledger_refresh_" + std::string(t.table);
  if (reader_scope(t.scope)) {
    base += '_';
    base += scope_name(t.scope);
  }
  return base;
}

struct TriggerDef {
  std::string name;
  std::string sql;
  std::string_view table;
  Scope scope;
};

// The insert trigger of a table whose inserts count only when they replace
// a row: it runs before the insert, while the row that a REPLACE removes
// (which no delete trigger sees) is still there.
std::string replacing_insert_sql(const std::string& name, std::string_view table, std::string_view scope) {
  const std::string t(table), same_id = "(SELECT r.profile_id FROM " + t + " r WHERE r.id = NEW.id)";
  return "CREATE TRIGGER " + name + " BEFORE INSERT ON " + t + "\nWHEN EXISTS (SELECT 1 FROM " + t +
         " r WHERE r.id = NEW.id) OR EXISTS (SELECT 1 FROM " + t +
         " r WHERE r.profile_id = NEW.profile_id AND r.hash_id = NEW.hash_id)\nBEGIN\n" +
         "    UPDATE ledger_refresh_state SET is_current = 0 WHERE profile_id IN (NEW.profile_id, " + same_id +
         ") AND scope = '" + std::string(scope) + "' AND is_current <> 0;\nEND";
}

// The second insert trigger of such a table: after the insert, a row whose
// id is below the largest of its profile's rows went in among them. Rows of
// other profiles are not its profile's rows: one of theirs with a larger id
// (given explicitly, or a profile written later) leaves its mark as it is.
// The rows are looked up by id alone (an index of the profile's rows would
// pass every one of them): an append, whose id is the table's largest,
// looks at no row.
std::string inserted_among_sql(const std::string& name, std::string_view table, std::string_view scope) {
  const std::string t(table);
  return "CREATE TRIGGER " + name + " AFTER INSERT ON " + t + "\nWHEN EXISTS (SELECT 1 FROM " + t +
         " r WHERE r.id > NEW.id AND +r.profile_id = NEW.profile_id)\nBEGIN\n" +
         "    UPDATE ledger_refresh_state SET is_current = 0 WHERE profile_id = NEW.profile_id AND scope = '" +
         std::string(scope) + "' AND is_current <> 0;\nEND";
}

std::string trigger_sql(const std::string& name, std::string_view table, std::string_view event,
                        std::string_view profiles, std::string_view scope) {
  std::string s = "CREATE TRIGGER " + name + " AFTER " + std::string(event) + " ON " + std::string(table) +
                  "\nWHEN EXISTS (SELECT 1 FROM ledger_refresh_state WHERE profile_id IN (" + std::string(profiles) +
                  ") AND scope = '" + std::string(scope) + "' AND is_current = 1)\nBEGIN\n" +
                  "    UPDATE ledger_refresh_state SET is_current = 0 WHERE profile_id IN (" + std::string(profiles) +
                  ") AND scope = '" + std::string(scope) + "';\nEND";
  return s;
}

const std::vector<TriggerDef>& trigger_defs() {
  static const std::vector<TriggerDef> defs = [] {
    std::vector<TriggerDef> out;
    for (const auto& t : kTracked) {
      std::string base = trigger_base(t);
      std::string_view scope = scope_name(t.scope);
      out.push_back({base + "_ins",
                     t.inserts ? trigger_sql(base + "_ins", t.table, "INSERT", "NEW.profile_id", scope)
                               : replacing_insert_sql(base + "_ins", t.table, scope),
                     t.table, t.scope});
      if (!t.inserts)
        out.push_back({base + "_among", inserted_among_sql(base + "_among", t.table, scope), t.table, t.scope});
      out.push_back({base + "_upd",
                     trigger_sql(base + "_upd", t.table, "UPDATE", "OLD.profile_id, NEW.profile_id", scope),
                     t.table, t.scope});
      out.push_back({base + "_del", trigger_sql(base + "_del", t.table, "DELETE", "OLD.profile_id", scope), t.table,
                     t.scope});
    }
    return out;
  }();
  return defs;
}

std::map<std::string, std::string> existing_triggers(db::Connection& conn) {
  std::map<std::string, std::string> out;
  auto st = conn.prepare(
      "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND substr(name, 1, 15) = 'ledger_refresh_'");
  while (st.step()) out.emplace(st.col_text(0), st.col_text(1));
  return out;
}

}  // namespace

std::vector<std::string_view> watched_tables(Scope scope) {
  std::vector<std::string_view> out;
  for (const auto& t : kTracked)
    if (t.scope == scope && std::find(out.begin(), out.end(), t.table) == out.end()) out.push_back(t.table);
  return out;
}

Scope scope_of(AccountType account_type) {
  switch (account_type) {
    case AccountType::CheckingAccount: return Scope::CheckingAccount;
    case AccountType::CreditCard: return Scope::CreditCard;
    case AccountType::InvestmentAccount: return Scope::InvestmentAccount;
    case AccountType::InvestmentAccountBalanceStatement: break;
  }
  throw UnsupportedAccountType(account_type_name(account_type));
}

void ensure_tracking(db::Connection& conn) {
  conn.exec(kStateDdl);
  auto existing = existing_triggers(conn);
  std::vector<const TriggerDef*> missing;
  for (const auto& d : trigger_defs()) {
    auto it = existing.find(d.name);
    if (it == existing.end() || it->second != d.sql) missing.push_back(&d);
  }
  if (missing.empty()) return;

  // Which tracked tables can carry a trigger now (present, with profile_id).
  std::map<std::string_view, bool> ready;
  for (const auto& t : kTracked) ready[t.table] = conn.table_exists(t.table) && conn.column_exists(t.table, "profile_id");

  db::Transaction tx(conn);
  std::vector<Scope> unseen;
  for (const TriggerDef* d : missing) {
    if (std::find(unseen.begin(), unseen.end(), d->scope) == unseen.end()) unseen.push_back(d->scope);
    if (!ready[d->table]) continue;
    conn.exec("DROP TRIGGER IF EXISTS " + d->name);
    conn.exec(d->sql);
  }
  // Only the scopes of the missing triggers can have missed a write (those
  // of a newer build's new scope hold no mark yet).
  for (Scope scope : unseen)
    conn.execute("UPDATE ledger_refresh_state SET is_current = 0 WHERE scope = ?", scope_name(scope));
  tx.commit();
}

namespace {

// All triggers of the scope are present with the expected text.
bool tracking_complete(db::Connection& conn, Scope scope) {
  auto existing = existing_triggers(conn);
  for (const auto& d : trigger_defs()) {
    if (d.scope != scope) continue;
    auto it = existing.find(d.name);
    if (it == existing.end() || it->second != d.sql) return false;
  }
  return true;
}

}  // namespace

bool is_current(db::Connection& conn, std::int64_t profile_id, Scope scope) {
  try {
    auto st = conn.prepare(
        "SELECT is_current, logic_version FROM ledger_refresh_state WHERE profile_id = ? AND scope = ?");
    st.bind_all(profile_id, scope_name(scope));
    if (!st.step()) return false;
    if (st.col_int(0) != 1 || st.col_int(1) != kRebuildLogicVersion) return false;
    st.reset();
    return tracking_complete(conn, scope);
  } catch (const std::exception&) {
    return false;
  }
}

void mark_current(db::Connection& conn, std::int64_t profile_id, Scope scope) {
  if (!conn.table_exists(STATE_TABLE) || !tracking_complete(conn, scope)) return;
  conn.execute(
      "INSERT INTO ledger_refresh_state (profile_id, scope, is_current, logic_version, refreshed_at) "
      "VALUES (?, ?, 1, ?, ?) ON CONFLICT (profile_id, scope) DO UPDATE SET "
      "is_current = 1, logic_version = excluded.logic_version, refreshed_at = excluded.refreshed_at",
      profile_id, scope_name(scope), kRebuildLogicVersion, clock::utc_timestamp());
}

std::string mark_current_with_token(db::Connection& conn, std::int64_t profile_id, Scope scope) {
  if (!conn.table_exists(STATE_TABLE) || !tracking_complete(conn, scope)) return {};
  // The time and a random part: no two marks share a token.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t salt = 0;
  {
    std::lock_guard<std::mutex> lk(mu);
    salt = rng();
  }
  const std::string token = fmt::format("{} {:016x}", clock::utc_timestamp(), salt);
  conn.execute(
      "INSERT INTO ledger_refresh_state (profile_id, scope, is_current, logic_version, refreshed_at) "
      "VALUES (?, ?, 1, ?, ?) ON CONFLICT (profile_id, scope) DO UPDATE SET "
      "is_current = 1, logic_version = excluded.logic_version, refreshed_at = excluded.refreshed_at",
      profile_id, scope_name(scope), kRebuildLogicVersion, token);
  return token;
}

bool is_current_with_token(db::Connection& conn, std::int64_t profile_id, Scope scope, std::string_view token) {
  if (token.empty() || !is_current(conn, profile_id, scope)) return false;
  try {
    auto st = conn.prepare("SELECT refreshed_at FROM ledger_refresh_state WHERE profile_id = ? AND scope = ?");
    st.bind_all(profile_id, scope_name(scope));
    return st.step() && !st.is_null(0) && st.col_text(0) == token;
  } catch (const std::exception&) {
    return false;
  }
}

void mark_changed(db::Connection& conn, std::int64_t profile_id, Scope scope) {
  if (!conn.table_exists(STATE_TABLE)) return;
  conn.execute("UPDATE ledger_refresh_state SET is_current = 0 WHERE profile_id = ? AND scope = ? AND is_current <> 0",
               profile_id, scope_name(scope));
}

SuspendedTracking::SuspendedTracking(db::Connection& conn, std::string_view table, std::size_t rows,
                                     std::int64_t profile_id)
    : conn_(conn) {
  if (!conn_.in_transaction()) throw std::logic_error("change tracking can only be suspended inside a transaction");
  if (rows < BULK_ROWS) return;
  auto st = conn_.prepare(
      "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ? AND substr(name, 1, 15) = "
      "'ledger_refresh_'");
  st.bind_all(table);
  while (st.step()) dropped_.emplace_back(st.col_text(0), st.col_text(1));
  st.reset();
  for (const auto& [name, sql] : dropped_) conn_.exec("DROP TRIGGER " + db::quote_ident(name));
  // No writer marks a reader's scope itself: the writes that go unseen now
  // clear those marks here, for the profile they belong to (the triggers
  // clear the marks of the rows' own profile too).
  std::vector<Scope> cleared;
  for (const auto& d : trigger_defs()) {
    if (!reader_scope(d.scope) || d.table != table) continue;
    if (std::find(cleared.begin(), cleared.end(), d.scope) != cleared.end()) continue;
    if (std::none_of(dropped_.begin(), dropped_.end(), [&](const auto& p) { return p.first == d.name; })) continue;
    cleared.push_back(d.scope);
    if (conn_.table_exists(STATE_TABLE))
      conn_.execute(
          "UPDATE ledger_refresh_state SET is_current = 0 WHERE profile_id = ? AND scope = ? AND is_current <> 0",
          profile_id, scope_name(d.scope));
  }
}

void SuspendedTracking::resume() {
  for (const auto& [name, sql] : dropped_) conn_.exec(sql);
  dropped_.clear();
}

void forget_all(db::Connection& conn) {
  if (conn.table_exists(STATE_TABLE)) conn.exec("UPDATE ledger_refresh_state SET is_current = 0");
}

}  // namespace corvane::ledger::refresh_state
