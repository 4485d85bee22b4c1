// The ledger edit routes on a profile with 20k cached transactions: a deferred transfer mark (the cached rows are patched in
// place, nothing is recomputed) and a vendor reassignment of 1,000 rows.
// For reference, the cost of the two ledger-manager constructions a mark
// would pay if its schema routines always ran the full set-up.
#include <httplib.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>

#include "common/sqlite.h"
#include "ledger/bench_support.h"
#include "ledger/data_cache.h"
#include "ledger/database_manager.h"
#include "server/http.h"
#include "server/ledger_edits.h"
#include "server/state.h"

using namespace corvane;
using json = nlohmann::json;

namespace {

// A card statement in the Chase layout; every `every`-th row is a BOOKSHOP charge.
void write_card(const std::filesystem::path& p, int rows, int every, std::uint64_t seed) {
  static const char* kMerchants[] = {"TARGET", "MCDONALD'S", "SHELL OIL", "AMAZON MKTPLACE", "CORNER CAFE"};
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> cents(100, 40000), merchant(0, 4);
  std::ofstream out(p, std::ios::binary);
  out << "Transaction Date,Post Date,Description,Category,Type,Amount,Memo\r\n";
  for (int i = rows; i-- > 0;) {
    std::string day = bench::mmddyyyy(i / 30);
    const char* m = i % every == 0 ? "BOOKSHOP" : kMerchants[merchant(rng)];
    out << day << ',' << day << ',' << m << " #" << i << ",Shopping,Sale," << fmt::format("{:.2f}", -cents(rng) / 100.0)
        << ",\r\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
  bench::ScratchDir dir;
  const auto db = dir.path() / "ledger.db";
  bench::write_checking_statement(dir.path() / "checking.csv", rows / 2, 21);
  write_card(dir.path() / "card.csv", rows - rows / 2, (rows - rows / 2) / 1000, 22);
  {
    ledger::DatabaseInsertManager m(db, {}, Value(1));
    m.insert_checking_account_data("Chase", dir.path() / "checking.csv");
    m.insert_credit_card_account_data("Chase", dir.path() / "card.csv");
  }
  std::vector<std::string> ids;
  {
    db::Connection c(db, db::OpenMode::ReadOnly);
    auto st = c.prepare("SELECT hash_id FROM all_actual_transactions WHERE profile_id = 1 ORDER BY id LIMIT 64");
    while (st.step()) ids.push_back(st.col_text(0));
  }

  // The handlers are called as a request thread of the server calls them,
  // on one thread (so with the reused connection of a worker).
  server::set_db_path(db);
  server::register_cashflow_routes();
  server::register_mark_routes();
  auto post = [&](const char* handler, const json& body) {
    httplib::Request raw;
    raw.method = "POST";
    raw.body = body.dump();
    raw.set_header("Content-Type", "application/json");
    server::Request req(raw);
    httplib::Response res;
    (*server::bound_handler(handler))(req, res);
    if (res.status != 200) throw std::runtime_error(std::string(handler) + " failed: " + res.body);
    return json::parse(res.body);
  };

  auto cache = ledger::DataCache::get(1, db.string());
  auto loaded = cache->get_data(ledger::MAX_TRANSACTIONS_LIMIT);
  std::cout << "ledger edits: " << loaded.transaction_count() << " cached transactions in profile 1\n";

  // One untimed request opens the thread's connection.
  post("mark_transfer", {{"hash_id", ids.back()}, {"defer_refresh", true}});

  // Deferred transfer marks, each on another transaction, flag alternating.
  std::vector<bench::Timing> marks;
  for (int i = 0; i < runs; ++i) {
    json body = {{"hash_id", ids[static_cast<std::size_t>(i) % ids.size()]}, {"is_transfer", i % 2 == 0},
                 {"defer_refresh", true}};
    marks.push_back(bench::measure([&] { post("mark_transfer", body); }));
  }
  // The same marks once the cached rows were recomputed between them (a
  // read after each mark, untimed), so every patch copies a fresh layer.
  std::vector<bench::Timing> fresh;
  for (int i = 0; i < runs; ++i) {
    cache->get_data(ledger::MAX_TRANSACTIONS_LIMIT);
    json body = {{"hash_ids", {ids[static_cast<std::size_t>(i) % ids.size()]}}, {"is_transfer", i % 2 == 1},
                 {"defer_refresh", true}};
    fresh.push_back(bench::measure([&] { post("mark_transfer", body); }));
  }

  // Vendor reassignment of the BOOKSHOP rows, category alternating.
  std::vector<bench::Timing> vendor;
  std::int64_t updated = 0;
  for (int i = 0; i < std::max(3, runs / 2); ++i) {
    json body = {{"metric", "Expenses"}, {"vendor", "book"}, {"category", i % 2 ? "Books" : "Reading"}};
    vendor.push_back(bench::measure([&] { updated = post("cashflow_reassign_vendor", body)["updated"]; }));
  }

  // Reference: the full ledger set-up that a mark's two schema routines
  // would run, right after a mark (its consolidated rows are then refreshed
  // by the first construction).
  std::vector<bench::Timing> full;
  for (int i = 0; i < 3; ++i) {
    post("mark_transfer", {{"hash_id", ids[static_cast<std::size_t>(i)]}, {"defer_refresh", true}});
    full.push_back(bench::measure([&] {
      for (int k = 0; k < 2; ++k) ledger::DatabaseInsertManager(db, {}, Value(1)).close();
    }));
  }

  if (const char* keep = std::getenv("CORVANE_BENCH_KEEP_DB")) {
    db::Connection c(db);
    c.execute("VACUUM INTO ?", std::string(keep));
  }
  const auto m = bench::median(marks), f = bench::median(fresh), v = bench::median(vendor), r = bench::median(full);
  auto line = [](const std::string& what, const bench::Timing& t) {
    return fmt::format("  {:<58} {:8.2f} ms wall, {:8.2f} ms CPU\n", what, t.wall * 1e3, t.cpu * 1e3);
  };
  std::cout << line(fmt::format("deferred transfer mark (median of {}):", marks.size()), m)
            << line(fmt::format("deferred transfer mark after a reload (median of {}):", fresh.size()), f)
            << line(fmt::format("vendor reassignment, {} rows (median of {}):", updated, vendor.size()), v)
            << line("reference: two full ledger set-ups after a mark:", r)
            << fmt::format("  the set-ups take {:.1f}x the whole deferred mark\n", r.wall / m.wall);
  return 0;
}
