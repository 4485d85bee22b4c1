#include "server/switch_warmup.h"

#include <sqlite3.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/allocator.h"
#include "common/sqlite.h"
#include "forecast/forecast_service.h"
#include "ledger/data_cache.h"
#include "ledger/derived_stamp.h"
#include "ledger/refresh_state.h"
#include "server/forecast_settings.h"
#include "server/hooks.h"
#include "server/profile_routes.h"
#include "server/state.h"

namespace corvane::server {

namespace fs = std::filesystem;

namespace {

using WarmFn = std::function<bool(std::int64_t, const fs::path&, const SupersededBy&)>;

struct Switches {
  std::mutex mu;
  std::condition_variable idle;
  std::int64_t latest = 0;       // the profile the latest switch chose
  fs::path latest_db;
  WarmFn warm;
  std::uint64_t requested = 0;   // switches so far
  std::uint64_t served = 0;      // switches whose profile has been warmed since
  bool running = false;
};

Switches& switches() {
  static Switches s;
  return s;
}

// Warms the latest switch's profile until no switch is left unserved, then
// hands the memory of the warm-ups back to the system.
void run_warmups() {
  Switches& s = switches();
  for (;;) {
    std::int64_t target = 0;
    fs::path db;
    WarmFn warm;
    {
      std::lock_guard lk(s.mu);
      if (s.served == s.requested) {
        s.warm = nullptr;  // what the last switch's warm-up holds (its readiness count) ends with it
        s.running = false;
        s.idle.notify_all();
        break;
      }
      target = s.latest;
      db = s.latest_db;
      warm = s.warm;
    }
    const SupersededBy superseded = [&s, target]() -> std::optional<std::int64_t> {
      std::lock_guard lk(s.mu);
      return s.latest != target ? std::optional<std::int64_t>(s.latest) : std::nullopt;
    };
    bool finished = false;
    try {
      finished = warm(target, db, superseded);
    } catch (...) {
      finished = true;  // a warm-up reports its own failures; a throwing one is not repeated
    }
    std::lock_guard lk(s.mu);
    // Switches back to the same profile while it was warmed are served too.
    if (finished && s.latest == target) s.served = s.requested;
  }
  release_freed_memory();
}

// ---- held answers ----

namespace refresh_state = ledger::refresh_state;
using refresh_state::Scope;

// The forecast a warm-up built, and what it was built from.
struct HeldForecast {
  std::weak_ptr<forecast::ForecastService> service;
  std::weak_ptr<const Table> by_year, breakdown;  // the tables it left in the service
  bool with_breakdown = false;
  ForecastEngineSettings settings;
  std::string inputs;        // forecast_inputs() as it was read
  std::string ledger_token;  // the ledger mark it was read under
};

struct Held {
  std::string ledger_token;  // the mark set before the ledger answer was last read
  std::optional<HeldForecast> forecast;
};

std::mutex held_mu;
std::map<std::pair<std::int64_t, std::string>, Held> held;

Held held_of(std::int64_t profile_id, const fs::path& db) {
  std::lock_guard lk(held_mu);
  auto it = held.find({profile_id, db.string()});
  return it == held.end() ? Held{} : it->second;
}

template <class Fn>
void change_held(std::int64_t profile_id, const fs::path& db, Fn&& fn) {
  std::lock_guard lk(held_mu);
  fn(held[{profile_id, db.string()}]);
}

// How long a warm-up waits for another writer to set its mark; without the
// mark it builds all the same, and nothing is kept next time.
constexpr int kMarkWaitMs = 50;

std::string mark_ledger_read(db::Connection& conn, std::int64_t profile_id) {
  try {
    sqlite3_busy_timeout(conn.handle(), kMarkWaitMs);
    std::string token = refresh_state::mark_current_with_token(conn, profile_id, Scope::HeldReads);
    sqlite3_busy_timeout(conn.handle(), static_cast<int>(db::Connection::kDefaultBusyTimeout.count()));
    return token;
  } catch (const std::exception&) {
    return {};
  }
}

bool ledger_read_current(db::Connection& conn, std::int64_t profile_id, const std::string& token) {
  return refresh_state::is_current_with_token(conn, profile_id, Scope::HeldReads, token);
}

// What a forecast rebuild reads besides the ledger rows: the rule files, the
// forecast's own tables and scenario dimensions of the profile, and the
// rollup tables its starting balances come from.
std::string forecast_inputs(db::Connection& conn, std::int64_t profile_id) {
  ledger::derived_stamp::Digest d;
  d.add_file(rule_file_paths().live);
  d.add_file(rule_file_paths().seed);
  for (std::string_view table :
       {"forecast_ui_parameters", "forecast_custom_rows", "forecast_custom_row_values_by_day",
        "forecast_balance_rules_engine", "scenario_dimensions", "scenario_dimension_options"})
    d.add_table(conn, table, profile_id);
  for (std::string_view table : ledger::ROLLUP_TABLES) d.add_table(conn, table, profile_id);
  return d.hex();
}

bool same_settings(const ForecastEngineSettings& a, const ForecastEngineSettings& b) {
  return a.forecast_version == b.forecast_version && a.scenario_selection == b.scenario_selection &&
         a.preset_scenario == b.preset_scenario && a.inflation_adjusted == b.inflation_adjusted &&
         a.inflation_pct == b.inflation_pct && a.end_year == b.end_year;
}

// While it lives, the object `w` was taken from is `p` only if it sits where `p` points.
template <class T>
bool same_object(const std::weak_ptr<T>& w, const std::shared_ptr<T>& p) {
  return p && w.lock() == p;
}

}  // namespace

void note_ledger_read(std::int64_t profile_id, const fs::path& db_path) {
  std::string token;
  try {
    db::Connection conn(db_path);
    token = mark_ledger_read(conn, profile_id);
  } catch (const std::exception&) {
  }
  change_held(profile_id, db_path, [&](Held& h) { h.ledger_token = token; });
}

void warm_ledger_answer(std::int64_t profile_id, const fs::path& db_path) {
  const Held h = held_of(profile_id, db_path);
  bool current = false;
  std::string token;
  try {
    db::Connection conn(db_path);
    current = ledger_read_current(conn, profile_id, h.ledger_token);
    token = current ? h.ledger_token : mark_ledger_read(conn, profile_id);
  } catch (const std::exception&) {
    current = false;  // built anew, and nothing is kept next time
  }
  change_held(profile_id, db_path, [&](Held& x) { x.ledger_token = token; });
  ledger::DataCache::get(profile_id, db_path.string())->rewarm(current);
}

void warm_forecast(std::int64_t profile_id, const fs::path& db_path, bool may_keep) {
  // As refresh_forecast_for_profile: the base seed rules first.
  try {
    if (hooks().ensure_base_seed_rules_in_live) hooks().ensure_base_seed_rules_in_live(profile_id, rule_file_paths());
  } catch (const std::exception&) {
  }
  const ForecastEngineSettings settings = forecast_engine_settings_for_profile(profile_id, db_path);
  const Held h = held_of(profile_id, db_path);
  std::string inputs;
  bool ledger_current = false;
  try {
    db::Connection conn(db_path);
    inputs = forecast_inputs(conn, profile_id);
    ledger_current = ledger_read_current(conn, profile_id, h.ledger_token);
  } catch (const std::exception&) {
    inputs.clear();  // never the same as what was held
  }
  auto service = forecast::ForecastService::get(profile_id, db_path);
  auto hold = service->hold();  // nothing replaces its context between the check and the record
  if (may_keep && h.forecast && ledger_current && !inputs.empty()) {
    const HeldForecast& f = *h.forecast;
    if (same_object(f.service, service) && service->is_loaded() && same_object(f.by_year, service->cached_by_year()) &&
        (f.with_breakdown ? same_object(f.breakdown, service->get_balance_breakdown())
                          : !service->get_balance_breakdown()) &&
        same_settings(f.settings, settings) && f.inputs == inputs && f.ledger_token == h.ledger_token)
      return;
  }
  change_held(profile_id, db_path, [&](Held& x) { x.forecast.reset(); });  // a failed rebuild leaves nothing to keep
  if (hooks().rebuild_forecast_service) hooks().rebuild_forecast_service(profile_id, db_path, settings);
  // Kept next time only while the ledger mark it was read under stays
  // current; a mark once cleared never is again.
  const auto breakdown = service->get_balance_breakdown();
  HeldForecast f{service, service->cached_by_year(), breakdown, breakdown != nullptr, settings, inputs,
                 h.ledger_token};
  change_held(profile_id, db_path, [&](Held& x) { x.forecast = std::move(f); });
}

void start_switch_warmup(std::int64_t profile_id, const fs::path& db_path, const WarmFn& warm) {
  Switches& s = switches();
  {
    std::lock_guard lk(s.mu);
    s.latest = profile_id;
    s.latest_db = db_path;
    s.warm = warm;
    ++s.requested;
    if (s.running) return;
    s.running = true;
  }
  try {
    std::thread(run_warmups).detach();
  } catch (...) {
    std::lock_guard lk(s.mu);
    s.running = false;  // no thread to be had: the next switch tries again
    s.idle.notify_all();
  }
}

void start_switch_warmup(std::int64_t profile_id, const fs::path& db_path) {
  start_switch_warmup(profile_id, db_path, [](std::int64_t pid, const fs::path& db, const SupersededBy& superseded) {
    return _warm_caches_for_profile(pid, db, superseded);
  });
}

bool wait_for_switch_warmups(std::chrono::milliseconds limit) {
  Switches& s = switches();
  std::unique_lock lk(s.mu);
  return s.idle.wait_for(lk, limit, [&] { return !s.running; });
}

}  // namespace corvane::server
