#include "server/profile_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "appstate/scenario_gate.h"
#include "banklink/token_store.h"
#include "common/clock.h"
#include "common/name_limit.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "forecast/forecast_parameters.h"
#include "forecast/forecast_service.h"
#include "ledger/data_cache.h"
#include "ledger/database_manager.h"
#include "ledger/ledger_schema.h"
#include "ledger/profile_ids.h"
#include "server/db_pool.h"
#include "server/failure_cause.h"
#include "server/forecast_settings.h"
#include "ledger/derived_pipeline.h"
#include "server/derived_refresh.h"
#include "server/hooks.h"
#include "server/http.h"
#include "server/log.h"
#include "server/profile_rows.h"
#include "server/request_values.h"
#include "server/scenario_selection.h"
#include "server/state.h"

namespace corvane::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEllipsis = " \xE2\x80\xA6";  // " …"

// "<what failed>: <its cause>.<after>": 507 when the disk is full, else the
// server's own 500.
[[noreturn]] void failed_because(std::string_view what_failed, std::exception_ptr failure,
                                 std::string_view after = {}) {
  const ClassifiedFailure cause = classify_failure(failure);
  std::string why = cause_after_colon(cause);
  if (!after.empty() && !why.empty() && why.back() != '.') why += '.';
  throw HttpFailure(cause.disk_full ? 507 : 500, fmt::format("{}: {}{}", what_failed, why, after));
}

// The tables a deleted profile's rows are removed from, in this order; then
// its bank connections and stored tokens, so that no bank access lingers.
constexpr std::string_view kProfileDeleteTables[] = {
    "statement_checking_account_transactions",
    "checking_account_transactions",
    "plaid_checking_account_transactions",
    "statement_credit_card_transactions",
    "credit_card_transactions",
    "plaid_credit_card_transactions",
    "statement_investment_account_transactions",
    "investment_account_transactions",
    "plaid_investment_account_transactions",
    "investment_account_balance_statement",
    "all_actual_transactions",
    "shadow_transactions",
    "unrealized_gains",
    "transfer_transactions",
    "stock_sale_transactions",
    "amortize_transactions",
    "split_transactions",
    "transaction_category_overrides",
    "user_cashflow_categories",
    "shadow_transfer_transactions",
    "shadow_stock_sale_transactions",
    "forecast_balance_rules_engine",
    "forecast_balance_breakdown_by_day_user",
    "forecast_ui_parameters",
    "scenario_analysis",
    "forecast_custom_rows",
    "forecast_custom_row_values_by_day",
    "plaid_connections",
    "plaid_tokens",
};

struct ProfileRow {
  std::int64_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> created_at;
};

// Every profile in the order of every profile list: the Sample profile
// first, then the others by ascending id. Rows whose id is no integer are
// skipped.
std::vector<ProfileRow> read_profiles(db::Connection& conn) {
  std::vector<ProfileRow> rows;
  {
    auto st = conn.prepare("SELECT id, name, created_at FROM profiles ORDER BY id");
    while (st.step()) {
      Value id = st.col_value(0);
      if (!id.is_int()) continue;
      rows.push_back({id.as_int(), st.col_opt_text(1), st.col_opt_text(2)});
    }
  }
  const std::optional<std::int64_t> sample = sample_profile_id(conn);
  std::stable_sort(rows.begin(), rows.end(), [&](const ProfileRow& a, const ProfileRow& b) {
    return sample && a.id == *sample && b.id != *sample;
  });
  return rows;
}

void ensure_profiles_table(db::Connection& conn) {
  conn.exec(ledger::schema::PROFILES_DDL);
  conn.execute("INSERT OR IGNORE INTO profiles (id, name, created_at) VALUES (1, 'Personal', ?)", clock::utc_sql_timestamp());
}

// ---- active profile ----

// Switch warm-ups under way, by profile: how many run, and how many of them
// have not yet filled the profile's data cache.
struct WarmupCounts {
  int running = 0;
  int ledger_pending = 0;
};
std::mutex warmups_mu;
std::map<std::int64_t, WarmupCounts> warmups;

// The active profile's readiness, as the two active-profile routes answer it.
void add_readiness(json& answer) {
  const ProfileReadiness r = profile_readiness(active_profile_id());
  answer["caches_ready"] = r.caches_ready;
  answer["ledger_ready"] = r.ledger_ready;
}

void get_active_profile(const Request&, httplib::Response& res) {
  json profiles = json::array();
  try {
    auto lease = lease_connection();
    for (const auto& p : read_profiles(*lease))
      profiles.push_back({{"id", p.id}, {"name", p.name.value_or("")}});
  } catch (...) {
    profiles = json::array();  // this route never fails
  }
  json answer = {{"success", true}, {"profile_id", active_profile_id()}, {"profiles", std::move(profiles)}};
  add_readiness(answer);
  send_json(res, answer);
}

void set_active_profile(const Request& req, httplib::Response& res) {
  const std::int64_t wanted = whole_number_member(object_body(req), "profile_id").value_or(0);
  if (wanted > 0 && wanted != active_profile_id()) {
    // Counted before the answer, so that the page sees the profile loading.
    auto ticket = std::make_shared<WarmupTicket>(wanted);
    set_active_profile_id(wanted);
    start_switch_warmup(wanted, request_db_path(),
                        [ticket](std::int64_t pid, const fs::path& db, const SupersededBy& superseded) {
                          return _warm_caches_for_profile(pid, db, superseded, ticket.get());
                        });
  }
  json answer = {{"success", true}, {"profile_id", active_profile_id()}};
  add_readiness(answer);
  send_json(res, answer);
}

// ---- profile list ----

void list_profiles(const Request& req, httplib::Response& res) {
  json profiles = json::array();
  try {
    auto lease = lease_connection();
    db::Connection& conn = *lease;
    // Written only when something is missing: the list is read while
    // another write (a long import) holds the database.
    if (!conn.table_exists("profiles") || !profile_row_exists(conn, 1)) {
      db::Transaction tx(conn);
      ensure_profiles_table(conn);
      tx.commit();
    }
    const std::optional<std::int64_t> sample_id = sample_profile_id(conn);
    for (const auto& p : read_profiles(conn)) {
      std::string name = text::strip(p.name.value_or(""));
      const bool sample = sample_id == p.id;
      if (name.empty()) name = fmt::format("Profile {}", p.id);
      profiles.push_back(
          {{"id", p.id}, {"name", name}, {"created_at", p.created_at.value_or("")}, {"is_sample", sample}});
    }
  } catch (...) {
    send_caught_failure(req, res, FailureKey::Message, std::current_exception(), {{"profiles", json::array()}});
    return;
  }
  send_json(res, {{"success", true}, {"profiles", std::move(profiles)}});
}

// Removes every row the profile holds, then the profile itself, in one
// transaction; its id is retired, so that nothing it left behind in other
// tables ever reaches a later profile.
void erase_profile_rows(db::Connection& conn, std::int64_t id) {
  db::Transaction tx(conn);
  auto clear = [&](std::string_view table, std::string_view sql) {
    try {
      if (!conn.table_exists(table)) return;
      conn.execute(std::string(sql), id);
    } catch (const std::exception&) {
      // One table that cannot be cleared does not keep the others, unless
      // its failure ended the transaction (a full disk): the deletes after
      // it would each stand alone.
      if (!conn.in_transaction()) throw;
    }
  };
  for (std::string_view table : kProfileDeleteTables)
    clear(table, fmt::format("DELETE FROM {} WHERE profile_id = ?", db::quote_ident(table)));
  // Then whatever else the profile held (rollups, forecast tables, answers,
  // scenario dimensions with their options), so that no row is left under
  // its id.
  clear("scenario_dimension_options",
        "DELETE FROM scenario_dimension_options WHERE dimension_id IN "
        "(SELECT id FROM scenario_dimensions WHERE profile_id = ?)");
  std::vector<std::string> others;
  try {
    others = ledger::tables_with_profile_id(conn);
  } catch (const std::exception&) {
  }
  for (const auto& table : others)
    clear(table, fmt::format("DELETE FROM {} WHERE profile_id = ?", db::quote_ident(table)));
  ledger::retire_profile_id(conn, id);
  conn.execute("DELETE FROM profiles WHERE id = ?", id);
  tx.commit();
}

// Creations under way in this process, by id: their reservations are not
// what a failed creation left.
std::mutex creating_mu;
std::set<std::int64_t> creating;

class CreatingProfile {
 public:
  void hold(std::int64_t id) {
    std::lock_guard<std::mutex> lk(creating_mu);
    creating.insert(id);
    id_ = id;
  }
  ~CreatingProfile() {
    if (!id_) return;
    std::lock_guard<std::mutex> lk(creating_mu);
    creating.erase(*id_);
  }

 private:
  std::optional<std::int64_t> id_;
};

// Takes out what the creation of profile `id` wrote: its live partition,
// then every row under its id (its reservation included), and retires the
// id. Throws when the rows could not be removed (the reservation then stays
// for a later try); a partition that stays is harmless under a retired id.
void erase_unfinished_profile(db::Connection& conn, std::int64_t id) {
  try {
    forecast::LiveRulesLock lock(live_rules_path());
    forecast::drop_live_parameters(forecast::ProfileRef(id), live_rules_path());
  } catch (...) {
  }
  erase_profile_rows(conn, id);
}

// The reservations of creations that did not finish (none under way in this
// process), as (id, name).
std::vector<std::pair<std::int64_t, std::string>> unfinished_reservations(db::Connection& conn) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  if (!conn.table_exists("unfinished_profiles")) return out;
  auto st = conn.prepare("SELECT profile_id, name FROM unfinished_profiles ORDER BY profile_id");
  std::lock_guard<std::mutex> lk(creating_mu);
  while (st.step()) {
    const Value id = st.col_value(0);
    if (id.is_int() && !creating.count(id.as_int())) out.emplace_back(id.as_int(), st.col_opt_text(1).value_or(""));
  }
  return out;
}

void create_profile(const Request& req, httplib::Response& res) {
  std::string base = scalar_text(member_of(object_body(req), "name"), "name");
  if (auto why = text::refused_profile_name(base)) throw HttpFailure(400, *why);
  if (base.empty()) base = "New Profile";
  const fs::path db = request_db_path();
  // What an earlier creation that failed left goes first, now that there
  // may be room for it to go.
  remove_unfinished_profiles(db);

  std::int64_t id = 0;
  std::string name = base;
  CreatingProfile creating_this;
  try {
    auto lease = lease_connection();
    db::Connection& conn = *lease;
    // The name choice and the reservation in one write transaction, so two
    // creations at once never pick the same name or id.
    db::Transaction tx(conn);
    ensure_profiles_table(conn);
    conn.exec(UNFINISHED_PROFILES_DDL);
    const std::set<std::string> taken = folded_profile_names(conn);
    if (taken.count(folded_profile_name(name))) name = first_free_suffixed_name(base, taken);
    id = ledger::next_profile_id(conn);
    creating_this.hold(id);
    conn.execute("INSERT INTO unfinished_profiles (profile_id, name) VALUES (?, ?)", id, name);
    tx.commit();
  } catch (...) {
    failed_because(fmt::format("The profile '{}' was not created", name), std::current_exception());
  }

  // The profile's schema and default rows, then its seed rules in a live
  // partition labelled with its name; then the profile itself, listed only
  // once all of that is written. A creation that fails on the way (a full
  // disk) is taken out again, and the answer says why.
  try {
    ledger::DatabaseInsertManager manager(db, {}, Value(id));
    manager.close();
    forecast::LiveRulesLock lock(live_rules_path());
    forecast::store_base_seed_rules_in_live(forecast::ProfileRef(id, name), seed_rules_path(), live_rules_path());
    auto lease = lease_connection();
    db::Connection& conn = *lease;
    db::Transaction tx(conn);
    conn.execute("INSERT INTO profiles (id, name, created_at) VALUES (?, ?, ?)", id, name, clock::utc_sql_timestamp());
    conn.execute("DELETE FROM unfinished_profiles WHERE profile_id = ?", id);
    tx.commit();
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    std::string left;
    try {
      auto lease = lease_connection();
      erase_unfinished_profile(*lease, id);
    } catch (...) {
      left = " It is not listed; what its creation wrote is removed once the disk has room again, at the latest at "
             "the next start.";
    }
    failed_because(fmt::format("The profile '{}' was not created", name), failure, left);
  }
  send_json(res, {{"success", true}, {"profile", {{"id", id}, {"name", name}}}});
}

// ---- delete ----

void delete_profile_now(const Request& req, httplib::Response& res) {
  const std::int64_t id = whole_number_member(object_body(req), "id").value_or(0);
  if (id <= 0) throw HttpFailure(400, "Missing profile id");
  if (id == 1) throw HttpFailure(400, "Cannot delete the default profile");

  const fs::path db = request_db_path();
  auto lease = lease_connection();
  db::Connection& conn = *lease;
  const std::optional<std::int64_t> sample = sample_profile_id(conn);
  if (sample && *sample == id) throw HttpFailure(403, "Cannot delete the Sample profile");
  // No upload writes into the profile while it goes; one that waits for it
  // finds it gone.
  ProfileDeleteHold hold(id);
  if (!profile_row_exists(conn, id)) throw HttpFailure(404, "Profile not found");

  // No queued scenario cell of the profile runs after this.
  appstate::scenario_gate().drop_profile(id);

  erase_profile_rows(conn, id);

  // Tokens of the profile kept in the token file.
  try {
    banklink::delete_profile_token_file_entries(id);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Profile %lld deleted, but its entries in the bank-token file were not removed: %s\n",
                 static_cast<long long>(id), e.what());
  }
  // Its live rules.
  std::optional<std::string> rules_kept;
  try {
    forecast::LiveRulesLock lock(live_rules_path());
    forecast::drop_live_parameters(forecast::ProfileRef(id), live_rules_path());
  } catch (...) {
    rules_kept = failure_text(std::current_exception());
  }
  // Its forecast (never saved back at shutdown) and its ledger answer.
  forecast::ForecastService::remove(id, db);
  ledger::DataCache::remove(id, db.string());
  if (rules_kept)
    throw HttpFailure(500, fmt::format("Profile {} was deleted, but its forecast rules are still in the rule file: {}",
                                       id, *rules_kept));
  send_json(res, {{"success", true}});
}

// A failure after the checks (a full disk, a database held too long) is
// answered as the route's own, naming its cause.
void delete_profile(const Request& req, httplib::Response& res) {
  try {
    delete_profile_now(req, res);
  } catch (const HttpFailure&) {
    throw;
  } catch (...) {
    failed_because("The profile was not deleted", std::current_exception());
  }
}

// ---- rename ----

void rename_profile_now(const Request& req, httplib::Response& res) {
  const json& body = object_body(req);
  const std::int64_t id = whole_number_member(body, "id").value_or(0);
  const std::string name = scalar_text(member_of(body, "name"), "name");
  if (id <= 0) throw HttpFailure(400, "Missing profile id");
  // The Sample is known by its mark, and keeps its name: the page and the
  // tour find it so.
  {
    auto lease = lease_connection();
    if (sample_profile_id(*lease) == id) throw HttpFailure(403, "Cannot rename the Sample profile");
  }
  if (name.empty()) throw HttpFailure(400, "Name cannot be empty");
  if (auto why = text::refused_profile_name(name)) throw HttpFailure(400, *why);

  std::optional<std::string> old_name;
  {
    auto lease = lease_connection();
    db::Connection& conn = *lease;
    db::Transaction tx(conn);
    if (!profile_row_exists(conn, id)) throw HttpFailure(404, "Profile not found");
    if (conn.scalar("SELECT 1 FROM profiles WHERE name = ? COLLATE NOCASE AND id != ?", name, id))
      throw HttpFailure(409, fmt::format("A profile named '{}' already exists", name));
    if (auto v = conn.scalar("SELECT name FROM profiles WHERE id = ?", id); v && v->is_text()) old_name = v->as_text();
    conn.execute("UPDATE profiles SET name = ? WHERE id = ?", name, id);
    tx.commit();
  }
  // The partition's label follows; when the rule file could not be written,
  // the profile keeps its old name and the answer says why.
  try {
    forecast::LiveRulesLock lock(live_rules_path());
    forecast::relabel_live_parameters(forecast::ProfileRef(id), name, live_rules_path());
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    std::string left;
    try {
      auto lease = lease_connection();
      if (old_name) lease->execute("UPDATE profiles SET name = ? WHERE id = ?", *old_name, id);
    } catch (...) {
      left = fmt::format(" It is named '{}' in the profile list all the same.", name);
    }
    failed_because("The profile was not renamed", failure, left);
  }
  send_json(res, {{"success", true}, {"profile", {{"id", id}, {"name", name}}}});
}

void rename_profile(const Request& req, httplib::Response& res) {
  try {
    rename_profile_now(req, res);
  } catch (const HttpFailure&) {
    throw;
  } catch (...) {
    failed_because("The profile was not renamed", std::current_exception());
  }
}

}  // namespace

std::size_t remove_unfinished_profiles(const fs::path& db) noexcept {
  std::size_t removed = 0;
  try {
    if (!fs::exists(db)) return 0;
    db::Connection conn(db);
    for (const auto& [id, name] : unfinished_reservations(conn)) {
      try {
        erase_unfinished_profile(conn, id);
        ++removed;
        print_line(fmt::format("[profiles] Removed what the unfinished creation of profile '{}' (id {}) wrote.",
                               name, id));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[profiles] the unfinished creation of profile %lld is not removed yet: %s\n",
                     static_cast<long long>(id), e.what());
      }
    }
  } catch (const std::exception&) {
    // The file cannot be read now; a later creation or start tries again.
  }
  return removed;
}

// ---- the switch warm-up ----

WarmupTicket::WarmupTicket(std::int64_t profile_id) : profile_id_(profile_id) {
  std::lock_guard<std::mutex> lk(warmups_mu);
  WarmupCounts& c = warmups[profile_id];
  ++c.running;
  ++c.ledger_pending;
}

WarmupTicket::~WarmupTicket() { done(); }

void WarmupTicket::done() {
  ledger_ready();
  std::lock_guard<std::mutex> lk(warmups_mu);
  if (done_) return;
  done_ = true;
  auto it = warmups.find(profile_id_);
  if (it == warmups.end()) return;
  if (--it->second.running <= 0) warmups.erase(it);
}

void WarmupTicket::ledger_ready() {
  std::lock_guard<std::mutex> lk(warmups_mu);
  if (ledger_ready_) return;
  ledger_ready_ = true;
  auto it = warmups.find(profile_id_);
  if (it != warmups.end()) --it->second.ledger_pending;
}

ProfileReadiness profile_readiness(std::int64_t profile_id) {
  std::lock_guard<std::mutex> lk(warmups_mu);
  auto it = warmups.find(profile_id);
  if (it == warmups.end()) return {};
  return {it->second.ledger_pending <= 0, it->second.running <= 0};
}

bool _warm_caches_for_profile(std::int64_t profile_id, const fs::path& db_path, const SupersededBy& superseded,
                              WarmupTicket* ticket) {
  using ledger::pipeline::Step;
  // A later switch chose another profile: the rest of this warm-up is its.
  auto given_way = [&] {
    const std::optional<std::int64_t> later = superseded ? superseded() : std::nullopt;
    if (later)
      print_line(fmt::format("[profile-switch] Warm-up of profile {} stopped: profile {} was chosen since.", profile_id,
                             *later));
    return later.has_value();
  };
  ledger::pipeline::RunOptions options;
  // The ledger answer's step keeps its rollups and rows while they are
  // current, else fills both again.
  options.steps = {Step::Transfers, Step::Gains, Step::Shadow, Step::Transactions, Step::Forecast};
  options.work = [](Step step) -> std::optional<ledger::pipeline::StepFn> {
    if (step != Step::Transactions) return std::nullopt;
    return [](std::int64_t pid, const fs::path& db) {
      warm_ledger_answer(pid, db);
      return ledger::pipeline::StepDone{};
    };
  };
  options.stop = given_way;
  options.on_begin = [&](const ledger::pipeline::StepSpec& s, int, int) {
    print_line(fmt::format("[profile-switch] {}{}", fmt::format(fmt::runtime(s.words.switch_begin), profile_id),
                           kEllipsis));
  };
  options.on_end = [&](const ledger::pipeline::StepResult& r) {
    const auto& w = ledger::pipeline::spec(r.step).words;
    if (r.ok)
      print_line(fmt::format("[profile-switch] {}", w.switch_done));
    else
      print_line(fmt::format("[profile-switch] {}: {}", w.switch_failed, r.ran ? failure_text(r.failure) : r.error));
    if (r.step == Step::Transactions && ticket) ticket->ledger_ready();  // also after a failure: the page's read tries again
  };
  const ledger::pipeline::RunResult result = run_pipeline(profile_id, db_path, std::move(options), true);
  if (ticket) ticket->done();  // ready as the line says
  if (result.stopped || given_way()) return false;
  print_line("[profile-switch] All caches ready.");
  return true;
}

void register_profile_routes() {
  bind_handler("get_active_profile", get_active_profile);
  bind_handler("set_active_profile", set_active_profile);
  bind_handler("list_profiles", list_profiles);
  bind_handler("create_profile", create_profile);
  bind_handler("delete_profile", delete_profile);
  bind_handler("rename_profile", rename_profile);
}

}  // namespace corvane::server
