// Profile actuals import: a source profile with 100k statement rows copied
// into an empty profile, then copied again (every statement row clashes and
// is stored under a re-minted hash). Prints the copy transaction's time and
// the time of the rebuilds after it (live rules, combined and derived rows,
// forecast), medians of three runs on fresh copies of one generated file.
#include <fmt/format.h>

#include <random>

#include "../ledger/bench_support.h"
#include "common/sqlite.h"
#include "forecast/forecast_parameters.h"
#include "ledger/database_manager.h"
#include "ledger/transaction_identity.h"
#include "server/db_pool.h"
#include "server/profile_import.h"
#include "server/state.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

// Builds one template database, then times imports from kSource into kTarget on a fresh copy of it
// for each run. generate writes the template once, and main restores it through fresh_copy before
// the first import of a run. The second import of that run follows on the same file, since it
// needs the rows the first one left. Figures gather in vectors across runs and are reduced to
// medians only when printed.
constexpr int kRows = 100000;
constexpr int kRuns = 3;
constexpr std::int64_t kSource = 2, kTarget = 3;

// The manager is opened and closed first because the inserts below need its tables. Rows then go
// in by plain SQL, and a second manager opened for kSource follows once they are committed.
void generate(const fs::path& db) {
  ledger::DatabaseManager(db, {}, Value(1)).close();
  {
    db::Connection conn(db);
    conn.exec("INSERT OR IGNORE INTO profiles (id, name) VALUES (1, 'Personal'), (2, 'Source'), (3, 'Target')");
    // A fixed seed repeats the same draws on each execution, so timings compare like with like.
    std::mt19937_64 rng(20240501);
    // Both bounds are inclusive: day 3650 after 2015-01-01 is 2024-12-29, and 0 to 19 matches the
    // 20 vendors exactly.
    std::uniform_int_distribution<int> day(0, 3650), word(0, 19);
    std::uniform_real_distribution<double> amount(-900.0, 400.0);
    const char* vendors[] = {"GROCER",  "RENT",    "PAYROLL", "FUEL",   "CAFE",   "BOOKS", "PHARMACY",
                             "TRANSIT", "CINEMA",  "GYM",     "PHONE",  "POWER",  "WATER", "INSURANCE",
                             "MARKET",  "BAKERY",  "HARDWARE", "TAXI",  "HOTEL",  "AIRLINE"};
    // One transaction for all rows, so that SQLite does not commit each insert separately.
    db::Transaction tx(conn);
    auto checking = conn.prepare(
        "INSERT INTO statement_checking_account_transactions (profile_id, institution_name, date, amount, description, "
        "balance, credit_debit, category, hash_id) VALUES (?, 'Bench Bank', ?, ?, ?, NULL, ?, 'General', ?)");
    auto card = conn.prepare(
        "INSERT INTO statement_credit_card_transactions (profile_id, institution_name, date, amount, description, "
        "category, hash_id) VALUES (?, 'Bench Card', ?, ?, ?, 'General', ?)");
    const auto first = std::chrono::sys_days(std::chrono::year(2015) / 1 / 1);
    for (int i = 0; i < kRows; ++i) {
      std::chrono::year_month_day d(first + std::chrono::days(day(rng)));
      std::string date = fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
      double a = std::round(amount(rng) * 100.0) / 100.0;
      std::string desc = fmt::format("{} {}", vendors[word(rng)], i % 997);
      // Hashing the row number makes each hash distinct within the source, even where date, amount
      // and description coincide.
      std::string hash = ledger::sha256_hex(fmt::format("bench-{}", i));
      // Remainders 0 to 6 go to checking and 7 to 9 to the card: 70,000 and 30,000 rows.
      if (i % 10 < 7) {
        checking.bind_all(kSource, date, a, desc, a < 0 ? "debit" : "credit", hash);
        checking.run();
        checking.reset();
      } else {
        card.bind_all(kSource, date, a, desc, hash);
        card.run();
        card.reset();
      }
    }
    tx.commit();
  }
  // The source's combined and consolidated rows, as a real profile has them.
  ledger::DatabaseManager(db, {}, Value(kSource)).close();
  // Moves what is still in the write-ahead log into the main file, the only one fresh_copy copies.
  db::Connection(db).exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

void fresh_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // copy_file fails on an existing target, and a leftover -wal or -shm would belong to the
  // previous run's database.
  for (const char* s : {"", "-wal", "-shm"}) fs::remove(to.string() + s, ec);
  fs::copy_file(from, to);
  // For budget.db this is budget.forecast-rules.yaml, removed so that no run starts with an
  // earlier run's rules.
  fs::remove(fs::path(to).replace_extension(".forecast-rules.yaml"), ec);
}

}  // namespace

int main() {
  bench::ScratchDir dir;
  const fs::path tmpl = dir.path() / "template.db";
  const fs::path db = dir.path() / "budget.db";
  double gen = bench::time_once([&] { generate(tmpl); });
  fmt::print("generated {} statement rows in {:.2f}s\n", kRows, gen);

  auto [seed, live] = forecast::configure_forecast_paths(db);
  server::set_rule_file_paths({seed, live});
  server::set_db_path(db);

  std::vector<double> first_copy, first_rebuild, first_total, first_cpu, again_copy, again_rebuild, again_cpu;
  std::int64_t inserted = 0, duplicated = 0;
  for (int run = 0; run < kRuns; ++run) {
    // Pooled connections must go before the file is replaced, or they would keep the deleted
    // database open.
    server::close_idle_connections();
    fresh_copy(tmpl, db);
    server::ActualsImportResult r;
    auto t = bench::measure([&] { r = server::import_profile_actuals_between(kSource, kTarget, db); });
    first_total.push_back(t.wall);
    first_cpu.push_back(t.cpu);
    first_copy.push_back(r.copy_seconds);
    first_rebuild.push_back(r.rebuild_seconds);
    // Read before the second import overwrites r. The last run's count is the one printed.
    inserted = r.additive[0].second.inserted + r.additive[1].second.inserted;
    again_cpu.push_back(bench::measure([&] { r = server::import_profile_actuals_between(kSource, kTarget, db); }).cpu);
    again_copy.push_back(r.copy_seconds);
    again_rebuild.push_back(r.rebuild_seconds);
    duplicated = r.additive[0].second.duplicated + r.additive[1].second.duplicated;
  }
  server::close_idle_connections();
  fmt::print("import into an empty profile ({} rows inserted): copy {:.3f}s, rebuild {:.3f}s, whole request {:.3f}s "
             "(cpu {:.3f}s)\n",
             inserted, bench::median(first_copy), bench::median(first_rebuild), bench::median(first_total),
             bench::median(first_cpu));
  fmt::print("import again ({} rows under re-minted hashes): copy {:.3f}s, rebuild {:.3f}s (whole request cpu {:.3f}s)\n",
             duplicated, bench::median(again_copy), bench::median(again_rebuild), bench::median(again_cpu));
  // A median copy of 1.5 s prints as 0.75x; above 1.00x the target is missed.
  fmt::print("copy / 100k rows target 2.0s: first {:.2f}x, again {:.2f}x of the budget\n",
             bench::median(first_copy) / 2.0, bench::median(again_copy) / 2.0);
  return 0;
}
